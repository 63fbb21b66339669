/*
 * Keeps a sorted array of handles per update group, with arrays of words beside it, and connects a
 * subscription table to the functions that serve it. A handle is looked up in the sorted array,
 * and the position found there indexes the word arrays, so changes to a group go through one
 * lookup and then touch the same slot in each array. initUpdateGroup must run before a group is
 * used: it builds the arrays and then installs the function pointers that fit the group's kind.
 * addGroupVariable and removeGroupVariable work through those pointers, and releaseUpdateGroup
 * clears them, after which both refuse the group.
 */
#include "ORVACoreServiceDataSubscription.h"

#include "CSLog.h"

#include <algorithm>

namespace {

constexpr const char* kCoreServiceDataSubscriptionSource = "ORVADataSubscription";

// Three-way order for the sorted handle array. It compares instead of subtracting, so no pair of
// int32_t values can overflow and come out in the wrong order.
int compareHandles(const void* a, const void* b) {
    int32_t x = *static_cast<const int32_t*>(a);
    int32_t y = *static_cast<const int32_t*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool pending(const UpdateGroup* group) { return group->groupFlag == UPDATE_GROUP_PENDING; }

// Position of `handle` in the group, or -1; also -1 when the word arrays have drifted from the
// handle array (nothing is then touched).
int32_t positionOf(UpdateGroup* group, int32_t handle) {
    const int32_t n = group->handles.array.count;
    // wordsC counts only for a pending group: a value group never builds it, so its count says
    // nothing about the handles there.
    if (group->wordsA.count != n || group->wordsB.count != n || (pending(group) && group->wordsC.count != n)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kCoreServiceDataSubscriptionSource) << "Update group " << group->period << " words out of step with its handles";
        return -1;
    }
    return group->handles.find(&group->handles, &handle, nullptr);
}

// Adds a handle with all its words at zero. A handle already in the group gives -1 and keeps its
// words as they are.
int groupAdd(UpdateGroup* group, int32_t handle) {
    if (group == nullptr || handle < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    const int32_t n = group->handles.array.count;
    if (group->wordsA.count != n || group->wordsB.count != n || (pending(group) && group->wordsC.count != n)) {
        return -1;
    }
    int32_t position = 0;
    // When the handle is absent, position is taken as the slot that keeps the handles sorted. With
    // handles 3 and 9, adding 5 uses slot 1: the handles become 3, 5, 9 and a zero goes in at
    // index 1 of each word array, moving the words of 9 to index 2.
    if (group->handles.find(&group->handles, &handle, &position) >= 0) return -1;
    if (group->handles.array.insert(&group->handles.array, position, &handle) != 0) return -1;
    const int32_t zero = 0;
    const float zeroValue = 0.0f;
    if (group->wordsA.insert(&group->wordsA, position, &zero) != 0) {
        group->handles.removeAt(&group->handles, position);
        return -1;
    }
    if (group->wordsB.insert(&group->wordsB, position, &zeroValue) != 0) {
        group->wordsA.remove(&group->wordsA, position);
        group->handles.removeAt(&group->handles, position);
        return -1;
    }
    if (pending(group) && group->wordsC.insert(&group->wordsC, position, &zero) != 0) {
        group->wordsB.remove(&group->wordsB, position);
        group->wordsA.remove(&group->wordsA, position);
        group->handles.removeAt(&group->handles, position);
        return -1;
    }
    return 0;
}

int groupRemove(UpdateGroup* group, int32_t handle) {
    if (group == nullptr || handle < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    int32_t position = positionOf(group, handle);
    if (position < 0) return -1;
    // The results are combined with OR so that every array is still tried after a failure, and one
    // nonzero result makes the whole removal nonzero. Should the counts end up unequal, positionOf
    // and groupAdd refuse the group from then on.
    int result = group->wordsA.remove(&group->wordsA, position);
    result |= group->wordsB.remove(&group->wordsB, position);
    if (pending(group)) result |= group->wordsC.remove(&group->wordsC, position);
    result |= group->handles.removeAt(&group->handles, position);
    return result;
}

int groupSetWords(UpdateGroup* group, int32_t handle, const UpdateGroupWords* words) {
    if (group == nullptr || handle < 0 || words == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    int32_t position = positionOf(group, handle);
    if (position < 0) return -1;
    int result = group->wordsA.set(&group->wordsA, position, &words->a);
    result |= group->wordsB.set(&group->wordsB, position, &words->b);
    // For a value group, words->c is ignored and the call can still succeed.
    if (pending(group)) result |= group->wordsC.set(&group->wordsC, position, &words->c);
    return result;
}

int groupGetWords(UpdateGroup* group, int32_t handle, UpdateGroupWords* out) {
    if (group == nullptr || handle < 0 || out == nullptr || !pending(group)) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    int32_t position = positionOf(group, handle);
    if (position < 0) return -1;
    // positionOf has matched all three counts to the handle count, so the position is in range for
    // each array. Nothing is written to out before this point, so a failed call leaves it
    // unchanged.
    out->a = *orvaArrayAt<int32_t>(&group->wordsA, position);
    out->b = *orvaArrayAt<float>(&group->wordsB, position);
    out->c = *orvaArrayAt<int32_t>(&group->wordsC, position);
    return 0;
}

int groupSetFlag(UpdateGroup* group, int32_t handle, int32_t value) {
    if (group == nullptr || handle < 0 || !pending(group)) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    // Accepts 0 to 4; a value of 5 gives -1 before the lookup, and the stored flag stays.
    if (value < 0 || value > UPDATE_GROUP_MAX_FLAG) return -1;
    int32_t position = positionOf(group, handle);
    if (position < 0) return -1;
    return group->wordsC.set(&group->wordsC, position, &value);
}

void freeGroupArrays(UpdateGroup* group) {
    // A non-null function pointer marks an array that was built. This lets a half-built group be
    // freed, and skips wordsC in a value group.
    if (group->handles.compare != nullptr) freeORVASortedArray(&group->handles);
    if (group->wordsA.insert != nullptr) freeORVAArray(&group->wordsA);
    if (group->wordsB.insert != nullptr) freeORVAArray(&group->wordsB);
    if (group->wordsC.insert != nullptr) freeORVAArray(&group->wordsC);
}

// Operations installed as the table's ten operations.
int32_t opSubscribe(DataSubscriptionTable* t, int32_t* period, const SubscriptionKey* request) {
    return subscribeData(t, period, request);
}
int opUnsubscribe(DataSubscriptionTable* t, const SubscriptionKey* request) { return unsubscribeData(t, request); }
int opSetTimer(DataSubscriptionTable* t, SchedulerTimer* timer) { return setDataSubscriptionTimer(t, timer); }
int opAddGroup(DataSubscriptionTable* t, const UpdateGroupRow* row) { return addUpdateGroup(t, row); }
int opRemoveGroup(DataSubscriptionTable* t, int32_t period) { return removeUpdateGroup(t, period); }
UpdateGroup* opFindGroup(DataSubscriptionTable* t, int32_t period) { return findUpdateGroupByPeriod(t, period); }
SubscriptionRecord* opByHandle(DataSubscriptionTable* t, int32_t handle) { return getSubscriptionRecord(t, handle); }
SubscriptionRecord* opByKeyName(DataSubscriptionTable* t, const char* text) {
    return findSubscriptionByKeyName(t, text);
}
SubscriptionRecord* opById(DataSubscriptionTable* t, int32_t id) { return findSubscriptionById(t, id); }
SubscriptionRecord* opByName(DataSubscriptionTable* t, const char* text) { return findSubscriptionByName(t, text); }

}  // namespace

int initCoreServiceDataSubscription(DataSubscriptionTable* table, const DataSubscriptionSettings* settings) {
    int result = initDataSubscriptionTable(table, settings);
    // On failure the base initialisation's own code goes back to the caller, and none of the
    // operations below is installed.
    if (result != 0) return result;
    table->subscribe = opSubscribe;
    table->unsubscribe = opUnsubscribe;
    table->setTimer = opSetTimer;
    table->addGroup = opAddGroup;
    table->removeGroup = opRemoveGroup;
    table->findGroupByPeriod = opFindGroup;
    table->recordByHandle = opByHandle;
    table->recordByKeyName = opByKeyName;
    table->recordById = opById;
    table->recordByName = opByName;
    return 0;
}

int releaseCoreServiceDataSubscription(DataSubscriptionTable* table) {
    // releaseDataSubscriptionTable zeroes the whole record, operations included.
    return releaseDataSubscriptionTable(table);
}

int initUpdateGroup(UpdateGroup* group, const UpdateGroupInit* init) {
    if (group == nullptr || init == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    // Checked before the first write, so an unknown flag leaves the group untouched.
    if (init->groupFlag != UPDATE_GROUP_VALUE && init->groupFlag != UPDATE_GROUP_PENDING) return -1;
    const int32_t capacity = init->capacity > 0 ? init->capacity : UPDATE_GROUP_DEFAULT_CAPACITY;
    // Capacity 128 grows by 64. Capacity 1 halves to 0, which is raised to 1 so that the growth
    // step is never zero.
    const int32_t growth = std::max(1, capacity / 2);
    group->index = init->index;
    group->period = init->period;
    group->groupFlag = init->groupFlag;
    group->divisor = -1;
    group->timer = nullptr;
    // The arrays are emptied first because the chain below stops at its first failure, and
    // freeGroupArrays must then see null pointers in those not reached. Nothing is freed here, so
    // a group that still holds arrays must be released before it is initialised again.
    group->handles = ORVASortedArray{};
    group->wordsA = ORVAArray{};
    group->wordsB = ORVAArray{};
    group->wordsC = ORVAArray{};
    bool made = initORVASortedArrayOf<int32_t>(&group->handles, capacity, growth, compareHandles) == 0 &&
                initORVAArrayOf<int32_t>(&group->wordsA, capacity, growth) == 0 &&
                initORVAArrayOf<float>(&group->wordsB, capacity, growth) == 0 &&
                (!pending(group) || initORVAArrayOf<int32_t>(&group->wordsC, capacity, growth) == 0);
    if (!made) {
        freeGroupArrays(group);
        releaseUpdateGroup(group);
        return -1;
    }
    // Installed only once every array exists, so a non-null add also tells countGroupVariables
    // that the group is live.
    group->add = groupAdd;
    group->remove = groupRemove;
    group->setWords = groupSetWords;
    // These two stay null in a value group, which has no wordsC to read or set, so callers must
    // test the pointer before calling through it.
    group->getWords = pending(group) ? groupGetWords : nullptr;
    group->setFlag = pending(group) ? groupSetFlag : nullptr;
    return 0;
}

int releaseUpdateGroup(UpdateGroup* group) {
    if (group == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    // The arrays must go before the group is overwritten below, which would lose the only pointers
    // to them held here.
    freeGroupArrays(group);
    const int32_t period = group->period;
    // The flag is saved because the reset would erase the group's kind.
    const int32_t flag = group->groupFlag;
    *group = UpdateGroup{};
    group->index = -1;
    group->period = period;  // the key stays, so a released group is still found where it sits
    group->groupFlag = flag;
    group->divisor = -1;
    return 0;
}

int addGroupVariable(UpdateGroup* group, int32_t handle) {
    if (group == nullptr || handle < 0 || group->add == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    return group->add(group, handle);
}

int removeGroupVariable(UpdateGroup* group, int32_t handle) {
    if (group == nullptr || handle < 0 || group->remove == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataSubscriptionSource);
        return -1;
    }
    return group->remove(group, handle);
}

int32_t countGroupVariables(const UpdateGroup* group) {
    if (group == nullptr || group->add == nullptr) return -1;
    // A live group with no handles gives 0, which keeps it distinct from the -1 of a released one.
    return group->handles.array.count;
}
