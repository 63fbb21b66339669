// A palpated pulse on an attached ORVAman engine: the hardware sensor goes through the pulse
// control to the event notification control, which sends event 9 and adds one to the pulse's
// usage row in the private database.
#include "DbTestSupport.h"
#include "EngineTestSupport.h"
#include "ORVASEControlComponentEntrance.h"

#include <cstdlib>

using namespace setest;

namespace {

double usage(const std::string& key) {
    const std::string v = queryOne("SELECT value FROM usage_log WHERE usage_key = '" + key + "'");
    return v == "<none>" || v == "<error>" || v == "<NULL>" ? 0.0 : std::atof(v.c_str());
}

std::string bound(const char* alias) { return findSEDataItemByAlias(alias)->binding->name; }

}  // namespace

TEST_F(DbServerTest, PalpationSendsItsEventAndCountsThePulse) {
    const double before = usage("PULSE_RADIAL_L");
    const double carotidBefore = usage("PULSE_CAROTID");
    {
        EngineFixture f(0, false, 255);
        f.patient.acceptAll = true;
        ASSERT_EQ(f.attach(), 0);
        ASSERT_EQ(stopSEControlComponentArray(&f.engine->componentArray), 0);
        runSEControlComponentArrayPass(&f.engine->componentArray);
        ASSERT_TRUE(f.patient.waitSent(1));  // the SpO2 probe, put on by the system monitor
        const int sentBefore = f.patient.sentCount();
        f.write(bound("HW_PULDETECT_RADIAL_L").c_str(), 1.0f, SEP_ORIGIN_CORE);
        runSEControlComponentArrayPass(&f.engine->componentArray);
        ASSERT_TRUE(f.patient.waitSent(sentBefore + 1));
        const SentMessage m = f.patient.sentAt(sentBefore);
        EXPECT_EQ(m.code, 9);
        ASSERT_GE(m.bytes.size(), 28u);
        EXPECT_EQ(beWord(&m.bytes[20]), 1281u);
        EXPECT_EQ(beWord(&m.bytes[24]), 1u);
        // Felt again after it was lost: a second row; held: none.
        f.write(bound("HW_PULDETECT_RADIAL_L").c_str(), 0.0f, SEP_ORIGIN_CORE);
        runSEControlComponentArrayPass(&f.engine->componentArray);
        f.write(bound("HW_PULDETECT_RADIAL_L").c_str(), 1.0f, SEP_ORIGIN_CORE);
        runSEControlComponentArrayPass(&f.engine->componentArray);
        f.write(bound("HW_PULDETECT_RADIAL_L").c_str(), 0.7f, SEP_ORIGIN_CORE);
        runSEControlComponentArrayPass(&f.engine->componentArray);
    }
    EXPECT_DOUBLE_EQ(usage("PULSE_RADIAL_L") - before, 2.0);
    EXPECT_DOUBLE_EQ(usage("PULSE_CAROTID") - carotidBefore, 0.0);
}
