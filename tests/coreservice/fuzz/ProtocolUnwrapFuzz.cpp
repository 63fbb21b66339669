// Drives the unwrap of a top protocol agent with arbitrary bytes. The first input byte picks the
// tree and the element code; the rest is the message, copied into an exactly sized block so any
// read past what arrived shows under the sanitizers.
//   tree 0: fan-out top (127) -> inter-service (8) -> application (1) -> categories 2 and 3
//   tree 1: inter-service top agent -> application (1) -> categories 2 and 3
//   tree 2: application top agent (1, with byte order) -> categories 2 and 3
#include "ORVAInterServiceProtocol.h"
#include "ORVAProtocolAgent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Converts the body as 32-bit values when it has whole words, as most decoders do.
int bodyDecoder(MessageEntry*, ORVADataXBarMessage* m, int elementCode) {
    if (m->length < PROTOCOL_HEADER_SIZE) return -1;
    int32_t body = m->length - PROTOCOL_HEADER_SIZE;
    if (body == 0) return 0;
    if (body % 4 != 0) return -1;
    return protocolArrayToHost32(m->data + PROTOCOL_HEADER_SIZE, body, elementCode);
}
// Answers in place, as handlers do: the reply replaces the message.
int echoAction(MessageEntry* row, void*, ORVADataXBarMessage* m) {
    if (m->length >= PROTOCOL_HEADER_SIZE) m->data[2] = static_cast<uint8_t>(row->code + 1);
    return 0;
}

// Built in place: the categories point back at `application`, which must not move afterwards.
void buildApplication(ProtocolAgentNode* application, uint8_t byteOrder) {
    ProtocolAgentDescriptor d{1, -1, -1, nullptr, byteOrder};
    protocolAgentInit(application, &d);
    for (uint8_t category : {2, 3}) {
        ProtocolAgentNode c{};
        ProtocolAgentDescriptor cd{category, -1, -1, nullptr, 0};
        protocolAgentInit(&c, &cd);
        for (int32_t code : {1, 3, 5, 259}) {
            MessageEntry row{code, nullptr, bodyDecoder, echoAction, nullptr};
            protocolAgentAddMessage(&c, &row);
        }
        protocolAgentAddChild(application, &c);
    }
}

struct Trees {
    ProtocolAgentNode fanOut{};
    ProtocolAgentNode interService{};
    ProtocolAgentNode application{};
    Trees() {
        // As the service agents build it: the fan-out top converts headers to host order.
        ProtocolAgentDescriptor top{127, -1, -1, nullptr, 1};
        protocolAgentInit(&fanOut, &top);
        ProtocolAgentNode xs{};
        initInterServiceProtocolAgent(&xs, nullptr);
        ProtocolAgentNode carried{};
        buildApplication(&carried, 0);
        protocolAgentAddChild(&xs, &carried);
        protocolAgentAddChild(&fanOut, &xs);

        initInterServiceProtocolAgent(&interService, nullptr);
        ProtocolAgentNode carried2{};
        buildApplication(&carried2, 0);
        protocolAgentAddChild(&interService, &carried2);

        buildApplication(&application, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Trees trees;
    if (size < 1) return 0;
    const int elementCode = data[0] % 6;  // 5 is refused everywhere
    ProtocolAgentNode* tops[] = {&trees.fanOut, &trees.interService, &trees.application};
    ProtocolAgentNode* top = tops[(data[0] / 6) % 3];
    std::vector<uint8_t> message(data + 1, data + size);
    XServiceMessage m{{nullptr, message.empty() ? nullptr : message.data(), static_cast<int32_t>(message.size())},
                      {},
                      0};
    protocolAgentUnwrapXService(top, &m, elementCode);
    return 0;
}
