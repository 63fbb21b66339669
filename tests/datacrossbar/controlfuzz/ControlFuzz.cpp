// Outside bytes into flow control and the agents' address check, on a crossbar that is
// initialised but not started (nothing leaves the process). Byte 0 picks the entry:
//   0: a control payload dispatched for connection C (byte 1 as a signed byte: -1, or the id of
//      a connection made by an earlier input) - the request, accept, disconnect and keep-alive
//      handlers;
//   1: a received message as an agent hands it to flow control (routed header and body);
//   2: a phy message header (36 bytes) through the address check of an agent whose neighbour
//      is byte 1's choice (a UI client's service address, a multicast group, a local group, a
//      remote node), then converted to the routed form.
#include "ORVADataXBar.h"
#include "ORVADataXBarTxRxAgent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kNode = 9 << 16;

int openSession(ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) {
    static int32_t next = 0;
    return next++ & 0x7F;
}
int closeSession(ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) { return 0; }

struct Fixture {
    ORVADataXBarContext* x = newORVADataXBar();
    ORVAService service{};
    int32_t uiClient = -1;
    int32_t group = -1;
    int32_t localGroup = -1;
    Fixture() {
        ORVADataXBarInitArgs args{};
        args.nodeAddress = kNode;
        args.nodeType = 4;
        args.groupBaseIPv4 = 0xEF00007B;
        args.groupBasePort = ORVA_XBAR_GROUP_BASE_PORT;
        args.interfaceIPv4 = 0x7F000001;
        initORVADataXBar(x, &args);
        ServiceDescriptor d{};
        d.serviceId = 2;
        d.agentRecordSize = 4;
        d.crossbar = x;
        initORVAService(&service, &d);
        service.openSession = openSession;
        service.closeSession = closeSession;
        registerORVADataXBarService(x, 2, &service);
        registerORVADataXBarService(x, 3, &service);
        // A UI client's service address with its record and connection, as the nude daemon
        // makes them.
        uiClient = allocateORVADataXBarService(x);
        const int32_t c = createORVADataXBarConnection(getORVADataXBarFlowControl(x), uiClient, -1, -1);
        const ORVADataXBarServiceRecord r{uiClient & 0xFF, uiClient, -1, c, 1};
        setORVADataXBarServiceRecord(x, uiClient, &r);
        setORVADataXBarHandshakeState(getORVADataXBarFlowControl(x), c, ORVA_FLOW_UP);
        group = createORVADataXBarMulticastGroup(x);
        localGroup = allocateORVADataXBarLocalGroup(x);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture();  // lives for the whole run
    if (size < 2 || size > 12000) return 0;
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(f->x);
    const uint8_t entry = data[0] % 3;
    if (entry == 0) {
        const int32_t connection = static_cast<int8_t>(data[1]);
        // An exactly sized copy, so that a read past the end is seen by the sanitizers.
        std::vector<uint8_t> payload(data + 2, data + size);
        if (!payload.empty()) {
            dispatchORVADataXBarControl(flow, connection, payload.data(), static_cast<int32_t>(payload.size()));
        }
    } else if (entry == 1) {
        // Room behind the message as a receive thread's buffer has it.
        std::vector<uint8_t> buffer(ORVA_FLOW_BUFFER_BYTES);
        const size_t n = size - 1 > static_cast<size_t>(ORVA_FLOW_READ_CAPACITY) ? ORVA_FLOW_READ_CAPACITY : size - 1;
        std::memcpy(buffer.data(), data + 1, n);
        ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(n)};
        writeORVADataXBarFlowControl(flow, 0, &m);
    } else {
        const int32_t neighbours[4] = {f->uiClient, f->group, f->localGroup, 7 << 16};
        ORVADataXBarTxRxAgent agent{};
        agent.localAddress = kNode;
        agent.neighborAddress = neighbours[data[1] & 3];
        agent.crossbar = f->x->agents.crossbar;
        uint8_t header[ORVA_PHY_LONG_HEADER_BYTES] = {};
        std::memcpy(header, data + 2, size - 2 < sizeof header ? size - 2 : sizeof header);
        if (checkORVADataXBarTxRxAddressing(header, &agent) == 0) {
            ORVADataXBarRoutedHeader r{};
            fromORVAPhyMessageHeader(header, &r);
        }
    }
    // Keep the connection table from filling up over a long run: close what requests made.
    static int calls = 0;
    if (++calls % 512 == 0) {
        for (int32_t id = 0; id < static_cast<int32_t>(flow->connections.size()); ++id) {
            if (flow->connections[static_cast<size_t>(id)] && id != 0) closeORVADataXBarConnection(flow, id);
        }
    }
    return 0;
}
