// The DAVOZ link of a running Pellamar under floods of announcements and against registrars that
// do not speak: a host listed before floods from five and then eight other addresses stays in
// every reply of the simulator list, each address keeping its share of the rows; one address
// announcing at about 2,500 datagrams a second is cut at its budget, costs two listed hosts
// nothing and a new host is listed within two listener cycles; a strict host sees only
// connections that speak the protocol through an attach and a detach; a registrar that takes the
// connection and never speaks is never shown attached. Hosts age by 3 s here.
#include "DavozSystemRig.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace davoz_flood_system_test {

using namespace pellamartest;
using namespace davoz_system_rig;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int kPerAddressLimit = 16;         // DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER
constexpr int kReplyRows = 69;               // what one simulator list reply holds
constexpr auto kWatch = seconds(30);
constexpr int32_t kAttached = 17;

// Rows of each flooding address ("VALDO-FLOOD-<byte>-n") in one reply.
std::map<int, int> rowsByFloodAddress(const std::vector<instructor::SimulatorEntry>& list) {
    std::map<int, int> rows;
    for (const auto& e : list) {
        if (e.name.rfind("VALDO-FLOOD-", 0) != 0) continue;
        rows[std::atoi(e.name.c_str() + 12)]++;
    }
    return rows;
}

// Announces as the rig's Flood does (every host of every address, then a pause) and keeps when
// each of its rounds ended, so that a test can tell a host the listener let go from one that this
// thread, starved on a loaded machine, did not announce in time.
class TimedFlood {
public:
    TimedFlood(const std::string& group, uint16_t port, int first, int addresses, int perAddress, int pauseMs = 300)
        : thread_([=, this] {
              std::vector<std::unique_ptr<davozhost::Announcer>> announcers;
              for (int a = 0; a < addresses; ++a) {
                  announcers.push_back(std::make_unique<davozhost::Announcer>(group, port, "127.0.0.1"));
                  announcers.back()->setSource("127.0.0." + std::to_string(first + a));
              }
              while (running_.load()) {
                  for (int a = 0; a < addresses && running_.load(); ++a) {
                      const std::string host = "127.0.0." + std::to_string(first + a);
                      for (int i = 0; i < perAddress; ++i) {
                          announcers[a]->setAnnouncement(host + ":" + std::to_string(41000 + i),
                                                         "VALDO-FLOOD-" + std::to_string(first + a) + "-" + std::to_string(i), "");
                          announcers[a]->announceOnce();
                      }
                  }
                  if (running_.load()) {
                      std::lock_guard<std::mutex> hold(lock_);
                      roundEnds_.push_back(steady_clock::now());
                  }
                  std::this_thread::sleep_for(milliseconds(pauseMs));
              }
          }) {}
    ~TimedFlood() {
        running_.store(false);
        thread_.join();
    }
    // Whether a whole round ended within [from, to].
    bool roundEndedWithin(steady_clock::time_point from, steady_clock::time_point to) const {
        std::lock_guard<std::mutex> hold(lock_);
        return std::any_of(roundEnds_.begin(), roundEnds_.end(), [&](auto t) { return t >= from && t <= to; });
    }
    std::optional<steady_clock::time_point> firstRoundEnd() const {
        std::lock_guard<std::mutex> hold(lock_);
        if (roundEnds_.empty()) return std::nullopt;
        return roundEnds_.front();
    }

private:
    mutable std::mutex lock_;
    std::vector<steady_clock::time_point> roundEnds_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Whether every flooding host was announced in time for the reply asked at `asked`: each flood
// ended a round 1.5 .. 2 s before it. Hosts age by 3 s here and the listener lists what it heard
// once a second: such a round was heard by the listener's cycle before the reply (allowing that
// cycle half a second late) and cannot have aged out by the reply. When the flooder itself was
// starved past that, a host missing from the reply is not the listener's doing.
bool floodsKeptTime(const std::vector<std::unique_ptr<TimedFlood>>& floods, steady_clock::time_point asked) {
    return std::all_of(floods.begin(), floods.end(), [&](const auto& flood) {
        return flood->roundEndedWithin(asked - milliseconds(2000), asked - milliseconds(1500));
    });
}

// Pellamar with DAVOZ on the rig, ready, an instructor connected and a resting adult running whose
// events the instructor hears.
void startRunningPatient(PellamarProcess& p, const DavozRig& rig, instructor::InstructorClient& client,
                         std::optional<int32_t>* patient) {
    ASSERT_TRUE(startWithDavoz(p, rig));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;
    *patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(*patient && **patient != instructor::NO_ID) << p.output();
    auto started = client.start(**patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    client.subscribeEvents(**patient);
}

// A stand-in host announcing itself on the rig's group every half second from `bind`.
davozhost::HostOptions hostOptions(const DavozRig& rig, const char* bind, const std::string& name) {
    davozhost::HostOptions options;
    options.bind = bind;
    options.group = rig.davozGroup;
    options.announcePort = rig.discoveryPort;
    options.description = name;
    options.announceIntervalMs = 500;
    return options;
}

}  // namespace

TEST(DavozFloodSystem, AHostListedBeforeAFloodOfFiveAndOfEightAddressesStaysInEveryReply) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 111));
    const std::string nameF = "VALDO-F110-" + std::to_string(rig.base);
    PellamarProcess p;
    ASSERT_TRUE(startWithDavoz(p, rig));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    instructor::InstructorClient first, second;
    std::string error;
    ASSERT_TRUE(first.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;
    ASSERT_TRUE(second.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;

    davozhost::HostOptions options = hostOptions(rig, "127.0.0.10", nameF);
    davozhost::DavozHost hostF(options);
    ASSERT_TRUE(hostF.start());
    ASSERT_TRUE(referenceOf(p, nameF)) << p.output();
    auto list = first.listSimulators(kAnswer);
    ASSERT_TRUE(list && listed(*list, nameF)) << p.output();

    std::vector<std::unique_ptr<TimedFlood>> floods;
    for (const int addresses : {5, 8}) {
        SCOPED_TRACE(std::to_string(addresses) + " flooding addresses");
        // The addresses 127.0.0.2.. each announce 16 hosts, every 300 ms.
        const int already = floods.empty() ? 0 : 5;
        floods.push_back(std::make_unique<TimedFlood>(rig.davozGroup, rig.discoveryPort, 2 + already,
                                                      addresses - already, kPerAddressLimit));
        // Every flooding address has hosts listed, more than one reply holds, in a reply asked
        // when every flooding host had been announced for three listener cycles and in time.
        const auto heardLongEnough = [&](steady_clock::time_point asked) {
            const auto first = floods.back()->firstRoundEnd();
            return first && *first <= asked - seconds(3) && floodsKeptTime(floods, asked);
        };
        auto end = steady_clock::now() + seconds(90);
        bool full = false;
        while (!full && steady_clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(500));
            const auto asked = steady_clock::now();
            list = first.listSimulators(kAnswer);
            ASSERT_TRUE(list) << p.output();
            full = static_cast<int>(list->size()) == kReplyRows &&
                   rowsByFloodAddress(*list).size() == size_t(addresses) && heardLongEnough(asked);
        }
        ASSERT_TRUE(full) << "the flood of " << addresses << " addresses did not fill a reply\n" << p.output();
        // For 30 s every reply, to either instructor, holds F, and every flooding address its
        // share of the rows F leaves: (69 - 1) / addresses, rounded down (judged of the replies
        // for which the flooder announced its hosts in time).
        const int share = (kReplyRows - 1) / addresses;
        int replies = 0, judged = 0;
        end = steady_clock::now() + kWatch;
        while (steady_clock::now() < end) {
            const auto asked = steady_clock::now();
            auto reply = (replies % 2 == 0 ? first : second).listSimulators(kAnswer);
            ASSERT_TRUE(reply) << p.output();
            ++replies;
            EXPECT_TRUE(listed(*reply, nameF)) << "reply " << replies << " of " << reply->size() << " rows left F out";
            if (floodsKeptTime(floods, asked)) {
                ++judged;
                const auto rows = rowsByFloodAddress(*reply);
                for (int a = 2; a < 2 + addresses; ++a) {
                    const auto at = rows.find(a);
                    EXPECT_GE(at == rows.end() ? 0 : at->second, share)
                        << "reply " << replies << ": address 127.0.0." << a << " below its share";
                }
            }
            if (HasFailure()) break;
            std::this_thread::sleep_for(milliseconds(1000));
        }
        EXPECT_GE(replies, 10);
        // A watch in which the flooder hardly ever kept time has shown nothing.
        EXPECT_GE(judged, 5) << "of " << replies << " replies, the flooder announced in time for only " << judged;
        std::printf("%d flooding addresses: %d replies, %d judged\n", addresses, replies, judged);
    }
    floods.clear();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

TEST(DavozFloodSystem, OneAddressAt2500DatagramsASecondIsCutAndCostsTheOtherHostsNothing) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 113));
    const std::string tag = std::to_string(rig.base);
    const std::string nameA = "VALDO-A110-" + tag, nameB = "VALDO-B110-" + tag, nameC = "VALDO-C110-" + tag;
    PellamarProcess p;
    ASSERT_TRUE(startWithDavoz(p, rig));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;

    const auto hostOn = [&](const std::string& bind, const std::string& name) {
        davozhost::HostOptions options;
        options.bind = bind;
        options.group = rig.davozGroup;
        options.announcePort = rig.discoveryPort;
        options.description = name;
        options.announceIntervalMs = 500;
        return std::make_unique<davozhost::DavozHost>(options);
    };
    auto hostA = hostOn("127.0.0.10", nameA);
    auto hostB = hostOn("127.0.0.11", nameB);
    ASSERT_TRUE(hostA->start());
    ASSERT_TRUE(hostB->start());
    ASSERT_TRUE(referenceOf(p, nameA)) << p.output();
    ASSERT_TRUE(referenceOf(p, nameB)) << p.output();
    const long dropsBefore = udpDrops(rig.discoveryPort);

    FastFlood flood(rig.davozGroup, rig.discoveryPort, "127.0.0.2", 2500);
    EXPECT_TRUE(p.waitForLine("DAVOZ announcements from 127.0.0.2 cut: more than 64 a second", seconds(30)))
        << "the flooding address was not cut";
    // Over 20 s of the flood (well past the 3 s ageing) A and B are in every reply.
    int replies = 0;
    const auto end = steady_clock::now() + seconds(20);
    while (steady_clock::now() < end) {
        auto reply = client.listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        ++replies;
        EXPECT_TRUE(listed(*reply, nameA)) << "reply " << replies << " left A out";
        EXPECT_TRUE(listed(*reply, nameB)) << "reply " << replies << " left B out";
        if (HasFailure()) break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    // A new host is listed within two listener cycles (1 s each) of its first announcement
    // (and the reply that shows it).
    auto hostC = hostOn("127.0.0.12", nameC);
    const auto started = steady_clock::now();
    ASSERT_TRUE(hostC->start());
    bool seen = false;
    while (!seen && steady_clock::now() - started < seconds(10)) {
        auto reply = client.listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        seen = listed(*reply, nameC);
        if (!seen) std::this_thread::sleep_for(milliseconds(100));
    }
    const auto took = duration_cast<milliseconds>(steady_clock::now() - started).count();
    EXPECT_TRUE(seen) << p.output();
    EXPECT_LE(took, 2500) << "C was listed only after " << took << " ms";
    const int sent = flood.sent();
    const long dropsAfter = udpDrops(rig.discoveryPort);
    std::printf("flood: %d datagrams in about %lld s; kernel drops on the discovery socket %ld -> %ld; C listed after "
                "%lld ms\n",
                sent, static_cast<long long>(duration_cast<seconds>(steady_clock::now() - started).count() + 20),
                dropsBefore, dropsAfter, static_cast<long long>(took));
    EXPECT_GT(sent, 2500 * 15) << "the flood did not run at its rate";
    // The flooding address is said once per 10 s window while it lasts.
    const int said = count(p, "DAVOZ announcements from 127.0.0.2 cut:");
    EXPECT_GE(said, 1);
    EXPECT_LE(said, 4) << p.output();
    hostC.reset();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// The registrar is spoken to as its own client speaks to it: a host that counts every connection
// closed before one whole frame (a strict host) sees none through an attach and a detach; a
// registrar that takes the connection and never speaks is refused within the handshake's 3 s and
// never shown attached.
TEST(DavozFloodSystem, TheRegistrarCheckSpeaksTheProtocolAndAMuteRegistrarIsNeverAttached) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 115));
    const std::string tag = std::to_string(rig.base);
    const std::string nameS = "VALDO-S110-" + tag, nameM = "VALDO-M110-" + tag;
    PellamarProcess p;
    instructor::InstructorClient client;
    std::optional<int32_t> patient;
    ASSERT_NO_FATAL_FAILURE(startRunningPatient(p, rig, client, &patient));

    // The strict host: attached, then detached.
    davozhost::HostOptions options = hostOptions(rig, "127.0.0.10", nameS);
    davozhost::DavozHost hostS(options);
    ASSERT_TRUE(hostS.start());
    auto refS = referenceOf(p, nameS);
    ASSERT_TRUE(refS) << p.output();
    bool sent = false;
    auto event = client.attachSimulator(*refS, *patient, true, nameS, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent && event) << p.output();
    int32_t success = -1;
    event->integer(12, &success);
    EXPECT_EQ(success, 1) << p.output();
    // The registrar's own client is ready, the check's and its own both spoke.
    EXPECT_TRUE(hostS.registrar().waitFor([&] { return hostS.registrar().handshakes() >= 2; }, 30000));
    event = client.attachSimulator(*refS, *patient, false, nameS, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent) << p.output();
    EXPECT_TRUE(hostS.registrar().waitFor([&] { return hostS.registrar().clientCount() == 0; }, 30000))
        << "the registrar's clients did not go with the detach";
    int frameless = hostS.registrar().framelessConnections();
    for (const std::string& process : options.processes)
        if (hostS.process(process) != nullptr) frameless += hostS.process(process)->framelessConnections();
    EXPECT_EQ(frameless, 0) << "connections closed without a frame";

    // The mute registrar: takes connections, never reads or writes.
    const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(mute, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.13", &own.sin_addr);
    ASSERT_EQ(::bind(mute, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
    ASSERT_EQ(::listen(mute, 16), 0);
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&at), &length);
    std::atomic<bool> accepting{true};
    std::vector<int> taken;
    std::thread acceptor([&] {
        while (accepting.load()) {
            pollfd fd{mute, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                const int c = ::accept(mute, nullptr, nullptr);
                if (c >= 0) taken.push_back(c);
            }
        }
    });
    davozhost::Announcer announcer(rig.davozGroup, rig.discoveryPort, "127.0.0.1");
    announcer.setSource("127.0.0.13");
    announcer.setAnnouncement("127.0.0.13:" + std::to_string(ntohs(at.sin_port)), nameM, "");
    ASSERT_TRUE(announcer.start(500));
    auto refM = referenceOf(p, nameM);
    ASSERT_TRUE(refM) << p.output();
    const auto asked = steady_clock::now();
    event = client.attachSimulator(*refM, *patient, true, nameM, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent) << p.output();
    if (event) {
        success = -1;
        event->integer(12, &success);
        EXPECT_EQ(success, 0) << "a mute registrar was reported attached";
    }
    // Said once, by the request's refusal, which names who asked.
    EXPECT_NE(oneAttachRefusal(p, *refM, *patient, ": its registrar does not answer (no handshake within 3 s"), "")
        << p.output();
    EXPECT_LE(duration_cast<seconds>(steady_clock::now() - asked).count(), 10);
    // Not shown attached, now or a while later.
    for (int i = 0; i < 5; ++i) {
        auto reply = client.listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        int32_t status = -1;
        if (listed(*reply, nameM, nullptr, &status)) {
            EXPECT_NE(status, kAttached) << "the mute registrar is shown attached";
        }
        std::this_thread::sleep_for(milliseconds(1000));
    }
    announcer.stop();
    accepting.store(false);
    acceptor.join();
    for (int c : taken) ::close(c);
    ::close(mute);
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// A detach that follows its attach at once (no pause, as two tool commands typed together) still
// finds every connection the attach opened speaking the protocol: a strict host counts none closed
// before one whole frame, round after round.
TEST(DavozFloodSystem, AnAttachDetachedAtOnceLeavesNoConnectionWithoutAFrame) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 117));
    const std::string nameS = "VALDO-Q110-" + std::to_string(rig.base);
    PellamarProcess p;
    instructor::InstructorClient client;
    std::optional<int32_t> patient;
    ASSERT_NO_FATAL_FAILURE(startRunningPatient(p, rig, client, &patient));
    davozhost::HostOptions options = hostOptions(rig, "127.0.0.11", nameS);
    davozhost::DavozHost hostS(options);
    ASSERT_TRUE(hostS.start());
    const auto frameless = [&] {
        int n = hostS.registrar().framelessConnections();
        for (const std::string& process : options.processes)
            if (hostS.process(process) != nullptr) n += hostS.process(process)->framelessConnections();
        return n;
    };
    for (int round = 0; round < 4; ++round) {
        auto ref = referenceOf(p, nameS);
        ASSERT_TRUE(ref) << "round " << round << "\n" << p.output();
        bool sent = false;
        auto event = client.attachSimulator(*ref, *patient, true, nameS, duration_cast<milliseconds>(kAnswer), &sent);
        ASSERT_TRUE(sent && event) << "round " << round << "\n" << p.output();
        int32_t success = -1;
        event->integer(12, &success);
        EXPECT_EQ(success, 1) << "round " << round << "\n" << p.output();
        event = client.attachSimulator(*ref, *patient, false, nameS, duration_cast<milliseconds>(kAnswer), &sent);
        ASSERT_TRUE(sent) << p.output();
        EXPECT_TRUE(hostS.registrar().waitFor([&] { return hostS.registrar().clientCount() == 0; }, 30000))
            << "round " << round << ": the registrar's clients did not go with the detach";
        for (const std::string& process : options.processes) {
            if (hostS.process(process) != nullptr) {
                EXPECT_TRUE(hostS.process(process)->waitFor(
                    [&] { return hostS.process(process)->clientCount() == 0; }, 30000))
                    << "round " << round << ": " << process << " kept a client after the detach";
            }
        }
        EXPECT_EQ(frameless(), 0) << "round " << round << ": connections closed without a frame (at the registrar "
                                  << hostS.registrar().framelessConnections() << ")";
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// A registrar that answers the check's handshake and then not the simulator's own client is
// refused: the attach is answered "not attached", the row is never shown attached, and the
// operator is told why.
TEST(DavozFloodSystem, ARegistrarThatAnswersTheCheckButNotTheClientIsNeverAttached) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 119));
    const std::string nameH = "VALDO-H110-" + std::to_string(rig.base);
    PellamarProcess p;
    instructor::InstructorClient client;
    std::optional<int32_t> patient;
    ASSERT_NO_FATAL_FAILURE(startRunningPatient(p, rig, client, &patient));
    davozhost::HostOptions options = hostOptions(rig, "127.0.0.12", nameH);
    davozhost::DavozHost host(options);
    ASSERT_TRUE(host.start());
    host.registrar().setHandshakeLimit(1);  // the check's
    auto ref = referenceOf(p, nameH);
    ASSERT_TRUE(ref) << p.output();
    bool sent = false;
    auto event = client.attachSimulator(*ref, *patient, true, nameH, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent) << p.output();
    if (event) {
        int32_t success = -1;
        event->integer(12, &success);
        EXPECT_EQ(success, 0) << "a registrar that never took the client was reported attached";
    }
    EXPECT_NE(oneAttachRefusal(p, *ref, *patient, ": its registrar did not take the simulator's connection within 3 s"), "")
        << p.output();
    EXPECT_EQ(host.registrar().handshakes(), 1);
    for (int i = 0; i < 4; ++i) {
        auto reply = client.listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        int32_t status = -1;
        if (listed(*reply, nameH, nullptr, &status)) {
            EXPECT_NE(status, kAttached) << "shown attached";
        }
        std::this_thread::sleep_for(milliseconds(1000));
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace davoz_flood_system_test

namespace davoz_flood_system_test {

// A registrar that takes every connection and closes it at once (here: an attached simulator's
// registrar gone, and in its place a listener that does just that) is tried once per 5 s, from
// the attempt that made the connection, not in a loop; the WARNING is said once.
TEST(DavozFloodSystem, ARegistrarThatClosesEveryConnectionAtOnceIsTriedOncePerFiveSecondsAndSaidOnce) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 121));
    const std::string nameC = "VALDO-C110-" + std::to_string(rig.base);
    PellamarProcess p;
    instructor::InstructorClient client;
    std::optional<int32_t> patient;
    ASSERT_NO_FATAL_FAILURE(startRunningPatient(p, rig, client, &patient));
    davozhost::HostOptions options = hostOptions(rig, "127.0.0.15", nameC);
    davozhost::DavozHost host(options);
    ASSERT_TRUE(host.start());
    auto ref = referenceOf(p, nameC);
    ASSERT_TRUE(ref) << p.output();
    bool sent = false;
    auto event = client.attachSimulator(*ref, *patient, true, nameC, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent && event) << p.output();
    int32_t success = -1;
    event->integer(12, &success);
    ASSERT_EQ(success, 1) << p.output();
    ASSERT_TRUE(host.registrar().waitFor([&] { return host.registrar().handshakes() >= 2; }, 30000));

    // The registrar goes; a listener on its address and port closes whatever it takes.
    const uint16_t port = host.registrar().port();
    host.registrar().stop();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.15", &a.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 64), 0);
    // Takes and closes connections until three came or 50 s passed (the registrar watchdog
    // detaches the simulator after a minute, and then nothing connects).
    std::vector<steady_clock::time_point> taken;
    const auto end = steady_clock::now() + seconds(50);
    while (taken.size() < 3 && steady_clock::now() < end) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        taken.push_back(steady_clock::now());
        ::close(c);
    }
    ::close(listener);
    ASSERT_EQ(taken.size(), 3u) << p.output();
    // The first comes at once (the connection lost had lived long); each next one 5 s after the
    // attempt before it.
    EXPECT_GE(duration_cast<milliseconds>(taken[2] - taken[0]).count(), 9000);
    const std::string said = "127.0.0.15:" + std::to_string(port) + " closed the connection within 5 s of its opening";
    EXPECT_TRUE(p.waitForLine(said, seconds(30))) << p.output();
    EXPECT_EQ(count(p, said), 1) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace davoz_flood_system_test
