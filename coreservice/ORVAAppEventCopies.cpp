// Copies of application event bodies; see the header for the bodies and results.
#include "ORVAAppEventCopies.h"

#include "CSLog.h"

#include <cmath>
#include <cstring>

namespace {

// Turns raw event bodies into typed result records, refusing any body whose size or contents do
// not fit its event. Each entry point checks its pointers, directly or through a shared helper,
// reads the leading 32-bit words by memcpy, checks the mode, kind or flag where the event has one,
// and then hands a variable tail to copyBlockData, copyText or copyVariables. The buffer, capacity
// and list fields of a result record are inputs, so the caller must set them before the call.
constexpr const char* kAppEventCopiesSource = "ORVACSAppProtoAction";
constexpr int32_t kWireModeFluids = 0x10000;

// Only a missing pointer or an unusable list leaves a trace; a malformed body is refused silently
// with -1.
bool argumentsPresent(const void* body, const void* out) {
    if (body == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kAppEventCopiesSource);
        return false;
    }
    return true;
}

// The body has no guaranteed alignment, so the word is copied out instead of read through a cast
// pointer. There is no bounds check here: callers must first have checked that the body holds
// index + 1 words.
int32_t wordAt(const void* body, int32_t index) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(body) + 4 * static_cast<int64_t>(index), sizeof v);
    return v;
}

float floatAt(const void* body, int32_t index) {
    float v;
    std::memcpy(&v, static_cast<const uint8_t*>(body) + 4 * static_cast<int64_t>(index), sizeof v);
    return v;
}

// Reads the first n words of a body that must hold at least n words.
bool readWords(const void* body, int32_t length, int32_t n, int32_t* words) {
    // The product is formed in 64 bits so that it cannot overflow. For n = 3 a body of 11 bytes is
    // refused and one of 12 or more is accepted; words is untouched on refusal.
    if (length < 0 || static_cast<int64_t>(length) < 4 * static_cast<int64_t>(n)) return false;
    for (int32_t i = 0; i < n; ++i) words[i] = wordAt(body, i);
    return true;
}

// Copies the whole field and then overwrites its last byte, so a 32-byte name keeps at most 31
// characters. The size must be at least 1, and the source must have that many readable bytes.
void copyName(char* to, const uint8_t* from, size_t size) {
    std::memcpy(to, from, size);
    to[size - 1] = '\0';
}

// {ref, value, n, n bytes} from word 2 on: the block's length must match the body exactly.
int copyBlockData(const void* body, int32_t length, int32_t n, AppEventBlockCopy* out) {
    // A body of 20 bytes is accepted only with n = 8. The sum is 64-bit, so a huge n from the body
    // cannot wrap round to a matching length.
    if (n < 0 || 12 + static_cast<int64_t>(n) != length) return -1;
    const uint8_t* data = static_cast<const uint8_t*>(body) + 12;
    out->length = n;
    // An empty block reports null data even when a buffer was given, and its capacity is then not
    // looked at.
    if (n == 0) {
        out->data = nullptr;
        return 0;
    }
    if (out->buffer == nullptr) {
        out->data = data;
        return 0;
    }
    if (out->capacity < n) return -1;
    std::memcpy(out->buffer, data, static_cast<size_t>(n));
    out->data = out->buffer;
    return 0;
}

// The text that follows `words` words of the body (at least one byte of it must be there).
int copyText(const void* body, int32_t length, int32_t words, AppEventTextCopy* out) {
    const int64_t start = 4 * static_cast<int64_t>(words);
    // With four words before the text the body needs at least 17 bytes. A lone NUL there is
    // accepted as an empty text of length 0.
    if (length <= start) return -1;
    const char* text = static_cast<const char*>(body) + start;
    const size_t room = static_cast<size_t>(length - start);
    // The search is bounded by the bytes left, so a text without a NUL ends at the body's end.
    const size_t n = strnlen(text, room);
    out->textLength = static_cast<int32_t>(n);
    if (out->buffer == nullptr) {
        out->text = text;
        return 0;
    }
    // A text of 5 bytes needs a capacity of 6. Testing for capacity below 1 first keeps a negative
    // value from becoming a huge unsigned number in the comparison.
    if (out->capacity < 1 || static_cast<size_t>(out->capacity) - 1 < n) return -1;
    std::memcpy(out->buffer, text, n);
    out->buffer[n] = '\0';
    out->text = out->buffer;
    return 0;
}

// Events 30 and 31: the three head words, the mode mapped by `mapMode`, and count entries of
// `Item` whose numeric words come first and whose name is the last 32 bytes.
template <typename Item>
int copyVariables(const void* body, int32_t length, AppEventVariableListCopy* out, int32_t (*mapMode)(int32_t)) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t head[3];
    if (!readWords(body, length, 3, head)) return -1;
    const int32_t mode = mapMode(head[1]);
    const int32_t count = head[2];
    if (mode < 0 || count < 0) return -1;
    // Two 36-byte entries need exactly 12 + 72 = 84 bytes. This 64-bit check is what keeps the
    // entry loop below inside the body.
    if (12 + static_cast<int64_t>(sizeof(Item)) * count != length) return -1;
    out->reference = head[0];
    out->mode = mode;
    out->count = count;
    ORVAArray* list = out->list;
    // The count has been reported by now too, so a caller can ask for the head alone.
    if (list == nullptr) return 0;
    // The insert operation receives only a pointer to the item, so the list must have been set up
    // for this exact entry size, 36 or 40 bytes.
    if (list->insert == nullptr || list->elementSize != static_cast<int32_t>(sizeof(Item))) {
        CS_ARGCHECK_TRACE(kAppEventCopiesSource);
        return -1;
    }
    const uint8_t* entry = static_cast<const uint8_t*>(body) + 12;
    // The numeric part is 4 bytes for event 30 and 8 bytes for event 31, where the duration
    // follows the value.
    constexpr size_t kWords = sizeof(Item) - APP_EVENT_NAME_SIZE;
    for (int32_t i = 0; i < count; ++i, entry += sizeof(Item)) {
        Item item;
        std::memcpy(&item, entry, kWords);
        copyName(item.name, entry + kWords, APP_EVENT_NAME_SIZE);
        // A failed insert stops the loop, but the entries inserted before it stay in the list.
        if (list->insert(list, -1, &item) != 0) return -1;
    }
    return 0;
}

// Reported modes are all positive, which leaves -1 free to mean refusal. Wire mode 1 is refused,
// and 0x10000 becomes 4.
int32_t mapChangeMode(int32_t wire) {
    switch (wire) {
    case 0: return APP_CHANGE_MODE_CHANGE;
    case 2: return APP_CHANGE_MODE_OVERRIDE;
    case 3: return APP_CHANGE_MODE_RESET;
    case kWireModeFluids: return APP_CHANGE_MODE_FLUIDS;
    default: return -1;
    }
}

// Changes with a duration have no reset.
int32_t mapDurationChangeMode(int32_t wire) { return wire == 3 ? -1 : mapChangeMode(wire); }

// n must not exceed 3, the size of the local array. Words that are not read stay 0, so n = 2
// yields {word 0, word 1, 0}.
int copyWords(const void* body, int32_t length, int32_t n, AppEventWords* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t w[3] = {0, 0, 0};
    if (!readWords(body, length, n, w)) return -1;
    for (int32_t i = 0; i < 3; ++i) out->word[i] = w[i];
    return 0;
}

}  // namespace

// The second body word lands in word[2], because word[1] is filled with the no-patient value: {7,
// 40} becomes {7, APP_NO_PATIENT, 40}.
int copyAppEventPatientRef(const void* body, int32_t length, AppEventWords* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t w[2];
    if (!readWords(body, length, 2, w)) return -1;
    out->word[0] = w[0];
    out->word[1] = APP_NO_PATIENT;
    out->word[2] = w[1];
    return 0;
}

int copyAppEventPauseState(const void* body, int32_t length, AppEventWords* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t w[3];
    if (!readWords(body, length, 3, w)) return -1;
    // The state is checked before anything is stored, so a refused body leaves the result
    // unchanged.
    if (w[1] != 0 && w[1] != 1) return -1;
    for (int32_t i = 0; i < 3; ++i) out->word[i] = w[i];
    return 0;
}

// A speed that is not finite is refused: it would become the patient's clock rate.
int copyAppEventSpeed(const void* body, int32_t length, AppEventSpeed* out) {
    if (!argumentsPresent(body, out)) return -1;
    // The middle word is a float, so the length is checked here by hand for three words instead of
    // through readWords.
    if (length < 12) return -1;
    const float speed = floatAt(body, 1);
    if (!std::isfinite(speed)) return -1;
    out->reference = wordAt(body, 0);
    out->speed = speed;
    out->value = wordAt(body, 2);
    return 0;
}

int copyAppEventDataBlock(const void* body, int32_t length, AppEventBlockCopy* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t w[3];
    if (!readWords(body, length, 3, w)) return -1;
    out->reference = w[0];
    out->value = w[1];
    // The third word is the block length, and the body must then be exactly 12 + n bytes long.
    return copyBlockData(body, length, w[2], out);
}

int copyAppEventPatientRecord(const void* body, int32_t length, AppEventPatientName* out) {
    if (!argumentsPresent(body, out)) return -1;
    // This size covers the four words and the name behind them, which is why the result of
    // readWords below needs no test.
    if (length < static_cast<int32_t>(sizeof(AppEventPatientName))) return -1;
    int32_t w[4];
    readWords(body, length, 4, w);
    if (w[2] != 0 && w[2] != 1) return -1;
    out->first = w[0];
    copyName(out->name, static_cast<const uint8_t*>(body) + 16, sizeof out->name);
    out->word = w[1];
    out->flag = w[2];
    out->last = w[3];
    return 0;
}

int copyAppEventVariableList(const void* body, int32_t length, AppEventVariableListCopy* out) {
    return copyVariables<ChangeNotificationItem>(body, length, out, mapChangeMode);
}

int copyAppEventVariableValueList(const void* body, int32_t length, AppEventVariableListCopy* out) {
    return copyVariables<ChangeNotificationItemWithDuration>(body, length, out, mapDurationChangeMode);
}

int copyAppEvent32Body(const void* body, int32_t length, AppEventTextCopy* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t w[4];
    if (!readWords(body, length, 4, w)) return -1;
    // Kind 0 is the sole form accepted; its text starts at byte 16, after the four words.
    if (w[1] != 0) return -1;
    for (int32_t i = 0; i < 4; ++i) out->word[i] = w[i];
    return copyText(body, length, 4, out);
}

int copyAppEvent33Block(const void* body, int32_t length, AppEventBlockCopy* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t w[3];
    if (!readWords(body, length, 3, w)) return -1;
    out->reference = w[0];
    // The kind decides what the third word means: the value itself for kind 0, the byte count of
    // the block for kind 1.
    switch (w[1]) {
    case 0:
        if (length != 12) return -1;
        out->value = w[2];
        out->length = 0;
        out->data = nullptr;
        return 0;
    case 1:
        // This form carries no value of its own, so the no-patient value marks the field as unset.
        out->value = APP_NO_PATIENT;
        return copyBlockData(body, length, w[2], out);
    default:
        return -1;
    }
}

int copyAppEvent34Body(const void* body, int32_t length, AppEventWords* out) { return copyWords(body, length, 3, out); }

int copyAppEvent35Text(const void* body, int32_t length, AppEventTextCopy* out) {
    if (!argumentsPresent(body, out)) return -1;
    int32_t ref;
    if (!readWords(body, length, 1, &ref)) return -1;
    out->word[0] = ref;
    // Only one word precedes the text here, so the other three are cleared and the text starts at
    // byte 4.
    out->word[1] = out->word[2] = out->word[3] = 0;
    return copyText(body, length, 1, out);
}

int copyAppEvent48Body(const void* body, int32_t length, AppEventWords* out) { return copyWords(body, length, 3, out); }

int copyAppEvent49PatientRef(const void* body, int32_t length, int32_t* out) {
    if (!argumentsPresent(body, out)) return -1;
    // The word is written straight to the caller's variable, and only once the length has been
    // accepted.
    return readWords(body, length, 1, out) ? 0 : -1;
}

int copyAppEvent50Body(const void* body, int32_t length, AppEventWords* out) { return copyWords(body, length, 2, out); }
