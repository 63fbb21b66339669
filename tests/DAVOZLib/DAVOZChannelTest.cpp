/*
 * Exercises multiplexed channels over one in-memory pipe between two managers. The fixture's
 * settle loop drives the parents first and then every channel in their lists, because a channel's
 * frames travel inside the parent's "#HCDATA" packets and reach the other side only when both
 * layers are pumped. The first test runs open, accept, data both ways and close across the pipe.
 * The others bypass part of that path: they hand records straight to the conduit manager or to a
 * lone conduit, to check refusals, credit and the receive limit.
 */
#include "DAVOZBytes.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZTestSupport.h"
#include "PipeConduit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace davoz;

namespace {

// Members are destroyed in reverse order, so the managers go before the pipe ends whose raw
// pointers they were given, and the clock and the diagnostic capture outlast both. Keep that
// declaration order.
struct ChannelLink : ::testing::Test {
    StepClock clock;
    DiagnosticCapture diagnostics;
    std::unique_ptr<PipeConduit> endA, endB;
    std::unique_ptr<DAVOZConnectionManager> a, b;

    void SetUp() override {
        auto pair = PipeConduit::CreatePair(65536);
        endA = std::move(pair.first);
        endB = std::move(pair.second);
        a = std::make_unique<DAVOZConnectionManager>("A", endA.get());
        b = std::make_unique<DAVOZConnectionManager>("B", endB.get());
    }
    // Drives both parents and every open channel; the clock moves 1 ms a step so that channel
    // data leaves after its flush delay.
    std::vector<std::string> settle(int steps = 80, DAVOZConduitConnection* watch = nullptr) {
        std::vector<std::string> seen;
        for (int i = 0; i < steps; ++i) {
            clock.advance(1);
            a->ReceivePacket();
            b->ReceivePacket();
            for (DAVOZConnectionManager* parent : {a.get(), b.get()}) {
                DoubleLinkedList* channels = parent->GetChannels();
                for (int32_t k = 0; k < channels->GetCount(); ++k) {
                    auto* channel = dynamic_cast<DAVOZConduitConnection*>(channels->GetAt(k));
                    const DAVOZPacketRecord* r = channel->ReceivePacket();
                    // The name is copied into a string, so the result does not depend on how long
                    // the record lives. With the default null watch nothing is collected, but
                    // every channel is still driven.
                    if (r != nullptr && channel == watch) seen.emplace_back(r->name);
                }
            }
        }
        return seen;
    }
};

}  // namespace

TEST_F(ChannelLink, OpenCarryPacketsBothWaysAndClose) {
    DAVOZConduitConnection* mine = a->OpenChannel("telemetry");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->GetChannel(), 1);
    settle();
    DAVOZConduitConnection* theirs = b->AcceptChannel();
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->GetChannel(), 1);
    EXPECT_STREQ(theirs->GetName(), "telemetry");
    EXPECT_EQ(a->AcceptChannel(), mine);  // the opener's side lists it too
    EXPECT_EQ(diagnostics.count("Sent open request for channel 1."), 1);
    EXPECT_EQ(diagnostics.count("Granted open request for channel 1."), 1);
    EXPECT_EQ(diagnostics.count("Received channel name, telemetry, for channel 1."), 1);

    // The channel's first frame, "INIT", travelled inside "#HCDATA".
    bool initInData = false;
    // The log holds the parent's frames, so a channel frame shows up under the outer name
    // "#HCDATA" and not under its own.
    for (const auto& f : framesIn(endA->Written())) initInData = initInData || f.second == "#HCDATA";
    EXPECT_TRUE(initInData);

    ASSERT_TRUE(mine->SendPacket("OVER_CHANNEL", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED));
    const auto seenB = settle(80, theirs);
    EXPECT_EQ(std::count(seenB.begin(), seenB.end(), "OVER_CHANNEL"), 1);
    EXPECT_FALSE(mine->HasPendingFrame());  // acknowledged back through the channel
    ASSERT_TRUE(theirs->SendPacket("BACK", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED));
    const auto seenA = settle(80, mine);
    EXPECT_EQ(std::count(seenA.begin(), seenA.end(), "BACK"), 1);

    // Closing is a handshake: both lists are empty only after settle has carried the request and
    // its acknowledgement. Neither channel pointer is used after this.
    ASSERT_TRUE(a->CloseChannel(mine));
    settle();
    EXPECT_EQ(a->GetChannels()->GetCount(), 0);
    EXPECT_EQ(b->GetChannels()->GetCount(), 0);
    EXPECT_EQ(diagnostics.count("Received close acknowledgement for channel 1."), 1);
}

TEST_F(ChannelLink, OpenRequestForANumberInUseIsRejected) {
    DAVOZConduitConnection* first = a->OpenChannel(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetName(), "untitled");
    settle();
    ASSERT_EQ(b->GetChannels()->GetCount(), 1);
    // The peer asks for channel 1 again: rejected with "#HCOPENNAK".
    uint8_t number[2];
    storeLE16(number, 1);
    const DAVOZPacketRecord open{"#HCOPEN", DAVOZ_TYPE_INT, number, 2};
    // The record goes directly to B's conduit manager and never crosses the pipe; only the
    // rejection does. True means the packet was consumed, not that the open was granted.
    EXPECT_TRUE(b->GetConduitManager()->HandlePacket(&open));
    EXPECT_EQ(diagnostics.count("Rejected open request for channel 1."), 1);
    settle();
    bool nak = false;
    for (const auto& f : framesIn(endB->Written())) nak = nak || f.second == "#HCOPENNAK";
    EXPECT_TRUE(nak);
    EXPECT_EQ(diagnostics.count("Received open rejection for channel 1."), 1);
    // Number 0 is ignored; a short "#HCRTS" is consumed.
    storeLE16(number, 0);
    EXPECT_TRUE(b->GetConduitManager()->HandlePacket(&open));
    const DAVOZPacketRecord shortCredit{"#HCRTS", DAVOZ_TYPE_NONE, number, 1};
    EXPECT_TRUE(b->GetConduitManager()->HandlePacket(&shortCredit));
    const DAVOZPacketRecord stray{"#HCDATA", DAVOZ_TYPE_NONE, number, 2};
    // The record holds a pointer to number, so writing 77 after building it still changes what the
    // manager reads. Data for an unknown channel returns false, unlike the malformed control
    // packets above.
    storeLE16(number, 77);
    EXPECT_FALSE(b->GetConduitManager()->HandlePacket(&stray));
    EXPECT_EQ(diagnostics.count("Discarding HC_DATA packet for channel 77."), 1);
}

TEST_F(ChannelLink, ConduitHonoursTheSendWindowAndTheReceiveLimit) {
    DAVOZConduit conduit(a.get(), 5);
    conduit.SetSendWindow(100);
    std::vector<uint8_t> bytes(200, 0x55);
    int accepted = 0;
    // Each pass offers what is left of the 200 bytes. The first 100 use up the window, and since B
    // is never driven here no credit comes back, so later passes add 0. The 2 ms advance lets Pump
    // get past the flush delay.
    for (int i = 0; i < 10; ++i) {
        accepted += conduit.Write(bytes.data() + accepted, 200 - accepted);
        clock.advance(2);
        conduit.Pump();
        a->ReceivePacket();
    }
    EXPECT_EQ(accepted, 100);
    EXPECT_EQ(conduit.GetSendWindow(), 0);

    std::vector<uint8_t> data(2 + 100, 0x11);
    storeLE16(data.data(), 5);
    const DAVOZPacketRecord record{"#HCDATA", DAVOZ_TYPE_NONE, data.data(), static_cast<uint16_t>(data.size())};
    // Each record carries 100 bytes after the 2-byte channel number. 163 of them hold 16,300
    // bytes, the 164th adds only the 84 that still fit, and the rest is dropped. HandleData
    // returns true even then, since the packet was meant for this channel.
    for (int i = 0; i < 170; ++i) EXPECT_TRUE(conduit.HandleData(&record));
    EXPECT_EQ(conduit.GetHeld(), 16384);
    // Once per packet that did not fit: the 164th (16,400 bytes) and the six after it.
    EXPECT_EQ(diagnostics.count("**** WARNING: BLEW RECEIVE BUFFER ****"), 7);
    // Another channel's data is not taken.
    storeLE16(data.data(), 6);
    EXPECT_FALSE(conduit.HandleData(&record));
    // Reading everything gives the peer new credit.
    std::vector<uint8_t> sink(20000);
    EXPECT_EQ(conduit.Read(sink.data(), static_cast<int>(sink.size())), 16384);
    EXPECT_EQ(conduit.GetReceiveRoom(), 16384);
}
