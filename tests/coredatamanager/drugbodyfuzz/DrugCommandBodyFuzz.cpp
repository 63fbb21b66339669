// Feeds arbitrary bytes to the body readers of drug_patient and resetdrug_patient: the first
// byte chooses the reader, the rest is the body, copied into an exactly sized block so that any
// read past it shows under the sanitizers. An accepted body must name a drug of at most 31 bytes
// that lies inside the body.
#include "ORVACSAppDrugCommands.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const std::vector<uint8_t> body(data + 1, data + size);
    int32_t id = 0;
    CdmDrugRequest request{};
    char name[32];
    std::memset(name, 'Z', sizeof name);
    const auto length = static_cast<int32_t>(body.size());
    const int r = (data[0] & 1) == 0 ? csReadDrugPatientBody(body.data(), length, &id, &request, name)
                                     : csReadResetDrugBody(body.data(), length, &id, &request, name);
    if (r == 0 && request.name != nullptr) {
        if (request.name != name || std::memchr(name, 0, sizeof name) == nullptr) std::abort();
        const size_t n = std::strlen(name) + 1;
        const auto* bytes = reinterpret_cast<const uint8_t*>(name);
        if (request.kind == 0 && std::search(body.begin(), body.end(), bytes, bytes + n) == body.end()) std::abort();
    }
    return 0;
}
