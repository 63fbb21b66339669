/*
 * Checks lists whose elements can be in several lists at once and leave each of them when deleted.
 * The other rules build on this: which elements a list deletes when it is cleared, which observers
 * die with it, how lists search from a remembered position, and how the lock of an object behaves
 * across threads. Tracked counts destructions and Recorder keeps the messages a list sends, so the
 * tests can tell removal from deletion.
 */
#include "DAVOZTestSupport.h"
#include "DoubleLinkedList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace davoz;

namespace {

// A named element that reports its destruction.
struct Tracked : NamedObject {
    // With a null counter the destruction goes uncounted. The counter belongs to the test and must
    // outlive the object.
    explicit Tracked(const char* name, int* deaths = nullptr) : NamedObject(name), deaths(deaths) {}
    ~Tracked() override {
        if (deaths != nullptr) ++*deaths;
    }
    int* deaths;
};

// An observer that records every message it receives.
struct Recorder : Action {
    struct Seen {
        int32_t kind;
        DoubleLinkedList* list;
        LinkableObject* object;
    };
    explicit Recorder(int* deaths = nullptr) : Action("recorder"), deaths(deaths) {}
    ~Recorder() override {
        if (deaths != nullptr) ++*deaths;
    }
    // Arguments that are not list messages are ignored. The fields are copied out, so the record
    // does not depend on how long the message lives.
    bool Execute(LinkableObject* argument) override {
        auto* m = dynamic_cast<ListMessage*>(argument);
        if (m != nullptr) seen.push_back({m->GetKind(), m->GetList(), m->GetObject()});
        return true;
    }
    std::vector<Seen> seen;
    int* deaths;
};

std::vector<std::string> names(DoubleLinkedList& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        // The elements must be named objects, because the cast gives null for any other type.
        out.push_back(dynamic_cast<NamedObject*>(list.GetAt(i))->GetName());
    }
    return out;
}

}  // namespace

TEST(DoubleLinkedList, ObjectDeletedLeavesEveryListThatHeldIt) {
    DoubleLinkedList a("a"), b("b");
    auto* shared = new Tracked("shared");
    Tracked onlyA("onlyA");
    a.Append(&onlyA);
    a.Append(shared);
    b.Append(shared);
    EXPECT_EQ(shared->GetMembershipCount(), 2);
    // The destructor takes the object out of both lists, so neither is left with a dangling
    // pointer, and onlyA becomes both first and last in a.
    delete shared;
    EXPECT_EQ(a.GetCount(), 1);
    EXPECT_EQ(b.GetCount(), 0);
    EXPECT_EQ(a.GetFirst(), &onlyA);
    EXPECT_EQ(a.GetLast(), &onlyA);
    EXPECT_EQ(b.GetFirst(), nullptr);
}

// Clearing a this way deletes an element only if no other list holds it: dropped dies, while kept
// goes from two memberships to one.
TEST(DoubleLinkedList, RemoveAndDeleteAllSparesElementsHeldElsewhere) {
    int deaths = 0;
    DoubleLinkedList a("a"), b("b");
    auto* kept = new Tracked("kept", &deaths);
    auto* dropped = new Tracked("dropped", &deaths);
    a.Append(kept);
    a.Append(dropped);
    b.Append(kept);
    EXPECT_TRUE(a.RemoveAndDeleteAll());
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(b.GetFirst(), kept);
    EXPECT_EQ(kept->GetMembershipCount(), 1);
    // DeleteAll deletes even elements that other lists hold; they leave those lists too.
    DoubleLinkedList c("c");
    c.Append(kept);
    EXPECT_TRUE(c.DeleteAll());
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(b.GetCount(), 0);
}

TEST(DoubleLinkedList, InsertPlacesBeforeItsOwnElementsOnly) {
    DoubleLinkedList a("a"), other("other");
    Tracked x("x"), y("y"), z("z"), foreign("foreign");
    other.Append(&foreign);
    EXPECT_TRUE(a.Append(&x));
    EXPECT_TRUE(a.Insert(&y, &x));        // before x
    EXPECT_TRUE(a.Insert(&z, &foreign));  // foreign is not in a: at the end
    EXPECT_EQ(names(a), (std::vector<std::string>{"y", "x", "z"}));
    EXPECT_FALSE(a.Insert(nullptr, &x));
    EXPECT_EQ(a.GetNext(&y), &x);
    EXPECT_EQ(a.GetPrevious(&y), nullptr);
    EXPECT_EQ(a.GetPrevious(&z), &x);
    // Neighbours and removal are tied to the list that is asked: foreign sits in the other list,
    // so a reports no next element and refuses to remove it.
    EXPECT_EQ(a.GetNext(&foreign), nullptr);
    EXPECT_FALSE(a.Remove(&foreign));
    EXPECT_EQ(other.GetCount(), 1);
    // These elements live on the stack, so the list has to let go of them without deleting them.
    EXPECT_TRUE(a.RemoveAll());
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(x.GetMembershipCount(), 0);
}

TEST(DoubleLinkedList, GetAtMatchesAReferenceThroughRandomChanges) {
    // The cached position must never hand out a stale element: compare with a vector after every
    // change, reading indices in forward, backward and random order.
    std::mt19937 random(36);
    DoubleLinkedList list("l");
    std::vector<std::unique_ptr<Tracked>> pool;
    for (int i = 0; i < 64; ++i) pool.push_back(std::make_unique<Tracked>(std::to_string(i).c_str()));
    std::vector<LinkableObject*> reference;
    for (int step = 0; step < 400; ++step) {
        // The action matters just for an element outside the list, which is added for two of its
        // three values and left alone for the third. An element already inside is removed whatever
        // the action.
        const int action = static_cast<int>(random() % 3);
        Tracked* t = pool[random() % pool.size()].get();
        const bool inList = std::find(reference.begin(), reference.end(), t) != reference.end();
        if (action < 2 && !inList) {
            if (!reference.empty() && random() % 2 == 0) {
                const size_t at = random() % reference.size();
                // Both sides put t before the element that is at this index now, so the vector
                // keeps the same order as the list.
                list.Insert(t, reference[at]);
                reference.insert(reference.begin() + static_cast<long>(at), t);
            } else {
                list.Append(t);
                reference.push_back(t);
            }
        } else if (inList) {
            ASSERT_TRUE(list.Remove(t));
            reference.erase(std::find(reference.begin(), reference.end(), t));
        }
        const int32_t n = static_cast<int32_t>(reference.size());
        ASSERT_EQ(list.GetCount(), n);
        // Reading in different orders moves the cached position around, so the changes of later
        // steps meet it in different places.
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(list.GetAt(i), reference[static_cast<size_t>(i)]);
        for (int32_t i = n - 1; i >= 0; --i) ASSERT_EQ(list.GetAt(i), reference[static_cast<size_t>(i)]);
        // The test for n > 0 keeps the modulo in this loop from dividing by zero.
        for (int k = 0; k < 8 && n > 0; ++k) {
            const int32_t i = static_cast<int32_t>(random() % static_cast<uint32_t>(n));
            ASSERT_EQ(list.GetAt(i), reference[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(list.GetAt(n), nullptr);
        EXPECT_EQ(list.GetAt(-1), nullptr);
    }
    list.RemoveAll();
}

// The first three messages come from adding a, adding b and removing a; removing b is silent.
// Adding a again and destroying the list bring the total to five, with the destruction last.
TEST(DoubleLinkedList, ObserversHearEveryChangeOnce) {
    int deaths = 0;
    auto* list = new DoubleLinkedList("observed");
    auto* observer = new Recorder(&deaths);
    Recorder keptObserver;
    DoubleLinkedList holder("holder");
    holder.Append(&keptObserver);  // in another list: survives the observed list
    EXPECT_TRUE(list->AddObserver(observer));
    EXPECT_FALSE(list->AddObserver(observer));
    EXPECT_TRUE(list->AddObserver(&keptObserver));
    EXPECT_FALSE(list->AddObserver(nullptr));
    Tracked a("a"), b("b");
    list->Append(&a);
    list->Append(&b);
    list->Remove(&a);
    list->SetNotify(false);
    list->Remove(&b);  // not heard
    list->SetNotify(true);
    ASSERT_EQ(observer->seen.size(), 3u);
    EXPECT_EQ(observer->seen[0].kind, LIST_OBJECT_ADDED);
    EXPECT_EQ(observer->seen[0].object, &a);
    EXPECT_EQ(observer->seen[1].object, &b);
    EXPECT_EQ(observer->seen[2].kind, LIST_OBJECT_REMOVED);
    EXPECT_EQ(observer->seen[2].list, list);
    list->Append(&a);
    delete list;  // kind 2 to both; the observer held nowhere else is deleted
    // The one death is that of the heap observer, so the observer pointer must not be used from
    // here on.
    EXPECT_EQ(deaths, 1);
    ASSERT_EQ(keptObserver.seen.size(), 5u);
    EXPECT_EQ(keptObserver.seen[4].kind, LIST_DESTROYED);
    EXPECT_EQ(keptObserver.seen[4].object, nullptr);
    EXPECT_EQ(a.GetMembershipCount(), 0);
    EXPECT_EQ(keptObserver.GetMembershipCount(), 1);
}

// A newcomer goes before its equals, so the later alpha stands ahead of Alpha, and a search for
// ALPHA returns a2 as the first match.
TEST(NamedObjectList, KeepsCaseInsensitiveOrderAndFindsInAnyCase) {
    NamedObjectList list("named");
    Tracked b("bravo"), a("Alpha"), c("CHARLIE"), a2("alpha");
    list.AddSorted(&b);
    list.AddSorted(&c);
    list.AddSorted(&a);
    list.AddSorted(&a2);  // equal names: the newcomer goes before the existing one
    EXPECT_EQ(names(list), (std::vector<std::string>{"alpha", "Alpha", "bravo", "CHARLIE"}));
    EXPECT_EQ(list.Find("charlie"), &c);
    EXPECT_EQ(list.Find("ALPHA"), &a2);
    EXPECT_EQ(list.Find("delta"), nullptr);
    EXPECT_EQ(list.Find(nullptr), nullptr);
    EXPECT_FALSE(list.AddSorted(nullptr));
    list.RemoveAll();
}

// A name that does not sort before the cached element is searched from there on, which skips
// nothing relevant only when the list is sorted. Here zulu stands at index 0, before the cached
// index 2, and is missed. The search for alpha passes the greater zulu on its way, so it does not
// stop early at a greater name.
TEST(NamedObjectList, FindStartsAtTheCachedPositionSoUnsortedListsCanMiss) {
    NamedObjectList list("unsorted");
    Tracked z("zulu"), a("alpha"), m("mike");
    list.Append(&z);
    list.Append(&a);
    list.Append(&m);
    EXPECT_EQ(list.Find("zulu"), &z);  // no cached position yet: from the start
    ASSERT_EQ(list.GetAt(2), &m);      // caches index 2 ("mike")
    EXPECT_EQ(list.Find("zulu"), nullptr);  // "zulu" >= "mike": searched from index 2 on
    EXPECT_EQ(list.Find("alpha"), &a);      // "alpha" < "mike": from the start
    list.RemoveAll();
}

// Two locks by one thread need two unlocks: after the first unlock the object is still held and
// the other thread waits.
TEST(LinkableObject, LockIsRecursivePerThreadAndExcludesOthers) {
    NamedObject object("locked");
    object.lock();
    object.lock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        object.lock();
        entered = true;
        object.unlock();
    });
    object.unlock();
    // Still held once: the other thread cannot have entered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // On a slow machine this check can miss a wrong entry, but the delay cannot make it fail
    // falsely.
    EXPECT_FALSE(entered.load());
    object.unlock();
    // Joining first makes sure that the other thread has been through the lock before the flag is
    // read.
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(LinkableObject, StrayUnlocksAreReportedAndChangeNothing) {
    DiagnosticCapture capture;
    NamedObject object("locked");
    object.unlock();  // never locked
    EXPECT_EQ(capture.count("DudododiZoriZevi.LinkableObject: ERROR - Unmatched Unlocks.  Locked by: "), 1);

    object.lock();
    // The thread is joined at once, so its report is written before it is counted. An unlock from
    // a thread that does not hold the lock is reported under a different text than one without a
    // matching lock.
    std::thread([&] { object.unlock(); }).join();
    EXPECT_EQ(capture.count("DudododiZoriZevi.LinkableObject: ERROR - Unauthorized Unlocker.  Locked by: "), 1);
    // The lock is still ours: another thread still has to wait for it.
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        object.lock();
        entered = true;
        object.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    object.unlock();
    waiter.join();
    EXPECT_TRUE(entered.load());
    object.unlock();  // beyond the number of locks
    // This is the second report of its kind; the first came from the unlock before any lock.
    EXPECT_EQ(capture.count("Unmatched Unlocks"), 2);
}

TEST(LinkableObject, ListsSurviveConcurrentUseFromSeveralThreads) {
    // Four threads move their own objects in and out of two shared lists while deleting and
    // recreating them; memberships must stay consistent (checked by the sanitizers and counts).
    DoubleLinkedList a("a"), b("b");
    std::vector<std::thread> threads;
    // Each object stays with the thread that made it, while the lists are shared. In even rounds
    // it leaves a by hand and its destructor takes it out of b; in odd rounds the destructor takes
    // it out of both, while other threads change the same lists.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto* o = new Tracked("t");
                a.Append(o);
                b.Append(o);
                if (i % 2 == 0) a.Remove(o);
                delete o;
            }
        });
    }
    // The counts are read after the threads have ended: 4 x 500 = 2000 objects have passed through
    // each list, and none may remain.
    for (auto& t : threads) t.join();
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(b.GetCount(), 0);
}
