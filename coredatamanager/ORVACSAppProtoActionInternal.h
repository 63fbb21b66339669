// Shared by the application command handlers' files (internal).
#pragma once

#include "ORVACSAppProtoAction.h"
#include "ORVACoreDataGeneralService.h"

#include "CSLog.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace csapp {

constexpr const char* kCSAppProtoActionInternalSource = "ORVACSAppProtoAction";

// What the common steps of a handler establish.
struct HandlerFrame {
    CSActionCoreService* cs = nullptr;
    ProtocolAgentNode* root = nullptr;  // the application protocol agent above the row
    CSRequestHeader header{};
};

// Checks the row, the context, the record and its payload and finds the application protocol
// agent; builds the request header. False (with the argument trace) when any is missing.
bool begin(MessageEntry* row, void* context, ORVADataXBarMessage* message, HandlerFrame* frame);

// Word `index` of the body (host order). The caller has checked the length.
inline int32_t word(const ORVADataXBarMessage* m, int32_t index) {
    int32_t v;
    std::memcpy(&v, m->data + 4 * static_cast<int64_t>(index), sizeof v);
    return v;
}
inline float floatWord(const ORVADataXBarMessage* m, int32_t index) {
    float v;
    std::memcpy(&v, m->data + 4 * static_cast<int64_t>(index), sizeof v);
    return v;
}
inline bool bodyAtLeast(const ORVADataXBarMessage* m, int64_t bytes) {
    return m != nullptr && m->data != nullptr && static_cast<int64_t>(m->length) >= bytes;
}
inline bool bodyExactly(const ORVADataXBarMessage* m, int64_t bytes) {
    return m != nullptr && m->data != nullptr && static_cast<int64_t>(m->length) == bytes;
}
// A refused body: nothing answered.
inline int refuse(ORVADataXBarMessage* m) {
    if (m != nullptr) m->length = 0;
    return -1;
}
// A command without reply.
inline int noReply(ORVADataXBarMessage* m, int result) {
    m->length = 0;
    return result;
}

inline ORVACoreDataGeneralService* generalServiceOf(const CSActionCoreService* cs) {
    return cs != nullptr && cs->cdm != nullptr && cs->cdm->patientOps != nullptr ? cs->cdm->patientOps->generalService
                                                                                  : nullptr;
}

// ---- the simulator list's rows -------------------------------------------------------------
// The hardware link adaptor tells which address each simulator reference announces from (noted
// when the reference is given, forgotten when it is given back); the simulator list shares its
// rows among those addresses. Thread-safe.
void csAppNoteSimulatorOrigin(int32_t reference, uint32_t address);
void csAppForgetSimulatorOrigin(int32_t reference);

struct SimulatorRowFacts {
    int32_t reference = 0;
    bool attached = false;     // attached to a patient (states 16, 17)
    uint64_t firstListed = 0;  // the reply that first saw the row
    uint64_t origin = 0;       // its address (or its core service, apart from every address)
};
// The rows one reply of `room` rows holds, in order: the attached ones (listed longest first),
// then one row per address in turn, round after round (within an address the rows listed
// longest first; the addresses listed longest first). With more addresses than rows left, one row
// per address: reply r takes the addresses r*left .. r*left+left-1 (modulo their count), each
// address its next row each time the turn comes to it again, so that with A addresses each
// address is in one of any ceil(A / left) consecutive replies, and each of its n rows in one of
// any n * ceil(A / left).
std::vector<size_t> csAppChooseSimulatorRows(const std::vector<SimulatorRowFacts>& rows, size_t room, uint64_t reply);

}  // namespace csapp
