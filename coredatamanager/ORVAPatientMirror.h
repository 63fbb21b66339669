// ORVAPatientMirror (log source "ORVAPatientMirror"): the values of a patient this core service
// mirrors from its owner, another core service.
//
// An application that subscribes a mirrored patient's variables has them subscribed at the owner
// as well, through the core-service agent that carries the mirror (code 6 with a reply slot). The
// owner's answer (262) arrives on that agent, which learns from it the owner's publication
// handle of each variable; the owner's updates (code 8 carrying those handles) are then written
// into the mirror's variable store, from which the applications' own patient agents publish them
// with their own handles.
//
// Everything the owner sends is checked: a handle it did not grant, a value that is not finite,
// another patient or a mode word other than 0 changes nothing; such updates are counted and
// logged once per agent.
#pragma once

#include "ORVACorePatientDataService.h"
#include "ORVAInterServiceProtocol.h"

#include <cstdint>

struct ORVACoreService;
struct ORVACoreDataGeneralService;

// Reply slots of subscriptions at the owner time out after this long (µs).
constexpr int32_t MIRROR_SUBSCRIBE_TIMEOUT_US = 5000000;
// The owner publishes a new subscription's first value as soon as it can, which may be before its
// answer leaves: an update of handles not learnt yet, arriving while a subscription is under way,
// is kept (the last value of each of at most this many handles) until the answer grants them.
constexpr int32_t MIRROR_EARLY_HANDLES = 256;
// Asks of the owners (subscriptions, controls, give-backs of every mirror of a core service) take
// one of the general service's reply slots each: at most this many are under way at once (half
// the pool, the rest left to the service's other requests); further ones wait their turn in a
// queue of at most MIRROR_ASK_WAITERS, each at most MIRROR_ASK_WAIT_US, and are refused with a
// WARNING past either. The first subscriptions of many applications at once (a mirror's first
// watchers) are so served one after another, instead of some finding no reply slot free.
constexpr int32_t MIRROR_ASKS_AT_ONCE = XSERVICE_REPLY_POOL_CAPACITY / 2;
constexpr int32_t MIRROR_ASK_WAITERS = 64;
constexpr int32_t MIRROR_ASK_WAIT_US = 30000000;

// Registers the core-service agent that carries the mirror of `patientId`; 0 / -1.
int cdmRegisterMirrorAgent(CSServiceAgent* agent, int32_t patientId);
// Forgets every registration of `agent` (called before its kind part goes).
void cdmForgetMirrorAgent(CSServiceAgent* agent);

// Subscribes the items of a decoded code-6 body ({patient, count, {period, batch, name[32]}...},
// host order) at the owner of the mirrored patient and waits for the answer (the applications'
// receive thread; no lock held). The number of variables the owner granted, or -1 (no agent
// carries the mirror, a bad body, no answer in time).
int32_t cdmMirrorSubscribeAtOwner(ORVACoreService* cs, int32_t patientId, const uint8_t* body, int32_t length);

// The owner's answer 262 to a subscription of the mirror (decoded body {patient, count,
// {handle, period, batch, value, name[32]}...}, host order), on the agent's receive thread:
// records each granted handle against the mirror's variable and stores its value. The number of
// handles recorded, or -1.
int32_t cdmMirrorLearnHandles(CorePatientDataServiceAgent* core, const uint8_t* body, int32_t length);

// The owner's update (code 8, decoded body {patient, mode, count, {handle, value}...}) on the
// agent's receive thread: every item with a known handle and a finite value is written into the
// mirror (change flag 1). An item of a handle not learnt yet is kept while a subscription at the
// owner is under way (cdmMirrorLearnHandles writes it after the answer's value) and refused
// otherwise. The number written, or -1 when the whole message was refused.
int32_t cdmMirrorWriteValues(CorePatientDataServiceAgent* core, const uint8_t* body, int32_t length);

// Subscribes the control items of a decoded code-7 body ({patient, count, {period, name[32]}...},
// host order) at the owner, records the owner's control handles and appends the owner's granted
// items ({handle, period, value, name[32]}, 44-byte elements) to `granted`: an application's
// control handles of a mirrored patient are the owner's. The number granted, or -1 (no agent
// carries the mirror, a bad body, no answer in time). `controller` (the application's patient
// agent) is noted as holding the granted handles, in the same step as they are learnt.
int32_t cdmMirrorSubscribeControlAtOwner(ORVACoreService* cs, int32_t patientId, const uint8_t* body, int32_t length,
                                         ORVAArray* granted, const void* controller);
// Passes an application's change of a mirrored patient (a decoded code-8 or code-56 body {patient,
// mode, count, {handle, value}...}, or code 18 with {handle, value, duration ms} items, host order,
// the owner's control handles) on to the owner;
// items with a handle the owner has not granted to this mirror, or a value that is not finite,
// are left out (one WARNING per change). The number of items passed on (0: nothing), or -1.
int32_t cdmMirrorForwardControl(ORVACoreService* cs, int32_t patientId, int32_t code, const uint8_t* body,
                                int32_t length);

// Notes `subscriber` (an application's patient agent) as subscribing the mirror's values; 0, or
// -1 when no agent carries the mirror.
int cdmMirrorNoteSubscriber(ORVACoreService* cs, int32_t patientId, const void* subscriber);
// `subscriber` no longer subscribes the mirror's values. When it was the last one, the owner is
// told (code 20 with every handle it granted to the mirror), so that it stops sending them, unless
// by the time the give-back goes out another application here subscribes the mirror or has its
// subscription at the owner under way (the give-back would reach the owner after that
// subscription and end it); the handles given back are forgotten here (a later subscription
// learns the owner's new ones, and an update of a given-back handle still on its way is dropped
// unsaid); the number of handles given back, 0 when nothing was sent, -1 when the owner could
// not be told.
int32_t cdmMirrorSubscriberLeft(ORVACoreService* cs, int32_t patientId, const void* subscriber);

// `controller` gives back `handles` (`count`; null: every one it holds, as when its application
// ends). When no application here holds a control handle of the mirror any more, the owner is
// told (code 21 with every control handle it granted to the mirror) and those handles are
// forgotten: a later control subscription asks the owner again. The number of handles given back
// to the owner, 0 when nothing was sent, -1 when the owner could not be told.
int32_t cdmMirrorControllerLeft(ORVACoreService* cs, int32_t patientId, const void* controller,
                                const int32_t* handles, int32_t count);

// On the owner: `agent` (a peer's core-service agent that now carries our patient `patientId`)
// receives the patient's application events (category 3) from our event centre, so that the peer
// can pass them to its own applications. The subscription goes with the agent
// (edcRemoveAgentSubscriptions) or with the patient's keys. 0 / -1.
int cdmSubscribePeerToPatientEvents(ORVACoreService* cs, CSServiceAgent* agent, int32_t patientId);
// On the owner: sends an event of our centre (`event`: an application message with its header in
// host order and its body as published) to a peer's core-service agent, wrapped in that agent's
// levels; 0 / -1. Only the change announcements (30, 31) go: the peer passes on nothing else.
int cdmSendEventToPeerAgent(CSServiceAgent* agent, const uint8_t* event, int32_t length);
// On the mirror's side: the owner's variable event (code 30 {patient, mode, count, {id,
// name[32]}...} or 31 with {id, duration, name[32]} items, decoded, host order) arrived on the
// agent that carries the mirror; it is published in our event centre under the mirrored
// patient, as a change of one of our own patients is, so that our applications that subscribed
// events receive it (not logged here: the owner's log has it). 0, or -1 (another patient, a bad
// body, not a mirror).
int32_t cdmMirrorRelayEvent(CorePatientDataServiceAgent* core, int32_t code, const uint8_t* body, int32_t length);

// On the mirror's side, when the mirror goes (its owner stopped the patient or fell silent, or
// this core service stops it): the patient's stop (event 276 {patient, 0, success 1}) is published
// in our event centre, as a stop of one of our own patients is, so that our applications hear
// that the patient's updates end; it is not logged here (the owner's log has the stop). 0 / -1.
int cdmMirrorPublishStopped(ORVACoreDataGeneralService* gs, int32_t patientId);

// On the owner, as `agent` (a peer's core-service agent carrying one of our patients) ends
// because the patient stopped, before its connection closes (which tells the peer): the patient
// may have moved since the agent last published (a stop within one period of the last update),
// so its worker is ended and every value it publishes goes out once more, the patient's last;
// what it queued is given at most MIRROR_FLUSH_WAIT_US to leave. The peer's mirror so ends
// holding the owner's last values. 1 when flushed, 0 when there was nothing to flush (another
// kind of agent, a patient not ours or not stopped), -1 when it could not be (said).
int cdmFlushStoppedPatientToPeer(CSServiceAgent* agent);
constexpr int32_t MIRROR_FLUSH_WAIT_US = 1000000;

// Updates (or items) of the owner refused so far by this agent.
int64_t cdmMirrorRefusedCount(CorePatientDataServiceAgent* core);
