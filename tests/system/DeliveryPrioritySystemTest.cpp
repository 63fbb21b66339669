// A mannequin module's deliveries are part of the engine's tick: with a patient running and the
// mannequin stand-in connected, the module's data controller and its connection's send pump run
// at real-time round-robin priority, or, where the process may not raise them, Pellamar says so
// once in its log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>

#include "../tools/mannequin/process/MannequinSession.h"

namespace delivery_priority_system_test {

using namespace pellamartest;

namespace {

struct ThreadInfo {
    std::string name;
    int policy;  // without the reset-on-fork flag; -1 when the thread has gone
};

std::vector<ThreadInfo> threadsOf(pid_t pid) {
    std::vector<ThreadInfo> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return threads;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        const int policy = sched_getscheduler(static_cast<pid_t>(std::stoi(e->d_name)));
        threads.push_back({name, policy < 0 ? -1 : (policy & ~SCHED_RESET_ON_FORK)});
    }
    ::closedir(dir);
    return threads;
}

TEST(DeliveryPrioritySystem, TheMannequinsDeliveryThreadsRunAtRealTimePriorityOrTheFallbackIsSaid) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.output();
    // The data controller starts (and raises itself) just after the connection is accepted.
    std::vector<ThreadInfo> threads;
    auto count = [&](const std::string& name, int policy) {
        int n = 0;
        for (const ThreadInfo& t : threads) n += t.name == name && t.policy == policy ? 1 : 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        threads = threadsOf(s.process().pid());
        if (count("rhm-data", SCHED_RR) == 1 && count("cpath-tx", SCHED_RR) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    std::string all;
    for (const ThreadInfo& t : threads) all += t.name + ":" + std::to_string(t.policy) + " ";
    const bool fallbackSaid =
        s.process().waitForLine("Unable to give the simulator's tick and delivery threads real-time priority",
                                std::chrono::milliseconds(0))
            .has_value();
    if (fallbackSaid) {
        EXPECT_EQ(count("rhm-data", SCHED_RR), 0) << all;
    } else {
        EXPECT_EQ(count("rhm-data", SCHED_RR), 1) << all;
        EXPECT_GE(count("cpath-tx", SCHED_RR), 1) << all;
        // The engine's own scheduler; the patient's runs at nice -2, below real time.
        EXPECT_GE(count("scheduler", SCHED_RR), 1) << all;
    }
    c.reset();
    s.end();
}

}  // namespace

}  // namespace delivery_priority_system_test
