// scripts/run's reading of its command line: a word Pellamar does not take is refused at once
// (exit 2) with the options Pellamar reads and where they are described; an address option given
// a part Pellamar refuses says the range Pellamar takes. Pellamar's options and its bound of an
// address's part are read from its own command line's source: a change there that the script
// does not follow fails here.
#include "InstructorClient.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string sourceOf(const std::string& path) {
    std::ifstream in(std::string(PELLAMAR_SOURCE_DIR) + "/" + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// scripts/run with `words`, to its end: its status and its output (both streams). Nothing is
// installed or built: the programs' folder is empty, so a line the script takes ends it with 1
// ("is not built") where it would start the database. `built`: the programs' folder.
int runScript(const std::vector<std::string>& words, std::string* output,
              const std::string& built = SCRIPTS_TEST_WORK_DIR "/empty-build") {
    std::filesystem::create_directories(SCRIPTS_TEST_WORK_DIR "/empty-build");
    std::string command = "PELLAMAR_RUN_BUILT='" + built + "' bash '" PELLAMAR_SOURCE_DIR "/scripts/run'";
    // Each word in single quotes, a quote inside it as '\'' .
    for (const std::string& w : words) {
        command += " '";
        for (const char c : w) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 512> chunk{};
    output->clear();
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output->append(chunk.data(), n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunOptions, AWordPellamarDoesNotTakeIsRefusedWithTheOptionsItTakes) {
    const std::string source = sourceOf("coreservice/CoreApplication.cpp");
    std::vector<std::string> options;
    const std::regex option(R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0)re");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), option); it != std::sregex_iterator(); ++it)
        options.push_back((*it)[1]);
    ASSERT_GE(options.size(), 20u) << "the option names were not found in CoreApplication.cpp";
    // A port base with a leading zero is taken (decimal, as Pellamar reads it): the word after it
    // is the one refused.
    {
        std::string said;
        EXPECT_EQ(runScript({"-portbase", "020000", "-notanoption"}, &said), 2) << said;
        EXPECT_NE(said.find("unknown option '-notanoption'"), std::string::npos) << said;
    }
    for (const char* word : {"-bogus", "--portbase", "-portbase=35000", "-SERIP", "portbase"}) {
        SCOPED_TRACE(word);
        std::string said;
        EXPECT_EQ(runScript({word, "35000"}, &said), 2) << said;
        EXPECT_NE(said.find("unknown option '" + std::string(word) + "'"), std::string::npos) << said;
        // The hint: every option Pellamar reads, and the page that describes them.
        for (const std::string& o : options) EXPECT_NE(said.find(" " + o + " "), std::string::npos) << o << "\n" << said;
        EXPECT_NE(said.find("docs/command-line-and-ports.md"), std::string::npos) << said;
    }
}

TEST(RunOptions, AnAddressPartPellamarRefusesIsNamedWithTheRangePellamarTakes) {
    // Pellamar refuses an address with a part at or above its bound ("Invalid IP"): the range it
    // takes is 0 to bound - 1.
    const std::string source = sourceOf("coreservice/CoreApplication.cpp");
    std::smatch bound;
    ASSERT_TRUE(std::regex_search(source, bound, std::regex(R"re(if \(p\[i\] >= ([0-9]+)\) return -1;)re")))
        << "Pellamar's bound of an address's part was not found in CoreApplication.cpp";
    const int limit = std::stoi(bound[1]);
    const std::string range = "0 to " + std::to_string(limit - 1);
    for (const std::string option : {"-serip", "-seradvip", "-grpip", "-rhmip", "-rhmadvip"}) {
        // Each part in turn at the bound, and a part far beyond it.
        std::vector<std::array<int, 4>> refused;
        for (int part = 0; part < 4; ++part) {
            refused.push_back({127, 0, 0, 1});
            refused.back()[part] = limit;
        }
        refused.push_back({127, 0, 999, 1});
        for (const std::array<int, 4>& parts : refused) {
            const std::string address = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                                        std::to_string(parts[2]) + "." + std::to_string(parts[3]);
            SCOPED_TRACE(option + " " + address);
            std::string said;
            EXPECT_EQ(runScript({option, address}, &said), 2) << said;
            EXPECT_NE(said.find(option + " takes an IPv4 address"), std::string::npos) << said;
            EXPECT_NE(said.find(range), std::string::npos) << "the range is not said\n" << said;
            EXPECT_NE(said.find("'" + address + "'"), std::string::npos) << said;
        }
        // The highest part Pellamar takes is no mistake: the script goes on (to the programs'
        // folder, which does not exist here: exit 1, nothing refused).
        // (A group's first part is a multicast one's, the highest Pellamar takes.)
        const std::string highest = std::to_string(limit - 1);
        const std::string first = option == "-grpip" ? "239" : highest;
        SCOPED_TRACE(option + " " + highest);
        std::string said;
        EXPECT_EQ(runScript({option, first + "." + highest + "." + highest + "." + highest}, &said), 1) << said;
        EXPECT_EQ(said.find("takes an IPv4 address"), std::string::npos) << said;
        // Pellamar reads each part as a decimal number with its leading zeros: a part so written is
        // taken below the bound and refused at it.
        const std::string padded = "0" + first + ".00" + highest + ".0." + "010";
        std::string paddedSaid;
        EXPECT_EQ(runScript({option, padded}, &paddedSaid), 1) << padded << "\n" << paddedSaid;
        EXPECT_EQ(paddedSaid.find("takes an IPv4 address"), std::string::npos) << padded << "\n" << paddedSaid;
        const std::string paddedOver = first + ".0.0.0" + std::to_string(limit);
        std::string overSaid;
        EXPECT_EQ(runScript({option, paddedOver}, &overSaid), 2) << paddedOver << "\n" << overSaid;
        EXPECT_NE(overSaid.find("'" + paddedOver + "'"), std::string::npos) << overSaid;
    }
}

// Pellamar's group must be a multicast address (its top four bits, read from its start-up check):
// the script refuses any other before anything starts, naming the first parts it takes, and takes
// the first and the last of them.
TEST(RunOptions, AGroupThatIsNoMulticastAddressIsRefusedAsPellamarRefusesIt) {
    const std::string source = sourceOf("pellamar/PellamarStartup.cpp");
    std::smatch rule;
    ASSERT_TRUE(std::regex_search(source, rule, std::regex(R"re(\(groupAddress >> 28\) != 0x([0-9A-Fa-f])u?)re")))
        << "Pellamar's rule of a multicast group was not found in PellamarStartup.cpp";
    const int first = std::stoi(rule[1], nullptr, 16) << 4, last = first + 15;
    const std::string range = std::to_string(first) + " to " + std::to_string(last);
    for (const int part : {0, 10, first - 1, last + 1, 254}) {
        const std::string group = std::to_string(part) + ".1.2.3";
        SCOPED_TRACE(group);
        std::string said;
        EXPECT_EQ(runScript({"-grpip", group}, &said), 2) << said;
        EXPECT_NE(said.find("-grpip takes a multicast address (" + range + " as its first part"), std::string::npos)
            << said;
        EXPECT_NE(said.find("'" + group + "'"), std::string::npos) << said;
    }
    for (const int part : {first, last}) {
        const std::string group = std::to_string(part) + ".1.2.3";
        SCOPED_TRACE(group);
        std::string said;
        EXPECT_EQ(runScript({"-grpip", group}, &said), 1) << said;
        EXPECT_EQ(said.find("takes a multicast address"), std::string::npos) << said;
    }
}

// A group whose last part is 0 (Pellamar's rule read from its start-up check) is refused as
// Pellamar refuses it, at every first part of the multicast range, leading zeros read as Pellamar
// reads them; the same group ending in 1 is taken.
TEST(RunOptions, AGroupWhoseLastPartIsZeroIsRefusedAsPellamarRefusesIt) {
    const std::string source = sourceOf("pellamar/PellamarStartup.cpp");
    ASSERT_TRUE(std::regex_search(source, std::regex(R"re(\(groupAddress & 0xFFu\) == 0\))re")))
        << "Pellamar's rule of a group's last part was not found in PellamarStartup.cpp";
    std::smatch rule;
    ASSERT_TRUE(std::regex_search(source, rule, std::regex(R"re(\(groupAddress >> 28\) != 0x([0-9A-Fa-f])u?)re")));
    const int first = std::stoi(rule[1], nullptr, 16) << 4;
    for (int part = first; part < first + 16; ++part) {
        for (const std::string last : {"0", "000"}) {
            const std::string group = std::to_string(part) + ".195.71." + last;
            SCOPED_TRACE(group);
            std::string said;
            EXPECT_EQ(runScript({"-grpip", group}, &said), 2) << said;
            EXPECT_NE(said.find("-grpip takes a multicast address (" + std::to_string(first) + " to " +
                                std::to_string(first + 15) + " as its first part, 0 to 254 each other part, 1 to "
                                "254 the last: 239.1.2.3), not '" + group + "'"),
                      std::string::npos)
                << said;
        }
        const std::string taken = std::to_string(part) + ".195.71.1";
        std::string said;
        EXPECT_EQ(runScript({"-grpip", taken}, &said), 1) << taken << "\n" << said;
        EXPECT_EQ(said.find("takes a multicast address"), std::string::npos) << said;
    }
}

// A word the script names as a mistake is echoed as the instructor tool echoes one (its own
// helper gives the expected text): every control byte (C0, DEL, C1 written in UTF-8) and every
// byte that is no part of UTF-8 text as \xNN, text (quotes and backslashes, letters of any
// script) as it is, so that no line is broken and nothing reaches the terminal as a control. Each
// place the script names a word it refuses is tried with one word holding every byte but NUL.
TEST(RunOptions, AWordItNamesIsEchoedWithItsControlBytesWrittenAsTheInstructorToolWritesThem) {
    std::string bytes;
    for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
    // Sequences of UTF-8 next to the single bytes: a letter, a C1 control, a surrogate, an
    // overlong form, a sequence cut short, a code point of four bytes and one past U+10FFFF.
    const std::string sequences = "\xC3\xA9|\xC2\x85|\xED\xA0\x80|\xC0\xAF|\xE2\x82|\xF0\x9F\x98\x80|\xF4\x90\x80\x80|";
    const std::string word = sequences + bytes;
    const std::string shown = instructor::printableName(word);
    ASSERT_NE(shown, word);
    struct Place {
        std::vector<std::string> words;
        std::string before;  // what the script says right before the echoed word
    };
    const std::vector<Place> places = {
        {{"-x" + word}, "unknown option '"},
        {{"-simtype", word}, "-simtype '"},
        {{"-portbase", word}, "(its ports go up to base + 80), not '"},
        {{"-csid", word}, "-csid takes a whole number from 1 to 32767, not '"},
        {{"-serip", word}, "-serip takes an IPv4 address (four numbers 0 to 254: 127.0.0.1), not '"},
        {{"-grpip", word}, "-grpip takes an IPv4 address (four numbers 0 to 254: 127.0.0.1), not '"},
        {{"-csname", word}, "-csname takes a name of printable characters, not '"},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.words[0]);
        std::string said;
        EXPECT_EQ(runScript(place.words, &said), 2) << instructor::printableName(said);
        const std::string echoed = place.words.back() == word ? shown : "-x" + shown;
        EXPECT_NE(said.find(place.before + echoed + "'"), std::string::npos) << instructor::printableName(said);
        // Nothing but text and line ends: every line the script's own.
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(instructor::printableName(line), line);
            EXPECT_EQ(line.rfind("[run] ", 0), 0u) << instructor::printableName(line);
        }
    }
}

// Pellamar keeps one edition, the last of its edition flags given (read from its source: the
// flags whose branch sets the edition): two of them, in either order, are refused naming both;
// each alone, and one beside a -simtype, is taken.
TEST(RunOptions, TwoEditionsAreNamedAsPellamarWouldTakeOnlyTheLast) {
    const std::string source = sourceOf("coreservice/CoreApplication.cpp");
    const std::regex edition(
        R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0\) \{\s*(?:s\.parallelZepEdition = true;\s*)?edition\()re");
    std::vector<std::string> editions;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), edition); it != std::sregex_iterator(); ++it)
        editions.push_back((*it)[1]);
    ASSERT_GE(editions.size(), 7u) << "the edition flags were not found in CoreApplication.cpp";
    for (const std::string& a : editions) {
        for (const std::string& b : editions) {
            if (a == b) continue;
            SCOPED_TRACE(a + " " + b);
            std::string said;
            EXPECT_EQ(runScript({a, "-csid", "3", b}, &said), 2) << said;
            EXPECT_NE(said.find(a + " and " + b + " are both given (two editions: Pellamar would take the last); "
                                "give one of them"),
                      std::string::npos)
                << said;
        }
        SCOPED_TRACE(a);
        std::string said;
        EXPECT_EQ(runScript({a, "-csid", "3"}, &said), 1) << said;
        EXPECT_EQ(runScript({"-simtype", "valdo", a}, &said), 1) << said;
    }
}

// A number given to a numeric option is named as that option's value out of range, a negative
// one too; every option that takes a value (read from Pellamar's source), given twice, is
// refused, naming it (Pellamar would silently take the last).
TEST(RunOptions, ANegativeNumberAndAnOptionGivenTwiceAreNamed) {
    struct Mistake {
        std::vector<std::string> words;
        std::string named;
    };
    const std::vector<Mistake> mistakes = {
        {{"-csid", "-1"}, "-csid takes a whole number from 1 to 32767, not '-1'"},
        {{"-portbase", "-5"}, "-portbase takes a whole number from 1 to 65455 (its ports go up to base + 80), not '-5'"},
        {{"-csid", "-0"}, "-csid takes a whole number from 1 to 32767, not '-0'"},
        // Pellamar writes its name to the terminal and the log as it stands.
        {{"-csname", "Evil\x1b[31mRED\x07"}, "-csname takes a name of printable characters, not 'Evil\\x1B[31mRED\\x07'"},
        {{"-csname", "Ward\t3"}, "-csname takes a name of printable characters, not 'Ward\\x093'"},
    };
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(instructor::printableName(m.words[0] + " " + m.words[1]));
        std::string said;
        EXPECT_EQ(runScript(m.words, &said), 2) << said;
        EXPECT_NE(said.find(m.named), std::string::npos) << said;
        EXPECT_EQ(said.find("needs a value"), std::string::npos) << said;
    }

    const std::string source = sourceOf("coreservice/CoreApplication.cpp");
    // The options that take a value: their branch reads one with value() or ipOption().
    const std::regex option(R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0\) \{\s*(?:const char\* v = value|if \(!ipOption))re");
    std::vector<std::string> options;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), option); it != std::sregex_iterator(); ++it)
        options.push_back((*it)[1]);
    ASSERT_GE(options.size(), 10u) << "the options that take a value were not found in CoreApplication.cpp";
    auto valueOf = [](const std::string& o, int n) -> std::string {
        if (o == "-csid" || o == "-csname" || o == "-trace") return std::to_string(n);
        if (o == "-portbase") return std::to_string(20000 + 100 * n);
        if (o == "-simtype") return n == 1 ? "valdo" : "wvn";
        if (o == "-grpip") return "239.1.2." + std::to_string(n);
        return "127.0.0." + std::to_string(n);
    };
    for (const std::string& o : options) {
        SCOPED_TRACE(o);
        std::string said;
        EXPECT_EQ(runScript({o, valueOf(o, 1), "-nocolour", o, valueOf(o, 2)}, &said), 2) << said;
        EXPECT_NE(said.find(o + " is given twice"), std::string::npos) << said;
        // Once is no mistake.
        EXPECT_EQ(runScript({o, valueOf(o, 1), "-nocolour"}, &said), 1) << said;
    }
}

// A name of text is taken, any script's letters and spaces too; a programs' folder that does
// not exist is said in the script's own words (no shell error), as a mistake of the line is.
TEST(RunOptions, ANameOfTextIsTakenAndAMissingProgramsFolderIsSaidInTheScriptsWords) {
    std::string said;
    for (const std::string name : {"Ward 3", "Salle d'\xC3\xA9veil", "ORVA CoreService 1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runScript({"-csname", name}, &said), 1) << said;
        EXPECT_NE(said.find("is not built"), std::string::npos) << said;
    }
    for (const std::string& built : {std::string("/nonexistent"), std::string(SCRIPTS_TEST_WORK_DIR "/no-such-build"),
                                    std::string("/nonexistent/\x1b[31mred")}) {
        SCOPED_TRACE(instructor::printableName(built));
        EXPECT_EQ(runScript({"-csid", "3"}, &said, built), 2) << said;
        EXPECT_NE(said.find("[run] PELLAMAR_RUN_BUILT names no folder this user can enter: '" +
                            instructor::printableName(built) + "'"),
                  std::string::npos)
            << instructor::printableName(said);
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("[run] ", 0), 0u) << instructor::printableName(line);
        }
    }
}

// Every flag Pellamar reads (an option of its source that takes no value), given twice, is refused
// naming it, and so are two spellings of one flag given together (-nocolour and -nocolor): the
// script takes an option once, whatever its kind. Given once each, the line is taken.
TEST(RunOptions, AFlagGivenTwiceOrBothSpellingsOfOneAreNamed) {
    const std::string source = sourceOf("coreservice/CoreApplication.cpp");
    const std::regex any(R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0)re");
    const std::regex withValue(
        R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0\) \{\s*(?:const char\* v = value|if \(!ipOption))re");
    const std::regex pair(R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0 \|\| std::strcmp\(arg, "(-[a-z]+)"\) == 0)re");
    std::vector<std::string> valued, flags;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), withValue); it != std::sregex_iterator(); ++it)
        valued.push_back((*it)[1]);
    for (auto it = std::sregex_iterator(source.begin(), source.end(), any); it != std::sregex_iterator(); ++it) {
        const std::string o = (*it)[1];
        if (o == "-version" || std::find(valued.begin(), valued.end(), o) != valued.end()) continue;
        flags.push_back(o);
    }
    ASSERT_GE(flags.size(), 9u) << "the flags were not found in CoreApplication.cpp";
    for (const std::string& f : flags) {
        SCOPED_TRACE(f);
        std::string said;
        EXPECT_EQ(runScript({f, "-csid", "3", f}, &said), 2) << said;
        EXPECT_NE(said.find(f + " is given twice; give each option once"), std::string::npos) << said;
        EXPECT_EQ(runScript({f, "-csid", "3"}, &said), 1) << said;
    }
    size_t pairs = 0;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), pair); it != std::sregex_iterator(); ++it) {
        const std::string a = (*it)[1], b = (*it)[2];
        SCOPED_TRACE(a + " " + b);
        ++pairs;
        for (const auto& [first, then] : {std::pair{a, b}, std::pair{b, a}}) {
            std::string said;
            EXPECT_EQ(runScript({first, then}, &said), 2) << said;
            EXPECT_NE(said.find(a + " and " + b + " are both given (two spellings of one option)"), std::string::npos)
                << said;
        }
    }
    EXPECT_EQ(pairs, 1u) << "-nocolour and -nocolor were not found as one branch";
}

}  // namespace
