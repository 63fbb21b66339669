// A DAVOZ packet: a command or variable name and at most one typed value, the unit two DAVOZ
// endpoints exchange (see DAVOZFrame.h for how it travels).
//
// Value types and the encodings this library writes; every number is low byte first, both on
// the wire and in a packet, and the getters decode the value bytes in that order whether the
// packet was built here or copied from a received record:
//   0  no value, or raw bytes whose layout belongs to the command ("EVT", "^VAR", "#HCDATA", ...)
//   1  integer: 16 bits, 2 bytes
//   2  float: IEEE 754 single precision, 4 bytes
//   3  text: the characters and the terminating NUL (size = length + 1)
#pragma once

#include "LinkableObject.h"

#include <cstdint>
#include <vector>

namespace davoz {

enum DAVOZValueType : int32_t {
    DAVOZ_TYPE_NONE = 0,
    DAVOZ_TYPE_INT = 1,
    DAVOZ_TYPE_FLOAT = 2,
    DAVOZ_TYPE_STRING = 3,
};

// The plain view of a packet that connections hand out and take in.
struct DAVOZPacketRecord {
    const char* name;     // NUL-terminated
    int32_t type;
    const uint8_t* data;  // value bytes, or null
    uint16_t size;        // number of value bytes
};

// Packets are heap objects owned by whoever holds them; a packet in a list is deleted by the
// list's owner. Every operation takes the packet's own lock. Pointers handed out (the record, the
// data, the text) stay valid until the packet's value or name is next changed.
class DAVOZPacket : public NamedObject {
public:
    DAVOZPacket(const char* name, int32_t type, const void* data, uint16_t size);
    // A copy of the record's name, type and value; a null record gives an unnamed packet
    // without value.
    explicit DAVOZPacket(const DAVOZPacketRecord* record);
    // Type 3 with the text and its NUL; no value for a null text.
    DAVOZPacket(const char* name, const char* text);
    // Type 2 with the 4 bytes of the float.
    DAVOZPacket(const char* name, float value);
    ~DAVOZPacket() override;

    bool SetName(const char* name) override;
    virtual const DAVOZPacketRecord* GetRecord();
    virtual const uint8_t* GetData();
    virtual uint16_t GetSize();
    virtual int32_t GetType();
    // Type 3: the text as a decimal number; type 1: GetInt; type 2 with 4 bytes or more: the first
    // 4 bytes as a float; otherwise 0.
    virtual float GetFloat();
    // Type 3: the text as a decimal integer (saturated to 32 bits); type 1: 4 bytes or more give
    // a signed 32-bit number, 2 or 3 bytes a signed 16-bit one, fewer 0; type 2: GetFloat
    // truncated toward zero (NaN gives 0, values beyond the 32-bit range saturate); otherwise 0.
    virtual int32_t GetInt();
    // Type 1 and 2 values are first replaced by their text ("%d", "%f"), so the packet is of type
    // 3 from then on. The text, or null for a packet without value (type 0).
    virtual const char* GetString();
    // Replaces the value: true when data is not null and size not 0 (the value is then stored
    // with the given type); otherwise the packet is left without value (type 0) and false.
    virtual bool SetData(int32_t type, const void* data, uint16_t size);
    virtual bool SetFloat(float value);
    virtual bool SetInt(int32_t value);  // the low 16 bits
    // False and no change for a null text.
    virtual bool SetString(const char* text);

private:
    // The value bytes with one NUL after them (not counted in the size), so a text value read
    // from any source always ends inside the packet.
    std::vector<uint8_t> value_;
    DAVOZPacketRecord record_{nullptr, DAVOZ_TYPE_NONE, nullptr, 0};
};

// The argument of an event: a packet named "arg" at construction.
class DAVOZEventArgument : public DAVOZPacket {
public:
    DAVOZEventArgument();
};

// A packet of a conduit channel: adds a 16-bit channel number, 0 at construction.
class HCPacket : public DAVOZPacket {
public:
    HCPacket(const char* name, int32_t type, const void* data, uint16_t size);

    virtual uint16_t GetChannel();
    virtual void SetChannel(uint16_t channel);

private:
    uint16_t channel_ = 0;
};

}  // namespace davoz
