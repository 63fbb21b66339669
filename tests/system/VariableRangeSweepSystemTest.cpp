// Every variable the patient carries over its whole domain, as an instructor reaches it over the
// real UI port: the list is the instructor tool's `variables` list of a running resting adult,
// each variable's range the program's own (PhysiologyRanges.h). For each variable the values
// below its range, above it, 1e30, -1 (where outside) and NaN are refused on set, override and
// ramp, and never change the patient, as is a value between two members of a whole-number variable
// (a flag's 0.5, an enumeration's 2.5); a value within the range is taken and read back. An RHM
// peer connected to the engine meanwhile never receives a value outside a mannequin item's range.
#include "../tools/mannequin/process/MannequinSession.h"
#include "InstructorToolRun.h"
#include "ModelWiring.h"
#include "Models.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVADataControlGroup.h"
#include "ORVASimulationEngineDataIdentifier.h"
#include "PhysiologyRanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace variable_range_sweep_system_test {

using namespace pellamartest;
using namespace std::chrono;
namespace model = com_kelmo::model;

namespace {

constexpr size_t kBatch = 150;  // values per request: a reply has room for 207 names
constexpr int32_t kRampMs = 1000;

struct Swept {
    std::string name;
    model::VariableRange range;
    float current = 0.0f;
};

// The values of one class for a variable, or nothing when the class has none outside the range.
using ValueOf = std::optional<float> (*)(const Swept&);
float span(const Swept& s) { return std::max(1.0f, s.range.max - s.range.min); }
// Half a range beyond an edge, or a whole range where that is the variable's "no value" marker
// (the body temperature's 0), which is taken wherever it lies.
std::optional<float> below(const Swept& s) {
    const float v = s.range.min - 0.5f * span(s);
    return v == s.range.marker ? s.range.min - span(s) : v;
}
std::optional<float> above(const Swept& s) {
    const float v = s.range.max + 0.5f * span(s);
    return v == s.range.marker ? s.range.max + span(s) : v;
}
std::optional<float> huge(const Swept&) { return 1.0e30f; }
std::optional<float> minusOne(const Swept& s) {
    return model::isVariableValueInRange(s.range, -1.0f) ? std::nullopt : std::optional<float>(-1.0f);
}
std::optional<float> nan(const Swept&) { return std::numeric_limits<float>::quiet_NaN(); }
// Between two members of a whole-number variable: 0.5 of a flag, 2.5 of an enumeration that
// reaches 3, the first half step of any other.
std::optional<float> between(const Swept& s) {
    if (!s.range.whole) return std::nullopt;
    return s.range.min <= 2.0f && s.range.max >= 3.0f ? 2.5f : s.range.min + 0.5f;
}

// A value within the range: a variable no model computes goes to the top of its range (a change
// the patient shows), a physiology identifier keeps its own value (brought into the range when the
// model's is outside it), so the sweep does not upset the physiology it reads back.
float inRange(const Swept& s) {
    if (s.range.what != model::VariableClass::IDENTIFIER) return s.range.max;
    return std::clamp(s.current, s.range.min, s.range.max);
}

// Variables the engine or the mannequin writes back at once, so an instructor's value is taken
// but not what a read shows: the mannequin's sensed pulses, cuffs and CPR measurements, the
// needle sites' states and the bleeding controls the engine's controls keep, the
// session clock, one-shot requests and maneuvers (cleared once carried out), and the speech, which
// the engine stops when the sound library has no sound of that number.
bool writtenByTheEngine(const std::string& name) {
    for (const char* prefix : {"PULSE_SENSED_", "REQUEST_", "VAD_REQUEST", "VIXREQUEST", "CPR_", "NECKT_"})
        if (name.rfind(prefix, 0) == 0) return true;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_M") == 0) return true;  // CPR measurements
    for (const char* n : {"PATIENT_SYSTEMTIME", "LB_DESCENT_TIME", "TIME_IN_LABOR", "CUFFL", "CUFFR", "NEEDLESTATEL",
                          "NEEDLESTATER", "HEMCTRL_CH1", "HEMCTRL_CH2", "SPEECH", "RESOLVE_BOGGY_UT", "EXTRACT_POSTERIOR_ARM",
                          "MANUAL_RELEASE_BABY"})
        if (name == n) return true;
    return false;
}

std::string listText(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

TEST(VariableRangeSweepSystem, EveryOutOfRangeValueIsRefusedOnEveryPathAndTheMannequinSeesNone) {
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    MannequinSession s;
    s.start({"-simtype", "valdo", "-tq"});
    ASSERT_TRUE(s.ready());
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08X", static_cast<uint32_t>(s.patient));

    // The RHM peer subscribes the engine's items that carry a variable no model computes (sounds,
    // eyes, pulses, hemorrhages: what the sweep moves) and the engine's own sound volumes, as many
    // as a session has room for; it records every value it receives until the sweep ends.
    uint32_t controller = 0;
    auto peer = s.connectStandIn(&controller);
    ASSERT_TRUE(peer) << s.output();
    ASSERT_EQ(buildSEDataTables(), 0);
    ASSERT_EQ(bindSEDataTable(), 0);
    std::map<std::string, model::VariableRange> itemRanges;  // by item name
    for (const SEDataItem& row : g_seDataTable) {
        const std::string item(row.name, strnlen(row.name, sizeof row.name));
        model::VariableRange r{};
        if (row.binding != nullptr) {
            const std::string variable(row.binding->name, strnlen(row.binding->name, sizeof row.binding->name));
            if (model::findVariableRange(variable.c_str(), &r) && r.what != model::VariableClass::IDENTIFIER)
                itemRanges[item] = r;
        } else if (item.find("SNDVOL") != std::string::npos) {
            itemRanges[item] = model::VariableRange{0.0f, 100.0f};
        }
    }
    ASSERT_GT(itemRanges.size(), 40u);
    std::vector<mannequin::SubscribeRequest> requests;
    // The engine's active sound volume first: the one an instructor's speech volume reaches.
    requests.push_back({"HW_SNDVOL_ACTIVE", 0, 0, 0});
    for (const auto& [item, r] : itemRanges)
        if (item != "HW_SNDVOL_ACTIVE") requests.push_back({item, 0, 0, 0});
    std::map<uint32_t, std::string> itemOf;
    for (size_t from = 0; from < requests.size(); from += 20) {
        const std::vector<mannequin::SubscribeRequest> part(requests.begin() + from,
                                                            requests.begin() + std::min(requests.size(), from + 20));
        for (const auto& g : subscribe(*peer, controller, part)) itemOf[g.id] = g.name;
    }
    ASSERT_GT(itemOf.size(), 20u) << s.output();
    std::set<std::string> grantedItems;
    for (const auto& [id, item] : itemOf) grantedItems.insert(item);
    ASSERT_EQ(grantedItems.count("HW_SNDVOL_ACTIVE"), 1u) << s.output();
    std::mutex seenMutex;
    std::vector<std::string> outside;  // "<item> <value>" received outside the item's range
    size_t received = 0;
    std::atomic<bool> sweeping{true};
    std::thread watcher([&] {
        while (sweeping.load()) {
            watchValues(*peer, 500, [&](const mannequin::ValueEntry& e) {
                auto it = itemOf.find(e.id);
                if (it == itemOf.end()) return false;
                const model::VariableRange& r = itemRanges[it->second];
                std::lock_guard<std::mutex> hold(seenMutex);
                ++received;
                if (!model::isVariableValueInRange(r, e.value()) && outside.size() < 50)
                    outside.push_back(it->second + " " + std::to_string(e.value()));
                return false;
            });
        }
    });

    // The variables, as the instructor tool lists them.
    const systemtest::ToolRun listed = systemtest::runTool(s.base, std::string("variables ") + idText, "variable-sweep");
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::vector<std::string> names;
    {
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) names.push_back(line);
    }
    ASSERT_GT(names.size(), 600u) << listed.out;
    std::vector<Swept> swept;
    std::vector<std::string> unranged;
    for (const std::string& n : names) {
        Swept v{n, {}, 0.0f};
        if (model::findVariableRange(n.c_str(), &v.range)) {
            swept.push_back(v);
        } else {
            unranged.push_back(n);
        }
    }
    EXPECT_TRUE(unranged.empty()) << "variables without a range: " << listText(unranged);

    // The patient's values before the sweep (and after each refused class: unchanged).
    auto readAll = [&](std::map<std::string, float>* out) {
        for (size_t from = 0; from < swept.size(); from += kBatch) {
            std::vector<std::string> part;
            for (size_t i = from; i < std::min(swept.size(), from + kBatch); ++i) part.push_back(swept[i].name);
            auto reply = s.instructor.subscribe(s.patient, part, 1000000, kAnswer);
            ASSERT_TRUE(reply) << "the subscription was not answered\n" << s.output();
            for (const auto& v : *reply) (*out)[v.name] = v.value;
        }
    };
    std::map<std::string, float> before;
    ASSERT_NO_FATAL_FAILURE(readAll(&before));
    for (Swept& v : swept) v.current = before[v.name];

    struct Mode {
        const char* name;
        int32_t mode;
        bool ramp;
    };
    const Mode modes[] = {{"set", instructor::MODE_CHANGE, false},
                          {"override", instructor::MODE_OVERRIDE, false},
                          {"ramp", instructor::MODE_CHANGE, true}};
    const std::pair<const char*, ValueOf> classes[] = {
        {"below", below}, {"above", above}, {"1e30", huge}, {"-1", minusOne}, {"between members", between}};
    size_t refusedValues = 0;
    for (const Mode& m : modes) {
        for (const auto& [className, valueOf] : classes) {
            SCOPED_TRACE(std::string(m.name) + " " + className);
            std::vector<instructor::NamedValue> batch;
            auto send = [&] {
                if (batch.empty()) return;
                const auto r = s.instructor.controlVariables(s.patient, m.mode, batch, m.ramp, kAnswer);
                std::set<std::string> refused(r.refusedNames.begin(), r.refusedNames.end());
                EXPECT_EQ(r.status, instructor::CommandStatus::Refused) << r.unknownName;
                for (const auto& v : batch) {
                    EXPECT_EQ(refused.count(v.name), 1u) << v.name << " took " << v.value << " by " << m.name;
                }
                refusedValues += batch.size();
                batch.clear();
            };
            for (const Swept& v : swept) {
                const std::optional<float> value = valueOf(v);
                if (!value) continue;
                batch.push_back({v.name, *value, m.ramp ? kRampMs : 0});
                if (batch.size() == kBatch) send();
            }
            send();
        }
    }
    // NaN: the client library refuses it before sending, so it goes over the wire as a hostile
    // client sends it, on the handles the client library was given. The service takes the
    // requests in order: once a later question is answered, the announcement of anything taken
    // (events 30/31) has come before that answer.
    {
        std::vector<std::string> all;
        for (const Swept& v : swept) all.push_back(v.name);
        std::map<std::string, int32_t> handleOf;
        for (size_t from = 0; from < all.size(); from += kBatch) {
            const std::vector<std::string> part(all.begin() + from, all.begin() + std::min(all.size(), from + kBatch));
            auto handles = s.instructor.controlHandles(s.patient, part, kAnswer);
            ASSERT_TRUE(handles) << s.output();
            for (const auto& h : *handles) handleOf[h.name] = h.handle;
        }
        size_t sent = 0;
        for (const Mode& m : modes) {
            for (size_t from = 0; from < all.size(); from += kBatch) {
                std::vector<std::pair<int32_t, instructor::NamedValue>> items;
                for (size_t i = from; i < std::min(all.size(), from + kBatch); ++i) {
                    auto h = handleOf.find(all[i]);
                    if (h == handleOf.end()) continue;
                    items.push_back({h->second, {all[i], nan(swept[i]).value(), m.ramp ? kRampMs : 0}});
                }
                ASSERT_TRUE(s.instructor.send(2, m.ramp ? 18 : 8, instructor::controlBody(s.patient, m.mode, items, m.ramp)));
                sent += items.size();
            }
        }
        EXPECT_GE(sent, all.size() * 3 - 3);
        ASSERT_TRUE(s.instructor.controlHandles(s.patient, {"HR"}, kAnswer)) << s.output();
        while (auto e = s.instructor.waitFor(
                   [](const instructor::AppMessage& x) { return x.category == 2 && (x.code == 30 || x.code == 31); },
                   milliseconds(0))) {
            int32_t id = 0, eventMode = 0;
            std::vector<instructor::VariableEventEntry> entries;
            instructor::decodeVariableEvent(*e, &id, &eventMode, &entries);
            for (const auto& entry : entries) ADD_FAILURE() << entry.name << " took " << entry.value;
        }
        refusedValues += sent;
    }

    // No refused value reached the patient: every variable no model computes kept its value.
    std::map<std::string, float> afterRefused;
    ASSERT_NO_FATAL_FAILURE(readAll(&afterRefused));
    for (const Swept& v : swept) {
        if (v.range.what == model::VariableClass::IDENTIFIER || writtenByTheEngine(v.name)) continue;
        EXPECT_EQ(afterRefused[v.name], before[v.name]) << v.name << " changed although every value was refused";
    }

    // The instructor tool ends with exit status 1 on each path (a batch of the first variables).
    for (const char* command : {"set", "override"}) {
        std::string arguments = std::string(command) + " " + idText;
        for (size_t i = 0; i < 10 && i < swept.size(); ++i) arguments += " " + swept[i].name + " 1e30";
        const systemtest::ToolRun r = systemtest::runTool(s.base, arguments, "variable-sweep");
        EXPECT_EQ(r.code, 1) << arguments << "\n" << r.out << r.err;
    }
    for (const char* name : {"SPEECHVOICE_VOL", "BODY_TEMP", "PUPIL_DIAMETER_LEFT", "CH1_HEMORRHAGE_SIZE"}) {
        const systemtest::ToolRun r =
            systemtest::runTool(s.base, std::string("ramp ") + idText + " " + name + " 1e30 1000", "variable-sweep");
        EXPECT_EQ(r.code, 1) << name << "\n" << r.out << r.err;
    }
    // A flag's 0.5 and an enumeration's 2.5 on each path; a ramp of a flag, of an enumeration and
    // of the session's clock, even to a member.
    for (const char* arguments : {"set %s PNEUMO_ENABLE 0.5", "override %s PNEUMO_ENABLE 0.5",
                                  "ramp %s PNEUMO_ENABLE 0.5 1000", "set %s CH1_HEMORRHAGE_SIZE 2.5",
                                  "override %s CH1_HEMORRHAGE_SIZE 2.5", "ramp %s CH1_HEMORRHAGE_SIZE 2.5 1000",
                                  "set %s RHYTHM_OVERRIDE 2.5", "ramp %s PNEUMO_ENABLE 1 1000",
                                  "ramp %s CH1_HEMORRHAGE_SIZE 2 1000", "ramp %s PATIENT_SYSTEMTIME 1000 1000"}) {
        char command[96];
        std::snprintf(command, sizeof command, arguments, idText);
        const systemtest::ToolRun r = systemtest::runTool(s.base, command, "variable-sweep");
        EXPECT_EQ(r.code, 1) << command << "\n" << r.out << r.err;
    }

    // A value within the range is taken on every path and read back. A ramp is asked of every
    // variable: the core service ramps a variable whose row in its identifier table has a ramp
    // (RampKind bit 0 clear) and whose value moves gradually, and refuses the others (the row says
    // "never ramped", the variable has no row, or it is a flag, an enumeration, a score or a
    // clock), so exactly those are refused. A ramp starts from the value the service holds and
    // moves it step by step; a physiology identifier is ramped to its own value (brought into its
    // range), so the sweep does not upset the physiology it reads back.
    ASSERT_EQ(copyBuiltInIdentifiers(), 0);
    ASSERT_EQ(buildCoreServiceIdentifiers(), 0);
    // A clock is refused any ramp, and a variable that does not move gradually (a flag, an
    // enumeration's member, a score) a linear one (its row's pulse, jump or unit steps deliver
    // whole values).
    auto rampable = [](const std::string& name) {
        const CoreServiceIdentifierRecord* row = findCoreServiceIdentifier(name.c_str());
        model::VariableRange r{};
        if (row == nullptr || (row->rampKind & 1) != 0 || !model::findVariableRange(name.c_str(), &r)) return false;
        const bool linear = row->rampKind != RAMP_UNIT_STEPS && row->rampKind != RAMP_JUMP && row->rampKind != RAMP_PULSE;
        return !r.clock && (r.ramps || !linear);
    };
    // A value the models of the resting adult compute every tick (MAP, CO...) or integrate as their
    // state (Tpa, vethv...) is refused a plain set and any ramp (the model's own value would
    // overwrite it at once); an override holds it, but for a state whose model runs every tick
    // (vethv, the agents' compartment pressures), which an override is refused too.
    auto kindOf = [](const std::string& name) {
        model::VariableRange r{};
        if (!model::findVariableRange(name.c_str(), &r) || r.what != model::VariableClass::IDENTIFIER) {
            return model::ComputedKind::NONE;
        }
        return model::computedEveryTickKind(0, model::findIdentifierIndex(name.c_str()));
    };
    auto computed = [&](const std::string& name) { return kindOf(name) != model::ComputedKind::NONE; };
    size_t ramped = 0, rampRefused = 0, setRefused = 0;
    for (const Mode& m : modes) {
        SCOPED_TRACE(std::string(m.name) + " in range");
        for (size_t from = 0; from < swept.size(); from += kBatch) {
            std::vector<instructor::NamedValue> batch;
            std::set<std::string> refusable;
            for (size_t i = from; i < std::min(swept.size(), from + kBatch); ++i) {
                batch.push_back({swept[i].name, inRange(swept[i]), m.ramp ? kRampMs : 0});
                if (m.ramp && !rampable(swept[i].name)) refusable.insert(swept[i].name);
                if (m.mode == instructor::MODE_CHANGE && computed(swept[i].name)) refusable.insert(swept[i].name);
                if (m.mode == instructor::MODE_OVERRIDE && !model::overrideHoldsComputed(kindOf(swept[i].name))) {
                    refusable.insert(swept[i].name);
                }
            }
            const auto r = s.instructor.controlVariables(s.patient, m.mode, batch, m.ramp, kAnswer);
            const std::set<std::string> refused(r.refusedNames.begin(), r.refusedNames.end());
            EXPECT_EQ(r.status, refusable.empty() ? instructor::CommandStatus::Done : instructor::CommandStatus::Refused)
                << "refused: " << listText(r.refusedNames) << r.unknownName << "\n";
            for (const auto& v : batch) {
                const bool expected = refusable.count(v.name) == 1;
                EXPECT_EQ(refused.count(v.name) == 1, expected)
                    << v.name
                    << (expected ? std::string(" is not ") + (m.ramp ? "ramped" : "set") +
                                       " (computed every tick, no ramp in the service, or no gradual value) and was " +
                                       m.name
                                 : std::string(" was refused a ") + m.name + " to " + std::to_string(v.value));
                if (m.ramp) ++(expected ? rampRefused : ramped);
                if (!m.ramp && m.mode == instructor::MODE_CHANGE && expected) ++setRefused;
            }
        }
    }
    // Both kinds are there: the sweep asked ramps that run and ramps the service has none for.
    EXPECT_GT(ramped, 300u);
    EXPECT_GT(rampRefused, 0u);
    EXPECT_GT(setRefused, 50u) << "the values computed every tick were not refused a set";
    // Read back once the ramps have ended: the variables no model computes show the value given.
    std::map<std::string, float> after;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        after.clear();
        ASSERT_NO_FATAL_FAILURE(readAll(&after));
        const bool all = std::all_of(swept.begin(), swept.end(), [&](const Swept& v) {
            return v.range.what == model::VariableClass::IDENTIFIER || writtenByTheEngine(v.name) ||
                   after[v.name] == inRange(v);
        });
        if (all) break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    size_t readBack = 0;
    for (const Swept& v : swept) {
        if (v.range.what == model::VariableClass::IDENTIFIER || writtenByTheEngine(v.name)) {
            EXPECT_TRUE(std::isfinite(after[v.name])) << v.name;
            continue;
        }
        ++readBack;
        EXPECT_EQ(after[v.name], inRange(v)) << v.name << " was not read back as given";
    }
    EXPECT_GT(readBack, 250u);

    sweeping.store(false);
    watcher.join();
    {
        std::lock_guard<std::mutex> hold(seenMutex);
        EXPECT_GT(received, 0u) << "the RHM peer received nothing";
        EXPECT_TRUE(outside.empty()) << "the mannequin received values outside their item's range: "
                                     << listText(outside);
    }
    EXPECT_GT(refusedValues, swept.size() * 3 * 3);
    // The service said the refusals, naming the patient, the variable and the value.
    const std::string log = s.output();
    EXPECT_NE(log.find(std::string("Refused value of SPEECHVOICE_VOL (instructor): 1e+30 is outside its range 0..100 "
                                   "(sound volume, %); patient ") + idText),
              std::string::npos);
    EXPECT_NE(log.find(std::string("Refused value of PNEUMO_ENABLE (instructor): 0.5 is not a whole number of its range "
                                   "0..1 (flag); patient ") + idText),
              std::string::npos);
    EXPECT_NE(log.find("Refused value of CH1_HEMORRHAGE_SIZE (instructor): a ramp of a whole-number value"),
              std::string::npos);
    peer.reset();
    s.end();
}

}  // namespace

}  // namespace variable_range_sweep_system_test
