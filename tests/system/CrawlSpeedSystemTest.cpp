// A patient slowed to a crawl on a running Pellamar: at the slowest speed accepted (0.1; below it
// a speed is refused) the slowest of the patient's clocks, 504 ms, lasts 5 s of wall time. Set
// back to speed 1, the patient's clock must run on at once; stopped while crawling, the patient
// must stop at once. Neither may wait out the crawl's tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr float kCrawl = 0.1f;

class CrawlSpeedSystem : public ::testing::Test {
protected:
    void SetUp() override {
        int32_t base = 0;
        pellamartest::startRestingAdult(p, launched, client, 86, base, patient);
        if (HasFatalFailure()) return;
        auto handles = client.subscribe(patient, {"PATIENT_TIME"}, 0, kAnswer);
        ASSERT_TRUE(handles && handles->size() == 1) << p.output();
        timeHandle = (*handles)[0].handle;
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // The next published patient time (ms) that `accept` takes; the latest one seen is kept.
    std::optional<float> nextTime(const std::function<bool(float)>& accept, milliseconds timeout) {
        const auto deadline = steady_clock::now() + timeout;
        while (steady_clock::now() < deadline) {
            auto m = client.next(duration_cast<milliseconds>(deadline - steady_clock::now()));
            if (!m) break;
            if (m->protocol != 1 || m->category != 2 || m->code != 8) continue;
            std::vector<instructor::VariableUpdate> updates;
            if (!instructor::decodeUpdates(*m, &updates)) continue;
            for (const auto& u : updates) {
                if (u.patientId != patient || u.handle != timeHandle) continue;
                latest = std::max(latest, u.value);
                if (accept(u.value)) return u.value;
            }
        }
        return std::nullopt;
    }
    void crawl() {
        ASSERT_TRUE(nextTime([](float t) { return t > 1000.0f; }, kAnswer)) << "the patient's clock never ran\n"
                                                                            << p.output();
        auto slowed = client.speed(patient, kCrawl, kAnswer);
        ASSERT_TRUE(slowed) << "no speed event\n" << p.output();
        int32_t success = 0;
        ASSERT_TRUE(slowed->integer(8, &success));
        ASSERT_EQ(success, 1);
        // Updates already queued are read; the patient now crawls at a tenth of real time.
        nextTime([](float) { return false; }, seconds(1));
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t patient = instructor::NO_ID;
    int32_t timeHandle = -1;
    float latest = 0.0f;
};

TEST_F(CrawlSpeedSystem, SetBackToSpeedOneThePatientRunsOnAtOnce) {
    crawl();
    const float crawled = latest;
    auto resumed = client.speed(patient, 1.0f, kAnswer);
    ASSERT_TRUE(resumed) << "no speed event\n" << p.output();
    int32_t success = 0;
    ASSERT_TRUE(resumed->integer(8, &success));
    EXPECT_EQ(success, 1);
    // Two seconds of patient time on from where the crawl left it.
    EXPECT_TRUE(nextTime([crawled](float t) { return t > crawled + 2000.0f; }, seconds(60)))
        << "the patient's clock stayed at " << latest << " ms after the speed went back to 1\n"
        << p.output();
}

TEST_F(CrawlSpeedSystem, ACrawlingPatientStopsAtOnce) {
    crawl();
    auto stopped = client.stop(patient, seconds(60));
    EXPECT_TRUE(stopped) << "no stop event\n" << p.output();
}

}  // namespace
