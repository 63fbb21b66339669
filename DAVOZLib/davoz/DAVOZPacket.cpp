/*
 * Keeps a packet's value as one byte buffer plus a record that points into it, and converts
 * between number and text on request. The typed setters encode their argument and end in SetData,
 * the single place where the buffer and the record's type, pointer and size change together. The
 * getters choose a decoding by the stored type and call each other for the mixed cases. Such calls
 * take the packet's lock again while it is held, so the lock has to be reentrant.
 */
#include "DAVOZPacket.h"

#include "DAVOZBytes.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace davoz {

DAVOZPacket::DAVOZPacket(const char* name, int32_t type, const void* data, uint16_t size) : NamedObject(name) {
    record_.name = NamedObject::GetName();
    DAVOZPacket::SetData(type, data, size);
}

// A null record leaves record_ at its defaults apart from the name, so the type stays 0 and the
// data null.
DAVOZPacket::DAVOZPacket(const DAVOZPacketRecord* record) : NamedObject(record != nullptr ? record->name : nullptr) {
    record_.name = NamedObject::GetName();
    if (record != nullptr) DAVOZPacket::SetData(record->type, record->data, record->size);
}

DAVOZPacket::DAVOZPacket(const char* name, const char* text) : NamedObject(name) {
    record_.name = NamedObject::GetName();
    DAVOZPacket::SetString(text);
}

DAVOZPacket::DAVOZPacket(const char* name, float value) : NamedObject(name) {
    record_.name = NamedObject::GetName();
    DAVOZPacket::SetFloat(value);
}

DAVOZPacket::~DAVOZPacket() = default;

bool DAVOZPacket::SetName(const char* name) {
    LinkableLock hold(this);
    NamedObject::SetName(name);
    // The record borrows the name's storage from NamedObject, so the pointer is fetched again
    // after each rename.
    record_.name = NamedObject::GetName();
    return true;
}

const DAVOZPacketRecord* DAVOZPacket::GetRecord() {
    LinkableLock hold(this);
    // This is the live record, not a snapshot: a later setter changes what the caller sees through
    // it.
    return &record_;
}

const uint8_t* DAVOZPacket::GetData() {
    LinkableLock hold(this);
    return record_.data;
}

uint16_t DAVOZPacket::GetSize() {
    LinkableLock hold(this);
    return record_.size;
}

int32_t DAVOZPacket::GetType() {
    LinkableLock hold(this);
    return record_.type;
}

bool DAVOZPacket::SetData(int32_t type, const void* data, uint16_t size) {
    LinkableLock hold(this);
    value_.clear();
    record_.type = DAVOZ_TYPE_NONE;
    record_.data = nullptr;
    record_.size = 0;
    if (data == nullptr || size == 0) return false;
    // Copy first: data may point into this packet's own value.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // The extra NUL stops atof and strtol inside the buffer even when a received text lacks its
    // own; record_.size leaves it out.
    copy.push_back(0);
    value_.swap(copy);
    record_.type = type;
    record_.data = value_.data();
    record_.size = size;
    return true;
}

bool DAVOZPacket::SetFloat(float value) {
    uint8_t bytes[4];
    storeLEFloat(bytes, value);
    return SetData(DAVOZ_TYPE_FLOAT, bytes, sizeof bytes);
}

bool DAVOZPacket::SetInt(int32_t value) {
    uint8_t bytes[2];
    // Higher bits are lost: 70000 is stored as 4464, while -2 becomes 0xFFFE and GetInt's sign
    // extension restores it.
    storeLE16(bytes, static_cast<uint16_t>(value));
    return SetData(DAVOZ_TYPE_INT, bytes, sizeof bytes);
}

bool DAVOZPacket::SetString(const char* text) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    // A text whose size does not fit the 16-bit size field is refused like a null one.
    if (length + 1 > std::numeric_limits<uint16_t>::max()) return false;
    // The longest text accepted has 65534 characters, giving size 65535. An empty text is still a
    // value, of size 1.
    return SetData(DAVOZ_TYPE_STRING, text, static_cast<uint16_t>(length + 1));
}

namespace {
int32_t textToInt(const char* text) {
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t floatToInt(float f) {
    if (std::isnan(f)) return 0;
    // The largest int32_t has no exact float, so the test is against 2^31 with >=; -2^31 is exact
    // and may reach the cast. Without these tests an out-of-range cast would be undefined.
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (f < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}
}  // namespace

float DAVOZPacket::GetFloat() {
    LinkableLock hold(this);
    switch (record_.type) {
    case DAVOZ_TYPE_STRING:
        return record_.data != nullptr ? static_cast<float>(std::atof(reinterpret_cast<const char*>(record_.data))) : 0.0f;
    case DAVOZ_TYPE_INT:
        return static_cast<float>(GetInt());
    case DAVOZ_TYPE_FLOAT:
        return record_.size >= 4 ? loadLEFloat(record_.data) : 0.0f;
    default:
        return 0.0f;
    }
}

int32_t DAVOZPacket::GetInt() {
    LinkableLock hold(this);
    switch (record_.type) {
    case DAVOZ_TYPE_STRING:
        return record_.data != nullptr ? textToInt(reinterpret_cast<const char*>(record_.data)) : 0;
    case DAVOZ_TYPE_INT:
        // Four-byte integers can only come in through SetData or a record, since SetInt writes two
        // bytes.
        if (record_.size >= 4) return static_cast<int32_t>(loadLE32(record_.data));
        if (record_.size >= 2) return static_cast<int16_t>(loadLE16(record_.data));
        return 0;
    case DAVOZ_TYPE_FLOAT:
        return floatToInt(GetFloat());
    default:
        return 0;
    }
}

const char* DAVOZPacket::GetString() {
    LinkableLock hold(this);
    // Large enough for any float in "%f" (up to 39 integer digits, sign, point and 6 decimals).
    char text[64];
    if (record_.type == DAVOZ_TYPE_INT) {
        std::snprintf(text, sizeof text, "%d", GetInt());
        SetString(text);
    } else if (record_.type == DAVOZ_TYPE_FLOAT) {
        // Rewriting the value rounds it to six decimals for later getters too: 2.5 becomes
        // "2.500000" with size 9, and 0.0000001 reads back as 0.
        std::snprintf(text, sizeof text, "%f", static_cast<double>(GetFloat()));
        SetString(text);
    }
    if (record_.type == DAVOZ_TYPE_STRING && record_.data != nullptr) return reinterpret_cast<const char*>(record_.data);
    return nullptr;
}

DAVOZEventArgument::DAVOZEventArgument() : DAVOZPacket("arg", DAVOZ_TYPE_NONE, nullptr, 0) {}

HCPacket::HCPacket(const char* name, int32_t type, const void* data, uint16_t size)
    : DAVOZPacket(name, type, data, size) {}

uint16_t HCPacket::GetChannel() {
    LinkableLock hold(this);
    return channel_;
}

void HCPacket::SetChannel(uint16_t channel) {
    LinkableLock hold(this);
    channel_ = channel;
}

}  // namespace davoz
