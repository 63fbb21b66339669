// Feeds arbitrary bytes to the body readers of the patient-data requests: the first byte picks
// the reader (0..5), the rest is the decoded body, copied into an exactly sized block so that a
// read past its end shows under the sanitizers. Each reader runs with a list, so counts that do
// not fit the body would allocate or read what is not there.
#include "ORVACSAppProtoAction.h"
#include "ORVAPatientDataController.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    std::vector<uint8_t> body(data + 1, data + size);
    ORVADataXBarMessage m{nullptr, body.empty() ? nullptr : body.data(), static_cast<int32_t>(body.size())};
    uint8_t empty = 0;
    if (m.data == nullptr) m.data = &empty;
    ORVAArray list{};
    switch (data[0] % 6) {
    case 0: {
        initORVAArrayOf<PublishedSubscribeItem>(&list, 4, 4);
        AppReadListResult r{0, &list};
        appReadPublishedSubscribeList(&m, &r);
        break;
    }
    case 1: {
        initORVAArrayOf<ControlSubscribeItem>(&list, 4, 4);
        AppReadListResult r{0, &list};
        appReadControlSubscribeList(&m, &r);
        break;
    }
    case 2: {
        initORVAArrayOf<int32_t>(&list, 4, 4);
        AppReadListResult r{0, &list};
        appReadHandleList(&m, &r);
        break;
    }
    case 3: {
        initORVAArrayOf<VariableChange>(&list, 4, 4);
        AppReadChangeListResult r{0, 0, &list};
        appReadVariableChangeList(&m, &r);
        break;
    }
    case 4: {
        initORVAArrayOf<VariableChangeWithDuration>(&list, 4, 4);
        AppReadChangeListResult r{0, 0, &list};
        appReadVariableChangeDurationList(&m, &r);
        break;
    }
    default: {
        ORVARecordBuffer records{};
        if (initORVARecordBuffer(&records, 256, 256, 8, 8, 8) != 0) return 0;
        AppReadBlockListResult r{0, &records};
        appReadVariableBlockList(&m, &r);
        freeORVARecordBuffer(&records);
        return 0;
    }
    }
    freeORVAArray(&list);
    return 0;
}
