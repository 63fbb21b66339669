/*
 * Encodes and decodes the big-endian messages exchanged with the engine, carries them over one TCP
 * socket, and parses the timed value scripts. On the way out a payload builder fills a byte
 * vector, frame puts both headers in front and sendRaw writes it. On the way in receive checks the
 * headers and strips them into a Received, whose decoders check the payload's lengths before
 * reading entries. The Client methods share fd_, which is -1 whenever there is no connection, so
 * connect has to succeed before sends and receives can work.
 */
#include "MannequinClient.h"

#include "ORVAByteOrder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

namespace mannequin {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever"; a deadline that has
// passed must become a plain check instead.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Copied with memcpy because reading the integer through a float pointer would break the aliasing
// rules.
float floatOf(uint32_t word) {
    float f;
    std::memcpy(&f, &word, 4);
    return f;
}

// The word is made signed before the division, so negative values survive: word 0xFFFFFE0C is
// -500, and with scale 1000 gives -0.5. Scale 0 is taken out first, which also avoids dividing by
// zero.
float valueOf(int32_t scale, uint32_t word) {
    if (scale == 0) return floatOf(word);
    return static_cast<float>(static_cast<int32_t>(word)) / static_cast<float>(scale);
}

// Does no bounds check; callers must have established that four bytes exist at `at`.
uint32_t word(const std::vector<uint8_t>& p, size_t at) { return orva_bytes::loadBE32(p.data() + at); }

// strnlen stops at 32 because a name filling the whole field has no terminating NUL. The caller's
// length check must already cover the field.
std::string nameAt(const std::vector<uint8_t>& p, size_t at) {
    const char* s = reinterpret_cast<const char*>(p.data() + at);
    return std::string(s, strnlen(s, 32));
}

// Head of `headBytes` whose last word is the count n, entries of `entry` bytes: true when the
// payload is exactly that long (64-bit arithmetic).
bool counted(const std::vector<uint8_t>& p, size_t headBytes, size_t entry, uint32_t* n) {
    // Must come first: the count sits in the last word of the head, which a shorter payload does
    // not have.
    if (p.size() < headBytes) return false;
    *n = word(p, headBytes - 4);
    // Trailing bytes are refused as well as missing ones. A values payload with n = 2 must be 12 +
    // 2 * 12 = 36 bytes. Once this holds, the decoders' loops can read each entry without further
    // checks.
    return static_cast<uint64_t>(headBytes) + static_cast<uint64_t>(*n) * entry == p.size();
}

}  // namespace

float ValueEntry::value() const { return valueOf(scale, word); }
float SubscribeGrant::value() const { return valueOf(scale, word); }
float PublishGrant::value() const { return valueOf(scale, word); }

// As in the other decoders, the outputs are written only after the class, code and length checks
// pass, and a null output pointer means the caller does not want that part. The entry list is
// replaced, not appended to.
bool Received::values(uint32_t* controllerId, std::vector<ValueEntry>* entries) const {
    uint32_t n = 0;
    if (simClass != 2 || code != SIM_VALUES || !counted(payload, 12, 12, &n)) return false;
    if (controllerId != nullptr) *controllerId = word(payload, 0);
    if (entries != nullptr) {
        entries->clear();
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = 12 + 12 * static_cast<size_t>(i);
            entries->push_back({word(payload, at), static_cast<int32_t>(word(payload, at + 4)), word(payload, at + 8)});
        }
    }
    return true;
}

bool Received::subscribeReply(uint32_t* controllerId, std::vector<SubscribeGrant>* grants) const {
    uint32_t n = 0;
    // The head is the controller id and the count (8 bytes); an entry is five words and a 32-byte
    // name, 20 + 32 = 52 bytes.
    if (simClass != 2 || code != SIM_SUBSCRIBE_REPLY || !counted(payload, 8, 52, &n)) return false;
    if (controllerId != nullptr) *controllerId = word(payload, 0);
    if (grants != nullptr) {
        grants->clear();
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = 8 + 52 * static_cast<size_t>(i);
            grants->push_back({word(payload, at), word(payload, at + 4), word(payload, at + 8),
                               static_cast<int32_t>(word(payload, at + 12)), word(payload, at + 16),
                               nameAt(payload, at + 20)});
        }
    }
    return true;
}

bool Received::publishReply(uint32_t* controllerId, std::vector<PublishGrant>* grants) const {
    uint32_t n = 0;
    // An entry is 48 bytes, one word shorter than a subscription's, because a publication has no
    // fallback period. The scale is therefore at offset 8 and the name at 16.
    if (simClass != 2 || code != SIM_PUBLISH_REPLY || !counted(payload, 8, 48, &n)) return false;
    if (controllerId != nullptr) *controllerId = word(payload, 0);
    if (grants != nullptr) {
        grants->clear();
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = 8 + 48 * static_cast<size_t>(i);
            grants->push_back({word(payload, at), word(payload, at + 4), static_cast<int32_t>(word(payload, at + 8)),
                               word(payload, at + 12), nameAt(payload, at + 16)});
        }
    }
    return true;
}

bool Received::versionReply(uint32_t* controllerId, std::string* version, uint32_t* word1, uint32_t* word2) const {
    // The layout is fixed, so the size is compared exactly: 4 bytes of controller id, 128 of text
    // and two words make 140, which puts the words at 132 and 136.
    if (simClass != 2 || code != SIM_VERSION_REPLY || payload.size() != 140) return false;
    if (controllerId != nullptr) *controllerId = word(payload, 0);
    if (version != nullptr) {
        const char* s = reinterpret_cast<const char*>(payload.data() + 4);
        *version = std::string(s, strnlen(s, 128));
    }
    if (word1 != nullptr) *word1 = word(payload, 132);
    if (word2 != nullptr) *word2 = word(payload, 136);
    return true;
}

// ---- building ---------------------------------------------------------------------------------

void putWord(std::vector<uint8_t>* out, uint32_t w) {
    uint8_t b[4];
    orva_bytes::storeBE32(b, w);
    out->insert(out->end(), b, b + 4);
}

// The buffer starts zeroed, so a short name is NUL-padded. A name of 32 or more characters fills
// it with no terminator.
void putName(std::vector<uint8_t>* out, const std::string& name) {
    uint8_t b[32] = {};
    std::memcpy(b, name.data(), std::min<size_t>(name.size(), 32));
    out->insert(out->end(), b, b + 32);
}

// The two lengths nest: the simulation length counts its own 12-byte header and the payload, and
// the first word adds the 32-byte path header. An 8-byte payload gives 20 and 52. No upper limit
// is applied here; MAX_FRAME_BYTES is tested only in receive.
std::vector<uint8_t> frame(uint8_t simClass, uint16_t code, const std::vector<uint8_t>& payload, uint32_t elementCode) {
    std::vector<uint8_t> f;
    const auto simLength = static_cast<uint32_t>(SIM_HEADER_BYTES + payload.size());
    putWord(&f, simLength + PATH_HEADER_BYTES);
    putWord(&f, PATH_HEADER_BYTES);
    putWord(&f, 0);
    putWord(&f, elementCode);
    for (int i = 0; i < 4; ++i) putWord(&f, 0xFFFFFFFFu);
    f.push_back(4);
    f.push_back(simClass);
    f.push_back(0x7F);
    f.push_back(0xFF);
    putWord(&f, simLength);
    f.push_back(0);
    f.push_back(127);
    f.push_back(static_cast<uint8_t>(code >> 8));
    f.push_back(static_cast<uint8_t>(code));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Entries are 44 bytes, three words and the name, so two requests make 8 + 2 * 44 = 96 bytes. The
// order of the words is the wire format and must not change.
std::vector<uint8_t> subscribePayload(uint32_t controllerId, const std::vector<SubscribeRequest>& requests) {
    std::vector<uint8_t> p;
    putWord(&p, controllerId);
    putWord(&p, static_cast<uint32_t>(requests.size()));
    for (const auto& r : requests) {
        putWord(&p, r.period);
        putWord(&p, r.fallbackPeriod);
        putWord(&p, static_cast<uint32_t>(r.scale));
        putName(&p, r.name);
    }
    return p;
}

std::vector<uint8_t> publishPayload(uint32_t controllerId, const std::vector<PublishRequest>& requests) {
    std::vector<uint8_t> p;
    putWord(&p, controllerId);
    putWord(&p, static_cast<uint32_t>(requests.size()));
    for (const auto& r : requests) {
        putWord(&p, r.period);
        putWord(&p, static_cast<uint32_t>(r.scale));
        putName(&p, r.name);
    }
    return p;
}

std::vector<uint8_t> valuesPayload(uint32_t controllerId, const std::vector<ValueEntry>& entries) {
    std::vector<uint8_t> p;
    putWord(&p, controllerId);
    // This extra word moves the count to offset 8 and makes the head 12 bytes, the layout that
    // Received::values reads back.
    putWord(&p, 0);
    putWord(&p, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        putWord(&p, e.id);
        putWord(&p, static_cast<uint32_t>(e.scale));
        putWord(&p, e.word);
    }
    return p;
}

// Serves both unsubscribe and unpublish, which differ only in the message code.
std::vector<uint8_t> idListPayload(uint32_t controllerId, const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> p;
    putWord(&p, controllerId);
    putWord(&p, static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids) putWord(&p, id);
    return p;
}

std::vector<uint8_t> versionPayload(uint32_t controllerId) {
    std::vector<uint8_t> p;
    putWord(&p, controllerId);
    putWord(&p, 0);
    return p;
}

ValueEntry valueEntry(uint32_t id, float value, int32_t scale) {
    ValueEntry e{id, scale, 0};
    if (scale == 0) {
        std::memcpy(&e.word, &value, 4);
    } else {
        // Computed in double because a float cannot hold every 32-bit integer exactly. Scale 1000
        // turns 1.5 into 1500, and -1.5 after scaling becomes -1. The clamp comes before the cast,
        // since converting an out-of-range value to int32_t is undefined: 3000000 at scale 1000 is
        // sent as 2147483647.
        const double product = static_cast<double>(scale) * value;
        const double clamped = std::max(-2147483648.0, std::min(2147483647.0, std::trunc(product)));
        e.word = static_cast<uint32_t>(static_cast<int32_t>(clamped));
    }
    return e;
}

// ---- the connection -----------------------------------------------------------------------------

Client::~Client() { close(); }

bool Client::connect(const std::string& address, uint16_t port, int timeoutMs) {
    // Drops an earlier connection, so a Client can be reused and its descriptor is not leaked.
    close();
    // Stands as the reason if the address does not parse; host names are not resolved.
    connectError_ = EINVAL;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        connectError_ = errno;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking only while connecting, so that poll can enforce the time-out in place of the
    // system's own, much longer one.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    connectError_ = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        // Assumed until poll reports the socket ready; rc is still -1, so a poll that runs out
        // falls through to the failure path.
        connectError_ = ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeoutMs) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            // A socket also becomes ready when the connect was refused, so readiness alone proves
            // nothing; SO_ERROR tells success (0) from failure.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            rc = error == 0 ? 0 : -1;
            connectError_ = error;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    // Back to blocking mode, which sendRaw relies on: it has no handling for a full send buffer.
    fcntl(fd, F_SETFL, flags);
    const int one = 1;
    // Turns off Nagle's algorithm, so small frames go out at once instead of waiting for earlier
    // data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set only here, so connected() is never true for a half-made connection.
    fd_ = fd;
    return true;
}

void Client::close() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    // Makes a second close harmless, which matters because receive calls it after readExact may
    // already have done so.
    fd_ = -1;
}

bool Client::sendRaw(const std::vector<uint8_t>& bytes) {
    if (fd_ < 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; otherwise SIGPIPE would end the process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool Client::send(uint8_t simClass, uint16_t code, const std::vector<uint8_t>& payload, uint32_t elementCode) {
    return sendRaw(frame(simClass, code, payload, elementCode));
}

// The deadline covers all n bytes, not each recv. A time-out returns false with the socket open,
// while an end or error closes it; bytes already read are gone from the stream either way.
bool Client::readExact(uint8_t* out, size_t n, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            close();
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

int Client::receive(Received* out, int timeoutMs) {
    if (fd_ < 0 || out == nullptr) return -1;
    uint8_t header[PATH_HEADER_BYTES];
    // Wait for the first byte within the time-out; the rest of a frame follows at once.
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return 0;
    // A frame that stops part-way leaves the stream at an unknown position, so the connection is
    // given up rather than resumed. The 5000 ms is separate from the caller's time-out, so a call
    // can last longer than timeoutMs.
    if (ready < 0 || !readExact(header, sizeof header, 5000)) {
        close();
        return -1;
    }
    const uint32_t total = orva_bytes::loadBE32(header);
    const uint32_t headerLength = orva_bytes::loadBE32(header + 4);
    // Limits the length before it is used for an allocation, and guarantees at least 12 bytes of
    // message, so the fixed offsets read below exist.
    if (headerLength != PATH_HEADER_BYTES || total < PATH_HEADER_BYTES + SIM_HEADER_BYTES || total > MAX_FRAME_BYTES) {
        close();
        return -1;
    }
    std::vector<uint8_t> message(total - PATH_HEADER_BYTES);
    if (!readExact(message.data(), message.size(), 5000)) {
        close();
        return -1;
    }
    // The inner length must agree with the outer one: a total of 52 leaves 20 bytes, and the
    // simulation header must say 20 too.
    if (message[0] != 4 || orva_bytes::loadBE32(message.data() + 4) != message.size()) {
        close();
        return -1;
    }
    out->elementCode = orva_bytes::loadBE32(header + 12);
    out->simClass = message[1];
    out->code = orva_bytes::loadBE16(message.data() + 10);
    out->payload.assign(message.begin() + SIM_HEADER_BYTES, message.end());
    return 1;
}

int Client::receiveCode(uint8_t simClass, uint16_t code, Received* out, int timeoutMs, std::vector<Received>* skipped) {
    // One deadline for the whole search, so unrelated messages do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Received r;
        const int got = receive(&r, remainingMs(deadline));
        if (got != 1) return got;
        if (r.simClass == simClass && r.code == code) {
            *out = std::move(r);
            return 1;
        }
        if (skipped != nullptr) skipped->push_back(std::move(r));
        // Tested after each message that does not match; without it, a steady stream of other
        // messages could keep the loop going past the deadline.
        if (remainingMs(deadline) == 0) return 0;
    }
}

bool Client::learnControllerId(uint32_t* controllerId, int timeoutMs) {
    Received r;
    std::vector<ValueEntry> entries;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (receiveCode(2, SIM_VALUES, &r, remainingMs(deadline)) == 1) {
        // A values message that does not decode is passed over and the wait goes on with the time
        // left.
        if (r.values(controllerId, &entries)) return true;
    }
    return false;
}

bool Client::waitClosed(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0) {
        Received r;
        const int got = receive(&r, remainingMs(deadline));
        // receive also returns -1 after closing on an unreadable frame, so that counts as closed
        // here too.
        if (got == -1) return true;
        if (got == 0 && remainingMs(deadline) == 0) return false;
    }
    return true;
}

// ---- scripts ------------------------------------------------------------------------------------

bool parseScript(std::istream& in, std::vector<ScriptStep>* steps, std::string* error) {
    steps->clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto first = line.find_first_not_of(" \t\r");
        // Skipped lines still advance the line number, so error messages match the file.
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream words(line);
        std::string at, set, name, atText, valueText, rest;
        words >> at >> atText >> set >> name >> valueText;
        const auto fail = [&](const char* why) {
            if (error != nullptr) *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        // The last test tries to read a sixth word, so trailing text makes the line an error.
        if (at != "at" || set != "set" || name.empty() || valueText.empty() || (words >> rest))
            return fail("expected \"at <ms> set <NAME> <value>\"");
        char* end = nullptr;
        // strtoll reports overflow only through errno, which it never clears itself.
        errno = 0;
        const long long ms = std::strtoll(atText.c_str(), &end, 10);
        if (end == atText.c_str() || *end != '\0' || errno != 0 || ms < 0) return fail("the time is not a number of ms");
        // 31 characters leave room for a terminating NUL in the 32-byte name field, so putName
        // never cuts a script's name.
        if (name.size() > 31) return fail("the name is longer than 31 characters");
        const float value = std::strtof(valueText.c_str(), &end);
        // strtof accepts "inf" and "nan" and returns infinity on overflow; isfinite refuses all of
        // these.
        if (end == valueText.c_str() || *end != '\0' || !std::isfinite(value)) return fail("the value is not a number");
        steps->push_back({ms, name, value});
    }
    // Stable, so steps with the same time keep their order in the file, and a later line for the
    // same item is still sent last.
    std::stable_sort(steps->begin(), steps->end(), [](const ScriptStep& a, const ScriptStep& b) { return a.atMs < b.atMs; });
    return true;
}

}  // namespace mannequin
