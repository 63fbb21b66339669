// The counter control on an attached engine writes its usage rows to the private database while
// patient time advances: a left chest tube gives duration rows and one count row.
#include "DbTestSupport.h"
#include "EngineTestSupport.h"
#include "ORVASEControlComponentEntrance.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace setest;

namespace {

double usage(const std::string& key, const char* column) {
    const std::string v = queryOne(std::string("SELECT ") + column + " FROM usage_log WHERE usage_key = '" + key + "'");
    return v == "<none>" || v == "<error>" || v == "<NULL>" ? 0.0 : std::atof(v.c_str());
}

}  // namespace

TEST_F(DbServerTest, CounterWritesChestTubeDurationAndCount) {
    const double minutesBefore = usage("INTERVENTION_CHESTTUBEL", "value");
    const double countBefore = usage("INTERVENTION_CHESTTUBEL_COUNT", "value");
    {
        EngineFixture f(0, false, 1023);  // QUD: the counter and a kind of later work
        f.patient.acceptAll = true;
        ASSERT_EQ(f.attach(), 0);
        SEControlComponent* counter = findSEControlComponent(&f.engine->componentArray, "Counter Active Controls");
        ASSERT_NE(counter, nullptr);
        const std::string tube = findSEDataItemByAlias("CHESTTUBEL")->binding->name;
        const std::string time = findSEDataItemByAlias("PATIENT_TIME")->binding->name;
        // The thread's first read sees no tube; then the tube goes in and patient time runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.write(tube.c_str(), 1.0f, SEP_ORIGIN_CORE);
        float patientMs = 0.0f;
        for (int i = 0; i < 80; ++i) {  // about 4.8 s: two or three counter cycles
            patientMs += 60.0f;
            f.write(time.c_str(), patientMs, SEP_ORIGIN_CORE);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    // One or two 2 s slices of about 0.033 minutes each (the thread's cycles are 2 s apart);
    // one insertion counted once.
    const double minutes = usage("INTERVENTION_CHESTTUBEL", "value") - minutesBefore;
    EXPECT_GT(minutes, 0.02);
    EXPECT_LT(minutes, 0.15);
    EXPECT_DOUBLE_EQ(usage("INTERVENTION_CHESTTUBEL_COUNT", "value") - countBefore, 1.0);
}
