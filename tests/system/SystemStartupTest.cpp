// The program as a user first meets it: started against the development database, it answers an
// instructor over the UI port, and SIGTERM ends it in order with exit 0.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

using namespace std::chrono_literals;

namespace {

// A single process is taken through its whole life, each step resting on the one before: one free
// port base yields both the multicast group and the UI port, readiness comes before the
// connection, and the client closes before the signal.
TEST(SystemStartup, AnsweredOverTheUiPortThenEndedInOrderBySigterm) {
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    // The middle octets are the base's high and low bytes, so different bases give different
    // groups: 20000 (0x4E20) gives 239.78.32.78.
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".78";
    pellamartest::PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_EQ(pellamartest::waitUntilReady(p, 180s), "") << p.output();

    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    instructor::InstructorClient client;
    std::string error;
    // The UI port lies 57 above the base: 20057 for base 20000.
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), 30s, &error)) << error << "\n" << p.output();
    auto patients = client.listPatients(30s);
    // No value means no answer within 30 s, unlike an answered empty list; asserting here protects
    // the dereference below.
    ASSERT_TRUE(patients.has_value()) << "the patient list was not answered\n" << p.output();
    EXPECT_TRUE(patients->empty()) << "a new core service has no patient yet";
    client.close();

    p.signal(SIGTERM);
    auto code = p.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << "Pellamar did not end after SIGTERM\n" << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace
