// pellamar-instructor's command line and its ends, run as a process: every mistake is named
// before any connection (exit 2), an option given twice among them, ids are decimal or 0x and
// values decimal only, a signal ends any wait at once, `events` ends with its patient's stop
// whoever stopped it, an id of another core service says which core service it names, and a jump
// to a state the scenario has not is refused at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace instructor_command_line_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartup = std::chrono::seconds(180);
constexpr auto kAnswer = std::chrono::seconds(60);
// What the tool takes for a value that is a float: an exact 0, or a magnitude a float holds.
const std::string kFloatRange =
    "a finite decimal number a float holds: 0, or of magnitude from about 1.4e-45 (the smallest subnormal float) to "
    "about 3.4e38";

// The tool with `words` (no option added) against port `port` to its end.
systemtest::ToolRun runWords(const std::vector<std::string>& words) {
    std::string command = INSTRUCTOR_PROGRAM;
    for (const std::string& w : words) command += " '" + w + "'";
    const std::string stem = ::testing::TempDir() + "command-line-" + std::to_string(::getpid());
    systemtest::ToolRun r;
    const int status = std::system((command + " >" + stem + ".out 2>" + stem + ".err").c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = systemtest::slurp(stem + ".out");
    r.err = systemtest::slurp(stem + ".err");
    return r;
}

// A TCP port on 127.0.0.1 that nothing listens on: a tool that tried to connect would exit 4.
int32_t closedPort() {
    const int32_t base = pellamartest::freePortBase();
    EXPECT_NE(base, 0);
    return base + 57;
}

// The tool as a background process: its pid and its output files.
struct Background {
    pid_t pid = -1;
    std::string out, err;
    int status = -1;
    bool wait(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int s = 0;
            if (::waitpid(pid, &s, WNOHANG) == pid) {
                status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    ~Background() {
        if (pid > 0 && status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void startTool(Background* b, const std::vector<std::string>& words, const std::string& tag) {
    b->out = ::testing::TempDir() + "command-line-" + tag + "-" + std::to_string(::getpid()) + ".out";
    b->err = b->out + ".err";
    std::vector<std::string> args{INSTRUCTOR_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    b->pid = ::fork();
    if (b->pid == 0) {
        const int o = ::open(b->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(b->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

// The lines of --help that give commands taking words: two spaces, the commands' names joined by
// '|', then their places ("<patient>", "[--count N]") and the description. The usage line's
// "<command> [arguments]" names none. A group's later names ("scenario-open|start") carry the
// group's prefix.
struct HelpLine {
    std::string line;                // the whole line
    std::string rest;                // what follows the names
    std::vector<std::string> names;  // each command, whole
};
std::vector<HelpLine> commandLines(const std::string& help) {
    std::vector<HelpLine> found;
    std::istringstream lines(help);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("  ", 0) != 0 || l.find('<') == std::string::npos) continue;
        std::istringstream w(l);
        std::string names;
        w >> names;
        HelpLine h{l, {}, {}};
        std::getline(w, h.rest);
        std::istringstream split(names);
        for (std::string name; std::getline(split, name, '|');) {
            if (name.empty() || name[0] == '<') continue;
            if (name.rfind("scenario-", 0) != 0 && names.rfind("scenario-", 0) == 0) name = "scenario-" + name;
            h.names.push_back(name);
        }
        if (!h.names.empty()) found.push_back(h);
    }
    return found;
}

TEST(InstructorCommandLine, EveryMistakeIsNamedBeforeAnyConnectionWithExitTwo) {
    const std::string port = std::to_string(closedPort());
    const std::string longName(200, 'b');
    struct Case {
        std::vector<std::string> words;
        std::string named;  // the word at fault, as the tool must print it
    };
    const std::vector<Case> cases = {
        {{"strat", "0x00010000"}, "\"strat\""},
        {{"start"}, "start needs <patient>"},
        {{"--portbase=35000", "patients"}, "\"--portbase=35000\""},
        {{"--host", "localhost", "patients"}, "\"localhost\""},
        {{"--hots", "127.0.0.1", "patients"}, "\"--hots\""},
        {{"drug", "0x00010000", "Adrenaline", "1", "010017"}, "\"010017\""},
        {{"drug", "0x00010000", "Adrenaline", "1mg"}, "\"1mg\""},
        {{"set", "0x00010000", "HR_FACTOR", "nan"}, "\"nan\""},
        {{"bookmark", "0x00010000", longName}, "\"" + longName + "\""},
        {{"start", "0x1g"}, "\"0x1g\""},
        {{"start", "0x00010000", "extra"}, "\"extra\""},
        {{"events", "0x00010000", "--count", "0"}, "\"0\""},
        {{"attach", "0x00000001", "0x00010000"}, "pellamar-instructor simulators"},
        {{"--timeout", "08x", "patients"}, "\"08x\""},
        // The port bases Pellamar takes: its highest port, base + 80, must be a port.
        {{"--portbase", "0", "patients"}, "--portbase \"0\" (accepted: a decimal whole number from 1 to 65455)"},
        {{"--portbase", "65456", "patients"}, "--portbase \"65456\" (accepted: a decimal whole number from 1 to 65455)"},
        // An id has no sign: -1 is a mistake, not 0xFFFFFFFF.
        {{"start", "-1"}, "\"-1\""},
        {{"rewind", "0x00010000", "-2"}, "\"-2\""},
        // A drug's name holds 31 bytes on the wire: a longer one would be another drug's.
        {{"drug", "0x00010000", std::string(32, 'A'), "1"}, "\"" + std::string(32, 'A') + "\""},
        {{"drug", "0x00010000", "", "1"}, "the drug's name"},
        // A place of two words is named whole.
        {{"drug-list", "all", "1"}, "drug-list needs <list id> ("},
        {{"scenario-jump", "0x00010100"}, "scenario-jump needs <state id> ("},
        // The word too many is named, not the option the command takes.
        {{"events", "0x00010000", "--count", "5", "extra"}, "events does not take \"extra\" (accepted: events"},
        // A mistake in an option after the command ends with that command's usage line.
        {{"watch", "0x00010000", "HR", "--period-ms", "0x10"}, "\nusage: pellamar-instructor [options] watch <patient>"},
        {{"log", "0x00010000", "--count", "1", "--count", "2"}, "\nusage: pellamar-instructor [options] log <patient>"},
        // A word with control bytes is echoed with them written \xNN, on its one line.
        {{"strat\x1B[2J"}, "unknown command \"strat\\x1B[2J\""},
        {{"start", "\x1B]0;x\x07"}, "<patient> \"\\x1B]0;x\\x07\" (accepted"},
        {{"start", "0x00010000", "\nextra"}, "start does not take \"\\x0Aextra\" (accepted"},
        {{"set", "0x00010000", "HR_FACTOR", "1\r"}, "the value of HR_FACTOR \"1\\x0D\" (accepted"},
        {{"--portbase", "\x1B[31m", "patients"}, "--portbase \"\\x1B[31m\" (accepted"},
        {{"--x\x1B[1m", "patients"}, "the option \"--x\\x1B[1m\" (accepted"},
        // A variable named twice in one request: both values would be sent, one kept.
        {{"set", "0x00010000", "HR_FACTOR", "1.2", "HR_FACTOR", "1.3"},
         "bad argument: the variable HR_FACTOR is given twice; give each variable once"},
        {{"change", "0x00010000", "HR_FACTOR", "1", "FIO2", "30", "HR_FACTOR", "1"}, "the variable HR_FACTOR is given twice"},
        {{"override", "0x00010000", "HR", "60", "HR", "60"}, "the variable HR is given twice"},
        {{"reset-var", "0x00010000", "HR", "HR_FACTOR", "HR"}, "the variable HR is given twice"},
        // A number no float holds, too large or too small (which a float would hold as 0): the
        // same words at both ends, which say what a float holds.
        {{"set", "0x00010000", "HR_FACTOR", "1e300"}, "the value of HR_FACTOR \"1e300\" (accepted: " + kFloatRange + ")"},
        {{"set", "0x00010000", "HR_FACTOR", "1e-300"}, "the value of HR_FACTOR \"1e-300\" (accepted: " + kFloatRange + ")"},
        {{"set", "0x00010000", "FIO2", "-1e-46"}, "the value of FIO2 \"-1e-46\" (accepted: " + kFloatRange + ")"},
        {{"drug", "0x00010000", "Adrenaline", "1e-300"}, "the dose \"1e-300\" (accepted: " + kFloatRange + ", no unit)"},
        {{"fluids", "0x00010000", "user_cryi", "0.0000000000000000000000000000000000000000000000001"},
         "the fluids' volume \"0.0000000000000000000000000000000000000000000000001\" (accepted: " + kFloatRange +
             ", of ml)"},
        {{"ramp", "0x00010000", "FIO2", "1e-50", "1000"}, "the ramp's value \"1e-50\" (accepted: " + kFloatRange + ")"},
        {{"speed", "0x00010000", "1e-300"}, "the speed factor \"1e-300\" (accepted: " + kFloatRange + ")"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"--port", port, "--timeout", "5"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::string line;
        for (const std::string& w : c.words) line += w.substr(0, 40) + " ";
        SCOPED_TRACE(line);
        const systemtest::ToolRun r = runWords(words);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: pellamar-instructor"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot connect"), std::string::npos) << "it connected first\n" << r.err;
        // No word drives the terminal or breaks a line: no control byte but the lines' ends.
        EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x20 && ch != '\n'; }),
                  0)
            << r.err;
    }
    // Every command of --help that takes words, given none of them, names what it misses.
    const systemtest::ToolRun help = runWords({"--help"});
    ASSERT_EQ(help.code, 0);
    size_t commands = 0;
    for (const HelpLine& h : commandLines(help.out)) {
        const std::string& l = h.line;
        for (const std::string& name : h.names) {
            SCOPED_TRACE(name);
            ++commands;
            const systemtest::ToolRun r = runWords({"--port", port, name});
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find("missing argument: " + name + " needs <"), std::string::npos) << r.err;
            // The place it names whole ("<patient type>", not "<patient").
            const size_t place = r.err.find(" needs <");
            if (place != std::string::npos) {
                const std::string named = r.err.substr(place + 7, r.err.find(" (accepted", place) - place - 7);
                EXPECT_NE(l.find(named), std::string::npos) << named << " is no place of: " << l;
                EXPECT_EQ(named.back(), '>') << named;
            }
        }
    }
    EXPECT_GE(commands, 30u) << help.out;
    // Every list command (the help's "lists" line), given a word, names it and says it takes none.
    const size_t lists = help.out.find("lists\n  ");
    ASSERT_NE(lists, std::string::npos) << help.out;
    std::istringstream listLine(help.out.substr(lists + 8, help.out.find('\n', lists + 8) - lists - 8));
    size_t listCommands = 0;
    for (std::string name; listLine >> name;) {
        if (name == "|") continue;
        SCOPED_TRACE(name);
        ++listCommands;
        const systemtest::ToolRun r = runWords({"--port", port, name, "extra"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(name + " does not take \"extra\" (accepted: " + name + " alone"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(listCommands, 4u) << help.out;
    // What a float holds is taken, its smallest ends included: a subnormal float, an exact 0 in
    // any of its forms, and distinct variables in one request (the tool goes on to connect).
    const std::vector<std::vector<std::string>> accepted = {
        {"set", "0x00010000", "HR_FACTOR", "1e-40"},  {"set", "0x00010000", "FIO2", "1.4e-45"},
        {"drug", "0x00010000", "Adrenaline", "0"},    {"drug", "0x00010000", "Adrenaline", "0.000"},
        {"fluids", "0x00010000", "user_cryi", "-0"},  {"set", "0x00010000", "FIO2", "0e-400"},
        {"set", "0x00010000", "HR_FACTOR", "3.4e38"}, {"set", "0x00010000", "HR_FACTOR", "1", "FIO2", "21"},
        {"reset-var", "0x00010000", "HR", "HR_FACTOR"},
    };
    for (const std::vector<std::string>& a : accepted) {
        std::vector<std::string> words{"--port", port, "--timeout", "5"};
        words.insert(words.end(), a.begin(), a.end());
        std::string line;
        for (const std::string& w : a) line += w + " ";
        SCOPED_TRACE(line);
        const systemtest::ToolRun r = runWords(words);
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    }
    // Numbers with a leading zero are decimal: --portbase 035200 is 35200 (its UI port 35257).
    const systemtest::ToolRun octal = runWords({"--portbase", "035200", "--timeout", "2", "patients"});
    EXPECT_NE(octal.err.find(":35257"), std::string::npos) << octal.err;
    // The highest base Pellamar takes is taken (its UI port 65512).
    const systemtest::ToolRun highest = runWords({"--portbase", "65455", "--timeout", "2", "patients"});
    EXPECT_NE(highest.err.find(":65512"), std::string::npos) << highest.err;
}

// Every place of every command --help lists, and every option of its usage line, is either an id
// or code (it names something: decimal or 0x hexadecimal) or a value (an amount: decimal only, a
// float where it is a float). Each place is given "0x10" with every other place filled as it
// accepts: a value's is named as the mistake before any connection (exit 2), an id's is taken
// (the tool goes on to connect: exit 4 against a closed port). A place the table does not know
// fails the test until it is classed here.
TEST(InstructorCommandLine, EveryValueIsDecimalOnlyAndEveryIdTakesHex) {
    const std::string port = std::to_string(closedPort());
    const std::string file = ::testing::TempDir() + "command-line-values-" + std::to_string(::getpid());
    {
        std::ofstream f(file);
        f << "a scenario form";
    }
    enum Kind { Id, Value, Other };
    struct Place {
        const char* place;  // as --help writes it
        Kind kind;
        std::string filler;  // a word the place accepts
    };
    const std::vector<Place> places = {
        {"<patient>", Id, "0x00010000"}, {"<patient|all>", Id, "0x00010000"}, {"<profile>", Id, "6"},
        {"<bookmark>", Id, "1"}, {"<case>", Id, "1"}, {"[user]", Id, "1"}, {"<patient type>", Id, "1"},
        {"<list id>", Id, "1"}, {"<scenario>", Id, "91"}, {"<ref>", Id, "0x00010100"}, {"<state id>", Id, "1"},
        {"<simulator-ref>", Id, "1"}, {"[route]", Id, "1"}, {"[--classes C[,C...]]", Id, "1"},
        {"<factor>", Value, "2"}, {"<value>", Value, "1.5"}, {"<ms>", Value, "10"}, {"[ms]", Value, "10"},
        {"<volume>", Value, "100"}, {"<dose>", Value, "0.5"}, {"[flags]", Value, "1"},
        {"[--period-ms 120]", Value, "120"}, {"[--count N]", Value, "1"},
        {"<name>", Other, "x"}, {"[name]", Other, "x"}, {"<VAR>", Other, "HR_FACTOR"}, {"<VAR[,VAR...]>", Other, "HR"},
        {"<FLUID>", Other, "user_cryi"}, {"<file>", Other, file},
        // A repetition of the places before it.
        {"[<VAR> <value>...]", Other, ""}, {"[<VAR>...]", Other, ""},
    };
    auto placeOf = [&places](const std::string& text) -> const Place* {
        for (const Place& p : places)
            if (text == p.place) return &p;
        return nullptr;
    };
    // A place's words: an option's name and its value, or the one word.
    auto wordsOf = [](const std::string& place, const std::string& word) {
        if (place.rfind("[--", 0) == 0) return std::vector<std::string>{place.substr(1, place.find(' ') - 1), word};
        return std::vector<std::string>{word};
    };
    auto lineOf = [](const std::vector<std::string>& words) {
        std::string line;
        for (const std::string& w : words) line += w + " ";
        return line;
    };
    // A hexadecimal word for each: a whole number (16, 26) and a float's hexadecimal form (16).
    const std::vector<std::string> hexWords = {"0x10", "0X1a", "0x1p4"};
    size_t values = 0, ids = 0;
    auto check = [&](const std::vector<std::string>& words, Kind kind, const std::string& hex) {
        std::vector<std::string> all{"--port", port, "--timeout", "5"};
        all.insert(all.end(), words.begin(), words.end());
        SCOPED_TRACE(lineOf(all));
        const systemtest::ToolRun r = runWords(all);
        if (kind == Value) {
            ++values;
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find("bad argument: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("\"" + hex + "\" (accepted: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("decimal"), std::string::npos) << "the accepted form does not say decimal\n" << r.err;
        } else {
            ++ids;
            EXPECT_EQ(r.code, 4) << r.err;
            EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
        }
    };

    const systemtest::ToolRun help = runWords({"--help"});
    ASSERT_EQ(help.code, 0);
    size_t commands = 0;
    for (const HelpLine& h : commandLines(help.out)) {
        const std::string& l = h.line;
        const std::string& rest = h.rest;
        // The places in the help's order, each whole: "<patient type>", "[--count N]".
        std::vector<std::string> form;
        std::string token;
        int depth = 0;
        for (size_t i = 0; i <= rest.size(); ++i) {
            const char c = i < rest.size() ? rest[i] : ' ';
            if (c == ' ' && depth == 0) {
                if (!token.empty() && token[0] != '<' && token[0] != '[') break;  // the description
                if (!token.empty()) form.push_back(token);
                token.clear();
                continue;
            }
            depth += c == '<' || c == '[' ? 1 : c == '>' || c == ']' ? -1 : 0;
            token += c;
        }
        ASSERT_FALSE(form.empty()) << l;
        std::vector<const Place*> known;
        for (const std::string& f : form) {
            known.push_back(placeOf(f));
            ASSERT_NE(known.back(), nullptr) << "a place the table does not class: " << f << "\n" << l;
        }
        for (const std::string& name : h.names) {
            ++commands;
            // The command with each place as `word` at `at` and its filler elsewhere.
            auto line = [&](size_t at, const std::string& word) {
                std::vector<std::string> words{name};
                for (size_t i = 0; i < form.size(); ++i) {
                    if (known[i]->filler.empty()) continue;
                    for (const std::string& x : wordsOf(form[i], i == at ? word : known[i]->filler)) words.push_back(x);
                }
                return words;
            };
            // Every place filled as it accepts: the line is taken (the fillers are right).
            check(line(form.size(), ""), Id, "");
            for (size_t i = 0; i < form.size(); ++i) {
                if (known[i]->kind == Other || known[i]->filler.empty()) continue;
                for (const std::string& hex : hexWords) {
                    // A float's hexadecimal form is no whole number: no id's word.
                    if (known[i]->kind == Id && hex == "0x1p4") continue;
                    check(line(i, hex), known[i]->kind, hex);
                }
            }
        }
    }
    EXPECT_GE(commands, 35u) << help.out;
    // The options of the usage line that take a value (all but --host's address).
    const std::string usage = help.out.substr(0, help.out.find("\nlists"));
    const std::regex option("(--[a-z-]+) [A-Z]\\b");
    size_t options = 0;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
        const std::string o = (*it)[1];
        if (o == "--host") continue;
        ++options;
        for (const std::string& hex : hexWords) check({o, hex, "patients"}, Value, hex);
    }
    EXPECT_EQ(options, 4u) << usage;  // --port, --portbase, --timeout, --period-ms
    EXPECT_GE(values, 3u * (14u + 4u)) << "fewer value places than --help shows";
    EXPECT_GE(ids, 30u);
}

// Every option of the usage line and every option a command of --help takes after its words is
// given at most once: given twice (both before the command, or one on either side of it) it is
// named before any connection (exit 2) whatever the two values; the port's two spellings given
// together are named alike. Given once, each is taken (the tool goes on to connect: exit 4
// against a closed port), so the refusal is the repetition's. An option the table has no value
// for fails the test until it is given one here.
TEST(InstructorCommandLine, AnOptionGivenTwiceOrBothSpellingsOfThePortAreRefused) {
    const int32_t closed = closedPort();
    const std::string port = std::to_string(closed);
    const std::map<std::string, std::vector<std::string>> values = {
        {"--host", {"127.0.0.1", "127.0.0.2"}}, {"--port", {port, port}},
        {"--portbase", {std::to_string(closed - 57), std::to_string(closed - 57)}},
        {"--timeout", {"5", "9"}}, {"--csv", {}}, {"--period-ms", {"120", "200"}},
        {"--count", {"1", "2"}}, {"--classes", {"1", "2,3"}},
    };
    const systemtest::ToolRun help = runWords({"--help"});
    ASSERT_EQ(help.code, 0);
    // The usage line's options, and its groups of spellings of one setting ("[--port P | --portbase B]").
    const std::string usage = help.out.substr(0, help.out.find("\nlists"));
    std::vector<std::string> global;
    std::vector<std::vector<std::string>> spellings;
    const std::regex group("\\[([^\\]]*)\\]");
    const std::regex optionName("--[a-z-]+");
    for (auto g = std::sregex_iterator(usage.begin(), usage.end(), group); g != std::sregex_iterator(); ++g) {
        const std::string inside = (*g)[1];
        std::vector<std::string> names;
        for (auto o = std::sregex_iterator(inside.begin(), inside.end(), optionName); o != std::sregex_iterator(); ++o)
            names.push_back(o->str());
        global.insert(global.end(), names.begin(), names.end());
        if (names.size() > 1) spellings.push_back(names);
    }
    EXPECT_EQ(global.size(), 6u) << usage;  // --host, --port, --portbase, --timeout, --csv, --period-ms
    ASSERT_EQ(spellings.size(), 1u) << usage;

    auto once = [&values](const std::string& option) {
        std::vector<std::string> words{option};
        const auto v = values.find(option);
        if (v != values.end() && !v->second.empty()) words.push_back(v->second[0]);
        return words;
    };
    auto second = [&values](const std::string& option) {
        std::vector<std::string> words{option};
        const auto v = values.find(option);
        if (v != values.end() && !v->second.empty()) words.push_back(v->second[1]);
        return words;
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto lineOf = [](const std::vector<std::string>& words) {
        std::string line;
        for (const std::string& w : words) line += w + " ";
        return line;
    };
    auto refused = [&](const std::vector<std::string>& words, const std::string& said) {
        SCOPED_TRACE(lineOf(words));
        const systemtest::ToolRun r = runWords(words);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("bad argument: " + said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: pellamar-instructor"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot connect"), std::string::npos) << "it connected first\n" << r.err;
    };
    auto taken = [&](const std::vector<std::string>& words) {
        SCOPED_TRACE(lineOf(words));
        const systemtest::ToolRun r = runWords(words);
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    };
    auto isPort = [](const std::string& o) { return o == "--port" || o == "--portbase"; };

    size_t options = 0;
    for (const std::string& o : global) {
        ASSERT_EQ(values.count(o), 1u) << "an option of the usage line the table has no value for: " << o;
        ++options;
        // Every line goes to the closed port, by the option itself where it is the port's.
        const std::vector<std::string> to = isPort(o) ? std::vector<std::string>{} : std::vector<std::string>{"--port", port};
        taken(join(join(to, once(o)), {"patients"}));
        const std::string said = o + " is given twice; give each option once";
        refused(join(join(join(to, once(o)), second(o)), {"patients"}), said);
        refused(join(join(join(to, once(o)), {"patients"}), second(o)), said);
    }
    // The commands of --help that take an option after their words, with those words filled.
    size_t commandOptions = 0;
    for (const HelpLine& h : commandLines(help.out)) {
        std::vector<std::string> own;
        for (auto o = std::sregex_iterator(h.rest.begin(), h.rest.end(), optionName); o != std::sregex_iterator(); ++o)
            own.push_back(o->str());
        if (own.empty()) continue;
        std::vector<std::string> words;
        std::istringstream places(h.rest);
        for (std::string w; places >> w && w[0] == '<';)
            words.push_back(w == "<patient>" ? "0x00010000" : w == "<VAR[,VAR...]>" ? "HR" : "?" + w);
        for (const std::string& w : words) ASSERT_NE(w[0], '?') << "a place the test cannot fill: " << w << "\n" << h.line;
        for (const std::string& name : h.names) {
            const std::vector<std::string> command = join({"--port", port, name}, words);
            for (const std::string& o : own) {
                ASSERT_EQ(values.count(o), 1u) << "an option of " << name << " the table has no value for: " << o;
                ++commandOptions;
                taken(join(command, once(o)));
                refused(join(join(command, once(o)), second(o)), o + " is given twice; give each option once");
            }
        }
    }
    EXPECT_GE(commandOptions, 5u) << help.out;  // watch's --period-ms and --count, events' --count, log's two
    // The port's spellings together, in either order.
    for (const std::vector<std::string>& pair : spellings) {
        ASSERT_EQ(pair.size(), 2u);
        for (const auto& [first, then] : {std::pair{pair[0], pair[1]}, std::pair{pair[1], pair[0]}}) {
            refused(join(join(once(first), once(then)), {"patients"}),
                    first + " and " + then + " are both given (both set the port: --portbase B is port B + 57); give "
                                             "one of them");
        }
    }
    EXPECT_EQ(options, global.size());
}

// A listener that takes the connection and never answers: the tool waits for its session.
class MuteListener {
public:
    MuteListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~MuteListener() {
        for (int c : accepted_) ::close(c);
        ::close(fd_);
    }
    int32_t port() const { return port_; }
    // True once a client connected and sent its first bytes (its session request).
    bool waitForRequest(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int c = -1;
        while (c < 0 && Clock::now() < deadline) c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        accepted_.push_back(c);
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b[64];
        while (Clock::now() < deadline)
            if (::recv(c, b, sizeof b, 0) > 0) return true;
        return false;
    }

private:
    int fd_ = -1;
    int32_t port_ = 0;
    std::vector<int> accepted_;
};

TEST(InstructorCommandLine, CtrlCAndSigtermEndACommandWaitingItsTimeOutAtOnce) {
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        MuteListener mute;
        Background tool;
        startTool(&tool, {"--port", std::to_string(mute.port()), "--timeout", "3600", "pause", "0x00012345"}, "mute");
        ASSERT_TRUE(mute.waitForRequest(std::chrono::seconds(30)));
        ASSERT_EQ(::kill(tool.pid, signal), 0);
        // Far below its time-out of an hour: the tool ends on the signal, not on the time-out.
        ASSERT_TRUE(tool.wait(std::chrono::seconds(30))) << "the tool still waits after the signal";
        EXPECT_EQ(tool.status, code) << systemtest::slurp(tool.err);
    }
}

std::string hexId(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(id));
    return b;
}

// The time-out the tool waits for an answer when none is given is the one --help and the docs
// state: a service that takes the connection and never answers is given up after it, said with
// its seconds (exit 4).
TEST(InstructorCommandLine, TheDefaultTimeOutIsTheOneTheHelpAndTheDocsState) {
    const systemtest::ToolRun help = runWords({"--help"});
    ASSERT_EQ(help.code, 0);
    std::smatch stated;
    ASSERT_TRUE(std::regex_search(help.out, stated, std::regex("--timeout S, [^(]*\\(default ([0-9]+)\\)")))
        << help.out;
    const std::string seconds = stated[1];
    const std::string docs = systemtest::slurp(std::string(PELLAMAR_SOURCE_DIR) + "/docs/instructor-tool.md");
    std::string flat;  // the docs' lines joined, as a sentence may break anywhere
    for (char c : docs) flat += c == '\n' ? ' ' : c;
    EXPECT_NE(flat.find("waits at most " + seconds + " s for each answer (`--timeout`"), std::string::npos)
        << "the docs do not state the default time-out of " << seconds << " s";

    MuteListener mute;
    Background tool;
    startTool(&tool, {"--port", std::to_string(mute.port()), "patients"}, "default-timeout");
    ASSERT_TRUE(mute.waitForRequest(std::chrono::seconds(60)));
    // Its own time-out ends it; the bound only keeps a broken tool from holding the test.
    ASSERT_TRUE(tool.wait(std::chrono::seconds(std::stoi(seconds) + 300))) << "the tool still waits";
    EXPECT_EQ(tool.status, 4) << systemtest::slurp(tool.err);
    EXPECT_NE(systemtest::slurp(tool.err).find("no answer to the session request within " + seconds + " s"),
              std::string::npos)
        << systemtest::slurp(tool.err);
}

// One running service for both: events ends with 5 on another instructor's stop; every command on
// a patient the service does not have is refused at once.
TEST(InstructorCommandLine, EventsEndsWithFiveOnAStopAndACommandOnNoPatientIsRefusedAtOnce) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 91, kStartup));
    instructor::InstructorClient client;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, client, base, 6, kAnswer, &id, &idText));

    Background events;
    startTool(&events, {"--portbase", std::to_string(base), "events", idText}, "events");
    // The header comes once the events are subscribed.
    const auto deadline = Clock::now() + kAnswer;
    while (systemtest::slurp(events.out).find("source,code,subject,name") == std::string::npos &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(systemtest::slurp(events.out).find("source,code,subject,name"), std::string::npos)
        << systemtest::slurp(events.err);
    // Another instructor's stop (this test's own session).
    client.subscribeEvents(id);
    ASSERT_TRUE(client.stop(id, kAnswer)) << p.output();
    ASSERT_TRUE(events.wait(kAnswer)) << "events still waits after the stop\n" << systemtest::slurp(events.out);
    EXPECT_EQ(events.status, 5) << systemtest::slurp(events.err);
    EXPECT_NE(systemtest::slurp(events.out).find("app,276," + idText + ",stopped"), std::string::npos)
        << systemtest::slurp(events.out);
    EXPECT_NE(systemtest::slurp(events.err).find("patient " + idText + " stopped"), std::string::npos);

    // Every command of --help on a patient, given a patient id of this core service's own (its
    // node, the upper half of its patients' ids) that it does not have, is refused at once, far
    // below its time-out: "has no patient <id>", exit 1, never 0.
    const std::string nobody = hexId((id & static_cast<int32_t>(0xFFFF0000u)) | 0xFFF0);
    const std::string form = ::testing::TempDir() + "command-line-form-" + std::to_string(::getpid());
    {
        std::ofstream f(form);
        f << "a scenario form";
    }
    const systemtest::ToolRun help = runWords({"--help"});
    std::istringstream lines(help.out);
    size_t onPatient = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("  ", 0) != 0 || l.find("<patient") == std::string::npos) continue;
        std::istringstream w(l);
        std::string names;
        w >> names;
        // The words a command needs, in the help's order: each place filled with a value it takes.
        std::vector<std::string> words;
        int depth = 0;
        for (std::string t; w >> t;) {
            // A place of two words ("<patient type>") is one word of the command.
            for (std::string more; t[0] == '<' && t.find('>') == std::string::npos && w >> more;) t += " " + more;
            const bool optional = depth > 0 || t[0] == '[';
            for (char c : t) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
            if (optional) continue;
            if (t[0] != '<') break;
            words.push_back(t == "<patient>" || t == "<patient|all>" ? nobody
                            : t == "<VAR>" || t == "<VAR[,VAR...]>" ? "HR"
                            : t == "<FLUID>"                       ? "user_cryi"
                            : t == "<name>"                        ? "x"
                            : t == "<scenario>"                    ? "91"
                            : t == "<file>"                        ? form
                                                                   : "1");
        }
        std::istringstream split(names);
        for (std::string name; std::getline(split, name, '|');) {
            if (name.empty() || name[0] == '<') continue;
            if (name.rfind("scenario-", 0) != 0 && names.rfind("scenario-", 0) == 0) name = "scenario-" + name;
            std::vector<std::string> all{"--portbase", std::to_string(base), "--timeout", "120", name};
            all.insert(all.end(), words.begin(), words.end());
            std::string line;
            for (const std::string& a : all) line += a + " ";
            SCOPED_TRACE(line);
            ++onPatient;
            const auto begun = Clock::now();
            const systemtest::ToolRun r = runWords(all);
            EXPECT_LT(Clock::now() - begun, kAnswer) << "it waited for its time-out";
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            // A stop says so in its own words (a stop another instructor's beat is refused alike).
            const std::string said = name == "stop" ? "refused: stop_patient: patient " + nobody + " was already stopped"
                                                    : "refused: " + name + ": the core service has no patient " + nobody;
            EXPECT_NE(r.err.find(said), std::string::npos) << r.out << r.err;
        }
    }
    EXPECT_GE(onPatient, 25u) << help.out;

    // A leading zero is decimal: start 010017 names patient 10017 (0x00002721), not 0x0000100F.
    const systemtest::ToolRun start = systemtest::runTool(base, "--timeout 5 start 010017", "command-line-start");
    EXPECT_EQ(start.code, 1) << start.err;
    EXPECT_NE((start.out + start.err).find("0x00002721"), std::string::npos) << start.out << start.err;

    // events and log of an id another core service's would be: its upper half names the owner.
    // One that can name no core service (0, or above 32767) is said to be no core service's
    // patient, never one to follow "at core service 0"; one that names a core-service id that
    // is not this one is said to be that id's, whether or not such a core service runs (none
    // does here), and this one is named beside it.
    const unsigned self = static_cast<uint32_t>(id) >> 16;
    const unsigned absent = self == 0x7FFF ? 0x7FFE : 0x7FFF;  // a core-service id no service here has
    struct Foreign {
        uint32_t id;
        bool possible;  // its upper half is a core-service id
    };
    const std::vector<Foreign> foreign = {
        {0x00000005u, false}, {0x8000FFF0u, false}, {0xFFFF0001u, false}, {(absent << 16) | 0x0001u, true},
        {((self == 2 ? 3u : 2u) << 16) | 0x0001u, true},
    };
    for (const Foreign& f : foreign) {
        const unsigned owner = f.id >> 16;
        char ownerText[32];
        std::snprintf(ownerText, sizeof ownerText, "%u (0x%04X)", owner, owner);
        const std::string idWord = hexId(static_cast<int32_t>(f.id));
        for (const std::string command : {"events", "log"}) {
            const std::vector<std::string> words{"--portbase", std::to_string(base), "--timeout", "120", command, idWord};
            SCOPED_TRACE(command + " " + idWord);
            const auto begun = Clock::now();
            const systemtest::ToolRun r = runWords(words);
            EXPECT_LT(Clock::now() - begun, kAnswer) << "it waited for its time-out";
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            const std::string head = "refused: " + (command == "log" ? std::string("log: ") : std::string()) +
                                     "the core service has no patient " + idWord;
            if (f.possible) {
                EXPECT_NE(r.err.find(head + "; its id names core service " + ownerText + ", not this one (" +
                                     std::to_string(self) + "): follow it at core service " + std::to_string(owner) +
                                     ", if one runs with that id\n"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_NE(r.err.find(head + ", and no core service has: the id's upper half " + ownerText +
                                     " is no core-service id (1 to 32767)\n"),
                          std::string::npos)
                    << r.err;
                EXPECT_EQ(r.err.find("follow it"), std::string::npos) << r.err;
            }
        }
    }

    // What a careless hand types, answered with the right code and a true line: a profile id read
    // whole is named as typed; a scenario command on a scenario the engine does not list says so;
    // a command for another core service's patient names that core service to give it to.
    char owner[16];
    std::snprintf(owner, sizeof owner, "%u (0x%04X)", absent, absent);
    const std::string other = hexId(static_cast<int32_t>((absent << 16) | 0x0001u));
    struct Careless {
        std::vector<std::string> words;
        int code;
        std::string said;
    };
    std::vector<Careless> careless = {
        {{"open", "4294967295"}, 6, "refused: no patient was opened from profile 4294967295: "},
        {{"drug", other, "Adrenaline", "1"}, 1,
         "refused: drug: the core service has no patient " + other + "; its id names core service " + owner +
             ", not this one (" + std::to_string(self) + "): give the command to core service " +
             std::to_string(absent) + ", if one runs with that id\n"},
    };
    for (const char* command : {"scenario-start", "scenario-stop", "scenario-pause", "scenario-resume", "scenario-close"}) {
        careless.push_back({{command, "0x12345678"}, 1,
                            std::string("refused: ") + command +
                                ": no such scenario 0x12345678 (not open in the scenario engine)\n"});
    }
    for (const Careless& c : careless) {
        std::vector<std::string> words{"--portbase", std::to_string(base), "--timeout", "120"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::string line;
        for (const std::string& w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        const systemtest::ToolRun r = runWords(words);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.out << r.err;
    }
}

// A jump has no reply and the engine refuses a state its scenario has not only in its log: the
// tool asks the scenario's states first and refuses every id that is none of them at once (exit
// 1, the state named), far below its time-out; a state of the scenario is jumped to as before.
TEST(InstructorCommandLine, AJumpToAStateTheScenarioHasNotIsRefusedAtOnceNamingIt) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 91, kStartup));
    instructor::InstructorClient client;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, client, base, 6, kAnswer, &id, &idText));
    auto opened = client.scenarioOpen(id, 90, 0x64, kAnswer);  // a stored scenario whose first state waits
    ASSERT_TRUE(opened) << p.output();
    int32_t ref = instructor::NO_ID;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_NE(ref, instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
    auto tree = client.scenarioRead(ref, kAnswer);
    ASSERT_TRUE(tree && tree->states.size() >= 2) << p.output();
    std::vector<int32_t> known;
    for (const auto& st : tree->states) known.push_back(st.id);
    auto has = [&known](int32_t v) { return std::find(known.begin(), known.end(), v) != known.end(); };
    // Ids the scenario has not: next to each of its own, and ids of no state at all.
    std::vector<int32_t> unknown{0, -1, ref, static_cast<int32_t>(0x01000FFF)};
    for (int32_t k : known) unknown.insert(unknown.end(), {k + 1, k - 1, k ^ 0x00010000});
    for (int32_t state : unknown) {
        if (has(state)) continue;
        SCOPED_TRACE(hexId(state));
        const auto begun = Clock::now();
        const systemtest::ToolRun r = systemtest::runTool(base, "--timeout 120 scenario-jump " + hexId(ref) + " " + hexId(state),
                                                          "command-line-jump");
        EXPECT_LT(Clock::now() - begun, kAnswer) << "it waited for its time-out";
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("refused: scenario-jump: scenario " + hexId(ref) + " has no state " + hexId(state)),
                  std::string::npos)
            << r.out << r.err;
    }
    // A state of the scenario's own (the second, the first is the one it is in) is jumped to.
    int32_t target = instructor::NO_ID;
    for (size_t i = 1; i < tree->states.size() && target == instructor::NO_ID; ++i)
        if (tree->states[i].kind == 0x08000000) target = tree->states[i].id;
    ASSERT_NE(target, instructor::NO_ID) << "the scenario has one state only";
    const systemtest::ToolRun jumped =
        systemtest::runTool(base, "scenario-jump " + hexId(ref) + " " + hexId(target), "command-line-jump");
    EXPECT_EQ(jumped.code, 0) << jumped.out << jumped.err << p.output();
    EXPECT_NE(jumped.out.find("in state " + hexId(target)), std::string::npos) << jumped.out;
}

}  // namespace instructor_command_line_test
