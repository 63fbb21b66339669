/*
 * Runs the stream frame reader and the communication path functions against a scripted stream that
 * sets how bytes are cut up, delayed, ended or reset. The first group reads single frames, and the
 * second holds the read-ahead reader to the results of the plain one. The last groups take a path
 * through init, attach, linking, pumping, closing, stopping and release, and check its 32-byte
 * header. A message's length is the buffer's capacity on the way in and the bytes stored on the
 * way out, so it must be set again before each read.
 */
#include "FakeStream.h"
#include "LogCapture.h"
#include "ORVACommunicationPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class StreamReader : public ::testing::Test {
protected:
    // Attaching in the active state lets tests read at once; each test then fills the stream
    // before its first read.
    void SetUp() override { stream.attach(&path, ORVA_PATH_ACTIVE); }
    int read(std::vector<uint8_t>& buffer) {
        ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
        const int r = readORVAPhyStreamFrame(&path, &m);
        // Keeps the length the reader wrote back, as the message itself ends with this call.
        lastLength = m.length;
        return r;
    }
    FakeStream stream;
    ORVAPhyPath path{};
    int32_t lastLength = -1;
    LogCapture log;
};

TEST_F(StreamReader, LargestFrameIsReadWhole) {
    stream.appendFrame(10218, 16, 1, 0, 0x5A);
    // After the 16-byte header, 10202 bytes remain, which takes at least eleven receives at this
    // size. Neither a short receive nor a time-out may end the frame early.
    stream.chunk = 1000;  // arrives in pieces
    stream.timeoutsBeforeEachRead = 1;  // with a receive time-out before every piece
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    EXPECT_EQ(read(buffer), 10218);
    EXPECT_EQ(lastLength, 10218);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data()), 10218u);  // header left in wire order
    EXPECT_EQ(buffer[10217], 0x5A);
    EXPECT_EQ(path.state.load(), ORVA_PATH_ACTIVE);
    EXPECT_EQ(read(buffer), 0);  // then the peer's end
}

TEST_F(StreamReader, OutOfRangeLengthBreaksTheConnection) {
    // The values sit just outside the valid range of 16 to 10218, plus zero and a number that
    // would turn negative if taken as signed.
    for (uint32_t total : {10219u, 15u, 0u, 0x80000000u}) {
        FakeStream s;
        s.appendFrame(total, 16, 1, 0, 0);
        // A valid frame follows so that a reader which carried on after the bad length would be
        // seen moving past position 16.
        s.appendFrame(20, 16, 1, 0, 0);
        ORVAPhyPath p{};
        s.attach(&p, ORVA_PATH_ACTIVE);
        std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_BUFFER_SIZE};
        EXPECT_EQ(readORVAPhyStreamFrame(&p, &m), -1) << total;
        EXPECT_EQ(p.state.load(), ORVA_PATH_BROKEN) << total;
        EXPECT_EQ(s.pos, 16u) << "only the header was consumed";
    }
    EXPECT_TRUE(log.contains("out of range, closing the connection"));
}

// The result is the number of bytes kept, while the header still states the full 8000. The other
// 4000 must be drained from the stream, or the next read would take body bytes for a header.
TEST_F(StreamReader, OversizedFrameKeepsWhatFitsAndSkipsTheRest) {
    stream.appendFrame(8000, 16, 2, 0, 0x11);
    stream.appendFrame(20, 16, 1, 0, 0x22);
    std::vector<uint8_t> buffer(4000);
    EXPECT_EQ(read(buffer), 4000);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data()), 8000u);
    EXPECT_EQ(buffer[3999], 0x11);
    // The next read starts at the next frame.
    EXPECT_EQ(read(buffer), 20);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data()), 20u);
    EXPECT_EQ(buffer[19], 0x22);
}

// The header and 34 body bytes arrive before the end. The result is the same 0 as for an end
// between frames, so a caller cannot tell the two apart by it.
TEST_F(StreamReader, PeerClosingMidFrameGivesZero) {
    stream.appendFrame(100, 16, 1, 0, 0);
    stream.bytes.resize(50);
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    EXPECT_EQ(read(buffer), 0);
}

TEST_F(StreamReader, RefusesBadArgumentsAndClosedPaths) {
    // One byte less than a frame header.
    std::vector<uint8_t> small(15);
    EXPECT_EQ(read(small), -1);
    stream.appendFrame(20, 16, 1, 0, 0);
    // A whole frame is waiting, but the path's state alone decides that it is not read.
    path.state.store(ORVA_PATH_CLOSED);
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(read(buffer), -1);
    EXPECT_EQ(readORVAPhyExact(nullptr, &path, 0), -1);
    EXPECT_EQ(readORVAPhyExact(nullptr, &path, 10241), -1);
    EXPECT_EQ(readORVAPhyExact(nullptr, nullptr, 4), -1);
}

// Unlike the peer's orderly end, which gives 0, a reset gives -1, and the socket error can still
// be read afterwards.
TEST_F(StreamReader, ResetIsReportedAsAFailure) {
    stream.failWithReset = 1;
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(read(buffer), -1);
    EXPECT_EQ(getORVALastSocketError(), ORVA_ERROR_RESET);
}

// ---- the read-ahead buffer ----------------------------------------------------------------

// What a reader makes of a stream: every frame's bytes, then the final result and path state.
struct ReadOutcome {
    std::vector<std::vector<uint8_t>> frames;
    // The reading loop ends on a result of 0 or less, so a remaining 1 means that the end was not
    // reached within its limit.
    int end = 1;
    int32_t state = -1;
    bool operator==(const ReadOutcome&) const = default;
};

ReadOutcome readWhole(const FakeStream& source, uint8_t readAhead, int32_t capacity) {
    // Works on a copy, so the plain and the buffered run both start from the same untouched
    // stream.
    FakeStream s = source;
    ORVAPhyPath p{};
    s.attach(&p, ORVA_PATH_ACTIVE);
    p.readAhead = readAhead;
    ReadOutcome out;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    // The limit keeps a reader that makes no progress from hanging the test; nine frames and the
    // end need ten rounds.
    for (int n = 0; n < 100; ++n) {
        // `capacity` may be smaller than the buffer. With 4000, a 10218-byte frame is recorded as
        // its first 4000 bytes.
        ORVADataXBarMessage m{nullptr, buffer.data(), capacity};
        const int r = readORVAPhyStreamFrame(&p, &m);
        if (r <= 0) {
            out.end = r;
            break;
        }
        EXPECT_EQ(m.length, r);
        out.frames.emplace_back(buffer.begin(), buffer.begin() + r);
    }
    out.state = p.state.load();
    return out;
}

// However the stream is cut into receives, the buffered reader gives the same frames, the same
// end and the same path state as the plain one.
TEST(StreamReadAhead, GivesWhatThePlainReaderGives) {
    enum Tail { kClean, kCutMidFrame, kBadLength, kReset };
    struct Case {
        size_t chunk;
        int timeouts;
        int32_t capacity;
        Tail tail;
    };
    // The chunk sizes aim at the joints: 1 and 7 split headers, 16 is exactly one header, 17 takes
    // a byte beyond it, and 1 << 20 exceeds the whole stream of under 29000 bytes.
    const Case cases[] = {
        {1 << 20, 0, ORVA_PHY_BUFFER_SIZE, kClean},  {1, 0, ORVA_PHY_BUFFER_SIZE, kClean},
        {7, 1, ORVA_PHY_BUFFER_SIZE, kClean},        {16, 0, 4000, kClean},
        {17, 0, ORVA_PHY_BUFFER_SIZE, kCutMidFrame}, {1000, 1, 4000, kCutMidFrame},
        {1 << 20, 0, ORVA_PHY_BUFFER_SIZE, kBadLength}, {5, 0, 64, kBadLength},
        {1 << 20, 0, ORVA_PHY_BUFFER_SIZE, kReset},  {3, 1, 100, kReset},
    };
    for (const Case& c : cases) {
        FakeStream s;
        uint8_t fill = 1;
        // Includes frames that are all header (16), have one body byte (17) or have the largest
        // size (10218). The fill value changes with each frame, so mixed-up bodies would show.
        for (uint32_t total : {16u, 116u, 10218u, 20u, 8000u, 100u, 17u, 10218u, 16u}) s.appendFrame(total, 16, 1, 0, fill++);
        if (c.tail == kCutMidFrame) {
            s.appendFrame(300, 16, 1, 0, 0x77);
            // Leaves 150 of the last frame's 300 bytes: its header and 134 body bytes.
            s.bytes.resize(s.bytes.size() - 150);
        } else if (c.tail == kBadLength) {
            s.appendFrame(10219, 16, 1, 0, 0);
            s.appendFrame(20, 16, 1, 0, 0);
        } else if (c.tail == kReset) {
            // The reset comes after the queued bytes, so all nine frames are still expected before
            // the failure.
            s.failWithReset = 1;
        }
        s.chunk = c.chunk;
        s.timeoutsBeforeEachRead = c.timeouts;
        const ReadOutcome plain = readWhole(s, 0, c.capacity);
        const ReadOutcome buffered = readWhole(s, 1, c.capacity);
        const std::string what = "chunk " + std::to_string(c.chunk) + ", capacity " + std::to_string(c.capacity) +
                                 ", tail " + std::to_string(c.tail);
        // Pins the plain reader first; without this, two readers that both returned nothing would
        // pass as equal.
        EXPECT_EQ(plain.frames.size(), 9u) << what;
        EXPECT_EQ(plain.end, c.tail == kClean || c.tail == kCutMidFrame ? 0 : -1) << what;
        EXPECT_TRUE(buffered == plain) << what << ": " << buffered.frames.size() << " frames, end " << buffered.end
                                       << ", state " << buffered.state;
    }
}

// The 50 frames make 5000 bytes, which one receive can bring in. The counter must then stay at 1
// while the other 49 frames are served from the held bytes.
TEST(StreamReadAhead, FramesThatCameTogetherTakeOneReceive) {
    FakeStream s;
    for (int i = 0; i < 50; ++i) s.appendFrame(100, 16, 1, 0, static_cast<uint8_t>(i));
    ORVAPhyPath p{};
    s.attach(&p, ORVA_PATH_ACTIVE);
    p.readAhead = 1;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    for (int i = 0; i < 50; ++i) {
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_BUFFER_SIZE};
        ASSERT_EQ(readORVAPhyStreamFrame(&p, &m), 100) << i;
        EXPECT_EQ(buffer[99], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(s.receives, 1);
    ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_BUFFER_SIZE};
    EXPECT_EQ(readORVAPhyStreamFrame(&p, &m), 0);  // the peer's end comes with the next receive
    EXPECT_EQ(s.receives, 2);
}

// Held bytes need no receive, so the reader has to look at `closing` before serving them;
// otherwise a path being shut down would go on delivering frames.
TEST(StreamReadAhead, AClosingPathGivesNoHeldFrame) {
    FakeStream s;
    s.appendFrame(20, 16, 1, 0, 1);
    s.appendFrame(20, 16, 1, 0, 2);
    ORVAPhyPath p{};
    s.attach(&p, ORVA_PATH_ACTIVE);
    p.readAhead = 1;
    std::vector<uint8_t> buffer(64);
    ORVADataXBarMessage m{nullptr, buffer.data(), 64};
    ASSERT_EQ(readORVAPhyStreamFrame(&p, &m), 20);
    p.closing.store(1);  // the second frame is held, but the path is being closed
    m.length = 64;
    EXPECT_EQ(readORVAPhyStreamFrame(&p, &m), -1);
}

// ---- communication paths over the fake stream ---------------------------------------------

class CommunicationPath : public ::testing::Test {
protected:
    // Init fills in the whole record, so the stream is attached after it. The last setting, 0,
    // gives the path no send queue of its own.
    void SetUp() override {
        const ORVACommunicationPathSettings client{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
        ASSERT_EQ(initORVACommunicationPath(&path, &client), 0);
        stream.attach(&path, ORVA_PATH_OPENED);
    }
    // Also runs after tests that have already stopped and released the path, so both calls must
    // bear being repeated.
    void TearDown() override {
        stopORVACommunicationPath(&path);
        releaseORVACommunicationPath(&path);
    }
    FakeStream stream;
    ORVAPhyPath path{};
    LogCapture log;
};

TEST_F(CommunicationPath, InitialisedRecord) {
    EXPECT_EQ(path.pathId, -1);
    EXPECT_EQ(path.readFrame, nullptr);
    EXPECT_EQ(path.sendQueue.load(), nullptr);
    EXPECT_EQ(path.uplink.load(), nullptr);
    EXPECT_NE(path.uplinkLock, nullptr);
    EXPECT_EQ(path.running.load(), 1);
    const ORVACommunicationPathSettings bad{2, 1, 0};
    ORVAPhyPath other{};
    EXPECT_EQ(initORVACommunicationPath(&other, &bad), -1);
}

// The stream is empty, so each receive returns zero bytes. The first takes the path from opened to
// active, the second from active to broken, and in that state a third is refused.
TEST_F(CommunicationPath, ZeroByteReceivesMoveTheStateOn) {
    std::vector<uint8_t> buffer(64);
    ORVADataXBarMessage m{nullptr, buffer.data(), 64};
    EXPECT_EQ(receiveORVACommunicationPath(&path, &m), 0);
    EXPECT_EQ(path.state.load(), ORVA_PATH_ACTIVE);
    m.length = 64;
    EXPECT_EQ(receiveORVACommunicationPath(&path, &m), 0);
    EXPECT_EQ(path.state.load(), ORVA_PATH_BROKEN);
    m.length = 64;
    EXPECT_EQ(receiveORVACommunicationPath(&path, &m), -1);  // not in state 2 or 3
}

// The second close must fail without reaching the socket again, which the count of one close call
// shows.
TEST_F(CommunicationPath, CloseOfAClosedPathCallsNothing) {
    EXPECT_EQ(closeORVACommunicationPath(&path, nullptr), 0);
    EXPECT_EQ(path.state.load(), ORVA_PATH_CLOSED);
    EXPECT_EQ(closeORVACommunicationPath(&path, nullptr), -1);
    EXPECT_EQ(stream.closeCalls, 1);
}

// The pumps were not started here, so stopping must not wait for them.
TEST_F(CommunicationPath, StopTwiceReturnsAtOnce) {
    EXPECT_EQ(stopORVACommunicationPath(&path), 0);
    EXPECT_EQ(path.running.load(), 0);
    EXPECT_EQ(stopORVACommunicationPath(&path), 0);
}

// The links hold an uplink, a send queue and a flag that fixes them. A null entry asks for no
// change, so `fix` is accepted although a queue is already lent; once fixed, even a new uplink is
// refused and `b` stays.
TEST_F(CommunicationPath, LinksRules) {
    ORVAPhyChannel* a = newORVAPhyChannel(nullptr);
    ORVAPhyChannel* b = newORVAPhyChannel(nullptr);
    ORVACommunicationPathLinks lend{nullptr, a, 0};
    EXPECT_EQ(setORVACommunicationPathLinks(&path, &lend), 0);
    ORVACommunicationPathLinks again{nullptr, b, 0};
    EXPECT_EQ(setORVACommunicationPathLinks(&path, &again), -1);  // one lent already
    EXPECT_EQ(path.sendQueue.load(), a);
    ORVACommunicationPathLinks fix{b, nullptr, 1};
    EXPECT_EQ(setORVACommunicationPathLinks(&path, &fix), 0);
    ORVACommunicationPathLinks change{a, nullptr, 0};
    EXPECT_EQ(setORVACommunicationPathLinks(&path, &change), -1);  // fixed for good
    EXPECT_EQ(path.uplink.load(), b);

    // A path that has its own send queue cannot be lent another.
    ORVAPhyPath own{};
    const ORVACommunicationPathSettings withQueue{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
    ASSERT_EQ(initORVACommunicationPath(&own, &withQueue), 0);
    ASSERT_NE(own.ownSendQueue, nullptr);
    EXPECT_EQ(own.ownSendQueue->mode, 1);
    EXPECT_EQ(own.ownSendQueue->blocking, 1);
    EXPECT_EQ(setORVACommunicationPathLinks(&own, &lend), -1);
    releaseORVACommunicationPath(&own);
    // The path still points at both channels, so it is stopped and released here, before they are
    // deleted; TearDown would come too late.
    stopORVACommunicationPath(&path);
    releaseORVACommunicationPath(&path);
    deleteORVAPhyChannel(a);
    deleteORVAPhyChannel(b);
}

TEST_F(CommunicationPath, PumpsWithoutSendQueueAndWithUplink) {
    // Never lent a send queue: the send pump ends at once while the receive pump runs on.
    ORVAPhyChannel* up = newORVAPhyChannel(nullptr);
    ORVACommunicationPathLinks links{up, nullptr, 0};
    ASSERT_EQ(setORVACommunicationPathLinks(&path, &links), 0);
    stream.appendFrame(24, 16, 1, 2, 0x33);
    // Without this the receive pump would meet the peer's end after the frame and could finish
    // before the check that it is still running.
    stream.idleTimesOut = true;  // after the frame the socket only times out
    ASSERT_EQ(startORVACommunicationPath(&path), 0);
    std::vector<uint8_t> buffer(64);
    int got = -1;
    // The pump delivers from its own thread, so the channel is polled, with a limit of 500 tries
    // so that a lost frame fails the test instead of hanging it.
    for (int i = 0; i < 500 && got <= 0; ++i) {
        ORVADataXBarMessage m{nullptr, buffer.data(), 64};
        got = readORVAPhyChannel(up, 0, &m);
        if (got <= 0) sleepORVAUs(10000);
    }
    EXPECT_EQ(got, 24);  // the frame as it came from the wire
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data()), 24u);
    uint32_t code = 99;
    // The call gives 0 once the thread has ended. `code` starts at 99, so the 0 expected next must
    // have been written by it.
    for (int i = 0; i < 500 && getORVAThreadExitCode(path.sendPump.load(), &code) != 0; ++i) sleepORVAUs(10000);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(getORVAThreadExitCode(path.receivePump.load(), &code), 0) << "receive pump still runs";
    // The receive pump writes into `up`, so it has to be stopped before the channel is deleted.
    EXPECT_EQ(stopORVACommunicationPath(&path), 0);
    releaseORVACommunicationPath(&path);
    deleteORVAPhyChannel(up);
}

TEST(CommunicationPathHeader, AddAndRemove) {
    std::vector<uint8_t> buffer(40, 0);
    // An empty payload is allowed and gives a frame of just the header, with total and header
    // length both 32.
    EXPECT_EQ(addORVACommunicationPathHeader(buffer.data(), 40, 0, 0), 32);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data()), 32u);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data() + 4), 32u);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data() + 8), 0u);
    EXPECT_EQ(orva_bytes::loadBE32(buffer.data() + 28), 0xFFFFFFFFu);

    // Capacity exactly length + 32 works; one byte less is refused and changes nothing.
    const uint32_t words[2] = {0x01020304, 0xA0B0C0D0};
    std::vector<uint8_t> exact(40, 0);
    std::memcpy(exact.data(), words, 8);
    std::vector<uint8_t> before = exact;
    // 8 + 32 = 40 bytes are needed, so 39 must be refused before anything is moved.
    EXPECT_EQ(addORVACommunicationPathHeader(exact.data(), 39, 8, 2), -1);
    EXPECT_EQ(exact, before);
    EXPECT_EQ(addORVACommunicationPathHeader(exact.data(), 40, 8, 2), 40);
    EXPECT_EQ(orva_bytes::loadBE32(exact.data() + 12), 2u);
    EXPECT_EQ(orva_bytes::loadBE32(exact.data() + 32), 0x01020304u);  // payload big-endian

    int32_t code = -1;
    // Undoes the step above: the 32-byte header goes, the payload returns to the front in host
    // order and the element code comes back through the pointer.
    EXPECT_EQ(removeORVACommunicationPathHeader(exact.data(), 40, 40, &code), 8);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(std::memcmp(exact.data(), words, 8), 0);
    // A length of 31 cannot hold the header, even though the buffer could.
    EXPECT_EQ(removeORVACommunicationPathHeader(exact.data(), 40, 31, &code), -1);
    EXPECT_EQ(addORVACommunicationPathHeader(nullptr, 40, 0, 0), -1);
    EXPECT_EQ(addORVACommunicationPathHeader(exact.data(), 40, -1, 0), -1);
}

}  // namespace
