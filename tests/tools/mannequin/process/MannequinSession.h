// A running Pellamar with one started patient, as the mannequin stand-in meets it: the program
// started as a process on a free port base of 127.0.0.1 against the private MariaDB, the resting
// adult of profile 6 opened and started with the instructor client, and stand-ins connected to
// the RHM port (port base + 80) once the engine's server listens.
#pragma once

#include "InstructorClient.h"
#include "MannequinClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellamartest {

constexpr auto kStartup = std::chrono::seconds(180);
constexpr auto kAnswer = std::chrono::seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int kReplyMs = 60000;  // a reply on a loaded machine; the waits end when it comes

// Whether process `pid` holds a listening TCP socket on `port` (its descriptors against the
// listening sockets of /proc/<pid>/net/tcp and tcp6).
inline bool listensOn(pid_t pid, uint16_t port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || inode.empty()) continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (fds == nullptr) return false;
    bool held = false;
    while (dirent* e = ::readdir(fds)) {
        char target[128];
        const ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (inodes.count(target) != 0) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

class MannequinSession {
public:
    // Starts Pellamar with `options` added to its command line, opens and starts the patient.
    // Failures are reported through gtest; check ready() afterwards.
    //
    // The free ports are found before the start, and the RHM server binds its port some seconds
    // after it; an outgoing connection of any process on the machine can take that ephemeral port
    // meanwhile. The server does not bind again, so then Pellamar is ended and started afresh on
    // another port base (at most three times).
    // `profile` is the stored profile the patient is opened from; `environment` entries are set
    // in Pellamar's environment.
    void start(const std::vector<std::string>& options, int32_t profile = kRestingAdultProfile,
               const std::vector<std::pair<std::string, const char*>>& environment = {}) {
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
            << "No database server: these tests need the private MariaDB with the development schema.";
        bool listening = false;
        for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
            if (process_) {
                process_->signal(SIGTERM);
                process_->waitExit(std::chrono::seconds(90));
            }
            process_ = std::make_unique<PellamarProcess>();
            base = freePortBase();
            ASSERT_NE(base, 0);
            const std::string group =
                "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".79";
            std::vector<std::string> args{"-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group};
            args.insert(args.end(), options.begin(), options.end());
            ASSERT_TRUE(process_->start(args, environment));
            // Ready: the start-up's last line and every started engine's start line (the RHM
            // server's among them unless its step failed).
            ASSERT_TRUE(isReady(*process_, kStartup));
            // A port taken before the start-up looked is named as a failed step before the
            // start-up ends; one taken after that, when the listener binds.
            if (process_->waitForLine("Start-up step 'RHM server' failed", std::chrono::milliseconds(0))) continue;
            ASSERT_TRUE(process_->waitForLine("Simulation Engine RHM Server] has started", std::chrono::milliseconds(0)))
                << output();
            // The server's thread either holds the listening socket or says it could not open it.
            bool failed = false;
            for (auto deadline = std::chrono::steady_clock::now() + kStartup;
                 !listening && !failed && std::chrono::steady_clock::now() < deadline;) {
                failed = process_->waitForLine("Open TCPServer Communication Daemon path failed",
                                               std::chrono::milliseconds(0))
                             .has_value();
                listening = !failed && listensOn(process_->pid(), static_cast<uint16_t>(base + 80));
                if (!listening && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(listening || failed)
                << "the RHM server neither listened on port " << base + 80 << " nor said it failed\n" << output();
        }
        ASSERT_TRUE(listening) << "the RHM port was taken three times\n" << output();
        std::string error;
        ASSERT_TRUE(instructor.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
        auto opened = instructor.openFromProfile(profile, kAnswer);
        ASSERT_TRUE(opened) << "OpenPatient was not answered\n" << output();
        ASSERT_NE(*opened, instructor::NO_ID);
        patient = *opened;
        ASSERT_TRUE(instructor.subscribeEvents(patient));
        auto started = instructor.start(patient, kAnswer);
        ASSERT_TRUE(started) << "start_patient was not answered\n" << output();
        ASSERT_EQ(*started, 1);
        started_ = true;
    }
    bool ready() const { return started_; }

    // A stand-in connected to the RHM port with the controller id of its first heartbeat; the
    // server is opened by the crossbar's daemon pass some seconds after the start-up, so the
    // connection is tried for up to a minute.
    std::unique_ptr<mannequin::Client> connectStandIn(uint32_t* controller) {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < deadline;) {
            auto c = std::make_unique<mannequin::Client>();
            if (c->connect("127.0.0.1", static_cast<uint16_t>(base + 80), 2000)) {
                if (c->learnControllerId(controller, kReplyMs)) return c;
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return nullptr;
    }

    // Stops the patient and ends Pellamar with SIGTERM; the exit code must be 0.
    void end() {
        if (started_) instructor.stop(patient, kAnswer);
        instructor.close();
        if (!process_) return;
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->waitExit(std::chrono::seconds(90)), 0) << output();
        started_ = false;
    }

    PellamarProcess& process() { return *process_; }
    std::string output() { return process_ ? process_->output() : std::string(); }

    int32_t base = 0;
    int32_t patient = 0;
    instructor::InstructorClient instructor;

private:
    std::unique_ptr<PellamarProcess> process_;
    bool started_ = false;
};

// The one grant of a subscription or publication reply for `name`, or nullptr.
template <typename Grant>
const Grant* grantFor(const std::vector<Grant>& grants, const std::string& name) {
    for (const Grant& g : grants)
        if (g.name == name) return &g;
    return nullptr;
}

// Subscribes `requests` and returns the grants (empty when the reply did not come).
inline std::vector<mannequin::SubscribeGrant> subscribe(mannequin::Client& c, uint32_t controller,
                                                        const std::vector<mannequin::SubscribeRequest>& requests) {
    std::vector<mannequin::SubscribeGrant> grants;
    mannequin::Received reply;
    if (c.sendSubscribe(controller, requests) &&
        c.receiveCode(2, mannequin::SIM_SUBSCRIBE_REPLY, &reply, kReplyMs) == 1)
        reply.subscribeReply(nullptr, &grants);
    return grants;
}
inline std::vector<mannequin::PublishGrant> publish(mannequin::Client& c, uint32_t controller,
                                                    const std::vector<mannequin::PublishRequest>& requests) {
    std::vector<mannequin::PublishGrant> grants;
    mannequin::Received reply;
    if (c.sendPublish(controller, requests) && c.receiveCode(2, mannequin::SIM_PUBLISH_REPLY, &reply, kReplyMs) == 1)
        reply.publishReply(nullptr, &grants);
    return grants;
}

// Reads value messages for up to `timeoutMs` and hands every entry that is not the leading
// reset entry to `seen` with the message's arrival; stops early when `seen` returns true.
// True when it did.
template <typename Seen>
bool watchValues(mannequin::Client& c, int timeoutMs, Seen seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        mannequin::Received r;
        const int got = c.receive(&r, static_cast<int>(std::max<int64_t>(1, left.count())));
        if (got < 0) return false;
        if (got == 0) continue;
        std::vector<mannequin::ValueEntry> entries;
        if (!r.values(nullptr, &entries)) continue;
        for (size_t i = 1; i < entries.size(); ++i)
            if (seen(entries[i])) return true;
    }
    return false;
}

}  // namespace pellamartest
