/*
 * Drives parse_command_line with argument lists and checks both what it leaves in the global
 * g_startupSettings and the log lines it writes. The fixture resets that global state, captures
 * the log around one parse and reduces each line to "LEVEL:text", so tests compare short strings.
 * A parse logs its build line first, which is why messages about options are looked for from index
 * 1. Tests that loop over cases call SetUp() by hand before each parse, since googletest runs it
 * once per test and settings would otherwise carry over from row to row.
 */
#include "StartupSettings.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses {"Pellamar", args...} from default settings and returns the captured log lines
// (each without the prefix up to the thread id).
class CommandLine : public testing::Test {
protected:
    // Must stay callable several times within one test. The trace filter is held behind
    // com_kelmo::setTraceFilter, so it is cleared here as well as the settings.
    void SetUp() override {
        reset_startup_settings();
        com_kelmo::setTraceFilter(0, 0);
    }
    // The filter outlives the fixture, so a value set by -trace is cleared before other tests run.
    // The settings are left as they are; the next SetUp resets them.
    void TearDown() override { com_kelmo::setTraceFilter(0, 0); }

    // Puts the program name in front, as in a real argv, so the first option sits at index 1. The
    // list is taken by value because it is changed here; the strings it points to must outlive the
    // call.
    std::vector<std::string> parse(std::vector<const char*> args) {
        args.insert(args.begin(), "Pellamar");
        LogCapture capture;
        // Console output is captured only to keep it out of the test report, and both strings are
        // dropped. googletest allows one capture per stream at a time, so each must be ended
        // before the next parse begins.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        parse_command_line("Pellamar", static_cast<int>(args.size()), args.data());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        std::vector<std::string> out;
        for (const auto& l : capture.lines()) out.push_back(body(l));
        return out;
    }
    // Turns a raw log line into "LEVEL:text", for example "INFO:Platform set to 4".
    static std::string body(const std::string& line) {
        // level|source|line|thread|text: the text follows the fifth '|'
        size_t pos = 0;
        // Each round moves pos just past the next bar, so after five it is at the start of the
        // text, and bars inside the text do no harm. The line must hold five bars: npos + 1 wraps
        // to 0 and the search would start again from the front.
        for (int i = 0; i < 5; ++i) pos = line.find('|', pos) + 1;
        // The level lies between the first and second bar, padded to 7 characters, the length of
        // "WARNING". "INFO   " loses its blanks in the loop below.
        std::string level = line.substr(line.find('|') + 1, 7);
        std::string text = line.substr(pos);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        while (!level.empty() && level.back() == ' ') level.pop_back();
        return level + ":" + text;
    }
    // Read-only view of the live global, so it shows each reset and parse at once. Tests that need
    // to seed a value write to g_startupSettings itself.
    const StartupSettings& s = g_startupSettings;
};

}  // namespace

// Only the start of the line and the " @ " separator are checked, because the rest changes with
// the build. rfind with position 0 is a prefix test.
TEST_F(CommandLine, FirstLineNamesTheBuild) {
    auto lines = parse({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].rfind("INFO:Pellamar built ", 0) == 0) << lines[0];
    EXPECT_NE(lines[0].find(" @ "), std::string::npos);
}

// Ids 1 to 32767 are accepted; 0, 32768, text and a number too long for an integer fall back to 1
// with a warning. "-5" begins with '-', so it is not taken as the value of -csid: the id stays 1
// and nothing is warned. When the option is repeated, the last value wins.
TEST_F(CommandLine, CoreServiceId) {
    struct Case {
        std::vector<const char*> args;
        int id;
        bool warned;
    } cases[] = {
        {{"-csid", "0"}, 1, true},        {{"-csid", "32768"}, 1, true},
        {{"-csid", "abc"}, 1, true},      {{"-csid", "32767"}, 32767, false},
        {{"-csid", "26"}, 26, false},     {{"-csid", "-5"}, 1, false},
        {{"-csid", "99999999999999999999"}, 1, true},
        {{"-csid", "7", "-csid", "9"}, 9, false},
    };
    for (auto& c : cases) {
        SetUp();
        auto lines = parse(c.args);
        EXPECT_EQ(s.coreServiceId, c.id) << c.args[1];
        bool warned = false;
        for (auto& l : lines) warned |= l == "WARNING:Pellamar Invalid core service ID. Default to 1";
        EXPECT_EQ(warned, c.warned) << c.args[1];
        EXPECT_EQ(lines.size(), c.warned ? 2u : 1u) << c.args[1];
    }
}

TEST_F(CommandLine, AddressOptions) {
    struct Case {
        std::vector<const char*> args;
        uint32_t StartupSettings::*field;
        uint32_t value;
        const char* line;  // expected second log line, or null for none
    } cases[] = {
        {{"-serip", "192.168.1.255"}, &StartupSettings::serverAddress, 0, "WARNING:Pellamar Invalid IP. Default to ALL"},
        {{"-serip", "192.168.1.254"}, &StartupSettings::serverAddress, 0xC0A801FE, "INFO:Pellamar IP is set to 192.168.1.254"},
        {{"-grpip", "300.1.1.1"}, &StartupSettings::groupAddress, 0xEF00007B, "WARNING:Pellamar Invalid IP. Default to ALL"},
        {{"-grpip", "239.1.2.3"}, &StartupSettings::groupAddress, 0xEF010203, "INFO:Pellamar Group Multicast IP is set to 239.1.2.3"},
        {{"-seradvip", "1.2.3"}, &StartupSettings::advertiseAddress, 0, nullptr},
        {{"-seradvip", "10.0.0.7"}, &StartupSettings::advertiseAddress, 0x0A000007, "INFO:Pellamar Advertise IP is set to 10.0.0.7"},
        {{"-rhmip", "x"}, &StartupSettings::rhmAddress, 0, "WARNING:Pellamar Invalid RHM Server IP. Default to ALL"},
        {{"-rhmip", "127.0.0.1"}, &StartupSettings::rhmAddress, 0x7F000001, "INFO:Pellamar RHM Server IP is set to 127.0.0.1"},
        {{"-rhmadvip", "255.1.1.1"}, &StartupSettings::rhmAdvertiseAddress, 0, "WARNING:Pellamar Invalid RHM Advertise Server IP."},
        {{"-rhmadvip", "1.1.1.1trailing"}, &StartupSettings::rhmAdvertiseAddress, 0x01010101, "INFO:Pellamar RHM Server Advertise IP is set to 1.1.1.1"},
    };
    for (auto& c : cases) {
        SetUp();
        auto lines = parse(c.args);
        EXPECT_EQ(s.*c.field, c.value) << c.args[0] << " " << c.args[1];
        if (c.line == nullptr) {
            EXPECT_EQ(lines.size(), 1u) << c.args[1];
        } else {
            ASSERT_EQ(lines.size(), 2u) << c.args[1];
            EXPECT_EQ(lines[1], c.line);
        }
    }
}

TEST_F(CommandLine, Ipv4Parser) {
    // parts receives every part read, also when the text is refused; out only on success.
    struct Case {
        const char* text;
        int rc;
        uint32_t out;
        std::vector<uint32_t> parts;
    } cases[] = {
        {"254.0.0.1", 0, 0xFE000001, {254, 0, 0, 1}},
        {"1.1.1.1trailing", 0, 0x01010101, {1, 1, 1, 1}},
        {"255.255.255.255", -1, 0xDEADBEEF, {255, 255, 255, 255}},
        {"10.0.0.255", -1, 0xDEADBEEF, {10, 0, 0, 255}},
        {"300.1.2.3", -1, 0xDEADBEEF, {300, 1, 2, 3}},
        {"1.2.3", -1, 0xDEADBEEF, {1, 2, 3}},
        {"x", -1, 0xDEADBEEF, {}},
    };
    for (const auto& c : cases) {
        uint32_t parts[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(parse_ipv4_address(c.text, parts, &out), c.rc) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(parts[i], i < c.parts.size() ? c.parts[i] : 0xAAAAAAAA) << c.text << " part " << i;
        }
    }
    // Left uninitialised because only the return codes are checked for null arguments.
    uint32_t parts[4];
    uint32_t out = 0;
    EXPECT_EQ(parse_ipv4_address(nullptr, parts, &out), -1);
    EXPECT_EQ(parse_ipv4_address("1.2.3.4", parts, nullptr), -1);
}

// The ports are fixed offsets from the base: info +70, server +60, client +57, rhm +80. Base 55501
// therefore gives 55571, 55561, 55558 and 55581. Text that is no number falls back to 55500 and
// still logs the port line.
TEST_F(CommandLine, PortBase) {
    struct Case {
        const char* value;
        int base, info, server, client, rhm;
    } cases[] = {
        {"abc", 55500, 55570, 55560, 55557, 55580},
        {"55501", 55501, 55571, 55561, 55558, 55581},
        {"60000", 60000, 60070, 60060, 60057, 60080},
        {"-1", 55500, 55570, 55560, 55557, 55580},  // begins with '-': not a value
    };
    for (auto& c : cases) {
        SetUp();
        auto lines = parse({"-portbase", c.value});
        EXPECT_EQ(s.portBase, c.base) << c.value;
        EXPECT_EQ(s.infoDeskPort, c.info) << c.value;
        EXPECT_EQ(s.interCoreServicePort, c.server) << c.value;
        EXPECT_EQ(s.uiClientPort, c.client) << c.value;
        EXPECT_EQ(s.rhmPort, c.rhm) << c.value;
        if (std::string(c.value) != "-1") {
            ASSERT_EQ(lines.size(), 2u) << c.value;
            EXPECT_EQ(lines[1], "INFO:Port Setting: info (" + std::to_string(c.info) + ")  server (" +
                                    std::to_string(c.server) + ") client connection (" + std::to_string(c.client) +
                                    ") rhm (" + std::to_string(c.rhm));
        }
    }
}

// Codes match whatever their case, and several spellings share a number: "UBREXA" and "ubrexadult"
// both give 4.
TEST_F(CommandLine, SimulatorTypes) {
    struct Case {
        const char* code;
        int type;
    } cases[] = {{"valdo", 2},  {"TQP", 7},     {"tqn", 8},        {"wvn", 16},   {"wvp", 15},
                 {"UBREXA", 4}, {"ubrexadult", 4}, {"ubrexped", 5}, {"ubrexp", 5}, {"ubrexbaby", 6},
                 {"Baby", 6},   {"dorvic", 10}, {"gnx", 11},       {"qvx", 12},   {"qud", 13},
                 {"slv", 14}};
    for (auto& c : cases) {
        int32_t out = -7;
        EXPECT_EQ(simulator_type_from_code(c.code, &out), 0) << c.code;
        EXPECT_EQ(out, c.type) << c.code;
    }
    // -7 is no simulator type, so finding it afterwards proves that an unknown code leaves the
    // output alone.
    int32_t out = -7;
    EXPECT_EQ(simulator_type_from_code("foo", &out), -1);
    EXPECT_EQ(out, -7);

    // An unknown platform is not fatal: the warning is followed by the usual line with type 0,
    // hence three lines.
    auto lines = parse({"-simtype", "foo"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "WARNING:Wrong option for the simulator platform 'foo'");
    EXPECT_EQ(lines[2], "INFO:Platform set to 0");
    SetUp();
    lines = parse({"-simtype", "UBREXA"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "INFO:Platform set to 4");
}

// Options such as -nocolour and -bogus add no log line, so eight arguments yield only the build
// line and two edition lines. -zep sets its own flag and leaves edition at 0, as the last row
// below shows, so it can be combined with -gnx.
TEST_F(CommandLine, FlagsEditionsAndTrace) {
    auto lines = parse({"-nocolour", "-nocolor", "-noefield", "-zep", "-gnx", "-bogus", "-trace", "0x80"});
    EXPECT_FALSE(s.efieldDetection);
    EXPECT_TRUE(s.parallelZepEdition);
    EXPECT_EQ(s.edition, 3);
    EXPECT_EQ(com_kelmo::getTraceFilter(), 0x80u);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "INFO:Pellamar Parallel ZEP Edition");
    EXPECT_EQ(lines[2], "INFO:Pellamar GNX Edition");

    struct Case {
        const char* option;
        int edition;
        const char* line;
    } cases[] = {{"-tq", 1, "INFO:Pellamar ORVAman Edition"},   {"-dorvic", 2, "INFO:Pellamar Dorvic Edition"},
                 {"-qvx", 4, "INFO:Pellamar Pinnet Edition"},   {"-qud", 5, "INFO:Pellamar Corvane Edition"},
                 {"-slv", 6, "INFO:Pellamar Selvi Edition"},    {"-zep", 0, "INFO:Pellamar Parallel ZEP Edition"}};
    for (auto& c : cases) {
        SetUp();
        lines = parse({c.option});
        EXPECT_EQ(s.edition, c.edition);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
    }
    // The filter is 64 bits wide, so the top bit must survive parsing. The number's prefix picks
    // the base: 0x is hexadecimal and a leading 0 octal, which makes "010" 8.
    SetUp();
    parse({"-trace", "0x8000000000000001"});
    EXPECT_EQ(com_kelmo::getTraceFilter(), 0x8000000000000001ULL);
    SetUp();
    parse({"-trace", "010"});
    EXPECT_EQ(com_kelmo::getTraceFilter(), 8u);
}

TEST_F(CommandLine, NamesAndEndOfArguments) {
    std::snprintf(g_startupSettings.coreServiceName, 128, "%s", "host-a");
    parse({"-csname"});  // value missing at the end: parsing stops, host name stays
    EXPECT_STREQ(s.coreServiceName, "host-a");

    // The field holds 128 bytes, so a longer name is cut to 127 characters plus the terminator.
    std::string longName(200, 'n');
    parse({"-csname", longName.c_str()});
    EXPECT_EQ(std::string(s.coreServiceName), longName.substr(0, 127));

    // A name holding a control character (C0, DEL, C1 in UTF-8) is refused, said with each of
    // them written \xNN, and the name it had is kept; text of any script is taken as it is.
    struct NameCase {
        // The option's value. The csi literal is written in two pieces because '2' is a hex digit
        // and would otherwise be read as part of the escape before it.
        const char* given;
        const char* shown;  // nullptr: taken
    } names[] = {
        {"Evil\x1b[31mRED\x07", "Evil\\x1B[31mRED\\x07"},
        {"Ward\t3", "Ward\\x093"},
        {"del\x7f", "del\\x7F"},
        {"csi\xc2\x9b" "2J", "csi\\xC2\\x9B2J"},
        {"Salle d'\xc3\xa9veil \xc4\x80", nullptr},
        {"Ward 3", nullptr},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.given);
        SetUp();
        // Seeds a known name, so the refused rows can show that it is kept and quoted in the
        // warning.
        std::snprintf(g_startupSettings.coreServiceName, 128, "%s", "host-a");
        auto lines = parse({"-csname", c.given});
        if (c.shown == nullptr) {
            EXPECT_STREQ(s.coreServiceName, c.given);
            EXPECT_EQ(lines.size(), 1u);
        } else {
            EXPECT_STREQ(s.coreServiceName, "host-a");
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], std::string("WARNING:Pellamar Invalid core service name '") + c.shown +
                                    "' (it holds control characters). Default to host-a");
        }
    }

    // The default name is built from the id in hexadecimal (255 gives FF), so it is applied after
    // parsing, and here the name is empty.
    SetUp();
    g_startupSettings.coreServiceName[0] = '\0';
    parse({"-csid", "255"});
    apply_default_core_service_name();
    EXPECT_STREQ(s.coreServiceName, "ORVA CoreService FF");
}

TEST_F(CommandLine, GoldenBanner) {
    parse({"-csid", "26", "-csname", "Ward 3", "-trace", "0x80", "-rhmip", "127.0.0.1"});
    // Created after the parse, so the captured lines are the banner's alone.
    LogCapture capture;
    testing::internal::CaptureStdout();
    log_banner();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) {
        EXPECT_NE(l.find("|INFO   |Pellamar                           |"), std::string::npos) << l;
        lines.push_back(body(l));
    }
    // Order and padding are part of the check. The id appears in both bases (0x1a is 26) and the
    // filter as 16 hex digits. Without -portbase the ports come from base 55500, and without
    // -serip the address reads ALL.
    const std::vector<std::string> expected = {
        "INFO:Pellamar ID                            : 0x1a (26)",
        "INFO:Pellamar Name                          : Ward 3",
        "INFO:Pellamar Version                       : 4.1.63",
        "INFO:Trace Filter                           : 0x0000000000000080",
        "INFO:PORT-Core service info desk port (UDP) : 55570",
        "INFO:PORT-Inter-coreservice port            : 55560",
        "INFO:PORT-Core service UI-client port       : 55557",
        "INFO:PORT-Simulation engine RHM-service port: 55580",
        "INFO:Pellamar IP                            : ALL",
    };
    EXPECT_EQ(lines, expected);
}
