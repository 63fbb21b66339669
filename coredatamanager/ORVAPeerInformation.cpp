/*
 * Keeps what this core service knows of patients, profiles, simulators, services and scenarios,
 * its own in a local set of lists and those of other core services in a remote set, beside a
 * sorted table of the peers themselves. A peer announcement passes the identity check, renews the
 * peer's life in the table and then brings its endpoints, name and run number; an information list
 * replaces that peer's share of one remote list. Housekeeping passes count the lives down, drop
 * what a silent peer left and stop the mirrors of its patients. The peer table is guarded by
 * peersLock, the run numbers by a file-wide mutex, and each list has its own recursive mutex. The
 * lists and the table have to be initialised before the receive handlers run.
 */
#include "ORVAPeerInformation.h"

#include "CSLog.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreServiceProtocol.h"
#include "ORVADataXBar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPeerInformationSource = "ORVAPeerInformation";

// The run each peer's announcements showed last, per core service and peer node id, and the
// mirrors of a peer seen in a new run, stopped by the next housekeeping pass (a stop joins agent
// threads: never on the receive thread that read the announcement).
struct PeerRuns {
    // Keyed by ownerOf(nodeId), the upper half of the id. A value of 0, as operator[] creates it,
    // means that no run was seen yet, which is why a run number is never 0.
    std::map<int32_t, uint64_t> runs;
    // Filled by notePeerRun and emptied by stopMirrorsOfEndedRuns. The same patient id may stand
    // here twice when a peer restarts twice between two passes.
    std::vector<int32_t> endedMirrors;
};
// Held just for short look-ups and edits of g_peerRuns. It is released before a hook is called and
// is not held together with a service's peersLock, so no lock order between the two exists to be
// kept.
std::mutex g_peerRunsLock;
// The key is the service's address, so cdgsFreeInfoLists must erase the entry: a service created
// later at the same address would otherwise inherit the runs and the pending mirrors.
std::map<const ORVACoreDataGeneralService*, PeerRuns> g_peerRuns;

// The row position is the kind, because the lists and the conversion tables are indexed by it
// directly. The message code is the kind plus 2 (patients 0 and 2, scenarios 5 and 7), a rule that
// cdgsInfoKindOfCode reverses, so a new kind has to keep it. Kinds 1 and 2 share their entry and
// record types and differ in code and capacities.
const InfoListKindRow kKinds[CDGS_INFO_KINDS] = {
    {0, sizeof(PatientInfoEntry), sizeof(PatientInfoRecord), 2, 8, 64, 4},
    {1, sizeof(ProfileInfoEntry), sizeof(ProfileInfoRecord), 3, 16, 128, 4},
    {2, sizeof(ProfileInfoEntry), sizeof(ProfileInfoRecord), 4, 8, 64, 4},
    {3, sizeof(SimulatorInfoEntry), sizeof(SimulatorInfoRecord), 5, 8, 8, 12},
    {4, sizeof(ServiceInfoEntry), sizeof(ServiceInfoRecord), 6, 4, 32, 8},
    {5, sizeof(ScenarioInfoEntry), sizeof(ScenarioInfoRecord), 7, 16, 128, 16},
};

// Copies instead of casting the pointer, since a word inside a received message need not be
// aligned. The bytes are taken in the host's order.
int32_t load32le(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Ids with the same upper 16 bits belong to the same core service: 0x00120003 and 0x00120007 both
// give 0x00120000. The mask is applied unsigned so that an id with its top bit set goes through
// without signed arithmetic.
int32_t ownerOf(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u); }

// Compares rather than subtracts, because a difference such as INT32_MIN - 1 would overflow.
int threeWay(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by owner address, owner id and then object id, which keeps the entries of one owner next
// to each other; rangeKey relies on that. Just the head is read, so each entry type must begin
// with an InfoEntryHead, and entries with equal heads count as the same entry whatever their names
// are.
int compareEntries(const void* a, const void* b) {
    InfoEntryHead x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (int c = threeWay(x.ownerAddress, y.ownerAddress)) return c;
    if (int c = threeWay(x.ownerId, y.ownerId)) return c;
    return threeWay(x.id, y.id);
}

// Ignores the object id, so one pattern stands for all entries of an owner. It has to agree with
// the range that rangeKey gives for the same pattern.
int matchEntries(ORVAInformationList*, const void* pattern, const void* entry) {
    InfoEntryHead x, y;
    std::memcpy(&x, pattern, sizeof x);
    std::memcpy(&y, entry, sizeof y);
    return x.ownerAddress == y.ownerAddress && x.ownerId == y.ownerId ? 1 : 0;
}

// Turns an owner pattern into the bounds of its block in compareEntries order, from (address,
// owner, INT32_MIN) up to but excluding (address, owner + 1, INT32_MIN). For owner id 0x00120000
// the upper bound carries 0x00120001. The pattern is changed in place, so LOWER, UPPER and RESTORE
// belong in that order.
int rangeKey(ORVAInformationList*, void* pattern, int32_t stage) {
    auto* h = static_cast<InfoEntryHead*>(pattern);
    switch (stage) {
        case INFOLIST_RANGE_LOWER:
            h->id = INT32_MIN;
            return 0;
        case INFOLIST_RANGE_UPPER:
            // The largest owner id has no successor, and adding 1 would overflow. The owner id is
            // still unchanged on this way out, so a RESTORE after it would take away 1 too much.
            if (h->ownerId == INT32_MAX) return -1;
            h->ownerId += 1;
            h->id = INT32_MIN;
            return 0;
        case INFOLIST_RANGE_RESTORE:
            h->ownerId -= 1;
            h->id = INT32_MIN;
            return 0;
        default:
            return -1;
    }
}

// Cuts the name to room - 1 characters and fills the rest with zeros, so the result is terminated
// and carries no stale bytes into a record that is sent. A 40-character name copied into 32 bytes
// keeps 31 characters. The source may lack a terminator, as fromRoom bounds the read; room must be
// at least 1, because room - 1 would wrap at 0.
void copyName(char* to, size_t room, const char* from, size_t fromRoom) {
    const size_t n = strnlen(from, std::min(room - 1, fromRoom));
    std::memcpy(to, from, n);
    std::memset(to + n, 0, room - n);
}

// A record on the wire carries just the object id, so both owner words are rebuilt from its upper
// half: id 0x00120003 gives 0x00120000 for the address and for the owner id. The remaining word of
// the head is left as it was.
void keyFromId(InfoEntryHead* h, int32_t id) {
    h->ownerAddress = ownerOf(id);
    h->ownerId = ownerOf(id);
    h->id = id;
}

// ---- to-record / from-record per kind -----------------------------------------------------
int patientToRecord(ORVAInformationList*, void* record, const void* entry) {
    auto* r = static_cast<PatientInfoRecord*>(record);
    auto* e = static_cast<const PatientInfoEntry*>(entry);
    r->patientId = e->head.id;
    copyName(r->name, sizeof r->name, e->name, sizeof e->name);
    return 0;
}
// The record is copied into a local first, since it can lie unaligned in a message. There is no
// failure case: a name without a terminator is cut by copyName, and the result is 0.
int patientFromRecord(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<PatientInfoEntry*>(entry);
    PatientInfoRecord r;
    std::memcpy(&r, record, sizeof r);
    keyFromId(&e->head, r.patientId);
    copyName(e->name, sizeof e->name, r.name, sizeof r.name);
    return 0;
}
// Serves kinds 1 and 2, which have the same entry and record types.
int profileToRecord(ORVAInformationList*, void* record, const void* entry) {
    auto* r = static_cast<ProfileInfoRecord*>(record);
    auto* e = static_cast<const ProfileInfoEntry*>(entry);
    r->id = e->head.id;
    copyName(r->name, sizeof r->name, e->name, sizeof e->name);
    copyName(r->description, sizeof r->description, e->description, sizeof e->description);
    return 0;
}
int profileFromRecord(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<ProfileInfoEntry*>(entry);
    ProfileInfoRecord r;
    std::memcpy(&r, record, sizeof r);
    keyFromId(&e->head, r.id);
    copyName(e->name, sizeof e->name, r.name, sizeof r.name);
    copyName(e->description, sizeof e->description, r.description, sizeof r.description);
    return 0;
}
// Status and patient id travel with the simulator, so a change of either reaches peers just
// through a new announcement of the list.
int simulatorToRecord(ORVAInformationList*, void* record, const void* entry) {
    auto* r = static_cast<SimulatorInfoRecord*>(record);
    auto* e = static_cast<const SimulatorInfoEntry*>(entry);
    r->simulatorId = e->head.id;
    r->status = e->status;
    r->patientId = e->patientId;
    copyName(r->name, sizeof r->name, e->name, sizeof e->name);
    return 0;
}
int simulatorFromRecord(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<SimulatorInfoEntry*>(entry);
    SimulatorInfoRecord r;
    std::memcpy(&r, record, sizeof r);
    keyFromId(&e->head, r.simulatorId);
    e->status = r.status;
    e->patientId = r.patientId;
    copyName(e->name, sizeof e->name, r.name, sizeof r.name);
    return 0;
}
int serviceToRecord(ORVAInformationList*, void* record, const void* entry) {
    auto* r = static_cast<ServiceInfoRecord*>(record);
    auto* e = static_cast<const ServiceInfoEntry*>(entry);
    r->serviceId = e->head.id;
    // A fixed word of the record; serviceFromRecord does not read it.
    r->minusOne = -1;
    copyName(r->name, sizeof r->name, e->name, sizeof e->name);
    return 0;
}
// Writes only id and name: the owner words stay those of the pattern (the announcing peer).
int serviceFromRecord(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<ServiceInfoEntry*>(entry);
    ServiceInfoRecord r;
    std::memcpy(&r, record, sizeof r);
    e->head.id = r.serviceId;
    copyName(e->name, sizeof e->name, r.name, sizeof r.name);
    return 0;
}
// The three words pass through uninterpreted. Each must be stored under the same name here and in
// scenarioFromRecord, or the receiver swaps them.
int scenarioToRecord(ORVAInformationList*, void* record, const void* entry) {
    auto* r = static_cast<ScenarioInfoRecord*>(record);
    auto* e = static_cast<const ScenarioInfoEntry*>(entry);
    r->word2 = e->word2;
    r->scenarioRef = e->head.id;
    r->word1 = e->word1;
    r->word3 = e->word3;
    copyName(r->name, sizeof r->name, e->name, sizeof e->name);
    return 0;
}
int scenarioFromRecord(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<ScenarioInfoEntry*>(entry);
    ScenarioInfoRecord r;
    std::memcpy(&r, record, sizeof r);
    keyFromId(&e->head, r.scenarioRef);
    e->word1 = r.word1;
    e->word2 = r.word2;
    e->word3 = r.word3;
    copyName(e->name, sizeof e->name, r.name, sizeof r.name);
    return 0;
}

// Indexed by kind like kKinds and kFromRecord: the three tables must stay in the same order, since
// cdgsInitInfoListSet takes sizes and converters from the same index.
const InfoListExport kToRecord[CDGS_INFO_KINDS] = {patientToRecord,   profileToRecord, profileToRecord,
                                                   simulatorToRecord, serviceToRecord, scenarioToRecord};
const InfoListImport kFromRecord[CDGS_INFO_KINDS] = {patientFromRecord,   profileFromRecord, profileFromRecord,
                                                     simulatorFromRecord, serviceFromRecord, scenarioFromRecord};

// Guards the indexing of kKinds and of the list arrays, so a kind that comes from outside must
// pass here first.
bool validKind(int32_t kind) { return kind >= 0 && kind < CDGS_INFO_KINDS; }

// Compares the owner halves alone: with node id 0x00120000, each id from 0x00120000 to 0x0012FFFF
// counts as ours and leads to the local lists.
bool ours(ORVACoreDataGeneralService* gs, int32_t id) { return ownerOf(id) == ownerOf(gs->nodeId); }

PeerKey keyOf(const PeerCoreServiceRecord& r) { return PeerKey{r.nodeAddress, r.nodeId}; }
// The sort order of the peer table. Changing it means changing peerPosition's search with it, as
// the two must agree.
bool lessKey(const PeerKey& a, const PeerKey& b) {
    return a.nodeAddress != b.nodeAddress ? a.nodeAddress < b.nodeAddress : a.nodeId < b.nodeId;
}
bool sameKey(const PeerKey& a, const PeerKey& b) { return a.nodeAddress == b.nodeAddress && a.nodeId == b.nodeId; }

// The position of the key (peersLock held), or the insertion point with *found false.
size_t peerPosition(ORVACoreDataGeneralService* gs, PeerKey key, bool* found) {
    // The binary search is right just as long as the table stays sorted by lessKey. That holds
    // because cdgsTouchPeer inserts at the position returned here and removals keep the order of
    // the rest.
    auto it = std::lower_bound(gs->peers.begin(), gs->peers.end(), key,
                               [](const PeerCoreServiceRecord& r, const PeerKey& k) { return lessKey(keyOf(r), k); });
    *found = it != gs->peers.end() && sameKey(keyOf(*it), key);
    // The index is good until peersLock is released; after that an insertion or a removal can
    // shift the records.
    return static_cast<size_t>(it - gs->peers.begin());
}

// A missing hook or a missing data bar is no error: the peer is then recorded with
// ORVA_NULL_NODE_TYPE.
int32_t neighbourValueOf(ORVACoreDataGeneralService* gs, int32_t nodeAddress) {
    ORVADataXBarContext* x = gs->hooks.dataXBar != nullptr ? gs->hooks.dataXBar(gs->coreService) : nullptr;
    if (x == nullptr) return ORVA_NULL_NODE_TYPE;
    return getORVADataXBarNeighborType(x, nodeAddress);
}

// An announcement that claims our own node address or node id. Both equal: our own copy coming
// back over the group, ignored. One equal: another host using our id, dropped (logged once).
bool claimsOurIdentity(ORVACoreDataGeneralService* gs, int32_t nodeAddress, int32_t nodeId, bool* ownCopy) {
    *ownCopy = nodeAddress == gs->nodeAddress && nodeId == gs->nodeId;
    // True means "stop here" in both cases. The callers read ownCopy to answer 0 for an echo of
    // our own message and -1 for a foreign claim.
    if (*ownCopy) return true;
    if (nodeId != gs->nodeId && nodeAddress != gs->nodeAddress) return false;
    // fetch_add gives the value before the addition, so the WARNING appears when the counter was
    // still 0, and later claims go to the trace. cdgsTouchPeer counts its refusals of new peers on
    // the same counter.
    if (gs->refusedAnnouncements.fetch_add(1) == 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPeerInformationSource)
            << "Announcement dropped: node address " << com_kelmo::csHexId(nodeAddress) << " and node id " << com_kelmo::csHexId(nodeId)
            << " claim this core service's identity";
    } else {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kPeerInformationSource) << "Announcement claiming our identity dropped";
    }
    return true;
}

}  // namespace

// The pointer leads into a constant table, so it needs no lock and is never freed. Null stands for
// a kind outside the table.
const InfoListKindRow* cdgsInfoKindRow(int32_t kind) { return validKind(kind) ? &kKinds[kind] : nullptr; }

// Codes 2 to 7 give kinds 0 to 5; other codes give -1, which a caller has to check before it
// indexes with the result.
int32_t cdgsInfoKindOfCode(int32_t code) { return code >= 2 && code <= 7 ? code - 2 : -1; }

// ---- list sets ----------------------------------------------------------------------------

int cdgsInitInfoListSet(InformationListSet* set, bool remote) {
    if (set == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    // The loop goes on after a failure on purpose: each pass also clears its list and mutex, and
    // cdgsFreeInfoListSet looks at all of them afterwards. Leaving early would have it read fields
    // that were never set.
    int result = 0;
    for (int32_t k = 0; k < CDGS_INFO_KINDS; ++k) {
        const InfoListKindRow& row = kKinds[k];
        InformationListSettings s{};
        s.capacity = remote ? row.remoteCapacity : row.localCapacity;
        s.entrySize = row.entrySize;
        s.copySize = row.recordSize;
        s.timeToLive = CDGS_INFO_TIME_TO_LIVE;
        s.exportEntry = kToRecord[k];
        s.importEntry = kFromRecord[k];
        s.rangeKey = rangeKey;
        s.match = matchEntries;
        s.compare = compareEntries;
        // Cleared before anything can fail, because a null `add` and a null mutex are how
        // cdgsFreeInfoListSet tells what was never made.
        set->list[k] = ORVAInformationList{};
        set->mutex[k] = nullptr;
        int r = initORVAInformationList(&set->list[k], &s);
        // Runs just when the list was made, and folds whatever error the mutex gives into -1. The
        // mutex is attached in the next step, so a list that came through all three steps has its
        // lock from the start.
        if (r == 0) r = initORVARecursiveMutex(&set->mutex[k]) == 0 ? 0 : -1;
        if (r == 0) r = infoListSetMutex(&set->list[k], &set->mutex[k]);
        result |= r;
    }
    if (result != 0) cdgsFreeInfoListSet(set);
    return result;
}

int cdgsFreeInfoListSet(InformationListSet* set) {
    if (set == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    int result = 0;
    for (int32_t k = 0; k < CDGS_INFO_KINDS; ++k) {
        // Copes with a set that was built in part. The list goes before its mutex, since it was
        // given that mutex to lock with, and the pointer is cleared afterwards so that a second
        // call does not destroy it again.
        if (set->list[k].add != nullptr) result |= freeORVAInformationList(&set->list[k]);
        if (set->mutex[k] != nullptr) {
            destroyORVARecursiveMutex(&set->mutex[k]);
            set->mutex[k] = nullptr;
        }
    }
    return result;
}

// Makes both sets or neither. The peer table is separate and has its own cdgsInitPeerTable.
int cdgsInitInfoLists(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    if (cdgsInitInfoListSet(&gs->localInfo, false) != 0) return -1;
    if (cdgsInitInfoListSet(&gs->remoteInfo, true) != 0) {
        cdgsFreeInfoListSet(&gs->localInfo);
        return -1;
    }
    return 0;
}

int cdgsFreeInfoLists(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_peerRunsLock);
        g_peerRuns.erase(gs);
    }
    // The single | makes sure that both sets are freed; || would skip the remote set when the
    // local one reports an error.
    return cdgsFreeInfoListSet(&gs->localInfo) | cdgsFreeInfoListSet(&gs->remoteInfo);
}

// Null for a null service as well as for an unknown kind, so callers need a single test,
// CDGS_LIST_OR_FAIL.
ORVAInformationList* cdgsLocalList(ORVACoreDataGeneralService* gs, int32_t kind) {
    return gs != nullptr && validKind(kind) ? &gs->localInfo.list[kind] : nullptr;
}
ORVAInformationList* cdgsRemoteList(ORVACoreDataGeneralService* gs, int32_t kind) {
    return gs != nullptr && validKind(kind) ? &gs->remoteInfo.list[kind] : nullptr;
}
// The id alone decides between the local and the remote set. It need not exist in the chosen list.
ORVAInformationList* cdgsListForId(ORVACoreDataGeneralService* gs, int32_t kind, int32_t id) {
    if (gs == nullptr) return nullptr;
    return ours(gs, id) ? cdgsLocalList(gs, kind) : cdgsRemoteList(gs, kind);
}

// Returns -1 from the function that uses it, so it fits functions with an int result and has to
// stand before anything that would need undoing.
#define CDGS_LIST_OR_FAIL(list)        \
    if ((list) == nullptr) {           \
        CS_ARGCHECK_TRACE(kPeerInformationSource);    \
        return -1;                     \
    }

// Changes just the local list and sends nothing: peers see the new entry after the next
// announcement of that kind. The entry must be of the type that the kind's row in kKinds names,
// beginning with its head.
int cdgsAddInfo(ORVACoreDataGeneralService* gs, int32_t kind, const void* entry) {
    ORVAInformationList* l = cdgsLocalList(gs, kind);
    CDGS_LIST_OR_FAIL(l);
    return infoListAdd(l, entry);
}
int cdgsUpdateInfo(ORVACoreDataGeneralService* gs, int32_t kind, const void* entry) {
    ORVAInformationList* l = cdgsLocalList(gs, kind);
    CDGS_LIST_OR_FAIL(l);
    return infoListUpdate(l, entry);
}
int cdgsRemoveInfo(ORVACoreDataGeneralService* gs, int32_t kind, const void* entry) {
    ORVAInformationList* l = cdgsLocalList(gs, kind);
    CDGS_LIST_OR_FAIL(l);
    return infoListRemove(l, entry);
}
// The id chooses which of the two lists is locked. The unlock must be given the same kind and an
// id of the same owner side, or it reaches for the other list's mutex.
int cdgsLockInfoList(ORVACoreDataGeneralService* gs, int32_t kind, int32_t id) {
    ORVAInformationList* l = cdgsListForId(gs, kind, id);
    CDGS_LIST_OR_FAIL(l);
    return infoListLock(l);
}
int cdgsUnlockInfoList(ORVACoreDataGeneralService* gs, int32_t kind, int32_t id) {
    ORVAInformationList* l = cdgsListForId(gs, kind, id);
    CDGS_LIST_OR_FAIL(l);
    return infoListUnlock(l);
}

// Packs the whole list into the buffer, one record per copySize bytes, and gives the number of
// records. *room holds the bytes available on entry and the bytes used on return: 3 entries with a
// copySize of 36 need 108. The caller holds the list's lock, since the count and the entries are
// read in separate calls.
int32_t cdgsExportInfoList(ORVAInformationList* list, uint8_t* buffer, int32_t* room) {
    if (list == nullptr || buffer == nullptr || room == nullptr || list->exportEntry == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    const int32_t count = infoListCount(list);
    // Computed in 64 bits so that the product cannot wrap. The test that follows comes before the
    // first write, so a buffer that is too small stays untouched, and so does *room.
    const int64_t needed = static_cast<int64_t>(count) * list->copySize;
    if (*room < needed) return -1;
    for (int32_t i = 0; i < count; ++i) {
        const void* entry = infoListGetAt(list, i);
        if (entry == nullptr || list->exportEntry(list, buffer + static_cast<int64_t>(i) * list->copySize, entry) != 0)
            return -1;
    }
    *room = static_cast<int32_t>(needed);
    return count;
}

// Converts each entry with the caller's function and inserts the result into the target array,
// giving the number of entries. It takes no lock of its own, so a caller holds the list's lock to
// keep count and entries in step. After a failure half way, the elements already inserted stay in
// the target.
int cdgsExportToArray(ORVAInformationList* list, ORVAArray* target, const InfoExportDescriptor* d) {
    if (list == nullptr || target == nullptr || d == nullptr || d->convert == nullptr || target->insert == nullptr ||
        target->getCount == nullptr || d->entrySize != list->entrySize || target->elementSize < d->elementSize) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    const int32_t count = infoListCount(list);
    std::vector<uint8_t> element(static_cast<size_t>(target->elementSize));
    for (int32_t i = 0; i < count; ++i) {
        // The one buffer serves all entries; without the clearing, bytes that convert leaves unset
        // would carry over from the entry before.
        std::fill(element.begin(), element.end(), 0);
        const void* entry = infoListGetAt(list, i);
        if (entry == nullptr || d->convert(list, element.data(), entry, target, -1) != 0) return -1;
        if (target->insert(target, -1, element.data()) != 0) return -1;
    }
    return count;
}

// ---- kind-specific members ----------------------------------------------------------------

int cdgsLockPatientList(ORVACoreDataGeneralService* gs, int32_t id) { return cdgsLockInfoList(gs, 0, id); }
// The literal kinds in these wrappers are rows of kKinds: 0 for patients, 3 for simulators, 4 for
// services. The id passed to lock and unlock selects the local or the remote list, as in
// cdgsLockInfoList.
int cdgsUnlockPatientList(ORVACoreDataGeneralService* gs, int32_t id) { return cdgsUnlockInfoList(gs, 0, id); }
int cdgsAddPatient(ORVACoreDataGeneralService* gs, const PatientInfoEntry* e) { return cdgsAddInfo(gs, 0, e); }
int cdgsRemovePatient(ORVACoreDataGeneralService* gs, const PatientInfoEntry* e) { return cdgsRemoveInfo(gs, 0, e); }
int cdgsLockSimulatorList(ORVACoreDataGeneralService* gs, int32_t id) { return cdgsLockInfoList(gs, 3, id); }
int cdgsUnlockSimulatorList(ORVACoreDataGeneralService* gs, int32_t id) { return cdgsUnlockInfoList(gs, 3, id); }
int cdgsAddSimulator(ORVACoreDataGeneralService* gs, const SimulatorInfoEntry* e) { return cdgsAddInfo(gs, 3, e); }
int cdgsUpdateSimulator(ORVACoreDataGeneralService* gs, const SimulatorInfoEntry* e) {
    return cdgsUpdateInfo(gs, 3, e);
}
int cdgsRemoveSimulator(ORVACoreDataGeneralService* gs, const SimulatorInfoEntry* e) {
    return cdgsRemoveInfo(gs, 3, e);
}
int cdgsAddServiceInfo(ORVACoreDataGeneralService* gs, const ServiceInfoEntry* e) { return cdgsAddInfo(gs, 4, e); }
int cdgsRemoveServiceInfo(ORVACoreDataGeneralService* gs, const ServiceInfoEntry* e) {
    return cdgsRemoveInfo(gs, 4, e);
}
int cdgsGetLocalPatientList(ORVACoreDataGeneralService* gs, ORVAArray* t, const InfoExportDescriptor* d) {
    return cdgsExportToArray(cdgsLocalList(gs, 0), t, d);
}
int cdgsGetRemotePatientList(ORVACoreDataGeneralService* gs, ORVAArray* t, const InfoExportDescriptor* d) {
    return cdgsExportToArray(cdgsRemoteList(gs, 0), t, d);
}
int cdgsGetLocalSimulatorList(ORVACoreDataGeneralService* gs, ORVAArray* t, const InfoExportDescriptor* d) {
    return cdgsExportToArray(cdgsLocalList(gs, 3), t, d);
}

// Converts one element of cdgsReplaceScenarioList's array into a list entry, with the owner words
// derived from the scenario reference.
int scenarioInfoFromSceElement(ORVAInformationList*, void* entry, const void* element) {
    if (entry == nullptr || element == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    // Mirrors the layout of the source elements: 4 + 3 * 4 + 128 = 144 bytes without padding.
    // cdgsReplaceScenarioList tests for that size, so the two numbers have to change together.
    struct Element {
        int32_t ref;
        int32_t word[3];
        char name[128];
    } el;
    std::memcpy(&el, element, sizeof el);
    auto* e = static_cast<ScenarioInfoEntry*>(entry);
    keyFromId(&e->head, el.ref);
    e->word1 = el.word[0];
    e->word2 = el.word[1];
    e->word3 = el.word[2];
    copyName(e->name, sizeof e->name, el.name, sizeof el.name);
    return 0;
}

// Swaps the complete local scenario list for the given elements; what is not among them is gone.
// Peers are not told here, that takes cdgsAnnounceScenarios.
int cdgsReplaceScenarioList(ORVACoreDataGeneralService* gs, ORVAArray* elements) {
    // An element smaller than 144 bytes would make the conversion read past its end. Larger ones
    // are accepted: elementSize is passed on as the step, and the bytes beyond 144 are ignored.
    if (gs == nullptr || elements == nullptr || elements->getCount == nullptr || elements->getData == nullptr ||
        elements->elementSize < 144) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    return infoListReplaceAllWith(cdgsLocalList(gs, 5), elements->getCount(elements), elements->getData(elements),
                                  elements->elementSize, scenarioInfoFromSceElement);
}

// ---- look-ups -----------------------------------------------------------------------------

PatientInfoEntry* findObjectRecordById(ORVACoreDataGeneralService* gs, int32_t patientId) {
    if (gs == nullptr) return nullptr;
    PatientInfoEntry key{};
    // Our own entries are looked up under our real node address and node id, remote ones under the
    // owner words that keyFromId gave them when they were imported. The key has to be built the
    // same way as the entry's head, or the search misses it.
    if (ours(gs, patientId)) {
        key.head = InfoEntryHead{0, gs->nodeAddress, gs->nodeId, patientId};
    } else {
        keyFromId(&key.head, patientId);
    }
    // The result belongs to the list, so the caller holds the lock of cdgsLockPatientList for the
    // same id while it uses the pointer. Null means that the patient is not listed.
    return static_cast<PatientInfoEntry*>(infoListGetByKey(cdgsListForId(gs, 0, patientId), &key));
}

// The simulator counterpart of findObjectRecordById, with the same two ways of building the key
// and the same need to hold the list's lock.
SimulatorInfoEntry* findObjectRecordById2(ORVACoreDataGeneralService* gs, int32_t simulatorId) {
    if (gs == nullptr) return nullptr;
    SimulatorInfoEntry key{};
    if (ours(gs, simulatorId)) {
        key.head = InfoEntryHead{0, gs->nodeAddress, gs->nodeId, simulatorId};
    } else {
        keyFromId(&key.head, simulatorId);
    }
    return static_cast<SimulatorInfoEntry*>(infoListGetByKey(cdgsListForId(gs, 3, simulatorId), &key));
}

// Searches the local simulators alone and ignores its second argument. When two share a name, the
// first in list order is returned.
SimulatorInfoEntry* findObjectRecordByName(ORVACoreDataGeneralService* gs, int32_t, const char* name) {
    if (gs == nullptr || name == nullptr) return nullptr;
    ORVAInformationList* l = cdgsLocalList(gs, 3);
    const int32_t n = infoListCount(l);
    for (int32_t i = 0; i < n; ++i) {
        auto* e = static_cast<SimulatorInfoEntry*>(infoListGetAt(l, i));
        // The length test completes the match: strncmp stops at the end of the array, so a stored
        // name that fills it without a terminator would otherwise match a longer name with the
        // same beginning.
        if (e != nullptr && strncmp(e->name, name, sizeof e->name) == 0 && strlen(name) < sizeof e->name) return e;
    }
    return nullptr;
}

// Remote patients do not count, and a null service answers 0.
int generalServiceHasPatients(ORVACoreDataGeneralService* gs) {
    return gs != nullptr && infoListCount(cdgsLocalList(gs, 0)) > 0 ? 1 : 0;
}

// ---- peer-side members --------------------------------------------------------------------

int cdgsDropPeerInfoKind(ORVACoreDataGeneralService* gs, int32_t kind, int32_t nodeAddress, int32_t nodeId) {
    ORVAInformationList* l = cdgsRemoteList(gs, kind);
    CDGS_LIST_OR_FAIL(l);
    // The pattern has the size of a whole entry, zero except for its head, and is writable because
    // rangeKey changes it in place. The object id of 0 has no effect: matchEntries ignores it and
    // rangeKey overwrites it.
    std::vector<uint8_t> pattern(static_cast<size_t>(l->entrySize), 0);
    const InfoEntryHead h{0, nodeAddress, nodeId, 0};
    std::memcpy(pattern.data(), &h, sizeof h);
    return infoListRemoveMatching(l, pattern.data());
}

// Replaces what one peer owns in one remote list and leaves the entries of other peers alone. A
// count of 0, for which records may be null, empties the peer's share. The node words also go into
// the pattern, from which imported service entries keep their owner.
int cdgsReplacePeerInfoKind(ORVACoreDataGeneralService* gs, int32_t kind, int32_t nodeAddress, int32_t nodeId,
                            int32_t count, const void* records) {
    ORVAInformationList* l = cdgsRemoteList(gs, kind);
    CDGS_LIST_OR_FAIL(l);
    // Checked before the list is touched, so a refused call leaves the peer's former entries in
    // place.
    if (nodeAddress < 0 || nodeId < 0 || count < 0 || (count > 0 && records == nullptr)) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    std::vector<uint8_t> pattern(static_cast<size_t>(l->entrySize), 0);
    const InfoEntryHead h{0, nodeAddress, nodeId, 0};
    std::memcpy(pattern.data(), &h, sizeof h);
    return infoListReplaceMatching(l, pattern.data(), count, records);
}

// Goes through all kinds even when one fails, so an error in one list does not keep the peer's
// entries alive in the others.
int cdgsDropPeerInfo(ORVACoreDataGeneralService* gs, int32_t nodeAddress, int32_t nodeId) {
    int result = 0;
    for (int32_t k = 0; k < CDGS_INFO_KINDS; ++k) result |= cdgsDropPeerInfoKind(gs, k, nodeAddress, nodeId);
    return result;
}

int cdgsAgeRemoteInfo(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    // The loop's bound is the scenario kind itself, the last one, so kinds 0 to 4 are aged. A kind
    // added behind the scenarios would be left out here.
    int result = 0;
    // The remote scenario list is not aged: its entries go with their owner's announcements.
    for (int32_t k = 0; k < CDGS_INFO_SCENARIOS; ++k) result |= infoListAge(cdgsRemoteList(gs, k));
    return result;
}

// Computed on the first call and kept for the life of the process, so repeated announcements show
// the same number while a restarted process shows another. The static's initialisation is
// thread-safe.
uint64_t cdgsRunNumber() {
    static const uint64_t run = [] {
        const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        // The process id goes into bits 40 and up, which keeps two processes apart that read the
        // same clock value. A result of 0 is turned into 1, because 0 stands for "no run number"
        // in cdgsRunNumberOf and notePeerRun.
        const uint64_t mixed = now ^ (static_cast<uint64_t>(::getpid()) << 40);
        return mixed != 0 ? mixed : 1;
    }();
    return run;
}

// Looks for the run trailer at the very end of the tail, behind the name. A tail that is too short
// or lacks the mark gives 0, so an announcement without a trailer is still accepted, just without
// a run.
uint64_t cdgsRunNumberOf(const uint8_t* tail, int32_t bytes) {
    if (tail == nullptr || bytes < CDGS_RUN_TRAILER_SIZE) return 0;
    int32_t words[4];
    std::memcpy(words, tail + (bytes - CDGS_RUN_TRAILER_SIZE), sizeof words);
    // The trailer is four words: 0, the mark, then the low and the high half of the number. The
    // leading zero word also ends a name that stands directly before it.
    if (words[0] != 0 || words[1] != CDGS_RUN_MARK) return 0;
    // Each half is made unsigned before it is widened; a low word with its top bit set would
    // otherwise fill the upper 32 bits with ones. Low 0x89ABCDEF and high 0x01234567 give
    // 0x0123456789ABCDEF.
    return static_cast<uint64_t>(static_cast<uint32_t>(words[2])) |
           (static_cast<uint64_t>(static_cast<uint32_t>(words[3])) << 32);
}

namespace {

// A peer's announcement showed run `run`: when an earlier one showed another, the peer was
// started again and our mirrors of its patients belong to the run that ended.
void notePeerRun(ORVACoreDataGeneralService* gs, int32_t nodeId, uint64_t run) {
    if (run == 0) return;
    const int32_t owner = ownerOf(nodeId);
    std::vector<int32_t> mirrors;
    {
        std::lock_guard<std::mutex> g(g_peerRunsLock);
        // For a peer seen for the first time this creates a 0. With runs 5, 5 and 7 in turn, the
        // first announcement finds 0 and returns, the second finds 5 and returns, and the third
        // finds 5 against 7 and goes on to collect mirrors.
        uint64_t& known = g_peerRuns[gs].runs[owner];
        const uint64_t before = known;
        // Stored before the mirrors are collected, so the next announcement of the same run ends
        // at the comparison and does not collect them again.
        known = run;
        if (before == 0 || before == run) return;
    }
    // Called without g_peerRunsLock held, since the hook leads out of this code. A peer with our
    // own owner half is left out, because the ids found for it would be our own patients.
    if (gs->hooks.patientIds != nullptr && owner != ownerOf(gs->nodeId)) {
        std::vector<int32_t> ids(256);  // a core service holds at most 256 patients
        const int32_t n = gs->hooks.patientIds(gs->coreService, ids.data(), static_cast<int32_t>(ids.size()));
        // A negative result, a failed call, becomes an empty list, and a number above 256 is cut
        // to what the buffer holds.
        ids.resize(static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(ids.size()))));
        for (const int32_t id : ids)
            if (ownerOf(id) == owner) mirrors.push_back(id);
    }
    CSLOG(com_kelmo::CSLOG_INFO, kPeerInformationSource)
        << "Peer core service " << com_kelmo::csCoreServiceName(nodeId) << " runs anew (it was started again); "
        << mirrors.size() << " mirrored patient(s) of its ended run to stop";
    std::lock_guard<std::mutex> g(g_peerRunsLock);
    std::vector<int32_t>& ended = g_peerRuns[gs].endedMirrors;
    // Appended rather than assigned: mirrors from other peers, or from an earlier restart, may
    // still wait for the next pass.
    ended.insert(ended.end(), mirrors.begin(), mirrors.end());
}

}  // namespace

// ---- receive handlers ---------------------------------------------------------------------

int cdgsOnPeerInfoList(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (row == nullptr || gs == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    const int32_t kind = cdgsInfoKindOfCode(row->code);
    if (kind < 0 || message->data == nullptr) return -1;
    // Codes 3, 4 and 6 arrive undecoded, their headers still in front: they carry records whose
    // words nobody converted, so their contents are taken from nothing. Only the decoded codes
    // (2, 5, 7) change the remote lists.
    if (row->decoder == csProtoDecodeNothing) {
        message->length = 0;
        return 0;
    }
    // The three header words are read next, so the message must be long enough to contain them.
    if (message->length < CSPROTO_HEAD_SIZE) return -1;
    const int32_t nodeAddress = load32le(message->data);
    const int32_t nodeId = load32le(message->data + 4);
    const int32_t count = load32le(message->data + 8);
    bool ownCopy = false;
    if (claimsOurIdentity(gs, nodeAddress, nodeId, &ownCopy)) {
        message->length = 0;
        return ownCopy ? 0 : -1;
    }
    const InfoListKindRow* kr = cdgsInfoKindRow(kind);
    // The length must match exactly, in 64 bits so that a huge count cannot wrap: 3 records of 36
    // bytes need 108 bytes behind the header, and 107 or 109 are refused. The import can then walk
    // count records without further checks.
    if (count < 0 || static_cast<int64_t>(count) * kr->recordSize + CSPROTO_HEAD_SIZE != message->length) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kPeerInformationSource) << "Information list of code " << row->code << " refused";
        message->length = 0;
        return -1;
    }
    // The message holds the peer's complete list, so entries it no longer names disappear and a
    // count of 0 clears them all. The peer need not be in the peer table for this.
    const int r = cdgsReplacePeerInfoKind(gs, kind, nodeAddress, nodeId, count, message->data + CSPROTO_HEAD_SIZE);
    message->length = 0;
    return r;
}

// Works in a fixed order: enter or renew the peer, store its endpoints, then take the run number
// and the name from what is left. The result is the number of bytes behind the endpoints, or -1;
// our own announcement coming back gives 0.
int cdgsOnPeerAnnouncement(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (row == nullptr || gs == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    const int32_t bytes = message->length;
    if (bytes < CSPROTO_HEAD_SIZE) return -1;
    const PeerKey key{load32le(message->data), load32le(message->data + 4)};
    const int32_t count = load32le(message->data + 8);
    bool ownCopy = false;
    if (claimsOurIdentity(gs, key.nodeAddress, key.nodeId, &ownCopy)) {
        message->length = 0;
        return ownCopy ? 0 : -1;
    }
    if (key.nodeAddress < 0 || key.nodeId < 0) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kPeerInformationSource) << "Peer announcement with a negative node word refused";
        message->length = 0;
        return -1;
    }
    // Must come before the endpoints, because cdgsUpdatePeerEndpoints refuses a peer that is not
    // in the table. It also means that an announcement whose endpoint count is 0 still renews the
    // peer's life although the result is -1.
    if (cdgsTouchPeer(gs, key) < 0) {
        message->length = 0;
        return -1;
    }
    const int32_t left =
        cdgsUpdatePeerEndpoints(gs, key, count, message->data + CSPROTO_HEAD_SIZE, bytes - CSPROTO_HEAD_SIZE);
    if (left > 0) {
        // The unread bytes are the last `left` of the message: with 200 bytes and 60 left, the
        // name starts at offset 140.
        const uint8_t* name = message->data + (bytes - left);
        // Done before peersLock is taken, as it calls a hook and uses the other mutex.
        notePeerRun(gs, key.nodeId, cdgsRunNumberOf(name, left));
        std::lock_guard<std::mutex> g(gs->peersLock);
        bool found = false;
        // Searched anew, since the lock was free in between and an aging pass may have removed or
        // shifted the record.
        const size_t at = peerPosition(gs, key, &found);
        if (found) {
            char* to = gs->peers[at].name;
            // The name ends at its terminator, at the end of the message or at CDGS_NAME_SIZE - 1
            // characters, whichever comes first. The rest of the field is zeroed, so nothing of a
            // longer former name remains.
            const size_t n = strnlen(reinterpret_cast<const char*>(name),
                                     std::min<size_t>(static_cast<size_t>(left), CDGS_NAME_SIZE - 1));
            std::memcpy(to, name, n);
            std::memset(to + n, 0, CDGS_NAME_SIZE - n);
        }
    }
    message->length = 0;
    return left;
}

// ---- peer table ---------------------------------------------------------------------------

int cdgsInitPeerTable(ORVACoreDataGeneralService* gs, int32_t capacity) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    std::lock_guard<std::mutex> g(gs->peersLock);
    // Merely the space reserved at the start, 8 for a capacity of 0 or less. The upper limit on
    // peers is CDGS_MAX_PEERS in cdgsTouchPeer.
    gs->peerCapacity = capacity > 0 ? capacity : 8;
    gs->peers.clear();
    gs->peers.reserve(static_cast<size_t>(gs->peerCapacity));
    return 0;
}

// Empties the table alone. The remote lists and the run numbers go with cdgsFreeInfoLists.
int cdgsFreePeerTable(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    std::lock_guard<std::mutex> g(gs->peersLock);
    gs->peers.clear();
    gs->peers.shrink_to_fit();
    return 0;
}

// Gives 1 for a new peer, 0 for a known one whose life was renewed, and -1 for a null service or a
// full table. A full table still renews the peers it has, since the limit is tested after the
// search.
int cdgsTouchPeer(ORVACoreDataGeneralService* gs, PeerKey key) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    // Asked before the lock is taken, so the data bar is not called while the peer table is held.
    const int32_t neighbour = neighbourValueOf(gs, key.nodeAddress);
    std::lock_guard<std::mutex> g(gs->peersLock);
    bool found = false;
    const size_t at = peerPosition(gs, key, &found);
    if (found) {
        gs->peers[at].timeToLive = CDGS_PEER_TIME_TO_LIVE;
        gs->peers[at].neighbourValue = neighbour;
        return 0;
    }
    // The group is open to anyone: a flood of made-up peers must not grow the table without end.
    if (static_cast<int32_t>(gs->peers.size()) >= CDGS_MAX_PEERS) {
        if (gs->refusedAnnouncements.fetch_add(1) == 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kPeerInformationSource)
                << "Peer table full (" << CDGS_MAX_PEERS << " peers): announcement of node " << com_kelmo::csHexId(key.nodeId) << " dropped";
        }
        return -1;
    }
    PeerCoreServiceRecord r{};
    r.nodeAddress = key.nodeAddress;
    r.nodeId = key.nodeId;
    r.neighbourValue = neighbour;
    r.timeToLive = CDGS_PEER_TIME_TO_LIVE;
    r.reserved[0] = 8;
    // Inserting at the found position keeps the table sorted for peerPosition. It moves the
    // records behind it, so positions and references taken earlier no longer hold.
    gs->peers.insert(gs->peers.begin() + static_cast<std::ptrdiff_t>(at), r);
    return 1;
}

// Stores endpoint records until count is reached or one does not fit, and gives the number of
// bytes not consumed, where the caller finds the name. A count of 0 or less, or an unknown peer,
// gives -1 and leaves the stored endpoints as they were.
int32_t cdgsUpdatePeerEndpoints(ORVACoreDataGeneralService* gs, PeerKey key, int32_t count, const uint8_t* records,
                                int32_t bytes) {
    if (gs == nullptr || (records == nullptr && bytes > 0)) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    if (count <= 0) return -1;
    std::lock_guard<std::mutex> g(gs->peersLock);
    bool found = false;
    const size_t at = peerPosition(gs, key, &found);
    if (!found) return -1;
    PeerCoreServiceRecord& peer = gs->peers[at];
    // Each announcement replaces the former endpoints, so the kinds of all slots are reset first;
    // the other bytes of a slot stay until a record overwrites them.
    for (PeerEndpointRecord& slot : peer.endpoints) slot.kind = 0;
    int32_t left = bytes;
    const uint8_t* p = records;
    for (int32_t i = 0; i < count; ++i) {
        // Kind and length take 8 bytes, so fewer cannot begin a record. Stopping here is no error:
        // the records stored so far stay, and the remainder is returned.
        if (left < 8) break;
        const int32_t kind = load32le(p);
        const int32_t length = load32le(p + 4);
        if (length <= 0 || length > left) break;
        // The kind is the index into the slots and the length is the size of the copy below, so
        // both must be checked before it. When a kind comes twice, the later record wins.
        if (kind < 0 || kind >= CDGS_PEER_ENDPOINT_SLOTS || length != CDGS_ENDPOINT_RECORD_SIZE) break;
        std::memcpy(&peer.endpoints[kind], p, CDGS_ENDPOINT_RECORD_SIZE);
        p += length;
        left -= length;
    }
    return left;
}

// Takes the peer out of the table alone; its entries in the remote lists go through
// cdgsDropPeerInfo. Gives -1 when the peer is unknown.
int cdgsRemovePeer(ORVACoreDataGeneralService* gs, PeerKey key) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    std::lock_guard<std::mutex> g(gs->peersLock);
    bool found = false;
    const size_t at = peerPosition(gs, key, &found);
    if (!found) return -1;
    gs->peers.erase(gs->peers.begin() + static_cast<std::ptrdiff_t>(at));
    return 0;
}

namespace {

// The mirrors of a forgotten peer's patients go with it, on this pass: their values would no
// longer move, and our applications hear the patients' stop (the connection to a peer that died
// may take far longer to be seen closed).
void stopMirrorsOf(ORVACoreDataGeneralService* gs, int32_t nodeId) {
    // The comparison of owner halves protects our own patients: for a node id with our upper half,
    // the loop below would stop them as if they were mirrors.
    if (gs->hooks.patientIds == nullptr || gs->hooks.stopPatient == nullptr || ownerOf(nodeId) == ownerOf(gs->nodeId))
        return;
    std::vector<int32_t> ids(256);  // a core service holds at most 256 patients
    const int32_t n = gs->hooks.patientIds(gs->coreService, ids.data(), static_cast<int32_t>(ids.size()));
    // The ids are a snapshot, so stopping patients during the loop does not disturb it. The clamp
    // turns a failed call into an empty list.
    ids.resize(static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(ids.size()))));
    CSRequestHeader header{};
    resetXServiceAddress(&header.address);
    for (const int32_t id : ids) {
        if (ownerOf(id) != ownerOf(nodeId)) continue;
        // Called with neither the peer table's lock nor g_peerRunsLock held, as a stop joins
        // threads and can take long. A failure is logged and the loop goes on with the next
        // mirror.
        const int stopped = gs->hooks.stopPatient(gs->coreService, id, &header);
        CSLOG(stopped == 0 ? com_kelmo::CSLOG_INFO : com_kelmo::CSLOG_WARNING, kPeerInformationSource)
            << "Mirrored patient " << com_kelmo::csHexId(static_cast<uint32_t>(id))
            << (stopped == 0 ? " stopped: its owner fell silent" : " did not stop cleanly after its owner fell silent");
    }
}

// The mirrors of a peer's ended run (notePeerRun) go on this pass, as a silent peer's do; one
// that another path stopped since is no longer ours to stop.
void stopMirrorsOfEndedRuns(ORVACoreDataGeneralService* gs) {
    std::vector<int32_t> ended;
    {
        std::lock_guard<std::mutex> g(g_peerRunsLock);
        auto it = g_peerRuns.find(gs);
        if (it == g_peerRuns.end() || it->second.endedMirrors.empty()) return;
        // Taken over under the lock and worked on after it, so the receive thread can add further
        // ids meanwhile; those wait for the next pass. The clear that follows is needed because a
        // vector that was moved from has no guaranteed content.
        ended = std::move(it->second.endedMirrors);
        it->second.endedMirrors.clear();
    }
    if (gs->hooks.patientIds == nullptr || gs->hooks.stopPatient == nullptr) return;
    std::vector<int32_t> ids(256);  // a core service holds at most 256 patients
    const int32_t n = gs->hooks.patientIds(gs->coreService, ids.data(), static_cast<int32_t>(ids.size()));
    ids.resize(static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(ids.size()))));
    // unique removes neighbouring duplicates alone, so the sort has to come first: ids 7, 3, 7
    // become 3, 7, 7 and then 3, 7. Without it a mirror could be stopped twice.
    std::sort(ended.begin(), ended.end());
    ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
    CSRequestHeader header{};
    resetXServiceAddress(&header.address);
    for (const int32_t id : ended) {
        // Compared with the patients that exist now, since time has passed since notePeerRun
        // collected the ids.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        const int stopped = gs->hooks.stopPatient(gs->coreService, id, &header);
        CSLOG(stopped == 0 ? com_kelmo::CSLOG_INFO : com_kelmo::CSLOG_WARNING, kPeerInformationSource)
            << "Mirrored patient " << com_kelmo::csHexId(static_cast<uint32_t>(id))
            << (stopped == 0 ? " stopped: its owner restarted" : " did not stop cleanly after its owner restarted");
    }
}

}  // namespace

// One housekeeping pass over the peers. How long a silent peer is kept depends on how often this
// is called, as each call takes 1 from its life. The result covers the removal of list entries;
// failed stops of mirrors are just logged.
int cdgsAgePeers(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    // Expired peers are collected under the table's lock and their entries dropped after it, so
    // the table's lock is never held while a list's lock is taken.
    std::vector<PeerKey> expired;
    {
        std::lock_guard<std::mutex> g(gs->peersLock);
        for (size_t i = 0; i < gs->peers.size();) {
            // cdgsTouchPeer sets the life back to its full value. With a full value of 3 and no
            // announcement, the passes leave 2, 1 and 0, so the third one removes the peer.
            if (--gs->peers[i].timeToLive <= 0) {
                expired.push_back(keyOf(gs->peers[i]));
                // The erase moves the next record to position i, so i is not advanced here;
                // otherwise that record would miss its turn.
                gs->peers.erase(gs->peers.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    int result = 0;
    for (const PeerKey& k : expired) {
        CSLOG(com_kelmo::CSLOG_INFO, kPeerInformationSource)
            << "Peer core service " << com_kelmo::csCoreServiceName(k.nodeId) << " fell silent and is forgotten";
        result |= cdgsDropPeerInfo(gs, k.nodeAddress, k.nodeId);
        stopMirrorsOf(gs, k.nodeId);
        // Its mirrors went with it: a later run of it is a first one to us.
        std::lock_guard<std::mutex> g(g_peerRunsLock);
        // With the run erased, notePeerRun finds 0 when the peer comes back and does not collect
        // mirrors for it. The lock is taken last in the loop's body, after the stops are done.
        if (auto runs = g_peerRuns.find(gs); runs != g_peerRuns.end()) runs->second.runs.erase(ownerOf(k.nodeId));
    }
    // Runs on each pass, whether or not a peer expired, because restarted peers are still in the
    // table.
    stopMirrorsOfEndedRuns(gs);
    return result;
}

// Hands out a copy made under the lock, as a pointer into the table could be invalid after the
// next insertion. When the peer is unknown, *out stays unchanged.
int findPeerCoreService(ORVACoreDataGeneralService* gs, PeerKey key, PeerCoreServiceRecord* out) {
    if (gs == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    std::lock_guard<std::mutex> g(gs->peersLock);
    bool found = false;
    const size_t at = peerPosition(gs, key, &found);
    if (!found) return -1;
    *out = gs->peers[at];
    return 0;
}

// A snapshot: the number can be different as soon as the lock is released.
int32_t cdgsCountPeers(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) return 0;
    std::lock_guard<std::mutex> g(gs->peersLock);
    return static_cast<int32_t>(gs->peers.size());
}

// ---- announcements ------------------------------------------------------------------------

int cdgsAnnounceInfoList(ORVACoreDataGeneralService* gs, int32_t kind) {
    if (gs == nullptr || !validKind(kind)) {
        CS_ARGCHECK_TRACE(kPeerInformationSource);
        return -1;
    }
    // The encoder needs the protocol's agent node; until one is registered under the top agent,
    // nothing can be announced and the result is -1.
    ProtocolAgentNode* agent = protocolAgentFindChild(&gs->topAgent, CSPROTO_ID);
    if (agent == nullptr) return -1;
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t capacity = sizeof buffer;
    // Handed to the encoder by pointer, and the message is sent with the value the encoder leaves
    // in it.
    int32_t mode = CSPROTO_MODE_DEFAULT;
    const CSProtoInfoListSource source{gs->nodeAddress, gs->nodeId, cdgsLocalList(gs, kind)};
    int32_t length;
    {
        // The export reads the entries in place: hold the list's lock across it.
        ORVAInformationList* l = cdgsLocalList(gs, kind);
        // The mutex is recursive, so list functions that lock again on the way through the encoder
        // do not block. It is released before the sending, which therefore does not hold up other
        // users of the list.
        infoListLock(l);
        length = csProtoEncodeInfoList(kKinds[kind].code, agent, &mode, &source, buffer, &capacity);
        infoListUnlock(l);
    }
    if (length < 0) return -1;
    // The message points into the stack buffer, which is valid until this function returns.
    ORVADataXBarMessage m{nullptr, buffer, length};
    return cdgsSendMulticast(gs, &m, mode);
}

// These shortcuts cover the kinds whose codes 2, 5 and 7 change the remote lists of a receiving
// peer in cdgsOnPeerInfoList.
int cdgsAnnouncePatients(ORVACoreDataGeneralService* gs) { return cdgsAnnounceInfoList(gs, CDGS_INFO_PATIENTS); }
int cdgsAnnounceSimulators(ORVACoreDataGeneralService* gs) { return cdgsAnnounceInfoList(gs, CDGS_INFO_SIMULATORS); }
int cdgsAnnounceScenarios(ORVACoreDataGeneralService* gs) { return cdgsAnnounceInfoList(gs, CDGS_INFO_SCENARIOS); }
