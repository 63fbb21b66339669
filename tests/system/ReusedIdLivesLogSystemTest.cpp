// One patient id taken again and again, fast, on a running Pellamar driven over its UI port: the
// table of patients is filled and emptied but for one id, which then comes back at every open.
// Each cycle opens a patient under that id, starts it, opens two stored scenarios on it and stops
// it at once (the scenario engine closes them after the stop), then opens the next; in every
// other cycle both opens leave, from two other connections, with the stop. The log engine
// hears the core service's events and the scenario engine's from two senders: under load a
// scenario's open is heard after its patient's stop, or after the next patient took the id.
// Every life of the id has its own rows, between its start row and the next life's: an open row
// for each open the scenario engine accepted (before the life's stop row, or after it when heard
// after the stop), its stop, and a close row for each open after both, every row at a time of
// that life (no later than its stop, no earlier than its start; the closes at its stop time; a
// patient stopped before its first step has them all at 0). No row is lost, and the log engine
// says no "dropped" WARNING.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace reused_id_lives_log_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int kLives = 30;
constexpr int32_t kScenario = 90;  // a stored scenario whose first state waits
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kPatientStart = 0x2000002, kPatientStop = 0x2000005, kOpen = 0x20000002, kClose = 0x2000000A;

struct Row {
    int64_t id = 0;
    int32_t code = 0;
    double time = 0.0;
};

std::vector<Row> rowsOf(int32_t patient, int64_t after) {
    std::vector<Row> rows;
    const auto got = pellamartest::queryRows(kDatabase, "SELECT id, code, value_b FROM log_message WHERE id > " +
                                                            std::to_string(after) + " AND ref = '" +
                                                            std::to_string(patient) + "' ORDER BY id");
    if (!got) return rows;
    for (const auto& r : *got) {
        if (r.size() != 3) continue;
        rows.push_back({std::stoll(r[0]), std::stoi(r[1]), r[2].empty() ? -1.0 : std::stod(r[2])});
    }
    return rows;
}

size_t count(const std::vector<Row>& rows, int32_t code) {
    size_t n = 0;
    for (const Row& r : rows) n += r.code == code ? 1 : 0;
    return n;
}

std::string dump(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) {
        char line[96];
        std::snprintf(line, sizeof line, "%lld 0x%08X %.3f\n", static_cast<long long>(r.id), static_cast<uint32_t>(r.code),
                      r.time);
        s += line;
    }
    return s;
}

// A relay between instructor tools and the service's UI port that holds the tools' requests of the
// scenario engine's list back until it is released, and passes every other byte on as it comes:
// the scenario engine answering late (with its list as it is then) while the log engine's rows
// keep coming.
class ListHoldingRelay {
public:
    ~ListHoldingRelay() {
        stop_.store(true);
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::unique_ptr<Link>> links;
        {
            std::lock_guard<std::mutex> g(lock_);
            links.swap(links_);
        }
        for (auto& link : links) {
            ::shutdown(link->tool, SHUT_RDWR);
            ::shutdown(link->service, SHUT_RDWR);
        }
        for (auto& link : links) {
            for (auto& t : link->pumps) t.join();
            ::close(link->tool);
            ::close(link->service);
        }
        if (listener_ >= 0) ::close(listener_);
    }
    // Listens on a port of the kernel's choosing; each connection is relayed to `servicePort`.
    bool start(uint16_t servicePort) {
        servicePort_ = servicePort;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return false;
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    uint16_t port() const { return port_; }
    // The list requests held so far (and passed on at the release).
    size_t held() const { return held_.load(); }
    // Passes the held requests on, each on its connection in its order, and every later one as it comes.
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        for (auto& link : links_) {
            std::lock_guard<std::mutex> l(link->lock);
            for (const auto& f : link->heldFrames) sendAll(link->service, f.data(), f.size());
            link->heldFrames.clear();
        }
    }

private:
    struct Link {
        int tool = -1, service = -1;
        std::mutex lock;  // the sends to the service
        std::vector<std::vector<uint8_t>> heldFrames;
        std::vector<std::thread> pumps;
    };
    static bool sendAll(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool readAll(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            pollfd pf{fd, POLLIN, 0};
            const int ready = ::poll(&pf, 1, 250);
            if (stop_.load()) return false;
            if (ready <= 0) continue;
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void acceptLoop() {
        while (!stop_.load()) {
            const int tool = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (tool < 0) return;
            const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(servicePort_);
            if (service < 0 || ::connect(service, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                ::close(tool);
                if (service >= 0) ::close(service);
                continue;
            }
            std::lock_guard<std::mutex> g(lock_);
            links_.push_back(std::make_unique<Link>());
            Link* link = links_.back().get();
            link->tool = tool;
            link->service = service;
            link->pumps.emplace_back([this, link] { toService(link); });
            link->pumps.emplace_back([this, link] { toTool(link); });
        }
    }
    void toTool(Link* link) {
        uint8_t buffer[4096];
        while (!stop_.load()) {
            pollfd pf{link->service, POLLIN, 0};
            if (::poll(&pf, 1, 250) <= 0) continue;
            const ssize_t r = ::recv(link->service, buffer, sizeof buffer, 0);
            if (r <= 0 || !sendAll(link->tool, buffer, static_cast<size_t>(r))) break;
        }
        ::shutdown(link->tool, SHUT_WR);
    }
    // Frame by frame: {total, header length, kind, element code} in network order, then the rest;
    // a data frame carries one request.
    void toService(Link* link) {
        auto word = [](const uint8_t* p) {
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        };
        std::vector<uint8_t> frame;
        while (!stop_.load()) {
            frame.assign(16, 0);
            if (!readAll(link->tool, frame.data(), 16)) break;
            const uint32_t total = word(frame.data()), header = word(frame.data() + 4);
            if (total < 16 || total > (64u << 20) || header < 16 || header > total) break;
            frame.resize(total);
            if (!readAll(link->tool, frame.data() + 16, total - 16)) break;
            bool listRequest = false;
            if (word(frame.data() + 8) == 0) {
                auto m = instructor::parseAppMessage(frame.data() + header, total - header,
                                                     static_cast<int32_t>(word(frame.data() + 12)));
                listRequest = m && m->protocol == instructor::SCENARIO_PROTOCOL && m->category == 1 && m->code == 1;
            }
            std::lock_guard<std::mutex> g(lock_);
            std::lock_guard<std::mutex> l(link->lock);
            if (listRequest && !released_) {
                link->heldFrames.push_back(frame);
                ++held_;
                continue;
            }
            if (!sendAll(link->service, frame.data(), frame.size())) break;
        }
        ::shutdown(link->service, SHUT_WR);
    }

    int listener_ = -1;
    uint16_t port_ = 0, servicePort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> held_{0};
    std::thread acceptor_;
    std::mutex lock_;  // links_, released_
    bool released_ = false;
    std::vector<std::unique_ptr<Link>> links_;
};

// The rows of classes 2 and 32 (the patient's and its scenarios') a log follower printed: their log codes.
std::vector<int32_t> printedCodes(const std::string& out) {
    std::vector<int32_t> codes;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.rfind("2,", 0) != 0 && line.rfind("32,", 0) != 0) continue;
        const size_t first = line.find(',');
        const size_t second = line.find(',', first + 1);
        const size_t third = line.find(',', second + 1);
        if (second == std::string::npos || third == std::string::npos) continue;
        const std::string code = line.substr(second + 1, third - second - 1);
        codes.push_back(static_cast<int32_t>(std::strtoul(code.c_str(), nullptr, 16)));
    }
    return codes;
}

std::string codesText(const std::vector<int32_t>& codes) {
    std::string s;
    for (int32_t c : codes) {
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X ", static_cast<uint32_t>(c));
        s += word;
    }
    return s;
}
}  // namespace

TEST(ReusedIdLivesLog, EveryLifeOfAnIdTakenAgainFastHasAllItsOwnRowsAtItsOwnTimes) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 161, base, patient));
    // The service hands out new ids until its table is full, then the lowest free one: the table is
    // filled and emptied but for the first patient, whose id is the lowest and comes back next.
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";
    const size_t linesBefore = p.lines().size();

    // Two more connections send, in every other life, both opens at the moment of the stop: the
    // scenario engine may accept an open before it sees the stop and report it after the stop (an
    // open it refuses has no row).
    instructor::InstructorClient opener[2];
    for (auto& c : opener) {
        std::string error;
        ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    std::vector<size_t> accepted;  // the opens each life's scenario engine accepted
    auto open = [&](instructor::InstructorClient& c, int tag) {
        auto opened = c.scenarioOpen(patient, kScenario, tag, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        return opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
               ref != instructor::NO_ID;
    };
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        if (life > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
            ASSERT_EQ(*opened, patient) << "the id did not come back";
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        size_t opens = 0;
        if (life % 2 == 0) {
            ASSERT_TRUE(open(client, 0x70)) << "an open was refused\n" << p.output();
            ASSERT_TRUE(open(client, 0x71)) << "an open was refused\n" << p.output();
            opens = 2;
            ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
        } else {
            auto first = std::async(std::launch::async, [&] { return open(opener[0], 0x70); });
            auto second = std::async(std::launch::async, [&] { return open(opener[1], 0x71); });
            const bool stopped = client.stop(patient, kAnswer).has_value();
            opens += first.get() ? 1 : 0;
            opens += second.get() ? 1 : 0;
            ASSERT_TRUE(stopped) << p.output();
        }
        accepted.push_back(opens);
    }
    for (auto& c : opener) c.close();

    // Every row the lives owe, waited for with a generous deadline.
    std::vector<Row> rows;
    const size_t n = accepted.size();
    size_t owed = 0;
    for (size_t a : accepted) owed += a;
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
        rows = rowsOf(patient, before);
        if (count(rows, kPatientStop) >= n && count(rows, kClose) >= owed && count(rows, kOpen) >= owed) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    // The first life's start row was written before `before`: its rows begin the list.
    std::vector<std::vector<Row>> byLife(1);
    for (const Row& r : rows) {
        if (r.code == kPatientStart) byLife.emplace_back();
        byLife.back().push_back(r);
    }
    ASSERT_EQ(byLife.size(), n) << "a start row per life after the first\n" << dump(rows);
    for (size_t life = 0; life < byLife.size(); ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        const std::vector<Row>& own = byLife[life];
        EXPECT_EQ(count(own, kPatientStart), life == 0 ? 0u : 1u) << dump(own);
        EXPECT_EQ(count(own, kOpen), accepted[life]) << "open rows of the life\n" << dump(own);
        EXPECT_EQ(count(own, kPatientStop), 1u) << dump(own);
        EXPECT_EQ(count(own, kClose), accepted[life]) << "close rows of the life\n" << dump(own);
        double started = 0.0, stopped = -1.0;
        for (const Row& r : own) {
            if (r.code == kPatientStart) started = r.time;
            if (r.code == kPatientStop) stopped = r.time;
        }
        // Every close follows the life's stop and an open of the life; an open the scenario engine
        // accepted before the stop may be reported after it, but comes before the closes.
        bool pastStop = false;
        size_t opensSeen = 0, closesSeen = 0;
        for (const Row& r : own) {
            pastStop = pastStop || r.code == kPatientStop;
            opensSeen += r.code == kOpen ? 1 : 0;
            if (r.code == kClose) {
                EXPECT_TRUE(pastStop) << "a close row before its life's stop\n" << dump(own);
                EXPECT_LT(closesSeen++, opensSeen) << "a close row before its open row\n" << dump(own);
                EXPECT_NEAR(r.time, stopped, 0.5) << "a close row not at its life's stop time\n" << dump(own);
            }
            EXPECT_GE(r.time, started) << "row " << r.id << " before the life's start\n" << dump(own);
            if (stopped >= 0.0) {
                EXPECT_LE(r.time, stopped + 0.5) << "row " << r.id << " after the life's stop\n" << dump(own);
            }
        }
    }
    int neverRan = 0;
    for (const auto& own : byLife)
        for (const Row& r : own) neverRan += r.code == kPatientStop && r.time == 0.0 ? 1 : 0;
    size_t lateAccepted = 0;
    for (size_t life = 1; life < accepted.size(); life += 2) lateAccepted += accepted[life];
    std::printf("[ info ] %d of %zu lives stopped before their first step; %zu of %zu opens sent with the stop "
                "were accepted\n", neverRan, n, lateAccepted, 2 * (n / 2));
    std::string dropped;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = linesBefore; i < lines.size(); ++i)
        if (lines[i].find("event record(s) of patient") != std::string::npos ||
            lines[i].find("LE event records of patient") != std::string::npos)
            dropped += lines[i] + "\n";
    EXPECT_EQ(dropped, "") << "the log engine dropped event records";

    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A started patient with a running scenario is stopped from two connections at once (one stop
// carries out, the other is refused), and at once its id is taken twice more while the scenario
// engine still owes that scenario's stop and close. In even rounds two connections each open a
// patient until they get the id back, start it and stop it at once (the lives mostly stop before
// their first step, or while the log engine opens their data session); in odd rounds the first
// new patient is stopped without a start and the second is started and stopped. Every row of a
// life comes before any row of the next life of the id, each at a time of its own life (a life
// that never started has its stop row alone, at 0); none is lost and no "dropped" WARNING is said.
TEST(ReusedIdLivesLog, ALifeStoppedTwiceAtOnceKeepsItsRowsAheadOfTwoLivesThatTakeItsIdAtOnce) {
    constexpr int kRounds = 6;
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 162, base, patient));
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";
    const size_t linesBefore = p.lines().size();

    instructor::InstructorClient peer[2];
    for (auto& c : peer) {
        std::string error;
        ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    // Opens patients until the id comes back (any other id it gets is stopped at once), starts it
    // (unless `start` is false) and stops it: the number of the id's lives it ran, 0 or 1.
    auto quickLife = [&](instructor::InstructorClient& c, bool start = true) {
        for (auto deadline = steady_clock::now() + seconds(90); steady_clock::now() < deadline;) {
            auto opened = c.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            if (!opened) return 0;
            if (*opened == instructor::NO_ID) continue;
            if (*opened != patient) {
                if (!c.subscribeEvents(*opened) || !c.stop(*opened, kAnswer)) return 0;
                continue;
            }
            // The stop follows the start at once, without waiting for its answer: the log engine
            // hears the start while the core service is stopping the patient.
            c.subscribeEvents(patient);
            if (start && !c.sendStart(patient)) return 0;
            auto stopped = c.stop(patient, kAnswer);
            auto started = start ? c.startReply(patient, kAnswer) : std::optional<int32_t>(1);
            int32_t success = 0;
            return started && *started == 1 && stopped && stopped->integer(4, &success) && success == 1 ? 1 : 0;
        }
        return 0;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened == patient) << "the id did not come back\n" << p.output();
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        auto opened = client.scenarioOpen(patient, kScenario, 0x72, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
                    ref != instructor::NO_ID)
            << "the scenario was not opened\n" << p.output();
        ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        // Two stops at once: one carries out, the other is refused.
        ASSERT_TRUE(peer[0].subscribeEvents(patient));
        auto second = std::async(std::launch::async, [&] { return peer[0].stop(patient, kAnswer); });
        auto first = client.stop(patient, kAnswer);
        auto other = second.get();
        ASSERT_TRUE(first && other) << p.output();
        int32_t a = 0, b = 0;
        ASSERT_TRUE(first->integer(4, &a) && other->integer(4, &b));
        ASSERT_EQ(a + b, 1) << "not exactly one of the two stops carried out";
        int ran = 0;
        if (round % 2 == 0) {
            // Two lives of the id at once.
            auto third = std::async(std::launch::async, [&] { return quickLife(peer[1]); });
            ran = quickLife(peer[0]) + third.get();
        } else {
            // A life that never starts, then one that does.
            ran = quickLife(peer[0], false);
            ran += quickLife(peer[1]);
        }
        ASSERT_EQ(ran, 2) << "the id was not taken twice more\n" << p.output();
    }
    for (auto& c : peer) c.close();

    // By start row: a round's scenario life (with an odd round's unstarted life's stop after its
    // rows), then one started life in odd rounds and two in even rounds.
    struct Expected {
        bool withScenario;
        size_t stops;
    };
    std::vector<Expected> expected;
    for (int round = 0; round < kRounds; ++round) {
        expected.push_back({true, round % 2 == 0 ? 1u : 2u});
        for (int quick = 0; quick < (round % 2 == 0 ? 2 : 1); ++quick) expected.push_back({false, 1});
    }
    const size_t lives = expected.size();
    std::vector<Row> rows;
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
        rows = rowsOf(patient, before);
        if (count(rows, kPatientStop) >= lives + kRounds / 2 && count(rows, kClose) >= size_t(kRounds)) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    // The first life's start row was written before `before`.
    std::vector<std::vector<Row>> byLife(1);
    for (const Row& r : rows) {
        if (r.code == kPatientStart) byLife.emplace_back();
        byLife.back().push_back(r);
    }
    ASSERT_EQ(byLife.size(), lives) << "a start row per life after the first\n" << dump(rows);
    const auto ofScenario = [](const Row& r) { return (static_cast<uint32_t>(r.code) >> 24) == 0x20; };
    for (size_t life = 0; life < lives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        std::vector<Row> own = byLife[life];
        const bool withScenario = expected[life].withScenario;
        EXPECT_EQ(count(own, kPatientStart), life == 0 ? 0u : 1u) << dump(own);
        EXPECT_EQ(count(own, kPatientStop), expected[life].stops) << dump(own);
        if (expected[life].stops == 2 && !own.empty()) {
            // The life that never started: its stop, at 0, after every row of the life before.
            EXPECT_EQ(own.back().code, kPatientStop) << "a row of the earlier life after the unstarted one's stop\n"
                                                     << dump(own);
            EXPECT_EQ(own.back().time, 0.0) << dump(own);
            own.pop_back();
        }
        EXPECT_EQ(count(own, kOpen), withScenario ? 1u : 0u) << "open rows of the life\n" << dump(own);
        EXPECT_EQ(count(own, kClose), withScenario ? 1u : 0u) << "close rows of the life\n" << dump(own);
        double started = 0.0, stopped = -1.0;
        for (const Row& r : own) {
            if (r.code == kPatientStart) started = r.time;
            if (r.code == kPatientStop) stopped = r.time;
        }
        bool pastStop = false;
        for (const Row& r : own) {
            pastStop = pastStop || r.code == kPatientStop;
            EXPECT_TRUE(withScenario || !ofScenario(r)) << "a scenario row in a life without one\n" << dump(own);
            if (r.code == kClose) {
                EXPECT_TRUE(pastStop) << "a close row before its life's stop\n" << dump(own);
            }
            EXPECT_GE(r.time, started) << "row " << r.id << " before the life's start\n" << dump(own);
            if (stopped >= 0.0) {
                EXPECT_LE(r.time, stopped + 0.5) << "row " << r.id << " after the life's stop\n" << dump(own);
            }
        }
    }
    std::string dropped;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = linesBefore; i < lines.size(); ++i)
        if (lines[i].find("event record(s) of patient") != std::string::npos ||
            lines[i].find("LE event records of patient") != std::string::npos)
            dropped += lines[i] + "\n";
    EXPECT_EQ(dropped, "") << "the log engine dropped event records";

    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// One follower of an id's lives (one connection, subscribed to the id again at each new life's
// open, before its start): a life with a running scenario is stopped and the id taken at once by
// a new patient while the scenario engine still owes that scenario's stop and close. Every event
// row the follower gets is a row of the table, and it gets them in the table's order of ids: the
// earlier life's owed rows before the new life's start row. No wall time is measured: the rows
// are waited for with a generous deadline.
TEST(ReusedIdLivesLog, AFollowerOfTheIdsLivesGetsTheirRowsInTheTablesOrder) {
    constexpr int kRounds = 6;
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 163, base, patient));
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";

    instructor::InstructorClient follower;
    std::string error;
    ASSERT_TRUE(follower.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto subscriber = follower.logRegister(instructor::NO_ID, 1, kAnswer);
    ASSERT_TRUE(subscriber && *subscriber != instructor::NO_ID) << p.output();
    auto follow = [&] {
        auto classes = follower.logSubscribe(*subscriber, patient, {2, 32}, kAnswer);
        return classes && !classes->empty();
    };
    ASSERT_TRUE(follow()) << p.output();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened == patient) << "the id did not come back\n" << p.output();
            ASSERT_TRUE(follow()) << p.output();
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        auto opened = client.scenarioOpen(patient, kScenario, 0x73, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
                    ref != instructor::NO_ID)
            << "the scenario was not opened\n" << p.output();
        ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    }

    // Every life's stop and the scenarios' closes are in the table, and the follower has the
    // last life's close, the last row of the id.
    struct Got {
        int32_t code;
        float systemTime, patientTime;
    };
    std::vector<Got> got;
    std::vector<std::vector<std::string>> table;
    auto closesGot = [&] {
        size_t n = 0;
        for (const Got& g : got) n += g.code == kClose ? 1 : 0;
        return n;
    };
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
        while (auto r = follower.nextLogRecord(
                   instructor::NO_ID, [&](const instructor::LogRecordView& x) { return instructor::logRecordOfPatient(x, patient); },
                   milliseconds(100)))
            if (r->logClass == 2 || r->logClass == 32) got.push_back({r->logCode, r->systemTime, r->patientTime});
        auto rows = pellamartest::queryRows(kDatabase, "SELECT id, code, value_a, value_b FROM log_message WHERE id > " +
                                                           std::to_string(before) + " AND ref = '" +
                                                           std::to_string(patient) + "' ORDER BY id");
        if (rows) table = *rows;
        size_t closes = 0;
        for (const auto& r : table) closes += r.size() == 4 && std::stoi(r[1]) == kClose ? 1 : 0;
        if (closes >= size_t(kRounds) && closesGot() == closes) break;
    }
    ASSERT_GE(closesGot(), 1u) << "the follower got no close row";
    // Each row got is matched to the first row of the table not matched yet with its code and
    // times, from the row after the last one matched: the follower gets no row out of order.
    std::string shown;
    for (const auto& r : table)
        if (r.size() == 4) shown += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    size_t next = 0;
    for (const Got& g : got) {
        char line[96];
        std::snprintf(line, sizeof line, "0x%08X %.3f %.3f", static_cast<uint32_t>(g.code), g.systemTime, g.patientTime);
        size_t at = next;
        for (; at < table.size(); ++at) {
            const auto& r = table[at];
            if (r.size() == 4 && std::stoi(r[1]) == g.code && std::fabs(std::stod(r[2]) - g.systemTime) < 0.01 &&
                std::fabs(std::stod(r[3]) - g.patientTime) < 0.01)
                break;
        }
        ASSERT_LT(at, table.size()) << "row " << line << " got out of the table's order (or not in it)\n" << shown;
        next = at + 1;
    }
    size_t starts = 0;
    for (const Got& g : got) starts += g.code == kPatientStart ? 1 : 0;
    EXPECT_GE(starts, 1u) << "the follower got no later life's start row\n" << shown;
    std::printf("[ info ] the follower got %zu of the %zu rows, %zu of the %d later lives' start rows\n", got.size(),
                table.size(), starts, kRounds - 1);

    follower.close();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A follower per life of the id (the instructor tool's log command, from the new patient's open on),
// each life with a running scenario stopped and its id taken at once by the next patient, while the
// scenario engine answers the followers' scenario lists late (a relay holds their requests back
// until every row is in): each follower prints its own life's rows, in the table's order, as they
// come, the owed end rows of its scenario included, though the lists it asked are not answered
// yet. A follower that waited for a list before it printed the rows come meanwhile would print
// them after the next life's follower printed its start row. Once the lists are let through, each
// ends with the stop.
TEST(ReusedIdLivesLog, ToolFollowersOfTheIdsLivesPrintTheirRowsAsTheyComeWhileTheirScenarioListsAreOnTheirWay) {
    constexpr int kLives = 4;
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 164, base, patient));
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";
    ListHoldingRelay relay;
    ASSERT_TRUE(relay.start(static_cast<uint16_t>(base + 57)));
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(patient));
    const std::string idText = text;

    // The tool's own time-out (every wait of it) is longer than the test's wait for the rows: a
    // follower that waits for its list prints nothing meanwhile.
    std::vector<std::string> outFiles;
    std::vector<std::future<systemtest::ToolRun>> followers;
    const uint16_t relayPort = relay.port();
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        if (life > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened == patient) << "the id did not come back\n" << p.output();
        }
        const std::string tag = "reused-follow-" + std::to_string(life);
        const std::string stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
        outFiles.push_back(stem + ".out");
        followers.push_back(std::async(std::launch::async, [relayPort, idText, stem] {
            const std::string command = std::string(INSTRUCTOR_PROGRAM) + " --port " + std::to_string(relayPort) +
                                        " --timeout 300 log " + idText + " >" + stem + ".out 2>" + stem + ".err";
            systemtest::ToolRun r;
            const int status = std::system(command.c_str());
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            r.out = systemtest::slurp(stem + ".out");
            r.err = systemtest::slurp(stem + ".err");
            return r;
        }));
        auto subscribed = [&] { return systemtest::slurp(outFiles.back()).find("# subscriber") != std::string::npos; };
        for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline && !subscribed();)
            std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(subscribed())
            << systemtest::slurp(stem + ".err");
        if (life > 0) {
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        auto opened = client.scenarioOpen(patient, kScenario, 0x74, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
                    ref != instructor::NO_ID)
            << "the scenario was not opened\n" << p.output();
        ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    }

    // Each life's rows of classes 2 and 32 in the table (the first life's start row was written
    // before `before`), and each follower's, waited for with a generous deadline while no list is
    // answered.
    const auto shown = [](int32_t code) { return (uint32_t(code) >> 24) == 0x02 || (uint32_t(code) >> 24) == 0x20; };
    std::vector<std::vector<int32_t>> table, printed(kLives);
    bool same = false;
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline && !same;) {
        table.assign(1, {});
        for (const Row& r : rowsOf(patient, before)) {
            if (r.code == kPatientStart) table.emplace_back();
            if (shown(r.code)) table.back().push_back(r.code);
        }
        size_t closes = 0;
        for (const auto& life : table)
            for (int32_t code : life) closes += code == kClose ? 1 : 0;
        for (int life = 0; life < kLives; ++life) printed[life] = printedCodes(systemtest::slurp(outFiles[life]));
        same = table.size() == size_t(kLives) && closes == size_t(kLives) && printed == table;
        if (!same) std::this_thread::sleep_for(milliseconds(250));
    }
    const size_t held = relay.held();
    relay.release();
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        ASSERT_LT(size_t(life), table.size()) << "a start row per later life";
        EXPECT_EQ(codesText(printed[life]), codesText(table[life]))
            << "the follower did not print its life's rows as they came (the table's rows of the life first)";
    }
    // The rows came while a list request of every follower (asked at its scenario's open row) was held.
    EXPECT_GE(held, size_t(kLives)) << "the followers' lists were not held";
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        ASSERT_EQ(followers[life].wait_for(seconds(600)), std::future_status::ready);
        const systemtest::ToolRun r = followers[life].get();
        EXPECT_EQ(r.code, 5) << r.out << r.err;
        EXPECT_NE(r.err.find("patient " + idText + " stopped"), std::string::npos) << r.err;
        std::remove(outFiles[life].c_str());
        std::remove((outFiles[life].substr(0, outFiles[life].size() - 4) + ".err").c_str());
    }

    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A follower of a life whose id the next patient takes at once, while that next life opens the
// same stored scenario and leaves it running: the lists the old follower asks (at its start, at
// its scenario's open row and at the stop) are held until the new life's scenario runs, so that
// each names it under the id. The old follower owes the new life's scenario nothing: it ends with
// the stop once its own scenario's close row came, within half its time-out of that row (one
// waiting for the new life's scenario ends a whole time-out after its last row), and says no end
// rows "did not come".
TEST(ReusedIdLivesLog, TheFollowerOfALifeEndsWithItsOwnScenariosWhileTheNextLifesRunUnderTheId) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 165, base, patient));
    // The table filled but for the one id, which then comes back at the next open.
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    ListHoldingRelay relay;
    ASSERT_TRUE(relay.start(static_cast<uint16_t>(base + 57)));
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(patient));
    const std::string idText = text;
    constexpr int kToolTimeoutS = 20;
    const std::string stem = ::testing::TempDir() + "reused-own-ends-" + std::to_string(::getpid());
    const uint16_t relayPort = relay.port();
    auto follower = std::async(std::launch::async, [relayPort, idText, stem] {
        const std::string command = std::string(INSTRUCTOR_PROGRAM) + " --port " + std::to_string(relayPort) +
                                    " --timeout " + std::to_string(kToolTimeoutS) + " log " + idText + " >" + stem +
                                    ".out 2>" + stem + ".err";
        systemtest::ToolRun r;
        const int status = std::system(command.c_str());
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = systemtest::slurp(stem + ".out");
        r.err = systemtest::slurp(stem + ".err");
        return r;
    });
    auto printed = [&](int32_t code) {
        for (int32_t c : printedCodes(systemtest::slurp(stem + ".out")))
            if (c == code) return true;
        return false;
    };
    auto until = [](const std::function<bool()>& done, seconds limit) {
        for (auto deadline = steady_clock::now() + limit; steady_clock::now() < deadline;) {
            if (done()) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return done();
    };
    auto subscribed = [&] { return systemtest::slurp(stem + ".out").find("# subscriber") != std::string::npos; };
    ASSERT_TRUE(until(subscribed, kAnswer)) << systemtest::slurp(stem + ".err");

    // The followed life: its scenario opened, started, and the patient stopped.
    auto opened = client.scenarioOpen(patient, kScenario, 0x75, kAnswer);
    int32_t ref = instructor::NO_ID, valid = 0;
    ASSERT_TRUE(opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
                ref != instructor::NO_ID)
        << "the scenario was not opened\n" << p.output();
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    // The next life under the id, its scenario (the same stored one) opened and running.
    auto next = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(next && *next == patient) << "the id did not come back\n" << p.output();
    ASSERT_TRUE(client.subscribeEvents(patient));
    auto started = client.start(patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    auto nextOpened = client.scenarioOpen(patient, kScenario, 0x76, kAnswer);
    int32_t nextRef = instructor::NO_ID;
    valid = 0;
    ASSERT_TRUE(nextOpened && nextOpened->integer(8, &nextRef) && nextOpened->integer(16, &valid) && valid == 1 &&
                nextRef != instructor::NO_ID && nextRef != ref)
        << "the next life's scenario was not opened\n" << p.output();
    ASSERT_TRUE(client.scenarioStart(nextRef, kAnswer)) << p.output();

    // The old life's close row reaches its follower while its lists are held; then they are answered.
    ASSERT_TRUE(until([&] { return printed(kClose); }, seconds(120)))
        << "the follower did not print its scenario's close row\n" << systemtest::slurp(stem + ".out")
        << systemtest::slurp(stem + ".err");
    const auto closePrinted = steady_clock::now();
    EXPECT_GE(relay.held(), 1u) << "no list of the follower was held";
    relay.release();
    ASSERT_EQ(follower.wait_for(seconds(kToolTimeoutS + 90)), std::future_status::ready);
    const auto exited = steady_clock::now();
    const systemtest::ToolRun r = follower.get();
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("patient " + idText + " stopped"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not come"), std::string::npos) << "the follower waited for the next life's scenario\n"
                                                              << r.err;
    // Its last row was its scenario's close: once the lists come it ends at once, well before its
    // time-out from that row would end it all the same.
    EXPECT_LT(exited - closePrinted, seconds(kToolTimeoutS / 2))
        << "the follower did not end within half its time-out of its last row\n" << r.err;
    // The next life's scenario was running under the id all along.
    auto list = client.scenarioList(kAnswer);
    ASSERT_TRUE(list.has_value()) << p.output();
    bool running = false;
    for (const instructor::ScenarioEntry& e : *list) running = running || (e.ref == nextRef && e.patientId == patient);
    EXPECT_TRUE(running) << "the next life's scenario is no longer listed";
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());

    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace reused_id_lives_log_system_test
