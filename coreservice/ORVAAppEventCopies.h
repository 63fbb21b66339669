// Copies of application event bodies (category 3) into the records the engines act on.
//
// The body is the payload that the event row's decoder left in the message: protocol headers
// removed, the numeric words in host order, names and texts as raw bytes. Each copy takes the
// body, its length in bytes and the result record, and returns 0, or -1 when an argument is
// missing (the argument-check trace, source "ORVACSAppProtoAction") or the body is refused: too
// short for its words, a length or count that does not match the body, a mode, kind, state or
// flag outside the event's set, a speed that is not finite, data or text that does not fit the
// caller's buffer. On -1 the result may be partly written and must not be used.
//
// Bodies and results (all words 32-bit; ref is the patient reference):
//   274, 276 (and the other {ref, value} events 277, 278, 26)
//        {ref, value}                                  -> AppEventWords {ref, 0x7FFFFFFF, value}
//   275  {ref, state 0|1, value}                       -> AppEventWords, the same three
//   279  {ref, float speed, value}                     -> AppEventSpeed, the same three
//   280, 281 (and 27, 28)
//        {ref, value, length n, n bytes}               -> AppEventBlockCopy {ref, value, n, data}
//   282  {simulator ref, patient ref, flag 0|1, value, name[128]}
//                                                      -> AppEventPatientName (the attach record)
//   30   {ref, mode, count, count x {float, name[32]}} -> AppEventVariableListCopy, ChangeNotificationItem
//   31   {ref, mode, count, count x {float, int32 duration ms, name[32]}}
//                                                      -> AppEventVariableListCopy, ...WithDuration
//   32   {ref, kind 0, a, b, text}                     -> AppEventTextCopy {ref, 0, a, b} and the text
//   33   kind 0: {ref, 0, value}                       -> AppEventBlockCopy {ref, value, 0, none}
//        kind 1: {ref, 1, length n, n bytes}           -> AppEventBlockCopy {ref, 0x7FFFFFFF, n, data}
//   34 (and 273), 48
//        three words                                   -> AppEventWords, the same three
//   35   {ref, text}                                   -> AppEventTextCopy {ref, 0, 0, 0} and the text
//   49   {ref}                                         -> the ref
//   50   two words                                     -> AppEventWords {word 0, word 1, 0}
//
// Fixed-size bodies may be longer than the words read (the decoders of 48, 49 and 50 accept
// longer bodies); bodies with a length or count must match it exactly.
//
// Names copied into results are cut so that they end with a NUL inside their field.
//
// Concurrency: the copies keep no state; a list given by the caller is filled through its
// insert operation, which takes the list's own lock when it has one.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "ORVAArray.h"

#include <cstdint>

constexpr int32_t APP_EVENT_NAME_SIZE = 32;

// Change modes reported for events 30 and 31 (the wire modes 0, 2, 3 and 0x10000).
constexpr int32_t APP_CHANGE_MODE_CHANGE = 1;
constexpr int32_t APP_CHANGE_MODE_OVERRIDE = 2;
constexpr int32_t APP_CHANGE_MODE_RESET = 3;
constexpr int32_t APP_CHANGE_MODE_FLUIDS = 4;

// One changed variable of event 30.
struct ChangeNotificationItem {
    float value;
    char name[APP_EVENT_NAME_SIZE];
};
// One changed variable of event 31.
struct ChangeNotificationItemWithDuration {
    float value;
    int32_t duration;  // ms
    char name[APP_EVENT_NAME_SIZE];
};
static_assert(sizeof(ChangeNotificationItem) == 36 && sizeof(ChangeNotificationItemWithDuration) == 40);

// Data of events 280, 281, 27, 28 and 33. Give `buffer` and `capacity` to have the data
// copied (capacity at least the length, else the copy fails); without a buffer `data` points
// into the body and is valid as long as the body is.
struct AppEventBlockCopy {
    int32_t reference;
    int32_t value;
    int32_t length;
    const uint8_t* data;  // null when length is 0
    uint8_t* buffer;      // in: the caller's buffer, or null
    int32_t capacity;     // in: bytes in buffer
};

// Words and text of events 32 and 35. The text is the body after the words up to its first
// NUL (or the body's end). With `buffer` it is copied there and NUL-terminated (capacity must
// hold the text and the NUL, else the copy fails) and `text` points at the buffer; without a
// buffer `text` points into the body and is not terminated.
struct AppEventTextCopy {
    int32_t word[4];
    const char* text;
    int32_t textLength;  // bytes, without the NUL
    char* buffer;        // in
    int32_t capacity;    // in
};

// Variable lists of events 30 and 31. `list` (in) is the caller's array of
// ChangeNotificationItem (30) or ChangeNotificationItemWithDuration (31); the entries are
// appended. Without a list only the reference and the mode are reported.
struct AppEventVariableListCopy {
    int32_t reference;
    int32_t mode;   // 1..4
    int32_t count;  // entries in the body
    ORVAArray* list;
};

int copyAppEventPatientRef(const void* body, int32_t length, AppEventWords* out);
int copyAppEventPauseState(const void* body, int32_t length, AppEventWords* out);
int copyAppEventSpeed(const void* body, int32_t length, AppEventSpeed* out);
int copyAppEventDataBlock(const void* body, int32_t length, AppEventBlockCopy* out);
int copyAppEventPatientRecord(const void* body, int32_t length, AppEventPatientName* out);
int copyAppEventVariableList(const void* body, int32_t length, AppEventVariableListCopy* out);
int copyAppEventVariableValueList(const void* body, int32_t length, AppEventVariableListCopy* out);
int copyAppEvent32Body(const void* body, int32_t length, AppEventTextCopy* out);
int copyAppEvent33Block(const void* body, int32_t length, AppEventBlockCopy* out);
int copyAppEvent34Body(const void* body, int32_t length, AppEventWords* out);
int copyAppEvent35Text(const void* body, int32_t length, AppEventTextCopy* out);
int copyAppEvent48Body(const void* body, int32_t length, AppEventWords* out);
int copyAppEvent49PatientRef(const void* body, int32_t length, int32_t* out);
int copyAppEvent50Body(const void* body, int32_t length, AppEventWords* out);
