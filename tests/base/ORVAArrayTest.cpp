/*
 * Exercises a growable array of fixed-size elements, its sorted variant with unique keys, and a
 * linked list of separately allocated blocks. Each container carries its operations as function
 * pointers, so a test initialises it, calls through the record while passing the same record as
 * first argument, and releases or frees it at the end. Index -1 stands for the last element when
 * reading or removing, and for the end when inserting into the array. Refused calls give -1 or a
 * null pointer, and several tests count the log messages those refusals produce. A seeded random
 * run compares the sorted array with a std::set.
 */
#include "ORVAArray.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the elements out into a vector, so a whole state can be compared in one expectation and
// the result stays valid after the array's storage moves or is freed.
std::vector<int32_t> contents(ORVAArray* a) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < a->getCount(a); ++i) out.push_back(*orvaArrayAt<int32_t>(a, i));
    return out;
}

// Reads through memcpy so the element bytes need no particular alignment. It compares instead of
// subtracting because a difference can overflow: INT32_MIN minus 1 does not fit in 32 bits.
int compareInt(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The zero-initialised array lets TearDown run even when a test's init was refused. Tests also
// free or release the array themselves, so freeORVAArray has to accept one that is already empty.
struct ArrayFixture : testing::Test {
    ORVAArray array{};
    void TearDown() override { freeORVAArray(&array); }
};

}  // namespace

TEST_F(ArrayFixture, CapacityAndGrowthLimits) {
    struct Case {
        // Growth is the number of elements added each time the storage is full, not a factor. With
        // capacity 0 and growth 0 the array still grows, whereas growth 0 on a non-zero capacity
        // makes the size fixed.
        int32_t capacity, growth, inserts;
        int32_t acceptedCount, finalCapacity;
    };
    const Case cases[] = {
        {0, 0, 5, 5, 5},   // grows one element at a time
        {4, 0, 5, 4, 4},   // never grows: the fifth insertion is refused
        {2, 3, 6, 6, 8},   // 2 -> 5 -> 8
        {1024, 512, 1025, 1025, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.growth));
        ASSERT_EQ(initORVAArrayOf<int32_t>(&array, c.capacity, c.growth), 0);
        int32_t accepted = 0;
        for (int32_t i = 0; i < c.inserts; ++i) {
            // Index -1 appends, so value i lands at index i. The later read-back therefore also
            // shows that elements survive each move to larger storage.
            if (array.insert(&array, -1, &i) == 0) ++accepted;
        }
        EXPECT_EQ(accepted, c.acceptedCount);
        EXPECT_EQ(array.getCount(&array), c.acceptedCount);
        EXPECT_EQ(array.getCapacity(&array), c.finalCapacity);
        for (int32_t i = 0; i < accepted; ++i) EXPECT_EQ(*orvaArrayAt<int32_t>(&array, i), i);
        // Frees the storage before the next case initialises the same record again; otherwise that
        // init would overwrite the only pointer to it.
        freeORVAArray(&array);
    }
}

TEST_F(ArrayFixture, InitRefusesNegativeSizesWithError) {
    LogCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_EQ(initORVAArray(&array, -1, 0, 4), -1);
    EXPECT_EQ(initORVAArray(&array, 1, -1, 4), -1);
    EXPECT_EQ(initORVAArray(&array, 1, 0, -4), -1);
    // A null record is refused in the same way as a negative capacity, growth or element size,
    // which brings the expected message count to four, one for each call.
    EXPECT_EQ(initORVAArray(nullptr, 1, 0, 4), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 4);
}

// Starting at capacity 2 with growth 2, the four accepted values force one growth, so the shifting
// of later elements is checked on both sides of a reallocation. Valid indexes run from 0 to count,
// plus -1.
TEST_F(ArrayFixture, InsertPositionsAndBounds) {
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 2, 2), 0);
    int32_t v[] = {10, 20, 30, 40};
    EXPECT_EQ(array.insert(&array, 0, &v[1]), 0);   // [20]
    EXPECT_EQ(array.insert(&array, 0, &v[0]), 0);   // [10 20]
    EXPECT_EQ(array.insert(&array, 2, &v[3]), 0);   // index == count appends: [10 20 40]
    EXPECT_EQ(array.insert(&array, 2, &v[2]), 0);   // before element 2: [10 20 30 40]
    EXPECT_EQ(array.insert(&array, 5, &v[0]), -1);  // count + 1
    EXPECT_EQ(array.insert(&array, -2, &v[0]), -1);
    EXPECT_EQ(contents(&array), (std::vector<int32_t>{10, 20, 30, 40}));

    // Without a source the slot keeps the bytes it held (zero in fresh storage).
    EXPECT_EQ(array.insert(&array, -1, nullptr), 0);
    // This is the fifth element, at index 4. The storage has just grown from 4 to 6, so that slot
    // was never written and reads as zero.
    EXPECT_EQ(*orvaArrayAt<int32_t>(&array, -1), 0);
}

TEST_F(ArrayFixture, GetAndRemoveWithLastIndex) {
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 4, 0), 0);
    // An empty array has no last element, so -1 gives a null pointer just as index 0 does.
    EXPECT_EQ(array.get(&array, 0), nullptr);  // empty
    EXPECT_EQ(array.get(&array, -1), nullptr);
    // The address passed is that of the loop variable, which is reused for each value. The array
    // has to copy the bytes during the call for the elements to differ afterwards.
    for (int32_t v : {1, 2, 3}) array.insert(&array, -1, &v);
    EXPECT_EQ(*orvaArrayAt<int32_t>(&array, -1), 3);
    EXPECT_EQ(array.get(&array, 3), nullptr);   // index == count
    EXPECT_EQ(array.get(&array, -2), nullptr);

    EXPECT_EQ(array.remove(&array, -1), 0);  // the last: only the count drops
    EXPECT_EQ(array.getCount(&array), 2);
    // Reads past the count on purpose, straight from the storage: the removed 3 is still there
    // because dropping the last element moves and erases nothing.
    EXPECT_EQ(static_cast<int32_t*>(array.getData(&array))[2], 3);
    EXPECT_EQ(array.remove(&array, 0), 0);   // the following element moves down
    EXPECT_EQ(contents(&array), std::vector<int32_t>{2});
    // One element is left, so index 1 equals the count. That is valid for insert but refused by
    // remove and set, which need an existing element.
    EXPECT_EQ(array.remove(&array, 1), -1);
    EXPECT_EQ(array.remove(&array, -2), -1);

    int32_t nine = 9;
    EXPECT_EQ(array.set(&array, 0, &nine), 0);
    EXPECT_EQ(array.set(&array, 1, &nine), -1);
    EXPECT_EQ(contents(&array), std::vector<int32_t>{9});
}

// Separates the two ways of emptying: clear resets the count and keeps the storage, while release
// also gives up the storage and the lock but leaves the methods in place.
TEST_F(ArrayFixture, ClearReleaseAndRefill) {
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 0, 0), 0);
    EXPECT_EQ(array.clear(&array), -1);  // no storage yet
    int32_t v = 7;
    array.insert(&array, -1, &v);
    EXPECT_EQ(array.clear(&array), 0);
    EXPECT_EQ(array.getCount(&array), 0);
    EXPECT_EQ(array.getCapacity(&array), 1);  // storage kept

    ORVARecursiveMutex mutex = nullptr;
    initORVARecursiveMutex(&mutex);
    // The array holds only a reference to the mutex. Release sets that reference to null and the
    // mutex stays the test's own, which is why it is destroyed separately at the end.
    array.setLock(&array, &mutex);
    EXPECT_EQ(array.release(&array), 0);
    EXPECT_EQ(array.data, nullptr);
    EXPECT_EQ(array.lock, nullptr);
    EXPECT_EQ(array.getCapacity(&array), 0);
    // A growth of 1 is what makes the refill below work: with capacity 0, the next insertion has
    // to obtain one element of storage first.
    EXPECT_EQ(array.growth, 1);
    // Released arrays can be filled again.
    EXPECT_EQ(array.insert(&array, -1, &v), 0);
    EXPECT_EQ(contents(&array), std::vector<int32_t>{7});
    destroyORVARecursiveMutex(&mutex);
}

TEST_F(ArrayFixture, GrowZeroesNewPartAndFailsWithoutGrowth) {
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 2, 0), 0);
    EXPECT_EQ(array.grow(&array), -1);
    freeORVAArray(&array);
    // Growing from 1 by 3 gives 4 elements. No value was inserted, so all four must read as zero,
    // both the initial one and the three added.
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 1, 3), 0);
    EXPECT_EQ(array.grow(&array), 0);
    EXPECT_EQ(array.getCapacity(&array), 4);
    const int32_t* raw = static_cast<int32_t*>(array.getData(&array));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(raw[i], 0);
}

// Four threads insert 2000 distinct values each at index 0, so every call shifts the existing
// elements and many calls also grow the storage. A lost update would show as a wrong count, a
// duplicate or a missing number.
TEST_F(ArrayFixture, LockedInsertsFromManyThreadsLoseNothing) {
    ORVARecursiveMutex mutex = nullptr;
    ASSERT_EQ(initORVARecursiveMutex(&mutex), 0);
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 4, 4), 0);
    // Without a lock, lockArray succeeds and does nothing, so the same code path serves arrays
    // used by a single thread.
    EXPECT_EQ(array.lockArray(&array), 0);  // no lock set yet
    EXPECT_EQ(array.setLock(&array, &mutex), 0);
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < kEach; ++i) {
                // Gives each thread its own range: thread 0 writes 0 to 1999 and thread 3 writes
                // 6000 to 7999. That is why t is captured by value, while the array outlives the
                // joins and can be captured by reference.
                int32_t v = t * kEach + i;
                ASSERT_EQ(array.insert(&array, 0, &v), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(array.getCount(&array), kThreads * kEach);
    std::vector<int32_t> all = contents(&array);
    // The order of arrival depends on scheduling, so the values are sorted first; then index i
    // must hold exactly i.
    std::sort(all.begin(), all.end());
    for (int32_t i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(all[i], i);
    // The lock is free again after every operation.
    EXPECT_EQ(array.lockArray(&array), 0);
    // Here a non-zero result means the unlock worked, unlike the 0 for success of the other array
    // calls. The direct unlock that follows gives 0 because nothing holds the mutex by then.
    EXPECT_NE(array.unlockArray(&array), 0);
    EXPECT_EQ(unlockORVARecursiveMutex(&mutex), 0);  // not held any more
    // The array goes before the mutex, since it still refers to that mutex until it is freed.
    freeORVAArray(&array);
    destroyORVARecursiveMutex(&mutex);
}

// A search that misses returns -1 and reports through its last argument where the key would have
// to be inserted to keep the order. A key that is already there is refused by insert and leaves
// the count alone.
TEST(ORVASortedArray, OrderUniquenessAndInsertionPosition) {
    ORVASortedArray sorted{};
    ASSERT_EQ(initORVASortedArrayOf<int32_t>(&sorted, 2, 2, compareInt), 0);
    int32_t pos = -5;
    int32_t four = 4;
    EXPECT_EQ(sorted.find(&sorted, &four, &pos), -1);
    EXPECT_EQ(pos, 0);  // empty array
    for (int32_t v : {5, 1, 3}) EXPECT_EQ(sorted.insert(&sorted, &v), 0);
    int32_t three = 3;
    EXPECT_EQ(sorted.insert(&sorted, &three), -1);
    EXPECT_EQ(sorted.getCount(&sorted), 3);
    EXPECT_EQ(*orvaSortedAt<int32_t>(&sorted, 0), 1);
    EXPECT_EQ(*orvaSortedAt<int32_t>(&sorted, 1), 3);
    EXPECT_EQ(*orvaSortedAt<int32_t>(&sorted, -1), 5);

    const struct {
        int32_t key, index, position;
    } finds[] = {{0, -1, 0}, {1, 0, -1}, {2, -1, 1}, {3, 1, -1}, {4, -1, 2}, {5, 2, -1}, {6, -1, 3}};
    for (const auto& f : finds) {
        SCOPED_TRACE(f.key);
        pos = -1;
        EXPECT_EQ(sorted.find(&sorted, &f.key, &pos), f.index);
        EXPECT_EQ(pos, f.position);
        EXPECT_EQ(sorted.getByKey(&sorted, &f.key) != nullptr, f.index >= 0);
    }
    EXPECT_EQ(sorted.find(&sorted, &four, nullptr), -1);

    EXPECT_EQ(sorted.update(&sorted, &four), -1);  // absent: nothing inserted
    EXPECT_EQ(sorted.getCount(&sorted), 3);
    EXPECT_EQ(sorted.removeByKey(&sorted, &three), 0);
    EXPECT_EQ(sorted.removeByKey(&sorted, &three), -1);
    // Removing 3 left 1 and 5, so the last element is 5 and only 1 remains for the checks below.
    EXPECT_EQ(sorted.removeAt(&sorted, -1), 0);
    EXPECT_EQ(sorted.getCount(&sorted), 1);
    EXPECT_EQ(sorted.setLock(&sorted, nullptr), -1);

    // The record can be used as a plain array.
    ORVAArray* asArray = reinterpret_cast<ORVAArray*>(&sorted);
    EXPECT_EQ(*orvaArrayAt<int32_t>(asArray, 0), 1);

    EXPECT_EQ(sorted.release(&sorted), 0);
    // Unlike the plain array, releasing the sorted one also clears its method pointers, so calling
    // insert without a new init would jump through null.
    EXPECT_EQ(sorted.insert, nullptr);  // must be initialised again
    EXPECT_EQ(sorted.array.data, nullptr);
}

namespace {
// Only the key takes part in ordering and uniqueness. Two rows with equal keys and different
// values are duplicates, which is what lets update replace a value in place.
struct Row {
    int32_t key;
    int32_t value;
};
int compareRow(const void* a, const void* b) {
    return compareInt(&static_cast<const Row*>(a)->key, &static_cast<const Row*>(b)->key);
}
}  // namespace

// Applies the same random operations to the array and to a std::set and compares every result. The
// fixed seed repeats the same sequence on each run.
TEST(ORVASortedArray, MatchesAnOrderedSetOverRandomOperations) {
    ORVASortedArray sorted{};
    ASSERT_EQ(initORVASortedArrayOf<Row>(&sorted, 8, 8, compareRow), 0);
    std::set<int32_t> reference;
    orvaSrand(7);
    for (int step = 0; step < 3000; ++step) {
        Row row{orvaRand() % 500, step};
        int32_t position = -1;
        int32_t index = sorted.find(&sorted, &row, &position);
        bool present = reference.count(row.key) > 0;
        ASSERT_EQ(index >= 0, present);
        if (!present) {
            // For a missing key, the reported position must equal the number of smaller keys,
            // which is the distance to lower_bound in the set.
            ASSERT_EQ(position, static_cast<int32_t>(std::distance(reference.begin(), reference.lower_bound(row.key))));
        }
        // Roughly one step in three removes and the others insert, so the array fills up while
        // both operations keep meeting present and absent keys.
        if (orvaRand() % 3 == 0) {
            ASSERT_EQ(sorted.removeByKey(&sorted, &row), present ? 0 : -1);
            reference.erase(row.key);
        } else {
            ASSERT_EQ(sorted.insert(&sorted, &row), present ? -1 : 0);
            reference.insert(row.key);
        }
    }
    ASSERT_EQ(sorted.getCount(&sorted), static_cast<int32_t>(reference.size()));
    int32_t i = 0;
    for (int32_t key : reference) ASSERT_EQ(orvaSortedAt<Row>(&sorted, i++)->key, key);
    Row probe{*reference.begin(), 0};
    // Stored values are step numbers from 0 to 2999, so -42 can only come from this update. The
    // smallest key is used because it is known to be present.
    Row updated{probe.key, -42};
    EXPECT_EQ(sorted.update(&sorted, &updated), 0);
    EXPECT_EQ(orvaSortedByKey<Row>(&sorted, probe)->value, -42);
    freeORVASortedArray(&sorted);
}

// Without a compare function, init succeeds only when no capacity is asked for. Such an array is
// usable as an empty placeholder: insert and find both answer -1.
TEST(ORVASortedArray, NullCompareOnlyForAnUnusedIndex) {
    LogCapture capture;
    testing::internal::CaptureStderr();
    ORVASortedArray sorted{};
    EXPECT_EQ(initORVASortedArray(&sorted, 4, 0, 4, nullptr), -1);
    ASSERT_EQ(initORVASortedArray(&sorted, 0, 0, 4, nullptr), 0);
    int32_t v = 1;
    EXPECT_EQ(sorted.insert(&sorted, &v), -1);
    EXPECT_EQ(sorted.find(&sorted, &v, nullptr), -1);
    testing::internal::GetCapturedStderr();
    freeORVASortedArray(&sorted);
}

// Append takes an index and a block size and returns the new block. The index is only checked
// against the count; it does not choose the place.
TEST(ORVAList, AppendGetRemoveRelease) {
    ORVAList list{};
    ASSERT_EQ(initORVAList(&list), 0);
    EXPECT_EQ(list.append(&list, 1, 4), nullptr);  // index above count
    EXPECT_EQ(list.getCount(&list), 0);
    EXPECT_EQ(list.append(&list, 0, -1), nullptr);
    EXPECT_EQ(list.getCount(&list), 0);

    // Any index 0..count adds the node at the end; blocks come zeroed.
    const int32_t sizes[] = {16, 8, 0, 4};
    const int32_t indexes[] = {0, 0, 2, 1};
    for (int i = 0; i < 4; ++i) {
        char* block = static_cast<char*>(list.append(&list, indexes[i], sizes[i]));
        if (sizes[i] == 0) {
            EXPECT_EQ(block, nullptr);  // the node is still added, without a block
        } else {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::count(block, block + sizes[i], 0), sizes[i]);
            // Gives each block its own letter, so later reads can tell which node they reached
            // after removals and replacement have shifted the indexes.
            std::memset(block, 'a' + i, static_cast<size_t>(sizes[i]));
        }
    }
    EXPECT_EQ(list.getCount(&list), 4);
    for (int i = 0; i < 4; ++i) {
        int32_t size = -1;
        char* block = static_cast<char*>(list.get(&list, i, &size));
        EXPECT_EQ(size, sizes[i]);
        if (sizes[i] > 0) {
            EXPECT_EQ(block[0], 'a' + i);
        }
    }
    int32_t size = 0;
    EXPECT_EQ(static_cast<char*>(list.get(&list, -1, &size))[0], 'd');
    EXPECT_EQ(list.get(&list, 4, nullptr), nullptr);
    EXPECT_EQ(list.get(&list, -2, nullptr), nullptr);

    EXPECT_EQ(list.remove(&list, 0), 0);  // frees the first node
    EXPECT_EQ(static_cast<char*>(list.get(&list, 0, &size))[0], 'b');
    EXPECT_EQ(size, 8);
    EXPECT_EQ(list.remove(&list, 3), -1);

    // replace = remove + append: the new block is at the end.
    char* replaced = static_cast<char*>(list.replace(&list, 0, 32));
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(list.get(&list, -1, &size), replaced);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(list.getCount(&list), 3);

    EXPECT_EQ(list.release(&list), 0);
    EXPECT_EQ(list.getCount(&list), 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.get(&list, 0, nullptr), nullptr);
    EXPECT_NE(list.append(&list, 0, 4), nullptr);  // usable again
    freeORVAList(&list);
}

TEST(ORVAList, MakeNodesOnlyOnAnEmptyList) {
    ORVAList list{};
    ASSERT_EQ(initORVAList(&list), 0);
    EXPECT_EQ(list.makeNodes(&list, 0), -1);
    EXPECT_EQ(list.makeNodes(&list, 3), 0);
    EXPECT_EQ(list.getCount(&list), 0);  // count unchanged
    int n = 0;
    // Follows the links directly because getCount still says 0 for these prepared nodes and could
    // not be used as a loop limit.
    for (ORVAListNode* node = list.head; node != nullptr; node = node->next) {
        EXPECT_EQ(node->size, 0);
        EXPECT_EQ(node->data, nullptr);
        ++n;
    }
    EXPECT_EQ(n, 3);
    // The second call is refused although the count is 0, so emptiness here depends on the nodes
    // themselves and not on the count.
    EXPECT_EQ(list.makeNodes(&list, 2), -1);  // not empty any more
    freeORVAList(&list);
    EXPECT_EQ(list.head, nullptr);
}

TEST(ORVAMisc, NullContainersTraceTheArgumentCheck) {
    LogCapture capture;
    // The trace filter is shared state outside the containers. It is switched on so these refusals
    // reach the log, and put back to zero before the test ends so later tests are unaffected.
    com_kelmo::setTraceFilter(0x80, 0);
    testing::internal::CaptureStdout();
    ORVAArray array{};
    ASSERT_EQ(initORVAArrayOf<int32_t>(&array, 1, 0), 0);
    EXPECT_EQ(array.insert(nullptr, 0, nullptr), -1);
    EXPECT_EQ(array.insert(&array, 3, nullptr), -1);
    EXPECT_EQ(array.get(nullptr, 0), nullptr);
    ORVAList list{};
    initORVAList(&list);
    EXPECT_EQ(list.append(&list, 2, 4), nullptr);
    testing::internal::GetCapturedStdout();
    com_kelmo::setTraceFilter(0, 0);
    // One message each for the null array in insert, the out-of-range index 3, the null array in
    // get, and the list index above its count.
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 4);
    EXPECT_TRUE(capture.contains("ORVAMisc"));
    freeORVAArray(&array);
}
