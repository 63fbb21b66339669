// Chain steps (log source "ORVACoreServiceChainActions"): the second half of every patient
// operation. A step brings the general service's information lists up to date when the
// operation succeeded, tells the hardware link and the scenario engine what they need to know,
// and sends one application event (category 3) through the step runner, which hands it to the
// event distribution centre, the log engine and, for event codes 256..511, the scenario and
// simulation engines.
//
// Steps run on their callers' threads. They take only the information lists' locks, one at a
// time, and never while calling out (engines, hardware link, event centre).
//
// Flag word of the request header (CSRequestHeader::value):
//   0x1 no copy to the log engine      0x2 no event at all (list updates still happen)
//   0x4 no publication to subscribers  0x8 no copy to the scenario and simulation engines
// The runner adds 0x8 for every code outside 256..511 on its own copy of the header; the
// caller's record is never changed.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "ORVACoreDataGeneralService.h"

#include <cstdint>

constexpr uint32_t CHAIN_FLAG_NO_LOG = 0x1;
constexpr uint32_t CHAIN_FLAG_NO_EVENT = 0x2;
constexpr uint32_t CHAIN_FLAG_NO_PUBLISH = 0x4;
constexpr uint32_t CHAIN_FLAG_NO_ENGINES = 0x8;

// The bookmark a bookmark or rewind step reports: its name and the name's length (below 128).
struct ChainBookmarkName {
    const char* name;
    int32_t nameLength;
};
// The drug a drug step reports.
struct ChainDrugRequest {
    int32_t kind;
    int32_t route;
    float dose;
    const char* name;  // NUL-terminated, required
};

// What a patient operation hands its chain step.
struct ChainStepRecord {
    CSRequestHeader header;                // address words and the flag word
    const CSPatientNameRecord* nameRecord; // id = profileRef (0x7FFFFFFF when none), name
    const ChainBookmarkName* bookmark;
    const ChainDrugRequest* request;
    ORVAArray* changeList;  // events 30 (AppProtoNamedId) and 31 (AppProtoNamedValue)
    int32_t success;        // 1 when the operation succeeded
    union {
        int32_t value1;
        float value1f;
    };
    int32_t value2;
};

// What an engine's gateway registration hands chainAddComponentSimulator.
struct ChainGatewayRecord {
    int32_t kind;
    uint8_t protocolId;
    uint8_t eventClass;
    int32_t flags;     // bit 0: the engine has no simulator of its own
    const char* name;  // may be null or empty
};

// ---- the runner ---------------------------------------------------------------------------
// The encoder of an application event (the event-encoder table, with a small body for 272:
// {patient id, success}); null when there is none.
AppProtoEventEncoder chainFindEventEncoder(int32_t code);
int chainRunStep(ORVACoreDataGeneralService* gs, const ChainStepRecord* record, int32_t patientId, int32_t code,
                 const void* payload);
// `header` carries the address words and the flags that apply; key {patient, INT_MAX, INT_MAX}.
int chainDistributeEvent(ORVACoreDataGeneralService* gs, const CSRequestHeader* header, const int32_t key[3],
                         const ORVADataXBarMessage* message);

// ---- patient steps ------------------------------------------------------------------------
int chainPatientOpened(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPublishPatientAdded(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
// The form the application protocol's default passive patient calls.
int chainPublishPatientAddedFrom(ORVACoreDataGeneralService* gs, int32_t patientId, CSPatientPublication* publication);
int chainPatientStarted(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientPaused(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientStopped(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientReset(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientSpeed(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientBookmarked(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientRewound(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientSaved(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientSavedAs(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainBabyDelivered(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainPatientPostpartum(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainLaborPaused(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainVariablesChanged(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainVariablesChangedWithDuration(ORVACoreDataGeneralService* gs, int32_t patientId,
                                      const ChainStepRecord* record);
int chainDrugGiven(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainDrugReset(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);

// ---- other steps --------------------------------------------------------------------------
// value1: 1 attach, 0 detach; value2: the simulator id.
int chainSimulatorAttachment(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record);
int chainAddComponentSimulator(ORVACoreDataGeneralService* gs, const ChainGatewayRecord* record);
int chainPublishAgentGone(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t agentIndex);
int chainReleaseRemotePatient(ORVACoreDataGeneralService* gs, int32_t patientId, const CSRequestHeader* header);
