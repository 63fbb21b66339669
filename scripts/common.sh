# Shared steps of scripts/run and scripts/test; sourced, not run.
# Installs what is missing (Debian 12), configures and builds one preset.

PELLAMAR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PELLAMAR_PACKAGES=(
    cmake ninja-build g++ pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libmariadb-dev mariadb-server mariadb-client
    clang libclang-rt-14-dev
    ccache
    qt6-base-dev
)

# Paths inside the checkout are hashed relative to it, and the build folder's own path is left
# out of the hash, so a clean clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PELLAMAR_ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"

pellamar_install_missing() {
    local missing=()
    local pkg
    for pkg in "${PELLAMAR_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # The packaged server must not start a system instance of its own; ours is private.
    local made_policy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
        $sudo chmod +x /usr/sbin/policy-rc.d
        made_policy=1
    fi
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    if [ -n "$made_policy" ]; then $sudo rm -f /usr/sbin/policy-rc.d; fi
}

# pellamar_build <preset> [targets...]: everything, or only the targets named. PELLAMAR_JOBS caps the
# parallel compile jobs (default: every processor).
pellamar_build() {
    local preset="$1"
    shift
    cd "$PELLAMAR_ROOT"
    cmake --preset "$preset" >/dev/null
    if [ $# -gt 0 ]; then
        cmake --build --preset "$preset" -j "${PELLAMAR_JOBS:-$(nproc)}" --target "$@"
    else
        cmake --build --preset "$preset" -j "${PELLAMAR_JOBS:-$(nproc)}"
    fi
}

# pellamar_check_skips <ctest output> <allowed list>: 0 when every test CTest reported skipped is
# named in the list (a regular expression of the whole test name a line, then its reason; # for
# comments), 1 otherwise, naming each skip that is not allowed. The skipped tests are read from
# CTest's summary ("The following tests did not run:", entries "<n> - <name> (Skipped)").
pellamar_check_skips() {
    local log="$1" allowed="$2" name pattern reason bad=0 matched
    [ -f "$log" ] || return 0
    local skipped
    skipped=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)[[:space:]]*$/\1/p' "$log")
    [ -n "$skipped" ] || return 0
    while IFS= read -r name; do
        matched=""
        if [ -f "$allowed" ]; then
            while read -r pattern reason; do
                case "$pattern" in ''|'#'*) continue ;; esac
                if printf '%s\n' "$name" | grep -Eqx -- "$pattern"; then
                    matched="$reason"
                    break
                fi
            done <"$allowed"
        fi
        if [ -n "$matched" ]; then
            echo "skipped (allowed: $matched): $name"
        else
            echo "SKIPPED and not allowed by ${allowed#"$PELLAMAR_ROOT"/}: $name"
            bad=1
        fi
    done <<<"$skipped"
    return $bad
}
