/*
 * Exercises an update group: a sorted array of variable handles with two or three word arrays kept
 * in step with it. The tests go through the free functions that initialise, add, remove, count and
 * release, and through the function pointers the group itself carries. One fixture owns the group,
 * so a test that initialises it again releases it first. Expected contents are held in a std::map
 * and compared with the arrays position by position, also after adds that were made to fail.
 */
#include "ORVACoreServiceDataSubscription.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct GroupFixture : testing::Test {
    UpdateGroup group{};
    // Runs after a failed assertion too, and on groups a test has already released, so releasing
    // twice has to be harmless.
    void TearDown() override { releaseUpdateGroup(&group); }

    void make(int32_t flag, int32_t capacity) {
        UpdateGroupInit init{flag, 3, 120000, capacity};
        // A failure here leaves only make; the calling test carries on.
        ASSERT_EQ(initUpdateGroup(&group, &init), 0);
    }

    // Every word array has the handle array's count and the words of the i-th handle at i.
    void expectMatches(const std::map<int32_t, UpdateGroupWords>& model) {
        const bool pending = group.groupFlag == UPDATE_GROUP_PENDING;
        // The counts are fatal checks because the loop below indexes the arrays by the model's
        // size. Only the pending kind has a C array to look at.
        ASSERT_EQ(group.handles.array.count, static_cast<int32_t>(model.size()));
        ASSERT_EQ(group.wordsA.count, group.handles.array.count);
        ASSERT_EQ(group.wordsB.count, group.handles.array.count);
        if (pending) {
            ASSERT_EQ(group.wordsC.count, group.handles.array.count);
        }
        int32_t i = 0;
        // The map iterates in ascending handle order, which is the order of the sorted array: with
        // 10, 20 and 30 present, 20 is expected at position 1 everywhere.
        for (const auto& [handle, words] : model) {
            EXPECT_EQ(*orvaSortedAt<int32_t>(&group.handles, i), handle);
            EXPECT_EQ(*orvaArrayAt<int32_t>(&group.wordsA, i), words.a) << "handle " << handle;
            EXPECT_EQ(*orvaArrayAt<float>(&group.wordsB, i), words.b) << "handle " << handle;
            if (pending) {
                EXPECT_EQ(*orvaArrayAt<int32_t>(&group.wordsC, i), words.c) << "handle " << handle;
            }
            ++i;
        }
    }
};

}  // namespace

TEST_F(GroupFixture, InitialisesEachKind) {
    // A capacity of 0 selects the default capacity.
    make(UPDATE_GROUP_VALUE, 0);
    EXPECT_EQ(group.index, 3);
    EXPECT_EQ(group.period, 120000);
    EXPECT_EQ(group.divisor, -1);
    EXPECT_EQ(group.timer, nullptr);
    EXPECT_EQ(group.handles.array.capacity, UPDATE_GROUP_DEFAULT_CAPACITY);
    EXPECT_EQ(group.getWords, nullptr) << "the value kind has three operations";
    EXPECT_EQ(group.setFlag, nullptr);
    EXPECT_EQ(group.wordsC.data, nullptr);
    ASSERT_EQ(releaseUpdateGroup(&group), 0);
    EXPECT_EQ(group.index, -1);
    EXPECT_EQ(group.add, nullptr);
    EXPECT_EQ(addGroupVariable(&group, 1), -1) << "released";

    make(UPDATE_GROUP_PENDING, 8);
    EXPECT_NE(group.getWords, nullptr);
    EXPECT_EQ(group.wordsC.capacity, 8);
    UpdateGroupInit bad{2, 0, 0, 0};
    UpdateGroup other{};
    EXPECT_EQ(initUpdateGroup(&other, &bad), -1);
}

TEST_F(GroupFixture, AddRemoveAndWordRules) {
    make(UPDATE_GROUP_PENDING, 4);
    EXPECT_EQ(addGroupVariable(&group, 5), 0);
    EXPECT_EQ(addGroupVariable(&group, 5), -1) << "already present";
    EXPECT_EQ(addGroupVariable(&group, -1), -1);
    EXPECT_EQ(removeGroupVariable(&group, 6), -1) << "absent";
    UpdateGroupWords w{};
    ASSERT_EQ(group.getWords(&group, 5, &w), 0);
    EXPECT_EQ(w.a, 0) << "an added handle's words start at zero";
    EXPECT_EQ(w.c, 0);
    EXPECT_EQ(group.setFlag(&group, 5, 4), 0);
    EXPECT_EQ(group.setFlag(&group, 5, 5), -1) << "above 4";
    EXPECT_EQ(group.setFlag(&group, 5, -1), -1);
    // Both refused flags must have left the word alone, so the 4 set before them is read back.
    ASSERT_EQ(group.getWords(&group, 5, &w), 0);
    EXPECT_EQ(w.c, 4);
    EXPECT_EQ(group.setWords(&group, 9, &w), -1) << "no such handle";
    EXPECT_EQ(countGroupVariables(&group), 1);
    EXPECT_EQ(removeGroupVariable(&group, 5), 0);
    EXPECT_EQ(countGroupVariables(&group), 0);
}

// A failed add removes what it inserted, whichever array refused: the handle array and the word
// arrays stay parallel. The refusal is forced by stopping one array's growth when it is full.
TEST_F(GroupFixture, AFailedAddLeavesTheArraysParallel) {
    for (const char* starved : {"handles", "A", "B", "C"}) {
        SCOPED_TRACE(starved);
        make(UPDATE_GROUP_PENDING, 2);
        std::map<int32_t, UpdateGroupWords> model;
        // Two handles fill the capacity of 2, so the next add has to grow every array. The words
        // are nonzero and differ per handle (30 gets 30, 15.0 and 1), so a shifted entry shows.
        for (int32_t h : {10, 30}) {
            ASSERT_EQ(addGroupVariable(&group, h), 0);
            model[h] = {h, h * 0.5f, 1};
            ASSERT_EQ(group.setWords(&group, h, &model[h]), 0);
        }
        ORVAArray* array = std::string(starved) == "handles" ? &group.handles.array
                           : std::string(starved) == "A"     ? &group.wordsA
                           : std::string(starved) == "B"     ? &group.wordsB
                                                             : &group.wordsC;
        const int32_t growth = array->growth;
        array->growth = 0;
        EXPECT_EQ(addGroupVariable(&group, 20), -1);  // would sit between 10 and 30
        expectMatches(model);
        array->growth = growth;
        // With growth restored the same add succeeds; a 20 left behind by the failed attempt would
        // be refused as already present.
        ASSERT_EQ(addGroupVariable(&group, 20), 0);
        model[20] = {};
        expectMatches(model);
        releaseUpdateGroup(&group);
    }
}

// Random adds, removes, word and flag changes, and forced refusals, against a plain map.
TEST_F(GroupFixture, InterleavingsMatchAReferenceModel) {
    for (int32_t flag : {UPDATE_GROUP_VALUE, UPDATE_GROUP_PENDING}) {
        SCOPED_TRACE("flag " + std::to_string(flag));
        make(flag, 4);
        std::map<int32_t, UpdateGroupWords> model;
        // The seed is fixed per kind, so a failing operation number can be reproduced.
        std::mt19937 rng(777u + flag);
        for (int32_t op = 0; op < 20000; ++op) {
            // Only 64 handles, so duplicate adds and removals of absent handles come up often.
            int32_t h = static_cast<int32_t>(rng() % 64);
            switch (rng() % 5) {
                case 0:
                case 1: {
                    // Now and then one array may not grow for this add.
                    ORVAArray* arrays[] = {&group.handles.array, &group.wordsA, &group.wordsB, &group.wordsC};
                    ORVAArray* starved = nullptr;
                    int32_t growth = 0;
                    if (rng() % 8 == 0) {
                        // The C array is last in the list, so modulo 3 leaves it out for the value
                        // kind.
                        starved = arrays[rng() % (flag == UPDATE_GROUP_PENDING ? 4 : 3)];
                        growth = starved->growth;
                        starved->growth = 0;
                    }
                    // Taken before the add, which changes the count. Stopped growth matters only
                    // at the limit: with capacity 4, an add at count 3 still succeeds and one at
                    // count 4 is refused.
                    bool full = starved != nullptr && starved->count == starved->capacity;
                    int r = addGroupVariable(&group, h);
                    if (starved != nullptr) starved->growth = growth;
                    bool expectAdded = model.count(h) == 0 && !full;
                    ASSERT_EQ(r, expectAdded ? 0 : -1) << "op " << op;
                    if (expectAdded) model[h] = {};
                    break;
                }
                case 2:
                    // erase returns 1 or 0, so this updates the model and gives the expected
                    // result at once.
                    ASSERT_EQ(removeGroupVariable(&group, h), model.erase(h) ? 0 : -1) << "op " << op;
                    break;
                case 3: {
                    // Quarters of these small integers are exact in a float (op 6 gives 1.5), so
                    // the words can be compared for equality.
                    UpdateGroupWords w{op, static_cast<float>(op) * 0.25f, static_cast<int32_t>(rng() % 5)};
                    int r = group.setWords(&group, h, &w);
                    ASSERT_EQ(r, model.count(h) ? 0 : -1) << "op " << op;
                    if (r == 0) {
                        if (flag == UPDATE_GROUP_VALUE) w.c = 0;  // the value kind keeps no C word
                        model[h] = w;
                    }
                    break;
                }
                default:
                    // The value kind has a null setFlag, so this operation does nothing there.
                    if (flag == UPDATE_GROUP_PENDING) {
                        int32_t value = static_cast<int32_t>(rng() % 7) - 1;  // -1 .. 5
                        int r = group.setFlag(&group, h, value);
                        bool ok = model.count(h) && value >= 0 && value <= 4;
                        ASSERT_EQ(r, ok ? 0 : -1) << "op " << op;
                        if (ok) model[h].c = value;
                    }
                    break;
            }
            if (op % 50 == 0) {
                expectMatches(model);
                // A fatal failure inside the helper returns only from the helper; without this
                // check the loop would go on.
                if (HasFatalFailure()) return;
            }
        }
        // The last operation is 19999, so this covers those after the check at 19950.
        expectMatches(model);
        releaseUpdateGroup(&group);
    }
}
