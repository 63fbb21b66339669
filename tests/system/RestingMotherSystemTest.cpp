// The resting mother at term of the development data (profile 7), opened and started over the UI
// port and run at high speed for ten simulated minutes: what the instructor's monitor shows of
// mother and fetus is a term pregnancy at rest and a healthy fetus, with no CTG alarm.
#include "InstructorClient.h"
#include "ORVADataIdentifier.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <vector>

namespace resting_mother_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingMotherProfile = 7;  // "Resting Mother at Term" of db/fixtures.sql
constexpr float kSpeed = 50.0f;               // the highest speed the service runs a patient at
// The start-up the bands leave out (s of the labour clock): her CO2 stores settle from the
// standard adult's in the first five simulated minutes.
constexpr float kSettled = 300.0f;

struct Band {
    const char* name;
    float low, high;
};

// The service on a base of its own, the resting mother opened from her profile and started at
// kSpeed, her events subscribed by the client.
void startRestingMother(PellamarProcess& p, int32_t seed, instructor::InstructorClient& client, int32_t* base,
                        int32_t* id) {
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, base, seed, kStartup));
    ASSERT_EQ(waitUntilReady(p, kStartup), "") << p.output();
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(*base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingMotherProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID) << p.output();
    *id = *patient;
    ASSERT_TRUE(client.subscribeEvents(*id));
    auto started = client.start(*id, kAnswer);
    ASSERT_TRUE(started) << "StartPatient was not answered\n" << p.output();
    ASSERT_EQ(*started, 1) << p.output();
    ASSERT_TRUE(client.speed(*id, kSpeed, kAnswer)) << "the speed was not answered\n" << p.output();
}

TEST(RestingMotherSystem, TenMinutesOfARestingMotherAndFetusStayInTheirBands) {
    PellamarProcess p;
    instructor::InstructorClient client;
    int32_t base = 0;
    int32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(startRestingMother(p, 82, client, &base, &id));

    // Mother: heart rate, mean pressure, cardiac output (ml/s: 6..7 l/min; one sample of it moves
    // with the beat and breath around her mean of about 6.05 l/min, so its floor is 5.7), breathing rate,
    // end-tidal CO2 (arterial PCO2 28..32 less a few mmHg). Her haemoglobin, arterial PCO2 and
    // tidal volume are not among the names the service lets a UI client subscribe; the model's
    // scenario test checks them. Fetus: baseline rate, umbilical arterial pH, Apgar scores, the
    // CTG alarm bits. TLASP_F is the labour clock (s): the simulated time run. Each sample is
    // judged as the model gives it: her MAP sample moves with the beat and the breath around a
    // mean near 89.5 mmHg (88.6..90.4 seen), so its top is 91, where a monitor's whole units let
    // 90.49 pass as 90 before.
    const std::vector<Band> bands = {
        {"HR", 80, 95},          {"MAP", 80, 91},          {"CO", 95, 117},         {"RR", 14, 18},
        {"ETCO2", 24, 32},       {"FHR_BASELINE", 110, 160}, {"PHAD_F", 7.25f, 7.30f}, {"APGAR_1", 9, 10},
        {"APGAR_5", 10, 10},     {"FHR_ALARM", 0, 0},
    };
    std::vector<std::string> names = {"TLASP_F"};
    for (const Band& b : bands) names.push_back(b.name);
    auto variables = client.subscribe(id, names, 500000, kAnswer);
    ASSERT_TRUE(variables) << "the subscription was not answered";
    std::map<int32_t, std::string> nameOf;
    std::string granted;
    for (const auto& v : *variables) {
        nameOf[v.handle] = v.name;
        granted += v.name + " ";
    }
    ASSERT_EQ(variables->size(), names.size()) << "a name the patient does not carry; granted: " << granted;

    // Ten simulated minutes at high speed (12 s of wall time when the machine keeps up); the wait
    // ends when the labour clock has passed them. Every sample from the fifth simulated minute on
    // (her CO2 stores settle from the standard adult's before then) is checked as the model gives
    // it, not rounded as a monitor shows it.
    std::map<std::string, float> latest;
    std::map<std::string, std::pair<float, float>> seen;  // lowest and highest sample checked
    std::map<std::string, std::string> firstOutside;      // the first sample outside its band
    int samples = 0;
    const auto deadline = steady_clock::now() + minutes(8);
    while (steady_clock::now() < deadline && latest["TLASP_F"] < 600.0f) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list) {
            if (u.patientId == id && nameOf.count(u.handle) != 0) latest[nameOf[u.handle]] = u.value;
        }
        if (latest.size() < names.size() || latest["TLASP_F"] < kSettled) continue;
        ++samples;
        for (const Band& b : bands) {
            const float v = latest[b.name];
            auto [it, fresh] = seen.emplace(b.name, std::make_pair(v, v));
            if (!fresh) it->second = {std::min(it->second.first, v), std::max(it->second.second, v)};
            if (!(std::isfinite(v) && v >= b.low && v <= b.high) && firstOutside.count(b.name) == 0)
                firstOutside[b.name] = std::to_string(v) + " at " + std::to_string(latest["TLASP_F"]) + " s";
        }
    }
    ASSERT_GE(latest["TLASP_F"], 600.0f) << "ten simulated minutes did not pass\n" << p.output();
    EXPECT_GT(samples, 10) << "too few samples after the start-up to mean anything";
    for (const auto& [name, range] : seen) std::printf("%s %g..%g\n", name.c_str(), range.first, range.second);
    // Every sample's value within its band: the lowest and the highest seen, and the first outside.
    for (const Band& b : bands) {
        ASSERT_TRUE(seen.count(b.name) != 0) << "no sample of " << b.name;
        EXPECT_TRUE(firstOutside.count(b.name) == 0)
            << b.name << " outside " << b.low << ".." << b.high << ": first " << firstOutside[b.name] << ", samples "
            << seen[b.name].first << ".." << seen[b.name].second;
    }
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}


// Thirty simulated minutes of the resting mother at high speed (about 40 s of wall time when the
// machine keeps up), every sample after the first five minutes (her CO2 stores settle from the
// standard adult's) within its band: her arterial gases are a term pregnancy's (pH 7.40..7.47,
// PaCO2 27..32 mmHg, HCO3 18..22 mmol/l from those two, PaO2 95..110 mmHg) and the fetus's
// umbilical arterial pH 7.25..7.30, its Apgar scores 9/10 at every sample from the first. Then a
// watcher subscribes every identifier the patient carries after half an hour of labour: its
// first values are the model's own (the labour clock near 1800 s, not 0) and nothing is refused
// in their name.
TEST(RestingMotherSystem, ThirtyMinutesEverySampleInItsBandAndAWatchOfEveryIdentifierRefusesNothing) {
    PellamarProcess p;
    instructor::InstructorClient client;
    int32_t base = 0;
    int32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(startRestingMother(p, 91, client, &base, &id));

    const std::vector<Band> bands = {
        {"PH", 7.40f, 7.47f},   {"ppCO2ap", 27, 32}, {"ppO2ap", 95, 110},
        {"PHAD_F", 7.25f, 7.30f},
    };
    // The newborn's scores from the patient's first step on: a resting fetus's never flicker.
    const std::vector<Band> scores = {{"APGAR_1", 9, 9}, {"APGAR_5", 10, 10}};
    std::vector<std::string> names = {"TLASP_F"};
    for (const Band& b : bands) names.push_back(b.name);
    for (const Band& b : scores) names.push_back(b.name);
    auto variables = client.subscribe(id, names, 500000, kAnswer);
    ASSERT_TRUE(variables) << "the subscription was not answered";
    std::map<int32_t, std::string> nameOf;
    for (const auto& v : *variables) nameOf[v.handle] = v.name;
    ASSERT_EQ(variables->size(), names.size());

    std::map<std::string, float> latest;
    std::map<std::string, std::pair<float, float>> seen;  // lowest and highest sample checked
    int samples = 0;
    const auto deadline = steady_clock::now() + minutes(6);
    while (steady_clock::now() < deadline && latest["TLASP_F"] < 1800.0f) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list) {
            if (u.patientId == id && nameOf.count(u.handle) != 0) latest[nameOf[u.handle]] = u.value;
        }
        // A sample taken before the patient's first step holds the record's defaults (a score of
        // -1 is "not scored yet"); the scores are checked from the first step on.
        if (latest.size() < names.size() || latest["TLASP_F"] <= 0.0f) continue;
        for (const Band& b : scores) {
            EXPECT_TRUE(latest[b.name] >= b.low && latest[b.name] <= b.high)
                << b.name << " = " << latest[b.name] << " at " << latest["TLASP_F"] << " s";
        }
        if (::testing::Test::HasFailure()) break;
        if (latest["TLASP_F"] < kSettled) continue;
        ++samples;
        std::map<std::string, float> now = latest;
        now["HCO3"] = 0.0307f * now["ppCO2ap"] * std::pow(10.0f, now["PH"] - 6.1f);
        std::vector<Band> checked = bands;
        checked.push_back({"HCO3", 18, 22});
        for (const Band& b : checked) {
            // As the model gives it, not rounded as a monitor shows it (a pH of 7.395 is below 7.40).
            const float raw = now[b.name];
            const float v = raw;
            auto [it, fresh] = seen.emplace(b.name, std::make_pair(raw, raw));
            if (!fresh) it->second = {std::min(it->second.first, raw), std::max(it->second.second, raw)};
            EXPECT_TRUE(std::isfinite(v) && v >= b.low && v <= b.high)
                << b.name << " = " << raw << " outside " << b.low << ".." << b.high << " at " << now["TLASP_F"]
                << " s";
        }
        if (::testing::Test::HasFailure()) break;  // one report, not one per sample
    }
    ASSERT_GE(latest["TLASP_F"], 1800.0f) << "thirty simulated minutes did not pass\n" << p.output();
    EXPECT_GT(samples, 100);
    for (const auto& [name, range] : seen) std::printf("%s %g..%g\n", name.c_str(), range.first, range.second);

    // Every identifier the patient carries, subscribed by a second application in batches.
    instructor::InstructorClient watcher;
    std::string error;
    ASSERT_TRUE(watcher.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    std::vector<std::string> candidates;
    for (const DataIdentifierEntry& e : g_dataIdentifierTable) {
        const std::string name(e.name, strnlen(e.name, sizeof e.name));
        if (!name.empty()) candidates.push_back(name);
    }
    auto carried = watcher.variableNames(id, candidates, kAnswer);
    ASSERT_TRUE(carried) << "the variable list was not answered";
    ASSERT_GT(carried->size(), 300u);
    ASSERT_NE(std::find(carried->begin(), carried->end(), "TLASP_F"), carried->end());
    int32_t tlaspHandle = -1;
    for (size_t first = 0; first < carried->size(); first += 40) {
        const std::vector<std::string> batch(carried->begin() + static_cast<long>(first),
                                             carried->begin() + static_cast<long>(std::min(first + 40, carried->size())));
        auto granted = watcher.subscribe(id, batch, 500000, kAnswer);
        ASSERT_TRUE(granted) << "the subscription of " << batch.front() << ".. was not answered";
        for (const auto& v : *granted) {
            if (v.name == "TLASP_F") tlaspHandle = v.handle;
        }
    }
    ASSERT_GE(tlaspHandle, 0);
    // The watcher's first value of the labour clock is the model's.
    std::optional<float> first;
    const auto waitUntil = steady_clock::now() + seconds(30);
    while (!first && steady_clock::now() < waitUntil) {
        auto m = watcher.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                 milliseconds(500));
        std::vector<instructor::VariableUpdate> list;
        if (!m || !instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list) {
            if (u.patientId == id && u.handle == tlaspHandle) first = u.value;
        }
    }
    ASSERT_TRUE(first) << "no value of TLASP_F reached the watcher";
    EXPECT_GE(*first, 1800.0f);
    EXPECT_EQ(p.output().find("Refused value of"), std::string::npos) << p.output();
    watcher.close();
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// SIGTERM while the mother runs: the log engine's patient worker, which reads the values of the
// log engine's session of each logged patient, ends before the patient stops and the core
// service's gateways (which hold those values) go. Stopped after them, it read freed values in a
// round that fell due meanwhile (an AddressSanitizer build reported it after long runs).
TEST(RestingMotherSystem, SigtermEndsTheLogEnginesPatientWorkerBeforeThePatientAndTheGateways) {
    PellamarProcess p;
    instructor::InstructorClient client;
    int32_t base = 0;
    int32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(startRestingMother(p, 93, client, &base, &id));
    auto variables = client.subscribe(id, {"TLASP_F"}, 500000, kAnswer);
    ASSERT_TRUE(variables && variables->size() == 1u) << "the subscription was not answered";
    const int32_t clock = variables->front().handle;
    // A minute of labour: the worker has logged the patient's rounds by then.
    float labour = 0.0f;
    const auto deadline = steady_clock::now() + minutes(3);
    while (steady_clock::now() < deadline && labour < 60.0f) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        std::vector<instructor::VariableUpdate> list;
        if (!m || !instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list)
            if (u.patientId == id && u.handle == clock) labour = u.value;
    }
    ASSERT_GE(labour, 60.0f) << "a minute of labour did not pass\n" << p.output();
    client.close();
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(seconds(90)), 0) << p.output();

    const std::vector<std::string> lines = p.lines();
    auto first = [&lines](const char* text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    const long worker = first("Log Engine Patient Manager stopped");
    const long patientStop = first("Stopping the patient physiology...");
    const long stopped = first("Stopped 1 patient(s)");
    ASSERT_GE(worker, 0) << p.output();
    ASSERT_GE(patientStop, 0) << p.output();
    ASSERT_GE(stopped, 0) << p.output();
    EXPECT_LT(worker, patientStop) << p.output();
    EXPECT_LT(worker, stopped) << p.output();
}

}  // namespace

}  // namespace resting_mother_system_test
