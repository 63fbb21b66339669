/*
 * Keeps the table that says which addresses receive which events. An event's protocol and category
 * must first be entered as a resource; edcSubscribe then creates an empty subscription under a
 * key, and the add and drop calls fill or thin its subscriber list. A relay reads that list
 * through edcSubscribers. One recursive lock guards the resources and subscriptions, and lists are
 * replaced by changed copies, so a reader can go on using an older one. Lookups match a key
 * exactly: INT_MAX finds an entry stored with INT_MAX and is not expanded to other sources here.
 */
#include "ORVACoreServiceEventDistribution.h"

#include "CSLog.h"
#include "ORVAProtocolAgent.h"

#include <algorithm>
#include <climits>

namespace {

constexpr const char* kCoreServiceEventDistributionSource = "ORVACoreServiceEventDistributionCenter";

// Compares instead of subtracting, so extreme values cannot overflow; 64 bits hold both the 8-bit
// and the 32-bit operands used below.
int compareSigned(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by protocol, then category, both as signed bytes like EventKeyLess: 0xFF counts as -1 and
// sorts before 0. The binary search in edcAddEventResource depends on this order.
int compareResource(const EventResource& a, const EventResource& b) {
    int c = compareSigned(static_cast<int8_t>(a.protocol), static_cast<int8_t>(b.protocol));
    return c != 0 ? c : compareSigned(static_cast<int8_t>(a.category), static_cast<int8_t>(b.category));
}

// Subscriber order: word 4, word 3, word 1, word 0 (signed words).
int compareSubscriber(const AddressBlock& a, const AddressBlock& b) {
    // Two blocks that differ only in words 2 or 5 compare equal and so count as one subscriber. A
    // word of 0xFFFFFFFF counts as -1 and sorts before 0.
    for (int w : {4, 3, 1, 0}) {
        int c = compareSigned(static_cast<int32_t>(a.word[w]), static_cast<int32_t>(b.word[w]));
        if (c != 0) return c;
    }
    return 0;
}

// 127 must stand in both places or in neither: (127, 127) and (3, 4) pass, (127, 4) and (3, 127)
// fail.
bool isResourceShape(uint8_t protocol, uint8_t category) { return (protocol == 127) == (category == 127); }

// The caller must hold the centre's lock. The result points into a std::map node, which stays put
// when other keys are inserted or erased.
EventSubscription* findLocked(EventDistributionCenter* centre, const EventKey& key) {
    auto it = centre->subscriptions.find(key);
    return it == centre->subscriptions.end() ? nullptr : &it->second;
}

// Adds the block to the any-source subscription of one protocol and category. If nobody has
// subscribed that key yet, nothing is added and the result is still 0; -1 means a null argument or
// a block already in the list.
int addToFixed(EventDistributionCenter* centre, const AddressBlock* block, uint8_t protocol, uint8_t category) {
    if (centre == nullptr || block == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    EventKey key{};
    edcInitEventKey(&key, protocol, category);
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    EventSubscription* s = findLocked(centre, key);
    return s == nullptr ? 0 : edcAddSubscriber(s, block);
}

}  // namespace

// Comparing the service first keeps the keys of one service next to each other, which
// edcRemoveSubscriber relies on. INT_MAX, the any value, sorts after the real sources.
bool EventKeyLess::operator()(const EventKey& a, const EventKey& b) const {
    if (a.service != b.service) return a.service < b.service;
    if (a.agent != b.agent) return a.agent < b.agent;
    if (a.ref != b.ref) return a.ref < b.ref;
    if (a.protocol != b.protocol) return static_cast<int8_t>(a.protocol) < static_cast<int8_t>(b.protocol);
    return static_cast<int8_t>(a.category) < static_cast<int8_t>(b.category);
}

// Gives null rather than an exception when the memory cannot be had. The centre has no handler
// until edcInit sets one.
EventDistributionCenter* edcCreate() { return new (std::nothrow) EventDistributionCenter(); }

void edcDelete(EventDistributionCenter* centre) { delete centre; }

// Also empties a centre that was used before. topAgent is overwritten without being released, so a
// centre in use goes through edcRelease first.
int edcInit(EventDistributionCenter* centre, const EventDistributionInitRecord* record) {
    if (centre == nullptr || record == nullptr || record->handler == nullptr || record->context == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    centre->context = record->context;
    centre->handler = record->handler;
    centre->resources.clear();
    // Only a reservation, since the vector can grow past it. A capacity of 0 reserves 16 entries,
    // one of 40 reserves 40.
    centre->resources.reserve(static_cast<size_t>(record->resourceCapacity > 0 ? record->resourceCapacity : 16));
    centre->subscriptions.clear();
    centre->topAgent = ProtocolAgentNode{};
    centre->initialised = true;
    return 0;
}

// Can be repeated: a second call finds empty tables and `initialised` false and returns 0. A
// subscriber list that a relay still holds lives on through its shared pointer.
int edcRelease(EventDistributionCenter* centre) {
    if (centre == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    centre->handler = nullptr;
    centre->context = nullptr;
    centre->resources.clear();
    centre->subscriptions.clear();
    int result = 0;
    // edcInit leaves topAgent zeroed and the core service sets it up separately. Without child
    // storage there is nothing to release, and that counts as success.
    if (centre->initialised && centre->topAgent.children.array.data != nullptr) {
        result |= protocolAgentRelease(&centre->topAgent) == 0 ? 0 : -1;
    }
    centre->topAgent = ProtocolAgentNode{};
    centre->initialised = false;
    return result;
}

// Inserts at the sorted position: with (1, 3) and (3, 4) present, (2, 7) goes between them. A pair
// that is already there gives -1 and leaves the list as it was.
int edcAddEventResource(EventDistributionCenter* centre, uint8_t protocol, uint8_t category) {
    if (centre == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    if (!isResourceShape(protocol, category)) return -1;
    const EventResource r{protocol, category};
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    auto at = std::lower_bound(centre->resources.begin(), centre->resources.end(), r,
                               [](const EventResource& a, const EventResource& b) { return compareResource(a, b) < 0; });
    if (at != centre->resources.end() && compareResource(*at, r) == 0) return -1;
    centre->resources.insert(at, r);
    return 0;
}

// Takes the lock itself; the lock is recursive, so a caller may already hold it.
bool edcHasEventResource(EventDistributionCenter* centre, const EventResource* resource) {
    if (centre == nullptr || resource == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    for (const EventResource& r : centre->resources) {
        if (compareResource(r, *resource) == 0) return true;
    }
    return false;
}

// Sets the three source words to INT_MAX, so the key stands for the event from any source. The
// pointer is handed back for use in an expression, and null passes through.
EventKey* edcInitEventKey(EventKey* key, uint8_t protocol, uint8_t category) {
    if (key == nullptr) return nullptr;
    *key = EventKey{INT_MAX, INT_MAX, INT_MAX, protocol, category};
    return key;
}

EventKey* edcInitWildcardKey(EventKey* key) { return edcInitEventKey(key, 127, 127); }

bool edcIsAnySourceKey(const EventKey* key) {
    return key != nullptr && key->service == INT_MAX && key->agent == INT_MAX && key->ref == INT_MAX;
}

// An any-source key alone is not enough: the key for protocol 1, category 3 made by
// edcInitEventKey passes edcIsAnySourceKey but fails here.
bool edcIsWildcardKey(const EventKey* key) {
    return edcIsAnySourceKey(key) && key->protocol == 127 && key->category == 127;
}

// An event that is not a resource gives null, just like a key without a subscription. The lock is
// free again on return, so a caller that changes the record must take it.
EventSubscription* edcFindSubscription(EventDistributionCenter* centre, const EventKey* key) {
    if (centre == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return nullptr;
    }
    const EventResource r{key->protocol, key->category};
    if (!edcHasEventResource(centre, &r)) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    return findLocked(centre, *key);
}

// Repeating a subscription is harmless: an existing key returns 0 and keeps its subscribers. A key
// whose event is not a resource is refused.
int edcSubscribe(EventDistributionCenter* centre, const EventKey* key) {
    if (centre == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    const EventResource r{key->protocol, key->category};
    if (!edcHasEventResource(centre, &r)) {
        // The trace shows the category first: protocol 1 with category 3 appears as "(3 - 1)".
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kCoreServiceEventDistributionSource)
            << "Event (" << static_cast<int>(key->category) << " - " << static_cast<int>(key->protocol)
            << ") is not in the event resource array";
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    if (findLocked(centre, *key) != nullptr) return 0;
    // Starts with an empty list, not a null one, because edcAddSubscriber and edcDropSubscriber
    // dereference it unchecked.
    auto subscribers = std::make_shared<const EventSubscriberList>();
    centre->subscriptions.emplace(*key, EventSubscription{*key, std::move(subscribers)});
    return 0;
}

// Builds a changed copy and swaps it in, so snapshots from edcSubscribers keep the old list. An
// equal subscriber gives -1, and the stored block keeps its own words 2 and 5.
int edcAddSubscriber(EventSubscription* subscription, const AddressBlock* block) {
    if (subscription == nullptr || block == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    const EventSubscriberList& old = *subscription->subscribers;
    auto at = std::lower_bound(old.begin(), old.end(), *block,
                               [](const AddressBlock& a, const AddressBlock& b) { return compareSubscriber(a, b) < 0; });
    if (at != old.end() && compareSubscriber(*at, *block) == 0) return -1;
    auto next = std::make_shared<EventSubscriberList>(old);
    // `at` belongs to the old list, so the position is carried over as an offset into the copy.
    next->insert(next->begin() + (at - old.begin()), *block);
    subscription->subscribers = std::move(next);
    return 0;
}

// Works like edcAddSubscriber with the block taken out of the copy; a block that is not in the
// list gives -1. The subscription itself stays, even with no subscribers left.
int edcDropSubscriber(EventSubscription* subscription, const AddressBlock* block) {
    if (subscription == nullptr || block == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    const EventSubscriberList& old = *subscription->subscribers;
    auto at = std::lower_bound(old.begin(), old.end(), *block,
                               [](const AddressBlock& a, const AddressBlock& b) { return compareSubscriber(a, b) < 0; });
    if (at == old.end() || compareSubscriber(*at, *block) != 0) return -1;
    auto next = std::make_shared<EventSubscriberList>(old);
    next->erase(next->begin() + (at - old.begin()));
    subscription->subscribers = std::move(next);
    return 0;
}

int edcAddWildcardSubscriber(EventDistributionCenter* centre, const AddressBlock* block) {
    return addToFixed(centre, block, 127, 127);
}

int edcAddApplicationEventSubscriber(EventDistributionCenter* centre, const AddressBlock* block) {
    return addToFixed(centre, block, 1, 3);
}

int edcAddScenarioEventSubscriber(EventDistributionCenter* centre, const AddressBlock* block) {
    return addToFixed(centre, block, 3, 4);
}

// Visits every subscription even after a failure. One that does not hold the block reports -1 and
// that sticks in the result, so -1 does not mean that nothing was removed.
int edcRemoveSubscriberEverywhere(EventDistributionCenter* centre, const AddressBlock* block) {
    if (centre == nullptr || block == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    int result = 0;
    for (auto& [key, subscription] : centre->subscriptions) result |= edcDropSubscriber(&subscription, block);
    return result;
}

// Compares word 3 alone, so several entries of one agent that differ in other words all go.
// Entries with word 3 of 5, 7, 5 and agent 5 leave just the 7 and add 2 to the count.
int32_t edcBroadcast(EventDistributionCenter* centre, const AddressBlock* block) {
    if (centre == nullptr || block == nullptr || block->word[3] == 0xFFFFFFFFu) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    const uint32_t agent = block->word[3];
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    int32_t dropped = 0;
    for (auto& [key, subscription] : centre->subscriptions) {
        if (!subscription.subscribers) continue;
        const EventSubscriberList& old = *subscription.subscribers;
        const auto gone = std::count_if(old.begin(), old.end(), [&](const AddressBlock& s) { return s.word[3] == agent; });
        // A subscription without this agent keeps its present list, which saves a copy.
        if (gone == 0) continue;
        auto next = std::make_shared<EventSubscriberList>();
        next->reserve(old.size() - static_cast<size_t>(gone));
        for (const AddressBlock& s : old)
            if (s.word[3] != agent) next->push_back(s);
        subscription.subscribers = std::move(next);
        dropped += static_cast<int32_t>(gone);
    }
    return dropped;
}

// On success the result is the number of entries dropped, not 0. A negative address is refused,
// which also keeps out -1, the 0xFFFFFFFF that edcBroadcast rejects.
int edcRemoveAgentSubscriptions(EventDistributionCenter* centre, int32_t agentAddress) {
    if (agentAddress < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    AddressBlock block{};
    block.word[3] = static_cast<uint32_t>(agentAddress);
    return edcBroadcast(centre, &block);
}

// Counts entries, not distinct addresses: a subscriber in two subscriptions counts twice.
int32_t edcCountSubscribers(EventDistributionCenter* centre) {
    if (centre == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    int32_t n = 0;
    for (const auto& [key, subscription] : centre->subscriptions) {
        if (subscription.subscribers) n += static_cast<int32_t>(subscription.subscribers->size());
    }
    return n;
}

// Subscribes the service to each resource known now; one added later needs its own call. INT_MAX
// is refused because it would mean any service. A failed key turns the result to -1, while the
// others stay subscribed.
int edcSubscribeAll(EventDistributionCenter* centre, int32_t serviceId) {
    if (centre == nullptr || serviceId < 0 || serviceId == INT_MAX) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    // The list is copied under the lock and walked without it, so a change to the resources cannot
    // disturb the loop.
    std::vector<EventResource> resources;
    {
        std::lock_guard<std::recursive_mutex> guard(centre->lock);
        resources = centre->resources;
    }
    int result = 0;
    for (const EventResource& r : resources) {
        const EventKey key{serviceId, INT_MAX, INT_MAX, r.protocol, r.category};
        result |= edcSubscribe(centre, &key);
    }
    return result;
}

// Removes whole subscriptions with their lists, not one address. Keys sort by service, so the loop
// can end at the first key of another service. Finding no key still gives 0, and INT_MAX is
// refused so that any-source subscriptions stay.
int edcRemoveSubscriber(EventDistributionCenter* centre, int32_t serviceId) {
    if (centre == nullptr || serviceId < 0 || serviceId == INT_MAX) {
        CS_ARGCHECK_TRACE(kCoreServiceEventDistributionSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    const EventKey from{serviceId, 0, 0, 0, 0};
    auto it = centre->subscriptions.lower_bound(from);
    while (it != centre->subscriptions.end() && it->first.service == serviceId) it = centre->subscriptions.erase(it);
    return 0;
}

// Looks straight into the subscriptions without asking whether the event is a resource. The binary
// search works because each list is kept in compareSubscriber order.
bool edcHoldsSubscriber(EventDistributionCenter* centre, const EventKey* key, const AddressBlock* block) {
    if (centre == nullptr || key == nullptr || block == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    const EventSubscription* s = findLocked(centre, *key);
    if (s == nullptr || s->subscribers == nullptr) return false;
    const EventSubscriberList& list = *s->subscribers;
    auto at = std::lower_bound(list.begin(), list.end(), *block,
                               [](const AddressBlock& a, const AddressBlock& b) { return compareSubscriber(a, b) < 0; });
    return at != list.end() && compareSubscriber(*at, *block) == 0;
}

// The shared pointer is copied under the lock and keeps the list alive, so the caller can walk it
// unlocked even if a subscriber is dropped or the centre is released meanwhile.
std::shared_ptr<const EventSubscriberList> edcSubscribers(EventDistributionCenter* centre, const EventKey* key) {
    if (centre == nullptr || key == nullptr) return nullptr;
    const EventResource r{key->protocol, key->category};
    if (!edcHasEventResource(centre, &r)) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    EventSubscription* s = findLocked(centre, *key);
    return s == nullptr ? nullptr : s->subscribers;
}
