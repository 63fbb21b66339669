// DAVOZ manager costs: an "EVT" of three arguments built and parsed, and one published variable
// change travelling as "VLIST+" from one connection manager to another over an in-memory pipe.
#include "DAVOZLib.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace davoz;

static void BM_EventBuildAndParse(benchmark::State& state) {
    DAVOZEventArgumentList arguments;
    auto* name = new DAVOZEventArgument();
    name->SetString("DEFIB");
    auto* value = new DAVOZEventArgument();
    value->SetFloat(200.0f);
    auto* onset = new DAVOZEventArgument();
    onset->SetInt(3);
    arguments.Append(name);
    arguments.Append(value);
    arguments.Append(onset);
    for (auto _ : state) {
        std::unique_ptr<DAVOZPacket> packet(DAVOZEventManager::BuildEventPacket(6301, &arguments));
        std::unique_ptr<DAVOZEvent> event(DAVOZEventManager::ParseEventPacket(packet->GetData(), packet->GetSize()));
        benchmark::DoNotOptimize(event->GetArguments()->GetAt(1)->GetFloat());
    }
}
BENCHMARK(BM_EventBuildAndParse);

static void BM_PublishedChangeOverPipe(benchmark::State& state) {
    auto pair = PipeConduit::CreatePair(1 << 16);
    DAVOZConnectionManager a("A", pair.first.get()), b("B", pair.second.get());
    a.SetAckMode(DAVOZ_MODE_UNACKNOWLEDGED);
    VariableList vitals("VITALS");
    Variable* hr = vitals.FindOrCreateFloat("HR", 0.0f);
    a.PublishList(&vitals);
    for (int i = 0; i < 8; ++i) {
        a.ReceivePacket();
        b.ReceivePacket();
    }
    float v = 0.0f;
    for (auto _ : state) {
        hr->SetFloat(v += 1.0f);
        a.ReceivePacket();  // sends the entry
        b.ReceivePacket();  // rebuilds the value
    }
    if (b.FindList("VITALS") == nullptr || b.FindList("VITALS")->Find("HR")->GetFloat() != v) {
        state.SkipWithError("the last change did not arrive");
    }
    a.UnpublishList(&vitals);
}
BENCHMARK(BM_PublishedChangeOverPipe);
