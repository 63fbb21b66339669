/*
 * Exchanges binary messages with a simulation service over one TCP connection and wraps them in
 * blocking calls for patients, simulators, drugs, logs and scenarios. A command encodes its body,
 * sends it as a frame and then waits in waitFor() for a message that fits. connect() starts a
 * reader thread whose readLoop() cuts the stream into frames, parses them and fills queue_;
 * messages stay there until a wait takes them or close() clears them. queueLock_ guards the queue,
 * and sendLock_ keeps frames whole, since the reader sends keep-alives on the same socket. Without
 * a successful connect(), commands fail at the send.
 */
#include "InstructorClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace instructor {

namespace {

constexpr int32_t kFrameData = 0;
constexpr int32_t kFrameControl = 3;
constexpr int32_t kControlSessionRequest = 2;
constexpr int32_t kControlKeepAlive = 3;
// Control messages travel in 32-bit units (element code 2): the crossbar reads their words in
// its own order.
constexpr int32_t kControlElementCode = 2;
constexpr int32_t kOwnConnection = 1;  // our name for the connection; the service uses its own
// Size of the header that encodeEngineRequest() writes and parseAppMessage() strips: protocol,
// category, total length and code, with fixed filler bytes between.
constexpr int32_t kAppHeader = 12;
// The reader checks this between frames and wakes from an idle poll after 250 ms, so on a quiet
// connection the real spacing is five seconds plus up to about a quarter second.
constexpr auto kKeepAlivePeriod = std::chrono::seconds(5);

// Shifts instead of copying memory, so the bytes come out big-endian on a host of either order:
// 258 becomes 00 00 01 02.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// The caller has to make sure four bytes can be read. The casts come before the shifts because a
// promoted int would push a high first byte into the sign bit.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// Counterpart of get32() for messages with element code 4: 02 01 00 00 reads as 258.
uint32_t get32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Puts a 32-byte header before the payload: total length, header length, kind, element code and
// four more words, of which the third names our connection and the others are -1. Header words are
// big-endian whatever the element code says about the payload.
std::vector<uint8_t> frame(int32_t kind, int32_t elementCode, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    // The total counts the header too, so a 16-byte payload gives 48; readLoop() relies on the
    // same meaning when it works out how much is left to read.
    put32(f, static_cast<uint32_t>(32 + payload.size()));
    put32(f, 32);
    put32(f, static_cast<uint32_t>(kind));
    put32(f, static_cast<uint32_t>(elementCode));
    for (int32_t w : {-1, -1, kOwnConnection, -1}) put32(f, static_cast<uint32_t>(w));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace

// ---- message bodies ------------------------------------------------------------------------

// Codes 0 to 3 put numbers on the wire big-endian (the crossbar converts codes 1 and 2 on the
// way); code 4 sends them as the sender's memory holds them (little-endian here). Texts are
// byte blocks, but the crossbar's conversion of codes 1 and 2 turns them in 2- and 4-byte units
// along with everything else: reading undoes that.
bool AppMessage::word(size_t offset, uint32_t* out) const {
    // Tests the offset before subtracting, because body.size() - offset would wrap round for an
    // offset past the end. With a 12-byte body, offset 8 passes and 9 fails.
    if (out == nullptr || offset > body.size() || body.size() - offset < 4) return false;
    *out = elementCode == 4 ? get32le(body.data() + offset) : get32(body.data() + offset);
    return true;
}
// FF FF FF FF comes back as -1. On failure *out keeps what it had, so callers that ignore the
// result keep their own default.
bool AppMessage::integer(size_t offset, int32_t* out) const {
    uint32_t w = 0;
    if (out == nullptr || !word(offset, &w)) return false;
    *out = static_cast<int32_t>(w);
    return true;
}
bool AppMessage::real(size_t offset, float* out) const {
    uint32_t w = 0;
    if (out == nullptr || !word(offset, &w)) return false;
    // Copies the bits as they are; a conversion from the integer would change the value, and
    // reading through a cast pointer would break the aliasing rules.
    std::memcpy(out, &w, sizeof w);
    return true;
}
// Gives the bytes up to the first zero, or the full length when there is none. A range outside the
// body gives an empty string, which looks the same as an empty field, so callers that care check
// the size first.
std::string AppMessage::text(size_t offset, size_t length) const {
    if (offset > body.size() || body.size() - offset < length) return {};
    std::vector<uint8_t> t(body.begin() + static_cast<std::ptrdiff_t>(offset),
                           body.begin() + static_cast<std::ptrdiff_t>(offset + length));
    // Units counted from the start of the frame's payload: the application header (12 bytes)
    // keeps the body's alignment to them.
    const size_t unit = elementCode == 2 ? 4 : elementCode == 1 ? 2 : 0;
    // Undoes the swap just for a field that starts on a unit boundary. A name at body offset 16
    // starts at payload byte 28, which divides by 4, so it is turned; one at offset 18 would start
    // at byte 30 and be left as it came.
    if (unit != 0 && (kAppHeader + offset) % unit == 0) {
        // With units of 4, "tneve"-like data is turned four bytes at a time: "neve" becomes
        // "even". A tail shorter than one unit stays in place.
        for (size_t i = 0; i + unit <= t.size(); i += unit) std::reverse(t.begin() + i, t.begin() + i + unit);
    }
    size_t n = 0;
    while (n < t.size() && t[n] != 0) ++n;
    return std::string(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
}

// Layout: a count, then 144-byte entries of id, three words and a 128-byte name. What the three
// words mean depends on the list, so they are kept raw for the caller. On false, *out is
// unchanged.
bool decodeList(const AppMessage& m, std::vector<ListEntry>* out) {
    int32_t count = 0;
    if (out == nullptr || !m.integer(0, &count) || count < 0) return false;
    // One check for the whole list, which is why the results of the reads in the loop can be
    // ignored. Two entries need 4 + 288 = 292 bytes; extra bytes at the end are accepted. The
    // 64-bit product keeps a huge count from wrapping where size_t has 32 bits.
    if (4 + 144 * static_cast<uint64_t>(count) > m.body.size()) return false;
    out->clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = 4 + 144 * static_cast<size_t>(i);
        ListEntry e;
        m.integer(at, &e.id);
        for (int k = 0; k < 3; ++k) m.integer(at + 4 + 4 * static_cast<size_t>(k), &e.words[k]);
        e.name = m.text(at + 16, 128);
        out->push_back(e);
    }
    return true;
}

// Simulator lists have the same layout as other lists, so decodeList() does the checking and this
// gives the three raw words their meaning.
bool decodeSimulatorList(const AppMessage& m, std::vector<SimulatorEntry>* out) {
    std::vector<ListEntry> list;
    if (out == nullptr || !decodeList(m, &list)) return false;
    out->clear();
    for (const ListEntry& e : list) {
        SimulatorEntry s;
        s.ref = e.id;
        s.patientId = e.words[0];
        s.status = e.words[1];
        // The third word was read as an integer but holds the bits of a float; copying them
        // restores the number.
        std::memcpy(&s.value, &e.words[2], sizeof s.value);
        s.name = e.name;
        out->push_back(std::move(s));
    }
    return true;
}

// Turns a log message into a record. The category serves as the log class, except 96, which marks
// the log service's own answers and is turned down here. Layout: a data block whose first word is
// its own length L, then the stamp and key words, then free payload.
bool decodeLogRecord(const AppMessage& m, LogRecordView* out) {
    int32_t l = 0;
    if (out == nullptr || m.protocol != LOG_PROTOCOL || m.category == 96 || !m.integer(0, &l)) return false;
    // The data block holds at least its length and the source code; stamp and key follow it.
    if (l < 8 || static_cast<uint64_t>(l) + 28 > m.body.size()) return false;
    // Everything after the data block is placed relative to its end. With L = 8 the system time is
    // at 16, the log reference at 32 and the payload starts at 36, so the shortest body accepted
    // is 36 bytes.
    const size_t at = static_cast<size_t>(l);
    LogRecordView r;
    r.logClass = m.category;
    r.code = m.code;
    m.integer(4, &r.sourceCode);
    m.real(at + 8, &r.systemTime);
    m.real(at + 12, &r.patientTime);
    m.integer(at + 16, &r.logCode);
    m.integer(at + 20, &r.patientRef);
    m.integer(at + 24, &r.logRef);
    r.payload.assign(m.body.begin() + static_cast<std::ptrdiff_t>(at + 28), m.body.end());
    // The payload is copied in wire order without conversion, so whoever reads numbers from it
    // needs the element code to choose the byte order.
    r.elementCode = m.elementCode;
    *out = std::move(r);
    return true;
}

// Same 144-byte entries as decodeList(), with scenario meanings for the words. It checks the
// protocol but not the category or code; choosing the right message is left to
// isScenarioListReply().
bool decodeScenarioList(const AppMessage& m, std::vector<ScenarioEntry>* out) {
    int32_t count = 0;
    if (out == nullptr || m.protocol != SCENARIO_PROTOCOL || !m.integer(0, &count) || count < 0) return false;
    // Covers the reads in the loop below, whose results are therefore not tested.
    if (4 + 144 * static_cast<uint64_t>(count) > m.body.size()) return false;
    out->clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = 4 + 144 * static_cast<size_t>(i);
        ScenarioEntry e;
        m.integer(at, &e.ref);
        m.integer(at + 4, &e.databaseId);
        m.integer(at + 8, &e.patientId);
        m.integer(at + 12, &e.status);
        e.name = m.text(at + 16, 128);
        out->push_back(e);
    }
    return true;
}

// Layout: patient, count, then 48-byte items with a 32-byte name at the end. *patientId is written
// before the count is checked, so it may have changed even when the result is false; *out has not.
bool decodeSubscribeReply(const AppMessage& m, int32_t* patientId, std::vector<SubscribedVariable>* out) {
    int32_t count = 0;
    if (patientId == nullptr || out == nullptr || !m.integer(0, patientId) || !m.integer(4, &count) || count < 0) {
        return false;
    }
    // Three variables need 8 + 3 * 48 = 152 bytes.
    if (8 + 48 * static_cast<uint64_t>(count) > m.body.size()) return false;
    out->clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = 8 + 48 * static_cast<size_t>(i);
        SubscribedVariable v;
        m.integer(at, &v.handle);
        m.integer(at + 4, &v.period);
        // The word at offset 8 of the item is passed over; the value follows it at 12.
        m.real(at + 12, &v.value);
        v.name = m.text(at + 16, 32);
        out->push_back(v);
    }
    return true;
}

// Layout: patient, mode, count, then the items. A true result with an empty list can mean either a
// count of zero or mode 1, where the handles come without values.
bool decodeUpdates(const AppMessage& m, std::vector<VariableUpdate>* out) {
    int32_t patient = 0;
    int32_t mode = 0;
    int32_t count = 0;
    if (out == nullptr || !m.integer(0, &patient) || !m.integer(4, &mode) || !m.integer(8, &count) || count < 0) {
        return false;
    }
    // The item size depends on the mode: five items take 12 + 20 = 32 bytes in mode 1 and 12 + 40
    // = 52 otherwise. Using one size for both would refuse good messages or read past the end of
    // short ones.
    const uint64_t item = mode == 1 ? 4 : 8;
    if (12 + item * static_cast<uint64_t>(count) > m.body.size()) return false;
    out->clear();
    if (mode == 1) return true;  // a list of handles without values
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = 12 + 8 * static_cast<size_t>(i);
        VariableUpdate u;
        u.patientId = patient;
        m.integer(at, &u.handle);
        m.real(at + 4, &u.value);
        out->push_back(u);
    }
    return true;
}

// Fills in protocol 1, which the patient, simulator and variable commands share; log and scenario
// commands name their own protocol.
std::vector<uint8_t> encodeRequest(int32_t category, int32_t code, const std::vector<uint8_t>& body) {
    return encodeEngineRequest(1, category, code, body);
}

// Writes the application header big-endian, to go out under element code 0. The positions have to
// agree with parseAppMessage(): protocol at 0, category at 1, total length at 4 and code at 10.
std::vector<uint8_t> encodeEngineRequest(int32_t protocol, int32_t category, int32_t code,
                                         const std::vector<uint8_t>& body) {
    std::vector<uint8_t> m;
    m.push_back(static_cast<uint8_t>(protocol));
    m.push_back(static_cast<uint8_t>(category));
    m.push_back(0x7F);
    m.push_back(0xFF);
    // The length covers header and body: one word of body gives 16.
    put32(m, static_cast<uint32_t>(kAppHeader + body.size()));
    m.push_back(0);
    m.push_back(127);
    // The code has two bytes on the wire, so just its low 16 bits are sent: 259 becomes 01 03.
    m.push_back(static_cast<uint8_t>(code >> 8));
    m.push_back(static_cast<uint8_t>(code));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Negative numbers go out in two's complement, so -1 is FF FF FF FF and AppMessage::integer()
// reads it back as -1.
std::vector<uint8_t> wordsBody(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> b;
    for (int32_t w : words) put32(b, static_cast<uint32_t>(w));
    return b;
}

// Gives a body of fixed size, 12 bytes of words and a 128-byte name field.
std::vector<uint8_t> attachBody(int32_t simulatorRef, int32_t patientId, bool attach, const std::string& name) {
    std::vector<uint8_t> b = wordsBody({simulatorRef, patientId, attach ? 1 : 0});
    char field[128] = {};
    // Copies at most 127 bytes into the zeroed field, so a terminator remains even when a long
    // name is cut.
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), sizeof field - 1));
    b.insert(b.end(), field, field + sizeof field);
    return b;
}

// Here the name is not a fixed field: it runs to the end of the body and closes with a zero byte.
// The dose travels as its float bits in a big-endian word, so 1.0 is sent as 3F 80 00 00.
std::vector<uint8_t> drugBody(int32_t patientId, const std::string& name, float dose, int32_t route) {
    uint32_t doseBits = 0;
    std::memcpy(&doseBits, &dose, sizeof doseBits);
    std::vector<uint8_t> b = wordsBody({patientId, 0, route, static_cast<int32_t>(doseBits)});
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

// The request has 40 bytes for each name (period, batch, 32-byte name), not the 48 of the reply's
// items; two names make 8 + 80 = 88 bytes. The one period is repeated for the whole list.
std::vector<uint8_t> subscribeBody(int32_t patientId, const std::vector<std::string>& names, int32_t periodUs) {
    std::vector<uint8_t> b = wordsBody({patientId, static_cast<int32_t>(names.size())});
    for (const std::string& name : names) {
        put32(b, static_cast<uint32_t>(periodUs));
        put32(b, 0);  // no batch
        char field[32] = {};
        // Names over 31 bytes are cut here without notice, so that the field still ends in a zero.
        std::memcpy(field, name.data(), std::min<size_t>(name.size(), sizeof field - 1));
        b.insert(b.end(), field, field + sizeof field);
    }
    return b;
}

// Strips the application header and gives nothing for data that is too short, of an unknown
// protocol or element code, or wrong about its own length. Bytes beyond the stated length are
// dropped. The category comes from one byte and so lies in 0 to 255; readLoop() can therefore use
// -1 to mark control messages.
std::optional<AppMessage> parseAppMessage(const uint8_t* data, size_t length, int32_t elementCode) {
    if (data == nullptr || length < static_cast<size_t>(kAppHeader) || elementCode < 0 || elementCode > 4) return {};
    AppMessage m;
    m.elementCode = elementCode;
    // The length must be read in the payload's own byte order, or the range test after it would
    // judge a wrong number. Under code 4 the bytes 10 00 00 00 mean 16.
    const uint32_t total = elementCode == 4 ? get32le(data + 4) : get32(data + 4);
    if ((data[0] != 1 && data[0] != SCENARIO_PROTOCOL && data[0] != LOG_PROTOCOL) ||
        total < static_cast<uint32_t>(kAppHeader) || total > length) {
        return {};
    }
    m.protocol = data[0];
    m.category = data[1];
    // The code turns round with the rest of the message: 259 arrives as 03 01 under element code 4
    // and as 01 03 otherwise.
    m.code = elementCode == 4 ? (data[10] | (data[11] << 8)) : ((data[10] << 8) | data[11]);
    m.body.assign(data + kAppHeader, data + total);
    return m;
}

// An unknown code gives a general word and not null, so the result can be printed directly.
const char* eventName(int32_t code) {
    switch (code) {
        case 26: return "saved";
        case 27: return "system shutting down";
        case 30: return "variables changed";
        case 31: return "variables changing";
        case 32: return "drug given";
        case 35: return "drugs reset";
        case 272: return "opened";
        case 273: return "patient added";
        case 274: return "started";
        case 275: return "paused/resumed";
        case 276: return "stopped";
        case 277: return "reset";
        case 279: return "speed";
        case 280: return "bookmarked";
        case 281: return "rewound";
        case 282: return "simulator attached/detached";
        default: return "event";
    }
}

// ---- connection ----------------------------------------------------------------------------

InstructorClient::~InstructorClient() { close(); }

// Opens the socket, starts the reader and then asks for a session until the service accepts,
// refuses or closes, or the time runs out. The time-out governs the session request; the TCP
// connect before it blocks as long as the system lets it.
bool InstructorClient::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                               std::string* error) {
    // Failing goes through close(), which joins the reader and sets socket_ back to -1, so the
    // caller can try connect() again.
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        close();
        return false;
    };
    if (socket_ >= 0) return fail("already connected");
    sessionRefused_ = false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // inet_pton takes dotted numbers and looks up no names, so "localhost" fails here.
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return fail("not an IPv4 address: " + host);
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // Requests are small and each waits for an answer; without this option the system may hold a
    // small packet back to join it with later data.
    const int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // A reset while the connect completes comes from a service that had taken the connection
        // and closed it at once (nobody listening is "refused"): said as any other close of it.
        if (errno == ECONNRESET) return fail(kServiceClosedConnection);
        return fail("cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    // Has to come before the thread starts: readLoop() ends at once if it finds running_ false,
    // and sendFrame() refuses to send.
    running_.store(true);
    reader_ = std::thread([this] { readLoop(); });
    // The session request {0, 0, connection, 5, service type 3}; the accept {1, the service's
    // node, its connection, its value, our address, our connection, ...} carries 1 first. The first request can come before the service
    // has taken the connection in: it is repeated once a second until the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A request that cannot be sent found the connection closed by the service (its reader saw
        // the close first): said as the wait below says it.
        if (!sendFrame(kFrameControl, kControlElementCode, wordsBody({0, 0, kOwnConnection, 5, 3}))) {
            return fail(kServiceClosedConnection);
        }
        // Waits at most a second per round, and less when the deadline is nearer. With a time-out
        // of 2500 ms the requests go out at about 0, 1000 and 2000 ms, and the last wait is 500
        // ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto accept = waitFor([](const AppMessage& m) { return m.protocol == 0 && m.category == -1; },
                              std::min(left, std::chrono::milliseconds(1000)));
        if (!accept) {
            // Tells a closed connection from a slow answer, so that the caller is not kept waiting
            // out the rest of the time.
            if (!running_.load()) return fail(kServiceClosedConnection);
            continue;
        }
        int32_t status = 0;
        // An accept is seven words with 1 in the first; the third is the service's name for the
        // connection. An answer of another size or status, or with a negative connection, counts
        // as a refusal.
        if (accept->body.size() != 28 || !accept->integer(0, &status) || status != 1 ||
            !accept->integer(8, &sessionConnection_) || sessionConnection_ < 0) {
            // Kept apart from the error text so that a refusal can be told from a time-out or a
            // closed connection.
            sessionRefused_ = true;
            return fail("the service refused the application session");
        }
        if (!accept->integer(4, &sessionNode_)) sessionNode_ = NO_ID;
        return true;
    }
    return fail("no answer to the session request within " + std::to_string(timeout.count() / 1000) + " s");
}

// The order matters. running_ goes false first, the shutdown wakes a reader blocked in poll(), and
// the descriptor is closed after the join; closed earlier, its number could be given to another
// file while the reader still uses it. Calling this again does nothing harmful, but the reader
// thread must not call it, as it would join itself.
void InstructorClient::close() {
    running_.store(false);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    // Messages not yet taken are dropped here, so a later connect() does not find answers from the
    // old session.
    std::lock_guard<std::mutex> g(queueLock_);
    queue_.clear();
}

// True means the system took the whole frame, not that the service has read it. The largest
// payload is FRAME_LIMIT - 32 bytes, since the limit counts the header.
bool InstructorClient::sendFrame(int32_t kind, int32_t elementCode, const std::vector<uint8_t>& payload) {
    if (socket_ < 0 || !running_.load() || 32 + payload.size() > static_cast<size_t>(FRAME_LIMIT)) return false;
    const std::vector<uint8_t> f = frame(kind, elementCode, payload);
    // Held for the whole loop because send() may take part of a frame; a keep-alive from the
    // reader thread in between would break up the stream.
    std::lock_guard<std::mutex> g(sendLock_);
    size_t sent = 0;
    while (sent < f.size()) {
        // MSG_NOSIGNAL makes a closed connection come back as an error instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t r = ::send(socket_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool InstructorClient::send(int32_t category, int32_t code, const std::vector<uint8_t>& body) {
    // Element code 0, because the numbers are already big-endian and the texts are plain bytes
    // that must not be swapped on the way.
    return sendFrame(kFrameData, 0, encodeRequest(category, code, body));
}

// Reads n bytes, over several recv() calls if need be. False means stopped, failed or closed by
// the other side, unless *idle was set, which means that nothing had arrived yet and the caller
// may simply ask again. With a null idle it waits on through the pauses.
bool InstructorClient::readExact(uint8_t* p, size_t n, bool* idle) {
    size_t got = 0;
    while (got < n) {
        if (!running_.load()) return false;
        pollfd pf{socket_, POLLIN, 0};
        // The limit of 250 ms makes the loop look at running_ again even when nothing arrives.
        const int ready = ::poll(&pf, 1, 250);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            // Only between frames may the loop do its own work (the keep-alive).
            if (got == 0 && idle != nullptr) {
                *idle = true;
                return false;
            }
            continue;
        }
        const ssize_t r = ::recv(socket_, p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 is the other side's orderly close, so it ends the read just as an error
        // does.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Body of the reader thread, and the one place where messages enter queue_. It runs until running_
// goes false, the connection ends or a frame header makes no sense.
void InstructorClient::readLoop() {
    auto lastKeepAlive = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(FRAME_LIMIT);
    while (running_.load()) {
        if (std::chrono::steady_clock::now() - lastKeepAlive >= kKeepAlivePeriod) {
            lastKeepAlive = std::chrono::steady_clock::now();
            // The result can be ignored: if the connection is broken, the next read finds out and
            // ends the loop.
            sendFrame(kFrameControl, kControlElementCode, wordsBody({kControlKeepAlive, -1, kOwnConnection, -1, -1}));
        }
        bool idle = false;
        // The first 16 bytes hold the four words needed below and exist in both header sizes.
        // Being idle here loses nothing, because readExact() reports it just when no byte of the
        // frame has been taken.
        if (!readExact(buffer.data(), 16, &idle)) {
            if (idle) continue;
            break;
        }
        const uint32_t total = get32(buffer.data());
        const uint32_t headerLength = get32(buffer.data() + 4);
        const uint32_t kind = get32(buffer.data() + 8);
        const uint32_t elementCode = get32(buffer.data() + 12);
        // Keeps the sizes below in range: total - 16 and total - headerLength cannot wrap, and the
        // frame fits in the buffer.
        if ((headerLength != 16 && headerLength != 32) || total < headerLength ||
            total > static_cast<uint32_t>(FRAME_LIMIT)) {
            break;  // the stream cannot be followed any further
        }
        // For a total of 48 with a 32-byte header this reads 32 more bytes: the second half of the
        // header and 16 bytes of payload. A total of 16 leaves nothing to read and succeeds at
        // once.
        if (!readExact(buffer.data() + 16, total - 16, nullptr)) break;
        const uint8_t* payload = buffer.data() + headerLength;
        const size_t length = total - headerLength;
        std::optional<AppMessage> m;
        if (kind == kFrameControl) {
            // The service's keep-alives carry no news; queued, they would pile up, and connect()
            // could take one for the answer to its session request.
            if (length >= 4 && get32(payload) == static_cast<uint32_t>(kControlKeepAlive)) continue;
            AppMessage control;
            control.protocol = 0;
            control.category = -1;  // a crossbar control message (the session's accept)
            control.body.assign(payload, payload + length);
            m = control;
        } else if (kind == kFrameData) {
            m = parseAppMessage(payload, length, static_cast<int32_t>(elementCode));
        }
        // The frame has been read to its end, so one that does not parse can be skipped and the
        // next still starts in the right place.
        if (!m) continue;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            queue_.push_back(std::move(*m));
        }
        queueWake_.notify_all();
    }
    // Lets waitFor() see that no more messages will come; without the wake-up a waiting thread
    // would sleep until its time-out.
    running_.store(false);
    queueWake_.notify_all();
}

// Takes the oldest message that fits and leaves the rest in order for other waits. match runs with
// queueLock_ held, so it must not call waitFor() or close(), which lock it again. A time-out of
// zero just looks at what is there.
std::optional<AppMessage> InstructorClient::waitFor(const std::function<bool(const AppMessage&)>& match,
                                                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(queueLock_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (!match(*it)) continue;
            AppMessage m = std::move(*it);
            queue_.erase(it);
            return m;
        }
        // Comes after the search, so messages received before the connection ended can still be
        // taken.
        if (!running_.load()) return {};
        // The deadline is fixed once, so wake-ups for messages that do not fit lead to a new
        // search but do not lengthen the wait.
        if (queueWake_.wait_until(g, deadline) == std::cv_status::timeout) {
            // One last look: a message may have come with the time-out.
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (!match(*it)) continue;
                AppMessage m = std::move(*it);
                queue_.erase(it);
                return m;
            }
            return {};
        }
    }
}

// Leaves out the crossbar's control messages, which readLoop() marks with category -1; a second
// session accept therefore does not turn up here.
std::optional<AppMessage> InstructorClient::next(std::chrono::milliseconds timeout) {
    return waitFor([](const AppMessage& m) { return m.category >= 0; }, timeout);
}

// Waits for a reply that may not come at all. The caller sends its request and then asks for the
// patient list; if the list arrives and the reply is not there, the request went unanswered, and
// *listFirst says so. A plain time-out gives nothing with *listFirst false.
std::optional<AppMessage> InstructorClient::replyAheadOfPatientList(
    const std::function<bool(const AppMessage&)>& isReply, std::chrono::milliseconds timeout, bool* listFirst) {
    if (listFirst != nullptr) *listFirst = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto isList = [](const AppMessage& m) { return m.protocol == 1 && m.category == 1 && m.code == 2; };
    auto first = waitFor([&](const AppMessage& m) { return isReply(m) || isList(m); }, timeout);
    if (!first) return {};
    if (isReply(*first)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Takes the patient list off the queue as well; left there, it would be taken by the next
        // listPatients() as its own, outdated answer.
        if (left.count() > 0) waitFor(isList, left);
        return first;
    }
    // The list was the older of the two in the queue, but the reply may have come in since, so one
    // look without waiting settles it.
    auto reply = waitFor(isReply, std::chrono::milliseconds(0));
    if (!reply && listFirst != nullptr) *listFirst = true;
    return reply;
}

// ---- commands ------------------------------------------------------------------------------

std::optional<std::vector<ListEntry>> InstructorClient::listPatients(std::chrono::milliseconds timeout) {
    if (!send(1, 1, {})) return {};
    // The request has code 1 and its answer code 2. An empty list is still a value; no value means
    // a failed send, no answer in time or a body that did not decode.
    auto reply = waitFor([](const AppMessage& m) { return m.protocol == 1 && m.category == 1 && m.code == 2; }, timeout);
    std::vector<ListEntry> list;
    if (!reply || !decodeList(*reply, &list)) return {};
    return list;
}

std::optional<std::vector<ListEntry>> InstructorClient::listProfiles(std::chrono::milliseconds timeout,
                                                                     bool* unanswered) {
    if (unanswered != nullptr) *unanswered = false;
    // The profile list would come as one reply (1/6) whose count says the whole list.
    if (!send(1, 5, {}) || !send(1, 1, {})) return {};
    // Both requests have gone out in this order, which replyAheadOfPatientList() needs to read the
    // list's arrival as a sign.
    bool listFirst = false;
    auto reply = replyAheadOfPatientList(
        [](const AppMessage& m) { return m.protocol == 1 && m.category == 1 && m.code == 6; }, timeout, &listFirst);
    // Separates a service that passed over the request from one that was too slow; both give an
    // empty result.
    if (unanswered != nullptr) *unanswered = listFirst;
    if (!reply) return {};
    std::vector<ListEntry> list;
    if (!decodeList(*reply, &list)) return {};
    return list;
}

// Sending and waiting also exist as separate methods, so a caller can do other work between the
// two.
std::optional<int32_t> InstructorClient::openFromProfile(int32_t profileId, std::chrono::milliseconds timeout) {
    if (!sendOpenFromProfile(profileId)) return {};
    return openFromProfileReply(profileId, timeout);
}

bool InstructorClient::sendOpenFromProfile(int32_t profileId) { return send(2, 2, wordsBody({0, profileId})); }

std::optional<int32_t> InstructorClient::openFromProfileReply(int32_t profileId, std::chrono::milliseconds timeout) {
    // 258 {word 0 of the request, profile id, new patient id}
    auto reply = waitFor(
        [profileId](const AppMessage& m) {
            int32_t profile = 0;
            // Replies in category 2 carry the request's code plus 256: 2 is answered by 258, 3 by
            // 259 and 6 by 262. Comparing the profile leaves the answer to another request in the
            // queue.
            return m.protocol == 1 && m.category == 2 && m.code == 258 && m.integer(4, &profile) && profile == profileId;
        },
        timeout);
    // The patient id is passed on as the service sent it; having a value means that a reply came,
    // not that the id was checked.
    int32_t id = NO_ID;
    if (!reply || !reply->integer(8, &id)) return {};
    return id;
}

std::optional<int32_t> InstructorClient::start(int32_t patientId, std::chrono::milliseconds timeout) {
    if (!sendStart(patientId)) return {};
    return startReply(patientId, timeout);
}

bool InstructorClient::sendStart(int32_t patientId) { return send(2, 3, wordsBody({patientId})); }

// Returns the reply's second word unchanged. An answer of 0 is still a value, so testing the
// optional alone shows that the service replied and not what it said.
std::optional<int32_t> InstructorClient::startReply(int32_t patientId, std::chrono::milliseconds timeout) {
    auto reply = waitFor(
        [patientId](const AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 259 && m.integer(0, &id) && id == patientId;
        },
        timeout);
    int32_t started = 0;
    if (!reply || !reply->integer(4, &started)) return {};
    return started;
}

// Events have category 3 and the patient in their first word. The oldest fitting event is taken,
// which may be one that arrived before this call.
std::optional<AppMessage> InstructorClient::eventFor(int32_t code, int32_t patientId,
                                                     std::chrono::milliseconds timeout) {
    return waitFor(
        [code, patientId](const AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 3 && m.code == code && m.integer(0, &id) && id == patientId;
        },
        timeout);
}

std::optional<AppMessage> InstructorClient::pause(int32_t patientId, bool paused, std::chrono::milliseconds timeout) {
    if (!send(2, 5, wordsBody({patientId, paused ? 1 : 0}))) return {};
    // Pausing and resuming share event 275, and the wait compares the patient alone, not the state
    // asked for.
    return eventFor(275, patientId, timeout);
}

std::optional<AppMessage> InstructorClient::stop(int32_t patientId, std::chrono::milliseconds timeout) {
    // A stop that stopped nothing (another's stop came first) is answered to this connection
    // alone by event 276 with success 0, before the core service answers the patient list asked
    // right after it; the stop event of a watched patient may be another instructor's.
    if (!send(2, 14, wordsBody({patientId})) || !send(1, 1, {})) return {};
    // One deadline for both waits below, so together they stay within the caller's time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!waitFor([](const AppMessage& m) { return m.protocol == 1 && m.category == 1 && m.code == 2; }, timeout))
        return {};
    // The refusal comes before the list, and the list has been taken, so a refusal would already
    // be in the queue: a look without waiting is enough.
    auto refused = waitFor(
        [patientId](const AppMessage& m) {
            int32_t id = 0, success = 1;
            return m.protocol == 1 && m.category == 3 && m.code == 276 && m.integer(0, &id) && id == patientId &&
                   m.integer(4, &success) && success == 0;
        },
        std::chrono::milliseconds(0));
    if (refused) return refused;
    // What the list left over: of 3000 ms with the list after 400, there remain 2600. If nothing
    // remains, the wait becomes a single look at the queue.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return eventFor(276, patientId, std::max(left, std::chrono::milliseconds(0)));
}

std::optional<AppMessage> InstructorClient::giveDrug(int32_t patientId, const std::string& name, float dose,
                                                     int32_t route, std::chrono::milliseconds timeout) {
    // Turned down before sending, with the same empty result as a refusal by the service. Infinite
    // and NaN doses are among them.
    if (name.empty() || name.size() > 31 || !std::isfinite(dose)) return {};
    if (!send(2, 19, drugBody(patientId, name, dose, route))) return {};
    // A refused dose or drug is answered with nothing: known as soon as the service has handled
    // the request.
    // Event 32 {patient, 0, route, dose bits, name}: this request's only with its own dose and
    // name (another instructor may give a drug to the same patient meanwhile).
    int32_t doseBits = 0;
    // Compares the dose by its bits, which the event repeats, so no rounding comes into it: 1.5 is
    // 3FC00000 on both sides.
    std::memcpy(&doseBits, &dose, sizeof doseBits);
    return answerOrRefusal(
        patientId,
        [patientId, doseBits, name](const AppMessage& m) {
            int32_t id = 0, bits = 0;
            return m.protocol == 1 && m.category == 3 && m.code == 32 && m.integer(0, &id) && id == patientId &&
                   m.integer(12, &bits) && bits == doseBits && m.body.size() > 16 &&
                   m.text(16, m.body.size() - 16) == name;
        },
        timeout, nullptr);
}

// True says that the request was sent; no answer is awaited. Events that follow gather in the
// queue for eventFor() or next().
bool InstructorClient::subscribeEvents(int32_t patientId) {
    // kinds 1: the application events
    return send(1, 32, wordsBody({1, patientId, 0, 0}));
}

std::optional<std::vector<SimulatorEntry>> InstructorClient::listSimulators(std::chrono::milliseconds timeout) {
    if (!send(1, 3, {})) return {};
    auto reply = waitFor([](const AppMessage& m) { return m.protocol == 1 && m.category == 1 && m.code == 4; }, timeout);
    std::vector<SimulatorEntry> list;
    // As with the other lists, an answer that does not decode gives no value, while an empty list
    // gives an empty vector.
    if (!reply || !decodeSimulatorList(*reply, &list)) return {};
    return list;
}

std::optional<AppMessage> InstructorClient::attachSimulator(int32_t simulatorRef, int32_t patientId, bool attach,
                                                            const std::string& name,
                                                            std::chrono::milliseconds timeout, bool* sent) {
    const bool ok = send(1, 16, attachBody(simulatorRef, patientId, attach, name));
    // Set before the wait, so a caller left without an answer can tell a request that never went
    // out from one that got no event.
    if (sent != nullptr) *sent = ok;
    if (!ok) return {};
    const int32_t flag = attach ? 1 : 0;
    return waitFor(
        [simulatorRef, patientId, flag](const AppMessage& m) {
            int32_t ref = 0, patient = 0, f = 0;
            // Compares simulator, patient and direction, so a detach, or an event about another
            // pair, stays in the queue.
            return m.protocol == 1 && m.category == 3 && m.code == 282 && m.body.size() == 144 &&
                   m.integer(0, &ref) && ref == simulatorRef && m.integer(4, &patient) && patient == patientId &&
                   m.integer(8, &f) && f == flag;
        },
        timeout);
}

std::optional<std::vector<SubscribedVariable>> InstructorClient::subscribe(int32_t patientId,
                                                                          const std::vector<std::string>& names,
                                                                          int32_t periodUs,
                                                                          std::chrono::milliseconds timeout) {
    // An empty list of names is refused before sending.
    if (names.empty() || !send(2, 6, subscribeBody(patientId, names, periodUs))) return {};
    auto reply = waitFor(
        [patientId](const AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 262 && m.integer(0, &id) && id == patientId;
        },
        timeout);
    // Needed to receive the decoded patient; the wait above has already compared it.
    int32_t id = 0;
    std::vector<SubscribedVariable> variables;
    if (!reply || !decodeSubscribeReply(*reply, &id, &variables)) return {};
    return variables;
}

// ---- the log protocol ----------------------------------------------------------------------

namespace {
// Category of the log service's own messages. Records carry their log class in that place, which
// is why decodeLogRecord() turns 96 down.
constexpr int32_t kLogService = 96;
constexpr int32_t kLogRegister = 1, kLogUnregister = 2, kLogSubscribe = 3, kLogUnsubscribe = 4;
constexpr int32_t kLogRegistered = 257, kLogSubscribed = 259;

// Writes subscriber, patient and count, then one byte per class: two classes give 14 bytes. An
// empty list sends NO_ID as its count and not 0, the same mark that logSubscribe() reads in a
// reply as the full set.
std::vector<uint8_t> classListBody(int32_t subscriberId, int32_t patientId, const std::vector<uint8_t>& classes) {
    std::vector<uint8_t> b =
        wordsBody({subscriberId, patientId, classes.empty() ? NO_ID : static_cast<int32_t>(classes.size())});
    b.insert(b.end(), classes.begin(), classes.end());
    return b;
}
}  // namespace

bool InstructorClient::sendEngine(int32_t protocol, int32_t category, int32_t code, const std::vector<uint8_t>& body) {
    return sendFrame(kFrameData, 0, encodeEngineRequest(protocol, category, code, body));
}

std::optional<int32_t> InstructorClient::logRegister(int32_t subscriberId, int32_t sourceCode,
                                                     std::chrono::milliseconds timeout) {
    // {subscriber id, registration data {L = 8, source code}}
    if (!sendEngine(LOG_PROTOCOL, kLogService, kLogRegister, wordsBody({subscriberId, 8, sourceCode}))) return {};
    auto reply = waitFor(
        [](const AppMessage& m) {
            return m.protocol == LOG_PROTOCOL && m.category == kLogService && m.code == kLogRegistered;
        },
        timeout);
    // The id is taken from the reply and not compared with the one passed in.
    int32_t id = NO_ID;
    if (!reply || !reply->integer(0, &id)) return {};
    return id;
}

// Returns once the request is sent; no confirmation is awaited.
bool InstructorClient::logUnregister(int32_t subscriberId) {
    return sendEngine(LOG_PROTOCOL, kLogService, kLogUnregister, wordsBody({subscriberId}));
}

std::optional<std::vector<uint8_t>> InstructorClient::logSubscribe(int32_t subscriberId, int32_t patientId,
                                                                   const std::vector<uint8_t>& classes,
                                                                   std::chrono::milliseconds timeout) {
    // At most 112 classes; a longer list is refused without sending.
    if (classes.size() > 7 * 16 ||
        !sendEngine(LOG_PROTOCOL, kLogService, kLogSubscribe, classListBody(subscriberId, patientId, classes))) {
        return {};
    }
    auto reply = waitFor(
        [subscriberId, patientId](const AppMessage& m) {
            int32_t id = 0, patient = 0;
            return m.protocol == LOG_PROTOCOL && m.category == kLogService && m.code == kLogSubscribed &&
                   m.integer(0, &id) && id == subscriberId && m.integer(4, &patient) && patient == patientId;
        },
        timeout);
    int32_t n = 0;
    if (!reply || !reply->integer(8, &n)) return {};
    // With NO_ID as the count no class bytes are read; it stands for this whole set, spelled out
    // so that the caller gets a plain list either way.
    if (n == NO_ID) return std::vector<uint8_t>{1, 2, 3, 16, 32, 96, 112};
    // The class bytes start at 12, so a count of 3 needs 15 bytes.
    if (n < 0 || 12 + static_cast<uint64_t>(n) > reply->body.size()) return {};
    return std::vector<uint8_t>(reply->body.begin() + 12, reply->body.begin() + 12 + n);
}

bool InstructorClient::logUnsubscribe(int32_t subscriberId, int32_t patientId, const std::vector<uint8_t>& classes) {
    return classes.size() <= 7 * 16 &&
           sendEngine(LOG_PROTOCOL, kLogService, kLogUnsubscribe, classListBody(subscriberId, patientId, classes));
}

// Gives the oldest log record that fits; NO_ID takes records of every patient, and an empty match
// sets no further condition. match runs inside waitFor() with the queue locked, so it must not
// call back into the client's waits. Records that do not fit stay queued.
std::optional<LogRecordView> InstructorClient::nextLogRecord(int32_t patientId,
                                                             const std::function<bool(const LogRecordView&)>& match,
                                                             std::chrono::milliseconds timeout) {
    std::optional<LogRecordView> found;
    waitFor(
        [&](const AppMessage& m) {
            LogRecordView r;
            if (!decodeLogRecord(m, &r) || (patientId != NO_ID && r.patientRef != patientId)) return false;
            if (match && !match(r)) return false;
            // Keeps the record decoded during the search, so the message waitFor() returns need
            // not be decoded again. On a time-out found stays empty.
            found = std::move(r);
            return true;
        },
        timeout);
    return found;
}

// ---- the scenario protocol -----------------------------------------------------------------

namespace {
constexpr int32_t kSceInfo = 1, kSceEdit = 2, kSceExecution = 3, kSceEvent = 4;
// Codes repeat between categories: 257 is the list reply under kSceInfo and the start event under
// kSceEvent. A match therefore has to test the category as well as the code.
constexpr int32_t kSceList = 1, kSceListReply = 257;
constexpr int32_t kSceOpen = 2, kSceClose = 10, kSceStart = 1, kSceStop = 5;
constexpr int32_t kSceOpenEvent = 2, kSceCloseEvent = 10, kSceStartEvent = 257, kSceStopEvent = 261;
}  // namespace

std::optional<AppMessage> InstructorClient::scenarioOpen(int32_t patientId, int32_t databaseId, int32_t tag,
                                                         std::chrono::milliseconds timeout) {
    if (!sendEngine(SCENARIO_PROTOCOL, kSceEdit, kSceOpen, wordsBody({tag, databaseId, patientId}))) return {};
    return waitFor(
        [tag, databaseId](const AppMessage& m) {
            // The event repeats the caller's tag and the database id, which together pick out the
            // answer to this request; the patient is not compared. The size test holds it to five
            // words.
            int32_t t = 0, id = 0;
            return m.protocol == SCENARIO_PROTOCOL && m.category == kSceEvent && m.code == kSceOpenEvent &&
                   m.body.size() == 20 && m.integer(0, &t) && t == tag && m.integer(4, &id) && id == databaseId;
        },
        timeout);
}

bool isScenarioListReply(const AppMessage& m) {
    return m.protocol == SCENARIO_PROTOCOL && m.category == kSceInfo && m.code == kSceListReply;
}

// Sends without waiting, for callers that collect the answer later with isScenarioListReply().
bool InstructorClient::askScenarioList() { return sendEngine(SCENARIO_PROTOCOL, kSceInfo, kSceList, {}); }

std::optional<std::vector<ScenarioEntry>> InstructorClient::scenarioList(std::chrono::milliseconds timeout) {
    if (!askScenarioList()) return {};
    auto reply = waitFor(isScenarioListReply, timeout);
    std::vector<ScenarioEntry> list;
    if (!reply || !decodeScenarioList(*reply, &list)) return {};
    return list;
}

// Scenario events other than the opening are matched by the scenario reference in their first
// word; the opening goes by tag.
std::optional<AppMessage> InstructorClient::scenarioEvent(int32_t code, int32_t ref,
                                                          std::chrono::milliseconds timeout) {
    return waitFor(
        [code, ref](const AppMessage& m) {
            int32_t r = 0;
            return m.protocol == SCENARIO_PROTOCOL && m.category == kSceEvent && m.code == code &&
                   m.integer(0, &r) && r == ref;
        },
        timeout);
}

// Waits for the event that reports the closing, so no value means a failed send or no such event
// in time.
std::optional<AppMessage> InstructorClient::scenarioClose(int32_t ref, std::chrono::milliseconds timeout) {
    if (!sendEngine(SCENARIO_PROTOCOL, kSceEdit, kSceClose, wordsBody({ref}))) return {};
    return scenarioEvent(kSceCloseEvent, ref, timeout);
}

// Starting and stopping go under the execution category, while opening and closing go under the
// edit category.
std::optional<AppMessage> InstructorClient::scenarioStart(int32_t ref, std::chrono::milliseconds timeout) {
    if (!sendEngine(SCENARIO_PROTOCOL, kSceExecution, kSceStart, wordsBody({ref}))) return {};
    return scenarioEvent(kSceStartEvent, ref, timeout);
}

std::optional<AppMessage> InstructorClient::scenarioStop(int32_t ref, std::chrono::milliseconds timeout) {
    if (!sendEngine(SCENARIO_PROTOCOL, kSceExecution, kSceStop, wordsBody({ref}))) return {};
    return scenarioEvent(kSceStopEvent, ref, timeout);
}

// ---- a client that asks again ----------------------------------------------------------------

std::optional<int32_t> InstructorClient::repeatSessionRequest(std::chrono::milliseconds timeout) {
    // The same five words connect() sends, now over a connection that is already running; without
    // one, sendFrame() fails and nothing is returned.
    if (!sendFrame(kFrameControl, kControlElementCode, wordsBody({0, 0, kOwnConnection, 5, 3}))) return {};
    auto accept = waitFor([](const AppMessage& m) { return m.protocol == 0 && m.category == -1; }, timeout);
    int32_t status = 0;
    int32_t connection = -1;
    if (!accept || accept->body.size() != 28 || !accept->integer(0, &status) || status != 1 ||
        !accept->integer(8, &connection)) {
        return {};
    }
    // Hands the number to the caller and leaves sessionConnection_ and sessionRefused_ as
    // connect() set them.
    return connection;
}

}  // namespace instructor
