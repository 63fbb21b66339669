// A recording patient gateway, command builders and reply readers for the engine tests.
#pragma once

#include "ScenarioEngine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace scetest {

// One change or drug action as the gateway received it.
struct GatewayCall {
    std::string call;  // "UPDATE", "OVERRIDE", ... or "DRUG"
    std::string name;  // the variable the publication id belongs to
    float value;
    int32_t durationMs;
    int32_t flag;
    int32_t handle;
    int32_t administration;
    bool operator==(const GatewayCall& o) const {
        return call == o.call && name == o.name && value == o.value && durationMs == o.durationMs && flag == o.flag;
    }
};

inline const char* callName(ScenarioGatewayCall c) {
    switch (c) {
    case SCE_CALL_UPDATE: return "UPDATE";
    case SCE_CALL_DELTA_UPDATE: return "DELTA_UPDATE";
    case SCE_CALL_OVERRIDE: return "OVERRIDE";
    case SCE_CALL_OVERRIDE_RESET: return "OVERRIDE_RESET";
    case SCE_CALL_PURE_ONSET: return "PURE_ONSET";
    case SCE_CALL_DELTA_ONSET: return "DELTA_ONSET";
    case SCE_CALL_ONSET_OVERRIDE: return "ONSET_OVERRIDE";
    }
    return "?";
}

// Publication ids 1000 + n, subscription ids n (the index of the value in the session's data).
struct RecordingGateway {
    std::mutex lock;
    std::vector<GatewayCall> calls;
    std::vector<std::string> subscriptions;  // "NAME@patient"
    std::vector<std::string> publications;
    std::map<int32_t, std::string> published;  // publication id -> name
    std::map<std::string, int32_t> subscribed;  // name -> value index
    std::vector<float> values;  // the session's values, by subscription id
    int32_t valueCount = -2;    // what readValue reports; -2: values.size()
    std::set<std::string> refuse;
    // Set as `stopping` when a refused variable is asked for: the patient's stop began while the
    // scenario's variables were being bound (empty: the refusal alone).
    std::string stopWhenRefused;
    std::atomic<bool> ended{false};  // every patient ended; read by the execution threads
    std::atomic<int32_t> endedPatient{-1};  // the one patient that ended (-1: none)
    // The data sessions' callback, as openListened was handed it.
    void (*listenerCall)(void*, int32_t, int32_t, float, float) = nullptr;
    void* listener = nullptr;
    bool sessionFails = false;
    int32_t sessionHandle = 5;
    int sessions = 0;
    int closedSessions = 0;
    int dataRecord = 0;  // the address handed out as the first patient's data record
    // Each further patient's data record holds its reference (node addresses of a map stay put);
    // the first patient's session has `sessionHandle`, the next new patient's the next number.
    std::map<int32_t, int32_t> otherRecords;
    int32_t firstPatient = -1;

    ScenarioPatientGateway gateway() {
        return ScenarioPatientGateway{this,   openSession, closeSession, subscribe,    publish,     change,
                                      drug,   readValue,   patientEnded, openListened, sessionRefusal,
                                      stopRefusal};
    }
    // What the gateway says of a patient whose stop has begun or ended (empty: none seen).
    std::string stopping;
    static std::string stopRefusal(void* c, int32_t) { return self(c)->stopping; }
    // What the gateway says before any session is asked for (empty: nothing).
    std::string unreachable;
    static std::string sessionRefusal(void* c, int32_t) { return self(c)->unreachable; }
    static RecordingGateway* self(void* c) { return static_cast<RecordingGateway*>(c); }
    static int openSession(void* c, int32_t patient, int32_t* handle, void** record) {
        RecordingGateway* g = self(c);
        if (g->sessionFails) return -1;
        ++g->sessions;
        if (g->firstPatient == -1) g->firstPatient = patient;
        if (patient == g->firstPatient) {
            g->dataRecord = patient;
            *handle = g->sessionHandle;
            *record = &g->dataRecord;
            return 0;
        }
        auto at = g->otherRecords.emplace(patient, patient).first;
        *handle = g->sessionHandle + static_cast<int32_t>(g->otherRecords.size());
        *record = &at->second;
        return 0;
    }
    static int openListened(void* c, int32_t patient, int32_t* handle, void** record,
                            void (*changed)(void*, int32_t, int32_t, float, float), void* listener) {
        self(c)->listenerCall = changed;
        self(c)->listener = listener;
        return openSession(c, patient, handle, record);
    }
    // What the core service does when a value of the patient changes.
    void notifyChange(int32_t patient) {
        if (listenerCall != nullptr) listenerCall(listener, patient, 0, 0.0f, 1.0f);
    }
    int refused() {
        if (!stopWhenRefused.empty()) stopping = stopWhenRefused;
        return -1;
    }
    static int closeSession(void* c, int32_t, int32_t) {
        ++self(c)->closedSessions;
        return 0;
    }
    static int subscribe(void* c, int32_t, int32_t patient, const char* name, int32_t, int32_t* id, char* out) {
        RecordingGateway* g = self(c);
        const std::string n(name, strnlen(name, 32));
        if (g->refuse.count(n) != 0) return g->refused();
        g->subscriptions.push_back(n + "@" + std::to_string(patient));
        if (g->subscribed.count(n) == 0) {
            const int32_t index = static_cast<int32_t>(g->subscribed.size());
            g->subscribed[n] = index;
        }
        *id = g->subscribed[n];
        std::memset(out, 0, 32);
        std::memcpy(out, n.data(), n.size());
        return 1;
    }
    static int publish(void* c, int32_t, int32_t patient, const char* name, int32_t* id, char* out) {
        RecordingGateway* g = self(c);
        const std::string n(name, strnlen(name, 32));
        if (g->refuse.count(n) != 0) return g->refused();
        g->publications.push_back(n + "@" + std::to_string(patient));
        *id = 1000 + static_cast<int32_t>(g->published.size());
        g->published[*id] = n;
        std::memset(out, 0, 32);
        std::memcpy(out, n.data(), n.size());
        return 1;
    }
    static int change(void* c, ScenarioGatewayCall call, int32_t handle, int32_t, const ScenarioValueEntry* e,
                      int32_t flag) {
        RecordingGateway* g = self(c);
        std::lock_guard<std::mutex> guard(g->lock);
        g->calls.push_back(
            GatewayCall{callName(call), g->published[e->publicationId], e->value, e->durationMs, flag, handle, 0});
        return 0;
    }
    static int drug(void* c, int32_t handle, int32_t, const ScenarioDrugRecord* d, int32_t flag) {
        RecordingGateway* g = self(c);
        std::lock_guard<std::mutex> guard(g->lock);
        g->calls.push_back(GatewayCall{"DRUG", d->name, d->amount, 0, flag, handle, d->administration});
        return 0;
    }
    static int readValue(void* c, void*, int32_t id, float* value) {
        RecordingGateway* g = self(c);
        std::lock_guard<std::mutex> guard(g->lock);
        const int32_t count = g->valueCount == -2 ? static_cast<int32_t>(g->values.size()) : g->valueCount;
        if (id >= 0 && id < static_cast<int32_t>(g->values.size())) *value = g->values[static_cast<size_t>(id)];
        return count;
    }
    static int patientEnded(void* c, void* record) {
        const RecordingGateway* g = self(c);
        const int32_t ended = g->endedPatient.load();
        return g->ended || (ended != -1 && record != nullptr && *static_cast<const int32_t*>(record) == ended) ? 1 : 0;
    }
    // Sets the value a subscribed variable reads.
    void setValue(const std::string& name, float v) {
        std::lock_guard<std::mutex> guard(lock);
        const int32_t index = subscribed.at(name);
        if (values.size() <= static_cast<size_t>(index)) values.resize(static_cast<size_t>(index) + 1, 0.0f);
        values[static_cast<size_t>(index)] = v;
    }
};

// The clock of the execution threads in tests: time moves only when they sleep or wait, so the
// half-second pauses and one-second waits of a scenario cost (almost) no real time. With
// `realDivisor` above 0 each sleep also yields for a moment (the time asked / realDivisor, at
// most 2 ms) so that threads driven by it do not spin; a wait for new patient data really waits
// 2 ms for a signal before the time jumps to its deadline.
struct FakeClock {
    std::atomic<int64_t> now{1000000};
    std::atomic<int64_t> slept{0};  // microseconds asked for in sleeps
    int32_t realDivisor = 0;
    ScenarioExecutionTiming timing() { return ScenarioExecutionTiming{this, nowUs, sleepUs, waitWake}; }
    static FakeClock* self(void* c) { return static_cast<FakeClock*>(c); }
    static int64_t nowUs(void* c) { return self(c)->now.load(); }
    static void sleepUs(void* c, int32_t us) {
        FakeClock* f = self(c);
        if (us <= 0) return;
        f->now += us;
        f->slept += us;
        if (f->realDivisor > 0) {
            const int32_t real = us / f->realDivisor;
            std::this_thread::sleep_for(std::chrono::microseconds(real < 2000 ? (real < 50 ? 50 : real) : 2000));
        }
    }
    static int waitWake(void* c, Scenario* s, int64_t deadline) {
        FakeClock* f = self(c);
        if (f->realDivisor > 0 && waitORVAEventUs(&s->wakeEvent, 2000) == 0) return 0;
        int64_t seen = f->now.load();
        while (seen < deadline && !f->now.compare_exchange_weak(seen, deadline)) {
        }
        return ORVA_WAIT_TIMEOUT;
    }
};

// An inter-service command of the scenario protocol with big-endian payload words.
class Command {
public:
    Command(uint8_t messageClass, uint16_t code, uint8_t carried = SCE_PROTOCOL_ID) {
        bytes_.assign(40, 0);
        bytes_[0] = 8;
        bytes_[1] = carried;
        bytes_[2] = 0x7F;
        bytes_[3] = 0xFF;
        const int32_t address[6] = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23};
        for (int i = 0; i < 6; ++i) put(8 + 4 * i, static_cast<uint32_t>(address[i]));
        bytes_[33] = messageClass;
        bytes_[34] = 0x7F;
        bytes_[35] = 0xFF;
        bytes_[37] = 127;
        bytes_[38] = static_cast<uint8_t>(code >> 8);
        bytes_[39] = static_cast<uint8_t>(code);
    }
    // The first three address words (who sent it), in place of the default 0x11, 0x12, 0x13.
    Command& from(uint32_t a0, uint32_t a1, uint32_t a2) {
        put(8, a0);
        put(12, a1);
        put(16, a2);
        return *this;
    }
    Command& word(uint32_t w) {
        bytes_.resize(bytes_.size() + 4);
        put(bytes_.size() - 4, w);
        return *this;
    }
    Command& byte(uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    Command& raw(const std::vector<uint8_t>& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    // Fills the length word (the total, unless `lengthWord` says otherwise).
    std::vector<uint8_t> build(int64_t lengthWord = -1) {
        std::vector<uint8_t> out = bytes_;
        const uint32_t n = static_cast<uint32_t>(lengthWord < 0 ? static_cast<int64_t>(out.size()) : lengthWord);
        for (int i = 0; i < 4; ++i) out[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        return out;
    }

private:
    void put(size_t at, uint32_t w) {
        for (int i = 0; i < 4; ++i) bytes_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(w >> (24 - 8 * i));
    }
    std::vector<uint8_t> bytes_;
};

// A reply or event taken from the engine's send queue.
struct Reply {
    std::vector<uint8_t> bytes;
    int32_t word(size_t at) const {
        return static_cast<int32_t>(static_cast<uint32_t>(bytes.at(at)) << 24 | static_cast<uint32_t>(bytes.at(at + 1)) << 16 |
                                    static_cast<uint32_t>(bytes.at(at + 2)) << 8 | static_cast<uint32_t>(bytes.at(at + 3)));
    }
    int32_t payload(size_t i) const { return word(40 + 4 * i); }
    int messageClass() const { return bytes.at(33); }
    int code() const { return bytes.at(38) << 8 | bytes.at(39); }
    size_t size() const { return bytes.size(); }
};

inline int32_t queuedReplies(ScenarioEngine* e) {
    std::lock_guard<std::mutex> guard(e->channel.event1.lock);
    return e->channel.queue1.count;
}

// Takes every queued reply (never blocks).
inline std::vector<Reply> takeReplies(ScenarioEngine* e) {
    std::vector<Reply> out;
    while (queuedReplies(e) > 0) {
        std::vector<uint8_t> buffer(20000);
        ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
        const int n = readORVAPhyChannel(&e->channel, 1, &m);
        if (n <= 0) break;
        buffer.resize(static_cast<size_t>(n));
        out.push_back(Reply{buffer});
    }
    return out;
}

// Hands a message to the engine as the messaging thread would and handles it at once.
inline int handleNow(ScenarioEngine* e, const std::vector<uint8_t>& message) {
    if (decodeScenarioMessage(e, message.data(), static_cast<int32_t>(message.size())) != 0) return -1;
    handleScenarioMessage(e);
    return 0;
}

// Waits (generously) until the predicate holds.
template <typename F>
bool eventually(F f, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace scetest
