/*
 * Exercises a sorted list of fixed-size entries through the functions it carries, with test
 * callbacks in the roles its owner would fill. importInfo turns an 8-byte record into a 20-byte
 * entry, rangeInfo and matchInfo delimit one owner's entries, compareInfo sets the order, and
 * observe copies what the list reports into an Observer reached through the list's user value.
 * ListFixture builds the list, then the mutex, then joins them, and takes them apart list first.
 * Tests typically fill the list, clear the recorded events, run an operation and check contents
 * and events; the closing test compares random operations with a vector that models the same
 * rules.
 */
#include "ORVAInformationList.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// An entry as the general service lays one out: time to live, the owner's key words, data.
struct Info {
    // Goes down by one per ageing pass unless it holds INFOLIST_PERMANENT; the pass that brings it
    // to exactly 0 removes the entry.
    int32_t timeToLive;
    int32_t owner;    // the owner's id part (id & 0xFFFF0000)
    int32_t id;
    int32_t payload;  // written by the import
    int32_t extra;    // never written by the import: a stored value survives an update
};

// The external record form.
struct InfoRecord {
    // A record has no owner field: the owner follows from the upper 16 bits of the id, so a
    // record's id alone decides whose range it falls in.
    int32_t id;
    int32_t payload;
};

// Counted in ageing passes, not seconds: an entry added now is removed by the eighth pass unless
// something refreshes it.
constexpr int32_t kTtl = 8;

// Keeps the upper 16 bits: 0x00020005 gives owner 0x00020000. Entries, keys and patterns all
// derive their owner here, so owner and id agree in what the tests build.
int32_t ownerOf(int32_t id) { return id & static_cast<int32_t>(0xFFFF0000); }

// Also serves to build lookup keys and range patterns, since only owner and id take part in
// comparisons. The ttl given here matters to an update only when it is INFOLIST_PERMANENT, and an
// add ignores it.
Info info(int32_t id, int32_t payload = 0, int32_t extra = 0, int32_t ttl = 0) {
    return Info{ttl, ownerOf(id), id, payload, extra};
}

// Orders by owner first, so that one owner's entries lie next to each other and form a range, then
// by id. It compares rather than subtracts, which cannot overflow. Time to live, payload and extra
// do not count: a key holding just the id finds its entry.
int compareInfo(const void* a, const void* b) {
    const auto* x = static_cast<const Info*>(a);
    const auto* y = static_cast<const Info*>(b);
    if (x->owner != y->owner) return x->owner < y->owner ? -1 : 1;
    if (x->id != y->id) return x->id < y->id ? -1 : 1;
    return 0;
}

// Leaves timeToLive and extra as it finds them. That is what lets a stored extra survive an
// update, and a new entry take its extra from the pattern.
int importInfo(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<Info*>(entry);
    const auto* r = static_cast<const InfoRecord*>(record);
    e->owner = ownerOf(r->id);
    e->id = r->id;
    e->payload = r->payload;
    return 0;
}

// As the general service's range key: 0 sets the id to 0, 1 steps to the next owner, 2 back.
int rangeInfo(ORVAInformationList*, void* pattern, int32_t stage) {
    // For owner 0x00020000 the bounds are {0x00020000, 0} and {0x00020001, 0}. Owners here are
    // multiples of 0x10000, so nothing of another owner sorts in between. The restore brings back
    // the owner only: the pattern's id stays 0 whatever it was before.
    auto* p = static_cast<Info*>(pattern);
    switch (stage) {
        case INFOLIST_RANGE_LOWER: p->id = 0; return 0;
        case INFOLIST_RANGE_UPPER: p->owner += 1; p->id = 0; return 0;
        case INFOLIST_RANGE_RESTORE: p->owner -= 1; p->id = 0; return 0;
        default: return -1;
    }
}

// Looks at the owner alone, so a pattern matches entries of its owner whatever their id.
int matchInfo(ORVAInformationList*, const void* pattern, const void* entry) {
    return static_cast<const Info*>(pattern)->owner == static_cast<const Info*>(entry)->owner ? 1 : 0;
}

struct Event {
    int32_t event;
    Info entry;     // stored entry (the new one's key for updates)
    Info incoming;  // updates only
};

// Reached through the list's userValue, so it has to outlive the list's use of it.
struct Observer {
    std::vector<Event> events;
    // Optional hook that runs inside the callback, after the event is recorded; a test uses it to
    // call the list again from within a removal.
    std::function<void(ORVAInformationList*, int32_t, void*)> also;
    int count(int32_t event) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.event == event; }));
    }
};

// An update hands over a pair of pointers, stored and incoming; other events hand over the entry
// itself. The pointer must therefore be cast according to the event.
int observe(ORVAInformationList* list, int32_t event, void* pointer) {
    auto* o = static_cast<Observer*>(list->userValue);
    Event e{event, {}, {}};
    if (event == INFOLIST_UPDATED) {
        auto* pair = static_cast<InfoListUpdate*>(pointer);
        // Copies the entries instead of keeping the pointers, because the stored entry is
        // overwritten once the callback returns.
        e.entry = *static_cast<const Info*>(pair->stored);
        e.incoming = *static_cast<const Info*>(pair->incoming);
    } else {
        e.entry = *static_cast<const Info*>(pointer);
    }
    // Recorded before the hook runs: the hook may change the list and so enter this function
    // again, and the nested events then follow the one that caused them.
    o->events.push_back(e);
    if (o->also) o->also(list, event, pointer);
    return 0;
}

// A copy in list order, which stays valid when the list changes afterwards.
std::vector<Info> contents(ORVAInformationList* list) {
    const auto* data = static_cast<const Info*>(infoListEntries(list));
    return std::vector<Info>(data, data + infoListCount(list));
}

// Compares the raw bytes, which works because five int32_t members leave no padding. Unlike
// compareInfo it also covers timeToLive, payload and extra.
bool sameInfo(const Info& a, const Info& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each test starts with an empty list of Info entries fed by InfoRecord records, with a mutex
// installed and the events going to observer.
struct ListFixture : testing::Test {
    ORVAInformationList list{};
    Observer observer;
    ORVARecursiveMutex mutex = nullptr;

    void SetUp() override {
        make(sizeof(InfoRecord), importInfo);
        ASSERT_EQ(initORVARecursiveMutex(&mutex), 0);
        // The list gets the address of the fixture's mutex, which the fixture goes on owning and
        // destroys itself.
        ASSERT_EQ(list.setMutex(&list, &mutex), 0);
    }
    void TearDown() override {
        // The list goes first because the mutex is still installed in it.
        freeORVAInformationList(&list);
        destroyORVARecursiveMutex(&mutex);
    }
    // The capacity of 4 is a starting size and no limit: tests here store six entries and more.
    // The copy size is that of the external record, 8 bytes against an entry of 20, which is why
    // an import function is needed.
    void make(int32_t copySize, InfoListImport import) {
        InformationListSettings s{4,          sizeof(Info), copySize,  kTtl,      nullptr, import,
                                  observe,    rangeInfo,    matchInfo, compareInfo, &observer};
        ASSERT_EQ(initORVAInformationList(&list, &s), 0);
    }
    // Returns the list's own storage, not a copy, or null when the id is absent. Look the entry up
    // again after a change to the list, since adds and removals can move entries.
    Info* find(int32_t id) {
        Info key = info(id);
        return static_cast<Info*>(list.getByKey(&list, &key));
    }
    void add(int32_t id, int32_t payload = 0, int32_t extra = 0) {
        Info e = info(id, payload, extra);
        ASSERT_EQ(list.add(&list, &e), 0) << id;
    }
    // The entry must already be stored. The mark has to go in through an update, since an add
    // replaces the entry's time to live with the list's. This records an INFOLIST_UPDATED event,
    // so tests that count updates clear the events afterwards.
    void makePermanent(int32_t id) {
        Info e = *find(id);
        e.timeToLive = INFOLIST_PERMANENT;
        ASSERT_EQ(list.update(&list, &e), 0);
    }
};

// The low 16 bits are free for the entry number: A | 1 is 0x00010001. Everything of A sorts before
// everything of B, and B before C.
constexpr int32_t A = 1 << 16;  // three owners
constexpr int32_t B = 2 << 16;
constexpr int32_t C = 3 << 16;

}  // namespace

// Time to live 8, one ageing every 2 s: an entry added at t = 0 goes at t = 16 s; an update at
// t = 10 s moves its end to t = 26 s.
TEST_F(ListFixture, AgeingRemovesAnEntryOnItsEighthPass) {
    struct Case {
        int32_t updateAfterPass;  // 0 = never refreshed
        int32_t removedOnPass;
    };
    // Without a refresh, 8 passes take 8 down to 0. With a refresh after pass 5 the entry stands
    // at 3, goes back to 8 and reaches 0 eight passes later, on pass 13.
    for (const Case& c : {Case{0, 8}, Case{5, 13}}) {
        SCOPED_TRACE(c.updateAfterPass);
        add(A | 1);
        add(A | 2);
        makePermanent(A | 2);
        // Needed for the second case: the first one leaves two removals recorded, the expiry and
        // the clean-up, and exactly one is expected below.
        observer.events.clear();
        int32_t removedOn = -1;
        // The limit of 30 passes ends the loop even if the entry never goes; removedOn then stays
        // -1 and the check below fails.
        for (int32_t pass = 1; pass <= 30 && removedOn < 0; ++pass) {
            EXPECT_EQ(list.age(&list), 0);
            if (find(A | 1) == nullptr) removedOn = pass;
            if (pass == c.updateAfterPass) {
                Info e = info(A | 1, 99);
                ASSERT_EQ(list.update(&list, &e), 0);
                EXPECT_EQ(find(A | 1)->timeToLive, kTtl);
            }
        }
        EXPECT_EQ(removedOn, c.removedOnPass);
        ASSERT_EQ(observer.count(INFOLIST_REMOVED), 1);
        EXPECT_EQ(observer.events.back().entry.id, A | 1);
        EXPECT_EQ(observer.events.back().entry.timeToLive, 0) << "the observer sees it before the removal";
        ASSERT_NE(find(A | 2), nullptr) << "a permanent entry never ages";
        EXPECT_EQ(find(A | 2)->timeToLive, INFOLIST_PERMANENT);
        // Empties the list for the next case, whose adds would otherwise be refused as already
        // present.
        list.remove(&list, find(A | 2));
    }
}

// Separates three states: a positive time to live, exactly 0, and below 0. An entry set to 0
// directly misses its removal by ageing, because the pass decrements first and then looks for 0.
TEST_F(ListFixture, ExpiredEntriesAndPurge) {
    add(A | 1);
    add(A | 2);
    makePermanent(A | 2);
    ASSERT_EQ(list.setAllTimeToLive(&list, 0), 0);
    EXPECT_EQ(find(A | 2)->timeToLive, 0) << "permanent ones included";
    // Ageing takes an entry at 0 to -1 and keeps it; purge removes only exact zeros.
    ASSERT_EQ(list.age(&list), 0);
    EXPECT_EQ(infoListCount(&list), 2);
    EXPECT_EQ(find(A | 1)->timeToLive, -1);
    EXPECT_EQ(list.purgeExpired(&list), 0);
    EXPECT_EQ(infoListCount(&list), 2);
    // Brings both entries from -1 back to 0, the one value purgeExpired removes.
    ASSERT_EQ(list.setAllTimeToLive(&list, 0), 0);
    observer.events.clear();
    EXPECT_EQ(list.purgeExpired(&list), 0);
    EXPECT_EQ(infoListCount(&list), 0);
    EXPECT_EQ(observer.count(INFOLIST_REMOVED), 2);
    // A negative time to live is refused as an argument, although ageing can produce one.
    EXPECT_EQ(list.setAllTimeToLive(&list, -1), -1);
}

TEST_F(ListFixture, AddUpdateRemoveRules) {
    // The 12345 is there to be ignored: the stored entry must start at 8.
    Info e = info(A | 1, 5, 6, 12345);
    ASSERT_EQ(list.add(&list, &e), 0);
    EXPECT_EQ(find(A | 1)->timeToLive, kTtl) << "the list's time to live, not the entry's";
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].event, INFOLIST_ADDED);
    EXPECT_EQ(observer.events[0].entry.timeToLive, kTtl) << "the observer sees the stored entry";

    Info other = info(A | 1, 77);
    EXPECT_EQ(list.add(&list, &other), -1) << "already present";
    EXPECT_EQ(find(A | 1)->payload, 5);
    EXPECT_EQ(observer.events.size(), 1u) << "no event for a refused add";

    // Neither update nor remove creates or tolerates a missing entry: both return -1 and report
    // nothing.
    Info absent = info(B | 1);
    EXPECT_EQ(list.update(&list, &absent), -1);
    EXPECT_EQ(list.remove(&list, &absent), -1);
    EXPECT_EQ(observer.events.size(), 1u);

    // An update replaces the whole entry, extra included (6 becomes 60), unlike an import, which
    // writes only its own fields.
    Info fresh = info(A | 1, 50, 60, INFOLIST_PERMANENT);
    ASSERT_EQ(list.update(&list, &fresh), 0);
    ASSERT_EQ(observer.events.size(), 2u);
    EXPECT_EQ(observer.events[1].event, INFOLIST_UPDATED);
    EXPECT_EQ(observer.events[1].entry.payload, 5) << "the stored entry, before the replacement";
    EXPECT_EQ(observer.events[1].incoming.payload, 50);
    EXPECT_TRUE(sameInfo(*find(A | 1), fresh)) << "an update carrying the permanent mark keeps it";
    // An update without the permanent mark ends permanence: the entry returns to the list's 8, not
    // to the 3 it carries.
    Info again = info(A | 1, 51, 61, 3);
    ASSERT_EQ(list.update(&list, &again), 0);
    EXPECT_EQ(find(A | 1)->timeToLive, kTtl);
    EXPECT_EQ(find(A | 1)->extra, 61);

    // Only the key is filled in. The removal event still shows payload 51, so it carries the
    // stored entry and not the one passed in.
    Info removal = info(A | 1);
    ASSERT_EQ(list.remove(&list, &removal), 0);
    EXPECT_EQ(observer.events.back().event, INFOLIST_REMOVED);
    EXPECT_EQ(observer.events.back().entry.payload, 51);
    EXPECT_EQ(infoListCount(&list), 0);
}

TEST_F(ListFixture, ReplaceAllWithNothingKeepsOnlyPermanentEntries) {
    for (int32_t id : {A | 1, A | 2, B | 1, C | 7}) add(id);
    makePermanent(B | 1);
    observer.events.clear();
    // With no records, a null pointer and a stride of 0 are accepted; with records present either
    // one makes the call fail.
    EXPECT_EQ(list.replaceAllWith(&list, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(infoListCount(&list), 1);
    EXPECT_EQ(contents(&list)[0].id, B | 1);
    EXPECT_EQ(observer.count(INFOLIST_REMOVED), 3);
    EXPECT_EQ(observer.events.size(), 3u);
}

TEST_F(ListFixture, ReplaceAllUpdatesAddsAndRemoves) {
    add(A | 1, 10, 42);
    add(A | 2, 20, 43);
    add(B | 1, 30, 44);
    add(C | 1, 40, 45);
    makePermanent(C | 1);
    observer.events.clear();
    // Against the stored A|1, A|2, B|1 and C|1: the first record updates A|1 and the other two are
    // new. A|2 and B|1 are named by no record and go; C|1 is not named either but is permanent.
    const InfoRecord records[] = {{A | 1, 11}, {B | 5, 50}, {C | 9, 90}};
    EXPECT_EQ(list.replaceAll(&list, 3, records), 0);
    EXPECT_EQ(observer.count(INFOLIST_UPDATED), 1);
    EXPECT_EQ(observer.count(INFOLIST_ADDED), 2);
    EXPECT_EQ(observer.count(INFOLIST_REMOVED), 2);  // A|2 and B|1
    // In key order, not in the order of adding: C | 1 was stored first, but it would precede C | 9
    // in any case because its id is lower.
    std::vector<Info> want = {
        {kTtl, A, A | 1, 11, 42},  // updated: payload from the record, extra kept
        {kTtl, B, B | 5, 50, 0},
        {INFOLIST_PERMANENT, C, C | 1, 40, 45},
        {kTtl, C, C | 9, 90, 0},
    };
    std::vector<Info> got = contents(&list);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sameInfo(got[i], want[i])) << i;

    // A record naming a stored permanent entry updates it and leaves it permanent.
    const InfoRecord again[] = {{C | 1, 41}};
    EXPECT_EQ(list.replaceAll(&list, 1, again), 0);
    ASSERT_NE(find(C | 1), nullptr);
    EXPECT_EQ(find(C | 1)->timeToLive, INFOLIST_PERMANENT);
    EXPECT_EQ(find(C | 1)->payload, 41);
    // B|5, C|9 and A|1 were not named this time, which leaves the permanent entry alone.
    EXPECT_EQ(infoListCount(&list), 1);

    // Bad arguments are refused before anything is touched: the permanent entry is still there
    // after all three calls, and so is the count of 1.
    EXPECT_EQ(list.replaceAllWith(&list, 2, records, 0, importInfo), -1) << "a stride of 0";
    EXPECT_EQ(list.replaceAllWith(&list, -1, records, 8, importInfo), -1);
    EXPECT_EQ(list.replaceAllWith(&list, 1, nullptr, 8, importInfo), -1);
    EXPECT_EQ(infoListCount(&list), 1);
}

TEST_F(ListFixture, RemoveMatchingTakesOneOwnersEntries) {
    for (int32_t id : {A | 1, A | 2, B | 1, B | 2, B | 3, C | 1}) add(id);
    observer.events.clear();
    // info(B) also puts B into the id, which does no harm: the range key sets the id to 0 before
    // it is used as a bound.
    Info pattern = info(B);
    EXPECT_EQ(list.removeMatching(&list, &pattern), 0);
    EXPECT_EQ(pattern.owner, B) << "the pattern is restored";
    EXPECT_EQ(observer.count(INFOLIST_REMOVED), 3);
    std::vector<Info> got = contents(&list);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, A | 1);
    EXPECT_EQ(got[1].id, A | 2);
    EXPECT_EQ(got[2].id, C | 1);
    // An owner without entries is no error: the range is empty and the result is 0. The plain list
    // below differs and returns -1 when its single entry is missing.
    Info nobody = info(5 << 16);
    EXPECT_EQ(list.removeMatching(&list, &nobody), 0);
    EXPECT_EQ(infoListCount(&list), 3);

    // Without range key and match functions it removes the one equal entry.
    ORVAInformationList plain{};
    Observer plainObserver;
    // Without an import function the copy size must equal the entry size, so records are whole
    // entries here. No observer function is given either, so plainObserver stays empty.
    InformationListSettings s{4, sizeof(Info), sizeof(Info), kTtl, nullptr, nullptr, nullptr,
                              nullptr, nullptr, compareInfo, &plainObserver};
    ASSERT_EQ(initORVAInformationList(&plain, &s), 0);
    for (int32_t id : {A | 1, A | 2}) {
        Info e = info(id);
        ASSERT_EQ(plain.add(&plain, &e), 0);
    }
    Info key = info(A | 2);
    EXPECT_EQ(plain.removeMatching(&plain, &key), 0);
    EXPECT_EQ(infoListCount(&plain), 1);
    EXPECT_EQ(plain.removeMatching(&plain, &key), -1);
    EXPECT_EQ(plain.replaceMatching(&plain, &key, 0, nullptr), -1) << "needs range key and match";
    // The fixture frees only its own list.
    freeORVAInformationList(&plain);
}

// A peer that announced A1 and A2 and then only A1: A2 goes, A1 stays with a fresh time to live.
TEST_F(ListFixture, ReplaceMatchingReplacesOnePeersEntries) {
    // An entry outside the replaced range; its time to live shows later that a replacement of A
    // does not refresh B.
    add(B | 1, 0, 77);
    Info pattern = info(A);
    const InfoRecord first[] = {{A | 1, 10}, {A | 2, 20}};
    EXPECT_EQ(list.replaceMatching(&list, &pattern, 2, first), 0);
    ASSERT_NE(find(A | 1), nullptr);
    ASSERT_NE(find(A | 2), nullptr);
    // Written straight into the stored entry, so neither an event nor a new time to live results.
    find(A | 1)->extra = 5;  // a field the records do not carry
    list.age(&list);
    list.age(&list);
    EXPECT_EQ(find(A | 1)->timeToLive, kTtl - 2);
    observer.events.clear();

    const InfoRecord second[] = {{A | 1, 11}};
    // A|1 is named again and goes from 6 back to 8, while A|2 is not named and is removed. B|1
    // stays at 6, having been aged twice and not refreshed.
    EXPECT_EQ(list.replaceMatching(&list, &pattern, 1, second), 0);
    EXPECT_EQ(find(A | 2), nullptr);
    ASSERT_NE(find(A | 1), nullptr);
    EXPECT_EQ(find(A | 1)->timeToLive, kTtl);
    EXPECT_EQ(find(A | 1)->payload, 11);
    EXPECT_EQ(find(A | 1)->extra, 5) << "fields the import does not write survive";
    EXPECT_EQ(observer.count(INFOLIST_UPDATED), 1);
    EXPECT_EQ(observer.count(INFOLIST_REMOVED), 1);
    ASSERT_NE(find(B | 1), nullptr) << "another owner's entries are untouched";
    EXPECT_EQ(find(B | 1)->timeToLive, kTtl - 2);

    // A stored permanent entry of the owner stays, also when the records do not name it.
    add(A | 3);
    makePermanent(A | 3);
    // No records at all means the owner has nothing left: A|1 goes, and A|3 is held only by its
    // permanent mark.
    EXPECT_EQ(list.replaceMatching(&list, &pattern, 0, nullptr), 0);
    EXPECT_EQ(find(A | 1), nullptr);
    ASSERT_NE(find(A | 3), nullptr);
    EXPECT_EQ(find(A | 3)->timeToLive, INFOLIST_PERMANENT);
}

// Records that fall outside the range being replaced are refused: a peer cannot write entries
// under another owner's key.
TEST_F(ListFixture, ReplaceMatchingRefusesRecordsOfAnotherOwner) {
    LogCapture log;
    add(B | 1, 1, 2);
    Info pattern = info(A);
    // The first and last records belong to A and are stored; the middle two are refused. With the
    // B|1 already present that makes three entries.
    const InfoRecord records[] = {{A | 1, 10}, {B | 1, 666}, {C | 4, 666}, {A | 2, 20}};
    // Refused records do not fail the call: the good ones are still applied, and the refusals show
    // only in refusedRecords and the log.
    EXPECT_EQ(list.replaceMatching(&list, &pattern, 4, records), 0);
    EXPECT_EQ(infoListCount(&list), 3);
    EXPECT_EQ(find(B | 1)->payload, 1);
    EXPECT_EQ(find(C | 4), nullptr);
    EXPECT_EQ(list.refusedRecords, 2);
    EXPECT_EQ(log.count("Information list record refused"), 1) << "logged once";
    // The counter goes on to 4 while the log keeps its single line, so a repeating peer cannot
    // flood it.
    EXPECT_EQ(list.replaceMatching(&list, &pattern, 4, records), 0);
    EXPECT_EQ(list.refusedRecords, 4);
    EXPECT_EQ(log.count("Information list record refused"), 1);
    EXPECT_EQ(list.replaceMatching(&list, &pattern, 1, nullptr), -1);
    EXPECT_EQ(list.replaceMatching(&list, &pattern, -1, records), -1);
}

// The observer may call the list again; an entry added during a removal moves the others.
TEST_F(ListFixture, ObserverThatChangesTheListDuringRemovals) {
    for (int32_t i = 1; i <= 4; ++i) add(B | i);
    int32_t nextId = 1;
    observer.also = [&](ORVAInformationList* l, int32_t event, void*) {
        // The add below raises INFOLIST_ADDED and enters this hook again; that event returns here,
        // which ends the recursion.
        if (event != INFOLIST_REMOVED || nextId > 4) return;
        Info e = info(A | nextId++);  // sorts before every B entry
        l->add(l, &e);
    };
    // At 1, a single ageing pass expires all four B entries. Those added during the pass start at
    // 8 and stay.
    ASSERT_EQ(list.setAllTimeToLive(&list, 1), 0);
    ASSERT_EQ(list.age(&list), 0);
    // The hook refers to nextId, a local of this test, so it is dropped before that goes out of
    // scope.
    observer.also = nullptr;
    std::vector<Info> got = contents(&list);
    // The four B entries expired and went; the four A entries arrived during their removals
    // and stay (added with the list's time to live).
    std::vector<int32_t> ids;
    for (const Info& e : got) ids.push_back(e.id);
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int32_t id) { return ownerOf(id) == B; }), 0);
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int32_t id) { return ownerOf(id) == A; }), 4);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Info& x, const Info& y) { return compareInfo(&x, &y) < 0; }));
}

TEST_F(ListFixture, SettingsAndPlainCopies) {
    ORVAInformationList other{};
    struct Case {
        const char* what;
        InformationListSettings settings;
    };
    // Each row spoils one thing in otherwise valid settings, so a refusal points at that one
    // check.
    const Case cases[] = {
        {"capacity 0", {0, sizeof(Info), sizeof(Info), 8, nullptr, nullptr, nullptr, nullptr, nullptr, compareInfo, nullptr}},
        {"entry of 4 bytes", {4, 4, 4, 8, nullptr, nullptr, nullptr, nullptr, nullptr, compareInfo, nullptr}},
        {"copy size 0", {4, sizeof(Info), 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, compareInfo, nullptr}},
        {"time to live 0", {4, sizeof(Info), sizeof(Info), 0, nullptr, nullptr, nullptr, nullptr, nullptr, compareInfo, nullptr}},
        {"no compare", {4, sizeof(Info), sizeof(Info), 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"sizes differ without import", {4, sizeof(Info), 8, 8, nullptr, nullptr, nullptr, nullptr, nullptr, compareInfo, nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(initORVAInformationList(&other, &c.settings), -1);
        EXPECT_EQ(other.scratch, nullptr) << "nothing allocated";
        EXPECT_EQ(infoListCount(&other), 0);
    }

    // Equal sizes: plain copies both ways.
    InformationListSettings same{4, sizeof(Info), sizeof(Info), 8, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 compareInfo, nullptr};
    ASSERT_EQ(initORVAInformationList(&other, &same), 0);
    Info e = info(A | 3, 4, 5), out{};
    EXPECT_EQ(other.exportEntry(&other, &out, &e), 0);
    EXPECT_TRUE(sameInfo(out, e));
    // Records are whole Info entries here, because the copy size is the entry size.
    const Info records[] = {info(A | 1, 1), info(A | 2, 2)};
    EXPECT_EQ(other.replaceAll(&other, 2, records), 0);
    EXPECT_EQ(infoListCount(&other), 2);
    EXPECT_EQ(infoListLock(&other), 0) << "no mutex: nothing to take";
    EXPECT_EQ(infoListUnlock(&other), 0);
    EXPECT_EQ(infoListSetMutex(&other, nullptr), -1);
    freeORVAInformationList(&other);
    EXPECT_EQ(infoListAdd(&other, &e), -1) << "freed";

    // Different sizes: the plain export refuses.
    EXPECT_EQ(list.exportEntry(&list, &out, &e), -1);
}

// Three threads on one list with its mutex installed: two add and remove their own keys, one ages.
TEST_F(ListFixture, ConcurrentUseUnderTheListMutex) {
    // Each owner cycles through 50 ids, so a key comes round every 50 rounds, 40 times in all. An
    // add of a key that is still stored fails and becomes an update, and every third round removes
    // the key again.
    auto worker = [&](int32_t owner) {
        for (int32_t round = 0; round < 2000; ++round) {
            Info e = info(owner | (round % 50 + 1), round);
            if (list.add(&list, &e) != 0) list.update(&list, &e);
            if (round % 3 == 0) list.remove(&list, &e);
        }
    };
    std::atomic<bool> done{false};
    std::thread ager([&] {
        while (!done.load()) {
            // Resetting to 100 after each pass keeps entries from expiring: one stored at 8 meets
            // at most one pass before the next reset. What remains at the end therefore depends on
            // the workers alone.
            list.age(&list);
            list.setAllTimeToLive(&list, 100);
        }
    });
    std::thread a(worker, A), b(worker, B);
    a.join();
    b.join();
    // The ager is stopped only after both workers have finished, so ageing runs alongside all of
    // their work. The contents are read once no thread is left.
    done.store(true);
    ager.join();
    std::vector<Info> got = contents(&list);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Info& x, const Info& y) { return compareInfo(&x, &y) < 0; }));
    // Each worker's last 50 rounds leave its keys whose last round was not a removal.
    for (int32_t owner : {A, B}) {
        // Round 1950 is divisible by 3, so key 1 is gone; round 1951 leaves key 2 with payload
        // 1951.
        for (int32_t round = 1950; round < 2000; ++round) {
            Info* stored = find(owner | (round % 50 + 1));
            if (round % 3 == 0) {
                EXPECT_EQ(stored, nullptr) << round;
            } else {
                ASSERT_NE(stored, nullptr) << round;
                EXPECT_EQ(stored->payload, round);
            }
        }
    }
}

// Random traffic of every operation against a plain sorted vector.
TEST(InformationListRandom, MatchesAReferenceModelOver100000Operations) {
    Observer observer;
    ORVAInformationList list{};
    InformationListSettings s{8, sizeof(Info), sizeof(InfoRecord), kTtl, nullptr, importInfo, observe, rangeInfo, matchInfo,
                              compareInfo, &observer};
    ASSERT_EQ(initORVAInformationList(&list, &s), 0);
    // Kept in the list's order, so that the two can be compared position by position.
    std::vector<Info> model;
    std::mt19937 rng(4242u);
    int64_t wantAdded = 0, wantRemoved = 0, wantUpdated = 0;

    auto key = [](const Info& e) { return std::make_tuple(e.owner, e.id); };
    auto locate = [&](int32_t id) {
        // The id alone suffices, because the owner is always derived from it.
        return std::find_if(model.begin(), model.end(), [&](const Info& e) { return e.id == id; });
    };
    // Call it only for an id that is not in the model; the list refuses duplicates and the model
    // does not check.
    auto insertModel = [&](Info e) {
        e.timeToLive = kTtl;
        model.insert(std::upper_bound(model.begin(), model.end(), e, [&](const Info& x, const Info& y) { return key(x) < key(y); }), e);
        ++wantAdded;
    };
    auto updateModel = [&](Info& stored, const Info& incoming) {
        // Worked out before the copy, which overwrites the stored time to live. The incoming entry
        // decides, so an update without the mark makes a permanent entry ordinary.
        int32_t ttl = incoming.timeToLive == INFOLIST_PERMANENT ? INFOLIST_PERMANENT : kTtl;
        stored = incoming;
        stored.timeToLive = ttl;
        ++wantUpdated;
    };
    auto removeModelIf = [&](auto pred) {
        auto end = std::remove_if(model.begin(), model.end(), pred);
        // Must be counted before the erase, which invalidates the iterators.
        wantRemoved += model.end() - end;
        model.erase(end, model.end());
    };
    // Four owners with sixteen ids each, 64 in all: few enough that operations often meet entries
    // already stored.
    auto randomId = [&] { return static_cast<int32_t>(((rng() % 4 + 1) << 16) | (rng() % 16 + 1)); };
    // Imports `record` as the list does: over the stored entry when there is one, else over `base`.
    auto replaceOne = [&](const InfoRecord& r, const Info& base) {
        auto it = locate(r.id);
        // A new entry takes what the record lacks from base: the pattern's extra for a range
        // replacement, 0 for a full one.
        if (it == model.end()) {
            Info e = base;
            e.owner = ownerOf(r.id);
            e.id = r.id;
            e.payload = r.payload;
            insertModel(e);
        } else {
            Info e = *it;
            bool permanent = e.timeToLive == INFOLIST_PERMANENT;
            e.payload = r.payload;
            if (permanent) e.timeToLive = INFOLIST_PERMANENT;
            updateModel(*it, e);
        }
    };

    for (int32_t op = 0; op < 100000; ++op) {
        // The ranges below give adds 25 in 100, removals 10, updates 15, ageing 20, setting the
        // time to live 2, purges 3, range removals 5, range replacements 15 and full replacements
        // 5.
        int32_t choice = static_cast<int32_t>(rng() % 100);
        if (choice < 25) {
            Info e = info(randomId(), static_cast<int32_t>(rng() % 1000), static_cast<int32_t>(rng() % 10), 3);
            int r = list.add(&list, &e);
            // Asked of the model before it is changed, so it tells whether the list had to refuse
            // the add.
            bool present = locate(e.id) != model.end();
            ASSERT_EQ(r, present ? -1 : 0) << "op " << op;
            if (!present) insertModel(e);
        } else if (choice < 35) {
            Info e = info(randomId());
            auto it = locate(e.id);
            ASSERT_EQ(list.remove(&list, &e), it == model.end() ? -1 : 0) << "op " << op;
            if (it != model.end()) {
                model.erase(it);
                ++wantRemoved;
            }
        } else if (choice < 50) {
            Info e = info(randomId(), static_cast<int32_t>(rng() % 1000), static_cast<int32_t>(rng() % 10),
                          rng() % 10 == 0 ? INFOLIST_PERMANENT : 5);
            auto it = locate(e.id);
            ASSERT_EQ(list.update(&list, &e), it == model.end() ? -1 : 0) << "op " << op;
            if (it != model.end()) updateModel(*it, e);
        } else if (choice < 70) {
            ASSERT_EQ(list.age(&list), 0);
            // Decrement first, then remove exact zeros: an entry already at 0 goes to -1 and
            // stays, as in the list.
            for (Info& e : model) {
                if (e.timeToLive != INFOLIST_PERMANENT) --e.timeToLive;
            }
            removeModelIf([](const Info& e) { return e.timeToLive == 0; });
        } else if (choice < 72) {
            // Gives 0, 1 or 2. A 0 leaves expired entries in place for purges and later passes to
            // meet.
            int32_t value = static_cast<int32_t>(rng() % 3);
            ASSERT_EQ(list.setAllTimeToLive(&list, value), 0);
            for (Info& e : model) e.timeToLive = value;
        } else if (choice < 75) {
            list.purgeExpired(&list);
            removeModelIf([](const Info& e) { return e.timeToLive == 0; });
        } else if (choice < 80) {
            // Owner 5 never has entries, so one pattern in five or so finds an empty range.
            Info pattern = info(static_cast<int32_t>((rng() % 5 + 1) << 16));
            list.removeMatching(&list, &pattern);
            // Permanent entries go as well: the mark protects from ageing and replacement, not
            // from a removal by pattern.
            removeModelIf([&](const Info& e) { return e.owner == pattern.owner; });
        } else if (choice < 95) {
            // A peer's announcement, now and then with a record of another owner.
            int32_t owner = static_cast<int32_t>((rng() % 4 + 1) << 16);
            Info pattern = info(owner, 0, static_cast<int32_t>(rng() % 100));
            // From none to seven records, and an id may occur twice; the second occurrence then
            // updates what the first one stored, and both raise an event.
            std::vector<InfoRecord> records(rng() % 8);
            for (InfoRecord& r : records) {
                r.id = rng() % 10 == 0 ? randomId() : owner | static_cast<int32_t>(rng() % 16 + 1);
                r.payload = static_cast<int32_t>(rng() % 1000);
            }
            list.replaceMatching(&list, &pattern, static_cast<int32_t>(records.size()), records.data());
            // Mark, apply, sweep: the owner's entries drop to 0, records bring theirs back to 8,
            // and what is still 0 goes. Entries below 0 are marked too, so an unnamed one does not
            // survive.
            for (Info& e : model) {
                if (e.owner == owner && e.timeToLive != INFOLIST_PERMANENT) e.timeToLive = 0;
            }
            for (const InfoRecord& r : records) {
                if (ownerOf(r.id) == owner) replaceOne(r, pattern);
            }
            removeModelIf([&](const Info& e) { return e.owner == owner && e.timeToLive == 0; });
        } else {
            std::vector<InfoRecord> records(rng() % 6);
            for (InfoRecord& r : records) r = InfoRecord{randomId(), static_cast<int32_t>(rng() % 1000)};
            list.replaceAll(&list, static_cast<int32_t>(records.size()), records.data());
            // The same three steps over every owner; no record is refused here because there is no
            // range to fall outside of.
            for (Info& e : model) {
                if (e.timeToLive != INFOLIST_PERMANENT) e.timeToLive = 0;
            }
            for (const InfoRecord& r : records) replaceOne(r, Info{});
            removeModelIf([](const Info& e) { return e.timeToLive == 0; });
        }
        // Compared after every operation, so a failure names the operation that caused the
        // difference and not a later one.
        std::vector<Info> got = contents(&list);
        ASSERT_EQ(got.size(), model.size()) << "op " << op;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(sameInfo(got[i], model[i])) << "op " << op << " entry " << i << " id " << model[i].id;
        }
    }
    // Contents alone would not show a missing or doubled notification; the totals over the whole
    // run do.
    EXPECT_EQ(observer.count(INFOLIST_ADDED), wantAdded);
    EXPECT_EQ(observer.count(INFOLIST_REMOVED), wantRemoved);
    EXPECT_EQ(observer.count(INFOLIST_UPDATED), wantUpdated);
    freeORVAInformationList(&list);
}
