// Statements and patient variables of the scenario engine: the variable table, subscriptions
// and publications, reads, SET and ONSET with their modes and special variables, the drugs and
// the custom-variable operators.
#include "ScenarioEngine.h"

#include "CSLog.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Carries out the scenario language's statements against a patient's session and the scenario's
// own variables. executeScenarioStatement sends SET, ONSET, BOLUS and INFUSION to the patient
// functions, which look up the patient's registration and a variable record and then call a
// function of engine->gateway; the custom operators compute a number and store it in the scenario.
// A record ties a name and patient to the ids the gateway gave out, so a variable has to be
// subscribed before it is read and bound before it is changed. The table is guarded by
// tablesMutex, recursive because these functions call each other while holding it.
const char* const kScenarioStatementsSource = "ScenarioStatements";

// For these names a statement in update mode goes out as an override instead of a plain update.
// The comparison is exact and case-sensitive, so "vt" has to stay in lower case.
const char* const kOverrideNames[] = {
    "RHYTHM_OVERRIDE", "RR", "vt", "BLOCKADE", "BP_SYS", "BP_DIA", "USER_LEFT_PUPIL_DIAMETER",
    "USER_RIGHT_PUPIL_DIAMETER", "EYESBML", "EYESBMR", "HR", "SAO2", "PATIENT_POSITION", "NEONATE_SOUNDS",
    "ICP_NUM", "FHR_BASELINE", "FHR_VARIABILITY", "FHR_ACCEL_AMP", "FHR_ACCEL_PER", "FHR_ACCEL_DUR", "ETCO2",
    "CVPDBPMIN", "CVPDBPMAX", "CVPAMP", "PVCPROBABILITY", "DPA", "SPA", "CARDIAC_OUTPUT", "PCWPPM",
};

// Values for these names are scaled by 760 / 100 before they are sent, and they count as override
// variables although they are not in the list above.
const char* const kGasNames[] = {"ppISOlung", "ppSEVlung", "ppENFlung", "ppHALlung", "ppN2Olung"};

// The name as a bounded string (a 32-byte name may lack its terminator).
std::string nameOf(const char* name) { return std::string(name, scenarioFieldLength(name, SCENARIO_VARIABLE_SIZE)); }

// Compares the whole bounded name, so a prefix does not match: "PACING" is not "PACING_CURRENT".
// `name` must not be null; the public functions test that before they get here.
bool is(const char* name, const char* literal) { return nameOf(name) == literal; }

bool isGasVariable(const char* name) {
    for (const char* gas : kGasNames) {
        if (is(name, gas)) return true;
    }
    return false;
}

// Compares the patient first, which avoids building a string for records of other patients. A free
// record holds patient -1 and so does not match a real patient.
bool recordMatches(const ScenarioVariableRecord& r, const std::string& name, int32_t patientRef) {
    return r.patientRef == patientRef && nameOf(r.name) == name;
}

// The existing record of (name, patient), or null.
ScenarioVariableRecord* existingRecord(ScenarioEngine* engine, const char* name, int32_t patientRef) {
    const std::string wanted = nameOf(name);
    for (int32_t i = 0; i < engine->variableCount; ++i) {
        // The pointer leads straight into the engine's table, so it is good only while the caller
        // holds tablesMutex; a reset could otherwise clear the record or hand it to another
        // variable.
        if (recordMatches(engine->variables[i], wanted, patientRef)) return &engine->variables[i];
    }
    return nullptr;
}

// The single way out for sets and onsets. `r` must not be null, which changeTargets ensures for
// its callers, and the entry is passed by address from the caller's stack, so it is valid for the
// length of this call.
int sendChange(ScenarioEngine* engine, ScenarioGatewayCall call, const ScenarioPatientRegistration* r,
               int32_t patientRef, const ScenarioValueEntry& entry, int32_t flag) {
    if (engine->gateway.change == nullptr) return -1;
    return engine->gateway.change(engine->gateway.context, call, r->sessionHandle, patientRef, &entry, flag);
}

// Registration and publication record for a change; null when either is missing or the session
// handle is 0. The caller holds the engine's tablesMutex while it uses them.
bool changeTargets(ScenarioEngine* engine, const char* name, int32_t patientRef, ScenarioPatientRegistration** r,
                   ScenarioVariableRecord** v) {
    *r = findScenarioRegistration(engine, patientRef);
    *v = existingRecord(engine, name, patientRef);
    // The output pointers are filled before this test, so after a false result one of them may be
    // set and the other null. Callers have to go by the result and not by the pointers.
    return *r != nullptr && *v != nullptr && (*r)->sessionHandle != 0;
}

// Derives the mode that goes with a pupil diameter: -1 gives 2, 0 gives 0 and any other value
// gives 1, so a diameter of 4.5 is sent with mode 1.
float pupilMode(float value) {
    if (value == -1.0f) return 2.0f;
    return value != 0.0f ? 1.0f : 0.0f;
}

// Common path of bolus and infusion. A drug is looked up in the variable table like a variable, so
// it needs a record for this patient before it can be given; without one the result is -1 and the
// gateway is not called.
int drugAction(ScenarioEngine* engine, const char* drug, int32_t patientRef, int32_t administration, float amount,
               int32_t medicalFlag) {
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    ScenarioPatientRegistration* r = nullptr;
    ScenarioVariableRecord* v = nullptr;
    if (!changeTargets(engine, drug, patientRef, &r, &v) || engine->gateway.drug == nullptr) return -1;
    // The extra byte keeps the copy terminated even when the drug's name fills its whole field.
    // The record below points at this local buffer, so the name is valid only until the gateway
    // call returns.
    char name[SCENARIO_VARIABLE_SIZE + 1] = {};
    std::memcpy(name, drug, scenarioFieldLength(drug, SCENARIO_VARIABLE_SIZE));
    const ScenarioDrugRecord record{0, administration, amount, name};
    return engine->gateway.drug(engine->gateway.context, r->sessionHandle, patientRef, &record, medicalFlag);
}

}  // namespace

// Returns the first record that either matches or is free, whichever comes first in the table. A
// free record ahead of the matching one would win, so callers that must not bind a variable twice
// ask existingRecord first, as subscribe and publish do.
ScenarioVariableRecord* findScenarioVariableRecord(ScenarioEngine* engine, const char* name, int32_t patientRef) {
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    const std::string wanted = nameOf(name);
    for (int32_t i = 0; i < engine->variableCount; ++i) {
        ScenarioVariableRecord& r = engine->variables[i];
        if (recordMatches(r, wanted, patientRef) || r.patientRef == -1) return &r;
    }
    // Checked after the search, so a full table can still hand out a matching or freed record; the
    // warning means that neither was found.
    if (engine->variableCount >= SCENARIO_ENGINE_MAX_VARIABLES) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioStatementsSource) << "The variable table is full (" << SCENARIO_ENGINE_MAX_VARIABLES
                                                 << " records): cannot bind " << wanted << " for patient "
                                                 << com_kelmo::csHexId(patientRef);
        return nullptr;
    }
    // Extends the table by one. The record is not filled in here: the caller writes patient, id
    // and name after the gateway accepts the binding, and has to hold tablesMutex from before this
    // call until then.
    return &engine->variables[engine->variableCount++];
}

// Frees the patient's records by setting them back to -1, the mark findScenarioVariableRecord
// looks for. variableCount does not shrink and no record moves, so the other patients' records
// keep their places and the gaps are filled by later bindings. Nothing is sent to the gateway.
void resetScenarioPatientVariables(ScenarioEngine* engine, int32_t patientRef) {
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    for (int32_t i = 0; i < engine->variableCount; ++i) {
        ScenarioVariableRecord& r = engine->variables[i];
        if (r.patientRef == patientRef) r = ScenarioVariableRecord{{}, -1, -1, -1, 0};
    }
}

int subscribeScenarioVariable(ScenarioEngine* engine, const char* name, int32_t patientRef) {
    if (engine == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    // A read of PACING_CURRENT adds the value of PACING, so PACING is subscribed first and a
    // failure there stops the whole binding. The inner call locks tablesMutex again on this
    // thread, which a plain mutex would not allow.
    if (is(name, "PACING_CURRENT") && subscribeScenarioVariable(engine, "PACING", patientRef) == -1) return -1;
    ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    if (r == nullptr) return -1;
    ScenarioVariableRecord* existing = existingRecord(engine, name, patientRef);
    // Subscribing twice is harmless: a record with an id returns 0 without a gateway call. A
    // record that was only published has subscriptionId -1 and goes on, so that one record ends up
    // with both ids.
    if (existing != nullptr && existing->subscriptionId != -1) return 0;
    ScenarioVariableRecord* v = existing != nullptr ? existing : findScenarioVariableRecord(engine, name, patientRef);
    if (v == nullptr || engine->gateway.subscribe == nullptr) return -1;
    const int32_t period = is(name, "PATIENT_SYSTEMTIME") ? 120000 : 0;
    int32_t id = -1;
    char returned[SCENARIO_VARIABLE_SIZE] = {};
    const int result = engine->gateway.subscribe(engine->gateway.context, r->sessionHandle, patientRef, name, period,
                                                 &id, returned);
    // Only a refusal by the gateway leaves a text in bindingRefusal; a missing registration or a
    // full table returns -1 without one. The record's patient, id and name are not written on this
    // path.
    if (result == -1) {
        // Said by the open, load or edit that asked for it (see bindingRefusal).
        engine->bindingRefusal = "its variable " + nameOf(name) + " cannot be subscribed for the patient";
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioStatementsSource)
            << "Error in Subscribing for patient variable " << nameOf(name) << " of patient "
            << com_kelmo::csHexId(patientRef) << ". service handle: " << r->sessionHandle;
        return -1;
    }
    v->patientRef = patientRef;
    v->subscriptionId = id;
    // The record takes the name the gateway returned, and later lookups compare with that one. The
    // buffer is copied at full size and may lack a terminator, which nameOf allows for.
    std::memcpy(v->name, returned, SCENARIO_VARIABLE_SIZE);
    return result;
}

int publishScenarioVariable(ScenarioEngine* engine, const char* name, int32_t patientRef) {
    if (engine == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    // A set of a pupil diameter also sets its mode variable, see setScenarioPairedVariables, so
    // the mode is published first. If that fails the diameter is not published either, because its
    // set would later find no record for the mode.
    if (is(name, "USER_LEFT_PUPIL_DIAMETER") &&
        publishScenarioVariable(engine, "LEFT_PUPIL_DIAMETER_MODE", patientRef) == -1) {
        return -1;
    }
    if (is(name, "USER_RIGHT_PUPIL_DIAMETER") &&
        publishScenarioVariable(engine, "RIGHT_PUPIL_DIAMETER_MODE", patientRef) == -1) {
        return -1;
    }
    // The same rule with two companions: an obstruction is turned into a resistance factor for the
    // left and the right side, and both have to be published beforehand.
    if (is(name, "UAOBSTRUCT") && (publishScenarioVariable(engine, "LEFT_BR_RES_FACTOR", patientRef) == -1 ||
                                   publishScenarioVariable(engine, "RIGHT_BR_RES_FACTOR", patientRef) == -1)) {
        return -1;
    }
    ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    if (r == nullptr) return -1;
    ScenarioVariableRecord* existing = existingRecord(engine, name, patientRef);
    if (existing != nullptr && existing->publicationId != -1) return 0;
    // Reuses the record made by an earlier subscription, so one name and patient keep a single
    // record for reading and writing. Only without one is a free record taken.
    ScenarioVariableRecord* v = existing != nullptr ? existing : findScenarioVariableRecord(engine, name, patientRef);
    if (v == nullptr || engine->gateway.publish == nullptr) return -1;
    int32_t id = -1;
    char returned[SCENARIO_VARIABLE_SIZE] = {};
    const int result =
        engine->gateway.publish(engine->gateway.context, r->sessionHandle, patientRef, name, &id, returned);
    if (result == -1) {
        engine->bindingRefusal = "its variable " + nameOf(name) + " cannot be published for the patient";
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioStatementsSource)
            << "Error in publishing variable:" << nameOf(name) << " for this patient:" << com_kelmo::csHexId(patientRef);
        return -1;
    }
    v->patientRef = patientRef;
    v->publicationId = id;
    std::memcpy(v->name, returned, SCENARIO_VARIABLE_SIZE);
    return result;
}

// Reads the current value from the session's data record. `*value` is written only on success, so
// a caller's default survives a result of -1. The variable must have been subscribed; a record
// that was only published has a negative subscriptionId and is refused.
int readScenarioPatientVariable(ScenarioEngine* engine, const char* name, int32_t patientRef, float* value) {
    if (engine == nullptr || name == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    ScenarioVariableRecord* v = existingRecord(engine, name, patientRef);
    if (r == nullptr || v == nullptr || r->dataRecord == nullptr || engine->gateway.readValue == nullptr ||
        v->subscriptionId < 0) {
        return -1;
    }
    float read = 0.0f;
    // The result is the number of values the session holds, and the subscription id serves as an
    // index into them. With a count of 12 the valid ids are 0 to 11, so id 12 is refused below
    // even though the call itself succeeded.
    const int count = engine->gateway.readValue(engine->gateway.context, r->dataRecord, v->subscriptionId, &read);
    if (count == 0) {
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioStatementsSource) << "Error. Patient data block array when read returns a size ZERO. "
                                                 "Patient has possibly stopped. So cannot read data.";
        return -1;
    }
    if (count < 0) {
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioStatementsSource)
            << "Weird error. Patient data block array when read returns a size less than ZERO.";
        return -1;
    }
    // An id outside the values the session holds, or a value that is not a number, is no reading.
    if (static_cast<int64_t>(v->subscriptionId) >= count || !std::isfinite(read)) return -1;
    // The reported current is the sum of two variables. When PACING cannot be read the sum is
    // skipped and PACING_CURRENT stands alone, so this read does not fail because of its
    // companion.
    if (is(name, "PACING_CURRENT")) {
        float pacing = 0.0f;
        if (readScenarioPatientVariable(engine, "PACING", patientRef, &pacing) == 0) read += pacing;
    }
    *value = read;
    return 0;
}

int readScenarioCustomVariable(ScenarioEngine* engine, Scenario* scenario, const char* name, float* value) {
    if (engine == nullptr || scenario == nullptr || name == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    ScenarioCustomVariable* c = findScenarioCustomVariable(scenario, name);
    if (c == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioStatementsSource) << "Custom variable " << nameOf(name) << " not found.";
        return -1;
    }
    // The two clock variables are computed at the moment of reading: the time is divided by 1000
    // and rounded, halves away from zero, so 2499 gives 2 and 2500 gives 3. The result overwrites
    // the stored value, so a number assigned to one of these names lasts only until the next read.
    // The scenario must still declare the variable, or the lookup above fails first.
    if (is(name, "STATE_TIME")) c->value = std::round(scenario->stateTime / 1000.0f);
    if (is(name, "SCENARIO_TIME")) c->value = std::round(scenario->scenarioTime / 1000.0f);
    *value = c->value;
    return 0;
}

int setScenarioCustomVariable(ScenarioEngine* engine, Scenario* scenario, const char* name, float value) {
    if (engine == nullptr || scenario == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    ScenarioCustomVariable* c = findScenarioCustomVariable(scenario, name);
    if (c == nullptr) return -1;
    // Stored before the event is sent, because sendSceReply reads the variable again to report it;
    // the other order would announce the old value. The event's own result does not affect the
    // return value.
    c->value = value;
    sendSceReply(scenario, c, engine, SCE_CLASS_EVENT, SCE_EVENT_CUSTOM_VARIABLE, 0, 0);
    return 0;
}

int isOverrideVariable(const char* name) {
    if (name == nullptr) return 0;
    for (const char* o : kOverrideNames) {
        if (is(name, o)) return 1;
    }
    return 0;
}

// Sends the companion variables of a name ahead of the name itself. It calls back into
// sceSetPatientVariable, which calls this function again, but the companions have no companions of
// their own, so the recursion ends one level down. For the pupils the companion's result is
// returned, so a failed mode also stops the diameter.
int setScenarioPairedVariables(ScenarioEngine* engine, const char* name, int32_t patientRef, float value) {
    if (engine == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    if (is(name, "USER_LEFT_PUPIL_DIAMETER")) {
        return sceSetPatientVariable(engine, "LEFT_PUPIL_DIAMETER_MODE", 0, patientRef, pupilMode(value), 0);
    }
    if (is(name, "USER_RIGHT_PUPIL_DIAMETER")) {
        return sceSetPatientVariable(engine, "RIGHT_PUPIL_DIAMETER_MODE", 0, patientRef, pupilMode(value), 0);
    }
    if (is(name, "UAOBSTRUCT")) {
        float factor;
        // Truncation picks the step, so 2.9 counts as 2 and gives the factor 5. A value outside
        // the four steps changes no factor and returns 0, which lets the caller go on with the
        // variable itself.
        switch (static_cast<int64_t>(std::trunc(value))) {
        case 0: factor = 250000.0f; break;
        case 1: factor = 1.0f; break;
        case 2: factor = 5.0f; break;
        case 3: factor = 20.0f; break;
        default: return 0;
        }
        sceSetPatientVariable(engine, "LEFT_BR_RES_FACTOR", 0, patientRef, factor, 0);
        sceSetPatientVariable(engine, "RIGHT_BR_RES_FACTOR", 0, patientRef, factor, 0);
    }
    return 0;
}

// Applies a value at once. A result of -1 means a refused argument, a missing registration or
// record, or a failed gateway call; an unknown mode returns 0 without sending the variable. The
// lock is held from the companions to the gateway call, so the record cannot be reset in between.
int sceSetPatientVariable(ScenarioEngine* engine, const char* name, int32_t mode, int32_t patientRef, float value,
                          int32_t medicalFlag) {
    if (engine == nullptr || name == nullptr || !std::isfinite(value)) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    if (setScenarioPairedVariables(engine, name, patientRef, value) == -1) return -1;
    int override = isOverrideVariable(name);
    if (((is(name, "EYESBML") || is(name, "EYESBMR")) && value == 2.0f) ||
        (is(name, "PATIENT_POSITION") && value == 0.0f)) {
        // Clearing the flag alone would not be enough: these special values go out as a plain
        // update even when the statement asked for a delta or an override, so the mode is replaced
        // as well.
        override = 0;
        mode = SCENARIO_MODE_UPDATE;
    }
    if (isGasVariable(name)) {
        // The names are not in kOverrideNames, so the flag is set here. The scaling turns 2 into
        // 15.2, and the converted number is the one sent.
        override = 1;
        value = value * 760.0f / 100.0f;
    }
    ScenarioPatientRegistration* r = nullptr;
    ScenarioVariableRecord* v = nullptr;
    if (!changeTargets(engine, name, patientRef, &r, &v)) return -1;
    // The last field is the onset time and stays 0 for an immediate change;
    // sceOnsetPatientVariable fills it.
    const ScenarioValueEntry entry{v->publicationId, value, 0};
    ScenarioGatewayCall call;
    const char* trace;
    switch (mode) {
    case SCENARIO_MODE_DELTA: call = SCE_CALL_DELTA_UPDATE; trace = "Executed DELTA UPDATE for SET Event."; break;
    case SCENARIO_MODE_OVERRIDE: call = SCE_CALL_OVERRIDE; trace = "Executed OVERRIDE for SET Event."; break;
    case SCENARIO_MODE_OVERRIDE_RESET:
        call = SCE_CALL_OVERRIDE_RESET;
        trace = "Executed OVERRIDE RESET for SET Event.";
        break;
    case SCENARIO_MODE_UPDATE:
        // Only update mode looks at the flag; the other modes name their call themselves. For HR,
        // a value of 80 becomes an override and -1 an override reset, while a name outside the
        // list gets a plain update even with -1.
        if (override == 0) {
            call = SCE_CALL_UPDATE;
            trace = "Executed UPDATE for SET Event.";
        } else if (value != -1.0f) {
            call = SCE_CALL_OVERRIDE;
            trace = "Executed OVERRIDE for SET Event.";
        } else {
            call = SCE_CALL_OVERRIDE_RESET;
            trace = "Executed OVERRIDE RESET for SET Event.";
        }
        break;
    default: return 0;
    }
    const int result = sendChange(engine, call, r, patientRef, entry, medicalFlag);
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioStatementsSource) << trace;
    return result;
}

// Changes a value over a duration given in seconds. It follows sceSetPatientVariable with fewer
// modes: an override reset has no onset form and returns 0 without sending the variable.
int sceOnsetPatientVariable(ScenarioEngine* engine, const char* name, int32_t mode, int32_t patientRef,
                            float durationSeconds, float value, int32_t medicalFlag) {
    if (engine == nullptr || name == nullptr || !std::isfinite(value) || !std::isfinite(durationSeconds)) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    // The companions are set at once and not spread over the duration, because they go through
    // sceSetPatientVariable.
    if (setScenarioPairedVariables(engine, name, patientRef, value) == -1) return -1;
    int override = isOverrideVariable(name);
    // Unlike the immediate set, this clears only the flag and keeps the mode, so an eye value of 2
    // becomes a pure onset in update mode but stays a delta or an override if the statement asks
    // for one.
    if ((is(name, "EYESBML") || is(name, "EYESBMR")) && value == 2.0f) override = 0;
    if (isGasVariable(name)) {
        override = 1;
        value = value * 760.0f / 100.0f;
    }
    ScenarioPatientRegistration* r = nullptr;
    ScenarioVariableRecord* v = nullptr;
    if (!changeTargets(engine, name, patientRef, &r, &v)) return -1;
    // Milliseconds, truncated; a duration outside the word's range is refused.
    const double ms = std::trunc(static_cast<double>(durationSeconds) * 1000.0);
    // A duration of 2.5 seconds becomes 2500 and fits, while 3000000 seconds would be 3000000000
    // and is refused. The test has to come before the cast below, since converting a double
    // outside the range of int32_t is undefined.
    if (ms < -2147483648.0 || ms > 2147483647.0) return -1;
    const ScenarioValueEntry entry{v->publicationId, value, static_cast<int32_t>(ms)};
    ScenarioGatewayCall call;
    const char* trace;
    switch (mode) {
    case SCENARIO_MODE_DELTA: call = SCE_CALL_DELTA_ONSET; trace = "Executed DELTA ONSET for ONSET Event."; break;
    case SCENARIO_MODE_OVERRIDE:
        call = SCE_CALL_ONSET_OVERRIDE;
        trace = "Executed ONSET OVERRIDE for ONSET Event.";
        break;
    case SCENARIO_MODE_UPDATE:
        if (override == 0) {
            call = SCE_CALL_PURE_ONSET;
            trace = "Executed PURE ONSET for ONSET Event.";
        } else {
            call = SCE_CALL_ONSET_OVERRIDE;
            trace = "Executed ONSET OVERRIDE for ONSET Event.";
        }
        break;
    default: return 0;
    }
    const int result = sendChange(engine, call, r, patientRef, entry, medicalFlag);
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioStatementsSource) << trace;
    return result;
}

int sceGiveBolus(ScenarioEngine* engine, const char* drug, int32_t patientRef, int32_t doseKind, float amount,
                 int32_t medicalFlag) {
    if (engine == nullptr || drug == nullptr || !std::isfinite(amount)) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    // A dose kind of 1 selects administration code 3 and any other kind 0; sceGiveInfusion uses 1
    // and 2 for its two kinds.
    return drugAction(engine, drug, patientRef, doseKind == 1 ? 3 : 0, amount, medicalFlag);
}

int sceGiveInfusion(ScenarioEngine* engine, const char* drug, int32_t patientRef, int32_t doseKind, float amount,
                    int32_t medicalFlag) {
    if (engine == nullptr || drug == nullptr || !std::isfinite(amount)) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    const int32_t administration = doseKind == 0 ? 1 : doseKind == 1 ? 2 : 0;
    return drugAction(engine, drug, patientRef, administration, amount, medicalFlag);
}

// Runs one statement and tells the caller how to go on: 1 continues with the next statement, 2 is
// a GOTO and 3 a CALL, both with the destination copied to `target`, and -1 is a failure. `target`
// may be null; otherwise it must have room for SCENARIO_NAME_SIZE bytes.
int executeScenarioStatement(ScenarioEngine* engine, Scenario* scenario, const ScenarioOperator* statement,
                             int32_t medicalFlag, char* target, int32_t patientRef) {
    if (engine == nullptr || scenario == nullptr || statement == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioStatementsSource);
        return -1;
    }
    const ScenarioOperator& s = *statement;
    const char* label = nullptr;
    const char* done = nullptr;
    const char* failed = nullptr;
    // Sorts out the statements that act on the patient. For the other operators `label` stays
    // null, and that is the test which sends them on to the second switch.
    switch (s.op) {
    case OPERATOR_SET:
        label = "OPERATOR_SET ";
        done = "EXECUTED SET Statement";
        failed = "Error in executing SET statement operator";
        break;
    case OPERATOR_ONSET:
        label = "OPERATOR_ONSET ";
        done = "EXECUTED ONSET Statement";
        failed = "Error in executing ONSET statement operator";
        break;
    case OPERATOR_BOLUS:
        label = "OPERATOR_BOLUS ";
        done = "EXECUTED BOLUS Statement";
        failed = "Error in executing BOLUS statement operator";
        break;
    case OPERATOR_INFUSION:
        label = "OPERATOR_INFUSION ";
        done = "EXECUTED INFUSION Statement";
        failed = "Error in executing INFUSION statement operator";
        break;
    default: break;
    }
    // A statement of a medical-condition event (medical flag set) goes out with the flag word 2.
    const int32_t flagWord = medicalFlag != 0 ? 2 : 0;
    if (label != nullptr) {
        CSTRACE(com_kelmo::TRACE_BASELINE, kScenarioStatementsSource) << label << nameOf(s.variable);
        // Starts as a failure, so a statement whose variable is not marked as a patient variable
        // calls nothing and still ends in the common error path, with the warning followed by the
        // error line.
        int result = -1;
        if (s.nature != SCENARIO_NATURE_PATIENT) {
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioStatementsSource)
                << "Patient variable expected but nature of variable indicator is indicating otherwise.";
        } else if (s.op == OPERATOR_SET) {
            result = sceSetPatientVariable(engine, s.variable, s.mode, patientRef, s.value, flagWord);
        } else if (s.op == OPERATOR_ONSET) {
            result = sceOnsetPatientVariable(engine, s.variable, s.mode, patientRef, s.duration, s.value, flagWord);
        } else if (s.op == OPERATOR_BOLUS) {
            result = sceGiveBolus(engine, s.variable, patientRef, s.doseKind, s.value, flagWord);
        } else {
            result = sceGiveInfusion(engine, s.variable, patientRef, s.doseKind, s.value, flagWord);
        }
        // Only -1 counts as an error. A 0, which the set and onset functions return for a mode
        // they do not know, is treated as executed and the scenario carries on.
        if (result == -1) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioStatementsSource) << failed;
            return -1;
        }
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioStatementsSource) << done;
        return 1;
    }
    switch (s.op) {
    case OPERATOR_RESET:
        // The scenario language's RESET statement has no action on the patient: the engine
        // answers it with this INFO line, which instructors' logs rely on, and carries on.
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioStatementsSource) << "RESET Statement NOT IMPLEMENTED";
        return 1;
    case OPERATOR_CALL:
    case OPERATOR_GOTO:
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioStatementsSource)
            << (s.op == OPERATOR_CALL ? "Executing CALL Statement" : "Executing GOTO Statement");
        // Copies the whole fixed field, so a name that fills it arrives without a terminator and
        // the caller has to bound its reads. The jump itself is left to the caller, which acts on
        // the result.
        if (target != nullptr) std::memcpy(target, s.target, SCENARIO_NAME_SIZE);
        return s.op == OPERATOR_CALL ? 3 : 2;
    case OPERATOR_ACCUMULATE:
    case OPERATOR_INCREMENT:
    case OPERATOR_ASSIGN: {
        if (s.nature != SCENARIO_NATURE_CUSTOM) {
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioStatementsSource)
                << "Custom variable expected but nature of variable indicator is indicating otherwise.";
            return -1;
        }
        float current = 0.0f;
        // Read for all three operators, although an assignment does not use the current value: a
        // variable the scenario lacks is logged and refused here, before any patient value is
        // fetched. It also brings the clock variables up to date before they are added to.
        if (readScenarioCustomVariable(engine, scenario, s.customName, &current) != 0) return -1;
        float next;
        if (s.op == OPERATOR_INCREMENT) {
            next = current + 1.0f;
        } else {
            const int32_t source = s.op == OPERATOR_ACCUMULATE ? s.accumulateSource : s.assignSource;
            if (source == SCENARIO_SOURCE_CONSTANT) {
                // With a current value of 4 and a constant of 3, accumulate stores 7 and assign
                // stores 3.
                next = s.op == OPERATOR_ACCUMULATE ? current + s.value : s.value;
            } else if (source == SCENARIO_SOURCE_PATIENT) {
                float patient = 0.0f;
                // The patient variable must have been subscribed. When it cannot be read the
                // statement fails and the custom variable keeps its old value, as nothing is
                // stored before this point.
                if (readScenarioPatientVariable(engine, s.variable, patientRef, &patient) != 0) {
                    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioStatementsSource)
                        << (s.op == OPERATOR_ACCUMULATE
                                ? "Error in reading Patient variable value within Accumulate operator."
                                : "Error in reading Patient variable value within Assign operator.");
                    return -1;
                }
                next = s.op == OPERATOR_ACCUMULATE ? patient + current : patient;
            } else {
                // An unknown source leaves the variable unchanged, sends no event and lets the
                // scenario continue.
                return 1;
            }
        }
        setScenarioCustomVariable(engine, scenario, s.customName, next);
        return 1;
    }
    default: return -1;
    }
}
