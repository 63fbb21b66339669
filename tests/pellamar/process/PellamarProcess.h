// Pellamar as a child process: its output lines collected by a thread, its exit awaited with a
// bound, and a free port base on 127.0.0.1 for it to listen on.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ServiceReady.h"
#include "TestPorts.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellamartest {

// A port base whose four ports (TCP +57, +60, +80, UDP +70) are free right now; 0 when none was
// found. A start-up that still meets "Address already in use" (another program's listener came
// first) fails the test that asked.
// Tests name their multicast group after the base's two bytes (239.<high>.<low>.N), and the
// program refuses an address part of 255 (it would fall back to its default group, shared with
// every other test that did): a base with such a byte is drawn again.
inline int32_t freePortBase() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int32_t base =
            drawPortBase({{SOCK_STREAM, 57}, {SOCK_STREAM, 60}, {SOCK_STREAM, 80}, {SOCK_DGRAM, 70}}, 80);
        if (base == 0) return 0;
        if ((base & 0xFF) != 0xFF && ((base >> 8) & 0xFF) != 0xFF) return base;
    }
    return 0;
}

class PellamarProcess {
public:
    // Starts the program with `args`; `environment` entries {name, value} are set (value null:
    // removed) in the child before it runs.
    bool start(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, const char*>>& environment = {}) {
        // Everything the child needs is built before the fork: after it, the child only
        // redirects its output and runs the program.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& change : environment) replaced = replaced || change.first == name;
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [name, value] : environment)
            if (value != nullptr) env.push_back(name + "=" + value);
        std::vector<std::string> argStrings{PELLAMAR_BINARY};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
        reader_ = std::thread([this] { readOutput(); });
        return true;
    }

    ~PellamarProcess() {
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGKILL);
            waitExit(std::chrono::seconds(30));
        }
        if (reader_.joinable()) reader_.join();
        if (output_ >= 0) ::close(output_);
        // A ThreadSanitizer build of the program writes its reports into this output, which no
        // test reads whole: any report fails the test that ran the program.
        for (const std::string& line : lines_)
            if (line.find("WARNING: ThreadSanitizer") != std::string::npos) {
                ADD_FAILURE() << "the program's ThreadSanitizer report:\n" << output();
                break;
            }
    }

    // The first line (from `from` on) that contains `text`, waiting up to `timeout`; its index.
    std::optional<size_t> waitForLine(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
        std::unique_lock<std::mutex> g(lock_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return i;
            if (closed_) return {};
            if (wake_.wait_until(g, deadline) == std::cv_status::timeout) return {};
        }
    }
    // The child's process id while it runs (-1 before the start).
    pid_t pid() const { return pid_; }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // The program's output; when it holds a sanitizer's report or the runtime's last words (an
    // uncaught exception, a thread left joinable), that report comes first, so that a failure
    // whose message is cut short still shows why the program ended.
    std::string output() {
        const std::vector<std::string> all = lines();
        std::string text;
        size_t report = all.size();
        for (size_t i = 0; i < all.size() && report == all.size(); ++i)
            if (isReportLine(all[i])) report = i;
        if (report < all.size()) {
            text += "=== the program's report (its whole output follows) ===\n";
            for (size_t i = report; i < all.size() && i < report + 120; ++i) text += all[i] + "\n";
            text += "=== the program's whole output ===\n";
        }
        for (const std::string& l : all) text += l + "\n";
        return text;
    }
    static bool isReportLine(const std::string& line) {
        static const char* const kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                             "WARNING: ThreadSanitizer", "runtime error:", "terminate called",
                                             "Assertion `", "pure virtual method called"};
        for (const char* mark : kMarks)
            if (line.find(mark) != std::string::npos) return true;
        return false;
    }
    void signal(int number) {
        if (pid_ > 0 && !exitCode_) ::kill(pid_, number);
    }
    // The exit code (128 + n for a signal), or nothing when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (exitCode_) return exitCode_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (reader_.joinable()) reader_.join();
                return exitCode_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

private:
    void readOutput() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            partial.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = partial.find('\n')) != std::string::npos) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.push_back(partial.substr(0, end));
                }
                wake_.notify_all();
                partial.erase(0, end + 1);
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        if (!partial.empty()) lines_.push_back(partial);
        closed_ = true;
        wake_.notify_all();
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<int> exitCode_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

// The system tests' `Pellamar -simtype valdo`: on its own free port base (written to *base), on a
// group made from that base and `groupOctet`, started and ready (every engine's start line). A fatal test failure without
// the private database or when the service does not come up within `startup` (callers wrap it in
// ASSERT_NO_FATAL_FAILURE).
inline void startValdoService(PellamarProcess& p, int32_t* base, int groupOctet, std::chrono::seconds startup) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    *base = freePortBase();
    ASSERT_NE(*base, 0);
    const std::string group = "239." + std::to_string((*base >> 8) & 0xFF) + "." + std::to_string(*base & 0xFF) + "." +
                              std::to_string(groupOctet);
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(*base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(isReady(p, startup));
}

}  // namespace pellamartest
