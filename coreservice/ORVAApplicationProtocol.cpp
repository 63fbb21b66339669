// Application protocol: agent tree, the four command tables, headers and category wraps, the
// handler entry points of the core data manager, and the default passive patient.
#include "ORVAApplicationProtocol.h"

#include "ORVAApplicationProtocolBody.h"

#include <atomic>
#include <cstring>
#include <mutex>

using appproto::kApplicationProtocolBodySource;

// ---- handler entry points -----------------------------------------------------------------
namespace {

// Builds a tree of protocol agents from constant command tables, one child agent per category, and
// connects the command rows to handlers registered at run time. A row's action looks up its slot
// in a shared handler array on every call, so handlers can be set, replaced or cleared without
// touching the tables. The enumerators here are the indexes that join rows, slots and members of
// the registered set, so their order must match kHandlerMembers. For outgoing messages the wrap
// functions put the protocol headers before a body, directly or through a category agent. Default
// patient creation uses a separately registered service set.
enum HandlerSlot : int {
    H_GetPatientList,
    H_get_patient_list_reply,
    H_GetSimulatorList,
    H_get_simulator_list_reply,
    H_GetPatientProfileList,
    H_get_patient_profile_list_reply,
    H_attach_detach_simulator_to_patient,
    H_compound_patient,
    H_subscribe_events,
    H_set_zep_patient_type,
    H_load_patient,
    H_OpenPatient,
    H_start_patient,
    H_speed_patient,
    H_pause_patient,
    H_save_patient,
    H_saveas_patient,
    H_export_patient,
    H_import_patient,
    H_stop_patient,
    H_bookmark_patient,
    H_rewind_patient,
    H_drug_patient,
    H_reset_patient,
    H_resetdrug_patient,
    H_bookmarklist_patient,
    H_applycond_patient,
    H_control_labor,
    H_run_training_case,
    H_simulator_version,
    H_load_system_drug_patref,
    H_COUNT
};

// Member of the registered set that fills each slot, in slot order.
constexpr ProtocolAction ApplicationProtocolHandlers::*kHandlerMembers[H_COUNT] = {
    &ApplicationProtocolHandlers::GetPatientList,
    &ApplicationProtocolHandlers::get_patient_list_reply,
    &ApplicationProtocolHandlers::GetSimulatorList,
    &ApplicationProtocolHandlers::get_simulator_list_reply,
    &ApplicationProtocolHandlers::GetPatientProfileList,
    &ApplicationProtocolHandlers::get_patient_profile_list_reply,
    &ApplicationProtocolHandlers::attach_detach_simulator_to_patient,
    &ApplicationProtocolHandlers::compound_patient,
    &ApplicationProtocolHandlers::subscribe_events,
    &ApplicationProtocolHandlers::set_zep_patient_type,
    &ApplicationProtocolHandlers::load_patient,
    &ApplicationProtocolHandlers::OpenPatient,
    &ApplicationProtocolHandlers::start_patient,
    &ApplicationProtocolHandlers::speed_patient,
    &ApplicationProtocolHandlers::pause_patient,
    &ApplicationProtocolHandlers::save_patient,
    &ApplicationProtocolHandlers::saveas_patient,
    &ApplicationProtocolHandlers::export_patient,
    &ApplicationProtocolHandlers::import_patient,
    &ApplicationProtocolHandlers::stop_patient,
    &ApplicationProtocolHandlers::bookmark_patient,
    &ApplicationProtocolHandlers::rewind_patient,
    &ApplicationProtocolHandlers::drug_patient,
    &ApplicationProtocolHandlers::reset_patient,
    &ApplicationProtocolHandlers::resetdrug_patient,
    &ApplicationProtocolHandlers::bookmarklist_patient,
    &ApplicationProtocolHandlers::applycond_patient,
    &ApplicationProtocolHandlers::control_labor,
    &ApplicationProtocolHandlers::run_training_case,
    &ApplicationProtocolHandlers::simulator_version,
    &ApplicationProtocolHandlers::load_system_drug_patref,
};

// Static storage starts out as null, so before registration every handler-backed command fails
// with -1 in handlerEntry. Each slot is atomic by itself: a dispatch that runs during a
// registration sees either the old or the new pointer.
std::atomic<ProtocolAction> g_handlers[H_COUNT];

// The action of a command row: runs the core data manager's handler of the command.
template <HandlerSlot S>
int handlerEntry(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    // The pointer is loaded once, so the null test and the call below use the same value even if a
    // registration changes the slot in between. The acquire pairs with the release store in
    // appProtoRegisterHandlers.
    ProtocolAction handler = g_handlers[S].load(std::memory_order_acquire);
    if (handler == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    return handler(row, context, message);
}

// Guards the service set below, which has several pointers that must be seen together.
// Registration writes it and createDefaultPassivePatient copies it, both under this lock.
std::mutex g_patientServicesLock;
ApplicationProtocolPatientServices g_patientServices{};

}  // namespace

// Passing null clears all slots, and a member left null in the set disables just its own command.
// The slots are stored one after another, so a concurrent dispatch can meet a mix of old and new
// handlers. A handler whose pointer was loaded earlier may still be running when this returns.
int appProtoRegisterHandlers(const ApplicationProtocolHandlers* handlers) {
    for (int i = 0; i < H_COUNT; ++i)
        g_handlers[i].store(handlers == nullptr ? nullptr : handlers->*kHandlerMembers[i], std::memory_order_release);
    return 0;
}

// The set is copied by value, so the caller's structure need not outlive the call, but the
// functions it points to must. Null resets it to empty, after which createDefaultPassivePatient
// refuses to create a patient.
int appProtoRegisterPatientServices(const ApplicationProtocolPatientServices* services) {
    std::lock_guard<std::mutex> guard(g_patientServicesLock);
    g_patientServices = services == nullptr ? ApplicationProtocolPatientServices{} : *services;
    return 0;
}

// ---- plain actions ------------------------------------------------------------------------

int appProtoConsumeMessage(MessageEntry*, void*, ORVADataXBarMessage* message) {
    if (message == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    // Only the length is cleared and nothing else in the message changes. This is the difference
    // from appProtoNoAction, which also reports 0 but leaves the length as it was.
    message->length = 0;
    return 0;
}

// The three overloads do nothing and report 0, each with the signature of a different callback.
// They let a table entry hold a callable function where there is no work to do.
int appProtoNoAction(MessageEntry*, void*, ORVADataXBarMessage*) { return 0; }
int appProtoNoAction(MessageEntry*, ORVADataXBarMessage*, int) { return 0; }
int32_t appProtoNoAction(ProtocolAgentNode*, int32_t*, const void*, uint8_t*, int32_t*) { return 0; }

// ---- the four command tables --------------------------------------------------------------
namespace {

// The declared type of each constant selects the matching overload of appProtoNoAction, so the
// tables can use plain names for an action and a decoder.
constexpr ProtocolAction kConsume = appProtoConsumeMessage;
constexpr ProtocolAction kNoAction = appProtoNoAction;
constexpr ProtocolDecoder kNotDecoded = appProtoNoAction;

// Only the code, the decoder and the action differ between rows; the macro leaves the remaining
// pointers null. It is undefined again after the last table.
#define ROW(code, decoder, action) MessageEntry{code, nullptr, decoder, action, nullptr}

// Rows are matched by their code and not by position, which is why 32 can stand before 18. Codes 4
// and 6 have handlers but no decoding step, and 19 is accepted without any action.
const MessageEntry kListTable[] = {
    ROW(1, appProtoDecodeAnyBody, handlerEntry<H_GetPatientList>),
    ROW(2, appProtoDecodePatientList, handlerEntry<H_get_patient_list_reply>),
    ROW(3, appProtoDecodeAnyBody, handlerEntry<H_GetSimulatorList>),
    ROW(4, kNotDecoded, handlerEntry<H_get_simulator_list_reply>),
    ROW(5, appProtoDecodeAnyBody, handlerEntry<H_GetPatientProfileList>),
    ROW(6, kNotDecoded, handlerEntry<H_get_patient_profile_list_reply>),
    ROW(16, appProtoDecodeAttachSimulator, handlerEntry<H_attach_detach_simulator_to_patient>),
    ROW(17, appProtoDecodeCompoundPatient, handlerEntry<H_compound_patient>),
    ROW(32, appProtoDecodeWords16, handlerEntry<H_subscribe_events>),
    ROW(18, appProtoDecodeWords4, handlerEntry<H_set_zep_patient_type>),
    ROW(19, appProtoDecodeWords4, kNoAction),
};
// Holds the same codes in the same order as kListTable. The third value is the code paired with
// the command, or 0 for none: GetPatientList (1) has 2, which is the row of
// get_patient_list_reply. A null name marks a row without a named command.
const AppProtoCommandInfo kListInfo[] = {
    {1, "GetPatientList", 2},
    {2, "get_patient_list_reply", 0},
    {3, "GetSimulatorList", 4},
    {4, "get_simulator_list_reply", 0},
    {5, "GetPatientProfileList", 6},
    {6, "get_patient_profile_list_reply", 0},
    {16, "attach_detach_simulator_to_patient", 0},
    {17, "compound_patient", 0},
    {32, "subscribe events", 0},
    {18, "set_zep_patient_type", 19},
    {19, nullptr, 0},
};

// Three kinds of action appear here: a registered handler, kConsume, which clears the message
// length, and kNoAction, which leaves the decoded message as it is. Rows 282, 284, 267 and 266
// have no action at all. A code above 337 would also need a larger entry in
// kCategoryMessageCapacity.
const MessageEntry kPatientTable[] = {
    ROW(1, appProtoDecodeNamedIdList, handlerEntry<H_load_patient>),
    ROW(2, appProtoDecodeWords8, handlerEntry<H_OpenPatient>),
    ROW(3, appProtoDecodeWords4, handlerEntry<H_start_patient>),
    ROW(4, appProtoDecodeWords8, handlerEntry<H_speed_patient>),
    ROW(5, appProtoDecodeWords8, handlerEntry<H_pause_patient>),
    ROW(6, appProtoDecodeNamedValueList, kNoAction),
    ROW(7, appProtoDecodeNamedIdList, kNoAction),
    ROW(8, appProtoDecodePatientValues, kConsume),
    ROW(56, appProtoDecodePatientValues, kConsume),
    ROW(23, appProtoDecodeWordsAnyLength, kConsume),
    ROW(10, appProtoDecodeWords8, handlerEntry<H_save_patient>),
    ROW(11, appProtoDecodeSaveAsPatient, handlerEntry<H_saveas_patient>),
    ROW(12, kNotDecoded, handlerEntry<H_export_patient>),
    ROW(13, kNotDecoded, handlerEntry<H_import_patient>),
    ROW(14, appProtoDecodeWords4, handlerEntry<H_stop_patient>),
    ROW(15, appProtoDecodeBookmarkPatient, handlerEntry<H_bookmark_patient>),
    ROW(16, appProtoDecodeWords8, handlerEntry<H_rewind_patient>),
    ROW(18, appProtoDecodeTripleList, kConsume),
    ROW(19, appProtoDecodeDrugPatient, handlerEntry<H_drug_patient>),
    ROW(257, appProtoDecodeWordsAnyLength, kConsume),
    ROW(259, appProtoDecodeWordsAnyLength, kConsume),
    ROW(258, appProtoDecodeWordsAnyLength, kConsume),
    ROW(262, appProtoDecodeValueRecordList, kConsume),
    ROW(263, appProtoDecodeNamedRecordList, kConsume),
    ROW(269, kNotDecoded, kConsume),
    ROW(271, kNotDecoded, kConsume),
    ROW(20, appProtoDecodeIdList, kNoAction),
    ROW(21, appProtoDecodeIdList, kNoAction),
    ROW(24, appProtoDecodeWords8, handlerEntry<H_reset_patient>),
    ROW(25, appProtoDecodeAtLeast8, handlerEntry<H_resetdrug_patient>),
    ROW(26, appProtoDecodeWords4, handlerEntry<H_bookmarklist_patient>),
    ROW(27, appProtoDecodeApplyCondition, handlerEntry<H_applycond_patient>),
    ROW(282, appProtoDecodeRefuse, nullptr),
    ROW(284, appProtoDecodeRefuse, nullptr),
    ROW(267, appProtoDecodeRefuse, nullptr),
    ROW(266, appProtoDecodeRefuse, nullptr),
    ROW(48, appProtoDecodeWords12, handlerEntry<H_control_labor>),
    ROW(80, appProtoDecodeWords8, handlerEntry<H_run_training_case>),
    ROW(336, appProtoDecodeWords16, kNoAction),
    ROW(81, appProtoDecodeWords4, handlerEntry<H_simulator_version>),
    ROW(337, appProtoDecodeSimulatorVersion, kNoAction),
};
// Every row with a registered handler has a name here, and the rows that are consumed or left
// alone have none. The paired codes are rows of kPatientTable themselves: bookmark_patient (15)
// has 271, and simulator version (81) has 337.
const AppProtoCommandInfo kPatientInfo[] = {
    {1, "load_patient", 257},
    {2, "OpenPatient", 258},
    {3, "start_patient", 259},
    {4, "speed_patient", 0},
    {5, "pause_patient", 0},
    {6, nullptr, 262},
    {7, nullptr, 263},
    {8, nullptr, 0},
    {56, nullptr, 0},
    {23, nullptr, 0},
    {10, "save_patient", 266},
    {11, "saveas_patient", 267},
    {12, "export_patient", 0},
    {13, "import_patient", 0},
    {14, "stop_patient", 0},
    {15, "bookmark_patient", 271},
    {16, "rewind_patient", 0},
    {18, nullptr, 0},
    {19, "drug_patient", 0},
    {257, nullptr, 0},
    {259, nullptr, 0},
    {258, nullptr, 0},
    {262, nullptr, 0},
    {263, nullptr, 0},
    {269, nullptr, 0},
    {271, nullptr, 0},
    {20, nullptr, 0},
    {21, nullptr, 0},
    {24, "reset_patient", 0},
    {25, "resetdrug_patient", 0},
    {26, "bookmarklist_patient", 282},
    {27, "applycond_patient", 0},
    {282, nullptr, 0},
    {284, nullptr, 0},
    {267, nullptr, 0},
    {266, nullptr, 0},
    {48, "control_labor", 0},
    {80, "run training case", 336},
    {336, nullptr, 0},
    {81, "simulator version", 337},
    {337, nullptr, 0},
};

// Events: no handler; the dispatch returns the decoder's result unless a subscriber installed
// an override.
const MessageEntry kEventTable[] = {
    ROW(273, appProtoDecodeWords12, nullptr),   ROW(274, appProtoDecodeWords8, nullptr),
    ROW(275, appProtoDecodeWords12, nullptr),   ROW(276, appProtoDecodeWords8, nullptr),
    ROW(277, appProtoDecodeWords8, nullptr),    ROW(278, appProtoDecodeWords8, nullptr),
    ROW(279, appProtoDecodeWords12, nullptr),   ROW(280, appProtoDecodeEventBlock, nullptr),
    ROW(281, appProtoDecodeEventBlock, nullptr), ROW(26, appProtoDecodeWords8, nullptr),
    ROW(27, appProtoDecodeEventBlock, nullptr), ROW(28, appProtoDecodeEventBlock, nullptr),
    ROW(48, appProtoDecodeAtLeast12, nullptr),  ROW(49, appProtoDecodeAtLeast4, nullptr),
    ROW(50, appProtoDecodeAtLeast8, nullptr),   ROW(30, appProtoDecodeEvent30, nullptr),
    ROW(31, appProtoDecodeEvent31, nullptr),    ROW(36, appProtoDecodeEvent36, nullptr),
    ROW(32, appProtoDecodeEvent32, nullptr),    ROW(33, appProtoDecodeEvent33, nullptr),
    ROW(34, appProtoDecodeWords12, nullptr),    ROW(35, appProtoDecodeEvent35, nullptr),
    ROW(272, kNotDecoded, nullptr),             ROW(282, appProtoDecodeEvent282, nullptr),
};

// Code 4 runs a handler, while its paired code 260 is consumed without being decoded.
const MessageEntry kDrugTable[] = {
    ROW(4, appProtoDecodeWords16, handlerEntry<H_load_system_drug_patref>),
    ROW(260, kNotDecoded, kConsume),
};
// Codes and order follow kDrugTable, and the second static_assert operand for this category ties
// the two sizes together.
const AppProtoCommandInfo kDrugInfo[] = {
    {4, "load system drug patref", 260},
    {260, nullptr, 0},
};

#undef ROW

// Taking the array by reference makes the size part of the type, so a pointer passed by mistake
// does not compile.
template <typename T, size_t N>
constexpr int32_t countOf(const T (&)[N]) {
    return static_cast<int32_t>(N);
}
// Adding or removing a row means changing the command table, its info table and the number here
// together. The asserts compare sizes only, so matching codes between the two tables must be kept
// by hand.
static_assert(countOf(kListTable) == 11 && countOf(kListInfo) == 11);
static_assert(countOf(kPatientTable) == 41 && countOf(kPatientInfo) == 41);
// Events have no info table, so there is only one size to check.
static_assert(countOf(kEventTable) == 24);
static_assert(countOf(kDrugTable) == 2 && countOf(kDrugInfo) == 2);

// Message capacity of each category agent: its largest code.
constexpr int32_t kCategoryMessageCapacity[5] = {0, 32, 337, 282, 260};

// The category is also the index into kCategoryMessageCapacity, so it must lie between 0 and 4.
// The table is only read; its rows are handed to the agent one by one.
int initCategoryAgent(ProtocolAgentNode* agent, void* context, uint8_t category, const MessageEntry* table,
                      int32_t rows) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    ProtocolAgentDescriptor d{category, 0, kCategoryMessageCapacity[category], context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    int result = 0;
    // The loop goes on after a failed row and collects the results with OR, so one nonzero result
    // is enough to make the total nonzero. Rows that were added stay in the agent, and releasing
    // it is then up to the caller.
    for (int32_t i = 0; i < rows; ++i) result |= protocolAgentAddMessage(agent, &table[i]);
    return result;
}

}  // namespace

// The returned table is static and must not be freed. An unknown category yields null with a count
// of 0, and count itself may be null when the caller does not need it.
const MessageEntry* appProtoCommandTable(int32_t category, int32_t* count) {
    const MessageEntry* table = nullptr;
    int32_t n = 0;
    switch (category) {
    case APP_CATEGORY_LIST: table = kListTable, n = countOf(kListTable); break;
    case APP_CATEGORY_PATIENT: table = kPatientTable, n = countOf(kPatientTable); break;
    case APP_CATEGORY_EVENT: table = kEventTable, n = countOf(kEventTable); break;
    case APP_CATEGORY_DRUG: table = kDrugTable, n = countOf(kDrugTable); break;
    default: break;
    }
    if (count != nullptr) *count = n;
    return table;
}

// The event category falls into the default branch here, because its rows have no command names or
// paired codes. It therefore yields null and 0, although appProtoCommandTable does return a table
// for it.
const AppProtoCommandInfo* appProtoCommandInfoTable(int32_t category, int32_t* count) {
    const AppProtoCommandInfo* table = nullptr;
    int32_t n = 0;
    switch (category) {
    case APP_CATEGORY_LIST: table = kListInfo, n = countOf(kListInfo); break;
    case APP_CATEGORY_PATIENT: table = kPatientInfo, n = countOf(kPatientInfo); break;
    case APP_CATEGORY_DRUG: table = kDrugInfo, n = countOf(kDrugInfo); break;
    default: break;
    }
    if (count != nullptr) *count = n;
    return table;
}

// Null has three causes: a category without an info table, an unknown code, or a row without a
// name. In the list category 32 gives "subscribe events", while 19 gives null. The count of 0 for
// an unknown category keeps the loop from touching the null table.
const char* appProtoCommandName(int32_t category, int32_t code) {
    int32_t n = 0;
    const AppProtoCommandInfo* info = appProtoCommandInfoTable(category, &n);
    for (int32_t i = 0; i < n; ++i)
        if (info[i].code == code) return info[i].command;
    return nullptr;
}

// This function and the three after it share one signature, so initApplicationProtocolAgent can
// call them from an array. Each binds a category to its own table and passes the context on
// unchanged.
int appProtoInitListAgent(ProtocolAgentNode* agent, void* context) {
    return initCategoryAgent(agent, context, APP_CATEGORY_LIST, kListTable, countOf(kListTable));
}
int appProtoInitPatientAgent(ProtocolAgentNode* agent, void* context) {
    return initCategoryAgent(agent, context, APP_CATEGORY_PATIENT, kPatientTable, countOf(kPatientTable));
}
int appProtoInitEventAgent(ProtocolAgentNode* agent, void* context) {
    return initCategoryAgent(agent, context, APP_CATEGORY_EVENT, kEventTable, countOf(kEventTable));
}
int appProtoInitDrugAgent(ProtocolAgentNode* agent, void* context) {
    return initCategoryAgent(agent, context, APP_CATEGORY_DRUG, kDrugTable, countOf(kDrugTable));
}

// Prepares the caller's node as the root and hangs the four category agents below it. It either
// completes the whole tree and returns 0, or releases what it built and returns -1, so the caller
// has nothing to clean up after a failure.
int initApplicationProtocolAgent(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    ProtocolAgentDescriptor d{APP_PROTOCOL_ID, 5, 0, context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;

    // The array order only sets the order in which children are added; each category's id comes
    // from its own init function.
    int (*const categories[4])(ProtocolAgentNode*, void*) = {appProtoInitListAgent, appProtoInitPatientAgent,
                                                              appProtoInitEventAgent, appProtoInitDrugAgent};
    for (auto* initCategory : categories) {
        // A fresh zeroed template is used on every pass, so nothing carries over from the category
        // before.
        ProtocolAgentNode category{};
        int result = initCategory(&category, context);
        // The live child is a copy; the template's own tables are released on every path
        // except a successful add (the copy then owns them).
        if (result == 0 && protocolAgentAddChild(agent, &category) == 0) continue;
        // If the root already lists this category, its copy shares the template's tables, and
        // releasing the template as well would free them twice.
        if (!protocolAgentHasChild(agent, category.id)) protocolAgentRelease(&category);
        protocolAgentRelease(agent);
        return -1;
    }
    return 0;
}

// Climbs from the row to its owner and to the owner's parent, then checks downwards that the root
// knows the owner and the owner knows the code. A row whose agent was never attached to an
// application protocol root thus yields null, even when its pointers are set.
ProtocolAgentNode* getApplicationProtocolRoot(MessageEntry* row) {
    if (row == nullptr || row->owner == nullptr) return nullptr;
    ProtocolAgentNode* owner = row->owner;
    ProtocolAgentNode* root = owner->parent;
    if (root == nullptr || root->id != APP_PROTOCOL_ID) return nullptr;
    if (!protocolAgentHasChild(root, owner->id)) return nullptr;
    // The range is checked before the cast to 16 bits; otherwise a code of 65537 would be looked
    // up as 1.
    if (row->code < 0 || row->code > 0xFFFF || !protocolAgentHasMessage(owner, static_cast<uint16_t>(row->code)))
        return nullptr;
    return root;
}

// ---- headers and wraps --------------------------------------------------------------------

namespace {
// Host record layout: {id, sub-id, code as host 16-bit}, then a host 32-bit length.
void writeHostHeader(uint8_t* p, uint8_t id, uint8_t subId, uint16_t code, int32_t length) {
    // Fills eight bytes. The two multi-byte fields go in by memcpy because the target need not be
    // aligned, and they keep the byte order of the host.
    p[0] = id;
    p[1] = subId;
    std::memcpy(p + 2, &code, sizeof code);
    std::memcpy(p + 4, &length, sizeof length);
}
// Writes four bytes with a zero id and no length of its own, as the length in the first header
// covers the whole message.
void writeHostSubHeader(uint8_t* p, uint8_t subId, uint16_t code) {
    p[0] = 0;
    p[1] = subId;
    std::memcpy(p + 2, &code, sizeof code);
}
}  // namespace

// Writes the headers of a message with an empty body, so the length field holds just the header
// size. The category goes into the first header and the command code into the second. The memory
// must have room for APP_HEADER_SIZE bytes, which cannot be checked here.
int appProtoInitHeader(void* header, int32_t category, int32_t code) {
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    writeHostHeader(p, APP_PROTOCOL_ID, static_cast<uint8_t>(category), PROTOCOL_CODE_NONE, APP_HEADER_SIZE);
    writeHostSubHeader(p + PROTOCOL_HEADER_SIZE, PROTOCOL_ID_NONE, static_cast<uint16_t>(code));
    return 0;
}

// Works in place: the body starts at buffer[0] on entry and sits behind the headers on return. The
// capacity is the buffer size on the way in and the total message length on the way out, so it
// must be set again before the buffer is reused.
int32_t appProtoPrependHeader(int32_t category, int32_t code, uint8_t* buffer, int32_t bodyLength,
                              int32_t* capacity) {
    if (buffer == nullptr || capacity == nullptr || bodyLength < 0) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    // The sum is 64-bit so that a body length near the 32-bit limit cannot overflow. Once it is
    // known to fit the capacity, narrowing it back loses nothing.
    const int64_t total = static_cast<int64_t>(bodyLength) + APP_HEADER_SIZE;
    if (*capacity < total) return -1;
    // The old and new positions of the body can overlap, which needs memmove. The move must come
    // before the headers are written, as they take the place of the first body bytes.
    std::memmove(buffer + APP_HEADER_SIZE, buffer, static_cast<size_t>(bodyLength));
    writeHostHeader(buffer, APP_PROTOCOL_ID, static_cast<uint8_t>(category), PROTOCOL_CODE_NONE,
                    static_cast<int32_t>(total));
    writeHostSubHeader(buffer + PROTOCOL_HEADER_SIZE, PROTOCOL_ID_NONE, static_cast<uint16_t>(code));
    *capacity = static_cast<int32_t>(total);
    return *capacity;
}

// There are two routes to the same kind of result. Without an agent the headers are written
// directly and elementCode plays no part; with one, the category agent below it does the wrapping.
// Both return the value left in *capacity, or -1.
int32_t appproto::wrapCategory(uint8_t category, int32_t bodyLength, int32_t* capacity, uint8_t* buffer,
                               ProtocolAgentNode* agent, int32_t code, int elementCode) {
    if (buffer == nullptr || capacity == nullptr || *capacity <= 0) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    if (agent == nullptr) return appProtoPrependHeader(category, code, buffer, bodyLength, capacity);
    // The lookup starts from the given agent, so that agent must have the category below it. A
    // missing category or one without a wrap function is traced like a bad argument.
    ProtocolAgentNode* categoryAgent = protocolAgentFindByPath(agent, category, PROTOCOL_ID_NONE);
    if (categoryAgent == nullptr || categoryAgent->wrap == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    // Only -1 counts as failure. Any other result is dropped, and the length returned to the
    // caller is read from *capacity, which the wrap function is expected to have updated.
    if (categoryAgent->wrap(categoryAgent, PROTOCOL_ID_NONE, static_cast<uint16_t>(code), buffer, bodyLength,
                            capacity, elementCode) == -1)
        return -1;
    return *capacity;
}

// The four public wrappers differ only in the category they pass. The body must already be at the
// start of the buffer.
int32_t appProtoWrapListMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                int32_t code, int elementCode) {
    return appproto::wrapCategory(APP_CATEGORY_LIST, bodyLength, capacity, buffer, agent, code, elementCode);
}
int32_t appProtoWrapPatientMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                   int32_t code, int elementCode) {
    return appproto::wrapCategory(APP_CATEGORY_PATIENT, bodyLength, capacity, buffer, agent, code, elementCode);
}
int32_t appProtoWrapEventMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                 int32_t code, int elementCode) {
    return appproto::wrapCategory(APP_CATEGORY_EVENT, bodyLength, capacity, buffer, agent, code, elementCode);
}
int32_t appProtoWrapDrugMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                int32_t code, int elementCode) {
    return appproto::wrapCategory(APP_CATEGORY_DRUG, bodyLength, capacity, buffer, agent, code, elementCode);
}

// ---- the default passive patient ----------------------------------------------------------

int32_t createDefaultPassivePatient(ORVACoreDataGeneralService* generalService, const CSRequestHeader* request,
                                    const CSPatientNameRecord* name) {
    // Used when the caller gives no name. Being static, the record outlives the call, so the
    // publication can point to it without a copy.
    static const CSPatientNameRecord kDefaultName{APP_NO_PATIENT, "Tolby's First Passive Patient", {0, 0, 0}};
    if (generalService == nullptr) return APP_NO_PATIENT;
    ApplicationProtocolPatientServices services;
    {
        // The set is copied under the lock and used after the lock is released. The service calls
        // below can therefore take their time, or register services themselves, without blocking
        // on this mutex.
        std::lock_guard<std::mutex> guard(g_patientServicesLock);
        services = g_patientServices;
    }
    // All four functions are required before any of them is called, so a patient is not created
    // when its state could not be set or its arrival not published.
    if (services.coreDataManager == nullptr || services.cdmCreatePatient == nullptr ||
        services.cdmSetPatientState == nullptr || services.chainPublishPatientAdded == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return APP_NO_PATIENT;
    }
    ORVACoreDataManager* manager = services.coreDataManager(generalService);
    if (manager == nullptr) return APP_NO_PATIENT;

    // Value initialisation zeroes the record, so the header stays zero when no request is given.
    // The record is local and its name is a borrowed pointer; neither is kept alive by this
    // function after it returns.
    CSPatientPublication publication{};
    publication.name = name != nullptr ? name : &kDefaultName;
    if (request != nullptr) publication.header = *request;

    int32_t patientId = services.cdmCreatePatient(manager, nullptr);
    if (patientId != APP_NO_PATIENT) {
        // The state is set before the publication, so receivers hear of the patient only after
        // this call has been made.
        services.cdmSetPatientState(manager, patientId, 3);
        publication.created = 1;
    } else {
        publication.created = 0;
    }
    // A failed creation is published too, with created at 0 and APP_NO_PATIENT as the id.
    // Receivers must look at created before they use the id.
    services.chainPublishPatientAdded(generalService, patientId, &publication);
    return patientId;
}
