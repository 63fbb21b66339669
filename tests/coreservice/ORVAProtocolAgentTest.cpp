/*
 * Checks a tree of protocol agents from the outside: byte-order conversion of single values,
 * arrays and headers, wrapping a body on its way up the tree, and unwrapping a message down to the
 * row that handles it. Recording callbacks stand in for the real decoder and handlers. They write
 * what they saw into one shared record, which has to be reset before each dispatch whose counts
 * are checked. The trees are built bottom up: a node is initialised, given its rows and children,
 * and then added to its parent, after which it has to be looked up again through that parent.
 */
#include "ORVAProtocolAgent.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orva_protocol_agent_test {

namespace {

using Bytes = std::vector<uint8_t>;

// What the dispatch reached: the row, the context and the message as the leaf saw it.
struct Seen {
    int decoderCalls = 0;
    int actionCalls = 0;
    int overrideCalls = 0;
    MessageEntry* row = nullptr;
    void* context = nullptr;
    Bytes bytes;
    // The three callbacks return different numbers, so the dispatch result tells who produced it:
    // 7 the decoder, 11 the action, 22 the override. Assigning a fresh Seen also puts this back to
    // 7 after a test has set it to -1.
    int decoderResult = 7;
};
Seen g_seen;

// Copies the message bytes instead of keeping the pointer, so the checks can run after the
// dispatch has returned. The row is kept as a pointer and may be read only while the tree that
// holds it is alive.
int recordingDecoder(MessageEntry* row, ORVADataXBarMessage* m, int) {
    ++g_seen.decoderCalls;
    g_seen.row = row;
    g_seen.bytes.assign(m->data, m->data + m->length);
    return g_seen.decoderResult;
}
int recordingAction(MessageEntry*, void* context, ORVADataXBarMessage*) {
    ++g_seen.actionCalls;
    g_seen.context = context;
    return 11;
}
// Same as recordingAction but with its own counter and result, so a test can tell that the
// override ran in place of the action and not in addition to it.
int recordingOverride(MessageEntry*, void* context, ORVADataXBarMessage*) {
    ++g_seen.overrideCalls;
    g_seen.context = context;
    return 22;
}

// children is the starting capacity of the child list. ChildrenAndRowsFollowTheirMovedParents
// passes 1 to force reallocation, and the other tests leave it at -1.
ProtocolAgentDescriptor descriptor(uint8_t id, uint8_t byteOrder = 0, void* context = nullptr, int32_t children = -1) {
    return ProtocolAgentDescriptor{id, children, -1, context, byteOrder};
}

// The row is a local that ends with this call, so the agent has to keep its own copy. The owner is
// passed as null and filled in by the agent; later tests read it back through
// protocolAgentFindMessage. The function returns void because ASSERT_EQ needs that.
void addRow(ProtocolAgentNode* agent, int32_t code, ProtocolAction action = recordingAction) {
    MessageEntry row{code, nullptr, recordingDecoder, action, nullptr};
    ASSERT_EQ(protocolAgentAddMessage(agent, &row), 0);
}

// Top agent `topId` (byte order as asked) with one category child 2 holding rows 3 and 4.
class ApplicationTree : public ::testing::Test {
protected:
    void build(uint8_t topId, uint8_t byteOrder) {
        auto d = descriptor(topId, byteOrder, &context);
        ASSERT_EQ(protocolAgentInit(&top, &d), 0);
        // Built as a local and not released here: once the add succeeds, its contents belong to
        // the tree and go with the release of top. A node whose add is refused stays with the
        // caller, as AddRefusals shows.
        ProtocolAgentNode category{};
        auto c = descriptor(2);
        ASSERT_EQ(protocolAgentInit(&category, &c), 0);
        addRow(&category, 3);
        addRow(&category, 4);
        ASSERT_EQ(protocolAgentAddChild(&top, &category), 0);
        // Looked up after the add because the tree holds the child at another address than the
        // local category. The pointer holds only as long as no further child is added to top,
        // since an insert may move the children.
        leaf = protocolAgentFindChild(&top, 2);
        ASSERT_NE(leaf, nullptr);
    }
    void SetUp() override { g_seen = Seen{}; }
    void TearDown() override { protocolAgentRelease(&top); }

    // Takes the buffer by mutable reference because the message record points straight at its
    // bytes. The length handed over is the size of the vector, so callers must first trim the
    // buffer to the message.
    int unwrap(Bytes& b, int elementCode) {
        ORVADataXBarMessage m{nullptr, b.data(), static_cast<int32_t>(b.size())};
        return top.unwrap(&top, &m, elementCode);
    }

    // Only the address matters. The category is built with a null context, so seeing this address
    // in a handler proves that it came down from top.
    int context = 0;
    ProtocolAgentNode top{};
    ProtocolAgentNode* leaf = nullptr;
};

// ---- value conversions --------------------------------------------------------------------

struct ConversionCase {
    const char* name;
    int (*convert)(void*, int);
    int elementCode;
    Bytes in;
    Bytes out;  // empty: refused
};

// Starting from host bytes 44 33 22 11, codes 0 and 3 reverse the whole word, code 1 exchanges its
// two halves to give 22 11 44 33, and codes 2 and 4 leave it alone. Halves differ at code 2: a
// word passes unchanged, while a lone half is refused.
TEST(ProtocolByteOrder, ValuesFollowTheElementCodeTable) {
    const Bytes word{0x44, 0x33, 0x22, 0x11};  // 0x11223344 in the host
    const Bytes half{0x22, 0x11};              // 0x1122 in the host
    const std::vector<ConversionCase> cases = {
        {"word 0", protocolWordToNetwork, 0, word, {0x11, 0x22, 0x33, 0x44}},
        {"word 1", protocolWordToNetwork, 1, word, {0x22, 0x11, 0x44, 0x33}},
        {"word 2", protocolWordToNetwork, 2, word, word},
        {"word 3", protocolWordToNetwork, 3, word, {0x11, 0x22, 0x33, 0x44}},
        {"word 4", protocolWordToNetwork, 4, word, word},
        {"word 5", protocolWordToNetwork, 5, word, {}},
        {"word -1", protocolWordToNetwork, -1, word, {}},
        {"word back 1", protocolWordToHost, 1, {0x22, 0x11, 0x44, 0x33}, word},
        {"half 0", protocolHalfToNetwork, 0, half, {0x11, 0x22}},
        {"half 1", protocolHalfToNetwork, 1, half, half},
        {"half 2", protocolHalfToNetwork, 2, half, {}},
        {"half 3", protocolHalfToNetwork, 3, half, {0x11, 0x22}},
        {"half 4", protocolHalfToNetwork, 4, half, half},
        {"half 5", protocolHalfToHost, 5, half, {}},
    };
    for (const auto& c : cases) {
        Bytes b = c.in;
        int r = c.convert(b.data(), c.elementCode);
        // An empty expected value marks a refusal, which must return -1 and also leave the input
        // bytes as they were.
        if (c.out.empty()) {
            EXPECT_EQ(r, -1) << c.name;
            EXPECT_EQ(b, c.in) << c.name << ": a refused conversion changes nothing";
        } else {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_EQ(b, c.out) << c.name;
        }
    }
}

TEST(ProtocolByteOrder, HeadersOnTheWireForEveryElementCode) {
    // Host record {1, 2, 0x7FFF, 16} and sub-header {0, 127, 3}.
    const Bytes host{0x01, 0x02, 0xFF, 0x7F, 0x10, 0x00, 0x00, 0x00};
    const Bytes subHost{0x00, 0x7F, 0x03, 0x00};
    // Indexed by element code. Code 0 is the big-endian layout, and codes 1 and 2 can be derived
    // from it: code 1 swaps the bytes of each pair, code 2 reverses each group of four. So 01 02
    // 7F FF becomes 02 01 FF 7F under code 1 and FF 7F 02 01 under code 2. Code 3 equals code 0,
    // and code 4 keeps the host bytes.
    const std::vector<std::pair<Bytes, Bytes>> wire = {
        {{0x01, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10}, {0x00, 0x7F, 0x00, 0x03}},
        {{0x02, 0x01, 0xFF, 0x7F, 0x00, 0x00, 0x10, 0x00}, {0x7F, 0x00, 0x03, 0x00}},
        {{0xFF, 0x7F, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00}, {0x03, 0x00, 0x7F, 0x00}},
        {{0x01, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10}, {0x00, 0x7F, 0x00, 0x03}},
        {host, subHost},
    };
    for (int code = 0; code <= 4; ++code) {
        Bytes h = host, s = subHost;
        ASSERT_EQ(protocolHeaderToNetwork(h.data(), code), 0);
        ASSERT_EQ(protocolSubHeaderToNetwork(s.data(), code), 0);
        EXPECT_EQ(h, wire[code].first) << "code " << code;
        EXPECT_EQ(s, wire[code].second) << "code " << code;
        // Converts the same buffers back, so each code is also shown to be its own round trip,
        // including codes 1 and 2, where the single-byte ids change position.
        ASSERT_EQ(protocolHeaderToHost(h.data(), code), 0);
        ASSERT_EQ(protocolSubHeaderToHost(s.data(), code), 0);
        EXPECT_EQ(h, host) << "code " << code;
        EXPECT_EQ(s, subHost) << "code " << code;
    }
    Bytes h = host;
    EXPECT_EQ(protocolHeaderToNetwork(h.data(), 5), -1);
    EXPECT_EQ(h, host);
}

TEST(ProtocolByteOrder, ArraysRefuseBadCountsAndCodes) {
    LogCapture capture;
    // The last line of the test sets both arguments back to 0, so the filter chosen here does not
    // carry over into tests that run later in the same process.
    com_kelmo::setTraceFilter(0x80, 0);
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    // Counts are in bytes and must be a positive multiple of the element size: 6 does not divide
    // by 4, 3 does not divide by 2, and 0 is refused as well. Each of these three refusals logs
    // one message.
    EXPECT_EQ(protocolArrayToNetwork32(b, 6, 0), -1);
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 1);
    EXPECT_EQ(protocolArrayToNetwork16(b, 3, 0), -1);
    EXPECT_EQ(protocolArrayToNetwork16(b, 0, 0), -1);
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 3);
    capture.clear();

    // Here the count of 8 is valid and only the code is refused: 2 for halves, 5 for words. The
    // capture was cleared just before, so the expected 0 covers these two calls alone.
    EXPECT_EQ(protocolArrayToHost16(b, 8, 2), -1);
    EXPECT_EQ(protocolArrayToNetwork32(b, 8, 5), -1);
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 0) << "a refused code is not an argument fault";

    ASSERT_EQ(protocolArrayToNetwork32(b, 8, 0), 0);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    // Starts at an odd address and converts three halves: 3 2, 1 8 and 7 6 become 2 3, 8 1 and 6
    // 7. The first and last byte of the array lie outside the range and keep 4 and 5.
    ASSERT_EQ(protocolArrayToNetwork16(b + 1, 6, 3), 0) << "any alignment";
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{4, 2, 3, 8, 1, 6, 7, 5}));
    com_kelmo::setTraceFilter(0, 0);
}

// ---- wrap and unwrap ----------------------------------------------------------------------

TEST_F(ApplicationTree, WrapAndUnwrapCode3ForEveryElementCode) {
    build(1, 1);
    const Bytes body{0xDE, 0xAD, 0xBE, 0xEF};
    // {1, 2, 0x7FFF, 16} {0, 127, 3} body, as each element code puts it on the wire.
    const std::vector<Bytes> headers = {
        {0x01, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x7F, 0x00, 0x03},
        {0x02, 0x01, 0xFF, 0x7F, 0x00, 0x00, 0x10, 0x00, 0x7F, 0x00, 0x03, 0x00},
        {0xFF, 0x7F, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x7F, 0x00},
        {0x01, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x7F, 0x00, 0x03},
        {0x01, 0x02, 0xFF, 0x7F, 0x10, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x03, 0x00},
    };
    for (int code = 0; code <= 4; ++code) {
        g_seen = Seen{};
        // The filler 0xAA appears in no expected message, so a header byte that wrap failed to
        // write would show up in the comparison.
        Bytes buffer(64, 0xAA);
        std::memcpy(buffer.data(), body.data(), body.size());
        int32_t capacity = static_cast<int32_t>(buffer.size());
        // The body starts at the front of the buffer and wrap moves it up behind the headers in
        // place. The total is 4 body bytes, 4 for the leaf's sub-header and 8 for the top header,
        // which makes 16. capacity goes in as the room available, 64, and comes back as the size
        // of the message.
        int total = leaf->wrap(leaf, PROTOCOL_ID_NONE, 3, buffer.data(), 4, &capacity, code);
        ASSERT_EQ(total, 16) << "code " << code;
        EXPECT_EQ(capacity, 16);
        Bytes expected = headers[code];
        expected.insert(expected.end(), body.begin(), body.end());
        // Cuts off the unused tail before unwrapping, because a length field that differs from the
        // size of the message is refused.
        buffer.resize(16);
        EXPECT_EQ(buffer, expected) << "code " << code;

        EXPECT_EQ(unwrap(buffer, code), 11) << "code " << code;
        EXPECT_EQ(g_seen.decoderCalls, 1);
        EXPECT_EQ(g_seen.actionCalls, 1);
        EXPECT_EQ(g_seen.context, &context) << "the child took the parent's context";
        ASSERT_NE(g_seen.row, nullptr);
        EXPECT_EQ(g_seen.row->code, 3);
        EXPECT_EQ(g_seen.row->owner, leaf);
        // The leaf does not get the wire header. The 8-byte header and the 4-byte sub-header have
        // become one 8-byte header of the leaf's own, led by its id 2, so the length falls from 16
        // to 12: 8 header bytes and 4 of body.
        EXPECT_EQ(g_seen.bytes, (Bytes{0x02, 0x7F, 0x03, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}))
            << "the leaf sees {2, 127, 3, L - 4} in host order, code " << code;
    }
}

TEST_F(ApplicationTree, WrapRefusals) {
    build(1, 0);
    uint8_t b[32] = {};
    int32_t capacity = 32;
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 9, b, 4, &capacity, 0), -1) << "no row 9";
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, PROTOCOL_CODE_NONE, b, 4, &capacity, 0), -1);
    EXPECT_EQ(top.wrap(&top, 5, PROTOCOL_CODE_NONE, b, 4, &capacity, 0), -1) << "no child 5";
    // The capacity equals the body length, which leaves no room for a header at all.
    capacity = 4;
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 3, b, 4, &capacity, 0), -1) << "capacity not above length";
    // The body and the leaf's sub-header fit, 4 + 4 = 8, but the 8 bytes of the top header bring
    // the total to 16, one more than the capacity. The refusal thus comes from a level above the
    // leaf.
    capacity = 15;
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 3, b, 4, &capacity, 0), -1) << "no room for the top header";
    capacity = 32;
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 3, b, -1, &capacity, 0), -1);
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 3, nullptr, 4, &capacity, 0), -1);
    capacity = 16;
    EXPECT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 3, b, 4, &capacity, 0), 16) << "exactly enough room";
}

// The messages are unwrapped with code 4, so the tables can be read as host-order fields: 0xFF,
// 0x7F is 0x7FFF, meaning no code. An unknown sub-protocol gives 0 and is ignored, while an
// unknown code at the leaf gives -1. In the case short by one, the length field matches the 11
// bytes, but dropping 4 for the inner level leaves 7, less than a header.
TEST_F(ApplicationTree, UnwrapRefusalTable) {
    build(1, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        int decoderCalls;
    };
    const std::vector<Case> cases = {
        {"well formed", {1, 2, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 3, 0}, 11, 1},
        {"length field one more", {1, 2, 0xFF, 0x7F, 13, 0, 0, 0, 0, 127, 3, 0}, -1, 0},
        {"length field one less", {1, 2, 0xFF, 0x7F, 11, 0, 0, 0, 0, 127, 3, 0}, -1, 0},
        {"wrong protocol", {3, 2, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 3, 0}, -1, 0},
        {"leaf without code", {1, 127, 0xFF, 0x7F, 8, 0, 0, 0}, -1, 0},
        {"inner with a code", {1, 2, 5, 0, 12, 0, 0, 0, 0, 127, 3, 0}, -1, 0},
        {"unknown sub-protocol", {1, 9, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 3, 0}, 0, 0},
        {"unknown code at the leaf", {1, 2, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 9, 0}, -1, 0},
        {"leaf header without code", {1, 2, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 0xFF, 0x7F}, -1, 0},
        {"inner header alone", {1, 2, 0xFF, 0x7F, 8, 0, 0, 0}, -1, 0},
        {"inner level short by one", {1, 2, 0xFF, 0x7F, 11, 0, 0, 0, 0, 127, 3}, -1, 0},
        {"shorter than a header", {1, 127, 3, 0, 7, 0, 0}, -1, 0},
        {"one byte", {1}, -1, 0},
    };
    for (const auto& c : cases) {
        g_seen = Seen{};
        // Exactly sized, so a read past the end shows under the address sanitizer.
        Bytes b = c.bytes;
        EXPECT_EQ(unwrap(b, 4), c.result) << c.name;
        EXPECT_EQ(g_seen.decoderCalls, c.decoderCalls) << c.name;
    }
    // One byte is allocated so that the data pointer is not null and the refusal can come only
    // from the zero length.
    Bytes empty(1, 0);
    ORVADataXBarMessage m{nullptr, empty.data(), 0};
    EXPECT_EQ(top.unwrap(&top, &m, 0), -1) << "zero length";
}

TEST_F(ApplicationTree, FanOutTopIgnoresUnknownProtocols) {
    // A top agent without an id of its own accepts messages led by a child's id. An id that
    // matches no child gives 0 here, whereas a top with id 1 answers a wrong protocol with -1.
    build(PROTOCOL_ID_NONE, 0);
    Bytes unknown{5, 127, 3, 0, 8, 0, 0, 0};
    EXPECT_EQ(unwrap(unknown, 4), 0);
    EXPECT_EQ(g_seen.decoderCalls, 0);

    // A wrap through a fan-out top turns the child's sub-header into the header.
    Bytes buffer(32, 0);
    int32_t capacity = 32;
    // An empty body gives 8 bytes, not 12: the top adds no level of its own, so the child's id 2
    // takes the first byte and the length field is 8.
    ASSERT_EQ(leaf->wrap(leaf, PROTOCOL_ID_NONE, 4, buffer.data(), 0, &capacity, 4), 8);
    buffer.resize(8);
    EXPECT_EQ(buffer, (Bytes{2, 127, 4, 0, 8, 0, 0, 0}));
    EXPECT_EQ(unwrap(buffer, 4), 11);
    EXPECT_EQ(g_seen.row->code, 4);
}

TEST_F(ApplicationTree, DecoderFailureOverrideAndDecoderResult) {
    build(1, 0);
    const Bytes message{1, 2, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 3, 0};
    Bytes b = message;
    g_seen.decoderResult = -1;
    EXPECT_EQ(unwrap(b, 4), -1);
    EXPECT_EQ(g_seen.actionCalls, 0) << "no handler after a failed decoder";

    ProtocolOverride overrides[] = {{3, recordingOverride}};
    ASSERT_EQ(protocolAgentOverrideMessageActions(leaf, 1, overrides), 0);
    // Must come before the next dispatch, because it clears the counters and also takes the
    // decoder off the -1 set above. With -1 still in place the override would not be reached.
    g_seen = Seen{};
    b = message;
    EXPECT_EQ(unwrap(b, 4), 22);
    EXPECT_EQ(g_seen.overrideCalls, 1);
    EXPECT_EQ(g_seen.actionCalls, 0);

    // Edits the live row inside the tree. Both handlers are cleared, because either one left in
    // place would supply the result instead of the decoder.
    MessageEntry* row = protocolAgentFindMessage(leaf, 3);
    row->overrideAction = nullptr;
    row->action = nullptr;
    g_seen = Seen{};
    b = message;
    EXPECT_EQ(unwrap(b, 4), 7) << "without a handler the decoder's result is the dispatch result";
}

// ---- building trees -----------------------------------------------------------------------

TEST(ProtocolAgentTree, AddRefusals) {
    ProtocolAgentNode top{};
    auto d = descriptor(1);
    ASSERT_EQ(protocolAgentInit(&top, &d), 0);
    ProtocolAgentNode child{};
    auto c = descriptor(2);
    ASSERT_EQ(protocolAgentInit(&child, &c), 0);
    ASSERT_EQ(protocolAgentAddChild(&top, &child), 0);

    ProtocolAgentNode twin{};
    ASSERT_EQ(protocolAgentInit(&twin, &c), 0);
    EXPECT_EQ(protocolAgentAddChild(&top, &twin), -1) << "second child with id 2";
    // The refused node was not taken over, so the caller still has to release it. The accepted
    // child above gets no release of its own.
    protocolAgentRelease(&twin);
    ProtocolAgentNode none{};
    ASSERT_EQ(protocolAgentInit(&none, nullptr), 0);
    EXPECT_EQ(none.id, PROTOCOL_ID_NONE);
    EXPECT_EQ(protocolAgentAddChild(&top, &none), -1) << "child with id 127";
    protocolAgentRelease(&none);

    // A row without an action is accepted, while a row without a decoder is refused further down.
    MessageEntry row{3, nullptr, recordingDecoder, nullptr, nullptr};
    EXPECT_EQ(protocolAgentAddMessage(&top, &row), 0);
    EXPECT_EQ(protocolAgentAddMessage(&top, &row), -1) << "existing code";
    MessageEntry noCode{PROTOCOL_CODE_NONE, nullptr, recordingDecoder, nullptr, nullptr};
    EXPECT_EQ(protocolAgentAddMessage(&top, &noCode), -1);
    MessageEntry noDecoder{4, nullptr, nullptr, recordingAction, nullptr};
    EXPECT_EQ(protocolAgentAddMessage(&top, &noDecoder), -1);

    EXPECT_EQ(protocolAgentFindChild(&top, PROTOCOL_ID_NONE), nullptr);
    EXPECT_EQ(protocolAgentFindMessage(&top, PROTOCOL_CODE_NONE), nullptr);
    EXPECT_FALSE(protocolAgentHasChild(nullptr, 2));
    EXPECT_EQ(protocolAgentRelease(&top), 0);
    // Release clears the function pointers checked here, so a released node cannot be used for
    // wrapping until it is initialised again.
    EXPECT_EQ(top.wrap, nullptr);
}

// Children are stored by value in a sorted list, so an insert changes their addresses. The parent
// pointers of the grandchildren and the owner pointers of the rows then have to be set to the new
// places, or a wrap would climb through a stale address.
TEST(ProtocolAgentTree, ChildrenAndRowsFollowTheirMovedParents) {
    // Capacity 1: every insert reallocates and may move every child.
    ProtocolAgentNode top{};
    auto d = descriptor(1, 0, nullptr, 1);
    ASSERT_EQ(protocolAgentInit(&top, &d), 0);
    const uint8_t ids[] = {5, 3, 0x90, 4, 2, 6};  // 0x90 sorts first as a signed byte
    for (uint8_t id : ids) {
        ProtocolAgentNode child{};
        auto c = descriptor(id, 0, nullptr, 1);
        ASSERT_EQ(protocolAgentInit(&child, &c), 0);
        // Gives each child a code of its own, 105 for id 5 and 244 for 0x90, so finding it also
        // proves that the rows moved with the right child.
        addRow(&child, 100 + id);
        ProtocolAgentNode grandchild{};
        auto g = descriptor(40);
        ASSERT_EQ(protocolAgentInit(&grandchild, &g), 0);
        addRow(&grandchild, 7);
        ASSERT_EQ(protocolAgentAddChild(&child, &grandchild), 0);
        ASSERT_EQ(protocolAgentAddChild(&top, &child), 0);
    }
    ASSERT_EQ(top.children.getCount(&top.children), 6);
    // Read as a signed byte, 0x90 is -112 and comes before 2. Lookups must use the same signed
    // order as the inserts, or this child would not be found.
    EXPECT_EQ(orvaSortedAt<ProtocolAgentNode>(&top.children, 0)->id, 0x90);
    for (uint8_t id : ids) {
        ProtocolAgentNode* child = protocolAgentFindChild(&top, id);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->parent, &top);
        EXPECT_EQ(protocolAgentFindMessage(child, static_cast<uint16_t>(100 + id))->owner, child);
        // The path is a list of ids, one for each level, and must end with 127. A path with no
        // step gives null, and so does one with a step that has no match.
        ProtocolAgentNode* grandchild = protocolAgentFindByPath(&top, id, 40, 127);
        ASSERT_NE(grandchild, nullptr);
        EXPECT_EQ(grandchild->parent, child);
        EXPECT_EQ(protocolAgentFindMessage(grandchild, 7)->owner, grandchild);

        // A wrap from the grandchild still climbs to the top agent.
        uint8_t b[32] = {};
        int32_t capacity = 32;
        ASSERT_EQ(grandchild->wrap(grandchild, PROTOCOL_ID_NONE, 7, b, 0, &capacity, 4), 16);
        // Three levels without a body: an 8-byte header and two 4-byte sub-headers make 16. The
        // inner levels carry 0x7FFF as their code, and only the last one names code 7.
        const Bytes expected{1, id, 0xFF, 0x7F, 16, 0, 0, 0, 0, 40, 0xFF, 0x7F, 0, 127, 7, 0};
        EXPECT_EQ(Bytes(b, b + 16), expected);
    }
    EXPECT_EQ(protocolAgentFindByPath(&top, 127), nullptr);
    EXPECT_EQ(protocolAgentFindByPath(&top, 3, 41, 127), nullptr);
    EXPECT_EQ(protocolAgentFindByPath(&top, 3, 127), protocolAgentFindChild(&top, 3));
    EXPECT_EQ(protocolAgentRelease(&top), 0);
}

TEST(ProtocolAgentTree, Overrides) {
    ProtocolAgentNode top{};
    auto d = descriptor(1);
    ASSERT_EQ(protocolAgentInit(&top, &d), 0);
    addRow(&top, 1);
    addRow(&top, 2);
    ProtocolAgentNode child{};
    auto c = descriptor(2);
    ASSERT_EQ(protocolAgentInit(&child, &c), 0);
    addRow(&child, 5);
    ProtocolAgentNode grandchild{};
    auto g = descriptor(3);
    ASSERT_EQ(protocolAgentInit(&grandchild, &g), 0);
    addRow(&grandchild, 6);
    ASSERT_EQ(protocolAgentAddChild(&child, &grandchild), 0);
    ASSERT_EQ(protocolAgentAddChild(&top, &child), 0);

    ProtocolOverride three[] = {{1, recordingOverride}, {2, recordingOverride}, {9, recordingOverride}};
    // Refused before anything is changed: this list also names row 2, whose override is still null
    // when it is checked below.
    EXPECT_EQ(protocolAgentOverrideMessageActions(&top, 3, three), -1) << "more pairs than rows";
    ProtocolOverride bad[] = {{1, recordingOverride}, {9, recordingOverride}};
    // Pairs are applied in order and not rolled back. Row 1 is changed before code 9 turns out to
    // be missing, so a caller that gets -1 may be left with part of the list in effect.
    EXPECT_EQ(protocolAgentOverrideMessageActions(&top, 2, bad), -1);
    EXPECT_EQ(protocolAgentFindMessage(&top, 1)->overrideAction, recordingOverride) << "pairs done stay changed";
    EXPECT_EQ(protocolAgentFindMessage(&top, 2)->overrideAction, nullptr);
    EXPECT_EQ(protocolAgentOverrideMessageActions(&top, 0, bad), -1);

    ASSERT_EQ(protocolAgentOverrideAllActionsRecursive(&top, recordingAction), 0);
    EXPECT_EQ(protocolAgentFindMessage(&top, 2)->overrideAction, recordingAction);
    EXPECT_EQ(protocolAgentFindMessage(protocolAgentFindChild(&top, 2), 5)->overrideAction, recordingAction);
    EXPECT_EQ(protocolAgentFindMessage(protocolAgentFindByPath(&top, 2, 3, 127), 6)->overrideAction, nullptr)
        << "one level down only";
    EXPECT_EQ(protocolAgentOverrideAllActions(nullptr, recordingAction), -1);
    protocolAgentRelease(&top);
}

TEST(ProtocolMessageRecord, StripCopyAndReset) {
    uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ORVADataXBarMessage m{nullptr, b, 10};
    ORVADataXBarMessage copy{};
    ASSERT_EQ(protocolMessageCopy(&copy, &m), 0);
    // The copy shares the data pointer and duplicates only the record. After the strip below, copy
    // still says 10 bytes although the shared buffer has changed.
    EXPECT_EQ(copy.data, b);
    EXPECT_EQ(copy.length, 10);
    // Removes the first 8 bytes by moving the rest to the front of the buffer, so 9 and 10 end up
    // at b[0] and b[1].
    ASSERT_EQ(protocolMessageStripHeader(&m), 0);
    EXPECT_EQ(m.length, 2);
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(b[1], 10);
    EXPECT_EQ(protocolMessageStripHeader(&m), -1) << "fewer than 8 bytes";

    ProtocolAgentNode owner{};
    MessageEntry row{3, &owner, recordingDecoder, recordingAction, recordingOverride};
    // Reset empties the row but keeps its owner, so the entry stays tied to its agent.
    ASSERT_EQ(protocolMessageEntryReset(&row), 0);
    EXPECT_EQ(row.code, PROTOCOL_CODE_NONE);
    EXPECT_EQ(row.owner, &owner);
    EXPECT_EQ(row.decoder, nullptr);
    EXPECT_EQ(row.action, nullptr);
    EXPECT_EQ(row.overrideAction, nullptr);
}

}  // namespace

}  // namespace orva_protocol_agent_test
