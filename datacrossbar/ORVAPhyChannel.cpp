#include "ORVAPhyChannel.h"

#include "CSLog.h"
#include "ORVASpinGate.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr const char* kPhyChannelSource = "ORVAPhy";
constexpr int32_t kBlockingStepUs = 2000000;
// How long a blocking read watches an empty queue before it sleeps on the event. A message that
// comes within this time is taken without the wake-up of a sleeping thread (the largest single
// cost of a hand-off); no lock is held while watching. Only while mayORVASpin allows it for the
// event's running average of empty-queue waits: a queue that waits longer, or a busy machine
// where the answer comes late, makes readers sleep at once as before. Between looks the watcher
// keeps its processor only while one is to spare, and offers it at least every few
// microseconds (ORVASpinPacer).
constexpr int32_t kWatchUs = 100;

std::atomic<uint64_t> totalDrops{0};

typedef ORVAPhyChannelEvent Event;

// The lock is taken and released by hand around the queue operations; waits adopt it.
void lockEvent(Event* e) { e->lock.lock(); }
void unlockEvent(Event* e) { e->lock.unlock(); }
void wakeAll(Event* e) { e->condition.notify_all(); }
// Lock held: the wake descriptor to signal after the lock is released, -1 when no reader polls.
int pollerFd(Event* e) { return e->pollers.load() > 0 ? e->wakeFd : -1; }
void signalFd(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}
void drainFd(int fd) {
    uint64_t count;
    ssize_t n;
    do {
        n = ::read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}
void waitFor(Event* e, int32_t us) {
    std::unique_lock<std::mutex> held(e->lock, std::adopt_lock);
    e->condition.wait_for(held, std::chrono::microseconds(us));
    held.release();
}
// false once the deadline has passed.
bool waitUntil(Event* e, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> held(e->lock, std::adopt_lock);
    const bool woken = e->condition.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return woken || std::chrono::steady_clock::now() < deadline;
}

// Adds the time a reader found its queue empty to the event's running average (1/8 weight).
void noteWait(Event* e, std::chrono::steady_clock::time_point start) { orvaNoteSpinWait(&e->recentWaitUs, start, kWatchUs); }

bool usesQueue(const ORVAPhyChannel* c, int q) {
    return c->mode == ORVA_CHANNEL_MODE_BOTH || c->mode == q;
}

// The queue and event of a direction, or false when the mode does not have it.
bool pick(ORVAPhyChannel* c, int32_t direction, ORVARecordBuffer** queue, Event** event) {
    const int q = direction == 0 ? 0 : 1;
    if (!usesQueue(c, q)) return false;
    *queue = q == 0 ? &c->queue0 : &c->queue1;
    *event = q == 0 ? &c->event0 : &c->event1;
    return true;
}

int channelWrite(ORVAPhyChannel* c, int32_t direction, ORVADataXBarMessage* m) {
    ORVARecordBuffer* queue;
    Event* event;
    if (c == nullptr || m == nullptr || m->data == nullptr || m->length <= 0 || !pick(c, direction, &queue, &event)) {
        CS_ARGCHECK_TRACE(kPhyChannelSource);
        return -1;
    }
    if (direction == 0) {
        if (auto consume = c->consume.load()) return consume(c->consumeContext.load(), m);
    }
    lockEvent(event);
    int rc = queue->append != nullptr ? queue->append(queue, m->data, m->length) : -1;
    const bool wake = rc == 0 && c->blocking != ORVA_CHANNEL_NONBLOCKING && queue->getCount(queue) == 1;
    if (rc == 0) event->queued.store(queue->getCount(queue));
    const int fd = wake ? pollerFd(event) : -1;
    unlockEvent(event);
    // Woken after the lock is released, so a woken reader does not wait for it again. No wake
    // is lost: a reader that saw the queue empty holds the lock until it waits, and a polling
    // reader counted itself under the lock (the descriptor keeps the signal until it is read).
    if (wake) wakeAll(event);
    signalFd(fd);
    if (rc != 0) {
        c->drops.fetch_add(1, std::memory_order_relaxed);
        totalDrops.fetch_add(1, std::memory_order_relaxed);
        CSLOG(com_kelmo::CSLOG_WARNING, kPhyChannelSource) << "PANIC:CommDataTunnel drop on pakcet";
        return -1;
    }
    return m->length;
}

// The blocking phase of a helped read: sleeps in one poll of the helper's descriptor and of the
// queue's wake descriptor until the queue has a message, is woken or interrupted, or the time
// is up, and looks whenever the descriptor is readable. Returns with the lock not held; the
// caller's condition wait (which finds the queue's state as it is) does the rest. False when
// the helper could not be used (the caller then waits on the condition alone).
bool pollWithHelper(ORVAPhyChannel* c, ORVARecordBuffer* queue, Event* event, uint32_t interrupts,
                    const ORVAPhyChannelHelper* helper, std::chrono::steady_clock::time_point deadline, bool timed) {
    int busyLooks = 0;
    for (;;) {
        const int fd = helper->descriptor(helper->context);
        if (fd < 0) return false;
        lockEvent(event);
        if (queue->getCount(queue) > 0 || event->value.load() == ORVA_CHANNEL_CLOSING ||
            c->interrupts.load() != interrupts || queue->takeFirst == nullptr) {
            unlockEvent(event);
            return true;
        }
        if (event->wakeFd < 0) event->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        const int wakeFd = event->wakeFd;
        if (wakeFd < 0) {
            unlockEvent(event);
            return false;
        }
        event->pollers.fetch_add(1);
        unlockEvent(event);
        int timeoutMs = kBlockingStepUs / 1000;
        if (timed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            timeoutMs = left < 0 ? 0 : static_cast<int>(left < timeoutMs ? left : timeoutMs);
        }
        // A look that found the descriptor readable and brought nothing (another reader of the
        // path held its turn, or a frame was being written to the socket) is not repeated at
        // once a few times over: the poll then watches the queue alone for a moment, where the
        // other reader's delivery arrives.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const nfds_t count = busyLooks >= 3 ? 1 : 2;
        pollfd* watched = busyLooks >= 3 ? &fds[1] : &fds[0];
        const int ready = ::poll(watched, count, busyLooks >= 3 ? (timeoutMs < 1 ? timeoutMs : 1) : timeoutMs);
        lockEvent(event);
        event->pollers.fetch_sub(1);
        unlockEvent(event);
        if (fds[1].revents != 0) drainFd(wakeFd);
        if (ready < 0 && errno != EINTR) return false;
        if (count == 2 && fds[0].revents != 0) {
            const int r = helper->look(helper->context);
            if (r < 0) return false;
            if (r == 0) {
                ++busyLooks;
                std::this_thread::yield();
            } else {
                busyLooks = 0;
            }
        } else {
            busyLooks = 0;
        }
        if (timed && std::chrono::steady_clock::now() >= deadline) return true;
    }
}

// The channel's read, with the watch's helper (may be null).
int readWith(ORVAPhyChannel* c, int32_t direction, ORVADataXBarMessage* m, const ORVAPhyChannelHelper* helper) {
    ORVARecordBuffer* queue;
    Event* event;
    if (c == nullptr || m == nullptr || m->data == nullptr || !pick(c, direction, &queue, &event)) {
        CS_ARGCHECK_TRACE(kPhyChannelSource);
        if (m != nullptr) m->length = 0;
        return -1;
    }
    // The interrupt count is read before the watch: an interrupt raised from here on is seen
    // by the watch and by the waits below.
    const uint32_t interrupts = c->interrupts.load();
    const bool waits = c->blocking != ORVA_CHANNEL_NONBLOCKING && event->queued.load() == 0;
    const auto start = waits ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // A timed read waits its time-out from here, whichever of the waits below takes it.
    const auto deadline = (waits ? start : std::chrono::steady_clock::now()) +
                          std::chrono::microseconds(c->timeoutUs < 1 ? kBlockingStepUs : c->timeoutUs);
    bool helped = false;
    bool helping = helper != nullptr && helper->look != nullptr;
    if (waits && mayORVASpin(event->recentWaitUs.load(std::memory_order_relaxed), kWatchUs)) {
        const ORVASpinning spinning;
        const auto until = start + std::chrono::microseconds(kWatchUs);
        ORVASpinPacer pacer;
        while (event->queued.load() == 0 && event->value.load() != ORVA_CHANNEL_CLOSING &&
               c->interrupts.load() == interrupts && std::chrono::steady_clock::now() < until) {
            if (helping) {
                helped = true;
                const int r = helper->look(helper->context);
                if (r < 0) helping = false;
                if (r > 0) continue;  // it brought something: look at the queue at once
            }
            pacer.between();
        }
    }
    if (waits && helping && helper->descriptor != nullptr && event->queued.load() == 0) {
        helped = true;
        pollWithHelper(c, queue, event, interrupts, helper, deadline, c->blocking == ORVA_CHANNEL_TIMED);
    }
    if (helped && helper->done != nullptr) helper->done(helper->context);
    lockEvent(event);
    if (queue->takeFirst == nullptr) {
        unlockEvent(event);
        m->length = 0;
        return -1;
    }
    if (c->blocking == ORVA_CHANNEL_BLOCKING) {
        while (queue->getCount(queue) == 0 && event->value.load() != ORVA_CHANNEL_CLOSING &&
               c->interrupts.load() == interrupts) {
            waitFor(event, kBlockingStepUs);
        }
    } else if (c->blocking == ORVA_CHANNEL_TIMED && queue->getCount(queue) == 0) {
        while (queue->getCount(queue) == 0 && event->value.load() != ORVA_CHANNEL_CLOSING &&
               c->interrupts.load() == interrupts) {
            if (!waitUntil(event, deadline)) break;
        }
    }
    int32_t length = m->length;
    const int rc = queue->getCount(queue) > 0 ? queue->takeFirst(queue, m->data, &length) : -1;
    event->queued.store(queue->getCount(queue));
    unlockEvent(event);
    if (waits) noteWait(event, start);
    if (rc != 0) {
        m->length = 0;
        return -1;
    }
    m->length = length;
    return length;
}

int channelRead(ORVAPhyChannel* c, int32_t direction, ORVADataXBarMessage* m) { return readWith(c, direction, m, nullptr); }

int channelWake(ORVAPhyChannel* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kPhyChannelSource);
        return -1;
    }
    if (c->blocking != ORVA_CHANNEL_BLOCKING) return 0;
    int rc = 0;
    for (int q = 0; q < 2; ++q) {
        if (!usesQueue(c, q)) continue;
        Event* event = q == 0 ? &c->event0 : &c->event1;
        lockEvent(event);
        event->value.store(ORVA_CHANNEL_CLOSING);
        const int fd = pollerFd(event);
        unlockEvent(event);
        wakeAll(event);
        signalFd(fd);
    }
    return rc;
}

}  // namespace

int initORVAPhyChannel(ORVAPhyChannel* channel, const ORVAPhyChannelSettings* settings) {
    if (channel == nullptr) {
        CS_ARGCHECK_TRACE(kPhyChannelSource);
        return -1;
    }
    ORVAPhyChannelSettings s{81920, 40960, 64, 32, ORVA_CHANNEL_MODE_BOTH, ORVA_CHANNEL_NONBLOCKING, 1000000};
    if (settings != nullptr) {
        if (settings->queueBytes > 0) s.queueBytes = settings->queueBytes;
        if (settings->queueGrowth > 0) s.queueGrowth = settings->queueGrowth;
        if (settings->recordCapacity > 0) s.recordCapacity = settings->recordCapacity;
        if (settings->recordGrowth > 0) s.recordGrowth = settings->recordGrowth;
        if (settings->mode > 0) s.mode = settings->mode;
        if (settings->blocking > 0) s.blocking = settings->blocking;
        if (settings->timeoutUs > 0) s.timeoutUs = settings->timeoutUs;
    }
    if (s.mode > ORVA_CHANNEL_MODE_BOTH || s.blocking > ORVA_CHANNEL_TIMED) {
        CS_ARGCHECK_TRACE(kPhyChannelSource);
        return -1;
    }
    channel->mode = s.mode;
    channel->blocking = s.blocking;
    channel->timeoutUs = s.timeoutUs;
    for (int q = 0; q < 2; ++q) {
        ORVARecordBuffer* queue = q == 0 ? &channel->queue0 : &channel->queue1;
        Event* event = q == 0 ? &channel->event0 : &channel->event1;
        event->value.store(s.blocking);
        // A queue the mode does not use stays empty, with every size 0.
        const bool used = usesQueue(channel, q);
        if (initORVARecordBuffer(queue, used ? s.queueBytes : 0, used ? s.queueGrowth : 0,
                                 used ? s.recordCapacity : 0, used ? s.recordGrowth : 0, -1) != 0) {
            if (q == 1) freeORVARecordBuffer(&channel->queue0);
            return -1;
        }
    }
    channel->write = channelWrite;
    channel->read = channelRead;
    channel->wake = channelWake;
    return 0;
}

ORVAPhyChannel* newORVAPhyChannel(const ORVAPhyChannelSettings* settings) {
    auto* channel = new ORVAPhyChannel{};
    if (initORVAPhyChannel(channel, settings) != 0) {
        delete channel;
        return nullptr;
    }
    return channel;
}

int releaseORVAPhyChannel(ORVAPhyChannel* channel) {
    if (channel == nullptr) {
        CS_ARGCHECK_TRACE(kPhyChannelSource);
        return -1;
    }
    int rc = 0;
    for (int q = 0; q < 2; ++q) {
        ORVARecordBuffer* queue = q == 0 ? &channel->queue0 : &channel->queue1;
        Event* event = q == 0 ? &channel->event0 : &channel->event1;
        lockEvent(event);
        if (queue->release != nullptr) rc |= freeORVARecordBuffer(queue);
        if (event->wakeFd >= 0) {
            ::close(event->wakeFd);
            event->wakeFd = -1;
        }
        unlockEvent(event);

    }
    channel->read = nullptr;
    channel->write = nullptr;
    return rc;
}

void deleteORVAPhyChannel(ORVAPhyChannel* channel) {
    if (channel == nullptr) return;
    releaseORVAPhyChannel(channel);
    delete channel;
}

int writeORVAPhyChannel(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message) {
    if (channel == nullptr || channel->write == nullptr) return -1;
    return channel->write(channel, direction, message);
}

int readORVAPhyChannel(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message) {
    if (channel == nullptr || channel->read == nullptr) {
        if (message != nullptr) message->length = 0;
        return -1;
    }
    return channel->read(channel, direction, message);
}

int readORVAPhyChannelHelped(ORVAPhyChannel* channel, int32_t direction, ORVADataXBarMessage* message,
                             const ORVAPhyChannelHelper* helper) {
    if (channel == nullptr || channel->read != channelRead) return readORVAPhyChannel(channel, direction, message);
    return readWith(channel, direction, message, helper);
}

int wakeORVAPhyChannel(ORVAPhyChannel* channel) {
    if (channel == nullptr || channel->wake == nullptr) return -1;
    return channel->wake(channel);
}

int interruptORVAPhyChannel(ORVAPhyChannel* channel) {
    if (channel == nullptr || channel->read == nullptr) return -1;
    for (int q = 0; q < 2; ++q) {
        if (!usesQueue(channel, q)) continue;
        Event* event = q == 0 ? &channel->event0 : &channel->event1;
        lockEvent(event);
        channel->interrupts.fetch_add(1);
        const int fd = pollerFd(event);
        unlockEvent(event);
        wakeAll(event);
        signalFd(fd);
    }
    return 0;
}

int setORVAPhyChannelConsumer(ORVAPhyChannel* channel, int (*consume)(void* context, ORVADataXBarMessage* message),
                              void* context) {
    if (channel == nullptr) return -1;
    // The context first: a writer that sees the function sees its context.
    if (consume != nullptr) channel->consumeContext.store(context);
    channel->consume.store(consume);
    return 0;
}

uint64_t getORVAPhyChannelDrops() { return totalDrops.load(std::memory_order_relaxed); }
