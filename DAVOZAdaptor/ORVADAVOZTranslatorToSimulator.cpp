// Patient values turned into hardware values and sent to a simulator's control process: the
// batches of changed variables, answers, the blink mode, the drug-record stream and the usage
// accounting that rides on every value sent.
#include "CSLog.h"
#include "DbDrug.h"
#include "ORVACoreServiceDAVOZTranslator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kDAVOZTranslatorToSimulatorSource = "DAVOZAdaptor\\ORVADAVOZTranslatorToSimulator";

// Sends closer together than this leave the last accounting time where it is, so short intervals
// add up instead of being lost: sends 1500 ms and 2500 ms after an accounting give one interval of
// 2500 ms at the second.
constexpr int64_t kAccountingGapMs = 2000;
// Upper limit of what one interval can credit. After 60 s without a send, an active intervention
// is credited 5000 / 60000, about 0.083 minutes, not a whole minute.
constexpr int64_t kAccountingMostMs = 5000;

// ---- usage accounting (shared by every translator of the process) ------------------------------

enum class Active { EQUALS_1, EQUALS_2, ABOVE_0, AT_LEAST_1 };

// One row ties a hardware variable to the test that makes it active and to the names its count and
// time are booked under. The match is on the hardware name as sent, not on the patient variable it
// came from.
struct Intervention {
    const char* hardware;
    Active when;
    const char* category;
    const char* countName;       // null: no count
    const char* timeName;
    const char* countNameKind5;  // for simulators of kind 5, when different
    const char* timeNameKind5;
};

// A row's position is also its index in the arrays of UsageState, which are sized from this table,
// so rows can be added here alone. The two BLEEDING rows have no count name and book time only.
const Intervention kInterventions[] = {
    {"PNEUMO_ENABLE", Active::EQUALS_1, "INTERVENTION", "NEEDLESTATEL_COUNT", "NEEDLESTATEL", "NEEDLESTATE_COUNT",
     "NEEDLESTATE"},
    {"RIGHT_PNEUMO_ENABLE", Active::EQUALS_1, "INTERVENTION", "NEEDLESTATER_COUNT", "NEEDLESTATER", nullptr, nullptr},
    {"LARYN", Active::EQUALS_1, "MANNEQUIN", "LARYN_COUNT", "LARYN", nullptr, nullptr},
    {"OCC_PHAR", Active::EQUALS_1, "MANNEQUIN", "PHAROCC_COUNT", "PHAROCC", nullptr, nullptr},
    {"FLAIL_CHEST", Active::EQUALS_1, "MANNEQUIN", "FLAIL_CHEST_COUNT", "FLAIL_CHEST", nullptr, nullptr},
    {"TRISMUS", Active::EQUALS_1, "MANNEQUIN", "TRISMUS_COUNT", "TRISMUS", nullptr, nullptr},
    {"CONVULSIONS", Active::EQUALS_1, "MANNEQUIN", "CONVULSIONS_COUNT", "CONVULSIONS", nullptr, nullptr},
    {"CHEST_TUBE_ENABLE", Active::EQUALS_2, "INTERVENTION", "CHESTTUBEL_COUNT", "CHESTTUBEL", nullptr, nullptr},
    {"RIGHT_CHEST_TUBE_ENABLE", Active::EQUALS_2, "INTERVENTION", "CHESTTUBER_COUNT", "CHESTTUBER", nullptr, nullptr},
    {"HEMORRHAGE_CH_1_WOUND", Active::ABOVE_0, "BLEEDING", nullptr, "CH1", nullptr, nullptr},
    {"HEMORRHAGE_CH_2_WOUND", Active::ABOVE_0, "BLEEDING", nullptr, "CH2", nullptr, nullptr},
    {"UR_PUMP", Active::AT_LEAST_1, "MANNEQUIN", "URINE_COUNT", "URINE", nullptr, nullptr},
    {"SWOLLEN_TONGUE", Active::AT_LEAST_1, "MANNEQUIN", "TONGUE_COUNT", "TONGUE", nullptr, nullptr},
};
constexpr size_t kInterventionCount = sizeof kInterventions / sizeof kInterventions[0];

// The flags are kept per table row and not per translator, so the last value sent by whichever
// translator decides whether a row is active. Everything below the mutex is read and written with
// it held.
struct UsageState {
    std::mutex lock;
    bool active[kInterventionCount] = {};
    int32_t activeKind[kInterventionCount] = {};  // the kind whose names the time is written under
    int64_t lastAccountingMs = 0;
};
UsageState g_usage;

// The whole part of a value (non-finite values and values beyond the range count as 0).
int64_t wholeOf(float value) {
    // The range test has to come before the cast, because converting a float that int64_t cannot
    // hold is undefined behaviour. Within the range the fraction is cut towards zero: 2.9 gives 2
    // and -2.9 gives -2.
    if (!std::isfinite(value) || std::fabs(value) > 1e15f) return 0;
    return static_cast<int64_t>(std::trunc(value));
}

// The equality tests use the whole part, so 1.7 counts as 1. ABOVE_0 looks at the value itself:
// 0.5 is active there but not under AT_LEAST_1. NaN and the infinities are active under none of
// the four.
bool isActive(Active when, float value) {
    const int64_t v = wholeOf(value);
    switch (when) {
    case Active::EQUALS_1: return v == 1;
    case Active::EQUALS_2: return v == 2;
    case Active::ABOVE_0: return std::isfinite(value) && value > 0.0f;
    case Active::AT_LEAST_1: return v >= 1;
    }
    return false;
}

// The kind 5 name is taken only where the row has one: PNEUMO_ENABLE is counted as
// NEEDLESTATE_COUNT for that kind and as NEEDLESTATEL_COUNT for the others. The answer is null for
// a row without a count, so test countName first.
const char* countNameOf(const Intervention& i, int32_t kind) {
    return kind == CSHA_KIND_BABY && i.countNameKind5 != nullptr ? i.countNameKind5 : i.countName;
}
const char* timeNameOf(const Intervention& i, int32_t kind) {
    return kind == CSHA_KIND_BABY && i.timeNameKind5 != nullptr ? i.timeNameKind5 : i.timeName;
}

// A database write put off until the mutex is released. Its pointers come from the constant table,
// so they stay valid after the lock is gone.
struct UsageWrite {
    const char* category;
    const char* item;
    float value;
};

// The flag of the name's intervention and the minutes since the last accounting, under the
// mutex; the database writes that follow are made after it is released.
void accountUsage(int32_t kind, const char* hardwareName, float value) {
    const CSHATranslatorPatientCalls* calls = translatorPatientCalls();
    std::vector<UsageWrite> writes;
    {
        std::lock_guard<std::mutex> guard(g_usage.lock);
        for (size_t i = 0; i < kInterventionCount; ++i) {
            const Intervention& row = kInterventions[i];
            // A name that is not in the table changes no flag, but the call still goes on to the
            // time accounting below: any value sent moves the clock for all rows.
            if (std::strcmp(row.hardware, hardwareName) != 0) continue;
            const bool now = isActive(row.when, value);
            // Counted only on the step from inactive to active, so sending the same active value
            // again adds nothing until an inactive one has come in between.
            if (now && !g_usage.active[i] && row.countName != nullptr)
                writes.push_back(UsageWrite{row.category, countNameOf(row, kind), 1.0f});
            g_usage.active[i] = now;
            // Kept because the send that later books the time may come from a translator of
            // another kind, and the time must go under the name that fits the one that switched
            // the row on.
            if (now) g_usage.activeKind[i] = kind;
        }
        const int64_t nowMs = calls->nowMs();
        const int64_t elapsed = nowMs - g_usage.lastAccountingMs;
        // A clock that jumped back by more than the gap also enters here. The minutes are then
        // negative, so nothing is booked and only the reference time is moved; without that, no
        // time would be booked until the clock had caught up.
        if (elapsed > kAccountingGapMs || elapsed < -kAccountingGapMs) {
            const float minutes = static_cast<float>(std::min(elapsed, kAccountingMostMs)) / 60000.0f;
            g_usage.lastAccountingMs = nowMs;
            if (minutes > 0.0f) {
                // The flags were updated above, so the interval goes to the rows active now: one
                // switched on by this very value receives it, one switched off by it does not.
                for (size_t i = 0; i < kInterventionCount; ++i)
                    if (g_usage.active[i])
                        writes.push_back(UsageWrite{kInterventions[i].category,
                                                    timeNameOf(kInterventions[i], g_usage.activeKind[i]), minutes});
            }
        }
    }
    for (const UsageWrite& w : writes) calls->usage(w.category, w.item, w.value, 0);
}

// ---- sending --------------------------------------------------------------------------------------

// One item of kind 7 under `name`: a float, a text, or raw bytes; the usage accounting first.
int sendItem(CSHATranslator* translator, const char* name, CSHASimulatorHostProcessConnection* connection,
             int32_t type, float value, const char* bytes, int32_t size) {
    if (translator == nullptr || name == nullptr || connection == nullptr || connection->client == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    // The length is bounded before anything is copied, and a name that leaves no room for its NUL
    // is refused rather than cut, since a shortened name would address another variable.
    const size_t nameLength = strnlen(name, CSHA_TRANSLATOR_NAME_BYTES);
    if (nameLength == 0 || nameLength >= CSHA_TRANSLATOR_NAME_BYTES) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    accountUsage(translator->simulatorKind, name, value);
    // The record holds its whole text area inline, so it is put on the heap rather than on the
    // caller's stack.
    auto item = std::make_unique<DAVOZValueRecord>();
    if (haiInitValueRecord(item.get()) != 0) return -1;
    std::memcpy(item->text, name, nameLength);
    item->text[nameLength] = '\0';
    // The name must point into the record's own text, where the copy with its NUL was just placed.
    item->name = item->text;
    item->nameLength = static_cast<int32_t>(nameLength);
    item->kind = DAVOZ_VALUE_NAMED;
    item->valueType = type;
    if (type == DAVOZ_VALUE_TYPE_FLOAT) {
        item->value.number = value;
        // -4 marks a number held in the record itself; only positive sizes describe a run of
        // bytes.
        item->valueSize = -4;
        CSTRACE(com_kelmo::TRACE_DAVOZ_RAW, kDAVOZTranslatorToSimulatorSource) << "DAVOZ sending update on " << name << "=" << value;
    } else {
        item->value.bytes = bytes;
        item->valueSize = size;
        if (type == DAVOZ_VALUE_TYPE_TEXT) {
            CSTRACE(com_kelmo::TRACE_DAVOZ_RAW, kDAVOZTranslatorToSimulatorSource)
                << "DAVOZ sending update on " << name << "=" << (bytes != nullptr ? bytes : "");
        }
    }
    // Whether the client sent it is the watchdog's affair: the answer is 0 either way.
    haiSendValue(connection->client, item.get());
    haiResetValueRecord(item.get());
    haiFreeValueRecord(item.get());
    return 0;
}

int readCurrent(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name, float rate,
                float* out) {
    // Subscribes before every read. Only the read decides the answer: anything but 0 means `out`
    // holds no usable value.
    translatorSubscribe(translator, agent, name, rate);
    return translatorReadVariable(agent, name, out);
}

// Wound rule: enable 0 gives 0; type 1 the size + 3 (0 without size); type 2 the size; else 0.
int woundValue(CSHAPatientDataServiceAgent* agent, const char* enable, const char* size, const char* type, float* out) {
    // All three variables must be readable, otherwise the answer is -1 and `out` is not written.
    // With enable 1 and size 2, type 1 gives 5, type 2 gives 2 and type 3 gives 0.
    float e = 0.0f, s = 0.0f, t = 0.0f;
    if (translatorReadVariable(agent, enable, &e) != 0 || translatorReadVariable(agent, size, &s) != 0 ||
        translatorReadVariable(agent, type, &t) != 0) {
        return -1;
    }
    if (e == 0.0f) *out = 0.0f;
    else if (wholeOf(t) == 1) *out = s != 0.0f ? s + 3.0f : 0.0f;
    else if (wholeOf(t) == 2) *out = s;
    else *out = 0.0f;
    return 0;
}

// The wound rule for a channel's variables: channel 1's and 2's wound names, and CHn_HEMORRHAGE_*.
bool woundRule(CSHAPatientDataServiceAgent* agent, const char* name, bool secondWound, int* result, float* out) {
    // True says only that the name belongs to the rule; whether the variables could be read is in
    // `result`. Each of a channel's three names yields the same combined value, so a change of the
    // size alone is still sent with enable and type applied.
    if (std::strcmp(name, "HEMORRHAGE_CH_1_WOUND") == 0 || std::strcmp(name, "BLCN1") == 0 ||
        std::strcmp(name, "HEMSIZE_CH1") == 0) {
        *result = woundValue(agent, "BLCN1", "HEMSIZE_CH1", "HEMORRHAGE_CH_1_WOUND", out);
        return true;
    }
    // Asked for by valdoRules only. Under generalRules the channel 2 names match nothing and their
    // value stays as it came.
    if (secondWound && (std::strcmp(name, "HEMORRHAGE_CH_2_WOUND") == 0 || std::strcmp(name, "BLCN2") == 0 ||
                        std::strcmp(name, "HEMSIZE_CH2") == 0)) {
        *result = woundValue(agent, "BLCN2", "HEMSIZE_CH2", "HEMORRHAGE_CH_2_WOUND", out);
        return true;
    }
    for (int n = 1; n <= 6; ++n) {
        const std::string prefix = "CH" + std::to_string(n) + "_HEMORRHAGE_";
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* part = name + prefix.size();
        // The prefix contains the channel number, so no later round could match this name either
        // and leaving at once loses nothing.
        if (std::strcmp(part, "ENABLE") != 0 && std::strcmp(part, "SIZE") != 0 && std::strcmp(part, "TYPE") != 0)
            return false;
        *result = woundValue(agent, (prefix + "ENABLE").c_str(), (prefix + "SIZE").c_str(), (prefix + "TYPE").c_str(),
                             out);
        return true;
    }
    return false;
}

// Renumbers the sounds by whole part: 1 becomes 0, 3 to 5 move up by one and 6 becomes 3. Other
// values, 2 among them, pass through with their fraction.
float heartSound(float value) {
    switch (wholeOf(value)) {
    case 1: return 0.0f;
    case 3: return 4.0f;
    case 4: return 5.0f;
    case 5: return 6.0f;
    case 6: return 3.0f;
    default: return value;
    }
}
// Swaps 2 and 3 and leaves the rest alone.
float bowelSound(float value) {
    switch (wholeOf(value)) {
    case 2: return 3.0f;
    case 3: return 2.0f;
    default: return value;
    }
}
float blinkSpeed(float value) {
    switch (wholeOf(value)) {
    case 1: return 5000.0f;
    case 2: return -2300.0f;
    default: return 0.0f;
    }
}
// Only exactly 0 and exactly -1 are replaced, by -1 and 10. The inner tests are needed because the
// switch sees the whole part: 0.4 also lands in case 0 and must pass unchanged.
float pupil(float value) {
    switch (wholeOf(value)) {
    case 0: return value == 0.0f ? -1.0f : value;
    case -1: return value == -1.0f ? 10.0f : value;
    default: return value;
    }
}

bool named(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

// The blink rules shared by both rule sets: true when the name is a blink variable.
bool blinkRule(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name, float value,
               int* result, float* out) {
    // One eye's new value is combined with the current value of the other, and the left eye must
    // go first into translatorBlinkMode. translatorSendChanges takes both names out of its batch
    // beforehand, so this serves direct callers of translatorToHardwareValue.
    const bool left = std::strcmp(name, "EYESBML") == 0;
    if (!left && std::strcmp(name, "EYESBMR") != 0) return false;
    float other = 0.0f;
    *result = readCurrent(translator, agent, left ? "EYESBMR" : "EYESBML", 0.0f, &other);
    if (*result == 0)
        *out = static_cast<float>(left ? translatorBlinkMode(value, other) : translatorBlinkMode(other, value));
    return true;
}

int generalRules(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name, float value,
                 float* out) {
    // The output is written only where a rule applies, so the caller must put the unchanged value
    // there first. The first matching name ends the search. The result differs from 0 only when a
    // rule needed another variable and could not read it.
    const int32_t kind = translator->simulatorKind;
    int result = 0;
    if (std::strcmp(name, "PCC") == 0) {
        *out = kind == CSHA_KIND_BABY ? value / 20.0f : kind == CSHA_KIND_VOV ? value / 45.0f : value / 14.0f;
    } else if (std::strstr(name, "LUNG_VOL") != nullptr) {
        if (kind == CSHA_KIND_BABY) *out = value * 2.1f;
    } else if (std::strcmp(name, "HEART_SOUND") == 0) {
        *out = heartSound(value);
    } else if (std::strstr(name, "SOUND_VOL") != nullptr || named(name, {"MICROPHONE_VOLUME", "SPEECHVOICE_VOL"})) {
        *out = value / 50.0f;
    } else if (std::strcmp(name, "BOWEL_SOUND") == 0) {
        *out = bowelSound(value);
    } else if (std::strcmp(name, "BR_SOUND") == 0) {
        const int64_t v = wholeOf(value);
        // For this kind 1 to 8 become 20 to 27, so 5 gives 24. The other kinds know 1, 2, 3, 6 and
        // 7 only, in another order. Whatever is left gives 0 rather than the unchanged value.
        if (kind == CSHA_KIND_BABY) {
            *out = v >= 1 && v <= 8 ? static_cast<float>(19 + v) : 0.0f;
        } else {
            switch (v) {
            case 1: *out = 20.0f; break;
            case 2: *out = 22.0f; break;
            case 3: *out = 23.0f; break;
            case 6: *out = 24.0f; break;
            case 7: *out = 21.0f; break;
            default: *out = 0.0f; break;
            }
        }
    } else if (std::strcmp(name, "BLINK_SPEED") == 0) {
        *out = blinkSpeed(value);
    } else if (named(name, {"USER_RIGHT_PUPIL_DIAMETER", "USER_LEFT_PUPIL_DIAMETER"})) {
        if (kind == CSHA_KIND_ZEP) *out = pupil(value);
    } else if (blinkRule(translator, agent, name, value, &result, out)) {
    } else if (woundRule(agent, name, false, &result, out)) {
    } else if (named(name, {"O2_FLOW", "CO2_FLOW", "N2O_FLOW", "N2_FLOW"})) {
        if (kind == CSHA_KIND_ZEP) *out = value * 0.06f;
    } else if (std::strcmp(name, "BP_CV") == 0) {
        // The value that came with the name is not used: what goes out is the current CVPLINE.
        result = translatorReadVariable(agent, "CVPLINE", out);
    } else if (std::strcmp(name, "AASPR_FLOW") == 0) {
        if (kind == CSHA_KIND_ZEP) *out = value * 60.0f;
    }
    return result;
}

// Indexed by gender, then by number: number 3 gives 8 for gender 0 and 7 for gender 1. The rows
// must keep 9 entries each, the bound translatorSpeechNumber checks.
const int32_t kScriptSound[2][9] = {{0, 4, 6, 8, 10, 12, 2, 16, 14}, {0, 3, 5, 7, 9, 11, 1, 15, 13}};
// Same layout with 34 entries a row. Numbers 0 and 14 give 0 for both genders, which is a valid
// entry and not a miss.
const int32_t kSpeech[2][34] = {
    {0, 34, 58, 54, 56, 50, 30, 64, 42, 60, 44, 26, 40, 36, 0, 38, 32, 46, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 52,
     48, 24, 28, 62},
    {0, 33, 57, 53, 55, 49, 29, 63, 41, 59, 43, 25, 39, 35, 0, 37, 31, 45, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 51,
     47, 23, 27, 61}};

int speechRule(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, float value, bool scriptSound,
               float* out) {
    float gender = 0.0f;
    const int result = readCurrent(translator, agent, "PATIENT_GENDER", -1.0f, &gender);
    // Without the gender no row can be chosen, so the failure is passed on. A number missing from
    // the table is not a failure: it is logged, `out` keeps what the caller put there and the
    // answer is 0.
    if (result != 0) return result;
    if (translatorSpeechNumber(static_cast<int32_t>(wholeOf(gender)), static_cast<int32_t>(wholeOf(value)), scriptSound,
                               out) != 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kDAVOZTranslatorToSimulatorSource)
            << (scriptSound ? "SCRIPT_SOUND" : "SPEECH") << " " << value << " for gender " << gender
            << " has no entry in the speech table; sent unchanged";
    }
    return 0;
}

int valdoRules(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name, float value,
               float* out) {
    // Keeps the same contract as generalRules: `out` is touched only by a matching rule. PCC is
    // divided by 12 here, and the bowel and breath sounds have one variable for each position.
    int result = 0;
    if (std::strcmp(name, "PCC") == 0) {
        *out = value / 12.0f;
    } else if (named(name, {"HEART_SOUND", "HR_SOUND"})) {
        *out = heartSound(value);
    } else if (std::strstr(name, "SND_VOL") != nullptr ||
               named(name, {"SPEECHVOICE_VOL", "MICROPHONE_VOLUME", "THROAT_SOUND_VOL", "BOWEL_SOUND_LUQ_VOL",
                            "BOWEL_SOUND_LLQ_VOL", "BOWEL_SOUND_RUQ_VOL", "BOWEL_SOUND_RLQ_VOL"})) {
        *out = value / 50.0f;
    } else if (named(name, {"BOWEL_SOUND_LUQ", "BOWEL_SOUND_LLQ", "BOWEL_SOUND_RUQ", "BOWEL_SOUND_RLQ"})) {
        *out = bowelSound(value);
    } else if (named(name, {"BR_POS_UL_SND", "BR_POS_LL_SND", "BR_POS_UR_SND", "BR_POS_LR_SND", "BR_ANT_UL_SND",
                            "BR_ANT_LL_SND", "BR_ANT_UR_SND", "BR_ANT_LR_SND"})) {
        // Indexed by the whole part, so 4 gives 26. Values outside 1 to 7 give 0 without touching
        // the table.
        static const float kBreath[8] = {0.0f, 20.0f, 22.0f, 23.0f, 26.0f, 25.0f, 24.0f, 21.0f};
        const int64_t v = wholeOf(value);
        *out = v >= 1 && v <= 7 ? kBreath[v] : 0.0f;
    } else if (std::strcmp(name, "SPEECH") == 0) {
        result = speechRule(translator, agent, value, false, out);
    } else if (std::strcmp(name, "SCRIPT_SOUND") == 0) {
        result = speechRule(translator, agent, value, true, out);
    } else if (std::strcmp(name, "BLINK_SPEED") == 0) {
        *out = blinkSpeed(value);
    } else if (named(name, {"FESBL", "FESBR"})) {
        float other = 0.0f;
        result = readCurrent(translator, agent, std::strcmp(name, "FESBL") == 0 ? "FESBR" : "FESBL", 0.0f, &other);
        // Both sides share the mean, whichever of them changed: FESBL 4 with FESBR at 2 sends 3.
        if (result == 0) *out = (other + value) * 0.5f;
    } else if (named(name, {"USER_RIGHT_PUPIL_DIAMETER", "USER_LEFT_PUPIL_DIAMETER"})) {
        *out = pupil(value);
    } else if (blinkRule(translator, agent, name, value, &result, out)) {
    } else if (named(name, {"PERFUSION_HAND_LEFT", "PERFUSION_HAND_RIGHT", "PERFUSION_FOOT_LEFT",
                            "PERFUSION_FOOT_RIGHT"})) {
        if (wholeOf(value) == 1) *out = 2.0f;
    } else {
        // The yes or no answer is not needed in the last branch: for a name that is no wound
        // variable, `result` stays 0 and `out` stays as it was.
        woundRule(agent, name, true, &result, out);
    }
    return result;
}

}  // namespace

// After this an intervention that is still on is counted again when its value is next sent. With
// the reference time at 0, the next interval is limited by kAccountingMostMs.
void translatorResetUsageAccounting() {
    std::lock_guard<std::mutex> guard(g_usage.lock);
    for (size_t i = 0; i < kInterventionCount; ++i) {
        g_usage.active[i] = false;
        g_usage.activeKind[i] = 0;
    }
    g_usage.lastAccountingMs = 0;
}

// 0 is neither eye, 1 the left only, 2 the right only and 3 both, also when one eye holds 1 and
// the other 2. Fractions are cut first, so 1.5 counts as 1.
int32_t translatorBlinkMode(float left, float right) {
    const int64_t l = wholeOf(left);
    const int64_t r = wholeOf(right);
    if (l == 0 && r == 0) return 0;
    if (l == 0 && (r == 1 || r == 2)) return 2;
    if ((l == 1 || l == 2) && r == 0) return 1;
    if (l == 1 && (r == 1 || r == 2)) return 3;
    if (l == 2 && r == 1) return 3;
    // Both eyes at 2 is the one pair that gives -1; this is a mode to send, not an error.
    if (l == 2 && r == 2) return -1;
    CSLOG(com_kelmo::CSLOG_WARNING, kDAVOZTranslatorToSimulatorSource) << "Unknown combination for eye blinking mode: UI Right Eye = " << right
                                             << ", UI Left Eye = " << left << " ==> Assuming both blinking!";
    return 3;
}

int translatorSpeechNumber(int32_t gender, int32_t number, bool scriptSound, float* out) {
    // Each refusal leaves `out` untouched, which is what lets speechRule send the number
    // unchanged.
    if (out == nullptr || gender < 0 || gender > 1 || number < 0) return -1;
    if (scriptSound) {
        if (number >= 9) return -1;
        *out = static_cast<float>(kScriptSound[gender][number]);
    } else {
        if (number >= 34) return -1;
        *out = static_cast<float>(kSpeech[gender][number]);
    }
    return 0;
}

int translatorToHardwareValue(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name,
                              float value, float* out) {
    // The kind picks the rule set. An unknown kind gives -1 and leaves `out` as it was, so a
    // caller that preset it still holds the patient value.
    if (translator == nullptr || name == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    switch (translator->simulatorKind) {
    case CSHA_KIND_UBREX:
    case CSHA_KIND_ZEP:
    case CSHA_KIND_VOV:
    case CSHA_KIND_BABY: return generalRules(translator, agent, name, value, out);
    case CSHA_KIND_VALDO: return valdoRules(translator, agent, name, value, out);
    default: return -1;
    }
}

int translatorSendValue(CSHATranslator* translator, const char* hardwareName,
                        CSHASimulatorHostProcessConnection* connection, float value, const char* text) {
    // A text takes precedence and goes out in place of the number; the number then only feeds the
    // usage accounting.
    if (text != nullptr) {
        const size_t length = strnlen(text, CSHA_TRANSLATOR_CONFIG_VALUE_BYTES);
        return sendItem(translator, hardwareName, connection, DAVOZ_VALUE_TYPE_TEXT, value, text,
                        static_cast<int32_t>(length));
    }
    return sendItem(translator, hardwareName, connection, DAVOZ_VALUE_TYPE_FLOAT, value, nullptr, 0);
}

int translatorSendChanges(CSHATranslator* translator, CSHATranslatorCall* call) {
    // Each entry is converted, renamed for the hardware and sent in batch order, up to the first
    // send that fails. The two blink variables are held back and leave as one mode at the end.
    auto* agent = call != nullptr ? static_cast<CSHAPatientDataServiceAgent*>(call->agent) : nullptr;
    auto* batch = call != nullptr ? static_cast<ORVAArray*>(call->data) : nullptr;
    if (translator == nullptr || batch == nullptr || agent == nullptr || agent->connection == nullptr ||
        agent->connection->client == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    // An empty batch is a success, and is settled before the element size is looked at.
    if (batch->count <= 0 || batch->data == nullptr) return 0;
    if (batch->elementSize != static_cast<int32_t>(sizeof(CSHAChangeEntry))) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    CSHASimulatorHostProcessConnection* connection = agent->connection;
    const int32_t kind = translator->simulatorKind;
    const auto* entries = static_cast<const CSHAChangeEntry*>(batch->data);
    bool haveLeft = false, haveRight = false;
    float left = 0.0f, right = 0.0f;
    int result = 0;
    for (int32_t i = 0; i < batch->count; ++i) {
        char name[CSHA_TRANSLATOR_VARIABLE_BYTES];
        // The name in an entry may fill its field without a NUL, so at most all but the last byte
        // is copied and the NUL is added here.
        const size_t n = strnlen(entries[i].name, sizeof entries[i].name - 1);
        std::memcpy(name, entries[i].name, n);
        name[n] = '\0';
        const float value = entries[i].value;
        if (std::strcmp(name, "EYESBML") == 0) {
            haveLeft = true;
            left = value;
            continue;
        }
        if (std::strcmp(name, "EYESBMR") == 0) {
            haveRight = true;
            right = value;
            continue;
        }
        // Starts as the patient value, because the conversion writes only where a rule applies.
        // Its result can therefore be passed over: a failed or missing rule sends the value as it
        // came.
        float out = value;
        translatorToHardwareValue(translator, agent, name, value, &out);
        char hardware[CSHA_TRANSLATOR_NAME_BYTES];
        if (translatorHardwareName(name, hardware, kind) != 0) std::memcpy(hardware, name, n + 1);
        // Tested on the hardware name, after the renaming, so every patient variable mapped to it
        // is covered. For these kinds the right lung is sent as 0 once RIGHT_IPL_VOL exceeds 100;
        // at exactly 100, or when it cannot be read, the volume stays.
        if (std::strcmp(hardware, "R_LUNG_VOL") == 0 &&
            (kind == CSHA_KIND_UBREX || kind == CSHA_KIND_ZEP || kind == CSHA_KIND_VOV || kind == CSHA_KIND_BABY)) {
            float pleural = 0.0f;
            if (readCurrent(translator, agent, "RIGHT_IPL_VOL", 0.0f, &pleural) == 0 && pleural > 100.0f) out = 0.0f;
        }
        result = translatorSendValue(translator, hardware, connection, out, nullptr);
        // The trigger follows the accepted speech number and is taken from the patient value, not
        // the converted one: 5 sends 1, 0 sends 0, and a negative number sends no trigger.
        if (result == 0 && std::strcmp(name, "SPEECH") == 0 && value >= 0.0f)
            result = translatorSendValue(translator, "SPEECH_TRIGGER_VAR", connection, value > 0.0f ? 1.0f : 0.0f,
                                         nullptr);
        if (result != 0) break;
    }
    if (haveLeft || haveRight) {
        bool known = true;
        // A batch usually need not hold both eyes, yet the mode depends on the pair, so the one
        // that is absent is read from the agent. If that fails no mode is sent.
        if (!haveLeft) known = readCurrent(translator, agent, "EYESBML", 0.0f, &left) == 0;
        if (!haveRight) known = readCurrent(translator, agent, "EYESBMR", 0.0f, &right) == 0;
        if (known) {
            const int32_t mode = translatorBlinkMode(left, right);
            // Held over the comparison, the send and the store, so that two batches running at
            // once cannot both act on the same previous mode.
            std::lock_guard<std::recursive_mutex> hold(translator->lock);
            if (mode != translator->lastBlinkMode) {
                result = translatorSendValue(translator, "BLINK_MODE", connection, static_cast<float>(mode), nullptr);
                translator->lastBlinkMode = mode;
            }
        }
    }
    return result;
}

// Layout: 2 bytes key, 4 bytes value, three 2-byte offsets, low byte first, then name, code and
// text, each with a NUL. With a name of 3, a code of 2 and a text of 6 bytes the offsets are 12,
// 16 and 19 and the total is 26.
int32_t translatorDrugRecordBytes(const DrugRecognitionEntry* entry, uint8_t* out, int32_t capacity) {
    if (entry == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    const size_t n = strnlen(entry->name, sizeof entry->name);
    const size_t t = strnlen(entry->code, sizeof entry->code);
    const std::string text(entry->code, t);
    // The code: between the text's last '_' and its last '/', 1 to 8 characters.
    std::string code;
    const size_t underscore = text.rfind('_');
    const size_t slash = text.rfind('/');
    // For "x_12/y" the underscore is at 1 and the slash at 4, so the code is the 2 characters
    // between them. A missing mark, the wrong order or a length outside 1 to 8 gives an empty
    // code, and the record is still built.
    if (underscore != std::string::npos && slash != std::string::npos && slash > underscore) {
        const size_t c = slash - underscore - 1;
        if (c >= 1 && c <= 8) code = text.substr(underscore + 1, c);
    }
    const size_t c = code.size();
    // 15 is the 12 bytes of fixed fields plus the three NULs. The size is checked before the first
    // write, so a refused record leaves the buffer untouched.
    const size_t total = n + c + t + 15;
    if (capacity < 0 || total > static_cast<size_t>(capacity)) return -1;
    auto put16 = [&](size_t at, uint32_t v) {
        out[at] = static_cast<uint8_t>(v & 0xFF);
        out[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    };
    put16(0, static_cast<uint32_t>(entry->key) & 0xFFFF);
    std::memcpy(out + 2, &entry->value, 4);  // its four bytes as the host (little-endian) holds them
    put16(6, 12);
    put16(8, static_cast<uint32_t>(n + 13));
    put16(10, static_cast<uint32_t>(n + c + 14));
    std::memcpy(out + 12, entry->name, n);
    out[12 + n] = 0;
    std::memcpy(out + 13 + n, code.data(), c);
    out[13 + n + c] = 0;
    std::memcpy(out + 14 + n + c, text.data(), t);
    out[14 + n + c + t] = 0;
    return static_cast<int32_t>(total);
}

int translatorSendDrugRecords(CSHATranslator* translator, CSHASimulatorHostProcessConnection* connection,
                              CSHAPatientDataServiceAgent* agent) {
    ORVACoreService* cs = cshaGetPatientDataAgentCoreService(agent);
    const int32_t address = cshaGetPatientDataAgentAddress(agent);
    if (translator == nullptr || connection == nullptr || cs == nullptr || address < 0) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorToSimulatorSource);
        return -1;
    }
    // Opens the block that the records and the closing item belong to. If it cannot be sent,
    // nothing else is.
    if (translatorSendValue(translator, "CFG{", connection, 0.0f, ".DRUGREC:") != 0) return -1;
    ORVAArray list{};
    int result = initORVAArrayOf<DrugRecognitionEntry>(&list, 8, 8) == 0 ? 0 : -1;
    if (result == 0 && translatorPatientCalls()->listDrugs(cs, address, nullptr, agent->patientId, &list) < 0) result = -1;
    const auto* entries = static_cast<const DrugRecognitionEntry*>(list.data);
    for (int32_t i = 0; result == 0 && i < list.count; ++i) {
        uint8_t bytes[sizeof(DrugRecognitionEntry) + 16];
        const int32_t length = translatorDrugRecordBytes(&entries[i], bytes, static_cast<int32_t>(sizeof bytes));
        // A record that does not fit is left out whole and the others still go.
        if (length < 0) continue;
        sendItem(translator, "CFG", connection, DAVOZ_VALUE_TYPE_RAW, 0.0f, reinterpret_cast<const char*>(bytes), length);
    }
    freeORVAArray(&list);
    // Reached on each path once the opening item was accepted, also after a failed listing, so the
    // receiver is not left with an open block.
    sendItem(translator, "}CFG", connection, DAVOZ_VALUE_TYPE_RAW, 0.0f, nullptr, 0);
    return result;
}
