/*
 * Checks the text of log records, the console stream they go to, trace filtering and whole-line
 * output from several threads. Most tests write through a temporary CSLog, whose record is
 * finished when the statement ends, and then compare what LogCapture and the captured console
 * streams hold. The wall clock, the trace filter and the console captures are process-wide, so a
 * test that changes one must put it back before the next runs. The closing test covers the naming
 * of core services by node id.
 */
#include "CSLog.h"

#include "LogCapture.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace com_kelmo;

namespace {

// Global because the clock source is a plain function without arguments and has nowhere else to
// find the time.
int64_t g_fixedUs = 0;
int64_t fixedClock() { return g_fixedUs; }

// Fixes the wall clock for one scope. The destructor passes null rather than the earlier source,
// so an inner guard would also end the effect of an outer one.
struct FixedClock {
    explicit FixedClock(int64_t us) {
        g_fixedUs = us;
        platform::setWallClockSource(&fixedClock);
    }
    ~FixedClock() { platform::setWallClockSource(nullptr); }
};

std::string tid() { return std::to_string(platform::currentThreadId()); }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
    return text;
}

// Empty fields are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part. The
// field count is thus always the separators plus one.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1) parts.push_back(text.substr(start, pos - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Emits one record and returns the text that reached the debugger output.
std::string emit(int level, const char* source, int line, uint64_t mask, const char* text) {
    LogCapture capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    { CSLog(level, source, line, mask).stream() << text; }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    auto lines = capture.lines();
    // Anything but exactly one record returns a text such as "<0 lines>", which fails the caller's
    // comparison and shows the count.
    return lines.size() == 1 ? lines[0] : std::string("<" + std::to_string(lines.size()) + " lines>");
}

}  // namespace

struct PrefixCase {
    const char* name;
    int64_t clockUs;
    int level;
    const char* source;
    int line;
    uint64_t mask;
    std::string expected;  // "@" stands for the thread id
};

TEST(CSLog, PrefixFieldsAreExact) {
    // The name has 8 characters and 27 spaces fill it to the 35 columns of the source field.
    const std::string file35 = "File.cpp" + std::string(27, ' ');
    // The time takes 21 characters: seconds right-aligned in 12, a dot, then the microsecond count
    // left-aligned in 8 without leading zeros, so 5 prints as ".5". Of the paths, only the one
    // with backslashes is cut to its file name. A null path prints an unpadded "UNKNOWN", and a
    // name over 35 characters is kept whole.
    const PrefixCase cases[] = {
        {"error line", 1700000000LL * 1000000 + 5, CSLOG_ERROR, "File.cpp", 34, 0,
         "  1700000000.5       |ERROR  |" + file35 + "|34   |@|msg\n"},
        {"microseconds 123", 1700000000LL * 1000000 + 123, CSLOG_INFO, "File.cpp", 1, 0,
         "  1700000000.123     |INFO   |" + file35 + "|1    |@|msg\n"},
        {"level 7 is unknown", 1700000000LL * 1000000 + 999999, 7, "File.cpp", 12345, 0,
         "  1700000000.999999  |UNKNOWN|" + file35 + "|12345|@|msg\n"},
        {"null path", 1000000LL * 1000000, CSLOG_WARNING, nullptr, 7, 0,
         "     1000000.0       |WARNING|UNKNOWN|7    |@|msg\n"},
        {"backslash path", 1700000000LL * 1000000, CSLOG_INFO, "C:\\src\\base\\File.cpp", 2, 0,
         "  1700000000.0       |INFO   |" + file35 + "|2    |@|msg\n"},
        {"forward slashes print whole", 1700000000LL * 1000000, CSLOG_INFO, "src/base/File.cpp", 2, 0,
         "  1700000000.0       |INFO   |src/base/File.cpp" + std::string(18, ' ') + "|2    |@|msg\n"},
        {"mask 0x11", 1700000000LL * 1000000, CSLOG_TRACE, "File.cpp", 3, 0x11,
         "  1700000000.0       |TRACE  |" + file35 + "|3    |@|TRACE:0x0000000000000011|msg\n"},
        {"trace with mask 0", 1700000000LL * 1000000, CSLOG_TRACE, "File.cpp", 3, 0,
         "  1700000000.0       |TRACE  |" + file35 + "|3    |@|msg\n"},
        {"long name widens", 1700000000LL * 1000000, CSLOG_INFO, "AVeryLongSourceFileNameThatIsLongerThan35.cpp", 9, 0,
         "  1700000000.0       |INFO   |AVeryLongSourceFileNameThatIsLongerThan35.cpp|9    |@|msg\n"},
    };
    for (const auto& c : cases) {
        FixedClock clock(c.clockUs);
        // The thread id differs from run to run, so it is filled in here; emit logs on this same
        // thread.
        std::string expected = replaceAll(c.expected, "@", tid());
        EXPECT_EQ(emit(c.level, c.source, c.line, c.mask, "msg"), expected) << c.name;
    }
}

// The mask is printed in zero-filled hex, and none of that may leak into the caller's text.
// Leftover hex would turn 255 into "ff", a leftover zero fill would make 42 "4200", and right
// alignment would put the spaces first.
TEST(CSLog, StreamStateAfterPrefixIsLeftDecimalSpaceFill) {
    FixedClock clock(1700000000LL * 1000000);
    LogCapture capture;
    testing::internal::CaptureStdout();
    { CSLog(CSLOG_TRACE, "File.cpp", 1, 0xff).stream() << std::setw(4) << 42 << "|" << 255; }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("|TRACE:0x00000000000000ff|42  |255\n"), std::string::npos);
}

TEST(CSLog, LevelsGoToTheirConsoleStream) {
    struct Case {
        int level;
        bool toStderr;
    } cases[] = {{CSLOG_ERROR, true}, {CSLOG_WARNING, true}, {CSLOG_INFO, false}, {CSLOG_TRACE, false}, {7, false}};
    // A record must appear on its own stream, be absent from the other and reach the capture once.
    // The unknown level 7 goes to standard output.
    for (const auto& c : cases) {
        LogCapture capture;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        { CSLog(c.level, "File.cpp", 1, 0).stream() << "routed-line"; }
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        const std::string& hit = c.toStderr ? err : out;
        const std::string& miss = c.toStderr ? out : err;
        EXPECT_NE(hit.find("routed-line\n"), std::string::npos) << "level " << c.level;
        EXPECT_EQ(miss.find("routed-line"), std::string::npos) << "level " << c.level;
        EXPECT_EQ(capture.count("routed-line\n"), 1) << "level " << c.level;
    }
}

TEST(CSLog, TraceMacroFollowsTheFilter) {
    LogCapture capture;
    testing::internal::CaptureStdout();
    setTraceFilter(0x10, 0);
    // All bits of the mask must be in the filter: 0x11 & 0x10 is 0x10, not 0x11, so this record is
    // dropped.
    CSTRACE(0x11, "File.cpp") << "raw davoz";    // needs 0x10 and 0x01
    CSTRACE(0x10, "File.cpp") << "davoz";
    setTraceFilter(0x11, 0);
    CSTRACE(0x11, "File.cpp") << "raw davoz";
    // The second argument is the upper half of the 64-bit filter, so 1 there becomes 1 << 32.
    setTraceFilter(0, 0x1);
    EXPECT_EQ(getTraceFilter(), 0x100000000ULL);
    setTraceFilter(0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture.count("raw davoz"), 1);
    // The bar before the word keeps "raw davoz" out of this count, since there the bar is followed
    // by "raw".
    EXPECT_EQ(capture.count("|davoz"), 1);
}

TEST(CSLog, EightThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. It also serves
        // as the line number, so prefix and text name the same worker and a mixed line can be
        // recognised.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                CSLog(CSLOG_INFO, "Worker.cpp", t, 0).stream() << "thread " << t << " line " << i << " "
                                                               << std::string(200, 'a' + t);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // time|level|source|line|thread|text, the text naming the same worker as the line field
        auto fields = split(line, '|');
        // Six fields hold only because the mask is 0, which adds no trace field, and the text
        // contains no bar.
        ASSERT_EQ(fields.size(), 6u) << line;
        EXPECT_EQ(fields[0].size(), 21u) << line;
        EXPECT_EQ(fields[1], "INFO   ");
        EXPECT_EQ(fields[2], "Worker.cpp" + std::string(25, ' '));
        // One character is enough for the worker, as eight threads give the digits 0 to 7.
        const char worker = fields[3][0];
        ASSERT_TRUE(worker >= '0' && worker < '0' + kThreads) << line;
        EXPECT_EQ(fields[5].rfind(std::string("thread ") + worker + " line ", 0), 0u) << line;
        const std::string tail(200, static_cast<char>('a' + (worker - '0')));
        ASSERT_GE(fields[5].size(), tail.size());
        EXPECT_EQ(fields[5].substr(fields[5].size() - tail.size()), tail) << line;
        ++count;
    }
    // 8 threads times 300 lines make 2400, so a lost or merged line shows up here.
    EXPECT_EQ(count, kThreads * kLines);
}

// A core service is named by its core-service id, decimal then four hex digits, from its node id;
// a word that is no node id (its lower half set) keeps the eight-digit form of an address.
TEST(CSLog, ACoreServiceIsNamedByItsIdInDecimalThenHex) {
    // The id is the upper half of the word: 0x003C0000 >> 16 is 0x3C, or 60. In the last case the
    // lower half is 1, so the whole word is printed instead.
    const struct {
        uint32_t nodeId;
        const char* text;
    } cases[] = {
        {0x00010000u, "1 (0x0001)"},
        {0x003C0000u, "60 (0x003C)"},
        {0x00FF0000u, "255 (0x00FF)"},
        {0x7FFF0000u, "32767 (0x7FFF)"},
        {0x003C0001u, "0x003C0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csCoreServiceName(c.nodeId), c.text);
        // A signed argument must give the same name. All the values are below 0x80000000, so the
        // cast does not change them.
        EXPECT_EQ(csCoreServiceName(static_cast<int32_t>(c.nodeId)), c.text);
    }
}
