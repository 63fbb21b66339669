// Fuzz harness: a received datagram or stream frame through the frame decoder (with and without
// a sender address), the result back through the encoder, and the same bytes through the two
// header strippers. Input byte 0 chooses the variant; the rest is the frame.
#include "ORVACommunicationPath.h"
#include "ORVAPhyFrame.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const uint8_t variant = data[0];
    const int32_t length = static_cast<int32_t>(size - 1);
    // The decoder's contract: room for length + 10 bytes; the encoder needs 4 more.
    std::vector<uint8_t> buffer(static_cast<size_t>(length) + 16);
    if (length > 0) std::memcpy(buffer.data(), data + 1, static_cast<size_t>(length));

    ORVASocketAddress from{};
    const uint32_t ip = 0x0A000001;
    fillORVASocketAddress(&from, &ip, 1234);
    ORVADataXBarMessage m{(variant & 1) != 0 ? &from : nullptr, buffer.data(), length};
    const int decoded = decodeORVAPhyFrame(&m, variant >> 4);
    if (decoded > 0) {
        m.address = nullptr;
        int32_t path = -1;
        encodeORVAPhyFrame(&m, &path);
        getORVAPhyMessagePath(&m);
    }

    std::vector<uint8_t> copy(data + 1, data + size);
    copy.resize(copy.size() + 1);
    ORVASocketAddress sa{};
    ORVADataXBarMessage h{(variant & 2) != 0 ? &sa : nullptr, copy.data(), length};
    int32_t code = 0;
    removeORVADataXBarMessageHeader(&code, &h);
    std::vector<uint8_t> again(data + 1, data + size);
    again.resize(again.size() + 1);
    removeORVACommunicationPathHeader(again.data(), length, length, &code);
    return 0;
}
