// An instructor's value outside its variable's range, as the instructor sees it: the real Pellamar
// driven by pellamar-instructor over its UI port. The tool ends with exit status 1 and names the
// refused variable; the patient's value never takes the refused number; what was in range in the
// same command is applied; an in-range value is done (exit status 0).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace instructor_refusal_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
constexpr int32_t kRestingAdult = 6;

// The instructor tool as a process, its output files named by this test.
systemtest::ToolRun runTool(int32_t base, const std::string& arguments) {
    return systemtest::runTool(base, arguments, "instructor-refusal");
}

// The values of `handle` in the updates that come until one equals `until` (or the time is up).
std::vector<float> valuesUntil(instructor::InstructorClient& client, int32_t handle, float until, milliseconds wait) {
    std::vector<float> seen;
    const auto deadline = steady_clock::now() + wait;
    while (steady_clock::now() < deadline) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list) {
            if (u.handle != handle) continue;
            seen.push_back(u.value);
            if (u.value == until) return seen;
        }
    }
    return seen;
}

TEST(InstructorRefusalSystem, AValueOutsideItsRangeEndsTheToolWithRefusedAndNeverReachesThePatient) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 83, kStartup));

    instructor::InstructorClient client;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, client, base, kRestingAdult, kAnswer, &id, &idText));
    auto watched = client.subscribe(id, {"PEEP", "SF"}, 120000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 2u) << "the subscription was not answered";
    int32_t peep = -1;
    for (const auto& v : *watched)
        if (v.name == "PEEP") peep = v.handle;

    struct Case {
        const char* arguments;  // behind the patient id
        int code;
        const char* said;       // a part of what the tool writes (standard error when refused)
        float peepAfter;        // the PEEP the patient shows once the tool has ended; NaN: not waited for
    };
    const float unchanged = std::nanf("");
    const Case cases[] = {
        // PEEP takes 0..50 cmH2O, SF 0..1.
        {"set %s PEEP 10000", 1, "did not take the set of PEEP", unchanged},
        {"override %s PEEP -3", 1, "did not take the override of PEEP", unchanged},
        {"set %s PEEP 1e30", 1, "did not take the set of PEEP", unchanged},
        {"change %s PEEP 7 SF 50", 1, "did not take the change of SF", 7.0f},  // PEEP 7 applied, SF refused
        // Checked at the end: the next tool takes PEEP's control handle at once.
        {"set %s PEEP 9", 0, " set PEEP 9", unchanged},
    };
    // Every PEEP the subscription showed, from the start to the end of the test.
    std::vector<float> peeps;
    for (const Case& c : cases) {
        char arguments[128];
        std::snprintf(arguments, sizeof arguments, c.arguments, idText.c_str());
        SCOPED_TRACE(arguments);
        const systemtest::ToolRun r = runTool(base, arguments);
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.said), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        if (std::isnan(c.peepAfter)) continue;
        // The tool ended as soon as the change was announced: the change still arrives.
        const std::vector<float> seen = valuesUntil(client, peep, c.peepAfter, kAnswer);
        peeps.insert(peeps.end(), seen.begin(), seen.end());
        std::string sequence;
        for (float v : seen) sequence += std::to_string(v) + " ";
        ASSERT_FALSE(seen.empty()) << "no update of PEEP\n" << p.output();
        EXPECT_EQ(seen.back(), c.peepAfter) << "PEEP updates: " << sequence;
    }
    {
        // A command of which nothing was taken names every variable it gave.
        const systemtest::ToolRun r = runTool(base, std::string("set ") + idText + " SF 50 PEEP 60");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("did not take the set of SF, PEEP"), std::string::npos) << r.err;
    }

    // The patient's PEEP went to the accepted 9 and stayed there, although a tool took PEEP's
    // control handle right after the set; it never went through a refused number. SF kept its
    // value throughout.
    const std::vector<float> after = valuesUntil(client, peep, 9.0f, kAnswer);
    ASSERT_FALSE(after.empty()) << "no update of PEEP\n" << p.output();
    EXPECT_EQ(after.back(), 9.0f);
    peeps.insert(peeps.end(), after.begin(), after.end());
    // The updates above may be older than that tool; a subscription made now reads PEEP as it is.
    auto peepNow = client.subscribe(id, {"PEEP"}, 120000, kAnswer);
    ASSERT_TRUE(peepNow && peepNow->size() == 1u);
    EXPECT_EQ(peepNow->front().value, 9.0f) << "the accepted PEEP 9 did not stay";
    for (float v : peeps) EXPECT_TRUE(v >= 0.0f && v <= 50.0f) << "PEEP took " << v;
    const float sfAtStart = (*watched)[(*watched)[0].name == "SF" ? 0 : 1].value;
    EXPECT_TRUE(sfAtStart >= 0.0f && sfAtStart <= 1.0f) << sfAtStart;
    auto sfNow = client.subscribe(id, {"SF"}, 120000, kAnswer);
    ASSERT_TRUE(sfNow && sfNow->size() == 1u);
    EXPECT_EQ(sfNow->front().value, sfAtStart) << "SF changed although every value given for it was refused";
    EXPECT_TRUE(std::none_of(peeps.begin(), peeps.end(), [](float v) { return v == 10000.0f || v == 60.0f; }));

    // The core service said each refusal in its log, naming the value and the patient: a second
    // refused value of the same variable is said as the first was.
    const std::string log = p.output();
    for (const char* value : {"10000", "-3", "1e+30", "60"}) {
        const std::string said = std::string("Refused value of PEEP (instructor): ") + value +
                                 " is outside its plausible range 0..50; patient " + idText;
        EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    }
    size_t lines = 0;
    for (size_t at = log.find("Refused value of PEEP"); at != std::string::npos; at = log.find("Refused value of PEEP", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << log;
}

}  // namespace

}  // namespace instructor_refusal_system_test
