// A mannequin module as the simulation engine's RHM server sees it: one TCP connection to the
// RHM port (port base + 80) speaking stand-alone simulation-protocol messages of class 2, each
// behind the 32-byte communication-path header. The client writes its frames itself (plain
// sockets, big-endian words), so it checks the engine's wire form independently of the engine's
// own encoders.
//
// The engine sends: a heartbeat (SIM_VALUES holding only {0, 1, ready}) every second, replies
// to SIM_SUBSCRIBE / SIM_PUBLISH / SIM_VERSION, and SIM_VALUES with the changes of the
// subscriptions on their due ticks, led by the reset entry. Every message carries the controller
// id (the core service's id) first; requests must carry the same one. learnControllerId takes it
// from the first heartbeat.
//
// Also here: the script of sensor values ("at <ms> set <NAME> <value>" lines) the command-line
// program plays, and raw sends for tests that need malformed frames.
//
// Not thread-safe: one thread per client.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace mannequin {

constexpr uint16_t SIM_SUBSCRIBE = 1, SIM_PUBLISH = 2, SIM_VALUES = 3, SIM_UNSUBSCRIBE = 4, SIM_UNPUBLISH = 5,
                   SIM_VERSION = 6, SIM_SUBSCRIBE_REPLY = 257, SIM_PUBLISH_REPLY = 258, SIM_VERSION_REPLY = 262;
constexpr uint32_t PERIOD_ONCE = 0x7FFFFFFF;
constexpr int32_t PATH_HEADER_BYTES = 32;
constexpr int32_t SIM_HEADER_BYTES = 12;
constexpr int32_t MAX_FRAME_BYTES = 10240;

struct ValueEntry {
    uint32_t id;
    int32_t scale;  // 0: word is a float's bits; else a signed integer scale x value
    uint32_t word;
    float value() const;
};

struct SubscribeRequest {
    std::string name;
    uint32_t period = 0;  // 0: on change (at the fallback period); PERIOD_ONCE: only the reply
    uint32_t fallbackPeriod = 0;
    int32_t scale = 0;
};
struct SubscribeGrant {
    uint32_t id, period, fallbackPeriod;
    int32_t scale;
    uint32_t word;
    std::string name;
    float value() const;
};
struct PublishRequest {
    std::string name;
    uint32_t period = 0;
    int32_t scale = 0;
};
struct PublishGrant {
    uint32_t id, period;
    int32_t scale;
    uint32_t word;
    std::string name;
    float value() const;
};

// One message from the engine: the simulation-protocol class and code and the payload behind the
// 12-byte header (words still big-endian).
struct Received {
    uint8_t simClass = 0;
    uint16_t code = 0;
    uint32_t elementCode = 0;
    std::vector<uint8_t> payload;

    // Decoders; false when the message is not of that kind or its lengths do not add up.
    bool values(uint32_t* controllerId, std::vector<ValueEntry>* entries) const;
    bool subscribeReply(uint32_t* controllerId, std::vector<SubscribeGrant>* grants) const;
    bool publishReply(uint32_t* controllerId, std::vector<PublishGrant>* grants) const;
    bool versionReply(uint32_t* controllerId, std::string* version, uint32_t* word1, uint32_t* word2) const;
};

// A frame as the RHM port takes it: path header (element code 0) + simulation header + payload.
std::vector<uint8_t> frame(uint8_t simClass, uint16_t code, const std::vector<uint8_t>& payload,
                           uint32_t elementCode = 0);
void putWord(std::vector<uint8_t>* out, uint32_t word);
void putName(std::vector<uint8_t>* out, const std::string& name);  // 32 bytes, NUL-padded, cut at 32

std::vector<uint8_t> subscribePayload(uint32_t controllerId, const std::vector<SubscribeRequest>& requests);
std::vector<uint8_t> publishPayload(uint32_t controllerId, const std::vector<PublishRequest>& requests);
std::vector<uint8_t> valuesPayload(uint32_t controllerId, const std::vector<ValueEntry>& entries);
std::vector<uint8_t> idListPayload(uint32_t controllerId, const std::vector<uint32_t>& ids);
std::vector<uint8_t> versionPayload(uint32_t controllerId);
// A float value as a values entry (scale 0), or scaled (scale > 0, truncated toward zero).
ValueEntry valueEntry(uint32_t id, float value, int32_t scale = 0);

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // IPv4 dotted address and port; false when the connection fails within the time-out.
    bool connect(const std::string& address, uint16_t port, int timeoutMs = 5000);
    // Why the last connect failed (an errno value: ECONNREFUSED nobody listens, ETIMEDOUT no
    // answer, ECONNRESET the engine took the connection and reset it before the connect had been
    // seen through); 0 after a connect that succeeded.
    int connectError() const { return connectError_; }
    void close();
    bool connected() const { return fd_ >= 0; }

    bool sendRaw(const std::vector<uint8_t>& bytes);
    bool send(uint8_t simClass, uint16_t code, const std::vector<uint8_t>& payload, uint32_t elementCode = 0);
    bool sendVersion(uint32_t controllerId) { return send(2, SIM_VERSION, versionPayload(controllerId)); }
    bool sendSubscribe(uint32_t controllerId, const std::vector<SubscribeRequest>& r) {
        return send(2, SIM_SUBSCRIBE, subscribePayload(controllerId, r));
    }
    bool sendPublish(uint32_t controllerId, const std::vector<PublishRequest>& r) {
        return send(2, SIM_PUBLISH, publishPayload(controllerId, r));
    }
    bool sendValues(uint32_t controllerId, const std::vector<ValueEntry>& e) {
        return send(2, SIM_VALUES, valuesPayload(controllerId, e));
    }
    bool sendUnsubscribe(uint32_t controllerId, const std::vector<uint32_t>& ids) {
        return send(2, SIM_UNSUBSCRIBE, idListPayload(controllerId, ids));
    }
    bool sendUnpublish(uint32_t controllerId, const std::vector<uint32_t>& ids) {
        return send(2, SIM_UNPUBLISH, idListPayload(controllerId, ids));
    }

    // 1 a message, 0 nothing within the time-out, -1 the connection ended (or sent a frame this
    // client cannot read; the connection is then closed).
    int receive(Received* out, int timeoutMs);
    // Waits for a message of that class and code, keeping the others in `skipped` when given.
    // 1 / 0 / -1 as receive.
    int receiveCode(uint8_t simClass, uint16_t code, Received* out, int timeoutMs,
                    std::vector<Received>* skipped = nullptr);
    // Reads heartbeats until one arrives; its controller id. False on time-out or end.
    bool learnControllerId(uint32_t* controllerId, int timeoutMs);
    // True when the engine closed the connection within the time-out (messages read meanwhile
    // are discarded).
    bool waitClosed(int timeoutMs);

private:
    bool readExact(uint8_t* out, size_t n, int timeoutMs);
    int fd_ = -1;
    int connectError_ = 0;
};

// ---- scripts of sensor values -----------------------------------------------------------------
struct ScriptStep {
    int64_t atMs;
    std::string name;
    float value;
};
// Lines "at <ms> set <NAME> <value>"; blank lines and lines starting with '#' are skipped. Steps
// are returned in time order (stable). False with a message naming the line on the first bad one
// (negative or non-numeric time, a name longer than 31 characters, a value that is not a finite
// number).
bool parseScript(std::istream& in, std::vector<ScriptStep>* steps, std::string* error);

}  // namespace mannequin
