// Two connections over a loopback TCP conduit pair, driven from one thread on a stepped clock.
#include "../DAVOZTestSupport.h"
#include "DAVOZBytes.h"
#include "DAVOZConnection.h"
#include "StreamConduit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace davoz;

// Each end sends a running count and the other checks that the values arrive as 0, 1, 2 and so on,
// so a lost, doubled or reordered packet fails at the first wrong value. The step limit turns a
// stall into failed totals instead of a hang.
TEST(DAVOZConnectionOverTCP, TenThousandAcknowledgedPacketsEachWayThroughGarbage) {
    StepClock clock;
    DiagnosticCapture diagnostics;
    // Port 0 lets the system pick a free port. It is known only after Open, so the client conduit
    // is built later.
    StreamConduit server(0);
    server.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(server.Open(nullptr));
    StreamConduit client(server.GetPort());
    ASSERT_TRUE(client.Open("127.0.0.1"));
    client.IsConnected();
    ASSERT_TRUE(client.IsConnected());
    server.IsConnected();
    ASSERT_TRUE(server.IsConnected());

    DAVOZConnection a("client", &client), b("server", &server);
    a.SetRetryInterval(50);
    b.SetRetryInterval(50);
    std::mt19937 random(3636);
    const int total = 10000;
    int sentA = 0, sentB = 0, gotA = 0, gotB = 0, garbage = 0;
    for (int step = 0; step < 2000000 && (gotA < total || gotB < total); ++step) {
        clock.advance(1);
        if (sentA < total) {
            uint8_t v[4];
            storeLE32(v, static_cast<uint32_t>(sentA));
            // The return value is the advance: a call that returns 0 leaves sentA alone, and the
            // same number is offered again on the next step.
            sentA += a.SendPacket("COUNT", DAVOZ_TYPE_INT, v, 4, DAVOZ_MODE_ACKNOWLEDGED);
        }
        if (sentB < total) {
            DAVOZPacket p("VALUE", static_cast<float>(sentB));
            sentB += b.SendPacketRecord(p.GetRecord(), DAVOZ_MODE_ACKNOWLEDGED);
        }
        // About one step in 211 writes junk straight to a conduit, bypassing the connection's
        // framing, so the receiving side has to find the next packet start by itself.
        if (random() % 211 == 0) {
            uint8_t junk[11];
            for (auto& j : junk) j = static_cast<uint8_t>(random());
            (random() % 2 ? static_cast<DataConduit&>(client) : server).Write(junk, sizeof junk);
            ++garbage;
        }
        if (const DAVOZPacketRecord* r = b.ReceivePacket(); r != nullptr && std::strcmp(r->name, "INIT") != 0) {
            ASSERT_STREQ(r->name, "COUNT");
            ASSERT_EQ(DAVOZPacket(r).GetInt(), gotB) << "step " << step;
            ++gotB;
        }
        if (const DAVOZPacketRecord* r = a.ReceivePacket(); r != nullptr && std::strcmp(r->name, "INIT") != 0) {
            ASSERT_STREQ(r->name, "VALUE");
            // Exact comparison works because a float holds every whole number up to 16777216, far
            // above 9999.
            ASSERT_EQ(DAVOZPacket(r).GetFloat(), static_cast<float>(gotA)) << "step " << step;
            ++gotA;
        }
    }
    EXPECT_EQ(gotB, total);
    EXPECT_EQ(gotA, total);
    EXPECT_GT(garbage, 50);
    EXPECT_GT(diagnostics.count("Resyncing..."), 0);
    const DAVOZConnectionStatistics sa = a.GetStatistics(), sb = b.GetStatistics();
    EXPECT_EQ(sa.packetsSent, static_cast<uint32_t>(total) + 1);  // and its INIT
    EXPECT_GE(sb.packetsReceived, static_cast<uint32_t>(total));
    EXPECT_GT(sa.retransmissions + sb.retransmissions, 0u);
    std::printf("garbage pieces %d, retransmissions %u + %u, resyncs %d\n", garbage, sa.retransmissions,
                sb.retransmissions, diagnostics.count("Resyncing..."));
}
