// The log engine under threads that race as they do in the program: subscribers registered,
// renewed, aged and removed while the generator copies a source's registration data, and one
// patient's CTG clock and samples delivered from two threads at once. Run under ThreadSanitizer
// (scripts/test tsan logengine_engine_tests) these must stay silent; in every build the values
// read must be whole.
#include "LogEngineTestSupport.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

using namespace logtest;

namespace {

constexpr int32_t kPatient = 0x00050002;

// Registration data {L = 12, source code, a marker word}.
std::vector<int32_t> dataOf(int32_t marker) { return {12, 7, marker}; }

TEST(LogEngineConcurrency, RegistrationDataIsCopiedWholeWhileTheRegistryChurns) {
    TestEngine t;
    LogSubscriberRegistry* r = t.registry();
    const AddressBlock churned = clientAddress(0x03000041);
    std::atomic<bool> done{false};
    std::atomic<int> copies{0}, torn{0};
    const int32_t before = countLogSubscribers(r);  // the built-in sources

    // Registers, renews with new data, ages away and removes the same subscriber over and over.
    std::thread churn([&] {
        for (int round = 0; round < 3000; ++round) {
            const std::vector<int32_t> data = dataOf(round);
            const int32_t id = registerLogSubscriber(r, LOG_NO_ID, &churned, data.data());
            if (id == LOG_NO_ID) continue;
            const std::vector<int32_t> renewed = dataOf(round + 1);
            registerLogSubscriber(r, id, &churned, renewed.data());
            if (round % 2 == 0) {
                setLogSubscriberTTL(r, id, nullptr, 1);
                ageLogSubscribers(r);
            } else {
                removeLogSubscriber(r, id, nullptr);
            }
        }
        done = true;
    });
    // Copies the subscriber's data by address, as the generator does for a record's source.
    std::thread reader([&] {
        std::vector<uint8_t> copy;
        while (!done.load()) {
            if (getLogSubscriberData(r, LOG_NO_ID, &churned, &copy) < 0) continue;
            ++copies;
            int32_t words[3] = {};
            if (copy.size() != sizeof words) {
                ++torn;
                continue;
            }
            std::memcpy(words, copy.data(), sizeof words);
            if (words[0] != 12 || words[1] != 7) ++torn;
        }
    });
    churn.join();
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Every round ended with the subscriber gone.
    std::vector<uint8_t> after;
    EXPECT_EQ(getLogSubscriberData(r, LOG_NO_ID, &churned, &after), -1);
    EXPECT_EQ(countLogSubscribers(r), before);
}

// The core service delivers a patient's values from its receive thread and from its update
// thread: the CTG clock and the FHR samples may come from either. The rows stay whole.
TEST(LogEngineConcurrency, CtgClockAndSamplesFromTwoThreadsBuildWholeRows) {
    TestEngine t;
    {
        std::lock_guard<std::recursive_mutex> hold(t.manager()->lock);
        ASSERT_EQ(addLogEnginePatient(t.manager(), kPatient), 0);
    }
    const int32_t clockId = t.idOf("CTG_CLK"), fhrId = t.idOf("CTG_FHR");
    ASSERT_GE(clockId, 0);
    ASSERT_GE(fhrId, 0);
    constexpr int kQuarters = 4000;
    std::atomic<bool> done{false};
    std::thread clock([&] {
        for (int q = 0; q < kQuarters; ++q) onLogEngineVariableUpdate(t.engine, kPatient, clockId, 0, float(q));
        done = true;
    });
    std::thread samples([&] {
        while (!done.load()) onLogEngineVariableUpdate(t.engine, kPatient, fhrId, 0, 140.0f);
    });
    // The worker's side: rows taken out as they are closed.
    size_t rows = 0;
    bool ordered = true;
    int32_t last = -1;
    auto drain = [&] {
        std::shared_lock<std::shared_mutex> read(t.manager()->patientsLock);
        LEPatient* p = findLEPatient(t.manager(), kPatient);
        if (p == nullptr) return;
        std::lock_guard<std::mutex> hold(p->ctgLock);
        for (const LECtgRow& row : p->ctgRows) {
            ordered = ordered && row.second > last;
            last = row.second;
            for (uint8_t fhr : row.fhr) ordered = ordered && (fhr == 140 || fhr == LE_NO_SAMPLE);
        }
        rows += p->ctgRows.size();
        p->ctgRows.clear();
    };
    while (!done.load()) drain();
    clock.join();
    samples.join();
    drain();
    EXPECT_TRUE(ordered);
    // Every second but the one still open, kept or (when the buffer was full) counted as dropped.
    int64_t dropped = 0;
    {
        std::shared_lock<std::shared_mutex> read(t.manager()->patientsLock);
        dropped = findLEPatient(t.manager(), kPatient)->droppedRows.load();
    }
    EXPECT_EQ(int64_t(rows) + dropped, int64_t(kQuarters / 4 - 1));
}

}  // namespace
