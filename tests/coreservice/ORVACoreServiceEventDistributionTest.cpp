/*
 * Exercises the event distribution centre, which holds event resources, subscriptions found by
 * event key, and a list of subscribers for each subscription. These build on one another: an event
 * must be registered as a resource before it can be subscribed to, and its subscription must exist
 * before subscribers can join. The tests follow that order, then take entries out again by
 * subscriber block, by patient id or by the address of an ended agent. Return codes matter
 * throughout, because 0, a count and -1 tell apart nothing to do, work done and refusal.
 */
#include "ORVACoreServiceEventDistribution.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <climits>

namespace {

// Exists because edcInit refuses a null handler; it ignores the message and reports 0.
int noHandler(EventDistributionCenter*, const XServiceMessage*, const EventKey*, XServiceMessage*) { return 0; }

// Fills the six words of a block in order. Words 2 and 5 are the request ids, which do not count
// when two subscribers are compared.
AddressBlock subscriber(uint32_t w0, uint32_t w1, uint32_t requestA, uint32_t w3, uint32_t w4, uint32_t requestB) {
    return AddressBlock{{w0, w1, requestA, w3, w4, requestB}};
}

class EventCentre : public ::testing::Test {
protected:
    void SetUp() override {
        centre = edcCreate();
        ASSERT_NE(centre, nullptr);
        // The context only has to be non-null, so the address of a plain int will do.
        EventDistributionInitRecord init{0, 0, noHandler, &context};
        ASSERT_EQ(edcInit(centre, &init), 0);
    }
    void TearDown() override {
        EXPECT_EQ(edcRelease(centre), 0);
        edcDelete(centre);
    }
    int context = 0;
    EventDistributionCenter* centre = nullptr;
};

TEST_F(EventCentre, ResourcesAreBothAnyOrNeither) {
    // The cases run in order against one centre, so each result depends on those before it: 1/3 is
    // accepted the first time and refused as a duplicate the second, and so is 127/127. The value
    // 127 means any, and it must stand in both fields or in neither.
    struct Case {
        uint8_t protocol, category;
        int result;
    } cases[] = {{127, 3, -1}, {5, 127, -1}, {127, 127, 0}, {1, 3, 0}, {1, 3, -1}, {127, 127, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(edcAddEventResource(centre, c.protocol, c.category), c.result)
            << int(c.protocol) << "/" << int(c.category);
    }
    EventResource r{1, 3};
    EXPECT_TRUE(edcHasEventResource(centre, &r));
    r = EventResource{3, 4};
    EXPECT_FALSE(edcHasEventResource(centre, &r));
    EXPECT_EQ(edcAddEventResource(nullptr, 1, 3), -1);
}

TEST_F(EventCentre, SubscribingAnUnknownEventLogsAndFails) {
    LogCapture log;
    // The message is only expected with this trace filter set. The filter is global, so it is put
    // back to 0 straight after the call to keep later tests unaffected.
    com_kelmo::setTraceFilter(0x80, 0);
    EventKey key{};
    // edcInitEventKey returns the key it filled, which lets the call be nested while the same key
    // is reused for the lookup below.
    EXPECT_EQ(edcSubscribe(centre, edcInitEventKey(&key, 3, 4)), -1);
    com_kelmo::setTraceFilter(0, 0);
    // The log prints the category before the protocol, so protocol 3 with category 4 appears as 4
    // - 3.
    EXPECT_TRUE(log.contains("Event (4 - 3) is not in the event resource array"));
    EXPECT_EQ(edcFindSubscription(centre, &key), nullptr);
}

TEST_F(EventCentre, SubscribingTwiceKeepsOneRecord) {
    ASSERT_EQ(edcAddEventResource(centre, 1, 3), 0);
    EventKey key{};
    edcInitEventKey(&key, 1, 3);
    EXPECT_EQ(edcSubscribe(centre, &key), 0);
    EventSubscription* first = edcFindSubscription(centre, &key);
    ASSERT_NE(first, nullptr);
    const AddressBlock a = subscriber(1, 2, 3, 4, 5, 6);
    // The subscriber joins between the two subscribe calls, so a second call that replaced or
    // emptied the record would show up in the size check.
    ASSERT_EQ(edcAddSubscriber(first, &a), 0);
    EXPECT_EQ(edcSubscribe(centre, &key), 0);
    EXPECT_EQ(edcFindSubscription(centre, &key), first);
    EXPECT_EQ(first->subscribers->size(), 1u) << "a second subscribe must not reset the list";
    EXPECT_EQ(centre->subscriptions.size(), 1u);
}

TEST_F(EventCentre, OneSubscriberWhateverItsRequestIds) {
    ASSERT_EQ(edcAddEventResource(centre, 1, 3), 0);
    EventKey key{};
    ASSERT_EQ(edcSubscribe(centre, edcInitEventKey(&key, 1, 3)), 0);
    const AddressBlock first = subscriber(0x03000001, 7, 100, 0x00010000, 0x02000004, 200);
    // Differs from the first block only in its request ids (101 and 201 instead of 100 and 200),
    // so it counts as the same subscriber and is refused. The next block has another address in
    // word 0 and is accepted.
    const AddressBlock again = subscriber(0x03000001, 7, 101, 0x00010000, 0x02000004, 201);
    const AddressBlock other = subscriber(0x03000002, 7, 100, 0x00010000, 0x02000004, 200);
    EXPECT_EQ(edcAddApplicationEventSubscriber(centre, &first), 0);
    EXPECT_EQ(edcAddApplicationEventSubscriber(centre, &again), -1);
    EXPECT_EQ(edcAddApplicationEventSubscriber(centre, &other), 0);
    auto list = edcSubscribers(centre, &key);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 2u);
    // The held subscriber is found whatever the request ids of the block asking; a stranger is not.
    const AddressBlock stranger = subscriber(0x03000003, 7, 100, 0x00010000, 0x02000004, 200);
    EXPECT_TRUE(edcHoldsSubscriber(centre, &key, &again));
    EXPECT_TRUE(edcHoldsSubscriber(centre, &key, &other));
    EXPECT_FALSE(edcHoldsSubscriber(centre, &key, &stranger));
    EventKey scenario{};
    // Only event 1/3 has a subscription, so asking under 3/4 is answered with false, not with an
    // error.
    EXPECT_FALSE(edcHoldsSubscriber(centre, edcInitEventKey(&scenario, 3, 4), &first)) << "no such subscription";
    // No scenario-event subscription exists: nothing is added and the call reports 0.
    EXPECT_EQ(edcAddScenarioEventSubscriber(centre, &first), 0);
    EXPECT_EQ(edcAddWildcardSubscriber(nullptr, &first), -1);
}

TEST_F(EventCentre, ASnapshotSurvivesLaterChanges) {
    ASSERT_EQ(edcAddEventResource(centre, 127, 127), 0);
    EventKey key{};
    ASSERT_EQ(edcSubscribe(centre, edcInitWildcardKey(&key)), 0);
    const AddressBlock a = subscriber(1, 1, 0, 1, 1, 0);
    ASSERT_EQ(edcAddWildcardSubscriber(centre, &a), 0);
    // Holds on to the list as it stands with one entry. Adding a subscriber must leave a list
    // already handed out untouched, so that a reader can walk it while others join.
    auto snapshot = edcSubscribers(centre, &key);
    // Adds 198 more subscribers, numbered 2 to 199. That is enough growth to force a vector to
    // reallocate, which would invalidate a snapshot sharing its storage.
    for (uint32_t i = 2; i < 200; ++i) {
        const AddressBlock b = subscriber(i, i, 0, i, i, 0);
        ASSERT_EQ(edcAddWildcardSubscriber(centre, &b), 0);
    }
    ASSERT_EQ(snapshot->size(), 1u);
    EXPECT_EQ((*snapshot)[0].word[0], 1u);
    EXPECT_EQ(edcSubscribers(centre, &key)->size(), 199u);
}

TEST_F(EventCentre, PatientSubscriptionsComeAndGo) {
    ASSERT_EQ(edcAddEventResource(centre, 1, 3), 0);
    ASSERT_EQ(edcAddEventResource(centre, 17, 3), 0);
    ASSERT_EQ(edcAddEventResource(centre, 127, 127), 0);
    EventKey any{};
    ASSERT_EQ(edcSubscribe(centre, edcInitEventKey(&any, 1, 3)), 0);
    const int32_t patient = 0x00010002, neighbour = 0x00010003;
    // Creates one subscription for the patient under each registered resource, here three.
    ASSERT_EQ(edcSubscribeAll(centre, patient), 0);
    ASSERT_EQ(edcSubscribeAll(centre, neighbour), 0);
    // One subscription for any source plus three for each of the two patients makes 7. Removing
    // one patient takes its three away and leaves 4.
    EXPECT_EQ(centre->subscriptions.size(), 7u);
    EXPECT_EQ(edcRemoveSubscriber(centre, patient), 0);
    EXPECT_EQ(centre->subscriptions.size(), 4u);
    for (uint8_t p : {1, 17, 127}) {
        // Rebuilds the key by hand: the patient id is the service field and the next two ids stay
        // at INT_MAX. Protocol 127 must be paired with category 127, while 1 and 17 were
        // registered with category 3.
        EventKey k{patient, INT_MAX, INT_MAX, p, static_cast<uint8_t>(p == 127 ? 127 : 3)};
        EXPECT_EQ(edcFindSubscription(centre, &k), nullptr) << int(p);
        // Changing just the service field turns the key into the neighbour's, whose subscriptions
        // must have survived.
        k.service = neighbour;
        EXPECT_NE(edcFindSubscription(centre, &k), nullptr) << int(p);
    }
    EXPECT_EQ(edcRemoveSubscriber(centre, 0x00050000), 0) << "an id without subscriptions";
    // INT_MAX and -1 are refused as ids, unlike a valid id that merely has no subscriptions.
    EXPECT_EQ(edcRemoveSubscriber(centre, INT_MAX), -1);
    EXPECT_EQ(edcRemoveSubscriber(centre, -1), -1);
    EXPECT_EQ(edcSubscribeAll(centre, INT_MAX), -1);
}

TEST_F(EventCentre, RemovingEverywhereReportsWhereItWasMissing) {
    ASSERT_EQ(edcAddEventResource(centre, 1, 3), 0);
    ASSERT_EQ(edcAddEventResource(centre, 127, 127), 0);
    EventKey key{};
    ASSERT_EQ(edcSubscribe(centre, edcInitWildcardKey(&key)), 0);
    ASSERT_EQ(edcSubscribe(centre, edcInitEventKey(&key, 1, 3)), 0);
    const AddressBlock a = subscriber(9, 9, 0, 9, 9, 0);
    ASSERT_EQ(edcAddWildcardSubscriber(centre, &a), 0);
    // The block is in the wildcard list but not in the list for 1/3, hence -1. The removal still
    // happens where the block was found, so a caller must not read -1 as nothing changed.
    EXPECT_EQ(edcRemoveSubscriberEverywhere(centre, &a), -1);
    EXPECT_TRUE(edcSubscribers(centre, edcInitWildcardKey(&key))->empty()) << "removed where it was";
    // Joined to both lists this time, the block is missing nowhere and the same call reports 0.
    ASSERT_EQ(edcAddWildcardSubscriber(centre, &a), 0);
    ASSERT_EQ(edcAddApplicationEventSubscriber(centre, &a), 0);
    EXPECT_EQ(edcRemoveSubscriberEverywhere(centre, &a), 0);
}

// An agent that ended (its address in word 3 of the block, as the agent-gone step swaps it there)
// leaves every subscription; other agents, and another index of the same service, stay.
TEST_F(EventCentre, AnEndedAgentLeavesEverySubscription) {
    ASSERT_EQ(edcAddEventResource(centre, 1, 3), 0);
    ASSERT_EQ(edcAddEventResource(centre, 3, 4), 0);
    ASSERT_EQ(edcAddEventResource(centre, 127, 127), 0);
    EventKey key{};
    ASSERT_EQ(edcSubscribe(centre, edcInitWildcardKey(&key)), 0);
    ASSERT_EQ(edcSubscribe(centre, edcInitEventKey(&key, 1, 3)), 0);
    ASSERT_EQ(edcSubscribe(centre, edcInitEventKey(&key, 3, 4)), 0);
    // The three addresses separate the two parts of the match: kStays shares the service byte 3
    // but has another index, and kOtherService shares index 1 but belongs to service 2.
    constexpr uint32_t kGone = 0x03000001, kStays = 0x03000002, kOtherService = 0x02000001;
    // Application agents subscribe with their address in words 0 and 3 (request ids differ).
    const AddressBlock gone = subscriber(kGone, 0xFFFFFFFF, 11, kGone, 0xFFFFFFFF, 12);
    const AddressBlock stays = subscriber(kStays, 0xFFFFFFFF, 13, kStays, 0xFFFFFFFF, 14);
    const AddressBlock other = subscriber(kOtherService, 0xFFFFFFFF, 15, kOtherService, 0xFFFFFFFF, 16);
    for (const AddressBlock* b : {&gone, &stays, &other}) {
        ASSERT_EQ(edcAddWildcardSubscriber(centre, b), 0);
        ASSERT_EQ(edcAddApplicationEventSubscriber(centre, b), 0);
        ASSERT_EQ(edcAddScenarioEventSubscriber(centre, b), 0);
    }
    // Only word 3 names the agent and the rest is all ones. The subscribed blocks hold real
    // request ids and an address in word 0, so the match has to rest on word 3 alone.
    const AddressBlock ended{{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, kGone, 0xFFFFFFFF, 0xFFFFFFFF}};
    EXPECT_EQ(edcBroadcast(centre, &ended), 3) << "one subscriber dropped per subscription";
    EXPECT_EQ(edcBroadcast(centre, &ended), 0) << "nothing left to drop";
    struct Case {
        uint8_t protocol, category;
    };
    for (const Case c : {Case{127, 127}, Case{1, 3}, Case{3, 4}}) {
        // A key built from 127 and 127 reaches the wildcard subscription too, so one loop can
        // check all three lists.
        auto list = edcSubscribers(centre, edcInitEventKey(&key, c.protocol, c.category));
        ASSERT_NE(list, nullptr);
        std::vector<uint32_t> left;
        for (const AddressBlock& b : *list) left.push_back(b.word[3]);
        EXPECT_EQ(left.size(), 2u) << int(c.protocol) << "," << int(c.category);
        EXPECT_EQ(std::count(left.begin(), left.end(), kGone), 0) << int(c.protocol) << "," << int(c.category);
        EXPECT_EQ(std::count(left.begin(), left.end(), kStays), 1);
        EXPECT_EQ(std::count(left.begin(), left.end(), kOtherService), 1);
    }
    // With all ones in word 3 as well there is no agent to look for. That gives -1, distinct from
    // the 0 for an agent that has no entries left.
    const AddressBlock nobody{{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
    EXPECT_EQ(edcBroadcast(centre, &nobody), -1) << "a block that names no agent";
    EXPECT_EQ(edcBroadcast(nullptr, &ended), -1);
}

TEST(EventKeys, WildcardAndAnySource) {
    EventKey k{};
    // Any protocol with a fixed category is not the wildcard, yet the key still names no
    // particular source, so the two checks differ here.
    edcInitEventKey(&k, 127, 3);
    EXPECT_FALSE(edcIsWildcardKey(&k));
    EXPECT_TRUE(edcIsAnySourceKey(&k));
    edcInitWildcardKey(&k);
    EXPECT_TRUE(edcIsWildcardKey(&k));
    // Setting a single id field is enough to make both checks fail, even though protocol and
    // category still say any.
    k.ref = 5;
    EXPECT_FALSE(edcIsWildcardKey(&k));
    EXPECT_FALSE(edcIsAnySourceKey(&k));
    EXPECT_EQ(edcInitEventKey(nullptr, 1, 3), nullptr);
}

TEST(EventCentreInit, RefusesMissingHandlerOrContext) {
    EventDistributionCenter* centre = edcCreate();
    int context = 0;
    EventDistributionInitRecord noHandlerRecord{0, 0, nullptr, &context};
    EventDistributionInitRecord noContext{0, 0, noHandler, nullptr};
    EXPECT_EQ(edcInit(centre, &noHandlerRecord), -1);
    EXPECT_EQ(edcInit(centre, &noContext), -1);
    EXPECT_EQ(edcInit(centre, nullptr), -1);
    // Release must succeed on a centre whose every init was refused, so the cleanup path needs no
    // special case after a failed start.
    EXPECT_EQ(edcRelease(centre), 0);
    edcDelete(centre);
}

}  // namespace

// An agent that ends leaves every subscription: all of its entries (whatever their request
// words), and nobody else's, even one whose other words carry the agent's address.
TEST_F(EventCentre, AgentsEndDropsAllItsEntriesAndOnlyThose) {
    ASSERT_EQ(edcAddEventResource(centre, 1, 3), 0);
    ASSERT_EQ(edcAddEventResource(centre, 127, 127), 0);
    EventKey key{};
    ASSERT_EQ(edcSubscribe(centre, edcInitWildcardKey(&key)), 0);
    ASSERT_EQ(edcSubscribe(centre, edcInitEventKey(&key, 1, 3)), 0);
    const uint32_t gone = 0x03000005;
    const uint32_t stays = 0x03000006;
    // The agent's two blocks differ in words 1, 2, 4 and 5 and share its address in words 0 and 3,
    // so removal cannot depend on comparing whole blocks.
    const AddressBlock goneWildcard = subscriber(gone, 0, 1, gone, 0, 2);
    const AddressBlock goneEvents = subscriber(gone, 1, 7, gone, 1, 8);
    // Carries the ended agent's address in word 0 but another agent's in word 3. It must survive,
    // because word 3 says whose entry it is.
    const AddressBlock other = subscriber(gone, 0, 0, stays, 0, 0);  // sent to it, made by another
    ASSERT_EQ(edcAddWildcardSubscriber(centre, &goneWildcard), 0);
    ASSERT_EQ(edcAddApplicationEventSubscriber(centre, &goneEvents), 0);
    ASSERT_EQ(edcAddWildcardSubscriber(centre, &other), 0);
    ASSERT_EQ(edcAddApplicationEventSubscriber(centre, &other), 0);
    // Counts entries, not distinct subscribers: the third block sits in both lists and is counted
    // twice.
    ASSERT_EQ(edcCountSubscribers(centre), 4);

    // Returns the number of entries removed, one from each of the two lists, which leaves 2 of the
    // 4.
    EXPECT_EQ(edcRemoveAgentSubscriptions(centre, static_cast<int32_t>(gone)), 2);
    EXPECT_EQ(edcCountSubscribers(centre), 2);
    for (bool wildcard : {true, false}) {
        // Both branches refill the same key, so it is valid only for the lookup made in that pass.
        auto list = edcSubscribers(centre, wildcard ? edcInitWildcardKey(&key) : edcInitEventKey(&key, 1, 3));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 1u) << wildcard;
        EXPECT_EQ(list->front().word[3], stays) << wildcard;
    }
    EXPECT_EQ(edcRemoveAgentSubscriptions(centre, static_cast<int32_t>(gone)), 0) << "nothing left of it";
    // -1 is no agent address, so it is refused instead of being reported as 0 entries removed.
    EXPECT_EQ(edcRemoveAgentSubscriptions(centre, -1), -1);
    EXPECT_EQ(edcRemoveAgentSubscriptions(nullptr, static_cast<int32_t>(stays)), -1);
}
