// Drives the log protocol's decoders with arbitrary bytes.
//   byte 0 bits 6-7 = 0: one row decoder directly. Bits 0-2 pick the class (of the seven), byte 1
//     the row of its table, byte 2 the conversion type (0 to 5, 5 being refused); the rest is the
//     payload, behind an 8-byte class header, in a block of exactly that size.
//   bits 6-7 = 1: decodeLogRecordStamp, then decodeLogRecordKey behind it, on the rest; byte 1
//     the conversion type.
//   bits 6-7 = 2: the rest is a top-level message, unwrapped by a stand-alone log tree; bits 0-2
//     the conversion type.
//   bits 6-7 = 3: the same inside an inter-service message (the general service's form).
// In the trees every row that decodes has an action that reads every byte its decoder vouched
// for; a relayed record (112/2) is rewrapped and dispatched once more, as the log engine does.
// Any read or write outside the block shows under the sanitizers.
#include "ORVAInterServiceProtocol.h"
#include "ORVALogProtocol.h"
#include "ORVALogProtocolMessages.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

volatile uint32_t g_sink;

uint32_t word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void touch(const uint8_t* p, int64_t n) {
    uint32_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    g_sink = g_sink + sum;
}

// The bytes a decoded payload of (class, code) promises, read in full.
void readDecoded(int32_t logClass, int32_t code, const uint8_t* p, int32_t length);

ProtocolAgentNode* g_standAlone = nullptr;
int g_depth = 0;

void relay(const uint8_t* block, int32_t n) {
    if (g_depth > 0 || n < 0 || n > LOG_MESSAGE_BUFFER_SIZE) return;
    static uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE];
    std::memcpy(buffer, block, size_t(n));
    const int32_t data[2] = {8, 4};
    LogRecord record{};
    record.source = data;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t total = rewrapLogRecordMessage(nullptr, 0, &record, buffer, n, &capacity);
    if (total <= 0) return;
    ++g_depth;
    ORVADataXBarMessage m{nullptr, buffer, total};
    g_standAlone->unwrap(g_standAlone, &m, 0);
    --g_depth;
}

void readDecoded(int32_t logClass, int32_t code, const uint8_t* p, int32_t length) {
    if (logClass == LOG_CLASS_SERVICE) {
        if (code == LOG_SERVICE_REGISTER) touch(p, 4 + int32_t(word(p + 4)));
        if (code == LOG_SERVICE_UNREGISTER) touch(p, 4);
        if (code == LOG_SERVICE_SUBSCRIBE || code == LOG_SERVICE_UNSUBSCRIBE) {
            const auto n = int32_t(word(p + 8));
            touch(p, n == INT_MAX ? 12 : 12 + int64_t(n));
        }
        return;
    }
    if (logClass != LOG_CLASS_EXTERNAL && !(logClass == LOG_CLASS_TEXT && code == 2)) return;
    const int64_t stamp = int32_t(word(p)) + LOG_RECORD_STAMP_SIZE;
    touch(p, stamp + LOG_RECORD_KEY_SIZE);
    int64_t at = stamp + LOG_RECORD_KEY_SIZE;
    if (logClass == LOG_CLASS_EXTERNAL) {
        const auto n = int32_t(word(p + at + 4));
        touch(p + at + 8, n);
        if (code == 2) relay(p + at + 8, n);
        return;
    }
    at += 12;
    for (int item = 0; item < 3; ++item) {
        if (item == 2) at += 4;  // word #4 before the second block
        const auto n = int32_t(word(p + at));
        touch(p + at + 4, n);
        at += 4 + n;
    }
    (void)length;
}

int readAction(MessageEntry* row, void*, ORVADataXBarMessage* m) {
    const int32_t logClass = row->owner != nullptr ? row->owner->id : 0;
    readDecoded(logClass, row->code, m->data, m->length);
    return 0;
}

void overrideRows(ProtocolAgentNode* log) {
    for (uint8_t logClass : LOG_CLASSES) protocolAgentOverrideAllActions(protocolAgentFindChild(log, logClass), readAction);
}

struct Trees {
    ProtocolAgentNode standAlone{};
    ProtocolAgentNode top{};
    Trees() {
        initLogProtocolAgent(&standAlone, nullptr);
        overrideRows(&standAlone);
        g_standAlone = &standAlone;
        initInterServiceProtocolAgent(&top, nullptr);
        ProtocolAgentNode scratch{};
        initLogProtocolAgent(&scratch, nullptr);
        protocolAgentAddChild(&top, &scratch);
        overrideRows(protocolAgentFindChild(&top, LOG_PROTOCOL_ID));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Trees trees;
    if (size < 1 || size > LOG_MESSAGE_BUFFER_SIZE) return 0;
    const uint8_t mode = data[0];
    switch (mode >> 6) {
        case 0: {
            if (size < 3) return 0;
            const uint8_t logClass = LOG_CLASSES[(mode & 7) % LOG_CLASS_COUNT];
            int32_t rows = 0;
            const MessageEntry* table = logProtocolMessageTable(logClass, &rows);
            MessageEntry row = table[data[1] % rows];
            const int conversionType = data[2] % 6;
            const size_t payload = size - 3;
            std::vector<uint8_t> block(8 + payload);
            block[0] = logClass;
            block[1] = 127;
            std::memcpy(block.data() + 2, &row.code, 2);
            const int32_t length = int32_t(block.size());
            std::memcpy(block.data() + 4, &length, 4);
            if (payload > 0) std::memcpy(block.data() + 8, data + 3, payload);
            ORVADataXBarMessage m{nullptr, block.data(), length};
            if (row.decoder(&row, &m, conversionType) >= 0)
                readDecoded(logClass, row.code, m.data, m.length);
            return 0;
        }
        case 1: {
            if (size < 2) return 0;
            std::vector<uint8_t> block(data + 2, data + size);
            if (block.empty()) return 0;
            const int conversionType = data[1] % 6;
            const int32_t stamp = decodeLogRecordStamp(block.data(), int32_t(block.size()), conversionType);
            if (stamp > 0 && size_t(stamp) < block.size()) {
                touch(block.data(), stamp);
                decodeLogRecordKey(block.data() + stamp, int32_t(block.size() - size_t(stamp)), conversionType);
            }
            return 0;
        }
        default: {
            std::vector<uint8_t> block(data + 1, data + size);
            if (block.empty()) return 0;
            const int conversionType = (mode & 7) % 6;
            XServiceMessage m{};
            m.message = {nullptr, block.data(), int32_t(block.size())};
            ProtocolAgentNode* top = (mode >> 6) == 2 ? &trees.standAlone : &trees.top;
            top->unwrap(top, &m.message, conversionType);
            return 0;
        }
    }
}
