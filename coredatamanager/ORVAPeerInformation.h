// Peer information tables (log source "ORVAPeerInformation"): what a core service knows about
// the patients, profiles, simulators, internal services and scenarios of itself (the local set)
// and of the other core services on the network (the remote set), and the table of peers that
// are alive.
//
// Every list is an ORVAInformationList of fixed-size entries whose head is {timeToLive,
// ownerAddress, ownerId, id}; entries are ordered by ownerAddress, ownerId, id and belong to one
// owner when both owner words are equal. An entry built from a peer's record takes both owner
// words from the upper 16 bits of the record's id, except a service entry, which keeps the
// announcing peer's words (the replace runs over a pattern holding them), so that the peer's next
// announcement and its expiry find its services.
//
// Peer table: a sorted vector of PeerCoreServiceRecord under one mutex, held around every find,
// insert, ageing pass and removal. Look-ups hand out copies, never pointers into the table.
//
// Threads: the receive thread applies announcements, the housekeeping thread ages and announces,
// the chain steps and the hardware link change the local lists; each list takes its own
// recursive mutex, and callers that read entries in place take the list's lock around the read.
#pragma once

#include "ORVAArray.h"
#include "ORVAInformationList.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

struct ORVACoreDataGeneralService;

constexpr int32_t CDGS_INFO_KINDS = 6;
constexpr int32_t CDGS_INFO_TIME_TO_LIVE = 8;
constexpr int32_t CDGS_PEER_TIME_TO_LIVE = 8;
constexpr int32_t CDGS_NAME_SIZE = 128;
constexpr int32_t CDGS_PEER_ENDPOINT_SLOTS = 3;
constexpr int32_t CDGS_MAX_PEERS = 1024;  // a node id is 15 bits; far more peers than any network holds
constexpr int32_t CDGS_ENDPOINT_RECORD_SIZE = 16;

enum CdgsInfoKind : int32_t {
    CDGS_INFO_PATIENTS = 0,
    CDGS_INFO_PROFILES = 1,
    CDGS_INFO_PROFILES2 = 2,
    CDGS_INFO_SIMULATORS = 3,
    CDGS_INFO_SERVICES = 4,
    CDGS_INFO_SCENARIOS = 5,
};

// ---- entries (what the lists hold) --------------------------------------------------------
struct InfoEntryHead {
    int32_t timeToLive;  // passes left; INFOLIST_PERMANENT never ages
    int32_t ownerAddress;
    int32_t ownerId;
    int32_t id;
};

struct PatientInfoEntry {
    InfoEntryHead head;  // id: the patient id
    int32_t profileId;   // the stored profile's whole id (a save writes into it); 0x7FFFFFFF for none
    int32_t profileRef;  // 0x7FFFFFFF when none
    char name[CDGS_NAME_SIZE];
    int32_t state;       // 1 created, 5 running, 7 paused; 0 where the writer sets none
    float speed;
};
struct ProfileInfoEntry {
    InfoEntryHead head;
    int32_t spare;  // 0
    char name[CDGS_NAME_SIZE];
    char description[256];
};
struct SimulatorInfoEntry {
    InfoEntryHead head;  // id: the simulator id
    char name[CDGS_NAME_SIZE];
    int32_t status;     // 0 registered, 17 attached, 25 detached
    int32_t patientId;  // 0x7FFFFFFF when none
    float value;        // -1.0 when registered
};
struct ServiceInfoEntry {
    InfoEntryHead head;  // id: the service id
    char name[256];
};
struct ScenarioInfoEntry {
    InfoEntryHead head;  // id: the scenario reference
    int32_t word1;
    char name[CDGS_NAME_SIZE];
    int32_t word3;
    int32_t word2;
};
static_assert(sizeof(PatientInfoEntry) == 160 && sizeof(ProfileInfoEntry) == 404);
static_assert(sizeof(SimulatorInfoEntry) == 156 && sizeof(ServiceInfoEntry) == 272);
static_assert(sizeof(ScenarioInfoEntry) == 156);

// ---- records (the wire form; byte layout and conversion are the core-service protocol's) --
struct PatientInfoRecord {
    int32_t patientId;
    char name[CDGS_NAME_SIZE];
};
struct ProfileInfoRecord {
    int32_t id;
    char name[CDGS_NAME_SIZE];
    char description[256];
};
struct SimulatorInfoRecord {
    int32_t simulatorId;
    int32_t status;
    int32_t patientId;
    char name[CDGS_NAME_SIZE];
};
struct ServiceInfoRecord {
    int32_t serviceId;
    int32_t minusOne;  // -1
    char name[256];
};
struct ScenarioInfoRecord {
    int32_t word2;
    int32_t scenarioRef;
    int32_t word1;
    int32_t word3;
    char name[CDGS_NAME_SIZE];
};
static_assert(sizeof(PatientInfoRecord) == 132 && sizeof(ProfileInfoRecord) == 388);
static_assert(sizeof(SimulatorInfoRecord) == 140 && sizeof(ServiceInfoRecord) == 264);
static_assert(sizeof(ScenarioInfoRecord) == 144);

// One row per kind: sizes, the core-service protocol code that carries it, capacities, and how
// many leading record bytes are 32-bit words (the rest are bytes).
struct InfoListKindRow {
    int32_t kind;
    int32_t entrySize;
    int32_t recordSize;
    int32_t code;
    int32_t localCapacity;
    int32_t remoteCapacity;
    int32_t convertedBytes;
};
const InfoListKindRow* cdgsInfoKindRow(int32_t kind);
// The kind a core-service protocol code 2..7 carries, or -1.
int32_t cdgsInfoKindOfCode(int32_t code);

// The six lists of one side, each with its recursive mutex installed as its lock.
struct InformationListSet {
    ORVAInformationList list[CDGS_INFO_KINDS];
    ORVARecursiveMutex mutex[CDGS_INFO_KINDS];
};

// ---- peers --------------------------------------------------------------------------------
struct PeerEndpointRecord {
    int32_t kind;    // 0 multicast group, 1 info desk, 2 third kind
    int32_t length;  // 16
    uint32_t ipv4;
    int32_t port;
};
struct PeerCoreServiceRecord {
    int32_t nodeAddress;
    int32_t nodeId;
    int32_t neighbourValue;  // the crossbar's neighbour entry for nodeAddress
    char name[CDGS_NAME_SIZE];  // at most 127 bytes and a terminator
    int32_t timeToLive;
    int32_t reserved[2];
    PeerEndpointRecord endpoints[CDGS_PEER_ENDPOINT_SLOTS];  // slot i holds kind i
};
struct PeerKey {
    int32_t nodeAddress;
    int32_t nodeId;
};

// What a caller hands cdgsExportToArray: the list's entry size, the target's element size (at
// least), and the converter from one entry to one target element.
struct InfoExportDescriptor {
    int32_t entrySize;
    int32_t elementSize;
    int32_t reserved[2];
    int (*convert)(ORVAInformationList* list, void* element, const void* entry, ORVAArray* array, int32_t index);
};

// ---- list sets ----------------------------------------------------------------------------
int cdgsInitInfoListSet(InformationListSet* set, bool remote);
int cdgsFreeInfoListSet(InformationListSet* set);
int cdgsInitInfoLists(ORVACoreDataGeneralService* gs);
int cdgsFreeInfoLists(ORVACoreDataGeneralService* gs);
// The list of a kind on one side (null for a kind outside 0..5).
ORVAInformationList* cdgsLocalList(ORVACoreDataGeneralService* gs, int32_t kind);
ORVAInformationList* cdgsRemoteList(ORVACoreDataGeneralService* gs, int32_t kind);
// Local when the id's upper 16 bits are ours, else remote.
ORVAInformationList* cdgsListForId(ORVACoreDataGeneralService* gs, int32_t kind, int32_t id);

// Generic operations on a local list of a kind.
int cdgsAddInfo(ORVACoreDataGeneralService* gs, int32_t kind, const void* entry);
int cdgsUpdateInfo(ORVACoreDataGeneralService* gs, int32_t kind, const void* entry);
int cdgsRemoveInfo(ORVACoreDataGeneralService* gs, int32_t kind, const void* entry);
int cdgsLockInfoList(ORVACoreDataGeneralService* gs, int32_t kind, int32_t id);
int cdgsUnlockInfoList(ORVACoreDataGeneralService* gs, int32_t kind, int32_t id);
// Writes every entry's record in list order: the count, room set to the bytes written; -1 (and
// nothing written) when the room is too small. Takes no lock.
int32_t cdgsExportInfoList(ORVAInformationList* list, uint8_t* buffer, int32_t* room);
// Appends one converted element per entry to `target`; the caller holds the list's lock.
int cdgsExportToArray(ORVAInformationList* list, ORVAArray* target, const InfoExportDescriptor* descriptor);

// Kind-specific members.
int cdgsLockPatientList(ORVACoreDataGeneralService* gs, int32_t id);
int cdgsUnlockPatientList(ORVACoreDataGeneralService* gs, int32_t id);
int cdgsAddPatient(ORVACoreDataGeneralService* gs, const PatientInfoEntry* entry);
int cdgsRemovePatient(ORVACoreDataGeneralService* gs, const PatientInfoEntry* entry);
int cdgsLockSimulatorList(ORVACoreDataGeneralService* gs, int32_t id);
int cdgsUnlockSimulatorList(ORVACoreDataGeneralService* gs, int32_t id);
int cdgsAddSimulator(ORVACoreDataGeneralService* gs, const SimulatorInfoEntry* entry);
int cdgsUpdateSimulator(ORVACoreDataGeneralService* gs, const SimulatorInfoEntry* entry);
int cdgsRemoveSimulator(ORVACoreDataGeneralService* gs, const SimulatorInfoEntry* entry);
int cdgsAddServiceInfo(ORVACoreDataGeneralService* gs, const ServiceInfoEntry* entry);
int cdgsRemoveServiceInfo(ORVACoreDataGeneralService* gs, const ServiceInfoEntry* entry);
int cdgsGetLocalPatientList(ORVACoreDataGeneralService* gs, ORVAArray* target, const InfoExportDescriptor* d);
int cdgsGetRemotePatientList(ORVACoreDataGeneralService* gs, ORVAArray* target, const InfoExportDescriptor* d);
int cdgsGetLocalSimulatorList(ORVACoreDataGeneralService* gs, ORVAArray* target, const InfoExportDescriptor* d);
// Replaces the local scenario list with one entry per 144-byte scenario-list element
// {scenarioRef, three words, name[128]}.
int cdgsReplaceScenarioList(ORVACoreDataGeneralService* gs, ORVAArray* elements);
int scenarioInfoFromSceElement(ORVAInformationList* list, void* entry, const void* element);

// Look-ups (no lock taken: callers hold the list's lock while they use the entry).
PatientInfoEntry* findObjectRecordById(ORVACoreDataGeneralService* gs, int32_t patientId);
SimulatorInfoEntry* findObjectRecordById2(ORVACoreDataGeneralService* gs, int32_t simulatorId);
SimulatorInfoEntry* findObjectRecordByName(ORVACoreDataGeneralService* gs, int32_t reserved, const char* name);
int generalServiceHasPatients(ORVACoreDataGeneralService* gs);

// Peer-side members per kind: drop everything an owner announced; replace an owner's entries
// by the records of its announcement (time to live 8).
int cdgsDropPeerInfoKind(ORVACoreDataGeneralService* gs, int32_t kind, int32_t nodeAddress, int32_t nodeId);
int cdgsReplacePeerInfoKind(ORVACoreDataGeneralService* gs, int32_t kind, int32_t nodeAddress, int32_t nodeId,
                            int32_t count, const void* records);
int cdgsDropPeerInfo(ORVACoreDataGeneralService* gs, int32_t nodeAddress, int32_t nodeId);
int cdgsAgeRemoteInfo(ORVACoreDataGeneralService* gs);

// ---- receive handlers (category-2 rows of the core-service protocol) ----------------------
// The decoded payload: {nodeAddress, nodeId, count} then the records.
int cdgsOnPeerAnnouncement(MessageEntry* row, void* gs, ORVADataXBarMessage* message);
int cdgsOnPeerInfoList(MessageEntry* row, void* gs, ORVADataXBarMessage* message);  // codes 2..7

// ---- peer table ---------------------------------------------------------------------------
int cdgsInitPeerTable(ORVACoreDataGeneralService* gs, int32_t capacity);
int cdgsFreePeerTable(ORVACoreDataGeneralService* gs);
// 0 found (time to live 8, neighbour value refreshed), 1 inserted, -1 on failure.
int cdgsTouchPeer(ORVACoreDataGeneralService* gs, PeerKey key);
// Copies endpoint records into the peer's slots; the bytes left after them, -1 on failure.
int32_t cdgsUpdatePeerEndpoints(ORVACoreDataGeneralService* gs, PeerKey key, int32_t count, const uint8_t* records,
                                int32_t bytes);
int cdgsRemovePeer(ORVACoreDataGeneralService* gs, PeerKey key);
// Ages the peers (a silent one is forgotten and its patients' mirrors stopped) and stops the
// mirrors of a peer whose announcements showed a new run.
int cdgsAgePeers(ORVACoreDataGeneralService* gs);
// A peer announcement ends, after its padded name, with a run trailer: a zero word, the word
// CDGS_RUN_MARK and this process's run number (low word, then high word). A reader that knows no
// trailer stops the name at the zero word. The run number is drawn once per process, never 0.
constexpr int32_t CDGS_RUN_MARK = 0x52554E31;
constexpr int32_t CDGS_RUN_TRAILER_SIZE = 16;
uint64_t cdgsRunNumber();
// The run number of an announcement's bytes after its endpoint records (the name and trailer),
// 0 when they carry none.
uint64_t cdgsRunNumberOf(const uint8_t* tail, int32_t bytes);
// A copy of the peer's record: 0, or -1 when unknown.
int findPeerCoreService(ORVACoreDataGeneralService* gs, PeerKey key, PeerCoreServiceRecord* out);
int32_t cdgsCountPeers(ORVACoreDataGeneralService* gs);

// Announcements of the local lists of kinds 0, 3 and 5 on the multicast group.
int cdgsAnnounceInfoList(ORVACoreDataGeneralService* gs, int32_t kind);
int cdgsAnnouncePatients(ORVACoreDataGeneralService* gs);
int cdgsAnnounceSimulators(ORVACoreDataGeneralService* gs);
int cdgsAnnounceScenarios(ORVACoreDataGeneralService* gs);
