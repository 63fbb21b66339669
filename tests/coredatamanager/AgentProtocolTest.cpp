#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAAggregateProtocol.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceActions.h"
#include "ORVACoreServicePlugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

using namespace cdmtest;

namespace {

// ---- wire helpers (element code 0: every number big-endian) ---------------------------------
void putWord(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void putFloat(std::vector<uint8_t>& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putWord(b, v);
}
void putName(std::vector<uint8_t>& b, const char* name) {
    char n[32] = {};
    std::snprintf(n, sizeof n, "%s", name);
    b.insert(b.end(), n, n + 32);
}
uint32_t getWord(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// A word of a received body in the order its element code names.
uint32_t wordAt(const uint8_t* p, int ec) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    protocolWordToHost(&v, ec);
    return v;
}
// The code of a received standalone application message.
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

// A standalone application message {1, category, 0x7FFF, length} {0, 127, code} body.
std::vector<uint8_t> appMessage(uint8_t category, uint16_t code, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> m{1, category, 0x7F, 0xFF};
    putWord(m, static_cast<uint32_t>(12 + body.size()));
    m.push_back(0);
    m.push_back(127);
    m.push_back(static_cast<uint8_t>(code >> 8));
    m.push_back(static_cast<uint8_t>(code));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// A plain protocol message {id, sub-id, code, length} + filler, header big-endian.
std::vector<uint8_t> plainMessage(uint8_t id, uint8_t subId, uint16_t code, int32_t length, uint8_t fill) {
    std::vector<uint8_t> m{id, subId, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    putWord(m, static_cast<uint32_t>(length));
    while (static_cast<int32_t>(m.size()) < length) m.push_back(fill);
    return m;
}

// ---- the aggregate protocol ---------------------------------------------------------------

std::vector<std::vector<uint8_t>> gDelivered;
int recordUnwrap(ProtocolAgentNode*, ORVADataXBarMessage* message, int) {
    gDelivered.emplace_back(message->data, message->data + message->length);
    return 0;
}

struct AggregateCase {
    const char* what;
    std::vector<uint8_t> message;
    int mode;
    int result;
    size_t delivered;
};

std::vector<uint8_t> aggregateOf(const std::vector<std::vector<uint8_t>>& parts, int32_t count, int32_t length = -1) {
    std::vector<uint8_t> m{7, 127, 0, 1};
    int64_t total = 12;
    for (const auto& p : parts) total += static_cast<int64_t>(p.size());
    putWord(m, static_cast<uint32_t>(length >= 0 ? length : total));
    putWord(m, static_cast<uint32_t>(count));
    for (const auto& p : parts) m.insert(m.end(), p.begin(), p.end());
    return m;
}

TEST(AggregateProtocol, SplitsAggregatesAndPassesOtherMessagesToTheirChild) {
    ProtocolAgentNode top{};
    ASSERT_EQ(initAggregateProtocolAgent(&top, 1, nullptr), 0);
    ProtocolAgentNode child{};
    const ProtocolAgentDescriptor d{8, 0, 0, nullptr, 0};
    ASSERT_EQ(protocolAgentInit(&child, &d), 0);
    child.unwrap = recordUnwrap;
    ASSERT_EQ(aggregateProtocolAddChild(&top, &child), 0);
    EXPECT_EQ(protocolAgentFindChild(&top, 8)->parent, nullptr);  // detached
    ProtocolAgentNode bad{};
    bad.id = 127;
    EXPECT_EQ(aggregateProtocolAddChild(&top, &bad), -1);

    const auto a = plainMessage(8, 1, 0x7FFF, 40, 0xA1);
    const auto b = plainMessage(8, 1, 0x7FFF, 36, 0xB2);
    const auto other = plainMessage(9, 127, 3, 16, 0xC3);  // no child: skipped
    auto shortInner = plainMessage(8, 1, 0x7FFF, 8, 0);
    shortInner[7] = 0;  // length 0: would never move the walk on
    const auto pastEnd = plainMessage(8, 1, 0x7FFF, 40, 0xD4);
    std::vector<uint8_t> truncated(pastEnd.begin(), pastEnd.begin() + 20);

    const std::vector<AggregateCase> cases = {
        {"count 0 delivers nothing", aggregateOf({}, 0), 0, 0, 0},
        {"negative count delivers nothing", aggregateOf({}, -3), 0, 0, 0},
        {"two messages in order", aggregateOf({a, b}, 2), 0, 0, 2},
        {"host order (code 4)", {}, 4, 0, 2},
        {"a protocol without child is skipped", aggregateOf({other, a}, 2), 0, 0, 1},
        {"element code 2 refused", aggregateOf({a}, 1), 2, -1, 0},
        {"total length differs from the message", aggregateOf({a}, 1, 60), 0, -1, 0},
        {"contained length 0 ends the split", aggregateOf({a, shortInner}, 2), 0, -1, 1},
        {"contained message past the end", aggregateOf({a, truncated}, 2), 0, -1, 1},
        {"count larger than the messages", aggregateOf({a}, 5), 0, -1, 1},
        {"inter-service message passed straight", a, 0, 0, 1},
        {"unknown protocol refused", other, 0, -1, 0},
        {"shorter than a header", std::vector<uint8_t>{8, 1, 0x7F}, 0, -1, 0},
    };
    for (AggregateCase c : cases) {
        if (std::string(c.what) == "host order (code 4)") {
            // Build the same aggregate with host-order headers.
            auto hostA = a, hostB = b;
            for (auto* m : {&hostA, &hostB}) {
                protocolHeaderToHost(m->data(), 0);
                protocolHeaderToNetwork(m->data(), 4);
            }
            std::vector<uint8_t> buffer(200);
            const ORVADataXBarMessage parts[2] = {{nullptr, hostA.data(), static_cast<int32_t>(hostA.size())},
                                                  {nullptr, hostB.data(), static_cast<int32_t>(hostB.size())}};
            const int32_t n = aggregateProtocolBuild(parts, 2, buffer.data(), 200, 4);
            ASSERT_EQ(n, 12 + 40 + 36);
            c.message.assign(buffer.begin(), buffer.begin() + n);
        }
        gDelivered.clear();
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        std::memcpy(buffer.data(), c.message.data(), c.message.size());
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(c.message.size())};
        EXPECT_EQ(protocolAgentUnwrapXService(&top, &x, c.mode), c.result) << c.what;
        EXPECT_EQ(gDelivered.size(), c.delivered) << c.what;
        if (std::string(c.what) == "two messages in order" && gDelivered.size() == 2) {
            EXPECT_EQ(gDelivered[0], a);
            EXPECT_EQ(gDelivered[1], b);
        }
    }
    protocolAgentRelease(&top);
}

// ---- the application agent on a real patient ----------------------------------------------

class ApplicationAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = makePhysiology();
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        cs.coreDataManager = cdm;
        base.index = 4;
        base.serviceType = 3;
        const CSServiceAgentInit init{nullptr, -1, 1, 0, 0, 0, 0};
        ASSERT_EQ(initCSAppServiceAgentFull(&base, &init, &cs), 0);
        app = getCSAppServiceAgent(&base);
        ASSERT_NE(app, nullptr);
    }
    void TearDown() override {
        if (app != nullptr) {
            EXPECT_EQ(releaseCSAppServiceAgent(app), 0);
        }
        csServiceAgentRelease(&base);
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    int deliver(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(bytes.size())};
        return protocolAgentUnwrapXService(&base.topAgent, &x, 0);
    }
    // True when the agent queued nothing since the last read: a marker queued now comes first.
    bool nothingSent() { return drain().empty(); }
    // The codes of every message queued since the last read (a marker queued now ends them).
    std::vector<uint32_t> drain() {
        std::vector<uint8_t> marker(8, 0xEE);
        ORVADataXBarMessage m{nullptr, marker.data(), 8};
        std::vector<uint32_t> codes;
        if (csServiceAgentSend(&base, 1, 0, &m) < 0) return {0xFFFFFFFFu};
        for (std::vector<uint8_t> next = sent(&lastMode); next != marker; next = sent(&lastMode)) {
            codes.push_back(codeOf(next, lastMode));
        }
        return codes;
    }
    // The next queued message of `code`, skipping published updates (code 8); empty when none
    // comes within `ms` (a helper interrupts the blocked read then).
    std::vector<uint8_t> next(uint32_t code, int ms = 10000, std::vector<uint32_t>* skipped = nullptr) {
        for (int i = 0; i < 1000; ++i) {
            std::mutex lock;
            std::condition_variable wake;
            bool done = false;
            std::thread guard([&] {
                std::unique_lock<std::mutex> l(lock);
                if (!wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return done; }))
                    interruptORVAPhyChannel(base.phy);
            });
            std::vector<uint8_t> message = sent(&lastMode);
            {
                std::lock_guard<std::mutex> l(lock);
                done = true;
            }
            wake.notify_all();
            guard.join();
            if (message.size() < 12) return {};
            const uint32_t got = codeOf(message, lastMode);
            if (got == code) return message;
            if (skipped != nullptr) skipped->push_back(got);
        }
        return {};
    }
    // The next message the agent queued (the queue blocks until there is one).
    std::vector<uint8_t> sent(int32_t* mode = nullptr) {
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        ORVADataXBarMessage m{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
        int32_t ec = -1;
        if (csServiceAgentReadOutgoing(&base, 1, &ec, &m) <= 0) return {};
        if (mode != nullptr) *mode = ec;
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + m.length);
    }
    PatientDataController* controller() {
        const CSAppServiceAgentPatientKey key{0, id, 0};
        auto agent = findCSAppServiceAgentPatientAgent(app, &key);
        return agent ? getPatientDataServiceAgentController(agent.get()) : nullptr;
    }

    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    int32_t id = INT_MAX;
    ORVACoreService cs;
    CSServiceAgent base;
    CSAppServiceAgent* app = nullptr;
    int32_t lastMode = 0;
};

TEST_F(ApplicationAgentTest, SubscribeAttachesAndRepliesWithHandlesThenChangesReachThePatient) {
    // Code 6: HR on change and CO every 1.2 s; the patient agent is created by the request.
    std::vector<uint8_t> body;
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 2);
    putWord(body, 0), putWord(body, 0), putName(body, "HR");
    putWord(body, 1200000), putWord(body, 0), putName(body, "CO");
    EXPECT_EQ(countCSAppServiceAgentPatientAgents(app), 0);
    EXPECT_GE(deliver(appMessage(2, 6, body)), 0);
    EXPECT_EQ(countCSAppServiceAgentPatientAgents(app), 1);
    std::vector<uint32_t> skipped;
    std::vector<uint8_t> reply = next(262, 10000, &skipped);
    ASSERT_EQ(reply.size(), 12u + 8u + 2u * 48u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 2);
    EXPECT_EQ(getWord(reply.data() + 8) & 0xFFFF, 262u);
    EXPECT_EQ(getWord(reply.data() + 12), static_cast<uint32_t>(id));
    EXPECT_EQ(getWord(reply.data() + 16), 2u);
    const uint8_t* hr = reply.data() + 20;
    const uint8_t* co = hr + 48;
    EXPECT_GE(static_cast<int32_t>(getWord(hr)), 0);
    EXPECT_GE(static_cast<int32_t>(getWord(co)), 0);
    EXPECT_NE(getWord(hr), getWord(co));
    EXPECT_EQ(getWord(co + 4), 1200000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(hr + 16), "HR");
    const uint32_t hrHandle = getWord(hr);  // `reply` is reused below

    // Code 7: HR_FACTOR (no model computes it) as a control variable at 120 ms gives 263 with its handle.
    body.clear();
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 1);
    putWord(body, 120000), putName(body, "HR_FACTOR");
    EXPECT_GE(deliver(appMessage(2, 7, body)), 0);
    reply = next(263, 10000, &skipped);
    ASSERT_EQ(reply.size(), 12u + 8u + 44u);
    const int32_t handle = static_cast<int32_t>(getWord(reply.data() + 20));
    ASSERT_GE(handle, 0);

    // Once the physiology runs, the patient agent's worker publishes HR (on change) as code 8.
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    bool published = false;
    for (int i = 0; i < 50 && !published; ++i) {
        std::vector<uint8_t> update = next(8, 10000, &skipped);
        ASSERT_GE(update.size(), 24u) << "no published update";
        EXPECT_EQ(wordAt(update.data() + 12, lastMode), static_cast<uint32_t>(id));
        const uint32_t n = wordAt(update.data() + 20, lastMode);
        for (uint32_t k = 0; k < n && 24 + 8 * (k + 1) <= update.size(); ++k)
            published |= wordAt(update.data() + 24 + 8 * k, lastMode) == hrHandle;
    }
    EXPECT_TRUE(published);
    ASSERT_EQ(com_kelmo::model::stopPatient(physiology), 0);
    for (uint32_t code : skipped) EXPECT_EQ(code, 8u) << "skipped";  // only updates came between the replies

    // From here the test drives the passes itself.
    const CSAppServiceAgentPatientKey key{0, id, 0};
    auto agent = findCSAppServiceAgentPatientAgent(app, &key);
    ASSERT_TRUE(agent);
    EXPECT_EQ(stopPatientDataServiceAgent(agent.get()), 0);
    for (uint32_t code : drain()) EXPECT_EQ(code, 8u);  // no 284: no ramp runs
    PatientDataController* pdc = controller();
    ASSERT_NE(pdc, nullptr);
    PatientDataAttributes a{};
    struct Step {
        uint32_t modeWord;
        float value;
        int result;
        float expected;
        int32_t flag;
    };
    // CHANGE 5.5, OVERRIDE 7, RESET (the override released: the value kept unpinned, flag 0, for
    // the model to rewrite), then refused mode words.
    const Step steps[] = {{0, 5.5f, 0, 5.5f, 1}, {2, 7.0f, 0, 7.0f, 2}, {3, 0.0f, 0, 7.0f, 0},
                          {1, 9.0f, -1, 7.0f, 0}, {5, 9.0f, -1, 7.0f, 0}};
    int32_t tick = 10;
    for (const Step& s : steps) {
        body.clear();
        putWord(body, static_cast<uint32_t>(id));
        putWord(body, s.modeWord);
        putWord(body, 1);
        putWord(body, static_cast<uint32_t>(handle)), putFloat(body, s.value);
        // Mode word 1 carries 4-byte items: the request is refused by its decoder already.
        EXPECT_EQ(deliver(appMessage(2, 8, body)) == -1 ? -1 : 0, s.result) << s.modeWord;
        pdcApplyPass(pdc, tick);
        tick += 10;
        EXPECT_EQ(storeValue(cdmFindPatient(cdm, id), "HR_FACTOR", &a), s.expected) << s.modeWord;
        EXPECT_EQ(a.flag, s.flag) << s.modeWord;
    }
    EXPECT_TRUE(nothingSent());  // changes are not answered

    // Fluids (mode word 0x10000): HR_FACTOR is no fluid, and a negative volume is no fluid given: the
    // model refuses both and so does the request (it is said, not taken for done; the system
    // tests give a fluid through the tool). An unknown patient has no agent and fails.
    body.clear();
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 1);
    putWord(body, 120000), putName(body, "user_coli");
    EXPECT_GE(deliver(appMessage(2, 7, body)), 0);
    reply = next(263, 10000, &skipped);
    ASSERT_EQ(reply.size(), 12u + 8u + 44u);
    const int32_t colloids = static_cast<int32_t>(getWord(reply.data() + 20));
    const struct {
        int32_t handle;
        float volume;
        int result;
    } fluids[] = {{handle, 250.0f, -1}, {colloids, -500.0f, -1}};
    for (const auto& f : fluids) {
        body.clear();
        putWord(body, static_cast<uint32_t>(id));
        putWord(body, 0x10000);
        putWord(body, 1);
        putWord(body, static_cast<uint32_t>(f.handle)), putFloat(body, f.volume);
        EXPECT_EQ(deliver(appMessage(2, 8, body)), f.result) << f.handle << " " << f.volume;
    }
    body[3] ^= 0x7F;
    EXPECT_EQ(deliver(appMessage(2, 8, body)), -1);

    // Published updates: the patient agent's callback sends code 8 of the changed list.
    pdc->changed.assign(1, PublishedValue{7, 80.0f});
    pdc->forced.clear();
    pdc->sampleRecordLengths.clear();
    pdc->sampleRecords.clear();
    int32_t mode = -1;
    EXPECT_EQ(sendAppPatientDataUpdates(agent.get(), pdc), 0);
    reply = sent(&mode);
    ASSERT_EQ(reply.size(), 12u + 12u + 8u);
    EXPECT_EQ(codeOf(reply, mode), 8u);
    EXPECT_EQ(wordAt(reply.data() + 12, mode), static_cast<uint32_t>(id));
    EXPECT_EQ(wordAt(reply.data() + 16, mode), 0u);  // mode word of the changed list
    EXPECT_EQ(wordAt(reply.data() + 24, mode), 7u);
    const uint32_t bits = wordAt(reply.data() + 28, mode);
    float value;
    std::memcpy(&value, &bits, 4);
    EXPECT_EQ(value, 80.0f);
    pdc->changed.clear();

    // A drop while a request still holds the agent: the holder keeps a usable controller.
    EXPECT_EQ(dropCSAppServiceAgentPatientAgent(app, &key), 0);
    EXPECT_EQ(countCSAppServiceAgentPatientAgents(app), 0);
    EXPECT_TRUE(getPatientDataServiceAgentController(agent.get())->initialised);
    agent.reset();
    EXPECT_EQ(dropCSAppServiceAgentPatientAgent(app, &key), 0);  // nothing left to drop
}

// A subscription listing more items than one reply can hold (as many as a request holds) is
// answered with the items that fit, and the refusal of the rest is said: the reply does not
// fail to encode and leave handles its requester never hears of.
TEST_F(ApplicationAgentTest, ASubscriptionLongerThanOneReplyIsAnsweredWithWhatFitsAndTheRestSaid) {
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control ? "2/7" : "2/6");
        const uint32_t room = control ? PDC_CONTROL_REPLY_ROOM : PDC_PUBLISHED_REPLY_ROOM;
        const uint32_t itemSize = control ? 36 : 40;
        const uint32_t count = (PROTOCOL_MESSAGE_BUFFER_SIZE - 12 - 8) / itemSize;
        ASSERT_GT(count, room);
        std::vector<uint8_t> body;
        putWord(body, static_cast<uint32_t>(id));
        putWord(body, count);
        for (uint32_t i = 0; i < count; ++i) {
            putWord(body, 120000);
            if (!control) putWord(body, 0);
            putName(body, "CO");
        }
        LogCapture log;
        EXPECT_GE(deliver(appMessage(2, control ? 7 : 6, body)), 0);
        std::vector<uint32_t> skipped;
        const std::vector<uint8_t> reply = next(control ? 263 : 262, 10000, &skipped);
        ASSERT_EQ(reply.size(), 12u + 8u + room * (control ? 44u : 48u)) << "no reply, or not the one that fits";
        EXPECT_EQ(getWord(reply.data() + 16), room);
        EXPECT_EQ(log.count("a reply holds at most " + std::to_string(room) + " entries: the " +
                            std::to_string(count - room) + " names past them were not subscribed"),
                  1);
    }
}

// A subscription of a patient of the service of which nothing is granted is answered all the same:
// its 262 / 263 carries the request's reference, count 0 and no entries (our own decoder of the
// reply takes it), and its refusal is said once. A body too short to carry a reference has
// nothing to answer to, and a patient the service does not have is refused before any
// subscription: those are said only.
// The patient id as the refusal line writes it (as the tools do): 0x%08X.
std::string hexWord(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

TEST_F(ApplicationAgentTest, ASubscriptionOfWhichNothingIsGrantedIsAnsweredWithCountZero) {
    const auto item = [](std::vector<uint8_t>& b, bool control, const char* name) {
        putWord(b, 120000);
        if (!control) putWord(b, 0);
        putName(b, name);
    };
    const auto body = [&](uint32_t patient, uint32_t count, bool control, std::vector<const char*> names) {
        std::vector<uint8_t> b;
        putWord(b, patient);
        putWord(b, count);
        for (const char* n : names) item(b, control, n);
        return b;
    };
    const uint32_t unknownPatient = static_cast<uint32_t>(kIdBase | 0xAE);  // letters in its id
    const struct {
        const char* what;
        bool control;
        std::vector<uint8_t> body;
        uint32_t reference;
        std::string said;
    } cases[] = {
        {"2/6 counting 1000 with one name", false, body(id, 1000, false, {"HR"}), static_cast<uint32_t>(id),
         "malformed body (56 bytes with its header)"},
        {"2/7 counting 1000 with one name", true, body(id, 1000, true, {"HR"}), static_cast<uint32_t>(id),
         "malformed body (52 bytes with its header)"},
        {"2/7 of an unknown name", true, body(id, 1, true, {"NO_SUCH_VARIABLE"}), static_cast<uint32_t>(id),
         "no variable of the list could be subscribed"},
        {"2/6 of unknown names only", false, body(id, 2, false, {"NO_SUCH_VARIABLE", "NOR_THIS_ONE"}),
         static_cast<uint32_t>(id), "no variable of the list could be subscribed"},
        {"2/6 of no names", false, body(id, 0, false, {}), static_cast<uint32_t>(id),
         "no variable of the list could be subscribed"},
        // A patient of this core service it does not have (never opened, or stopped) is answered
        // at once, so that the instructor is told at once instead of waiting out a time-out.
        {"2/6 of a patient the service does not have", false, body(unknownPatient, 1, false, {"HR"}), unknownPatient,
         "unknown patient " + hexWord(unknownPatient)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const int delivered = deliver(appMessage(2, c.control ? 7 : 6, c.body));
        EXPECT_EQ(delivered, -1);
        const uint32_t code = c.control ? 263 : 262;
        const std::vector<uint8_t> reply = next(code, 10000);
        if (reply.size() != 12u + 8u) {
            ADD_FAILURE() << "no reply of count 0 (" << reply.size() << " bytes)";
            continue;
        }
        EXPECT_EQ(lastMode, 0);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(reply[1], 2);
        EXPECT_EQ(getWord(reply.data() + 4), 20u);
        EXPECT_EQ(getWord(reply.data() + 8) & 0xFFFF, code);
        EXPECT_EQ(getWord(reply.data() + 12), c.reference);
        EXPECT_EQ(getWord(reply.data() + 16), 0u);
        EXPECT_TRUE(nothingSent()) << "more than the one reply";
        EXPECT_EQ(log.count(c.said), 1);
        // The protocol's own decoder of the reply takes a list of none (its message starts after
        // the 4 bytes the application agent reads).
        std::vector<uint8_t> copy(reply.begin() + 4, reply.end());
        ORVADataXBarMessage m{nullptr, copy.data(), static_cast<int32_t>(copy.size())};
        EXPECT_EQ(c.control ? appProtoDecodeNamedRecordList(nullptr, &m, 0) : appProtoDecodeValueRecordList(nullptr, &m, 0),
                  8);
    }
    const struct {
        const char* what;
        std::vector<uint8_t> body;
        std::string said;
    } unanswered[] = {
        {"a body without a whole reference word", {0, 0, 1}, "malformed body (11 bytes with its header)"},
        {"a malformed count of a patient the service does not have", body(unknownPatient, 1000, false, {"HR"}),
         "malformed body (56 bytes with its header); the request was for patient " + hexWord(unknownPatient)},
    };
    for (const auto& c : unanswered) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(deliver(appMessage(2, 6, c.body)), -1);
        EXPECT_EQ(log.count(c.said), 1);
        EXPECT_TRUE(nothingSent());
    }
}

TEST_F(ApplicationAgentTest, AttachRefusesUnknownLocalPatientsAndAFullTable) {
    EXPECT_EQ(attachCSAppServiceAgentPatient(app, kIdBase | 0x77), -1);
    EXPECT_EQ(attachCSAppServiceAgentPatient(app, INT_MAX), -1);
    // A patient of another core service needs a general service to be mirrored.
    EXPECT_EQ(attachCSAppServiceAgentPatient(app, 0x00060003), -1);
    EXPECT_EQ(attachCSAppServiceAgentPatient(app, id), 0);
    EXPECT_EQ(attachCSAppServiceAgentPatient(app, id), -1);  // one agent per patient
    // Fill the other 31 slots with agents of fake ids on the same patient object.
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    for (int32_t i = 1; i < CS_APP_AGENT_MAX_PATIENTS; ++i) {
        PatientDataServiceAgentInitArgs init{kIdBase, 0, PDSA_KIND_APPLICATION, 0, id + 0x100 * i, patient,
                                             0,       0, 0, 0, 0, 0, &base};
        ASSERT_EQ(addCSAppServiceAgentPatientAgent(app, &init), 0) << i;
        EXPECT_EQ(init.slotIndex, i);
    }
    PatientDataServiceAgentInitArgs extra{kIdBase, 0, PDSA_KIND_APPLICATION, 0, id + 0x100 * 40, patient,
                                          0,       0, 0, 0, 0, 0, &base};
    EXPECT_EQ(addCSAppServiceAgentPatientAgent(app, &extra), -1);
    const CSAppServiceAgentPatientKey key{0, id + 0x100 * 5, 0};
    EXPECT_EQ(dropCSAppServiceAgentPatientAgent(app, &key), 0);
    EXPECT_EQ(addCSAppServiceAgentPatientAgent(app, &extra), 0);
    EXPECT_EQ(extra.slotIndex, 5);
}

// ---- reply slots through a core-service agent ---------------------------------------------

class CoreAgentReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        ORVACoreDataGeneralServiceHooks hooks = gsfake::FakeCore::hooks();
        hooks.sendGroup = nullptr;
        GeneralServiceCreateRecord r{};
        r.nodeId = kIdBase;
        r.coreService = &core;
        r.peerCapacity = 8;
        r.hooks = &hooks;
        ASSERT_EQ(cdgsCreate(&core.gs, &r), 0);
        cs.coreDataManager = cdm;
        cs.generalService = &core.gs;
        for (int i = 0; i < 2; ++i) {
            agents[i].index = i;
            agents[i].serviceType = 2;
            const CorePatientDataServiceAgentInitArgs init{{nullptr, -1, 1, 0, 0, 0, 0}, 0x00060000, INT_MAX};
            ASSERT_EQ(initCorePatientDataServiceAgentFull(&agents[i], &init, &cs), 0);
            // Each carries a patient of the peer (as a mirror would).
            getCorePatientDataServiceAgent(&agents[i])->patientId = 0x00060003;
        }
    }
    void TearDown() override {
        for (auto& a : agents) {
            releaseCorePatientDataServiceAgent(getCorePatientDataServiceAgent(&a));
            csServiceAgentRelease(&a);
        }
        cdgsDestroy(&core.gs);
        if (cdm != nullptr) cdmDestroy(cdm);
    }
    // A 262 reply as the peer sends it: inter-service header (addresses as given) + 262 body.
    int deliverReply(CSServiceAgent* agent, uint32_t slotWord, uint32_t requester) {
        std::vector<uint8_t> body;
        putWord(body, 0x00060003);
        putWord(body, 1);
        putWord(body, 4), putWord(body, 0), putWord(body, 0), putFloat(body, 72.0f), putName(body, "HR");
        std::vector<uint8_t> m{8, 1, 0x7F, 0xFF};
        const uint32_t length = static_cast<uint32_t>(32 + 4 + 4 + body.size());
        putWord(m, length);
        for (uint32_t w : {0x02000000u, 0x02000007u, 0xFFFFFFFFu, 0u, requester, slotWord}) putWord(m, w);
        for (uint8_t b : {0, 2, 0x7F, 0xFF, 0, 127, 1, 6}) m.push_back(b);  // {0,2,0x7FFF} {0,127,262}
        m.insert(m.end(), body.begin(), body.end());
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        std::memcpy(buffer.data(), m.data(), m.size());
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(m.size())};
        return protocolAgentUnwrapXService(&agent->topAgent, &x, 0);
    }
    bool filled(int32_t slot) {
        XServiceMessage out{};
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        out.message = ORVADataXBarMessage{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
        return cdgsReadReplySlot(&core.gs, 1, slot, &out) > 0;
    }

    gsfake::FakeCore core;
    ORVACoreDataManager* cdm = nullptr;
    ORVACoreService cs;
    CSServiceAgent agents[2];
};

TEST_F(CoreAgentReplyTest, OnlyTheAgentTheRequestWentThroughCompletesItsSlot) {
    const int32_t address0 = csServiceAgentGetAddress(&agents[0]);
    const int32_t slot = cdgsAllocReplySlot(&core.gs, address0, 1000000);
    ASSERT_GE(slot, 0);
    const int32_t unused = cdgsAllocReplySlot(&core.gs, address0, 1000000);
    ASSERT_GE(unused, 0);
    ASSERT_EQ(cdmAgentExpectReply(&core.gs, slot, address0), 0);

    // Forged: a slot nobody registered, the right slot on another agent, no requester word.
    EXPECT_EQ(deliverReply(&agents[0], static_cast<uint32_t>(unused), 1), -1);
    EXPECT_EQ(deliverReply(&agents[1], static_cast<uint32_t>(slot), 1), -1);
    EXPECT_EQ(deliverReply(&agents[0], 0x00FF0001u, 1), -1);
    EXPECT_FALSE(filled(slot));
    EXPECT_FALSE(filled(unused));

    // The real reply wakes the slot once; a repeat is refused.
    EXPECT_EQ(deliverReply(&agents[0], static_cast<uint32_t>(slot), 1), 0);
    EXPECT_EQ(cdgsWaitReplySlot(&core.gs, 1, slot), 0);
    EXPECT_TRUE(filled(slot));
    EXPECT_EQ(deliverReply(&agents[0], static_cast<uint32_t>(slot), 1), -1);

    // An agent carrying this core service's own patient takes no replies at all.
    getCorePatientDataServiceAgent(&agents[1])->patientId = kIdBase | 1;
    ASSERT_EQ(cdmAgentExpectReply(&core.gs, unused, csServiceAgentGetAddress(&agents[1])), 0);
    EXPECT_EQ(deliverReply(&agents[1], static_cast<uint32_t>(unused), 1), -1);
    EXPECT_FALSE(filled(unused));
    cdmAgentForgetReply(&core.gs, unused);
    cdgsReleaseReplySlot(&core.gs, 1, slot);
    cdgsReleaseReplySlot(&core.gs, 1, unused);
}

TEST(AgentProtocolModes, ModeWordsMapToControlModes) {
    struct Row {
        uint32_t word;
        int32_t plain;
        int32_t withDuration;
    };
    const Row rows[] = {{0, 1, 1}, {2, 2, 2}, {3, 3, -1}, {0x10000, 4, 4}, {1, -1, -1}, {4, -1, -1}, {0xFFFFFFFF, -1, -1}};
    for (const Row& r : rows) {
        EXPECT_EQ(pdcControlModeFromWord(r.word, false), r.plain) << r.word;
        EXPECT_EQ(pdcControlModeFromWord(r.word, true), r.withDuration) << r.word;
    }
}

}  // namespace

namespace {

// A core-service agent of this core service with one local patient; its messages are queued.
class CoreAgentPatientTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = makePhysiology();
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        cs.coreDataManager = cdm;
        base.index = 6;
        base.serviceType = 2;
        const CorePatientDataServiceAgentInitArgs init{{nullptr, -1, 1, 0, 0, 0, 0}, 0x00060000, INT_MAX};
        ASSERT_EQ(initCorePatientDataServiceAgentFull(&base, &init, &cs), 0);
        core = getCorePatientDataServiceAgent(&base);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override {
        if (core != nullptr) {
            EXPECT_EQ(releaseCorePatientDataServiceAgent(core), 0);
        }
        csServiceAgentRelease(&base);
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    PatientDataServiceAgentInitArgs initFor(int32_t patientId, int32_t kind) {
        return PatientDataServiceAgentInitArgs{kIdBase, 0, kind, 0, patientId, cdmFindPatient(cdm, id),
                                               0,       0, 0,    0, 0,         0,                      &base};
    }
    // Codes (with the element code) of every message queued since the last call.
    std::vector<std::pair<uint8_t, uint32_t>> drain() {
        std::vector<uint8_t> marker(8, 0xEE);
        ORVADataXBarMessage m{nullptr, marker.data(), 8};
        std::vector<std::pair<uint8_t, uint32_t>> out;
        if (csServiceAgentSend(&base, 1, 0, &m) < 0) return {{0xFF, 0}};
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        for (int i = 0; i < 100; ++i) {
            ORVADataXBarMessage r{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
            int32_t ec = -1;
            const int n = csServiceAgentReadOutgoing(&base, 1, &ec, &r);
            if (n == 8 && std::memcmp(buffer.data(), marker.data(), 8) == 0) break;
            if (n < 40) {
                out.emplace_back(0xFF, 0);
                continue;
            }
            uint8_t h[40];
            std::memcpy(h, buffer.data(), sizeof h);
            protocolHeaderToHost(h, ec);
            protocolSubHeaderToHost(h + 36, ec);
            uint16_t code;
            std::memcpy(&code, h + 38, 2);
            out.emplace_back(h[0], code);
        }
        return out;
    }

    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    int32_t id = INT_MAX;
    ORVACoreService cs;
    CSServiceAgent base;
    CorePatientDataServiceAgent* core = nullptr;
};

TEST_F(CoreAgentPatientTest, AttachTakesOnePatientOfKindOne) {
    PatientDataServiceAgentInitArgs wrongKind = initFor(id, PDSA_KIND_APPLICATION);
    EXPECT_EQ(attachCorePatientDataServiceAgentPatient(core, &wrongKind), -1);
    PatientDataServiceAgentInitArgs init = initFor(id, PDSA_KIND_CORE_SERVICE);
    EXPECT_EQ(attachCorePatientDataServiceAgentPatient(core, &init), 1);
    EXPECT_EQ(getCorePatientDataServiceAgentPatientId(core), id);
    EXPECT_EQ(core->peerNodeId.load(), 0x00060000);  // a patient of this node leaves the peer as it was
    EXPECT_EQ(attachCorePatientDataServiceAgentPatient(core, &init), 0);  // the same patient again
    PatientDataServiceAgentInitArgs other = initFor(id + 1, PDSA_KIND_CORE_SERVICE);
    EXPECT_EQ(attachCorePatientDataServiceAgentPatient(core, &other), -1);
    EXPECT_EQ(getCorePatientDataServiceAgentPatientId(core), id);
    EXPECT_NE(getCoreServiceAgentController(core), nullptr);
    EXPECT_NE(getCorePatientDataServiceAgentXServiceAgent(core), nullptr);
    EXPECT_EQ(getPatientDataServiceAgentCoreService(&core->patientAgent), &cs);
    EXPECT_EQ(getPatientDataServiceAgentAddress(&core->patientAgent), csServiceAgentGetAddress(&base));
    EXPECT_EQ(getServiceAgentCoreService(&base), nullptr);  // no crossbar service behind this agent
}

TEST_F(CoreAgentPatientTest, UpdatesGoOutOnlyWithChangedOrForcedValuesAndCarrySampleRecordsAfterThem) {
    PatientDataServiceAgentInitArgs init = initFor(id, PDSA_KIND_CORE_SERVICE);
    ASSERT_EQ(attachCorePatientDataServiceAgentPatient(core, &init), 1);
    PatientDataController* pdc = getCoreServiceAgentController(core);
    // A sample record pending, no changed or forced value: nothing is sent.
    const SampleRecordHeader header{3, 12.0f, 0, 12000, 2};
    const float samples[2] = {1.0f, 2.0f};
    pdc->sampleRecords.resize(sizeof header + sizeof samples);
    std::memcpy(pdc->sampleRecords.data(), &header, sizeof header);
    std::memcpy(pdc->sampleRecords.data() + sizeof header, samples, sizeof samples);
    pdc->sampleRecordLengths.assign(1, static_cast<int32_t>(pdc->sampleRecords.size()));
    pdc->changed.clear();
    pdc->forced.clear();
    EXPECT_EQ(sendCorePatientDataUpdates(&core->patientAgent, pdc), 0);
    EXPECT_TRUE(drain().empty());
    // A forced value alone (an override the mirror must show): code 8, then code 23.
    pdc->forced.assign(1, PublishedValue{5, 1.0f});
    EXPECT_EQ(sendCorePatientDataUpdates(&core->patientAgent, pdc), 0);
    const auto forced = drain();
    ASSERT_EQ(forced.size(), 2u);
    EXPECT_EQ(forced[0], (std::pair<uint8_t, uint32_t>{XSERVICE_PROTOCOL_ID, 8}));
    EXPECT_EQ(forced[1], (std::pair<uint8_t, uint32_t>{XSERVICE_PROTOCOL_ID, 23}));
    // Changed and forced values: one code 8 for each list, then code 23, each in the
    // inter-service envelope.
    pdc->changed.assign(1, PublishedValue{4, 72.0f});
    EXPECT_EQ(sendCorePatientDataUpdates(&core->patientAgent, pdc), 0);
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (std::pair<uint8_t, uint32_t>{XSERVICE_PROTOCOL_ID, 8}));
    EXPECT_EQ(sent[1], (std::pair<uint8_t, uint32_t>{XSERVICE_PROTOCOL_ID, 8}));
    EXPECT_EQ(sent[2], (std::pair<uint8_t, uint32_t>{XSERVICE_PROTOCOL_ID, 23}));
    EXPECT_EQ(sendCorePatientDataUpdates(nullptr, pdc), -1);
}

TEST(EngineProtocolAction, RefusesWithoutGatewayAndInAnotherMode) {
    ORVACoreService cs;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    const std::vector<uint8_t> m = plainMessage(3, 127, 5, 16, 0);
    std::memcpy(buffer.data(), m.data(), m.size());
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), 16};
    EXPECT_EQ(csEngProtoActionForward(&cs, &x, -1), -1);
    EXPECT_EQ(csEngProtoActionForward(&cs, &x, 0), -1);  // no gateway speaks protocol 3
    EXPECT_EQ(csEngProtoActionForward(nullptr, &x, 0), -1);
    EXPECT_EQ(csEngProtoActionDispatch(&cs, &x, 0), -1);
    EXPECT_EQ(csEngProtoActionDispatch(&cs, &x, -1), -1);
    x.message.length = 4;
    EXPECT_EQ(csEngProtoActionDispatch(&cs, &x, 0), -1);
}

}  // namespace

namespace {

int compareByPatient(const void* a, const void* b) {
    int32_t x[4], y[4];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return x[3] < y[3] ? -1 : (x[3] > y[3] ? 1 : 0);
}

TEST_F(ApplicationAgentTest, APatientThatGoesIsDroppedFromEveryApplicationOfTheService) {
    ORVAService service{};
    ServiceDescriptor d{};
    d.serviceId = 3;
    d.typeWord = -1;
    std::snprintf(d.name, sizeof d.name, "%s", "CS Application Service");
    d.maxAgents = 4;
    d.agentRecordSize = sizeof(CSServiceAgentSlot);
    d.agentKeySize = 16;
    d.compare = compareByPatient;
    ASSERT_EQ(initORVAService(&service, &d), 0);
    int32_t key[4] = {0, 1, 2, INT_MAX};
    const int32_t index = addORVAServiceAgent(&service, key);
    ASSERT_GE(index, 0);
    base.published = true;  // a started agent, as the plugin publishes it
    const CSServiceAgentSlot slot{&base};
    service.agents.setResourceRecord(&service.agents, index, &slot);
    ASSERT_EQ(attachCSAppServiceAgentPatient(app, id), 0);
    EXPECT_EQ(cdmDropServicePatientAgents(&service, 3, id + 1), 0);  // another patient: kept
    EXPECT_EQ(countCSAppServiceAgentPatientAgents(app), 1);
    EXPECT_EQ(cdmDropServicePatientAgents(&service, 3, id), 0);
    EXPECT_EQ(countCSAppServiceAgentPatientAgents(app), 0);
    EXPECT_EQ(cdmDropServicePatientAgents(&service, 7, id), -1);
    EXPECT_EQ(appServicePluginRemovePatientAgents(&service, INT_MAX), -1);
    const CSServiceAgentSlot empty{nullptr};
    service.agents.setResourceRecord(&service.agents, index, &empty);
    releaseORVAService(&service, nullptr);
}

}  // namespace

namespace {

TEST_F(ApplicationAgentTest, RampsStartedWithDurationsAreListedAfterRewindAndControlSubscriptions) {
    std::vector<uint8_t> body;
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 1);
    putWord(body, 120000), putName(body, "HR_FACTOR");
    EXPECT_GE(deliver(appMessage(2, 7, body)), 0);
    std::vector<uint8_t> reply = next(263);
    ASSERT_EQ(reply.size(), 12u + 8u + 44u);
    const uint32_t handle = wordAt(reply.data() + 20, lastMode);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    cmpAddRampEntry(patient, cmpFindVariableIndex(patient, "HR_FACTOR"), RAMP_LINEAR);
    // Code 18: HR_FACTOR to 9.0 over 1000 ms (mode word 0); RESET (3) is not a ramp mode.
    for (uint32_t modeWord : {3u, 0u}) {
        body.clear();
        putWord(body, static_cast<uint32_t>(id));
        putWord(body, modeWord);
        putWord(body, 1);
        putWord(body, handle), putFloat(body, 9.0f), putWord(body, 1000);
        EXPECT_EQ(deliver(appMessage(2, 18, body)), modeWord == 3 ? -1 : 0) << modeWord;
    }
    // Code 16 (rewind; no rewind handler is registered here) still lists the running ramp: 284.
    body.clear();
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 1);
    deliver(appMessage(2, 16, body));
    reply = next(284);
    ASSERT_EQ(reply.size(), 12u + 8u + 20u);
    EXPECT_EQ(wordAt(reply.data() + 12, lastMode), static_cast<uint32_t>(id));
    EXPECT_EQ(wordAt(reply.data() + 16, lastMode), 1u);
    EXPECT_EQ(wordAt(reply.data() + 20, lastMode), handle);
    const uint32_t target = wordAt(reply.data() + 28, lastMode);
    float targetValue;
    std::memcpy(&targetValue, &target, 4);
    EXPECT_EQ(targetValue, 9.0f);
    EXPECT_EQ(wordAt(reply.data() + 32, lastMode), 1000u);
    // A further control subscription answers 263 and then the ramp list again.
    body.clear();
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 1);
    putWord(body, 120000), putName(body, "HR");
    EXPECT_GE(deliver(appMessage(2, 7, body)), 0);
    EXPECT_FALSE(next(263).empty());
    EXPECT_FALSE(next(284).empty());
}

}  // namespace

namespace {

// The application's connection as it is once the requester had its answer and went: what the
// agent sends after the first message allowed here no longer reaches anyone.
std::atomic<int> g_sendsLeft{0};
int sendUntilGone(CSServiceAgent* agent, int32_t direction, int32_t mode, ORVADataXBarMessage* message) {
    if (g_sendsLeft.fetch_sub(1) <= 0) return -1;
    return csAppServiceAgentSend(agent, direction, mode, message);
}

TEST_F(ApplicationAgentTest, AControlSubscriptionAnsweredIsNoRefusalWhenItsRequesterLeavesBeforeTheRampList) {
    // A ramp runs on HR_FACTOR, so a control subscription is followed by the ramp list (284).
    std::vector<uint8_t> body;
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 1);
    putWord(body, 120000), putName(body, "HR_FACTOR");
    ASSERT_GE(deliver(appMessage(2, 7, body)), 0);
    std::vector<uint8_t> reply = next(263);
    ASSERT_EQ(reply.size(), 12u + 8u + 44u);
    const uint32_t handle = wordAt(reply.data() + 20, lastMode);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    cmpAddRampEntry(patient, cmpFindVariableIndex(patient, "HR_FACTOR"), RAMP_LINEAR);
    body.clear();
    putWord(body, static_cast<uint32_t>(id));
    putWord(body, 0);
    putWord(body, 1);
    putWord(body, handle), putFloat(body, 9.0f), putWord(body, 10000);
    ASSERT_EQ(deliver(appMessage(2, 18, body)), 0);
    drain();

    const CSAgentSendHook original = app->send;
    // Rows: how many of the request's messages still go out before the requester is gone (the
    // answer alone, or the answer and the ramp list).
    const struct {
        int sendsLeft;
        bool rampListOut;
    } cases[] = {{1, false}, {2, true}};
    for (const auto& c : cases) {
        body.clear();
        putWord(body, static_cast<uint32_t>(id));
        putWord(body, 1);
        putWord(body, 120000), putName(body, "HR");
        LogCapture log;
        g_sendsLeft = c.sendsLeft;
        app->send = sendUntilGone;
        const int result = deliver(appMessage(2, 7, body));
        app->send = original;
        EXPECT_NE(result, -1) << c.sendsLeft;
        EXPECT_EQ(log.count("Refused request"), 0)
            << c.sendsLeft << ": " << (log.lines().empty() ? "" : log.lines().back());
        EXPECT_FALSE(next(263).empty()) << c.sendsLeft;
        const std::vector<uint32_t> after = drain();
        EXPECT_EQ(std::count(after.begin(), after.end(), 284u), c.rampListOut ? 1 : 0) << c.sendsLeft;
    }
}

}  // namespace
