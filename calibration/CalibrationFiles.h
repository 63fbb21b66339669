// Where the calibration programs keep their files, how they write their upload scripts, and how
// they start the telnet-scripting program `tst`.
//
// Settings, scripts and output logs live in a directory private to the user: $XDG_RUNTIME_DIR
// when it is a directory of the user's own with mode 0700, else /tmp/pellamar-calibration-<uid>
// (created 0700; refused when it exists with another owner, other rights or as a link).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace com_kelmo::calibration {

// The private directory without a trailing slash, created when missing; empty when no safe
// directory can be had. PELLAMAR_CALIBRATION_DIR names one explicitly (tests, several users on
// one account); it must meet the same rules.
std::string getPrivateDirectory();

// Why the folder getPrivateDirectory() chose cannot be used ("" when it can): the folder and the
// cause, for the operator ("/path is not used: it is open to other users (mode 0755; ...)").
// Without one the programs run on their defaults and save nothing.
std::string privateDirectoryProblem();

// The running program's file name without directory and extension ("Vantrel").
std::string getModuleName();

// <private directory>/<module name>.ini; empty when there is no private directory.
std::string getIniPath(const std::string& moduleName = getModuleName());

// Writes `text` to a new file <directory>/<stem>-XXXXXX<suffix> created with O_EXCL and mode
// 0600, so that two uploads never write into one script. The path, or empty on failure.
std::string writeUniqueFile(const std::string& directory, const std::string& stem, const std::string& suffix,
                            const std::string& text);

// True when `text` is not empty and holds only A-Z, a-z, 0-9, '_', '.', '/' and '-': the only
// characters that a value from the settings may carry into a command on the simulator.
bool isSafeCommandValue(const std::string& text);
// True when `text` is a host name or dotted address: letters, digits, '.', '-' and ':' only.
bool isSafeHostText(const std::string& text);

// The parameters of `tst`: /r:"<script>" /o:"<output>" /m, as one text and as an argument list.
// Nothing else goes on its command line: the upload's deadline reaches it in the environment
// (see spawnTst), and the program stops a `tst` that outlives it in any case.
std::string buildTstCommandLine(const std::string& scriptPath, const std::string& outputPath);
std::vector<std::string> buildTstArguments(const std::string& scriptPath, const std::string& outputPath);

// The environment variable that hands `tst` the upload's overall deadline in seconds; our `tst`
// ends its run by then (its /t: option does the same from a command line).
constexpr const char* kTstDeadlineVariable = "PELLAMAR_TST_DEADLINE";

// The absolute path of `tst`: PELLAMAR_TST_PATH when it is set, else "tst" next to the running
// program, else the `tst` this build made (when it exists). Never searched for on PATH. A
// PELLAMAR_TST_PATH that is not absolute is refused: the result is empty and `why` (when given)
// says so.
std::string getTstPath(std::string* why = nullptr);

// Starts `tst` hidden (no terminal input) with the arguments, without waiting for it; the child
// is reaped in the background. The process id, or -1 when it could not be started.
int startTst(const std::string& tstPath, const std::vector<std::string>& arguments);

// Starts `tst` like startTst but leaves the child to the caller to wait for.
// With `deadlineSeconds` above 0 the child's environment carries it as kTstDeadlineVariable.
int spawnTst(const std::string& tstPath, const std::vector<std::string>& arguments, int deadlineSeconds = 0);

// The files of one upload, the `tst` run on them, its exit status and its transcript.
struct UploadFiles {
    std::string script;
    std::string output;
    int pid = -1;
    int exitStatus = -1;
    std::string transcript;
};

// How many upload scripts and how many output logs are kept (the newest); older ones are removed
// after each upload. Default 20; a value below 1 keeps 1.
void setUploadFilesKept(int count);
int uploadFilesKept();
// Removes all but the newest `keep` telnet_script-*.txt files and all but the newest `keep`
// output_log-*.txt files of `directory` (newest by modification time, then by name).
void pruneUploadFiles(const std::string& directory, int keep);

// Why an upload failed, from tst's exit status and transcript: every "tst: " line at a line start,
// in the order tst wrote them, joined by "; then " (at most 8 different ones, each at most 200
// characters, then "[N more]"), else the status; empty when it succeeded (status 0 and no such
// line).
std::string uploadFailureCause(int exitStatus, const std::string& transcript);
// An upload's transcript as the programs read it: the whole file up to 1 MiB + 64 KiB (tst
// writes at most 1 MiB of what the server sent, and its own lines after it), else that much of
// its end, where tst's failure lines stand. Empty when it cannot be read.
std::string readUploadTranscript(const std::string& path);

// How long one upload may take, in seconds (1 to 3600; default 60). `tst` is told to end by then
// (/t:); one that has not ended 5 s later is stopped, and the upload counts as timed out.
void setUploadDeadlineSeconds(int seconds);
int uploadDeadlineSeconds();

// One run of `tst` on a script, followed without blocking: start it, then poll() until it has
// ended. Not thread-safe; one thread drives it (the UI thread in the programs).
class UploadProcess {
public:
    UploadProcess() = default;
    // A child still running is stopped and reaped.
    ~UploadProcess();
    UploadProcess(const UploadProcess&) = delete;
    UploadProcess& operator=(const UploadProcess&) = delete;

    // Writes the script and an empty output file into the private directory and starts `tst`
    // (`tstPath` empty: getTstPath()). False with the reason in `error` when nothing was started.
    bool start(const std::string& script, const std::string& tstPath, std::string* error);
    // Never blocks: true once `tst` has ended (or was stopped: cancelled, or 5 s past its deadline).
    bool poll();
    // Stops `tst` (SIGTERM, SIGKILL a second later if need be); the upload counts as failed.
    void cancel();
    bool finished() const { return finished_; }
    bool cancelled() const { return cancelled_; }
    // Milliseconds since the start, and the deadline in the same units.
    int elapsedMs() const;
    int deadlineMs() const { return deadlineS_ * 1000; }
    // Once finished: true when the upload succeeded; otherwise false with `error` set (the cause,
    // and that the calibration data is kept). The files and the transcript go to `files`.
    bool result(UploadFiles* files, std::string* error);

private:
    void reap(int status);

    UploadFiles files_;
    std::string directory_;
    int deadlineS_ = 60;
    long long startedMs_ = 0;
    long long termSentMs_ = -1;
    bool finished_ = false;
    bool cancelled_ = false;
    bool stoppedLate_ = false;
};

// How the programs wait for an upload: a function that returns once the process has finished
// (polling it and keeping the windows alive; it may cancel it). Installed by the window layer;
// without one the upload is polled on the calling thread. Returns the old one.
using UploadWaiter = std::function<void(UploadProcess& upload)>;
UploadWaiter setUploadWaiter(UploadWaiter waiter);

// Writes `script` into a new private file, creates a new private output file beside it, runs
// `tst` on them and waits for it to end (through the installed UploadWaiter, if any). True only when tst ended with status 0 and its
// transcript reports no failure; false with `error` set (and the cause in it) when a file could
// not be written, `tst` could not be started or the upload failed. `tstPath` empty: getTstPath().
bool runUploadScript(const std::string& script, UploadFiles* files, std::string* error,
                     const std::string& tstPath = std::string());

}  // namespace com_kelmo::calibration
