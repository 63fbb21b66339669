// Every profile of the development data (db/fixtures.sql, read here as the database loads it) is
// opened over the UI port of the real Pellamar, started and run at high speed for three simulated
// minutes: a profile that opens as a patient is a resting patient (heart rate, mean pressure,
// arterial saturation and pH within what a resting adult or a resting mother at term reads at
// every sample), unless its name says it is not one. A profile named "Resting ..." opens.
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace development_profiles_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(60);
constexpr float kSpeed = 50.0f;
// The start-up left out (s of patient time): the first seconds of a patient opened from its
// values, then the span every sample of which is judged.
constexpr float kJudgedFrom = 30.0f;
constexpr float kJudgedUntil = 180.0f;
// What a profile's name says when it is not meant to rest.
const std::string kNotResting = "not a resting patient";

struct Profile {
    int32_t id;
    std::string name;
};

// The profiles the development data creates: every row of its INSERT INTO patient statements.
std::vector<Profile> developmentProfiles() {
    std::ifstream file(std::string(PELLAMAR_SOURCE_DIR) + "/db/fixtures.sql");
    std::stringstream text;
    text << file.rdbuf();
    const std::string sql = text.str();
    std::vector<Profile> out;
    const std::string head = "INSERT INTO patient (id, name,";
    const std::regex row(R"(\(\s*(\d+)\s*,\s*'((?:[^']|'')*)'\s*,)");
    for (size_t at = sql.find(head); at != std::string::npos; at = sql.find(head, at + 1)) {
        const size_t end = sql.find(';', at);
        const std::string statement = sql.substr(at + head.size(), end - at - head.size());
        for (std::sregex_iterator m(statement.begin(), statement.end(), row), none; m != none; ++m) {
            std::string name = (*m)[2];
            for (size_t q = name.find("''"); q != std::string::npos; q = name.find("''", q + 1)) name.erase(q, 1);
            out.push_back({std::stoi((*m)[1]), name});
        }
    }
    return out;
}

struct Band {
    const char* name;
    float low, high;
};

// A resting adult's or a resting mother's at term (her pressure and saturation as an adult's,
// her heart rate up to 95).
const Band kResting[] = {
    {"HR", 50.0f, 110.0f}, {"MAP", 65.0f, 110.0f}, {"SAO2", 92.0f, 100.0f}, {"PH", 7.32f, 7.50f},
};

class DevelopmentProfilesSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(pellamar_, &base_, 117, seconds(180)));
        launched_ = true;
        std::string error;
        ASSERT_TRUE(client_.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
    }
    void TearDown() override {
        client_.close();
        if (!launched_) return;
        pellamar_.signal(SIGTERM);
        pellamar_.waitExit(seconds(120));
    }
    // The named values of one tick of `patient`, read by a subscription of their own.
    std::map<std::string, float> valuesNow(int32_t patient, const std::vector<std::string>& names) {
        instructor::InstructorClient reader;
        std::string error;
        std::map<std::string, float> out;
        if (!reader.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) return out;
        auto got = reader.subscribe(patient, names, 120000, kAnswer);
        if (got)
            for (const auto& v : *got) out[v.name] = v.value;
        return out;
    }

    pellamartest::PellamarProcess pellamar_;
    bool launched_ = false;
    int32_t base_ = 0;
    instructor::InstructorClient client_;
};

}  // namespace

TEST_F(DevelopmentProfilesSystem, EveryProfileThatOpensRestsOrItsNameSaysItDoesNot) {
    const std::vector<Profile> profiles = developmentProfiles();
    ASSERT_GE(profiles.size(), 7u) << "the development data's profiles were not read";
    std::vector<std::string> names = {"PATIENT_TIME"};
    for (const Band& b : kResting) names.push_back(b.name);
    int judged = 0;
    for (const Profile& profile : profiles) {
        SCOPED_TRACE("profile " + std::to_string(profile.id) + " '" + profile.name + "'");
        const bool saysNotResting = profile.name.find(kNotResting) != std::string::npos;
        if (saysNotResting) continue;
        auto opened = client_.openFromProfile(profile.id, kAnswer);
        ASSERT_TRUE(opened) << "OpenPatient was not answered\n" << pellamar_.output();
        if (*opened == instructor::NO_ID) {
            // A profile the loader refuses (incomplete or doubled reflex rows) is no patient; one
            // named as resting must open.
            EXPECT_EQ(profile.name.find("Resting"), std::string::npos) << "refused\n" << pellamar_.output();
            continue;
        }
        const int32_t id = *opened;
        ASSERT_TRUE(client_.subscribeEvents(id));
        auto started = client_.start(id, kAnswer);
        ASSERT_TRUE(started) << "StartPatient was not answered\n" << pellamar_.output();
        ASSERT_EQ(*started, 1) << pellamar_.output();
        ASSERT_TRUE(client_.speed(id, kSpeed, kAnswer)) << "the speed was not answered\n" << pellamar_.output();

        // Every sample read from kJudgedFrom to kJudgedUntil of patient time within its band; the
        // wait is generous (the machine may not keep speed 50) and ends when the time has passed.
        std::map<std::string, std::string> firstOutside;
        int samples = 0;
        float patientTime = 0.0f;
        const auto deadline = steady_clock::now() + minutes(6);
        while (steady_clock::now() < deadline && patientTime < kJudgedUntil) {
            auto v = valuesNow(id, names);
            if (v.size() != names.size()) {
                std::this_thread::sleep_for(milliseconds(200));
                continue;
            }
            patientTime = v["PATIENT_TIME"] / 1000.0f;
            if (patientTime < kJudgedFrom) continue;
            ++samples;
            for (const Band& b : kResting) {
                const float x = v[b.name];
                if (!(std::isfinite(x) && x >= b.low && x <= b.high) && firstOutside.count(b.name) == 0)
                    firstOutside[b.name] = std::to_string(x) + " at " + std::to_string(patientTime) + " s";
            }
        }
        EXPECT_GE(patientTime, kJudgedUntil) << "three simulated minutes did not pass\n" << pellamar_.output();
        EXPECT_GT(samples, 3) << "too few samples to mean anything";
        for (const Band& b : kResting)
            EXPECT_EQ(firstOutside.count(b.name), 0u)
                << b.name << " outside " << b.low << ".." << b.high << ": first " << firstOutside[b.name];
        ++judged;
        EXPECT_TRUE(client_.stop(id, kAnswer)) << pellamar_.output();
    }
    // The development data's resting patients were judged: not every profile said it does not rest.
    EXPECT_GE(judged, 3);
}

}  // namespace development_profiles_system_test
