// Drives the application protocol's decoders with arbitrary bytes.
//   byte 0, bit 7 clear: one decoder directly. Bits 0-1 pick the category (1 to 4), byte 1 the
//     row of its table, byte 2 the element code (0 to 5, 5 being refused); the rest is the body,
//     behind an 8-byte leaf header, in a block of exactly that size.
//   byte 0, bit 7 set: the rest is a whole standalone message on the wire; its headers are
//     turned to host order with the element code in bits 0-2 and it is unwrapped by an
//     application tree whose command rows have a handler that only looks at the body.
// Any read or write outside the block shows under the sanitizers.
#include "ORVAApplicationProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int touchBody(MessageEntry*, void*, ORVADataXBarMessage* m) {
    int sum = 0;
    for (int32_t i = 0; i < m->length; ++i) sum += m->data[i];
    return sum & 1;
}

struct Tree {
    ProtocolAgentNode app{};
    Tree() {
        initApplicationProtocolAgent(&app, nullptr);
        ApplicationProtocolHandlers h{};
        h.GetPatientList = touchBody;
        h.get_patient_list_reply = touchBody;
        h.GetSimulatorList = touchBody;
        h.get_simulator_list_reply = touchBody;
        h.GetPatientProfileList = touchBody;
        h.get_patient_profile_list_reply = touchBody;
        h.attach_detach_simulator_to_patient = touchBody;
        h.compound_patient = touchBody;
        h.subscribe_events = touchBody;
        h.set_zep_patient_type = touchBody;
        h.load_patient = touchBody;
        h.OpenPatient = touchBody;
        h.start_patient = touchBody;
        h.speed_patient = touchBody;
        h.pause_patient = touchBody;
        h.save_patient = touchBody;
        h.saveas_patient = touchBody;
        h.export_patient = touchBody;
        h.import_patient = touchBody;
        h.stop_patient = touchBody;
        h.bookmark_patient = touchBody;
        h.rewind_patient = touchBody;
        h.drug_patient = touchBody;
        h.reset_patient = touchBody;
        h.resetdrug_patient = touchBody;
        h.bookmarklist_patient = touchBody;
        h.applycond_patient = touchBody;
        h.control_labor = touchBody;
        h.run_training_case = touchBody;
        h.simulator_version = touchBody;
        h.load_system_drug_patref = touchBody;
        appProtoRegisterHandlers(&h);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tree tree;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    if ((mode & 0x80) == 0) {
        if (size < 3) return 0;
        const int32_t category = (mode & 3) + 1;
        int32_t rows = 0;
        const MessageEntry* table = appProtoCommandTable(category, &rows);
        MessageEntry row = table[data[1] % rows];
        const int elementCode = data[2] % 6;
        const size_t body = size - 3;
        std::vector<uint8_t> block(8 + body);
        block[0] = uint8_t(category);
        block[1] = 127;
        std::memcpy(block.data() + 2, &row.code, 2);
        const int32_t length = int32_t(block.size());
        std::memcpy(block.data() + 4, &length, 4);
        if (body > 0) std::memcpy(block.data() + 8, data + 3, body);
        ORVADataXBarMessage m{nullptr, block.data(), length};
        row.decoder(&row, &m, elementCode);
        return 0;
    }
    const int elementCode = mode & 7;
    std::vector<uint8_t> block(data + 1, data + size);
    if (block.empty() || block.size() > PROTOCOL_MESSAGE_BUFFER_SIZE) return 0;
    const int32_t length = int32_t(block.size());
    if (protocolAgentHeaderToHost(nullptr, block.data(), length, elementCode) != 0) return 0;
    ORVADataXBarMessage m{nullptr, block.data(), length};
    protocolAgentUnwrap(&tree.app, &m, elementCode);
    return 0;
}
