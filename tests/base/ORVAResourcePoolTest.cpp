/*
 * Checks an id pool, which hands out integer ids for fixed-size elements, and a resource table,
 * which ties such ids to keys, records and an index for lookup by key. Both objects carry their
 * operations as function pointers, so a call passes the object again as its first argument, and
 * the pointers are set by a successful init and cleared by the free. TableFixture supplies a small
 * table of 2 slots that grows by 2 up to 8; the other tests build objects with the limits they
 * need. Refused calls are expected to give -1 or a null pointer and to leave the earlier state as
 * it was.
 */
#include "ORVAResourcePool.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The table expects an id in the leading int32_t of a key entry, which FailedRekeyKeepsTheOldKey
// fills by hand. The name alone decides whether two keys are equal.
struct Key {
    int32_t id;
    char name[12];
};

Key key(const char* name) {
    Key k{};
    // Copies at most 11 characters into the zeroed array, so the last byte stays null. A longer
    // text is cut: "abcdefghijklmn" is stored as "abcdefghijk".
    std::memcpy(k.name, name, std::min(std::strlen(name), sizeof k.name - 1));
    return k;
}

// Leaves the id out of the comparison, so a search key from key(), whose id is 0, still matches an
// entry stored under another id.
int compareKey(const void* a, const void* b) {
    return std::strncmp(static_cast<const Key*>(a)->name, static_cast<const Key*>(b)->name, sizeof(Key::name));
}

struct Record {
    int32_t value;
    int32_t spare[3];
};

struct TableFixture : testing::Test {
    ORVAResourceTable table{};
    void SetUp() override {
        // The inner parentheses keep the comma between the template arguments from splitting the
        // macro's own arguments.
        ASSERT_EQ((initORVAResourceTableOf<Key, Record>(&table, 2, 2, 8, compareKey)), 0);
    }
    // GoogleTest calls this even when the assertion in SetUp fails. After SharedTableUnderItsLock
    // it meets a table that the test has already freed.
    void TearDown() override { freeORVAResourceTable(&table); }
    // The key is a local that dies with the call, so the later finds succeed only if the table
    // keeps its own copy.
    int32_t acquire(const char* name) {
        Key k = key(name);
        return table.acquireORVAResource(&table, &k);
    }
    int32_t find(const char* name) {
        Key k = key(name);
        return table.findResourceByKey(&table, &k);
    }
};

}  // namespace

TEST(ORVAResourcePool, InitialisationConditions) {
    // Without growth the maximum must equal the capacity: 4/0/4 is accepted, while 4/0/8 asks for
    // slots that could never be reached. A capacity above the maximum, a capacity of zero and a
    // negative growth are refused too.
    const struct {
        int32_t capacity, growth, maximum;
        int result;
    } cases[] = {
        {2, 2, 4, 0}, {4, 0, 4, 0}, {4, 0, 8, -1}, {8, 2, 4, -1}, {0, 1, 3, 0}, {2, -1, 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.growth) + "/" + std::to_string(c.maximum));
        ORVAResourcePool pool{};
        EXPECT_EQ(initORVAResourcePool(&pool, c.capacity, c.growth, c.maximum, 2), c.result);
        if (c.result == 0) {
            EXPECT_EQ(pool.elements.elementSize, 4);  // raised to hold the id
            freeORVAResourcePool(&pool);
            EXPECT_EQ(pool.acquire, nullptr);
        }
    }
}

TEST(ORVAResourcePool, HandsOutIdsInOrderThenReusesFreedIds) {
    ORVAResourcePool pool{};
    ASSERT_EQ(initORVAResourcePool(&pool, 2, 2, 4, 8), 0);
    // The pool starts with 2 slots, so id 2 is handed out only after it has grown by 2 to its
    // maximum of 4.
    for (int32_t expected = 0; expected < 4; ++expected) EXPECT_EQ(pool.acquire(&pool), expected);
    EXPECT_EQ(pool.acquire(&pool), -1);  // full, no line
    EXPECT_EQ(pool.getCount(&pool), 4);
    EXPECT_EQ(pool.release(&pool, 1), 0);
    EXPECT_EQ(pool.release(&pool, 1), -1);  // twice
    EXPECT_EQ(pool.getById(&pool, 1), nullptr);
    EXPECT_EQ(pool.release(&pool, 3), 0);
    // Id 1 was released before id 3 and returns first. Order by index would give the same result
    // here; ReusesTheIdFreedLongestAgo tells the two rules apart.
    EXPECT_EQ(pool.acquire(&pool), 1);
    EXPECT_EQ(pool.acquire(&pool), 3);
    EXPECT_EQ(pool.acquire(&pool), -1);
    freeORVAResourcePool(&pool);

    // Below the maximum, fresh ids come first even when lower ones are free.
    ASSERT_EQ(initORVAResourcePool(&pool, 1, 1, 4, 4), 0);
    EXPECT_EQ(pool.acquire(&pool), 0);
    EXPECT_EQ(pool.release(&pool, 0), 0);
    EXPECT_EQ(pool.acquire(&pool), 1);
    EXPECT_EQ(pool.acquire(&pool), 2);
    freeORVAResourcePool(&pool);
}

// Once the maximum is reached an id given back is handed out again last: the id freed longest
// ago comes first, whatever its index, so that a holder of a stale id rarely finds it reused.
TEST(ORVAResourcePool, ReusesTheIdFreedLongestAgo) {
    struct Case {
        const char* what;
        std::vector<int32_t> released;  // in this order, from a full pool of 5
        std::vector<int32_t> reused;    // the acquires that follow
        int32_t stampsBefore;           // the pool's release stamp before the releases
    };
    const std::vector<Case> cases{
        {"high before low", {3, 1}, {3, 1}, 0},
        {"interleaved", {4, 0, 2}, {4, 0, 2}, 0},
        {"one given back", {2}, {2}, 0},
        // The stamps are renumbered before they could overflow; the order stays.
        {"stamps at their end", {1, 4, 0, 3}, {1, 4, 0, 3}, INT32_MAX - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ORVAResourcePool pool{};
        ASSERT_EQ(initORVAResourcePool(&pool, 5, 0, 5, 4), 0);
        for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(pool.acquire(&pool), i);
        // Sets the counter directly, as reaching the limit by real releases would take too long.
        // From INT32_MAX - 3 only three more steps of one fit, while that row releases four ids.
        pool.releases = c.stampsBefore;
        for (int32_t id : c.released) ASSERT_EQ(pool.release(&pool, id), 0);
        for (int32_t id : c.reused) EXPECT_EQ(pool.acquire(&pool), id);
        EXPECT_EQ(pool.acquire(&pool), -1);
        // A counter that had wrapped past INT32_MAX would show up as negative.
        EXPECT_GE(pool.releases, 0);
        freeORVAResourcePool(&pool);
    }

    // Given back, taken again and given back: it goes behind the ids freed meanwhile.
    ORVAResourcePool pool{};
    ASSERT_EQ(initORVAResourcePool(&pool, 4, 0, 4, 4), 0);
    for (int32_t i = 0; i < 4; ++i) ASSERT_EQ(pool.acquire(&pool), i);
    ASSERT_EQ(pool.release(&pool, 1), 0);
    ASSERT_EQ(pool.acquire(&pool), 1);
    ASSERT_EQ(pool.release(&pool, 1), 0);
    ASSERT_EQ(pool.release(&pool, 2), 0);
    ASSERT_EQ(pool.release(&pool, 0), 0);
    // The second release of id 1 came before those of 2 and 0, hence the order 1, 2, 0. Reuse by
    // lowest index would start with 0.
    EXPECT_EQ(pool.acquire(&pool), 1);
    EXPECT_EQ(pool.acquire(&pool), 2);
    EXPECT_EQ(pool.acquire(&pool), 0);
    freeORVAResourcePool(&pool);
}

TEST(ORVAResourcePool, UpdateNeedsMatchingIds) {
    ORVAResourcePool pool{};
    ASSERT_EQ(initORVAResourcePool(&pool, 4, 0, 4, 8), 0);
    int32_t id = pool.acquire(&pool);
    // An element begins with its own id, and update compares that with the id it is given. The
    // payload follows, so 77 is read back at position 1.
    int32_t element[2] = {id, 77};
    EXPECT_EQ(pool.update(&pool, id, element), 0);
    EXPECT_EQ(static_cast<int32_t*>(pool.getById(&pool, id))[1], 77);
    int32_t wrong[2] = {id + 1, 5};
    EXPECT_EQ(pool.update(&pool, id, wrong), -1);
    EXPECT_EQ(pool.update(&pool, 3, element), -1);  // not in use
    freeORVAResourcePool(&pool);
}

TEST_F(TableFixture, AcquireFindReleaseWithRecords) {
    int32_t a = acquire("alpha"), b = acquire("beta"), c = acquire("gamma");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(find("beta"), 1);
    EXPECT_EQ(find("delta"), -1);
    // Counts the slots handed out so far, not the room: growing from 2 by 2 leaves space for 4.
    EXPECT_EQ(table.getSlotCount(&table), 3);
    EXPECT_EQ(table.getUsedCount(&table), 3);

    Record r{42, {1, 2, 3}};
    EXPECT_EQ(table.setResourceRecord(&table, b, &r), 0);
    EXPECT_EQ(orvaResourceRecord<Record>(&table, b)->value, 42);
    // getRecords returns the start of the record array, which is indexed by id.
    EXPECT_EQ(static_cast<Record*>(table.getRecords(&table))[1].value, 42);

    EXPECT_EQ(table.releaseORVAResource(&table, b), 0);
    EXPECT_EQ(table.releaseORVAResource(&table, b), -1);  // double release
    EXPECT_EQ(table.getResourceRecord(&table, b), nullptr);
    // Looks at the raw array, because getResourceRecord gives null for a released id and could not
    // show that the bytes were cleared.
    EXPECT_EQ(static_cast<Record*>(table.getRecords(&table))[1].value, 0);  // zeroed
    EXPECT_EQ(table.setResourceRecord(&table, b, &r), -1);
    EXPECT_EQ(find("beta"), -1);
    EXPECT_EQ(find("gamma"), 2);
    EXPECT_EQ(table.getUsedCount(&table), 2);
}

TEST_F(TableFixture, DuplicateKeyFreesTheIdAgain) {
    EXPECT_EQ(acquire("same"), 0);
    EXPECT_EQ(acquire("same"), -1);
    EXPECT_EQ(table.getUsedCount(&table), 1);
    // The id taken for the refused key was released: with the maximum reached it is reused.
    for (int i = 0; i < 7; ++i) EXPECT_GE(acquire(("n" + std::to_string(i)).c_str()), 0);
    // "same" and seven new names fill all 8 ids. Had the refused duplicate kept its id, only six
    // would have been left and the seventh name would have got -1.
    EXPECT_EQ(table.getUsedCount(&table), 8);
    EXPECT_EQ(acquire("overflow"), -1);
}

TEST_F(TableFixture, KeylessIdDoesNotDisturbAnEqualIndexedKey) {
    int32_t keyed = acquire("");  // a key whose bytes equal a blank entry
    int32_t keyless = table.acquireORVAResource(&table, nullptr);
    ASSERT_GE(keyed, 0);
    ASSERT_GE(keyless, 0);
    // The release must not remove an index entry by the blank key stored for this id, since that
    // would match the entry "" that belongs to the other id.
    EXPECT_EQ(table.releaseORVAResource(&table, keyless), 0);
    EXPECT_EQ(find(""), keyed);
}

TEST_F(TableFixture, RekeyMovesTheKeyAndRefusesATakenOne) {
    int32_t a = acquire("alpha"), b = acquire("beta");
    Key k = key("omega");
    EXPECT_EQ(table.rekeyResource(&table, a, &k), 0);
    EXPECT_EQ(find("alpha"), -1);
    EXPECT_EQ(find("omega"), a);
    k = key("beta");
    EXPECT_EQ(table.rekeyResource(&table, a, &k), -1);  // another id owns it
    EXPECT_EQ(find("omega"), a);
    EXPECT_EQ(find("beta"), b);
    k = key("omega");
    EXPECT_EQ(table.rekeyResource(&table, a, &k), 0);  // its own key again
    EXPECT_EQ(table.rekeyResource(&table, 7, &k), -1);  // not in use
    // Only "omega" and "beta" remain. A rekey that left "alpha" in the index would make this 3.
    EXPECT_EQ(table.index.getCount(&table.index), 2);
}

TEST(ORVAResourceTable, FailedRekeyKeepsTheOldKey) {
    ORVAResourceTable table{};
    ASSERT_EQ((initORVAResourceTableOf<Key, Record>(&table, 2, 0, 2, compareKey)), 0);
    Key one = key("one");
    ASSERT_EQ(table.acquireORVAResource(&table, &one), 0);
    ASSERT_EQ(table.acquireORVAResource(&table, nullptr), 1);

    // A stray index entry under "two" that claims id 0: the new key cannot be inserted.
    Key stray = key("two");
    stray.id = 0;
    ASSERT_EQ(table.index.insert(&table.index, &stray), 0);
    Key two = key("two");
    // The stray entry carries the very id being rekeyed, so this is not the refusal for a key that
    // another id owns, which the fixture's rekey test covers.
    EXPECT_EQ(table.rekeyResource(&table, 0, &two), -1);
    Key probe = key("one");
    EXPECT_EQ(table.findResourceByKey(&table, &probe), 0);  // still indexed under its old key
    // The key is held both in the index and in the keys pool, and the two must still agree after
    // the failure.
    EXPECT_STREQ(static_cast<Key*>(table.keys.getById(&table.keys, 0))->name, "one");

    // The index is now full and cannot grow: the keyless id keeps its blank entry.
    Key three = key("three");
    EXPECT_EQ(table.rekeyResource(&table, 1, &three), -1);
    EXPECT_STREQ(static_cast<Key*>(table.keys.getById(&table.keys, 1))->name, "");
    // The two entries are "one" and the stray "two"; neither failed rekey added or removed one.
    EXPECT_EQ(table.index.getCount(&table.index), 2);
    freeORVAResourceTable(&table);
}

TEST(ORVAResourceTable, KeysNeedACompare) {
    LogCapture capture;
    testing::internal::CaptureStderr();
    ORVAResourceTable table{};
    ASSERT_EQ(initORVAResourceTable(&table, 4, 0, 4, 8, 16, nullptr), 0);
    Key k = key("x");
    EXPECT_EQ(table.acquireORVAResource(&table, &k), -1);
    EXPECT_TRUE(capture.contains("!!!!!!!!!!! acquireORVAResource just didn't do anything!"));
    // Getting id 0 shows that the refused acquire before it used up no id.
    EXPECT_EQ(table.acquireORVAResource(&table, nullptr), 0);
    EXPECT_EQ(table.findResourceByKey(&table, &k), -1);
    EXPECT_EQ(table.releaseORVAResource(&table, 0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(freeORVAResourceTable(&table), 0);
    EXPECT_EQ(table.acquireORVAResource, nullptr);
}

TEST(ORVAResourceTable, InitialisationConditionsAndSizeAdjustment) {
    // Where the pool refuses 4/0/8 and 8/2/4, the table adjusts its limits instead. A key size of
    // 3 is refused, being too small for the int32_t id. The last two columns are compared only for
    // rows that succeed.
    const struct {
        int32_t capacity, growth, maximum, keySize, recordSize;
        int result;
        int32_t finalGrowth, finalMaximum;
    } cases[] = {
        {4, 2, 16, 8, 8, 0, 2, 16},
        {4, 0, 16, 8, 8, 0, 0, 4},   // no growth: maximum = capacity
        {8, 4, 2, 8, 8, 0, 0, 8},    // maximum raised, growth dropped
        {0, 2, 16, 8, 8, -1, 0, 0},
        {4, -1, 16, 8, 8, -1, 0, 0},
        {4, 2, 0, 8, 8, -1, 0, 0},
        {4, 2, 16, 3, 8, -1, 0, 0},
        {4, 2, 16, 8, 0, -1, 0, 0},
    };
    for (const auto& c : cases) {
        ORVAResourceTable table{};
        EXPECT_EQ(initORVAResourceTable(&table, c.capacity, c.growth, c.maximum, c.keySize, c.recordSize, compareKey),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(table.growth, c.finalGrowth);
            EXPECT_EQ(table.maximum, c.finalMaximum);
            freeORVAResourceTable(&table);
        }
    }
}

TEST_F(TableFixture, SharedTableUnderItsLock) {
    ORVARecursiveMutex mutex = nullptr;
    ASSERT_EQ(initORVARecursiveMutex(&mutex), 0);
    // Replaces the fixture's table, whose maximum of 8 is too small for the 800 acquires below.
    freeORVAResourceTable(&table);
    ASSERT_EQ((initORVAResourceTableOf<Key, Record>(&table, 16, 16, 4096, compareKey)), 0);
    // Must come before the threads start. The table is given the mutex by address, so the mutex
    // has to outlive its use by the table.
    table.setLock(&table, &mutex);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Takes t by value, because the loop changes it while the threads are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Key k = key(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
                // Called without lockTable, so threads that acquire or release at the same time
                // rely on the table's own locking.
                int32_t id = table.acquireORVAResource(&table, &k);
                ASSERT_GE(id, 0);
                table.lockTable(&table);
                Record r{id, {t, i, 0}};
                table.setResourceRecord(&table, id, &r);
                table.unlockTable(&table);
                if (i % 2 == 1) {
                    ASSERT_EQ(table.releaseORVAResource(&table, id), 0);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread releases its odd-numbered keys and keeps 100 of 200, so 4 * 200 / 2 = 400
    // remain.
    EXPECT_EQ(table.getUsedCount(&table), kThreads * kEach / 2);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; i += 2) {
            int32_t id = find(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
            ASSERT_GE(id, 0);
            // Each record was filled with its own id, so a record written to the wrong slot or
            // lost while the table grew would differ here.
            EXPECT_EQ(orvaResourceRecord<Record>(&table, id)->value, id);
        }
    }
    freeORVAResourceTable(&table);
    destroyORVARecursiveMutex(&mutex);
}
