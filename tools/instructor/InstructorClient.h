// A small instructor application: it connects to a core service's UI-client port (port base +
// 57) as a crossbar UI client, opens an application session and speaks the application protocol
// (element code 0: every number big-endian on the wire).
//
// One thread reads the connection: it answers nothing, keeps the connection alive (a keep-alive
// every 5 s; the core service closes a connection that stays silent for 40 s) and queues every
// application message it receives. Requests are sent from the caller's thread; the calls that
// expect a reply wait for it with a time-out and take it out of the queue, other messages
// (events, patient data) stay queued for next().
//
// Everything received is checked before it is read: frame lengths against the crossbar's limit,
// application lengths against the frame, list counts against the body (in 64-bit arithmetic).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace instructor {

constexpr int32_t NO_ID = 0x7FFFFFFF;
constexpr int32_t FRAME_LIMIT = 10218;  // the crossbar's largest frame on a stream
// The engines' protocols an application speaks besides its own (1): the core service hands
// their messages to the engine that serves the protocol and relays the engine's answers back.
constexpr int32_t SCENARIO_PROTOCOL = 3;
constexpr int32_t LOG_PROTOCOL = 9;
// A log subscriber's source code: what the session database records as the source of the
// records it sends. Applications use 7 and renew their registration (it lapses after 30 s).
constexpr int32_t LOG_SOURCE_APPLICATION = 7;
constexpr uint8_t LOG_ALL_CLASSES = 127;

// One application message as received: its category and code, the body behind the headers,
// and the element code of the frame that carried it.
struct AppMessage {
    int32_t protocol = 1;  // 1 application, 3 scenario, 9 log; 0 a crossbar control message
    int32_t category = 0;  // the application category, or the engine protocol's class
    int32_t code = 0;
    int32_t elementCode = 0;
    std::vector<uint8_t> body;
    // A 32-bit number of the body at `offset` (false when it lies outside).
    bool word(size_t offset, uint32_t* out) const;
    bool integer(size_t offset, int32_t* out) const;
    bool real(size_t offset, float* out) const;
    // A text block of the body, cut at its first NUL (empty when it lies outside).
    std::string text(size_t offset, size_t length) const;
};

struct ListEntry {  // an entry of the patient (or profile) list
    int32_t id = 0;
    int32_t words[3] = {};
    std::string name;
};

struct SubscribedVariable {
    int32_t handle = -1;
    int32_t period = 0;  // µs granted
    float value = 0.0f;
    std::string name;
};

struct VariableUpdate {
    int32_t patientId = 0;
    int32_t handle = 0;
    float value = 0.0f;
};

// A log record as a log subscriber receives it (every class but 96): the sender's data block
// (L bytes: L, source code, further bytes), the stamp (date and time, system and patient time),
// the key (log code, patient, log reference), then the record's payload.
struct LogRecordView {
    int32_t logClass = 0;
    int32_t code = 0;
    int32_t sourceCode = 0;
    float systemTime = 0.0f;
    float patientTime = 0.0f;
    int32_t logCode = 0;
    int32_t patientRef = 0;
    int32_t logRef = 0;
    std::vector<uint8_t> payload;
};

// A scenario of the scenario engine's list: {ref, database id, patient, status, name[128]}.
struct ScenarioEntry {
    int32_t ref = 0;
    int32_t databaseId = 0;
    int32_t patientId = 0;
    int32_t status = 0;
    std::string name;
};

// A simulator of the core service's list (the list reply 1/4): {ref, patient (NO_ID when none),
// status (0 registered, 17 attached, 25 detached), value (a float), name[128]}.
struct SimulatorEntry {
    int32_t ref = 0;
    int32_t patientId = NO_ID;
    int32_t status = 0;
    float value = 0.0f;
    std::string name;
};

// Decoders of the bodies the client reads; false when the body does not hold what it says.
bool decodeSimulatorList(const AppMessage& m, std::vector<SimulatorEntry>* out);
bool decodeLogRecord(const AppMessage& m, LogRecordView* out);
bool decodeScenarioList(const AppMessage& m, std::vector<ScenarioEntry>* out);
bool decodeList(const AppMessage& m, std::vector<ListEntry>* out);
bool decodeSubscribeReply(const AppMessage& m, int32_t* patientId, std::vector<SubscribedVariable>* out);
bool decodeUpdates(const AppMessage& m, std::vector<VariableUpdate>* out);

// Encoders of the requests (application headers included, element code 0).
std::vector<uint8_t> encodeRequest(int32_t category, int32_t code, const std::vector<uint8_t>& body);
// The same header for another protocol (3 scenario, 9 log): {protocol, class, 0x7FFF, length}
// {0, 127, code}, then the body.
std::vector<uint8_t> encodeEngineRequest(int32_t protocol, int32_t category, int32_t code,
                                         const std::vector<uint8_t>& body);
std::vector<uint8_t> wordsBody(std::initializer_list<int32_t> words);
// {simulator reference, patient, flag (1 attach, 0 detach), name[128]}; the name is cut to 127
// bytes so that it keeps its NUL.
std::vector<uint8_t> attachBody(int32_t simulatorRef, int32_t patientId, bool attach, const std::string& name);
std::vector<uint8_t> drugBody(int32_t patientId, const std::string& name, float dose, int32_t route);
std::vector<uint8_t> subscribeBody(int32_t patientId, const std::vector<std::string>& names, int32_t periodUs);

// Parses one crossbar data frame's payload into an application message.
std::optional<AppMessage> parseAppMessage(const uint8_t* data, size_t length, int32_t elementCode);

// The event names the client prints (category 3).
const char* eventName(int32_t code);

class InstructorClient {
public:
    InstructorClient() = default;
    ~InstructorClient();
    InstructorClient(const InstructorClient&) = delete;
    InstructorClient& operator=(const InstructorClient&) = delete;

    // Connects to host:port (an IPv4 text) and opens the application session; false with the
    // reason in `error`.
    bool connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string* error);
    void close();
    bool connected() const { return running_.load(); }
    // The core service's number of this connection, from its accept of the session.
    int32_t sessionConnection() const { return sessionConnection_; }

    bool send(int32_t category, int32_t code, const std::vector<uint8_t>& body);

    // The first queued message that `match` accepts (taken out of the queue), waiting up to
    // `timeout`; nothing when none came.
    std::optional<AppMessage> waitFor(const std::function<bool(const AppMessage&)>& match,
                                      std::chrono::milliseconds timeout);
    // The next queued message of any kind.
    std::optional<AppMessage> next(std::chrono::milliseconds timeout);

    // ---- commands; nothing (or false) when no answer came within `timeout` ----
    std::optional<std::vector<ListEntry>> listPatients(std::chrono::milliseconds timeout);
    std::optional<std::vector<ListEntry>> listProfiles(std::chrono::milliseconds timeout);
    // The new patient's id (NO_ID when the service refused).
    std::optional<int32_t> openFromProfile(int32_t profileId, std::chrono::milliseconds timeout);
    // 1 started, 0 not.
    std::optional<int32_t> start(int32_t patientId, std::chrono::milliseconds timeout);
    // Pause, resume, stop and drugs are answered by an event (275, 275, 276, 32).
    std::optional<AppMessage> pause(int32_t patientId, bool pause, std::chrono::milliseconds timeout);
    std::optional<AppMessage> stop(int32_t patientId, std::chrono::milliseconds timeout);
    std::optional<AppMessage> giveDrug(int32_t patientId, const std::string& name, float dose, int32_t route,
                                       std::chrono::milliseconds timeout);
    bool subscribeEvents(int32_t patientId);
    std::optional<std::vector<SimulatorEntry>> listSimulators(std::chrono::milliseconds timeout);
    // Attaching or detaching has no reply: its outcome is the patient's event 282 {simulator
    // reference, patient, flag, success, name[128]}, published only when the core service took the
    // request up (a refusal publishes nothing). Subscribe the patient's events first. Nothing when
    // the request could not be sent or no such event came within `timeout`; `sent` tells which.
    std::optional<AppMessage> attachSimulator(int32_t simulatorRef, int32_t patientId, bool attach,
                                              const std::string& name, std::chrono::milliseconds timeout,
                                              bool* sent);
    std::optional<std::vector<SubscribedVariable>> subscribe(int32_t patientId, const std::vector<std::string>& names,
                                                             int32_t periodUs, std::chrono::milliseconds timeout);

    // ---- the log protocol (the log engine's service, class 96) ----
    // Registers (or, with the id it had, renews) this connection as a log subscriber; the
    // subscriber id, NO_ID when the log engine refused.
    std::optional<int32_t> logRegister(int32_t subscriberId, int32_t sourceCode, std::chrono::milliseconds timeout);
    // Unregistering is not answered: the request is sent.
    bool logUnregister(int32_t subscriberId);
    // Subscribes the patient's log classes (empty: every class); the classes the log engine
    // accepted (all seven for an "every class" answer). Nothing when it did not answer, which it
    // does when it accepts none.
    std::optional<std::vector<uint8_t>> logSubscribe(int32_t subscriberId, int32_t patientId,
                                                     const std::vector<uint8_t>& classes,
                                                     std::chrono::milliseconds timeout);
    bool logUnsubscribe(int32_t subscriberId, int32_t patientId, const std::vector<uint8_t>& classes);
    // The next log record of the patient (any patient with NO_ID) that `match` accepts.
    std::optional<LogRecordView> nextLogRecord(int32_t patientId, const std::function<bool(const LogRecordView&)>& match,
                                               std::chrono::milliseconds timeout);

    // ---- the scenario protocol ----
    // Opens the stored scenario for the patient: the engine's Open event {tag, database id, ref
    // or NO_ID, patient, valid} for this request's tag.
    std::optional<AppMessage> scenarioOpen(int32_t patientId, int32_t databaseId, int32_t tag,
                                           std::chrono::milliseconds timeout);
    std::optional<std::vector<ScenarioEntry>> scenarioList(std::chrono::milliseconds timeout);
    // Close, start, stop: the engine's event {ref, done}.
    std::optional<AppMessage> scenarioClose(int32_t ref, std::chrono::milliseconds timeout);
    std::optional<AppMessage> scenarioStart(int32_t ref, std::chrono::milliseconds timeout);
    std::optional<AppMessage> scenarioStop(int32_t ref, std::chrono::milliseconds timeout);

    // ---- changing patient values (category 2, code 8, control word 0: change) ----
    // Subscribes the name for its handle, then sends the change; false when the subscription was
    // not answered or not granted, or the change could not be sent. The change has no reply.
    bool changeValue(int32_t patientId, const std::string& name, float value, std::chrono::milliseconds timeout);

private:
    bool sendEngine(int32_t protocol, int32_t category, int32_t code, const std::vector<uint8_t>& body);
    std::optional<AppMessage> scenarioEvent(int32_t code, int32_t ref, std::chrono::milliseconds timeout);
    bool sendFrame(int32_t kind, int32_t elementCode, const std::vector<uint8_t>& payload);
    void readLoop();
    bool readExact(uint8_t* p, size_t n, bool* idle);
    std::optional<AppMessage> eventFor(int32_t code, int32_t patientId, std::chrono::milliseconds timeout);

    int socket_ = -1;
    int32_t sessionConnection_ = -1;
    std::atomic<bool> running_{false};
    std::thread reader_;
    std::mutex sendLock_;
    std::mutex queueLock_;
    std::condition_variable queueWake_;
    std::deque<AppMessage> queue_;
};

}  // namespace instructor
