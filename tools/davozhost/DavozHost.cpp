/*
 * Runs the TCP servers and the multicast announcer of a small host. Each HostProcess has a thread
 * that polls its sockets, cuts input into packets, answers them and sends due variable updates,
 * while callers on other threads read and change the same state under mutex_. The handlers and
 * hooks run with that mutex held, so they must not call the public methods that lock it. Registrar
 * changes the handshake through the hooks and sends its list of processes. DavozHost starts the
 * processes first, then the registrar, then the announcer, because each step needs the ports that
 * the earlier one obtained.
 */
#include "DavozHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace davozhost {

namespace {

// The steady clock does not jump when the system time is set, so only differences between two
// results mean anything.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool same(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Variable names are keyed by this form in every map, which makes lookups case-insensitive. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Low byte first: the bytes 0xF5 0x03 give 245 + 3 * 256 = 1013. The caller must have checked that
// at + 1 is inside the vector.
uint16_t le16(const std::vector<uint8_t>& v, size_t at) {
    return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}

}  // namespace

// ---- HostProcess --------------------------------------------------------------------------

HostProcess::HostProcess(std::string name, std::string bindAddress, uint16_t port)
    : name_(std::move(name)), bind_(std::move(bindAddress)), port_(port) {}

HostProcess::~HostProcess() { stop(); }

std::string HostProcess::address() const { return bind_ + ":" + std::to_string(port_); }

// Returns true at once when already running. On a failure the listener is closed and reset, so a
// later call can try again.
bool HostProcess::start() {
    if (running_) return true;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return false;
    // Lets a restart bind the port again while connections of the previous run still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (::inet_pton(AF_INET, bind_.c_str(), &a.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    // With port 0 the system picks the port, so the real one is read back here. It stays in port_
    // after stop(), so a later start() asks for the same port again.
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Set before the thread starts, because run() ends as soon as it reads false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void HostProcess::stop() {
    // The exchange lets only one caller do the shutdown; a second stop(), such as the one from the
    // destructor, returns here.
    if (!running_.exchange(false)) return;
    // Joined before the lock is taken: run() needs mutex_ to finish its pass, so joining with it
    // held would deadlock. Afterwards no thread polls the descriptors closed below.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& c : clients_) ::close(c->fd);
    clients_.clear();
    ::close(listener_);
    listener_ = -1;
}

// The server keeps listening, so clients can connect again. Connections closed here are not
// counted as frameless, since the peer did not end them.
void HostProcess::dropClients() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& c : clients_) ::close(c->fd);
    clients_.clear();
}

// One pass waits for input, accepts at most one client, reads each ready client once, then sends
// due updates and leftover output. The 10 ms time-out bounds how long a stop request, a changed
// variable or unsent output waits on idle sockets.
void HostProcess::run() {
    std::vector<uint8_t> buffer(4096);
    while (running_) {
        std::vector<pollfd> fds;
        {
            // The lock covers only the building of the list and is released during poll, so
            // callers on other threads are not held up by the wait.
            std::lock_guard<std::mutex> hold(mutex_);
            fds.push_back({listener_, POLLIN, 0});
            for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 10);
        std::lock_guard<std::mutex> hold(mutex_);
        // Entry 0 is the listener. A client accepted now has no entry in fds yet and is first read
        // in the next pass.
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto client = std::make_unique<Client>();
                client->fd = fd;
                client->index = accepted_++;
                clients_.push_back(std::move(client));
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            // dropClients() can remove a client while poll waits without the lock, so the client
            // is looked up again by descriptor and skipped when it is gone.
            auto it = std::find_if(clients_.begin(), clients_.end(), [&](auto& c) { return c->fd == fds[i].fd; });
            if (it == clients_.end()) continue;
            Client& client = **it;
            const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Zero means that the peer closed its side. EAGAIN and EWOULDBLOCK only mean that
            // there is nothing to read now, so they keep the connection.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The reader goes away with the client, so its count moves to the total first;
                // otherwise droppedFrames() would go down when a client leaves.
                droppedTotal_ += client.reader.dropped();
                if (client.frames == 0) ++frameless_;
                ::close(client.fd);
                clients_.erase(it);
                continue;
            }
            if (n < 0) continue;
            client.reader.feed(buffer.data(), static_cast<size_t>(n));
            WirePacket packet;
            // TCP keeps no frame boundaries: one read can bring several frames or only a part of
            // one, so packets are taken until the reader has no more.
            while (client.reader.next(&packet)) {
                ++client.frames;
                handle(client, packet);
            }
        }
        pollSubscriptions();
        // Retries the bytes that a full socket buffer refused earlier.
        for (auto& c : clients_) flush(*c);
        arrived_.notify_all();
    }
}

// Sends what the socket takes and keeps the rest in order: of 300 bytes with 120 taken, 180 stay
// in out for the next pass. An error also just returns, and the receive in run() then finds a
// broken connection. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, which would end the
// program by default.
void HostProcess::flush(Client& client) {
    while (!client.out.empty()) {
        const ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        client.out.erase(client.out.begin(), client.out.begin() + n);
    }
}

// Needs mutex_ held. The frame goes behind whatever is still unsent, so frames never interleave.
void HostProcess::queue(Client& client, const std::string& name, uint8_t type, const std::vector<uint8_t>& value) {
    uint16_t sequence = 1;
    if (acknowledged_) {
        sequence = client.nextSequence;
        // Each client has its own count, which runs from 8 to 255 and then starts again at 8, so
        // it never produces 0, the number that handle() takes for an acknowledgement.
        client.nextSequence = client.nextSequence >= 255 ? 8 : static_cast<uint16_t>(client.nextSequence + 1);
    }
    const std::vector<uint8_t> frame = encodeFrame(sequence, name, type, value);
    client.out.insert(client.out.end(), frame.begin(), frame.end());
    flush(client);
}

// Sends the name as the caller spelled it but does its bookkeeping under the lower-case key.
// Recording the time and clearing the change mark here means that a read reply also restarts the
// subscription period.
void HostProcess::sendValue(Client& client, const std::string& variable) {
    auto it = variables_.find(lower(variable));
    if (it == variables_.end()) return;
    if (it->second.isText) {
        queue(client, variable, 3, textValue(it->second.text));
    } else {
        queue(client, variable, 2, floatValue(it->second.number));
    }
    client.lastSent[lower(variable)] = nowMs();
    client.changed[lower(variable)] = false;
}

// The reply is queued before onReady() runs, so whatever that hook queues reaches the client after
// "DAVOZ_RDY".
void HostProcess::markReady(Client& client, const char* packetName, const std::vector<uint8_t>& value) {
    queue(client, packetName, value.empty() ? 0 : 3, value);
    client.ready = true;
    ++handshakes_;
    if (std::strcmp(packetName, "DAVOZ_RDY") == 0) onReady(client);
}

void HostProcess::onConnectionRequest(Client& client, const std::string&) { markReady(client, "DAVOZ_RDY", {}); }

void HostProcess::onReady(Client&) {}

void HostProcess::onPacket(Client&, const WirePacket&) {}

void HostProcess::handle(Client& client, const WirePacket& packet) {
    if (packet.sequence == 0) return;  // an acknowledgement of ours
    // A client that starts over may use its last number again. Clearing the memory first keeps its
    // "INIT" from being taken for a repeat.
    if (same(packet.name, "INIT")) client.lastSequence = 0;
    if (packet.sequence >= 8 && packet.sequence <= 255) {
        std::vector<uint8_t> number = intValue(static_cast<int16_t>(packet.sequence));
        const std::vector<uint8_t> ack = encodeFrame(0, "hcr", 1, number);
        // Goes out with the next flush, at the latest at the end of this pass of run().
        client.out.insert(client.out.end(), ack.begin(), ack.end());
        if (packet.sequence == client.lastSequence) return;  // a repeat: acknowledged again only
        client.lastSequence = packet.sequence;
    }
    // Recorded before any dispatch, so packets that get no answer show up too, while
    // acknowledgements and repeats do not. The list grows until clearReceived().
    received_.push_back({client.index, packet});
    if (echo_) {
        // The value as the receiver reads it: a number, a text, an event's id, else its size.
        std::string shown;
        uint16_t eventId = 0;
        std::vector<EventArgument> eventArguments;
        if (packet.type == 1 || packet.type == 2) {
            char number[32];
            std::snprintf(number, sizeof number, "%g", static_cast<double>(packet.number()));
            shown = std::string(" = ") + number;
        } else if (packet.type == 3) {
            shown = " = \"" + packet.text().substr(0, 200) + "\"";
        } else if (same(packet.name, "EVT") && decodeEvent(packet.value, &eventId, &eventArguments)) {
            shown = " event " + std::to_string(eventId) + " (" + std::to_string(eventArguments.size()) + " arguments)";
        }
        std::printf("%s <- %s (type %u, %zu bytes)%s\n", name_.c_str(), packet.name.c_str(), packet.type,
                    packet.value.size(), shown.c_str());
        // Standard output is block-buffered when it goes to a pipe or a file, so without this the
        // lines would appear late.
        std::fflush(stdout);
    }
    // The count covers all clients of this process. With a limit of 1 the first handshake is
    // answered, then 1 < 1 is false and later requests stay unanswered; a negative limit never
    // stops them.
    const bool answering = handshakeLimit_.load() < 0 || handshakes_ < handshakeLimit_.load();
    if (same(packet.name, "DAVOZ_ICC")) {
        client.icc = true;
        if (readyOnIcc_ && answering) markReady(client, "DAVOZ_RDY", {});
    } else if (same(packet.name, "DAVOZ_CCR")) {
        // A client that is already ready gets no second answer to this request.
        if (!client.ready && answering) onConnectionRequest(client, packet.text());
    } else if (same(packet.name, "WEVT")) {
        if (packet.value.empty()) {
            client.wantsAll = true;
        } else if (packet.type == 1 && packet.value.size() >= 2) {
            client.wanted.push_back(le16(packet.value, 0));
        }
    } else if (same(packet.name, "^VAR")) {
        // Four bytes of rate, then the name; six is the size with a one-letter name and its
        // closing zero.
        if (packet.value.size() >= 6) {
            float rate = 0.0f;
            // Putting the bits together by shifts, low byte first, gives the same result whatever
            // the byte order of the machine.
            const uint32_t bits = static_cast<uint32_t>(packet.value[0]) | static_cast<uint32_t>(packet.value[1]) << 8 |
                                  static_cast<uint32_t>(packet.value[2]) << 16 |
                                  static_cast<uint32_t>(packet.value[3]) << 24;
            std::memcpy(&rate, &bits, 4);
            std::string variable;
            for (size_t i = 4; i < packet.value.size() && packet.value[i] != 0; ++i) variable.push_back(static_cast<char>(packet.value[i]));
            // An unknown variable gets neither a subscription nor an answer, so it has to be set
            // before a client subscribes.
            if (variables_.count(lower(variable)) != 0) {
                // A rate of 50 gives 20 ms, and 0.5 gives 2000, capped to 1000. Zero, negative and
                // NaN rates give 0, which means every pass that finds a change; rate == rate is
                // false only for NaN.
                int period = rate > 0.0f && rate == rate ? static_cast<int>(std::min(1000.0f, 1000.0f / rate)) : 0;
                auto it = client.periods.find(lower(variable));
                // A repeated subscription can only shorten the period: 20 ms stays when 100 ms is
                // asked for later.
                if (it == client.periods.end() || period < it->second) client.periods[lower(variable)] = period;
                // Gives the subscriber the current value at once instead of at the next change.
                sendValue(client, variable);
            }
        }
    } else if (same(packet.name, "+VAR") || same(packet.name, "PING") || same(packet.name, "INIT") ||
               same(packet.name, "EVT") || same(packet.name, "RESET") || packet.name.rfind("VLIST", 0) == 0 ||
               same(packet.name, "~VLIST") || packet.name.rfind("#HC", 0) == 0) {
        // These names are tested before the variables, so a variable called "PING" could not be
        // read or written by a client.
        onPacket(client, packet);
    } else if (variables_.count(lower(packet.name)) != 0) {
        Value& v = variables_[lower(packet.name)];
        // An empty value is a read request; a value of type 1, 2 or 3 is a write.
        if (packet.value.empty()) {
            sendValue(client, packet.name);
        } else if (packet.type == 3) {
            v.isText = true;
            v.text = packet.text();
            // Keeps getFloat() usable for text: "12.5" reads as 12.5, and text that does not begin
            // with a number as 0.
            v.number = static_cast<float>(std::atof(v.text.c_str()));
        } else if (packet.type == 1 || packet.type == 2) {
            v.isText = false;
            v.number = packet.number();
        }
    } else {
        onPacket(client, packet);
    }
}

// Sends a variable only when it changed and its period has passed since the last send. With 20 ms
// and a last send at 100, a change at 105 waits until 120. sendValue() leaves periods alone, so
// the loop over that map stays valid.
void HostProcess::pollSubscriptions() {
    const int64_t now = nowMs();
    for (auto& c : clients_) {
        for (auto& [variable, period] : c->periods) {
            if (!c->changed[variable]) continue;
            if (now - c->lastSent[variable] < period) continue;
            sendValue(*c, variable);
        }
    }
}

// Creates the variable when it is new. Nothing is sent here: the mark makes the server thread send
// it when due, so several calls within one period reach a subscriber as the latest value only.
void HostProcess::setFloat(const std::string& variable, float value) {
    std::lock_guard<std::mutex> hold(mutex_);
    Value& v = variables_[lower(variable)];
    v.isText = false;
    v.number = value;
    for (auto& c : clients_) c->changed[lower(variable)] = true;
}

void HostProcess::setText(const std::string& variable, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    Value& v = variables_[lower(variable)];
    v.isText = true;
    v.text = text;
    v.number = static_cast<float>(std::atof(text.c_str()));
    for (auto& c : clients_) c->changed[lower(variable)] = true;
}

bool HostProcess::hasVariable(const std::string& variable) {
    std::lock_guard<std::mutex> hold(mutex_);
    return variables_.count(lower(variable)) != 0;
}

// An unknown variable also reads as 0; hasVariable() tells the two cases apart.
float HostProcess::getFloat(const std::string& variable) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = variables_.find(lower(variable));
    return it != variables_.end() ? it->second.number : 0.0f;
}

std::string HostProcess::getText(const std::string& variable) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = variables_.find(lower(variable));
    return it != variables_.end() ? it->second.text : std::string();
}

// With several subscribers this is the shortest period among them.
int HostProcess::subscriptionPeriodMs(const std::string& variable) {
    std::lock_guard<std::mutex> hold(mutex_);
    int period = -1;
    for (auto& c : clients_) {
        auto it = c->periods.find(lower(variable));
        if (it != c->periods.end() && (period < 0 || it->second < period)) period = it->second;
    }
    return period;
}

void HostProcess::sendPacket(const std::string& name, uint8_t type, const std::vector<uint8_t>& value) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& c : clients_) queue(*c, name, type, value);
}

void HostProcess::sendEvent(uint16_t id, const std::vector<EventArgument>& arguments, bool force) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::vector<uint8_t> payload = encodeEvent(id, arguments);
    for (auto& c : clients_) {
        const bool wanted = c->wantsAll || std::find(c->wanted.begin(), c->wanted.end(), id) != c->wanted.end();
        if (force || wanted) queue(*c, "EVT", 0, payload);
    }
}

// For list "L", variable "x" and text "ab" the value is L 0 x 0 3 a b 0, where 3 is the type byte
// of a text. No lock is taken here because sendPacket() takes mutex_, which is not recursive.
void HostProcess::publishText(const std::string& list, const std::string& variable, const std::string& text) {
    std::vector<uint8_t> v(list.begin(), list.end());
    v.push_back(0);
    v.insert(v.end(), variable.begin(), variable.end());
    v.push_back(0);
    v.push_back(3);
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
    sendPacket("VLIST+", 0, v);
}

void HostProcess::unpublish(const std::string& list, const std::string& variable) {
    std::vector<uint8_t> v(list.begin(), list.end());
    v.push_back(0);
    v.insert(v.end(), variable.begin(), variable.end());
    v.push_back(0);
    sendPacket("VLIST-", 0, v);
}

void HostProcess::dropList(const std::string& list) { sendPacket("~VLIST", 0, textValue(list)); }

// Returns a copy, so the caller can go through it while the server thread adds more packets.
std::vector<ReceivedPacket> HostProcess::received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
}

std::vector<ReceivedPacket> HostProcess::receivedNamed(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<ReceivedPacket> out;
    for (const auto& r : received_) {
        if (::strcasecmp(r.packet.name.c_str(), name.c_str()) == 0) out.push_back(r);
    }
    return out;
}

void HostProcess::clearReceived() {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.clear();
}

int HostProcess::clientCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(clients_.size());
}

int HostProcess::readyCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (auto& c : clients_) n += c->ready;
    return n;
}

int HostProcess::handshakes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return handshakes_;
}

int HostProcess::framelessConnections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frameless_;
}

size_t HostProcess::droppedFrames() {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = droppedTotal_;
    for (auto& c : clients_) n += c->reader.dropped();
    return n;
}

// pred() runs without the lock because it may call methods that take it. A wake-up between the
// check and the wait can be missed, which the 10 ms limit makes up for. The last check after the
// deadline means that a time-out of 0 still tests once.
bool HostProcess::waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const int64_t end = nowMs() + timeoutMs;
    while (nowMs() < end) {
        if (pred()) return true;
        std::unique_lock<std::mutex> hold(mutex_);
        arrived_.wait_for(hold, std::chrono::milliseconds(10));
    }
    return pred();
}

// ---- Registrar ----------------------------------------------------------------------------

Registrar::Registrar(std::string bindAddress, uint16_t port) : HostProcess("HOST_REGISTRAR", std::move(bindAddress), port) {}

// The process must be started first if its port was given as 0, since its address and port are
// copied here.
void Registrar::addProcess(const HostProcess& process) { addEntry(process.address(), process.name(), process.port()); }

// Connected clients are not told of the new entry; they get it with the list after their next
// "RESET".
void Registrar::addEntry(const std::string& address, const std::string& processName, uint16_t port) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back({address, processName, port});
}

// The first entry with the requested name wins. An unknown name, or redirection switched off,
// falls through to "DAVOZ_RDY", which brings the list with it through onReady().
void Registrar::onConnectionRequest(Client& client, const std::string& requested) {
    if (redirect_) {
        for (const Entry& e : entries_) {
            if (::strcasecmp(e.process.c_str(), requested.c_str()) != 0) continue;
            std::vector<uint8_t> value(e.process.begin(), e.process.end());
            value.push_back(0);
            // The cast keeps the 16 bits of the port: 50000 becomes -15536.
            const std::vector<uint8_t> port = intValue(static_cast<int16_t>(e.port));
            value.insert(value.end(), port.begin(), port.end());
            queue(client, "DAVOZ_SCR", 0, value);
            // Does the bookkeeping of markReady() by hand, because a redirected client must count
            // as a handshake but gets no list.
            client.ready = true;
            ++handshakes_;
            return;
        }
    }
    markReady(client, "DAVOZ_RDY", {});
}

void Registrar::onReady(Client& client) { sendList(client); }

void Registrar::onPacket(Client& client, const WirePacket& packet) {
    if (same(packet.name, "RESET")) sendList(client);
}

// Sends one "VLIST+" for each entry, laid out as in publishText(): the address stands where the
// variable name goes and the process name is its text.
void Registrar::sendList(Client& client) {
    for (const Entry& e : entries_) {
        std::vector<uint8_t> v{'H', 'O', 'S', 'T', '_', 'R', 'E', 'G', 'I', 'S', 'T', 'R', 'A', 'R', 0};
        v.insert(v.end(), e.address.begin(), e.address.end());
        v.push_back(0);
        v.push_back(3);
        v.insert(v.end(), e.process.begin(), e.process.end());
        v.push_back(0);
        queue(client, "VLIST+", 0, v);
    }
}

// ---- Announcer ----------------------------------------------------------------------------

Announcer::Announcer(std::string group, uint16_t port, std::string interfaceAddress)
    : group_(std::move(group)), port_(port), interface_(std::move(interfaceAddress)) {}

// The thread has to end before the socket it sends on is closed.
Announcer::~Announcer() {
    stop();
    if (socket_ >= 0) ::close(socket_);
}

void Announcer::setAnnouncement(std::string address, std::string description, std::string filter) {
    std::lock_guard<std::mutex> hold(mutex_);
    address_ = std::move(address);
    description_ = std::move(description);
    filter_ = std::move(filter);
}

void Announcer::setSource(std::string address) {
    std::lock_guard<std::mutex> hold(mutex_);
    source_ = std::move(address);
}

// Opens the socket on the first call and keeps it, so setSource() has an effect only before that.
// The address, description and filter are read anew each time and can change between
// announcements.
bool Announcer::announceOnce() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (socket_ < 0) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (socket_ < 0) return false;
        if (!source_.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
                ::bind(socket_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(socket_);
                // Back to -1, so the next call builds the socket again instead of sending from an
                // unbound one.
                socket_ = -1;
                return false;
            }
        }
        in_addr itf{};
        ::inet_pton(AF_INET, interface_.c_str(), &itf);
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
        // The loop option lets listeners on this machine hear the announcements, and a TTL of 1
        // keeps them from passing a router.
        unsigned char loop = 1, ttl = 1;
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    const std::vector<uint8_t> payload = encodeEvent(
        1013, {EventArgument::text(address_), EventArgument::text(description_), EventArgument::text(filter_)});
    const std::vector<uint8_t> frame = encodeFrame(1, "EVT", 0, payload);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    if (::inet_pton(AF_INET, group_.c_str(), &to.sin_addr) != 1) return false;
    const ssize_t n = ::sendto(socket_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n != static_cast<ssize_t>(frame.size())) return false;
    ++sent_;
    return true;
}

bool Announcer::start(int intervalMs) {
    if (running_) return true;
    // The first announcement goes out on the caller's thread, so a bad group or source address
    // makes start() fail instead of failing unseen in the background.
    if (!announceOnce()) return false;
    running_ = true;
    thread_ = std::thread([this, intervalMs] {
        int64_t next = nowMs() + intervalMs;
        while (running_) {
            // Sleeping in short steps lets stop() return after about 10 ms instead of a whole
            // interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (nowMs() >= next) {
                announceOnce();
                // Counted from now, so a late wake-up does not lead to a burst of announcements to
                // catch up.
                next = nowMs() + intervalMs;
            }
        }
    });
    return true;
}

void Announcer::stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

// ---- DavozHost ----------------------------------------------------------------------------

DavozHost::DavozHost(HostOptions options) : options_(std::move(options)) {
    registrar_ = std::make_unique<Registrar>(options_.bind, options_.registrarPort);
    // The processes take the default port 0, so the real ports are known only once they have
    // started.
    for (const std::string& name : options_.processes) processes_.push_back(std::make_unique<HostProcess>(name, options_.bind));
}

DavozHost::~DavozHost() { stop(); }

// When this returns false, the parts already started keep running until stop() or the destructor.
bool DavozHost::start() {
    for (auto& p : processes_) {
        if (!p->start()) return false;
        registrar_->addProcess(*p);
    }
    // Started after all processes are entered, so even the first client gets the full list.
    if (!registrar_->start()) return false;
    if (!options_.group.empty()) {
        announcer_ = std::make_unique<Announcer>(options_.group, options_.announcePort, options_.announceInterface);
        // A host announces from its own address (the listener takes no registrar from another).
        if (!options_.bind.empty() && options_.bind != "0.0.0.0") announcer_->setSource(options_.bind);
        // The registrar's address holds its real port only after it has started.
        announcer_->setAnnouncement(registrar_->address(), options_.description, options_.filter);
        if (!announcer_->start(options_.announceIntervalMs)) return false;
    }
    return true;
}

// The announcer stops first, so the host is not announced after its registrar has closed. It is
// null when no group was given.
void DavozHost::stop() {
    if (announcer_) announcer_->stop();
    registrar_->stop();
    for (auto& p : processes_) p->stop();
}

// The host keeps ownership of the result, which is null for an unknown name; with duplicate names
// the first one is found.
HostProcess* DavozHost::process(const std::string& name) {
    for (auto& p : processes_) {
        if (::strcasecmp(p->name().c_str(), name.c_str()) == 0) return p.get();
    }
    return nullptr;
}

void DavozHost::setEcho(bool on) {
    registrar_->setEcho(on);
    for (auto& p : processes_) p->setEcho(on);
}

}  // namespace davozhost
