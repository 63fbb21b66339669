// Application protocol: a start_patient request from the wire to its handler (header
// conversion, unwrap through the tree, decoding, and a handler that answers in place), and the
// encoding of a 100-entry patient-data reply.
#include "ORVAApplicationProtocol.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Answers with reply 259 as the core data manager's handler does.
int answerStart(MessageEntry* row, void*, ORVADataXBarMessage* m) {
    // The reply is encoded into a buffer of its own and copied over the request only once it is
    // complete, so a failed encode returns -1 with the request's data and length still as they
    // came.
    uint8_t reply[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t ec = APP_ELEMENT_CODE_DEFAULT;
    AppProtoWordPair source{};
    // Takes the request's first data word before the reply overwrites it; memcpy asks no alignment
    // of the byte buffer.
    std::memcpy(&source.word[0], m->data, 4);
    source.word[1] = 1;
    int32_t length = appProtoEncodeStartPatientReply(getApplicationProtocolRoot(row), &ec, &source, reply, &capacity);
    if (length < 0) return -1;
    // The caller sees the answer through m, so the bytes and the length have to be replaced
    // together.
    std::memcpy(m->data, reply, size_t(length));
    m->length = length;
    return ec;
}

void BM_StartPatientDecodeAndDispatch(benchmark::State& state) {
    ProtocolAgentNode app{};
    initApplicationProtocolAgent(&app, nullptr);
    ApplicationProtocolHandlers handlers{};
    handlers.start_patient = answerStart;
    appProtoRegisterHandlers(&handlers);
    const uint8_t wire[16] = {0x01, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10,
                              0x00, 0x7F, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02};
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    for (auto _ : state) {
        // Each pass starts from a fresh copy, because the header conversion rewrites the bytes in
        // place and the handler puts its reply into the message. The 16-byte copy is part of the
        // measured time.
        std::memcpy(buffer.data(), wire, sizeof wire);
        protocolAgentHeaderToHost(nullptr, buffer.data(), sizeof wire, 0);
        // Rebuilt in every pass as well: the handler changes the length from 16 to that of its
        // reply.
        ORVADataXBarMessage m{nullptr, buffer.data(), sizeof wire};
        int result = protocolAgentUnwrap(&app, &m, 0);
        if (result != 2) state.SkipWithError("start_patient was not answered");
        benchmark::DoNotOptimize(m.length);
    }
    // The handler table is a local of this function, so the registration is withdrawn before it
    // goes out of scope.
    appProtoRegisterHandlers(nullptr);
    protocolAgentRelease(&app);
}
BENCHMARK(BM_StartPatientDecodeAndDispatch);

void BM_EncodePatientData262With100Entries(benchmark::State& state) {
    ProtocolAgentNode app{};
    initApplicationProtocolAgent(&app, nullptr);
    ORVAArray entries{};
    initORVAArrayOf<AppProtoValueRecord>(&entries, 100, 0);
    for (int i = 0; i < 100; ++i) {
        // Gives every entry its own numbers and name: i = 3 makes {3, 6, 9, 12} and "Variable3".
        AppProtoValueRecord r{{i, i * 2, i * 3, i * 4}, {}};
        std::snprintf(r.name, sizeof r.name, "Variable%d", i);
        entries.insert(&entries, -1, &r);
    }
    AppProtoPatientListSource source{0x00010002, &entries};
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    for (auto _ : state) {
        // Capacity and element code are passed by address, so both are set again before each call.
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        int32_t ec = APP_ELEMENT_CODE_DEFAULT;
        int32_t length = appProtoEncodePatientMessage262(&app, &ec, &source, buffer.data(), &capacity);
        // With 100 entries of 48 bytes the expected length is 12 + 8 + 4800 = 4820 bytes; the
        // throughput below counts the same figure per pass.
        if (length != 12 + 8 + 100 * 48) state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (12 + 8 + 100 * 48));
    freeORVAArray(&entries);
    protocolAgentRelease(&app);
}
BENCHMARK(BM_EncodePatientData262With100Entries);

}  // namespace

