// An instructor application registered with the log engine of a running Pellamar receives the
// log records of the patient it subscribed, over the UI-client port, as the session database
// gets them; a subscriber cannot be unregistered by another connection.
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pellamar_log_protocol_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql

std::string hex(int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(v));
    return b;
}

TEST(PellamarLogProtocol, ASubscribedApplicationReceivesThePatientsRecords) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".79";
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    const uint16_t port = static_cast<uint16_t>(base + 57);

    instructor::InstructorClient control, listener, other;
    std::string error;
    ASSERT_TRUE(control.connect("127.0.0.1", port, kAnswer, &error)) << error;
    ASSERT_TRUE(listener.connect("127.0.0.1", port, kAnswer, &error)) << error;
    ASSERT_TRUE(other.connect("127.0.0.1", port, kAnswer, &error)) << error;

    auto patient = control.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    const int32_t id = *patient;

    // Two applications register: each gets its own subscriber id; renewing keeps it.
    auto mine = listener.logRegister(instructor::NO_ID, instructor::LOG_SOURCE_APPLICATION, kAnswer);
    ASSERT_TRUE(mine) << "no register reply from the log engine\n" << p.output();
    ASSERT_NE(*mine, instructor::NO_ID);
    auto theirs = other.logRegister(instructor::NO_ID, instructor::LOG_SOURCE_APPLICATION, kAnswer);
    ASSERT_TRUE(theirs);
    ASSERT_NE(*theirs, instructor::NO_ID);
    EXPECT_NE(*mine, *theirs);
    auto renewed = listener.logRegister(*mine, instructor::LOG_SOURCE_APPLICATION, kAnswer);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(*renewed, *mine);

    auto accepted = listener.logSubscribe(*mine, id, {}, kAnswer);
    ASSERT_TRUE(accepted) << "no subscribe reply\n" << p.output();
    EXPECT_EQ(accepted->size(), 7u);
    auto theirClasses = other.logSubscribe(*theirs, id, {2}, kAnswer);
    ASSERT_TRUE(theirClasses);
    EXPECT_EQ(*theirClasses, std::vector<uint8_t>{2});

    auto started = control.start(id, kAnswer);
    ASSERT_TRUE(started);
    ASSERT_EQ(*started, 1);

    // The start event (class 2, code 2) with the core service as its source, then a physiology
    // row (class 1, code 1) of this patient with a plausible MAP.
    auto start = listener.nextLogRecord(id, [](const instructor::LogRecordView& r) { return r.logCode == 0x2000002; },
                                        kAnswer);
    ASSERT_TRUE(start) << "no start record for patient " << hex(id) << "\n" << p.output();
    EXPECT_EQ(start->logClass, 2);
    EXPECT_EQ(start->code, 2);
    EXPECT_EQ(start->sourceCode, 0);
    EXPECT_EQ(start->patientRef, id);
    auto row = listener.nextLogRecord(id, [](const instructor::LogRecordView& r) { return r.logCode == 0x1000001; },
                                      seconds(60));
    ASSERT_TRUE(row) << "no physiology record\n" << p.output();
    EXPECT_EQ(row->logClass, 1);
    EXPECT_GE(row->patientTime, 0.0f);
    EXPECT_FALSE(row->payload.empty());
    auto theirStart = other.nextLogRecord(id, [](const instructor::LogRecordView& r) { return r.logCode == 0x2000002; },
                                          kAnswer);
    EXPECT_TRUE(theirStart) << "the class-2 subscriber did not get the start record";

    // A forged unregister of the other subscriber from this connection is refused: the other
    // one still receives the pause that follows.
    ASSERT_TRUE(listener.logUnregister(*theirs));
    ASSERT_TRUE(control.subscribeEvents(id));
    ASSERT_TRUE(control.pause(id, true, kAnswer));
    auto paused = other.nextLogRecord(id, [](const instructor::LogRecordView& r) { return r.logCode == 0x2000003; },
                                      kAnswer);
    EXPECT_TRUE(paused) << "the other subscriber lost its subscription to a forged unregister\n" << p.output();
    auto iSawIt = listener.nextLogRecord(id, [](const instructor::LogRecordView& r) { return r.logCode == 0x2000003; },
                                         kAnswer);
    EXPECT_TRUE(iSawIt);

    auto stopped = control.stop(id, kAnswer);
    EXPECT_TRUE(stopped);
    listener.logUnregister(*mine);
    other.logUnregister(*theirs);
    control.close();
    listener.close();
    other.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace

}  // namespace pellamar_log_protocol_test
