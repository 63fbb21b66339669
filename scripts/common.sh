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
    locales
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

# pellamar_port_base_group <port base>: the multicast group scripts/run gives Pellamar on a port base
# (1 to 65455) when no -grpip is given, an address of the organisation-local range 239.192.0.0/14
# that only this base gets: 239.(192 + base / 16384).(base / 128 % 128).(base % 128), the last part
# 128 for a multiple of 128 (on a group whose last part is 0 the crossbar runs without multicast,
# and Pellamar refuses it). Each part stays below 255, the bound of every part Pellamar reads.
pellamar_port_base_group() {
    local base="$1" last=$(($1 % 128))
    [ "$last" != 0 ] || last=128
    echo "239.$((192 + base / 16384)).$((base / 128 % 128)).$last"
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

# pellamar_printable <text>: the text as one line may hold it: a control byte (C0, DEL, C1) and a
# byte that is no part of UTF-8 text are written \xNN (as scripts/run and the instructor tool write
# what they echo), so that a word from outside never breaks the line or drives the terminal.
pellamar_printable() {
    perl -e 'my $s = $ARGV[0];
        $s =~ s/( [\x20-\x7E]
                | \xC2[\xA0-\xBF] | [\xC3-\xDF][\x80-\xBF]
                | \xE0[\xA0-\xBF][\x80-\xBF] | [\xE1-\xEC\xEE\xEF][\x80-\xBF]{2} | \xED[\x80-\x9F][\x80-\xBF]
                | \xF0[\x90-\xBF][\x80-\xBF]{2} | [\xF1-\xF3][\x80-\xBF]{3} | \xF4[\x80-\x8F][\x80-\xBF]{2}
                )|(.)/defined $1 ? $1 : sprintf("\\x%02X", ord $2)/gsex;
        print $s;' -- "$1"
}

# The forms of grep's extended expressions that CTest compiles but reads as other characters
# (CTest reads \x as the character x and has no counts nor bracket classes): 0 when the pattern
# holds one of them outside a bracket expression (a count {n}, {n,}, {,n}, {n,m} or {,}; a word or
# boundary escape \w \W \s \S \b \B \< \> \` \'; a back-reference \1..\9; a backslash before any
# other letter or digit, such as the \d of other dialects, which both read as the bare letter, never
# what its writer meant) or inside one (a class
# [:name:], a collating element [.x.], an equivalence class [=x=]); and a line end, which splits
# grep's pattern into patterns of their own.
pellamar_pattern_has_grep_only_form() {
    perl -e 'my $s = $ARGV[0]; my $n = length $s; my $i = 0;
        exit 0 if $s =~ /\n/;
        while ($i < $n) {
            my $c = substr($s, $i, 1);
            if ($c eq "\\") {
                exit 0 if substr($s, $i + 1, 1) =~ /^[A-Za-z0-9<>`\x27]$/;
                $i += 2;
            } elsif ($c eq "{") {
                exit 0 if substr($s, $i) =~ /^\{[0-9]*(,[0-9]*)?\}/;
                $i++;
            } elsif ($c eq "[") {
                # A bracket expression: ^ and a ] first are its own characters; it ends at the
                # next ] that closes no [: [. or [= element.
                $i++;
                $i++ if $i < $n && substr($s, $i, 1) eq "^";
                $i++ if $i < $n && substr($s, $i, 1) eq "]";
                while ($i < $n && substr($s, $i, 1) ne "]") {
                    exit 0 if substr($s, $i, 2) =~ /^\[[:.=]$/;
                    $i++;
                }
                $i++;
            } else {
                $i++;
            }
        }
        exit 1;' -- "$1"
}

# pellamar_check_ctest_exclude <pattern>: 0 when the pattern is a regular expression that grep's
# extended expressions and CTest read alike, as far as can be told without the list of tests;
# otherwise 1 and one line saying why (the pattern written as pellamar_printable writes it). CTest
# drops a pattern it cannot compile (with a word at the top of its output) and runs every test; it
# compiles grep's counts, bracket classes, collating elements and equivalence classes, and \w, \<,
# \b or \1, but reads them as other characters (pellamar_pattern_has_grep_only_form). A pattern that matches an empty name
# and a name of one character it does not name (such as (), a| or .*) matches every test name and
# would leave every test out. Run before anything is built or started, so a wrong pattern costs
# nothing.
pellamar_check_ctest_exclude() {
    local pattern="$1" rc=0
    printf '\n' | grep -Eq -- "$pattern" 2>/dev/null || rc=$?
    if [ "$rc" -gt 1 ]; then
        echo "PELLAMAR_CTEST_EXCLUDE is not a valid regular expression: $(pellamar_printable "$pattern")"
        return 1
    fi
    if ! PELLAMAR_PATTERN="$pattern" cmake -P "$PELLAMAR_ROOT/scripts/ctest-pattern.cmake" >/dev/null 2>&1 ||
        pellamar_pattern_has_grep_only_form "$pattern"; then
        echo "PELLAMAR_CTEST_EXCLUDE is not read by CTest as written (CTest has no {n} counts nor [[:classes:]]," \
             "[[.x.]] or [[=x=]], reads \\w, \\d, \\< or \\1 as plain characters, and drops a pattern it cannot read):" \
             "$(pellamar_printable "$pattern")"
        return 1
    fi
    # No test name holds a control byte: one only an empty match, . or [^...] can match.
    if [ "$rc" -eq 0 ] && printf '\001\n' | grep -Eq -- "$pattern" 2>/dev/null; then
        echo "PELLAMAR_CTEST_EXCLUDE matches every test name (it matches an empty name), and would leave every test out:" \
             "$(pellamar_printable "$pattern")"
        return 1
    fi
    return 0
}

# pellamar_check_skips <ctest output> <allowed list> [preset]: 0 when every test CTest reported as
# not run skipped itself and is allowed by the list for this preset (default release), 1 otherwise,
# naming each one that is not. A test turned off with GoogleTest's DISABLED_ prefix is never
# allowed, nor is a run in which CTest found no test to run (it proves nothing). The tests are read
# from CTest's summary ("The following tests did not run:", entries "<n> - <name> (Skipped)",
# "(Disabled)", ...) and from its progress lines ("Test #<n>: <name> ...***Not Run (Disabled)"),
# which are all CTest prints when every test chosen is disabled. The list: one entry a line, a
# regular expression of the whole test name, then optionally the presets in which it applies in
# square brackets ([asan,tsan]; none: every preset), then the reason; # starts a comment line. An
# entry without a reason fails the check.
pellamar_check_skips() {
    local log="$1" allowed="$2" preset="${3:-release}"
    local entry name status kind loud pattern rest presets reason matched elsewhere i bad=0
    local shown="${allowed#"$PELLAMAR_ROOT"/}"
    # The list's entries, read once: their patterns, presets (empty: every preset) and reasons.
    local -a patterns=() presetsOf=() reasons=()
    [ -f "$log" ] || { echo "no CTest output to check: $log"; return 1; }
    # The presets an entry may name: those of CMakePresets.json.
    local known
    known=" $(sed -n 's/^ *"name": *"\([^"]*\)".*$/\1/p' "$PELLAMAR_ROOT/CMakePresets.json" 2>/dev/null | sort -u | tr '\n' ' ')"
    if [ -f "$allowed" ] && { [ -n "$(head -c 2 "$allowed" | od -An -tx1 | grep -E 'ff fe|fe ff')" ] ||
                              ! tr -d '\000' <"$allowed" | cmp -s - "$allowed"; }; then
        # Saved as UTF-16 (a byte-order mark FF FE or FE FF, or NUL bytes), the list would read as
        # garbage line by line: it is refused whole, not half read.
        echo "$shown: the list is not UTF-8 text (saved as UTF-16?); save it as UTF-8"
        bad=1
    elif [ -f "$allowed" ]; then
        # The last line counts whether or not a line end follows it.
        while IFS= read -r entry || [ -n "$entry" ]; do
            entry="${entry%$'\r'}"
            entry="${entry#$'\xef\xbb\xbf'}"
            read -r pattern rest <<<"$entry"
            case "$pattern" in ''|'#'*) continue ;; esac
            presets=""
            if [[ "$rest" =~ ^\[([^]]*)\][[:space:]]*(.*)$ ]]; then
                presets="${BASH_REMATCH[1]}"
                rest="${BASH_REMATCH[2]}"
                local -a named=()
                local one unknown=""
                IFS=$', \t' read -ra named <<<"$presets"
                for one in "${named[@]}"; do
                    [ -z "$one" ] || [[ "$known" == *" $one "* ]] || unknown="$unknown${unknown:+, }$one"
                done
                if [ -z "${presets//[[:space:],]/}" ]; then
                    echo "$shown: the entry \"$pattern\" names no preset in its brackets (without them it applies in every preset)"
                    bad=1
                    continue
                elif [ -n "$unknown" ]; then
                    echo "$shown: the entry \"$pattern\" names a preset that does not exist: $unknown (the presets:${known% })"
                    bad=1
                    continue
                fi
            fi
            if [[ "$rest" == '['* ]]; then
                echo "$shown: the entry \"$pattern\" opens a bracket of presets it does not close"
                bad=1
                continue
            fi
            if [ -z "$rest" ]; then
                echo "$shown: the entry \"$pattern\" gives no reason for its skip"
                bad=1
                continue
            fi
            # grep's status 2: the pattern is no regular expression (1: it matched nothing).
            local rc=0
            printf '\n' | grep -Eqx -- "$pattern" 2>/dev/null || rc=$?
            if [ "$rc" -gt 1 ]; then
                echo "$shown: the entry \"$pattern\" is not a valid regular expression"
                bad=1
                continue
            fi
            patterns+=("$pattern")
            presetsOf+=("$presets")
            reasons+=("$rest")
        done <"$allowed"
    fi
    if grep -q '^No tests were found' "$log"; then
        echo "CTest found no test to run: a run that runs nothing proves nothing"
        bad=1
    fi
    local notrun
    notrun=$( {
        awk '
            /^The following tests did not run:/ { on = 1; next }
            on && /^[[:space:]]*[0-9]+ - .* \([^()]*\)[[:space:]]*$/ {
                sub(/^[[:space:]]*[0-9]+ - /, ""); sub(/[[:space:]]*$/, ""); print; next }
            { on = 0 }' "$log"
        sed -n 's/^.*Test  *#[0-9][0-9]*: \(.*[^ ]\) \.*\*\*\*Not Run (\([^()]*\)).*$/\1 (\2)/p' "$log"
    } | tr -d '\r' | awk '!seen[$0]++')
    [ -n "$notrun" ] || return $bad
    while IFS= read -r entry; do
        name="${entry% (*}"
        status="${entry##* (}"
        status="${status%)}"
        case "$status" in
            Skipped) kind="skipped" loud="SKIPPED" ;;
            Disabled)
                echo "DISABLED (a disabled test is never allowed; remove its DISABLED_ prefix or the test): $name"
                bad=1
                continue ;;
            *) kind="not run ($status)" loud="NOT RUN ($status)" ;;
        esac
        matched="" elsewhere=""
        for i in "${!patterns[@]}"; do
            printf '%s\n' "$name" | grep -Eqx -- "${patterns[$i]}" 2>/dev/null || continue
            presets="${presetsOf[$i]}"
            if [ -n "$presets" ] && [[ ",${presets//[[:space:]]/}," != *",$preset,"* ]]; then
                elsewhere="$presets"
                continue
            fi
            matched="${reasons[$i]}"
            break
        done
        if [ -n "$matched" ] && [ "$status" = Skipped ]; then
            echo "$kind (allowed: $matched): $name"
        elif [ -n "$elsewhere" ]; then
            echo "$loud and not allowed in preset $preset by $shown (only in $elsewhere): $name"
            bad=1
        else
            echo "$loud and not allowed by $shown: $name"
            bad=1
        fi
    done <<<"$notrun"
    return $bad
}

# pellamar_check_programs_ran <ctest output> [programs...]: 0 when each program (or label) named ran
# tests in the run, by CTest's "Label Time Summary:"; 1 naming each that did not (a program not
# built shows only as CTest's <program>_NOT_BUILT entry, which carries no label, so a run filtered
# by labels leaves it out without a word).
pellamar_check_programs_ran() {
    local log="$1" program bad=0
    shift
    [ $# -gt 0 ] || return 0
    for program in "$@"; do
        if ! awk -v p="$program" '
            /^Label Time Summary:/ { on = 1; next }
            on && NF == 0 { on = 0 }
            on && $1 == p && $2 == "=" { found = 1 }
            END { exit found ? 0 : 1 }' "$log"; then
            echo "no test of $program ran (is it built, and are its tests all left out?)"
            bad=1
        fi
    done
    return $bad
}

# pellamar_decimal_comma_locale <preset>: builds a locale that writes numbers with a decimal comma
# (de_DE.UTF-8, from the locales package's sources) into build/<preset>/locale once, and puts that
# folder first in LOCPATH, where the C library looks for locales, so that the test of a program
# whose locale writes commas runs on any machine (a container has no such locale installed).
pellamar_decimal_comma_locale() {
    local dir="$PELLAMAR_ROOT/build/$1/locale"
    if [ ! -f "$dir/de_DE.UTF-8/LC_NUMERIC" ]; then
        mkdir -p "$dir"
        # localedef may warn (and exit 1) over the sources' own details and still write the locale:
        # what counts is the locale written.
        localedef -i de_DE -f UTF-8 "$dir/de_DE.UTF-8" >"$dir/localedef.log" 2>&1 || true
        if [ ! -f "$dir/de_DE.UTF-8/LC_NUMERIC" ]; then
            echo "could not build the de_DE.UTF-8 locale (the locales package's sources); see $dir/localedef.log"
            return 1
        fi
    fi
    export LOCPATH="$dir:${LOCPATH:-/usr/lib/locale}"
}
