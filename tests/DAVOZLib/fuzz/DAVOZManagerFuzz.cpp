// Fuzz harness for what the managers read from a peer: "EVT" and "WEVT", "^VAR", "+VAR", value
// writes and read requests, "VLIST+", "VLIST-", "~VLIST" and the "#HC" channel packets. The first
// input byte chooses how many bytes the connection reads per call (1..64); the rest is the byte
// stream a peer sent to a connection manager that serves two variables, publishes one list,
// queues events and has channels on. Every open channel is driven too.
#include "DAVOZConnectionManager.h"
#include "DAVOZRuntime.h"
#include "PipeConduit.h"

#include <cstddef>
#include <cstdint>

using namespace davoz;

namespace {
void discard(const char*, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setDAVOZDiagnosticSink(&discard, nullptr);
    if (size == 0) return 0;
    const int chunk = 1 + data[0] % 64;
    {
        auto pair = PipeConduit::CreatePair(1 << 20);
        pair.second->SetReadChunk(chunk);
        VariableList served("served");
        served.FindOrCreateFloat("HR", 60.0f);
        served.FindOrCreateText("MODE", "auto");
        VariableList published("VITALS");
        published.FindOrCreateFloat("SPO2", 97.0f);
        DoubleLinkedList events("events");
        DAVOZConnectionManager manager("fuzz", pair.second.get());
        manager.SetVariableList(&served);
        manager.SetEventQueue(&events);
        manager.PublishList(&published);
        pair.first->Inject(data + 1, size - 1);
        int idle = 0;
        for (int calls = 0; calls < 20000 && idle < 4; ++calls) {
            const size_t before = pair.second->Pending();
            const DAVOZPacketRecord* record = manager.ReceivePacket();
            DoubleLinkedList* channels = manager.GetChannels();
            for (int32_t k = 0; k < channels->GetCount(); ++k) {
                if (auto* channel = dynamic_cast<DAVOZConduitConnection*>(channels->GetAt(k))) channel->ReceivePacket();
            }
            idle = record == nullptr && pair.second->Pending() == before ? idle + 1 : 0;
        }
        for (int32_t i = 0; i < manager.GetListCount(); ++i) {
            VariableList* list = manager.GetList(i);
            for (int32_t k = 0; k < list->GetCount(); ++k) (void)list->GetAt(k)->GetText();
        }
        for (int32_t i = 0; i < events.GetCount(); ++i) {
            auto* event = dynamic_cast<DAVOZEvent*>(events.GetAt(i));
            if (event == nullptr || event->GetArguments() == nullptr) continue;
            for (int32_t k = 0; k < event->GetArguments()->GetCount(); ++k) {
                DAVOZPacket* argument = event->GetArguments()->GetAt(k);
                (void)argument->GetFloat();
                (void)argument->GetString();
            }
        }
        manager.UnpublishList(&published);
        events.DeleteAll();
    }
    setDAVOZDiagnosticSink(nullptr, nullptr);
    return 0;
}
