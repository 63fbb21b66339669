// Application command handlers: binding and registration, the common shape, the list replies,
// the rows that only log, and the body readers of the patient-data requests.
#include "ORVACSAppProtoActionInternal.h"

#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVADataXBar.h"
#include "ORVAPatientDataController.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace csapp;

namespace {

struct Binding {
    ORVACoreService* core;
    CSActionCoreService* actions;
};

std::shared_mutex g_bindingLock;
std::vector<Binding> g_bindings;

const Binding* findBinding(const void* context) {
    if (context == nullptr) return nullptr;
    for (const Binding& b : g_bindings) {
        if (static_cast<const void*>(b.core) == context || static_cast<const void*>(b.actions) == context) return &b;
    }
    return nullptr;
}

}  // namespace

int csAppProtoActionBind(ORVACoreService* core, CSActionCoreService* actions) {
    if (core == nullptr && actions == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return -1;
    }
    std::unique_lock guard(g_bindingLock);
    std::erase_if(g_bindings, [&](const Binding& b) {
        return (core != nullptr && b.core == core) || (actions != nullptr && b.actions == actions);
    });
    g_bindings.push_back(Binding{core, actions});
    return 0;
}

int csAppProtoActionUnbind(const void* record) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return -1;
    }
    std::unique_lock guard(g_bindingLock);
    const size_t removed = std::erase_if(g_bindings, [&](const Binding& b) {
        return static_cast<const void*>(b.core) == record || static_cast<const void*>(b.actions) == record;
    });
    return removed > 0 ? 0 : -1;
}

CSActionCoreService* csAppProtoActionCoreService(void* context) {
    std::shared_lock guard(g_bindingLock);
    const Binding* b = findBinding(context);
    return b == nullptr ? nullptr : b->actions;
}

ORVACoreService* csAppProtoActionOwner(void* context) {
    std::shared_lock guard(g_bindingLock);
    const Binding* b = findBinding(context);
    return b == nullptr ? nullptr : b->core;
}

// ---- the common parts ---------------------------------------------------------------------

void csAppRequestHeader(const ORVADataXBarMessage* message, CSRequestHeader* header) {
    if (header == nullptr) return;
    *header = CSRequestHeader{};
    if (message == nullptr) return;
    // Every record handed to the application protocol's rows is an XServiceMessage.
    const auto* record = reinterpret_cast<const XServiceMessage*>(message);
    header->address = record->address;
    header->value = record->value;
}

void csAppLogActs(const char* command, bool traceOnly) {
    if (traceOnly) {
        CSTRACE(com_kelmo::TRACE_APPPROTO, kCSAppProtoActionInternalSource) << "Core Service acts on " << command;
    } else {
        CSLOG(com_kelmo::CSLOG_INFO, kCSAppProtoActionInternalSource) << "Core Service acts on " << command;
    }
}

int csAppCopyReply(ORVADataXBarMessage* message, const uint8_t* buffer, int32_t total, int32_t elementCode) {
    if (message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return -1;
    }
    if (buffer == nullptr || total <= 0 || total > PROTOCOL_MESSAGE_BUFFER_SIZE || elementCode < 0) {
        message->length = 0;
        return -1;
    }
    // Every message buffer of the core service holds 10004 bytes.
    std::memcpy(message->data, buffer, static_cast<size_t>(total));
    message->length = total;
    return elementCode;
}

bool csapp::begin(MessageEntry* row, void* context, ORVADataXBarMessage* message, HandlerFrame* frame) {
    if (row == nullptr || context == nullptr || message == nullptr || message->data == nullptr || frame == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return false;
    }
    frame->cs = csAppProtoActionCoreService(context);
    frame->root = getApplicationProtocolRoot(row);
    if (frame->cs == nullptr || frame->root == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return false;
    }
    csAppRequestHeader(message, &frame->header);
    return true;
}

// ---- rows that only log -------------------------------------------------------------------
namespace {

int logOnly(const char* command, bool traceOnly, MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs(command, traceOnly);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    return noReply(message, 0);
}

}  // namespace

int appActionGetPatientListReply(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return logOnly("get_patient_list_reply", true, row, context, message);
}
int appActionGetSimulatorListReply(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return logOnly("get_simulator_list_reply", true, row, context, message);
}
int appActionGetPatientProfileList(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return logOnly("GetPatientProfileList", true, row, context, message);
}
int appActionGetPatientProfileListReply(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return logOnly("get_patient_profile_list_reply", true, row, context, message);
}
int appActionExportPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return logOnly("export_patient", false, row, context, message);
}
int appActionImportPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return logOnly("import_patient", false, row, context, message);
}

// ---- list replies -------------------------------------------------------------------------
namespace {

int convertPatient(ORVAInformationList*, void* element, const void* entry, ORVAArray*, int32_t) {
    if (element == nullptr || entry == nullptr) return -1;
    PatientInfoEntry e;
    std::memcpy(&e, entry, sizeof e);
    AppProtoListEntry out{};
    out.word[0] = e.head.id;
    out.word[1] = e.profileRef;
    out.word[2] = e.state;
    std::memcpy(&out.word[3], &e.speed, sizeof(float));
    std::memcpy(out.name, e.name, sizeof out.name);
    out.name[sizeof out.name - 1] = '\0';
    std::memcpy(element, &out, sizeof out);
    return 0;
}

int convertSimulator(ORVAInformationList*, void* element, const void* entry, ORVAArray*, int32_t) {
    if (element == nullptr || entry == nullptr) return -1;
    SimulatorInfoEntry e;
    std::memcpy(&e, entry, sizeof e);
    AppProtoListEntry out{};
    out.word[0] = e.head.id;
    out.word[1] = e.patientId;
    out.word[2] = e.status;
    std::memcpy(&out.word[3], &e.value, sizeof(float));
    std::memcpy(out.name, e.name, sizeof out.name);
    out.name[sizeof out.name - 1] = '\0';
    std::memcpy(element, &out, sizeof out);
    return 0;
}

// Appends one converted element per entry of `list`, under the list's own lock.
int exportList(ORVAInformationList* list, ORVAArray* out, const InfoExportDescriptor* descriptor) {
    if (list == nullptr) return -1;
    infoListLock(list);
    const int32_t n = cdgsExportToArray(list, out, descriptor);
    infoListUnlock(list);
    return n < 0 ? -1 : 0;
}

// The crossbar's node type 1 carries the other core services' lists too.
bool listsRemote(ORVACoreDataGeneralService* gs) {
    ORVADataXBarContext* crossbar = gs->hooks.dataXBar != nullptr ? gs->hooks.dataXBar(gs->coreService) : nullptr;
    return crossbar != nullptr && getORVADataXBarNodeType(crossbar) == 1;
}

// The simulator list must always answer, however many hosts have announced themselves: a reply
// holds what fits one message buffer. The simulators attached to a patient (states 16 and 17)
// come first; the rows left are shared among the addresses the simulators announce from, one row
// per address in turn (round after round), so that each address has its fair share of them
// whatever others announce and however fast. Within an address the rows listed longest come
// first, and in the last, partial round the addresses listed longest: a host once listed stays
// listed while it announces and its address keeps its share. With more addresses than rows left
// the replies take the addresses in turn, a window of the rows left sliding on by its own width
// each reply, so that every host is listed within a bounded number of replies (see
// csAppChooseSimulatorRows). Leaving entries out is said once with a WARNING, and again only
// after a reply has held the whole list.
std::atomic<int32_t> g_simulatorsLeftOut{0};

// When each row (its reference and its name: a reference given to another simulator is a new
// row) was first seen by a reply. A row not seen for kForgetAfterReplies replies is forgotten,
// so that the table holds about what the lists hold.
struct FirstListed {
    uint64_t firstReply;
    uint64_t lastReply;
};
constexpr uint64_t kForgetAfterReplies = 64;
std::mutex g_firstListedLock;
std::map<std::pair<int32_t, std::string>, FirstListed> g_firstListed;
uint64_t g_replies = 0;

// The address each simulator reference announces from, as the hardware link adaptor told it.
std::mutex g_originsLock;
std::map<int32_t, uint32_t> g_origins;

// The reply number that first saw each of the rows, noting the new ones now; `reply` is this
// reply's number.
std::vector<uint64_t> noteFirstListed(const std::vector<AppProtoListEntry>& rows, uint64_t* reply) {
    std::vector<uint64_t> first(rows.size());
    std::lock_guard<std::mutex> hold(g_firstListedLock);
    *reply = ++g_replies;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string name(rows[i].name, ::strnlen(rows[i].name, sizeof rows[i].name));
        auto [at, added] = g_firstListed.try_emplace({rows[i].word[0], name}, FirstListed{*reply, *reply});
        at->second.lastReply = *reply;
        first[i] = at->second.firstReply;
    }
    for (auto it = g_firstListed.begin(); it != g_firstListed.end();)
        it = *reply - it->second.lastReply > kForgetAfterReplies ? g_firstListed.erase(it) : std::next(it);
    return first;
}

// What a row's address is grouped by: the address it announces from; a row whose address is not
// known (another core service's) by its core service, apart from every address.
uint64_t originOf(int32_t reference) {
    std::lock_guard<std::mutex> hold(g_originsLock);
    const auto at = g_origins.find(reference);
    if (at != g_origins.end()) return at->second;
    return (uint64_t{1} << 32) | (static_cast<uint32_t>(reference) >> 16);
}

}  // namespace

void csapp::csAppNoteSimulatorOrigin(int32_t reference, uint32_t address) {
    std::lock_guard<std::mutex> hold(g_originsLock);
    g_origins[reference] = address;
}

void csapp::csAppForgetSimulatorOrigin(int32_t reference) {
    std::lock_guard<std::mutex> hold(g_originsLock);
    g_origins.erase(reference);
}

std::vector<size_t> csapp::csAppChooseSimulatorRows(const std::vector<SimulatorRowFacts>& rows, size_t room,
                                                   uint64_t reply) {
    std::vector<size_t> chosen;
    const auto older = [&](size_t a, size_t b) {
        if (rows[a].firstListed != rows[b].firstListed) return rows[a].firstListed < rows[b].firstListed;
        return static_cast<uint32_t>(rows[a].reference) < static_cast<uint32_t>(rows[b].reference);
    };
    std::vector<size_t> attached;
    std::map<uint64_t, std::vector<size_t>> byOrigin;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].attached) {
            attached.push_back(i);
        } else {
            byOrigin[rows[i].origin].push_back(i);
        }
    }
    std::sort(attached.begin(), attached.end(), older);
    for (size_t i : attached) {
        if (chosen.size() == room) return chosen;
        chosen.push_back(i);
    }
    std::vector<std::vector<size_t>*> groups;
    for (auto& [origin, members] : byOrigin) {
        std::sort(members.begin(), members.end(), older);
        groups.push_back(&members);
    }
    // The address listed longest first (by its oldest row), then by address.
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const std::vector<size_t>* a, const std::vector<size_t>* b) { return older(a->front(), b->front()); });
    const size_t left = room - chosen.size();
    if (groups.size() > left) {
        // More addresses than rows left: one row per address, the addresses taken as a window of
        // `left` sliding on by `left` each reply. Reply r covers the places r*left .. r*left+left-1
        // of the addresses laid end to end, over and over, so consecutive replies cover every
        // place once: each address is in one of any ceil(addresses / left) consecutive replies.
        // Each time the window comes round to an address again (the lap of that place), it
        // shows the address's next row, so each of its n rows is in one of any
        // n * ceil(addresses / left) consecutive replies.
        const size_t count = groups.size();
        const uint64_t start = reply * left;
        for (size_t i = 0; i < left; ++i) {
            const uint64_t place = start + i;
            const std::vector<size_t>& g = *groups[static_cast<size_t>(place % count)];
            chosen.push_back(g[static_cast<size_t>((place / count) % g.size())]);
        }
        return chosen;
    }
    for (size_t round = 0; chosen.size() < room; ++round) {
        bool any = false;
        for (const std::vector<size_t>* g : groups) {
            if (round >= g->size()) continue;
            any = true;
            chosen.push_back((*g)[round]);
            if (chosen.size() == room) break;
        }
        if (!any) break;
    }
    return chosen;
}

namespace {

template <class Encoder>
void boundToOneReply(ORVAArray* entries, Encoder& encode, ProtocolAgentNode* root, int32_t* ec, uint8_t* buffer,
                     int32_t* capacity) {
    const int32_t count = entries->count;
    // An empty reply measures what the headers take of the buffer.
    int32_t emptyEc = *ec, emptyCapacity = *capacity;
    const AppProtoListReplySource empty{nullptr};
    const int32_t bare = encode(root, &emptyEc, &empty, buffer, &emptyCapacity);
    const int32_t room = bare > 0 && *capacity > bare ? (*capacity - bare) / APP_LIST_ENTRY_SIZE : 0;
    std::vector<AppProtoListEntry> all(static_cast<size_t>(count));
    if (count > 0) std::memcpy(all.data(), entries->data, all.size() * sizeof(AppProtoListEntry));
    // Every reply notes the rows it sees first, whether or not all of them fit.
    uint64_t reply = 0;
    const std::vector<uint64_t> first = noteFirstListed(all, &reply);
    if (count <= room) {
        g_simulatorsLeftOut.store(0);
        return;
    }
    std::vector<SimulatorRowFacts> facts(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        facts[i].reference = all[i].word[0];
        facts[i].attached = all[i].word[2] == 16 || all[i].word[2] == 17;
        facts[i].firstListed = first[i];
        facts[i].origin = originOf(all[i].word[0]);
    }
    const std::vector<size_t> order = csAppChooseSimulatorRows(facts, static_cast<size_t>(room), reply);
    for (size_t i = 0; i < order.size(); ++i)
        std::memcpy(static_cast<uint8_t*>(entries->data) + i * sizeof(AppProtoListEntry), &all[order[i]],
                    sizeof(AppProtoListEntry));
    while (entries->count > static_cast<int32_t>(order.size())) entries->remove(entries, entries->count - 1);
    if (g_simulatorsLeftOut.exchange(count - room) == 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "GetSimulatorList: " << count << " simulators listed, " << room << " fit one reply: " << count - room
            << " left out (the simulators attached to patients are sent first, then each announcing address's "
               "share in turn)";
    }
}

template <class Encoder>
int listReply(const char* command, int32_t kind, int32_t entrySize, InfoExportDescriptor descriptor,
              bool withRemote, Encoder encode, MessageEntry* row, void* context, ORVADataXBarMessage* message,
              bool bounded = false) {
    csAppLogActs(command, true);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    ORVACoreDataGeneralService* gs = generalServiceOf(frame.cs);
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return refuse(message);
    }
    descriptor.entrySize = entrySize;
    ORVAArray entries{};
    if (initORVAArray(&entries, 8, 8, APP_LIST_ENTRY_SIZE) != 0) return refuse(message);
    int exported = exportList(cdgsLocalList(gs, kind), &entries, &descriptor);
    if (exported == 0 && withRemote && listsRemote(gs)) exported = exportList(cdgsRemoteList(gs, kind), &entries, &descriptor);
    int result = -1;
    if (exported == 0) {
        const AppProtoListReplySource source{&entries};
        result = csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
            if (bounded) boundToOneReply(&entries, encode, frame.root, ec, buffer, capacity);
            return encode(frame.root, ec, &source, buffer, capacity);
        });
    } else {
        message->length = 0;
    }
    freeORVAArray(&entries);
    return result;
}

}  // namespace

int appActionGetPatientList(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    const InfoExportDescriptor d{0, APP_LIST_ENTRY_SIZE, {8, 0}, convertPatient};
    return listReply("GetPatientList", 0, static_cast<int32_t>(sizeof(PatientInfoEntry)), d, true,
                     appProtoEncodeGetPatientListReply, row, context, message);
}

int appActionGetSimulatorList(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    const InfoExportDescriptor d{0, APP_LIST_ENTRY_SIZE, {8, 0}, convertSimulator};
    return listReply("GetSimulatorList", 3, static_cast<int32_t>(sizeof(SimulatorInfoEntry)), d, false,
                     appProtoEncodeGetSimulatorListReply, row, context, message, true);
}

// ---- registration -------------------------------------------------------------------------

void csAppProtoActionHandlers(ApplicationProtocolHandlers* out) {
    if (out == nullptr) return;
    ApplicationProtocolHandlers& h = *out;
    h.GetPatientList = appActionGetPatientList;
    h.get_patient_list_reply = appActionGetPatientListReply;
    h.GetSimulatorList = appActionGetSimulatorList;
    h.get_simulator_list_reply = appActionGetSimulatorListReply;
    h.GetPatientProfileList = appActionGetPatientProfileList;
    h.get_patient_profile_list_reply = appActionGetPatientProfileListReply;
    h.attach_detach_simulator_to_patient = appActionAttachDetachSimulator;
    h.compound_patient = appActionCompoundPatient;
    h.subscribe_events = appActionSubscribeEvents;
    h.set_zep_patient_type = appActionSetZEPPatientType;
    h.load_patient = appActionLoadPatient;
    h.OpenPatient = appActionOpenPatient;
    h.start_patient = appActionStartPatient;
    h.speed_patient = appActionSpeedPatient;
    h.pause_patient = appActionPausePatient;
    h.save_patient = appActionSavePatient;
    h.saveas_patient = appActionSaveAsPatient;
    h.export_patient = appActionExportPatient;
    h.import_patient = appActionImportPatient;
    h.stop_patient = appActionStopPatient;
    h.bookmark_patient = appActionBookmarkPatient;
    h.rewind_patient = appActionRewindPatient;
    h.reset_patient = appActionResetPatient;
    h.bookmarklist_patient = appActionBookmarkListPatient;
    h.applycond_patient = appActionApplyConditionPatient;
    h.control_labor = appActionControlLabor;
    h.simulator_version = appActionSimulatorVersion;
    // The drug commands (drug_patient, resetdrug_patient, load system drug patref) join through
    // registerCSAppProtoActions' `extra` set; run training case likewise.
}

namespace {

// The patient services of the protocol's default passive patient, through the bindings.
ORVACoreDataManager* managerOfGeneralService(ORVACoreDataGeneralService* gs) {
    std::shared_lock guard(g_bindingLock);
    for (const Binding& b : g_bindings) {
        if (b.actions != nullptr && generalServiceOf(b.actions) == gs) return b.actions->cdm;
    }
    return nullptr;
}
int32_t createPassivePatient(ORVACoreDataManager* cdm, const void*) { return cdmCreatePatient(cdm, nullptr); }
int publishPatientAdded(ORVACoreDataGeneralService* gs, int32_t id, CSPatientPublication* publication) {
    return chainPublishPatientAddedFrom(gs, id, publication);
}

}  // namespace

int registerCSAppProtoActions(const ApplicationProtocolHandlers* extra) {
    ApplicationProtocolHandlers set{};
    csAppProtoActionHandlers(&set);
    if (extra != nullptr) {
        // The set is a plain record of handler pointers and nothing else.
        constexpr size_t n = sizeof(ApplicationProtocolHandlers) / sizeof(ProtocolAction);
        static_assert(n * sizeof(ProtocolAction) == sizeof(ApplicationProtocolHandlers));
        static_assert(std::is_standard_layout_v<ApplicationProtocolHandlers>);
        auto* target = reinterpret_cast<ProtocolAction*>(&set);
        const auto* source = reinterpret_cast<const ProtocolAction*>(extra);
        for (size_t i = 0; i < n; ++i)
            if (source[i] != nullptr) target[i] = source[i];
    }
    static const ApplicationProtocolPatientServices services{managerOfGeneralService, createPassivePatient,
                                                             cdmSetPatientState, publishPatientAdded};
    appProtoRegisterPatientServices(&services);
    return appProtoRegisterHandlers(&set);
}

int unregisterCSAppProtoActions() {
    appProtoRegisterPatientServices(nullptr);
    return appProtoRegisterHandlers(nullptr);
}

// ---- body readers -------------------------------------------------------------------------
namespace {

// Checks body and result; `words` header words must be present.
bool readerArguments(const ORVADataXBarMessage* body, const void* result, int32_t words) {
    if (body == nullptr || body->data == nullptr || result == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return false;
    }
    return body->length >= 4 * words;
}

bool listUsable(ORVAArray* list, int32_t elementSize) {
    if (list->insert == nullptr || list->elementSize != elementSize) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return false;
    }
    return true;
}

// count items of `item` bytes after `head` bytes fill the body exactly (64-bit arithmetic).
bool countFits(const ORVADataXBarMessage* body, int64_t head, int32_t count, int64_t item) {
    return count >= 0 && head + static_cast<int64_t>(count) * item == static_cast<int64_t>(body->length);
}

template <class Item, class Fill>
int readItems(const ORVADataXBarMessage* body, int64_t head, int32_t count, int64_t itemSize, ORVAArray* list,
              Fill fill) {
    if (!countFits(body, head, count, itemSize)) return -1;
    if (list == nullptr) return 0;
    if (!listUsable(list, static_cast<int32_t>(sizeof(Item)))) return -1;
    for (int32_t i = 0; i < count; ++i) {
        Item item{};
        fill(body->data + head + static_cast<int64_t>(i) * itemSize, &item);
        if (list->insert(list, list->count, &item) != 0) return -1;
    }
    return 0;
}

template <class T>
T at(const uint8_t* p, int32_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

void copyName(char (&out)[32], const uint8_t* p) {
    std::memcpy(out, p, 32);
    out[31] = '\0';  // a name from the wire fills the field: terminated in the copy
}

}  // namespace

int32_t appControlModeFromWord(int32_t word, bool withReset) {
    switch (word) {
    case 0: return VARIABLE_CONTROL_CHANGE;
    case 2: return VARIABLE_CONTROL_OVERRIDE;
    case 3: return withReset ? VARIABLE_CONTROL_RESET : -1;
    case 0x10000: return VARIABLE_CONTROL_FLUIDS;
    default: return -1;
    }
}

int appReadPublishedSubscribeList(const ORVADataXBarMessage* body, AppReadListResult* result) {
    if (!readerArguments(body, result, 2)) return -1;
    result->patientId = csapp::word(body, 0);
    return readItems<PublishedSubscribeItem>(body, 8, csapp::word(body, 1), 40, result->list,
                                             [](const uint8_t* p, PublishedSubscribeItem* item) {
                                                 item->period = at<int32_t>(p, 0);
                                                 item->batchDuration = at<int32_t>(p, 4);
                                                 copyName(item->name, p + 8);
                                             });
}

int appReadControlSubscribeList(const ORVADataXBarMessage* body, AppReadListResult* result) {
    if (!readerArguments(body, result, 2)) return -1;
    result->patientId = csapp::word(body, 0);
    return readItems<ControlSubscribeItem>(body, 8, csapp::word(body, 1), 36, result->list,
                                           [](const uint8_t* p, ControlSubscribeItem* item) {
                                               item->period = at<int32_t>(p, 0);
                                               copyName(item->name, p + 4);
                                           });
}

int appReadHandleList(const ORVADataXBarMessage* body, AppReadListResult* result) {
    if (!readerArguments(body, result, 2)) return -1;
    result->patientId = csapp::word(body, 0);
    return readItems<int32_t>(body, 8, csapp::word(body, 1), 4, result->list,
                              [](const uint8_t* p, int32_t* item) { *item = at<int32_t>(p, 0); });
}

int appReadVariableChangeList(const ORVADataXBarMessage* body, AppReadChangeListResult* result) {
    if (!readerArguments(body, result, 3)) return -1;
    result->patientId = csapp::word(body, 0);
    result->mode = appControlModeFromWord(csapp::word(body, 1), true);
    if (result->mode == -1) return -1;
    return readItems<VariableChange>(body, 12, csapp::word(body, 2), 8, result->list,
                                     [](const uint8_t* p, VariableChange* item) {
                                         item->handle = at<int32_t>(p, 0);
                                         item->value = at<float>(p, 4);
                                     });
}

int appReadVariableChangeDurationList(const ORVADataXBarMessage* body, AppReadChangeListResult* result) {
    if (!readerArguments(body, result, 3)) return -1;
    result->patientId = csapp::word(body, 0);
    result->mode = appControlModeFromWord(csapp::word(body, 1), false);
    if (result->mode == -1) return -1;
    return readItems<VariableChangeWithDuration>(body, 12, csapp::word(body, 2), 12, result->list,
                                                 [](const uint8_t* p, VariableChangeWithDuration* item) {
                                                     item->handle = at<int32_t>(p, 0);
                                                     item->value = at<float>(p, 4);
                                                     item->durationMs = at<int32_t>(p, 8);
                                                 });
}

int appReadVariableBlockList(const ORVADataXBarMessage* body, AppReadBlockListResult* result) {
    if (!readerArguments(body, result, 2)) return -1;
    result->patientId = csapp::word(body, 0);
    const int32_t count = csapp::word(body, 1);
    if (count < 0) return -1;
    if (result->list != nullptr && result->list->append == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return -1;
    }
    // Walk the records first: each needs its 20-byte head, and its fifth word n >= 0 words after
    // it, inside the body; together they fill the body exactly.
    const int64_t length = body->length;
    int64_t position = 8;
    for (int32_t i = 0; i < count; ++i) {
        if (length - position < 20) return -1;
        const int32_t n = at<int32_t>(body->data, static_cast<int32_t>(position + 16));
        if (n < 0) return -1;
        const int64_t size = 20 + 4 * static_cast<int64_t>(n);
        if (size > length - position) return -1;
        position += size;
    }
    if (position != length) return -1;
    if (result->list == nullptr) return 0;
    position = 8;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t n = at<int32_t>(body->data, static_cast<int32_t>(position + 16));
        const int64_t size = 20 + 4 * static_cast<int64_t>(n);
        if (result->list->append(result->list, body->data + position, static_cast<int32_t>(size)) != 0) return -1;
        position += size;
    }
    return 0;
}
