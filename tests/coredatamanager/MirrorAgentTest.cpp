// Two core services in one process, their core-service agents wired back to back through their
// outgoing queues: B mirrors A's patient, asks A for its variables through its agent and gets
// the answer in the reply slot it waits on; A's agent then sends the patient's updates.
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace cdmtest;

namespace {

constexpr int32_t kPeerBase = 0x00060000;
CSServiceAgent* gMirrorAgent = nullptr;

int openMirror(void*, ORVACoreDataManager* cdm, int32_t, int32_t id, int32_t slot, ORVACoreManagerPatient* patient) {
    return cdmAttachMirrorAgent(gMirrorAgent, cdm, id, slot, patient);
}

void putWord(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Carries what one agent sends to the other agent's tree, noting the application codes.
struct Pump {
    CSServiceAgent* from;
    CSServiceAgent* to;
    std::atomic<bool> running{true};
    std::mutex lock;
    std::map<uint32_t, int> codes;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
            while (running.load()) {
                ORVADataXBarMessage m{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
                int32_t ec = 0;
                const int n = csServiceAgentReadOutgoing(from, 1, &ec, &m);
                if (n <= 0 || !running.load()) continue;
                if (n >= 40) {
                    uint8_t h[40];
                    std::memcpy(h, buffer.data(), sizeof h);
                    protocolHeaderToHost(h, ec);
                    protocolSubHeaderToHost(h + 36, ec);
                    uint16_t code;
                    std::memcpy(&code, h + 38, 2);
                    std::lock_guard<std::mutex> g(lock);
                    ++codes[h[0] == XSERVICE_PROTOCOL_ID ? code : 0xFFFFu];
                }
                XServiceMessage x{};
                x.message = ORVADataXBarMessage{nullptr, buffer.data(), n};
                protocolAgentUnwrapXService(&to->topAgent, &x, ec);
            }
        });
    }
    int count(uint32_t code) {
        std::lock_guard<std::mutex> g(lock);
        return codes[code];
    }
    void stop() {
        running = false;
        for (int i = 0; i < 100 && thread.joinable(); ++i) {
            interruptORVAPhyChannel(from->phy);
            if (i == 0) thread.join();
        }
    }
};

class MirrorAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdmA = makeManager();
        ASSERT_NE(cdmA, nullptr);
        physiology = makePhysiology();
        patientId = cdmCreatePatient(cdmA, physiology);
        ASSERT_NE(patientId, INT_MAX);
        cdmB = allocORVACoreDataManager();
        const CoreDataManagerInit initB{kPeerBase, 0, 0, 0, 0, nullptr};
        ASSERT_EQ(cdmInit(cdmB, &initB), 0);
        const CoreDataManagerServices services{nullptr, openMirror, nullptr};
        ASSERT_EQ(cdmSetServices(cdmB, &services), 0);

        ORVACoreDataGeneralServiceHooks hooks = gsfake::FakeCore::hooks();
        hooks.sendGroup = nullptr;
        GeneralServiceCreateRecord r{};
        r.nodeId = kPeerBase;
        r.coreService = &coreB;
        r.peerCapacity = 8;
        r.hooks = &hooks;
        ASSERT_EQ(cdgsCreate(&coreB.gs, &r), 0);
        csA.coreDataManager = cdmA;
        csB.coreDataManager = cdmB;
        csB.generalService = &coreB.gs;

        agentA.index = 1, agentA.serviceType = 2;
        agentB.index = 2, agentB.serviceType = 2;
        appB.index = 0, appB.serviceType = 3;
        const CorePatientDataServiceAgentInitArgs initA{{nullptr, -1, 1, 0, 0, 0, 0}, kPeerBase, INT_MAX};
        const CorePatientDataServiceAgentInitArgs initAB{{nullptr, -1, 1, 0, 0, 0, 0}, kIdBase, INT_MAX};
        ASSERT_EQ(initCorePatientDataServiceAgentFull(&agentA, &initA, &csA), 0);
        ASSERT_EQ(initCorePatientDataServiceAgentFull(&agentB, &initAB, &csB), 0);
        const CSServiceAgentInit initApp{nullptr, -1, 1, 0, 0, 0, 0};
        ASSERT_EQ(initCSAppServiceAgentFull(&appB, &initApp, &csB), 0);
        gMirrorAgent = &agentB;
        toB.from = &agentA, toB.to = &agentB;
        toA.from = &agentB, toA.to = &agentA;
        toB.start();
        toA.start();
    }
    void TearDown() override {
        com_kelmo::model::stopPatient(physiology);
        toB.stop();
        toA.stop();
        releaseCSAppServiceAgent(getCSAppServiceAgent(&appB));
        releaseCorePatientDataServiceAgent(getCorePatientDataServiceAgent(&agentA));
        releaseCorePatientDataServiceAgent(getCorePatientDataServiceAgent(&agentB));
        for (CSServiceAgent* a : {&appB, &agentA, &agentB}) csServiceAgentRelease(a);
        gMirrorAgent = nullptr;
        cdgsDestroy(&coreB.gs);
        cdmDestroy(cdmB);
        cdmDestroy(cdmA);
    }
    // A code-6 body {patient, 1, {0, 0, "HR"}}, big-endian.
    std::vector<uint8_t> subscribeBody() {
        std::vector<uint8_t> body;
        putWord(body, static_cast<uint32_t>(patientId));
        putWord(body, 1);
        putWord(body, 0), putWord(body, 0);
        char name[32] = "HR";
        body.insert(body.end(), name, name + 32);
        return body;
    }

    ORVACoreDataManager* cdmA = nullptr;
    ORVACoreDataManager* cdmB = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    int32_t patientId = INT_MAX;
    gsfake::FakeCore coreB;
    ORVACoreService csA, csB;
    CSServiceAgent agentA, agentB, appB;
    Pump toB, toA;
};

TEST_F(MirrorAgentTest, ThePeerMirrorsThePatientAnswersIntoTheReplySlotAndSendsUpdates) {
    // An application of B subscribes A's patient: B mirrors it through its core-service agent.
    std::vector<uint8_t> body = subscribeBody();
    std::vector<uint8_t> request{1, 2, 0x7F, 0xFF};
    putWord(request, static_cast<uint32_t>(12 + body.size()));
    request.insert(request.end(), {0, 127, 0, 6});
    request.insert(request.end(), body.begin(), body.end());
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), request.data(), request.size());
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(request.size())};
    EXPECT_GE(protocolAgentUnwrapXService(&appB.topAgent, &x, 0), 0);
    ORVACoreManagerPatient* mirror = cdmFindPatient(cdmB, patientId);
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->kind, 2);
    EXPECT_EQ(getCorePatientDataServiceAgentPatientId(getCorePatientDataServiceAgent(&agentB)), patientId);
    const CSAppServiceAgentPatientKey key{0, patientId, 0};
    EXPECT_TRUE(findCSAppServiceAgentPatientAgent(getCSAppServiceAgent(&appB), &key));
    // A does not carry the patient yet: nothing was asked of it.
    EXPECT_EQ(getCorePatientDataServiceAgentPatientId(getCorePatientDataServiceAgent(&agentA)), INT_MAX);

    // B asks A through its agent, with a reply slot; A's answer (262) wakes that slot.
    ProtocolAgentNode* application =
        protocolAgentFindByPath(&agentB.topAgent, XSERVICE_PROTOCOL_ID, APP_PROTOCOL_ID, PROTOCOL_ID_NONE);
    ASSERT_NE(application, nullptr);
    std::vector<uint8_t> out(PROTOCOL_MESSAGE_BUFFER_SIZE);
    std::memcpy(out.data(), body.data(), body.size());
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t length = appProtoWrapPatientMessage(static_cast<int32_t>(body.size()), &capacity, out.data(),
                                                      application, 6, 0);
    ASSERT_GT(length, 0);
    EXPECT_EQ(out[0], XSERVICE_PROTOCOL_ID);
    ORVADataXBarMessage message{nullptr, out.data(), length};
    const int32_t slot = coreServiceAgentSendRequest(&agentB, &message, 0, 5000000);
    ASSERT_GE(slot, 0);
    const int32_t requester = csServiceAgentGetAddress(&agentB);
    EXPECT_EQ(cdgsWaitReplySlot(&coreB.gs, requester, slot), 0);
    std::vector<uint8_t> replyBuffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    XServiceMessage reply{};
    reply.message = ORVADataXBarMessage{nullptr, replyBuffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
    ASSERT_EQ(cdgsReadReplySlot(&coreB.gs, requester, slot, &reply), 8 + 48);
    int32_t words[3];
    std::memcpy(words, reply.message.data, sizeof words);  // decoded to host order on arrival
    EXPECT_EQ(words[0], patientId);
    EXPECT_EQ(words[1], 1);
    EXPECT_GE(words[2], 0);  // A's handle of HR
    EXPECT_EQ(reply.address.word[1], static_cast<uint32_t>(csServiceAgentGetAddress(&agentA)));
    cdgsReleaseReplySlot(&coreB.gs, requester, slot);
    EXPECT_EQ(toB.count(262), 1);
    // A now carries its own patient for B and registered nothing else.
    EXPECT_EQ(getCorePatientDataServiceAgentPatientId(getCorePatientDataServiceAgent(&agentA)), patientId);

    // A's patient runs: its agent sends B the changed values (code 8).
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (toB.count(8) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(toB.count(8), 0);
    EXPECT_EQ(toB.count(0xFFFF), 0);  // everything A sent was an inter-service message
}

}  // namespace
