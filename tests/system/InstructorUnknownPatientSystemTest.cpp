// Every instructor-tool command that names a patient, of a patient this core service does not have
// (an id of its own that it never issued, a patient it stopped): refused at once, saying the core
// service has no such patient (exit 1), well within the tool's time-out. The commands and their
// words come from the tool's own --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/mannequin/process/MannequinSession.h"
#include "InstructorClient.h"
#include "InstructorToolRun.h"

namespace instructor_unknown_patient_system_test {

using namespace std::chrono;

namespace {

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// A word of a command's form filled with a value the command takes.
std::string fill(const std::string& word) {
    if (word == "<VAR>" || word == "<VAR[,VAR...]>") return "HR_FACTOR";
    if (word == "<value>") return "1.25";
    if (word == "<ms>") return "1000";
    if (word == "<FLUID>") return "user_cryi";
    if (word == "<volume>") return "100";
    if (word == "<factor>") return "2";
    if (word == "<name>") return "Adrenaline";
    if (word == "<dose>") return "1";
    if (word == "<bookmark>") return "1";
    if (word == "<scenario>") return "90";
    if (word == "<file>") return std::string(PELLAMAR_SOURCE_DIR) + "/README.md";
    if (word == "<simulator-ref>" || word == "<type>" || word == "<list>") return "1";
    return {};
}

struct PatientCommand {
    std::string name;
    std::vector<std::string> words;  // filled, the patient's place holding "{P}"
};

// The commands of the tool's --help that name a patient ("a|b|c <patient>" gives each), wherever
// its place is, with their required words filled; [optional] words and --options are left out.
std::vector<PatientCommand> patientCommands() {
    const std::string stem = ::testing::TempDir() + "unknown-patient-help-" + std::to_string(::getpid());
    std::system((std::string(INSTRUCTOR_PROGRAM) + " --help >" + stem + " 2>&1").c_str());
    std::istringstream help(systemtest::slurp(stem));
    std::remove(stem.c_str());
    std::vector<PatientCommand> commands;
    std::string line;
    while (std::getline(help, line)) {
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        // Places of two words are one.
        for (const auto& [two, one] : {std::pair<std::string, std::string>{"<patient type>", "<type>"},
                                       {"<list id>", "<list>"}, {"<state id>", "<state>"}})
            for (size_t at = line.find(two); at != std::string::npos; at = line.find(two)) line.replace(at, two.size(), one);
        std::istringstream words(line);
        std::string names;
        words >> names;
        std::vector<std::string> rest;
        bool fillable = true, named = false;
        // Up to the first optional word, option or the description.
        for (std::string w; words >> w && w.front() == '<';) {
            if (w == "<patient>" || w == "<patient|all>") {
                rest.push_back("{P}");
                named = true;
                continue;
            }
            const std::string value = fill(w);
            if (value.empty()) {
                fillable = false;
                break;
            }
            rest.push_back(value);
        }
        if (!named) continue;
        EXPECT_TRUE(fillable) << "a word of \"" << line << "\" has no value in this test";
        std::istringstream split(names);
        std::string name;
        while (std::getline(split, name, '|')) commands.push_back({name, rest});
    }
    return commands;
}

}  // namespace

TEST(InstructorUnknownPatient, EveryCommandNamingAPatientTheServiceHasNotIsRefusedAtOnce) {
    const std::vector<PatientCommand> commands = patientCommands();
    ASSERT_GE(commands.size(), 28u) << "the tool's --help lists fewer patient commands than it has";
    pellamartest::MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    instructor::InstructorClient& client = s.instructor;
    pellamartest::PellamarProcess& p = s.process();
    const int32_t base = s.base, patient = s.patient;
    const auto kAnswer = pellamartest::kAnswer;
    // A patient of this core service that it stopped, and an id of its own it never issued.
    auto stopped = client.openFromProfile(6, kAnswer);
    ASSERT_TRUE(stopped && *stopped != instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.start(*stopped, kAnswer)) << p.output();
    ASSERT_TRUE(client.stop(*stopped, kAnswer)) << p.output();
    const int32_t neverIssued = (patient & static_cast<int32_t>(0xFFFF0000u)) | 0x7F00;
    for (int32_t unknown : {*stopped, neverIssued}) {
        for (const PatientCommand& c : commands) {
            std::string arguments = c.name;
            for (const std::string& w : c.words) arguments += " " + (w == "{P}" ? hexId(unknown) : w);
            SCOPED_TRACE(arguments);
            const auto began = steady_clock::now();
            const systemtest::ToolRun r = systemtest::runTool(base, arguments, "unknown-patient");
            const auto took = steady_clock::now() - began;
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("no patient " + hexId(unknown)), std::string::npos) << r.err;
            // At once: the tool's time-out is 60 s, a client's usual one 10 s.
            EXPECT_LT(took, seconds(8)) << r.err;
        }
    }
    s.end();
}

}  // namespace instructor_unknown_patient_system_test
