// What pellamar-instructor says when the core service refuses a command: a cause only where the
// tool knows it for certain (a bound the service applies to every request, the state its patient
// list shows, a bookmark name its list holds), otherwise what the answer means and that the service's
// log names the cause, never a guessed one. Values are echoed in a form that reads back exactly.
// Names of every command that takes one are text of their length, refused on the command line
// (exit 2, named on one line) when empty, too long or holding a control or non-UTF-8 byte. The real
// Pellamar driven over its UI port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace instructor_refusal_causes_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
constexpr int32_t kRestingAdult = 6;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct HelpCommand {
    std::string name;
    std::vector<std::string> words;  // its form's words, optional ones in brackets
};

// Every command of the tool's --help with its form ("a|b <x>" gives a and b).
std::vector<HelpCommand> helpCommands() {
    const std::string stem = ::testing::TempDir() + "refusal-causes-help-" + std::to_string(::getpid());
    std::system((std::string(INSTRUCTOR_PROGRAM) + " --help >" + stem + " 2>&1").c_str());
    std::istringstream help(systemtest::slurp(stem));
    std::remove(stem.c_str());
    std::vector<HelpCommand> commands;
    for (std::string line; std::getline(help, line);) {
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        std::istringstream words(line);
        std::string names;
        words >> names;
        std::vector<std::string> form;
        for (std::string w; words >> w && (w[0] == '<' || w[0] == '[');) form.push_back(w);
        std::istringstream split(names);
        for (std::string name; std::getline(split, name, '|');)
            if (!name.empty() && name[0] != '<') commands.push_back({name, form});
    }
    return commands;
}

}  // namespace

// Every command that takes a name (a variable, a fluid, a drug, a bookmark, a profile, a
// simulator), from the tool's own --help: each bad name is refused before anything is sent, with
// the name written on one line.
TEST(InstructorRefusalCauses, EveryNameOfEveryCommandIsTextOfItsLengthOrRefusedOnTheCommandLine) {
    const std::vector<HelpCommand> commands = helpCommands();
    ASSERT_GE(commands.size(), 30u) << "the tool's --help lists fewer commands than it has";
    const std::set<std::string> nameWords = {"<name>", "[name]", "<VAR>", "<FLUID>", "<VAR[,VAR...]>"};
    struct BadName {
        std::string name, printed;
    };
    const BadName bad[] = {{"", ""},
                           {"a\nb", "a\\x0Ab"},
                           {"esc\x1B[2J", "esc\\x1B[2J"},
                           {"\xFF\xFE", "\\xFF\\xFE"},
                           {std::string(128, 'n'), std::string(128, 'n')}};
    size_t places = 0;
    std::set<std::string> named;
    for (const HelpCommand& c : commands) {
        for (size_t place = 0; place < c.words.size(); ++place) {
            if (nameWords.count(c.words[place]) == 0) continue;
            ++places;
            named.insert(c.name);
            for (const BadName& b : bad) {
                std::vector<std::string> args{c.name};
                for (size_t i = 0; i < c.words.size(); ++i) {
                    const std::string& w = c.words[i];
                    if (i == place) {
                        args.push_back(b.name);
                    } else if (w[0] == '[') {
                        break;  // no optional word after the name
                    } else {
                        args.push_back(nameWords.count(w) != 0 ? "HR" : w == "<patient>" ? "0x00010000" : "1");
                    }
                }
                std::string line = std::string(INSTRUCTOR_PROGRAM) + " --portbase 1 --timeout 1";
                for (const std::string& a : args) line += " '" + replaced(a, "'", "'\\''") + "'";
                SCOPED_TRACE(c.name + " with name \"" + b.printed + "\"");
                const std::string stem = ::testing::TempDir() + "refusal-causes-name-" + std::to_string(::getpid());
                const int status = std::system((line + " >" + stem + ".out 2>" + stem + ".err").c_str());
                const std::string err = systemtest::slurp(stem + ".err");
                const std::string out = systemtest::slurp(stem + ".out");
                std::remove((stem + ".out").c_str());
                std::remove((stem + ".err").c_str());
                ASSERT_TRUE(WIFEXITED(status));
                // Refused before any connection (the address is that of no service): exit 2.
                EXPECT_EQ(WEXITSTATUS(status), 2) << out << err;
                const std::string first = err.substr(0, err.find('\n'));
                EXPECT_EQ(first.rfind("bad argument: ", 0), 0u) << err;
                EXPECT_NE(first.find("\"" + b.printed + "\""), std::string::npos) << err;
                EXPECT_NE(first.find("(accepted: "), std::string::npos) << err;
            }
        }
    }
    // The commands of every kind of name: variables, fluids, watch, drugs, bookmarks, profiles,
    // simulators.
    for (const char* command : {"set", "ramp", "fluids", "watch", "drug", "drug-reset", "bookmark", "save-as",
                                "attach", "detach", "reset-var"})
        EXPECT_EQ(named.count(command), 1u) << command << " takes a name, but --help shows none";
    EXPECT_GE(places, 13u);
}

TEST(InstructorRefusalCauses, ARefusalSaysOnlyTheCauseTheToolKnowsAndEchoesValuesExactly) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 152, kStartup));
    instructor::InstructorClient client;
    int32_t id = 0;
    std::string running;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, client, base, kRestingAdult, kAnswer, &id, &running));
    auto opened = client.openFromProfile(kRestingAdult, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
    char openedText[16];
    std::snprintf(openedText, sizeof openedText, "0x%08X", static_cast<uint32_t>(*opened));
    // A patient started and paused.
    auto held = client.openFromProfile(kRestingAdult, kAnswer);
    ASSERT_TRUE(held && *held != instructor::NO_ID) << p.output();
    auto heldStarted = client.start(*held, kAnswer);
    ASSERT_TRUE(heldStarted && *heldStarted == 1) << p.output();
    client.subscribeEvents(*held);
    ASSERT_TRUE(client.pause(*held, true, kAnswer)) << p.output();
    char pausedText[16];
    std::snprintf(pausedText, sizeof pausedText, "0x%08X", static_cast<uint32_t>(*held));
    // A patient id of another core service (the next node) and that service as the tool names
    // it: its core-service id in decimal, then in four hex digits.
    const uint32_t otherNode = (static_cast<uint32_t>(id) & 0xFFFF0000u) + 0x00010000u;
    char foreignText[16], otherServiceText[24];
    std::snprintf(foreignText, sizeof foreignText, "0x%08X", otherNode | 1u);
    std::snprintf(otherServiceText, sizeof otherServiceText, "%u (0x%04X)", otherNode >> 16, otherNode >> 16);

    struct Case {
        std::string arguments;  // {P} a running patient, {O} one opened and not started, {Z} one
                                // paused, {F} another core service's patient ({N} that service
                                // named as the tool names it, {n} its core-service id in decimal)
        int code;
        std::string said;       // what the tool writes (standard output or error)
        std::vector<std::string> notSaid;  // causes the tool cannot know in this case
        std::string logged;     // a part of the core service's WARNING naming the true cause
        std::vector<std::string> moreLogged = {};  // further parts of the log to wait for
        std::vector<std::string> notLogged = {};   // never in the log: a second WARNING of one refusal
    };
    const std::vector<Case> cases = {
        {"drug {O} Adrenaline 1", 1, "was not given Adrenaline 1: it is opened, not started", {"dose", "knows"},
         "drug_patient (2/19): patient {O} is not started (opened, not running): start it before giving Adrenaline"},
        {"drug {P} Adrenaline 1000001", 1, "was not given Adrenaline 1000001: a dose is a number from 0 to 1e+06", {},
         ""},
        {"drug {P} NoSuchDrugAtAll 1", 1,
         "was not given NoSuchDrugAtAll 1; the core service's log alone says the cause", {"dose is", "dose must"}, ""},
        {"drug {P} Adrenaline 1.2345678", 0, "drug given: Adrenaline 1.2345678", {}, ""},
        {"set {P} CRANIECTOMY 0.5", 1,
         "did not take the set of CRANIECTOMY: the core service did not announce it; the core service's log alone "
         "says the cause, in a WARNING \"Refused ...\" naming CRANIECTOMY",
         {"range"}, "Refused value of CRANIECTOMY (instructor): 0.5"},
        {"set {P} HR_FACTOR 1.0000001", 0, "set HR_FACTOR 1.0000001", {}, ""},
        {"ramp {P} FIO2 50 86400000", 1, "did not take the ramp of FIO2: the core service did not announce it",
         {"range", "session"}, "a duration of 86400000 ms is outside what the patient still runs"},
        {"fluids {P} user_coli 100 86400000", 1,
         "did not take the fluids user_coli 100 over 86400000 ms: the core service took none of it",
         {"circulation", "session"}, "a duration of 86400000 ms is outside what the patient still runs"},
        {"fluids {P} user_cryi 1000001", 1,
         "did not take the fluids user_cryi 1000001 (a volume must be from 0 to 5000 ml per command)", {}, ""},
        {"speed {P} 0.05", 1, "kept its speed: speed 0.05 is outside the accepted range 0.1..50", {}, ""},
        // A paused patient's clock keeps its speed: refused at once (event 279, success 0) with that cause.
        {"speed {Z} 2", 1, "patient {Z} kept its speed", {},
         "speed_patient (2/4): Refused speed 2 for patient {Z}: the patient is paused (its clock is held): its speed "
         "is set while it runs; resume it first"},
        {"bookmark {P} PatientZero", 1,
         "was not bookmarked \"PatientZero\": it has a bookmark of that name already (0x", {}, ""},
        {"drug-list {P} 1 65541", 1, "was not loaded for {P}: a drug list id is a whole number from 0 to 65535", {},
         ""},
        // An id is said as the unsigned word it is, never as a negative number.
        {"drug-list {P} 1 4294901765", 1, "was not loaded for {P}", {},
         "load system drug patref (4/4): Refused drug list 4294901765 of patient type 1 for patient {P}"},
        {"change {P} CRANIECTOMY 0.5", 1, "did not take the change of CRANIECTOMY: the core service did not announce it",
         {"range"}, ""},
        {"override {P} CRANIECTOMY 0.5", 1,
         "did not take the override of CRANIECTOMY: the core service did not announce it", {"range"}, ""},
        {"rewind {P} 0x00007777", 1, "refused: rewind: patient {P} has no bookmark 0x00007777", {}, ""},
        // A patient opened and not started has no start to go back to and no bookmark: each refusal
        // is answered at once (reset and rewind by their event, success 0; the bookmark list by a
        // list of count -1) and its WARNING names who asked, the patient and the cause.
        {"reset {O}", 1, "patient {O} was not reset: it is not started (opened, not running); start it first", {},
         "reset_patient (2/24): Refused reset: it is not started (opened, not running): start it first; patient {O}"},
        {"bookmarks {O}", 1,
         "patient {O} has no bookmarks: it is not started (opened, not running); start it first", {},
         "bookmarklist_patient (2/26): Refused bookmark list: it is not started (opened, not running): start it first; "
         "patient {O}"},
        {"bookmark {O} early", 1,
         "patient {O} was not bookmarked \"early\": it is not started (opened, not running); start it first", {},
         "bookmark_patient (2/15): Refused bookmark: it is not started (opened, not running): start it first; "
         "patient {O}"},
        {"rewind {O} 0x00010001", 1, "patient {O} was not rewound to 0x00010001", {},
         "rewind_patient (2/16): Refused rewind to bookmark 0x00010001: it is not started (opened, not running): start "
         "it first; patient {O}"},
        // Only a patient's own core service resets it, sets its speed or rewinds it: refused at
        // once by the service (its answer's success 0), which says why and who asked.
        {"reset {F}", 1,
         "patient {F} was not reset: it is a patient of core service {N}, and only its own core service resets it",
         {}, "reset_patient (2/24): the patient belongs to core service {N}: only its own core service resets it"},
        {"speed {F} 2", 1,
         "patient {F} kept its speed: speed 2 was refused (event 279, success 0): it is a patient of core service {N}, "
         "and only its own core service sets its speed",
         {}, "speed_patient (2/4): the patient belongs to core service {N}: only its own core service sets its speed"},
        {"rewind {F} 0x00000001", 1,
         "patient {F} was not rewound to 0x00000001: it is a patient of core service {N}, and only its own core "
         "service rewinds it",
         {}, "rewind_patient (2/16): the patient belongs to core service {N}: only its own core service rewinds it"},
        // Paused or resumed by no one here: refused as a speed or a reset of the same id is.
        {"pause {F}", 1,
         "refused: patient {F} was not paused: it is a patient of core service {N}, and only its own core service "
         "pauses it",
         {}, ""},
        {"resume {F}", 1,
         "refused: patient {F} was not resumed: it is a patient of core service {N}, and only its own core service "
         "resumes it",
         {}, ""},
        {"resume 0x001F0000", 1,
         "refused: patient 0x001F0000 was not resumed: it is a patient of core service 31 (0x001F), and only its own "
         "core service resumes it",
         {}, ""},
        // An id whose upper half is no core-service id: said as start, save and log say it, and
        // a refused resume is logged as the resume it was.
        {"pause 0x00000005", 1,
         "refused: patient 0x00000005 was not paused: the core service has no patient 0x00000005, and no core service "
         "has: the id's upper half 0 (0x0000) is no core-service id (1 to 32767)",
         {"a patient of core service"},
         "pause_patient (2/5): the core service has no patient 0x00000005, and no core service has: the id's upper "
         "half 0 (0x0000) is no core-service id (1 to 32767)",
         {},
         {"belongs to core service 0 (0x0000)"}},
        {"resume 0xFFFF0001", 1,
         "refused: patient 0xFFFF0001 was not resumed: the core service has no patient 0xFFFF0001, and no core service "
         "has: the id's upper half 65535 (0xFFFF) is no core-service id (1 to 32767)",
         {"a patient of core service"},
         "pause_patient (2/5, resume): the core service has no patient 0xFFFF0001; the request was for patient "
         "0xFFFF0001"},
        {"pause 0xFFFF0001", 1,
         "refused: patient 0xFFFF0001 was not paused: the core service has no patient 0xFFFF0001, and no core service "
         "has: the id's upper half 65535 (0xFFFF) is no core-service id (1 to 32767)",
         {"a patient of core service"},
         "pause_patient (2/5): the core service has no patient 0xFFFF0001; the request was for patient 0xFFFF0001"},
        // Another core service's patient not mirrored here is bookmarked by no one here: said at
        // once, in the words of the other commands, without a request that no answer comes to
        // (the tool waited for the patient's data after it, which such a patient never sends).
        {"bookmark {F} elsewhere", 1,
         "refused: bookmark: the core service has no patient {F}; its id names core service {n} (0x", {}, "", {},
         {"bookmark_patient (2/15): the bookmark was not made (name taken, or the table full); the request was for "
          "patient {F}"}},
        // Its bookmark list is asked for and refused (count -1): the WARNING names its owner.
        {"bookmarks {F}", 1,
         "refused: bookmarks: the bookmark list was refused: the core service has no patient {F}; its id names core "
         "service {n} (0x",
         {},
         "bookmarklist_patient (2/26): the patient belongs to core service {N}: only its own core service lists its "
         "bookmarks",
         {},
         {"bookmarklist_patient (2/26): the bookmark list could not be read"}},
        {"pause {O}", 1, "was not paused: it is not started (opened, not running); start it first", {}, ""},
        {"resume {O}", 1, "was not resumed: it is not started (opened, not running); start it first", {}, ""},
        {"open 99999", 6, "no patient was opened from profile 99999: the core service has no such profile or refused it "
                          "whole", {}, "Refused profile 99999"},
        {"training-case 99999", 1, "status 3: no such case, or it names no patient profile", {}, ""},
        {"watch {P} NO_SUCH_VARIABLE", 3, "carries no variable named \"NO_SUCH_VARIABLE\"", {}, ""},
        {"drug-reset {P} NoSuchDrugAtAll", 1, "did not carry out resetdrug_patient", {}, ""},
        {"scenario-open {P} 99999", 1, "could not open scenario 99999 for patient {P}", {}, ""},
        // A detach from another core service's patient detaches nothing here: answered at once.
        {"detach 0x00000081 {F}", 1, "0x00000081 detach for patient {F} failed", {},
         "(1/16): the patient belongs to core service {N}: only its own core service detaches a simulator from it"},
        // No data session of the patient: one refusal with that cause, naming who asked.
        // ... and the cause in that one WARNING: no second one of the core service's own.
        {"scenario-open {F} 91", 1, "could not open scenario 91 for patient {F}", {},
         "Cannot open scenario: no data session of the patient could be opened. (requested by application 0x",
         {"(patient {F}, stored scenario 91: it is a patient of core service {N}, which is not reachable: it cannot be "
          "mirrored)"},
         {"Patient {F} not mirrored"}},
        // Started and saved by no one here: the id names which core service (or none) would.
        {"start {F}", 1,
         "refused: start: the core service has no patient {F}; its id names core service {n} (0x",
         {"not started"}, "start_patient (2/3): patient {F} is not a patient of this core service"},
        {"save {F}", 1, "refused: save: the core service has no patient {F}; its id names core service {n}",
         {"not saved"}, "save_patient (2/10): patient {F} is not a patient of this core service"},
        {"start 0x00000005", 1,
         "refused: start: the core service has no patient 0x00000005, and no core service has: the id's upper half 0 "
         "(0x0000) is no core-service id (1 to 32767)",
         {"not started"}, ""},
        {"save 0xFFFF0001", 1,
         "refused: save: the core service has no patient 0xFFFF0001, and no core service has: the id's upper half "
         "65535 (0xFFFF) is no core-service id",
         {"not saved"}, ""},
        {"watch 2147483648 HR", 1,
         "refused: watch: the core service has no patient 0x80000000, and no core service has: the id's upper half "
         "32768 (0x8000) is no core-service id (1 to 32767)",
         {"refused: the subscription"}, ""},
        {"scenario-read 0x00FF0000", 1, "refused: scenario-read: no such scenario 0x00FF0000", {}, ""},
        {"scenario-jump 0x00FF0000 1", 1, "refused: scenario-jump: no such scenario 0x00FF0000", {}, ""},
        {"scenario-close 0x00FF0000", 1, "refused: scenario-close: no such scenario 0x00FF0000", {}, ""},
    };
    // Every command of the tool's --help has its refusal here, or is one whose refusal says no cause
    // of its own (a list, the patient list's or the scenario engine's answer, tested elsewhere).
    const std::set<std::string> noCauseOfItsOwn = {
        "patients", "profiles", "simulators", "scenarios",  // lists: nothing to refuse
        "stop",  // InstructorUnknownPatient, ConcurrentStop
        "save-as", "variables", "reset-var", "events", "log",  // the patient list's answer
        "attach",  // no event 282: said as such
        "scenario-load", "scenario-start", "scenario-stop", "scenario-pause", "scenario-resume",  // the engine's answer
    };
    for (const HelpCommand& h : helpCommands()) {
        const bool rowed = std::any_of(cases.begin(), cases.end(), [&](const Case& c) {
            return c.arguments.rfind(h.name + " ", 0) == 0;
        });
        EXPECT_TRUE(rowed || noCauseOfItsOwn.count(h.name) != 0) << h.name << " has no refusal case here";
    }
    const auto filled = [&](const std::string& text) {
        return replaced(replaced(replaced(replaced(replaced(replaced(text, "{P}", running), "{O}", openedText), "{Z}",
                                                   pausedText),
                                          "{F}", foreignText),
                                 "{N}", otherServiceText),
                        "{n}", std::to_string(otherNode >> 16));
    };
    for (const Case& c : cases) {
        const std::string arguments = filled(c.arguments);
        SCOPED_TRACE(arguments);
        const systemtest::ToolRun r = systemtest::runTool(base, arguments, "refusal-causes");
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find(filled(c.said)), std::string::npos) << r.out << r.err;
        for (const std::string& guess : c.notSaid)
            EXPECT_EQ(r.err.find(guess), std::string::npos) << "a cause the tool cannot know: " << guess << "\n"
                                                            << r.err;
        if (!c.logged.empty()) {
            EXPECT_TRUE(p.waitForLine(filled(c.logged), kAnswer)) << p.output();
        }
        for (const std::string& part : c.moreLogged) EXPECT_TRUE(p.waitForLine(filled(part), kAnswer)) << p.output();
        for (const std::string& never : c.notLogged)
            EXPECT_EQ(p.output().find(filled(never)), std::string::npos) << p.output();
    }
    // A bookmark list longer than one reply message: refused at once as such (count -1), and the
    // WARNING names who asked, the list's size and the message's limit.
    for (int i = 0; i < 90; ++i) {
        char head[8];
        std::snprintf(head, sizeof head, "%03d", i);
        ASSERT_TRUE(client.bookmark(id, head + std::string(100, 'b'), kAnswer)) << i << p.output();
    }
    const systemtest::ToolRun listed = systemtest::runTool(base, "bookmarks " + running, "refusal-causes-long");
    EXPECT_EQ(listed.code, 1) << listed.out << listed.err;
    EXPECT_NE(listed.err.find("refused: bookmarks: the bookmark list of patient " + running + " was refused"),
              std::string::npos)
        << listed.out << listed.err;
    EXPECT_TRUE(p.waitForLine("bookmarklist_patient (2/26): the bookmark list of 91 bookmarks takes 11121 bytes, more "
                              "than one message holds (10004 bytes); patient " + running,
                              kAnswer))
        << p.output();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace instructor_refusal_causes_system_test
