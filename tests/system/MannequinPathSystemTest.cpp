// Values refused at the patient's door name the path they came by. A mannequin stand-in on the
// RHM port publishes the engine's items that carry a ranged variable (the engine's own item table
// and the program's range table) and sends each a value far outside its range: every refusal
// names the mannequin, none the scenario engine (whose values come through a gateway of another
// kind). The same variable from an instructor is still named the instructor's.
#include "../tools/mannequin/process/MannequinSession.h"
#include "Models.h"
#include "ORVASimulationEngineDataIdentifier.h"
#include "PhysiologyRanges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mannequin_path_system_test {

using namespace pellamartest;
using namespace std::chrono;
namespace model = com_kelmo::model;

namespace {

constexpr float kFar = 1.0e30f;  // outside every variable's range

TEST(MannequinPath, AValueTheMannequinSendsIsRefusedAsTheMannequinsAndAnInstructorsAsTheInstructors) {
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());

    // The engine's items that carry a variable with a range of its own (not a physiology output).
    ASSERT_EQ(buildSEDataTables(), 0);
    ASSERT_EQ(bindSEDataTable(), 0);
    std::map<std::string, std::string> variableOf;  // by item name
    for (const SEDataItem& row : g_seDataTable) {
        if (row.binding == nullptr) continue;
        const std::string item(row.name, strnlen(row.name, sizeof row.name));
        const std::string variable(row.binding->name, strnlen(row.binding->name, sizeof row.binding->name));
        model::VariableRange r{};
        if (model::findVariableRange(variable.c_str(), &r) && r.what != model::VariableClass::IDENTIFIER &&
            !model::isVariableValueInRange(r, kFar))
            variableOf[item] = variable;
    }
    ASSERT_EQ(variableOf.count("FETAL_STATION"), 1u);

    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.output();
    std::vector<mannequin::PublishRequest> requests;
    requests.push_back({"FETAL_STATION", 0, 0});
    for (const auto& [item, variable] : variableOf)
        if (item != "FETAL_STATION") requests.push_back({item, 0, 0});
    std::map<uint32_t, std::string> granted;  // id -> item
    for (size_t from = 0; from < requests.size(); from += 20) {
        const std::vector<mannequin::PublishRequest> part(requests.begin() + from,
                                                          requests.begin() + std::min(requests.size(), from + 20));
        for (const auto& g : publish(*c, controller, part)) granted[g.id] = g.name;
    }
    std::set<std::string> grantedItems;
    for (const auto& [id, item] : granted) grantedItems.insert(item);
    ASSERT_EQ(grantedItems.count("FETAL_STATION"), 1u) << s.output();

    const size_t from = s.process().lines().size();
    std::vector<mannequin::ValueEntry> values;
    for (const auto& [id, item] : granted) values.push_back(mannequin::valueEntry(id, kFar));
    for (size_t i = 0; i < values.size(); i += 20) {
        const std::vector<mannequin::ValueEntry> part(values.begin() + i,
                                                      values.begin() + std::min(values.size(), i + 20));
        ASSERT_TRUE(c->sendValues(controller, part));
    }
    EXPECT_TRUE(s.process().waitForLine("Refused value of FETAL_STATION (mannequin)", seconds(60), from))
        << s.output();

    // An instructor's value of the same variable: named as the instructor's.
    const size_t instructorFrom = s.process().lines().size();
    const auto r = s.instructor.controlVariables(s.patient, instructor::MODE_CHANGE, {{"FETAL_STATION", kFar, 0}},
                                                 false, kAnswer);
    EXPECT_EQ(r.status, instructor::CommandStatus::Refused) << s.output();
    EXPECT_TRUE(s.process().waitForLine("Refused value of FETAL_STATION (instructor)", seconds(30), instructorFrom))
        << s.output();

    // Every refusal of a published item's variable names the mannequin; no scenario runs, so
    // none names the scenario engine.
    std::set<std::string> variables;
    for (const std::string& item : grantedItems) variables.insert(variableOf[item]);
    const std::vector<std::string> lines = s.process().lines();
    size_t named = 0;
    for (size_t i = from; i < instructorFrom && i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.find("(scenario)"), std::string::npos) << line;
        const size_t at = line.find("Refused value of ");
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + std::strlen("Refused value of "));
        const std::string variable = rest.substr(0, rest.find(' '));
        if (variables.count(variable) == 0) continue;
        ++named;
        EXPECT_NE(rest.find(variable + " (mannequin)"), std::string::npos) << line;
    }
    EXPECT_GE(named, 1u);
    c.reset();
    s.end();
}

}  // namespace

}  // namespace mannequin_path_system_test
