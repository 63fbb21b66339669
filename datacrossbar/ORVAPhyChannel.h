// ORVAPhyChannel: a pair of growable message queues, each with a lock and a wake-up event.
// The crossbar, the service agents, the gateways and the phy's paths exchange messages
// through channels. Direction 0 addresses queue 0, any other direction queue 1.
#pragma once

#include "ORVADataXBarMessage.h"
#include "ORVARecordBuffer.h"
#include "ORVASync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr int32_t ORVA_CHANNEL_MODE_QUEUE0 = 0;
constexpr int32_t ORVA_CHANNEL_MODE_QUEUE1 = 1;
constexpr int32_t ORVA_CHANNEL_MODE_BOTH = 2;
// Blocking: 0 reads return at once; 1 a read on an empty queue waits for a message or a wake
// for closing; 2 it waits for a message or the time-out.
constexpr int32_t ORVA_CHANNEL_NONBLOCKING = 0;
constexpr int32_t ORVA_CHANNEL_BLOCKING = 1;
constexpr int32_t ORVA_CHANNEL_TIMED = 2;
// Event value of a queue whose channel was woken for closing.
constexpr int32_t ORVA_CHANNEL_CLOSING = 3;

// Settings of initORVAPhyChannel; a field that is 0 or negative keeps its default.
struct ORVAPhyChannelSettings {
    int32_t queueBytes;      // initial byte capacity of each queue (81920)
    int32_t queueGrowth;     // byte growth step (40960)
    int32_t recordCapacity;  // initial record capacity (64)
    int32_t recordGrowth;    // record growth step (32)
    int32_t mode;            // 0, 1 or 2 (2)
    int32_t blocking;        // 0, 1 or 2 (0)
    int32_t timeoutUs;       // time-out of a blocking-2 read (1,000,000)
};

// The lock and wake-up event of one queue: a plain mutex and condition variable (a reader's
// wake-up is on every message's path, so it is the lightest the platform has) and the value
// word (the blocking value, or 3 once woken for closing).
// `queued` mirrors the queue's record count (written under `lock`) so that a reader about to
// sleep can first watch it for a short while without the lock; `recentWaitUs` is a running
// average of how long readers found the queue empty, which decides whether watching pays.
struct ORVAPhyChannelEvent {
    std::mutex lock;
    std::condition_variable condition;
    // On a cache line of their own, away from the lock: a reader that watches an empty queue
    // reads them at every look, and a writer taking the lock meanwhile would otherwise have to
    // win the line back from it.
    alignas(64) std::atomic<int32_t> value{-1};
    std::atomic<int32_t> queued{0};
    alignas(64) std::atomic<int32_t> recentWaitUs{0};
    // Readers asleep in a poll of their helper's descriptor and of `wakeFd` instead of on the
    // condition (see ORVAPhyChannelHelper::descriptor). Counted under `lock`; while any is, a
    // write that makes the queue non-empty, a wake and an interrupt also signal `wakeFd`.
    std::atomic<int32_t> pollers{0};
    // An event descriptor made by the first such reader, closed by the channel's release;
    // `lock` held to read or change it.
    int wakeFd = -1;
};

struct ORVAPhyChannel {
    int32_t mode;
    int32_t blocking;
    int32_t timeoutUs;  // below 1: a blocking-2 wait uses 2,000,000
    ORVARecordBuffer queue0;
    ORVAPhyChannelEvent event0;  // guards queue0
    ORVARecordBuffer queue1;
    ORVAPhyChannelEvent event1;
    // Appends the message's bytes as one record; the message length, or -1 (dropped, WARNING).
    int (*write)(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message);
    // Takes the oldest record into message->data (capacity = message->length); the length, or
    // -1 with message->length 0 when there was nothing or the record did not fit.
    int (*read)(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message);
    // Blocking-1 channels only: marks the queues closing and wakes every waiting reader.
    int (*wake)(ORVAPhyChannel* channel);
    // Raised (under the queue's event lock) by interruptORVAPhyChannel: a blocked read that sees
    // it change returns -1 with nothing taken. Unlike a wake it leaves no lasting state.
    std::atomic<uint32_t> interrupts{0};
    // Writes refused (queue growth failed, channel released): the messages that were dropped.
    std::atomic<uint64_t> drops{0};
    // When set, a write to queue 0 hands the message to this function on the writer's thread
    // instead of queueing it for a reader (the owner of the channel consumes in place); its
    // result is the write's. Set and cleared by the channel's owner (setORVAPhyChannelConsumer).
    std::atomic<int (*)(void* context, ORVADataXBarMessage* message)> consume{nullptr};
    std::atomic<void*> consumeContext{nullptr};
};

int initORVAPhyChannel(ORVAPhyChannel* channel, const ORVAPhyChannelSettings* settings);
// Allocates (value-initialised) and initialises a channel; null on failure.
ORVAPhyChannel* newORVAPhyChannel(const ORVAPhyChannelSettings* settings);
// Frees the queues and clears the read and write operations; the record itself stays.
int releaseORVAPhyChannel(ORVAPhyChannel* channel);
// releaseORVAPhyChannel and delete, for channels made by newORVAPhyChannel; null is ignored.
void deleteORVAPhyChannel(ORVAPhyChannel* channel);

// Named calls through the operations (-1 for a null channel or a released one).
int writeORVAPhyChannel(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message);
int readORVAPhyChannel(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message);
int wakeORVAPhyChannel(ORVAPhyChannel* channel);
// What a reader does meanwhile while it waits on its empty queue: look is called between two
// looks at the queue and may bring the awaited message itself (writing it into this channel on
// the reader's thread); it returns -1 once it has nothing more to do. done is called once at
// the end of the read when look or descriptor was called. Any member may be null.
// descriptor, when set, names a descriptor whose readiness means look has something to bring
// (-1: none, or no more). A reader that would sleep then sleeps in one poll of that descriptor
// and of the queue's wake descriptor, and looks when the first is readable: the message it
// waits for is read on its own thread after one wake-up, instead of being read by another
// thread that then wakes it. It sleeps as long as a reader on the condition would, and a
// write, wake or interrupt of the queue ends the poll as it would end that sleep.
struct ORVAPhyChannelHelper {
    int (*look)(void* context);
    void (*done)(void* context);
    void* context;
    int (*descriptor)(void* context) = nullptr;
};
// readORVAPhyChannel with a helper for the watch (null: none). A channel whose read operation
// is not the channel's own reads without it.
int readORVAPhyChannelHelped(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message,
                             const ORVAPhyChannelHelper* helper);
// Makes every read that is waiting on queue 0 or 1 right now return -1 (blocking 1 and 2),
// without marking the channel closing: later reads wait as before. 0, or -1 for null.
int interruptORVAPhyChannel(ORVAPhyChannel* channel);
// Installs (or, with a null function, removes) the consumer of queue 0. A consumer removed while
// a writer is inside it may still be running: the owner keeps its context alive until the
// writers are stopped.
int setORVAPhyChannelConsumer(ORVAPhyChannel* channel, int (*consume)(void* context, ORVADataXBarMessage* message),
                              void* context);
// The process-wide number of messages dropped by channel writes that failed.
uint64_t getORVAPhyChannelDrops();
