/*
 * Finds a private folder for calibration files, writes upload scripts there, and runs the external
 * program tst on them under a deadline. An upload goes through UploadProcess: start() writes the
 * script and an empty log and spawns tst, poll() reaps it or stops it when it is late, and
 * result() turns the exit status and the log into success or a cause. runUploadScript() chains
 * these steps and blocks until tst is gone. The deadline, the number of files kept and the waiter
 * are shared by the whole process.
 */
#include "CalibrationFiles.h"

#include <algorithm>
#include <vector>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <dirent.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace com_kelmo::calibration {
namespace {

// A directory that only its user can enter: owned by us, not a link, no rights for group or
// others.
bool isPrivateDirectory(const std::string& path) {
    // lstat looks at the path itself, so a link fails the S_ISDIR test even when it points to a
    // good folder. The mask 077 covers group and other rights: mode 0750 leaves 050 and is
    // refused, 0700 leaves 0 and passes.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Why `path` is no private directory, "" when it is one.
std::string privateDirectoryCause(const std::string& path) {
    // These are the tests of isPrivateDirectory(), split up so that each failure gets its own
    // words. Keep the two in step, or a folder is accepted in one place and refused in the other.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "it is a link (the folder must be the user's own, not a link to one)";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("it is open to other users (mode ") + mode + "; it must be the user's own with mode 0700)";
    }
    return {};
}

// The last choice's problem: the programs choose their folder once, at their start.
std::string& directoryProblem() {
    static std::string problem;
    return problem;
}

// Returns the path when it is, or has just become, a private directory, else "" with the reason
// left in directoryProblem(). Parent folders are not created: mkdir then fails with ENOENT and
// that text is reported.
std::string ensurePrivateDirectory(const std::string& path) {
    directoryProblem().clear();
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        directoryProblem() = path + " is not used: it could not be made (" + std::strerror(errno) + ")";
        return {};
    }
    // EEXIST says only that something has that name. It may be a file, a link or another user's
    // folder, so the entry is checked whether or not it was made here.
    const std::string cause = privateDirectoryCause(path);
    if (!cause.empty()) {
        directoryProblem() = path + " is not used: " + cause;
        return {};
    }
    return path;
}

std::string executableDirectory() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length it returned has to bound the string.
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Tries PELLAMAR_CALIBRATION_DIR, then XDG_RUNTIME_DIR, then a folder of its own under TMPDIR or
// /tmp. An explicit choice that fails gives "" and does not fall through to the others, whereas an
// XDG_RUNTIME_DIR that is not private is passed over. The result can therefore be empty, and
// callers must test for it.
std::string getPrivateDirectory() {
    if (const char* explicitDir = std::getenv("PELLAMAR_CALIBRATION_DIR"); explicitDir != nullptr && *explicitDir) {
        return ensurePrivateDirectory(explicitDir);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        if (isPrivateDirectory(runtime)) return runtime;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The user id in the name keeps users of a shared temporary folder apart: uid 1000 with no
    // TMPDIR gets /tmp/pellamar-calibration-1000.
    return ensurePrivateDirectory(base + "/pellamar-calibration-" + std::to_string(::geteuid()));
}

std::string privateDirectoryProblem() { return directoryProblem(); }

// The executable's file name without its last extension, or "calibration" when the link cannot be
// read. "/opt/a/tool.bin" gives "tool"; a dot in first place is kept, so ".tool" stays whole.
std::string getModuleName() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("calibration");
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(0, slash + 1);
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > 0) path.erase(dot);
    return path;
}

// Empty when there is no private directory, so that a caller does not end up with a path at the
// file system root such as "/tool.ini".
std::string getIniPath(const std::string& moduleName) {
    const std::string dir = getPrivateDirectory();
    if (dir.empty()) return {};
    return dir + "/" + moduleName + ".ini";
}

// Creates a new file holding the text and returns its path, or "" on failure, in which case no
// partly written file is left behind. The suffix stays after the random part: stem "output_log"
// and ".txt" give a name like output_log-aB3x9Z.txt, the form pruneUploadFiles() looks for.
std::string writeUniqueFile(const std::string& directory, const std::string& stem, const std::string& suffix,
                            const std::string& text) {
    std::string pattern = directory + "/" + stem + "-XXXXXX" + suffix;
    // mkstemps overwrites the six X characters in place, so it needs a writable, zero-terminated
    // buffer; the final name is read back from it.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return {};
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than offered, so the loop goes on from what is done. A signal
        // that interrupts it before anything was written leads to another try, not to a failure.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(name.data());
            return {};
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return std::string(name.data());
}

// Accepts ASCII letters, digits and _ . / - only, so blanks, quotes, line breaks and an empty text
// are refused. The explicit ranges do not depend on the locale, as isalnum would.
bool isSafeCommandValue(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '/' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The colon lets IPv6 forms such as "fe80::1" through, and a leading '-' is refused because a
// program could take it for an option. Only the characters are checked, not whether the text is a
// well-formed address.
bool isSafeHostText(const std::string& text) {
    if (text.empty() || text[0] == '-') return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string buildTstCommandLine(const std::string& scriptPath, const std::string& outputPath) {
    return "/r:\"" + scriptPath + "\"" + " /o:\"" + outputPath + "\" /m";
}

std::vector<std::string> buildTstArguments(const std::string& scriptPath, const std::string& outputPath) {
    // The same options, one argument each, so no shell ever parses the paths.
    return {"/r:" + scriptPath, "/o:" + outputPath, "/m"};
}

// A configured absolute path is returned without a look at the file, so a wrong one shows up only
// when the program is spawned. `why` is set only for a relative path; an empty result without a
// reason means the executable's own folder could not be found.
std::string getTstPath(std::string* why) {
    if (const char* configured = std::getenv("PELLAMAR_TST_PATH"); configured != nullptr && *configured) {
        if (*configured == '/') return configured;
        // A relative path would name a different program in every working directory.
        if (why != nullptr) {
            *why = std::string("PELLAMAR_TST_PATH \"") + configured +
                   "\" is not an absolute path; it is refused and nothing was uploaded. Name tst by its full path.";
        }
        return {};
    }
    const std::string dir = executableDirectory();
    const std::string beside = dir.empty() ? std::string() : dir + "/tst";
#ifdef PELLAMAR_BUILT_TST
    // In the build tree tst sits in its own folder: use it when none sits next to the program.
    if (beside.empty() || ::access(beside.c_str(), X_OK) != 0) {
        if (::access(PELLAMAR_BUILT_TST, X_OK) == 0) return PELLAMAR_BUILT_TST;
    }
#endif
    return beside;
}

// Starts tst and returns its pid, or -1. The caller owns the child and must wait for it. Only an
// absolute path is accepted, and posix_spawn does no PATH search.
int spawnTst(const std::string& tstPath, const std::vector<std::string>& arguments, int deadlineSeconds) {
    if (tstPath.empty() || tstPath[0] != '/') return -1;
    // argv and envp hold pointers into tstPath, arguments, deadline and environ, not copies. Those
    // strings must stay alive and unchanged until posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tstPath.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program's environment, with the deadline in place of any the program itself was given.
    const std::string prefix = std::string(kTstDeadlineVariable) + "=";
    const std::string deadline = prefix + std::to_string(deadlineSeconds);
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The prefix includes the '=', so a variable whose name merely begins with the same
        // letters is passed on. With a deadline of 0 or less the variable is left out altogether,
        // inherited or not.
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
    }
    if (deadlineSeconds > 0) envp.push_back(const_cast<char*>(deadline.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Hidden: no terminal input; output goes to the log file named on its command line.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, tstPath.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    return static_cast<int>(pid);
}

// Fire and forget: the exit status is dropped. The thread takes pid by value because it outlives
// this call, and nobody else may wait for that pid.
int startTst(const std::string& tstPath, const std::vector<std::string>& arguments) {
    const int pid = spawnTst(tstPath, arguments);
    if (pid < 0) return -1;
    // Nobody waits for this one; a detached reaper keeps it from lingering as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<int>(pid);
}

// tst writes at most 1 MiB of what the server sent, and its own short "tst: " lines after it;
// a transcript is read up to this much, its end when it is longer (the failures stand there).
constexpr std::streamoff kTranscriptReadLimit = 1024 * 1024 + 64 * 1024;

// Opening at the end makes tellg give the size. With the limit of 1114112 bytes, a file of 2097152
// bytes is read from offset 983040 on. A missing or empty file gives "".
std::string readUploadTranscript(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    const std::streamoff from = size > kTranscriptReadLimit ? size - kTranscriptReadLimit : 0;
    in.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to the bytes really read, in case the file became shorter after its size was
    // taken.
    text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

namespace {
std::atomic<int> gUploadFilesKept{20};
}  // namespace

void setUploadFilesKept(int count) { gUploadFilesKept = std::max(1, count); }
int uploadFilesKept() { return gUploadFilesKept; }

// Deletes the oldest upload scripts and logs, counting the two kinds separately. With keep 20 and
// 23 scripts, the three oldest scripts go. At least one of each kind is kept whatever the argument
// says.
void pruneUploadFiles(const std::string& directory, int keep) {
    keep = std::max(1, keep);
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) return;
    struct Entry {
        struct timespec modified;
        std::string name;
    };
    std::vector<Entry> scripts, logs;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const bool script = name.rfind("telnet_script-", 0) == 0;
        const bool log = name.rfind("output_log-", 0) == 0;
        if ((!script && !log) || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
        struct stat st{};
        // Only regular files of our own are touched; a link is never followed.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        (script ? scripts : logs).push_back({st.st_mtim, name});
    }
    const auto prune = [&](std::vector<Entry>& files) {
        // Newest first, so the indexes from `keep` on are the ones to delete. The name settles
        // equal times and makes the order definite.
        std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
            if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
            if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
            return a.name > b.name;
        });
        for (size_t i = static_cast<size_t>(keep); i < files.size(); ++i) ::unlinkat(::dirfd(d), files[i].name.c_str(), 0);
    };
    prune(scripts);
    prune(logs);
    ::closedir(d);
}

// Returns "" only for exit status 0 with no failure line in the transcript; a "tst: " line counts
// as a failure even when the status is 0. Status 3 without such a line gives "tst ended with
// status 3", and a negative status stands for an end without an exit code.
std::string uploadFailureCause(int exitStatus, const std::string& transcript) {
    // tst writes its own failures into the transcript as lines that start with "tst: ", each as
    // it happens (a cut transcript, then what ended the upload): every one is named, in order.
    // The transcript also holds what the server sent, so their number and length are bounded.
    constexpr size_t kMostCauses = 8;
    constexpr size_t kLongestCause = 200;
    std::vector<std::string> causes;
    size_t more = 0;
    size_t at = 0;
    while ((at = transcript.find("tst: ", at)) != std::string::npos) {
        // The marker counts only at the start of a line, so the same letters in the middle of a
        // line are passed over.
        if (at == 0 || transcript[at - 1] == '\n') {
            const size_t end = transcript.find_first_of("\r\n", at);
            std::string cause = transcript.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (cause.size() > kLongestCause) cause = cause.substr(0, kLongestCause) + "...";
            // A repeated line is named once, compared after shortening. Ten different lines give
            // eight causes and "; [2 more]".
            if (std::find(causes.begin(), causes.end(), cause) == causes.end()) {
                if (causes.size() < kMostCauses) {
                    causes.push_back(cause);
                } else {
                    ++more;
                }
            }
        }
        at += 5;
    }
    if (exitStatus == 0 && causes.empty()) return {};
    if (causes.empty()) {
        return exitStatus < 0 ? "tst did not end normally" : "tst ended with status " + std::to_string(exitStatus);
    }
    std::string text;
    for (const std::string& cause : causes) text += (text.empty() ? "" : "; then ") + cause;
    if (more > 0) text += "; [" + std::to_string(more) + " more]";
    return text;
}

namespace {

std::atomic<int> gUploadDeadlineSeconds{60};
// Added to the deadline because tst is told to end by itself; poll() steps in only when that has
// not worked.
constexpr int kStopGraceMs = 5000;   // past tst's own deadline before it is stopped
constexpr int kTermToKillMs = 1000;  // from SIGTERM to SIGKILL

// Guards gWaiter, which may be replaced on one thread while another starts an upload.
std::mutex gWaiterMutex;
UploadWaiter gWaiter;

// The steady clock does not jump when the system time is set, so deadlines measured with it hold.
long long monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The lower bound of 1 matters beyond the wait itself: spawnTst() passes no deadline to tst for
// values of 0 or less.
void setUploadDeadlineSeconds(int seconds) { gUploadDeadlineSeconds = std::clamp(seconds, 1, 3600); }
int uploadDeadlineSeconds() { return gUploadDeadlineSeconds; }

// Installs the new waiter and returns the previous one, so a caller can put it back later.
UploadWaiter setUploadWaiter(UploadWaiter waiter) {
    std::lock_guard<std::mutex> hold(gWaiterMutex);
    std::swap(gWaiter, waiter);
    return waiter;
}

// An upload dropped while tst still runs kills it and waits for it, so neither a running program
// nor a zombie remains. The pid is still ours here because an unreaped child's pid is not given to
// another process.
UploadProcess::~UploadProcess() {
    if (files_.pid > 0 && !finished_) {
        ::kill(static_cast<pid_t>(files_.pid), SIGKILL);
        int status = 0;
        while (::waitpid(static_cast<pid_t>(files_.pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool UploadProcess::start(const std::string& script, const std::string& tstPath, std::string* error) {
    // Marks the upload finished, so that poll() returns at once and result() can be called after a
    // failed start.
    const auto refuse = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        finished_ = true;
        return false;
    };
    directory_ = getPrivateDirectory();
    if (directory_.empty()) return refuse("No private directory for the upload script; nothing was uploaded.");
    std::string why;
    const std::string program = tstPath.empty() ? getTstPath(&why) : tstPath;
    if (program.empty() && !why.empty()) return refuse(why);
    files_.script = writeUniqueFile(directory_, "telnet_script", ".txt", script);
    // The log is created before tst runs, which fixes its unique name and its 0600 mode.
    files_.output = files_.script.empty() ? std::string() : writeUniqueFile(directory_, "output_log", ".txt", std::string());
    if (files_.script.empty() || files_.output.empty()) {
        return refuse("The upload script could not be written; nothing was uploaded.");
    }
    deadlineS_ = uploadDeadlineSeconds();
    startedMs_ = monotonicMs();
    // An empty program path without a reason gets this far and is turned down by spawnTst(), which
    // ends in the message below.
    files_.pid = spawnTst(program, buildTstArguments(files_.script, files_.output), deadlineS_);
    if (files_.pid < 0) return refuse("The telnet-scripting program tst could not be started.");
    return true;
}

int UploadProcess::elapsedMs() const { return static_cast<int>(monotonicMs() - startedMs_); }

void UploadProcess::reap(int status) {
    finished_ = true;
    // Death by a signal has no exit code and is recorded as -1, which uploadFailureCause() words
    // as "did not end normally".
    files_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Never blocks; true once tst is gone. It has to be called repeatedly, since the late stop and the
// step from SIGTERM to SIGKILL happen only here. After the child is reaped it returns early,
// because the pid may by then belong to another process.
bool UploadProcess::poll() {
    if (finished_) return true;
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(files_.pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(files_.pid)) {
        reap(status);
        return true;
    }
    if (r < 0 && errno != EINTR) {  // not our child any more: nothing left to wait for
        finished_ = true;
        return true;
    }
    const long long now = monotonicMs();
    // A termSentMs_ below 0 means that no SIGTERM was sent yet. cancel() sets it too, so a
    // cancelled upload goes straight to the SIGKILL branch once more than 1000 ms have passed.
    if (termSentMs_ < 0 && now - startedMs_ > static_cast<long long>(deadlineMs()) + kStopGraceMs) {
        // tst bounds its own run; one that outlives that by far is stopped here.
        stoppedLate_ = true;
        ::kill(static_cast<pid_t>(files_.pid), SIGTERM);
        termSentMs_ = now;
    } else if (termSentMs_ >= 0 && now - termSentMs_ > kTermToKillMs) {
        ::kill(static_cast<pid_t>(files_.pid), SIGKILL);
    }
    return false;
}

void UploadProcess::cancel() {
    // A second cancel must not restart the clock, or repeated calls would keep putting off the
    // SIGKILL.
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    ::kill(static_cast<pid_t>(files_.pid), SIGTERM);
    // Only the request is made here; the caller goes on polling until the child has been reaped.
    termSentMs_ = monotonicMs();
}

// To be called after poll() has returned true; before that it returns false and leaves both
// outputs alone. Once finished, the files are handed over on failure as well, so the transcript
// can be shown.
bool UploadProcess::result(UploadFiles* files, std::string* error) {
    if (!finished_) return false;
    files_.transcript = files_.output.empty() ? std::string() : readUploadTranscript(files_.output);
    if (files != nullptr) *files = files_;
    if (files_.pid < 0) return false;  // never started; start() said why
    pruneUploadFiles(directory_, uploadFilesKept());
    // What the transcript says happened (a cut first), then what ended the upload.
    std::string cause;
    if (cancelled_ || stoppedLate_) {
        // Status 0 is passed because we ended tst ourselves: its signal death would otherwise be
        // named as a cause of its own. Failure lines from the transcript still come first, and the
        // text added next makes sure the result is a failure.
        cause = uploadFailureCause(0, files_.transcript);
        cause += (cause.empty() ? "" : "; then ") +
                 (cancelled_ ? std::string("cancelled by the operator")
                             : "tst did not end within the upload deadline of " + std::to_string(deadlineS_) +
                                   " s and was stopped");
    } else {
        cause = uploadFailureCause(files_.exitStatus, files_.transcript);
    }
    if (!cause.empty()) {
        if (error != nullptr) *error = "The upload did not succeed (" + cause + "); the calibration data is kept.";
        return false;
    }
    return true;
}

// Blocks until tst has ended and returns true only for an upload without any failure cause.
bool runUploadScript(const std::string& script, UploadFiles* files, std::string* error, const std::string& tstPath) {
    UploadProcess upload;
    if (!upload.start(script, tstPath, error)) {
        // Hands over the files made so far; the null error keeps the reason start() has already
        // stored.
        upload.result(files, nullptr);
        return false;
    }
    UploadWaiter waiter;
    {
        // The waiter is copied under the lock and called outside it, so it may run for long or
        // call setUploadWaiter() itself without a deadlock.
        std::lock_guard<std::mutex> hold(gWaiterMutex);
        waiter = gWaiter;
    }
    if (waiter) waiter(upload);
    // Without a waiter (or after one that gave up early): poll here; tst and the stop above
    // bound this wait.
    while (!upload.poll()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return upload.result(files, error);
}

}  // namespace com_kelmo::calibration
