// Byte builders, a sample record and agent trees shared by the log protocol tests.
#pragma once

#include "CSLog.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVALogProtocol.h"
#include "ORVALogProtocolMessages.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace logtest {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline uint32_t bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
// A 32-bit word as conversion type 0 (big-endian) or 4 (host, little-endian) lays it out.
inline Bytes word(uint32_t v, int type = 0) {
    if (type == 4) return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes words(std::initializer_list<uint32_t> vs, int type = 0) {
    Bytes out;
    for (uint32_t v : vs) out = out + word(v, type);
    return out;
}
inline Bytes text(const std::string& s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}
inline Bytes slice(const uint8_t* p, size_t from, size_t n) { return Bytes(p + from, p + from + n); }

// The 12-byte header in host order, as every encoder writes it.
inline Bytes header(uint8_t logClass, uint16_t code, uint32_t total) {
    return Bytes{LOG_PROTOCOL_ID, logClass, 0xFF, 0x7F} + word(total, 4) + Bytes{0, 127, uint8_t(code), uint8_t(code >> 8)};
}

// A record with the data block {8, 4} (length 8, source code 4), stamped 2026-03-14 15:09:26,
// system time 1.5, patient time 2.5, patientRef 0x10005 and logRef 7.
struct SampleRecord {
    int32_t block[2] = {8, 4};
    LogRecord record{};
    LogRecordDescriptor descriptor{};
    SampleRecord() {
        record.source = block;
        record.time = LogTime{2026, 3, 14, 15, 9, 26};
        record.valueA = 1.5f;
        record.valueB = 2.5f;
        record.refA = 0x10005;
        record.refB = 7;
        descriptor.record = &record;
    }
    // Sets the record's log code (what the generator does before encoding).
    SampleRecord& code(uint8_t logClass, int32_t c) {
        record.code = logCode(logClass, c);
        return *this;
    }
    LogWord& w(int n) { return descriptor.w(n); }
};

// Stamp and key of SampleRecord for (class, code) in conversion type 0 or 4.
inline Bytes sampleStampAndKey(uint8_t logClass, uint16_t code, int type) {
    const Bytes year = type == 4 ? Bytes{0xEA, 0x07} : Bytes{0x07, 0xEA};
    return words({8, 4}, type) + year + Bytes{3, 14, 15, 9, 26, 0} + words({bits(1.5f), bits(2.5f)}, type) +
           words({uint32_t(logCode(logClass, code)), 0x10005, 7}, type);
}
// A whole record message of SampleRecord around `payload`.
inline Bytes sampleMessage(uint8_t logClass, uint16_t code, int type, const Bytes& payload) {
    const Bytes body = sampleStampAndKey(logClass, code, type) + payload;
    return header(logClass, code, uint32_t(LOG_HEADER_SIZE + body.size())) + body;
}

// A message as a row decoder is handed it: {class, 127, code, length} + payload, in a buffer of
// exactly that size.
struct LeafMessage {
    Bytes data;
    ORVADataXBarMessage message{};
    LeafMessage(uint8_t logClass, uint16_t code, const Bytes& payload) {
        const uint32_t length = uint32_t(8 + payload.size());
        data = Bytes{logClass, 127, uint8_t(code), uint8_t(code >> 8)} + word(length, 4) + payload;
        message.data = data.data();
        message.length = static_cast<int32_t>(data.size());
    }
    Bytes payload() const { return Bytes(data.begin(), data.begin() + message.length); }
};

inline const MessageEntry* findRow(int32_t logClass, int32_t code) {
    int32_t n = 0;
    const MessageEntry* t = logProtocolMessageTable(logClass, &n);
    for (int32_t i = 0; t != nullptr && i < n; ++i)
        if (t[i].code == code) return &t[i];
    return nullptr;
}

// The generator's form: the log protocol's top agent alone.
struct StandAloneTree {
    ProtocolAgentNode agent{};
    explicit StandAloneTree(void* context = nullptr) { initLogProtocolAgent(&agent, context); }
    ~StandAloneTree() { protocolAgentRelease(&agent); }
    ProtocolAgentNode* classAgent(uint8_t logClass) { return protocolAgentFindChild(&agent, logClass); }
};

// The general service's form: the log protocol below an inter-service agent.
struct NestedTree {
    ProtocolAgentNode top{};
    explicit NestedTree(void* context = nullptr) {
        initInterServiceProtocolAgent(&top, context);
        ProtocolAgentNode log{};
        initLogProtocolAgent(&log, context);
        protocolAgentAddChild(&top, &log);
    }
    ~NestedTree() { protocolAgentRelease(&top); }
    ProtocolAgentNode* log() { return protocolAgentFindChild(&top, LOG_PROTOCOL_ID); }
};

struct TraceOn {
    TraceOn() { com_kelmo::setTraceFilter(0x80, 0); }
    ~TraceOn() { com_kelmo::setTraceFilter(0, 0); }
};

constexpr const char* kArgTrace = "Invalid or null argument/variable";

}  // namespace logtest
