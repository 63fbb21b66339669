// The simulator data controller and the RHM agent's actions, driven as step functions: frames
// go into an agent without a socket (handleRHMFrame), its sends are captured, and the passes run
// for chosen ticks of the 12 ms timer.
#include "RHMTestSupport.h"

#include "LogCapture.h"
#include "ORVAByteOrder.h"
#include "ORVASERHMServiceSimProtoAction.h"

#include <gtest/gtest.h>

#include <climits>

#include <cmath>

using namespace setest;
using namespace rhmtest;
using mannequin::frame;
using mannequin::putWord;

namespace {

// Distinct engine-local items other than the engine's own control items.
std::vector<std::string> localItems(ORVASimulationEnginePatient* sep, size_t n) {
    std::vector<std::string> skip{"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_SYSTEM_SHUTDOWN", "HW_SHUTDOWN_NOW"};
    std::vector<std::string> names;
    while (names.size() < n) {
        const std::string name = itemOfKind(sep, 48, skip);
        if (name.empty()) break;
        names.push_back(name);
        skip.push_back(name);
    }
    return names;
}

std::vector<uint32_t> changedIds(const ORVASimulatorDataController& sdc) {
    std::vector<uint32_t> ids;
    for (const auto& e : sdc.changes) ids.push_back(e.itemId);
    return ids;
}

int32_t subscribe(ORVASimulatorDataController* sdc, const std::string& name, int32_t period, int32_t fallback = 0,
                  int32_t scale = 0, float* value = nullptr) {
    const SDCItemRequest r{nullptr, name.c_str(), &period, &fallback, value, &scale};
    return addSDCItem(sdc, SDC_KIND_SUBSCRIPTION, &r);
}

int32_t publish(ORVASimulatorDataController* sdc, const std::string& name, int32_t period = 0, int32_t scale = 0) {
    const SDCItemRequest r{nullptr, name.c_str(), &period, nullptr, nullptr, &scale};
    return addSDCItem(sdc, SDC_KIND_PUBLICATION, &r);
}

// Which class group holds the id (-1 none, -2 more than one).
int32_t classHolding(ORVASimulatorDataController* sdc, int32_t id) {
    int32_t found = -1;
    for (int32_t c = 0; c < SDC_RATE_CLASSES; ++c)
        if (findSEDataSubscriptionItem(&sdc->subscriptions.groups[c], id) != -1) found = found == -1 ? c : -2;
    return found;
}

}  // namespace

TEST(SimulatorDataController, ResetIsSubscriptionZeroAndPeriodsGetTheirClass) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    ORVASimulatorDataController* sdc = &a.agent.sdc;
    SDCRecord reset{};
    ASSERT_TRUE(getSDCRecord(sdc, SDC_KIND_SUBSCRIPTION, 0, &reset));
    EXPECT_STREQ(reset.name, "HW_RESET");
    EXPECT_EQ(reset.state, SDC_MODE_ON_CHANGE);
    EXPECT_EQ(reset.period, 12000);

    const auto names = localItems(f.sep, 1);
    ASSERT_EQ(names.size(), 1u);
    // The same name subscribed again keeps its id; period, mode and scale are the last request's.
    const struct {
        int32_t period, fallback, scale;
        int32_t granted, mode;
    } table[] = {
        {100000, 0, 0, 12000, SDC_MODE_PERIODIC},     {500000, 0, 10, 120000, SDC_MODE_PERIODIC},
        {0, 0, 0, 12000, SDC_MODE_ON_CHANGE},         {0, 500000, 0, 120000, SDC_MODE_ON_CHANGE},
        {0x7FFFFFFF, 0, 0, 12000, SDC_MODE_ONCE},     {1200000, 0, 3, 1200000, SDC_MODE_PERIODIC},
        {80000000, 0, 0, 72000000, SDC_MODE_PERIODIC}, {5000, 0, 0, 12000, SDC_MODE_PERIODIC},
        // The period rule's edges (ORVAPeriodRule.h) for nonsense: a negative period or fallback
        // is the minimum; anything past 72 s is 72 s.
        {-5, 0, 0, 12000, SDC_MODE_PERIODIC},         {INT_MIN, 0, 0, 12000, SDC_MODE_PERIODIC},
        {0, -7, 0, 12000, SDC_MODE_ON_CHANGE},        {0, INT_MAX, 0, 72000000, SDC_MODE_ON_CHANGE},
        {0x7FFFFFFE, 0, 0, 72000000, SDC_MODE_PERIODIC}, {5000000, 0, 0, 1200000, SDC_MODE_PERIODIC},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.period);
        int32_t period = row.period, fallback = row.fallback, scale = row.scale;
        const SDCItemRequest r{nullptr, names[0].c_str(), &period, &fallback, nullptr, &scale};
        EXPECT_EQ(addSDCItem(sdc, SDC_KIND_SUBSCRIPTION, &r), 1);
        EXPECT_EQ(period, row.granted);
        SDCRecord rec{};
        ASSERT_TRUE(getSDCRecord(sdc, SDC_KIND_SUBSCRIPTION, 1, &rec));
        EXPECT_EQ(rec.state, row.mode);
        EXPECT_EQ(rec.period, row.granted);
        const int32_t c = classHolding(sdc, 1);
        ASSERT_GE(c, 0);
        EXPECT_EQ(kSDCClassPeriods[c], row.granted);
        const ORVASEDataSubscription& g = sdc->subscriptions.groups[c];
        EXPECT_EQ(g.scales[static_cast<size_t>(findSEDataSubscriptionItem(&g, 1))], row.scale);
    }
    EXPECT_EQ(countSDCItems(sdc, SDC_KIND_SUBSCRIPTION), 2);

    // Refused: unknown item, negative scale.
    EXPECT_EQ(subscribe(sdc, "NO_SUCH_ITEM", 0), -1);
    EXPECT_EQ(subscribe(sdc, names[0], 0, 0, -1), -1);
    EXPECT_EQ(countSDCItems(sdc, SDC_KIND_SUBSCRIPTION), 2);
}

TEST(SimulatorDataController, PublicationsReachTheItemsOnTheirDueTick) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    ORVASimulatorDataController* sdc = &a.agent.sdc;
    const std::string fed = itemOfKind(f.sep, 2);
    const std::string pub = itemOfKind(f.sep, 3);
    const auto names = localItems(f.sep, 1);
    ASSERT_FALSE(fed.empty());
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(publish(sdc, fed), -1) << "an item the patient feeds is not published";
    const int32_t p0 = publish(sdc, pub);
    const int32_t p1 = publish(sdc, names[0], 120000);
    EXPECT_EQ(p0, 0) << "publications are numbered in their own table";
    EXPECT_EQ(p1, 1);

    // Two values within one period of class 1: only the last reaches the item, on tick 10.
    EXPECT_EQ(writeSDCPublishedValue(sdc, p1, 3.0f, 1), 0);
    EXPECT_EQ(writeSDCPublishedValue(sdc, p1, 4.5f, 1), 0);
    EXPECT_EQ(runSDCPublicationPass(sdc, 5), 0);
    EXPECT_NE(f.item(names[0].c_str()), 4.5f);
    EXPECT_EQ(runSDCPublicationPass(sdc, 10), 0);
    int32_t flag = -1, origin = -1;
    EXPECT_EQ(f.item(names[0].c_str(), &flag, &origin), 4.5f);
    EXPECT_EQ(origin, SEP_ORIGIN_ENGINE);
    EXPECT_EQ(flag, 1);
    // Written once: the pending flag is cleared.
    f.write(names[0].c_str(), 1.0f);
    EXPECT_EQ(runSDCPublicationPass(sdc, 20), 0);
    EXPECT_EQ(f.item(names[0].c_str()), 1.0f);

    // Refused one by one: not a publication, not finite.
    EXPECT_EQ(writeSDCPublishedValue(sdc, 7, 1.0f, 1), -1);
    EXPECT_EQ(writeSDCPublishedValue(sdc, p0, NAN, 1), -1);
    EXPECT_EQ(writeSDCPublishedValue(sdc, p0, INFINITY, 1), -1);
    EXPECT_EQ(writeSDCPublishedValue(sdc, p0, 2.0f, 1), 0);
    EXPECT_EQ(runSDCPublicationPass(sdc, 1), 0);
    EXPECT_EQ(f.item(pub.c_str()), 2.0f);
}

// The items the engine drives itself (HW_FLUSH of the core service's flush command among them)
// are refused to a peer's publication, all in one WARNING for the request; the mannequin's own
// shutdown report is the peer's to publish.
TEST(RHMActions, ThePeersCannotPublishTheEnginesItems) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    const char* const engineItems[] = {"HW_RESET", "HW_PATSPEED", "HW_SHUTDOWN_NOW", "HW_FLUSH"};
    std::vector<mannequin::PublishRequest> entries;
    for (const char* name : engineItems) entries.push_back({name, 0, 0});
    entries.push_back({"HW_SYSTEM_SHUTDOWN", 0, 0});
    LogCapture log;
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, entries))), 0);
    auto out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    uint32_t controller = 0;
    std::vector<mannequin::PublishGrant> granted;
    ASSERT_TRUE(out[0].publishReply(&controller, &granted));
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].name, "HW_SYSTEM_SHUTDOWN");
    for (const char* name : engineItems) {
        EXPECT_EQ(findSDCItemByName(&a.agent.sdc, SDC_KIND_PUBLICATION, name), -1) << name;
        EXPECT_TRUE(isSEPatientEngineItem(name)) << name;
    }
    EXPECT_EQ(log.count("the engine drives it"), 1) << "one WARNING for the request";
    EXPECT_EQ(log.count("4 of 5 publications refused"), 1);

    // A value for HW_FLUSH under any id the peer holds never reaches the item.
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_VALUES,
                              mannequin::valuesPayload(id, {mannequin::valueEntry(granted[0].id + 1, 1.0f, 0)}))),
              0);
    EXPECT_EQ(runSDCPublicationPass(&a.agent.sdc, 0), 0);
    EXPECT_EQ(f.item("HW_FLUSH"), 0.0f);
}

// Patient variables subscribed before a start are granted only within the room the next
// session has (SE_PATIENT_VARIABLES; this engine has no module, so the peers have it all): the
// rest is refused in the reply, one WARNING per request and none per item, also when a patient
// runs; what was granted is taken up at the attach; an unsubscription gives its room back.
TEST(RHMActions, SubscriptionsAreGrantedWithinTheRoomOfTheSession) {
    EngineFixture f;
    f.patient.acceptAll = true;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    // The stand-in patient's own variables first (their indexes are taken), then every other
    // patient variable any patient has.
    std::vector<mannequin::SubscribeRequest> all{{"HR", 120000}, {"MAP", 120000}, {"SAO2", 120000}, {"RR", 120000}};
    for (const auto& [name, sepId] : f.sep->infoByName) {
        const SEPatientDataInfo* info = findSEPatientItem(f.sep, name.c_str());
        if (info == nullptr || (info->kind != 2 && info->kind != 3) || name.size() > 31 ||
            dataIdentifierFindByName(name.c_str()) == nullptr || name == "HR" || name == "MAP" || name == "SAO2" ||
            name == "RR")
            continue;
        all.push_back({name, 120000});
    }
    ASSERT_GT(all.size(), size_t(SE_PATIENT_VARIABLES) + 20);
    const std::vector<mannequin::SubscribeRequest> first(all.begin(), all.begin() + 150);
    const std::vector<mannequin::SubscribeRequest> second(all.begin() + 150, all.begin() + 200);

    auto grants = [&](const std::vector<mannequin::SubscribeRequest>& part) {
        EXPECT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id, part))), 0);
        std::vector<mannequin::SubscribeGrant> g;
        for (const auto& r : a.sent()) r.subscribeReply(nullptr, &g);
        return g;
    };
    {
        LogCapture log;
        EXPECT_EQ(grants(first).size(), 150u);
        EXPECT_EQ(grants(second).size(), size_t(SE_PATIENT_VARIABLES) - 150) << "the room of the next session";
        EXPECT_EQ(log.count("no patient running"), 0) << "nothing said of a granted item";
        EXPECT_EQ(log.count("subscriptions refused"), 1);
        EXPECT_EQ(log.count("the patient's session has no room for it"), 1);
        EXPECT_EQ(countSESessionVariables(f.engine), SE_PATIENT_VARIABLES);
    }
    // The attach takes up every one of them.
    {
        LogCapture log;
        ASSERT_EQ(f.attach(), 0);
        EXPECT_EQ(refreshSDCPatientItems(&a.agent.sdc), 1);
        EXPECT_EQ(log.count("could not be taken up"), 0);
        EXPECT_EQ(log.count("Subscription Failed"), 0);
        EXPECT_EQ(countSDCItems(&a.agent.sdc, SDC_KIND_SUBSCRIPTION), SE_PATIENT_VARIABLES + 1) << "and HW_RESET";
    }
    // A patient runs: a peer repeating an over-room request hears one WARNING per request, up
    // to the peer's lines of a window (one was said above), each request answered all the same.
    {
        LogCapture log;
        for (int k = 0; k < 20; ++k) EXPECT_EQ(grants(second).size(), size_t(SE_PATIENT_VARIABLES) - 150) << k;
        EXPECT_GE(log.count("subscriptions refused"), SDC_REFUSAL_LINES_PER_WINDOW - 1);
        EXPECT_LE(log.count("subscriptions refused"), SDC_REFUSAL_LINES_PER_WINDOW);
        EXPECT_EQ(log.count("Subscription Failed"), 0);
        EXPECT_EQ(log.count("WARNING") + log.count("ERROR"), log.count("subscriptions refused"));
    }
    // An unsubscription gives its room back to the next session: the running one keeps the
    // variable subscribed at the core service until it ends.
    const int32_t held = findSDCItemByName(&a.agent.sdc, SDC_KIND_SUBSCRIPTION, first[5].name.c_str());
    ASSERT_GT(held, 0);
    const uint32_t heldId = static_cast<uint32_t>(held);
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_UNSUBSCRIBE, mannequin::idListPayload(id, {heldId}))), 0);
    EXPECT_EQ(countSESessionVariables(f.engine), SE_PATIENT_VARIABLES);
    EXPECT_TRUE(grants({all[200]}).empty());
    ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    EXPECT_EQ(countSESessionVariables(f.engine), SE_PATIENT_VARIABLES - 1);
    const auto late = grants({all[200]});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].name, all[200].name);
}

// A peer whose every publication (or subscription) is refused still gets its reply, listing
// nothing, so that it does not wait for it; the refusal is said.
TEST(RHMActions, ARequestWhoseEveryItemIsRefusedIsAnsweredWithAnEmptyList) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    LogCapture log;
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, {{"HW_RESET", 0, 0}, {"HW_FLUSH", 0, 0}}))),
              0);
    auto out = a.sent();
    ASSERT_EQ(out.size(), 1u) << "no SIM_PUBLISH_REPLY";
    uint32_t controller = 0;
    std::vector<mannequin::PublishGrant> published;
    ASSERT_TRUE(out[0].publishReply(&controller, &published));
    EXPECT_EQ(controller, id);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(log.count("2 of 2 publications refused"), 1);

    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id, {{"NO_SUCH_ITEM", 120000}}))),
              0);
    out = a.sent();
    ASSERT_EQ(out.size(), 1u) << "no SIM_SUBSCRIBE_REPLY";
    std::vector<mannequin::SubscribeGrant> subscribed;
    ASSERT_TRUE(out[0].subscribeReply(&controller, &subscribed));
    EXPECT_TRUE(subscribed.empty());
    EXPECT_EQ(log.count("1 of 1 subscriptions refused"), 1);
}

// 500 refused requests in a row: each is answered, the log holds a bounded number of lines and
// says how many it held back once a line is let through again.
TEST(RHMActions, RepeatedRefusalsAreLimitedPerWindowAndTheHeldBackCountSaid) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    LogCapture log;
    for (int k = 0; k < 500; ++k) {
        ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, {{"HW_RESET", 0, 0}}))), 0);
        ASSERT_EQ(a.sent().size(), 1u) << "request " << k << " not answered";
    }
    const int lines = log.count("publications refused");
    EXPECT_GE(lines, SDC_REFUSAL_LINES_PER_WINDOW);
    // A window is 10 s: even a slow run of the loop lets few windows through.
    EXPECT_LE(lines, 5 * SDC_REFUSAL_LINES_PER_WINDOW);
    // The next window's first line says what the last one held back.
    {
        std::lock_guard<std::mutex> guard(a.agent.sdc.refusalLock);
        a.agent.sdc.refusalWindowStart[1] -= SDC_REFUSAL_WINDOW;
    }
    // The peer's subscriptions have a window of their own: their refusal is said.
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id, {{"NO_SUCH_ITEM", 120000}}))),
              0);
    EXPECT_EQ(log.count("1 of 1 subscriptions refused"), 1);
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, {{"HW_RESET", 0, 0}}))), 0);
    EXPECT_EQ(log.count("more refused requests from this peer were not logged"), 1);
}

// What the peer's limit held back is said once its window is over though the peer asks nothing
// more (the heartbeat thread's flush): the last held line, with the count of the others; nothing
// before the window's end, and said once.
TEST(RHMActions, HeldBackRefusalsAreSaidOnceTheWindowIsOverWithoutALaterRefusal) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    // An address of its own: the per-address limit is not shared with the other tests' lines.
    std::snprintf(a.agent.sdc.peer, sizeof a.agent.sdc.peer, "%s", "10.9.8.7:4321");
    const uint32_t id = a.controller();
    LogCapture log;
    for (int k = 0; k < SDC_REFUSAL_LINES_PER_WINDOW + 7; ++k) {
        ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, {{"HW_RESET", 0, 0}}))), 0);
        ASSERT_EQ(a.sent().size(), 1u) << "request " << k << " not answered";
    }
    int64_t held = 0;
    {
        std::lock_guard<std::mutex> guard(a.agent.sdc.refusalLock);
        held = a.agent.sdc.refusalsHeld[1];
    }
    ASSERT_GE(held, 2);
    flushSDCRefusals(&a.agent.sdc);
    EXPECT_EQ(log.count("more refused requests from this peer were not logged"), 0) << "said before the window's end";
    {
        std::lock_guard<std::mutex> guard(a.agent.sdc.refusalLock);
        a.agent.sdc.refusalWindowStart[1] -= SDC_REFUSAL_WINDOW;
    }
    flushSDCRefusals(&a.agent.sdc);
    EXPECT_EQ(log.count("RHM peer 10.9.8.7:4321: 1 of 1 publications refused, the reply lists the 0 granted: HW_RESET "),
              log.count("publications refused"));
    EXPECT_EQ(log.count("[" + std::to_string(held - 1) + " more refused requests from this peer were not logged]"), 1);
    flushSDCRefusals(&a.agent.sdc, true);
    EXPECT_EQ(log.count("more refused requests from this peer were not logged"), 1);
    // Held when the connection ends: said by its release, whatever its window.
    for (int k = 0; k < SDC_REFUSAL_LINES_PER_WINDOW + 2; ++k)
        ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id, {{"NO_SUCH_ITEM", 120000}}))),
                  0);
    flushSDCRefusals(&a.agent.sdc, true);
    EXPECT_EQ(log.count("subscriptions refused, the reply lists the 0 granted: NO_SUCH_ITEM (no such item) [1 more "
                        "refused requests from this peer were not logged]"),
              1)
        << log.count("subscriptions refused");
}

TEST(RHMActions, APeersRoomIsGivenBackWhenItGoes) {
    EngineFixture f;
    {
        LocalAgent a(f.engine);
        ASSERT_TRUE(a.ready);
        ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE,
                                  mannequin::subscribePayload(a.controller(), {{"HR", 0}, {"MAP", 0}}))),
                  0);
        EXPECT_EQ(countSESessionVariables(f.engine), 2);
        LocalAgent b(f.engine);
        ASSERT_TRUE(b.ready);
        ASSERT_EQ(b.deliver(frame(2, mannequin::SIM_SUBSCRIBE,
                                  mannequin::subscribePayload(b.controller(), {{"HR", 0}, {"SAO2", 0}}))),
                  0);
        EXPECT_EQ(countSESessionVariables(f.engine), 3) << "HR is one variable of the session";
    }
    EXPECT_EQ(countSESessionVariables(f.engine), 0);
}

TEST(SimulatorDataController, SubscriptionPassSendsByModeOnDueTicks) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    ORVASimulatorDataController* sdc = &a.agent.sdc;
    const auto n = localItems(f.sep, 4);
    ASSERT_EQ(n.size(), 4u);
    const int32_t onChange = subscribe(sdc, n[0], 0);
    const int32_t periodic2 = subscribe(sdc, n[1], 1200000);
    const int32_t once = subscribe(sdc, n[2], 0x7FFFFFFF);
    const int32_t onChange2 = subscribe(sdc, n[3], 0, 1200000);
    ASSERT_EQ(onChange, 1);
    ASSERT_EQ(onChange2, 4);

    EXPECT_EQ(runSDCSubscriptionPass(sdc, 1), 0);
    EXPECT_TRUE(sdc->changes.empty()) << "nothing changed since the replies";

    for (const auto& name : n) f.write(name.c_str(), 9.0f);
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 50), 0);
    EXPECT_EQ(changedIds(*sdc), std::vector<uint32_t>({uint32_t(onChange)})) << "class 2 is not due on tick 50";
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 51), 0);
    EXPECT_TRUE(sdc->changes.empty());
    // Tick 100: the on-change class-2 item once, the periodic one; never the "once" one.
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 100), 0);
    EXPECT_EQ(changedIds(*sdc), std::vector<uint32_t>({uint32_t(periodic2), uint32_t(onChange2)}));
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 200), 0);
    EXPECT_EQ(changedIds(*sdc), std::vector<uint32_t>({uint32_t(periodic2)})) << "periodic: changed or not";
    (void)once;

    // HW_RESET (subscription 0) leads class 0 when it changes; the same NaN twice is no change.
    EXPECT_EQ(f.attach(), 0);
    f.write(n[0].c_str(), NAN);
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 3), 0);
    EXPECT_EQ(changedIds(*sdc), std::vector<uint32_t>({0u, uint32_t(onChange)}));
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 4), 0);
    EXPECT_TRUE(sdc->changes.empty());

    // Unsubscribed: gone from the passes and the table.
    EXPECT_EQ(unsubscribeSDCItem(sdc, onChange), 0);
    EXPECT_EQ(unsubscribeSDCItem(sdc, onChange), -1);
    f.write(n[0].c_str(), 1.0f);
    EXPECT_EQ(runSDCSubscriptionPass(sdc, 5), 0);
    EXPECT_TRUE(sdc->changes.empty());
}

// ---- the actions, frame in and reply out -------------------------------------------------------

TEST(RHMActions, SubscribePublishVersionAndValues) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    const auto n = localItems(f.sep, 2);
    f.write(n[0].c_str(), 37.126f);

    // Three names, the middle one unknown: two entries in request order, scaled value 3712.
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE,
                              mannequin::subscribePayload(id, {{n[0], 100000, 0, 100}, {"NO_SUCH_ITEM", 0, 0, 0},
                                                               {n[1], 500000, 0, 0}}))),
              0);
    auto out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    uint32_t controller = 0;
    std::vector<mannequin::SubscribeGrant> grants;
    ASSERT_TRUE(out[0].subscribeReply(&controller, &grants));
    EXPECT_EQ(controller, id);
    EXPECT_EQ(out[0].elementCode, 0u);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].name, n[0]);
    EXPECT_EQ(grants[0].period, 12000u);
    EXPECT_EQ(grants[0].scale, 100);
    EXPECT_EQ(grants[0].word, 3712u);
    EXPECT_EQ(grants[1].name, n[1]);
    EXPECT_EQ(grants[1].period, 120000u);
    EXPECT_NE(grants[0].id, 0u);

    // Another controller id: no reply, nothing subscribed.
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id + 1, {{"HW_DEFIB"}}))), 0);
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(findSDCItemByName(&a.agent.sdc, SDC_KIND_SUBSCRIPTION, "HW_DEFIB"), -1);

    // Version, whatever the request holds.
    std::vector<uint8_t> odd;
    putWord(&odd, 0xDEADBEEF);
    putWord(&odd, 77);
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_VERSION, odd)), 0);
    out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    std::string version;
    uint32_t w1 = 0, w2 = 0;
    ASSERT_TRUE(out[0].versionReply(&controller, &version, &w1, &w2));
    EXPECT_EQ(version, "4.1.63");
    EXPECT_EQ(controller, id);
    EXPECT_EQ(w1, 1u);
    EXPECT_EQ(w2, 1u);

    // Publish and values: no reply to the values; they reach the item at the next due tick.
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, {{n[1], 0, 10}}))), 0);
    out = a.sent();
    std::vector<mannequin::PublishGrant> published;
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].publishReply(&controller, &published));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].id, 0u);
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_VALUES,
                              mannequin::valuesPayload(id, {mannequin::valueEntry(0, 12.5f, 10)}))),
              0);
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(runSDCPublicationPass(&a.agent.sdc, 0), 0);
    EXPECT_EQ(f.item(n[1].c_str()), 12.5f);
}

TEST(RHMActions, ChangesAreLedByTheResetEntryAlsoWithoutSubscriptionZero) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    const auto n = localItems(f.sep, 1);
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id, {{n[0], 0, 0, 10}}))), 0);
    a.sent();

    // Heartbeat: only the reset entry, 1 without a patient and 0 with one attached and running.
    ASSERT_EQ(sendRHMHeartbeat(&a.agent, getRHMReadyFlag(&a.agent)), 0);
    EXPECT_EQ(f.attach(), 0);
    ASSERT_EQ(sendRHMHeartbeat(&a.agent, getRHMReadyFlag(&a.agent)), 0);
    auto out = a.sent();
    ASSERT_EQ(out.size(), 2u);
    std::vector<mannequin::ValueEntry> e;
    ASSERT_TRUE(out[0].values(nullptr, &e));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 0u);
    EXPECT_EQ(e[0].scale, 1);
    EXPECT_EQ(e[0].word, 1u);
    ASSERT_TRUE(out[1].values(nullptr, &e));
    EXPECT_EQ(e[0].word, 0u);

    // The attach changed HW_RESET: reset entry, then subscription 0's change, then the item.
    f.write(n[0].c_str(), 2.25f);
    EXPECT_EQ(runRHMAgentTick(&a.agent, 1), 0);
    out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].values(nullptr, &e));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].id, 0u);
    EXPECT_EQ(e[1].id, 0u);
    EXPECT_EQ(e[1].word, 0u);
    EXPECT_EQ(e[2].scale, 10);
    EXPECT_EQ(e[2].word, 22u);

    // Subscription 0 unsubscribed: its changes stop, the reset entry still leads.
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_UNSUBSCRIBE, mannequin::idListPayload(id, {0}))), 0);
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    f.write(n[0].c_str(), 3.0f);
    EXPECT_EQ(runRHMAgentTick(&a.agent, 2), 0);
    out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].values(nullptr, &e));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, 0u);
    EXPECT_EQ(e[0].word, 1u);
    EXPECT_EQ(e[1].word, 30u);
    EXPECT_EQ(runRHMAgentTick(&a.agent, 3), 0);
    EXPECT_TRUE(a.sent().empty()) << "no change, no message";

    // More changes than one message holds: several messages, each led by the reset entry.
    a.agent.sdc.changes.assign(1000, SimValueEntry{1, 0, 0});
    EXPECT_EQ(sendRHMChanges(&a.agent, &a.agent.sdc), 0);
    out = a.sent();
    ASSERT_EQ(out.size(), 2u);
    size_t total = 0;
    for (const auto& m : out) {
        ASSERT_TRUE(m.values(nullptr, &e));
        EXPECT_EQ(e[0].id, 0u);
        EXPECT_EQ(e[0].scale, 1);
        total += e.size() - 1;
    }
    EXPECT_EQ(total, 1000u);
}

TEST(RHMActions, EventsAndSetupCommandsFromAPeerAreDropped) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    LogCapture log;
    int32_t flag = -1;
    const float before = f.item("HW_FLUSH", &flag);
    std::vector<uint8_t> flush;
    putWord(&flush, 0);
    putWord(&flush, 1);
    EXPECT_EQ(a.deliver(frame(4, CMD_FLUSH, flush)), 0);
    int32_t flagAfter = -1;
    EXPECT_EQ(f.item("HW_FLUSH", &flagAfter), before);
    EXPECT_EQ(flagAfter, flag);
    EXPECT_FALSE(log.contains("Acts on Setup command CMD_FLUSH"));

    std::vector<uint8_t> event;
    putWord(&event, kCoreServiceId);
    putWord(&event, kPatient);
    putWord(&event, 0x3F800000);  // 1.0
    EXPECT_EQ(a.deliver(frame(3, 2, event)), 0);
    EXPECT_EQ(a.agent.dropped.load(), 2u);
    EXPECT_EQ(log.count("from the peer dropped"), 1) << "logged once per connection";
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(f.patient.sentCount(), 0) << "nothing reaches the core service";
}

TEST(RHMActions, MalformedFramesAreRefusedAndTheAgentGoesOn) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    auto withWord = [](std::vector<uint8_t> b, size_t at, uint32_t w) {
        orva_bytes::storeBE32(b.data() + at, w);
        return b;
    };
    const auto goodValues = frame(2, mannequin::SIM_VALUES, mannequin::valuesPayload(id, {mannequin::valueEntry(0, 1)}));
    std::vector<uint8_t> nameless = mannequin::subscribePayload(id, {{"X"}});
    std::memset(nameless.data() + 8 + 12, 'A', 32);
    std::vector<uint8_t> hugeSubscribe = mannequin::subscribePayload(id, {{"HW_DEFIB"}});
    orva_bytes::storeBE32(hugeSubscribe.data() + 4, 0x40000000u);  // 44 x count wraps 32 bits
    std::vector<uint8_t> shortFrame(goodValues.begin(), goodValues.begin() + 40);
    orva_bytes::storeBE32(shortFrame.data(), 40);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"path header of 16 bytes", withWord(goodValues, 4, 16)},
        {"total length above the frame", withWord(goodValues, 0, uint32_t(goodValues.size() + 4))},
        {"element code 7", withWord(goodValues, 12, 7)},
        {"simulation length not the message's", withWord(goodValues, 36, 999)},
        {"values count 0x7FFFFFFF", withWord(goodValues, 32 + 12 + 8, 0x7FFFFFFF)},
        {"values reserved word 1", withWord(goodValues, 32 + 12 + 4, 1)},
        {"subscribe count that wraps", frame(2, mannequin::SIM_SUBSCRIBE, hugeSubscribe)},
        {"name without a terminator", frame(2, mannequin::SIM_SUBSCRIBE, nameless)},
        {"class 2 code 99", frame(2, 99, mannequin::versionPayload(id))},
        {"class 9", frame(9, 1, mannequin::versionPayload(id))},
        {"shorter than the simulation header", shortFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(a.deliver(c.bytes), -1);
        EXPECT_NE(a.agent.malformed, nullptr);
        EXPECT_TRUE(a.sent().empty());
    }
    EXPECT_EQ(countSDCItems(&a.agent.sdc, SDC_KIND_SUBSCRIPTION), 1) << "nothing was subscribed";
    // The agent still takes a good request.
    EXPECT_EQ(a.deliver(frame(2, mannequin::SIM_VERSION, mannequin::versionPayload(id))), 0);
    EXPECT_EQ(a.sent().size(), 1u);
}
