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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace instructor {

constexpr int32_t NO_ID = 0x7FFFFFFF;
constexpr int32_t FRAME_LIMIT = 10218;  // the crossbar's largest frame on a stream
// The largest request the core service takes (its 12-byte header and body): a longer one is
// refused whole.
constexpr int32_t REQUEST_LIMIT = 10004;
// Names one subscription (2/6) can carry: {patient, count} then 40 bytes a name.
constexpr int32_t SUBSCRIPTION_NAMES_MAX = (REQUEST_LIMIT - 12 - 8) / 40;  // 249
// Entries one subscription's reply (2/6) holds: {patient, count} then 48 bytes an entry, in the
// core service's message buffer (the request's size, with a 16-byte header). Names past them are
// not subscribed (the core service's log says so).
constexpr int32_t SUBSCRIPTION_REPLY_ENTRIES_MAX = (REQUEST_LIMIT - 16 - 8) / 48;  // 207
// What connect says when the core service closed the connection before answering the session
// request, whether the close was seen on a send or while waiting for the answer (exit 4).
constexpr const char* kServiceClosedConnection = "the service closed the connection";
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
    int32_t elementCode = 0;  // the payload's byte order: 4 as the sender holds it, else big-endian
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
// The scenario engine's list reply (decodeScenarioList reads it).
bool isScenarioListReply(const AppMessage& m);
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

// ---- how the tool writes what it echoes (InstructorText.cpp) ----
// A number in the shortest form that reads back as the same float (or double): 1000001 stays
// "1000001", 1e-07 stays "1e-07", 0.1f is "0.1". Not a number and the infinities read "nan",
// "inf" and "-inf".
std::string exactNumber(float value);
std::string exactNumber(double value);
// A name as one line may hold it: UTF-8 text is kept, a control byte, DEL or a byte that is not
// part of a valid UTF-8 sequence is written \xNN, so that a name from the wire (or a command line)
// never breaks a line or drives a terminal.
std::string printableName(const std::string& name);
// Whether a name the tool sends is text: valid UTF-8 without control bytes or DEL.
bool isTextName(const std::string& name);

// Log codes of a scenario's rows (class 32) that a follower of its patient waits for.
constexpr int32_t LOG_SCENARIO_OPEN = 0x20000002;
constexpr int32_t LOG_SCENARIO_CLOSE = 0x2000000A;
constexpr int32_t LOG_SCENARIO_START = 0x20000101;
constexpr int32_t LOG_SCENARIO_STOP = 0x20000105;

// Whether a log record is a row of the patient's log. The log engine publishes a record to the
// subscribers of the patient whose times stamp it: for a simulation (16) or scenario (32) record
// that is its second reference (the first names the scenario, or for an open the stored
// scenario's id), for every other class its first.
bool logRecordOfPatient(const LogRecordView& r, int32_t patientId);

// What a follower of a patient's log still waits for once the patient stopped: the end rows of
// the scenarios that ran on it. The scenario engine stops and closes them one by one after the
// stop, and the log engine writes their rows at the patient's stop time; a scenario is owed until
// its close row came, or until the engine no longer lists it and a grace for a row on its way
// has passed (a scenario closed without a row, as one never started may be).
//
// A follower follows one life of the patient's id, and the id may be given to a new patient as
// soon as the life stops: the engine's list asked at (or after) the stop may then name the new
// life's scenarios under the same id. A scenario is the followed life's when the follower knew it
// before the stop (listed for the patient in a list answered before the stop), when a row of it
// came (the log engine sends an ended life's scenario rows to that life's followers only), or
// when it stands for an open row that came (an open row names the stored scenario, not the
// opened one: the first list asked after it names the opened scenario under that stored
// scenario's id, the earliest opened, i.e. lowest reference, not yet taken by another open row).
// Any other scenario listed after the stop is another life's and owes nothing.
class ScenarioEndsOwed {
public:
    ScenarioEndsOwed() = default;
    // The follower of `patientId` (the lists it is given name scenarios of every patient).
    explicit ScenarioEndsOwed(int32_t patientId) : patient_(patientId) {}
    // The engine's list as answered before the stop (at the follow's start, or at an open row):
    // the patient's scenarios in it are the followed life's.
    void known(int32_t patientId, const std::vector<ScenarioEntry>& listed);
    // At the patient's stop: the followed life's scenarios the engine lists for the patient, and
    // those seen opened whose close row has not come (a patient stopped without a start has its
    // opened scenarios closed at once: the engine may list them no longer when it is asked).
    void owe(int32_t patientId, const std::vector<ScenarioEntry>& listed, std::chrono::steady_clock::time_point now);
    // The engine's list as answered before the stop to a request made at an open row: the
    // patient's scenarios listed are the life's and owed a close row.
    void opened(int32_t patientId, const std::vector<ScenarioEntry>& listed);
    // A row of the patient's log: an open row stands for a scenario of the life, any other
    // scenario row names one, a close row settles its scenario.
    void noteRecord(const LogRecordView& r);
    // The engine's list was asked and its reply is on its way: a scenario whose close row comes
    // before it may still be in it, and owes nothing more (owe and opened pass it over); the open
    // rows come so far are answered by it.
    void listAsked();
    // The engine's list as asked later: an owed scenario it no longer lists is settled once the
    // grace has passed since it was first seen missing.
    void listedNow(const std::vector<ScenarioEntry>& listed, std::chrono::steady_clock::time_point now);
    bool settled() const { return owed_.empty() && opens_.empty(); }
    // The owed scenarios' references, ascending (an open row not yet matched to its scenario has
    // none: see unmatchedOpens).
    std::vector<int32_t> owed() const;
    // The open rows come whose scenario no list has named yet.
    size_t unmatchedOpens() const { return opens_.size(); }
    static constexpr std::chrono::milliseconds kGrace{2000};

private:
    struct Open {
        int32_t databaseId = 0;
        bool asked = false;  // a list was asked since it came
    };
    // The open rows a list answers take their scenarios from it.
    void match(const std::vector<ScenarioEntry>& listed);
    // A scenario of the life whose row came: it stands for an open row not yet matched, if any.
    void seen(int32_t ref);

    int32_t patient_ = 0;
    bool stopped_ = false;  // owe was told
    std::map<int32_t, std::optional<std::chrono::steady_clock::time_point>> owed_;  // ref -> first seen unlisted
    std::set<int32_t> opened_;  // listed at an open row, close row not yet
    std::set<int32_t> mine_;    // the followed life's scenarios
    std::set<int32_t> matched_;  // scenarios that stand for an open row
    std::vector<Open> opens_;    // open rows not matched yet, in the order they came
    std::set<int32_t> closedSinceAsked_;  // close rows come since the list was last asked
};

// Whether a scenario row is an open (or load) the engine accepted: its payload {1, flag} says
// it; a row too short to say it is taken as accepted.
bool scenarioOpenAccepted(const LogRecordView& r);

// Parses one crossbar data frame's payload into an application message.
std::optional<AppMessage> parseAppMessage(const uint8_t* data, size_t length, int32_t elementCode);

// The event names the client prints (category 3), and those of the scenario engine's events.
const char* eventName(int32_t code);
const char* scenarioEventName(int32_t code);

// ---- records of the instructor commands (InstructorCommands.cpp) ----
// The mode words of a variable command on the wire.
constexpr int32_t MODE_CHANGE = 0;
constexpr int32_t MODE_OVERRIDE = 2;
constexpr int32_t MODE_RESET = 3;
constexpr int32_t MODE_FLUIDS = 0x10000;
// A name every patient carries: asked beside the caller's names (see controlVariables).
constexpr const char* PROBE_VARIABLE = "HR";
constexpr size_t VARIABLE_NAME_LIMIT = 31;  // a name field holds 31 characters and its NUL

struct NamedValue {
    std::string name;
    float value = 0.0f;
    int32_t durationMs = 0;  // ramps only
};

// How a command ended, as the tool reports it: done, a name the patient does not carry, a
// refusal (the service answers, but not this command), or no answer at all.
enum class CommandStatus { Done, UnknownVariable, Refused, TimedOut };

struct VariableCommandResult {
    CommandStatus status = CommandStatus::TimedOut;
    std::string unknownName;  // the first name the patient does not carry
    std::optional<AppMessage> event;  // the patient's event 30 (31 for a ramp) that confirms it
    std::vector<std::string> refusedNames;  // Refused: the names whose values the patient did not take
};

struct BookmarkEntry {  // reply 271, or one entry of reply 282
    int32_t patientId = 0;
    int32_t id = 0;
    float physiologyTime = 0.0f;
    float timerTime = 0.0f;
    float restoredTime = 0.0f;  // list entries only
    std::string name;
};

struct TrainingCaseReply {  // reply 336
    int32_t caseId = 0;
    int32_t userId = 0;
    int32_t patientId = 0;
    int32_t status = 0;
};

struct ScenarioStateEntry {
    int32_t kind = 0;  // 0x08000000 a state, 0x0A000000 a medical-condition object
    int32_t id = 0;
    int32_t eventCount = 0;
    int32_t transitionCount = 0;
    std::string name;
};

struct ScenarioTree {  // EDIT reply 259
    int32_t patientId = 0;
    int32_t ref = 0;
    std::vector<ScenarioStateEntry> states;
};

// A variable event (30, or 31 with durations): {patient, mode, count, entries {value,
// [duration,] name[32]}}.
struct VariableEventEntry {
    float value = 0.0f;
    int32_t durationMs = 0;
    std::string name;
};
bool decodeVariableEvent(const AppMessage& m, int32_t* patientId, int32_t* mode, std::vector<VariableEventEntry>* out);
bool decodeControlReply(const AppMessage& m, int32_t* patientId, std::vector<SubscribedVariable>* out);
bool decodeBookmark(const AppMessage& m, BookmarkEntry* out);
bool decodeBookmarkList(const AppMessage& m, std::vector<BookmarkEntry>* out);
// Reply 282 with count -1: the core service refused the list (its log says why).
bool isBookmarkListRefusal(const AppMessage& m);
bool decodeTrainingCaseReply(const AppMessage& m, TrainingCaseReply* out);
bool decodeScenarioTree(const AppMessage& m, ScenarioTree* out);
// One part of a tree sent in parts: appends its objects to `tree` and sets `total` to the whole
// object count; false for a malformed part or one of another scenario or count than the parts
// before it.
bool decodeScenarioTreePart(const AppMessage& m, int32_t* total, ScenarioTree* tree);
// {patient, count, count items {period, name[32]}}; names cut to 31 bytes.
std::vector<uint8_t> controlSubscribeBody(int32_t patientId, const std::vector<std::string>& names);
// {patient, mode, count, {handle, value}} or, for a ramp, {handle, value, duration ms}.
std::vector<uint8_t> controlBody(int32_t patientId, int32_t mode, const std::vector<std::pair<int32_t, NamedValue>>& items,
                                 bool ramp);
// {patient, word, n, n bytes} (save as) and {patient, n, n bytes} (bookmark).
std::vector<uint8_t> saveAsBody(int32_t patientId, int32_t ctg, const std::string& name);
std::vector<uint8_t> bookmarkBody(int32_t patientId, const std::string& name);
// {patient, kind 0, name, NUL}; with an empty name {patient, NO_ID}: every drug.
std::vector<uint8_t> resetDrugBody(int32_t patientId, const std::string& name);

class InstructorClient {
public:
    InstructorClient() = default;
    ~InstructorClient();
    InstructorClient(const InstructorClient&) = delete;
    InstructorClient& operator=(const InstructorClient&) = delete;

    // Connects to host:port (an IPv4 text) and opens the application session; false with the
    // reason in `error`.
    bool connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string* error);
    // True after a connect that the service answered with a refusal of the session (for example
    // with all of its application agents in use), as against one nothing answered.
    bool sessionRefused() const { return sessionRefused_; }
    void close();
    bool connected() const { return running_.load(); }
    // The core service's number of this connection, from its accept of the session.
    int32_t sessionConnection() const { return sessionConnection_; }
    // The core service's node, from the same accept: its id in the upper 16 bits, as the upper
    // half of every patient id it owns (NO_ID before a session).
    int32_t sessionNode() const { return sessionNode_; }

    bool send(int32_t category, int32_t code, const std::vector<uint8_t>& body);

    // The first queued message that `match` accepts (taken out of the queue), waiting up to
    // `timeout`; nothing when none came.
    std::optional<AppMessage> waitFor(const std::function<bool(const AppMessage&)>& match,
                                      std::chrono::milliseconds timeout);
    // The next queued message of any kind.
    std::optional<AppMessage> next(std::chrono::milliseconds timeout);
    // The reply `isReply` accepts to a request sent with the patient list asked right behind it.
    // One thread takes a connection's requests in order, so the patient list's answer comes only
    // after the request was handled: when it comes first, no reply is on its way (`listFirst` set)
    // and waiting out the time-out would learn nothing more. A reply's patient list is taken too:
    // left queued, it would pass for a later question's answer.
    std::optional<AppMessage> replyAheadOfPatientList(const std::function<bool(const AppMessage&)>& isReply,
                                                      std::chrono::milliseconds timeout, bool* listFirst);

    // ---- commands; nothing (or false) when no answer came within `timeout` ----
    std::optional<std::vector<ListEntry>> listPatients(std::chrono::milliseconds timeout);
    // The stored profiles. Nothing when no list came: `unanswered` is then true when the core
    // service answered a question asked behind the request and so will not answer this one.
    std::optional<std::vector<ListEntry>> listProfiles(std::chrono::milliseconds timeout, bool* unanswered = nullptr);
    // The new patient's id (NO_ID when the service refused).
    std::optional<int32_t> openFromProfile(int32_t profileId, std::chrono::milliseconds timeout);
    // The same in its two halves: the request, then its answer. A caller that must own what the
    // open made once the request left (an interrupt between the two) holds the request sent.
    bool sendOpenFromProfile(int32_t profileId);
    std::optional<int32_t> openFromProfileReply(int32_t profileId, std::chrono::milliseconds timeout);
    // 1 started, 0 not.
    std::optional<int32_t> start(int32_t patientId, std::chrono::milliseconds timeout);
    bool sendStart(int32_t patientId);
    std::optional<int32_t> startReply(int32_t patientId, std::chrono::milliseconds timeout);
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
    // The list asked without waiting for it: its reply (isScenarioListReply) is taken from the
    // messages received, in their order, by the caller.
    bool askScenarioList();
    // Close, start, stop: the engine's event {ref, done}.
    std::optional<AppMessage> scenarioClose(int32_t ref, std::chrono::milliseconds timeout);
    std::optional<AppMessage> scenarioStart(int32_t ref, std::chrono::milliseconds timeout);
    std::optional<AppMessage> scenarioStop(int32_t ref, std::chrono::milliseconds timeout);

private:
    bool sendEngine(int32_t protocol, int32_t category, int32_t code, const std::vector<uint8_t>& body);
    std::optional<AppMessage> scenarioEvent(int32_t code, int32_t ref, std::chrono::milliseconds timeout);
    bool sendFrame(int32_t kind, int32_t elementCode, const std::vector<uint8_t>& payload);
    void readLoop();
    bool readExact(uint8_t* p, size_t n, bool* idle);
    std::optional<AppMessage> eventFor(int32_t code, int32_t patientId, std::chrono::milliseconds timeout);

    int socket_ = -1;
    bool sessionRefused_ = false;
    int32_t sessionConnection_ = -1;
    int32_t sessionNode_ = NO_ID;
    std::atomic<bool> running_{false};
    std::thread reader_;
    std::mutex sendLock_;
    std::mutex queueLock_;
    std::condition_variable queueWake_;
    std::deque<AppMessage> queue_;
    // The control handles this connection holds, by patient and name. The service keeps one
    // control entry per name and connection, so a name's handle is asked for once and reused by
    // every later command on it.
    std::map<std::pair<int32_t, std::string>, int32_t> controlHandles_;

public:
    // ---- an instructor's commands on a running patient (InstructorCommands.cpp) ----
    // Variables are named: a command first takes control handles for the names this connection
    // holds none for yet (category 2 code 7, answered by 263 with the names the patient carries)
    // and keeps them for later commands. The probe name rides along so that an answer comes even
    // when none of the caller's names is known, which tells an unknown name from a service that
    // does not answer.
    VariableCommandResult controlVariables(int32_t patientId, int32_t mode, const std::vector<NamedValue>& values,
                                           bool ramp, std::chrono::milliseconds timeout);
    // The control handles of the names the patient carries (the probe name included when known);
    // nothing when the service did not answer.
    std::optional<std::vector<SubscribedVariable>> controlHandles(int32_t patientId,
                                                                  const std::vector<std::string>& names,
                                                                  std::chrono::milliseconds timeout);
    // Which of `candidates` the patient carries, asked in batches that fit one frame; the
    // control handles taken for the question are given back (code 21). Nothing on no answer.
    std::optional<std::vector<std::string>> variableNames(int32_t patientId, const std::vector<std::string>& candidates,
                                                          std::chrono::milliseconds timeout);
    // Reset (flags), speed: answered by the patient's events 277 and 279.
    std::optional<AppMessage> resetPatient(int32_t patientId, int32_t flags, std::chrono::milliseconds timeout);
    std::optional<AppMessage> speed(int32_t patientId, float speed, std::chrono::milliseconds timeout);
    // A bookmark: the reply 271 (nothing when the service refused or did not answer).
    // `answeredNone` (may be null): the service answered with the reply naming no bookmark, which
    // it gives a patient not started, stopping or stopped.
    std::optional<BookmarkEntry> bookmark(int32_t patientId, const std::string& name, std::chrono::milliseconds timeout,
                                          bool* answeredNone = nullptr);
    // The patient's bookmarks; nothing when no list came, or when the core service answered with
    // a refusal (count -1), which `refused` then says.
    std::optional<std::vector<BookmarkEntry>> listBookmarks(int32_t patientId, std::chrono::milliseconds timeout,
                                                            bool* refused = nullptr);
    // Rewind to a bookmark: the patient's event 281.
    std::optional<AppMessage> rewind(int32_t patientId, int32_t bookmarkId, std::chrono::milliseconds timeout);
    // Save: 1 saved, 0 not. Save as: the new profile reference (NO_ID when the save failed).
    std::optional<int32_t> save(int32_t patientId, std::chrono::milliseconds timeout);
    std::optional<int32_t> saveAs(int32_t patientId, const std::string& name, std::chrono::milliseconds timeout);
    // Drugs: reset one drug by name (all with an empty name), answered by event 35; load a custom
    // drug list for the patient (NO_ID: for the whole core service), answered by 4/260 with the
    // drug-set reference (nothing when refused: no reply comes then, and *refused is true once
    // the service answered the patient list asked behind the request).
    std::optional<AppMessage> resetDrug(int32_t patientId, const std::string& name, std::chrono::milliseconds timeout);
    std::optional<int32_t> loadDrugList(int32_t patientId, int32_t patientType, int32_t listId,
                                        std::chrono::milliseconds timeout, bool* refused = nullptr);
    std::optional<TrainingCaseReply> runTrainingCase(int32_t caseId, int32_t userId, std::chrono::milliseconds timeout);
    // The same in its two halves, as the open's.
    bool sendTrainingCase(int32_t caseId, int32_t userId);
    std::optional<TrainingCaseReply> trainingCaseReply(int32_t caseId, int32_t userId, std::chrono::milliseconds timeout);
    // Subscribes this connection to events: kinds 1 the application's, 3 also the scenario
    // engine's, 0 every event.
    bool subscribeEventKinds(int32_t patientId, int32_t kinds);

    // ---- the scenario protocol: execution, load and read-back ----
    // Pause (true) or resume: the engine's event 258 {ref, pause value, done}.
    std::optional<AppMessage> scenarioPause(int32_t ref, bool pause, std::chrono::milliseconds timeout);
    // Jump to a state: sent only. A running scenario reports its state every half second (event
    // 1 {ref, state id, ...}) and each transition (event 11 {ref, left, entered, ...}):
    // scenarioInState waits for either to name the state. The engine answers a jump it did not
    // carry out (the scenario no longer runs: its patient's stop ended it) at once with event 1
    // naming no state (0x7FFFFFFF): the wait ends there with nothing, and `notCarriedOut` says so.
    bool scenarioJump(int32_t ref, int32_t stateId);
    std::optional<AppMessage> scenarioInState(int32_t ref, int32_t stateId, std::chrono::milliseconds timeout,
                                              bool* notCarriedOut = nullptr);
    // Loads a scenario from its serialized form for the patient: the Load event {tag, patient,
    // loaded}.
    std::optional<AppMessage> scenarioLoad(int32_t patientId, int32_t tag, const std::vector<uint8_t>& form,
                                           std::chrono::milliseconds timeout);
    // Reads a scenario back (EDIT reply 259): its states with their names, ids and counts. A
    // scenario that is not open is answered with the patient 0x7FFFFFFF and no state.
    std::optional<ScenarioTree> scenarioRead(int32_t ref, std::chrono::milliseconds timeout);

    // The message `match` accepts in answer to a request on the patient just sent, waiting no
    // longer than the service takes to handle the request (a control question on the patient
    // follows it on the connection; an event may trail that answer by a second): nothing when
    // the service handled the request without answering it (*refused true: it refused it) or
    // did not answer at all.
    std::optional<AppMessage> answerOrRefusal(int32_t patientId, const std::function<bool(const AppMessage&)>& match,
                                              std::chrono::milliseconds timeout, bool* refused);

    // ---- a client that asks again ----
    // Sends the session request once more on this open connection and waits for the accept: the
    // connection the service names in it, or nothing when no accept came within `timeout`.
    std::optional<int32_t> repeatSessionRequest(std::chrono::milliseconds timeout);
};

}  // namespace instructor
