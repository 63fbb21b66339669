// Send-to-receive latency (p50, p99) and messages per second between two crossbars on
// loopback for 100-byte and 10 KB payloads, beside a plain TCP ping-pong between two sockets on
// loopback (the floor). A round trip: A sends, B's session receives and sends it back, A
// receives. The crossbars find each other on a multicast group of their own on 127.0.0.1.
#include "../../../tests/datacrossbar/xbar/XBarTestCrossbar.h"

#include <benchmark/benchmark.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace xbartest;

namespace {

// Two crossbars, a service on B and a thread that echoes what B receives. Call up() first and
// down() once afterwards, even when up() returned false, since up() stops at the first step that
// fails and leaves the earlier ones standing.
struct Pair {
    TestCrossbar a, b;
    TestService service;
    ORVAPhyChannel* channelA = nullptr;
    int32_t connA = -1, connB = -1;
    // Atomic because down() clears it while the echo thread is reading it.
    std::atomic<bool> running{false};
    std::thread echo;

    bool up() {
        uint32_t group;
        uint16_t port;
        // Both crossbars must be given the same group and port, or they would not discover each
        // other.
        ownGroup(&group, &port);
        if (!a.init(71, group, port, false) || !b.init(72, group, port, false) || !service.init(b.x, 3)) return false;
        if (startORVADataXBar(a.x) != 0 || startORVADataXBar(b.x) != 0) return false;
        // Connecting has to wait until A has learnt of B through discovery.
        if (!waitFor([&] { return a.knowsDaemonOf(b); })) return false;
        const ORVADataXBarConnectOptions options{-1, 0, 0, 0, 3};
        const int32_t destination = b.address;
        connA = connectORVADataXBar(a.x, &destination, &options);
        // The open arrives at B on its own time. Waiting for exactly one recorded open makes
        // opens()[0] below valid.
        if (connA < 0 || !waitFor([&] { return service.opens().size() == 1; })) return false;
        // B has its own number for the connection, and the echo thread must use that one rather
        // than connA.
        connB = service.opens()[0].connection;
        const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_TIMED, 100000};
        channelA = newORVAPhyChannel(&cs);
        const ORVADataXBarConnectionOwner owner{-1, channelA};
        // The channel is attached before the first message is sent, so that A's end is ready for
        // the first echo.
        setORVADataXBarConnectionOwner(a.x, connA, &owner);
        // Set before the thread starts; otherwise its loop could see false and end at once.
        running = true;
        echo = std::thread([this] {
            std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
            while (running) {
                ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
                int32_t code;
                const int n = receiveORVADataXBarMessage(b.x, connB, &code, &m);
                // A receive that brings nothing goes back to the loop test. That is how the thread
                // notices that running was cleared, so the receive must not block for good.
                if (n <= 0) continue;
                ORVADataXBarMessage r{nullptr, buffer.data(), n};
                sendORVADataXBarMessage(b.x, connB, ORVA_ELEMENT_BYTES, &r);
            }
        });
        return true;
    }
    // The order matters: the echo thread uses b.x and connB, so it is joined before either
    // crossbar is released, and channelA is deleted only after the crossbar it was attached to.
    void down() {
        running = false;
        if (echo.joinable()) echo.join();
        releaseORVADataXBar(a.x);
        releaseORVADataXBar(b.x);
        deleteORVADataXBar(a.x);
        deleteORVADataXBar(b.x);
        service.release();
        deleteORVAPhyChannel(channelA);
    }
};

// Sorts the samples in place and reads the percentiles by index: with 20000 samples p50 is element
// 10000 and p99 element 19800. Without samples it returns early, as there is no element to read.
void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    // kIsRate divides the sample count by the elapsed time, which is wall time here because the
    // benchmarks use UseRealTime.
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_CrossbarRoundTrip(benchmark::State& state) {
    Pair pair;
    if (!pair.up()) {
        state.SkipWithError("the two crossbars did not connect");
        pair.down();
        return;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    std::vector<double> us;
    for (auto _ : state) {
        // The clock runs from before the send until the echo is back, so a sample is a full round
        // trip and not one direction.
        const auto t0 = std::chrono::steady_clock::now();
        ORVADataXBarMessage m{nullptr, payload.data(), static_cast<int32_t>(payload.size())};
        sendORVADataXBarMessage(pair.a.x, pair.connA, ORVA_ELEMENT_BYTES, &m);
        int n = -1;
        // A negative result is retried up to 50 times before the trip counts as lost; zero or more
        // ends the loop and is then compared with the payload size.
        for (int tries = 0; tries < 50 && n < 0; ++tries) {
            ORVADataXBarMessage r{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
            int32_t code;
            n = receiveORVADataXBarMessage(pair.a.x, pair.connA, &code, &r);
        }
        if (n != static_cast<int>(payload.size())) {
            state.SkipWithError("a round trip was lost");
            // Leaves only the loop, so the samples so far are still reported and down() still
            // runs.
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, us);
    pair.down();
}
// The fixed count gives each payload size the same number of samples for its percentiles. Real
// time is needed because much of a trip is spent waiting on other threads.
BENCHMARK(BM_CrossbarRoundTrip)->Arg(100)->Arg(10000)->UseRealTime()->Iterations(20000);

// The floor: the same ping-pong over two plain TCP sockets on loopback.
void BM_TcpRoundTrip(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname then writes it back into a for
    // the connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One thread can connect first and accept afterwards, because the listening socket's backlog
    // completes the handshake.
    const int server = ::accept(listener, nullptr, nullptr);
    // TCP_NODELAY on both ends keeps small sends from being held back until earlier data is
    // acknowledged, which would distort the 100-byte case.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const size_t n = static_cast<size_t>(state.range(0));
    // TCP is a byte stream, so a 10000-byte message may arrive in several pieces. Reads until
    // count bytes are in and returns false when the peer has closed or an error occurs.
    auto readAll = [](int s, uint8_t* p, size_t count) {
        size_t got = 0;
        while (got < count) {
            const ssize_t r = ::recv(s, p + got, count - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    std::thread echo([&] {
        std::vector<uint8_t> b(n);
        while (readAll(server, b.data(), n)) ::send(server, b.data(), n, 0);
    });
    std::vector<uint8_t> payload(n, 0x5A), back(n);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ::send(client, payload.data(), n, 0);
        if (!readAll(client, back.data(), n)) break;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, us);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    // The client's shutdown above ends the echo thread's recv, so the join can finish; the server
    // socket is closed only once that thread no longer uses it.
    echo.join();
    ::close(server);
    ::close(listener);
}
BENCHMARK(BM_TcpRoundTrip)->Arg(100)->Arg(10000)->UseRealTime()->Iterations(20000);

}  // namespace

