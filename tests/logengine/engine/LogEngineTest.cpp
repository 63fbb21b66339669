#include "LogEngineTestSupport.h"

#include "DbLog.h"
#include "ORVADataIdentifier.h"

#include <climits>
#include <cmath>

using namespace logtest;

namespace {

// ---- identifier table and the hand-over to the database layer --------------------------------

TEST(LogEngineIdentifiers, FiftyOneRowsInLoggingOrderHandedToTheDatabaseLayer) {
    // Starts from a cleared table, because an engine built by an earlier test may have left its
    // own behind. Building the TestEngine below sets it again, which is why the same call at index
    // 26 gives 76 here and 10 at the end.
    db_setLogEngineIdentifierTable(nullptr, nullptr);
    EXPECT_EQ(db_convertLogValue(26, 76.0f), 76.0f);  // no table: unconverted
    TestEngine t;
    ASSERT_EQ(getLogEngineDataIdentifierCount(), 51);
    const LogEngineDataIdentifier* table = getLogEngineDataIdentifierTable();
    const LogEngineIdentifierRow* rows = getLogEngineIdentifierRows();
    struct Case {
        // The index is the logging order, so it must agree in three places: the position in the
        // table, the position in the rows and the row's own index field. Moving a name breaks the
        // database layer's conversion, which goes by index alone.
        int index;
        const char* name;
    } cases[] = {{0, "PATIENT_TIME"}, {1, "PATIENT_SYSTEMTIME"}, {2, "MAP"}, {21, "HRPM"},
                 {26, "ppISOlung"}, {31, "ppN2Olung"}, {37, "BLOCKADE"}, {50, "IUP_F"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(table[c.index].name, c.name);
        EXPECT_EQ(rows[c.index].index, c.index);
        ASSERT_NE(rows[c.index].entry, nullptr);
        const DataIdentifierEntry* known = dataIdentifierFindByName(c.name);
        // A name the general identifier list does not know still keeps its row, with the id -1, so
        // the later indexes do not shift.
        EXPECT_EQ(table[c.index].id, known != nullptr ? known->id : -1);
        EXPECT_EQ(rows[c.index].entry->id, table[c.index].id);
        EXPECT_EQ(findLogEngineDataIdentifier(c.name), &rows[c.index]);
    }
    // The database layer now finds the names by index: ppISOlung is turned into percent.
    EXPECT_FLOAT_EQ(db_convertLogValue(26, 76.0f), 10.0f);
    // The counter-check: MAP at index 2 passes through unchanged, while index 26 was divided by
    // 7.6 (76 becomes 10).
    EXPECT_FLOAT_EQ(db_convertLogValue(2, 76.0f), 76.0f);
    db_setLogEngineIdentifierTable(nullptr, nullptr);
}

TEST(LogEngineIdentifiers, LookupRefusesUnknownNullAndLongNames) {
    TestEngine t;
    EXPECT_EQ(findLogEngineDataIdentifier(nullptr), nullptr);
    EXPECT_EQ(findLogEngineDataIdentifier("NO_SUCH_NAME"), nullptr);
    // 128 characters without a match must come back as a null pointer, just like a short unknown
    // name.
    EXPECT_EQ(findLogEngineDataIdentifier(std::string(128, 'A').c_str()), nullptr);
    EXPECT_EQ(ceilFloat(1.25f), 2.0f);
    // Rounding goes towards positive infinity, not away from zero: -1.25 gives -1, where rounding
    // away from zero would give -2.
    EXPECT_EQ(ceilFloat(-1.25f), -1.0f);
    db_setLogEngineIdentifierTable(nullptr, nullptr);
}

// ---- engine ----------------------------------------------------------------------------------

TEST(LogEngine, StartRegistersGatewayNineteenWithProtocolsOneThreeAndFour) {
    // The core service id ends in 3 on purpose: the source id expected below is 0x00050000, so the
    // low 16 bits of the id must be replaced by the slot and not carried over.
    TestEngine t(0x00050003);
    EXPECT_EQ(t.engine->gatewayId.load(), -1);
    // The built-in log engine subscriber, slot 0 under the core service's part.
    EXPECT_EQ(getLogEngineSourceId(t.engine), 0x00050000);
    // Starting calls the link's addGateway, which copies the gateway record into t.core and
    // answers 7. Before that the engine's gateway id is -1.
    ASSERT_EQ(startORVALogEngine(t.engine), 0);
    EXPECT_EQ(t.core.gatewayKind, 19);
    EXPECT_EQ(t.core.gatewayProtocol, 9);
    EXPECT_EQ(t.core.gatewayName, "Log Engine");
    EXPECT_TRUE(t.core.phySet);
    EXPECT_EQ(t.core.acceptedProtocols, (Bytes{1, 3, 4}));
    EXPECT_EQ(t.engine->gatewayId.load(), 7);
    // Engine and general service hold separate copies of the gateway id, and both must take the
    // value the link returned.
    EXPECT_EQ(t.service->gatewayId.load(), 7);
    EXPECT_EQ(startORVALogGenerator(&t.engine->generator), 0);  // already running
    db_setLogEngineIdentifierTable(nullptr, nullptr);
}

// The refusal value depends on the result type: -1 for a status, INT_MAX for an id and a null
// pointer for an object. INT_MAX is needed for ids because the registration calls use it as "no
// id".
TEST(LogEngine, NullArgumentsAreRefused) {
    EXPECT_EQ(initORVALogEngine(nullptr, nullptr), -1);
    EXPECT_EQ(getEngineGeneralService(nullptr), nullptr);
    EXPECT_EQ(getLogEngineSourceId(nullptr), INT_MAX);
    EXPECT_EQ(startORVALogEngine(nullptr), -1);
    EXPECT_EQ(makeLogEngineCoreServiceLink(nullptr), nullptr);
}

// ---- registry --------------------------------------------------------------------------------

TEST(LogRegistry, RegistrationKeepsItsIdAndSourceCodesZeroThreeFourNeverExpire) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    struct Case {
        int32_t sourceCode;
        int32_t ttl;
    } cases[] = {{0, INT_MAX}, {3, INT_MAX}, {4, INT_MAX}, {7, 15}, {9, 15}};
    // A new agent number per case gives a new address. With a repeated address the registry would
    // return the earlier subscriber's id, as the second registration in the loop shows.
    uint32_t agent = 0x03000010;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceCode);
        const AddressBlock a = clientAddress(agent++);
        // The first word is the length of the registration data in bytes, itself included: 8
        // covers the length and the source code.
        const int32_t data[2] = {8, c.sourceCode};
        const int32_t id = registerLogSubscriber(r, INT_MAX, &a, data);
        ASSERT_NE(id, INT_MAX);
        // The upper half of an id is the core service's part, 0x0005 here; the lower half tells
        // subscribers of that part from each other.
        EXPECT_EQ(id & 0xFFFF0000, 0x00050000);
        // With a null address the lookup goes by id alone. Elsewhere INT_MAX as the id makes it go
        // by address.
        EXPECT_EQ(findLogSubscriber(nullptr, id, r)->ttl, c.ttl);
        EXPECT_EQ(registerLogSubscriber(r, INT_MAX, &a, data), id);  // the same address again
        // Presenting the id together with the address it belongs to is a renewal and gives the
        // same id back.
        EXPECT_EQ(registerLogSubscriber(r, id, &a, data), id);
    }
}

TEST(LogRegistry, NobodyRegistersUnderAnothersIdAndTheRegistryHoldsSixtyFour) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    const int32_t data[2] = {8, 7};
    const AddressBlock a = clientAddress(0x03000001), b = clientAddress(0x03000002);
    const int32_t id = registerLogSubscriber(r, INT_MAX, &a, data);
    ASSERT_NE(id, INT_MAX);
    // The id exists but belongs to address a, so b is refused, and the next check makes sure the
    // row was not rewritten with b's address on the way.
    EXPECT_EQ(registerLogSubscriber(r, id, &b, data), INT_MAX);
    EXPECT_TRUE(logAddressEqual(findLogSubscriber(nullptr, id, r)->address, a));
    // A length of 4 ends before the source code, so the data is refused even though the array
    // holds a second word.
    const int32_t tooShort[2] = {4, 7};
    EXPECT_EQ(registerLogSubscriber(r, INT_MAX, &b, tooShort), INT_MAX);
    // 4 built-in + 1 so far; 59 more fill the registry, the next is refused.
    EXPECT_EQ(countLogSubscribers(r), 5);
    for (uint32_t i = 0; i < 59; ++i) {
        // The agents start at 0x03100000, apart from a and b, so that each round takes a fresh
        // slot: 5 + 59 = 64.
        const AddressBlock c = clientAddress(0x03100000 + i);
        ASSERT_NE(registerLogSubscriber(r, INT_MAX, &c, data), INT_MAX) << i;
    }
    const AddressBlock last = clientAddress(0x03200000);
    EXPECT_EQ(registerLogSubscriber(r, INT_MAX, &last, data), INT_MAX);
    EXPECT_EQ(countLogSubscribers(r), 64);
}

TEST(LogRegistry, AgeingRemovesAfterFifteenRoundsAndFromEveryPatient) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    const int32_t data[2] = {8, 7};
    const AddressBlock a = clientAddress(0x03000001);
    const int32_t id = registerLogSubscriber(r, INT_MAX, &a, data);
    // A class subscription stores the id together with the address, and it is held per patient,
    // apart from the subscriber's own row. Expiry therefore has to clean both places, which the
    // two patients here check.
    const LogClassSubscriber entry{id, a};
    ASSERT_EQ(subscribeLogPatientClass(r, &entry, 11, 112), 0);
    ASSERT_EQ(subscribeLogPatientClass(r, &entry, 12, 2), 0);
    // The time to live starts at 15 and drops by one a round, so 14 rounds leave 1 and the
    // subscriber is still there.
    for (int round = 1; round <= 14; ++round) ASSERT_EQ(ageLogSubscribers(r), 0);
    ASSERT_NE(findLogSubscriber(nullptr, id, r), nullptr);
    EXPECT_EQ(findLogSubscriber(nullptr, id, r)->ttl, 1);
    // A renewal starts the count again.
    EXPECT_EQ(registerLogSubscriber(r, id, &a, data), id);
    // Without the reset by the renewal the count would stand at 1 and the first of these rounds
    // would remove the subscriber. With it, 14 more rounds are survived and the one after them
    // removes it.
    for (int round = 1; round <= 14; ++round) ageLogSubscribers(r);
    ASSERT_NE(findLogSubscriber(nullptr, id, r), nullptr);
    ageLogSubscribers(r);
    EXPECT_EQ(findLogSubscriber(nullptr, id, r), nullptr);
    EXPECT_TRUE(findLogClassSubscribers(r, 11, 112).empty());
    EXPECT_TRUE(findLogClassSubscribers(r, 12, 2).empty());
    EXPECT_EQ(countLogSubscribers(r), 4);  // the built-in ones stay
}

// A new patient under a stopped patient's id: the id's followers (the ended life's) are kept for
// that life's open scenarios, an earlier life's scenario keeps its own followers, and an
// unregistered follower or a closed scenario leaves nothing behind.
TEST(LogRegistry, AnEndedLifesFollowersAreKeptForItsScenariosOnly) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    const int32_t data[2] = {8, 7};
    const AddressBlock a = clientAddress(0x03000001), b = clientAddress(0x03000002);
    const int32_t idA = registerLogSubscriber(r, INT_MAX, &a, data), idB = registerLogSubscriber(r, INT_MAX, &b, data);
    const LogClassSubscriber entryA{idA, a}, entryB{idB, b};
    // Flattens the class rows kept for one scenario reference into a list of ids. A missing entry
    // and an entry with empty rows both give an empty list, so the last check of the test counts
    // the key itself.
    auto keptFor = [r](int32_t ref) {
        std::vector<int32_t> ids;
        auto it = r->endedLifeClasses.find(ref);
        if (it != r->endedLifeClasses.end())
            for (const auto& row : it->second)
                for (const LogClassSubscriber& e : row) ids.push_back(e.id);
        return ids;
    };
    ASSERT_EQ(subscribeLogPatientClass(r, &entryA, 11, 32), 0);
    // Moves the followers of patient 11 away from the id and keeps them under both scenario
    // references, so the id starts with no followers for its next patient.
    ASSERT_EQ(setAsideLogPatientSubscriptions(r, 11, {0x100, 0x200}), 0);
    EXPECT_TRUE(findLogClassSubscribers(r, 11, 32).empty());  // the id is the new patient's
    EXPECT_EQ(keptFor(0x100), std::vector<int32_t>{idA});
    EXPECT_EQ(keptFor(0x200), std::vector<int32_t>{idA});
    // The next life's follower, its life ended while 0x100 still owes its end.
    ASSERT_EQ(subscribeLogPatientClass(r, &entryB, 11, 32), 0);
    // 0x100 already has followers from the earlier life and must keep A alone; 0x300 is new and
    // receives B. Overwriting or merging on the second call would send the old scenario's end to
    // the wrong client.
    ASSERT_EQ(setAsideLogPatientSubscriptions(r, 11, {0x100, 0x300}), 0);
    EXPECT_EQ(keptFor(0x100), std::vector<int32_t>{idA});
    EXPECT_EQ(keptFor(0x300), std::vector<int32_t>{idB});
    // Removing a subscriber has to reach the set-aside lists too, or an ended life's scenario
    // would go on naming a client that is no longer registered.
    EXPECT_EQ(removeLogSubscriber(r, idA, &a), 0);
    EXPECT_TRUE(keptFor(0x100).empty());
    EXPECT_TRUE(keptFor(0x200).empty());
    EXPECT_EQ(dropLogScenarioEndSubscriptions(r, 0x300), 0);
    EXPECT_EQ(r->endedLifeClasses.count(0x300), 0u);
}

TEST(LogRegistry, ClassOneTwentySevenSubscribesAllSevenOnce) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    // Nothing is registered in this test: subscribing to a class takes the entry as given and does
    // not look up its id.
    const LogClassSubscriber entry{5, clientAddress(0x03000001)};
    ASSERT_EQ(subscribeLogPatientClass(r, &entry, 11, 127), 0);
    // Repeating the request for 127, or asking for one class that it already covered, must not add
    // a second entry, since a duplicate would make the client a target twice.
    ASSERT_EQ(subscribeLogPatientClass(r, &entry, 11, 127), 0);
    ASSERT_EQ(subscribeLogPatientClass(r, &entry, 11, 3), 0);
    for (uint8_t c : LOG_CLASSES) EXPECT_EQ(findLogClassSubscribers(r, 11, c).size(), 1u) << int(c);
    // 5 is not one of the log classes and is refused, whereas removing from a patient without an
    // entry counts as success.
    EXPECT_EQ(subscribeLogPatientClass(r, &entry, 11, 5), -1);
    EXPECT_EQ(unsubscribeLogPatientClass(r, &entry, 11, 3), 0);
    EXPECT_TRUE(findLogClassSubscribers(r, 11, 3).empty());
    EXPECT_EQ(unsubscribeLogPatientClass(r, &entry, 99, 3), 0);  // no entry for the patient
}

// ---- publication -----------------------------------------------------------------------------

TEST(LogPublication, NobodySubscribedSendsNothing) {
    TestEngine t;
    const Bytes message = {9, 112, 0xFF, 0x7F};
    // Without subscribers publishing still succeeds, and the link's deliver is not called at all,
    // not even with an empty target list.
    EXPECT_EQ(publishLogMessage(t.service, 11, 112, message.data(), 4), 0);
    EXPECT_TRUE(t.core.deliveries.empty());
}

TEST(LogPublication, UnreachableSubscribersAreRemovedFromEveryPatient) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    const int32_t data[2] = {8, 7};
    const AddressBlock a = clientAddress(0x03000001), b = clientAddress(0x03000002), c = clientAddress(0x03000003);
    for (const AddressBlock* x : {&a, &b, &c}) {
        const LogClassSubscriber e{registerLogSubscriber(r, INT_MAX, x, data), *x};
        subscribeLogPatientClass(r, &e, 11, 127);
        subscribeLogPatientClass(r, &e, 12, 2);
    }
    // The overall result says failure, and the list says why for each address. A last value of 2
    // gets a and b removed; c has 1 and stays. Publishing itself still returns 0.
    t.core.deliverResult = -1;
    t.core.failures = {{a, 0, 2}, {b, 0, 2}, {c, 0, 1}};
    const Bytes message = {9, 2, 0xFF, 0x7F};
    EXPECT_EQ(publishLogMessage(t.service, 11, 2, message.data(), 4), 0);
    ASSERT_EQ(t.core.deliveries.size(), 1u);
    EXPECT_EQ(t.core.deliveries[0].targets.size(), 3u);
    // The message was for patient 11, but an unreachable client is dropped from patient 12 as well
    // and, below, from the registry.
    for (int32_t patient : {11, 12}) {
        const auto left = findLogClassSubscribers(r, patient, 2);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(logAddressEqual(left[0].address, c));
    }
    EXPECT_EQ(findLogSubscriber(&a, INT_MAX, r), nullptr);
    EXPECT_EQ(findLogSubscriber(&b, INT_MAX, r), nullptr);
    EXPECT_NE(findLogSubscriber(&c, INT_MAX, r), nullptr);
}

// ---- generator -------------------------------------------------------------------------------

struct GeneratedText {
    // The record points into this object: its source to the block, the descriptor to the record
    // and word 2 to the text. A copy would keep pointing at the original, so the tests build one
    // and use it in place.
    std::vector<int32_t> block;
    LogRecord record{};
    LogRecordDescriptor d{};
    char text[8] = "hello";
    // Reserves at least 8 bytes so that writing block[1] stays inside even for a declared length
    // of 4. For 10003 it gives 10003 / 4 + 1 = 2501 words, or 10004 bytes, enough for the odd
    // length.
    explicit GeneratedText(int32_t length) : block(size_t(std::max(length, 8)) / 4 + 1, 0) {
        block[0] = length;
        block[1] = 7;
        record.source = block.data();
        record.refA = 11;
        d.record = &record;
        d.w(1) = LogWord::ofInt(5);
        d.w(2) = LogWord::ofText(text);
    }
};

TEST(LogGenerator, DataBlockLimitAndRecordsWithoutEncoder) {
    TestEngine t;
    const LogClassSubscriber entry{0, clientAddress(0x03000001)};
    subscribeLogPatientClass(t.registry(), &entry, 11, 127);
    ORVALogGenerator* g = getLogEngineGenerator(t.engine);
    const LogHeader header{INT_MAX, clientAddress(0x03000009)};
    struct Case {
        int32_t length;
        // The top byte of the code is the class and the rest the message number: 0x0200000E is
        // class 2 code 14, 0x70000001 is class 112 code 1 and 0x60000001 is class 96.
        int32_t code;
        int result;
        size_t published;
    } cases[] = {
        {10003, 0x0200000E, 0, 0},  // the largest data block (class 2 has no code 14: not published)
        {10004, 0x0200000E, -1, 0},
        {4, 0x70000001, -1, 0},
        {8, 0x70000001, 0, 1},
        {10003, 0x70000001, -1, 0},  // stored, but its message does not fit 10004 bytes
        {8, 0x60000001, -1, 0},      // class 96 names no patient
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        t.core.deliveries.clear();
        GeneratedText r(c.length);
        EXPECT_EQ(generateLogRecord(g, &header, c.code, &r.d), c.result);
        EXPECT_EQ(t.core.deliveries.size(), c.published);
    }
}

TEST(LogGenerator, SourceByRegistrationDataOrNotAtAll) {
    TestEngine t;
    const LogClassSubscriber entry{0, clientAddress(0x03000001)};
    subscribeLogPatientClass(t.registry(), &entry, 11, 127);
    ORVALogGenerator* g = getLogEngineGenerator(t.engine);
    GeneratedText r(8);
    r.record.source = nullptr;
    const LogHeader unknown{INT_MAX, clientAddress(0x03000009)};
    // The record brings no source and the header has neither an id nor a registered address, so
    // there is nothing to take the source from and the record is refused.
    EXPECT_EQ(generateLogRecord(g, &unknown, 0x70000001, &r.d), -1);
    EXPECT_TRUE(t.core.deliveries.empty());
    r.record.source = nullptr;
    // The id alone is enough here: the address is zeroed, and the source comes from the data the
    // engine's built-in subscriber was registered with.
    const LogHeader engine{getLogEngineSourceId(t.engine), AddressBlock{}};
    EXPECT_EQ(generateLogRecord(g, &engine, 0x70000001, &r.d), 0);
    ASSERT_EQ(t.core.deliveries.size(), 1u);
    // The published record carries the engine's registration data {8, 9} in network order.
    const Bytes& m = t.core.deliveries[0].message;
    ASSERT_GE(m.size(), 20u);
    // The data block follows the 12 header bytes and is 8 bytes long, hence the minimum size of 20
    // checked first.
    EXPECT_EQ(slice(m.data(), 12, 8), words({8, 9}));
    EXPECT_EQ(m[0], 9);
    EXPECT_EQ(m[1], 112);
}

TEST(LogGenerator, PatientTimeZeroDropsTheListedCodes) {
    TestEngine t;
    const LogClassSubscriber entry{0, clientAddress(0x03000001)};
    subscribeLogPatientClass(t.registry(), &entry, 11, 127);
    ORVALogGenerator* g = getLogEngineGenerator(t.engine);
    const LogHeader header{INT_MAX, AddressBlock{}};
    // Static storage lets the lambda below read the value without a capture. It is assigned
    // separately because a static initialiser would run once and leave 0.5 behind for a repeated
    // run in the same process.
    static float patientTime;
    patientTime = 0.0f;
    t.engine->patientTimes = [](ORVALogEngine*, int32_t, float* s, float* p) {
        *s = 1.0f;
        *p = patientTime;
        return 0;
    };
    GeneratedText r(8);
    r.d.w(1) = LogWord::ofInt(1);
    r.d.w(2) = LogWord::ofFloat(2.0f);
    // Dropping the record is a regular outcome, so the result is 0. Only the delivery list shows
    // that nothing went out.
    EXPECT_EQ(generateLogRecord(g, &header, 0x02000001, &r.d), 0);
    EXPECT_TRUE(t.core.deliveries.empty());
    patientTime = 0.5f;
    // Puts the block back as the source, so that the second call differs from the first in nothing
    // but the patient time.
    r.record.source = r.block.data();
    EXPECT_EQ(generateLogRecord(g, &header, 0x02000001, &r.d), 0);
    EXPECT_EQ(t.core.deliveries.size(), 1u);
}

// ---- log-protocol actions --------------------------------------------------------------------

TEST(LogActions, RegisterAnswersWithTheIdAndAgainWithTheSame) {
    TestEngine t;
    const AddressBlock client = clientAddress(0x03000021);
    ASSERT_EQ(dispatch(t, registerRequest(client, INT_MAX, 4)), 0);
    const Bytes reply = t.sent();
    ASSERT_FALSE(reply.empty());
    const int32_t id = lastWord(reply);
    EXPECT_EQ(id & 0xFFFF0000, 0x00050000);
    EXPECT_NE(findLogSubscriber(nullptr, id, t.registry()), nullptr);
    // The reply goes back to the client: its address in the envelope is the request's, swapped.
    AddressBlock to{};
    NestedTree tree;
    // Converts a copy of the envelope, because the conversion to host order works in place and the
    // reply is read as it was sent.
    Bytes header(reply.begin(), reply.begin() + 32);
    xServiceHeaderToHost(header.data(), 0);
    ASSERT_EQ(getXServiceMessageAddress(&tree.top, header.data(), &to), 0);
    EXPECT_TRUE(logAddressEqual(to, replyForm(client)));
    EXPECT_FALSE(logAddressEqual(to, client));
    ASSERT_EQ(dispatch(t, registerRequest(client, INT_MAX, 4)), 0);
    EXPECT_EQ(lastWord(t.sent()), id);
}

TEST(LogActions, SubscribeAnswersWithTheAcceptedClasses) {
    TestEngine t;
    const AddressBlock client = clientAddress(0x03000021);
    ASSERT_EQ(dispatch(t, registerRequest(client, INT_MAX, 7)), 0);
    const int32_t id = lastWord(t.sent());
    struct Case {
        // The count the request claims is separate from the bytes it carries, so that INT_MAX can
        // be sent with no list at all, which subscribes to all classes and is echoed in the reply.
        uint32_t n;
        Bytes classes;
        int result;
        Bytes replyTail;
    } cases[] = {
        {2, {2, 16}, 0, words({2}) + Bytes{2, 16}},
        {2, {2, 5}, 0, words({1}) + Bytes{2}},
        {1, {5}, -1, {}},  // nothing accepted: no reply
        {uint32_t(INT_MAX), {}, 0, words({0x7FFFFFFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // An unknown class in a list is skipped, not fatal: {2, 5} is answered with a count of 1
        // and class 2. The request fails when nothing is left, as with {5}.
        EXPECT_EQ(dispatch(t, classListRequest(client, 3, id, 11, c.n, c.classes)), c.result);
        const Bytes reply = t.sent();
        if (c.replyTail.empty()) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        // Guards the subtraction below, which would step before the start of a reply shorter than
        // the expected tail.
        ASSERT_GE(reply.size(), c.replyTail.size());
        EXPECT_EQ(Bytes(reply.end() - long(c.replyTail.size()), reply.end()), c.replyTail);
    }
    // Classes 2 and 16 were subscribed by the first cases and again by the INT_MAX request, yet
    // have one entry apiece.
    for (uint8_t cls : LOG_CLASSES) EXPECT_EQ(findLogClassSubscribers(t.registry(), 11, cls).size(), 1u) << int(cls);
    // Unsubscribe: an empty list changes nothing, class 2 leaves only class 2.
    EXPECT_EQ(dispatch(t, classListRequest(client, 4, id, 11, 0, {})), 0);
    EXPECT_EQ(dispatch(t, classListRequest(client, 4, id, 11, 1, {2})), 0);
    EXPECT_TRUE(findLogClassSubscribers(t.registry(), 11, 2).empty());
    EXPECT_EQ(findLogClassSubscribers(t.registry(), 11, 16).size(), 1u);
    EXPECT_TRUE(t.sent().empty());
}

TEST(LogActions, NoClientActsForAnothersSubscription) {
    TestEngine t;
    const AddressBlock owner = clientAddress(0x03000021), other = clientAddress(0x03000022);
    ASSERT_EQ(dispatch(t, registerRequest(owner, INT_MAX, 7)), 0);
    const int32_t id = lastWord(t.sent());
    // Knowing the id is not enough: the sender's address must be the one it was registered with.
    // Refusals send no reply and leave the owner's registration as it was.
    EXPECT_EQ(dispatch(t, unregisterRequest(other, id)), -1);
    EXPECT_EQ(dispatch(t, classListRequest(other, 3, id, 11, 1, {112})), -1);
    EXPECT_EQ(dispatch(t, classListRequest(other, 4, id, 11, 1, {112})), -1);
    EXPECT_TRUE(t.sent().empty());
    EXPECT_NE(findLogSubscriber(nullptr, id, t.registry()), nullptr);
    EXPECT_TRUE(findLogClassSubscribers(t.registry(), 11, 112).empty());
    // Unregister with INT_MAX from another address finds nothing; from the owner's it works.
    EXPECT_EQ(dispatch(t, unregisterRequest(other, INT_MAX)), -1);
    EXPECT_NE(findLogSubscriber(nullptr, id, t.registry()), nullptr);
    EXPECT_EQ(dispatch(t, unregisterRequest(owner, INT_MAX)), 0);
    EXPECT_EQ(findLogSubscriber(nullptr, id, t.registry()), nullptr);
}

}  // namespace

namespace {

// A class-3 code-2 record of SampleRecord (patientRef 0x10005) with the given name, as the
// stand-alone top-level message (conversion type 0).
Bytes textRecordMessage(const std::string& name) {
    SampleRecord s;
    s.code(3, 2);
    static char first[] = "first";
    static char second[] = "O'second";
    s.w(1) = LogWord::ofFloat(1.5f);
    s.w(2) = LogWord::ofInt(2);
    // The word holds a pointer into the caller's string, which is valid because the record is
    // encoded before this function returns.
    s.w(3) = LogWord::ofText(name.c_str());
    s.w(4) = LogWord::ofInt(4);
    s.w(5) = LogWord::ofInt(5);
    s.w(6) = LogWord::ofText(first);
    // This 8 equals the character count of the second text, as the 5 two words earlier equals that
    // of the first. Change the texts and their counts together.
    s.w(7) = LogWord::ofInt(8);
    s.w(8) = LogWord::ofText(second);
    Bytes buffer(LOG_MESSAGE_BUFFER_SIZE);
    int32_t type = 0;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t n = encodeLogClass3Msg2(nullptr, &type, &s.descriptor, buffer.data(), &capacity);
    // An empty result reports the failed encoding. The callers assert on it, or pass it on as
    // another empty message.
    if (n <= 0) return {};
    buffer.resize(size_t(n));
    return buffer;
}

// That record relayed in a 112/2 message from `from`: its key and payload travel as they are.
Bytes relayMessage(const AddressBlock& from, const Bytes& record) {
    // The part to cut off is the header, the 8-byte data block and the stamp, 12 + 8 + 16 = 36
    // bytes. What remains starts with the record's key.
    const size_t frame = LOG_HEADER_SIZE + 8 + LOG_RECORD_STAMP_SIZE;
    if (record.size() <= frame) return {};
    const Bytes relayed(record.begin() + long(frame), record.end());
    return clientMessage(from, [&](ProtocolAgentNode* log, uint8_t* b, int32_t* cap) {
        SampleRecord s;
        s.code(112, 2);
        // The length goes in front of the relayed bytes as a word of its own; the engine must
        // check it against the real end of the message.
        s.w(1) = LogWord::ofInt(int32_t(relayed.size()));
        s.w(2) = LogWord::ofText(reinterpret_cast<const char*>(relayed.data()));
        int32_t type = 0;
        return encodeLogClass112Msg2(log, &type, &s.descriptor, b, cap);
    });
}

TEST(LogActions, RelayedTextIsGeneratedAndADirectOneIsNot) {
    TestEngine t;
    const LogClassSubscriber entry{0, clientAddress(0x03000001)};
    subscribeLogPatientClass(t.registry(), &entry, 0x10005, 127);
    const AddressBlock from = clientAddress(0x03000041);
    struct Case {
        const char* what;
        // The name limit counts the terminating zero: 126 characters make 127 bytes and pass, 127
        // characters make 128 and are refused.
        Bytes message;
        int result;
        size_t published;
    } cases[] = {
        {"relayed", relayMessage(from, textRecordMessage("HR")), 0, 1},
        {"relayed, name of 127 bytes", relayMessage(from, textRecordMessage(std::string(126, 'N'))), 0, 1},
        {"relayed, name of 128 bytes", relayMessage(from, textRecordMessage(std::string(127, 'N'))), -1, 0},
        {"direct", clientMessage(from, [](ProtocolAgentNode* log, uint8_t* b, int32_t* cap) {
             const Bytes r = textRecordMessage("HR");
             // Drops the stand-alone header and lets wrapLogMessage write a new one. The same
             // record thus arrives as a plain class text message, which the engine refuses because
             // it was not relayed.
             std::memcpy(b, r.data() + LOG_HEADER_SIZE, r.size() - LOG_HEADER_SIZE);
             return wrapLogMessage(log, LOG_CLASS_TEXT, 2, b, int32_t(r.size() - LOG_HEADER_SIZE), cap, 0);
         }), -1, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.core.deliveries.clear();
        ASSERT_FALSE(c.message.empty());
        EXPECT_EQ(dispatch(t, c.message), c.result);
        ASSERT_EQ(t.core.deliveries.size(), c.published);
        if (c.published == 0) continue;
        const Bytes& m = t.core.deliveries[0].message;
        EXPECT_EQ(m[1], LOG_CLASS_TEXT);
        // The key behind the data block and stamp: 0x3000002 for patient 0x10005.
        EXPECT_EQ(slice(m.data(), 12 + 8 + 16, 8), words({0x3000002, 0x10005}));
    }
}

TEST(LogActions, RelayedBlockBeyondTheMessageIsRefused) {
    TestEngine t;
    const LogClassSubscriber entry{0, clientAddress(0x03000001)};
    subscribeLogPatientClass(t.registry(), &entry, 0x10005, 127);
    Bytes message = relayMessage(clientAddress(0x03000041), textRecordMessage("HR"));
    ASSERT_FALSE(message.empty());
    // The block length is the word before the relayed bytes: name one byte more than there is.
    const Bytes record = textRecordMessage("HR");
    const size_t relayed = record.size() - (LOG_HEADER_SIZE + 8 + LOG_RECORD_STAMP_SIZE);
    // The relayed bytes close the message, so the length word starts 4 bytes before them. Encoding
    // the same name again gives the same size, which is how the position is found.
    const size_t at = message.size() - relayed - 4;
    const Bytes grown = word(uint32_t(relayed + 1));
    std::copy(grown.begin(), grown.end(), message.begin() + long(at));
    EXPECT_EQ(dispatch(t, message), -1);
    EXPECT_TRUE(t.core.deliveries.empty());
}

}  // namespace

namespace {

TEST(LogLists, TheGatewaysPatientRecordsBecomeTheEnginesEntries) {
    struct Case {
        int32_t id, profileId, profileRef;
        const char* name;
        // The part is the upper half of the id and the low reference the lower half of the profile
        // reference: 0x00050102 gives 0x0102, and INT_MAX gives 0xFFFF. The last case has the sign
        // bit set, which must survive the masking.
        int32_t part, referenceLow;
    };
    const Case cases[] = {
        {0x00010000, 6, 6, "Resting Adult", 0x00010000, 6},
        {0x00050002, 0x0102, 0x00050102, "Ben", 0x00050000, 0x0102},
        {0x00010001, 0xFFFF, INT_MAX, "OrvaMan", 0x00010000, 0xFFFF},  // no stored profile
        {static_cast<int32_t>(0xFFFF0003u), 0, 0, "", static_cast<int32_t>(0xFFFF0000u), 0},
    };
    for (const Case& c : cases) {
        PatientListRecord r{};
        r.id = c.id;
        r.profileId = c.profileId;
        r.profileRef = c.profileRef;
        // Copies at most one byte less than the field; the record was zeroed, so the name ends
        // inside it.
        std::strncpy(r.name, c.name, sizeof r.name - 1);
        r.state = 5;
        const LEGSPatientEntry e = legsEntryFromPatientRecord(r);
        EXPECT_EQ(e.coreServicePart, c.part) << c.name;
        EXPECT_EQ(e.patientId, c.id) << c.name;
        EXPECT_EQ(e.reference, c.profileRef) << c.name;
        EXPECT_EQ(e.referenceLow, c.referenceLow) << c.name;
        EXPECT_STREQ(e.name, c.name);
    }
    // A name that fills its field without an end is cut inside it.
    PatientListRecord full{};
    std::memset(full.name, 'x', sizeof full.name);
    const LEGSPatientEntry e = legsEntryFromPatientRecord(full);
    // The field was filled to its last byte, so reading it as a plain C string would run on into
    // the fields behind it. The entry's name must stop one short of its own size.
    EXPECT_EQ(std::strlen(e.name), sizeof e.name - 1);
}

TEST(LogLists, PatientListIsRefreshedFromTheCoreServiceAndScenariosAreKeptByReference) {
    TestEngine t;
    auto patient = [](int32_t id, int32_t reference, const char* name) {
        LEGSPatientEntry e{};
        // Masks as unsigned so that an id with the top bit set keeps its upper half, the same rule
        // the conversion test above expects.
        e.coreServicePart = int32_t(uint32_t(id) & 0xFFFF0000u);
        e.patientId = id;
        e.referenceLow = reference & 0xFFFF;
        e.reference = reference;
        std::strncpy(e.name, name, sizeof e.name - 1);
        return e;
    };
    t.core.patients = {patient(0x00050001, 0x00050101, "Anna"), patient(0x00050002, 0x00050102, "Ben")};
    // The result is the number of patients listed by this refresh, not the number known: the
    // second refresh returns 1 while both patients can still be looked up.
    EXPECT_EQ(refreshLEGSPatientList(t.service), 2);
    EXPECT_EQ(getLEGSPatientLogRef(t.service, 0x00050001), 0x00050101);
    EXPECT_EQ(getLEGSPatientLogRef(t.service, 0x00050002), 0x00050102);
    EXPECT_EQ(getLEGSPatientLogRef(t.service, 0x00060001), INT_MAX);  // another core service's part
    // A refresh replaces what it lists and keeps the rest.
    t.core.patients = {patient(0x00050001, 0x00050202, "Anna")};
    EXPECT_EQ(refreshLEGSPatientList(t.service), 1);
    EXPECT_EQ(getLEGSPatientLogRef(t.service, 0x00050001), 0x00050202);
    EXPECT_EQ(getLEGSPatientLogRef(t.service, 0x00050002), 0x00050102);
    t.core.patientsResult = -1;
    EXPECT_EQ(refreshLEGSPatientList(t.service), -1);
    EXPECT_EQ(removeLEGSPatientInfo(t.service, 0x00050001), 0);
    EXPECT_EQ(getLEGSPatientLogRef(t.service, 0x00050001), INT_MAX);

    // The scenario is stored under its reference 0x00050300, which leads to the patient reference
    // 0x00050101 and the scenario id 42.
    const LEGSScenarioInfo scenario{0, 0x00050000, 0x00050000, 0x00050300, 0x00050101, 42};
    ASSERT_EQ(addLEGSScenarioInfo(t.service, &scenario), 0);
    EXPECT_EQ(getLEGSScenarioPatientRef(t.service, 0x00050300), 0x00050101);
    EXPECT_EQ(getLEGSScenarioId(t.service, 0x00050300), 42);
    EXPECT_EQ(getLEGSScenarioId(t.service, 0x00050400), INT_MAX);
    EXPECT_EQ(removeLEGSScenarioInfo(t.service, 0x00050300), 0);
    EXPECT_EQ(getLEGSScenarioId(t.service, 0x00050300), INT_MAX);
    // A second removal finds nothing and returns -1, unlike unsubscribing from an unknown patient,
    // which succeeds.
    EXPECT_EQ(removeLEGSScenarioInfo(t.service, 0x00050300), -1);
}

}  // namespace
