#include "ORVACSServiceAgent.h"

#include "CSLog.h"
#include "DbConnection.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreService.h"
#include "Platform.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kCSServiceAgentSource = "ORVACSServiceAgent";

// "agent<type>.<index>-rx": the agent's address in a thread name.
void nameAgentThread(const CSServiceAgent* agent, const char* direction) {
    char name[16];
    std::snprintf(name, sizeof name, "agent%d.%d-%s", agent->serviceType, agent->index, direction);
    platform::setCurrentThreadName(name);
}

// A message longer than any handler's buffer, of an agent whose kind does not answer it: said
// (the sender, the protocol, category and code it names, its length) and dropped.
void sayOversized(const CSServiceAgent* agent, const uint8_t* data, int32_t length, int32_t elementCode) {
    const ReceivedMessageHeads h = csServiceAgentReadHeads(data, length, elementCode);
    CSLOG(com_kelmo::CSLOG_WARNING, kCSServiceAgentSource)
        << "Refused a message from " << describeORVADataXBarConnectionPeer(agent->crossbar, agent->connection)
        << " (service type " << agent->serviceType << "): protocol " << h.protocol << ", category " << h.category
        << ", code " << h.code << ": it is " << length << " bytes, above the " << PROTOCOL_MESSAGE_BUFFER_SIZE
        << " bytes a message may have; it is not carried out";
}

void receiveLoop(CSServiceAgent* agent) {
    nameAgentThread(agent, "rx");
    if (agent->service == nullptr || agent->connection == -1 || agent->crossbar == nullptr) return;
    // Room for the largest payload a frame carries: a message above the protocol buffer is taken
    // whole and refused here, never handed to a handler whose buffers hold
    // PROTOCOL_MESSAGE_BUFFER_SIZE bytes (nor lost unanswered in the crossbar).
    std::vector<uint8_t> buffer(std::max<int32_t>(ORVA_RECEIVE_BUFFER_BYTES, PROTOCOL_MESSAGE_BUFFER_SIZE));
    while (agent->running.load() == 1) {
        std::memset(buffer.data(), 0, buffer.size());
        XServiceMessage x{};
        x.message.data = buffer.data();
        x.message.length = static_cast<int32_t>(buffer.size());
        int32_t elementCode = 0;
        const int n = receiveORVADataXBarMessage(agent->crossbar, agent->connection, &elementCode, &x.message);
        if (agent->running.load() != 1) break;
        if (n <= 0) {
            // A connection that was closed or is gone (or that another owner holds) never
            // delivers again: the loop ends rather than spin on it. Whoever closed it ended the
            // session, which stops and removes this agent.
            if (!csServiceAgentConnectionAlive(agent)) break;
            continue;
        }
        if (n > PROTOCOL_MESSAGE_BUFFER_SIZE) {
            if (agent->refuseOversized != nullptr) {
                agent->refuseOversized(agent, buffer.data(), n, elementCode);
            } else {
                sayOversized(agent, buffer.data(), n, elementCode);
            }
            continue;
        }
        x.message.length = n;
        // The tree is handed an XServiceMessage, so the inter-service level below the top may
        // store the address block behind the message record.
        protocolAgentUnwrapXService(&agent->topAgent, &x, elementCode);
    }
}

void sendLoop(CSServiceAgent* agent) {
    nameAgentThread(agent, "tx");
    if (agent->service == nullptr || agent->connection == -1 || agent->crossbar == nullptr) return;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    while (agent->running.load() == 1 && agent->local == 1) {
        ORVADataXBarMessage m{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
        int32_t elementCode = 0;
        const int n = csServiceAgentReadOutgoing(agent, 1, &elementCode, &m);
        if (n > 0) sendORVADataXBarMessage(agent->crossbar, agent->connection, elementCode, &m);
    }
}

// The agents the calling thread holds for a delivery: a thread never waits for its own holds.
thread_local std::vector<const CSServiceAgent*> t_held;

std::once_flag g_encoderOnce;
std::vector<AppEventEncoderEntry> g_encoders;
std::atomic<int> g_zepPatientType{16};

}  // namespace

ReceivedMessageHeads csServiceAgentReadHeads(const uint8_t* data, int32_t length, int32_t elementCode) {
    ReceivedMessageHeads h;
    if (data == nullptr || length < PROTOCOL_HEADER_SIZE || elementCode < 0 || elementCode > PROTOCOL_ELEMENT_CODE_MAX)
        return h;
    auto codeAt = [&](int32_t offset) {
        uint16_t v = 0;
        std::memcpy(&v, data + offset, sizeof v);
        protocolHalfToHost(&v, elementCode);
        return static_cast<int32_t>(v);
    };
    h.protocol = data[0];
    // The carried protocol's level: right after an 8-byte header, or as the first sub-header
    // behind the inter-service protocol's 32-byte header.
    int32_t level = 0;
    if (data[0] == XSERVICE_PROTOCOL_ID) {
        h.protocol = data[1];
        level = XSERVICE_HEADER_SIZE;
        if (length < level + PROTOCOL_SUBHEADER_SIZE) return h;
        h.category = data[level + 1];
        level += PROTOCOL_SUBHEADER_SIZE;
    } else {
        h.category = data[1];
        level = PROTOCOL_HEADER_SIZE;
    }
    if (length < level + PROTOCOL_SUBHEADER_SIZE || data[level + 1] != PROTOCOL_ID_NONE) return h;
    h.code = codeAt(level + 2);
    h.bodyOffset = level + PROTOCOL_SUBHEADER_SIZE;
    return h;
}

int csServiceAgentInit(CSServiceAgent* agent, const CSServiceAgentInit* init, ORVACoreService* coreService) {
    if (agent == nullptr || init == nullptr) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    ORVAPhyChannelSettings settings{};
    settings.queueBytes = init->phyBytes > 0 ? init->phyBytes : 10240;
    settings.queueGrowth = init->phyGrowth > 0 ? init->phyGrowth : settings.queueBytes / 2;
    settings.recordCapacity = init->phyRecords > 0 ? init->phyRecords : 32;
    settings.recordGrowth = init->phyRecordGrowth > 0 ? init->phyRecordGrowth : settings.recordCapacity / 2;
    settings.mode = init->local == 1 ? ORVA_CHANNEL_MODE_BOTH : ORVA_CHANNEL_MODE_QUEUE0;
    settings.blocking = ORVA_CHANNEL_BLOCKING;
    settings.timeoutUs = 1000000;
    agent->phy = newORVAPhyChannel(&settings);
    if (agent->phy == nullptr) return -1;
    // The top converts the headers of every received message to host order (the wire carries
    // them as the element code says); with an inter-service child it leaves that level's
    // address block to the child's own conversion.
    ProtocolAgentDescriptor top{127, -1, -1, agent, 1};
    const int result = protocolAgentInit(&agent->topAgent, &top);
    agent->ready = result == 0;
    agent->running = 0;
    agent->local = init->local;
    agent->service = init->service;
    agent->connection = init->connection;
    agent->coreService = coreService;
    agent->coreServiceId = coreService != nullptr ? coreServiceGetId(coreService) : -1;
    return result;
}

int csServiceAgentStart(CSServiceAgent* agent, void*) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    std::lock_guard<std::mutex> g(agent->stopLock);
    if (agent->running.load() == 1) return 0;
    agent->running = 1;
    try {
        agent->receiveThread = std::thread(receiveLoop, agent);
        agent->receiveId = agent->receiveThread.get_id();
        agent->sendThread = std::thread(sendLoop, agent);
        agent->sendId = agent->sendThread.get_id();
    } catch (...) {
        // The thread that did start is stopped and joined by the caller's stop.
        return -1;
    }
    return 0;
}

bool csServiceAgentOnOwnThread(const CSServiceAgent* agent) {
    if (agent == nullptr) return false;
    const std::thread::id self = std::this_thread::get_id();
    return self == agent->receiveId || self == agent->sendId;
}

int csServiceAgentStop(CSServiceAgent* agent, std::string* failed) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    auto say = [failed](const std::string& step, int ret) {
        if (failed == nullptr || ret == 0) return;
        if (!failed->empty()) *failed += ", ";
        *failed += step + " ret " + std::to_string(ret);
    };
    std::lock_guard<std::mutex> g(agent->stopLock);
    const bool wasRunning = agent->running.exchange(0) == 1;
    const bool threads = agent->receiveThread.joinable() || agent->sendThread.joinable();
    if (!wasRunning && !threads) return 0;
    int result = 0;
    if (agent->phy != nullptr) {
        result = wakeORVAPhyChannel(agent->phy) < 0 ? -1 : 0;
        say("waking its channel", result);
    }
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread* t : {&agent->receiveThread, &agent->sendThread}) {
        if (!t->joinable()) continue;
        if (t->get_id() == self) {
            // Joining itself would throw; the caller must hand the stop to another thread.
            CSLOG(com_kelmo::CSLOG_ERROR, kCSServiceAgentSource)
                << "Agent " << com_kelmo::csHexId(static_cast<uint32_t>(csServiceAgentGetAddress(agent)))
                << " asked to stop on its own thread: that thread is not joined";
            say("joining its own thread", -1);
            result = -1;
            continue;
        }
        t->join();
    }
    if (agent->crossbar != nullptr && agent->connection != -1) {
        // Let go of and closed in one step, and only while it is still this agent's: the session's
        // opener marks the connection as its session's once the connect has returned, which on a
        // loaded machine may come after the session's client left and this stop began; in between
        // the two steps that mark would have made the connection a session's again, to be closed
        // as one (its agent long gone) and never removed. A connection id that has another owner
        // (or none) is left as it is: it is no longer this agent's to close.
        const int closed =
            disconnectORVADataXBarOwned(agent->crossbar, agent->connection, csServiceAgentGetAddress(agent));
        const std::string connection = "letting go of and closing its connection " + std::to_string(agent->connection);
        say(closed == -2 ? connection + ", which another owner holds (left as it is)" : connection, closed);
        result |= closed == 0 ? 0 : -1;
    }
    return result;
}

int csServiceAgentRelease(CSServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    int result = csServiceAgentStop(agent);
    if (agent->phy != nullptr) {
        deleteORVAPhyChannel(agent->phy);
        agent->phy = nullptr;
    }
    if (agent->ready) result |= protocolAgentRelease(&agent->topAgent) == 0 ? 0 : -1;
    agent->ready = false;
    return result;
}

bool csServiceAgentConnectionAlive(const CSServiceAgent* agent) {
    if (agent == nullptr || agent->crossbar == nullptr || agent->connection == -1) return false;
    return getORVADataXBarConnectionOwnerId(getORVADataXBarFlowControl(agent->crossbar), agent->connection) ==
           csServiceAgentGetAddress(agent);
}

int32_t csServiceAgentGetAddress(const CSServiceAgent* agent) {
    if (agent == nullptr) return -1;
    return (agent->index & 0xFFFF) | (agent->serviceType << 24);
}

int csServiceAgentBindConnection(CSServiceAgent* agent, ORVADataXBarContext* crossbar, int32_t connection) {
    if (agent == nullptr || crossbar == nullptr || connection == -1) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    agent->crossbar = crossbar;
    agent->connection = connection;
    const ORVADataXBarConnectionOwner owner{csServiceAgentGetAddress(agent), agent->phy};
    return setORVADataXBarConnectionOwner(crossbar, connection, &owner);
}

int csServiceAgentSend(CSServiceAgent* agent, int32_t direction, int32_t elementCode, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    if (direction != 1 || elementCode < 0 || elementCode > 5) return -1;
    if (agent->local != 1) {
        if (agent->crossbar == nullptr) return -1;
        return sendORVADataXBarMessage(agent->crossbar, agent->connection, elementCode, message);
    }
    // The element code goes in front of the bytes, in a buffer of our own: the caller's buffer
    // may have no room for 4 more bytes.
    if (message->length > CS_AGENT_LOCAL_MESSAGE_MAX) return -1;
    std::array<uint8_t, PROTOCOL_MESSAGE_BUFFER_SIZE> buffer;
    std::memcpy(buffer.data(), message->data, static_cast<size_t>(message->length));
    ORVADataXBarMessage copy{message->address, buffer.data(), message->length};
    if (prependMessageWord(&copy, PROTOCOL_MESSAGE_BUFFER_SIZE, static_cast<uint32_t>(elementCode)) < 0) return -1;
    return writeORVAPhyChannel(agent->phy, 1, &copy);
}

int csServiceAgentReadOutgoing(CSServiceAgent* agent, int32_t direction, int32_t* elementCode,
                               ORVADataXBarMessage* message) {
    if (agent == nullptr || elementCode == nullptr || message == nullptr || message->data == nullptr ||
        message->length <= 0 || direction != 1) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    if (readORVAPhyChannel(agent->phy, 1, message) <= 0) return -1;
    uint32_t code = 0;
    const int n = stripMessageWord(&code, message);
    if (n < 0) return -1;
    *elementCode = static_cast<int32_t>(code);
    return n;
}

int prependMessageWord(ORVADataXBarMessage* message, int32_t capacity, uint32_t value) {
    if (message == nullptr || message->data == nullptr || message->length < 0) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    if (static_cast<int64_t>(message->length) + 4 > capacity) return -1;
    std::memmove(message->data + 4, message->data, static_cast<size_t>(message->length));
    std::memcpy(message->data, &value, 4);
    message->length += 4;
    return message->length;
}

int stripMessageWord(uint32_t* out, ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr || message->length < 4) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return -1;
    }
    if (out != nullptr) std::memcpy(out, message->data, 4);
    std::memmove(message->data, message->data + 4, static_cast<size_t>(message->length - 4));
    message->length -= 4;
    return message->length;
}

namespace {

// The published agent at `address` of `service`, its hold count raised when `hold`; under the
// table's (recursive) lock: a session opened on another thread inserts into the same table, and
// its storage may move meanwhile.
CSServiceAgent* lookUpAgent(ORVAService* service, int32_t address, bool hold) {
    if (service == nullptr || address < 0) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return nullptr;
    }
    const int32_t index = static_cast<int16_t>(address & 0xFFFF);
    ORVAResourceTable* agents = &service->agents;
    if (index < 0 || agents->getSlotCount == nullptr || agents->lockTable == nullptr || agents->unlockTable == nullptr) {
        return nullptr;
    }
    // The plugins' services (types 2 and 3) hold CSServiceAgents, found once published; another
    // service's slot (the DAVOZ adaptor's) holds its own kind of agent behind the same pointer,
    // handed out as it is and never held.
    const int32_t type = getORVAServiceId(service);
    const bool plugin = type == 2 || type == 3;
    agents->lockTable(agents);
    CSServiceAgent* agent = nullptr;
    if (index < agents->getSlotCount(agents)) {
        auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, index));
        if (slot != nullptr && slot->agent != nullptr && (!plugin || slot->agent->published)) agent = slot->agent;
    }
    if (agent != nullptr && hold) {
        if (plugin) {
            agent->holds.fetch_add(1);
        } else {
            agent = nullptr;
        }
    }
    agents->unlockTable(agents);
    return agent;
}

}  // namespace

CSServiceAgent* findServiceAgentInService(ORVAService* service, int32_t address) {
    return lookUpAgent(service, address, false);
}

CSServiceAgent* findServiceAgentByAddress(ORVACoreService* cs, int32_t address) {
    if (cs == nullptr || address < 0 || cs->neighbours.findService == nullptr) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return nullptr;
    }
    ORVAService* service = cs->neighbours.findService(cs->generalService, address >> 24);
    return service == nullptr ? nullptr : findServiceAgentInService(service, address);
}

CSServiceAgentHold::CSServiceAgentHold(CSServiceAgent* agent) : agent_(agent) {
    if (agent_ != nullptr) t_held.push_back(agent_);
}

CSServiceAgentHold& CSServiceAgentHold::operator=(CSServiceAgentHold&& other) noexcept {
    if (this != &other) {
        reset();
        agent_ = other.agent_;
        other.agent_ = nullptr;
    }
    return *this;
}

void CSServiceAgentHold::reset() {
    if (agent_ == nullptr) return;
    auto at = std::find(t_held.rbegin(), t_held.rend(), agent_);
    if (at != t_held.rend()) t_held.erase(std::next(at).base());
    agent_->holds.fetch_sub(1);
    agent_ = nullptr;
}

CSServiceAgentHold holdServiceAgentInService(ORVAService* service, int32_t address) {
    return CSServiceAgentHold(lookUpAgent(service, address, true));
}

CSServiceAgentHold holdServiceAgentByAddress(ORVACoreService* cs, int32_t address) {
    if (cs == nullptr || address < 0 || cs->neighbours.findService == nullptr) {
        CS_ARGCHECK_TRACE(kCSServiceAgentSource);
        return {};
    }
    ORVAService* service = cs->neighbours.findService(cs->generalService, address >> 24);
    return service == nullptr ? CSServiceAgentHold{} : holdServiceAgentInService(service, address);
}

void csServiceAgentWaitForHolds(CSServiceAgent* agent) {
    if (agent == nullptr) return;
    const int32_t own = static_cast<int32_t>(std::count(t_held.begin(), t_held.end(), agent));
    if (own > 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kCSServiceAgentSource)
            << "Agent " << com_kelmo::csHexId(static_cast<uint32_t>(csServiceAgentGetAddress(agent)))
            << " is ended by a thread that holds it for a delivery";
    }
    // Deliveries are short (one send into the crossbar or the agent's channel, whose writes time
    // out after a second): the wait polls.
    while (agent->holds.load() > own) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

AppProtoEventEncoder findAppEventEncoder(int32_t code) {
    std::call_once(g_encoderOnce, [] {
        int32_t count = 0;
        const AppEventEncoderEntry* table = appProtoEventEncoderTable(&count);
        if (table != nullptr && count > 0) g_encoders.assign(table, table + count);
        std::sort(g_encoders.begin(), g_encoders.end(), [](const AppEventEncoderEntry& a, const AppEventEncoderEntry& b) {
            return static_cast<int16_t>(a.code) < static_cast<int16_t>(b.code);
        });
    });
    const int16_t key = static_cast<int16_t>(code & 0xFFFF);
    auto at = std::lower_bound(g_encoders.begin(), g_encoders.end(), key,
                               [](const AppEventEncoderEntry& e, int16_t k) { return static_cast<int16_t>(e.code) < k; });
    if (at == g_encoders.end() || static_cast<int16_t>(at->code) != key) return nullptr;
    return at->encoder;
}

int getZEPPatientType() { return g_zepPatientType.load(); }

int setZEPPatientType(void*, int type) {
    unsigned int simulatorType = 0;
    switch (type) {
        case 1: simulatorType = 3; break;
        case 2: simulatorType = 9; break;
        case 16: simulatorType = 17; break;
        default: return -1;
    }
    const int result = db_setSimulatorType(nullptr, simulatorType);
    if (result != -1) g_zepPatientType = type;
    return result;
}
