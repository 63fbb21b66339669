// The start most system tests share: a running Pellamar and one instructor with a resting adult
// opened, its events subscribed and started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

namespace pellamartest {

constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of the development database

// Starts `p` as a core service of simulator type valdo on a drawn port base, with a multicast
// group named after the base and ending in `groupTail` (one per test file, so that files run
// side by side stay apart); connects `client` to its UI port; opens a resting adult, subscribes
// its events and starts it. Every step asserts: the caller's SetUp ends on a fatal failure.
// `launched` tells the caller's TearDown whether there is a process to end.
inline void startRestingAdult(PellamarProcess& p, bool& launched, instructor::InstructorClient& client, int groupTail,
                              int32_t& base, int32_t& patient) {
    using namespace std::chrono;
    constexpr auto kStartup = seconds(180);
    constexpr auto kAnswer = seconds(30);
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    base = freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + "." +
                              std::to_string(groupTail);
    launched = p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group});
    ASSERT_TRUE(launched);
    ASSERT_EQ(pellamartest::waitUntilReady(p, kStartup), "") << p.output();
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error))
        << error << "\n" << p.output();
    auto opened = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << "no patient\n" << p.output();
    patient = *opened;
    ASSERT_TRUE(client.subscribeEvents(patient));
    auto started = client.start(patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << "the patient did not start\n" << p.output();
}

}  // namespace pellamartest
