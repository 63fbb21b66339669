// DAVOZLib's network client and discovery listener against the host stand-in on 127.0.0.1 (and a
// multicast group on the loopback interface).
#include "../../datacrossbar/MulticastProbe.h"
#include "../DAVOZTestSupport.h"
#include "DAVOZListener.h"
#include "DavozHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace davoz;
using davozhost::DavozHost;
using davozhost::EventArgument;
using davozhost::HostOptions;

namespace {

// Drives the client until `done` holds or about five seconds passed; returns whether it held.
bool drive(DAVOZNetworkClient& client, const std::function<bool()>& done, int ms = 5000) {
    // Each pass makes one ReceivePacket call and drops its result, so the conditions passed in
    // must look at what that call changed in the client, its lists or the host. The deadline uses
    // real time because the traffic crosses real sockets.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        client.ReceivePacket();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check counts a condition that came true during the final sleep. With ms at 0 the
    // loop never runs and this is the only check.
    return done();
}

// The two process names are the ones the tests look up with process(), and the reason the
// registrar's list is expected to hold two entries.
HostOptions loopbackHost() {
    HostOptions options;
    options.bind = "127.0.0.1";
    options.processes = {"DA_PROCESS", "DEFIB"};
    return options;
}

// The port in the zeroed address is 0, so bind picks a free one and getsockname reads it back. The
// socket is closed before returning so that the caller can bind the port itself.
uint16_t freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace

// Follows one client through the handshake, the registrar's list, an event and a republished list.
// Its name matches none of the host's processes, and it stays with the registrar throughout.
TEST(DAVOZStandIn, ClientGetsReadyReadsTheRegistrarListAndReceivesAnEvent) {
    DavozHost host(loopbackHost());
    ASSERT_TRUE(host.start());
    davozhost::Registrar& registrar = host.registrar();
    DAVOZNetworkClient client("Pellamar", "127.0.0.1", registrar.port());
    DoubleLinkedList events("events");
    client.SetEventQueue(&events);

    // Being ready and having the list are separate conditions, so both are awaited. The null check
    // covers the passes before the list exists.
    ASSERT_TRUE(drive(client, [&] {
        VariableList* list = client.FindList("HOST_REGISTRAR");
        return client.IsReady() && list != nullptr && list->GetCount() == 2;
    }));
    // One "DAVOZ_ICC" and one "DAVOZ_CCR" carrying the client's name, in that order.
    const auto icc = registrar.receivedNamed("DAVOZ_ICC");
    const auto ccr = registrar.receivedNamed("DAVOZ_CCR");
    ASSERT_EQ(icc.size(), 1u);
    ASSERT_EQ(ccr.size(), 1u);
    EXPECT_EQ(ccr[0].packet.text(), "Pellamar");
    EXPECT_EQ(registrar.receivedNamed("INIT").size(), 1u);

    // Entries are keyed by a process's address and hold its name as text, so the lookup goes from
    // address to name.
    VariableList* list = client.FindList("HOST_REGISTRAR");
    const std::string daAddress = host.process("DA_PROCESS")->address();
    ASSERT_NE(list->Find(daAddress.c_str()), nullptr);
    EXPECT_STREQ(list->Find(daAddress.c_str())->GetText(), "DA_PROCESS");
    EXPECT_STREQ(list->Find(host.process("DEFIB")->address().c_str())->GetText(), "DEFIB");

    // Events: the client asks for all of them, the registrar sends one.
    ASSERT_TRUE(client.RequestEvents(0));
    // The request must have reached the registrar before the event is sent, otherwise the event
    // could go out while nobody has asked for it.
    ASSERT_TRUE(drive(client, [&] { return !registrar.receivedNamed("WEVT").empty(); }));
    registrar.sendEvent(6301, {EventArgument::text("DEFIB"), EventArgument::number(200.0f), EventArgument::integer(-3)});
    ASSERT_TRUE(drive(client, [&] { return events.GetCount() == 1; }));
    // The cast gives null if the queued element is of another type, which the next assertion
    // catches before the pointer is used. The three arguments then cover text, float and a
    // negative integer, each read with its own getter.
    auto* event = dynamic_cast<DAVOZEvent*>(events.GetFirst());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetId(), 6301);
    ASSERT_EQ(event->GetArguments()->GetCount(), 3);
    EXPECT_STREQ(event->GetArguments()->GetAt(0)->GetString(), "DEFIB");
    EXPECT_EQ(event->GetArguments()->GetAt(1)->GetFloat(), 200.0f);
    EXPECT_EQ(event->GetArguments()->GetAt(2)->GetInt(), -3);
    events.DeleteAll();
    // "RESET" makes the registrar publish its list again.
    registrar.clearReceived();
    client.QueuePacket(new DAVOZPacket("RESET", DAVOZ_TYPE_NONE, nullptr, 0));
    ASSERT_TRUE(drive(client, [&] { return !registrar.receivedNamed("RESET").empty(); }));
    // Publishing the list again must not leave duplicates: two processes still mean two entries.
    EXPECT_EQ(client.FindList("HOST_REGISTRAR")->GetCount(), 2);
}

// Here the client's name is that of a process. It starts at the registrar's port, makes its one
// handshake there, and must end up connected to the process's own port.
TEST(DAVOZStandIn, ServerResponseMovesTheClientToTheProcess) {
    DavozHost host(loopbackHost());
    ASSERT_TRUE(host.start());
    davozhost::HostProcess* defib = host.process("DEFIB");
    defib->setFloat("DEFIB_DIG", 0.0f);
    defib->setFloat("ECG_LA", 0.0f);
    DAVOZNetworkClient client("DEFIB", "127.0.0.1", host.registrar().port());
    VariableList mine("mine");
    // The local copy starts at -1 while the process holds 0, so the later wait for 0 can only be
    // met by a value that came from the process.
    Variable* dig = mine.FindOrCreateFloat("DEFIB_DIG", -1.0f);
    client.SetVariableList(&mine);
    ASSERT_TRUE(drive(client, [&] { return client.IsReady() && defib->clientCount() == 1; }));
    EXPECT_EQ(host.registrar().receivedNamed("DAVOZ_CCR").size(), 1u);
    EXPECT_EQ(host.registrar().handshakes(), 1);
    ASSERT_NE(client.GetStreamConduit(), nullptr);
    EXPECT_EQ(client.GetStreamConduit()->GetPort(), defib->port());
    // The process sees the client's "INIT" and no handshake of its own.
    ASSERT_TRUE(drive(client, [&] { return !defib->receivedNamed("INIT").empty(); }));
    EXPECT_TRUE(defib->receivedNamed("DAVOZ_ICC").empty());

    // A write reaches the process; a subscription brings the process's changes back.
    client.QueuePacket(new DAVOZPacket("ECG_LA", 1.25f));
    ASSERT_TRUE(client.RequestAutoUpdate("DEFIB_DIG", 10.0f));
    // Both directions are awaited together. 1.25 has an exact binary form, so comparing with == is
    // sound after the trip over the wire.
    ASSERT_TRUE(drive(client, [&] { return defib->getFloat("ECG_LA") == 1.25f && dig->GetFloat() == 0.0f; }));
    // The rate of 10 a second becomes a period of 1000 / 10 = 100 ms.
    EXPECT_EQ(defib->subscriptionPeriodMs("DEFIB_DIG"), 100);
    // No new request is made before this change, so its arrival shows that the subscription goes
    // on after the first value.
    defib->setFloat("DEFIB_DIG", 150.0f);
    ASSERT_TRUE(drive(client, [&] { return dig->GetFloat() == 150.0f; }));
}

// Covers both ways to become ready: the first connection is answered on "DAVOZ_ICC" alone, the
// second only after "DAVOZ_CCR". The switch is made between them with setReadyOnIcc.
TEST(DAVOZStandIn, ReadyBeforeTheConnectionRequestAndReadyAgainAfterALoss) {
    davozhost::HostProcess process("DA_PROCESS");
    process.setReadyOnIcc(true);
    ASSERT_TRUE(process.start());
    DAVOZNetworkClient client("127.0.0.1", process.port());
    ASSERT_TRUE(drive(client, [&] { return client.IsReady(); }));
    EXPECT_EQ(process.receivedNamed("DAVOZ_ICC").size(), 1u);
    EXPECT_EQ(process.handshakes(), 1);  // answered the ICC; a request that follows gets nothing
    // Clears the first handshake from the record, so that the checks at the end see only later
    // packets.
    process.clearReceived();

    // The process drops the connection: ready clears, the conduit reconnects and the handshake
    // runs again (the connection request this time, answered with "DAVOZ_RDY").
    auto* stream = dynamic_cast<PersistentStreamConduit*>(client.GetStreamConduit());
    ASSERT_NE(stream, nullptr);
    stream->SetRetryInterval(100);
    // The process must have counted the client before dropClients is called, or there might be no
    // connection to drop.
    ASSERT_TRUE(drive(client, [&] { return process.clientCount() == 1; }));
    process.setReadyOnIcc(false);
    process.dropClients();
    // The loss has to be seen first. Waiting for ready straight away could succeed on the old
    // connection's state before the client noticed the drop. The second wait gets 10 s because it
    // spans a reconnect and a whole handshake.
    ASSERT_TRUE(drive(client, [&] { return !client.IsReady(); }));
    ASSERT_TRUE(drive(client, [&] { return client.IsReady(); }, 10000));
    // On the new connection: "INIT" first (the numbering starts afresh), then the request.
    std::vector<std::string> second;
    for (const auto& r : process.received()) {
        // Client 1 is the second connection, as counting starts at 0. "PING" is left out because
        // it may fall between the packets whose order is checked.
        if (r.client == 1 && r.packet.name != "PING") second.push_back(r.packet.name);
    }
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0], "INIT");
    EXPECT_EQ(second[1], "DAVOZ_CCR");
    // The constructor used here takes no name, and the request then carries "Untitled".
    EXPECT_EQ(process.receivedNamed("DAVOZ_CCR").back().packet.text(), "Untitled");
}

TEST(DAVOZStandIn, ListenerListsTheAnnouncementAndAgesItOut) {
    const uint16_t port = freeUdpPort();
    if (!multicastOnLoopbackWorks(0xE0070707u, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    }
    StepClock clock;
    HostOptions options = loopbackHost();
    options.group = "224.7.7.7";
    options.announcePort = port;
    options.announceInterface = "127.0.0.1";
    options.description = "Stand-in host";
    options.announceIntervalMs = 100;
    DavozHost host(options);
    DAVOZNetworkListener listener("224.7.7.7", port, "127.0.0.1");
    ASSERT_TRUE(listener.IsOpen());
    ASSERT_TRUE(host.start());
    DAVOZHostInfoList* hosts = listener.GetHosts();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Arrival is awaited in real time while the stepped clock stands still, so an entry cannot age
    // out during this loop.
    while (hosts->GetCount() == 0 && std::chrono::steady_clock::now() < end) {
        listener.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(hosts->GetCount(), 1);
    DAVOZHostInfo* info = hosts->GetHostAt(0);
    // The entry's address is the registrar's full address; GetHostAddress and GetHostPort return
    // its two parts.
    EXPECT_STREQ(info->GetAddress(), host.registrar().address().c_str());
    EXPECT_STREQ(listener.GetHostAddress(info), "127.0.0.1");
    EXPECT_EQ(listener.GetHostPort(info), host.registrar().port());
    EXPECT_STREQ(info->GetDescription(), "Stand-in host");

    // Silence: the announcer stops; what is still queued is taken, then 20 s of injected time.
    host.announcer()->stop();
    // The pause lets datagrams already on their way arrive, and the polls then take them. One left
    // over would be read after the clock moves and refresh the entry, shifting the limit tested
    // next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 100; ++i) listener.Poll();
    // The limit is tested from both sides: at 19999 ms of silence the host is still listed, and
    // one more millisecond makes 20000 and removes it.
    clock.advance(19999);
    listener.Poll();
    EXPECT_EQ(hosts->GetCount(), 1);
    clock.advance(1);
    listener.Poll();
    EXPECT_EQ(hosts->GetCount(), 0);
}

TEST(DAVOZStandIn, NetworkListenerArguments) {
    DAVOZNetworkListener listener("224.7.7.7", 0);
    EXPECT_FALSE(listener.IsOpen());  // port 0: no conduit
    EXPECT_EQ(listener.GetConduit(), nullptr);
    // A null group is refused with -1, while a valid group and interface give 0 even though this
    // listener has no conduit.
    EXPECT_EQ(listener.JoinOnInterface(nullptr, nullptr), -1);
    EXPECT_EQ(listener.JoinOnInterface("224.1.1.1", "127.0.0.1"), 0);
    // A null host entry is accepted by both getters, which answer with null and port 0.
    EXPECT_EQ(listener.GetHostAddress(nullptr), nullptr);
    EXPECT_EQ(listener.GetHostPort(nullptr), 0);
    EXPECT_STREQ(listener.GetGroup(), "224.7.7.7");
}

TEST(DAVOZStandIn, HandshakeGoesOutAcknowledgedAndIsRepeatedUntilAnswered) {
    // A bare TCP server that never acknowledges: the client's "DAVOZ_ICC" (sent in mode 0 although
    // the connection's ack mode is 1) is written again after each retry interval. A packet that
    // no manager takes reaches the caller before the handshake is done.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &length);
    DAVOZNetworkClient client("127.0.0.1", ntohs(a.sin_port));
    EXPECT_EQ(client.GetAckMode(), DAVOZ_MODE_UNACKNOWLEDGED);
    // This blocks the only thread, so the connection must already have been started by the
    // client's constructor. The listen backlog lets it complete before accept is called.
    const int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::vector<uint8_t> hello = davozhost::encodeFrame(1, "HELLO", 0, {});
    ASSERT_EQ(::send(peer, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));

    bool helloDelivered = false;
    davozhost::FrameReader reader;
    std::vector<davozhost::WirePacket> icc;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // Ends early only when both goals are met: three copies of the request and the delivered
    // "HELLO". Otherwise the checks after the loop report what is missing.
    while (std::chrono::steady_clock::now() < end && (icc.size() < 3 || !helloDelivered)) {
        const DAVOZPacketRecord* r = client.ReceivePacket();
        if (r != nullptr && std::string(r->name) == "HELLO") helloDelivered = true;
        uint8_t buffer[1024];
        // MSG_DONTWAIT keeps this thread free to drive the client. With nothing to read the result
        // is negative and the pass simply goes on.
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) reader.feed(buffer, static_cast<size_t>(n));
        davozhost::WirePacket p;
        // One read may hold part of a frame or several, so the reader keeps the bytes and is
        // emptied in a loop.
        while (reader.next(&p)) {
            if (p.name == "DAVOZ_ICC") icc.push_back(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(helloDelivered);
    ASSERT_GE(icc.size(), 3u);
    // The same sequence number in every copy shows one packet being repeated, not new requests
    // being made.
    for (const auto& p : icc) EXPECT_EQ(p.sequence, 8);
    EXPECT_FALSE(client.IsReady());
    // Three copies are one original and at least two retransmissions.
    EXPECT_GE(client.GetStatistics().retransmissions, 2u);
    ::close(peer);
    ::close(server);
}
