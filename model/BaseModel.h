// The base of every physiology model: identity and scheduling data, the links of its inputs to
// their sources, the two per-tick drivers the engine calls (phase A and phase B) and the
// transfer of its variables to and from the patient's data blocks by identifier name.
// Everything here runs on the patient's model thread with the patient mutex held, or on the
// starting thread before the model thread exists.
#pragma once

#include "ModelData.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace com_kelmo::model {

struct PatientPhysiology;

struct ModelExecutionSpec {
    int32_t subStepsPerTick;
    int32_t executionGroupUid;
};

// A source of one model input. getAsUnsigned, getAsBool and getAsInt start from 0.0 and
// convert what getAsFloat gives.
class DataAccessor {
public:
    virtual ~DataAccessor() = default;
    virtual void getAsUnsigned(unsigned* out);
    virtual void getAsBool(bool* out);
    virtual void getAsInt(int* out);
    virtual void getAsFloat(float* out) = 0;
    // True when a NaN from this source means something (an override not in force) and must
    // reach the model; any other non-finite value is kept out of the model's inputs.
    virtual bool carriesNoOverrideNaN() const { return false; }
    // For a source that is one value of the patient's blocks: that value's address, and in
    // *forcedFlag the change flag that must read CHANGE_FORCED for the value to count (else the
    // source reads the all-ones NaN), or null when the value always counts. Null (read through
    // getAsFloat) for any other source. Resolved once, when the input is connected.
    virtual const float* directValue(const int32_t** forcedFlag) const {
        *forcedFlag = nullptr;
        return nullptr;
    }
};

// A value written from outside into the exchange block. Model outputs (indices 1..323) carry
// a value only while forced (change flag 2); otherwise they read the all-ones NaN.
class ExternalDataAccessor : public DataAccessor {
public:
    ExternalDataAccessor(PatientPhysiology* patient_, int32_t index_) : patient(patient_), index(index_) {}
    void getAsFloat(float* out) override;
    bool carriesNoOverrideNaN() const override { return index >= 1 && index <= 323; }
    const float* directValue(const int32_t** forcedFlag) const override;

private:
    PatientPhysiology* patient;
    int32_t index;
};

// Another model's output, as published into the exchange block.
class CompatibilityModelDataAccessor : public DataAccessor {
public:
    CompatibilityModelDataAccessor(PatientPhysiology* patient_, int32_t index_) : patient(patient_), index(index_) {}
    void getAsFloat(float* out) override;
    const float* directValue(const int32_t** forcedFlag) const override;

private:
    PatientPhysiology* patient;
    int32_t index;
};

// One of the four values of a drug's live state (kind 0..3); 0.0 when the patient does not
// have the drug.
class DrugDataAccessor : public DataAccessor {
public:
    DrugDataAccessor(PatientPhysiology* patient_, const char* drugName_, int32_t valueKind_)
        : patient(patient_), drugName(drugName_ != nullptr ? drugName_ : ""), valueKind(valueKind_) {}
    void getAsFloat(float* out) override;

private:
    PatientPhysiology* patient;
    std::string drugName;
    int32_t valueKind;
};

struct InputLink {
    ModelData* input;      // a variable of the model's input group; not owned
    DataAccessor* source;  // owned by the link
};

class BaseModel {
public:
    BaseModel(int32_t uid, const ModelExecutionSpec& execution);
    virtual ~BaseModel();
    BaseModel(const BaseModel&) = delete;
    BaseModel& operator=(const BaseModel&) = delete;

    virtual int getType() = 0;
    virtual const char* getName() = 0;
    virtual void attachPatient(PatientPhysiology* p) { patient = p; }
    // Parameters, states and outputs from the model block; inputs pulled (phase B list, then
    // phase A list); the model's row published.
    virtual void initialize();
    virtual ModelDataGroup* getInputData() { return nullptr; }
    virtual ModelDataGroup* getOutputData() { return nullptr; }
    virtual ModelDataGroup* getStateData() { return nullptr; }
    virtual ModelDataGroup* getParameterData() { return nullptr; }
    virtual void pullPhaseBInputs() { pullInputs(1); }
    virtual void writeOutputs();
    virtual void pullPhaseAInputs() { pullInputs(0); }
    virtual void writeStates();
    virtual void computePhaseA() = 0;
    virtual void computePhaseB() = 0;
    virtual int getPeriodMs();
    virtual int getSubStepsPerTick() { return subStepsPerTick; }
    virtual int getExecutionGroupUid() { return executionGroupUid; }
    // True on the ticks a slow consumer samples: every 40th tick of a 12 ms model, every 4th of
    // a 120 ms model, every tick of any other.
    virtual bool isSampleTick();

    int32_t getUid() const { return uid; }
    uint32_t getTickCount() const { return tickCount; }
    // How many values of this model's states and outputs were repaired on their way to the
    // patient (not finite, or outside their domain, and so replaced or clamped): tests judge a
    // model's own values by it, since the patient's block only ever holds repaired ones.
    uint64_t getRepairedValueCount() const { return repairedValues; }
    uint32_t getSubStep() const { return subStep; }

    // Links an input variable to a source; list 0 is pulled before phase A, list 1 before
    // phase B. On true the model owns the accessor; on false the caller still does.
    bool connectInput(const char* inputName, DataAccessor* accessor, int list);

    // Inputs are pulled through their links; a value that is not finite (other than the NaN of
    // an override not in force) leaves the input at its last value, with one WARNING per model.
    // The per-tick drivers. On sub-step 0 phase A pulls the phase A inputs and, after
    // computing, writes and publishes the outputs; phase B pulls the phase B inputs and, after
    // the last sub-step, writes the states and counts the tick.
    void runPhaseA();
    void runPhaseB();

protected:
    void pullInputs(int list);
    void initFromPatient(ModelDataGroup* group);
    // Writes the group's variables into the model block. A variable that is NaN or infinite
    // is put back to its last good value first (see lastGoodValue), and one outside its
    // identifier's domain (IdentifierRange::domainMin..domainMax) is brought back to the domain's
    // nearest edge, with one WARNING per model for each, so no non-finite or impossible output
    // or state ever reaches the patient's values or a snapshot, and the model goes on from a
    // value it can recover from.
    // One variable of a group as it is written to the model block, resolved once.
    struct TargetSlot {
        int32_t index;  // into the patient's blocks
        ModelValueRef ref;
        ModelData* variable;
        float min;  // the domain; +-FLT_MAX when the identifier has none
        float max;
        float marker;  // the model's "no value", passed on unchanged; NaN when none
    };
    // A float variable of a group, read in place: the only kind of plain variable that can hold
    // a non-finite value. slot is its position in TargetList::slots.
    struct FloatTarget {
        const float* value;
        int32_t index;
        int32_t slot;
        float min;
        float max;
        float marker;
    };
    // The group's variables in identifier-index order (the last one named for an index wins),
    // resolved at the first write that finds any; resolving logs an ERROR for each name without
    // an identifier. When every variable is a plain float, int or bool (plain), the group is
    // written from floats and integers, the same slots split by kind, each part in index order:
    // ints and bools convert to finite floats, so only the floats need the finiteness check.
    struct TargetList {
        bool resolved = false;
        bool plain = false;
        std::vector<TargetSlot> slots;
        std::vector<FloatTarget> floats;
        std::vector<TargetSlot> integers;
    };
    // How an input is pulled, chosen when it is connected: a patient value read in place into a
    // float input (with or without an override flag), or anything else through the kind switch
    // and, for sources that are not one patient value, the accessor.
    enum class InputPath : uint8_t { PlainFloat, OverrideFloat, General };
    // One input link, resolved when connected: a patient value read in place, or the accessor.
    struct InputSlot {
        const float* value;        // null: read through the accessor
        const int32_t* forcedFlag; // see DataAccessor::directValue
        bool noOverrideNaN;
        InputPath path;
        ModelValueRef ref;
        InputLink* link;
    };
    void writeGroup(ModelDataGroup* group, TargetList* targets);
    [[gnu::noinline]] void pullGeneralInput(const InputSlot& slot);
    [[gnu::noinline]] void takeNonFiniteInput(const InputSlot& slot, float v);
    void refuseInput(const InputSlot& slot);
    float lastGoodValue(int32_t index) const;
    // Puts a variable that is not finite back to its last good value, and one outside its domain
    // to the domain's nearest edge (one WARNING per model and cause); returns the value kept.
    float repairValue(const TargetSlot& slot, float v);
    void repairOutputs();

    PatientPhysiology* patient = nullptr;
    uint32_t tickCount = 0;
    uint32_t subStep = 0;
    int32_t uid;
    int32_t subStepsPerTick;
    int32_t executionGroupUid;
    std::vector<InputLink*> inputLinks[2];
    std::vector<InputSlot> inputSlots[2];
    TargetList stateTargets;
    TargetList outputTargets;
    bool nonFiniteRepaired = false;  // the one WARNING of writeGroup was logged
    bool domainRepaired = false;     // the one WARNING of a value brought back to its domain
    uint64_t repairedValues = 0;     // every repair, see getRepairedValueCount
    bool nonFiniteInputSeen = false; // the one WARNING of pullInputs was logged
};

// Normal deviate (Box-Muller) and uniform value in [0, 1], both drawn from orvaRand().
float randomGaussian();
float randomUniform();

// Model period in milliseconds (12, 120 or 1000) and sub-steps per tick, by model type 0..23.
int getModelPeriodMs(int type);
int getModelSubSteps(int type);

}  // namespace com_kelmo::model
