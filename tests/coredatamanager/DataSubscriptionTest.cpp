/*
 * Tests a table that hands out handles for named or numbered variables and places each one in an
 * update group by period. A test builds the table with its groups, passes a key and a wanted
 * period to subscribe, then checks the returned handle and the period written back against the
 * record, the group's handle list and the lookup indexes. The named cases cover placement,
 * repeats, conflicts, timers and limits one by one. The last test sends random traffic through the
 * same operations and compares the table with a simple map-based model.
 */
#include "ORVACoreServiceDataSubscription.h"
#include "ORVADataSubscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds a zeroed key and fills in both texts. The id is set explicitly because 0 is a usable id
// (the limits test subscribes one), so a key without an id has to carry SUBSCRIPTION_NO_ID.
SubscriptionKey request(const std::string& name, int32_t id = SUBSCRIPTION_NO_ID, const std::string& keyName = "") {
    SubscriptionKey k{};
    EXPECT_EQ(setSubscriptionName(k.name, name.c_str()), 0);
    EXPECT_EQ(setSubscriptionName(k.keyName, keyName.c_str()), 0);
    k.id = id;
    return k;
}

// Copies the handles in stored order, so comparing the result with a vector checks the order
// inside the group as well as its members.
std::vector<int32_t> handlesOf(const UpdateGroup* g) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < g->handles.array.count; ++i) {
        out.push_back(static_cast<const int32_t*>(g->handles.array.data)[i]);
    }
    return out;
}

// Owns one zeroed table per test. Tests that loop over kinds release the table at the end of each
// pass and then build it again, so TearDown also runs on a table that is already released.
struct TableFixture : testing::Test {
    DataSubscriptionTable table{};

    void TearDown() override { releaseCoreServiceDataSubscription(&table); }

    // A core-service table with groups of the given periods (group index = position).
    void make(int32_t kind, int32_t flag, const std::vector<int32_t>& periods, int32_t capacity = 0,
              int32_t groupCapacity = -1) {
        // The same flag goes to the table and, below, to each group row, because addGroup refuses
        // a row whose flag differs from the table's.
        DataSubscriptionSettings s{flag,     0, kind, capacity, groupCapacity, 0, initUpdateGroup, releaseUpdateGroup,
                                   addGroupVariable, removeGroupVariable};
        // A failed ASSERT in a helper leaves only the helper, not the calling test, which then
        // carries on with a half-built table.
        ASSERT_EQ(initCoreServiceDataSubscription(&table, &s), 0);
        for (size_t i = 0; i < periods.size(); ++i) {
            UpdateGroupRow row{static_cast<int32_t>(i), periods[i], flag};
            ASSERT_EQ(table.addGroup(&table, &row), 1) << periods[i];
        }
    }

    // The period argument works both ways: p goes in as the requested period and comes back as the
    // granted one. A request for 50000 with groups 0, 12000 and 120000 returns with p at 12000.
    int32_t subscribe(const SubscriptionKey& k, int32_t requested, int32_t* granted = nullptr) {
        int32_t p = requested;
        int32_t h = table.subscribe(&table, &p, &k);
        if (granted != nullptr) *granted = p;
        return h;
    }

    // The null check is an EXPECT because the function returns a value, which a gtest ASSERT does
    // not allow. A missing group is reported and then read as empty.
    std::vector<int32_t> group(int32_t period) {
        UpdateGroup* g = table.findGroupByPeriod(&table, period);
        EXPECT_NE(g, nullptr) << period;
        return g == nullptr ? std::vector<int32_t>{} : handlesOf(g);
    }
};

}  // namespace

TEST_F(TableFixture, PlacementTakesTheLargestPeriodNotAboveTheRequest) {
    make(0, UPDATE_GROUP_PENDING, {0, 12000, 120000});
    struct Case {
        const char* name;
        int32_t requested, granted;
    };
    // With groups 0, 12000 and 120000, 50000 falls back to 12000 and 5000 to 0. A request below
    // every group, such as -7, takes the first group, and one above them all takes the last.
    const Case cases[] = {
        {"A", 50000, 12000}, {"B", 5000, 0}, {"C", 120000, 120000}, {"D", 1000000000, 120000},
        {"E", 0, 0},         {"F", -7, 0},   {"G", 12000, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t granted = -1;
        int32_t h = subscribe(request(c.name), c.requested, &granted);
        ASSERT_GE(h, 0);
        EXPECT_EQ(granted, c.granted);
        SubscriptionRecord* r = table.recordByHandle(&table, h);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->period, c.granted);
        EXPECT_EQ(r->state, SUBSCRIPTION_STATE_NEW);
        EXPECT_EQ(r->timeToLive, INT32_MAX);
        EXPECT_EQ(r->handle, h);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_STREQ(r->keyName, c.name) << "an empty key name takes the name";
        EXPECT_EQ(r->id, SUBSCRIPTION_NO_ID);
        std::vector<int32_t> members = group(c.granted);
        EXPECT_NE(std::find(members.begin(), members.end(), h), members.end());
    }
    // B, E and F landed at period 0, A and G at 12000, C and D at 120000, which accounts for all
    // seven cases.
    EXPECT_EQ(group(0).size(), 3u);
    EXPECT_EQ(group(12000).size(), 2u);
    EXPECT_EQ(group(120000).size(), 2u);
}

TEST_F(TableFixture, RepeatedSubscriptionsFollowTheTableKind) {
    struct Case {
        int32_t kind;
        std::vector<std::pair<int32_t, int32_t>> steps;  // requested, granted
    };
    // Kind 1 only lets the period go down: after 12000 is granted, a request for 120000 leaves it
    // at 12000. Kind 0 follows the latest request in either direction.
    const Case cases[] = {
        {1, {{120000, 120000}, {12000, 12000}, {120000, 12000}, {1200000, 12000}}},
        {0, {{120000, 120000}, {12000, 12000}, {120000, 120000}, {1200000, 1200000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        make(c.kind, UPDATE_GROUP_PENDING, {0, 12000, 120000, 1200000});
        int32_t first = -1;
        for (auto [requested, granted] : c.steps) {
            int32_t got = -1;
            int32_t h = subscribe(request("HR"), requested, &got);
            if (first < 0) first = h;
            EXPECT_EQ(h, first) << "the same record";
            EXPECT_EQ(got, granted) << requested;
            EXPECT_EQ(table.recordByName(&table, "HR")->period, granted);
            // The handle must sit in the granted group and in no other, so a move has to take it
            // out of the old group as well as add it to the new one.
            for (int32_t p : {0, 12000, 120000, 1200000}) {
                EXPECT_EQ(group(p).size(), p == granted ? 1u : 0u) << "group " << p << " after " << requested;
            }
        }
        // The next pass runs init on the same table object, so this pass's records and groups have
        // to be released first.
        releaseCoreServiceDataSubscription(&table);
    }
}

// A request that lands in the group the variable is already in moves nothing, so the owner's
// words for it survive.
TEST_F(TableFixture, ARequestForTheSameGroupKeepsTheWords) {
    for (int32_t kind : {0, 1}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        make(kind, UPDATE_GROUP_PENDING, {0, 12000, 120000});
        int32_t granted = 0;
        int32_t h = subscribe(request("SPO2"), 50000, &granted);
        ASSERT_EQ(granted, 12000);
        UpdateGroup* g = table.findGroupByPeriod(&table, 12000);
        UpdateGroupWords words{77, 1.5f, 2};
        ASSERT_EQ(g->setWords(g, h, &words), 0);
        EXPECT_EQ(subscribe(request("SPO2"), 60000, &granted), h);
        EXPECT_EQ(granted, 12000);
        // Each kind gets a request that resolves to its current group. Kind 1 ignores the slower
        // 120000, while kind 0 would move there, so it asks for 12000 again.
        EXPECT_EQ(subscribe(request("SPO2"), kind == 1 ? 120000 : 12000, &granted), h);
        EXPECT_EQ(granted, 12000);
        UpdateGroupWords read{};
        ASSERT_EQ(g->getWords(g, h, &read), 0);
        EXPECT_EQ(read.a, 77);
        EXPECT_FLOAT_EQ(read.b, 1.5f);
        EXPECT_EQ(read.c, 2);
        releaseCoreServiceDataSubscription(&table);
    }
}

TEST_F(TableFixture, RequestsAreFoundByIdOrByName) {
    make(0, UPDATE_GROUP_VALUE, {0, 12000});
    EXPECT_EQ(subscribe(request("", SUBSCRIPTION_NO_ID, "KEY"), 12000), -1) << "neither name nor id";
    // An id alone is not enough to create a record; it needs a name or a key name as well.
    EXPECT_EQ(subscribe(request("", 7, ""), 12000), -1) << "neither name nor key name";

    // An empty name with a key name and an id: looked up by id only.
    int32_t byId = subscribe(request("", 7, "KEY"), 12000);
    ASSERT_GE(byId, 0);
    EXPECT_EQ(table.recordById(&table, 7), table.recordByHandle(&table, byId));
    EXPECT_EQ(table.recordByKeyName(&table, "KEY"), table.recordByHandle(&table, byId));
    // The repeat also moves record 7 to period 0, because this is a kind 0 table. The conflict
    // check further down relies on that period.
    EXPECT_EQ(subscribe(request("", 7, "OTHER"), 0), byId) << "found by its id";
    EXPECT_EQ(table.recordByKeyName(&table, "OTHER"), nullptr) << "the key name of a repeat is not kept";

    // The same name under another key name finds the record through the name index.
    int32_t hr = subscribe(request("HR", SUBSCRIPTION_NO_ID, "ALIAS1"), 12000);
    ASSERT_GE(hr, 0);
    int32_t granted = 0;
    EXPECT_EQ(subscribe(request("HR", SUBSCRIPTION_NO_ID, "ALIAS2"), 0, &granted), hr);
    EXPECT_EQ(granted, 0);
    EXPECT_EQ(table.recordByKeyName(&table, "ALIAS2"), nullptr);
    EXPECT_EQ(table.recordByName(&table, "HR")->period, 0);

    // Id of one record, name of another: a conflict, nothing changes.
    int32_t other = subscribe(request("RR", 9), 12000);
    ASSERT_GE(other, 0);
    int32_t handle = -5;
    // RR belongs to the record with id 9 and id 7 to another one. Find, subscribe and unsubscribe
    // each have to refuse such a key, and the two periods stay at 12000 and 0.
    SubscriptionKey mixed = request("RR", 7);
    EXPECT_EQ(findDataSubscription(&handle, &mixed, &table), -1);
    EXPECT_EQ(subscribe(mixed, 0), -1);
    EXPECT_EQ(table.unsubscribe(&table, &mixed), -1);
    EXPECT_EQ(table.recordById(&table, 9)->period, 12000);
    EXPECT_EQ(table.recordById(&table, 7)->period, 0);

    // A second record under a key name already taken is refused and leaves no index entry.
    EXPECT_EQ(subscribe(request("", 11, "KEY"), 12000), -1);
    EXPECT_EQ(table.recordById(&table, 11), nullptr);
    // Finding returns 0 here, not the -1 of a conflict: id 11 is in no index and the name is
    // empty. The key name KEY, though taken by record 7, does not lead to that record.
    SubscriptionKey lookup = request("", 11, "KEY");
    EXPECT_EQ(findDataSubscription(&handle, &lookup, &table), 0);

    // Texts longer than a name field find nothing; a name of exactly 32 characters does.
    std::string longName(33, 'x');
    EXPECT_EQ(table.recordByName(&table, longName.c_str()), nullptr);
    EXPECT_EQ(table.recordByKeyName(&table, longName.c_str()), nullptr);
    EXPECT_EQ(table.recordByName(&table, ""), nullptr);
    // The name fills its whole field, so code that reads it must stop at the field size and not
    // wait for a terminator. The key name is left empty and therefore takes the same 32
    // characters.
    SubscriptionKey full{};
    std::memset(full.name, 'N', sizeof full.name);  // no terminator
    full.id = SUBSCRIPTION_NO_ID;
    int32_t p = 12000;
    int32_t h32 = table.subscribe(&table, &p, &full);
    ASSERT_GE(h32, 0);
    EXPECT_EQ(table.recordByName(&table, std::string(32, 'N').c_str()), table.recordByHandle(&table, h32));
    EXPECT_EQ(table.recordById(&table, SUBSCRIPTION_NO_ID), nullptr);
    EXPECT_EQ(table.recordByHandle(&table, -1), nullptr);
}

TEST_F(TableFixture, UnsubscribeFreesTheRecordItsGroupEntryAndItsIndexEntries) {
    make(0, UPDATE_GROUP_PENDING, {0, 12000, 120000});
    int32_t a = subscribe(request("A", 1), 12000);
    int32_t b = subscribe(request("B", 2), 12000);
    ASSERT_EQ(group(12000), (std::vector<int32_t>{a, b}));
    // The key carries the name only, yet the record was made with id 1 too. Unsubscribing must
    // clear the id and key name entries from the record itself, not from what the key happens to
    // contain.
    SubscriptionKey byName = request("A");
    EXPECT_EQ(table.unsubscribe(&table, &byName), 0);
    EXPECT_EQ(group(12000), (std::vector<int32_t>{b}));
    EXPECT_EQ(table.recordByHandle(&table, a), nullptr);
    EXPECT_EQ(table.recordById(&table, 1), nullptr);
    EXPECT_EQ(table.recordByName(&table, "A"), nullptr);
    EXPECT_EQ(table.recordByKeyName(&table, "A"), nullptr);
    EXPECT_EQ(table.unsubscribe(&table, &byName), -1) << "nothing left to unsubscribe";
    int32_t c = subscribe(request("C", 3), 120000);
    ASSERT_GE(c, 0);
    // Handle b is still live, so it must not be handed out again. Whether c reuses the freed
    // handle a is left open here.
    EXPECT_NE(c, b);
    EXPECT_EQ(table.recordByHandle(&table, c)->period, 120000);
    EXPECT_EQ(group(120000), (std::vector<int32_t>{c}));
}

TEST_F(TableFixture, TableWithoutGroupsKeepsTheRequestedPeriod) {
    // A group capacity of 0 gives a table that cannot hold groups. The requested period is then
    // granted as it is, and the kind 1 rule still applies: 70000 leaves 50000 in place, 20000
    // replaces it.
    make(1, UPDATE_GROUP_VALUE, {}, 0, 0);
    int32_t granted = 0;
    int32_t h = subscribe(request("CO"), 50000, &granted);
    ASSERT_GE(h, 0);
    EXPECT_EQ(granted, 50000);
    EXPECT_EQ(subscribe(request("CO"), 70000, &granted), h);
    EXPECT_EQ(granted, 50000) << "kind 1 keeps the faster period";
    EXPECT_EQ(subscribe(request("CO"), 20000, &granted), h);
    EXPECT_EQ(granted, 20000);
    UpdateGroupRow row{0, 12000, UPDATE_GROUP_VALUE};
    EXPECT_EQ(table.addGroup(&table, &row), -1) << "no room for groups";
    EXPECT_EQ(countUpdateGroups(&table), 0);
    SubscriptionKey k = request("CO");
    EXPECT_EQ(table.unsubscribe(&table, &k), 0);
}

TEST_F(TableFixture, GroupsAndTimers) {
    // The periods are given out of order on purpose, to show that addGroup inserts by period. The
    // capacity of 4 leaves room for exactly one more group.
    make(0, UPDATE_GROUP_PENDING, {120000, 0, 12000}, 0, 4);
    ASSERT_EQ(countUpdateGroups(&table), 3);
    EXPECT_EQ(getUpdateGroupAt(&table, 0)->period, 0) << "groups sit in period order";
    EXPECT_EQ(getUpdateGroupAt(&table, 2)->period, 120000);
    EXPECT_EQ(getUpdateGroupAt(&table, 0)->divisor, -1) << "no timer yet";

    // addGroup has three results: 1 for a group added, 0 for a period that already has a group,
    // and -1 for a refused row.
    UpdateGroupRow same{9, 12000, UPDATE_GROUP_PENDING};
    EXPECT_EQ(table.addGroup(&table, &same), 0);
    UpdateGroupRow wrongFlag{9, 600000, UPDATE_GROUP_VALUE};
    EXPECT_EQ(table.addGroup(&table, &wrongFlag), -1);
    UpdateGroupRow negative{9, -1, UPDATE_GROUP_PENDING};
    EXPECT_EQ(table.addGroup(&table, &negative), -1);
    UpdateGroupRow fourth{3, 1200000, UPDATE_GROUP_PENDING};
    EXPECT_EQ(table.addGroup(&table, &fourth), 1);
    UpdateGroupRow fifth{4, 6000000, UPDATE_GROUP_PENDING};
    EXPECT_EQ(table.addGroup(&table, &fifth), -1) << "the group array does not grow";

    SchedulerTimer timer{};
    timer.period = 12000;
    ASSERT_EQ(table.setTimer(&table, &timer), 0);
    // The divisor is the group's period divided by the timer's, so 120000 / 12000 gives 10. Period
    // 0 gets divisor 0, which updateGroupDue must treat as not due instead of dividing by it.
    const std::pair<int32_t, int32_t> divisors[] = {{0, 0}, {12000, 1}, {120000, 10}, {1200000, 100}};
    for (auto [period, divisor] : divisors) {
        UpdateGroup* g = table.findGroupByPeriod(&table, period);
        EXPECT_EQ(g->divisor, divisor) << period;
        // The groups keep the address of the timer, not a copy, so the timer has to stay alive for
        // as long as the groups use it.
        EXPECT_EQ(g->timer, &timer);
    }
    UpdateGroup* slow = table.findGroupByPeriod(&table, 120000);
    UpdateGroup* never = table.findGroupByPeriod(&table, 0);
    // The second argument is a tick count: with divisor 10 the group is due at 0 and 30 but not at
    // 5.
    EXPECT_TRUE(updateGroupDue(slow, 0));
    EXPECT_FALSE(updateGroupDue(slow, 5));
    EXPECT_TRUE(updateGroupDue(slow, 30));
    EXPECT_FALSE(updateGroupDue(never, 0)) << "period 0 is never due";
    EXPECT_FALSE(updateGroupDue(never, 10));
    timer.period = 0;
    EXPECT_EQ(table.setTimer(&table, &timer), -1);
    // This lookup wants an exact period. Placement would send 50000 to the 12000 group, but here
    // it finds nothing.
    EXPECT_EQ(table.findGroupByPeriod(&table, 50000), nullptr);

    // X sits in the 1200000 group when that group is removed. Its record outlives the group, and
    // unsubscribing must cope with finding no group to take it out of.
    int32_t h = subscribe(request("X"), 1200000);
    EXPECT_EQ(table.removeGroup(&table, 1200000), 0);
    EXPECT_EQ(table.removeGroup(&table, 1200000), -1);
    EXPECT_EQ(countUpdateGroups(&table), 3);
    SubscriptionKey k = request("X");
    EXPECT_EQ(table.unsubscribe(&table, &k), 0) << "its group went before it";
    EXPECT_EQ(table.recordByHandle(&table, h), nullptr);
}

TEST_F(TableFixture, SettingsAndRecordLimits) {
    // The third value is the kind, where only 0 and 1 are used elsewhere. The failed init leaves
    // the table fit for the make call below.
    DataSubscriptionSettings bad{0, 0, 2, 0, -1, 0, initUpdateGroup, releaseUpdateGroup, addGroupVariable,
                                 removeGroupVariable};
    EXPECT_EQ(initDataSubscriptionTable(&table, &bad), -1) << "kind 2";
    EXPECT_EQ(initDataSubscriptionTable(nullptr, &bad), -1);

    // Records start at capacity 4 and grow by half up to the maximum of 2048.
    make(0, UPDATE_GROUP_VALUE, {0}, 4);
    // The settings passed a record size of 0, which is raised to 88. The plain table further down
    // asks for 200 and keeps it.
    EXPECT_EQ(table.records.recordSize, 88) << "the smallest record";
    for (int32_t i = 0; i < SUBSCRIPTION_MAX_RECORDS; ++i) {
        // Fresh handles are handed out in sequence from 0, so each one equals the loop index. That
        // makes V5 handle 5, which the reuse check below depends on.
        ASSERT_EQ(subscribe(request("V" + std::to_string(i), i), 0), i);
    }
    EXPECT_EQ(subscribe(request("ONE_TOO_MANY", 99999), 0), -1);
    // The refused subscription must not leave an id or name entry behind, or a later lookup would
    // lead to a record that does not exist.
    EXPECT_EQ(table.recordById(&table, 99999), nullptr);
    EXPECT_EQ(table.recordByName(&table, "ONE_TOO_MANY"), nullptr);
    EXPECT_EQ(table.idIndex.array.count, SUBSCRIPTION_MAX_RECORDS);
    EXPECT_EQ(table.nameIndex.array.count, SUBSCRIPTION_MAX_RECORDS);
    EXPECT_EQ(group(0).size(), static_cast<size_t>(SUBSCRIPTION_MAX_RECORDS));
    EXPECT_EQ(table.recordByName(&table, "V2047")->id, 2047);
    // At the maximum, a released handle is handed out again.
    SubscriptionKey v5 = request("V5");
    ASSERT_EQ(table.unsubscribe(&table, &v5), 0);
    EXPECT_EQ(subscribe(request("LATECOMER", 99999), 0), 5);
    EXPECT_EQ(table.recordById(&table, 99999)->handle, 5);
    EXPECT_EQ(table.recordByName(&table, "V5"), nullptr);

    // A table without the core service's operations still works through the functions.
    DataSubscriptionTable plain{};
    DataSubscriptionSettings s{1, 200, 1, 0, -1, 0, initUpdateGroup, releaseUpdateGroup, addGroupVariable,
                               removeGroupVariable};
    ASSERT_EQ(initDataSubscriptionTable(&plain, &s), 0);
    EXPECT_EQ(plain.subscribe, nullptr);
    EXPECT_EQ(plain.records.recordSize, 200);
    UpdateGroupRow row{0, 12000, 1};
    EXPECT_EQ(addUpdateGroup(&plain, &row), 1);
    // The only group has period 12000, so a request for 99 is raised to it: the granted period can
    // be longer than the one asked for.
    int32_t p = 99;
    SubscriptionKey k = request("Z");
    EXPECT_EQ(subscribeData(&plain, &p, &k), 0);
    EXPECT_EQ(p, 12000) << "below every group: the first group";
    EXPECT_EQ(releaseDataSubscriptionTable(&plain), 0);
    EXPECT_EQ(subscribeData(&plain, &p, &k), -1) << "released";
}

// Random subscribe/unsubscribe traffic against a plain model of what the table should hold.
TEST(DataSubscriptionRandom, MatchesAReferenceModelOver100000Operations) {
    const std::vector<int32_t> periods = {0, 12000, 120000, 1200000};
    const int32_t requestable[] = {0, 5000, 12000, 50000, 120000, 600000, 1200000, 5000000, -7};
    constexpr int32_t kVariables = 200;
    // Repeats the table's placement rule independently. The periods must be in ascending order,
    // since the last one not above p wins: 50000 gives 12000, and -7 keeps the first entry, 0.
    auto placement = [&](int32_t p) {
        int32_t best = periods.front();
        for (int32_t g : periods) {
            if (g <= p) best = g;
        }
        return best;
    };
    // Variable i is requested by name only (i % 3 == 0), by id only (1) or by both (2).
    auto requestFor = [](int32_t i, bool withKeyName) {
        SubscriptionKey k{};
        std::string name = "V" + std::to_string(i);
        std::string keyName = "K" + std::to_string(i);
        k.id = SUBSCRIPTION_NO_ID;
        switch (i % 3) {
            case 0: setSubscriptionName(k.name, name.c_str()); break;
            case 1:
                setSubscriptionName(k.keyName, keyName.c_str());
                k.id = 1000 + i;
                break;
            default:
                setSubscriptionName(k.name, name.c_str());
                if (withKeyName) setSubscriptionName(k.keyName, keyName.c_str());
                k.id = 1000 + i;
                break;
        }
        return k;
    };
    // What the table should hold for one live variable. The key name is fixed by the first
    // subscription, since repeats do not change it.
    struct Model {
        int32_t handle, period;
        std::string keyName;
        UpdateGroupWords words;
    };
    for (int32_t kind : {0, 1}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        DataSubscriptionTable table{};
        // Capacity starts at 16, well below the 200 variables, so records are also moved through
        // growth while handles are live.
        DataSubscriptionSettings s{UPDATE_GROUP_PENDING, 96, kind, 16, -1, 0, initUpdateGroup, releaseUpdateGroup,
                                   addGroupVariable, removeGroupVariable};
        ASSERT_EQ(initCoreServiceDataSubscription(&table, &s), 0);
        for (size_t i = 0; i < periods.size(); ++i) {
            UpdateGroupRow row{static_cast<int32_t>(i), periods[i], UPDATE_GROUP_PENDING};
            ASSERT_EQ(table.addGroup(&table, &row), 1);
        }
        std::map<int32_t, Model> model;  // variable -> its subscription
        // A fixed seed for each kind, with plain remainders instead of library distributions,
        // makes the sequence repeatable, so a reported op number can be reached again.
        std::mt19937 rng(20261212u + kind);
        int32_t stamp = 0;

        // Compares the whole table with the model in both directions: live variables must be
        // found, absent ones must not. An ASSERT in here only leaves the lambda, so the caller
        // checks for fatal failures afterwards.
        auto fullCheck = [&] {
            std::set<int32_t> handles;
            std::map<int32_t, std::set<int32_t>> membership;
            for (const auto& [var, m] : model) {
                ASSERT_TRUE(handles.insert(m.handle).second) << "two variables share handle " << m.handle;
                SubscriptionRecord* r = table.recordByHandle(&table, m.handle);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r->period, m.period);
                // A name of 32 characters has no terminator, so the read is bounded by the field
                // size.
                EXPECT_EQ(std::string(r->keyName, strnlen(r->keyName, 32)), m.keyName);
                if (var % 3 != 1) {
                    EXPECT_EQ(table.recordByName(&table, ("V" + std::to_string(var)).c_str()), r);
                }
                if (var % 3 != 0) {
                    EXPECT_EQ(table.recordById(&table, 1000 + var), r);
                }
                EXPECT_EQ(table.recordByKeyName(&table, m.keyName.c_str()), r);
                membership[m.period].insert(m.handle);
            }
            for (int32_t var = 0; var < kVariables; ++var) {
                if (model.count(var)) continue;
                if (var % 3 != 1) {
                    EXPECT_EQ(table.recordByName(&table, ("V" + std::to_string(var)).c_str()), nullptr);
                }
                if (var % 3 != 0) {
                    EXPECT_EQ(table.recordById(&table, 1000 + var), nullptr);
                }
            }
            // The two indexes together hold two entries per live record, including variables that
            // lack a name or an id. A leaked or lost entry shows up in this sum even when no
            // lookup touches it.
            EXPECT_EQ(table.idIndex.array.count + table.nameIndex.array.count,
                      static_cast<int32_t>(2 * model.size()));
            for (int32_t p : periods) {
                UpdateGroup* g = table.findGroupByPeriod(&table, p);
                std::vector<int32_t> got = handlesOf(g);
                // The set yields handles in ascending order, so the comparison also requires each
                // group to keep its handles sorted.
                std::vector<int32_t> want(membership[p].begin(), membership[p].end());
                ASSERT_EQ(got, want) << "group " << p;
                // The three word arrays run parallel to the handles, so every insert and removal
                // must change all four or the words would shift to another variable.
                ASSERT_EQ(g->wordsA.count, g->handles.array.count);
                ASSERT_EQ(g->wordsB.count, g->handles.array.count);
                ASSERT_EQ(g->wordsC.count, g->handles.array.count);
            }
            for (const auto& [var, m] : model) {
                UpdateGroup* g = table.findGroupByPeriod(&table, m.period);
                UpdateGroupWords w{};
                ASSERT_EQ(g->getWords(g, m.handle, &w), 0);
                EXPECT_EQ(w.a, m.words.a);
                EXPECT_EQ(w.b, m.words.b);
                EXPECT_EQ(w.c, m.words.c);
            }
        };

        for (int32_t op = 0; op < 100000; ++op) {
            int32_t var = static_cast<int32_t>(rng() % kVariables);
            int32_t choice = static_cast<int32_t>(rng() % 10);
            if (choice < 6) {
                bool withKeyName = (rng() & 1) != 0;
                SubscriptionKey k = requestFor(var, withKeyName);
                int32_t requested = requestable[rng() % std::size(requestable)];
                int32_t p = requested;
                int32_t h = table.subscribe(&table, &p, &k);
                auto it = model.find(var);
                if (it == model.end()) {
                    ASSERT_GE(h, 0) << "op " << op;
                    int32_t granted = placement(requested);
                    EXPECT_EQ(p, granted);
                    // An id-only variable always stores its K name, and one with both stores it
                    // only if this first key carried it. Otherwise the empty key name takes the V
                    // name.
                    std::string keyName = (var % 3 == 1 || (var % 3 == 2 && withKeyName)) ? "K" + std::to_string(var)
                                                                                           : "V" + std::to_string(var);
                    model[var] = Model{h, granted, keyName, {}};
                } else {
                    ASSERT_EQ(h, it->second.handle) << "op " << op;
                    // Kind 1 compares the request with the period already granted, then places the
                    // smaller one: at 120000, a request for 50000 moves the variable to 12000,
                    // while one for 600000 leaves it.
                    int32_t wanted = kind == 1 ? std::min(it->second.period, requested) : requested;
                    int32_t granted = placement(wanted);
                    EXPECT_EQ(p, granted) << "op " << op;
                    if (granted != it->second.period) it->second.words = {};  // moved: fresh words
                    it->second.period = granted;
                }
                // The owner sets its words after every subscription.
                Model& m = model[var];
                UpdateGroup* g = table.findGroupByPeriod(&table, m.period);
                // The stamp makes the words differ on every write, so stale ones are noticed. It
                // stays at or below 100000, which a float holds exactly, so the full check can
                // compare with plain equality.
                m.words = {var, static_cast<float>(++stamp), stamp % 5};
                ASSERT_EQ(g->setWords(g, m.handle, &m.words), 0);
            } else if (choice < 9) {
                SubscriptionKey k = requestFor(var, (rng() & 1) != 0);
                int r = table.unsubscribe(&table, &k);
                EXPECT_EQ(r, model.count(var) ? 0 : -1) << "op " << op;
                model.erase(var);
            } else {
                // The name of one variable with the id of another.
                int32_t other = static_cast<int32_t>(rng() % kVariables);
                // Variables without a name or without an id cannot form a mixed key, and equal
                // numbers would give a consistent one. Skipping also passes over the periodic
                // check for this op.
                if (var % 3 == 1 || other % 3 == 0 || var == other) continue;
                SubscriptionKey k{};
                setSubscriptionName(k.name, ("V" + std::to_string(var)).c_str());
                k.id = 1000 + other;
                bool nameFound = model.count(var) > 0;
                bool idFound = model.count(other) > 0;
                int32_t p = 12000;
                int32_t h = table.subscribe(&table, &p, &k);
                if (nameFound && idFound) {
                    EXPECT_EQ(h, -1) << "op " << op;
                } else if (nameFound || idFound) {
                    // A key with one known half finds that record and re-places it at 12000. The
                    // unknown half is not added to the record: the full check still expects
                    // nothing under it.
                    Model& m = model[nameFound ? var : other];
                    EXPECT_EQ(h, m.handle);
                    int32_t granted = placement(kind == 1 ? std::min(m.period, 12000) : 12000);
                    // No setWords follows in this branch, so the next full check sees whether a
                    // move really left the words at zero.
                    if (granted != m.period) m.words = {};
                    m.period = granted;
                } else {
                    // Neither exists: a new record with this mixed key; take it out again.
                    ASSERT_GE(h, 0);
                    // The name and the id now lead to the same record, so this key is no conflict.
                    // Removing it keeps the model free of records that match no single variable.
                    EXPECT_EQ(table.unsubscribe(&table, &k), 0);
                }
            }
            if (op % 97 == 0) {
                fullCheck();
                if (testing::Test::HasFatalFailure()) return;
            }
        }
        // The last operation number need not be a multiple of 97, so the final state gets a check
        // of its own before release.
        fullCheck();
        EXPECT_EQ(releaseCoreServiceDataSubscription(&table), 0);
    }
}
