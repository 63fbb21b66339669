/*
 * Covers two buffers that store records of varying length in one block. The first is a first-in,
 * first-out queue that wraps around its block and keeps the record lengths in a separate array;
 * the second finds records through entries sorted by key. Both grow in fixed steps when a record
 * does not fit; the queue also shrinks as it drains, while the keyed buffer closes gaps left by
 * removals. Random runs compare contents with a reference queue or with values computed from the
 * key. Neither test relies on locking inside the buffers.
 */
#include "ORVARecordBuffer.h"
#include "ORVATime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<char> record(int32_t length, char fill) { return std::vector<char>(static_cast<size_t>(length), fill); }

// Each test chooses its own sizes, so the queue is only zeroed here and initialised in the test.
// TearDown also runs after tests that have already freed or released it.
struct QueueFixture : testing::Test {
    ORVARecordBuffer queue{};
    void TearDown() override { freeORVARecordBuffer(&queue); }
    // Takes the first record; its bytes, or "<-1>" when takeFirst failed.
    std::string take(int32_t room = 4096) {
        std::vector<char> out(static_cast<size_t>(room));
        // The length works both ways: it goes in as the room available and comes back as the size
        // of the record taken.
        int32_t length = room;
        if (queue.takeFirst(&queue, out.data(), &length) != 0) return "<-1>";
        return std::string(out.data(), static_cast<size_t>(length));
    }
};

}  // namespace

TEST_F(QueueFixture, BlockLimitWithoutGrowth) {
    const struct {
        int32_t length;
        int result;
    } cases[] = {{1023, 0}, {1024, -1}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(initORVARecordBuffer(&queue, 1024, 0, 128, 0, -1), 0);
        EXPECT_EQ(queue.lengthEntrySize, 4);
        auto r = record(c.length, 'x');
        EXPECT_EQ(queue.append(&queue, r.data(), c.length), c.result);
        EXPECT_EQ(queue.getCount(&queue), c.result == 0 ? 1 : 0);
        EXPECT_EQ(queue.getBlockSize(&queue), 1024);
        freeORVARecordBuffer(&queue);
    }
    // The length entries have their own limit: 128 without growth.
    ASSERT_EQ(initORVARecordBuffer(&queue, 1024, 0, 128, 0, -1), 0);
    char one = 'a';
    // These use only 128 of the 1024 bytes, so the refusal that follows can come only from the
    // full length array.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(queue.append(&queue, &one, 1), 0);
    EXPECT_EQ(queue.append(&queue, &one, 1), -1);
    EXPECT_EQ(take(), "a");
    EXPECT_EQ(queue.append(&queue, &one, 1), 0);  // the freed entry is usable again
    EXPECT_EQ(queue.getCount(&queue), 128);
}

TEST_F(QueueFixture, FifoOrderLengthsAndTooSmallDestination) {
    ASSERT_EQ(initORVARecordBuffer(&queue, 64, 32, 2, 2, -1), 0);
    EXPECT_EQ(take(), "<-1>");  // empty
    // The lengths add up to 41 of the 64 bytes, so the block stays as it is, while four records
    // exceed the two initial length entries and make that array grow.
    for (auto [len, fill] : {std::pair{5, 'a'}, {7, 'b'}, {9, 'c'}, {20, 'd'}}) {
        auto r = record(len, fill);
        ASSERT_EQ(queue.append(&queue, r.data(), len), 0);
    }
    EXPECT_EQ(queue.getUsedBytes(&queue), 41);
    EXPECT_EQ(take(), "aaaaa");
    EXPECT_EQ(take(), "bbbbbbb");
    EXPECT_EQ(take(), "ccccccccc");
    // A failed take changes nothing, so a caller can try again with more room, as the next take
    // does.
    EXPECT_EQ(take(10), "<-1>");  // 20-byte record, 10-byte room: it stays queued
    EXPECT_EQ(queue.getCount(&queue), 1);
    EXPECT_EQ(take(20), std::string(20, 'd'));
    EXPECT_EQ(queue.getCount(&queue), 0);
    EXPECT_EQ(queue.getUsedBytes(&queue), 0);
}

TEST_F(QueueFixture, GrowsInStepsAndShrinksByHalves) {
    ASSERT_EQ(initORVARecordBuffer(&queue, 1024, 1024, 16, 8, -1), 0);
    auto r = record(1000, 'r');
    // The second record would bring the use to 2000, which does not fit in 1024, so the block
    // becomes 2048. The seventh needs 7000 and ends at 7168.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(queue.append(&queue, r.data(), 1000), 0);
    EXPECT_EQ(queue.getBlockSize(&queue), 7168);  // one 1024-byte step per record after the first
    std::vector<int32_t> sizes;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(take(), std::string(1000, 'r'));
        sizes.push_back(queue.getBlockSize(&queue));
    }
    // Halves while less than half is used, never below the initial 1024.
    EXPECT_EQ(sizes, (std::vector<int32_t>{7168, 7168, 7168, 3584, 3584, 1792, 1792}));
}

// Lengths are kept apart from the bytes, so clear has to reset both. A leftover length of 30 would
// make the next take return the wrong number of bytes.
TEST_F(QueueFixture, ClearForgetsQueuedLengths) {
    ASSERT_EQ(initORVARecordBuffer(&queue, 256, 0, 8, 0, -1), 0);
    auto a = record(30, 'a'), b = record(3, 'b');
    queue.append(&queue, a.data(), 30);
    queue.append(&queue, a.data(), 30);
    EXPECT_EQ(queue.clear(&queue), 0);
    EXPECT_EQ(queue.getUsedBytes(&queue), 0);
    EXPECT_EQ(take(), "<-1>");
    queue.append(&queue, b.data(), 3);
    EXPECT_EQ(take(), "bbb");  // not a stale 30-byte length
    for (int i = 0; i < 8; ++i) ASSERT_EQ(queue.append(&queue, b.data(), 3), 0);  // all 8 entries free
}

TEST_F(QueueFixture, ReleasedBufferGrowsAgainOnlyWithAGrowthStep) {
    ASSERT_EQ(initORVARecordBuffer(&queue, 8192, 4096, 16, 8, -1), 0);
    char x = 'x';
    queue.append(&queue, &x, 1);
    EXPECT_EQ(queue.release(&queue), 0);
    EXPECT_EQ(queue.getBlockSize(&queue), 0);
    EXPECT_EQ(queue.getCount(&queue), 0);
    EXPECT_EQ(queue.clear(&queue), -1);  // no block
    EXPECT_EQ(queue.append(&queue, &x, 1), 0);
    // After a release the block restarts from one growth step of 4096, not from the initial 8192.
    EXPECT_EQ(queue.getBlockSize(&queue), 4096);
    EXPECT_EQ(take(), "x");
    freeORVARecordBuffer(&queue);

    ASSERT_EQ(initORVARecordBuffer(&queue, 1024, 0, 128, 0, -1), 0);
    queue.release(&queue);
    // With growth 0 the released queue has no way to get a block back, so it refuses records until
    // it is initialised again.
    EXPECT_EQ(queue.append(&queue, &x, 1), -1);
    EXPECT_EQ(initORVARecordBuffer(&queue, -1, 0, 1, 0, -1), -1);
}

// Keeps a std::deque beside the buffer and compares order, bytes and count after each of 20000
// operations.
TEST_F(QueueFixture, MatchesAQueueThroughWrapGrowthAndShrinking) {
    // Small steps so records wrap around the block's end while it grows and shrinks.
    ASSERT_EQ(initORVARecordBuffer(&queue, 64, 48, 4, 4, -1), 0);
    std::deque<std::string> reference;
    orvaSrand(11);
    int32_t largestBlock = 0;
    for (int step = 0; step < 20000; ++step) {
        // Appending is chosen 60 percent of the time for 2000 steps and 40 percent for the next
        // 2000, so the queue swells and drains in turn. With fewer than three records it always
        // appends, so a take never meets an empty queue.
        bool produce = reference.size() < 3 || (orvaRand() % 100) < (step % 4000 < 2000 ? 60 : 40);
        if (produce) {
            int32_t length = 1 + orvaRand() % 40;
            std::string text(static_cast<size_t>(length), static_cast<char>('a' + step % 26));
            // Varies the first byte from 0 to 127. At step 128 it is zero, which shows that
            // records are handled by length and not as terminated strings.
            text[0] = static_cast<char>(step & 0x7f);
            ASSERT_EQ(queue.append(&queue, text.data(), length), 0);
            reference.push_back(text);
        } else {
            ASSERT_EQ(take(), reference.front());
            reference.pop_front();
        }
        ASSERT_EQ(queue.getCount(&queue), static_cast<int32_t>(reference.size()));
        ASSERT_LT(queue.getUsedBytes(&queue), queue.getBlockSize(&queue));
        largestBlock = std::max(largestBlock, queue.getBlockSize(&queue));
    }
    EXPECT_GT(largestBlock, 1000);
    while (!reference.empty()) {
        ASSERT_EQ(take(), reference.front());
        reference.pop_front();
    }
    // Shrunk by halves for as long as a half is not below the initial 64 bytes.
    EXPECT_GE(queue.getBlockSize(&queue), 64);
    // Halving stops once half the block would be under 64, so the final size has to lie between 64
    // and 127.
    EXPECT_LT(queue.getBlockSize(&queue), 128);
}

TEST_F(QueueFixture, FifoOrderAcrossThreads) {
    // The buffer does not lock; producer and consumer share one mutex as its users must.
    ASSERT_EQ(initORVARecordBuffer(&queue, 8192, 4096, 16, 8, -1), 0);
    std::mutex mutex;
    constexpr int kRecords = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kRecords; ++i) {
            // The number gives the position in the sequence and the dots vary the length: record
            // 98 is "98" followed by one dot. The consumer can rebuild the expected text from its
            // own counter.
            std::string text = std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.');
            std::lock_guard<std::mutex> hold(mutex);
            ASSERT_EQ(queue.append(&queue, text.data(), static_cast<int32_t>(text.size())), 0);
        }
    });
    int next = 0;
    while (next < kRecords) {
        std::string got;
        {
            std::lock_guard<std::mutex> hold(mutex);
            got = take();
        }
        if (got == "<-1>") {
            // An empty queue is normal here, as the consumer may run ahead. It yields after the
            // lock has been given up, so the producer can get in.
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(got, std::to_string(next) + std::string(static_cast<size_t>(next % 97), '.'));
        ++next;
    }
    producer.join();
    EXPECT_EQ(queue.getCount(&queue), 0);
}

namespace {

// Length and offset come first and are filled in by the buffer; the key behind them belongs to the
// user. The three fields take 12 bytes, the entry size given to init.
struct Entry {
    int32_t length;
    int32_t offset;
    int32_t key;
};

// Looks at the key alone, so a search entry can leave its length and offset at zero.
int compareEntry(const void* a, const void* b) {
    int32_t x = static_cast<const Entry*>(a)->key, y = static_cast<const Entry*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

struct KeyedFixture : testing::Test {
    ORVAKeyedRecordBuffer buffer{};
    void TearDown() override { freeORVAKeyedRecordBuffer(&buffer); }
    int insert(int32_t key, int32_t length, char fill) {
        Entry e{0, 0, key};
        auto r = record(length, fill);
        return buffer.keyed.insert(&buffer, &e, r.data(), length);
    }
    // Builds the string from the reported length, so zero bytes inside a record are kept. A
    // missing key gives "<null>", which no record in these tests contains.
    std::string get(int32_t key) {
        Entry e{0, 0, key};
        int32_t length = -1;
        char* p = static_cast<char*>(buffer.keyed.getByKey(&buffer, &e, &length));
        return p == nullptr ? "<null>" : std::string(p, static_cast<size_t>(length));
    }
};

}  // namespace

TEST_F(KeyedFixture, InsertFindOverwriteRemoveByKey) {
    ASSERT_EQ(initORVAKeyedRecordBuffer(&buffer, 4096, 16, 12, compareEntry), 0);
    // The growth step is not passed in; it is half the initial block size, here 4096 / 2.
    EXPECT_EQ(buffer.blockGrowth, 2048);
    int32_t length = -1;
    EXPECT_EQ(buffer.getAt(&buffer, 0, &length), nullptr);
    EXPECT_EQ(length, 0);

    EXPECT_EQ(insert(30, 4, 'c'), 0);
    EXPECT_EQ(insert(10, 3, 'a'), 0);
    EXPECT_EQ(insert(20, 5, 'b'), 0);
    EXPECT_EQ(insert(20, 1, 'z'), -1);  // key exists
    EXPECT_EQ(buffer.getCount(&buffer), 3);
    // Entries are in key order; records in arrival order in the block.
    const Entry* entries = static_cast<const Entry*>(buffer.entries.data);
    EXPECT_EQ(entries[0].key, 10);
    // Key 10 arrived second, after the 4 bytes of key 30, so its record starts at offset 4 even
    // though its entry is first.
    EXPECT_EQ(entries[0].offset, 4);
    EXPECT_EQ(entries[2].key, 30);
    EXPECT_EQ(entries[2].offset, 0);

    Entry e{0, 0, 15};
    int32_t position = -1;
    EXPECT_EQ(buffer.keyed.find(&buffer, &e, &position), -1);
    // With the keys 10, 20 and 30, key 15 would go between the first two, at position 1.
    EXPECT_EQ(position, 1);
    EXPECT_EQ(get(20), "bbbbb");

    Entry k20{0, 0, 20};
    EXPECT_EQ(buffer.keyed.overwriteByKey(&buffer, &k20, "xy", 2), 0);
    // The record keeps its length of 5 and the three bytes not supplied become zero. The explicit
    // length is needed because the literal would otherwise end at its first zero byte.
    EXPECT_EQ(get(20), std::string("xy\0\0\0", 5));
    EXPECT_EQ(buffer.keyed.overwriteByKey(&buffer, &k20, "123456", 6), -1);  // longer than the record
    EXPECT_EQ(buffer.keyed.removeByKey(&buffer, &k20), 0);
    EXPECT_EQ(buffer.keyed.removeByKey(&buffer, &k20), -1);
    EXPECT_EQ(get(20), "<null>");
    EXPECT_EQ(get(30), "cccc");
    EXPECT_EQ(buffer.keyed.getAt(&buffer, -1, nullptr), nullptr);  // keyed getAt needs a length
    // The last entry in key order is 30, whose record was the first to arrive.
    EXPECT_EQ(static_cast<char*>(buffer.keyed.getAt(&buffer, -1, &length))[0], 'c');

    // Without data a record is zero-filled.
    Entry k40{0, 0, 40};
    EXPECT_EQ(buffer.keyed.insert(&buffer, &k40, nullptr, 3), 0);
    EXPECT_EQ(k40.length, 3);  // the caller's key gets the length and offset
    EXPECT_EQ(get(40), std::string(3, '\0'));
}

TEST_F(KeyedFixture, RemovingTheMiddleRecordThenOverflowingCompacts) {
    ASSERT_EQ(initORVAKeyedRecordBuffer(&buffer, 64, 4, 12, compareEntry), 0);
    ASSERT_EQ(insert(1, 20, 'a'), 0);
    ASSERT_EQ(insert(2, 20, 'b'), 0);
    ASSERT_EQ(insert(3, 20, 'c'), 0);
    Entry k2{0, 0, 2};
    ASSERT_EQ(buffer.keyed.removeByKey(&buffer, &k2), 0);
    // Removing the middle record leaves its 20 bytes as a gap: the end stays at 60 although only
    // 40 bytes are in use.
    EXPECT_EQ(buffer.endOffset, 60);
    // 60 + 20 >= 64: compaction closes the gap; 40 + 20 < 64 so no growth is needed.
    ASSERT_EQ(insert(4, 20, 'd'), 0);
    EXPECT_EQ(buffer.getBlockSize(&buffer), 64);
    EXPECT_EQ(get(1), std::string(20, 'a'));
    EXPECT_EQ(get(3), std::string(20, 'c'));
    EXPECT_EQ(get(4), std::string(20, 'd'));
    Entry k3{0, 0, 3};
    int32_t index = buffer.keyed.find(&buffer, &k3, nullptr);
    // Compaction moved the record of key 3 from offset 40 down to 20, and its entry has to follow
    // or later reads would return other bytes.
    EXPECT_EQ(static_cast<const Entry*>(buffer.entries.get(&buffer.entries, index))->offset, 20);
    EXPECT_EQ(buffer.endOffset, 60);

    // Another record no longer fits: the block grows by half its initial size.
    ASSERT_EQ(insert(5, 20, 'e'), 0);
    // Now all 60 bytes are live, so compaction gains nothing: 80 does not fit in 64, and one step
    // of 32 gives 96.
    EXPECT_EQ(buffer.getBlockSize(&buffer), 96);
    for (int32_t k : {1, 3, 4, 5}) EXPECT_EQ(get(k), std::string(20, static_cast<char>('a' + k - 1)));
}

// Each record's length and fill follow from its key, so no reference container is needed. Key 40
// has 1 + 40 % 13 = 2 bytes, both the letter 'O', since 40 % 26 is 14.
TEST_F(KeyedFixture, ManyInsertsAndRemovesKeepEveryRecordIntact) {
    ASSERT_EQ(initORVAKeyedRecordBuffer(&buffer, 256, 16, sizeof(Entry), compareEntry), 0);
    std::vector<int> live;
    orvaSrand(3);
    for (int step = 0; step < 2000; ++step) {
        int32_t key = orvaRand() % 64;
        bool present = get(key) != "<null>";
        if (present) {
            Entry e{0, 0, key};
            ASSERT_EQ(buffer.keyed.removeByKey(&buffer, &e), 0);
        } else {
            ASSERT_EQ(insert(key, 1 + key % 13, static_cast<char>('A' + key % 26)), 0);
        }
        // Checks all 64 possible keys at intervals, because a wrong move during compaction or
        // growth could damage records other than the one being changed.
        if (step % 97 == 0) {
            for (int32_t k = 0; k < 64; ++k) {
                std::string got = get(k);
                if (got != "<null>") {
                    ASSERT_EQ(got, std::string(static_cast<size_t>(1 + k % 13), static_cast<char>('A' + k % 26)));
                }
            }
        }
    }
    EXPECT_EQ(buffer.keyed.release(&buffer), 0);
    // Release through the keyed interface also clears its methods, so the buffer must be
    // initialised again before use; TearDown then frees an already released buffer.
    EXPECT_EQ(buffer.keyed.find, nullptr);
}
