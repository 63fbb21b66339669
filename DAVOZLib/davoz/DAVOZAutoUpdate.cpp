/*
 * Exchanges variable values and whole variable lists with a peer, through two handlers that each
 * own a send queue and guard it with their own lock. In both, HandlePacket takes one incoming
 * record, applies it to local variables or to the lists kept for the peer, and then offers one
 * queued packet to the connection. Local changes travel the other way: actions attached to
 * variables and lists build packets and pass them to QueuePacket, where a newer value replaces one
 * still waiting. Queued packets leave only through FlushOne, so HandlePacket has to keep being
 * called; a null record is accepted for that. Methods call each other with the lock held, so the
 * lock must allow the same thread to take it again.
 */
#include "DAVOZAutoUpdate.h"

#include "DAVOZBytes.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZRuntime.h"

#include <cmath>
#include <cstring>
#include <strings.h>
#include <vector>

namespace davoz {

namespace {

// Length of a NUL-terminated text that starts at bytes[offset] and ends inside bytes[0, size);
// -1 when it does not end there.
long boundedText(const uint8_t* bytes, size_t size, size_t offset) {
    // An offset equal to size is ordinary input: when the first of two names ends on the last
    // payload byte, the second is looked up one past it and must come back as -1.
    if (bytes == nullptr || offset >= size) return -1;
    const void* nul = std::memchr(bytes + offset, 0, size - offset);
    return nul == nullptr ? -1 : static_cast<const uint8_t*>(nul) - (bytes + offset);
}

// Letter case is ignored, so "^var" matches "^VAR". A null record or name matches nothing, which
// lets both HandlePacket methods run without a packet.
bool isNamed(const DAVOZPacketRecord* record, const char* name) {
    return record != nullptr && record->name != nullptr && ::strcasecmp(record->name, name) == 0;
}

}  // namespace

// ---- DAVOZAutoUpdateAction ----------------------------------------------------------------

DAVOZAutoUpdateAction::DAVOZAutoUpdateAction(DAVOZConnectionManager* connection, VariableList* variables)
    : Action("DAVOZAutoUpdateAction"), connection_(connection), variables_(variables), updateActions_(nullptr),
      sendQueue_("auto-update") {}

DAVOZAutoUpdateAction::~DAVOZAutoUpdateAction() {
    // Every update action goes, also out of its variable's action list.
    updateActions_.DeleteAll();
}

bool DAVOZAutoUpdateAction::Perform(LinkableObject*) { return true; }

DAVOZConnectionManager* DAVOZAutoUpdateAction::GetConnection() {
    LinkableLock hold(this);
    return connection_;
}

void DAVOZAutoUpdateAction::SetConnection(DAVOZConnectionManager* connection) {
    LinkableLock hold(this);
    connection_ = connection;
}

VariableList* DAVOZAutoUpdateAction::GetVariableList() {
    LinkableLock hold(this);
    return variables_;
}

void DAVOZAutoUpdateAction::SetVariableList(VariableList* list) {
    LinkableLock hold(this);
    variables_ = list;
}

bool DAVOZAutoUpdateAction::GetAcceptUntyped() {
    LinkableLock hold(this);
    return acceptUntyped_;
}

void DAVOZAutoUpdateAction::SetAcceptUntyped(bool flag) {
    LinkableLock hold(this);
    acceptUntyped_ = flag;
}

// Looks at the send queue alone; subscriptions that are still active do not count as work.
bool DAVOZAutoUpdateAction::IsIdle() { return GetQueuedCount() == 0; }

int32_t DAVOZAutoUpdateAction::GetQueuedCount() {
    LinkableLock hold(this);
    return sendQueue_.GetCount();
}

// The variable stays locked from the numeric test to the read, so the packet type and the value
// belong to the same state. The caller owns the returned packet.
DAVOZPacket* DAVOZAutoUpdateAction::MakeValuePacket(Variable* variable) {
    if (variable == nullptr || variable->GetName() == nullptr) return nullptr;
    LinkableLock hold(variable);
    if (variable->IsNumeric()) return new DAVOZPacket(variable->GetName(), variable->GetFloat());
    return new DAVOZPacket(variable->GetName(), variable->GetText());
}

// True means queued, not sent. False comes back only for a null variable or one without a name.
bool DAVOZAutoUpdateAction::QueueVariableUpdate(Variable* variable) {
    DAVOZPacket* packet = MakeValuePacket(variable);
    if (packet == nullptr) return false;
    QueuePacket(packet);
    return true;
}

// Finds the waiting packet that a new one may replace; the packet must not be null. Ordinary
// packets match by packet name. All subscriptions share the name "^VAR", so for them the variable
// name behind the 4 rate bytes decides, and the rate is left out of the comparison: "abc" at 5 Hz
// and "abc" at 10 Hz are both 8 bytes long and match.
DAVOZPacket* DAVOZAutoUpdateAction::FindQueuedRequest(DAVOZPacket* packet) {
    LinkableLock hold(this);
    const bool update = compareDAVOZNames(packet->GetName(), "^VAR") == 0;
    for (int32_t i = 0; i < sendQueue_.GetCount(); ++i) {
        DAVOZPacket* queued = sendQueue_.GetAt(i);
        if (queued == nullptr || compareDAVOZNames(queued->GetName(), packet->GetName()) != 0) continue;
        if (!update) return queued;
        // Equal sizes are checked first because names of different length cannot match. The
        // comparison reads both names as C strings, so a "^VAR" packet must carry its NUL, as
        // BuildUpdateRequest writes it.
        if (queued->GetSize() == packet->GetSize() && packet->GetSize() > 4 &&
            compareDAVOZNames(reinterpret_cast<const char*>(queued->GetData() + 4),
                              reinterpret_cast<const char*>(packet->GetData() + 4)) == 0) {
            return queued;
        }
    }
    return nullptr;
}

// Takes ownership: the packet is either appended or, after its payload was copied into the waiting
// one, deleted. The caller must not touch it afterwards. A merged packet keeps the queue position
// of the older one, so a fast-changing variable neither lengthens the queue nor loses its turn.
void DAVOZAutoUpdateAction::QueuePacket(DAVOZPacket* packet) {
    if (packet == nullptr) return;
    LinkableLock hold(this);
    if (DAVOZPacket* queued = FindQueuedRequest(packet)) {
        queued->SetData(packet->GetType(), packet->GetData(), packet->GetSize());
        delete packet;
        return;
    }
    sendQueue_.Append(packet);
}

// Writes 4 rate bytes, the name and its NUL: "SPEED" gives 4 + 5 + 1 = 10 bytes. The rate is not
// checked here, but ParseUpdateRequest on the receiving side refuses one that is not finite. An
// empty name gives 5 bytes, which is below the 6 that the parser asks for.
DAVOZPacket* DAVOZAutoUpdateAction::BuildUpdateRequest(const char* name, float rateHz) {
    if (name == nullptr) return nullptr;
    const size_t length = std::strlen(name);
    if (length > DAVOZ_MAX_UPDATE_NAME) return nullptr;
    uint8_t bytes[4 + DAVOZ_MAX_UPDATE_NAME + 1];
    storeLEFloat(bytes, rateHz);
    // The extra byte copies the NUL. At the longest name allowed, 123 characters, the buffer of
    // 128 bytes is exactly full.
    std::memcpy(bytes + 4, name, length + 1);
    return new DAVOZPacket("^VAR", DAVOZ_TYPE_NONE, bytes, static_cast<uint16_t>(length + 5));
}

// Either output pointer may be null, and neither output is written unless the whole payload
// passes. A zero or negative rate is finite and is handed on unchanged.
bool DAVOZAutoUpdateAction::ParseUpdateRequest(const uint8_t* bytes, size_t size, std::string* name, float* rateHz) {
    if (bytes == nullptr || size < 6) return false;
    const long length = boundedText(bytes, size, 4);
    if (length < 0 || static_cast<size_t>(length) > DAVOZ_MAX_UPDATE_NAME) return false;
    const float rate = loadLEFloat(bytes);
    if (!std::isfinite(rate)) return false;
    if (name != nullptr) name->assign(reinterpret_cast<const char*>(bytes + 4), static_cast<size_t>(length));
    if (rateHz != nullptr) *rateHz = rate;
    return true;
}

bool DAVOZAutoUpdateAction::RequestAutoUpdate(const char* name, float rateHz) {
    DAVOZPacket* packet = BuildUpdateRequest(name, rateHz);
    if (packet == nullptr) return false;
    QueuePacket(packet);
    return true;
}

// The missing payload is what marks a read request: the peer's HandlePacket answers a packet of
// size 0 with the value of the variable it names.
bool DAVOZAutoUpdateAction::RequestValue(const char* name) {
    if (name == nullptr) return false;
    QueuePacket(new DAVOZPacket(name, DAVOZ_TYPE_NONE, nullptr, 0));
    return true;
}

// Compares variable pointers, not names. HandlePacket relies on this search to keep one update
// action per variable.
VariableUpdateAction* DAVOZAutoUpdateAction::FindAction(Variable* variable) {
    LinkableLock hold(this);
    for (int32_t i = 0; i < updateActions_.GetCount(); ++i) {
        auto* action = dynamic_cast<VariableUpdateAction*>(updateActions_.GetAt(i));
        if (action != nullptr && action->GetVariable() == variable) return action;
    }
    return nullptr;
}

void DAVOZAutoUpdateAction::PollActions() {
    LinkableLock hold(this);
    for (int32_t i = 0; i < updateActions_.GetCount(); ++i) {
        if (auto* action = dynamic_cast<VariableUpdateAction*>(updateActions_.GetAt(i))) action->Poll();
    }
}

void DAVOZAutoUpdateAction::FlushOne() {
    LinkableLock hold(this);
    flushOneDAVOZPacket(connection_, &sendQueue_);
}

// Steps (nothing is consumed without a variable list):
// 1. no value: a read request; a known variable's value is queued.
// 2. "^VAR": subscribe (the rate is only ever raised) and queue the current value.
// 3. "+VAR": find or create the variable; not consumed.
// 4. another name with a value: write it into the variable (numbers low byte first).
// 5. always: poll the update actions and offer one queued packet.
bool DAVOZAutoUpdateAction::HandlePacket(const DAVOZPacketRecord* record) {
    bool consumed = false;
    // The target and a copy of the record's fields carry a write out of the locked block below.
    // Only pointers are copied, so the record's bytes must stay valid until this call returns.
    Variable* target = nullptr;
    DAVOZPacketRecord write{nullptr, 0, nullptr, 0};
    {
        LinkableLock hold(this);
        if (record != nullptr && record->name != nullptr && variables_ != nullptr && active_) {
            const uint8_t* data = record->data;
            // A record without data counts as empty whatever its size field says, so the branches
            // below never read through a null pointer.
            const size_t size = data != nullptr ? record->size : 0;
            // Only an empty packet is looked up here. One that names an unknown variable falls
            // through the later branches and ends up not consumed.
            Variable* known = size == 0 ? variables_->Find(record->name) : nullptr;
            if (known != nullptr) {
                QueueVariableUpdate(known);
                consumed = true;
            } else if (isNamed(record, "^VAR")) {
                std::string name;
                float rate = 0.0f;
                if (ParseUpdateRequest(data, size, &name, &rate)) {
                    // A well-formed subscription is consumed even when the variable is unknown; a
                    // malformed one is left unconsumed.
                    consumed = true;
                    if (Variable* variable = variables_->Find(name.c_str())) {
                        davozDiagnostic("DAVOZAutoUpdateAction: Adding AA request for %s at %.2f Hz\n", name.c_str(),
                                        static_cast<double>(rate));
                        VariableUpdateAction* action = FindAction(variable);
                        if (action == nullptr) {
                            // The action is entered in two lists: updateActions_ lets this object
                            // find, poll and finally delete it, and the variable's own list lets
                            // the variable reach it.
                            action = new VariableUpdateAction(variable, this, rate);
                            updateActions_.AddSorted(action);
                            variable->AddAction(action);
                        } else {
                            // The probe has no variable and serves only to turn the requested rate
                            // into a period, so both sides of the comparison come from the same
                            // conversion. A slower request leaves the running action as it is.
                            VariableUpdateAction probe(nullptr, nullptr, rate);
                            if (probe.GetPeriodMs() < action->GetPeriodMs()) action->SetRate(rate);
                        }
                        // Sent for a repeated subscription too, so the subscriber gets a starting
                        // value without waiting for the next change.
                        QueueVariableUpdate(variable);
                    }
                }
            } else if (isNamed(record, "+VAR")) {
                const long length = boundedText(data, size, 0);
                if (length > 0) variables_->FindOrCreate(reinterpret_cast<const char*>(data));
            } else if (acceptUntyped_ || (record->type >= DAVOZ_TYPE_INT && record->type <= DAVOZ_TYPE_STRING)) {
                target = variables_->Find(record->name);
                if (target != nullptr) {
                    // Knowing the variable is enough to consume the packet. If its type or length
                    // fits none of the cases below, the variable keeps its value.
                    consumed = true;
                    write = DAVOZPacketRecord{record->name, record->type, data, static_cast<uint16_t>(size)};
                }
            }
        }
    }
    // Written with the lock released: the variable's actions may queue packets here.
    if (target != nullptr) {
        uint16_t bits = 0;
        float value = 0.0f;
        if (write.type == DAVOZ_TYPE_INT && readLE16(write.data, write.size, 0, &bits)) {
            // The 16 bits are read as signed before the conversion: bytes FE FF load as 0xFFFE and
            // become -2, not 65534.
            target->SetFloat(static_cast<float>(static_cast<int16_t>(bits)));
        } else if (write.type == DAVOZ_TYPE_FLOAT && readLEFloat(write.data, write.size, 0, &value)) {
            // A value that is not finite is refused: it would reach whatever reads the variable.
            if (std::isfinite(value)) target->SetFloat(value);
        } else if (write.type == DAVOZ_TYPE_STRING && write.data != nullptr) {
            // The text may arrive without a NUL, so a terminated copy is made for SetText. Bytes
            // "ON" of size 2 give "ON" from the whole payload; "ON", NUL, "X" stops at the NUL and
            // gives "ON" as well.
            const long length = boundedText(write.data, write.size, 0);
            const std::string text(reinterpret_cast<const char*>(write.data),
                                   length >= 0 ? static_cast<size_t>(length) : write.size);
            target->SetText(text.c_str());
        }
    }
    // Also reached with a null record. Polling comes before the flush, so a packet queued by an
    // action can already be the one offered in this call.
    PollActions();
    FlushOne();
    return consumed;
}

// ---- DAVOZListManager ---------------------------------------------------------------------

namespace {
constexpr size_t kMaxListName = 509;
// Both names at this limit, with two NULs, a type byte and a float, make 503 + 2 + 1 + 4 = 510
// bytes.
constexpr size_t kMaxListAndVariable = 503;
}  // namespace

DAVOZListManager::DAVOZListManager(const char* name, DAVOZConnectionManager* connection)
    : NamedObject(name), connection_(connection), sendQueue_("lists"), received_("received"),
      listActions_(nullptr), variableActions_(nullptr) {}

// The published lists and their variables are not deleted here, but the actions attached to them
// hold a pointer to this manager. They have to go, or a later change would call into a destroyed
// object.
DAVOZListManager::~DAVOZListManager() {
    LinkableLock hold(this);
    // Deleting an action takes it out of the variable or the observer list that holds it.
    variableActions_.DeleteAll();
    listActions_.DeleteAll();
    while (auto* list = dynamic_cast<VariableList*>(received_.GetFirst())) {
        received_.Remove(list);
        delete list;  // deletes its variables held by no other list
    }
}

DAVOZConnectionManager* DAVOZListManager::GetConnection() {
    LinkableLock hold(this);
    return connection_;
}

void DAVOZListManager::SetConnection(DAVOZConnectionManager* connection) {
    LinkableLock hold(this);
    connection_ = connection;
}

// Searches the lists received from the peer, not those published from here. The manager owns the
// result and deletes it when "~VLIST" arrives, so the pointer should not be kept across
// HandlePacket.
VariableList* DAVOZListManager::FindList(const char* name) {
    LinkableLock hold(this);
    return dynamic_cast<VariableList*>(received_.Find(name));
}

VariableList* DAVOZListManager::GetList(int32_t index) {
    LinkableLock hold(this);
    return dynamic_cast<VariableList*>(received_.GetAt(index));
}

int32_t DAVOZListManager::GetListCount() {
    LinkableLock hold(this);
    return received_.GetCount();
}

bool DAVOZListManager::IsIdle() { return GetQueuedCount() == 0; }

int32_t DAVOZListManager::GetQueuedCount() {
    LinkableLock hold(this);
    return sendQueue_.GetCount();
}

void DAVOZListManager::FlushOne() {
    LinkableLock hold(this);
    flushOneDAVOZPacket(connection_, &sendQueue_);
}

// With a null variable the payload holds the list name alone, as "~VLIST" needs; otherwise both
// names follow each other, each with its NUL. Null is returned when the size does not fit the
// packet's 16-bit length.
DAVOZPacket* DAVOZListManager::BuildNames(const char* packetName, const char* list, const char* variable) {
    if (list == nullptr) return nullptr;
    std::vector<uint8_t> bytes(list, list + std::strlen(list) + 1);
    if (variable != nullptr) bytes.insert(bytes.end(), variable, variable + std::strlen(variable) + 1);
    if (bytes.size() > 0xFFFF) return nullptr;
    return new DAVOZPacket(packetName, DAVOZ_TYPE_NONE, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// List "L1" and variable "x" with a numeric value give 3 + 2 + 1 + 4 = 10 bytes; without the
// value, the type byte is followed by a lone NUL, 7 bytes in all. An unnamed variable is sent with
// an empty name.
DAVOZPacket* DAVOZListManager::BuildAdd(const char* list, Variable* variable, bool withValue) {
    if (list == nullptr || variable == nullptr) return nullptr;
    LinkableLock hold(variable);
    const char* name = variable->GetName() != nullptr ? variable->GetName() : "";
    const size_t listLength = std::strlen(list);
    const size_t nameLength = std::strlen(name);
    if (listLength > kMaxListName || listLength + nameLength > kMaxListAndVariable) return nullptr;
    std::vector<uint8_t> bytes(list, list + listLength + 1);
    bytes.insert(bytes.end(), name, name + nameLength + 1);
    if (withValue && variable->IsNumeric()) {
        bytes.push_back(DAVOZ_TYPE_FLOAT);
        uint8_t f[4];
        storeLEFloat(f, variable->GetFloat());
        bytes.insert(bytes.end(), f, f + 4);
    } else {
        const char* text = withValue ? variable->GetText() : "";
        bytes.push_back(DAVOZ_TYPE_STRING);
        bytes.insert(bytes.end(), text, text + std::strlen(text) + 1);
    }
    // The name limits do not bound the variable's text, so the total still has to be checked
    // against the 16-bit length.
    if (bytes.size() > 0xFFFF) return nullptr;
    return new DAVOZPacket("VLIST+", DAVOZ_TYPE_NONE, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

void DAVOZListManager::QueuePacket(DAVOZPacket* packet) {
    // Null is accepted so that the result of BuildAdd or BuildNames can be passed on directly when
    // it refused to build. Any other packet belongs to the queue from here on.
    if (packet == nullptr) return;
    LinkableLock hold(this);
    if (compareDAVOZNames(packet->GetName(), "VLIST+") == 0) {
        // The two names (with their NULs) identify the entry.
        const uint8_t* mine = packet->GetData();
        const size_t size = packet->GetSize();
        const long listLength = boundedText(mine, size, 0);
        const long nameLength = listLength >= 0 ? boundedText(mine, size, static_cast<size_t>(listLength) + 1) : -1;
        if (nameLength >= 0) {
            // For "L1" and "x" the key is 2 + 1 + 2 = 5 bytes, which stops short of the type byte
            // and value. Including the NULs keeps "ab" with "c" apart from "a" with "bc".
            const size_t key = static_cast<size_t>(listLength + nameLength + 2);
            for (int32_t i = 0; i < sendQueue_.GetCount(); ++i) {
                DAVOZPacket* queued = sendQueue_.GetAt(i);
                if (queued == nullptr || compareDAVOZNames(queued->GetName(), "VLIST+") != 0) continue;
                // The size test comes first so that the comparison stays inside the queued
                // payload.
                if (queued->GetSize() >= key && std::memcmp(queued->GetData(), mine, key) == 0) {
                    queued->SetData(packet->GetType(), packet->GetData(), packet->GetSize());
                    delete packet;
                    return;
                }
            }
        }
    }
    sendQueue_.Append(packet);
}

// The search compares manager and list, so a variable that is in two published lists carries one
// action for each, while publishing the same list again adds no second one. Without it, each
// change would run duplicate actions.
void DAVOZListManager::Watch(VariableList* list, Variable* variable) {
    if (variable == nullptr) return;
    LinkableLock hold(this);
    if (ActionList* actions = variable->GetActions()) {
        for (int32_t i = 0; i < actions->GetCount(); ++i) {
            auto* existing = dynamic_cast<VarAction*>(actions->GetAt(i));
            if (existing != nullptr && existing->manager == this && existing->list == list) return;
        }
    }
    auto* action = new VarAction(list, this);
    variableActions_.AddSorted(action);
    variable->AddAction(action);
}

void DAVOZListManager::Unwatch(VariableList* list, Variable* variable) {
    if (variable == nullptr) return;
    LinkableLock hold(this);
    ActionList* actions = variable->GetActions();
    if (actions == nullptr) return;
    for (int32_t i = 0; i < actions->GetCount(); ++i) {
        auto* action = dynamic_cast<VarAction*>(actions->GetAt(i));
        if (action != nullptr && action->manager == this && action->list == list) {
            // The deletion changes the list being walked, so the loop must end here.
            delete action;  // leaves the variable and this manager's list
            return;
        }
    }
}

bool DAVOZListManager::Publish(VariableList* list, bool maintain) {
    if (list == nullptr || list->GetName() == nullptr) return false;
    LinkableLock hold(this);
    // Held until the observer is attached, so that the entries queued below and the later
    // notifications describe one unbroken sequence of changes.
    LinkableLock listLock(list);
    const char* name = list->GetName();
    // FindList covers the peer's lists: if the peer already publishes one of this name, the
    // present entries are not sent. The actions are attached all the same, so later changes are.
    if (FindList(name) == nullptr) {
        for (int32_t i = 0; i < list->GetCount(); ++i) QueuePacket(BuildAdd(name, list->GetAt(i), maintain));
    }
    ListActionBase* action = maintain ? static_cast<ListActionBase*>(new VarListAction(list, this))
                                      : static_cast<ListActionBase*>(new ListAction(list, this));
    listActions_.AddSorted(action);
    const bool observed = list->AddObserver(action);
    if (maintain) {
        for (int32_t i = 0; i < list->GetCount(); ++i) Watch(list, list->GetAt(i));
    }
    return observed;
}

// Succeeds for any named list, published or not, and queues "~VLIST" for it. With dropActions
// false, the variables keep their VarActions; these go on queuing changes and read the list's
// name, so the list must outlive them.
bool DAVOZListManager::Unpublish(VariableList* list, bool dropActions) {
    if (list == nullptr || list->GetName() == nullptr) return false;
    LinkableLock hold(this);
    // The index advances only when nothing was deleted, because deleting an action moves the next
    // one into its place.
    for (int32_t i = 0; i < listActions_.GetCount();) {
        auto* action = dynamic_cast<ListActionBase*>(listActions_.GetAt(i));
        if (action != nullptr && action->list == list) {
            list->RemoveObserver(action);
            delete action;
        } else {
            ++i;
        }
    }
    if (dropActions) {
        for (int32_t i = 0; i < variableActions_.GetCount();) {
            auto* action = dynamic_cast<VarAction*>(variableActions_.GetAt(i));
            if (action != nullptr && action->list == list) {
                delete action;
            } else {
                ++i;
            }
        }
    }
    QueuePacket(BuildNames("~VLIST", list->GetName(), nullptr));
    return true;
}

// Announces names only; the values stay empty because this form of publishing does not follow
// them. Messages about anything other than a Variable are ignored.
bool DAVOZListManager::ListAction::Execute(LinkableObject* argument) {
    auto* message = dynamic_cast<ListMessage*>(argument);
    if (message == nullptr) return false;
    auto* variable = dynamic_cast<Variable*>(message->GetObject());
    if (variable == nullptr) return false;
    if (message->GetKind() == LIST_OBJECT_ADDED) {
        manager->QueuePacket(BuildAdd(list->GetName(), variable, false));
    } else if (message->GetKind() == LIST_OBJECT_REMOVED) {
        manager->QueuePacket(BuildNames("VLIST-", list->GetName(), variable->GetName()));
    }
    return false;
}

bool DAVOZListManager::VarListAction::Execute(LinkableObject* argument) {
    auto* message = dynamic_cast<ListMessage*>(argument);
    if (message == nullptr) return false;
    auto* variable = dynamic_cast<Variable*>(message->GetObject());
    if (variable == nullptr) return false;
    if (message->GetKind() == LIST_OBJECT_ADDED) {
        manager->Watch(list, variable);
        manager->QueuePacket(BuildAdd(list->GetName(), variable, true));
    } else if (message->GetKind() == LIST_OBJECT_REMOVED) {
        // An action left behind would send "VLIST+" on the next change, and the peer would create
        // the removed entry again.
        manager->Unwatch(list, variable);
        manager->QueuePacket(BuildNames("VLIST-", list->GetName(), variable->GetName()));
    }
    return false;
}

// Runs with the changed variable as argument. Several changes before the next flush collapse into
// one packet in QueuePacket.
bool DAVOZListManager::VarAction::Execute(LinkableObject* argument) {
    auto* variable = dynamic_cast<Variable*>(argument);
    if (variable == nullptr) return false;
    manager->QueuePacket(BuildAdd(list->GetName(), variable, true));
    return true;
}

bool DAVOZListManager::HandlePacket(const DAVOZPacketRecord* record) {
    LinkableLock hold(this);
    bool consumed = false;
    const uint8_t* data = record != nullptr ? record->data : nullptr;
    const size_t size = data != nullptr ? record->size : 0;
    if (isNamed(record, "VLIST+")) {
        consumed = true;
        const long listLength = boundedText(data, size, 0);
        const long nameLength = listLength >= 0 ? boundedText(data, size, static_cast<size_t>(listLength) + 1) : -1;
        // Meaningful only once nameLength is known not to be negative, which the next test checks
        // first. For "L1", "x" and a float, the type byte is at 2 + 1 + 2 = 5 and the value starts
        // at 6.
        const size_t typeAt = static_cast<size_t>(listLength + nameLength + 2);
        if (nameLength >= 0 && typeAt + 1 < size) {
            const char* listName = reinterpret_cast<const char*>(data);
            const char* name = listName + listLength + 1;
            const uint8_t type = data[typeAt];
            float value = 0.0f;
            const bool isFloat = type == DAVOZ_TYPE_FLOAT && readLEFloat(data, size, typeAt + 1, &value) &&
                                 std::isfinite(value);
            const long textLength = type == DAVOZ_TYPE_STRING ? boundedText(data, size, typeAt + 1) : -1;
            // The value is validated before any list is looked up or created, so a malformed
            // packet leaves no empty list behind.
            if (isFloat || textLength >= 0) {
                auto* list = dynamic_cast<VariableList*>(received_.Find(listName));
                // The limit stops new lists only; those already kept still take updates.
                if (list == nullptr && received_.GetCount() >= DAVOZ_PEER_LISTS_MAX) {
                    davozDiagnostic("DAVOZListManager: peer list not kept, %d lists already.\n", DAVOZ_PEER_LISTS_MAX);
                    // This early return skips the flush at the end, so the queue gets its turn
                    // here.
                    FlushOne();
                    return consumed;
                }
                if (list == nullptr) {
                    list = new VariableList(listName);
                    received_.AddSorted(list);
                }
                const char* text = reinterpret_cast<const char*>(data + typeAt + 1);
                Variable* variable = list->Find(name);
                // As with the lists, a full list refuses new names but still updates the variables
                // it has.
                if (variable == nullptr && list->GetCount() >= DAVOZ_PEER_LIST_VARIABLES_MAX) {
                    davozDiagnostic("DAVOZListManager: peer list entry not kept, %d entries already.\n",
                                    DAVOZ_PEER_LIST_VARIABLES_MAX);
                } else if (variable == nullptr) {
                    variable = isFloat ? new Variable(name, value) : new Variable(name, text);
                    list->Add(variable);
                } else if (isFloat) {
                    variable->SetFloat(value);
                } else {
                    variable->SetText(text);
                }
            }
        }
    } else if (isNamed(record, "VLIST-")) {
        consumed = true;
        const long listLength = boundedText(data, size, 0);
        const long nameLength = listLength >= 0 ? boundedText(data, size, static_cast<size_t>(listLength) + 1) : -1;
        // A payload with the list name alone gives -1 here and is consumed without effect.
        if (nameLength >= 0) {
            if (auto* list = dynamic_cast<VariableList*>(received_.Find(reinterpret_cast<const char*>(data)))) {
                if (Variable* variable = list->Find(reinterpret_cast<const char*>(data) + listLength + 1)) {
                    list->Remove(variable);
                    // The count is read after the removal, so zero means this was the last list
                    // holding the variable. One that is also in another list lives on there.
                    if (variable->GetMembershipCount() == 0) delete variable;
                }
            }
        }
    } else if (isNamed(record, "~VLIST")) {
        consumed = true;
        if (boundedText(data, size, 0) >= 0) {
            if (auto* list = dynamic_cast<VariableList*>(received_.Find(reinterpret_cast<const char*>(data)))) {
                received_.Remove(list);
                delete list;
            }
        }
    }
    FlushOne();
    return consumed;
}

}  // namespace davoz
