// The event distribution centre (log source "ORVACoreServiceEventDistributionCenter"): which
// subscribers receive which events. An event is named by its message's protocol id and category
// and by its source {service, agent, ref}; INT_MAX in a source word means any. The centre sends
// nothing itself: publishers call `handler` (the core service's coreServiceEventHandler), which
// looks the matching subscriptions up here and relays to their subscribers.
#pragma once

#include "ORVAInterServiceProtocol.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct EventKey {
    int32_t service;   // INT_MAX: any source (a patient reference for per-patient keys)
    int32_t agent;     // INT_MAX: any
    int32_t ref;       // INT_MAX: any
    uint8_t protocol;  // 127 with category 127: any event
    uint8_t category;
};

struct EventResource {
    uint8_t protocol;
    uint8_t category;
};

// Subscribers are kept in address order (words 4, 3, 1, 0; the request ids in words 2 and 5
// are not compared). The list is replaced, never changed in place, so a reader holding a
// snapshot never sees it reallocated while the handler relays to it.
using EventSubscriberList = std::vector<AddressBlock>;

struct EventSubscription {
    EventKey key;
    std::shared_ptr<const EventSubscriberList> subscribers;
};

struct EventDistributionCenter;
typedef int (*EventHandler)(EventDistributionCenter* centre, const XServiceMessage* requestHeader,
                            const EventKey* source, XServiceMessage* message);

struct EventDistributionInitRecord {
    int32_t resourceCapacity;      // 0 or less: 16
    int32_t subscriptionCapacity;  // 0 or less: 128
    EventHandler handler;
    void* context;
};

struct EventKeyLess {
    bool operator()(const EventKey& a, const EventKey& b) const;
};

struct EventDistributionCenter {
    std::vector<EventResource> resources;  // sorted; guarded by `lock`
    std::map<EventKey, EventSubscription, EventKeyLess> subscriptions;  // guarded by `lock`
    std::recursive_mutex lock;
    EventHandler handler = nullptr;
    ProtocolAgentNode topAgent{};  // initialised by the core service as its top agent
    void* context = nullptr;       // the core service
    bool initialised = false;
};

EventDistributionCenter* edcCreate();
void edcDelete(EventDistributionCenter* centre);  // after edcRelease
int edcInit(EventDistributionCenter* centre, const EventDistributionInitRecord* record);
int edcRelease(EventDistributionCenter* centre);  // 0 on success
int edcAddEventResource(EventDistributionCenter* centre, uint8_t protocol, uint8_t category);
bool edcHasEventResource(EventDistributionCenter* centre, const EventResource* resource);
EventKey* edcInitEventKey(EventKey* key, uint8_t protocol, uint8_t category);
EventKey* edcInitWildcardKey(EventKey* key);
bool edcIsWildcardKey(const EventKey* key);
bool edcIsAnySourceKey(const EventKey* key);
// The record stays valid until its key is removed (edcRemoveSubscriber or edcRelease).
EventSubscription* edcFindSubscription(EventDistributionCenter* centre, const EventKey* key);
int edcSubscribe(EventDistributionCenter* centre, const EventKey* key);
// Take the centre's lock (the two below do) when the subscription is shared.
int edcAddSubscriber(EventSubscription* subscription, const AddressBlock* block);
int edcDropSubscriber(EventSubscription* subscription, const AddressBlock* block);
int edcAddWildcardSubscriber(EventDistributionCenter* centre, const AddressBlock* block);
int edcAddApplicationEventSubscriber(EventDistributionCenter* centre, const AddressBlock* block);
int edcAddScenarioEventSubscriber(EventDistributionCenter* centre, const AddressBlock* block);
int edcRemoveSubscriberEverywhere(EventDistributionCenter* centre, const AddressBlock* block);
// An agent that ended: `block` names it in word 3 (its address, type << 24 | index). Under the
// centre's lock every subscription drops each subscriber addressed to that agent, so a later
// agent in the same slot receives nothing it did not subscribe. The number dropped, or -1.
int32_t edcBroadcast(EventDistributionCenter* centre, const AddressBlock* block);
// The same for an agent named by its address alone (what an agent's release knows).
int edcRemoveAgentSubscriptions(EventDistributionCenter* centre, int32_t agentAddress);
// Subscriber entries over all subscriptions (what a test or a count of the centre reads).
int32_t edcCountSubscribers(EventDistributionCenter* centre);
int edcSubscribeAll(EventDistributionCenter* centre, int32_t serviceId);
int edcRemoveSubscriber(EventDistributionCenter* centre, int32_t serviceId);
// Whether the key's subscription holds `block` as a subscriber (compared as the list is ordered:
// words 4, 3, 1, 0); false when the key has no subscription.
bool edcHoldsSubscriber(EventDistributionCenter* centre, const EventKey* key, const AddressBlock* block);
// A snapshot of the key's subscribers for a relay, or null when the event is not a resource or
// the key has no subscription.
std::shared_ptr<const EventSubscriberList> edcSubscribers(EventDistributionCenter* centre, const EventKey* key);
