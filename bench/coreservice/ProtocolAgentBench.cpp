// Messages per second through the protocol agents: a command wrapped by the application
// category agent and the inter-service agent, then unwrapped from the top agent down to a leaf
// whose handler records what it got. Two trees:
//   fan-out top (127, no byte order) -> inter-service (8) -> application (1) -> category 2,
//     messages in host order (element code 4);
//   inter-service top (8, byte order) -> application (1) -> category 2, element code 0, so every
//     header is converted on the way in and out.
// Bodies: an 8-byte command and one that fills the 10004-byte buffer.
#include "ORVAInterServiceProtocol.h"
#include "ORVAProtocolAgent.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

struct Recorded {
    int32_t length = 0;
    uint32_t firstWord = 0;
    int64_t calls = 0;
};
Recorded g_recorded;

int decoder(MessageEntry*, ORVADataXBarMessage* m, int) { return m->length >= PROTOCOL_HEADER_SIZE ? 0 : -1; }
int recordingHandler(MessageEntry*, void*, ORVADataXBarMessage* m) {
    g_recorded.length = m->length;
    std::memcpy(&g_recorded.firstWord, m->data, sizeof g_recorded.firstWord);
    ++g_recorded.calls;
    return 0;
}

void buildApplication(ProtocolAgentNode* application) {
    ProtocolAgentDescriptor d{1, -1, -1, nullptr, 0};
    protocolAgentInit(application, &d);
    ProtocolAgentNode category{};
    ProtocolAgentDescriptor c{2, -1, -1, nullptr, 0};
    protocolAgentInit(&category, &c);
    for (int32_t code = 1; code <= 40; ++code) {
        MessageEntry row{code, nullptr, decoder, recordingHandler, nullptr};
        protocolAgentAddMessage(&category, &row);
    }
    protocolAgentAddChild(application, &category);
}

struct Tree {
    ProtocolAgentNode top{};
    ProtocolAgentNode* xs = nullptr;
    int elementCode = 4;

    explicit Tree(bool fanOut) {
        if (fanOut) {
            protocolAgentInit(&top, nullptr);
            ProtocolAgentNode inter{};
            initInterServiceProtocolAgent(&inter, nullptr);
            ProtocolAgentNode application{};
            buildApplication(&application);
            protocolAgentAddChild(&inter, &application);
            protocolAgentAddChild(&top, &inter);
            xs = protocolAgentFindChild(&top, XSERVICE_PROTOCOL_ID);
            elementCode = 4;
        } else {
            initInterServiceProtocolAgent(&top, nullptr);
            ProtocolAgentNode application{};
            buildApplication(&application);
            protocolAgentAddChild(&top, &application);
            xs = &top;
            elementCode = 0;
        }
    }
    ~Tree() { protocolAgentRelease(&top); }
    ProtocolAgentNode* category() { return protocolAgentFindByPath(xs, 1, 2, 127); }
};

// The big body is the largest both trees wrap: a fan-out top asks for 8 free bytes though it
// adds 4, so 10004 - 44.
int32_t bodySize(int64_t arg) { return arg == 0 ? 8 : PROTOCOL_MESSAGE_BUFFER_SIZE - 44; }

// Wraps `body` bytes of command 17 in `buffer`; returns the total length.
int wrapCommand(Tree& tree, std::vector<uint8_t>& buffer, int32_t body) {
    std::memset(buffer.data(), 0x5A, static_cast<size_t>(body));
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    ProtocolAgentNode* leaf = tree.category();
    return leaf->wrap(leaf, PROTOCOL_ID_NONE, 17, buffer.data(), body, &capacity, tree.elementCode);
}

void BM_Unwrap(benchmark::State& state) {
    Tree tree(state.range(0) == 0);
    const int32_t body = bodySize(state.range(1));
    std::vector<uint8_t> wire(PROTOCOL_MESSAGE_BUFFER_SIZE), work(PROTOCOL_MESSAGE_BUFFER_SIZE);
    const int total = wrapCommand(tree, wire, body);
    if (total <= 0) {
        state.SkipWithError("wrap failed");
        return;
    }
    g_recorded = Recorded{};
    for (auto _ : state) {
        std::memcpy(work.data(), wire.data(), static_cast<size_t>(total));  // unwrap works in place
        XServiceMessage m{{nullptr, work.data(), total}, {}, 0};
        benchmark::DoNotOptimize(tree.top.unwrap(&tree.top, &m.message, tree.elementCode));
    }
    if (g_recorded.calls != static_cast<int64_t>(state.iterations())) state.SkipWithError("handler not reached");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

void BM_WrapAndUnwrap(benchmark::State& state) {
    Tree tree(state.range(0) == 0);
    const int32_t body = bodySize(state.range(1));
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    g_recorded = Recorded{};
    for (auto _ : state) {
        const int total = wrapCommand(tree, buffer, body);
        XServiceMessage m{{nullptr, buffer.data(), total}, {}, 0};
        benchmark::DoNotOptimize(tree.top.unwrap(&tree.top, &m.message, tree.elementCode));
    }
    if (g_recorded.calls != static_cast<int64_t>(state.iterations())) state.SkipWithError("handler not reached");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

// Args: {0 fan-out top with host order, 1 inter-service top with element code 0} x {0 small, 1 10 KB}.
BENCHMARK(BM_Unwrap)->ArgNames({"xsTop", "big"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
BENCHMARK(BM_WrapAndUnwrap)->ArgNames({"xsTop", "big"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
