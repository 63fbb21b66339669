/*
 * Runs two connection managers, A and B, against each other over an in-memory pipe and checks what
 * each does with the packets it receives. Receiving is what drives them: settle calls
 * ReceivePacket on both in turn, and queued packets, answers and list changes go out along the
 * way. A packet that a manager consumes is not returned, so the collected names tell consumed
 * packets from delivered ones, while the bytes written to a pipe end tell what was sent. Time
 * moves only when a test advances the clock.
 */
#include "DAVOZBytes.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZTestSupport.h"
#include "PipeConduit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace davoz;

namespace {

// Two connection managers joined by an in-memory pipe on a stepped clock. B serves `served`.
struct ManagerLink : ::testing::Test {
    // The order of these members matters: the clock is installed before the managers exist, and
    // the managers come after the pipe ends they point to, so they are destroyed before them.
    StepClock clock;
    DiagnosticCapture diagnostics;
    std::unique_ptr<PipeConduit> endA, endB;
    std::unique_ptr<DAVOZConnectionManager> a, b;
    VariableList served{"served"};
    std::vector<std::string> deliveredToA, deliveredToB;
    // Every packet A received from B (name, float value), seen on the wire.
    size_t wireSeen = 0;

    void SetUp() override {
        auto pair = PipeConduit::CreatePair(16384);
        endA = std::move(pair.first);
        endB = std::move(pair.second);
        a = std::make_unique<DAVOZConnectionManager>("A", endA.get());
        b = std::make_unique<DAVOZConnectionManager>("B", endB.get());
        b->SetVariableList(&served);
    }

    // Reads one packet per side in turn, so a request, its answer and any follow-up all get
    // through within the 60 rounds. The clock stands still, so nothing that waits for time to pass
    // becomes due in here.
    void settle(int steps = 60) {
        for (int i = 0; i < steps; ++i) {
            if (const DAVOZPacketRecord* r = a->ReceivePacket()) deliveredToA.emplace_back(r->name);
            if (const DAVOZPacketRecord* r = b->ReceivePacket()) deliveredToB.emplace_back(r->name);
        }
    }

    // Packets B wrote with this name, as (sequence, name) frames.
    int framesFromB(const std::string& name) {
        int n = 0;
        // The written bytes cover the whole run so far, so the counts in a test are cumulative.
        // The name is compared with its case.
        for (const auto& f : framesIn(endB->Written())) n += f.second == name;
        return n;
    }

    // The new packet passes to the manager, and nothing here deletes it. An empty value goes in as
    // a null pointer with size 0.
    void send(DAVOZConnectionManager& from, const char* name, int32_t type, const std::vector<uint8_t>& value) {
        from.QueuePacket(new DAVOZPacket(name, type, value.empty() ? nullptr : value.data(),
                                         static_cast<uint16_t>(value.size())));
        settle();
    }
};

// Gives the payload of a ^VAR request: the rate as four float bytes, low byte first, then the name
// and its NUL. The name may have at most 123 characters, because BuildUpdateRequest returns null
// for 124 and p is dereferenced here.
std::vector<uint8_t> updateRequest(const char* name, float rate) {
    std::unique_ptr<DAVOZPacket> p(DAVOZAutoUpdateAction::BuildUpdateRequest(name, rate));
    return std::vector<uint8_t>(p->GetData(), p->GetData() + p->GetSize());
}

}  // namespace

// Two requests for one variable merge, with names compared without case. A rate of 2 Hz gives a
// period of 1000 / 2 = 500 ms; the later 1 Hz request does not lengthen it, yet it is still
// answered with the current value.
TEST_F(ManagerLink, SubscriptionKeepsTheHigherRateAndAnswersEachRequest) {
    Variable* hr = served.FindOrCreateFloat("HR", 72.0f);
    ASSERT_TRUE(a->RequestAutoUpdate("HR", 2.0f));
    settle();
    ASSERT_TRUE(a->RequestAutoUpdate("hr", 1.0f));
    settle();
    ActionList* actions = b->GetAutoUpdateAction()->GetUpdateActions();
    ASSERT_EQ(actions->GetCount(), 1);
    auto* action = dynamic_cast<VariableUpdateAction*>(actions->GetAt(0));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->GetPeriodMs(), 500);
    EXPECT_EQ(framesFromB("HR"), 2);  // the current value once per request
    EXPECT_EQ(diagnostics.count("DAVOZAutoUpdateAction: Adding AA request for HR at 2.00 Hz"), 1);
    EXPECT_EQ(diagnostics.count("at 1.00 Hz"), 1);
    // The remembered request keeps the higher rate.
    auto* remembered = dynamic_cast<DAVOZConnectionManager::AutoUpdateRequest*>(a->GetAutoUpdateRequests()->Find("HR"));
    ASSERT_NE(remembered, nullptr);
    EXPECT_EQ(remembered->rate, 2.0f);

    // Changes go out at most every 500 ms: two changes within the period give one send.
    clock.advance(600);
    // The 600 ms that passed exceed the period, so 80 goes out at once. The 81 that follows finds
    // no time passed and is held back until the clock has moved another 500 ms.
    hr->SetFloat(80.0f);
    settle();
    EXPECT_EQ(framesFromB("HR"), 3);
    hr->SetFloat(81.0f);
    settle();
    EXPECT_EQ(framesFromB("HR"), 3);
    clock.advance(500);
    settle();
    EXPECT_EQ(framesFromB("HR"), 4);
    // A's side sees the values as a plain packet (A has no variable list of its own).
    EXPECT_GE(std::count(deliveredToA.begin(), deliveredToA.end(), "HR"), 4);
}

TEST_F(ManagerLink, ReadRequestsAndWrites) {
    served.FindOrCreateFloat("TEMP", 37.0f);
    served.FindOrCreateText("MODE", "auto");
    // The request for TEMP is answered from the served list and consumed, so B's owner does not
    // see it.
    a->RequestValue("TEMP");
    a->RequestValue("UNKNOWN");
    settle();
    EXPECT_EQ(framesFromB("TEMP"), 1);
    // Unknown names are not consumed: they reach B's owner.
    EXPECT_EQ(std::count(deliveredToB.begin(), deliveredToB.end(), "UNKNOWN"), 1);
    EXPECT_EQ(std::count(deliveredToB.begin(), deliveredToB.end(), "TEMP"), 0);

    uint8_t f[4];
    storeLEFloat(f, 38.25f);
    // Pointers cannot convert to bytes, so these braces pick the vector's range constructor and
    // copy the four bytes of f. The lower-case name still finds TEMP.
    send(*a, "temp", DAVOZ_TYPE_FLOAT, {f, f + 4});
    EXPECT_EQ(served.Find("TEMP")->GetFloat(), 38.25f);
    // The integer is converted to the variable's float: the bytes make 0xFFFE, which is -2 in 16
    // signed bits.
    send(*a, "TEMP", DAVOZ_TYPE_INT, {0xFE, 0xFF});  // -2, low byte first
    EXPECT_EQ(served.Find("TEMP")->GetFloat(), -2.0f);
    send(*a, "MODE", DAVOZ_TYPE_STRING, {'m', 'a', 'n', 0});
    EXPECT_STREQ(served.Find("MODE")->GetText(), "man");
    // A float that is not finite, and a float value too short to hold one, are refused.
    storeLEFloat(f, NAN);
    // Both writes have to leave the -2 from the integer write in place.
    send(*a, "TEMP", DAVOZ_TYPE_FLOAT, {f, f + 4});
    send(*a, "TEMP", DAVOZ_TYPE_FLOAT, {0x00, 0x00});
    EXPECT_EQ(served.Find("TEMP")->GetFloat(), -2.0f);
    // "+VAR" creates the variable and still reaches the owner.
    send(*a, "+VAR", DAVOZ_TYPE_NONE, {'N', 'E', 'W', 0});
    EXPECT_NE(served.Find("NEW"), nullptr);
    EXPECT_EQ(std::count(deliveredToB.begin(), deliveredToB.end(), "+VAR"), 1);
}

// A ^VAR payload needs a name of 1 to 123 characters, a closing NUL and a rate that is not NaN.
// One that breaks a rule is passed on to B's owner and adds no subscription.
TEST_F(ManagerLink, MalformedUpdateRequestsAreNotConsumed) {
    served.FindOrCreateFloat("HR", 1.0f);
    const std::string longName(124, 'N');
    std::vector<uint8_t> tooLong = updateRequest(std::string(123, 'N').c_str(), 1.0f);
    // The builder refuses 124 characters, so the extra one is put in by hand, just before the NUL.
    tooLong.insert(tooLong.end() - 1, 'N');  // 124 characters
    std::vector<uint8_t> noNul = updateRequest("HR", 1.0f);
    noNul.pop_back();
    std::vector<uint8_t> nanRate = updateRequest("HR", NAN);
    // The first payload is a rate of 1.0 followed by an empty name.
    const std::vector<std::vector<uint8_t>> bad{{0x00, 0x00, 0x80, 0x3F, 0x00}, tooLong, noNul, nanRate};
    for (const auto& payload : bad) send(*a, "^VAR", DAVOZ_TYPE_NONE, payload);
    EXPECT_EQ(std::count(deliveredToB.begin(), deliveredToB.end(), "^VAR"), 4);
    EXPECT_EQ(b->GetAutoUpdateAction()->GetUpdateActions()->GetCount(), 0);
    EXPECT_EQ(DAVOZAutoUpdateAction::BuildUpdateRequest(longName.c_str(), 1.0f), nullptr);
    // A request for a variable that does not exist is consumed without effect.
    send(*a, "^VAR", DAVOZ_TYPE_NONE, updateRequest("NOPE", 1.0f));
    EXPECT_EQ(std::count(deliveredToB.begin(), deliveredToB.end(), "^VAR"), 4);
}

// B builds its copy from VLIST+ entries and then follows the original: a change or an addition
// arrives as an entry, a removal takes the variable out, and unpublishing drops the whole list.
// Lists are found in any case.
TEST_F(ManagerLink, PublishedListsAreRebuiltAndKeptInStep) {
    VariableList vitals("VITALS");
    Variable* hr = vitals.FindOrCreateFloat("HR", 60.0f);
    vitals.FindOrCreateText("RHYTHM", "sinus");
    ASSERT_TRUE(a->PublishList(&vitals));
    settle();
    VariableList* copy = b->FindList("vitals");
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->GetCount(), 2);
    EXPECT_EQ(copy->Find("HR")->GetFloat(), 60.0f);
    EXPECT_STREQ(copy->Find("RHYTHM")->GetText(), "sinus");

    hr->SetFloat(75.0f);
    vitals.Add(new Variable("SPO2", 97.0f));
    settle();
    EXPECT_EQ(copy->Find("HR")->GetFloat(), 75.0f);
    ASSERT_NE(copy->Find("SPO2"), nullptr);
    EXPECT_EQ(copy->Find("SPO2")->GetFloat(), 97.0f);

    Variable* rhythm = vitals.Find("RHYTHM");
    // Remove detaches the variable without deleting it, so the test deletes it afterwards.
    vitals.Remove(rhythm);
    delete rhythm;
    settle();
    EXPECT_EQ(copy->Find("RHYTHM"), nullptr);

    // From here on copy must not be used, because B gives the list up.
    ASSERT_TRUE(a->UnpublishList(&vitals));
    settle();
    EXPECT_EQ(b->FindList("VITALS"), nullptr);
    EXPECT_EQ(b->GetListCount(), 0);
    // After unpublishing, changes are no longer sent.
    auto entriesFromA = [&] {
        int n = 0;
        for (const auto& f : framesIn(endA->Written())) n += f.second == "VLIST+";
        return n;
    };
    // Entries already on the wire stay in the count, so the check compares with the number before
    // the change. The empty queue shows that nothing is waiting to go out later either.
    const int before = entriesFromA();
    hr->SetFloat(99.0f);
    settle();
    EXPECT_EQ(entriesFromA(), before);
    EXPECT_EQ(a->GetListManager()->GetQueuedCount(), 0);
}

// A change to a variable whose entry is still waiting does not queue a second one. The single
// entry that leaves carries 10; the values 0 to 9 are not sent.
TEST_F(ManagerLink, TenChangesBeforeAFlushLeaveOneEntryWithTheLastValue) {
    VariableList vitals("VITALS");
    Variable* hr = vitals.FindOrCreateFloat("HR", 0.0f);
    DAVOZListManager* lists = a->GetListManager();
    ASSERT_TRUE(a->PublishList(&vitals));
    // The initial entry is queued; nothing is flushed until A receives.
    EXPECT_EQ(lists->GetQueuedCount(), 1);
    for (int i = 1; i <= 10; ++i) hr->SetFloat(static_cast<float>(i));
    EXPECT_EQ(lists->GetQueuedCount(), 1);
    settle();
    EXPECT_EQ(b->FindList("VITALS")->Find("HR")->GetFloat(), 10.0f);
    int entries = 0;
    for (const auto& f : framesIn(endA->Written())) entries += f.second == "VLIST+";
    EXPECT_EQ(entries, 1);
}

// A already holds a received SHARED when it publishes its own, so publishing queues nothing and
// the 2.0 of Y is not sent. The first change does queue an entry, and B gets 3.0.
TEST_F(ManagerLink, PublishingUnderAReceivedNameSendsNoInitialEntries) {
    VariableList theirs("SHARED");
    theirs.FindOrCreateFloat("X", 1.0f);
    ASSERT_TRUE(b->PublishList(&theirs));
    settle();
    ASSERT_NE(a->FindList("SHARED"), nullptr);

    VariableList mine("SHARED");
    Variable* y = mine.FindOrCreateFloat("Y", 2.0f);
    ASSERT_TRUE(a->PublishList(&mine));
    EXPECT_EQ(a->GetListManager()->GetQueuedCount(), 0);
    y->SetFloat(3.0f);
    EXPECT_EQ(a->GetListManager()->GetQueuedCount(), 1);
    settle();
    ASSERT_NE(b->FindList("SHARED"), nullptr);
    EXPECT_EQ(b->FindList("SHARED")->Find("Y")->GetFloat(), 3.0f);
    // Both lists are locals that end before the managers do, so they are withdrawn first.
    a->UnpublishList(&mine);
    b->UnpublishList(&theirs);
    settle();
}

// A VLIST+ payload is the list name, a NUL, the variable name, a NUL, a type byte and the value;
// type byte 2 is a float and 3 is text. A bad payload leaves not even an empty list L behind.
// Unlike a malformed ^VAR, these packets are consumed, so B's owner does not see them.
TEST_F(ManagerLink, ListPacketsForUnknownListsOrBadPayloadsChangeNothing) {
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases{
        {"VLIST-", {'N', 'O', 0, 'X', 0}},
        {"~VLIST", {'N', 'O', 0}},
        {"VLIST+", {'L', 0, 'X', 0}},                 // no type byte
        {"VLIST+", {'L', 0, 'X', 0, 2}},              // type without a value byte
        {"VLIST+", {'L', 0, 'X', 0, 2, 1, 2}},        // float of 2 bytes
        {"VLIST+", {'L', 0, 'X', 0, 3, 'a', 'b'}},    // text without NUL
        {"VLIST+", {'L', 0, 'X'}},                    // variable name without NUL
        {"VLIST+", {'L', 0, 'X', 0, 2, 0, 0, 0xC0, 0x7F}},  // NaN
    };
    for (const auto& c : cases) send(*a, c.first, DAVOZ_TYPE_NONE, c.second);
    EXPECT_EQ(b->GetListCount(), 0);
    for (const auto& c : cases) EXPECT_EQ(std::count(deliveredToB.begin(), deliveredToB.end(), c.first), 0) << c.first;
    // A published text entry with its NUL is taken.
    send(*a, "VLIST+", DAVOZ_TYPE_NONE, {'L', 0, 'X', 0, 3, 'o', 'k', 0});
    ASSERT_NE(b->FindList("L"), nullptr);
    EXPECT_STREQ(b->FindList("L")->Find("X")->GetText(), "ok");
    // Y is not in the list, so X remains as the one variable.
    send(*a, "VLIST-", DAVOZ_TYPE_NONE, {'L', 0, 'Y', 0});
    EXPECT_EQ(b->FindList("L")->GetCount(), 1);
}

TEST_F(ManagerLink, AnEntryTooLongToSendIsDroppedAndDoesNotBlockTheQueue) {
    VariableList list("L");
    // This entry needs 2 bytes for the list name, 4 for the variable name, 1 for the type and 501
    // for the text, 508 together. With the 6 letters of VLIST+ that makes 514, above the 502 bytes
    // of name and value that a frame can carry. SMALL, published after it, must still arrive.
    list.FindOrCreateText("BIG", std::string(500, 't').c_str());
    list.FindOrCreateFloat("SMALL", 1.0f);
    ASSERT_TRUE(a->PublishList(&list));
    settle();
    ASSERT_NE(b->FindList("L"), nullptr);
    EXPECT_NE(b->FindList("L")->Find("SMALL"), nullptr);
    EXPECT_EQ(b->FindList("L")->Find("BIG"), nullptr);
    EXPECT_EQ(diagnostics.count("Dropped packet VLIST+, too long to send"), 1);
    a->UnpublishList(&list);
}

// A ping is due 1000 ms after the last packet received or the last ping, whichever is later, and
// it goes out when ReceivePacket is called. Counted from the start: the first ping goes at 1000,
// HELLO arrives at 1600, nothing is due at 2200, and the second ping goes at 2600.
TEST(DAVOZNetworkConnection, PingAfterASecondOfSilenceAndNeverWithIntervalZero) {
    StepClock clock;
    auto pair = PipeConduit::CreatePair(8192);
    DAVOZNetworkConnection a("A", pair.first.get());
    DAVOZConnection b("B", pair.second.get());
    auto pings = [&] {
        int n = 0;
        for (const auto& f : framesIn(pair.first->Written())) n += f.second == "PING";
        return n;
    };
    for (int i = 0; i < 5; ++i) {
        a.ReceivePacket();
        b.ReceivePacket();
    }
    EXPECT_EQ(pings(), 0);
    clock.advance(999);
    a.ReceivePacket();
    EXPECT_EQ(pings(), 0);
    clock.advance(1);
    a.ReceivePacket();
    a.ReceivePacket();
    EXPECT_EQ(pings(), 1);
    // A packet from the peer restarts the interval.
    clock.advance(600);
    b.SendPacket("HELLO", 0, nullptr, 0, 1);
    EXPECT_NE(a.ReceivePacket(), nullptr);
    clock.advance(600);
    a.ReceivePacket();
    EXPECT_EQ(pings(), 1);
    clock.advance(400);
    a.ReceivePacket();
    EXPECT_EQ(pings(), 2);
    // Interval 0 turns pings off, even after 5000 ms of silence.
    a.SetPingInterval(0.0f);
    clock.advance(5000);
    a.ReceivePacket();
    EXPECT_EQ(pings(), 2);
    a.SetPingInterval(1.5f);
    EXPECT_EQ(a.GetPingInterval(), 1.5f);
    // The mode is not set in this test, so this is the default of the connection.
    EXPECT_EQ(a.GetAckMode(), DAVOZ_MODE_UNACKNOWLEDGED);
}

// A peer cannot grow the lists it publishes to us without bound: past the limits an entry or a
// list is not kept, and what is kept still changes.
TEST_F(ManagerLink, PeerListsAreKeptUpToTheirLimits) {
    // Builds the VLIST+ payload of a text variable (type byte 3) with the value v.
    auto entry = [](const std::string& list, const std::string& name) {
        std::vector<uint8_t> v(list.begin(), list.end());
        v.push_back(0);
        v.insert(v.end(), name.begin(), name.end());
        v.push_back(0);
        v.insert(v.end(), {3, 'v', 0});
        return v;
    };
    for (int32_t i = 0; i < DAVOZ_PEER_LIST_VARIABLES_MAX + 5; ++i)
        send(*a, "VLIST+", DAVOZ_TYPE_NONE, entry("BIG", "V" + std::to_string(i)));
    ASSERT_NE(b->FindList("BIG"), nullptr);
    EXPECT_EQ(b->FindList("BIG")->GetCount(), DAVOZ_PEER_LIST_VARIABLES_MAX);
    // V0 is already in the full list, so the limit does not stop its value from changing.
    send(*a, "VLIST+", DAVOZ_TYPE_NONE, {'B', 'I', 'G', 0, 'V', '0', 0, 3, 'w', 0});
    EXPECT_STREQ(b->FindList("BIG")->Find("V0")->GetText(), "w");
    // BIG already takes one place, so of these DAVOZ_PEER_LISTS_MAX + 5 names the last six are not
    // kept.
    for (int32_t i = 0; i < DAVOZ_PEER_LISTS_MAX + 5; ++i) send(*a, "VLIST+", DAVOZ_TYPE_NONE, entry("L" + std::to_string(i), "X"));
    EXPECT_EQ(b->GetListCount(), DAVOZ_PEER_LISTS_MAX);
    EXPECT_GE(diagnostics.count("not kept"), 1);
}
