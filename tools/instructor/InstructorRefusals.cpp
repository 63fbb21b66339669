#include "InstructorRefusals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace instructor {

const std::vector<std::string>& fluidNames() {
    static const std::vector<std::string> names = {"user_cryi", "user_coli",  "user_prbci",
                                                   "user_wbi",  "user_vethv", "user_fl"};
    return names;
}

std::string hexText(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(id));
    return b;
}

std::string causeInLog(const std::string& subject, int32_t patientId, int32_t sessionNode) {
    const auto owner = static_cast<uint32_t>(patientId) & 0xFFFF0000u;
    // A patient of another core service, which this one mirrors, is refused by its owner: the
    // command went on to it, and its log alone holds the WARNING (naming this core service).
    if (patientId != NO_ID && sessionNode != NO_ID && owner != static_cast<uint32_t>(sessionNode) && owner != 0) {
        char name[24];
        std::snprintf(name, sizeof name, "%u (0x%04X)", owner >> 16, owner >> 16);
        return std::string("the log of its owner, core service ") + name +
               ", alone says the cause, in a WARNING \"Refused ...\" naming " + subject;
    }
    return "the core service's log alone says the cause, in a WARNING \"Refused ...\" naming " + subject;
}

const char* trainingCaseStatusText(int32_t status) {
    switch (status) {
    case 1: return "started, but the reply names no patient";
    case 2: return "the case's scenario list could not be read (nothing was started)";
    case 3: return "no such case, or it names no patient profile, or its patient could not be opened";
    case 4: return "the case's patient has no physiology (it was stopped again)";
    case 5: return "the user's custom drugs could not be loaded (the patient was stopped again)";
    case 6: return "the case's baseline could not be read (the patient was stopped again)";
    case 7: return "a scenario of the case could not be opened (the patient was stopped again)";
    case 8: return "the case's patient could not be started (it was stopped again)";
    case 9: return "a scenario of the case could not be started (the patient was stopped again)";
    case 10: return "the database refused to register the run (the patient was stopped again)";
    case 11:
        return "its profile holds values the patient does not accept, no patient was opened; the core service's "
               "WARNINGs \"Refused value of ...\" name them";
    case 12:
        return "a baseline value was refused, nothing of the case was started; the core service's WARNING "
               "\"Refused value of <variable> (baseline): ...\" names the variable, the value and why";
    default: return "a status this tool does not know: the core service's log says what happened";
    }
}

std::string variableRefusalLine(const std::string& command, int32_t patientId, const std::vector<NamedValue>& values,
                                const std::vector<std::string>& refusedNames, int32_t sessionNode) {
    const std::string patient = hexText(patientId);
    if (command == "fluids" && !values.empty()) {
        const NamedValue& f = values.front();
        std::string head = "refused: patient " + patient + " did not take the fluids " + printableName(f.name) + " " +
                           exactNumber(f.value);
        if (f.durationMs > 0) head += " over " + std::to_string(f.durationMs) + " ms";
        const auto& fluids = fluidNames();
        if (std::find(fluids.begin(), fluids.end(), f.name) == fluids.end()) {
            std::string list;
            for (size_t i = 0; i < fluids.size(); ++i)
                list += (i == 0 ? "" : i + 1 == fluids.size() ? " and " : ", ") + fluids[i];
            return head + " (" + printableName(f.name) + " is not a fluid: the fluids are " + list + ")";
        }
        if (!(f.value >= 0.0f && f.value <= MAX_FLUID_VOLUME_ML))
            return head + " (a volume must be from 0 to 5000 ml per command)";
        // Within these bounds the model refuses a gain more than the circulation can hold, a gain
        // or a loss while the most run already, a loss more than it can lose and a duration past what
        // the patient still runs: which one is said by the core service alone.
        return head + ": the core service took none of it; " +
               causeInLog(printableName(f.name) + " (fluids)", patientId, sessionNode);
    }
    if (refusedNames.empty())
        return "refused: the core service did not confirm " + command + " for patient " + patient;
    std::string names;
    for (const std::string& n : refusedNames) names += (names.empty() ? "" : ", ") + printableName(n);
    // A value outside its variable's range or not of its whole numbers, a duration past what the
    // patient still runs, a variable that does not ramp: the tool knows none of these for certain.
    // What was taken of the same command stays applied and was announced.
    return "refused: patient " + patient + " did not take the " + command + " of " + names +
           ": the core service did not announce " + (refusedNames.size() == 1 ? "it" : "them") + "; " +
           causeInLog(refusedNames.size() == 1 ? printableName(refusedNames.front()) : std::string("each of them"),
                      patientId, sessionNode);
}

}  // namespace instructor
