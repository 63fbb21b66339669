// What the simulation engine does with decoded simulation-protocol payloads:
//   readers  turn a decoded class 2 payload into its controller id and a list of entries (the
//            RHM service's and the data controllers' actions);
//   copies   hand a decoded class 3 payload or the CMD_FLUSH payload to a caller's record;
//   onSimFlushCommand, the action of class 4 code 7.
//
// Readers and copies take the payload as the decoder left it (host order) with its length; they
// check the length against the payload's count in 64-bit arithmetic and never read past it.
// Entry names are copied up to their NUL; a name without a NUL in its 32 bytes is cut at 32
// bytes (the element then holds no NUL: read it with a bound of 32).
//
// Concurrency: readers and copies touch only their arguments. onSimFlushCommand runs on the
// general service's receive thread; the item write takes the patient's item-store lock.
#pragma once

#include "ORVAArray.h"
#include "ORVAProtocolAgent.h"
#include "ORVASimulationEvents.h"
#include "ORVASimulationProtocol.h"

#include <cstdint>

// The change mode of values that came from a mannequin module: applied to the patient as CHANGE.
constexpr int32_t SIM_CHANGE_MODE_CHANGE = 1;
constexpr int32_t SIM_FLUSH_ORIGIN = -1;  // origin word of the flush write: keeps the change flag

// ---- reader targets and elements ----------------------------------------------------------
// `list` null: only the controller id is wanted. Elements are appended at the end; the list's
// element size must be the element's.
struct SimSubscribeListTarget {
    uint32_t controllerId;
    ORVAArray* list;  // of SimSubscribeEntry (44 bytes)
};
struct SimPublishListTarget {
    uint32_t controllerId;
    ORVAArray* list;  // of SimPublishEntry (40 bytes)
};
struct SimItemIdListTarget {
    uint32_t controllerId;
    ORVAArray* list;  // of uint32_t item ids
};
// SIM_VALUES element: the value already turned back from its word.
struct SimValueElement {
    uint32_t itemId;
    uint32_t zero;  // 0
    float value;
};
static_assert(sizeof(SimValueElement) == 12);
struct SimValueListTarget {
    uint32_t controllerId;
    int32_t changeMode;  // SIM_CHANGE_MODE_CHANGE once read
    ORVAArray* list;     // of SimValueElement
};

struct SimFlushCommand {
    uint32_t firstWord;  // not interpreted
    uint32_t flushFlag;  // 0 or 1
};

// ---- readers: 0 or -1 ---------------------------------------------------------------------
// A null payload or target: argument trace, -1. A payload shorter than its head: -1. The
// controller id is stored before the list is looked at. A list without append operation or of
// another element size: trace, -1, nothing appended. A count that does not match the length: -1,
// nothing appended.
int readSimSubscribeList(const void* payload, int32_t length, SimSubscribeListTarget* target);
int readSimPublishList(const void* payload, int32_t length, SimPublishListTarget* target);
int readSimItemIdList(const void* payload, int32_t length, SimItemIdListTarget* target);  // codes 4 and 5
// Also: word 1 other than 0 gives -1 without a trace; the change mode becomes CHANGE.
int readSimValueList(const void* payload, int32_t length, SimValueListTarget* target);

// ---- copies: 0, or -1 (null arguments: trace; a length other than the payload's: no trace) -
int copySimEvent1(const void* payload, int32_t length, SimEventFloatPair* destination);
int copySimEvent2(const void* payload, int32_t length, SimEventFloatValue* destination);
int copySimEvent5(const void* payload, int32_t length, SimEventValue* destination);
int copySimValueEvent(const void* payload, int32_t length, SimEventValue* destination);    // 3, 4, 10-13, 27
int copySimPairEvent(const void* payload, int32_t length, SimEventValuePair* destination);  // 6-9
int copySimGenericEvent(const void* payload, int32_t length, SimEventValuePair* destination);  // 14-26, 28, 30
int copySimCPRReport(const void* payload, int32_t length, SimCPRReport* destination);      // 29
int copySimFlushCommand(const void* payload, int32_t length, SimFlushCommand* destination);

// ---- the flush command --------------------------------------------------------------------
// Action of class 4 code 7; `context` is the engine's general service. Logs INFO "Simulation
// Engine Service Acts on Setup command CMD_FLUSH" on every call, then writes the flush flag (0 or
// 1) as 0.0 or 1.0 into the SE item HW_FLUSH with origin -1. The write's result; -1 for missing
// arguments (trace), a payload that is not 8 bytes, a flag other than 0 or 1 (nothing written),
// no engine services or patient (trace), or no HW_FLUSH item. Nothing is sent back.
int onSimFlushCommand(MessageEntry* row, void* context, ORVADataXBarMessage* message);
