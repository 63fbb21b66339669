// Every product module compiled against the engine's real SE data and alias tables and a patient
// that holds only what the real built-in identifier table names: each module compiles whole, every
// component of its product is listed, and no component asks the patient for a name no patient
// has (the subscription or publication the running program would refuse).
#include "DorvicTestSupport.h"
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEDorvicControls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace setest;

namespace {

struct ModuleCase {
    int32_t moduleId;
    const char* name;
    std::vector<const char*> components;  // kind names in module order
};

const ModuleCase kModules[] = {
    {255,
     "ORVAman Simulation Engine",
     {"Counter Active Controls", "ORVAman Airway Control", "ORVAman Bleeding Control", "ORVAman/GNX ECG Control",
      "ORVAman Eye Control", "ORVAman/GNX Lung & Chestwall Control", "ORVAman Needle & Chesttube Control",
      "ORVAman Pulse Control", "ORVAman/GNX Sound Control", "ORVAman System Monitor Control",
      "ORVAman Event Notification", "CPR Controls"}},
    {511,
     "Dorvic Simulation Engine",
     {"Counter Active Controls", "Dorvic Airway Control", "ORVAman Bleeding Control", "Dorvic Eye Control",
      "Dorvic Lung & Chestwall Control", "ORVAman Needle & Chesttube Control", "ORVAman Pulse Control",
      "Dorvic Sound Control", "ORVAman Event Notification", "Dorvic Data Exchange Control"}},
    // GNX binds more variables than this stand-in's session of 168 holds; it is compiled against
    // the running program's patient by the system suite (EditionModulesSystemTest).
    {1023, "QUD Simulation Engine", {"Counter Active Controls", "QUD Active Controls"}},
    {1279,
     "Selvi Simulation Engine",
     {"Counter Active Controls", "CPR Controls", "Selvi Passive Controls", "Selvi Active Controls",
      "ORVAman/GNX Lung & Chestwall Control", "ORVAman/GNX ECG Control", "ORVAman Event Notification"}},
};

class ModuleCompile : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleCompile, CompilesWholeAgainstTheRealIdentifierTable) {
    const ModuleCase& m = GetParam();
    // The Dorvic data exchange makes a named block: one of this test's own.
    const std::string block = uniqueDorvicBlockName();
    ASSERT_EQ(setSEDorvicBlockName(block.c_str()), 0);
    EngineFixture f(0, false, m.moduleId);
    f.patient.acceptAll = true;
    LogCapture log;
    ASSERT_EQ(f.attach(), 0);
    EXPECT_EQ(log.count(std::string(m.name) + " control component is being compiled"), 1);
    EXPECT_EQ(log.count("Module compilation failed"), 0) << m.name;
    EXPECT_EQ(log.count("Subscription Failed"), 0) << m.name;
    EXPECT_EQ(log.count("Publication Failed"), 0) << m.name;
    EXPECT_EQ(log.count("Error adding an"), 0) << m.name;
    {
        std::lock_guard<std::mutex> g(f.patient.lock);
        std::string asked;
        for (const std::string& n : f.patient.unknownAsked) asked += " " + n;
        EXPECT_TRUE(f.patient.unknownAsked.empty()) << m.name << " asked the patient for names it has not:" << asked;
    }
    SEControlComponentArray* array = &f.engine->componentArray;
    EXPECT_EQ(countSEControlComponents(array), static_cast<int32_t>(m.components.size())) << m.name;
    int32_t slot = 0;
    for (const char* kind : m.components) {
        SEControlComponent* c = findSEControlComponent(array, kind);
        ASSERT_NE(c, nullptr) << m.name << ": " << kind;
        EXPECT_EQ(c->id, slot++) << m.name << ": " << kind << " in module order";
    }
    ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    EXPECT_EQ(countSEControlComponents(array), 0);
}

// What each module's components subscribe of the patient's session is what the engine counts as
// their share before the first attach: the room it grants the mannequin's modules before a start.
TEST(ModuleShare, EveryModulesShareOfTheSessionIsWhatItsComponentsSubscribe) {
    for (int32_t moduleId : {255, 511, 767, 1023, 1279}) {
        SCOPED_TRACE(moduleId);
        const std::string block = uniqueDorvicBlockName();
        ASSERT_EQ(setSEDorvicBlockName(block.c_str()), 0);
        EngineFixture f(0, false, moduleId);
        f.patient.acceptAll = true;
        EXPECT_EQ(countSESessionVariables(f.engine), getSEModuleVariableShare(moduleId)) << "before the first attach";
        LogCapture quiet;
        f.attach();
        int32_t subscribed = 0;
        {
            std::lock_guard<std::mutex> hold(f.engine->room.lock);
            subscribed = static_cast<int32_t>(f.engine->room.components.size());
        }
        EXPECT_GT(subscribed, 0);
        EXPECT_LE(subscribed, SE_PATIENT_VARIABLES) << "the components alone overfill the session";
        EXPECT_EQ(subscribed, getSEModuleVariableShare(moduleId));
        EXPECT_EQ(countSESessionVariables(f.engine), subscribed) << "after the attach";
        ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
        EXPECT_EQ(countSESessionVariables(f.engine), subscribed) << "the next start takes the same";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProduct, ModuleCompile, ::testing::ValuesIn(kModules),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) {
                             std::string n = info.param.name;
                             return n.substr(0, n.find(' '));
                         });

}  // namespace
