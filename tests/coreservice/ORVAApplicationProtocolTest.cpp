// Application protocol: agent tree, command tables, handler seam, headers, wraps and the default
// passive patient.
#include "ORVAApplicationProtocol.h"

#include "AppProtoTestSupport.h"
#include "CSLog.h"
#include "ORVAInterServiceProtocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace apptest;

namespace {

// ---- recording handlers -------------------------------------------------------------------
struct Call {
    // The name the recording handler was registered under. For commands it is compared with the
    // name in the command info table.
    std::string handler;
    int32_t code = 0;
    void* context = nullptr;
    // A copy of what the handler saw. The message buffer is written again by the next dispatch, so
    // a pointer into it would not do.
    Bytes body;
};
// Global, because the handlers are plain functions without room for a test object. The fixture
// empties it before each of its tests.
std::vector<Call> g_calls;

// Notes the call and returns 0. Tests use that 0 to tell that the handler's result, and not the
// decoder's length, comes back from the unwrap.
int record(const char* name, MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    g_calls.push_back(Call{name, row->code, context, Bytes(m->data, m->data + m->length)});
    return 0;
}
// Makes a lambda for one member. It captures nothing, so it converts to the plain function pointer
// the member needs; the name therefore has to be a literal that is built into the lambda.
#define REC(member, name) \
    h.member = [](MessageEntry* r, void* c, ORVADataXBarMessage* m) -> int { return record(name, r, c, m); }

// Fills the handler table so that each member records its own name. The names must match the
// command names in the info table exactly, and some of those contain spaces, as "subscribe events"
// does.
ApplicationProtocolHandlers recordingHandlers() {
    ApplicationProtocolHandlers h{};
    REC(GetPatientList, "GetPatientList");
    REC(get_patient_list_reply, "get_patient_list_reply");
    REC(GetSimulatorList, "GetSimulatorList");
    REC(get_simulator_list_reply, "get_simulator_list_reply");
    REC(GetPatientProfileList, "GetPatientProfileList");
    REC(get_patient_profile_list_reply, "get_patient_profile_list_reply");
    REC(attach_detach_simulator_to_patient, "attach_detach_simulator_to_patient");
    REC(compound_patient, "compound_patient");
    REC(subscribe_events, "subscribe events");
    REC(set_zep_patient_type, "set_zep_patient_type");
    REC(load_patient, "load_patient");
    REC(OpenPatient, "OpenPatient");
    REC(start_patient, "start_patient");
    REC(speed_patient, "speed_patient");
    REC(pause_patient, "pause_patient");
    REC(save_patient, "save_patient");
    REC(saveas_patient, "saveas_patient");
    REC(export_patient, "export_patient");
    REC(import_patient, "import_patient");
    REC(stop_patient, "stop_patient");
    REC(bookmark_patient, "bookmark_patient");
    REC(rewind_patient, "rewind_patient");
    REC(drug_patient, "drug_patient");
    REC(reset_patient, "reset_patient");
    REC(resetdrug_patient, "resetdrug_patient");
    REC(bookmarklist_patient, "bookmarklist_patient");
    REC(applycond_patient, "applycond_patient");
    REC(control_labor, "control_labor");
    REC(run_training_case, "run training case");
    REC(simulator_version, "simulator version");
    REC(load_system_drug_patref, "load system drug patref");
    return h;
}
#undef REC

// Only its address counts: it stands for the owner's context and must reach the agents and the
// handlers unchanged.
int g_context = 0;

// Gives each test a fresh application agent tree with recording handlers. Tests that need other
// handlers register them over these.
class AppProtocolTree : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        ASSERT_EQ(initApplicationProtocolAgent(&app, &g_context), 0);
        // This table ends with SetUp, while the handlers run later in the test. The fixture thus
        // relies on the registration keeping the entries themselves and not the pointer.
        ApplicationProtocolHandlers h = recordingHandlers();
        appProtoRegisterHandlers(&h);
    }
    void TearDown() override {
        // The registration is global and would outlast the test, so it is cleared before the tree
        // goes.
        appProtoRegisterHandlers(nullptr);
        protocolAgentRelease(&app);
    }

    // Sends a standalone message the way it arrives: wire bytes with element code `ec`, headers
    // turned to host order, then the top agent's unwrap. `buffer` keeps what the handler left.
    int dispatch(uint8_t category, uint16_t code, const Bytes& body, int ec = 0) {
        // A full-size buffer, since the body grows by a header and a handler may answer in place
        // with more bytes than the request had.
        buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        // An empty vector may have a null data pointer, which memcpy does not accept even for a
        // length of 0.
        if (!body.empty()) std::memcpy(buffer.data(), body.data(), body.size());
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        // Shifts the body up by 12 bytes and puts the header before it, so a 4-byte body becomes a
        // message of 16.
        int32_t total = appProtoPrependHeader(category, code, buffer.data(), int32_t(body.size()), &capacity);
        // -100, -101 and -102 mark failures in preparing the message. They keep such a failure
        // apart from the -1 with which the agents refuse one.
        if (total < 0) return -100;
        // Converts the headers only. The caller has to build the body in element code `ec` itself.
        if (protocolAgentHeaderToNetwork(nullptr, buffer.data(), total, ec) != 0) return -101;
        return deliver(total, ec);
    }
    // Takes a message whose headers are in wire order and returns what the top agent's unwrap
    // returns: the handler's result, the decoder's length for rows without an action, or -1.
    int deliver(int32_t total, int ec) {
        // The application agent has no byte-order operations of its own, so its unwrap expects
        // headers that are already in host order.
        if (protocolAgentHeaderToHost(nullptr, buffer.data(), total, ec) != 0) return -102;
        message = ORVADataXBarMessage{nullptr, buffer.data(), total};
        return protocolAgentUnwrap(&app, &message, ec);
    }

    ProtocolAgentNode app{};
    Bytes buffer;
    ORVADataXBarMessage message{};
};

// ---- tree ---------------------------------------------------------------------------------

TEST_F(AppProtocolTree, TreeHasFourCategoriesWithTheirRowsAndTheContext) {
    EXPECT_EQ(app.id, APP_PROTOCOL_ID);
    EXPECT_EQ(app.context, &g_context);
    // No conversion functions at this level: when the tree stands alone, its callers convert the
    // headers. Under an inter-service agent the top agent does it.
    EXPECT_EQ(app.toHost, nullptr);
    EXPECT_EQ(app.toNetwork, nullptr);
    // Indexed by category, hence the unused 0 in front.
    const int32_t rows[5] = {0, 11, 41, 24, 2};
    for (uint8_t category = 1; category <= 4; ++category) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(category));
        ProtocolAgentNode* c = protocolAgentFindChild(&app, category);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->parent, &app);
        EXPECT_EQ(c->context, &g_context);
        EXPECT_EQ(c->toHost, nullptr);
        ASSERT_EQ(c->messages.getCount(&c->messages), rows[category]);
        int32_t n = 0;
        const MessageEntry* table = appProtoCommandTable(category, &n);
        ASSERT_EQ(n, rows[category]);
        for (int32_t i = 0; i < n; ++i) {
            // Looked up by code in the live agent and compared with the static table. The live row
            // has to be a copy that knows its owner, while the table's row keeps a null owner.
            MessageEntry* live = protocolAgentFindMessage(c, uint16_t(table[i].code));
            ASSERT_NE(live, nullptr) << table[i].code;
            EXPECT_EQ(live->owner, c);
            EXPECT_EQ(live->decoder, table[i].decoder);
            EXPECT_EQ(live->action, table[i].action);
            // Goes from the row to its category agent and on to the parent. Handlers depend on
            // this path to find the agent that wraps their reply.
            EXPECT_EQ(getApplicationProtocolRoot(live), &app);
        }
    }
    EXPECT_EQ(protocolAgentFindChild(&app, 5), nullptr);
}

// Pins the rows of the four static tables, including their order, which does not follow the code
// numbers. The info table is checked with them because it is read by the same index.
TEST(AppProtocolTables, RowsInTableOrder) {
    const std::map<int32_t, std::vector<int32_t>> expected = {
        {1, {1, 2, 3, 4, 5, 6, 16, 17, 32, 18, 19}},
        {2, {1, 2, 3, 4, 5, 6, 7, 8, 56, 23, 10, 11, 12, 13, 14, 15, 16, 18, 19, 257, 259,
             258, 262, 263, 269, 271, 20, 21, 24, 25, 26, 27, 282, 284, 267, 266, 48, 80, 336, 81, 337}},
        {3, {273, 274, 275, 276, 277, 278, 279, 280, 281, 26, 27, 28, 48, 49, 50, 30, 31, 36, 32, 33, 34, 35, 272, 282}},
        {4, {4, 260}},
    };
    for (const auto& [category, codes] : expected) {
        int32_t n = 0;
        const MessageEntry* table = appProtoCommandTable(category, &n);
        ASSERT_EQ(n, int32_t(codes.size()));
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(table[i].code, codes[i]) << "category " << category << " row " << i;
            // The shared table must stay without an owner. Only the rows inside an agent get one,
            // as several trees can be built from the same table.
            EXPECT_EQ(table[i].owner, nullptr);
            EXPECT_NE(table[i].decoder, nullptr);
            EXPECT_EQ(table[i].overrideAction, nullptr);
            // Event rows carry no action, so nothing runs after their decoder and its length
            // becomes the result of the dispatch.
            if (category == APP_CATEGORY_EVENT) {
                EXPECT_EQ(table[i].action, nullptr) << codes[i];
            }
        }
        int32_t infoCount = 0;
        const AppProtoCommandInfo* info = appProtoCommandInfoTable(category, &infoCount);
        // Events have no info table, since there are no commands to name and no replies to pair
        // them with.
        if (category == APP_CATEGORY_EVENT) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_EQ(infoCount, n);
        // Both tables are walked with one index, so a row added to one of them needs its partner
        // at the same place in the other.
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(info[i].code, table[i].code);
    }
    // An unknown category gives null, and the count pointer may be null as well.
    EXPECT_EQ(appProtoCommandTable(5, nullptr), nullptr);
}

// Checks the numbering rule for replies. In category 1 the reply has the next code, so 18 is
// answered by 19. In categories 2 and 4 it is the request's code plus 256, so 3 is answered by 259
// and 4 by 260.
TEST(AppProtocolTables, RepliesAnswerTheirRequests) {
    for (int32_t category : {1, 2, 4}) {
        int32_t n = 0;
        const AppProtoCommandInfo* info = appProtoCommandInfoTable(category, &n);
        for (int32_t i = 0; i < n; ++i) {
            // 0 means the row names no reply.
            if (info[i].replyCode == 0) continue;
            SCOPED_TRACE(std::to_string(category) + "/" + std::to_string(info[i].code));
            EXPECT_EQ(info[i].replyCode, info[i].code + (category == 1 ? 1 : 256));
            // The reply needs a row of its own in the same category, otherwise it could not be
            // wrapped or decoded.
            EXPECT_NE(findRow(category, info[i].replyCode), nullptr);
        }
    }
    EXPECT_STREQ(appProtoCommandName(2, 80), "run training case");
    EXPECT_STREQ(appProtoCommandName(4, 4), "load system drug patref");
    // A reply row has no command name, and neither has an event.
    EXPECT_EQ(appProtoCommandName(2, 259), nullptr);
    EXPECT_EQ(appProtoCommandName(3, 273), nullptr);
}

// These four replies are sent but not accepted: their decoder answers -1 whatever the body is. The
// bodies tried are an empty one, a short one and one of 144 bytes, so that the refusal does not
// depend on the length.
TEST(AppProtocolTables, FourRepliesAreAlwaysRefused) {
    for (int32_t code : {282, 284, 267, 266}) {
        const MessageEntry* row = findRow(2, code);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->action, nullptr);
        for (const Bytes& body : {Bytes{}, words({1, 2}), zeros(144)}) {
            LeafMessage m(2, uint16_t(code), body);
            EXPECT_EQ(row->decoder(const_cast<MessageEntry*>(row), &m.message, 0), -1) << code;
        }
    }
}

// ---- dispatch to the handlers ------------------------------------------------------------

TEST_F(AppProtocolTree, StartPatientGoldenReachesItsHandler) {
    // A start request written out as wire bytes: protocol 1, category 2, marker 0x7FFF, length 16,
    // then the leaf part with 127 and code 3, then patient 0x00010002. It does not go through
    // appProtoPrependHeader, so it checks the layout independently of that function.
    buffer = Bytes{0x01, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x00, 0x7F, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02};
    buffer.resize(PROTOCOL_MESSAGE_BUFFER_SIZE);
    // Headers in host order: {1, 2, 0x7FFF, 16} {0, 127, 3}.
    ASSERT_EQ(protocolAgentHeaderToHost(nullptr, buffer.data(), 16, 0), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), hostHeader(2, 3, 16));
    message = ORVADataXBarMessage{nullptr, buffer.data(), 16};
    EXPECT_EQ(protocolAgentUnwrap(&app, &message, 0), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].handler, "start_patient");
    EXPECT_EQ(g_calls[0].code, 3);
    EXPECT_EQ(g_calls[0].context, &g_context);
    // Only the 4 body bytes reach the handler: the headers are gone and the word is in host order.
    ASSERT_EQ(g_calls[0].body.size(), 4u);
    EXPECT_EQ(hostWord(g_calls[0].body.data()), 0x00010002);
}

// Sends each named command once and checks that exactly one handler runs, and that it is the one
// with the command's name. Two members swapped in the handler wiring would show here.
TEST_F(AppProtocolTree, EveryCommandRunsItsOwnHandler) {
    // A body each command's decoder accepts (element code 0).
    const std::map<std::pair<int, int>, Bytes> bodies = {
        {{1, 1}, {}},
        {{1, 2}, words({0})},
        {{1, 3}, {}},
        {{1, 4}, words({7})},
        {{1, 5}, {}},
        {{1, 6}, words({7})},
        {{1, 16}, zeros(140)},
        {{1, 17}, words({1}) + zeros(45)},
        {{1, 32}, zeros(16)},
        {{1, 18}, words({2})},
        {{2, 1}, words({9, 0})},
        {{2, 2}, zeros(8)},
        {{2, 3}, words({5})},
        {{2, 4}, zeros(8)},
        {{2, 5}, zeros(8)},
        {{2, 10}, zeros(8)},
        {{2, 11}, words({1, 2, 1}) + text("a")},
        {{2, 12}, {}},
        {{2, 13}, {}},
        {{2, 14}, zeros(4)},
        {{2, 15}, words({1, 0})},
        {{2, 16}, zeros(8)},
        {{2, 19}, words({1, 1, 0, 0, 42})},
        {{2, 24}, zeros(8)},
        {{2, 25}, zeros(8)},
        {{2, 26}, zeros(4)},
        {{2, 27}, words({0, 1, 0}) + Bytes{9}},
        {{2, 48}, zeros(12)},
        {{2, 80}, zeros(8)},
        {{2, 81}, zeros(4)},
        {{4, 4}, zeros(16)},
    };
    // Counted so that a table which lost its command names cannot pass by having nothing to test.
    int commands = 0;
    for (int32_t category : {1, 2, 4}) {
        int32_t n = 0;
        const AppProtoCommandInfo* info = appProtoCommandInfoTable(category, &n);
        for (int32_t i = 0; i < n; ++i) {
            // Rows without a command name are replies or requests that no handler takes.
            if (info[i].command == nullptr) continue;
            ++commands;
            SCOPED_TRACE(info[i].command);
            auto body = bodies.find({category, info[i].code});
            // A new command without a body in the map stops the test here, so each added command
            // needs an accepted body above.
            ASSERT_NE(body, bodies.end());
            g_calls.clear();
            EXPECT_EQ(dispatch(uint8_t(category), uint16_t(info[i].code), body->second), 0);
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].handler, info[i].command);
        }
    }
    // 10 commands in category 1, 20 in category 2 and 1 in category 4, the same number as the
    // recording handlers.
    EXPECT_EQ(commands, 31);
}

// Some rows of category 1 pass the message on undecoded. Their handler gets the 8-byte leaf header
// and the raw body, 12 bytes here, and has to skip the header and convert the words itself.
TEST_F(AppProtocolTree, NotDecodedRowsHandTheMessageWithItsHeader) {
    ASSERT_EQ(dispatch(1, 4, words({7})), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].body.size(), 12u);  // the leaf header {1, 127, 4, 12} and the raw body
    EXPECT_EQ(g_calls[0].body[0], 1);
    EXPECT_EQ(g_calls[0].body[1], 127);
}

// Rows without a handler behave in three ways. Some consume the message, so its length becomes 0;
// some leave the decoded body in place and return 0; event rows have no action and return the
// decoder's length.
TEST_F(AppProtocolTree, RowsWithoutHandlerConsumeOrDoNothing) {
    // consume: emptied, result 0
    EXPECT_EQ(dispatch(2, 259, words({1, 1})), 0);
    EXPECT_EQ(message.length, 0);
    EXPECT_EQ(dispatch(4, 260, words({1, 2, 3})), 0);
    EXPECT_EQ(message.length, 0);
    // nothing: result 0, message left as decoded
    EXPECT_EQ(dispatch(2, 336, words({1, 2, 3, 4})), 0);
    EXPECT_EQ(message.length, 16);
    EXPECT_EQ(dispatch(1, 19, words({3})), 0);
    // events: the decoder's result
    EXPECT_EQ(dispatch(3, 274, words({1, 2})), 8);
    EXPECT_TRUE(g_calls.empty());
}

// A refusal by the decoder must end the dispatch before the action. Otherwise a handler would read
// words that are missing or not converted.
TEST_F(AppProtocolTree, RefusedBodiesRunNoHandler) {
    EXPECT_EQ(dispatch(2, 3, words({1, 2})), -1);    // start_patient of 8 bytes
    EXPECT_EQ(dispatch(1, 17, words({1}) + zeros(45), 2), -1);  // compound in element code 2
    EXPECT_EQ(dispatch(2, 27, words({0, 1, 0}) + Bytes{9}, 2), -1);
    EXPECT_EQ(dispatch(2, 282, zeros(8)), -1);
    EXPECT_EQ(dispatch(2, 9, zeros(8)), -1);  // unknown code
    EXPECT_TRUE(g_calls.empty());
}

// An unknown category is passed over with result 0, in contrast to an unknown code inside a known
// category, which gives -1.
TEST_F(AppProtocolTree, UnknownCategoryIsIgnored) {
    EXPECT_EQ(dispatch(5, 3, words({1})), 0);
    EXPECT_TRUE(g_calls.empty());
}

// A command that decodes well but has no handler must report -1 instead of passing for done. This
// holds with nothing registered and also for a single empty member of a registered table.
TEST_F(AppProtocolTree, CommandWithoutRegisteredHandlerFails) {
    appProtoRegisterHandlers(nullptr);
    EXPECT_EQ(dispatch(2, 3, words({1})), -1);
    ApplicationProtocolHandlers only{};
    // Only this member is set, so stop_patient works while start_patient beside it still fails.
    only.stop_patient = recordingHandlers().stop_patient;
    appProtoRegisterHandlers(&only);
    EXPECT_EQ(dispatch(2, 3, words({1})), -1);
    EXPECT_EQ(dispatch(2, 14, words({1})), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].handler, "stop_patient");
}

// A handler that answers in place, as the core data manager's do.
int answerStart(MessageEntry* row, void*, ORVADataXBarMessage* m) {
    // The reply is built apart from the message and copied over it only when the encoder has
    // succeeded, so a failure leaves the request untouched.
    uint8_t reply[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    // The encoder replaces this with the code it really used, which is 2 for the start reply.
    int32_t ec = APP_ELEMENT_CODE_DEFAULT;
    AppProtoWordPair source{{hostWord(m->data), 1}};
    // Wraps from the root of the tree the row belongs to. The same handler thus yields 20 bytes in
    // a lone application tree and 48 under an inter-service agent.
    int32_t length = appProtoEncodeStartPatientReply(getApplicationProtocolRoot(row), &ec, &source, reply, &capacity);
    if (length < 0) return -1;
    // The reply is longer than the 4-byte request, so the handler counts on the memory behind
    // m->data being a full message buffer.
    std::memcpy(m->data, reply, size_t(length));
    m->length = length;
    // Becomes the result of the unwrap and tells the caller in which element code the reply was
    // written.
    return ec;
}

// The handler's answer replaces the request in the same buffer: 12 header bytes and two words make
// 20, and the result is the reply's element code rather than 0.
TEST_F(AppProtocolTree, HandlerAnswersThroughTheRootAgent) {
    ApplicationProtocolHandlers h{};
    h.start_patient = answerStart;
    appProtoRegisterHandlers(&h);
    EXPECT_EQ(dispatch(2, 3, words({0x00010002})), 2);  // the reply's element code
    ASSERT_EQ(message.length, 20);
    // This tree converts no headers: the reply's header is in host order, its body in code 2.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), hostHeader(2, 259, 20) + words({0x00010002, 1}, 2));
}

// ---- the root and the inter-service nesting ----------------------------------------------

TEST(AppProtocolRoot, RowUnderAnotherProtocolHasNoRoot) {
    // An agent with protocol id 2 that holds a regular patient category. The row below it is a
    // genuine one, and only the id on top tells that it is not part of the application protocol.
    ProtocolAgentNode other{};
    ProtocolAgentDescriptor d{2, -1, -1, nullptr, 0};
    ASSERT_EQ(protocolAgentInit(&other, &d), 0);
    ProtocolAgentNode category{};
    ASSERT_EQ(appProtoInitPatientAgent(&category, nullptr), 0);
    ASSERT_EQ(protocolAgentAddChild(&other, &category), 0);
    MessageEntry* row = protocolAgentFindMessage(protocolAgentFindChild(&other, 2), 3);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(getApplicationProtocolRoot(row), nullptr);
    EXPECT_EQ(getApplicationProtocolRoot(nullptr), nullptr);
    // A row without an owner, as the static tables hold them. The search for the root has to stop
    // there.
    MessageEntry loose{3, nullptr, appProtoDecodeWords4, nullptr, nullptr};
    EXPECT_EQ(getApplicationProtocolRoot(&loose), nullptr);
    protocolAgentRelease(&other);
}

TEST_F(AppProtocolTree, UnderInterServiceStartPatientCarriesAddressAndReplyIsWrapped) {
    // A separate tree is needed, since the fixture's own agent has no parent. The registered
    // handlers are shared by both trees.
    ProtocolAgentNode xs{};
    ASSERT_EQ(initInterServiceProtocolAgent(&xs, nullptr), 0);
    ProtocolAgentNode application{};
    ASSERT_EQ(initApplicationProtocolAgent(&application, &g_context), 0);
    ASSERT_EQ(protocolAgentAddChild(&xs, &application), 0);
    ApplicationProtocolHandlers h{};
    h.start_patient = answerStart;
    appProtoRegisterHandlers(&h);

    // The request as an application sends it inside the inter-service envelope (code 0).
    Bytes wire = Bytes{8, 1, 0x7F, 0xFF} + word(44) + words({1, 2, 3, 4, 5, 6}) + Bytes{0, 2, 0x7F, 0xFF} +
                 Bytes{0, 127, 0, 3} + words({0x00010002});
    // The request is 44 bytes long and the reply that overwrites it is 48, so the buffer has to be
    // larger than the message.
    wire.resize(PROTOCOL_MESSAGE_BUFFER_SIZE);
    // The inter-service agent stores the sender's address beside the message. The message passed
    // to its unwrap therefore has to be the one inside an XServiceMessage, not one that stands
    // alone.
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, wire.data(), 44};
    EXPECT_EQ(xs.unwrap(&xs, &m.message, 0), 2);
    // The six address words were sent as 1 to 6 in code 0. The third one reads 3, so they were
    // converted to host order.
    EXPECT_EQ(m.address.word[2], 3u);
    // The reply was wrapped through the whole tree: 32-byte header, two sub-headers, body.
    ASSERT_EQ(m.message.length, 48);
    // The reply's element code (2) is the one its headers were converted with.
    ASSERT_EQ(xServiceAgentHeaderToHost(&xs, wire.data(), 48, 2), 0);
    EXPECT_EQ(wire[0], 8);
    EXPECT_EQ(wire[1], 1);
    // The sub-headers are in host order again: 0x7FFF reads FF 7F, and 259, which is 0x0103, reads
    // 03 01. The body is not part of the header conversion and stays in code 2.
    EXPECT_EQ(Bytes(wire.begin() + 32, wire.begin() + 48),
              (Bytes{0, 2, 0xFF, 0x7F, 0, 127, 3, 1} + words({0x00010002, 1}, 2)));
    protocolAgentRelease(&xs);
}

// ---- headers and wraps -------------------------------------------------------------------

TEST(AppProtocolHeader, PrependNeedsRoomForTwelveBytes) {
    // 4 bytes of body with 12 spare bytes behind them, exactly what the shifted message needs.
    Bytes b = words({0xA1B2C3D4}) + zeros(12);
    int32_t capacity = 11 + 4;
    EXPECT_EQ(appProtoPrependHeader(2, 3, b.data(), 4, &capacity), -1);
    // A refused call leaves the capacity alone; only success replaces it with the message length.
    EXPECT_EQ(capacity, 15);
    capacity = 12 + 4;
    EXPECT_EQ(appProtoPrependHeader(2, 3, b.data(), 4, &capacity), 16);
    EXPECT_EQ(capacity, 16);
    // The header goes to the front of the same buffer and the body moves up by 12 bytes without
    // changing. The length in the header counts both, 12 + 4 = 16.
    EXPECT_EQ(b, hostHeader(2, 3, 16) + words({0xA1B2C3D4}));
    EXPECT_EQ(appProtoPrependHeader(2, 3, nullptr, 4, &capacity), -1);
    EXPECT_EQ(appProtoPrependHeader(2, 3, b.data(), -1, &capacity), -1);
}

TEST(AppProtocolHeader, InitHeaderWritesTheStandaloneHeader) {
    Bytes h(12, 0xEE);
    // The header is written with length 12, as if no body followed. Code 280 is 0x0118, so both of
    // its bytes differ from 0 and from each other.
    ASSERT_EQ(appProtoInitHeader(h.data(), 3, 280), 0);
    EXPECT_EQ(h, hostHeader(3, 280, 12));
    EXPECT_EQ(appProtoInitHeader(nullptr, 3, 280), -1);
}

// Covers the four category wraps: a missing capacity, a missing buffer, a capacity of 0 and an
// agent that lacks the category must each give -1.
TEST(AppProtocolHeader, WrapsRefuseBadArgumentsAndMissingCategory) {
    Bytes b(64, 0);
    int32_t capacity = 64;
    EXPECT_EQ(appProtoWrapListMessage(4, nullptr, b.data(), nullptr, 1, 0), -1);
    EXPECT_EQ(appProtoWrapListMessage(4, &capacity, nullptr, nullptr, 1, 0), -1);
    int32_t zero = 0;
    EXPECT_EQ(appProtoWrapDrugMessage(4, &zero, b.data(), nullptr, 4, 0), -1);
    ProtocolAgentNode bare{};
    ProtocolAgentDescriptor d{1, -1, -1, nullptr, 0};
    ASSERT_EQ(protocolAgentInit(&bare, &d), 0);  // an application agent without categories
    EXPECT_EQ(appProtoWrapEventMessage(4, &capacity, b.data(), &bare, 273, 0), -1);
    protocolAgentRelease(&bare);
    // Through a tree: {1, 2, 0x7FFF, L} {0, 127, code}, host order (no byte-order operations).
    ProtocolAgentNode app{};
    ASSERT_EQ(initApplicationProtocolAgent(&app, nullptr), 0);
    // 8 bytes of body and 56 of room, which together match the capacity of 64.
    Bytes body = words({5, 6}) + zeros(56);
    capacity = 64;
    // Element code 2 is passed, yet the headers stay in host order, because no agent in this tree
    // has a conversion to apply.
    EXPECT_EQ(appProtoWrapPatientMessage(8, &capacity, body.data(), &app, 259, 2), 20);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 20), hostHeader(2, 259, 20) + words({5, 6}));
    capacity = 64;
    // A wrap needs a row for its code in the category agent, so a code the patient table does not
    // list cannot be sent.
    EXPECT_EQ(appProtoWrapPatientMessage(8, &capacity, body.data(), &app, 9, 2), -1);  // no such row
    protocolAgentRelease(&app);
}

// ---- default passive patient -------------------------------------------------------------

struct PatientCalls {
    ORVACoreDataManager* manager = nullptr;
    // What the creation stub returns. Setting it to APP_NO_PATIENT plays a failed creation.
    int32_t createResult = 0x00010001;
    std::vector<std::pair<int32_t, int32_t>> states;
    int published = 0;
    int32_t publishedId = 0;
    // Copied during the call, so the tests can look at it afterwards. The `name` inside is still
    // the caller's pointer, and the tests follow it, so the record behind it has to outlive the
    // call.
    CSPatientPublication publication{};
    std::string publishedName;
} g_patient;

// Builds the service table from stubs that report to g_patient. The stubs capture nothing, so that
// global is their only link to the test.
ApplicationProtocolPatientServices patientServices() {
    ApplicationProtocolPatientServices s{};
    s.coreDataManager = [](ORVACoreDataGeneralService*) { return g_patient.manager; };
    s.cdmCreatePatient = [](ORVACoreDataManager*, const void* record) -> int32_t {
        // -5 answers a creation with a record, which makes a test fail when the default patient is
        // not created from a null record.
        return record == nullptr ? g_patient.createResult : -5;
    };
    s.cdmSetPatientState = [](ORVACoreDataManager*, int32_t id, int32_t state) {
        g_patient.states.emplace_back(id, state);
        return 0;
    };
    s.chainPublishPatientAdded = [](ORVACoreDataGeneralService*, int32_t id, CSPatientPublication* p) {
        ++g_patient.published;
        g_patient.publishedId = id;
        g_patient.publication = *p;
        // The text is copied as a string, with an empty one standing for a missing record or name.
        g_patient.publishedName = p->name != nullptr && p->name->name != nullptr ? p->name->name : "";
        return 0;
    };
    return s;
}

// Registers the stub services for each test and resets what they recorded, so counts and states
// start from zero.
class DefaultPassivePatient : public ::testing::Test {
protected:
    void SetUp() override {
        g_patient = PatientCalls{};
        // The address of a plain int serves as the manager. That is enough because the stubs do
        // not look behind the pointer.
        g_patient.manager = reinterpret_cast<ORVACoreDataManager*>(&managerStorage);
        ApplicationProtocolPatientServices s = patientServices();
        appProtoRegisterPatientServices(&s);
    }
    void TearDown() override { appProtoRegisterPatientServices(nullptr); }
    ORVACoreDataGeneralService* service() { return reinterpret_cast<ORVACoreDataGeneralService*>(&serviceStorage); }
    int managerStorage = 0;
    int serviceStorage = 0;
};

// The good path with no name given: the patient is created, put into state 3 and then published
// under the default name. The request's header must arrive in the publication unchanged.
TEST_F(DefaultPassivePatient, CreatedOpenedAndPublishedWithTheDefaultName) {
    CSRequestHeader request{{{1, 2, 3, 4, 5, 6}}, 77};
    EXPECT_EQ(createDefaultPassivePatient(service(), &request, nullptr), 0x00010001);
    ASSERT_EQ(g_patient.states.size(), 1u);
    EXPECT_EQ(g_patient.states[0], std::make_pair(0x00010001, 3));
    ASSERT_EQ(g_patient.published, 1);
    EXPECT_EQ(g_patient.publishedId, 0x00010001);
    EXPECT_EQ(g_patient.publication.created, 1);
    EXPECT_EQ(g_patient.publishedName, "Tolby's First Passive Patient");
    // The default name record carries the id for no patient. The new id is passed to the
    // publication separately.
    EXPECT_EQ(g_patient.publication.name->id, APP_NO_PATIENT);
    EXPECT_EQ(std::memcmp(&g_patient.publication.header, &request, sizeof request), 0);
}

// A failed creation is still announced, with id APP_NO_PATIENT and `created` 0, so whoever sent
// the request gets an answer. No state is set, as there is no patient to set it on.
TEST_F(DefaultPassivePatient, FailedCreationIsStillPublishedAsNotCreated) {
    g_patient.createResult = APP_NO_PATIENT;
    CSPatientNameRecord name{12, "Ward 3", {0, 0, 0}};
    EXPECT_EQ(createDefaultPassivePatient(service(), nullptr, &name), APP_NO_PATIENT);
    EXPECT_TRUE(g_patient.states.empty());
    ASSERT_EQ(g_patient.published, 1);
    EXPECT_EQ(g_patient.publishedId, APP_NO_PATIENT);
    EXPECT_EQ(g_patient.publication.created, 0);
    // The same pointer, not an equal record: a name given by the caller is passed through as it
    // is.
    EXPECT_EQ(g_patient.publication.name, &name);
    // Without a request the publication gets a zeroed header.
    EXPECT_EQ(g_patient.publication.header.value, 0u);
}

// Three things are needed before anything happens: a service, a manager and registered services.
// When one is missing the result is APP_NO_PATIENT and nothing is published either, unlike after a
// failed creation.
TEST_F(DefaultPassivePatient, NoServiceOrNoManagerCreatesNothing) {
    EXPECT_EQ(createDefaultPassivePatient(nullptr, nullptr, nullptr), APP_NO_PATIENT);
    g_patient.manager = nullptr;
    EXPECT_EQ(createDefaultPassivePatient(service(), nullptr, nullptr), APP_NO_PATIENT);
    appProtoRegisterPatientServices(nullptr);
    // Puts the manager back, so that the missing registration is the only cause left for the last
    // refusal.
    g_patient.manager = reinterpret_cast<ORVACoreDataManager*>(&managerStorage);
    EXPECT_EQ(createDefaultPassivePatient(service(), nullptr, nullptr), APP_NO_PATIENT);
    EXPECT_EQ(g_patient.published, 0);
}

}  // namespace
