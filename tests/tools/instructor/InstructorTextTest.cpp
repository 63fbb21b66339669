// How the instructor tool writes what it echoes and what it reads as a patient's log: numbers that
// read back as the value given, names kept on one line, the rows of a patient's log by the
// reference the log engine publishes them under, and the scenario end rows a stop still owes.
#include "InstructorClient.h"
#include "InstructorRefusals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace instructor;

namespace {

uint32_t floatWord(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
float wordFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Floats of every kind: whole numbers just past 6 significant digits, tiny and huge ones, the
// subnormals, the extremes, and a spread of bit patterns over the whole range.
std::vector<float> sampleFloats() {
    std::vector<float> v = {0.0f, -0.0f, 1.0f, 0.1f, 1000001.0f, 16777215.0f, 123456.7f, 1e-7f, 1e7f, 0.0999f,
                            5000.0f, 86399.5f, 1.0000001f, 3.4028235e38f, -3.4028235e38f,
                            std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::epsilon()};
    for (uint32_t bits = 0x00000001u; bits < 0x7F800000u; bits += 0x000A3D71u) {
        v.push_back(wordFloat(bits));
        v.push_back(-wordFloat(bits));
    }
    return v;
}

}  // namespace

TEST(InstructorText, EveryEchoedFloatReadsBackAsTheSameValueInItsShortestForm) {
    for (float f : sampleFloats()) {
        const std::string text = exactNumber(f);
        SCOPED_TRACE(text);
        char* end = nullptr;
        const float back = std::strtof(text.c_str(), &end);
        ASSERT_EQ(*end, '\0');
        EXPECT_EQ(floatWord(back), floatWord(f)) << "does not read back";
        // No longer than the nine digits that always read back.
        char nine[64];
        std::snprintf(nine, sizeof nine, "%.9g", static_cast<double>(f));
        EXPECT_LE(text.size(), std::strlen(nine));
    }
    // The forms an instructor reads.
    EXPECT_EQ(exactNumber(1000001.0f), "1000001");
    EXPECT_EQ(exactNumber(1e-7f), "1e-07");
    EXPECT_EQ(exactNumber(0.1f), "0.1");
    EXPECT_EQ(exactNumber(2147483.647), "2147483.647");
    EXPECT_EQ(exactNumber(std::nanf("")), "nan");
    EXPECT_EQ(exactNumber(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(InstructorText, ANameIsPrintedOnOneLineAndOnlyTextIsSent) {
    struct Case {
        std::string name;
        std::string printed;
        bool text;
    };
    const Case cases[] = {
        {"before the drug", "before the drug", true},
        {"Bolus \xC3\xA9t\xC3\xA9", "Bolus \xC3\xA9t\xC3\xA9", true},  // UTF-8 text
        {"a\nb", "a\\x0Ab", false},
        {"tab\there", "tab\\x09here", false},
        {"esc\x1B[2J", "esc\\x1B[2J", false},
        {"del\x7F", "del\\x7F", false},
        {"\xFF\xFE", "\\xFF\\xFE", false},           // no UTF-8
        {"\xC3", "\\xC3", false},                    // a sequence cut short
        {"\xC0\xAF", "\\xC0\\xAF", false},           // an overlong form
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", false},  // a surrogate
        {"\xC2\x85", "\\xC2\\x85", false},           // a C1 control
        {"back\\x41slash", "back\\x41slash", true},  // a backslash is text
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(printableName(c.name), c.printed);
        EXPECT_EQ(isTextName(c.name), c.text);
        EXPECT_EQ(printableName(c.name).find('\n'), std::string::npos);
    }
    // Every single byte: a control byte is never printed as itself.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        const bool control = b < 0x20 || b == 0x7F || b >= 0x80;
        EXPECT_EQ(isTextName(one), !control) << b;
        if (control) {
            EXPECT_EQ(printableName(one).substr(0, 2), "\\x") << b;
        }
    }
}

// The log engine publishes a record under the patient whose times stamp it: the second reference
// of a simulation (16) or scenario (32) record, the first of the others. A follower of the patient
// shows exactly those, for every class it subscribes.
TEST(InstructorText, APatientsLogHoldsItsOwnRowsAndThoseOfItsScenarios) {
    constexpr int32_t patient = 0x00010000, other = 0x00010001, scenario = 0x00010100;
    const std::vector<int32_t> classes = {1, 2, 3, 16, 32, 96, 112};
    for (int32_t c : classes) {
        SCOPED_TRACE(c);
        const bool bySecond = c == 16 || c == 32;
        LogRecordView own;
        own.logClass = c;
        own.patientRef = bySecond ? scenario : patient;
        own.logRef = bySecond ? patient : 7;
        EXPECT_TRUE(logRecordOfPatient(own, patient));
        LogRecordView others = own;
        (bySecond ? others.logRef : others.patientRef) = other;
        EXPECT_FALSE(logRecordOfPatient(others, patient));
        // The other reference never decides.
        LogRecordView crossed;
        crossed.logClass = c;
        crossed.patientRef = bySecond ? patient : other;
        crossed.logRef = bySecond ? other : patient;
        EXPECT_FALSE(logRecordOfPatient(crossed, patient));
    }
}

TEST(InstructorText, AStopOwesTheCloseRowOfEveryScenarioTheEngineListsForThePatient) {
    using Clock = std::chrono::steady_clock;
    constexpr int32_t patient = 0x00010000;
    const Clock::time_point t0 = Clock::now();
    std::vector<ScenarioEntry> listed = {
        {0x00010100, 91, patient, 1, "a"}, {0x00010200, 91, patient, 1, "b"}, {0x00010300, 91, 0x00010001, 1, "c"}};
    ScenarioEndsOwed owed;
    owed.known(patient, listed);  // listed when the follow began
    owed.owe(patient, listed, t0);
    EXPECT_EQ(owed.owed(), (std::vector<int32_t>{0x00010100, 0x00010200}));
    LogRecordView stop;
    stop.logClass = 32;
    stop.logCode = LOG_SCENARIO_STOP;
    stop.patientRef = 0x00010100;
    stop.logRef = patient;
    owed.noteRecord(stop);  // a stop row is not the end
    EXPECT_EQ(owed.owed().size(), 2u);
    LogRecordView close = stop;
    close.logCode = LOG_SCENARIO_CLOSE;
    owed.noteRecord(close);
    EXPECT_EQ(owed.owed(), (std::vector<int32_t>{0x00010200}));
    // Closed without a row: settled once the engine no longer lists it and the grace passed.
    listed.erase(listed.begin(), listed.begin() + 2);
    owed.listedNow(listed, t0);
    EXPECT_FALSE(owed.settled());
    owed.listedNow(listed, t0 + ScenarioEndsOwed::kGrace / 2);
    EXPECT_FALSE(owed.settled());
    owed.listedNow(listed, t0 + ScenarioEndsOwed::kGrace);
    EXPECT_TRUE(owed.settled());
}

// A scenario seen opened (listed when its open row came) owes its close row at the stop though
// the engine lists it no more by then (a never-started patient's scenarios are closed at once);
// one closed before the stop, or another patient's, owes nothing.
TEST(InstructorText, AStopOwesTheCloseRowOfEveryScenarioSeenOpenedThoughNoLongerListed) {
    using Clock = std::chrono::steady_clock;
    constexpr int32_t patient = 0x00010000;
    const Clock::time_point t0 = Clock::now();
    ScenarioEndsOwed owed;
    owed.opened(patient, {{0x00010100, 91, patient, 0, "a"}, {0x00010300, 91, 0x00010001, 0, "c"}});
    owed.opened(patient, {{0x00010100, 91, patient, 0, "a"}, {0x00010200, 90, patient, 0, "b"},
                          {0x00010400, 90, patient, 0, "d"}});
    LogRecordView close;
    close.logClass = 32;
    close.logCode = LOG_SCENARIO_CLOSE;
    close.patientRef = 0x00010400;
    close.logRef = patient;
    owed.noteRecord(close);  // closed while the patient was opened: owes nothing at the stop
    owed.owe(patient, {}, t0);
    EXPECT_EQ(owed.owed(), (std::vector<int32_t>{0x00010100, 0x00010200}));
    close.patientRef = 0x00010100;
    owed.noteRecord(close);
    EXPECT_EQ(owed.owed(), (std::vector<int32_t>{0x00010200}));
    // Unlisted: its close row is awaited for the grace, then it is settled.
    owed.listedNow({}, t0);
    EXPECT_FALSE(owed.settled());
    owed.listedNow({}, t0 + ScenarioEndsOwed::kGrace);
    EXPECT_TRUE(owed.settled());
}

// The list is asked without waiting for it, and rows keep coming meanwhile: a scenario whose close
// row came after the list was asked, though the list (the engine's state when it answered, or
// before) still names it, owes nothing, whether the list was asked at an open row or at the stop.
// One closed before the list was asked and listed again (its reference taken by a new scenario)
// is owed.
TEST(InstructorText, AScenarioClosedWhileTheListWasOnItsWayOwesNothingFromThatList) {
    using Clock = std::chrono::steady_clock;
    constexpr int32_t patient = 0x00010000;
    const Clock::time_point t0 = Clock::now();
    const std::vector<ScenarioEntry> listed = {{0x00010100, 90, patient, 1, "a"}, {0x00010200, 90, patient, 1, "b"}};
    LogRecordView close;
    close.logClass = 32;
    close.logCode = LOG_SCENARIO_CLOSE;
    close.logRef = patient;
    for (const bool atTheStop : {false, true}) {
        SCOPED_TRACE(atTheStop ? "the list asked at the stop" : "the list asked at an open row");
        ScenarioEndsOwed owed;
        close.patientRef = 0x00010200;
        owed.noteRecord(close);  // before the list was asked
        owed.listAsked();
        close.patientRef = 0x00010100;
        owed.noteRecord(close);  // while it was on its way
        if (atTheStop) {
            owed.owe(patient, listed, t0);
        } else {
            owed.opened(patient, listed);
            owed.owe(patient, {}, t0);
        }
        EXPECT_EQ(owed.owed(), (std::vector<int32_t>{0x00010200}));
    }
}

// The id of a stopped patient is given at once to the next one, which opens the same stored
// scenario: the list asked at (or after) the stop names the new life's scenario under the same
// id. The follower of the old life owes it nothing, however it knew its own scenario (listed
// before the stop, or seen opened by its open row, matched by its start row or by a list); its
// own scenario is still owed while listed, and its close row settles the follow.
TEST(InstructorText, AFollowerOwesOnlyTheScenariosOfTheLifeItFollows) {
    using Clock = std::chrono::steady_clock;
    constexpr int32_t patient = 0x00010000, stored = 90;
    constexpr int32_t mine = 0x00010100, next = 0x00010200, other = 0x00010300;
    const Clock::time_point t0 = Clock::now();
    const ScenarioEntry ours{mine, stored, patient, 1, "a"};
    const ScenarioEntry nextLifes{next, stored, patient, 1, "a"};
    const ScenarioEntry anotherPatients{other, stored, 0x00010001, 1, "a"};
    const std::vector<ScenarioEntry> atTheStop = {nextLifes, ours, anotherPatients};
    auto row = [&](int32_t logCode, int32_t first) {
        LogRecordView r;
        r.logClass = 32;
        r.logCode = logCode;
        r.patientRef = first;
        r.logRef = patient;
        if (logCode == LOG_SCENARIO_OPEN) r.payload = {0, 0, 0, 1, 0, 0, 0, 1};  // {1, accepted}
        return r;
    };
    // How the follower knew its own scenario.
    enum class Knew { ListedAtTheStart, ListedAtItsOpenRow, ItsOpenAndStartRows, ItsOpenRowOnly, ItsOpenRowLate };
    const std::pair<Knew, const char*> cases[] = {
        {Knew::ListedAtTheStart, "listed when the follow began"},
        {Knew::ListedAtItsOpenRow, "listed at its open row"},
        {Knew::ItsOpenAndStartRows, "its open row, then its start row"},
        {Knew::ItsOpenRowOnly, "its open row only (the list answered after the stop)"},
        {Knew::ItsOpenRowLate, "its open row heard after the stop"}};
    for (const auto& [knew, how] : cases) {
        SCOPED_TRACE(how);
        ScenarioEndsOwed owed(patient);
        owed.listAsked();  // the list asked when the follow began
        owed.known(patient, knew == Knew::ListedAtTheStart ? std::vector<ScenarioEntry>{ours}
                                                           : std::vector<ScenarioEntry>{});
        if (knew != Knew::ListedAtTheStart && knew != Knew::ItsOpenRowLate) {
            owed.noteRecord(row(LOG_SCENARIO_OPEN, stored));
            if (knew == Knew::ListedAtItsOpenRow) {
                owed.listAsked();
                owed.known(patient, {ours});
                owed.opened(patient, {ours});
            }
            if (knew == Knew::ItsOpenAndStartRows) owed.noteRecord(row(LOG_SCENARIO_START, mine));
        }
        // The stop; the next life took the id and opened its scenario before the list was answered.
        owed.listAsked();
        owed.owe(patient, atTheStop, t0);
        if (knew == Knew::ItsOpenRowLate) {
            EXPECT_TRUE(owed.owed().empty());
            owed.noteRecord(row(LOG_SCENARIO_OPEN, stored));  // heard late: the life's own
            EXPECT_FALSE(owed.settled());
            owed.listAsked();
            owed.listedNow(atTheStop, t0);
        }
        EXPECT_EQ(owed.owed(), std::vector<int32_t>{mine});
        // Its end rows late: still owed while listed, whatever time passed.
        owed.listAsked();
        owed.listedNow(atTheStop, t0 + 3 * ScenarioEndsOwed::kGrace);
        EXPECT_EQ(owed.owed(), std::vector<int32_t>{mine});
        owed.noteRecord(row(LOG_SCENARIO_STOP, mine));
        EXPECT_FALSE(owed.settled());
        owed.noteRecord(row(LOG_SCENARIO_CLOSE, mine));
        EXPECT_TRUE(owed.settled());
        // The next life's scenario, listed on, is not waited for.
        owed.listAsked();
        owed.listedNow(atTheStop, t0 + 4 * ScenarioEndsOwed::kGrace);
        EXPECT_TRUE(owed.settled());
    }
}

// An open the engine refused opened nothing: its row stands for no scenario.
TEST(InstructorText, ARefusedOpenRowStandsForNoScenario) {
    LogRecordView r;
    r.logClass = 32;
    r.logCode = LOG_SCENARIO_OPEN;
    r.patientRef = 90;
    r.logRef = 0x00010000;
    for (const int32_t element : {0, 4}) {
        SCOPED_TRACE(element);
        r.elementCode = element;
        r.payload = element == 4 ? std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}
                                 : std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_FALSE(scenarioOpenAccepted(r));
        r.payload[element == 4 ? 4 : 7] = 1;
        EXPECT_TRUE(scenarioOpenAccepted(r));
        ScenarioEndsOwed owed;
        r.payload[element == 4 ? 4 : 7] = 0;
        owed.noteRecord(r);
        owed.owe(0x00010000, {{0x00010100, 90, 0x00010000, 1, "a"}}, std::chrono::steady_clock::now());
        EXPECT_TRUE(owed.settled());
    }
}

// A refusal the core service answers with nothing names the command's values and says where the
// cause is, never a cause the tool cannot know; the bounds it knows for certain are said as such.
TEST(InstructorText, AFluidOrVariableRefusalStatesOnlyWhatTheToolKnows) {
    constexpr int32_t patient = 0x00010000;
    for (const std::string& fluid : fluidNames()) {
        SCOPED_TRACE(fluid);
        const std::string past = variableRefusalLine("fluids", patient, {{fluid, 4999.75f, 86400000}}, {fluid});
        EXPECT_NE(past.find("did not take the fluids " + fluid + " 4999.75 over 86400000 ms"), std::string::npos) << past;
        EXPECT_NE(past.find("naming " + fluid + " (fluids)"), std::string::npos) << past;
        for (const char* guess : {"more than the circulation", "duration past", "session"})
            EXPECT_EQ(past.find(guess), std::string::npos) << past;
        const std::string over = variableRefusalLine("fluids", patient, {{fluid, 5000.5f, 0}}, {fluid});
        EXPECT_NE(over.find("(a volume must be from 0 to 5000 ml per command)"), std::string::npos) << over;
    }
    const std::string notFluid = variableRefusalLine("fluids", patient, {{"HR", 1.0f, 0}}, {"HR"});
    EXPECT_NE(notFluid.find("(HR is not a fluid: the fluids are"), std::string::npos) << notFluid;
    const std::string flag = variableRefusalLine("set", patient, {{"PNEUMO_ENABLE", 0.5f, 0}}, {"PNEUMO_ENABLE"});
    EXPECT_NE(flag.find("did not take the set of PNEUMO_ENABLE"), std::string::npos) << flag;
    EXPECT_NE(flag.find("naming PNEUMO_ENABLE"), std::string::npos) << flag;
    EXPECT_EQ(flag.find("range"), std::string::npos) << flag;
    for (int32_t status = 2; status <= 13; ++status) {
        const std::string text = trainingCaseStatusText(status);
        EXPECT_EQ(text.find("plausible range"), std::string::npos) << status << ": " << text;
    }
}

// A patient of another core service than the session's is refused by its owner, whose log alone
// says why: the words name that core service, for a set and for a fluid alike; a patient of the
// session's own core service (or a session whose node is unknown) keeps the usual words.
TEST(InstructorText, ARefusalOfAnotherServicesPatientNamesItsOwnersLog) {
    constexpr int32_t ofA = 0x00010001, nodeA = 0x00010000, nodeB = 0x00020000;
    const std::string owners = "the log of its owner, core service 1 (0x0001), alone says the cause";
    const std::string own = "the core service's log alone says the cause";
    const std::string set = variableRefusalLine("set", ofA, {{"HR_FACTOR", 1e30f, 0}}, {"HR_FACTOR"}, nodeB);
    EXPECT_NE(set.find(owners + ", in a WARNING \"Refused ...\" naming HR_FACTOR"), std::string::npos) << set;
    const std::string fluid = variableRefusalLine("fluids", ofA, {{"user_cryi", 100.0f, 0}}, {"user_cryi"}, nodeB);
    EXPECT_NE(fluid.find(owners), std::string::npos) << fluid;
    for (const int32_t session : {nodeA, NO_ID}) {
        const std::string here = variableRefusalLine("set", ofA, {{"HR_FACTOR", 1e30f, 0}}, {"HR_FACTOR"}, session);
        EXPECT_NE(here.find(own), std::string::npos) << here;
        EXPECT_EQ(here.find("owner"), std::string::npos) << here;
    }
}
