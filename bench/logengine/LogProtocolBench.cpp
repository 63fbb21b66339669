// The log protocol's per-record costs: one record encoded twice through a stand-alone tree (host
// order for the generator's endpoint, network order for the subscribers), the same for a list of
// n variables and for the CPR report, and a relayed class-3 record received through class 112.
#include "ORVALogProtocol.h"
#include "ORVALogProtocolMessages.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// A log record together with the descriptor the encoders take. It points into itself
// (record.source to block, descriptor.record to record), so it must not be copied or moved: the
// copy would still point at the old object.
struct Record {
    int32_t block[2] = {8, 4};
    LogRecord record{};
    LogRecordDescriptor descriptor{};
    Record(uint8_t logClass, int32_t code) {
        record.source = block;
        record.time = LogTime{2026, 3, 14, 15, 9, 26};
        record.code = logCode(logClass, code);
        descriptor.record = &record;
    }
};

// Encodes with conversion types 4 and 0, as the generator does for every record.
void encodeTwice(benchmark::State& state, LogEncoder encoder, const LogRecordDescriptor& d) {
    ProtocolAgentNode tree{};
    initLogProtocolAgent(&tree, nullptr);
    std::vector<uint8_t> host(LOG_MESSAGE_BUFFER_SIZE), network(LOG_MESSAGE_BUFFER_SIZE);
    // One untimed encoding first shows that the encoder accepts the record; zero or a negative
    // length marks the run as failed.
    int32_t checkType = LOG_CONVERSION_NETWORK;
    int32_t checkCapacity = LOG_MESSAGE_BUFFER_SIZE;
    if (encoder(&tree, &checkType, &d, network.data(), &checkCapacity) <= 0) state.SkipWithError("encoding failed");
    for (auto _ : state) {
        // Type and capacity go in by address, so they are set afresh before each of the two calls
        // and every encoding starts with the full buffer size.
        int32_t type = LOG_CONVERSION_HOST;
        int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
        benchmark::DoNotOptimize(encoder(&tree, &type, &d, host.data(), &capacity));
        type = LOG_CONVERSION_NETWORK;
        capacity = LOG_MESSAGE_BUFFER_SIZE;
        benchmark::DoNotOptimize(encoder(&tree, &type, &d, network.data(), &capacity));
        // Makes the compiler treat the written buffers as observed, so it cannot drop the stores
        // into them.
        benchmark::ClobberMemory();
    }
    protocolAgentRelease(&tree);
}

void ApplicationEventWithBlock(benchmark::State& state) {
    Record r(LOG_CLASS_APPLICATION, 19);
    r.descriptor.w(1) = LogWord::ofInt(5);
    r.descriptor.w(2) = LogWord::ofInt(5);
    r.descriptor.w(3) = LogWord::ofText("Pain");
    encodeTwice(state, encodeLogClass2Msg19, r.descriptor);
}
BENCHMARK(ApplicationEventWithBlock);

void VariableList(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Record r(LOG_CLASS_APPLICATION, 15);
    ORVAArray list{};
    // Sized for all n entries up front, with elements of LOG_NAMED_ENTRY_SIZE bytes.
    initORVAArray(&list, n, 0, LOG_NAMED_ENTRY_SIZE);
    for (int32_t i = 0; i < n; ++i) {
        LogNamedValue v{float(i), "PATIENT_VARIABLE"};
        list.insert(&list, -1, &v);
    }
    // The word refers to the list, so the list is freed only after encodeTwice has returned.
    r.descriptor.w(1) = LogWord::ofArray(&list);
    encodeTwice(state, encodeLogClass2VariableList, r.descriptor);
    // Counts n items per pass although a pass encodes the list twice: 1000 passes with n = 20
    // report 20000 items.
    state.SetItemsProcessed(state.iterations() * n);
    freeORVAArray(&list);
}
BENCHMARK(VariableList)->Arg(1)->Arg(20)->Arg(200);

void CprReport(benchmark::State& state) {
    Record r(LOG_CLASS_SIMULATION, 29);
    // Words are numbered from 1, so the loop includes the upper bound. Each word holds its own
    // number, word 3 for instance 3.0.
    for (int i = 1; i <= LOG_WRITE_REQUEST_WORDS; ++i) r.descriptor.w(i) = LogWord::ofFloat(float(i));
    encodeTwice(state, encodeLogClass16Msg29, r.descriptor);
}
BENCHMARK(CprReport);

// A class-112 code-2 message relaying a class-3 code-2 record, decoded by its row through the tree.
void RelayedRecordReceive(benchmark::State& state) {
    // Words 2 and 4 are not set and keep the value the descriptor was initialised with.
    Record inner(LOG_CLASS_TEXT, 2);
    inner.descriptor.w(1) = LogWord::ofFloat(0.5f);
    inner.descriptor.w(3) = LogWord::ofText("Atropine");
    inner.descriptor.w(5) = LogWord::ofInt(3);
    inner.descriptor.w(6) = LogWord::ofText("mg");
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    int32_t type = 0;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t innerLength = encodeLogClass3Msg2(nullptr, &type, &inner.descriptor, buffer.data(), &capacity);
    // Drops the first 36 bytes of the encoded inner record; an inner length of 100 would leave 64
    // bytes to relay.
    const int32_t relayedLength = innerLength - 36;  // key and payload
    // Copied out because buffer is used again for the outer message, which would otherwise be
    // written over its own source.
    std::vector<uint8_t> relayed(buffer.begin() + 36, buffer.begin() + innerLength);

    Record outer(LOG_CLASS_EXTERNAL, 2);
    outer.descriptor.w(1) = LogWord::ofInt(relayedLength);
    // The bytes are binary although they are passed as text, so their length travels separately in
    // word 1. The word is made from a pointer into relayed, which must outlive the encoding below.
    outer.descriptor.w(2) = LogWord::ofText(reinterpret_cast<const char*>(relayed.data()));
    capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t length = encodeLogClass112Msg2(nullptr, &type, &outer.descriptor, buffer.data(), &capacity);
    // A master copy of the finished message, from which the working buffer is refilled before each
    // unwrap.
    const std::vector<uint8_t> message(buffer.begin(), buffer.begin() + length);

    ProtocolAgentNode tree{};
    initLogProtocolAgent(&tree, nullptr);
    std::memcpy(buffer.data(), message.data(), message.size());
    ORVADataXBarMessage check{nullptr, buffer.data(), length};
    // Checked once before timing: accepting the message must return 12 less than its total length.
    if (tree.unwrap(&tree, &check, 0) != length - 12) state.SkipWithError("the relayed record was not accepted");
    for (auto _ : state) {
        // Unwrapping works on the buffer itself, so the message is restored in each pass; the copy
        // counts towards the measured time.
        std::memcpy(buffer.data(), message.data(), message.size());
        ORVADataXBarMessage m{nullptr, buffer.data(), length};
        benchmark::DoNotOptimize(tree.unwrap(&tree, &m, 0));
    }
    protocolAgentRelease(&tree);
}
BENCHMARK(RelayedRecordReceive);

}  // namespace
