/*
 * Creates, seeds and dispatches the translator record, and answers the questions about names,
 * default values and volumes that depend on the simulator kind. A record comes from
 * createCSHATranslator, must pass through initCSHATranslator before use and ends in
 * releaseCSHATranslator. Work enters by translatorHandle, which sends received items one way and
 * changes or patient-state commands the other. The look-ups pick constant tables by kind and so
 * need no lock, while the config entries seeded here belong to one record and its lock. The table
 * of patient calls is shared by the whole process under its own mutex.
 */
#include "ORVACoreServiceDAVOZTranslator.h"

#include "CSLog.h"
#include "DbLog.h"
#include "ORVACoreServiceApplication.h"
#include "ORVATime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

const char* const kCoreServiceDAVOZTranslatorSource = "DAVOZAdaptor\\ORVACoreServiceDAVOZTranslator";

// ---- name maps: {hardware name, patient variable}, first match wins --------------------------

const CSHANameMapRow kMapValdo[] = {
    {"BP_CV", "CVPLINE"},
    {"CUFF_PRESSURE", "CUFFL"},
    {"ECG_SYNC", "ABP_SYNC"},
    {"BLINK_MODE", "EYESBML"},
    {"BLINK_MODE", "EYESBMR"},
    {"AUTOINJECTION_THIGH_LEFTRIGHT_ENABLE", "AUTOINJ_THIGH_LEFTRIGHT_ENABLE"},
    {"LEFT_PUPIL_OVERRIDE", "USER_LEFT_PUPIL_DIAMETER"},
    {"RIGHT_PUPIL_OVERRIDE", "USER_RIGHT_PUPIL_DIAMETER"},
    {"PPCO2_MOUTH", "CAPNOGRAM"},
    {"THROAT_SOUND_VOLUME", "THROAT_SOUND_VOL"},
    {"MICROPHONE_VOLUME", "SPEECHVOICE_VOL"},
    {"FESB", "FESBL"},
    {"FESB", "FESBR"},
    {"CHEST_COMP", "PCC"},
    {"MOUTH_P", "PM"},
    {"ENDO_BRONCHIAL_INTUBATION", "INTUBATION"},
    {"HW_PACING_CURRENT", "PACING"},
    {"LEFT_LUNG_FLOW", "FAL"},
    {"RIGHT_LUNG_FLOW", "FAR"},
    {"ICP_CHANNEL", "ICP_NUM"},
    {"RUA", "UP_AIRWAY_RES_EFFECT"},
    {"BAT_LEVEL", "BATTERY"},
    {"EXT_POWER", "POWERSTATE"},
    {"MAP", "EXT_MAP"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_ENABLE"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_SIZE"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_TYPE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_ENABLE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_SIZE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_TYPE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_ENABLE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_SIZE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_TYPE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_ENABLE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_SIZE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_TYPE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_ENABLE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_SIZE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_TYPE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_ENABLE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_SIZE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_TYPE"},
    {"HEMORRHAGE_CH_1_WOUND", "HEMORRHAGE_CH_1_WOUND"},
    {"HEMORRHAGE_CH_1_WOUND", "BLCN1"},
    {"HEMORRHAGE_CH_1_WOUND", "HEMSIZE_CH1"},
    {"HEMORRHAGE_CH_2_WOUND", "HEMORRHAGE_CH_2_WOUND"},
    {"HEMORRHAGE_CH_2_WOUND", "BLCN2"},
    {"HEMORRHAGE_CH_2_WOUND", "HEMSIZE_CH2"},
    {"BLOOD_LOSS", "user_vethv"},
    {"CWCOMPLIANCE", "CHEST_WALL_COMPLIANCE"},
    {"LLCOMPLIANCE", "LEFT_LUNG_COMPLIANCE"},
    {"RLCOMPLIANCE", "RIGHT_LUNG_COMPLIANCE"},
};
// Pins the row count, so a row dropped or added by accident stops the build. Rows that share a
// hardware name form a group: mapLookup returns the first of them and translatorSubscribeAlso
// takes the rest, so their order matters.
static_assert(sizeof kMapValdo / sizeof kMapValdo[0] == 52);

// Serves the UBREX, VOV and BABY kinds. The same hardware name can differ by table: HR_SOUND
// becomes HEART_SOUND here, while kMapValdo has no row for it and leaves it unchanged.
const CSHANameMapRow kMapCommon[] = {
    {"BP_CV", "CVPLINE"},
    {"CUFF_PRESSURE", "CUFFL"},
    {"ECG_SYNC", "ABP_SYNC"},
    {"BLINK_MODE", "EYESBML"},
    {"BLINK_MODE", "EYESBMR"},
    {"CHEST_COMP", "PCC"},
    {"MOUTH_P", "PM"},
    {"MAINSTEM", "INTUBATION"},
    {"HW_PACING_CURRENT", "PACING"},
    {"HR_SOUND", "HEART_SOUND"},
    {"HR_SOUND_VOLUME", "HEART_SOUND_VOL"},
    {"BR_SOUND_VOLUME", "BR_SOUND_VOL"},
    {"BOWEL_SOUND_VOLUME", "BOWEL_SOUND_VOL"},
    {"SCRIPT_SOUND_VOLUME", "SPEECHVOICE_VOL"},
    {"MAP", "EXT_MAP"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_ENABLE"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_SIZE"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_TYPE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_ENABLE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_SIZE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_TYPE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_ENABLE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_SIZE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_TYPE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_ENABLE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_SIZE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_TYPE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_ENABLE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_SIZE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_TYPE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_ENABLE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_SIZE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_TYPE"},
    {"HEMORRHAGE", "HEMORRHAGE_CH_1_WOUND"},
    {"HEMORRHAGE", "BLCN1"},
    {"HEMORRHAGE", "HEMSIZE_CH1"},
};
static_assert(sizeof kMapCommon / sizeof kMapCommon[0] == 36);

// Serves the ZEP kind. Its last two rows turn L_LUNG_VOL and R_LUNG_VOL into the names ending in
// _H, the same names handleValue uses for received values of this kind.
const CSHANameMapRow kMapZep[] = {
    {"BP_CV", "CVPLINE"},
    {"PERICARD_FLUID_ACUTE", "TAMPONADE"},
    {"CUFF_PRESSURE", "CUFFL"},
    {"ECG_SYNC", "ABP_SYNC"},
    {"BP_AB", "ARTLINE"},
    {"BP_PA", "PLINE"},
    {"TEMP_AB", "bloodTemp"},
    {"ICP", "ICP_NUM"},
    {"BLINK_MODE", "EYESBML"},
    {"BLINK_MODE", "EYESBMR"},
    {"LEFT_PUPIL_OVERRIDE", "USER_LEFT_PUPIL_DIAMETER"},
    {"RIGHT_PUPIL_OVERRIDE", "USER_RIGHT_PUPIL_DIAMETER"},
    {"HW_PACING_CURRENT", "PACING"},
    {"NMB_DRUG", "NMBTYPE"},
    {"CHEST_COMP", "PCC"},
    {"L_PISTON_P", "LEFT_PISTON_P"},
    {"R_PISTON_P", "RIGHT_PISTON_P"},
    {"MOUTH_P", "PM"},
    {"MAINSTEM", "INTUBATION"},
    {"HW_PACING_CURRENT", "PACING"},
    {"HR_SOUND", "HEART_SOUND"},
    {"HR_SOUND_VOLUME", "HEART_SOUND_VOL"},
    {"BR_SOUND_VOLUME", "BR_SOUND_VOL"},
    {"BOWEL_SOUND_VOLUME", "BOWEL_SOUND_VOL"},
    {"SCRIPT_SOUND_VOLUME", "SPEECHVOICE_VOL"},
    {"MAP", "EXT_MAP"},
    {"ISO_FLOW_RATE", "AASPR_FLOW"},
    {"CHEST_TUBE_AIR_CONC", "CHEST_TUBE_AIRLEAK"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_ENABLE"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_SIZE"},
    {"CH1_HEMORRHAGE", "CH1_HEMORRHAGE_TYPE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_ENABLE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_SIZE"},
    {"CH2_HEMORRHAGE", "CH2_HEMORRHAGE_TYPE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_ENABLE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_SIZE"},
    {"CH3_HEMORRHAGE", "CH3_HEMORRHAGE_TYPE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_ENABLE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_SIZE"},
    {"CH4_HEMORRHAGE", "CH4_HEMORRHAGE_TYPE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_ENABLE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_SIZE"},
    {"CH5_HEMORRHAGE", "CH5_HEMORRHAGE_TYPE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_ENABLE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_SIZE"},
    {"CH6_HEMORRHAGE", "CH6_HEMORRHAGE_TYPE"},
    {"HEMORRHAGE", "HEMORRHAGE_CH_1_WOUND"},
    {"HEMORRHAGE", "BLCN1"},
    {"HEMORRHAGE", "HEMSIZE_CH1"},
    {"LEFT_BR_RES", "LEFT_BR_RES_EFFECT"},
    {"RIGHT_BR_RES", "RIGHT_BR_RES_EFFECT"},
    {"L_LUNG_VOL", "L_LUNG_VOL_H"},
    {"R_LUNG_VOL", "R_LUNG_VOL_H"},
};
static_assert(sizeof kMapZep / sizeof kMapZep[0] == 53);

// One named value held as text, used for the defaults of a kind and for the first configuration.
// The configuration is copied as text, so a list such as 0,0,40,50,50 is stored whole.
struct DefaultRow {
    const char* name;
    const char* value;  // read as a float
};
const DefaultRow kDefaultsValdo[] = {
    {"LEFT_EYE_HOME", "2"}, {"RIGHT_EYE_HOME", "2"}, {"EYE_STEPS_PER_MM", "35"}, {"EYE_STEP_PERIOD", "2"}};
const DefaultRow kDefaultsCommon[] = {{"LEFT_EYE_HOME", "2"},
                                      {"RIGHT_EYE_HOME", "2"},
                                      {"TESSARY_VERSION", "1"},
                                      {"EYE_STEPS_PER_MM", "35"},
                                      {"EYE_STEP_PERIOD", "2"}};

// The array size is the constant that initCSHATranslator loops over. A longer list does not
// compile; a shorter one would leave null rows, which copyBounded would turn into entries with
// empty names. Change the constant together with the rows.
const DefaultRow kInitialConfig[CSHA_TRANSLATOR_INITIAL_CONFIG] = {
    {"MID_BRONCH_RES", "1"},        {"MID_BLEED_SECRETE", "1"},      {"MID_CHEST_EXCUR", "3"},
    {"MID_CLAPPER", "0"},           {"MID_EYES", "2"},               {"MID_GU", "1"},
    {"MID_KOROTKOFF", "1"},         {"MID_PATIENT", "2"},            {"MID_TWITCHER", "1"},
    {"CHEST_PERI_OPTION", "1"},     {"PNEUMO_OPTION", "1"},          {"BASELINE_VOL", "800"},
    {"SPRING_CONST", "10700"},      {"LEFT_BR_HOME_STEPS", "154"},   {"RIGHT_BR_HOME_STEPS", "158"},
    {"LEFT_BR_MAX_STEPS", "1880"},  {"RIGHT_BR_MAX_STEPS", "1881"},  {"EYE_STEPS_PER_MM", "2014"},
    {"LEFT_EYE_HOME", "6"},         {"RIGHT_EYE_HOME", "1800"},      {"MAX_THORAX_VOL", "0,0,40,50,50"},
    {"THORAX_CURVE", ""},
};

// Kinds outside the cases, ZEP among them, get a null table with a count of 0, so the caller's
// loop does not run. For ZEP the request handlers ask the config entries before they ask for a
// default.
const DefaultRow* defaultsOf(int32_t kind, int32_t* count) {
    switch (kind) {
    case CSHA_KIND_VALDO:
        *count = static_cast<int32_t>(sizeof kDefaultsValdo / sizeof kDefaultsValdo[0]);
        return kDefaultsValdo;
    case CSHA_KIND_UBREX:
    case CSHA_KIND_VOV:
    case CSHA_KIND_BABY:
        *count = static_cast<int32_t>(sizeof kDefaultsCommon / sizeof kDefaultsCommon[0]);
        return kDefaultsCommon;
    default:
        *count = 0;
        return nullptr;
    }
}

// Copies at most size - 1 bytes and always ends the copy.
void copyBounded(char* out, size_t size, const char* in) {
    // With a size of 0, size - 1 would wrap to a huge length and there would be no room for the
    // terminator.
    if (size == 0) return;
    // A null source counts as empty. Because n is at most size - 1, the terminator below lands
    // inside the buffer: a 60-character name copied into 50 bytes gives n = 49 and a zero at index
    // 49.
    size_t n = in != nullptr ? strnlen(in, size - 1) : 0;
    if (n > 0) std::memcpy(out, in, n);
    out[n] = '\0';
}

// Scans the kind's table in order and copies the other side of the first matching row, in either
// direction. For the VALDO kind BLINK_MODE becomes EYESBML, while EYESBML and EYESBMR both go back
// to BLINK_MODE, so a round trip can lose the original name. A kind without a table gives -1 and
// leaves out untouched.
int mapLookup(const char* name, char* out, int32_t kind, bool toPatient) {
    int32_t count = 0;
    const CSHANameMapRow* map = translatorNameMap(kind, &count);
    if (map == nullptr || name == nullptr || out == nullptr) return -1;
    for (int32_t i = 0; i < count; ++i) {
        const char* key = toPatient ? map[i].hardware : map[i].patient;
        if (std::strcmp(key, name) == 0) {
            copyBounded(out, CSHA_TRANSLATOR_NAME_BYTES, toPatient ? map[i].patient : map[i].hardware);
            return 0;
        }
    }
    // An unmapped name is still a success, so 0 does not prove that a row was found. The test
    // skips the copy when one buffer serves as input and output, since memcpy must not be given
    // overlapping ranges.
    if (out != name) copyBounded(out, CSHA_TRANSLATOR_NAME_BYTES, name);
    return 0;
}

bool contains(const char* name, const char* part) { return std::strstr(name, part) != nullptr; }

// Compares whole names, unlike contains, which accepts the part anywhere inside the name.
bool oneOf(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

// ---- the patient calls ------------------------------------------------------------------------

int realDrug(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const void* request) {
    // The call table passes the request as void*, so the type is restored here. The caller must
    // hand over a CdmDrugRequest, as translatorGiveDrug does.
    return csappDrugPatient(cs, handle, value, id, static_cast<const CdmDrugRequest*>(request));
}
int realDrugRecord(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const char* name,
                   void* record) {
    return csappGetPatientDrugRecord(cs, handle, value, id, name, static_cast<com_kelmo::model::DrugRecord*>(record));
}
int64_t realNowMs() {
    ORVATimeValue now{};
    getORVATime(&now);
    // The seconds are widened to 64 bits before the multiplication so that the product cannot
    // overflow 32 bits. 12 s and 345678 microseconds give 12345.
    return static_cast<int64_t>(now.seconds) * 1000 + now.microseconds / 1000;
}

// Filled by position, so the order must follow the fields of CSHATranslatorPatientCalls. The two
// subscribe calls share one signature and so do the three change calls, which means a swapped pair
// would still compile.
const CSHATranslatorPatientCalls kRealCalls = {
    csappSubscribePatientVariables,
    csappSubscribeControlVariables,
    csappChangePatientVariables,
    csappAdministerPatientFluids,  // the fluid (read) mode of the change action
    csappChangePatientVariablesWithDuration,
    realDrug,
    realDrugRecord,
    csappListPatientDrugs,
    db_writeUsageLog,
    realNowMs,
};

std::mutex g_callsLock;
CSHATranslatorPatientCalls g_calls = kRealCalls;

}  // namespace

const CSHATranslatorPatientCalls* translatorPatientCalls() {
    std::lock_guard<std::mutex> guard(g_callsLock);
    // Hands out the address of the shared table and not a copy, so a pointer obtained earlier
    // shows whatever a later translatorSetPatientCalls stores.
    return &g_calls;
}

void translatorSetPatientCalls(const CSHATranslatorPatientCalls* calls) {
    std::lock_guard<std::mutex> guard(g_callsLock);
    // The table is copied, so the caller's struct may go away afterwards, but the functions it
    // points to must stay valid.
    g_calls = calls != nullptr ? *calls : kRealCalls;
}

// ---- record ---------------------------------------------------------------------------------

CSHATranslator* createCSHATranslator() {
    // The record holds 30 entries of just over 10,000 bytes, about 300 KB, which is a reason to
    // keep it on the heap. The braces zero its fields, so handle is null and configCount is 0
    // until initCSHATranslator runs. Without memory the result is null, which initCSHATranslator
    // refuses.
    return new (std::nothrow) CSHATranslator{};
}

// Puts the record into its starting state: no blink mode sent, drug records not yet sent, and the
// configuration back at its first values. The owner is stored as a plain pointer, and
// releaseCSHATranslator does not free it.
int initCSHATranslator(CSHATranslator* translator, int32_t simulatorKind, void* owner) {
    if (translator == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZTranslatorSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> hold(translator->lock);
    translator->simulatorKind = simulatorKind;
    translator->drugRecordsSent = 0;
    translator->handle = translatorHandle;
    translator->owner = owner;
    translator->lastBlinkMode = CSHA_NO_BLINK_MODE;
    translator->configCount = CSHA_TRANSLATOR_INITIAL_CONFIG;
    // Fills the first 22 of the 30 entries. Clearing the connection means that no process has
    // asked for the entry yet, which translatorConfigVariable uses to tell a first request from a
    // later one.
    for (int32_t i = 0; i < CSHA_TRANSLATOR_INITIAL_CONFIG; ++i) {
        CSHATranslatorConfigEntry& e = translator->config[i];
        copyBounded(e.name, sizeof e.name, kInitialConfig[i].name);
        copyBounded(e.value, sizeof e.value, kInitialConfig[i].value);
        e.connection = nullptr;
    }
    return 0;
}

// Deletes the record together with its mutex, so no thread may still be inside the translator or
// hold its lock. The trace comes first because the pointer is of no use afterwards.
int releaseCSHATranslator(CSHATranslator* translator) {
    if (translator == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZTranslatorSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCoreServiceDAVOZTranslatorSource) << "Destroying CSHATranslator: CSHATranslator " << translator;
    delete translator;
    return 0;
}

// Both directions share one numbering of types, so the direction is tested first: type 1 is an
// item from the simulator but is refused towards it. Pause, resume and speed end in one function
// and pass their type on, for example direction 0 with type 3 sends the pause state. The context
// must not be null, even for the type that does nothing.
int translatorHandle(CSHATranslator* translator, int32_t direction, int32_t type, void* context) {
    if (translator == nullptr || context == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZTranslatorSource);
        return -1;
    }
    auto* call = static_cast<CSHATranslatorCall*>(context);
    if (direction == CSHA_FROM_SIMULATOR) {
        if (type == CSHA_CALL_NONE) return 0;
        if (type == CSHA_CALL_ITEM) return translatorHandleItem(translator, call);
        return -1;
    }
    if (direction != CSHA_TO_SIMULATOR) return -1;
    switch (type) {
    case CSHA_CALL_CHANGES: return translatorSendChanges(translator, call);
    case CSHA_CALL_PAUSE:
    case CSHA_CALL_RESUME:
    case CSHA_CALL_SPEED: return translatorSetPatientState(translator, call, type);
    default: return -1;
    }
}

// ---- look-ups -------------------------------------------------------------------------------

const CSHANameMapRow* translatorNameMap(int32_t kind, int32_t* count) {
    int32_t n = 0;
    const CSHANameMapRow* map = nullptr;
    switch (kind) {
    case CSHA_KIND_VALDO:
        map = kMapValdo;
        n = static_cast<int32_t>(sizeof kMapValdo / sizeof kMapValdo[0]);
        break;
    case CSHA_KIND_UBREX:
    case CSHA_KIND_VOV:
    case CSHA_KIND_BABY:
        map = kMapCommon;
        n = static_cast<int32_t>(sizeof kMapCommon / sizeof kMapCommon[0]);
        break;
    case CSHA_KIND_ZEP:
        map = kMapZep;
        n = static_cast<int32_t>(sizeof kMapZep / sizeof kMapZep[0]);
        break;
    default:
        break;
    }
    // The count is written for a kind without a map too, as 0. Loops over it, such as the one in
    // translatorSubscribeAlso, therefore need no null test of their own.
    if (count != nullptr) *count = n;
    return map;
}

int translatorPatientName(const char* name, char* out, int32_t kind) { return mapLookup(name, out, kind, true); }

int translatorHardwareName(const char* name, char* out, int32_t kind) { return mapLookup(name, out, kind, false); }

// The result -1 is also the ordinary answer for a name without a default. The request handlers
// then go on to subscribe the variable, and *out keeps its old content.
int translatorDefaultValue(const char* name, float* out, int32_t kind) {
    if (name == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZTranslatorSource);
        return -1;
    }
    // Tested before the tables, so these two names give 1 for any kind, including those without a
    // default table.
    if (std::strcmp(name, "KOROTKOFF_SOUND") == 0 || std::strcmp(name, "KOROTKOFF_SOUND_VOLUME") == 0) {
        *out = 1.0f;
        return 0;
    }
    int32_t count = 0;
    const DefaultRow* rows = defaultsOf(kind, &count);
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(rows[i].name, name) == 0) {
            *out = std::strtof(rows[i].value, nullptr);
            return 0;
        }
    }
    return -1;
}

int translatorToPatientName(CSHATranslator* translator, char* name) {
    if (translator == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZTranslatorSource);
        return -1;
    }
    // The name must sit in a buffer of the full 50 bytes, because this writes to its last byte
    // whatever the length of the text. It also bounds the string calls below.
    name[CSHA_TRANSLATOR_NAME_BYTES - 1] = '\0';
    if (std::strchr(name, ':') != nullptr || oneOf(name, {"PING", "RESET", "INIT"})) {
        // Emptying the name lets callers that ignore the return value recognise a refusal by
        // name[0], as handleValue and handleAutoUpdate do.
        name[0] = '\0';
        return -1;
    }
    const char* start = name;
    while (*start == ' ') ++start;
    // The source and target overlap, so this has to be memmove. The extra byte carries the
    // terminator along: two blanks before HR move three bytes.
    if (start != name) std::memmove(name, start, std::strlen(start) + 1);
    // Kept out of the maps because kMapValdo would turn it into SPEECHVOICE_VOL. handleAutoUpdate
    // and translatorIsVolumeVariable look for it under this name.
    if (std::strcmp(name, "MICROPHONE_VOLUME") == 0) return 0;
    char mapped[CSHA_TRANSLATOR_NAME_BYTES];
    if (translatorPatientName(name, mapped, translator->simulatorKind) != 0) return 0;  // no map: unchanged
    copyBounded(name, CSHA_TRANSLATOR_NAME_BYTES, mapped);
    return 0;
}

// The answer is 0 for yes and 1 for no, the reverse of a truth value, with -1 for a null name or a
// kind without a rule. It expects the patient name that translatorToPatientName leaves behind.
// handleValue drops received values of such variables, so the simulator cannot set them that way.
int translatorIsVolumeVariable(const char* name, int32_t kind) {
    if (name == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZTranslatorSource);
        return -1;
    }
    switch (kind) {
    case CSHA_KIND_UBREX:
    case CSHA_KIND_VOV:
        // The conditional binds weaker than ||, so both tests together choose between 0 and 1. A
        // received HR_SOUND_VOLUME arrives here as HEART_SOUND_VOL and matches by its part
        // SOUND_VOL.
        return contains(name, "SOUND_VOL") || std::strcmp(name, "MICROPHONE_VOLUME") == 0 ? 0 : 1;
    case CSHA_KIND_ZEP:
        // This kind also counts two pressures, the heart rate and the pacing current, so
        // handleValue ignores them when they arrive as plain values. Pacing set through event 6301
        // does not pass this test.
        return contains(name, "SOUND_VOL") || oneOf(name, {"MICROPHONE_VOLUME", "BP_SYS", "BP_DIA", "HR", "PACING"})
                   ? 0
                   : 1;
    case CSHA_KIND_VALDO:
        // The part looked for here is SND_VOL, so names spelled with SOUND_VOL have to be listed
        // one by one. THROAT_SOUND_VOL is the form kMapValdo gives to THROAT_SOUND_VOLUME.
        return contains(name, "SND_VOL") ||
                       oneOf(name, {"MICROPHONE_VOLUME", "THROAT_SOUND_VOL", "BOWEL_SOUND_LUQ_VOL",
                                    "BOWEL_SOUND_LLQ_VOL", "BOWEL_SOUND_RUQ_VOL", "BOWEL_SOUND_RLQ_VOL"})
                   ? 0
                   : 1;
    case CSHA_KIND_BABY:
        // SPEECHVOICE_VOL lacks the part SOUND_VOL and is named separately. It is what kMapCommon
        // makes of SCRIPT_SOUND_VOLUME.
        return contains(name, "SOUND_VOL") || std::strcmp(name, "SPEECHVOICE_VOL") == 0 ? 0 : 1;
    default:
        return -1;
    }
}
