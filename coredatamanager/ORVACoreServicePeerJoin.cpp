/*
 * Gives the core service its view of the general service's peers, patients and simulators, and
 * passes gateway registrations on to the chain actions. cdmFillPeerNeighbours installs the
 * functions as pointers in a CoreServiceNeighbours; cdmProgramNeighbours first takes the set from
 * coreDataManagerNeighbours, so a pointer set by both ends up with the function from here. The
 * patient and simulator look-ups share one path: refuse bad arguments, lock the list, find the
 * entry, copy it into the caller's record, unlock. A refused argument, a failed lock and a missing
 * entry all come back as -1. Nothing is remembered between calls.
 */
#include "ORVACoreServicePeerJoin.h"

#include "CSLog.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServiceJoin.h"
#include "ORVACoreServiceLookups.h"
#include "ORVADataXBar.h"
#include "ORVAPeerInformation.h"

#include <climits>
#include <cstring>

namespace {

constexpr const char* kCoreServicePeerJoinSource = "ORVACoreServiceJoin";

// Copies the full CS_RECORD_NAME_SIZE bytes whatever the length of the name, so both sides must be
// arrays of at least that size. The last byte is then overwritten, which shortens a name that
// fills the whole array by one character.
void copyName(char* to, const char* from) {
    std::memcpy(to, from, CS_RECORD_NAME_SIZE);
    to[CS_RECORD_NAME_SIZE - 1] = '\0';
}

int findPeer(ORVACoreDataGeneralService* gs, const CoreServicePeerKey* key, CoreServicePeerRecord* out) {
    if (gs == nullptr || key == nullptr || out == nullptr) return -1;
    PeerCoreServiceRecord r{};
    // The look-up fills a local record first, so the caller's record keeps its old contents when
    // the peer is not found.
    if (findPeerCoreService(gs, PeerKey{key->nodeAddress, key->nodeId}, &r) != 0) return -1;
    *out = CoreServicePeerRecord{};
    out->nodeAddress = r.nodeAddress;
    out->nodeId = r.nodeId;
    out->neighbourValue = r.neighbourValue;
    copyName(out->name, r.name);
    out->timeToLive = r.timeToLive;
    return 0;
}

// The peer's record must exist (it announced itself within the last 8 passes) and the crossbar
// must still hold its node as a core service's neighbour; the record's own copy of that value
// is refreshed only at announcements, so the crossbar is asked as well.
bool peerReady(ORVACoreDataGeneralService* gs, int32_t peerId) {
    if (gs == nullptr || peerId == INT_MAX) return false;
    PeerCoreServiceRecord r{};
    // The one id serves as node address and as node id of the key, so this finds peers whose two
    // values are equal.
    if (findPeerCoreService(gs, PeerKey{peerId, peerId}, &r) != 0) return false;
    if (r.neighbourValue != CDM_READY_PEER_NEIGHBOUR_TYPE) return false;
    ORVADataXBarContext* x = gs->hooks.dataXBar != nullptr ? gs->hooks.dataXBar(gs->coreService) : nullptr;
    return x != nullptr && getORVADataXBarNeighborType(x, peerId) == CDM_READY_PEER_NEIGHBOUR_TYPE;
}

int findPatient(ORVACoreDataGeneralService* gs, int32_t id, CoreServicePatientRecord* out) {
    if (gs == nullptr || out == nullptr || id == INT_MAX) return -1;
    // The id selects the lock as well as the entry, so the unlock below must be given the same id.
    if (cdgsLockPatientList(gs, id) != 0) return -1;
    const PatientInfoEntry* e = findObjectRecordById(gs, id);
    if (e != nullptr) {
        *out = CoreServicePatientRecord{};
        out->patientId = e->head.id;
        out->profileId = e->profileId;
        out->profileRef = e->profileRef;
        copyName(out->name, e->name);
        out->state = e->state;
        out->speed = e->speed;
    }
    // The entry belongs to the list and may be read only while the lock is held, so all copying is
    // done by now. The return line below merely compares the pointer with null.
    cdgsUnlockPatientList(gs, id);
    return e != nullptr ? 0 : -1;
}

void copySimulator(const SimulatorInfoEntry* e, CoreServiceSimulatorRecord* out) {
    *out = CoreServiceSimulatorRecord{};
    out->simulatorId = e->head.id;
    copyName(out->name, e->name);
    out->status = e->status;
    out->patientId = e->patientId;
    out->value = e->value;
}

int findSimulator(ORVACoreDataGeneralService* gs, int32_t id, CoreServiceSimulatorRecord* out) {
    if (gs == nullptr || out == nullptr || id == INT_MAX) return -1;
    if (cdgsLockSimulatorList(gs, id) != 0) return -1;
    const SimulatorInfoEntry* e = findObjectRecordById2(gs, id);
    if (e != nullptr) copySimulator(e, out);
    cdgsUnlockSimulatorList(gs, id);
    return e != nullptr ? 0 : -1;
}

int findSimulatorByName(ORVACoreDataGeneralService* gs, const char* name, CoreServiceSimulatorRecord* out) {
    if (gs == nullptr || out == nullptr || name == nullptr) return -1;
    // The local list: its lock is the one of our own ids.
    if (cdgsLockSimulatorList(gs, gs->nodeId) != 0) return -1;
    const SimulatorInfoEntry* e = findObjectRecordByName(gs, 0, name);
    if (e != nullptr) copySimulator(e, out);
    cdgsUnlockSimulatorList(gs, gs->nodeId);
    return e != nullptr ? 0 : -1;
}

int addComponentSimulator(ORVACoreDataGeneralService* gs, const ComponentGatewayRecord* record) {
    if (gs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePeerJoinSource);
        return -1;
    }
    // The chain record carries a pointer to the name, not the characters. This terminated copy
    // bounds a name that fills its whole field, and it has to stay in scope until
    // chainAddComponentSimulator returns.
    char name[sizeof record->name];
    std::memcpy(name, record->name, sizeof name);
    name[sizeof name - 1] = '\0';
    const ChainGatewayRecord chain{record->kind, record->protocolId, record->eventClass, record->flags, name};
    return chainAddComponentSimulator(gs, &chain);
}

}  // namespace

int cdmFillPeerNeighbours(CoreServiceNeighbours* n) {
    if (n == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePeerJoinSource);
        return -1;
    }
    n->findPeerCoreService = findPeer;
    n->peerCoreServiceReady = peerReady;
    n->findPatientRecord = findPatient;
    n->findSimulatorRecord = findSimulator;
    n->findSimulatorRecordByName = findSimulatorByName;
    n->hasPatients = [](ORVACoreDataGeneralService* gs) { return generalServiceHasPatients(gs) != 0; };
    n->addComponentSimulator = addComponentSimulator;
    return 0;
}

CoreServiceNeighbours cdmProgramNeighbours(bool* complete) {
    CoreServiceNeighbours n = coreDataManagerNeighbours();
    // The set is returned even when filling fails; `complete` is the only sign of that.
    const bool filled = cdmFillPeerNeighbours(&n) == 0;
    if (complete != nullptr) *complete = filled;
    return n;
}
