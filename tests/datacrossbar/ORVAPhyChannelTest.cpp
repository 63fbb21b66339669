#include "LogCapture.h"
#include "ORVAPhyChannel.h"
#include "ORVATime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

namespace {

struct ChannelDeleter {
    void operator()(ORVAPhyChannel* c) const { deleteORVAPhyChannel(c); }
};
using ChannelPtr = std::unique_ptr<ORVAPhyChannel, ChannelDeleter>;

ChannelPtr makeChannel(int32_t mode, int32_t blocking, int32_t timeoutUs = 0) {
    ORVAPhyChannelSettings s{};
    s.mode = mode;
    s.blocking = blocking;
    s.timeoutUs = timeoutUs;
    return ChannelPtr(newORVAPhyChannel(&s));
}

int writeText(ORVAPhyChannel* c, int32_t direction, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    ORVADataXBarMessage m{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())};
    return writeORVAPhyChannel(c, direction, &m);
}

std::string readText(ORVAPhyChannel* c, int32_t direction, int32_t capacity = 64) {
    std::vector<uint8_t> bytes(static_cast<size_t>(capacity));
    ORVADataXBarMessage m{nullptr, bytes.data(), capacity};
    const int n = readORVAPhyChannel(c, direction, &m);
    if (n < 0) return n == -1 && m.length == 0 ? "<none>" : "<bad>";
    return std::string(bytes.begin(), bytes.begin() + n);
}

TEST(ORVAPhyChannel, NullSettingsGiveTheDefaults) {
    ChannelPtr c(newORVAPhyChannel(nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mode, 2);
    EXPECT_EQ(c->blocking, 0);
    EXPECT_EQ(c->timeoutUs, 1000000);
    for (ORVARecordBuffer* q : {&c->queue0, &c->queue1}) {
        EXPECT_EQ(q->blockSize, 81920);
        EXPECT_EQ(q->blockGrowth, 40960);
        EXPECT_EQ(q->lengths.capacity, 64);
        EXPECT_EQ(q->lengths.growth, 32);
    }
    // Non-blocking: an empty queue answers at once.
    EXPECT_EQ(readText(c.get(), 0), "<none>");
}

TEST(ORVAPhyChannel, QueuesAreFirstInFirstOutPerDirection) {
    ChannelPtr c(newORVAPhyChannel(nullptr));
    EXPECT_EQ(writeText(c.get(), 0, "a0"), 2);
    EXPECT_EQ(writeText(c.get(), 1, "b01"), 3);
    EXPECT_EQ(writeText(c.get(), 0, "a123"), 4);
    EXPECT_EQ(writeText(c.get(), 7, "b2"), 2);  // any non-zero direction is queue 1
    EXPECT_EQ(readText(c.get(), 0), "a0");
    EXPECT_EQ(readText(c.get(), 0), "a123");
    EXPECT_EQ(readText(c.get(), 0), "<none>");
    EXPECT_EQ(readText(c.get(), 1), "b01");
    EXPECT_EQ(readText(c.get(), 1), "b2");
}

TEST(ORVAPhyChannel, SingleQueueModesRefuseTheOtherDirection) {
    ChannelPtr q1 = makeChannel(1, 0);
    EXPECT_EQ(q1->queue0.blockSize, 0);
    EXPECT_EQ(writeText(q1.get(), 0, "x"), -1);
    EXPECT_EQ(writeText(q1.get(), 1, "x"), 1);
    EXPECT_EQ(readText(q1.get(), 0), "<none>");
    EXPECT_EQ(readText(q1.get(), 1), "x");
}

TEST(ORVAPhyChannel, RecordThatDoesNotFitStaysQueued) {
    ChannelPtr c(newORVAPhyChannel(nullptr));
    writeText(c.get(), 0, std::string(20, 'z'));
    EXPECT_EQ(readText(c.get(), 0, 10), "<none>");
    EXPECT_EQ(readText(c.get(), 0, 20), std::string(20, 'z'));
}

TEST(ORVAPhyChannel, BlockingReaderGetsALaterMessage) {
    ChannelPtr c = makeChannel(2, 1);
    std::string got;
    std::thread reader([&] { got = readText(c.get(), 1); });
    sleepORVAUs(20000);
    writeText(c.get(), 1, "late");
    reader.join();
    EXPECT_EQ(got, "late");
}

TEST(ORVAPhyChannel, WokenBlockingReaderReturnsNothing) {
    ChannelPtr c = makeChannel(1, 1);
    std::atomic<int> result{0};
    std::atomic<int32_t> length{-5};
    std::thread reader([&] {
        uint8_t buf[16];
        ORVADataXBarMessage m{nullptr, buf, 16};
        result = readORVAPhyChannel(c.get(), 1, &m);
        length = m.length;
    });
    sleepORVAUs(20000);
    EXPECT_EQ(wakeORVAPhyChannel(c.get()), 0);
    reader.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(length.load(), 0);
    EXPECT_EQ(c->event1.value.load(), ORVA_CHANNEL_CLOSING);
}

TEST(ORVAPhyChannel, TimedReaderGivesUp) {
    ChannelPtr c = makeChannel(2, 2, 30000);
    const int64_t start = getORVAMonotonicMs();
    EXPECT_EQ(readText(c.get(), 0), "<none>");
    EXPECT_GE(getORVAMonotonicMs() - start, 20);  // it did wait (generous lower bound)
    // Wake does nothing for a blocking-2 channel.
    EXPECT_EQ(wakeORVAPhyChannel(c.get()), 0);
    EXPECT_EQ(c->event0.value.load(), 2);
}

TEST(ORVAPhyChannel, ReleasedChannelRefusesTraffic) {
    LogCapture log;
    ORVAPhyChannel* c = newORVAPhyChannel(nullptr);
    EXPECT_EQ(releaseORVAPhyChannel(c), 0);
    EXPECT_EQ(writeText(c, 0, "x"), -1);
    EXPECT_EQ(readText(c, 0), "<none>");
    delete c;
}


TEST(ORVAPhyChannel, InterruptEndsTheWaitingReadsOnly) {
    // Blocking and timed readers that wait now return empty; the channel keeps working and a
    // later reader waits for its message as before (unlike a wake, which closes for good).
    for (int32_t blocking : {1, 2}) {
        SCOPED_TRACE(blocking);
        ChannelPtr c = makeChannel(2, blocking, 10000000);
        std::atomic<int> result{0};
        std::thread reader([&] {
            uint8_t buf[16];
            ORVADataXBarMessage m{nullptr, buf, 16};
            result = readORVAPhyChannel(c.get(), 0, &m);
        });
        // Interrupts before the reader waits are not for it: keep raising until it has left.
        for (int i = 0; i < 5000 && result.load() == 0; ++i) {
            interruptORVAPhyChannel(c.get());
            sleepORVAUs(1000);
        }
        reader.join();
        EXPECT_EQ(result.load(), -1);
        std::thread later([&] { sleepORVAUs(20000); writeText(c.get(), 0, "after"); });
        EXPECT_EQ(readText(c.get(), 0), "after");
        later.join();
    }
}

// A helper whose look writes "helped" into the channel on its `bringsOn`-th call, or returns -1
// on every call when `refuses`.
struct CountingHelper {
    ORVAPhyChannel* channel = nullptr;
    bool refuses = false;
    int bringsOn = 3;
    int looks = 0;
    int dones = 0;
    static int look(void* context) {
        auto* h = static_cast<CountingHelper*>(context);
        ++h->looks;
        if (h->refuses) return -1;
        if (h->looks < h->bringsOn) return 0;
        writeText(h->channel, 0, "helped");
        return 1;
    }
    static void done(void* context) { ++static_cast<CountingHelper*>(context)->dones; }
};

// One read through a watch whose helper brings the message on its `bringsOn`-th look; false
// when the read was held up past its short watch (it then waits for a writer and, here, times
// out). Checks what holds either way, and on success what the helper brought.
bool readThroughTheWatch(int bringsOn) {
    ChannelPtr c = makeChannel(2, 2, 20000);
    CountingHelper h;
    h.channel = c.get();
    h.bringsOn = bringsOn;
    const ORVAPhyChannelHelper helper{CountingHelper::look, CountingHelper::done, &h};
    uint8_t buf[16];
    ORVADataXBarMessage m{nullptr, buf, 16};
    const int n = readORVAPhyChannelHelped(c.get(), 0, &m, &helper);
    EXPECT_LE(h.looks, bringsOn);
    EXPECT_EQ(h.dones, h.looks > 0 ? 1 : 0);
    if (n < 0) return false;
    EXPECT_EQ(n, 6);
    EXPECT_EQ(std::string(buf, buf + 6), "helped");
    EXPECT_EQ(h.looks, bringsOn);
    // A message already queued is taken without a look.
    writeText(c.get(), 0, "queued");
    m.length = 16;
    EXPECT_EQ(readORVAPhyChannelHelped(c.get(), 0, &m, &helper), 6);
    EXPECT_EQ(h.looks, bringsOn);
    EXPECT_EQ(h.dones, 1);
    return true;
}

TEST(ORVAPhyChannel, AReaderWatchingItsQueueLetsItsHelperBringTheMessage) {
    // The watch is short (about 100 us): a reader put off its processor at the wrong moment
    // misses it, so reads are tried until one went through. A helper that brings the message
    // at its first look needs no second turn on a processor, so this holds on a busy machine.
    bool watched = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!watched && std::chrono::steady_clock::now() < deadline) watched = readThroughTheWatch(1);
    EXPECT_TRUE(watched);
    // Looks that find nothing are repeated within the watch. Between looks the watcher offers
    // its processor, which on a machine with none to spare outlasts the watch: so this part is
    // tried for a while and checked whenever a watch lasted its three looks.
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool threeLooks = false;
    while (!threeLooks && std::chrono::steady_clock::now() < later) threeLooks = readThroughTheWatch(3);
    if (!threeLooks) std::cout << "no watch lasted three looks in 5 s (no processor to spare)\n";
}

TEST(ORVAPhyChannel, AHelperThatGivesUpIsNotAskedAgainAndTheReaderWaitsAsBefore) {
    ChannelPtr c = makeChannel(2, 2, 10000000);
    CountingHelper h;
    h.channel = c.get();
    h.refuses = true;
    const ORVAPhyChannelHelper helper{CountingHelper::look, CountingHelper::done, &h};
    std::thread later([&] { sleepORVAUs(5000); writeText(c.get(), 0, "late"); });
    uint8_t buf[16];
    ORVADataXBarMessage m{nullptr, buf, 16};
    EXPECT_EQ(readORVAPhyChannelHelped(c.get(), 0, &m, &helper), 4);
    later.join();
    EXPECT_LE(h.looks, 1);
    EXPECT_EQ(h.dones, h.looks);
}

// A helper whose descriptor is the read end of a pipe: its look takes one byte from the pipe
// (without waiting) and brings "helped" for it.
struct PipeHelper {
    ORVAPhyChannel* channel = nullptr;
    int fds[2] = {-1, -1};
    std::atomic<int> looks{0};
    std::atomic<int> dones{0};
    PipeHelper() {
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~PipeHelper() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    static int descriptor(void* context) { return static_cast<PipeHelper*>(context)->fds[0]; }
    static int look(void* context) {
        auto* h = static_cast<PipeHelper*>(context);
        ++h->looks;
        char byte;
        if (::read(h->fds[0], &byte, 1) != 1) return 0;
        writeText(h->channel, 0, "helped");
        return 1;
    }
    static void done(void* context) { ++static_cast<PipeHelper*>(context)->dones; }
};

// A reader whose helper names a descriptor sleeps in a poll of it and of its queue: whatever
// would end a sleep on the queue ends that poll too, and the descriptor's readiness makes it
// look. Each case acts from another thread while the reader sleeps; the reader must return
// what the case expects well within a generous deadline (a poll nothing ends would hold it up
// for good: it is then freed by a wake and the case fails).
TEST(ORVAPhyChannel, AReaderPollingItsHelpersDescriptorIsWokenByEverythingThatWakesTheQueue) {
    struct Case {
        const char* name;
        int32_t blocking;
        std::function<void(ORVAPhyChannel*, PipeHelper&)> act;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the descriptor becomes readable", ORVA_CHANNEL_BLOCKING,
         [](ORVAPhyChannel*, PipeHelper& h) { ASSERT_EQ(::write(h.fds[1], "x", 1), 1); }, "helped"},
        {"a message is written to the queue", ORVA_CHANNEL_BLOCKING,
         [](ORVAPhyChannel* c, PipeHelper&) { writeText(c, 0, "queued"); }, "queued"},
        {"the read is interrupted", ORVA_CHANNEL_BLOCKING,
         [](ORVAPhyChannel* c, PipeHelper&) { interruptORVAPhyChannel(c); }, "<none>"},
        {"the channel is woken for closing", ORVA_CHANNEL_BLOCKING,
         [](ORVAPhyChannel* c, PipeHelper&) { wakeORVAPhyChannel(c); }, "<none>"},
        {"a timed read's queue is written", ORVA_CHANNEL_TIMED,
         [](ORVAPhyChannel* c, PipeHelper&) { writeText(c, 0, "queued"); }, "queued"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A timed read waits long enough here that only the case's act can end it in time.
        ChannelPtr c = makeChannel(2, k.blocking, 120000000);
        PipeHelper h;
        ASSERT_GE(h.fds[0], 0);
        h.channel = c.get();
        const ORVAPhyChannelHelper helper{PipeHelper::look, PipeHelper::done, &h, PipeHelper::descriptor};
        std::atomic<bool> finished{false};
        std::string got;
        std::thread reader([&] {
            uint8_t buf[16];
            ORVADataXBarMessage m{nullptr, buf, 16};
            const int n = readORVAPhyChannelHelped(c.get(), 0, &m, &helper);
            got = n < 0 ? "<none>" : std::string(buf, buf + n);
            finished = true;
        });
        // The reader is asleep once its watch is over and it has looked at least once; acting
        // earlier is allowed too (it must then find the act's result before it sleeps).
        sleepORVAUs(20000);
        k.act(c.get(), h);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!finished && std::chrono::steady_clock::now() < deadline) sleepORVAUs(1000);
        const bool inTime = finished.load();
        if (!inTime) wakeORVAPhyChannel(c.get());
        reader.join();
        EXPECT_TRUE(inTime);
        EXPECT_EQ(got, k.expected);
        // The help ends once, and whenever the helper looked. A reader that starts after the act
        // (a loaded machine) may find the act's result at once, before it asks for help at all.
        EXPECT_LE(h.dones.load(), 1);
        if (h.looks.load() > 0) {
            EXPECT_EQ(h.dones.load(), 1);
        }
        // The helper brought a message only when its descriptor said it had one (a blocking
        // channel's read would wait: the queue is looked at directly).
        if (k.expected != "helped") {
            EXPECT_EQ(c->queue0.getCount(&c->queue0), 0);
        }
    }
}

}  // namespace
