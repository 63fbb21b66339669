// Two core services in one process, their core-service agents wired back to back through their
// outgoing queues: B mirrors A's patient, asks A for its variables through its agent and gets
// the answer in the reply slot it waits on; A's agent then sends the patient's updates, which B
// writes into its mirror and publishes to its application with the application's handles.
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACSAppServiceAgent.h"
#include "ORVACoreService.h"
#include "ORVAPatientMirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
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

void putFloat(std::vector<uint8_t>& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putWord(b, v);
}
// A word of a received body in the order its element code names.
uint32_t wordAt(const uint8_t* p, int ec) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    protocolWordToHost(&v, ec);
    return v;
}
float floatAt(const uint8_t* p, int ec) {
    const uint32_t w = wordAt(p, ec);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}
// The code of a standalone application message as the application agent queues it.
uint32_t codeOf(const std::vector<uint8_t>& m, int ec) {
    if (m.size() < 12) return 0xFFFFFFFFu;
    uint8_t h[12];
    std::memcpy(h, m.data(), 12);
    protocolHeaderToHost(h, ec);
    protocolSubHeaderToHost(h + 8, ec);
    uint16_t code;
    std::memcpy(&code, h + 10, 2);
    return code;
}
float readValue(ORVACoreManagerPatient* patient, const char* name) {
    const int32_t index = cmpFindVariableIndex(patient, name);
    float value = std::numeric_limits<float>::quiet_NaN();
    if (index >= 0) cmpReadValues(patient, 1, &index, &value, nullptr, nullptr);
    return value;
}
// Equal up to the publication threshold, applied at both hops (owner -> mirror -> application).
bool sameValue(float a, float b) { return std::fabs(a - b) <= 0.002f * std::fabs(b) + 1e-4f; }

// Carries what one agent sends to the other agent's tree, noting the application codes. With
// `holdAnswers`, an answer 262 is kept back (`held`, with its element code) until the test
// delivers it, so that what the test sends first arrives before it.
struct Pump {
    CSServiceAgent* from;
    CSServiceAgent* to;
    std::atomic<bool> running{true};
    std::atomic<bool> holdAnswers{false};
    std::mutex lock;
    std::map<uint32_t, int> codes;
    std::vector<uint8_t> held;
    int32_t heldEc = 0;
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
                    if (holdAnswers.load() && h[0] == XSERVICE_PROTOCOL_ID && code == 262 && held.empty()) {
                        held.assign(buffer.begin(), buffer.begin() + n);
                        heldEc = ec;
                        continue;
                    }
                }
                XServiceMessage x{};
                x.message = ORVADataXBarMessage{nullptr, buffer.data(), n};
                protocolAgentUnwrapXService(&to->topAgent, &x, ec);
            }
        });
    }
    bool holding() {
        std::lock_guard<std::mutex> g(lock);
        return !held.empty();
    }
    // Delivers the answer kept back: what the unwrap returned.
    int release() {
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        int32_t n = 0, ec = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            std::memcpy(buffer.data(), held.data(), held.size());
            n = static_cast<int32_t>(held.size());
            ec = heldEc;
            held.clear();
        }
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), n};
        return protocolAgentUnwrapXService(&to->topAgent, &x, ec);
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
    struct Queued {
        int32_t ec;
        std::vector<uint8_t> bytes;
    };
    // Everything the application agent queued since the last read (a marker queued now ends it).
    std::vector<Queued> drainApp() {
        std::vector<uint8_t> marker(8, 0xEE);
        ORVADataXBarMessage m{nullptr, marker.data(), 8};
        std::vector<Queued> out;
        if (csServiceAgentSend(&appB, 1, 0, &m) < 0) return out;
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        for (int i = 0; i < 100000; ++i) {
            ORVADataXBarMessage r{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
            int32_t ec = -1;
            const int n = csServiceAgentReadOutgoing(&appB, 1, &ec, &r);
            if (n == 8 && std::memcmp(buffer.data(), marker.data(), 8) == 0) break;
            if (n > 0) out.push_back(Queued{ec, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
        return out;
    }
    // Values of `handle` in the application's code-8 updates of the patient, oldest first.
    std::vector<float> appValues(const std::vector<Queued>& queued, uint32_t handle) {
        std::vector<float> values;
        for (const Queued& q : queued) {
            if (codeOf(q.bytes, q.ec) != 8 || q.bytes.size() < 24) continue;
            if (wordAt(q.bytes.data() + 12, q.ec) != static_cast<uint32_t>(patientId)) continue;
            const uint32_t n = wordAt(q.bytes.data() + 20, q.ec);
            for (uint64_t k = 0; k < n && 24 + 8 * (k + 1) <= q.bytes.size(); ++k) {
                if (wordAt(q.bytes.data() + 24 + 8 * k, q.ec) == handle)
                    values.push_back(floatAt(q.bytes.data() + 28 + 8 * k, q.ec));
            }
        }
        return values;
    }
    // An update as A's agent sends it: inter-service header + code 8 {patient, mode, count,
    // {handle, value}...}, delivered to B's agent as if it came over the connection.
    int deliverToB(int32_t patient, uint32_t modeWord, const std::vector<std::pair<int32_t, float>>& items) {
        std::vector<uint8_t> body;
        putWord(body, static_cast<uint32_t>(patient));
        putWord(body, modeWord);
        putWord(body, static_cast<uint32_t>(items.size()));
        for (const auto& [handle, value] : items) putWord(body, static_cast<uint32_t>(handle)), putFloat(body, value);
        std::vector<uint8_t> m{XSERVICE_PROTOCOL_ID, 1, 0x7F, 0xFF};
        putWord(m, static_cast<uint32_t>(32 + 8 + body.size()));
        for (uint32_t w : {static_cast<uint32_t>(kIdBase), static_cast<uint32_t>(csServiceAgentGetAddress(&agentA)),
                           XSERVICE_ADDRESS_UNSET, XSERVICE_ADDRESS_UNSET, XSERVICE_ADDRESS_UNSET,
                           XSERVICE_ADDRESS_UNSET})
            putWord(m, w);
        for (uint8_t b : {0, 2, 0x7F, 0xFF, 0, 127, 0, 8}) m.push_back(b);  // {0,2,0x7FFF} {0,127,8}
        m.insert(m.end(), body.begin(), body.end());
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        std::memcpy(buffer.data(), m.data(), m.size());
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(m.size())};
        return protocolAgentUnwrapXService(&agentB.topAgent, &x, 0);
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
    // An application of B subscribes A's patient: B mirrors it through its core-service agent,
    // which subscribes the variable at A (A's answer 262 arrives on B's agent).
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
    EXPECT_EQ(toB.count(262), 1);
    EXPECT_EQ(getCorePatientDataServiceAgentPatientId(getCorePatientDataServiceAgent(&agentA)), patientId);

    // B's application gets its own 262: one handle of B's, and A's value of HR.
    ORVACoreManagerPatient* owner = cdmFindPatient(cdmA, patientId);
    ASSERT_NE(owner, nullptr);
    uint32_t appHandle = 0xFFFFFFFFu;
    for (const Queued& q : drainApp()) {
        if (codeOf(q.bytes, q.ec) != 262) continue;
        ASSERT_EQ(q.bytes.size(), 12u + 8u + 48u);
        EXPECT_EQ(wordAt(q.bytes.data() + 12, q.ec), static_cast<uint32_t>(patientId));
        EXPECT_EQ(wordAt(q.bytes.data() + 16, q.ec), 1u);
        appHandle = wordAt(q.bytes.data() + 20, q.ec);
        EXPECT_FLOAT_EQ(floatAt(q.bytes.data() + 32, q.ec), readValue(owner, "HR"));
    }
    ASSERT_LT(static_cast<int32_t>(appHandle), 1000) << "no 262 with a handle";
    ASSERT_GE(static_cast<int32_t>(appHandle), 0);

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
    const int32_t ownerHandle = words[2];
    EXPECT_EQ(reply.address.word[1], static_cast<uint32_t>(csServiceAgentGetAddress(&agentA)));
    cdgsReleaseReplySlot(&coreB.gs, requester, slot);
    EXPECT_EQ(toB.count(262), 2);

    // A's patient runs: its agent sends B the changed values (code 8), which reach B's
    // application with B's handle.
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<float> seen;
    while ((seen.empty() || toB.count(8) == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<float> more = appValues(drainApp(), appHandle);
        seen.insert(seen.end(), more.begin(), more.end());
    }
    EXPECT_GT(toB.count(8), 0);
    EXPECT_EQ(toB.count(0xFFFF), 0);  // everything A sent was an inter-service message
    ASSERT_FALSE(seen.empty()) << "B's application got no update of HR";

    // Once A's patient stops, the last value B's application got is A's last HR. A's patient may
    // move after A's agent last published and before the stop (a stop within one period of the
    // last update): the window is made certain here by a last HR written once the model stopped.
    // A's stop marks the patient stopped and ends the agent that carries it to B, which first
    // sends what the patient last holds.
    ASSERT_EQ(com_kelmo::model::stopPatient(physiology), 0);
    const int32_t hrIndex = cmpFindVariableIndex(owner, "HR");
    ASSERT_GE(hrIndex, 0);
    ASSERT_EQ(cmpSetVariableValue(&owner->variables, hrIndex, readValue(owner, "HR") + 17.0f, 1, -2), 0);
    const float ownerHr = readValue(owner, "HR");
    ASSERT_TRUE(std::isfinite(ownerHr));
    ASSERT_EQ(cmpSetState(owner, PATIENT_STATE_STOPPED), 0);
    EXPECT_EQ(cdmFlushStoppedPatientToPeer(&agentA), 1);
    float last = seen.back();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sameValue(last, ownerHr) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<float> more = appValues(drainApp(), appHandle);
        if (!more.empty()) last = more.back();
    }
    EXPECT_TRUE(sameValue(last, ownerHr)) << last << " vs A's " << ownerHr;
    EXPECT_TRUE(sameValue(readValue(mirror, "HR"), ownerHr));
    EXPECT_EQ(cdmMirrorRefusedCount(getCorePatientDataServiceAgent(&agentB)), 0);

    // What arrives on B's agent is checked item by item: only a handle A granted with a finite
    // value is written into the mirror. (A's pump is stopped: the test is the only sender.)
    toB.stop();
    struct Case {
        const char* what;
        int32_t patient;
        uint32_t modeWord;
        std::vector<std::pair<int32_t, float>> items;
        float mirrorAfter;
        int64_t refusedMore;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"granted handle", patientId, 0, {{ownerHandle, 123.0f}}, 123.0f, 0},
        {"unknown handle", patientId, 0, {{ownerHandle + 777, 55.0f}}, 123.0f, 1},
        {"NaN", patientId, 0, {{ownerHandle, nan}}, 123.0f, 1},
        {"infinity", patientId, 0, {{ownerHandle, -inf}}, 123.0f, 1},
        {"negative handle", patientId, 0, {{-1, 60.0f}}, 123.0f, 1},
        {"another patient", patientId + 1, 0, {{ownerHandle, 61.0f}}, 123.0f, 1},
        // Word 2: values A's patient shows forced (an override, a held set) are shown forced here too.
        {"forced mode word", patientId, 2, {{ownerHandle, 62.0f}}, 62.0f, 0},
        {"any other mode word", patientId, 3, {{ownerHandle, 63.0f}}, 62.0f, 1},
        {"good item next to a bad one", patientId, 0, {{ownerHandle + 777, 1.0f}, {ownerHandle, 124.5f}}, 124.5f, 1},
    };
    CorePatientDataServiceAgent* coreB = getCorePatientDataServiceAgent(&agentB);
    for (const Case& c : cases) {
        const int64_t before = cdmMirrorRefusedCount(coreB);
        deliverToB(c.patient, c.modeWord, c.items);
        EXPECT_FLOAT_EQ(readValue(mirror, "HR"), c.mirrorAfter) << c.what;
        EXPECT_EQ(cdmMirrorRefusedCount(coreB) - before, c.refusedMore) << c.what;
    }
    // The accepted values reached B's application under its own handle.
    const auto reachesApp = [&](float value) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        float got = 0.0f;
        while (got != value && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::vector<float> more = appValues(drainApp(), appHandle);
            if (!more.empty()) got = more.back();
        }
        return got;
    };
    EXPECT_EQ(reachesApp(124.5f), 124.5f);
    // An update that comes right after the one B's application last got (a tick later, on which
    // its group is not due) still reaches it when the group next falls due, though the owner
    // sends nothing more after it: rounds of two updates in a row, B's application ending with
    // the second each time.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const float first = 130.0f + 2.0f * static_cast<float>(round);
        deliverToB(patientId, 0, {{ownerHandle, first}});
        ASSERT_EQ(reachesApp(first), first);
        deliverToB(patientId, 0, {{ownerHandle, first + 1.0f}});
        EXPECT_EQ(reachesApp(first + 1.0f), first + 1.0f) << "B's application was left with the update before";
    }
}

// A's first value of a new subscription may leave before A's answer does (A's worker, woken by the
// subscription, runs beside the thread that answers): B then gets an update of a handle it has not
// learnt yet, and the answer after it. B keeps the update until the answer grants the handle and
// writes it after the answer's (older) value: its mirror and its application's answer hold A's
// first value. An update of a handle the answer does not grant is refused when the ask ends.
TEST_F(MirrorAgentTest, AnUpdateThatOvertakesItsAnswerIsKeptUntilTheAnswer) {
    toB.holdAnswers = true;
    std::vector<uint8_t> body = subscribeBody();
    std::vector<uint8_t> request{1, 2, 0x7F, 0xFF};
    putWord(request, static_cast<uint32_t>(12 + body.size()));
    request.insert(request.end(), {0, 127, 0, 6});
    request.insert(request.end(), body.begin(), body.end());
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), request.data(), request.size());
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(request.size())};
    std::atomic<int> subscribed{-2};
    std::thread application([&] { subscribed = protocolAgentUnwrapXService(&appB.topAgent, &x, 0); });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{application};
    // B's ask waits in its reply slot (5 s) while A's answer is held here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!toB.holding() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(toB.holding()) << "A did not answer B's subscription";
    std::vector<uint8_t> answer;
    int32_t ec = 0;
    {
        std::lock_guard<std::mutex> g(toB.lock);
        answer = toB.held;
        ec = toB.heldEc;
    }
    ASSERT_GE(answer.size(), 40u + 8u + 48u);
    ASSERT_EQ(wordAt(answer.data() + 40, ec), static_cast<uint32_t>(patientId));
    ASSERT_EQ(wordAt(answer.data() + 44, ec), 1u);
    const auto ownerHandle = static_cast<int32_t>(wordAt(answer.data() + 48, ec));
    const float answered = floatAt(answer.data() + 48 + 12, ec);
    ASSERT_TRUE(std::isfinite(answered));
    const float first = answered + 25.0f;
    // A's first value and an item of a handle A never granted, both ahead of the answer.
    deliverToB(patientId, 0, {{ownerHandle, first}, {ownerHandle + 777, 5.0f}});
    toB.release();
    application.join();
    EXPECT_GE(subscribed.load(), 0);
    ORVACoreManagerPatient* mirror = cdmFindPatient(cdmB, patientId);
    ASSERT_NE(mirror, nullptr);
    EXPECT_FLOAT_EQ(readValue(mirror, "HR"), first) << "the update ahead of the answer was lost (answer's value "
                                                   << answered << ")";
    EXPECT_EQ(cdmMirrorRefusedCount(getCorePatientDataServiceAgent(&agentB)), 1) << "only the ungranted item";
    int replies = 0;
    for (const Queued& q : drainApp()) {
        if (codeOf(q.bytes, q.ec) != 262) continue;
        ++replies;
        ASSERT_EQ(q.bytes.size(), 12u + 8u + 48u);
        EXPECT_FLOAT_EQ(floatAt(q.bytes.data() + 32, q.ec), first);
    }
    EXPECT_EQ(replies, 1);
    // With no ask under way, an unknown handle is refused at once, as before.
    deliverToB(patientId, 0, {{ownerHandle + 778, 6.0f}});
    EXPECT_EQ(cdmMirrorRefusedCount(getCorePatientDataServiceAgent(&agentB)), 2);
    EXPECT_FLOAT_EQ(readValue(mirror, "HR"), first);
}

// Asks `condition` again every millisecond until it holds or a generous deadline passes: its last
// answer.
template <typename Condition>
bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

// Updates with values that B's application agent queued for its application, counted as they
// leave: the test waits for one before it reads the queue.
std::atomic<int> gAppUpdatesWithValues{0};

int32_t countAppUpdates(PatientDataServiceAgent* agent, PatientDataController* controller) {
    const bool values = !controller->changed.empty() || !controller->forced.empty();
    const int32_t result = sendAppPatientDataUpdates(agent, controller);
    if (values && result >= 0) gAppUpdatesWithValues.fetch_add(1);
    return result;
}

// The mirror's data agents publish when the owner's values move: the mirror's core-service agent
// signals a data change after its cycle when the owner sent something. The owner's answer to the
// mirror's subscription is such news, and the cycle that serves it may run before the
// application's agent has made its subscription of the mirror's values: with the owner silent
// afterwards, the application's first value would wait for the owner's next one. Ordered here
// by the subscription's seam: the answer is taken, the mirror's cycle serves it and the
// application's agent has passed over that change, and only then does the application subscribe;
// its first value comes all the same, with the mirror's values as they stand. The application's
// agent runs beside the thread that answers: its first value may be queued before, or just after,
// the reply that names its handle. Ordered here the first way: the value is queued before anything
// is read, and the reply and the value are read together.
TEST_F(MirrorAgentTest, AnApplicationSubscribingAfterTheMirrorServedTheOwnersAnswerGetsItsFirstValue) {
    struct Order {
        ORVACoreDataManager* cdm;
        bool ordered = false;
    } order{cdmB};
    cdmSetMirrorSubscribeSeam(
        [](void* context, PatientDataServiceAgent* agent, int32_t id) {
            auto* o = static_cast<Order*>(context);
            ORVACoreManagerPatient* mirror = cdmFindPatient(o->cdm, id);
            PatientDataController* pdc = getPatientDataServiceAgentController(agent);
            if (mirror == nullptr || pdc == nullptr || pdc->dataChange == nullptr || pdc->timer == nullptr) return;
            setPatientDataServiceAgentUpdateFunc(agent, countAppUpdates);
            // The mirror's cycle took the answer's news and signalled its change ...
            if (!waitUntil([&] { return mirror->ownerSent.load() == 0; })) return;
            // ... which the application's agent took (it takes a change only once its previous
            // cycle is done) ...
            const auto served = [&] {
                lockORVAExclusive(pdc->dataChange);
                const bool taken = pdc->lastEventValue == getORVAEventValue(pdc->dataChange);
                unlockORVAExclusive(pdc->dataChange);
                return taken;
            };
            if (!waitUntil(served)) return;
            // ... and served in the cycle that follows it, on the tick it took it with.
            const auto ticks = [&] {
                lockORVAExclusive(&pdc->timer->event);
                const int32_t n = pdc->timer->tickCount;
                unlockORVAExclusive(&pdc->timer->event);
                return n;
            };
            const int32_t seen = ticks();
            if (!waitUntil([&] { return ticks() - seen >= 2; })) return;
            o->ordered = true;
        },
        &order);
    struct Unseam {
        ~Unseam() { cdmSetMirrorSubscribeSeam(nullptr, nullptr); }
    } unseam;
    gAppUpdatesWithValues = 0;
    toB.holdAnswers = true;
    std::vector<uint8_t> body = subscribeBody();
    std::vector<uint8_t> request{1, 2, 0x7F, 0xFF};
    putWord(request, static_cast<uint32_t>(12 + body.size()));
    request.insert(request.end(), {0, 127, 0, 6});
    request.insert(request.end(), body.begin(), body.end());
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), request.data(), request.size());
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(request.size())};
    std::atomic<int> subscribed{-2};
    std::thread application([&] { subscribed = protocolAgentUnwrapXService(&appB.topAgent, &x, 0); });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{application};
    ASSERT_TRUE(waitUntil([&] { return toB.holding(); })) << "A did not answer B's subscription";
    // The owner sends nothing after its answer: A's patient does not run, and nothing of A's
    // reaches B but the answer, delivered here.
    toB.stop();
    toB.release();
    application.join();
    ASSERT_GE(subscribed.load(), 0);
    ASSERT_TRUE(order.ordered) << "the mirror's cycle did not serve the answer before the subscription";
    ASSERT_TRUE(waitUntil([] { return gAppUpdatesWithValues.load() > 0; })) << "B's application got no first value of HR";
    // Read as the application reads its connection: everything in order, the reply and the values.
    std::vector<Queued> queued;
    uint32_t appHandle = 0xFFFFFFFFu;
    std::vector<float> values;
    waitUntil([&] {
        for (Queued& q : drainApp()) queued.push_back(std::move(q));
        for (const Queued& q : queued)
            if (codeOf(q.bytes, q.ec) == 262 && q.bytes.size() >= 12u + 8u + 48u)
                appHandle = wordAt(q.bytes.data() + 20, q.ec);
        if (appHandle != 0xFFFFFFFFu) values = appValues(queued, appHandle);
        return !values.empty();
    });
    ASSERT_LT(static_cast<int32_t>(appHandle), 1000) << "no 262 with a handle";
    ASSERT_FALSE(values.empty()) << "B's application got no first value of HR";
    ORVACoreManagerPatient* mirror = cdmFindPatient(cdmB, patientId);
    ASSERT_NE(mirror, nullptr);
    EXPECT_TRUE(sameValue(values.front(), readValue(mirror, "HR"))) << values.front();
}

// A patient of A's node that A does not have: A's agent refuses B's subscription at once with the
// reply of no entry (262 {patient, 0}) instead of leaving B's reply slot to time out, and B
// answers its application with the same reply.
TEST_F(MirrorAgentTest, APatientTheOwnerDoesNotHaveIsAnsweredWithNoEntryAtOnce) {
    const int32_t missing = patientId + 0x40;
    ASSERT_EQ(cdmFindPatient(cdmA, missing), nullptr);
    std::vector<uint8_t> body;
    putWord(body, static_cast<uint32_t>(missing));
    putWord(body, 1);
    putWord(body, 0), putWord(body, 0);
    char name[32] = "HR";
    body.insert(body.end(), name, name + 32);
    std::vector<uint8_t> request{1, 2, 0x7F, 0xFF};
    putWord(request, static_cast<uint32_t>(12 + body.size()));
    request.insert(request.end(), {0, 127, 0, 6});
    request.insert(request.end(), body.begin(), body.end());
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), request.data(), request.size());
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(request.size())};
    EXPECT_EQ(protocolAgentUnwrapXService(&appB.topAgent, &x, 0), -1);  // refused
    // A's answer came (B's reply slot did not wait for its time-out).
    EXPECT_EQ(toB.count(262), 1) << "A did not answer B's subscription";
    int replies = 0;
    for (const Queued& q : drainApp()) {
        if (codeOf(q.bytes, q.ec) != 262) continue;
        ++replies;
        ASSERT_EQ(q.bytes.size(), 12u + 8u);
        EXPECT_EQ(wordAt(q.bytes.data() + 12, q.ec), static_cast<uint32_t>(missing));
        EXPECT_EQ(wordAt(q.bytes.data() + 16, q.ec), 0u);
    }
    EXPECT_EQ(replies, 1) << "B's application got no reply of no entry";
}

// An application of B watches two of A's variables and lets them go, round after round: each
// time B's last subscriber leaves, B gives A back exactly the two handles A granted in that
// round, and forgets them; A, finding each give-back its own, says each one. (B once kept every
// handle it had learnt and gave all of them back each time: 2, 4, 6 ... handles, of which A knew
// only the last two, so A refused the give-back and said nothing more.)
TEST_F(MirrorAgentTest, EachGiveBackNamesOnlyTheHandlesOfItsRound) {
    LogCapture log;
    const auto appRequest = [&](uint16_t code, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> request{1, 2, 0x7F, 0xFF};
        putWord(request, static_cast<uint32_t>(12 + body.size()));
        request.insert(request.end(), {0, 127, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)});
        request.insert(request.end(), body.begin(), body.end());
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        std::memcpy(buffer.data(), request.data(), request.size());
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(request.size())};
        return protocolAgentUnwrapXService(&appB.topAgent, &x, 0);
    };
    const char* const names[] = {"HR", "HR_FACTOR"};
    constexpr int kNames = 2;
    CorePatientDataServiceAgent* coreB = getCorePatientDataServiceAgent(&agentB);
    const auto handlesOnB = [&] {
        std::lock_guard<std::mutex> g(coreB->mirrorLock);
        return coreB->mirrorHandles.size();
    };
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> watch;
        putWord(watch, static_cast<uint32_t>(patientId));
        putWord(watch, kNames);
        for (const char* name : names) {
            putWord(watch, 120000), putWord(watch, 0);
            char field[32] = {};
            std::strncpy(field, name, sizeof field - 1);
            watch.insert(watch.end(), field, field + 32);
        }
        ASSERT_GE(appRequest(6, watch), 0);
        std::vector<uint32_t> appHandles;
        for (const Queued& q : drainApp()) {
            if (codeOf(q.bytes, q.ec) != 262 || q.bytes.size() < 20u) continue;
            const uint32_t n = wordAt(q.bytes.data() + 16, q.ec);
            for (uint32_t k = 0; k < n && 20u + 48u * (k + 1) <= q.bytes.size(); ++k)
                appHandles.push_back(wordAt(q.bytes.data() + 20 + 48 * k, q.ec));
        }
        ASSERT_EQ(appHandles.size(), static_cast<size_t>(kNames)) << "B's application was not granted both";
        EXPECT_EQ(handlesOnB(), static_cast<size_t>(kNames)) << "B holds A's handles of earlier rounds";

        std::vector<uint8_t> leave;
        putWord(leave, static_cast<uint32_t>(patientId));
        putWord(leave, static_cast<uint32_t>(appHandles.size()));
        for (uint32_t h : appHandles) putWord(leave, h);
        EXPECT_GE(appRequest(20, leave), 0);
        EXPECT_EQ(log.count("variable(s) given back to its owner"), round);
        EXPECT_EQ(log.count("its last subscriber here left, 2 variable(s) given back to its owner"), round);
        EXPECT_EQ(handlesOnB(), 0u) << "B kept the handles it gave back";
        // A took the give-back whole: its agent for B subscribes nothing more, and says so.
        EXPECT_TRUE(waitUntil([&] {
            return log.count("the peer core service that mirrors it no longer subscribes its variables") >= round;
        })) << "A did not take give-back " << round;
        EXPECT_EQ(log.count("the peer core service that mirrors it no longer subscribes its variables"), round);
    }
}

}  // namespace
