/*
 * Checks the packet protocol by joining two connections with a pipe and inspecting three things:
 * what ReceivePacket delivers, what bytes each end wrote, and which diagnostics came out.
 * ReceivePacket is the engine of both sides: besides delivering packets it continues partial
 * writes, takes in acknowledgements and triggers retransmission, so a test must keep calling it on
 * the sender as well. Most tests begin with settle, which gets the opening INIT exchange out of
 * the way before they count frames or numbers. Hand-built frames are injected where a test needs a
 * particular number, damage or timing.
 */
#include "DAVOZBytes.h"
#include "DAVOZConnection.h"
#include "DAVOZTestSupport.h"
#include "PipeConduit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace davoz;

namespace {

// Builds the exact wire bytes of one frame, so a test can choose the sequence number itself. The
// buffer starts at the largest frame size and is cut to the length the builder returns. The name,
// type and value must therefore fit: the result is used as a size without a check.
std::vector<uint8_t> frameOf(uint16_t sequence, const char* name, int32_t type = 0, const std::vector<uint8_t>& value = {}) {
    std::vector<uint8_t> buffer(DAVOZ_MAX_FRAME);
    const int n = buildDAVOZFrame(buffer.data(), DAVOZ_MAX_FRAME, sequence, name, type,
                                  value.empty() ? nullptr : value.data(), static_cast<uint16_t>(value.size()));
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// Two connections joined by an in-memory pipe, on a clock that moves only when told.
struct DAVOZLink : ::testing::Test {
    StepClock clock;
    DiagnosticCapture diagnostics;
    // The connections keep raw pointers to these ends, so the ends are declared first and are
    // destroyed last.
    std::unique_ptr<PipeConduit> endA, endB;
    std::unique_ptr<DAVOZConnection> a, b;

    void SetUp() override {
        auto pair = PipeConduit::CreatePair(8192);
        endA = std::move(pair.first);
        endB = std::move(pair.second);
        a = std::make_unique<DAVOZConnection>("A", endA.get());
        b = std::make_unique<DAVOZConnection>("B", endB.get());
    }

    // Drives both sides until neither has anything pending or the step budget runs out;
    // returns the names B received.
    std::vector<std::string> settle(int steps = 50) {
        std::vector<std::string> received;
        for (int i = 0; i < steps; ++i) {
            // B goes first in each step, so an acknowledgement it writes can be read by A in the
            // same step. A's deliveries are thrown away; only B's names are returned.
            if (const DAVOZPacketRecord* r = b->ReceivePacket()) received.emplace_back(r->name);
            a->ReceivePacket();
        }
        return received;
    }
};

}  // namespace

TEST_F(DAVOZLink, InitIsSentOnConstructionAndDeliveredOnce) {
    const auto frames = framesIn(endA->Written());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 8);
    EXPECT_EQ(frames[0].second, "INIT");
    EXPECT_EQ(settle(), (std::vector<std::string>{"INIT"}));
    // The number moves on when the acknowledgement arrives, from 8 to 9, and not when the frame is
    // written.
    EXPECT_EQ(a->GetSequenceNumber(), 9);  // acknowledged
    EXPECT_FALSE(a->HasPendingFrame());
    const DAVOZConnectionStatistics s = b->GetStatistics();
    // B has also written an acknowledgement for A's INIT by now, and that is not counted as a
    // packet sent.
    EXPECT_EQ(s.packetsSent, 1u);  // B's own INIT
    EXPECT_EQ(s.packetsReceived, 1u);
}

TEST_F(DAVOZLink, AFrameArrivingOneByteAtATimeIsDeliveredOnTheCallThatCompletesIt) {
    settle();
    endB->SetReadChunk(1);
    const std::vector<uint8_t> frame = frameOf(1, "SLOW", DAVOZ_TYPE_STRING, {'o', 'k', 0});
    endA->Inject(frame.data(), frame.size());
    // The frame has 15 bytes: 6 of header, 5 for "SLOW" with its NUL, 3 of value and 1 end
    // character. With one byte read per call, the first 14 calls must return null and keep what
    // they have; the 15th delivers.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_EQ(b->ReceivePacket(), nullptr) << "byte " << i;
        EXPECT_EQ(endB->Pending(), frame.size() - i - 1);
    }
    const DAVOZPacketRecord* r = b->ReceivePacket();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "SLOW");
    EXPECT_STREQ(reinterpret_cast<const char*>(r->data), "ok");
    EXPECT_EQ(diagnostics.count("Resyncing"), 0);
}

TEST_F(DAVOZLink, RepeatedFrameIsDeliveredOnceAndAcknowledgedEachTime) {
    settle();
    const size_t before = framesIn(endB->Written()).size();
    // Number 20 does not follow INIT's 8, yet it is delivered: the receiver looks for a repeat of
    // the number, not for a gap. The repeat is still acknowledged, because a sender whose first
    // acknowledgement was lost would otherwise retransmit forever.
    const std::vector<uint8_t> frame = frameOf(20, "TWICE");
    int delivered = 0;
    for (int copy = 0; copy < 2; ++copy) {
        endA->Inject(frame.data(), frame.size());
        for (int i = 0; i < 3; ++i) delivered += b->ReceivePacket() != nullptr;
    }
    EXPECT_EQ(delivered, 1);
    const auto frames = framesIn(endB->Written());
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_EQ(frames[before].second, "hcr");
    // Acknowledgements go out under number 0, outside the 8 to 255 range of acknowledged packets,
    // so they do not use up a number.
    EXPECT_EQ(frames[before].first, 0);
    EXPECT_EQ(frames[before + 1].second, "hcr");

    // After INIT the peer's numbers start afresh: the same number is delivered again.
    const std::vector<uint8_t> init = frameOf(1, "INIT");
    endA->Inject(init.data(), init.size());
    endA->Inject(frame.data(), frame.size());
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        if (const DAVOZPacketRecord* r = b->ReceivePacket()) names.emplace_back(r->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"INIT", "TWICE"}));
}

TEST_F(DAVOZLink, SequenceNumbersRunFrom8To255AndWrapTo8) {
    settle();
    std::vector<std::string> received;
    // The range 8 to 255 has 248 numbers, so 260 packets are enough to pass the wrap. Each one is
    // settled before the next because only one frame may be pending, and SendPacket would
    // otherwise return false.
    for (int i = 0; i < 260; ++i) {
        const std::string name = "P" + std::to_string(i);
        ASSERT_TRUE(a->SendPacket(name.c_str(), 0, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED));
        const auto got = settle(3);
        received.insert(received.end(), got.begin(), got.end());
        ASSERT_FALSE(a->HasPendingFrame()) << i;
    }
    ASSERT_EQ(received.size(), 260u);
    for (int i = 0; i < 260; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], "P" + std::to_string(i));
    std::vector<uint16_t> numbers;
    for (const auto& f : framesIn(endA->Written())) {
        if (f.second[0] == 'P') numbers.push_back(f.first);
    }
    ASSERT_EQ(numbers.size(), 260u);
    // INIT took 8, so P0 has 9; P246 has 255 and P247 wraps to 8.
    EXPECT_EQ(numbers[0], 9);
    EXPECT_EQ(numbers[246], 255);
    EXPECT_EQ(numbers[247], 8);
    EXPECT_EQ(numbers[248], 9);
    for (uint16_t n : numbers) {
        EXPECT_GE(n, 8);
        EXPECT_LE(n, 255);
    }
}

TEST_F(DAVOZLink, UnacknowledgedFrameIsRetransmittedEachIntervalUntilItsOwnAckArrives) {
    settle();
    a->SetRetryInterval(100);
    EXPECT_EQ(a->GetRetryInterval(), 100);
    ASSERT_TRUE(a->SendPacket("KEEP", 0, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED));
    EXPECT_FALSE(a->SendPacket("NEXT", 0, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED));  // one frame at a time
    const uint16_t number = a->GetSequenceNumber();
    // An acknowledgement for another number changes nothing.
    uint8_t other[2];
    // After INIT the pending number is 9, so this acknowledgement names 10. Accepting it would
    // release KEEP before B had received it.
    storeLE16(other, static_cast<uint16_t>(number + 1));
    const std::vector<uint8_t> wrongAck = frameOf(0, "hcr", DAVOZ_TYPE_INT, {other[0], other[1]});
    endB->Inject(wrongAck.data(), wrongAck.size());
    for (int i = 0; i < 3; ++i) a->ReceivePacket();
    EXPECT_TRUE(a->HasPendingFrame());
    EXPECT_EQ(a->GetStatistics().retransmissions, 0u);  // not at once after the first send

    auto keeps = [&] {
        int n = 0;
        for (const auto& f : framesIn(endA->Written())) n += f.second == "KEEP";
        return n;
    };
    EXPECT_EQ(keeps(), 1);
    // The interval runs from the latest transmission: copies are due at 100, 200 and 300 ms, and
    // at 99 ms into each round nothing new may appear. Two calls are needed at the due time, since
    // the first only marks the frame and the second writes it. Dropping one of them would make the
    // count fall behind the round.
    for (int round = 1; round <= 3; ++round) {
        clock.advance(99);
        a->ReceivePacket();
        EXPECT_EQ(keeps(), round);
        clock.advance(1);
        a->ReceivePacket();  // marks the retransmission
        a->ReceivePacket();  // writes it
        EXPECT_EQ(keeps(), round + 1);
        EXPECT_EQ(a->GetStatistics().retransmissions, static_cast<uint32_t>(round));
    }
    // B delivers the first copy only.
    EXPECT_EQ(settle(), (std::vector<std::string>{"KEEP"}));
    EXPECT_FALSE(a->HasPendingFrame());
    // B acknowledges all four copies of KEEP, but the number advances by one step only; the later
    // acknowledgements name a number that is no longer pending.
    EXPECT_EQ(a->GetSequenceNumber(), number == 255 ? 8 : number + 1);
}

TEST_F(DAVOZLink, UnacknowledgedModesSendAgainOnceTheFrameIsWritten) {
    settle();
    // With 5 bytes per write, "ONE" needs three writes. SendPacket does the first, the refused
    // SendPacket for "TWO" pushes the second, and ReceivePacket writes the last byte. Without an
    // acknowledgement to wait for, the frame stops being pending at that moment.
    endA->SetWriteChunk(5);
    ASSERT_TRUE(a->SendPacket("ONE", 0, nullptr, 0, DAVOZ_MODE_UNACKNOWLEDGED));
    EXPECT_FALSE(a->SendPacket("TWO", 0, nullptr, 0, DAVOZ_MODE_UNACKNOWLEDGED));  // 10 of 11 bytes written
    a->ReceivePacket();                                                           // the last byte
    EXPECT_FALSE(a->HasPendingFrame());
    EXPECT_TRUE(a->SendPacket("TWO", 0, nullptr, 0, 7));  // any mode but 0 and 2 is unacknowledged
    // "TWO" has to be written out completely first, or the send of "THREE" below would be refused.
    for (int i = 0; i < 5 && a->HasPendingFrame(); ++i) a->ReceivePacket();
    a->SetAckMode(DAVOZ_MODE_UNACKNOWLEDGED);
    // The default mode takes whatever SetAckMode chose. "THREE" makes a 13-byte frame of which 5
    // bytes are out, so framesIn does not list it yet.
    EXPECT_TRUE(a->SendPacket("THREE", 0, nullptr, 0, DAVOZ_MODE_DEFAULT));
    std::vector<uint16_t> numbers;
    for (const auto& f : framesIn(endA->Written())) {
        if (f.second == "ONE" || f.second == "TWO" || f.second == "THREE") numbers.push_back(f.first);
    }
    ASSERT_EQ(numbers.size(), 2u);  // THREE is still being written
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[1], 1);
    // All three packets may carry the same number because number 1 is not checked for repeats;
    // otherwise only "ONE" would be delivered.
    EXPECT_EQ(settle(), (std::vector<std::string>{"ONE", "TWO", "THREE"}));
    EXPECT_EQ(a->GetStatistics().retransmissions, 0u);
}

TEST_F(DAVOZLink, TooLongPacketIsRefusedAndLeavesNothingPending) {
    settle();
    // The name with its NUL takes 504 bytes and the framing 7 more, 511 in total, which the sender
    // refuses. The refusal must leave the connection free, as the send of "F" below shows.
    const std::string name(503, 'N');
    EXPECT_FALSE(a->SendPacket(name.c_str(), 0, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED));
    EXPECT_FALSE(a->HasPendingFrame());
    EXPECT_FALSE(a->SendPacketRecord(nullptr, 0));
    const DAVOZPacketRecord fits{"F", DAVOZ_TYPE_STRING, reinterpret_cast<const uint8_t*>("x"), 2};
    EXPECT_TRUE(a->SendPacketRecord(&fits, DAVOZ_MODE_ACKNOWLEDGED));
    EXPECT_EQ(settle(), (std::vector<std::string>{"F"}));
}

TEST_F(DAVOZLink, ReceivedValuesKeepTheirWireBytes) {
    settle();
    // The low byte comes first, so 02 01 reads as 0x0102, which is 258. The record exposes the raw
    // bytes; the conversion happens in the packet built from it.
    const std::vector<uint8_t> frame = frameOf(1, "I", DAVOZ_TYPE_INT, {0x02, 0x01});
    endA->Inject(frame.data(), frame.size());
    const DAVOZPacketRecord* r = b->ReceivePacket();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->size, 2);
    EXPECT_EQ(r->data[0], 0x02);
    EXPECT_EQ(r->data[1], 0x01);
    EXPECT_EQ(r->data[2], 0);  // a delivered value is always followed by a NUL
    DAVOZPacket copy(r);
    EXPECT_EQ(copy.GetInt(), 0x0102);
    // What a packet built here sends is what the receiver reads.
    DAVOZPacket f("F", 12.5f);
    ASSERT_TRUE(a->SendPacketRecord(f.GetRecord(), DAVOZ_MODE_ACKNOWLEDGED));
    const DAVOZPacketRecord* got = nullptr;
    for (int i = 0; i < 5 && got == nullptr; ++i) got = b->ReceivePacket();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(DAVOZPacket(got).GetFloat(), 12.5f);
}

TEST_F(DAVOZLink, GarbageIsReportedAndSkipped) {
    settle();
    struct Case {
        const char* what;
        std::vector<uint8_t> garbage;
        const char* line;
    };
    std::vector<uint8_t> noEnd(DAVOZ_MAX_FRAME, 0x41);
    noEnd[1] = 0xff;  // size 511: only the end is missing
    noEnd[2] = 0x01;
    std::vector<uint8_t> badSum = frameOf(1, "SUM");
    badSum[0] ^= 0x80;
    // Sizes are stored low byte first: 05 00 is 5, under the minimum of 8, and 00 04 is 1024, over
    // the maximum. In the last case the frame is sound except for one flipped bit in its first
    // byte, the checksum.
    const Case cases[] = {
        {"511 bytes without an end", noEnd, "DAVOZConnection (%p): Missing packet end character."},
        {"size below 8", {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x41, 0x00, 0x0a}, "Invalid packet size [5 <= 511]."},
        {"size above 511", {0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x41, 0x00, 0x0a}, "Invalid packet size [1024 <= 511]."},
        {"bad checksum", badSum, "Invalid checksum."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        diagnostics.clear();
        endA->Inject(c.garbage.data(), c.garbage.size());
        // A good frame follows the garbage directly, so the test fails if resyncing swallows too
        // much. It has number 1 in every case and is still delivered each time, since that number
        // is exempt from the repeat check.
        const std::vector<uint8_t> good = frameOf(1, "AFTER");
        endA->Inject(good.data(), good.size());
        std::vector<std::string> names;
        for (int i = 0; i < 10; ++i) {
            if (const DAVOZPacketRecord* r = b->ReceivePacket()) names.emplace_back(r->name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"AFTER"}));
        std::string expected = c.line;
        const size_t p = expected.find("%p");
        if (p != std::string::npos) {
            char address[32];
            // How %p prints is up to the C library, so the expected address is produced with the
            // same directive instead of being written out.
            std::snprintf(address, sizeof address, "%p", static_cast<void*>(b.get()));
            expected.replace(p, 2, address);
        }
        EXPECT_EQ(diagnostics.count(expected), 1);
        EXPECT_GE(diagnostics.count("Resyncing..."), 1);
    }
}

TEST_F(DAVOZLink, ManyPacketsBothWaysThroughGarbageArriveOnceAndInOrder) {
    // Small pieces, a small pipe, garbage now and then in both directions, and both sides
    // sending acknowledged packets while they acknowledge the other's.
    endA->SetWriteChunk(7);
    endB->SetReadChunk(13);
    a->SetRetryInterval(20);
    b->SetRetryInterval(20);
    // A fixed seed makes the junk the same on every run, so a failure can be repeated.
    std::mt19937 random(36);
    const int total = 2000;
    int sentA = 0, sentB = 0, gotA = 0, gotB = 0;
    for (int step = 0; step < 200000 && (gotA < total || gotB < total); ++step) {
        clock.advance(1);
        if (sentA < total) {
            uint8_t v[4];
            storeLE32(v, static_cast<uint32_t>(sentA));
            // SendPacket's result is added as 0 or 1. While the previous packet is unacknowledged
            // the send is refused, the counter stays, and the same value is offered again on the
            // next step.
            sentA += a->SendPacket("DATA", DAVOZ_TYPE_INT, v, 4, DAVOZ_MODE_ACKNOWLEDGED);
        }
        if (sentB < total) {
            const std::string text = std::to_string(sentB);
            sentB += b->SendPacket("TEXT", DAVOZ_TYPE_STRING, text.c_str(), static_cast<uint16_t>(text.size() + 1),
                                   DAVOZ_MODE_ACKNOWLEDGED);
        }
        // Roughly one step in 97 injects 9 random bytes. A's frames leave in 7-byte pieces, so
        // junk can land in the middle of one; the frame is then lost and only a retransmission
        // brings it through.
        if (random() % 97 == 0) {
            uint8_t junk[9];
            for (auto& j : junk) j = static_cast<uint8_t>(random());
            (random() % 2 ? endA : endB)->Inject(junk, sizeof junk);
        }
        if (const DAVOZPacketRecord* r = b->ReceivePacket(); r != nullptr && std::strcmp(r->name, "INIT") != 0) {
            ASSERT_STREQ(r->name, "DATA");
            // Each packet carries its own index, so comparing it with the count so far catches a
            // loss, a repeat or a swap at the first wrong packet.
            ASSERT_EQ(DAVOZPacket(r).GetInt(), gotB);
            ++gotB;
        }
        if (const DAVOZPacketRecord* r = a->ReceivePacket(); r != nullptr && std::strcmp(r->name, "INIT") != 0) {
            ASSERT_STREQ(r->name, "TEXT");
            // The value here is decimal text, which GetInt converts: "17" gives 17.
            ASSERT_EQ(DAVOZPacket(r).GetInt(), gotA);
            ++gotA;
        }
    }
    EXPECT_EQ(gotA, total);
    EXPECT_EQ(gotB, total);
    EXPECT_GT(diagnostics.count("Resyncing..."), 0);
    EXPECT_GT(a->GetStatistics().retransmissions, 0u);
}

TEST(DAVOZPacketList, FindsByNameAndDeletesOnlyPacketsHeldNowhereElse) {
    DoubleLinkedList elsewhere("elsewhere");
    auto* kept = new DAVOZPacket("Kept", "1");
    DAVOZPacket* dropped = new DAVOZPacket("dropped", 2.0f);
    {
        // The inner scope ends the list's life before the checks below. From then on dropped
        // points to a deleted packet and must not be touched, while kept survives because it is
        // also a member of elsewhere.
        DAVOZPacketList list("queue");
        list.Append(dropped);
        list.Append(kept);
        elsewhere.Append(kept);
        EXPECT_EQ(list.GetAt(1), kept);
        EXPECT_EQ(list.GetAt(2), nullptr);
        EXPECT_EQ(list.Find("KEPT"), kept);
        EXPECT_EQ(list.Find("other"), nullptr);
        EXPECT_EQ(list.Find(nullptr), nullptr);
    }
    // The list deleted "dropped" (no other list held it) and only left "kept".
    ASSERT_EQ(elsewhere.GetCount(), 1);
    EXPECT_EQ(elsewhere.GetFirst(), kept);
    EXPECT_EQ(kept->GetMembershipCount(), 1);
    // Deleting a packet also takes it out of the lists that hold it, so elsewhere is left empty
    // and not with a dangling entry.
    delete kept;
    EXPECT_EQ(elsewhere.GetCount(), 0);
}

TEST_F(DAVOZLink, AttachAnnouncesTheConnectionAgain) {
    settle();
    DAVOZConnection late("late", nullptr);
    EXPECT_FALSE(late.Attach(nullptr));
    EXPECT_EQ(late.ReceivePacket(), nullptr);  // no conduit: nothing
    a->SetConduit(nullptr);
    // Attach sends a new INIT, which is what B receives in the next line; the construction INIT
    // was already consumed by the first settle.
    EXPECT_TRUE(a->Attach(endA.get()));
    EXPECT_EQ(a->GetConduit(), endA.get());
    EXPECT_EQ(settle(), (std::vector<std::string>{"INIT"}));
    // Reset puts the number back to 8 and clears the statistics but keeps the conduit. It also
    // leaves no frame pending, or the send below would be refused.
    EXPECT_TRUE(a->Reset());
    EXPECT_EQ(a->GetSequenceNumber(), 8);
    EXPECT_EQ(a->GetStatistics().packetsSent, 0u);
    EXPECT_EQ(a->GetConduit(), endA.get());
    EXPECT_TRUE(a->SendPacket("#fopen", 0, nullptr, 0, DAVOZ_MODE_UNACKNOWLEDGED));
    // The name was sent in lower case, but the line reports it in upper case.
    EXPECT_EQ(diagnostics.count("DAVOZConnection: SendPacket: Sent #FOPEN packet.\n"), 1);
}
