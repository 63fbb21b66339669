// Records the log engine hands to the database layer for one log write. They are defined here,
// in the database layer, because the log engine sits above it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

struct ORVAArray;

// Wall-clock time of a log record (local time as the log engine took it).
struct LogTime {
    uint16_t year;
    int8_t month;
    int8_t day;
    int8_t hour;
    int8_t minute;
    int8_t second;
};

// One database write of the log engine.
struct LogRecord {
    const void* source;   // the message the record was made from; its second 32-bit word
                          // (host order) is the source id written first in message statements
    LogTime time;
    float valueA;
    float valueB;
    int32_t refA;
    int32_t refB;
    int32_t code;         // log code; its most significant byte is the code's kind
};

// One value of a write request. Pointers and arrays need a full pointer-sized slot, so every value
// is a tagged slot rather than a bare 32-bit word.
struct LogWord {
    enum Kind : int32_t { NONE = 0, INT = 1, FLOAT = 2, TEXT = 3, ARRAY = 4 };
    Kind kind;
    union {
        int32_t i;
        float f;
        const char* text;     // not owned; NUL-terminated unless paired with a byte count
        ORVAArray* array;     // not owned
    };

    static LogWord ofInt(int32_t v) { LogWord w{}; w.kind = INT; w.i = v; return w; }
    static LogWord ofFloat(float v) { LogWord w{}; w.kind = FLOAT; w.f = v; return w; }
    // A float that travelled as the bit pattern of a 32-bit word (host order): the value it
    // carries, not the integer the bits spell.
    static LogWord ofFloatBits(int32_t bits) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return ofFloat(v);
    }
    static LogWord ofText(const char* v) { LogWord w{}; w.kind = TEXT; w.text = v; return w; }
    static LogWord ofArray(ORVAArray* v) { LogWord w{}; w.kind = ARRAY; w.array = v; return w; }

    // Numeric reads convert between the two numeric kinds (a float toward zero, NaN as 0, beyond
    // the int range clamped to it); any other kind reads as 0.
    int32_t asInt() const {
        if (kind == INT) return i;
        if (kind != FLOAT || f != f) return 0;
        if (f >= 2147483648.0f) return INT32_MAX;
        if (f <= -2147483648.0f) return INT32_MIN;
        return static_cast<int32_t>(f);
    }
    float asFloat() const { return kind == FLOAT ? f : kind == INT ? static_cast<float>(i) : 0.0f; }
    const char* asText() const { return kind == TEXT ? text : nullptr; }
    ORVAArray* asArray() const { return kind == ARRAY ? array : nullptr; }
};
static_assert(std::is_trivially_copyable_v<LogWord>);

// What the log generator hands to db_writeLogRecord: the record and its decoded values w1, w2, ...
// (the database writer reads up to w34; the log protocol's CPR report also carries w35, the
// ventilation rate).
constexpr int LOG_WRITE_REQUEST_WORDS = 35;
struct LogWriteRequest {
    LogRecord* record;
    LogWord words[LOG_WRITE_REQUEST_WORDS];   // words[0] is w1

    const LogWord& w(int n) const { return words[n - 1]; }
    LogWord& w(int n) { return words[n - 1]; }
};

// Element shapes of the arrays carried by the per-element log codes.
struct LogCtgSample {           // 0x01000002
    int32_t word0;
    uint32_t word1;
    uint32_t word2;
    uint8_t flags;
};
struct LogCtgVitalSigns {       // 0x01000003
    int32_t words[7];
};
struct LogNeckTractionSample {  // 0x01000004
    int32_t word0;
    uint8_t bytes[10];
};
struct LogNamedValue {          // 0x0200000F, 0x02000010, 0x02000014, 0x2000000C
    float value;
    char name[32];              // patient variable name, NUL-terminated
};

// A row of the log engine's identifier table: PATIENT_TIME first, PATIENT_SYSTEMTIME second, then
// the logged variables. The parameter statement's values follow the table's order.
struct LogEngineDataIdentifier {
    int32_t id;
    const char* name;
};
