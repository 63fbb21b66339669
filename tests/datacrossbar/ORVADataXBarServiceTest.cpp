// Services, the crossbar's service table and sessions, on a crossbar that is initialised but
// not started (no thread, no socket traffic).
#include "LogCapture.h"
#include "ORVADataXBar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orva_data_x_bar_service_test {

namespace {

// Records what the crossbar asks of a service, so the tests can check requests without real agents
// or traffic. Every service the fixture makes has this one recorder as its owner, and the two
// session operations below reach it through that owner pointer. A test sets nextIndex first, opens
// a session, then reads the stored requests.
struct Recorder {
    std::vector<ORVASessionRequest> opens, closes;
    int32_t nextIndex = 5;
};

// Stands in for a service's open operation: the value it returns becomes the agent index in the
// session handle, and -1 makes the open fail. The request is stored by value, so it can be
// inspected after the call has returned.
int openOp(ORVAService* s, const ORVASessionContext* context, const ORVASessionRequest* r) {
    EXPECT_EQ(context->kind, 0);
    EXPECT_EQ(context->crossbar, getORVAServiceCrossbar(s));
    auto* rec = static_cast<Recorder*>(getORVAServiceOwner(s));
    rec->opens.push_back(*r);
    return rec->nextIndex;
}
int closeOp(ORVAService* s, const ORVASessionContext*, const ORVASessionRequest* r) {
    static_cast<Recorder*>(getORVAServiceOwner(s))->closes.push_back(*r);
    return 0;
}

// Orders agent records by the second int of their 8-byte key (bytes 4 to 7) and ignores the first,
// so {0, 100} sorts before {0, 200}. Copying with memcpy avoids assuming that the records are
// aligned for int32_t.
int compareInts(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, static_cast<const char*>(a) + 4, 4);
    std::memcpy(&y, static_cast<const char*>(b) + 4, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVADataXBarInitArgs args{};
        args.nodeAddress = 9 << 16;
        args.nodeType = 4;
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(initORVADataXBar(x, &args), 0);
    }
    void TearDown() override {
        // Services go first because each was initialised with a pointer to the crossbar; their
        // memory stays with the vector until the fixture itself is destroyed.
        for (auto& s : services) releaseORVAService(s.get(), nullptr);
        releaseORVADataXBar(x);
        deleteORVADataXBar(x);
    }
    // Builds an initialised service but does not register it, so each test chooses the ids and the
    // order of registration. The returned pointer stays valid when the vector grows, since the
    // vector holds owners and not the services themselves.
    ORVAService* make(int32_t id, const char* name = "svc") {
        services.push_back(std::make_unique<ORVAService>());
        ORVAService* s = services.back().get();
        ServiceDescriptor d{};
        d.serviceId = id;
        d.typeWord = -1;
        std::snprintf(d.name, sizeof d.name, "%s", name);
        d.maxAgents = 4;
        d.agentRecordSize = 12;
        d.agentKeySize = 8;
        d.compare = compareInts;
        d.owner = &recorder;
        d.crossbar = x;
        EXPECT_EQ(initORVAService(s, &d), 0);
        s->openSession = openOp;
        s->closeSession = closeOp;
        return s;
    }
    ORVADataXBarContext* x = newORVADataXBar();
    Recorder recorder;
    std::vector<std::unique_ptr<ORVAService>> services;
};

TEST_F(ServiceTest, AgentTableHandsOutIndexesByKey) {
    ORVAService* s = make(3);
    int32_t k1[2] = {0, 100}, k2[2] = {0, 200}, again[2] = {0, 100};
    EXPECT_EQ(addORVAServiceAgent(s, k1), 0);
    EXPECT_EQ(addORVAServiceAgent(s, k2), 1);
    EXPECT_EQ(addORVAServiceAgent(s, again), -1);  // key present
    EXPECT_EQ(countORVAServiceAgents(s), 2);
    const int32_t key[2] = {0, 200};
    EXPECT_EQ(findORVAServiceEntry(s, key), getORVAServiceEntryAt(s, 1));
    const int32_t moved[2] = {0, 300};
    EXPECT_EQ(updateORVAServiceAgent(s, 1, k1), -1);  // k1 belongs to index 0
    EXPECT_EQ(updateORVAServiceAgent(s, 1, moved), 0);
    // The update moved entry 1 from key 200 to key 300, so the old key no longer finds it.
    EXPECT_EQ(findORVAServiceEntry(s, key), nullptr);
    EXPECT_EQ(removeORVAServiceAgent(s, 1), 0);
    EXPECT_EQ(removeORVAServiceAgent(s, 1), -1);  // empty slot
    EXPECT_EQ(countORVAServiceAgents(s), 1);
}

TEST_F(ServiceTest, NameCopyNeedsRoomForTheTerminatingZero) {
    ORVAService* s = make(3, "abcdef");
    char buffer[8];
    // Six characters and the zero need 7 bytes, so a size of 6 is refused rather than cut short.
    EXPECT_EQ(getORVAServiceName(s, buffer, 6), -1);
    EXPECT_EQ(getORVAServiceName(s, buffer, 7), 0);
    EXPECT_STREQ(buffer, "abcdef");
    EXPECT_EQ(getORVAServiceId(s), 3);
    EXPECT_EQ(getORVAServiceId(nullptr), -1);
}

TEST_F(ServiceTest, RegistrationReplacesSameIdAndStopsAtTheTableSize) {
    LogCapture log;
    ORVAService* first = make(3);
    ORVAService* second = make(3);
    EXPECT_EQ(registerORVADataXBarService(x, 3, first), 3);
    EXPECT_TRUE(log.contains("XBar Service Registered ID = [3 3] provider = "));
    EXPECT_EQ(registerORVADataXBarService(x, 3, second), 3);
    EXPECT_EQ(findORVAServiceByType(x, 3), second);

    ORVAService* bare = make(4);
    bare->closeSession = nullptr;
    EXPECT_EQ(registerORVADataXBarService(x, 4, bare), -1);  // both operations needed

    // Id 3 holds one slot and the refused id 4 holds none, so the 31 ids from 100 to 130 fill the
    // table. One service may stand under many ids.
    for (int32_t id = 100; id < 131; ++id) EXPECT_EQ(registerORVAService(x, id, first), id);  // 32 in all
    EXPECT_EQ(registerORVAService(x, 131, first), -1);
    EXPECT_EQ(unregisterORVADataXBarService(x, 3), 0);
    EXPECT_EQ(findORVAServiceByType(x, 3), nullptr);
    EXPECT_EQ(unregisterORVADataXBarService(x, 3), -1);
}

TEST_F(ServiceTest, SessionsCarryTypeAndIndexInTheirHandle) {
    ORVAService* core = make(2);
    ORVAService* app = make(3);
    ASSERT_EQ(registerORVADataXBarService(x, 2, core), 2);
    ASSERT_EQ(registerORVADataXBarService(x, 3, app), 3);
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(x);
    const int32_t c = createORVADataXBarConnection(flow, 7 << 16, -1, 44);
    ASSERT_GE(c, 0);

    // A handle is the service type shifted left by 24 bits, with the agent index in the low bits:
    // type 3 and index 5 give 50331648 + 5 = 50331653. Type -1 selects service 2, so its handle
    // carries 2.
    struct Case {
        int32_t type;
        int32_t index;
        int32_t handle;
    } cases[] = {{-1, 5, (2 << 24) | 5}, {3, 5, (3 << 24) | 5}, {3, 0x7FFF, (3 << 24) | 0x7FFF}};
    for (const Case& k : cases) {
        recorder.nextIndex = k.index;
        // Cleared for each case so that exactly one open is expected; closes keeps growing, which
        // is why its last element is checked below.
        recorder.opens.clear();
        EXPECT_EQ(openORVADataXBarSession(x, k.type, c), k.handle);
        ASSERT_EQ(recorder.opens.size(), 1u);
        EXPECT_EQ(recorder.opens[0].serviceType, k.type == -1 ? 2 : k.type);
        EXPECT_EQ(recorder.opens[0].agentIndex, -1);
        EXPECT_EQ(recorder.opens[0].connection, c);
        EXPECT_EQ(recorder.opens[0].peerValue, 44);
        // The handle owns the connection in flow control.
        lockORVARecursiveMutex(&flow->lock);
        EXPECT_EQ(flow->connections[static_cast<size_t>(c)]->ownerId, k.handle);
        unlockORVARecursiveMutex(&flow->lock);
        EXPECT_EQ(closeORVADataXBarSession(x, k.handle), 0);
        EXPECT_EQ(recorder.closes.back().serviceType, k.type == -1 ? 2 : k.type);
        EXPECT_EQ(recorder.closes.back().agentIndex, k.index);
        // The close request is built from the handle alone, which yields type and index but names
        // no connection.
        EXPECT_EQ(recorder.closes.back().connection, -1);
    }

    recorder.nextIndex = -1;  // a full agent table
    EXPECT_EQ(openORVADataXBarSession(x, 3, c), -1);
    EXPECT_EQ(openORVADataXBarSession(x, 9, c), -1);   // nothing registered under 9
    EXPECT_EQ(openORVADataXBarSession(x, -2, c), -1);  // below -1
    EXPECT_EQ(openORVADataXBarSession(x, 3, -1), -1);
    EXPECT_EQ(closeORVADataXBarSession(x, -1), -1);
    // This handle decodes to type 9 and index 0, and no service is registered under 9.
    EXPECT_EQ(closeORVADataXBarSession(x, 9 << 24), -1);
}

}  // namespace

}  // namespace orva_data_x_bar_service_test
