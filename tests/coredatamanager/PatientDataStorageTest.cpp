/*
 * Checks the patient data storage through its C-style functions, which answer 0 or a slot index on
 * success and -1 on refusal. A store starts zeroed, has to be created with a capacity before slots
 * can be added, and is then written and read by slot index. Each slot joins a value with a flag
 * and a tag. The last test shares one store between several threads, using its lock to keep two
 * slots in step.
 */
#include "ORVAPatientDataStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct StorageFixture : testing::Test {
    PatientDataStorage store{};
    // Runs after a failed ASSERT too, and after a test that has already destroyed the store, so a
    // second destroy has to be harmless.
    void TearDown() override { destroyPatientDataStorage(&store); }
};

}  // namespace

TEST_F(StorageFixture, SlotsAreHandedOutUpToTheCapacity) {
    ASSERT_EQ(createPatientDataStorage(&store, 2), 0);
    float a = 1.5f, b = -2.0f;
    EXPECT_EQ(addPatientDataStorageSlot(&store, &a), 0);
    EXPECT_EQ(addPatientDataStorageSlot(&store, &b), 1);
    EXPECT_EQ(addPatientDataStorageSlot(&store, &a), -1) << "both slots handed out";
    // The refused third add must leave the three parallel arrays at the same length, since one
    // index addresses them all.
    EXPECT_EQ(store.values.count, 2);
    EXPECT_EQ(store.flags.count, 2);
    EXPECT_EQ(store.tags.count, 2);

    float value = 0;
    PatientDataAttributes attributes{};
    ASSERT_EQ(getPatientDataStorageValue(&store, 0, &value, &attributes), 0);
    EXPECT_FLOAT_EQ(value, 1.5f);
    EXPECT_EQ(attributes.flag, 0) << "a new slot";
    EXPECT_EQ(attributes.tag, -1);

    ASSERT_EQ(setPatientDataStorageSlot(&store, 0, 7.0f, 2, 33), 0);
    ASSERT_EQ(setPatientDataStorageSlot(&store, 1, 8.0f, 1, 0), 0);
    // Slot 0 is read after slot 1 was written, so a write that spilled into its neighbour would
    // show here.
    ASSERT_EQ(getPatientDataStorageValue(&store, 0, &value, &attributes), 0);
    EXPECT_FLOAT_EQ(value, 7.0f);
    EXPECT_EQ(attributes.flag, 2);
    EXPECT_EQ(attributes.tag, 33);
    ASSERT_EQ(getPatientDataStorageValue(&store, 1, &value, nullptr), 0);
    EXPECT_FLOAT_EQ(value, 8.0f);
}

TEST_F(StorageFixture, SetKeepsTheAttributesItIsNotGiven) {
    ASSERT_EQ(createPatientDataStorage(&store, 4), 0);
    float v = 0;
    ASSERT_EQ(addPatientDataStorageSlot(&store, &v), 0);
    ASSERT_EQ(setPatientDataStorageSlot(&store, 0, 1.0f, 2, 5), 0);
    struct Case {
        int32_t flag, tag;
        int32_t expectFlag, expectTag;
    };
    // The rows depend on their order: each starts from the attributes the row before left, the
    // first from flag 2 and tag 5. In the third, flag -5 keeps the 1 set by the second, while tag
    // -1 replaces the 5.
    const Case cases[] = {
        {-1, -2, 2, 5},  // only the value changes
        {1, -2, 1, 5},   // the flag only
        {-5, -1, 1, -1}, // the tag only; -1 is a tag like any other
        {0, 9, 0, 9},
    };
    float next = 10.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + "/" + std::to_string(c.tag));
        ASSERT_EQ(setPatientDataStorageSlot(&store, 0, next, c.flag, c.tag), 0);
        float value = 0;
        PatientDataAttributes attributes{};
        ASSERT_EQ(getPatientDataStorageValue(&store, 0, &value, &attributes), 0);
        EXPECT_FLOAT_EQ(value, next);
        EXPECT_EQ(attributes.flag, c.expectFlag);
        EXPECT_EQ(attributes.tag, c.expectTag);
        next += 1.0f;
    }
}

TEST_F(StorageFixture, RefusesWhatItDoesNotHold) {
    EXPECT_EQ(createPatientDataStorage(&store, 0), -1);
    EXPECT_EQ(createPatientDataStorage(&store, -3), -1);
    EXPECT_EQ(createPatientDataStorage(nullptr, 3), -1);
    float v = 0;
    EXPECT_EQ(addPatientDataStorageSlot(&store, &v), -1) << "never created";
    ASSERT_EQ(createPatientDataStorage(&store, 3), 0);
    ASSERT_EQ(addPatientDataStorageSlot(&store, &v), 0);
    // One of three slots is taken, so the null value is the cause of this refusal, not a full
    // store.
    EXPECT_EQ(addPatientDataStorageSlot(&store, nullptr), -1);
    EXPECT_EQ(setPatientDataStorageSlot(&store, 1, 1.0f, 0, 0), -1) << "slot 1 was never handed out";
    EXPECT_EQ(setPatientDataStorageSlot(&store, -1, 1.0f, 0, 0), -1);
    // Index 1 lies within the capacity of 3 but past the one slot added: the count is the bound.
    EXPECT_EQ(getPatientDataStorageValue(&store, 1, &v, nullptr), -1);
    EXPECT_EQ(getPatientDataStorageValue(&store, 0, nullptr, nullptr), -1);
    EXPECT_EQ(getPatientDataStorageValue(nullptr, 0, &v, nullptr), -1);
    EXPECT_EQ(destroyPatientDataStorage(&store), 0);
    EXPECT_EQ(getPatientDataStorageValue(&store, 0, &v, nullptr), -1) << "destroyed";
    EXPECT_EQ(lockPatientDataStorage(&store), -1);
}

// Writers of single values and a reader of several values under the store's lock: the reader
// never sees a half-written pair, and every writer's last value is kept.
TEST_F(StorageFixture, LockedReadsSeeConsistentPairs) {
    constexpr int32_t kSlots = 8;
    ASSERT_EQ(createPatientDataStorage(&store, kSlots), 0);
    for (int32_t i = 0; i < kSlots; ++i) {
        float v = 0;
        ASSERT_EQ(addPatientDataStorageSlot(&store, &v), i);
    }
    std::atomic<bool> torn{false};
    std::atomic<bool> done{false};
    // Slots 0 and 1 are written as one step under the lock, always with equal values.
    std::thread pairWriter([&] {
        for (int32_t i = 1; i <= 5000; ++i) {
            // This thread calls the setters while holding the lock, so they must not block on it.
            lockPatientDataStorage(&store);
            setPatientDataStorageSlot(&store, 0, static_cast<float>(i), 1, i);
            setPatientDataStorageSlot(&store, 1, static_cast<float>(i), 1, i);
            unlockPatientDataStorage(&store);
        }
        done.store(true);
    });
    std::vector<std::thread> writers;
    for (int32_t w = 2; w < kSlots; ++w) {
        writers.emplace_back([&, w] {
            // Flag -1 and tag -2 keep what the slot has, which is why slots 2 to 7 end with flag 0
            // and tag -1.
            for (int32_t i = 1; i <= 5000; ++i) setPatientDataStorageSlot(&store, w, static_cast<float>(i), -1, -2);
        });
    }
    while (!done.load()) {
        float a = 0, b = 0;
        lockPatientDataStorage(&store);
        getPatientDataStorageValue(&store, 0, &a, nullptr);
        getPatientDataStorageValue(&store, 1, &b, nullptr);
        unlockPatientDataStorage(&store);
        // Exact comparison is sound: both slots start at 0 and get the same whole number, at most
        // 5000, which a float holds exactly. A mismatch is only noted, because leaving the test
        // before the joins would destroy running threads and end the process.
        if (a != b) torn.store(true);
    }
    pairWriter.join();
    for (auto& t : writers) t.join();
    EXPECT_FALSE(torn.load());
    for (int32_t s = 0; s < kSlots; ++s) {
        float v = 0;
        PatientDataAttributes attributes{};
        ASSERT_EQ(getPatientDataStorageValue(&store, s, &v, &attributes), 0);
        EXPECT_FLOAT_EQ(v, 5000.0f) << s;
        EXPECT_EQ(attributes.flag, s < 2 ? 1 : 0) << s;
        EXPECT_EQ(attributes.tag, s < 2 ? 5000 : -1) << s;
    }
}
