// Drives the scenario form parser and the scenario protocol's validators and converters with
// arbitrary bytes. The first input byte picks the target; the rest is copied into an exactly
// sized block so any read past what arrived shows under the sanitizers.
//   0        populateScenario on the rest (variables whose name starts with 'X' are refused)
//   1        the single-object parsers on the rest, into a small scenario built from a fixed form
//   2 .. 9   a validator (in the order below) on an 8-byte header + the rest, conversion type =
//            second byte % 6, then, when it accepted, the matching converter
#include "ScenarioEventConversion.h"
#include "ScenarioForm.h"
#include "ScenarioProtocol.h"
#include "ScenarioTestSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int acceptUnlessX(void*, const char* name, int32_t) { return name[0] == 'X' ? -1 : 0; }
ScenarioVariableService g_variables{nullptr, acceptUnlessX, acceptUnlessX};

void fuzzForm(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    ScenarioForm form{bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size())};
    scetest::OwnedScenario sc;
    populateScenario(&g_variables, &form, 7, sc.get());
}

void fuzzObjects(const uint8_t* data, size_t size) {
    scetest::FormBuilder f;
    f.scenario(1).state("S", 1, 2);
    f.tag(SCENARIO_KIND_STATEMENT).increment("c");
    f.transition(COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "c", 1.0f, "S", "");
    f.transition(COMPARE_ALWAYS, SCENARIO_NATURE_PATIENT, "", 0.0f, "", "S");
    ScenarioForm fixed = scetest::formOf(f.bytes());
    scetest::OwnedScenario sc;
    if (populateScenario(&g_variables, &fixed, 7, sc.get()) != 1) __builtin_trap();

    std::vector<uint8_t> bytes(data, data + size);
    ScenarioForm form{bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size())};
    int32_t cursor = 0;
    while (cursor < form.length) {
        const int32_t before = cursor;
        parseScenarioEvent(&g_variables, sc.get(), &form, &cursor, 0, 1, 7);
        parseScenarioTransition(&g_variables, sc.get(), &form, &cursor, 0, 1, 7);
        parseScenarioStatement(&g_variables, &form, &cursor, sc.get(), &sc->states[0].events[0], 7);
        parseScenarioState(&g_variables, sc.get(), &form, &cursor, 1, 7);
        if (cursor == before) cursor += 4;  // nothing parsed here: try the next word
    }
}

void convert(int target, ORVADataXBarMessage* payload) {
    char buffer[8];
    switch (target) {
        case 0: {
            ORVAArray list{};
            initORVAArrayOf<SceScenarioListEntry>(&list, 4, 4);
            SceScenarioListRecord r{0, &list};
            copySceScenarioList(payload, &r);
            freeORVAArray(&list);
            break;
        }
        case 1:
        case 2:
        case 3:
        case 4: {
            SceScenarioResultRecord r{};
            ScePauseRecord p{};
            decodeSceEvent2(payload, &r);
            decodeSceEvent10(payload, &r);
            decodeSceEvent258(payload, &p);
            break;
        }
        case 5: {
            SceStateChangeRecord pointed{};
            decodeSceEvent11(payload, &pointed);
            SceStateChangeRecord copied{};
            copied.leftName = buffer;
            copied.leftNameLength = sizeof buffer;
            copied.enteredName = buffer;
            copied.enteredNameLength = sizeof buffer;
            decodeSceEvent11(payload, &copied);
            break;
        }
        case 6: {
            SceMedicalConditionRecord pointed{};
            decodeSceEvent262(payload, &pointed);
            SceMedicalConditionRecord copied{0, 0, 0, sizeof buffer, buffer};
            decodeSceEvent262(payload, &copied);
            break;
        }
        case 7: {
            ORVAArray entries{};
            initORVAArrayOf<SceCustomVariableEntry>(&entries, 4, 4);
            SceCustomVariableRecord r{0, 0, &entries};
            decodeSceEvent12(payload, &r);
            freeORVAArray(&entries);
            break;
        }
    }
}

void fuzzValidator(int target, const uint8_t* data, size_t size) {
    static const ProtocolDecoder kValidators[] = {
        validateSceScenarioList, validateSceStateEvent,        validateSceOpenEvent,
        validateSceTwoWordEvent, validateScePauseEvent,        validateSceStateChangeEvent,
        validateSceMedicalConditionEvent, validateSceCustomVariableEvent};
    if (size == 0) return;
    const int conversion = data[0] % 6;
    std::vector<uint8_t> bytes{4, 127, 0, 1, 0, 0, 0, 0};
    bytes.insert(bytes.end(), data + 1, data + size);
    std::vector<uint8_t> exact(bytes);
    ORVADataXBarMessage m{nullptr, exact.data(), static_cast<int32_t>(exact.size())};
    if (kValidators[target](nullptr, &m, conversion) < 0) return;
    std::vector<uint8_t> payload(m.data, m.data + m.length);
    ORVADataXBarMessage p{nullptr, payload.empty() ? exact.data() : payload.data(), m.length};
    convert(target, &p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t target = data[0] % 10;
    if (target == 0) {
        fuzzForm(data + 1, size - 1);
    } else if (target == 1) {
        fuzzObjects(data + 1, size - 1);
    } else {
        fuzzValidator(target - 2, data + 1, size - 1);
    }
    return 0;
}
