/*
 * Drives the core service through its plain functions with Google Test: gateways, plug-ins, event
 * distribution, engine agents and the ownership of its parts. A fixture creates a service, fills
 * its neighbour table with fake functions and initialises it; a test then calls the service and
 * reads what the fakes wrote into a shared World. The fakes reach that World through a global
 * pointer, which has to be set before the service is initialised and must stay set until it is
 * released. Two tests run a gateway's receive thread, so what crosses threads is atomic or locked,
 * and the channel is deleted after that thread has been joined. Helpers for plug-in starts and
 * failure causes use globals of their own, which a test sets before the start and clears
 * afterwards.
 */
#include "ORVACoreService.h"
#include "ORVACSCompService.h"
#include "ORVADataXBar.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "LogCapture.h"
#include "ORVAPhyChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The test's stand-in for the core data manager's general service.
struct ORVACoreDataGeneralService {
    // Taken from word 0 of the init record by fakeCreate and handed back by fakeGetId, so the
    // 0x00050000 of the fixture's SetUp is what coreServiceGetId is expected to return.
    int32_t id = 0;
    std::string name;
    int started = 0;
    int registerResult = 0;  // what registerService hands back (below 0: refused)
    // Kinds that were accepted: fakeRegisterService returns before the push when it refuses, so a
    // refused registration leaves no entry.
    std::vector<int32_t> registered;
    std::vector<int32_t> unregistered;
};

namespace {

using Bytes = std::vector<uint8_t>;

// One delivery as fakeRelay saw it. The message is held as a copy because the fake overwrites the
// caller's buffer straight afterwards; subscriber is the first address of the list and stays zero
// when the list is empty.
struct Relay {
    int count = 0;
    AddressBlock subscriber{};
    Bytes message;
};

// What the fakes and the test body share. The message counters are atomic because fakeDispatch
// runs on a gateway's receive thread while the test polls them. The relays vector has no such
// protection, so it suits deliveries made on the test's own thread, as the event handler tests
// make them.
struct World {
    ORVACoreDataGeneralService gs;
    std::vector<Relay> relays;
    std::atomic<int> engineMessages{0};
    std::atomic<int> generalMessages{0};
    Bytes lastEngineMessage;
    std::mutex lock;
    // When set, a dispatch waits for its gateway's stop and then looks a gateway up, as the core
    // data manager's dispatch of an engine's message does.
    CoreServiceGateway* lookUpAtStopOf = nullptr;
    // Needed by lookUpAtStop for the table's lock, so it has to be set together with
    // lookUpAtStopOf.
    ORVACoreService* cs = nullptr;
    // Tells the test thread that a dispatch is in progress, so that the release starts while the
    // receive thread is busy and not before.
    std::atomic<bool> dispatching{false};
    std::atomic<int> lookUps{0};
    std::atomic<bool> tableHeldAtStop{false};
};
// Null outside the span from SetUp to the end of TearDown. The fakes dereference it unchecked, so
// they must not be called outside that span.
World* g_world = nullptr;

// Hands out the World's own object instead of a new one: fakeDestroy then has nothing to free, and
// a test can still read gs after the service is released. A second service made within one test
// shares the same object.
ORVACoreDataGeneralService* fakeCreate(ORVACoreService*, const CoreServiceInitRecord* r) {
    g_world->gs.id = r->word[0];
    return &g_world->gs;
}
int fakeDestroy(ORVACoreDataGeneralService*) { return 0; }
int fakeStart(ORVACoreDataGeneralService* gs) {
    ++gs->started;
    return 0;
}
int fakeSetName(ORVACoreDataGeneralService* gs, const char* name) {
    gs->name = name;
    return 0;
}
int32_t fakeGetId(ORVACoreDataGeneralService* gs) { return gs->id; }
// A result of 0 or more counts as accepted. The tests use both 16 and 0 and expect an address
// built from the gateway's kind either way, so the address does not depend on this number.
int fakeRegisterService(ORVACoreDataGeneralService* gs, int32_t kind, ORVAService*) {
    if (gs->registerResult < 0) return -1;
    gs->registered.push_back(kind);
    return gs->registerResult;
}
int fakeUnregister(ORVACoreDataGeneralService* gs, int32_t id) {
    gs->unregistered.push_back(id);
    return 0;
}
// Records the delivery and then scribbles over the message, as an answering handler would.
int fakeRelay(ORVACoreService*, const CSRequestHeader*, XServiceMessage* m, int32_t count, const AddressBlock* list,
              void*) {
    Relay r;
    r.count = count;
    if (count > 0) r.subscriber = list[0];
    // Must come before the overwriting below, or the record would hold the scribble instead of the
    // delivered bytes.
    r.message.assign(m->message.data, m->message.data + m->message.length);
    g_world->relays.push_back(r);
    // This is what gives the restore tests their force: if the handler did not put the bytes and
    // the length back between two deliveries, the second Relay would hold 0xAB bytes and a length
    // of 2.
    std::memset(m->message.data, 0xAB, static_cast<size_t>(m->message.length));
    m->message.length = 2;
    return count;
}
// The look-up of a dispatch that runs while its gateway is being stopped. The table's lock is
// tried rather than taken, so a release that holds it while it joins this thread shows as a
// failure instead of hanging the test.
void lookUpAtStop(World* w) {
    using namespace std::chrono;
    // Raised before the wait, because the test thread holds back the release until it sees this,
    // and it is the release that brings running to 0. The other way round, both threads would sit
    // out their time limits.
    w->dispatching = true;
    // Bounds the wait: if running never drops to 0, the thread carries on after 30 seconds instead
    // of polling for good.
    const auto deadline = steady_clock::now() + seconds(30);
    while (w->lookUpAtStopOf->running.load() != 0 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    const auto lockDeadline = steady_clock::now() + seconds(10);
    while (!w->cs->tableLock.try_lock()) {
        if (steady_clock::now() >= lockDeadline) {
            // Leaves without the look-up, so a held lock shows twice in the test: this flag is set
            // and lookUps stays at 0.
            w->tableHeldAtStop = true;
            return;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    // Given back at once, since the look-up that follows takes the table's lock itself; the try
    // was just to learn whether the lock can be had.
    w->cs->tableLock.unlock();
    // Counts a look-up that found the gateway. The test expects 1, so the gateway must remain in
    // the table until its receive thread has finished.
    if (coreServiceFindGatewayByProtocol(w->cs, 9) != nullptr) ++w->lookUps;
}

int fakeDispatch(ORVACoreService*, XServiceMessage* m, int, bool forGeneralService) {
    // Runs ahead of the lock and the counters, so in the release test engineMessages reaches 1
    // after the look-up has ended, not while it is pending.
    if (g_world->lookUpAtStopOf != nullptr) lookUpAtStop(g_world);
    std::lock_guard<std::mutex> guard(g_world->lock);
    g_world->lastEngineMessage.assign(m->message.data, m->message.data + m->message.length);
    // The conditional yields one of the two atomics itself, not a copy, so the increment lands in
    // the World. It follows the copy of the message, so a count of 1 means the bytes are stored.
    ++(forGeneralService ? g_world->generalMessages : g_world->engineMessages);
    return 0;
}

// Google Test builds a new fixture object for each test, so each starts with an empty World and a
// newly initialised service. The helper globals further down are not part of it and do carry over
// between tests.
class CoreService : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to precede coreServiceInit, since fakeCreate writes through this pointer.
        g_world = &world;
        cs = coreServiceCreate();
        ASSERT_NE(cs, nullptr);
        // Value-initialised, so the calls not assigned below start out empty. The gateway API test
        // relies on this when it expects a failure before it installs a call.
        CoreServiceNeighbours n{};
        n.generalServiceCreate = fakeCreate;
        n.generalServiceDestroy = fakeDestroy;
        n.generalServiceStart = fakeStart;
        n.generalServiceSetName = fakeSetName;
        n.generalServiceGetId = fakeGetId;
        n.registerService = fakeRegisterService;
        n.unregisterService = fakeUnregister;
        n.relayMessage = fakeRelay;
        n.dispatchFromEngine = fakeDispatch;
        // Comes before the init because the init needs generalServiceCreate, which receives the
        // init record.
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        init.word[0] = 0x00050000;
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
    }
    void TearDown() override {
        // Also runs after tests that have released the service themselves, so releasing twice has
        // to return 0 both times.
        EXPECT_EQ(coreServiceRelease(cs), 0);
        coreServiceDelete(cs);
        // Cleared last, as the release and the deletion may still call the fakes.
        g_world = nullptr;
    }

    // Fills in the fields the gateway tests need; with the defaults the gateway has no channel and
    // no extra protocols. The channel and the array are merely pointed to: the test that made them
    // also frees them. The name carries the kind, so kind 16 gives "Engine 16".
    static ComponentGatewayRecord gatewayRecord(int32_t kind, uint8_t protocol, ORVAPhyChannel* phy = nullptr,
                                                ORVAArray* accepted = nullptr) {
        ComponentGatewayRecord r{};
        r.kind = kind;
        r.protocolId = protocol;
        r.eventClass = 4;
        r.phy = phy;
        r.acceptedProtocols = accepted;
        std::snprintf(r.name, sizeof r.name, "Engine %d", kind);
        return r;
    }

    // Part of the fixture object, so it outlives the service, which TearDown deletes before the
    // object is destroyed.
    World world;
    ORVACoreService* cs = nullptr;
};

// Both ends are included: 16 and 62 are accepted, while their neighbours 15 and 63 are refused.
TEST_F(CoreService, GatewayKindsRunFrom16To62) {
    EXPECT_EQ(coreServiceAllocGateway(cs, 15), nullptr);
    EXPECT_EQ(coreServiceAllocGateway(cs, 63), nullptr);
    CoreServiceGateway* g16 = coreServiceAllocGateway(cs, 16);
    CoreServiceGateway* g62 = coreServiceAllocGateway(cs, 62);
    EXPECT_NE(g16, nullptr);
    EXPECT_NE(g62, nullptr);
    EXPECT_EQ(coreServiceAllocGateway(cs, 16), nullptr) << "one gateway per kind";
    EXPECT_EQ(coreServiceFindGateway(cs, 16), g16);
    // The kind is the top byte of an address. (62 << 24) | 0x00FF0003 is 0x3EFF0003, so the
    // look-up must ignore the low 24 bits to arrive at kind 62.
    EXPECT_EQ(coreServiceFindGatewayByAddress(cs, (62 << 24) | 0x00FF0003), g62);
    // The top byte of -1 does not give a kind from 16 to 62, so an unset address finds no gateway.
    EXPECT_EQ(coreServiceFindGatewayByAddress(cs, -1), nullptr);
}

TEST_F(CoreService, AtMost32Gateways) {
    for (int32_t kind = 16; kind < 16 + 32; ++kind) ASSERT_NE(coreServiceAllocGateway(cs, kind), nullptr) << kind;
    // Kinds 16 to 47 are taken by now. Kind 60 is within the range and unused, so the refusal
    // comes from the count of 32 alone.
    EXPECT_EQ(coreServiceAllocGateway(cs, 60), nullptr);
    EXPECT_EQ(cs->gateways.size(), 32u);
}

TEST_F(CoreService, AddedGatewayIsRegisteredAndStarted) {
    ORVAArray accepted{};
    // The last argument matches the size of one element: a single byte for a protocol id here, and
    // 16 in the subscription test, where an entry is four 32-bit words.
    ASSERT_EQ(initORVAArray(&accepted, 4, 4, 1), 0);
    for (uint8_t p : {1, 9, 4, 1}) accepted.insert(&accepted, -1, &p);
    world.gs.registerResult = 16;
    ComponentGatewayRecord r = gatewayRecord(16, 3, nullptr, &accepted);
    // 16 << 24 is 0x10000000: the kind in the top byte and zeros below it.
    EXPECT_EQ(coreServiceAddGateway(cs, &r), 16 << 24) << "the gateway's own agent takes slot 0 of its service";
    EXPECT_EQ(world.gs.registered, std::vector<int32_t>{16});
    // Kind 16 is the one this getter answers for; the tests below reach kind 17 through the
    // simulation getter and kind 19 through the log getter.
    CoreServiceGateway* g = coreServiceGetScenarioGateway(cs);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(coreServiceFindGatewayByProtocol(cs, 3), g);
    EXPECT_EQ(coreServiceFindGatewayByProtocol(cs, 127), nullptr);
    for (uint8_t p : {1, 9, 4, 3}) EXPECT_TRUE(protocolAgentHasChild(&g->topAgent, p)) << int(p);
    // The four are 1, 9 and 4 from the list and 3, the gateway's own protocol, which is added
    // without being listed.
    EXPECT_EQ(g->topAgent.children.array.count, 4) << "protocol 1 listed twice gives one child";
    EXPECT_EQ(std::string(g->name), "Engine 16");
    EXPECT_EQ(coreServiceAddGateway(cs, &r), -1) << "a second gateway of the kind";
    EXPECT_EQ(csGatewayAddProtocol(g, 127), -1);
    freeORVAArray(&accepted);
}

TEST_F(CoreService, FailedGatewayAdditionLeavesNothing) {
    // A refused registration has to undo the whole addition. Anything left in the table would
    // count as a gateway of kind 17 and block the second attempt at the end of this test.
    world.gs.registerResult = -1;
    ComponentGatewayRecord r = gatewayRecord(17, 4);
    EXPECT_EQ(coreServiceAddGateway(cs, &r), -1);
    EXPECT_EQ(coreServiceFindGateway(cs, 17), nullptr);
    EXPECT_EQ(coreServiceGetSimulationGateway(cs), nullptr);
    EXPECT_TRUE(cs->gateways.empty());
    // And the kind can be added once the registration works.
    world.gs.registerResult = 0;
    EXPECT_EQ(coreServiceAddGateway(cs, &r), 17 << 24);
}

TEST_F(CoreService, GatewayDispatchesWhatTheEngineWrites) {
    ORVAPhyChannelSettings settings{0, 0, 0, 0, 2, 2, 20000};
    // The channel belongs to the test, not to the gateway, which is why it is deleted by hand at
    // the end.
    ORVAPhyChannel* phy = newORVAPhyChannel(&settings);
    ASSERT_NE(phy, nullptr);
    ComponentGatewayRecord r = gatewayRecord(19, 9, phy);
    ASSERT_EQ(coreServiceAddGateway(cs, &r), 19 << 24);
    CoreServiceGateway* g = coreServiceGetLogGateway(cs);
    ASSERT_NE(g, nullptr);

    // A protocol-9 message with the generic header {9, 127, code 5, length} and one body word,
    // wrapped and written where the engine writes (direction 1).
    auto send = [&](uint32_t word3, uint32_t word4) {
        // The message carries a length but no capacity, so the buffer gets the full size, although
        // 12 bytes are filled, to leave room for the headers that wrapping adds.
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        const uint8_t head[] = {9, 127, 5, 0};
        std::memcpy(buffer.data(), head, 4);
        // The length covers the 8-byte generic header and the 4-byte body. It is copied in host
        // byte order, as is the body.
        const uint32_t length = 12, body = 0x11223344;
        std::memcpy(buffer.data() + 4, &length, 4);
        std::memcpy(buffer.data() + 8, &body, 4);
        XServiceMessage x{};
        x.message.data = buffer.data();
        x.message.length = 12;
        // Starts with all words unset, so the two words assigned next are the sole difference
        // between the sends.
        for (auto& w : x.address.word) w = 0xFFFFFFFFu;
        x.address.word[3] = word3;
        x.address.word[4] = word4;
        return csGatewaySend(g, 1, 0, &x);
    };
    ASSERT_GT(send(0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    // The two sends differ in word 3 alone: unset in the first, 0 here. One of the messages is
    // expected to be dispatched for the general service and the other not.
    ASSERT_GT(send(0, 0xFFFFFFFFu), 0);
    // The dispatch happens on the receive thread, so the counts arrive some time after the sends.
    // The loop gives up after 500 rounds of 10 ms, about 5 seconds, and the expectations below
    // then report what is missing.
    for (int i = 0; i < 500 && (world.engineMessages < 1 || world.generalMessages < 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(world.engineMessages.load(), 1);
    EXPECT_EQ(world.generalMessages.load(), 1);
    EXPECT_EQ(coreServiceRelease(cs), 0) << "stops and joins the receive thread first";
    // Must follow the release: until the receive thread is joined it may still be using the
    // channel.
    deleteORVAPhyChannel(phy);
}

// A receive thread may be dispatching an engine's message, which looks gateways up under the
// core service's table lock, when the gateways are released: the release stops it without that
// lock held, so it finishes its dispatch and is joined.
TEST_F(CoreService, ReleasingTheGatewaysJoinsAReceiveThreadThatIsLookingAGatewayUp) {
    ORVAPhyChannelSettings settings{0, 0, 0, 0, 2, 2, 20000};
    ORVAPhyChannel* phy = newORVAPhyChannel(&settings);
    ASSERT_NE(phy, nullptr);
    ComponentGatewayRecord r = gatewayRecord(19, 9, phy);
    ASSERT_EQ(coreServiceAddGateway(cs, &r), 19 << 24);
    CoreServiceGateway* g = coreServiceGetLogGateway(cs);
    ASSERT_NE(g, nullptr);
    world.cs = cs;
    // Set before the send, as fakeDispatch reads this pointer and world.cs without a lock as soon
    // as the message arrives.
    world.lookUpAtStopOf = g;

    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    const uint8_t head[] = {9, 127, 5, 0};
    std::memcpy(buffer.data(), head, 4);
    const uint32_t length = 12, body = 0x11223344;
    std::memcpy(buffer.data() + 4, &length, 4);
    std::memcpy(buffer.data() + 8, &body, 4);
    XServiceMessage x{};
    x.message.data = buffer.data();
    x.message.length = 12;
    for (auto& w : x.address.word) w = 0xFFFFFFFFu;
    ASSERT_GT(csGatewaySend(g, 1, 0, &x), 0);
    // Waits up to 30 seconds for the dispatch to begin. Releasing earlier could find the receive
    // thread idle, and the test would then pass without having tried the case it is about.
    for (int i = 0; i < 3000 && !world.dispatching; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(world.dispatching) << "the message was not dispatched";

    // The receive thread is inside lookUpAtStop here. The release has to bring running to 0, let
    // that thread take the table's lock for its look-up, and join it before returning; the
    // counters can therefore be read without waiting.
    EXPECT_EQ(coreServiceReleaseGateways(cs), 0);
    EXPECT_FALSE(world.tableHeldAtStop) << "the release held the table's lock while it joined the receive thread";
    EXPECT_EQ(world.lookUps.load(), 1);
    EXPECT_EQ(world.engineMessages.load(), 1);
    deleteORVAPhyChannel(phy);
}

// The address of a static is the same on each call and never null, so a test can compare the
// stored instance with the result of another call.
void* makeInstance() {
    static int instance;
    return &instance;
}
void* makeNothing() { return nullptr; }
// Where recordStart and causeStart write. They do not check it for null, so it must point at a
// live vector before a service with such plug-ins is started.
std::vector<std::string>* g_started = nullptr;
int recordStart(CoreServicePluginDescriptor* record, void*) {
    g_started->push_back(record->name);
    return 0;
}

// The default type 127 means that the plug-in has no type of its own: a look-up by 127 finds
// nothing. The name is cut to the size of its field by snprintf.
CoreServicePluginDescriptor plugin(const char* name, uint8_t type = 127, uint8_t noStart = 0) {
    CoreServicePluginDescriptor d{};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.type = type;
    d.subType = 127;
    d.noStart = noStart;
    d.create = makeInstance;
    d.start = recordStart;
    return d;
}

TEST_F(CoreService, PluginRegistry) {
    std::vector<std::string> started;
    g_started = &started;
    CoreServicePluginDescriptor drugs = plugin("Drug Manager");
    EXPECT_EQ(coreServiceAddPlugin(cs, &drugs, nullptr), 0);
    // The same descriptor again is refused because its name is taken already.
    EXPECT_EQ(coreServiceAddPlugin(cs, &drugs, nullptr), -1);
    CoreServicePluginDescriptor* found = coreServiceGetPluginByName(cs, "Drug Manager");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->instance, makeInstance());

    CoreServicePluginDescriptor typed = plugin("Typed", 7);
    CoreServicePluginDescriptor quiet = plugin("Quiet", 8, 1);
    ASSERT_EQ(coreServiceAddPlugin(cs, &typed, nullptr), 0);
    ASSERT_EQ(coreServiceAddPlugin(cs, &quiet, nullptr), 0);
    EXPECT_EQ(coreServiceGetPluginByType(cs, 7), coreServiceGetPluginByName(cs, "Typed"));
    EXPECT_EQ(coreServiceGetPluginByType(cs, 127), nullptr) << "even though Drug Manager has type 127";

    EXPECT_EQ(coreServiceGetPluginByName(cs, ""), nullptr);
    // 256 characters serve as a name too long to look up; like the empty name, it gives null.
    const std::string tooLong(256, 'x');
    EXPECT_EQ(coreServiceGetPluginByName(cs, tooLong.c_str()), nullptr);
    CoreServicePluginDescriptor empty = plugin("");
    EXPECT_EQ(coreServiceAddPlugin(cs, &empty, nullptr), -1);
    CoreServicePluginDescriptor failing = plugin("Failing");
    failing.create = makeNothing;
    // A create function that returns null makes the whole addition fail, and the name must not be
    // findable afterwards.
    EXPECT_EQ(coreServiceAddPlugin(cs, &failing, nullptr), -1);
    EXPECT_EQ(coreServiceGetPluginByName(cs, "Failing"), nullptr) << "its id is released";

    ORVAArray types{};
    ASSERT_EQ(initORVAArray(&types, 4, 4, 1), 0);
    // Two types are counted, 7 and 8. Drug Manager's 127 does not count, while Quiet does, since
    // noStart concerns the start and not the registration.
    EXPECT_EQ(coreServiceForEachPluginType(cs, &types), 2);
    freeORVAArray(&types);

    EXPECT_EQ(coreServiceStart(cs, nullptr), 0);
    EXPECT_EQ(started, (std::vector<std::string>{"Drug Manager", "Typed"})) << "id order; noStart skipped";
    EXPECT_EQ(world.gs.started, 1);
    // The vector is local to this test, so the pointer would dangle after it.
    g_started = nullptr;
}

// A start that fails names every part that did not start with the cause that part kept (a part
// that kept none is said to have given none); the parts that did start are not named.
const char* g_generalCause = nullptr;    // the general service fails with it ("": with no cause)
// Null lets the components start. Otherwise the text is expected to appear in the failure just as
// it is, with nothing put in front, unlike the causes of the general service and the plug-ins.
const char* g_componentsCause = nullptr;  // the components fail with it
// Null succeeds, a text fails with that cause, and an empty text fails without setting one, which
// is how the "no cause was given" case comes about.
int failingGeneralStart(ORVACoreDataGeneralService* gs) {
    ++gs->started;
    if (g_generalCause == nullptr) return 0;
    if (*g_generalCause != '\0') com_kelmo::csSetFailureCause(g_generalCause);
    return -1;
}
int failingComponents(ORVACoreDataGeneralService*, ORVADataXBarContext*) {
    if (g_componentsCause == nullptr) return 0;
    com_kelmo::csSetFailureCause(g_componentsCause);
    return -1;
}
// A plug-in's start: fails with the cause its name carries after '|' ("" after it: no cause).
int causeStart(CoreServicePluginDescriptor* record, void*) {
    // Recorded before the outcome is decided, so a plug-in that fails is listed too. The list
    // shows which plug-ins were tried, not which succeeded.
    g_started->push_back(record->name);
    const char* bar = std::strchr(record->name, '|');
    if (bar == nullptr) return 0;
    // A name such as "B|" has its terminator right behind the bar, so it fails and leaves the
    // cause unset.
    if (bar[1] != '\0') com_kelmo::csSetFailureCause(bar + 1);
    return -1;
}

TEST_F(CoreService, AFailedStartNamesEachPartThatDidNotStartWithItsOwnCause) {
    // One start with the parts that fail in it and what is expected. The list of started plug-ins
    // holds the rule on order: a failing general service or component keeps the plug-ins from
    // being tried, so it is empty, but a failing plug-in does not hold up the next one, so "Typed"
    // still starts after Drug Manager has failed.
    struct Case {
        const char* what;
        const char* general;
        const char* components;
        std::vector<const char*> plugins;
        int result;
        std::string failure;  // exactly
        std::vector<std::string> started;
    };
    const std::vector<Case> cases{
        {"all start", nullptr, nullptr, {"Drug Manager", "Typed"}, 0, "", {"Drug Manager", "Typed"}},
        {"the general service", "info desk port 30070 (UDP) could not be opened: Address already in use", nullptr,
         {"Drug Manager"}, -1,
         "the general service did not start: info desk port 30070 (UDP) could not be opened: Address already in use", {}},
        {"the general service, no cause", "", nullptr, {"Drug Manager"}, -1,
         "the general service did not start: no cause was given", {}},
        {"a component", nullptr, "the component of service type 3 did not start: 'CS Application Service': full",
         {"Drug Manager"}, -1, "the component of service type 3 did not start: 'CS Application Service': full", {}},
        {"one plug-in of two", nullptr, nullptr, {"Drug Manager|the database could not be reached: gone", "Typed"}, -1,
         "plug-in 'Drug Manager|the database could not be reached: gone' did not start: the database could not be "
         "reached: gone",
         {"Drug Manager|the database could not be reached: gone", "Typed"}},
        {"two plug-ins, one with no cause", nullptr, nullptr, {"A|bank 2 unread", "B|"}, -1,
         "plug-in 'A|bank 2 unread' did not start: bank 2 unread; plug-in 'B|' did not start: no cause was given",
         {"A|bank 2 unread", "B|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new service with the failing fakes, so the one from the fixture is
        // left unused. Both take their general service from the same World.
        ORVACoreService* own = coreServiceCreate();
        ASSERT_NE(own, nullptr);
        CoreServiceNeighbours n{};
        n.generalServiceCreate = fakeCreate;
        n.generalServiceDestroy = fakeDestroy;
        n.generalServiceStart = failingGeneralStart;
        n.startComponents = failingComponents;
        ASSERT_EQ(coreServiceSetNeighbours(own, &n), 0);
        CoreServiceInitRecord init{};
        ASSERT_EQ(coreServiceInit(own, &init), 0);
        std::vector<std::string> started;
        g_started = &started;
        for (const char* name : c.plugins) {
            // Lives for one round of this loop, while the start comes after it, so the service has
            // to work from its own copy of the descriptor.
            CoreServicePluginDescriptor d = plugin(name);
            d.start = causeStart;
            ASSERT_EQ(coreServiceAddPlugin(own, &d, nullptr), 0);
        }
        g_generalCause = c.general;
        g_componentsCause = c.components;
        // A cause left over from an earlier failure of this thread is no part's.
        com_kelmo::csSetFailureCause("stale");
        EXPECT_EQ(coreServiceStart(own, nullptr), c.result);
        EXPECT_EQ(coreServiceStartFailure(own), c.failure);
        EXPECT_EQ(started, c.started);
        g_started = nullptr;
        // Put back to null so that a later use of these fakes succeeds unless a test asks for a
        // failure.
        g_generalCause = g_componentsCause = nullptr;
        EXPECT_EQ(coreServiceRelease(own), 0);
        coreServiceDelete(own);
    }
}

TEST_F(CoreService, AtMost32Plugins) {
    for (int i = 0; i < 32; ++i) {
        CoreServicePluginDescriptor d = plugin(("P" + std::to_string(i)).c_str());
        // Nothing is started in this test, so no start function is needed and g_started can stay
        // null.
        d.start = nullptr;
        ASSERT_EQ(coreServiceAddPlugin(cs, &d, nullptr), 0) << i;
    }
    CoreServicePluginDescriptor extra = plugin("P32");
    // The name is new, so the refusal comes from the limit and not from a duplicate.
    EXPECT_EQ(coreServiceAddPlugin(cs, &extra, nullptr), -1);
}

TEST_F(CoreService, PartsAreCreatedOnce) {
    EXPECT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    EXPECT_EQ(coreServiceInitEventDistribution(cs, nullptr), -1);
    // The refused second init must leave the first centre in place, as callers may already hold
    // its pointer.
    EXPECT_EQ(coreServiceGetEventDistributionCenter(cs), centre);
    // An exact comparison: creating the centre sets its own bit and no other.
    EXPECT_EQ(cs->ownership, CS_OWNS_EVENTDISTRIBUTION);
    EventDistributionInitRecord noHandler{0, 0, nullptr, cs};
    EXPECT_EQ(coreServiceInitEventDistribution(nullptr, &noHandler), -1);
    EXPECT_EQ(coreServiceGetId(cs), 0x00050000);
    EXPECT_EQ(coreServiceSetName(cs, "Pellamar"), 0);
    EXPECT_EQ(world.gs.name, "Pellamar");
    // At 128 characters the name is refused outright, not cut short.
    const std::string tooLong(128, 'n');
    EXPECT_EQ(coreServiceSetName(cs, tooLong.c_str()), -1);
}

// Adds an event distribution centre with two subscribers, one for the wildcard and one for
// application events. Word 0 of their addresses, 0x03000001 and 0x03000002, tells in the recorded
// relays which of them was served.
class EventHandler : public CoreService {
protected:
    void SetUp() override {
        CoreService::SetUp();
        ASSERT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
        centre = coreServiceGetEventDistributionCenter(cs);
        const AddressBlock everything{{0x03000001, 0, 0, 0, 0, 0}};
        const AddressBlock applications{{0x03000002, 0, 0, 0, 0, 0}};
        ASSERT_EQ(edcAddWildcardSubscriber(centre, &everything), 0);
        ASSERT_EQ(edcAddApplicationEventSubscriber(centre, &applications), 0);
    }
    // Hands the bytes straight to the centre's handler and returns its result. The buffer and the
    // message are members, so a test can check after the call that both were restored, or change
    // the length and call the handler again.
    int publish(Bytes bytes, const EventKey& source) {
        // Keeps at least one byte, so the copy below has a valid source even for an empty input.
        bytes.resize(std::max<size_t>(bytes.size(), 1));
        buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        message = XServiceMessage{};
        message.message.data = buffer.data();
        message.message.length = static_cast<int32_t>(bytes.size());
        return centre->handler(centre, nullptr, &source, &message);
    }
    EventDistributionCenter* centre = nullptr;
    Bytes buffer;
    XServiceMessage message{};
};

TEST_F(EventHandler, DeliversToWildcardAnySourceAndSourceWithTheBytesRestored) {
    const Bytes event{1, 3, 0, 7, 0, 0, 0, 12, 0xDE, 0xAD, 0xBE, 0xEF};
    EventKey source{};
    edcInitEventKey(&source, 1, 3);
    // An any-source application event: the wildcard key, then the event's own key.
    EXPECT_EQ(publish(event, source), 1);
    ASSERT_EQ(world.relays.size(), 2u);
    EXPECT_EQ(world.relays[0].subscriber.word[0], 0x03000001u);
    EXPECT_EQ(world.relays[1].subscriber.word[0], 0x03000002u);
    for (const Relay& r : world.relays) EXPECT_EQ(r.message, event);
    // The caller's own buffer has to come back unchanged too, although the fake has overwritten it
    // twice by now.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), event);
    EXPECT_EQ(message.message.length, 12);

    // From a named source with no subscription of its own: all three steps, the last fails.
    world.relays.clear();
    const EventKey patient{0x00050001, INT_MAX, INT_MAX, 1, 3};
    // The result is that of the last step. The wildcard and any-source steps still deliver, hence
    // two relays, but nobody subscribed to this very source, hence -1.
    EXPECT_EQ(publish(event, patient), -1);
    ASSERT_EQ(world.relays.size(), 2u);
    for (const Relay& r : world.relays) EXPECT_EQ(r.message, event);
}

TEST_F(EventHandler, WildcardEventFromAnySourceIsDeliveredOnce) {
    EventKey source{};
    edcInitWildcardKey(&source);
    // The event's own key equals the wildcard key here, so a second step would serve the same
    // subscriber twice.
    EXPECT_EQ(publish(Bytes{127, 127, 0, 0}, source), 1);
    EXPECT_EQ(world.relays.size(), 1u);
}

TEST_F(EventHandler, RefusesMessagesOutsideTheBufferSize) {
    EventKey source{};
    edcInitEventKey(&source, 1, 3);
    EXPECT_EQ(publish(Bytes{1}, source), -1);
    // The largest size accepted; the calls below go one byte beyond it. At the other end, a single
    // byte is too short.
    Bytes big(CS_EVENT_MESSAGE_MAX, 0);
    big[0] = 1;
    big[1] = 3;
    EXPECT_EQ(publish(big, source), 1);
    message.message.length = CS_EVENT_MESSAGE_MAX + 1;
    EXPECT_EQ(centre->handler(centre, nullptr, &source, &message), -1);
    // The extreme of the length's type: adding to it before comparing would overflow, and copying
    // that much would run far past the buffer.
    message.message.length = INT_MAX;
    EXPECT_EQ(centre->handler(centre, nullptr, &source, &message), -1);
}

TEST_F(EventHandler, UnknownEventsAreNotRelayed) {
    EventKey source{};
    edcInitEventKey(&source, 3, 4);
    EXPECT_EQ(publish(Bytes{3, 4, 0, 0}, source), -1);
    EXPECT_EQ(world.relays.size(), 1u) << "only the wildcard subscription sees it";
}

// The arguments of one callback, kept so that a test can count the calls and see the value before
// and after each.
struct Change {
    int32_t patient, index;
    float before, after;
};
void recordChange(void* user, int32_t patient, int32_t index, float before, float after) {
    static_cast<std::vector<Change>*>(user)->push_back({patient, index, before, after});
}

TEST(EngineAgents, CallBackOnlyOnChange) {
    // The engine agent functions take the gateway alone, so these tests need neither a core
    // service nor the fakes.
    CoreServiceGateway g;
    std::vector<Change> changes;
    ASSERT_EQ(csGatewayAddEngineAgent(&g, 0x00050001, 16, recordChange, &changes), 0);
    EngineAgent* agent = csGatewayFindEngineAgent(&g, 0x00050001);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(csGatewayAddEngineAgent(&g, 0x00050001, 16, recordChange, &changes), 0) << "present already";
    EXPECT_EQ(csGatewayFindEngineAgent(&g, 0x00050001), agent);

    // The steps run in order on one agent, and each builds on the value and flag the previous one
    // left: 72.0 with flag 2 calls back the first time, because the flag was 0, and not the second
    // time.
    struct Step {
        int32_t index;
        float value;
        int32_t flag;
        int result;
        size_t changesAfter;
    } steps[] = {
        {3, 72.0f, 0, 0, 1},   // new value
        {3, 72.0f, 0, 0, 1},   // same value and flag: no call
        {3, 72.0f, 2, 0, 2},   // same value, forced: called
        {3, 72.0f, 2, 0, 2},
        {16, 1.0f, 0, -1, 2},  // beyond the agent's size: nothing stored, nothing called
        {2048, 1.0f, 0, -1, 2},
        {-1, 1.0f, 0, -1, 2},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(engineAgentSetValue(s.index, agent, s.value, s.flag), s.result) << s.index;
        EXPECT_EQ(changes.size(), s.changesAfter) << s.index;
    }
    EXPECT_EQ(changes[0].patient, 0x00050001);
    // An index that was never written reads as 0, so the first write reports a change from 0 to
    // 72.
    EXPECT_EQ(changes[0].before, 0.0f);
    EXPECT_EQ(changes[0].after, 72.0f);
    EXPECT_EQ(agent->values[3].load(), 72.0f);
    EXPECT_EQ(csGatewaySetVariable(&g, 0x00050001, 4, 5.0f), 0);
    EXPECT_EQ(csGatewaySetVariable(&g, 0x00050002, 4, 5.0f), -1);
    EXPECT_EQ(csGatewayCloseEngineAgent(&g, 0x00050001), 0);
    // Closing is separate from removing: the closed agent can still be read, and it leaves the
    // gateway with the removal below.
    EXPECT_EQ(agent->closed.load(), 1);
    EXPECT_EQ(csGatewayRemoveEngineAgent(&g, 0x00050001), 0);
    EXPECT_EQ(csGatewayFindEngineAgent(&g, 0x00050001), nullptr);
}

TEST(EngineAgents, SizedOnceAtCreation) {
    CoreServiceGateway g;
    ASSERT_EQ(csGatewayAddEngineAgent(&g, 1, 0, nullptr, nullptr), 0);
    // A size of 0 asks for the default, 128 values. The largest size accepted is 2048; 2049 is
    // refused rather than reduced.
    EXPECT_EQ(csGatewayFindEngineAgent(&g, 1)->size, 128);
    EXPECT_EQ(csGatewayAddEngineAgent(&g, 2, 2048, nullptr, nullptr), 0);
    EXPECT_EQ(csGatewayAddEngineAgent(&g, 3, 2049, nullptr, nullptr), -1);
    // In this state the gateway takes no new agents, but those it has can still be found, as the
    // next look-up shows.
    g.state = 2;
    EXPECT_EQ(csGatewayAddEngineAgent(&g, 4, 0, nullptr, nullptr), -1);

    // A reader of the handed-out values never sees them move while the writer runs.
    EngineAgent* agent = csGatewayFindEngineAgent(&g, 2);
    const std::atomic<float>* values = agent->values.get();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The modulo keeps the index below the agent's size of 2048. Index 7 is written ten times,
        // from i = 7 to i = 18439, while the loop below reads it.
        for (int i = 0; i < 20000; ++i) engineAgentSetValue(i % 2048, agent, static_cast<float>(i), 0);
        stop = true;
    });
    float sum = 0;
    while (!stop) sum += values[7].load();
    writer.join();
    // The array is still the one whose address was taken before the writer started, so a reader
    // may hold on to it without a lock.
    EXPECT_EQ(agent->values.get(), values);
    EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace

namespace {

TEST(EngineAgents, PatientUpdatesWriteChangedThenForced) {
    CoreServiceGateway g;
    ASSERT_EQ(csGatewayAddEngineAgent(&g, 7, 8, nullptr, nullptr), 0);
    const PatientValueChange changed[2] = {{1, 10.0f}, {2, 20.0f}};
    // Index 2 is in both lists: 20.0 is written first and 25.0 after it, so 25.0 remains, and its
    // flag of 2 marks the forced write.
    const PatientValueChange forced[1] = {{2, 25.0f}};
    PatientAgentUpdate update{changed, 2, forced, 1};
    EXPECT_EQ(engineAgentUpdate(&g, 7, &update), 0);
    EngineAgent* agent = csGatewayFindEngineAgent(&g, 7);
    EXPECT_EQ(agent->values[1].load(), 10.0f);
    EXPECT_EQ(agent->values[2].load(), 25.0f);
    EXPECT_EQ(agent->flags[2].load(), 2);
    PatientAgentUpdate empty{nullptr, 0, nullptr, 0};
    // Patient 8 has no agent, yet an update without entries succeeds, since a missing agent
    // matters when there is something to write.
    EXPECT_EQ(engineAgentUpdate(&g, 8, &empty), 0) << "nothing to write";
    EXPECT_EQ(engineAgentUpdate(&g, 8, &update), -1) << "no engine agent";
    ASSERT_EQ(csGatewayCloseEngineAgent(&g, 7), 0);
    EXPECT_EQ(engineAgentUpdate(&g, 7, &update), -1) << "closed";
}

}  // namespace

namespace {

struct ApiCall {
    int32_t handle = 0;
    int32_t patient = 0;
    void* list = nullptr;
};
ApiCall g_apiCall;
// Shares its name with the callback above, as the unnamed namespaces of one source file are the
// same namespace. The type of the pointer it is assigned to selects this overload. The 11 shows
// that the forwarding function passes the result on.
int recordChange(ORVACoreService*, int32_t handle, const uint32_t*, int32_t patient, void* list) {
    g_apiCall = ApiCall{handle, patient, list};
    return 11;
}
// Two subscribed variables: index 3 with 72.5, index 9 with 1.0.
int subscribe(ORVACoreService*, int32_t, const uint32_t*, int32_t, void*, ORVAArray* results) {
    for (auto [index, value] : {std::pair<int32_t, float>{3, 72.5f}, {9, 1.0f}}) {
        uint32_t entry[4] = {static_cast<uint32_t>(index), 0, 0, 0};
        // Copies the bits of the float into the last word of the entry; a cast would turn 72.5
        // into the integer 72.
        std::memcpy(&entry[3], &value, 4);
        results->insert(results, -1, entry);
    }
    return 0;
}

TEST_F(CoreService, GatewayApiForwardsAndSubscriptionsFillTheEngineAgent) {
    int list = 0;
    EXPECT_EQ(csGatewayUpdate(cs, 0x11000001, nullptr, 0x00050001, &list), -1) << "no call installed";
    // Installed after the init, directly in the service's table, and effective from the next call
    // on.
    cs->neighbours.gatewayApi.changePatientVariables = recordChange;
    EXPECT_EQ(csGatewayUpdate(cs, 0x11000001, nullptr, 0x00050001, &list), 11);
    EXPECT_EQ(g_apiCall.handle, 0x11000001);
    EXPECT_EQ(g_apiCall.patient, 0x00050001);
    EXPECT_EQ(g_apiCall.list, &list);
    // With just the update call installed, an override must fail and not fall back on it.
    EXPECT_EQ(csGatewayOverride(cs, 1, nullptr, 2, &list), -1) << "each entry has its own call";

    ComponentGatewayRecord r = gatewayRecord(17, 4);
    ASSERT_EQ(coreServiceAddGateway(cs, &r), 17 << 24);
    CoreServiceGateway* g = coreServiceGetSimulationGateway(cs);
    ASSERT_EQ(csGatewayAddEngineAgent(g, 0x00050001, 16, nullptr, nullptr), 0);
    cs->neighbours.gatewayApi.subscribePatientVariables = subscribe;
    ORVAArray results{};
    ASSERT_EQ(initORVAArray(&results, 4, 4, 16), 0);
    // The top byte of the handle picks the gateway: (17 << 24) | 1 is 0x11000001, kind 17. The
    // entries the subscription returns are then written into that gateway's agent for the patient.
    EXPECT_EQ(csGatewaySubscribeVariables(cs, (17 << 24) | 1, nullptr, 0x00050001, nullptr, &results), 0);
    EngineAgent* agent = csGatewayFindEngineAgent(g, 0x00050001);
    EXPECT_EQ(agent->values[3].load(), 72.5f);
    EXPECT_EQ(agent->values[9].load(), 1.0f);
    EXPECT_EQ(csGatewaySubscribeVariables(cs, (18 << 24) | 1, nullptr, 0x00050001, nullptr, &results), -1)
        << "no gateway of kind 18";
    freeORVAArray(&results);
    EXPECT_EQ(csGatewayRemovePatientAgent(g, nullptr, 0x00050001), 0);
    // Removing the patient closes its engine agent but leaves it readable, so a thread that holds
    // the pointer can see the flag.
    EXPECT_EQ(agent->closed.load(), 1);
}

}  // namespace

namespace {

int g_managerReleases = 0;
int releaseManager(void*) {
    ++g_managerReleases;
    return 0;
}

TEST_F(CoreService, PartsAreReleasedOnlyWhenOwned) {
    ORVADataXBarInitArgs args{};
    args.nodeAddress = 0x00050000;
    args.nodeType = 4;
    std::snprintf(args.nodeName, sizeof args.nodeName, "owned");
    ASSERT_EQ(coreServiceInitDataXBar(cs, &args), 0);
    ORVADataXBarContext* crossbar = coreServiceGetDataXBar(cs);
    EXPECT_EQ(coreServiceInitDataXBar(cs, &args), -1);
    EXPECT_EQ(coreServiceGetDataXBar(cs), crossbar);
    EXPECT_EQ(cs->ownership, CS_OWNS_DATAXBAR);

    // Plain ints will do: releaseManager ignores its argument, and the adaptor is handed over as
    // not owned, so it is left alone.
    int manager = 0, adaptor = 0;
    cs->neighbours.releaseCoreDataManager = releaseManager;
    g_managerReleases = 0;
    // The last argument says whether the service takes ownership and so has to release the manager
    // itself.
    ASSERT_EQ(coreServiceSetCoreDataManager(cs, &manager, true), 0);
    EXPECT_EQ(coreServiceSetCoreDataManager(cs, &manager, true), -1);
    ASSERT_EQ(coreServiceSetDAVOZAdaptor(cs, &adaptor, false), 0);
    EXPECT_EQ(coreServiceRelease(cs), 0) << "the adaptor is not ours; the crossbar and manager are";
    EXPECT_EQ(g_managerReleases, 1);
    EXPECT_EQ(coreServiceGetDataXBar(cs), nullptr);
    // With the mask cleared, the second release in TearDown finds nothing left to release.
    EXPECT_EQ(cs->ownership, 0u);
}

TEST_F(CoreService, ACrossbarOfAnotherOwnerIsLeftAlone) {
    ORVADataXBarContext* crossbar = newORVADataXBar();
    ORVADataXBarInitArgs args{};
    args.nodeAddress = 0x00060000;
    args.nodeType = 4;
    ASSERT_EQ(initORVADataXBar(crossbar, &args), 0);
    // Passed as not owned: the test keeps the duty to release and delete the crossbar.
    ASSERT_EQ(coreServiceSetDataXBar(cs, crossbar, false), 0);
    EXPECT_EQ(coreServiceRelease(cs), 0);
    // Reading the address back shows that the service's release left the crossbar alone, as a
    // released one could not be counted on to keep it.
    EXPECT_EQ(getORVADataXBarNodeAddress(crossbar), 0x00060000) << "still initialised";
    EXPECT_EQ(releaseORVADataXBar(crossbar), 0);
    // The fixture's TearDown releases the service once more after this, so the service must no
    // longer touch the crossbar by then.
    deleteORVADataXBar(crossbar);
}

}  // namespace
