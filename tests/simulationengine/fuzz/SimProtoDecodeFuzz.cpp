// Drives every decoder, reader and copy of the simulation protocol with arbitrary bytes.
//   byte 0 bits 6-7 = 0: one decoder directly. Bits 0-1 pick the class (1 to 4), byte 1 the row
//     of its table, byte 2 the conversion type (0 to 5, 5 being refused); the rest is the payload,
//     behind an 8-byte leaf header, in a block of exactly that size. A payload the decoder
//     accepts goes on to the reader or copy of its code.
//   bits 6-7 = 1: one reader or copy (byte 1 picks it) on the rest, taken as host-order words.
//   bits 6-7 = 2: the rest is a stand-alone message on the wire, unwrapped by a simulation tree
//     whose class 2 and class 3 rows read and copy what they receive (class 4 keeps the flush
//     action, which writes into a stand-in patient); bits 0-2 the conversion type.
//   bits 6-7 = 3: the same below an inter-service agent (the general service's form).
// Any read or write outside the block shows under the sanitizers.
#include "ORVAInterServiceProtocol.h"
#include "ORVASESimProtoAction.h"
#include "ORVASimulationEngineServices.h"
#include "ORVASimulationEvents.h"
#include "ORVASimulationProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <typename T>
struct List {
    ORVAArray array{};
    List() { initORVAArrayOf<T>(&array, 4, 16); }
    void clear() { array.clear(&array); }
};

List<SimSubscribeEntry> g_subscribe;
List<SimPublishEntry> g_publish;
List<uint32_t> g_ids;
List<SimValueElement> g_values;

// A reader or copy by number, over a payload of `length` bytes.
int readOrCopy(int which, const uint8_t* p, int32_t length) {
    g_subscribe.clear();
    g_publish.clear();
    g_ids.clear();
    g_values.clear();
    switch (which % 12) {
        case 0: {
            SimSubscribeListTarget t{0, &g_subscribe.array};
            return readSimSubscribeList(p, length, &t);
        }
        case 1: {
            SimPublishListTarget t{0, &g_publish.array};
            return readSimPublishList(p, length, &t);
        }
        case 2: {
            SimItemIdListTarget t{0, &g_ids.array};
            return readSimItemIdList(p, length, &t);
        }
        case 3: {
            SimValueListTarget t{0, 0, &g_values.array};
            return readSimValueList(p, length, &t);
        }
        case 4: {
            SimEventFloatPair e;
            return copySimEvent1(p, length, &e);
        }
        case 5: {
            SimEventFloatValue e;
            return copySimEvent2(p, length, &e);
        }
        case 6: {
            SimEventValue e;
            return copySimEvent5(p, length, &e);
        }
        case 7: {
            SimEventValue e;
            return copySimValueEvent(p, length, &e);
        }
        case 8: {
            SimEventValuePair e;
            return copySimPairEvent(p, length, &e);
        }
        case 9: {
            SimEventValuePair e;
            return copySimGenericEvent(p, length, &e);
        }
        case 10: {
            SimCPRReport e;
            return copySimCPRReport(p, length, &e);
        }
        default: {
            SimFlushCommand e;
            return copySimFlushCommand(p, length, &e);
        }
    }
}

// The reader or copy that takes a decoded payload of (class, code).
int afterDecode(int32_t simClass, int32_t code, const uint8_t* p, int32_t length) {
    if (simClass == SIM_CLASS_DATA) {
        switch (code) {
            case SIM_SUBSCRIBE: return readOrCopy(0, p, length);
            case SIM_PUBLISH: return readOrCopy(1, p, length);
            case SIM_UNSUBSCRIBE:
            case SIM_UNPUBLISH: return readOrCopy(2, p, length);
            case SIM_VALUES: return readOrCopy(3, p, length);
            default: return 0;
        }
    }
    if (simClass == SIM_CLASS_EVENT) {
        if (code == 1) return readOrCopy(4, p, length);
        if (code == 2) return readOrCopy(5, p, length);
        if (code == 29) return readOrCopy(10, p, length);
        return readOrCopy(simEventKind(code) == SIM_EVENT_KIND_VALUE ? 7 : 9, p, length);
    }
    if (simClass == SIM_CLASS_SETUP && code == CMD_FLUSH) return readOrCopy(11, p, length);
    return 0;
}

int readAction(MessageEntry* row, void*, ORVADataXBarMessage* m) {
    const int32_t simClass = row->owner != nullptr ? row->owner->id : 0;
    return afterDecode(simClass, row->code, m->data, m->length);
}

// A stand-in patient for the flush action: one item, writes counted.
int g_writes = 0;
void* patientOf(void* gs) { return gs; }
int32_t findItem(void*, const char* name) { return std::strcmp(name, "HW_FLUSH") == 0 ? 7 : -1; }
int writeItems(void*, int32_t n, const int32_t*, const float* values, int32_t) {
    for (int32_t i = 0; i < n; ++i) g_writes += values[i] == 1.0f;
    return 0;
}

struct Trees {
    int generalService = 0;
    ProtocolAgentNode standAlone{};
    ProtocolAgentNode top{};
    Trees() {
        SEEngineServices s{nullptr, nullptr, patientOf, findItem, writeItems};
        registerSEEngineServices(&s);
        build(&standAlone);
        initInterServiceProtocolAgent(&top, &generalService);
        ProtocolAgentNode scratch{};
        build(&scratch);
        protocolAgentAddChild(&top, &scratch);
        ProtocolAgentNode* nested = protocolAgentFindChild(&top, SIM_PROTOCOL_ID);
        override(nested);
    }
    void build(ProtocolAgentNode* agent) {
        initSimulationProtocolAgent(agent, &generalService);
        override(agent);
    }
    static void override(ProtocolAgentNode* agent) {
        protocolAgentOverrideAllActions(protocolAgentFindChild(agent, SIM_CLASS_DATA), readAction);
        protocolAgentOverrideAllActions(protocolAgentFindChild(agent, SIM_CLASS_EVENT), readAction);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Trees trees;
    if (size < 1 || size > PROTOCOL_MESSAGE_BUFFER_SIZE) return 0;
    const uint8_t mode = data[0];
    switch (mode >> 6) {
        case 0: {
            if (size < 3) return 0;
            const int32_t simClass = (mode & 3) + 1;
            int32_t rows = 0;
            const MessageEntry* table = simProtoMessageTable(simClass, &rows);
            MessageEntry row = table[data[1] % rows];
            const int conversionType = data[2] % 6;
            const size_t payload = size - 3;
            std::vector<uint8_t> block(8 + payload);
            block[0] = uint8_t(simClass);
            block[1] = 127;
            std::memcpy(block.data() + 2, &row.code, 2);
            const int32_t length = int32_t(block.size());
            std::memcpy(block.data() + 4, &length, 4);
            if (payload > 0) std::memcpy(block.data() + 8, data + 3, payload);
            ORVADataXBarMessage m{nullptr, block.data(), length};
            if (row.decoder(&row, &m, conversionType) == 0) afterDecode(simClass, row.code, m.data, m.length);
            return 0;
        }
        case 1: {
            if (size < 2) return 0;
            std::vector<uint8_t> block(data + 2, data + size);
            readOrCopy(data[1], block.empty() ? nullptr : block.data(), int32_t(block.size()));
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
