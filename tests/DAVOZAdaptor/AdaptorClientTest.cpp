// The adaptor interface's clients, watchdog and host lists against the DAVOZ host stand-in on
// 127.0.0.1 (and a multicast group on the loopback interface where this machine routes one).
#include "../DAVOZLib/DAVOZTestSupport.h"
#include "../datacrossbar/MulticastProbe.h"
#include "DAVOZConnectionManager.h"
#include "DavozHost.h"
#include "ORVAHIDEPAdaptorInterface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace adaptor_client_test {

using davozhost::DavozHost;
using davozhost::EventArgument;
using davozhost::HostOptions;
using davozhost::HostProcess;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// Ties a client record to a scope. Creation can yield null, so each test asserts on `record`
// before using it, and the destructor releases only a record that exists.
struct ClientHandle {
    DAVOZClientRecord* record;
    ClientHandle(const char* name, uint16_t port) : record(haiCreateClient(name, &kLoopback, port)) {}
    ~ClientHandle() {
        if (record != nullptr) haiReleaseClient(record);
    }
};

// Pairs the init and free calls of one value record, so a test that leaves early through an ASSERT
// still frees it. One record is refilled for many sends and receives in between.
struct ValueHandle {
    DAVOZValueRecord record;
    ValueHandle() { haiInitValueRecord(&record); }
    ~ValueHandle() { haiFreeValueRecord(&record); }
};

// Receives the host entries that the two list functions write. The array is a C-style object whose
// functions are called through its own members and take the array again as first argument.
struct Visitor {
    ORVAArray array;
    Visitor() { initORVAArrayOf<DAVOZHostEntry>(&array, 4, 4); }
    ~Visitor() { freeORVAArray(&array); }
    int32_t count() { return array.getCount(&array); }
    DAVOZHostEntry* at(int32_t i) { return static_cast<DAVOZHostEntry*>(array.get(&array, i)); }
};

// Polls the client (a receive of whatever arrived, and what its send queue holds) until `done`
// holds or about five seconds.
bool drive(DAVOZClientRecord* record, const std::function<bool()>& done, int ms = 5000) {
    // The steady clock keeps the time limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Only receiving and flushing happen here. The watchdog does not run unless `done` calls
        // it, which lets a test decide exactly when the first watchdog check takes place.
        record->client->ReceivePacket();
        haiFlushClient(record);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return done();
}

// Receives values until one satisfies `accept` or about five seconds passed.
bool receiveUntil(DAVOZClientRecord* record, DAVOZValueRecord* value, const std::function<bool()>& accept) {
    // Values that `accept` rejects are dropped. On success the accepted value stays in `value` for
    // the caller to inspect.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        // The record is emptied before each receive, so text and arguments of a rejected value do
        // not linger in the next one.
        haiResetValueRecord(value);
        const int got = haiReceiveValue(record, value);
        if (got == 1 && accept()) return true;
        // Sleeps only when nothing was waiting. After a rejected value the next one is fetched at
        // once, so a backlog drains quickly.
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A float value under `name`.
void floatValue(DAVOZValueRecord* v, const std::string& name, float number) {
    // The reset comes first because the name is then stored inside the record itself: `name`
    // points into `text`. The caller's string may go away afterwards, but it has to fit into
    // `text` with its terminator.
    haiResetValueRecord(v);
    std::memcpy(v->text, name.c_str(), name.size() + 1);
    v->name = v->text;
    v->nameLength = static_cast<int32_t>(name.size());
    v->kind = DAVOZ_VALUE_NAMED;
    v->valueType = DAVOZ_VALUE_TYPE_FLOAT;
    v->valueSize = -4;
    v->value.number = number;
}

// Polls as the adaptor's polling thread does: receive (which also flushes the send queue) and the
// watchdog, until `done` holds or about ten seconds passed.
bool poll(DAVOZClientRecord* record, DAVOZValueRecord* scratch, const std::function<bool()>& done, int ms = 10000) {
    // Unlike drive(), this runs the watchdog on the real clock in each round, so connection
    // changes are noticed without the test asking. Whatever arrives lands in `scratch` and is
    // overwritten, so callers keep the record they send from separate.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        haiResetValueRecord(scratch);
        const int got = haiReceiveValue(record, scratch);
        haiWatchClient(record);
        if (done()) return true;
        if (got != 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Builds the made-up times handed to haiWatchClientAt, which lets a test cross a minute without
// waiting. The second field is in microseconds: at(2060, 1) gives 2060 s and 1000 us.
ORVATimeValue at(int32_t seconds, int32_t ms = 0) { return ORVATimeValue{seconds, ms * 1000}; }

// Binds to port 0 so that the system picks an unused port, reads the number back and closes the
// socket. The port is only known to be free at that moment. `type` matters because TCP and UDP
// ports are separate.
uint16_t freePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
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

TEST(AdaptorClient, FirstCheckOfAReadyClientSendsResetAndAsksForAllEvents) {
    HostProcess process("DA_PROCESS");
    process.setReadyOnIcc(true);
    ASSERT_TRUE(process.start());
    ClientHandle client("DA_PROCESS", process.port());
    ASSERT_NE(client.record, nullptr);
    // Waits for the connection without running the watchdog, so the call at t0 below really is the
    // first check of a client that is already up.
    ASSERT_TRUE(drive(client.record, [&] { return haiGetClientState(client.record) == 1; }));

    const ORVATimeValue t0 = at(1000);
    EXPECT_EQ(haiWatchClientAt(client.record, &t0), 1);
    EXPECT_EQ(haiWatchClientAt(client.record, &t0), 1);  // still up: nothing more is sent
    ASSERT_TRUE(drive(client.record, [&] { return !process.receivedNamed("RESET").empty() && !process.receivedNamed("WEVT").empty(); }));
    // Leaves time for a surplus packet to arrive. Without the pause, the counts of exactly one
    // could pass before a second "RESET" or "WEVT" got through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.record->client->ReceivePacket();
    EXPECT_EQ(process.receivedNamed("RESET").size(), 1u);
    EXPECT_EQ(process.receivedNamed("WEVT").size(), 1u);

    // The connection drops and comes back: "RESET" goes out again.
    process.dropClients();
    ASSERT_TRUE(drive(client.record, [&] { return haiGetClientState(client.record) == 2; }, 10000));
    // The watchdog has to see the client down before it sees it up again. From 1001 s to 1010 s is
    // nine seconds, below the minute after which a client counts as dead.
    const ORVATimeValue t1 = at(1001);
    EXPECT_EQ(haiWatchClientAt(client.record, &t1), 2);
    ASSERT_TRUE(drive(client.record, [&] { return haiGetClientState(client.record) == 1; }, 15000));
    const ORVATimeValue t2 = at(1010);
    EXPECT_EQ(haiWatchClientAt(client.record, &t2), 1);
    // The count includes the "RESET" of the first connection, as the received packets were not
    // cleared.
    ASSERT_TRUE(drive(client.record, [&] { return process.receivedNamed("RESET").size() == 2; }));
}

// The record's own watchdog period: 0 and a negative value keep the minute; a period set calls
// the client dead one millisecond after it, not at it.
TEST(AdaptorClient, AClientRecordsWatchdogPeriodDecidesWhenItIsDead) {
    const uint16_t port = freePort(SOCK_STREAM);  // nothing listens here
    struct Case {
        int32_t periodMs;
        int32_t limitMs;
    };
    // 0 and -5 both expect the 60000 ms default. 500 and 90000 show that a set period may be
    // shorter or longer than it.
    for (const Case c : {Case{0, 60000}, Case{-5, 60000}, Case{500, 500}, Case{90000, 90000}}) {
        SCOPED_TRACE(c.periodMs);
        // A fresh client for each case, so no watchdog state carries over from the previous
        // period.
        ClientHandle client("REGISTRAR", port);
        ASSERT_NE(client.record, nullptr);
        EXPECT_EQ(client.record->deadAfterMs, 0);  // a new record keeps the minute
        client.record->deadAfterMs = c.periodMs;
        // The first check finds the client down and starts the period; the limits below are
        // measured from 3000 s.
        const ORVATimeValue first = at(3000);
        EXPECT_EQ(haiWatchClientAt(client.record, &first), 2);
        const ORVATimeValue atTheLimit = at(3000 + c.limitMs / 1000, c.limitMs % 1000);
        EXPECT_EQ(haiWatchClientAt(client.record, &atTheLimit), 2);
        // Whole seconds and the remaining milliseconds are split because at() takes them apart. A
        // limit of 500 gives 3000.501 s here, and 60000 gives 3060.001 s.
        const ORVATimeValue past = at(3000 + (c.limitMs + 1) / 1000, (c.limitMs + 1) % 1000);
        EXPECT_EQ(haiWatchClientAt(client.record, &past), 3);
    }
}

TEST(AdaptorClient, AClientNeverReadyIsDeadAfterAMinuteAndComesBackWithoutReset) {
    const uint16_t port = freePort(SOCK_STREAM);  // nothing listens here yet
    ClientHandle client("DA_PROCESS", port);
    ASSERT_NE(client.record, nullptr);
    client.record->client->ReceivePacket();
    ASSERT_EQ(haiGetClientState(client.record), 2);

    const ORVATimeValue first = at(2000);
    EXPECT_EQ(haiWatchClientAt(client.record, &first), 2);
    const ORVATimeValue atTheMinute = at(2060);
    EXPECT_EQ(haiWatchClientAt(client.record, &atTheMinute), 2);  // exactly 60000 ms: not yet
    const ORVATimeValue past = at(2060, 1);
    EXPECT_EQ(haiWatchClientAt(client.record, &past), 3);
    // A dead client stays at 3 for as long as it cannot connect.
    const ORVATimeValue later = at(2100);
    EXPECT_EQ(haiWatchClientAt(client.record, &later), 3);

    // A process appears on the port; the client connects on its next retry.
    HostProcess process("DA_PROCESS", "127.0.0.1", port);
    process.setReadyOnIcc(true);
    ASSERT_TRUE(process.start());
    // The longer limit leaves room for the client's own retry delay, which this test does not
    // control.
    ASSERT_TRUE(drive(client.record, [&] { return haiGetClientState(client.record) == 1; }, 15000));
    // The state goes from 3 straight to 1. This differs from the first test, where a short drop in
    // an established connection led to a new "RESET".
    const ORVATimeValue back = at(2200);
    EXPECT_EQ(haiWatchClientAt(client.record, &back), 1);
    // Absence can only be checked after a wait: a "RESET" sent by the watchdog call above would
    // have arrived by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.record->client->ReceivePacket();
    EXPECT_TRUE(process.receivedNamed("RESET").empty());
}

TEST(AdaptorClient, SendsByKindOnlyWhileConnectedAndReceivesPacketsAndEvents) {
    HostProcess process("DA_PROCESS");
    process.setReadyOnIcc(true);
    // The process keeps values for known names only, so the variable has to exist before anything
    // is sent to it.
    process.setFloat("BP_AB", 0.0f);
    ASSERT_TRUE(process.start());
    ClientHandle client("DA_PROCESS", process.port());
    ASSERT_NE(client.record, nullptr);
    ValueHandle value;
    DAVOZValueRecord* v = &value.record;

    // A float under a name; refused before the watchdog has seen the client ready.
    std::strcpy(v->text, "BP_AB");
    v->name = v->text;
    v->nameLength = 5;
    v->kind = DAVOZ_VALUE_NAMED;
    v->valueType = DAVOZ_VALUE_TYPE_FLOAT;
    v->valueSize = -4;
    v->value.number = 2047.0f;
    EXPECT_EQ(haiSendValue(client.record, v), -1);
    // ... but remembered: it follows the watchdog's "RESET".
    ASSERT_TRUE(drive(client.record, [&] { return haiWatchClient(client.record) == 1; }));
    // 2047 arrives without a second haiSendValue: the refused value was held in the record's
    // queue, and drive() flushes it once the watchdog has seen the client ready.
    ASSERT_TRUE(drive(client.record, [&] { return process.getFloat("BP_AB") == 2047.0f; }));
    // Only the number changes; name, kind and type are still set from above. A value different
    // from 2047 proves that this send arrived, too.
    v->value.number = 1000.0f;
    EXPECT_EQ(haiSendValue(client.record, v), 0);
    ASSERT_TRUE(drive(client.record, [&] { return process.getFloat("BP_AB") == 1000.0f; }));

    // Kind 1 is accepted and sends nothing; kinds 2 to 6 are refused and send nothing either.
    process.clearReceived();
    // The name is still "BP_AB" for all these kinds, so a packet sent by mistake would show up
    // under that name in the check below.
    v->kind = DAVOZ_VALUE_NOTHING;
    EXPECT_EQ(haiSendValue(client.record, v), 0);
    for (int32_t kind = DAVOZ_VALUE_AUTOUPDATE; kind <= 6; ++kind) {
        v->kind = kind;
        EXPECT_EQ(haiSendValue(client.record, v), -1) << kind;
    }
    // The condition never holds, so this simply keeps receiving and flushing for 100 ms before the
    // check that nothing was sent.
    drive(client.record, [] { return false; }, 100);
    EXPECT_TRUE(process.receivedNamed("BP_AB").empty());

    // An event with one text argument reaches the process as "EVT".
    haiResetValueRecord(v);
    std::strcpy(v->text, "EVT");
    v->name = v->text;
    v->nameLength = 3;
    v->kind = DAVOZ_VALUE_EVENT;
    v->valueType = DAVOZ_VALUE_TYPE_INT;
    v->valueSize = -4;
    // For an event the integer value carries the event id, which the process decodes as 6301
    // below.
    v->value.integer = 6301;
    // "EVT" and its terminator fill bytes 0 to 3 of `text`, so the argument starts at offset 4.
    // "DEFIB" with its terminator takes 6 bytes, the size given in the argument.
    std::strcpy(v->text + 4, "DEFIB");
    DAVOZValueArgument argument{0, v->text + 4, DAVOZ_VALUE_TYPE_TEXT, 6, {}};
    // The text pointer is set separately because the argument's value is left empty in the
    // initializer above.
    argument.value.bytes = v->text + 4;
    v->arguments.insert(&v->arguments, -1, &argument);
    EXPECT_EQ(haiSendValue(client.record, v), 0);
    ASSERT_TRUE(drive(client.record, [&] { return !process.receivedNamed("EVT").empty(); }));
    uint16_t id = 0;
    std::vector<EventArgument> arguments;
    ASSERT_TRUE(davozhost::decodeEvent(process.receivedNamed("EVT")[0].packet.value, &id, &arguments));
    EXPECT_EQ(id, 6301);
    ASSERT_EQ(arguments.size(), 1u);
    // Building the string from a bare pointer relies on the terminator having been sent with the
    // text, which the size of 6 ensures.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(arguments[0].value.data())), "DEFIB");

    // What the process sends comes back as values: a packet, then an event (the watchdog asked
    // for all events when the client came up).
    process.sendPacket("SOUND", 3, davozhost::textValue("heart_normal"));
    ASSERT_TRUE(receiveUntil(client.record, v, [&] { return v->kind == DAVOZ_VALUE_NAMED && std::strcmp(v->name, "SOUND") == 0; }));
    EXPECT_EQ(v->valueType, DAVOZ_VALUE_TYPE_TEXT);
    EXPECT_STREQ(v->value.bytes, "heart_normal");
    process.sendEvent(1201, {EventArgument::integer(7), EventArgument::number(1.5f)});
    ASSERT_TRUE(receiveUntil(client.record, v, [&] { return v->kind == DAVOZ_VALUE_EVENT && v->value.integer == 1201; }));
    ASSERT_EQ(v->arguments.getCount(&v->arguments), 2);
    // These pointers lead into the record's argument array, so they are read before the record is
    // reset below. The arguments keep the order in which the process sent them.
    auto* first = static_cast<DAVOZValueArgument*>(v->arguments.get(&v->arguments, 0));
    auto* second = static_cast<DAVOZValueArgument*>(v->arguments.get(&v->arguments, 1));
    EXPECT_EQ(first->valueType, DAVOZ_VALUE_TYPE_INT);
    EXPECT_EQ(first->value.integer, 7);
    EXPECT_EQ(second->valueType, DAVOZ_VALUE_TYPE_FLOAT);
    EXPECT_EQ(second->value.number, 1.5f);
    // Nothing else waiting.
    haiResetValueRecord(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int got = 1;
    // Takes up to 50 leftover values and stops at the first result other than 1. The test expects
    // that result to be 0, meaning nothing is waiting.
    for (int i = 0; i < 50 && got == 1; ++i) got = haiReceiveValue(client.record, v);
    EXPECT_EQ(got, 0);
}

// 60 names, 20 values each, sent back to back once: every send is taken (none refused because
// the connection still writes a frame) and every name ends at its last value. Then the process
// drops the connection: a value sent while it is down is refused but remembered, and after the
// reconnection "RESET" comes first, then every name's last value.
TEST(AdaptorClient, ABurstSentOnceEndsWithEveryLastValueAndAReconnectionSendsThemAgainAfterReset) {
    HostProcess process("DA_PROCESS");
    process.setReadyOnIcc(true);
    ASSERT_TRUE(process.start());
    ClientHandle client("DA_PROCESS", process.port());
    ASSERT_NE(client.record, nullptr);
    // Two records, because poll() resets the one it receives into while `value` holds what is
    // being sent.
    ValueHandle value, scratch;
    DAVOZValueRecord* v = &value.record;
    // Waits for the watchdog's view of the connection, not just the client's own state, because
    // sends are refused until the watchdog has seen the client ready.
    ASSERT_TRUE(poll(client.record, &scratch.record, [&] { return client.record->watchdogState == CSHA_NETCLI_CONNECTED; }));

    constexpr int kNames = 60, kRounds = 20;
    auto nameOf = [](int i) { return "BURST_" + std::to_string(i); };
    // The last round is 19, so name 7 ends at 19007. With 60 names and steps of 1000 no two sends
    // carry the same value, and all of them are exact as floats.
    auto lastOf = [](int i) { return static_cast<float>((kRounds - 1) * 1000 + i); };
    // -1 is never sent, so a starting value cannot pass for one that arrived.
    for (int i = 0; i < kNames; ++i) process.setFloat(nameOf(i), -1.0f);  // the process keeps known names only
    int refused = 0;
    // All 1200 sends happen without a poll between them, so values the connection cannot write at
    // once have to wait in the send queue.
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kNames; ++i) {
            floatValue(v, nameOf(i), static_cast<float>(round * 1000 + i));
            if (haiSendValue(client.record, v) != 0) ++refused;
        }
    }
    EXPECT_EQ(refused, 0);
    auto allLast = [&] {
        for (int i = 0; i < kNames; ++i)
            if (!process.hasVariable(nameOf(i)) || process.getFloat(nameOf(i)) != lastOf(i)) return false;
        return true;
    };
    ASSERT_TRUE(poll(client.record, &scratch.record, allLast)) << "not every last value arrived";
    EXPECT_EQ(haiFlushClient(client.record), 0);

    // Cleared before the drop, so the "RESET" looked for below can only come from the new
    // connection.
    process.clearReceived();
    process.dropClients();
    // The send below is meant to meet a client the watchdog already knows to be down, so this
    // waits for that state first.
    ASSERT_TRUE(poll(client.record, &scratch.record, [&] { return client.record->watchdogState != CSHA_NETCLI_CONNECTED; }));
    // Takes the place of the remembered 19000 for this name, so the reconnection has to deliver
    // -5.
    floatValue(v, nameOf(0), -5.0f);
    EXPECT_EQ(haiSendValue(client.record, v), -1);
    ASSERT_TRUE(poll(client.record, &scratch.record, [&] {
        return client.record->watchdogState == CSHA_NETCLI_CONNECTED && !process.receivedNamed(nameOf(kNames - 1)).empty();
    }));
    ASSERT_TRUE(poll(client.record, &scratch.record, [&] { return process.getFloat(nameOf(0)) == -5.0f; }));
    // Copied only after both waits, so the list already holds the values sent after the
    // reconnection.
    const std::vector<davozhost::ReceivedPacket> received = process.received();
    // The list's size stands for "not found". Each index is set once, at the first match, so later
    // packets do not move it.
    size_t reset = received.size(), firstValue = received.size();
    for (size_t i = 0; i < received.size(); ++i) {
        if (received[i].packet.name == "RESET" && reset == received.size()) reset = i;
        if (received[i].packet.name.rfind("BURST_", 0) == 0 && firstValue == received.size()) firstValue = i;
    }
    ASSERT_LT(reset, received.size()) << "no RESET after the reconnection";
    EXPECT_LT(reset, firstValue);
    // Starts at 1 because name 0 now holds -5 and was checked above.
    for (int i = 1; i < kNames; ++i) EXPECT_EQ(process.getFloat(nameOf(i)), lastOf(i)) << nameOf(i);
}

TEST(AdaptorClient, RegistrarProcessesAreListedWithAddressAndPortAndBadEntriesSkipped) {
    HostOptions options;
    options.bind = "127.0.0.1";
    options.processes = {"DA_PROCESS", "DEFIB"};
    DavozHost host(options);
    davozhost::Registrar& registrar = host.registrar();
    const std::string longName(200, 'p');
    // Seven entries in all: the two processes and these five. Three are skipped: one without a
    // port, one with octet 300 (above 255) and one with port 70000 (above 65535), although its
    // separate number 7003 would fit. That leaves four.
    registrar.addEntry("10.0.0.5:7001", "SIM_CONTROL", 7001);
    registrar.addEntry("10.0.0.6", "NO_PORT", 0);
    registrar.addEntry("10.0.0.300:7002", "BAD_OCTET", 7002);
    registrar.addEntry("10.0.0.7:70000", "BAD_PORT", 7003);
    registrar.addEntry("10.0.0.8:7004", longName, 7004);
    ASSERT_TRUE(host.start());
    ClientHandle client("Pellamar", registrar.port());
    ASSERT_NE(client.record, nullptr);
    Visitor visitor;
    // Waits until all seven raw entries have reached the client. Listing earlier could give a
    // smaller count that says nothing about which entries are skipped.
    ASSERT_TRUE(drive(client.record, [&] {
        davoz::VariableList* list = client.record->client->FindList("HOST_REGISTRAR");
        return haiGetClientState(client.record) == 1 && list != nullptr && list->GetCount() == 7;
    }));
    EXPECT_EQ(haiListRegistrarHosts(client.record, "HOST_REGISTRAR", &visitor.array), 4);
    // The list call leaves the list it found in the client record.
    EXPECT_NE(client.record->registrarList, nullptr);
    ASSERT_EQ(visitor.count(), 4);
    // Entries are recognised by name and ticked off with flags, so the test does not depend on
    // their order.
    bool sawControl = false, sawLong = false, sawDefib = false;
    for (int32_t i = 0; i < visitor.count(); ++i) {
        const DAVOZHostEntry* entry = visitor.at(i);
        const std::string name = entry->name;
        if (name == "SIM_CONTROL") {
            sawControl = true;
            EXPECT_EQ(entry->address, 0x0A000005u);
            EXPECT_EQ(entry->port, 7001);
        } else if (name == "DEFIB") {
            sawDefib = true;
            EXPECT_EQ(entry->address, kLoopback);
            EXPECT_EQ(entry->port, host.process("DEFIB")->port());
        } else if (name.size() == 127) {
            // The 200-character name is recognised by its cut length: 127 characters are kept, and
            // the entry is still listed with its port.
            sawLong = true;
            EXPECT_EQ(name, longName.substr(0, 127));
            EXPECT_EQ(entry->port, 7004);
        }
    }
    EXPECT_TRUE(sawControl);
    EXPECT_TRUE(sawDefib);
    EXPECT_TRUE(sawLong);
    // Another list name that the peer never published.
    EXPECT_EQ(haiListRegistrarHosts(client.record, "NO_SUCH_LIST", &visitor.array), -1);
}

TEST(AdaptorClient, TheListenerListsAnnouncedHostsWithTheirDescriptionCut) {
    const uint16_t port = freePort(SOCK_DGRAM);
    if (!multicastOnLoopbackWorks(0xE0070707u, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    }
    HostOptions options;
    options.bind = "127.0.0.1";
    options.group = "224.7.7.7";
    options.announcePort = port;
    options.announceInterface = "127.0.0.1";
    // Longer than an entry's name can hold, so the listing has to cut it.
    options.description = std::string(200, 'd');
    // A short interval fits many announcements into the five-second wait, so missing the first one
    // does no harm.
    options.announceIntervalMs = 100;
    DavozHost host(options);
    const uint32_t group = 0xE0070707u;
    DAVOZListenerRecord* listener = haiCreateListener("discovery", &group, port);
    ASSERT_NE(listener, nullptr);
    // The group is joined before the host starts, so the listener is ready for the first
    // announcement.
    EXPECT_EQ(haiJoinListenerGroup(listener, &group, &kLoopback), 0);
    ASSERT_TRUE(host.start());
    Visitor visitor;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int listed = 0;
    // Each listing call also polls the socket. The loop ends at the first result other than 0, and
    // the check after it requires exactly one host.
    while (listed == 0 && std::chrono::steady_clock::now() < end) {
        listed = haiListListenerHosts(listener, &visitor.array);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(listed, 1);
    EXPECT_EQ(visitor.at(0)->address, kLoopback);
    // The announced port is that of the host's registrar, which is where a client would connect
    // next.
    EXPECT_EQ(visitor.at(0)->port, host.registrar().port());
    // The description fills the entry's name and is cut to 127 characters, the same limit as for
    // registrar names.
    EXPECT_EQ(std::string(visitor.at(0)->name), std::string(127, 'd'));
    EXPECT_EQ(haiListListenerHosts(listener, nullptr), 0);  // polls, lists nothing
    EXPECT_EQ(haiReleaseListener(listener), 0);
}

}  // namespace adaptor_client_test
