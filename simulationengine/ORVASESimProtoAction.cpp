// Payload readers, event copies and the flush command.
#include "ORVASESimProtoAction.h"

#include "ORVASimulationEngineServices.h"
#include "CSLog.h"

#include <cstring>

namespace {

constexpr const char* kSESimProtoActionSource = "ORVASESimProtoAction";

// Copies the bytes because a payload offset need not be aligned for a 32-bit read. There is no
// bounds check: callers compare the length first.
uint32_t wordAt(const uint8_t* payload, int32_t offset) {
    uint32_t v;
    std::memcpy(&v, payload + offset, sizeof v);
    return v;
}

// True when the list can take elements of `elementSize` at its end.
bool listAppends(ORVAArray* list, int32_t elementSize) {
    // The readers pass the address of a local element to insert, so the list's element size must
    // match that element exactly.
    return list->insert != nullptr && list->elementSize == elementSize;
}

// Copies an entry's name: up to its NUL, at most the 32 bytes of the entry.
void copyEntryName(char (&to)[SIM_NAME_LENGTH], const uint8_t* from) {
    // Clearing first leaves zeros after a short name: 3 characters are followed by 29 zero bytes,
    // and whatever the payload held after the NUL is not carried over. A name that fills all 32
    // bytes ends up without a NUL.
    std::memset(to, 0, sizeof to);
    std::memcpy(to, from, strnlen(reinterpret_cast<const char*>(from), SIM_NAME_LENGTH));
}

// The shared steps of the readers: arguments, controller id, list checks, then the count checked
// against the length. `countOffset` is the count word; entries start at `headBytes`. Returns the
// list to append to, with *n set; null with *result set when the reader ends here.
template <typename Target>
ORVAArray* readHead(const void* payload, int32_t length, Target* target, int32_t headBytes, int32_t countOffset,
                    int32_t entrySize, int32_t elementSize, int32_t* n, int* result) {
    *result = -1;
    if (payload == nullptr || target == nullptr) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return nullptr;
    }
    const auto* p = static_cast<const uint8_t*>(payload);
    // Comes before the first word is read. The head size passed in must also cover the count word,
    // since this is the only check made before that read.
    if (length < headBytes) return nullptr;
    target->controllerId = wordAt(p, 0);
    if (target->list == nullptr) {
        *result = 0;
        return nullptr;
    }
    if (!listAppends(target->list, elementSize)) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return nullptr;
    }
    // Read as signed, so a count word of 0xFFFFFFFF becomes -1 and is refused below.
    const auto count = static_cast<int32_t>(wordAt(p, countOffset));
    // The length must match exactly: 2 entries of 44 bytes need the head plus 88 bytes, and one
    // byte more or less is refused. In 32 bits, 100000000 entries of 44 bytes would wrap around
    // from 4400000000 to 105032704, so the product is taken in 64 bits. A count of 0 is accepted
    // and leaves the list empty.
    if (count < 0 || headBytes + static_cast<int64_t>(count) * entrySize != length) return nullptr;
    *n = count;
    *result = 0;
    return target->list;
}

}  // namespace

// ---- readers ------------------------------------------------------------------------------

int readSimSubscribeList(const void* payload, int32_t length, SimSubscribeListTarget* target) {
    int32_t n = 0;
    int result;
    ORVAArray* list = readHead(payload, length, target, SIM_SUBSCRIBE_HEAD, 4, SIM_SUBSCRIBE_ENTRY,
                               static_cast<int32_t>(sizeof(SimSubscribeEntry)), &n, &result);
    // A null list covers both a refusal and a caller that wanted only the controller id; the
    // result, -1 or 0, tells them apart.
    if (list == nullptr) return result;
    const auto* p = static_cast<const uint8_t*>(payload) + SIM_SUBSCRIBE_HEAD;
    for (int32_t i = 0; i < n; ++i, p += SIM_SUBSCRIBE_ENTRY) {
        SimSubscribeEntry e{};
        e.period = wordAt(p, 0);
        e.fallbackPeriod = wordAt(p, 4);
        e.scale = static_cast<int32_t>(wordAt(p, 8));
        // The name follows three words, so it starts at 12 and ends at 12 + 32 = 44, the size of
        // an entry.
        copyEntryName(e.name, p + 12);
        // A failed insert ends the read, and the entries appended before it stay in the list.
        if (list->insert(list, -1, &e) != 0) return -1;
    }
    return 0;
}

int readSimPublishList(const void* payload, int32_t length, SimPublishListTarget* target) {
    int32_t n = 0;
    int result;
    ORVAArray* list = readHead(payload, length, target, SIM_PUBLISH_HEAD, 4, SIM_PUBLISH_ENTRY,
                               static_cast<int32_t>(sizeof(SimPublishEntry)), &n, &result);
    if (list == nullptr) return result;
    const auto* p = static_cast<const uint8_t*>(payload) + SIM_PUBLISH_HEAD;
    for (int32_t i = 0; i < n; ++i, p += SIM_PUBLISH_ENTRY) {
        SimPublishEntry e{};
        e.period = wordAt(p, 0);
        e.scale = static_cast<int32_t>(wordAt(p, 4));
        // There is no fallback period here, so the name starts at 8 and the entry ends at 40.
        copyEntryName(e.name, p + 8);
        if (list->insert(list, -1, &e) != 0) return -1;
    }
    return 0;
}

int readSimItemIdList(const void* payload, int32_t length, SimItemIdListTarget* target) {
    int32_t n = 0;
    int result;
    ORVAArray* list = readHead(payload, length, target, SIM_ITEM_ID_HEAD, 4, SIM_ITEM_ID_ENTRY,
                               static_cast<int32_t>(sizeof(uint32_t)), &n, &result);
    if (list == nullptr) return result;
    const auto* p = static_cast<const uint8_t*>(payload) + SIM_ITEM_ID_HEAD;
    for (int32_t i = 0; i < n; ++i, p += SIM_ITEM_ID_ENTRY) {
        // Goes through a local variable because insert takes the address of an element, and the id
        // in the payload may be unaligned.
        const uint32_t id = wordAt(p, 0);
        if (list->insert(list, -1, &id) != 0) return -1;
    }
    return 0;
}

// Does not use readHead: its head has an extra word between the controller id and the count, and
// that word has to be tested before the count.
int readSimValueList(const void* payload, int32_t length, SimValueListTarget* target) {
    if (payload == nullptr || target == nullptr) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(payload);
    if (length < SIM_VALUES_HEAD) return -1;
    target->controllerId = wordAt(p, 0);
    ORVAArray* list = target->list;
    if (list == nullptr) return 0;
    if (!listAppends(list, static_cast<int32_t>(sizeof(SimValueElement)))) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return -1;
    }
    if (wordAt(p, 4) != 0) return -1;
    // Set before the count is checked, so a refused count leaves it changed. Callers must go by
    // the return value, not by this field.
    target->changeMode = SIM_CHANGE_MODE_CHANGE;
    const auto n = static_cast<int32_t>(wordAt(p, 8));
    if (n < 0 || SIM_VALUES_HEAD + static_cast<int64_t>(n) * SIM_VALUES_ENTRY != length) return -1;
    p += SIM_VALUES_HEAD;
    for (int32_t i = 0; i < n; ++i, p += SIM_VALUES_ENTRY) {
        SimValueElement e{};
        e.itemId = wordAt(p, 0);
        e.zero = 0;
        // Each entry holds the item id, the scale and the value word, at 0, 4 and 8. The scale is
        // used up here to get the float back, so it does not appear in the element.
        e.value = simProtoValueFromWord(static_cast<int32_t>(wordAt(p, 4)), wordAt(p, 8));
        if (list->insert(list, -1, &e) != 0) return -1;
    }
    return 0;
}

// ---- copies -------------------------------------------------------------------------------
namespace {

// Every copy is a whole payload of host-order words into a record of the same layout.
template <typename Record>
int copyPayload(const void* payload, int32_t length, Record* destination) {
    if (payload == nullptr || destination == nullptr) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return -1;
    }
    // A longer payload is refused as well as a shorter one, and the destination is then left
    // untouched. Record types of equal size are not told apart, so the caller has to pick the copy
    // that fits the message.
    if (length != static_cast<int32_t>(sizeof(Record))) return -1;
    std::memcpy(destination, payload, sizeof(Record));
    return 0;
}

}  // namespace

int copySimEvent1(const void* payload, int32_t length, SimEventFloatPair* destination) {
    return copyPayload(payload, length, destination);
}
int copySimEvent2(const void* payload, int32_t length, SimEventFloatValue* destination) {
    return copyPayload(payload, length, destination);
}
int copySimEvent5(const void* payload, int32_t length, SimEventValue* destination) {
    return copyPayload(payload, length, destination);
}
// Takes the same record type as copySimEvent5 and does the same work; the event code is not seen
// or checked here.
int copySimValueEvent(const void* payload, int32_t length, SimEventValue* destination) {
    return copyPayload(payload, length, destination);
}
int copySimPairEvent(const void* payload, int32_t length, SimEventValuePair* destination) {
    return copyPayload(payload, length, destination);
}
int copySimGenericEvent(const void* payload, int32_t length, SimEventValuePair* destination) {
    return copyPayload(payload, length, destination);
}
int copySimCPRReport(const void* payload, int32_t length, SimCPRReport* destination) {
    return copyPayload(payload, length, destination);
}
int copySimFlushCommand(const void* payload, int32_t length, SimFlushCommand* destination) {
    return copyPayload(payload, length, destination);
}

// ---- the flush command --------------------------------------------------------------------

int onSimFlushCommand(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    CSLOG(com_kelmo::CSLOG_INFO, kSESimProtoActionSource) << "Simulation Engine Service Acts on Setup command CMD_FLUSH";
    if (row == nullptr || context == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return -1;
    }
    SimFlushCommand command{};
    // The length check inside the copy means the flag below is read only from a complete command.
    if (copySimFlushCommand(message->data, message->length, &command) != 0) return -1;
    if (command.flushFlag != 0 && command.flushFlag != 1) return -1;

    // A local copy of the service table, so the pointers tested below are the same ones that are
    // called.
    const SEEngineServices services = getSEEngineServices();
    void* patient = services.patientOf != nullptr ? services.patientOf(context) : nullptr;
    if (patient == nullptr || services.findItem == nullptr || services.writeItems == nullptr) {
        CS_ARGCHECK_TRACE(kSESimProtoActionSource);
        return -1;
    }
    // The item is looked up by name on each command, so no id is kept from one patient to the
    // next. A negative id means the patient has no such item, and nothing is written.
    const int32_t sepId = services.findItem(patient, "HW_FLUSH");
    if (sepId < 0) return -1;
    // The flag is known to be 0 or 1 by now; the item store takes floats, so it is written as 0.0
    // or 1.0.
    const float value = command.flushFlag == 1 ? 1.0f : 0.0f;
    return services.writeItems(patient, 1, &sepId, &value, SIM_FLUSH_ORIGIN);
}
