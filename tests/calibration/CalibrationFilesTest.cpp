// The private directory, unique script files, value checks and the tst command line.
#include "CalibrationFiles.h"
#include "CalibrationMessage.h"
#include "PropertyStore.h"

#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "TstClock.h"

#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace com_kelmo::calibration;

namespace {

TEST(CalibrationFiles, PrivateDirectoryMustBeOwnAndClosed) {
    ScopedCalibrationDir dir;
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(getPrivateDirectory(), dir.path());
    EXPECT_EQ(privateDirectoryProblem(), "");
    ::chmod(dir.path().c_str(), 0755);  // others may enter: refused, and why is kept for the operator
    EXPECT_EQ(getPrivateDirectory(), "");
    EXPECT_EQ(privateDirectoryProblem(), dir.path() + " is not used: it is open to other users (mode 0755; it must "
                                                      "be the user's own with mode 0700)");
    ::chmod(dir.path().c_str(), 0700);
    // A folder under a file cannot be made: the system's cause.
    const std::string plain = dir.file("plain");
    { std::ofstream(plain) << "x"; }
    ::setenv("PELLAMAR_CALIBRATION_DIR", (plain + "/sub").c_str(), 1);
    EXPECT_EQ(getPrivateDirectory(), "");
    EXPECT_EQ(privateDirectoryProblem(), plain + "/sub is not used: it could not be made (Not a directory)");

    // A link in place of the directory is refused, even to a private directory.
    const std::string link = dir.file("link");
    const std::string target = dir.file("target");
    ::mkdir(target.c_str(), 0700);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::setenv("PELLAMAR_CALIBRATION_DIR", link.c_str(), 1);
    EXPECT_EQ(getPrivateDirectory(), "");
    EXPECT_NE(privateDirectoryProblem().find(link + " is not used: it is a link"), std::string::npos)
        << privateDirectoryProblem();
    // A missing one is created 0700.
    const std::string fresh = dir.file("fresh");
    ::setenv("PELLAMAR_CALIBRATION_DIR", fresh.c_str(), 1);
    EXPECT_EQ(getPrivateDirectory(), fresh);
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(getIniPath("Vantrel"), fresh + "/Vantrel.ini");
}

TEST(CalibrationFiles, UniqueFilesArePrivateAndNeverShared) {
    ScopedCalibrationDir dir;
    const std::string a = writeUniqueFile(dir.path(), "telnet_script", ".txt", "one\n");
    const std::string b = writeUniqueFile(dir.path(), "telnet_script", ".txt", "two\n");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(readWholeFile(a), "one\n");
    EXPECT_EQ(readWholeFile(b), "two\n");
    struct stat st{};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(writeUniqueFile(dir.file("missing"), "x", ".txt", "z"), "");
}

TEST(CalibrationFiles, CommandValuesAndHosts) {
    for (const char* ok : {"BP_AB", "/dev/fpga/dac08", "DA_CONFIG0", "1.5", "-12.000000", "nan"}) {
        EXPECT_TRUE(isSafeCommandValue(ok)) << ok;
    }
    for (const char* bad : {"", "a b", "a;b", "a'b", "a\"b", "$(x)", "a`b", "a|b", "a\nb", "a,b", "a\\b"}) {
        EXPECT_FALSE(isSafeCommandValue(bad)) << bad;
    }
    for (const char* ok : {"10.1.2.3", "sim-1.local", "127.0.0.1:2323"}) EXPECT_TRUE(isSafeHostText(ok)) << ok;
    for (const char* bad : {"", "-x", "a b", "h;rm", "h\n"}) EXPECT_FALSE(isSafeHostText(bad)) << bad;
}

TEST(CalibrationFiles, TstCommandLine) {
    EXPECT_EQ(buildTstCommandLine("/t/telnet_script.txt", "/t/output_log.txt"),
              "/r:\"/t/telnet_script.txt\" /o:\"/t/output_log.txt\" /m");
    const auto args = buildTstArguments("/t/s.txt", "/t/o.txt");
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "/r:/t/s.txt");
    EXPECT_EQ(args[1], "/o:/t/o.txt");
    EXPECT_EQ(args[2], "/m");
    EXPECT_EQ(startTst("tst", args), -1);  // never searched for on PATH
    ::setenv("PELLAMAR_TST_PATH", "/opt/x/tst", 1);
    EXPECT_EQ(getTstPath(), "/opt/x/tst");
    ::setenv("PELLAMAR_TST_PATH", "relative/tst", 1);
    std::string why;
    EXPECT_EQ(getTstPath(&why), "");
    EXPECT_NE(why.find("\"relative/tst\" is not an absolute path"), std::string::npos) << why;
    {
        // The upload names the refusal instead of quietly running another tst.
        ScopedCalibrationDir dir;
        UploadFiles files;
        std::string error;
        EXPECT_FALSE(runUploadScript("127.0.0.1\n", &files, &error));
        EXPECT_NE(error.find("PELLAMAR_TST_PATH \"relative/tst\" is not an absolute path"), std::string::npos) << error;
        EXPECT_EQ(files.pid, -1);
    }
    ::unsetenv("PELLAMAR_TST_PATH");
    // No tst next to the test program: the one the build made, which exists and runs.
    const std::string found = getTstPath();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], '/');
    EXPECT_EQ(::access(found.c_str(), X_OK), 0) << found;
    EXPECT_EQ(found.substr(found.size() - 4), "/tst");
}

TEST(CalibrationMessages, SinkReceivesTheBoxes) {
    std::vector<std::string> seen;
    MessageSink old = setMessageSink([&](const std::string& text, const std::string& title, MessageIcon) {
        seen.push_back(title + "|" + text);
    });
    showMessageBox("hello", "T", MessageIcon::Information);
    setMessageSink(old);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "T|hello");
}

// A small table through the generic store: unsigned -10, defaults for missing keys, user edits
// kept, unknown keys kept, members filled from the defaults even without a file.
TEST(PropertyStoreTest, LoadStoreRoundTrip) {
    ScopedCalibrationDir dir;
    const std::string path = dir.file("P.ini");
    struct Props : PropertyStore {
        explicit Props(std::string p) : PropertyStore(std::move(p)) {
            registerText("A", "name", "x", &name);
            registerUnsigned("A", "u", static_cast<uint32_t>(-10), &u);
            registerBool("B", "flag", true, &flag);
            registerDouble("B", "d", 0.5, &d);
        }
        std::string name;
        uint32_t u = 0;
        bool flag = false;
        double d = 0;
    };
    {
        Props p(path);
        EXPECT_EQ(p.name, "x");  // defaults before any file
        p.LoadOrCreate();
        EXPECT_EQ(readWholeFile(path), "[A]\r\nname=x\r\nu=-10\r\n\r\n[B]\r\nflag=1\r\nd=0.500000\r\n\r\n");
        EXPECT_EQ(static_cast<int32_t>(p.u), -10);
    }
    writeWholeFile(path, "[A]\r\nname=edited\r\nextra=keep\r\n\r\n[B]\r\nflag=0\r\n");
    Props p(path);
    ASSERT_TRUE(p.Load());
    EXPECT_EQ(p.name, "edited");
    EXPECT_FALSE(p.flag);
    EXPECT_DOUBLE_EQ(p.d, 0.5);  // missing key: default
    p.u = 7;
    ASSERT_TRUE(p.Store());
    EXPECT_EQ(readWholeFile(path), "[A]\r\nname=edited\r\nextra=keep\r\nu=7\r\n\r\n[B]\r\nflag=0\r\nd=0.500000\r\n\r\n");
    ::unlink(path.c_str());
    EXPECT_FALSE(p.Store());  // a file deleted meanwhile is not recreated
    EXPECT_FALSE(::access(path.c_str(), F_OK) == 0);
}

TEST(UploadVerdict, ExitStatusAndTranscriptDecide) {
    struct Case {
        int status;
        const char* transcript;
        const char* cause;  // empty: the upload succeeded
    };
    const Case cases[] = {
        {0, "login: root\r\n# sync;ls\r\n# exit\r\n", ""},
        {0, "", ""},
        {2, "\ntst: cannot connect to 10.0.0.1 port 23\n", "tst: cannot connect to 10.0.0.1 port 23"},
        {3, "login: root\r\n\ntst: timed out waiting for \"#\"\n", "tst: timed out waiting for \"#\""},
        {0, "login: root\n\ntst: timed out waiting for \"#\"\n", "tst: timed out waiting for \"#\""},  // the transcript wins
        {1, "", "tst ended with status 1"},
        {-1, "", "tst did not end normally"},
        {0, "echo tst: not at a line start\n", ""},
        {4, "x\ntst: the transcript was cut at 1 MiB\n\ntst: timed out waiting for \"#\"\n",
         "tst: the transcript was cut at 1 MiB; then tst: timed out waiting for \"#\""},
        {4, "\ntst: a\n\ntst: a\n\ntst: b\n", "tst: a; then tst: b"},  // each cause once
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uploadFailureCause(c.status, c.transcript), c.cause) << c.status << " " << c.transcript;
    }
}

TEST(UploadVerdict, AMissingTstFailsAndANonZeroExitFails) {
    ScopedCalibrationDir dir;
    UploadFiles files;
    std::string error;
    EXPECT_FALSE(runUploadScript("127.0.0.1\n", &files, &error, dir.file("no-such-tst")));
    EXPECT_NE(error.find("could not be started"), std::string::npos) << error;
    // A program that ends with status 1 and writes nothing is not a success either.
    error.clear();
    EXPECT_FALSE(runUploadScript("127.0.0.1\n", &files, &error, "/bin/false"));
    EXPECT_NE(error.find("tst ended with status 1"), std::string::npos) << error;
    EXPECT_EQ(files.exitStatus, 1);
    error.clear();
    EXPECT_TRUE(runUploadScript("127.0.0.1\n", &files, &error, "/bin/true")) << error;
}

// tst's waits last until the deadline itself: time left below a millisecond still counts, or a
// WAIT that ran into the deadline ended a moment early and was reported as a WAIT timeout (exit 3)
// instead of the deadline (exit 4).
TEST(UploadDeadline, TimeLeftIsRoundedUpAndIsZeroOnlyOnceTheDeadlinePassed) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const tst::Clock::time_point deadline = tst::Clock::now() + std::chrono::seconds(10);
    const struct {
        tst::Clock::duration before;  // how long before the deadline "now" is
        int left;
    } cases[] = {
        {microseconds(0), 0},           {-microseconds(1), 0},         {-std::chrono::seconds(5), 0},
        {microseconds(1), 1},           {microseconds(600), 1},        {milliseconds(1), 1},
        {microseconds(1001), 2},        {milliseconds(1999) + microseconds(400), 2000},
        {std::chrono::hours(2), 1000 * tst::kMaximumDeadlineSeconds},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tst::msUntil(deadline, deadline - c.before), c.left)
            << std::chrono::duration_cast<microseconds>(c.before).count() << " us before";
    }
}

// tst ends within the upload deadline whatever the telnet peer does, and a run that reaches it
// is a failure with its cause; a polite peer still gets the whole script.
TEST(UploadDeadline, TstEndsWithinTheDeadlineWhateverThePeerDoes) {
    enum class Peer { Polite, Chatty, Mute, Closes };
    struct Case {
        const char* name;
        Peer peer;
        const char* cause;  // empty: the upload succeeds
    };
    const Case cases[] = {
        {"polite peer", Peer::Polite, ""},
        // Goes on printing after "exit" and after the half-close.
        {"chatty peer", Peer::Chatty, "tst: the upload did not end within its deadline of 2 s"},
        // Accepts the connection (the kernel does) and never says a word.
        {"mute peer", Peer::Mute, "tst: the upload did not end within its deadline of 2 s"},
        // Asks for the login, takes it and closes: the close is the cause, not a WAIT's time-out.
        {"peer that closes after the login", Peer::Closes, "tst: the peer closed the connection while waiting for \"#\""},
    };
    setUploadDeadlineSeconds(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCalibrationDir dir;
        FakeTelnetServer telnet;
        telnet.setChatty(c.peer == Peer::Chatty);
        int mute = -1;
        uint16_t port = 0;
        std::thread closer;
        if (c.peer == Peer::Mute || c.peer == Peer::Closes) {
            mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof a;
            ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(mute, 4), 0);
            ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &length);
            port = ntohs(a.sin_port);
            if (c.peer == Peer::Closes) {
                closer = std::thread([mute] {
                    const int s = ::accept(mute, nullptr, nullptr);
                    if (s < 0) return;
                    const char ask[] = "login: ";
                    (void)::send(s, ask, sizeof ask - 1, MSG_NOSIGNAL);
                    char line[64];
                    for (ssize_t n = 0; (n = ::recv(s, line, sizeof line, 0)) > 0;)
                        if (std::memchr(line, '\n', static_cast<size_t>(n)) != nullptr ||
                            std::memchr(line, '\r', static_cast<size_t>(n)) != nullptr)
                            break;
                    ::close(s);
                });
            }
        } else {
            ASSERT_TRUE(telnet.start());
            port = telnet.port();
        }
        const std::string script = "127.0.0.1:" + std::to_string(port) +
                                   "\nWAIT \"login:\"\nSEND \"root\\m\"\nWAIT \"#\"\nSEND \"exit\\m\"\n";
        UploadFiles files;
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        const bool uploaded = runUploadScript(script, &files, &error, TST_PATH);
        const auto took = std::chrono::steady_clock::now() - started;
        if (closer.joinable()) closer.join();
        if (mute >= 0) ::close(mute);
        // The deadline is 2 s; the bound leaves room for a slow machine, far below "never".
        EXPECT_LT(took, std::chrono::seconds(15));
        if (*c.cause == '\0') {
            EXPECT_TRUE(uploaded) << error;
            EXPECT_EQ(files.exitStatus, 0);
            EXPECT_EQ(telnet.lines(), (std::vector<std::string>{"root", "exit"}));
        } else {
            EXPECT_FALSE(uploaded);
            EXPECT_EQ(files.exitStatus, c.peer == Peer::Closes ? 3 : 4);
            EXPECT_NE(error.find(c.cause), std::string::npos) << error;
            EXPECT_NE(error.find("the calibration data is kept"), std::string::npos) << error;
            EXPECT_NE(files.transcript.find(c.cause), std::string::npos) << files.transcript;
        }
        if (c.peer == Peer::Chatty) {
            EXPECT_GT(telnet.chatterLines(), 10);  // the peer did keep talking
            EXPECT_NE(files.transcript.find("still busy"), std::string::npos);  // and what it said is kept
        }
    }
    setUploadDeadlineSeconds(60);
}

// A peer that sends as fast as it can for the whole of tst's deadline: the transcript stops at
// its bound and says so (a "tst: " line, so the upload is not taken for a success), tst's memory
// stays small, and the programs read no more than the bound of it.
TEST(UploadTranscript, APeerThatNeverStopsSendingCannotGrowTheTranscriptOrTheMemory) {
    constexpr long long kLimit = 1024 * 1024;
    constexpr long kMaxRssKiB = 16 * 1024;  // tst itself needs about 4 MiB
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory in its quarantine (hundreds of MiB): tst's own use cannot
    // be told from it there, and only the transcript's bound is checked.
    constexpr bool kMemoryMeasured = false;
#else
    constexpr bool kMemoryMeasured = true;
#endif
    ScopedCalibrationDir dir;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::atomic<long long> sent{0};
    std::thread peer([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        const std::string chunk(64 * 1024, 'x');
        for (;;) {
            const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;  // tst closed the connection
            sent += n;
        }
        ::close(c);
    });
    const std::string script = dir.file("flood.tst"), output = dir.file("flood.log");
    writeWholeFile(script, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\nWAIT \"never said\"\n");
    const std::string r = "/r:" + script, o = "/o:" + output, t = "/t:3";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
        ::execl(TST_PATH, TST_PATH, r.c_str(), o.c_str(), t.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // tst's own high-water mark of memory (VmHWM of the program after its exec; the rusage of a
    // forked child counts the parent's pages from before the exec), read until it has ended:
    // the mark only grows, so the last reading is within 20 ms of its end.
    long peakKiB = 0;
    int status = 0;
    for (;;) {
        std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(proc, line);)
            if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::max(peakKiB, std::atol(line.c_str() + 6));
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peer.join();
    ::close(listener);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);  // the WAIT ran into the deadline
    ASSERT_GT(sent.load(), 2 * kLimit) << "the peer did not get to send more than the bound";
    const std::string transcript = readWholeFile(output);
    EXPECT_LE(static_cast<long long>(transcript.size()), kLimit + 512);
    EXPECT_NE(transcript.find("\ntst: the transcript was cut at 1 MiB"), std::string::npos);
    if (kMemoryMeasured) {
        EXPECT_GT(peakKiB, 0) << "tst's memory was never read";
        EXPECT_LT(peakKiB, kMaxRssKiB) << "tst's peak memory in KiB, after " << sent.load() << " bytes";
    }
    // Every cause, in order: the cut, then what ended the upload.
    EXPECT_EQ(uploadFailureCause(0, transcript),
              "tst: the transcript was cut at 1 MiB (1048576 bytes): the server sent more; then "
              "tst: the upload did not end within its deadline of 3 s");

    // The programs read at most the bound (and a little for tst's own lines), the end of a longer
    // file: its failure lines stand there.
    std::string big(3 * kLimit, 'y');
    big += "\ntst: cannot connect to 127.0.0.1 port 1\n";
    writeWholeFile(output, big);
    const std::string read = readUploadTranscript(output);
    EXPECT_LE(static_cast<long long>(read.size()), kLimit + 64 * 1024);
    EXPECT_EQ(uploadFailureCause(2, read), "tst: cannot connect to 127.0.0.1 port 1");
    EXPECT_EQ(readUploadTranscript(dir.file("none.log")), "");
}

// A program that ignores its own deadline is stopped, and a cancelled upload ends at once; both
// are failures.
TEST(UploadDeadline, AStuckTstIsStoppedAndACancelEndsTheUpload) {
    ScopedCalibrationDir dir;
    const std::string stuck = dir.file("stuck-tst");
    writeWholeFile(stuck, "#!/bin/sh\nexec sleep 600\n");
    ASSERT_EQ(::chmod(stuck.c_str(), 0700), 0);
    setUploadDeadlineSeconds(1);
    UploadFiles files;
    std::string error;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runUploadScript("127.0.0.1\n", &files, &error, stuck));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_NE(error.find("tst did not end within the upload deadline of 1 s and was stopped"), std::string::npos) << error;
    setUploadDeadlineSeconds(60);

    UploadProcess upload;
    ASSERT_TRUE(upload.start("127.0.0.1\n", stuck, &error)) << error;
    EXPECT_FALSE(upload.poll());
    upload.cancel();
    started = std::chrono::steady_clock::now();
    while (!upload.poll() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        ::usleep(10000);
    }
    ASSERT_TRUE(upload.finished());
    EXPECT_TRUE(upload.cancelled());
    EXPECT_FALSE(upload.result(&files, &error));
    EXPECT_NE(error.find("cancelled by the operator"), std::string::npos) << error;
}

TEST(UploadFiles, OnlyTheNewestScriptsAndLogsAreKept) {
    ScopedCalibrationDir dir;
    // 25 of each, the older the smaller their number; other files are never touched.
    for (int i = 0; i < 25; ++i) {
        for (const char* stem : {"telnet_script-", "output_log-"}) {
            const std::string path = dir.file(std::string(stem) + std::to_string(100 + i) + ".txt");
            writeWholeFile(path, "x");
            const struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
    writeWholeFile(dir.file("Vantrel.ini"), "[S]\r\n");
    writeWholeFile(dir.file("telnet_script-keep.log"), "x");
    ASSERT_EQ(::symlink(dir.file("telnet_script-100.txt").c_str(), dir.file("telnet_script-link.txt").c_str()), 0);
    pruneUploadFiles(dir.path(), 20);
    for (int i = 0; i < 25; ++i) {
        for (const char* stem : {"telnet_script-", "output_log-"}) {
            const std::string path = dir.file(std::string(stem) + std::to_string(100 + i) + ".txt");
            EXPECT_EQ(::access(path.c_str(), F_OK) == 0, i >= 5) << path;
        }
    }
    EXPECT_EQ(::access(dir.file("Vantrel.ini").c_str(), F_OK), 0);
    EXPECT_EQ(::access(dir.file("telnet_script-keep.log").c_str(), F_OK), 0);
    struct stat st{};
    EXPECT_EQ(::lstat(dir.file("telnet_script-link.txt").c_str(), &st), 0);  // a link is left alone

    // An upload prunes by the setting: with 3 kept, the new script and the two newest old ones.
    setUploadFilesKept(3);
    UploadFiles files;
    std::string error;
    EXPECT_TRUE(runUploadScript("127.0.0.1\n", &files, &error, "/bin/true")) << error;
    setUploadFilesKept(20);
    int scripts = 0;
    for (int i = 0; i < 25; ++i) {
        scripts += ::access(dir.file("telnet_script-" + std::to_string(100 + i) + ".txt").c_str(), F_OK) == 0 ? 1 : 0;
    }
    EXPECT_EQ(scripts, 2);
    EXPECT_EQ(::access(files.script.c_str(), F_OK), 0);
}

}  // namespace
