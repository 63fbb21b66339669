/*
 * Checks inter-service messages at three levels: wrapping and unwrapping through a tree of
 * protocol agents, the six-word address block, and the pool of slots in which a requester waits
 * for its reply. The tree tests build an application message, wrap it in place into wire bytes and
 * unwrap those down to a leaf, with recording hooks on the way that store what they were handed in
 * a global. Wire headers have their high byte first; the views inside the tree are in host order,
 * and the expected bytes assume a little-endian host. The pool tests follow a slot through
 * allocate, write, signal, wait, read and release, and check that a reply to an earlier use of a
 * slot cannot reach the next one.
 */
#include "ORVAInterServiceProtocol.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What the hooks saw during one unwrap. The bytes are copied, since the headers in the buffer are
// rewritten from level to level.
struct Seen {
    int leafCalls = 0;
    Bytes applicationView;  // what the application agent was handed
    Bytes leafView;         // what the leaf's decoder saw
    AddressBlock address{};
};
Seen g_seen;

int leafDecoder(MessageEntry*, ORVADataXBarMessage* m, int) {
    ++g_seen.leafCalls;
    g_seen.leafView.assign(m->data, m->data + m->length);
    // The cast holds because the data message is the first member of XServiceMessage and the tree
    // hands down the very object that unwrap was given.
    g_seen.address = reinterpret_cast<XServiceMessage*>(m)->address;
    return 0;
}
// A value of its own, so a 5 from the top agent's unwrap shows that the leaf's action ran and that
// its result came back through all levels.
int leafAction(MessageEntry*, void*, ORVADataXBarMessage*) { return 5; }

// Records the carried message as the application level receives it, then does the normal
// unwrapping, so the levels below behave as usual.
int recordingApplicationUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* m, int elementCode) {
    g_seen.applicationView.assign(m->data, m->data + m->length);
    return protocolAgentUnwrap(agent, m, elementCode);
}

AddressBlock block(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
    return AddressBlock{{a, b, c, d, e, f}};
}
const uint32_t U = XSERVICE_ADDRESS_UNSET;

// An inter-service top agent carrying the application protocol (1) with its category 2
// (row 3), and a separate application tree that wraps the carried messages.
class InterServiceTree : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = Seen{};
        ASSERT_EQ(initInterServiceProtocolAgent(&xs, nullptr), 0);
        ASSERT_EQ(xs.id, XSERVICE_PROTOCOL_ID);
        ProtocolAgentNode application{};
        buildApplication(&application);
        ASSERT_EQ(protocolAgentAddChild(&xs, &application), 0);
        ProtocolAgentNode* live = protocolAgentFindChild(&xs, 1);
        ASSERT_NE(live, nullptr);
        // The hook goes on the node found in the tree and not on the local one, which ceases to
        // exist when SetUp ends.
        live->unwrap = recordingApplicationUnwrap;

        // Separate from the carried agent, so that building application messages does not run
        // through the inter-service agent or its hook.
        buildApplication(&appTop);
        category = protocolAgentFindChild(&appTop, 2);
    }
    void TearDown() override {
        protocolAgentRelease(&xs);
        protocolAgentRelease(&appTop);
    }

    // Built in place: the children point back at `top`, which must not move afterwards.
    static void buildApplication(ProtocolAgentNode* top) {
        ProtocolAgentDescriptor d{1, -1, -1, nullptr, 0};
        ASSERT_EQ(protocolAgentInit(top, &d), 0);
        ProtocolAgentNode cat{};
        ProtocolAgentDescriptor c{2, -1, -1, nullptr, 0};
        ASSERT_EQ(protocolAgentInit(&cat, &c), 0);
        MessageEntry row{3, nullptr, leafDecoder, leafAction, nullptr};
        ASSERT_EQ(protocolAgentAddMessage(&cat, &row), 0);
        ASSERT_EQ(protocolAgentAddChild(top, &cat), 0);
    }

    // Application message {1, 2, 0x7FFF, 12} {0, 127, 3} with `body`, in a 10004-byte buffer.
    void applicationMessage(const Bytes& body) {
        buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        if (!body.empty()) std::memcpy(buffer.data(), body.data(), body.size());
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        // Puts 12 bytes of headers in front of the body, 8 generic and 4 for the sub-header, so a
        // body of 2 bytes gives 14. The capacity passed is that of the whole buffer, because the
        // wrapping happens in place.
        int n = category->wrap(category, PROTOCOL_ID_NONE, 3, buffer.data(), static_cast<int32_t>(body.size()),
                               &capacity, 4);
        ASSERT_EQ(n, 12 + static_cast<int>(body.size()));
        message = XServiceMessage{{nullptr, buffer.data(), n}, block(1, 2, 3, 4, 5, 6), 0};
    }

    // Takes the bytes by reference because unwrapping rewrites headers in them; a caller that
    // needs the original passes a copy.
    int unwrap(Bytes& bytes, int elementCode) {
        XServiceMessage m{{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())}, {}, 0};
        return xs.unwrap(&xs, &m.message, elementCode);
    }

    ProtocolAgentNode xs{};
    ProtocolAgentNode appTop{};
    ProtocolAgentNode* category = nullptr;
    Bytes buffer;
    XServiceMessage message{};
};

// The full wire form of a message with an empty body: 8 header bytes, 24 of address and two 4-byte
// sub-headers make 40, or 0x28. The refusal table below changes one byte of it at a time.
const Bytes kWrappedEmpty = {
    0x08, 0x01, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x28,  // {8, 1, 0x7FFF, 40}
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06,  // address block
    0x00, 0x02, 0x7F, 0xFF,  // {0, 2, 0x7FFF}
    0x00, 0x7F, 0x00, 0x03,  // {0, 127, 3}
};

TEST_F(InterServiceTree, WrapEmptyApplicationBodyAndUnwrapIt) {
    applicationMessage({});
    // The 12-byte application message becomes 40 bytes: its 8-byte header shrinks to a 4-byte
    // sub-header, and 32 bytes of inter-service header and address go in front, so 12 - 8 + 4 +
    // 32.
    ASSERT_EQ(wrapXServiceMessage(&xs, &message, 0), 0);
    ASSERT_EQ(message.message.length, 40);
    Bytes wire(buffer.begin(), buffer.begin() + 40);
    EXPECT_EQ(wire, kWrappedEmpty);

    EXPECT_EQ(unwrap(wire, 0), 5);
    EXPECT_EQ(g_seen.applicationView, (Bytes{1, 2, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 3, 0}))
        << "the carried level's 8-byte header is rebuilt from its sub-header";
    // One level further down the length has dropped from 12 to 8, as the application's sub-header
    // has been used up and the category's header rebuilt.
    EXPECT_EQ(g_seen.leafView, (Bytes{2, 127, 3, 0, 8, 0, 0, 0}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g_seen.address.word[i], static_cast<uint32_t>(i + 1));
}

TEST_F(InterServiceTree, BodyTravelsBehindTheHeaders) {
    applicationMessage({0xCA, 0xFE});
    ASSERT_EQ(wrapXServiceMessage(&xs, &message, 0), 0);
    ASSERT_EQ(message.message.length, 42);
    EXPECT_EQ(Bytes(buffer.begin() + 40, buffer.begin() + 42), (Bytes{0xCA, 0xFE}));
    Bytes wire(buffer.begin(), buffer.begin() + 42);
    EXPECT_EQ(unwrap(wire, 0), 5);
    // The length in the rebuilt header counts the body as well: 8 + 2 is 10.
    EXPECT_EQ(g_seen.leafView, (Bytes{2, 127, 3, 0, 10, 0, 0, 0, 0xCA, 0xFE}));
}

TEST_F(InterServiceTree, WrapRefusals) {
    applicationMessage({});
    EXPECT_EQ(wrapXServiceMessage(&xs, &message, 1), -1) << "flag must be 0";
    EXPECT_EQ(wrapXServiceMessage(&appTop, &message, 0), -1) << "not an inter-service agent";
    // One byte less than the generic header's 8, so there is no complete header to read.
    message.message.length = 7;
    EXPECT_EQ(wrapXServiceMessage(&xs, &message, 0), -1) << "shorter than the generic header";

    uint8_t b[64] = {};
    int32_t capacity = 64;
    EXPECT_EQ(xs.wrap(&xs, 1, 3, b, 4, &capacity, 0), -1) << "code must be 0x7FFF";
    EXPECT_EQ(xs.wrap(&xs, PROTOCOL_ID_NONE, PROTOCOL_CODE_NONE, b, 4, &capacity, 0), -1);
    EXPECT_EQ(xs.wrap(&xs, 4, PROTOCOL_CODE_NONE, b, 4, &capacity, 0), -1) << "no child 4";
    // The agent adds 32 bytes to the 4 already there, so it needs 36. With 35 it must refuse, and
    // with 36 it returns the new total.
    capacity = 35;
    EXPECT_EQ(xs.wrap(&xs, 1, PROTOCOL_CODE_NONE, b, 4, &capacity, 0), -1) << "no room for 32 bytes";
    capacity = 36;
    EXPECT_EQ(xs.wrap(&xs, 1, PROTOCOL_CODE_NONE, b, 4, &capacity, 0), 36);
}

TEST_F(InterServiceTree, UnwrapRefusalTable) {
    struct Case {
        const char* name;
        size_t offset;  // byte of the 40-byte message to change
        uint8_t value;
        size_t size;    // bytes handed to unwrap
    };
    // In the two shortened cases the length field is changed to match the size handed over (0x20
    // is 32, 0x23 is 35), so the missing sub-header is the sole reason to refuse. In the first two
    // the field disagrees with the size by one either way.
    const std::vector<Case> cases = {
        {"length field one more", 7, 0x29, 40},
        {"length field one less", 7, 0x27, 40},
        {"wrong protocol", 0, 0x07, 40},
        {"carried id 127", 1, 0x7F, 40},
        {"carried protocol without agent", 1, 0x05, 40},
        {"code other than 0x7FFF", 3, 0xFE, 40},
        {"header and no sub-header", 7, 0x20, 32},
        {"one short of header and sub-header", 7, 0x23, 35},
        {"unknown code at the leaf", 39, 0x09, 40},
    };
    for (const auto& c : cases) {
        g_seen = Seen{};
        Bytes b(kWrappedEmpty.begin(), kWrappedEmpty.begin() + static_cast<long>(c.size));
        b[c.offset] = c.value;
        EXPECT_EQ(unwrap(b, 0), -1) << c.name;
        // A refusal must come before the leaf's decoder runs, also when the fault is in the last
        // level's code.
        EXPECT_EQ(g_seen.leafCalls, 0) << c.name;
    }
    Bytes shortMessage(kWrappedEmpty.begin(), kWrappedEmpty.begin() + 8);
    EXPECT_EQ(unwrap(shortMessage, 0), -1);
}

TEST_F(InterServiceTree, HeaderConversionOfTheAddressWords) {
    uint8_t h[32] = {8, 1, 0xFF, 0x7F, 32, 0, 0, 0};
    // Four different bytes in the first word make the byte order visible: on the wire they must
    // read 1, 2, 3, 4.
    const AddressBlock a = block(0x01020304, 2, 3, 4, 5, 6);
    ASSERT_EQ(setXServiceMessageAddress(&xs, h, &a), 0);
    ASSERT_EQ(xServiceHeaderToNetwork(h, 0), 0);
    EXPECT_EQ(Bytes(h + 8, h + 12), (Bytes{1, 2, 3, 4}));
    // The refused call must leave the header as it is, because the next step converts the same
    // bytes back.
    EXPECT_EQ(xServiceHeaderToNetwork(h, -1), -1);
    ASSERT_EQ(xServiceHeaderToHost(h, 0), 0);
    AddressBlock back{};
    ASSERT_EQ(getXServiceMessageAddress(&xs, h, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &a, sizeof a), 0);
    EXPECT_EQ(getXServiceMessageAddress(&appTop, h, &back), -1);
}

TEST_F(InterServiceTree, InsertAddressErrors) {
    LogCapture capture;
    applicationMessage({});
    ASSERT_EQ(wrapXServiceMessage(&xs, &message, 0), 0);
    const AddressBlock a = block(9, 8, 7, 6, 5, 4);

    EXPECT_EQ(insertXServiceMessageAddress(&xs, -1, &message, &a), -1);
    EXPECT_EQ(insertXServiceMessageAddress(&xs, 0, &message, nullptr), -1);
    EXPECT_EQ(capture.count("insertXServiceMessageAddress failed, invalid arguments"), 2);

    // One byte short of the 32 that hold the header and the address block.
    message.message.length = 31;
    EXPECT_EQ(insertXServiceMessageAddress(&xs, 0, &message, &a), -1);
    EXPECT_TRUE(capture.contains("insertXServiceMessageAddress failed, data length too small (31)"));
    message.message.length = 40;

    // This agent's protocol is 1 while the wrapped header says 8. The mismatch is logged by the
    // inner function and the failure again by the outer one, so two messages are expected.
    EXPECT_EQ(insertXServiceMessageAddress(&appTop, 0, &message, &a), -1);
    EXPECT_TRUE(capture.contains("Message header protocol (8) doesn't match the agent protocol (1)"));
    EXPECT_TRUE(capture.contains("insertXServiceMessageAddress failed, unable to do setXServiceMessageAddress"));

    // The message is in wire form already, so the new address has to be written high byte first: 9
    // becomes 0, 0, 0, 9.
    ASSERT_EQ(insertXServiceMessageAddress(&xs, 0, &message, &a), 0);
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.begin() + 12), (Bytes{0, 0, 0, 9}));
    EXPECT_EQ(Bytes(buffer.begin() + 28, buffer.begin() + 32), (Bytes{0, 0, 0, 4}));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(kWrappedEmpty.begin(), kWrappedEmpty.begin() + 8));
    EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.begin() + 40), Bytes(kWrappedEmpty.begin() + 32, kWrappedEmpty.end()))
        << "only the address words change";
}

TEST(InterServiceAddress, SwapResetAndSelect) {
    AddressBlock source = block(1, 2, 3, 4, 5, 6), out{};
    ASSERT_EQ(swapXServiceAddress(&out, &source), 0);
    // The halves change places: words 1, 2, 3, 4, 5, 6 become 4, 5, 6, 1, 2, 3. For i = 0 the
    // formula gives 3 % 6 + 1 = 4.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.word[i], static_cast<uint32_t>((i + 3) % 6 + 1));
    EXPECT_EQ(swapXServiceAddress(&source, &source), -1);
    ASSERT_EQ(resetXServiceAddress(&out), 0);
    for (uint32_t w : out.word) EXPECT_EQ(w, U);

    // Selector 0 gives word 3 if words 1 and 4 are both set or both unset, and -1 otherwise.
    // Selector 1 gives word 1 if that is set, word 3 if words 1 and 4 are both unset, and -1 if
    // word 4 alone is set.
    struct Case {
        uint32_t w1, w4;
        int32_t select0, select1;
    };
    // Word 3 is 30 throughout; word 1 is 10 when set.
    const Case cases[] = {{U, 40, -1, -1}, {10, 40, 30, 10}, {U, U, 30, 30}, {10, U, -1, 10}};
    for (const auto& c : cases) {
        AddressBlock a = block(0, c.w1, 0, 30, c.w4, 0);
        EXPECT_EQ(selectXServiceAddressId(&a, 0), c.select0) << c.w1 << "/" << c.w4;
        EXPECT_EQ(selectXServiceAddressId(&a, 1), c.select1) << c.w1 << "/" << c.w4;
        EXPECT_EQ(selectXServiceAddressId(&a, 2), -1);
    }
    AddressBlock unset{};
    resetXServiceAddress(&unset);
    // With nothing set, both selectors fall back on word 3, which is unset itself, so its unset
    // value comes back.
    EXPECT_EQ(selectXServiceAddressId(&unset, 0), static_cast<int32_t>(U));
    EXPECT_EQ(selectXServiceAddressId(&unset, 1), static_cast<int32_t>(U));
}

// ---- reply slots --------------------------------------------------------------------------

class ReplyPool : public ::testing::Test {
protected:
    // A capacity of -1 asks for the default, which NinthSlotRefused shows to be 8 slots.
    void SetUp() override { ASSERT_EQ(xServiceReplyPoolInit(&pool, -1), 0); }
    // Expects 0 also when a test leaves slots allocated, so freeing the pool does not require
    // releasing them first.
    void TearDown() override { EXPECT_EQ(xServiceReplyPoolFree(&pool), 0); }

    // A reply addressed to `slotId` (word 5) carrying `body`.
    XServiceMessage reply(int32_t slotId, Bytes& body) {
        // Points into body without copying it, so body must outlive the message.
        return XServiceMessage{{nullptr, body.data(), static_cast<int32_t>(body.size())},
                               block(7, 7, 7, 1, 1, static_cast<uint32_t>(slotId)), 0};
    }
    // The low 16 bits of a slot id are the index into the table. The rest differs from one use of
    // a slot to the next, so a record found this way may belong to a newer id.
    ReplySlot* record(int32_t slotId) {
        return static_cast<ReplySlot*>(pool.table.getResourceRecord(&pool.table, slotId & 0xFFFF));
    }

    XServiceReplyPool pool{};
};

TEST_F(ReplyPool, ReplyAcrossThreadsIsReadInPlace) {
    // Time-outs are in microseconds, so this is 20 seconds: ample for the other thread, yet a lost
    // signal still ends the test.
    const int32_t id = pool.allocate(&pool, 20000000);
    ASSERT_GE(id, 0);
    Bytes body{1, 2, 3, 4, 5};
    std::atomic<int> written{0};
    std::thread receiver([&] {
        XServiceMessage r = reply(id, body);
        written = pool.write(&pool, id, &r);
        // Signalled after the write, so the waiting thread finds the reply complete when it wakes.
        pool.signal(&pool, id);
    });
    const int waited = pool.wait(&pool, id);
    // Joined before the first ASSERT: leaving the test with the thread still joinable would
    // terminate the program.
    receiver.join();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(written.load(), 5);

    ORVASocketAddress peer{};
    // On the way in, the length is the room the caller grants and the data pointer may be null; a
    // successful read points it into the slot. The refused read leaves the reply there for the
    // next try.
    XServiceMessage out{{&peer, nullptr, 4}, {}, 0};
    EXPECT_EQ(pool.read(&pool, id, &out), -1) << "four bytes of room for a five-byte reply";
    out.message.length = 5;
    ASSERT_EQ(pool.read(&pool, id, &out), 5);
    EXPECT_EQ(out.message.data, record(id)->data) << "no copy";
    EXPECT_EQ(Bytes(out.message.data, out.message.data + 5), body);
    EXPECT_EQ(out.address.word[5], static_cast<uint32_t>(id));
    // Comes after the bytes have been compared, because they are still in the slot's own buffer
    // and the slot may be reused once it is released.
    EXPECT_EQ(pool.release(&pool, id), 0);
    EXPECT_EQ(pool.release(&pool, id), -1) << "already released";
}

TEST_F(ReplyPool, SignalBeforeWaitIsKept) {
    const int32_t id = pool.allocate(&pool, 20000000);
    Bytes body{9};
    XServiceMessage r = reply(id, body);
    ASSERT_EQ(pool.write(&pool, id, &r), 1);
    // Nobody is waiting yet. The slot has to remember the signal, or the wait below would run for
    // the full 20 seconds.
    ASSERT_EQ(pool.signal(&pool, id), 0);
    EXPECT_EQ(pool.wait(&pool, id), 0) << "a quick reply is not a time-out";
    EXPECT_EQ(pool.release(&pool, id), 0);
}

TEST_F(ReplyPool, WaitTimesOut) {
    const int32_t id = pool.allocate(&pool, 50000);
    EXPECT_EQ(pool.wait(&pool, id), ORVA_WAIT_TIMEOUT);
    EXPECT_EQ(pool.release(&pool, id), 0);

    // A time-out of 0 selects the default instead of returning at once.
    const int32_t byDefault = pool.allocate(&pool, 0);
    EXPECT_EQ(record(byDefault)->timeout, XSERVICE_REPLY_TIMEOUT_US);
    EXPECT_EQ(pool.release(&pool, byDefault), 0);
}

TEST_F(ReplyPool, NinthSlotRefused) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(pool.allocate(&pool, -1));
        ASSERT_GE(ids.back(), 0);
    }
    EXPECT_EQ(pool.allocate(&pool, -1), -1);
    ASSERT_EQ(pool.release(&pool, ids[3]), 0);
    const int32_t again = pool.allocate(&pool, -1);
    EXPECT_EQ(again & 0xFFFF, ids[3] & 0xFFFF) << "the freed slot is reused";
    // The new id is what lets the pool tell a late reply to the old request from one to the new
    // request.
    EXPECT_NE(again, ids[3]) << "under a new id";
}

TEST_F(ReplyPool, WriteLimits) {
    const int32_t id = pool.allocate(&pool, -1);
    Bytes big(10005, 1);
    XServiceMessage r = reply(id, big);
    EXPECT_EQ(pool.write(&pool, id, &r), -1);
    big.resize(10004);
    // Built anew because the message took its length, and its data pointer, from the vector before
    // the resize.
    r = reply(id, big);
    EXPECT_EQ(pool.write(&pool, id, &r), 10004);
}

TEST_F(ReplyPool, StrayRepliesAreDropped) {
    // Two slots only, so a freed slot is taken by the next request.
    ASSERT_EQ(xServiceReplyPoolFree(&pool), 0);
    ASSERT_EQ(xServiceReplyPoolInit(&pool, 2), 0);
    LogCapture capture;
    const int32_t a = pool.allocate(&pool, 20000000);
    const int32_t b = pool.allocate(&pool, 20000000);
    Bytes body{1, 2};

    XServiceMessage forB = reply(b, body);
    EXPECT_EQ(pool.write(&pool, a, &forB), -1) << "a reply addressed to another slot";
    EXPECT_EQ(capture.count("Reply dropped"), 1);
    // The dropped reply must not mark the slot as filled, or the right one would later be refused
    // as a second reply.
    EXPECT_EQ(record(a)->filled, 0);

    // Slot a is freed and taken by a new request: the late reply to the old one is dropped.
    XServiceMessage late = reply(a, body);
    ASSERT_EQ(pool.release(&pool, a), 0);
    const int32_t reused = pool.allocate(&pool, 20000000);
    // Needed for the checks that follow: the old and the new id have to share an index, so that
    // the rest of the id is what sets them apart.
    ASSERT_EQ(reused & 0xFFFF, a & 0xFFFF);
    EXPECT_EQ(pool.write(&pool, a, &late), -1);
    // A signal under the old id is refused as well, so it cannot wake the new request without a
    // reply. It logs no "Reply dropped", hence the count of 2 and not 3.
    EXPECT_EQ(pool.signal(&pool, a), -1);
    EXPECT_EQ(capture.count("Reply dropped"), 2);

    XServiceMessage good = reply(reused, body);
    EXPECT_EQ(pool.write(&pool, reused, &good), 2);
    EXPECT_EQ(pool.write(&pool, reused, &good), -1) << "a second reply would change data being read";
    EXPECT_EQ(capture.count("Reply dropped"), 3);

    ASSERT_EQ(pool.release(&pool, b), 0);
    EXPECT_EQ(pool.write(&pool, b, &forB), -1) << "released, not reused";
    // Waiting on a released id fails at once and does not block until a time-out.
    EXPECT_EQ(pool.wait(&pool, b), -1);
}

TEST(ReplyPoolInit, Capacities) {
    XServiceReplyPool pool{};
    EXPECT_EQ(xServiceReplyPoolInit(&pool, 0), -1);
    // 0x10000 is one more than the 65536 - 1 that 16 bits can express, so it is the first capacity
    // refused for being too large.
    EXPECT_EQ(xServiceReplyPoolInit(&pool, 0x10000), -1) << "slot ids hold the index in 16 bits";
    EXPECT_EQ(xServiceReplyPoolInit(nullptr, 2), -1);
    ASSERT_EQ(xServiceReplyPoolInit(&pool, 2), 0);
    EXPECT_GE(pool.allocate(&pool, -1), 0);
    EXPECT_GE(pool.allocate(&pool, -1), 0);
    EXPECT_EQ(pool.allocate(&pool, -1), -1);
    EXPECT_EQ(xServiceReplyPoolFree(&pool), 0);
}

}  // namespace
