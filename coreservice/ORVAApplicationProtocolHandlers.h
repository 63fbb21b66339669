// What the core data manager plugs into the application protocol.
//
// The command tables of the application protocol are static: every row that performs a command
// holds an entry point of this module, and that entry point calls the core data manager's
// handler registered for the command. The core data manager registers its handler set once at
// start-up, before any tree receives a message (appProtoRegisterHandlers); until then a command
// row fails with the argument-check trace and -1, and nothing is answered.
//
// The default passive patient is created through the core data manager's patient operations,
// registered the same way (appProtoRegisterPatientServices).
//
// Handlers are ProtocolAction functions called by the dispatch with (row, the application
// agent's context, message). The message is the XServiceMessage that was unwrapped when the
// tree sits under an inter-service agent. A handler performs the command, logs
// "Core Service acts on " followed by the command name (appProtoCommandName), and to answer
// encodes its reply into a 10004-byte buffer with the agent found by
// getApplicationProtocolRoot, copies it over the message (data and length) and returns the
// reply's element code; with nothing to send it sets the length to 0 and returns 0; -1 on
// failure.
#pragma once

#include "ORVAInterServiceProtocol.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

// The core data manager's handler of every command row (names as the commands are called;
// a space in the command name is an underscore here).
struct ApplicationProtocolHandlers {
    // category 1
    ProtocolAction GetPatientList;
    ProtocolAction get_patient_list_reply;
    ProtocolAction GetSimulatorList;
    ProtocolAction get_simulator_list_reply;
    ProtocolAction GetPatientProfileList;
    ProtocolAction get_patient_profile_list_reply;
    ProtocolAction attach_detach_simulator_to_patient;
    ProtocolAction compound_patient;
    ProtocolAction subscribe_events;
    ProtocolAction set_zep_patient_type;
    // category 2
    ProtocolAction load_patient;
    ProtocolAction OpenPatient;
    ProtocolAction start_patient;
    ProtocolAction speed_patient;
    ProtocolAction pause_patient;
    ProtocolAction save_patient;
    ProtocolAction saveas_patient;
    ProtocolAction export_patient;
    ProtocolAction import_patient;
    ProtocolAction stop_patient;
    ProtocolAction bookmark_patient;
    ProtocolAction rewind_patient;
    ProtocolAction drug_patient;
    ProtocolAction reset_patient;
    ProtocolAction resetdrug_patient;
    ProtocolAction bookmarklist_patient;
    ProtocolAction applycond_patient;
    ProtocolAction control_labor;
    ProtocolAction run_training_case;
    ProtocolAction simulator_version;
    // category 4
    ProtocolAction load_system_drug_patref;
};

// Copies the set (null members leave their command without handler); a null set removes every
// handler. May be called while messages are dispatched: each row reads its handler atomically.
int appProtoRegisterHandlers(const ApplicationProtocolHandlers* handlers);

// ---- the default passive patient ----------------------------------------------------------

struct ORVACoreDataGeneralService;  // the core data manager's general service
struct ORVACoreDataManager;

// Request header of the core-service actions: the six address words and the request value.
struct CSRequestHeader {
    AddressBlock address;
    uint32_t value;
};
static_assert(sizeof(CSRequestHeader) == 28);

// A patient's name as the patient-added publication carries it.
struct CSPatientNameRecord {
    int32_t id;
    const char* name;  // NUL-terminated
    int32_t word[3];
};

// The record handed to chainPublishPatientAdded.
struct CSPatientPublication {
    CSRequestHeader header;           // the request's address words and value, or zero
    const CSPatientNameRecord* name;
    int32_t reserved[3];              // left 0
    int32_t created;                  // 1 created, 0 not
    int32_t spare[4];                 // left 0
};

// The core data manager's patient operations used by createDefaultPassivePatient.
struct ApplicationProtocolPatientServices {
    // The general service's core data manager, or null when it has none.
    ORVACoreDataManager* (*coreDataManager)(ORVACoreDataGeneralService* generalService);
    // New patient id, or 0x7FFFFFFF; a null creation record makes a patient of kind 5.
    int32_t (*cdmCreatePatient)(ORVACoreDataManager* manager, const void* creationRecord);
    // state: 1 created, 3 opened, 5 running, 7 paused, 9 stopped.
    int (*cdmSetPatientState)(ORVACoreDataManager* manager, int32_t patientId, int32_t state);
    int (*chainPublishPatientAdded)(ORVACoreDataGeneralService* generalService, int32_t patientId,
                                    CSPatientPublication* publication);
};

// Copies the set (under a lock of its own); null removes it.
int appProtoRegisterPatientServices(const ApplicationProtocolPatientServices* services);
