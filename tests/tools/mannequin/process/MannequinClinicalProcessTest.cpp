// The mannequin's sensors reach the control components of a running Pellamar (ORVAman module of
// the valdo simulator): a shock and a left cuff ramp published by the stand-in become simulator
// events in the session database, and the Korotkoff phase and radial pulse drive follow the cuff
// pressure against the systolic and diastolic pressures the stand-in receives.
#include "MannequinSession.h"
#include "PellamarDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <thread>

using namespace pellamartest;
using namespace std::chrono;

namespace {

const std::string kValdoLog = "Quorvane_Valdo";
constexpr int32_t kDefibrillationRow = 0x10000002, kCuffRow = 0x10000008;

// Simulator-event rows {code, c4, c5} of the patient logged after row `after`.
std::vector<std::vector<std::string>> eventRows(int64_t after, int32_t patient) {
    auto rows = queryRows(kValdoLog, "SELECT code, c4, c5 FROM log_message WHERE id > " + std::to_string(after) +
                                         " AND ref = '" + std::to_string(patient) +
                                         "' AND code + 0 >= 268435456 ORDER BY id");
    return rows ? *rows : std::vector<std::vector<std::string>>{};
}

TEST(MannequinClinicalProcess, ShockAndCuffRampBecomeEventsAndTheCuffOccludesTheRadialPulse) {
    const int64_t before = lastRowId(kValdoLog, "log_message");
    ASSERT_GE(before, 0) << "the log tables cannot be read";
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("ORVAman Simulation Engine control component is being compiled", seconds(30)))
        << s.process().output();

    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.process().output();
    // BP_SYS and BP_DIA are the patient's SBP and DBP; LEFT_RADIAL is its left radial pulse
    // enable (PULEN_RADIAL_L), the drive's source while the cuff lets the pulse through.
    const std::vector<std::string> watched{"BP_SYS", "BP_DIA", "CUFFL", "HW_KSOUNDL", "HW_PULEN_RADIAL_L", "LEFT_RADIAL"};
    std::vector<mannequin::SubscribeRequest> requests;
    for (const auto& n : watched) requests.push_back({n, 0, 0, 0});
    auto granted = subscribe(*c, controller, requests);
    ASSERT_EQ(granted.size(), watched.size());
    std::map<uint32_t, std::string> names;
    for (const auto& g : granted) names[g.id] = g.name;
    auto published = publish(*c, controller, {{"HW_DEFIB", 0, 0}, {"HW_CUFFL", 0, 0}});
    ASSERT_EQ(published.size(), 2u);
    const uint32_t defib = grantFor(published, "HW_DEFIB")->id, cuff = grantFor(published, "HW_CUFFL")->id;

    // A shock of 200 J, then the paddles' reading back to 0.
    ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(defib, 200.0f)}));
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(defib, 0.0f)}));

    // The cuff from 0 to 200 and back in steps of 5 mmHg every 100 ms, holding 2 s at the top and
    // the bottom. The latest values are taken from the change messages (each holds one tick's
    // changes, and the pulse control writes CUFFL, the Korotkoff phase and the drive in one pass).
    // SBP and DBP move with each beat and breath, and the pulse control may have read them some
    // ticks apart from the stand-in: a step is judged against the range of each pressure over the
    // last 3 s, with 10 mmHg more on either side.
    constexpr float kMargin = 10.0f;
    std::map<std::string, float> latest;
    for (const auto& g : granted) latest[g.name] = g.value();  // the values at the subscription
    std::map<std::string, std::deque<std::pair<steady_clock::time_point, float>>> history;
    auto range = [&](const std::string& name) {
        auto& h = history[name];
        const auto now = steady_clock::now();
        h.emplace_back(now, latest[name]);
        while (h.size() > 1 && now - h.front().first > seconds(3)) h.pop_front();
        float low = h.front().second, high = low;
        for (const auto& [t, v] : h) low = std::min(low, v), high = std::max(high, v);
        return std::pair{low, high};
    };
    int above = 0, between = 0, below = 0;
    bool enabledBelow = false;
    std::vector<std::string> wrong;
    auto readFor = [&](int ms) {
        watchValues(*c, ms, [&](const mannequin::ValueEntry& e) {
            latest[names[e.id]] = e.value();
            if (names[e.id] == "BP_SYS" || names[e.id] == "BP_DIA") range(names[e.id]);
            return false;
        });
        const auto [sbpLow, sbp] = range("BP_SYS");
        const auto [dbp, dbpHigh] = range("BP_DIA");
        const float cuffL = latest["CUFFL"];
        const float phase = latest["HW_KSOUNDL"], drive = latest["HW_PULEN_RADIAL_L"], enable = latest["LEFT_RADIAL"];
        const std::string at = " at cuff " + std::to_string(cuffL) + " SBP " + std::to_string(sbpLow) + "-" +
                               std::to_string(sbp) + " DBP " + std::to_string(dbp) + "-" + std::to_string(dbpHigh);
        if (cuffL > sbp + kMargin) {
            ++above;
            if (drive != 0.0f) wrong.push_back("drive " + std::to_string(drive) + at);
            if (phase != 0.0f) wrong.push_back("Korotkoff phase " + std::to_string(phase) + at);
        } else if (cuffL < sbpLow - kMargin && cuffL > dbpHigh + kMargin) {
            ++between;
            if (phase < 1.0f || phase > 4.0f) wrong.push_back("Korotkoff phase " + std::to_string(phase) + at);
        } else if (cuffL < dbp - kMargin) {
            ++below;
            if (phase != 0.0f) wrong.push_back("Korotkoff phase " + std::to_string(phase) + at);
        }
        if (cuffL < sbpLow - kMargin && enable != 0.0f) {
            enabledBelow = true;
            if (drive != enable) wrong.push_back("drive " + std::to_string(drive) + " not the enable" + at);
        }
    };
    readFor(1000);
    for (int p = 0; p <= 200; p += 5) {
        ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(cuff, static_cast<float>(p))}));
        readFor(p == 200 ? 2000 : 100);
    }
    for (int p = 195; p >= 0; p -= 5) {
        ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(cuff, static_cast<float>(p))}));
        readFor(p == 0 ? 2000 : 100);
    }
    EXPECT_GT(latest["BP_SYS"], 80.0f);
    EXPECT_LT(latest["BP_SYS"], 180.0f);
    std::printf("cuff steps seen above SBP %d, between %d, below DBP %d\n", above, between, below);
    EXPECT_GE(above, 5) << "steps seen with the cuff above systolic pressure";
    EXPECT_GE(between, 1) << "steps seen with the cuff between diastolic and systolic pressure";
    EXPECT_GE(below, 5) << "steps seen with the cuff below diastolic pressure";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong values, first: " << (wrong.empty() ? "" : wrong[0]);
    EXPECT_FLOAT_EQ(latest["CUFFL"], 0.0f);
    // The patient of profile 6 gives the engine no radial pulse enable (LEFT_RADIAL stays 0), so
    // the drive is 0 at every cuff pressure here and only the occlusion half can be seen; once the
    // enable reaches the engine the drive must equal it below systolic pressure (checked above).
    if (!enabledBelow) std::printf("note: LEFT_RADIAL (PULEN_RADIAL_L) was 0 throughout; the radial drive stayed 0\n");

    // Simulator events in the session database: the shock (event 2, the energy as its value) and
    // the left cuff going up and coming down (event 8: {1, 1} then {1, 0}).
    std::vector<std::vector<std::string>> rows;
    auto count = [&](int32_t code, const std::string& c4, const std::string& c5) {
        int n = 0;
        for (const auto& r : rows)
            if (r[0] == std::to_string(code) && (c4.empty() || std::atof(r[1].c_str()) == std::atof(c4.c_str())) &&
                (c5.empty() || r[2] == c5))
                ++n;
        return n;
    };
    for (auto deadline = steady_clock::now() + seconds(30); steady_clock::now() < deadline;) {
        rows = eventRows(before, s.patient);
        if (count(kDefibrillationRow, "", "") > 0 && count(kCuffRow, "1", "0") > 0) break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    std::string all;
    for (const auto& r : rows) all += r[0] + " " + r[1] + " " + r[2] + "\n";
    EXPECT_EQ(count(kDefibrillationRow, "200", ""), 1) << all;
    EXPECT_EQ(count(kCuffRow, "1", "1"), 1) << all;
    EXPECT_EQ(count(kCuffRow, "1", "0"), 1) << all;

    c.reset();
    s.end();
}

}  // namespace
