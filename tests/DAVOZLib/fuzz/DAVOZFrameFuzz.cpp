// Fuzz harness for the DAVOZ frame finder and packet parser. The first input byte chooses how
// many bytes the connection reads per call (1..64); the rest is the byte stream a peer sent.
// Every delivered packet is copied and read through all getters. The frame scanner also runs on
// the raw bytes directly, with and without a full buffer.
#include "DAVOZConnection.h"
#include "DAVOZFrame.h"
#include "DAVOZPacket.h"
#include "DAVOZRuntime.h"
#include "PipeConduit.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace davoz;

namespace {
void discard(const char*, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setDAVOZDiagnosticSink(&discard, nullptr);
    if (size == 0) return 0;
    const int chunk = 1 + data[0] % 64;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    for (bool full : {false, true}) {
        const DAVOZFrameScan scan = scanDAVOZFrame(stream, length, full);
        if (scan.status == DAVOZ_FRAME_OK) {
            std::vector<uint8_t> copy(stream, stream + scan.stuffedLength);
            DAVOZFrameFields fields{};
            if (unstuffDAVOZFrame(copy.data(), scan, &fields)) {
                const size_t nameLength = std::strlen(fields.name);
                if (6 + nameLength + 1 + fields.valueSize + 1 != static_cast<size_t>(scan.total)) __builtin_trap();
            }
        }
        (void)davozResyncLength(stream, length);
    }

    auto pair = PipeConduit::CreatePair(1 << 20);
    pair.second->SetReadChunk(chunk);
    DAVOZConnection connection("fuzz", pair.second.get());
    pair.first->Inject(stream, length);
    int idle = 0;
    for (int calls = 0; calls < 100000 && idle < 4; ++calls) {
        const size_t before = pair.second->Pending();
        const DAVOZPacketRecord* record = connection.ReceivePacket();
        if (record != nullptr) {
            DAVOZPacket packet(record);
            (void)packet.GetInt();
            (void)packet.GetFloat();
            (void)packet.GetString();
            const DAVOZPacketRecord* again = packet.GetRecord();
            if (again->size != 0 && again->data == nullptr) __builtin_trap();
        }
        idle = record == nullptr && pair.second->Pending() == before ? idle + 1 : 0;
    }
    setDAVOZDiagnosticSink(nullptr, nullptr);
    return 0;
}
