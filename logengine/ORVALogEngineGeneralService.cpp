/*
 * Receives log-protocol messages from a channel, keeps the subscribers and the classes they follow
 * per patient, delivers log messages to them, and tracks patients and scenarios whose lives end
 * out of step. One thread passes messages through a tree of protocol agents down to the actions;
 * another ages subscribers and ends waits that ran out. An action leaves its encoded reply in the
 * service, and the request handler sends it. The registry, the patient and scenario lists, and the
 * waits have a lock each. Initialise before starting; release stops the threads before it frees
 * the trees.
 */
#include "ORVALogEngine.h"
#include "Platform.h"
#include "ORVALogEventActions.h"

#include "CSLog.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kLogEngineGeneralServiceSource = "ORVALogEngineGeneralService";
const char* const kActionSource = "ORVALELogProtoAction";

// Position of a class in LOG_CLASSES, which is also its index in a patient's rows of subscribers.
// Callers that accept LOG_ALL_CLASSES test for it themselves when -1 comes back.
int classSlot(int32_t logClass) {
    for (int i = 0; i < LOG_CLASS_COUNT; ++i) {
        if (LOG_CLASSES[i] == logClass) return i;
    }
    return -1;
}

// Copies the bytes instead of casting the pointer, because a word in a message can start at an odd
// offset, for instance behind a name of 3 bytes. The word is taken in host byte order, so the
// message has to be converted before.
int32_t readWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The subscriber by id (its slot), else by address; null when absent. Under the lock.
LogSubscriber* find(LogSubscriberRegistry* r, const AddressBlock* address, int32_t id) {
    if (id != LOG_NO_ID) {
        // The low half of an id is its slot: 0x00050003 leads to slot 3. The whole id is compared
        // afterwards, so 0x00060003 finds nothing when slot 3 holds 0x00050003.
        const int32_t slot = id & 0xFFFF;
        if (slot >= LOG_SUBSCRIBER_MAX) return nullptr;
        LogSubscriber* s = r->slots[static_cast<size_t>(slot)].get();
        return s != nullptr && s->id == id ? s : nullptr;
    }
    // Reached only with LOG_NO_ID. An explicit id that finds nothing has already returned null, so
    // the address is no second chance here; registerLogSubscriber makes that second lookup itself.
    if (address == nullptr) return nullptr;
    for (auto& s : r->slots) {
        if (s != nullptr && logAddressEqual(s->address, *address)) return s.get();
    }
    return nullptr;
}

// Takes the address out of the rows of current patients and out of those set aside for ended
// lives, whatever the class. The caller holds the registry lock. Rows that become empty stay in
// the maps.
void dropFromClasses(LogSubscriberRegistry* r, const AddressBlock& address) {
    for (auto* lists : {&r->patientClasses, &r->endedLifeClasses}) {
        for (auto& [key, rows] : *lists) {
            for (auto& row : rows) {
                row.erase(std::remove_if(row.begin(), row.end(),
                                         [&](const LogClassSubscriber& e) { return logAddressEqual(e.address, address); }),
                          row.end());
            }
        }
    }
}

// Body of both threads: mode 0 does the housekeeping, another mode receives. Each loop ends once
// running is no longer 1, which is what lets the stop join them.
void serviceThread(ORVALogEngineGeneralService* s, int mode) {
    platform::setCurrentThreadName(mode == 0 ? "log-housekeep" : "log-rx");
    if (mode == 0) {
        // Subscribers are aged every 2 s; the stop wakes the sleep.
        // Subscribers are aged and stopped patients past their wait let go every 2 s.
        while (s->running.load() == 1) {
            ageLogSubscribers(&s->subscribers);
            // Forgetting an ending patient can already let its held id go, through
            // keepIdHeldWhileOwed; the pass over held lives that follows then finds no entry for
            // it. Each call reads the clock anew, since the one before may have taken time to
            // write records.
            expireLEGSEndingPatients(s, std::chrono::steady_clock::now());
            expireLEGSHeldLives(s, std::chrono::steady_clock::now());
            expireLEGSUnstartedEnds(s, std::chrono::steady_clock::now());
            // 2000000 microseconds are the 2 s between passes. A false result ends the loop
            // without another pass.
            if (!sleepORVAWhileRunning(&s->housekeepingSleep, s->running, 2000000)) break;
        }
        return;
    }
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    // Without an endpoint the receive thread ends at once, while the housekeeping goes on.
    while (s->running.load() == 1 && s->endpoint != nullptr) {
        // The buffer is reused, so it is cleared to keep the tail of a longer earlier message from
        // standing behind a shorter one. The message header is rebuilt each time as well, with the
        // full capacity.
        std::fill(buffer.begin(), buffer.end(), 0);
        ORVADataXBarMessage m{nullptr, buffer.data(), LOG_MESSAGE_BUFFER_SIZE};
        const int n = readORVAPhyChannel(s->endpoint, 0, &m);
        if (n > 0) dispatchLogEngineMessage(s, buffer.data(), n);
    }
}

// The request's context: the service, and the message as the inter-service level left it.
bool requestArguments(MessageEntry* row, void* context, ORVADataXBarMessage* m, int32_t minimum,
                      ORVALogEngineGeneralService** service) {
    *service = static_cast<ORVALogEngineGeneralService*>(context);
    // `minimum` covers the fixed words that an action reads without a further test, such as 12
    // bytes for three words. Lengths found inside the message still have to be checked by the
    // action.
    if (row == nullptr || *service == nullptr || m == nullptr || m->data == nullptr || m->length < minimum) {
        CS_ARGCHECK_TRACE(kActionSource);
        return false;
    }
    return true;
}
// Works only for a message embedded in an XServiceMessage, as the pointer is cast back to the
// enclosing structure. A bare ORVADataXBarMessage handed to an action would make this read memory
// that is not an address.
const AddressBlock& addressOf(ORVADataXBarMessage* m) { return reinterpret_cast<XServiceMessage*>(m)->address; }

// An explicit subscriber id acts only for the subscriber registered from the message's address.
bool actsForItself(LogSubscriberRegistry* r, int32_t id, const AddressBlock& address) {
    // Without an id the request is resolved through its own address later, so there is nothing to
    // compare. With one, the stored address has to match, otherwise a wrong id would act on
    // another subscriber.
    if (id == LOG_NO_ID) return true;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    LogSubscriber* s = find(r, nullptr, id);
    return s != nullptr && logAddressEqual(s->address, address);
}

// A service reply: encoded through the general service's log agent (inter-service form) and
// kept for the request override to send.
int keepReply(ORVALogEngineGeneralService* s, const uint8_t* buffer, int32_t length) {
    // A copy, since the actions encode into a buffer on their own stack, which is gone by the time
    // the request handler sends the reply.
    s->reply.assign(buffer, buffer + length);
    return 0;
}

}  // namespace

// Words 2 and 5 are not compared, so two addresses that differ only there count as the same
// subscriber. Registration, class rows and removal share this test and have to agree on it.
bool logAddressEqual(const AddressBlock& a, const AddressBlock& b) {
    return a.word[4] == b.word[4] && a.word[3] == b.word[3] && a.word[1] == b.word[1] && a.word[0] == b.word[0];
}

AddressBlock logBuiltinAddress(int32_t kind) {
    // The kind goes into the top byte: 19 is 0x13 and gives 0x13000000, which stands in words 0
    // and 3, with all bits set in the other words.
    const uint32_t k = static_cast<uint32_t>(kind) << 24;
    return AddressBlock{{k, 0xFFFFFFFFu, 0xFFFFFFFFu, k, 0xFFFFFFFFu, 0xFFFFFFFFu}};
}

// ---- registry ----------------------------------------------------------------------------------
int32_t registerLogSubscriber(LogSubscriberRegistry* r, int32_t id, const AddressBlock* address, const void* data) {
    if (r == nullptr || address == nullptr || data == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return LOG_NO_ID;
    }
    // The block starts with its own length, and that length counts the length word too: {8,
    // source} is 8 bytes long. The bounds are checked before the copy because this word decides
    // how many bytes are read; the caller has to provide that many.
    const int32_t length = readWord(static_cast<const uint8_t*>(data));
    if (length < LOG_DATA_BLOCK_MIN || length >= LOG_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return LOG_NO_ID;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    LogSubscriber* known = find(r, address, id);
    // With an id, find ignores the address. This test keeps a registration from overwriting the
    // data of a subscriber at another address.
    if (id != LOG_NO_ID && known != nullptr && !logAddressEqual(known->address, *address)) return LOG_NO_ID;
    // An id that is no longer known, for instance one that has aged out, falls back to the
    // address, so the same address does not take a second slot. The id returned can therefore
    // differ from the one asked for.
    if (id != LOG_NO_ID && known == nullptr) known = find(r, address, LOG_NO_ID);
    if (known != nullptr) {
        // Registering again counts as a sign of life and starts the countdown afresh. A ttl of
        // LOG_NO_ID is left alone, so an exempt subscriber does not start to age.
        if (known->ttl != LOG_NO_ID) known->ttl = LOG_SUBSCRIBER_TTL;
        known->data.assign(bytes, bytes + length);
        return known->id;
    }
    for (int32_t slot = 0; slot < LOG_SUBSCRIBER_MAX; ++slot) {
        // The lowest free slot is taken, so with an unchanged core service id the id of a removed
        // subscriber is given out again.
        if (r->slots[static_cast<size_t>(slot)] != nullptr) continue;
        auto s = std::make_unique<LogSubscriber>();
        s->slot = slot;
        // Upper half from the core service id, lower half from the slot: 0x00050001 and slot 3
        // give 0x00050003. A later change of the core service id leaves the ids already given out
        // as they are.
        s->id = static_cast<int32_t>((static_cast<uint32_t>(r->coreServiceId) & 0xFFFF0000u) | static_cast<uint32_t>(slot));
        s->address = *address;
        s->data.assign(bytes, bytes + length);
        const int32_t source = readWord(bytes + 4);
        // The second word of the block is the source code, which is why the block must be long
        // enough to hold two words. Codes 0, 3 and 4 are not aged; the others go when they stop
        // renewing.
        s->ttl = source == 0 || source == 3 || source == 4 ? LOG_NO_ID : LOG_SUBSCRIBER_TTL;
        const int32_t newId = s->id;
        r->slots[static_cast<size_t>(slot)] = std::move(s);
        return newId;
    }
    return LOG_NO_ID;
}

LogSubscriber* findLogSubscriber(const AddressBlock* address, int32_t id, LogSubscriberRegistry* r) {
    if (r == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    return find(r, address, id);
}

int32_t getLogSubscriberData(LogSubscriberRegistry* r, int32_t id, const AddressBlock* address,
                             std::vector<uint8_t>* out) {
    if (r == nullptr || out == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    LogSubscriber* s = find(r, address, id);
    if (s == nullptr) return -1;
    // Copied under the lock, so the caller's bytes stay valid after the subscriber is removed or
    // registers new data.
    out->assign(s->data.begin(), s->data.end());
    return static_cast<int32_t>(out->size());
}

int32_t setLogSubscriberTTL(LogSubscriberRegistry* r, int32_t id, const AddressBlock* address, int32_t ttl) {
    if (r == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    LogSubscriber* s = find(r, address, id);
    if (s == nullptr) return -1;
    // Zero or a negative value selects the default. The unit is one ageing pass, so at a pass
    // every 2 s a ttl of 5 lasts at most about 10 s. LOG_NO_ID is stored as it is and switches the
    // ageing off.
    s->ttl = ttl > 0 ? ttl : LOG_SUBSCRIBER_TTL;
    return s->ttl;
}

int removeLogSubscriber(LogSubscriberRegistry* r, int32_t id, const AddressBlock* address) {
    if (r == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    LogSubscriber* s = find(r, address, id);
    if (s == nullptr) return -1;
    // The address is copied first because the reset destroys the subscriber that holds it. The
    // class rows are then cleared by the copy, so publishing no longer picks the removed address.
    const AddressBlock gone = s->address;
    r->slots[static_cast<size_t>(s->slot)].reset();
    dropFromClasses(r, gone);
    return 0;
}

int ageLogSubscribers(LogSubscriberRegistry* r) {
    if (r == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    for (auto& s : r->slots) {
        if (s == nullptr || s->ttl == LOG_NO_ID) continue;
        // removeLogSubscriber takes the same lock again, which works because it is recursive, and
        // empties the slot in place, so the loop over the slots stays valid. A ttl of 1 drops to 0
        // and is removed in this same pass.
        if (--s->ttl <= 0) removeLogSubscriber(r, s->id, nullptr);
    }
    return 0;
}

int subscribeLogPatientClass(LogSubscriberRegistry* r, const LogClassSubscriber* entry, int32_t patientId,
                             int32_t logClass) {
    if (r == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    const int slot = classSlot(logClass);
    if (slot < 0 && logClass != LOG_ALL_CLASSES) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    // Creates the patient's rows on first use, so a subscription may arrive before the patient is
    // listed. The class was checked above, so a rejected request leaves no empty entry behind.
    auto& rows = r->patientClasses[patientId];
    for (int i = 0; i < LOG_CLASS_COUNT; ++i) {
        if (logClass != LOG_ALL_CLASSES && i != slot) continue;
        auto& row = rows[static_cast<size_t>(i)];
        // An address stands once in a row, otherwise subscribing twice would deliver each message
        // twice. The entry already there is kept, along with the id it was made with.
        const bool present = std::any_of(row.begin(), row.end(), [&](const LogClassSubscriber& e) {
            return logAddressEqual(e.address, entry->address);
        });
        if (!present) row.push_back(*entry);
    }
    return 0;
}

int unsubscribeLogPatientClass(LogSubscriberRegistry* r, const LogClassSubscriber* entry, int32_t patientId,
                               int32_t logClass) {
    if (r == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    const int slot = classSlot(logClass);
    if (slot < 0 && logClass != LOG_ALL_CLASSES) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    auto it = r->patientClasses.find(patientId);
    // Having nothing subscribed counts as success, so an unsubscription can be repeated. The
    // lookup with find also avoids creating rows for an unknown patient.
    if (it == r->patientClasses.end()) return 0;
    for (int i = 0; i < LOG_CLASS_COUNT; ++i) {
        if (logClass != LOG_ALL_CLASSES && i != slot) continue;
        auto& row = it->second[static_cast<size_t>(i)];
        row.erase(std::remove_if(row.begin(), row.end(),
                                 [&](const LogClassSubscriber& e) { return logAddressEqual(e.address, entry->address); }),
                  row.end());
    }
    return 0;
}

// Clears the class rows only; the subscriber keeps its slot and id. The match is by address, and
// the id in the entry is not looked at.
int unsubscribeLogSubscriberAll(LogSubscriberRegistry* r, const LogClassSubscriber* entry) {
    if (r == nullptr || entry == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    dropFromClasses(r, entry->address);
    return 0;
}

int removeLogPatientSubscriptions(LogSubscriberRegistry* r, int32_t patientId) {
    if (r == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    r->patientClasses.erase(patientId);
    return 0;
}

int setAsideLogPatientSubscriptions(LogSubscriberRegistry* r, int32_t patientId, const std::vector<int32_t>& scenarioRefs) {
    if (r == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    auto it = r->patientClasses.find(patientId);
    if (it == r->patientClasses.end()) return 0;
    // Each open scenario gets a copy of the rows, so its last messages still reach the ended
    // life's followers after the patient id is taken again. try_emplace leaves rows set aside for
    // an earlier life untouched. With no open scenario the rows are simply dropped.
    for (int32_t ref : scenarioRefs) r->endedLifeClasses.try_emplace(ref, it->second);
    r->patientClasses.erase(it);
    return 0;
}

int dropLogScenarioEndSubscriptions(LogSubscriberRegistry* r, int32_t scenarioRef) {
    if (r == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    r->endedLifeClasses.erase(scenarioRef);
    return 0;
}

std::vector<LogClassSubscriber> findLogClassSubscribers(LogSubscriberRegistry* r, int32_t patientId, int32_t logClass) {
    const int slot = classSlot(logClass);
    if (r == nullptr || slot < 0) return {};
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    auto it = r->patientClasses.find(patientId);
    // Returns a copy of the row, so the caller can work through it without the lock while
    // subscriptions change.
    return it == r->patientClasses.end() ? std::vector<LogClassSubscriber>{} : it->second[static_cast<size_t>(slot)];
}

int32_t countLogSubscribers(LogSubscriberRegistry* r) {
    if (r == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    return static_cast<int32_t>(std::count_if(r->slots.begin(), r->slots.end(), [](const auto& s) { return s != nullptr; }));
}

// ---- general service ---------------------------------------------------------------------------
namespace {

// Class-96 requests: run the action with the message's address triples swapped into reply form,
// then send the reply it left.
int onLogProtocolRequest(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    auto* s = static_cast<ORVALogEngineGeneralService*>(context);
    if (row == nullptr || s == nullptr || s->engine == nullptr || m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    ProtocolAction action = nullptr;
    switch (row->code) {
        case LOG_SERVICE_REGISTER: action = onLogRegister; break;
        case LOG_SERVICE_UNREGISTER: action = onLogUnregister; break;
        case LOG_SERVICE_SUBSCRIBE: action = onLogSubscribeClasses; break;
        case LOG_SERVICE_UNSUBSCRIBE: action = onLogUnsubscribeClasses; break;
        // Another code leaves here with success, before the address is swapped, and gets no reply.
        default: return 0;
    }
    // The actions see the address in reply form: the sender's triple is the destination.
    auto* x = reinterpret_cast<XServiceMessage*>(m);
    AddressBlock swapped{};
    if (swapXServiceAddress(&swapped, &x->address) == -1) return -1;
    // Swapped in place, so addressOf gives the actions the sender as the destination. This is the
    // form stored at registration, and publishLogMessage later uses it as the target without
    // another swap.
    x->address = swapped;
    // Cleared so that an action that leaves no reply, such as onLogUnregister, does not send the
    // answer to the previous request. The service holds a single reply without a lock, so requests
    // have to be dispatched one at a time.
    s->reply.clear();
    if (action(row, s, m) == -1) return -1;
    if (s->reply.empty()) return 0;
    XServiceMessage out{};
    // Full size instead of the reply's own size, to leave room for the address that is inserted
    // next. The copy fits because the replies were encoded into buffers of this same size.
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), s->reply.data(), s->reply.size());
    out.message = {nullptr, buffer.data(), static_cast<int32_t>(s->reply.size())};
    if (insertXServiceMessageAddress(&s->agentTree, LOG_CONVERSION_NETWORK, &out, &x->address) == -1) return -1;
    return writeORVAPhyChannel(s->endpoint, 1, &out.message) == -1 ? -1 : 0;
}

int onLogRecordMessage(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    // The two external overrides share this function and the row's code chooses: 1 carries a
    // record with plain text, 2 carries a whole message that is unwrapped again through relayTree.
    if (row != nullptr && row->code == 1) return onLogExternalRecord(row, context, m);
    if (row != nullptr && row->code == 2) return onLogRelayedMessage(row, context, m);
    return 0;
}

}  // namespace

// Builds both protocol trees, hooks in the actions and registers the built-in subscribers, but
// starts no thread. Failures after treeBuilt is set go through the release function, which frees
// what the flags say was built; before that point the tree has to be released here.
int initORVALogEngineGeneralService(ORVALogEngineGeneralService* s, int32_t coreServiceId, ORVAPhyChannel* endpoint,
                                    ORVALogEngine* engine) {
    if (s == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    s->running.store(0);
    s->engine = engine;
    s->endpoint = endpoint;
    // Has to come before the registrations below, because registerLogSubscriber takes the upper
    // half of new ids from this value.
    setLEGSCoreServiceId(s, coreServiceId);
    s->agentTree = ProtocolAgentNode{};
    if (initInterServiceProtocolAgent(&s->agentTree, s) != 0) return -1;
    ProtocolAgentNode log{};
    if (initLogProtocolAgent(&log, s) != 0 || protocolAgentAddChild(&s->agentTree, &log) != 0) {
        protocolAgentRelease(&s->agentTree);
        return -1;
    }
    s->treeBuilt = true;
    ProtocolAgentNode* logAgent = protocolAgentFindChild(&s->agentTree, LOG_PROTOCOL_ID);
    const ProtocolOverride service[4] = {{1, onLogProtocolRequest}, {2, onLogProtocolRequest},
                                         {3, onLogProtocolRequest}, {4, onLogProtocolRequest}};
    const ProtocolOverride external[2] = {{1, onLogRecordMessage}, {2, onLogRecordMessage}};
    const ProtocolOverride text[1] = {{2, onLogRelayedText}};  // refuses what arrives directly
    if (logAgent == nullptr ||
        protocolAgentOverrideMessageActions(protocolAgentFindChild(logAgent, LOG_CLASS_TEXT), 1, text) != 0 ||
        protocolAgentOverrideMessageActions(protocolAgentFindChild(logAgent, LOG_CLASS_SERVICE), 4, service) != 0 ||
        protocolAgentOverrideMessageActions(protocolAgentFindChild(logAgent, LOG_CLASS_EXTERNAL), 2, external) != 0) {
        releaseORVALogEngineGeneralService(s);
        return -1;
    }
    if (initLEGSEventProtocolAgents(s) != 0) {
        releaseORVALogEngineGeneralService(s);
        return -1;
    }
    // A second log tree without the inter-service level above it. onLogRelayedMessage feeds it
    // with a message it has rebuilt, which begins at the log protocol.
    if (initLogProtocolAgent(&s->relayTree, s) != 0) {
        releaseORVALogEngineGeneralService(s);
        return -1;
    }
    s->relayTreeBuilt = true;
    const ProtocolOverride relayedText[1] = {{2, onLogRelayedText}};
    if (protocolAgentOverrideMessageActions(protocolAgentFindChild(&s->relayTree, LOG_CLASS_TEXT), 1, relayedText) != 0) {
        releaseORVALogEngineGeneralService(s);
        return -1;
    }
    // The built-in subscribers: the log engine, the scenario and simulation engines, and source 0.
    const int32_t builtins[4][2] = {{9, 19}, {3, 16}, {4, 17}, {0, 0}};
    int32_t last = LOG_NO_ID;
    for (const auto& b : builtins) {
        // A minimal data block: its own length of 8 bytes, then the source code. In each pair the
        // source code comes first and the address kind second, so {9, 19} is source 9 at the
        // address built from 0x13000000.
        const int32_t data[2] = {8, b[0]};
        const AddressBlock address = logBuiltinAddress(b[1]);
        last = registerLogSubscriber(&s->subscribers, LOG_NO_ID, &address, data);
        if (last == LOG_NO_ID) continue;
        // registerLogSubscriber exempts only the codes 0, 3 and 4, so source 9 would age out
        // without this call.
        setLogSubscriberTTL(&s->subscribers, last, nullptr, LOG_NO_ID);
        if (b[0] == 9) setLogEngineSourceId(engine, last);
    }
    if (last == LOG_NO_ID) {
        releaseORVALogEngineGeneralService(s);
        return -1;
    }
    return 0;
}

int startORVALogEngineGeneralService(ORVALogEngineGeneralService* s) {
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    // The exchange lets one caller through; a second start returns without assigning over a
    // joinable std::thread, which would terminate the program. running has to be 1 before the
    // threads exist, since their loops leave at once otherwise.
    if (s->running.exchange(1) == 1) return 0;
    s->housekeepingThread = std::thread(serviceThread, s, 0);
    s->receiveThread = std::thread(serviceThread, s, 1);
    return 0;
}

int stopORVALogEngineGeneralService(ORVALogEngineGeneralService* s) {
    if (s == nullptr || s->running.exchange(0) == 0) return 0;
    // Either thread may be blocked, one in its sleep and one in a channel read, so both are woken
    // after running is 0 and before the joins. Without that a join could last until the sleep ends
    // or the next message comes. Neither service thread may call this, as a thread cannot join
    // itself.
    wakeORVAStopSleep(&s->housekeepingSleep);
    if (s->endpoint != nullptr) wakeORVAPhyChannel(s->endpoint);
    if (s->housekeepingThread.joinable()) s->housekeepingThread.join();
    if (s->receiveThread.joinable()) s->receiveThread.join();
    return 0;
}

int releaseORVALogEngineGeneralService(ORVALogEngineGeneralService* s) {
    if (s == nullptr) return -1;
    // The threads go first because they dispatch through the trees and use the registry that is
    // emptied below. The two flags allow a partly built service to be released, and a second call
    // to pass over the trees.
    stopORVALogEngineGeneralService(s);
    int result = 0;
    if (s->treeBuilt) result = protocolAgentRelease(&s->agentTree);
    s->treeBuilt = false;
    // The or keeps a -1 from either tree, since -1 has all bits set.
    if (s->relayTreeBuilt) result |= protocolAgentRelease(&s->relayTree);
    s->relayTreeBuilt = false;
    std::lock_guard<std::recursive_mutex> hold(s->subscribers.lock);
    for (auto& slot : s->subscribers.slots) slot.reset();
    s->subscribers.patientClasses.clear();
    return result;
}

void setLEGSCoreServiceId(ORVALogEngineGeneralService* s, int32_t id) {
    if (s == nullptr) return;
    s->coreServiceIds[0] = s->coreServiceIds[1] = id;
    // The registry has its own copy of the id, changed under its lock, because a registration on
    // the receive thread may be building an id from it.
    std::lock_guard<std::recursive_mutex> hold(s->subscribers.lock);
    s->subscribers.coreServiceId = id;
}

void setLEGSGatewayId(ORVALogEngineGeneralService* s, int32_t id) {
    if (s != nullptr) s->gatewayId.store(id);
}

int32_t getLogSourceData(ORVALogEngineGeneralService* s, const LogHeader* header, std::vector<uint8_t>* out) {
    if (s == nullptr || header == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    // The header's source id decides when it is set. With LOG_NO_ID the address does, which is the
    // form that the received records in this document use for their sender.
    return getLogSubscriberData(&s->subscribers, header->sourceId, &header->address, out);
}

int dispatchLogEngineMessage(ORVALogEngineGeneralService* s, uint8_t* buffer, int32_t length) {
    // Runs the chain from the inter-service level down to the action on the caller's thread. The
    // buffer is handed on without a copy, so it has to stay valid until the call returns.
    if (s == nullptr || buffer == nullptr || length <= 0 || length > LOG_MESSAGE_BUFFER_SIZE || !s->treeBuilt) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    XServiceMessage m{};
    m.message = {nullptr, buffer, length};
    return protocolAgentUnwrapXService(&s->agentTree, &m, 0);
}

int publishLogMessage(ORVALogEngineGeneralService* s, int32_t patientId, int32_t logClass, const uint8_t* message,
                      int32_t length, int32_t scenarioRef) {
    if (s == nullptr || message == nullptr || length <= 0 || length > LOG_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    std::vector<LogClassSubscriber> row;
    bool endedLife = false;
    if (scenarioRef != LOG_NO_ID) {
        std::lock_guard<std::recursive_mutex> hold(s->subscribers.lock);
        auto it = s->subscribers.endedLifeClasses.find(scenarioRef);
        const int slot = classSlot(logClass);
        // A scenario of an ended life has followers of its own. Finding it here settles the matter
        // even if the row is empty: falling back to patientId would send the old life's message to
        // the followers of the life that has the id now.
        if (it != s->subscribers.endedLifeClasses.end() && slot >= 0) {
            endedLife = true;
            row = it->second[static_cast<size_t>(slot)];
        }
    }
    if (!endedLife) row = findLogClassSubscribers(&s->subscribers, patientId, logClass);
    if (row.empty()) return 0;
    LogEngineCoreLink* link = getLogEngineCoreLink(s->engine);
    if (link == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    std::vector<AddressBlock> targets;
    for (const auto& e : row) targets.push_back(e.address);
    // A copy, because the delivery takes a writable message while the caller's bytes are const.
    std::vector<uint8_t> buffer(message, message + length);
    XServiceMessage m{};
    m.message = {nullptr, buffer.data(), length};
    std::vector<LogDeliveryResult> results;
    // Sent without the registry lock. The targets are copies, so subscribers can register or leave
    // while a slow delivery is under way.
    const int result = link->deliver(s->gatewayId.load(), &m, targets, &results);
    if (result != -1) return result;
    // After a failed delivery the outcome of the last removal is returned. It stays -1 when no
    // target was reported unreachable.
    int last = -1;
    for (const auto& r : results) {
        if (r.status != LOG_DELIVERY_UNREACHABLE) continue;
        // Only targets reported as unreachable are dropped; another status leaves the subscriber
        // in place. The second call covers an address that has class rows but no slot, for which
        // removeLogSubscriber returns before it gets to the rows.
        last = removeLogSubscriber(&s->subscribers, LOG_NO_ID, &r.address);
        LogClassSubscriber entry{LOG_NO_ID, r.address};
        unsubscribeLogSubscriberAll(&s->subscribers, &entry);
    }
    return last;
}

// ---- log-protocol actions ----------------------------------------------------------------------
int onLogRegister(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, 12, &s)) return -1;
    // {id, L, source code, ...}: the decoder has checked 8 <= L and 4 + L <= the payload.
    const int32_t requested = readWord(m->data);
    const int32_t l = readWord(m->data + 4);
    // l counts its own length word, so the block ends at 4 + l: a block of 8 bytes needs a message
    // of 12. The sum is 64-bit, because a huge l would overflow 32 bits and slip through the
    // comparison.
    if (l < LOG_DATA_BLOCK_MIN || 4 + static_cast<int64_t>(l) > m->length || l >= LOG_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kActionSource);
        return -1;
    }
    std::vector<uint8_t> data(m->data + 4, m->data + 4 + l);
    // A refused registration does not fail the action. The reply still goes out, with LOG_NO_ID in
    // it, and so tells the sender.
    const int32_t id = registerLogSubscriber(&s->subscribers, requested, &addressOf(m), data.data());
    uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE];
    int32_t type = LOG_CONVERSION_NETWORK;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    LogServiceDescriptor reply{nullptr, id};
    ProtocolAgentNode* log = protocolAgentFindChild(&s->agentTree, LOG_PROTOCOL_ID);
    const int32_t n = encodeLogClass96Msg257(log, &type, &reply, buffer, &capacity);
    if (n <= 0) return -1;
    keepReply(s, buffer, n);
    return 0;
}

int onLogUnregister(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, 4, &s)) return -1;
    const int32_t id = readWord(m->data);
    if (!actsForItself(&s->subscribers, id, addressOf(m))) return -1;
    // With an explicit id the lookup ignores the address, which actsForItself has already matched;
    // with LOG_NO_ID the sender's address finds the slot. No reply is kept, so none is sent.
    return removeLogSubscriber(&s->subscribers, id, &addressOf(m)) == -1 ? -1 : 0;
}

namespace {
// {id, patient, n, n class bytes}; n INT_MAX: all classes. Checked by the decoder; again here.
bool readClassList(ORVADataXBarMessage* m, int32_t* id, int32_t* patient, std::vector<uint8_t>* classes, bool* all) {
    *id = readWord(m->data);
    *patient = readWord(m->data + 4);
    const int32_t n = readWord(m->data + 8);
    *all = n == LOG_NO_ID;
    if (*all) return true;
    // The length has to match exactly, not just suffice: 3 classes need a message of 15 bytes.
    if (n < 0 || 12 + static_cast<int64_t>(n) != m->length) return false;
    classes->assign(m->data + 12, m->data + 12 + n);
    return true;
}
}  // namespace

int onLogSubscribeClasses(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, 12, &s)) return -1;
    int32_t id, patient;
    bool all;
    std::vector<uint8_t> requested;
    if (!readClassList(m, &id, &patient, &requested, &all)) return -1;
    if (!actsForItself(&s->subscribers, id, addressOf(m))) return -1;
    const LogClassSubscriber entry{id, addressOf(m)};
    ORVAArray accepted{};
    if (initORVAArray(&accepted, 8, 8, 1) != 0) return -1;
    int result = 0;
    if (all) {
        result = subscribeLogPatientClass(&s->subscribers, &entry, patient, LOG_ALL_CLASSES);
    } else {
        for (uint8_t c : requested) {
            // An unknown class is left out of `accepted` without failing the request, so the
            // sender can tell from the reply which classes it got. Asking for one known and one
            // unknown class gives a reply with a count of 1.
            if (subscribeLogPatientClass(&s->subscribers, &entry, patient, c) == 0) {
                accepted.insert(&accepted, accepted.count, &c);
            }
        }
    }
    if (result == 0) {
        const int32_t record[2] = {0, id};
        // For all classes the count field carries LOG_NO_ID, the same mark as in the request, and
        // the list stays empty.
        LogClassListReplyDescriptor reply{record, patient, all ? LOG_NO_ID : accepted.count, &accepted};
        uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE];
        int32_t type = LOG_CONVERSION_NETWORK;
        int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
        ProtocolAgentNode* log = protocolAgentFindChild(&s->agentTree, LOG_PROTOCOL_ID);
        const int32_t n = encodeLogClass96Msg259(log, &type, &reply, buffer, &capacity);
        result = n <= 0 ? -1 : keepReply(s, buffer, n);
    }
    // Also reached when the encoder fails, so the array is freed on both paths. The encoded bytes
    // are no longer tied to it, as keepReply has copied them.
    freeORVAArray(&accepted);
    return result;
}

int onLogUnsubscribeClasses(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, 12, &s)) return -1;
    int32_t id, patient;
    bool all;
    std::vector<uint8_t> classes;
    if (!readClassList(m, &id, &patient, &classes, &all)) return -1;
    if (!actsForItself(&s->subscribers, id, addressOf(m))) return -1;
    const LogClassSubscriber entry{id, addressOf(m)};
    int result = 0;
    // One unknown class turns the result into -1, but the classes after it are still unsubscribed.
    for (uint8_t c : classes) result |= unsubscribeLogPatientClass(&s->subscribers, &entry, patient, c);
    return result;
}

int onLogExternalRecord(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, LOG_DATA_BLOCK_MIN, &s)) return -1;
    // The decoder has converted the frame and checked every length against the payload:
    // {L-byte data block, stamp, key, 1, n, n bytes}.
    const int64_t l = readWord(m->data);
    // The sums are 64-bit because l comes out of the message and could wrap a 32-bit sum past the
    // check below. The 8 bytes added there are the two words behind the key, the second of which
    // is the text length.
    const int64_t frame = l + LOG_RECORD_STAMP_SIZE + LOG_RECORD_KEY_SIZE;
    if (l < LOG_DATA_BLOCK_MIN || frame + 8 > m->length) return -1;
    LogRecordStamp stamp;
    LogRecordKey key;
    // Copied instead of cast, since l need not be a multiple of what the structures' alignment
    // asks for.
    std::memcpy(&stamp, m->data + l, sizeof stamp);
    std::memcpy(&key, m->data + l + LOG_RECORD_STAMP_SIZE, sizeof key);
    const int64_t n = readWord(m->data + frame + 4);
    if (n < 0 || frame + 8 + n > m->length || n >= LOG_MESSAGE_BUFFER_SIZE) return -1;
    // The text goes to the database as a terminated string: copy it out of the message.
    std::vector<char> text(static_cast<size_t>(n) + 1, '\0');
    std::memcpy(text.data(), m->data + frame + 8, static_cast<size_t>(n));
    LogRecord record{};
    record.source = m->data;
    record.time = LogTime{stamp.year, static_cast<int8_t>(stamp.month), static_cast<int8_t>(stamp.day),
                          static_cast<int8_t>(stamp.hour), static_cast<int8_t>(stamp.minute),
                          static_cast<int8_t>(stamp.second)};
    record.refA = key.patientRef;
    record.refB = key.logRef;
    record.code = key.logCode;
    LogRecordDescriptor d{};
    d.record = &record;
    d.w(1) = LogWord::ofInt(static_cast<int32_t>(n));
    d.w(2) = LogWord::ofText(text.data());
    // No subscriber id travels with the record, so the sender's address identifies the source.
    LogHeader header{LOG_NO_ID, addressOf(m)};
    ORVALogGenerator* g = getLogEngineGenerator(s->engine);
    return generateLogRecord(g, &header, record.code, &d) == -1 ? -1 : 0;
}

namespace {

// The frame of a received record (converted by the row's decoder): data block, stamp and key.
// The offset behind the key, or -1.
int64_t readRecordFrame(const ORVADataXBarMessage* m, LogRecord* record) {
    // Fills the record from the frame and tells where the payload starts. With a data block of 8
    // bytes the stamp starts at 8 and the key at 8 + LOG_RECORD_STAMP_SIZE. record->source points
    // into the message, so the message has to outlive the record.
    if (m->length < LOG_DATA_BLOCK_MIN) return -1;
    const int64_t l = readWord(m->data);
    const int64_t end = l + LOG_RECORD_STAMP_SIZE + LOG_RECORD_KEY_SIZE;
    if (l < LOG_DATA_BLOCK_MIN || end > m->length) return -1;
    LogRecordStamp stamp;
    LogRecordKey key;
    std::memcpy(&stamp, m->data + l, sizeof stamp);
    std::memcpy(&key, m->data + l + LOG_RECORD_STAMP_SIZE, sizeof key);
    record->source = m->data;
    record->time = LogTime{stamp.year, static_cast<int8_t>(stamp.month), static_cast<int8_t>(stamp.day),
                           static_cast<int8_t>(stamp.hour), static_cast<int8_t>(stamp.minute),
                           static_cast<int8_t>(stamp.second)};
    record->valueA = stamp.systemTime;
    record->valueB = stamp.patientTime;
    record->refA = key.patientRef;
    record->refB = key.logRef;
    record->code = key.logCode;
    return end;
}

// A counted block at `at`: {n, n bytes} within the message. Its offset behind, or -1.
int64_t readBlock(const ORVADataXBarMessage* m, int64_t at, int64_t* n) {
    if (at + 4 > m->length) return -1;
    *n = readWord(m->data + at);
    // An empty block is accepted. For `at` = 112 and a count of 3 the bytes lie at 116 to 118 and
    // 119 is returned, where the next field starts without padding.
    if (*n < 0 || at + 4 + *n > m->length) return -1;
    return at + 4 + *n;
}

}  // namespace

int onLogRelayedMessage(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, LOG_DATA_BLOCK_MIN, &s) || !s->relayTreeBuilt) return -1;
    LogRecord record{};
    const int64_t frame = readRecordFrame(m, &record);
    if (frame == -1 || frame + 4 > m->length) return -1;
    int64_t n = 0;
    // The word at `frame` is passed over: the count stands at frame + 4 and the bytes at frame +
    // 8. The block has to hold at least a key, because the relayed message begins with one.
    if (readBlock(m, frame + 4, &n) == -1 || n < LOG_RECORD_KEY_SIZE) return -1;
    // The relayed key and payload, behind the received stamp and a header of their own.
    const int64_t whole = n + (frame - LOG_RECORD_KEY_SIZE) + LOG_HEADER_SIZE;
    // The limit applies to the message after wrapping, not just to its payload, as the header,
    // data block and stamp are put into the same fixed buffer.
    if (whole > LOG_MESSAGE_BUFFER_SIZE) return -1;
    // The received key is left out, since the relayed block brings its own. record.source is moved
    // to this copy below, away from the message.
    std::vector<uint8_t> block(m->data, m->data + (frame - LOG_RECORD_KEY_SIZE));  // data block and stamp
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), m->data + frame + 8, static_cast<size_t>(n));
    record.source = block.data();
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t length = rewrapLogRecordMessage(nullptr, LOG_CONVERSION_NETWORK, &record, buffer.data(),
                                                  static_cast<int32_t>(n), &capacity);
    if (length <= 0) return -1;
    XServiceMessage relayed{};
    relayed.message = {nullptr, buffer.data(), length};
    // The sender's address and the relayed flag travel beside the message bytes. The handler is
    // given &relayed.message and casts it back to XServiceMessage to read them, so a bare message
    // would not do here.
    relayed.address = addressOf(m);
    relayed.value = LOG_RELAYED_FLAG;
    return s->relayTree.unwrap(&s->relayTree, &relayed.message, LOG_CONVERSION_NETWORK) == -1 ? -1 : 0;
}

int onLogRelayedText(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    ORVALogEngineGeneralService* s;
    if (!requestArguments(row, context, m, LOG_DATA_BLOCK_MIN, &s)) return -1;
    // This action is hooked into both trees, and the flag set by onLogRelayedMessage tells a
    // rebuilt message from one that came in on its own.
    if ((reinterpret_cast<XServiceMessage*>(m)->value & LOG_RELAYED_FLAG) == 0) return -1;
    LogRecord record{};
    int64_t at = readRecordFrame(m, &record);
    // {count, #1, #2, name, first block, #4, second block}
    if (at == -1 || at + 12 > m->length) return -1;
    float value;
    std::memcpy(&value, m->data + at + 4, sizeof value);
    const int32_t second = readWord(m->data + at + 8);
    int64_t nameLength = 0, firstLength = 0, secondLength = 0;
    // Traced with the frame ending at 100, a name of 3 bytes and a first block of 5: value at 104,
    // second word at 108, name length at 112, name at 116, first length at 119, first bytes at
    // 123, fourth word at 128, second length at 132, second bytes at 136.
    const int64_t nameAt = at + 16;
    at = readBlock(m, at + 12, &nameLength);
    // Strictly below the limit, so the zeroed array that takes the name keeps a terminator behind
    // the longest one.
    if (at == -1 || nameLength >= LOG_NAME_LIMIT) return -1;
    const int64_t firstAt = at + 4;
    at = readBlock(m, at, &firstLength);
    if (at == -1 || at + 4 > m->length) return -1;
    const int32_t fourth = readWord(m->data + at);
    const int64_t secondAt = at + 8;
    if (readBlock(m, at + 4, &secondLength) == -1) return -1;
    // Terminated copies: the texts reach the database as strings.
    char name[LOG_NAME_LIMIT] = {};
    std::memcpy(name, m->data + nameAt, static_cast<size_t>(nameLength));
    std::vector<char> first(m->data + firstAt, m->data + firstAt + firstLength);
    first.push_back('\0');
    std::vector<char> last(m->data + secondAt, m->data + secondAt + secondLength);
    last.push_back('\0');
    LogRecordDescriptor d{};
    d.record = &record;
    d.w(1) = LogWord::ofFloat(value);
    d.w(2) = LogWord::ofInt(second);
    d.w(3) = LogWord::ofText(name);
    d.w(4) = LogWord::ofInt(fourth);
    // The lengths are passed beside the texts because a block may contain a zero byte, at which a
    // plain string would end early.
    d.w(5) = LogWord::ofInt(static_cast<int32_t>(firstLength));
    d.w(6) = LogWord::ofText(first.data());
    d.w(7) = LogWord::ofInt(static_cast<int32_t>(secondLength));
    d.w(8) = LogWord::ofText(last.data());
    LogHeader header{LOG_NO_ID, addressOf(m)};
    return generateLogRecord(getLogEngineGenerator(s->engine), &header, record.code, &d) == -1 ? -1 : 0;
}

// ---- patient and scenario lists ----------------------------------------------------------------
namespace {
// Pairs an id with its upper half: 0x00050003 becomes {0x00050000, 0x00050003}. The whole id is
// part of the key, so two ids cannot share an entry. Adding, removing and looking up all have to
// build the key here.
std::pair<int32_t, int32_t> listKey(int32_t id) {
    return {static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u), id};
}
}  // namespace

int addLEGSPatientInfo(ORVALogEngineGeneralService* s, const LEGSPatientEntry* entry) {
    if (s == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    LEGSPatientEntry copy = *entry;
    // Terminates the copy, not the caller's entry, in case a name fills the whole array. Storing
    // it replaces an entry that has the same id.
    copy.name[sizeof copy.name - 1] = '\0';
    std::unique_lock<std::shared_mutex> hold(s->listsLock);
    s->patientList[listKey(entry->patientId)] = copy;
    return 0;
}

int removeLEGSPatientInfo(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr) return -1;
    std::unique_lock<std::shared_mutex> hold(s->listsLock);
    return s->patientList.erase(listKey(patientId)) == 1 ? 0 : -1;
}

int addLEGSScenarioInfo(ORVALogEngineGeneralService* s, const LEGSScenarioInfo* entry) {
    if (s == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    std::unique_lock<std::shared_mutex> hold(s->listsLock);
    s->scenarioList[listKey(entry->scenarioRef)] = *entry;
    return 0;
}

int removeLEGSScenarioInfo(ORVALogEngineGeneralService* s, int32_t scenarioRef) {
    if (s == nullptr) return -1;
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        // The ended life's times and its set-aside followers go with the scenario, even when it is
        // not listed and -1 is returned. After this endedLifeOwes no longer counts the scenario.
        // The three locks are taken one after the other, not nested.
        s->endedLifeScenarios.erase(scenarioRef);
    }
    dropLogScenarioEndSubscriptions(&s->subscribers, scenarioRef);
    std::unique_lock<std::shared_mutex> hold(s->listsLock);
    return s->scenarioList.erase(listKey(scenarioRef)) == 1 ? 0 : -1;
}

int32_t getLEGSPatientLogRef(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr) return LOG_NO_ID;
    std::shared_lock<std::shared_mutex> hold(s->listsLock);
    auto it = s->patientList.find(listKey(patientId));
    // LOG_NO_ID does not prove that the patient is unknown, since an entry may hold that value as
    // its reference; isLEGSPatientListed answers that question.
    return it == s->patientList.end() ? LOG_NO_ID : it->second.reference;
}

bool isLEGSPatientListed(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr) return false;
    std::shared_lock<std::shared_mutex> hold(s->listsLock);
    return s->patientList.count(listKey(patientId)) != 0;
}

int32_t getLEGSScenarioPatientRef(ORVALogEngineGeneralService* s, int32_t scenarioRef) {
    if (s == nullptr) return LOG_NO_ID;
    std::shared_lock<std::shared_mutex> hold(s->listsLock);
    auto it = s->scenarioList.find(listKey(scenarioRef));
    return it == s->scenarioList.end() ? LOG_NO_ID : it->second.patientRef;
}

std::vector<int32_t> getLEGSScenariosOfPatient(ORVALogEngineGeneralService* s, int32_t patientId) {
    std::vector<int32_t> refs;
    if (s == nullptr) return refs;
    std::shared_lock<std::shared_mutex> hold(s->listsLock);
    // A scan, because the list is keyed by scenario and not by patient. The refs are returned as
    // copies, so a caller can remove the scenarios while it walks through them.
    for (const auto& [key, info] : s->scenarioList)
        if (info.patientRef == patientId) refs.push_back(info.scenarioRef);
    return refs;
}

namespace {
bool endedLifeOwes(ORVALogEngineGeneralService* s, int32_t patientId);

// A life of the id ends while the id is held behind an earlier life's owed rows: the hold stays
// while those rows are owed (what the life kept waits on with the id, for the last of them); once
// none is, it goes with the life, and what the life kept is written with its end.
void keepIdHeldWhileOwed(ORVALogEngineGeneralService* s, int32_t patientId) {
    // Worked out before endingLock is taken, because endedLifeOwes locks that non-recursive mutex
    // itself and would block forever here.
    const bool owed = endedLifeOwes(s, patientId);
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        if (s->heldLives.count(patientId) == 0 || owed) return;
        s->heldLives.erase(patientId);
    }
    holdLEPatientRecords(getLogEnginePatientManager(s->engine), patientId, false);
}
}  // namespace

// Ends the logging of an id: list entry, wait, record and subscriptions, plus a hold that nothing
// is owed for. With keepForOpenScenarios the followers are set aside under each open scenario
// instead of being dropped. INT_MAX marks the absence of an id and is refused.
int forgetLEGSPatient(ORVALogEngineGeneralService* s, int32_t patientId, bool keepForOpenScenarios) {
    if (s == nullptr || s->engine == nullptr || patientId == INT_MAX) return -1;
    removeLEGSPatientInfo(s, patientId);
    ORVALogEnginePatient* manager = getLogEnginePatientManager(s->engine);
    // The manager's lock is taken before endingLock, here and in the other functions that hold
    // both. The reverse order could deadlock between the receive and housekeeping threads.
    std::lock_guard<std::recursive_mutex> hold(manager->lock);
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        s->endingPatients.erase(patientId);
    }
    keepIdHeldWhileOwed(s, patientId);
    // The kept records are written (and reach the patient's followers) before the subscriptions go.
    const int removed = removeLogEnginePatient(manager, patientId);
    if (keepForOpenScenarios)
        return removed |
               setAsideLogPatientSubscriptions(&s->subscribers, patientId, getLEGSScenariosOfPatient(s, patientId));
    return removed | removeLogPatientSubscriptions(&s->subscribers, patientId);
}

// Unlike forgetLEGSPatient, this leaves the subscriptions on the id and begins a wait of
// LEGS_ENDING_PATIENT_WAIT_MS. The followers are set aside only when endUnstartedWait ends that
// wait.
int forgetLEGSUnstartedPatient(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr || s->engine == nullptr || patientId == INT_MAX) return -1;
    removeLEGSPatientInfo(s, patientId);
    ORVALogEnginePatient* manager = getLogEnginePatientManager(s->engine);
    std::lock_guard<std::recursive_mutex> hold(manager->lock);
    keepIdHeldWhileOwed(s, patientId);
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        s->endingPatients.erase(patientId);
        // Marked before the kept records go: an open coming from now on is written at once (or,
        // while the id is held, waits behind the hold).
        s->unstartedEnds[patientId] =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
    }
    // The kept records (its scenarios' opens) are written at its time 0 and reach its followers,
    // who stay on the id.
    return removeLogEnginePatient(manager, patientId);
}

bool isLEGSUnstartedEnd(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr) return false;
    std::lock_guard<std::mutex> ending(s->endingLock);
    return s->unstartedEnds.count(patientId) != 0;
}

namespace {
// Ends the id's wait; with `dueBy`, only a wait whose deadline is not after it (a new stop of the
// id may have begun a new wait meanwhile).
int endUnstartedWait(ORVALogEngineGeneralService* s, int32_t patientId,
                     const std::chrono::steady_clock::time_point* dueBy) {
    if (s == nullptr || s->engine == nullptr) return 0;
    ORVALogEnginePatient* manager = getLogEnginePatientManager(s->engine);
    std::lock_guard<std::recursive_mutex> hold(manager->lock);
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        auto it = s->unstartedEnds.find(patientId);
        // A null dueBy ends the wait whatever its deadline. Returning 0 for a wait that is gone or
        // renewed lets expireLEGSUnstartedEnds count only those it ended itself.
        if (it == s->unstartedEnds.end() || (dueBy != nullptr && it->second > *dueBy)) return 0;
        s->unstartedEnds.erase(it);
    }
    setAsideLogPatientSubscriptions(&s->subscribers, patientId, getLEGSScenariosOfPatient(s, patientId));
    return 1;
}
}  // namespace

int finishLEGSUnstartedEnd(ORVALogEngineGeneralService* s, int32_t patientId) {
    return endUnstartedWait(s, patientId, nullptr);
}

namespace {
// The patients of `waits` (a map of patient to deadline, under endingLock) whose deadline passed.
template <typename Waits>
std::vector<int32_t> passedDeadlines(ORVALogEngineGeneralService* s, const Waits& waits,
                                     std::chrono::steady_clock::time_point now) {
    // Only collects the ids, because the steps that follow lock endingLock again and must find it
    // free. An entry can change once the lock is given back, so the callers test the deadline
    // again before acting. A deadline equal to `now` counts as passed.
    std::vector<int32_t> expired;
    std::lock_guard<std::mutex> ending(s->endingLock);
    for (const auto& [patient, deadline] : waits)
        if (deadline <= now) expired.push_back(patient);
    return expired;
}
}  // namespace

int32_t expireLEGSUnstartedEnds(ORVALogEngineGeneralService* s, std::chrono::steady_clock::time_point now) {
    if (s == nullptr) return 0;
    const std::vector<int32_t> expired = passedDeadlines(s, s->unstartedEnds, now);
    int32_t ended = 0;
    for (int32_t patient : expired) ended += endUnstartedWait(s, patient, &now);
    return ended;
}

int finishLEGSEndedLife(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr || s->engine == nullptr || patientId == INT_MAX) return -1;
    ORVALogEnginePatient* manager = getLogEnginePatientManager(s->engine);
    std::lock_guard<std::recursive_mutex> hold(manager->lock);
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        // The erase doubles as the test: of two callers only one goes on, and an id without a wait
        // returns 0 with nothing changed.
        if (s->endingPatients.erase(patientId) == 0) return 0;
    }
    // The ended life's last times go with the scenarios it still has open: the scenario engine
    // sends their stop and close after the new patient started. A scenario of an earlier life of
    // the id that still owes its end keeps that life's times (the id may be taken again and
    // again before the engine has ended it).
    float times[2] = {0.0f, 0.0f};
    // Read before endLogEnginePatientLife ends the record below. The zeros are what gets kept if
    // the call leaves the array alone.
    getLEPatientTimes(manager, patientId, times);
    const std::vector<int32_t> open = getLEGSScenariosOfPatient(s, patientId);
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        // try_emplace keeps older times. If scenario 7 is left open by a life that ended at 120,
        // and the next life ends at 30 with 7 still open, scenario 7 stays at 120.
        for (int32_t ref : open) s->endedLifeScenarios.try_emplace(ref, std::array<float, 2>{times[0], times[1]});
    }
    // Its record ends here (kept rows written with its times, or, when it is held behind an
    // earlier life that still owes rows, handed on to the next life; its data session closed); the
    // patient-list entry and the log subscriptions are the id's and stay for the new patient.
    endLogEnginePatientLife(manager, patientId);
    return 1;
}

namespace {
// Whether a scenario of an ended life of the id still owes its rows.
bool endedLifeOwes(ORVALogEngineGeneralService* s, int32_t patientId) {
    // A scenario counts when it is listed for the id and also has times kept from an ended life;
    // one opened by the current life has no such times. The list lock is given back before
    // endingLock is taken.
    const std::vector<int32_t> open = getLEGSScenariosOfPatient(s, patientId);
    std::lock_guard<std::mutex> ending(s->endingLock);
    for (int32_t ref : open)
        if (s->endedLifeScenarios.count(ref) != 0) return true;
    return false;
}
}  // namespace

// Returns 1 when the new life's records are held, 0 when no row is owed or the manager did not
// take the hold, and -1 for bad arguments. The deadline is entered only after the hold succeeded,
// so a refused hold leaves no wait to expire.
int holdLEGSNewLife(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr || s->engine == nullptr || patientId == INT_MAX) return -1;
    if (!endedLifeOwes(s, patientId)) return 0;
    if (holdLEPatientRecords(getLogEnginePatientManager(s->engine), patientId, true) != 0) return 0;
    std::lock_guard<std::mutex> ending(s->endingLock);
    s->heldLives[patientId] = std::chrono::steady_clock::now() + std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
    return 1;
}

// Lets a hold go once nothing is owed, or at once with `force`, which is used when the wait has
// run out. Returns 1 only to the caller that released it.
int releaseLEGSHeldLife(ORVALogEngineGeneralService* s, int32_t patientId, bool force) {
    if (s == nullptr || s->engine == nullptr) return 0;
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        if (s->heldLives.count(patientId) == 0) return 0;
    }
    if (!force && endedLifeOwes(s, patientId)) return 0;
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        // endingLock was free during the owed test, so another thread may have let the hold go
        // meanwhile. The erase decides between them, and the manager is told once.
        if (s->heldLives.erase(patientId) == 0) return 0;
    }
    holdLEPatientRecords(getLogEnginePatientManager(s->engine), patientId, false);
    return 1;
}

int32_t expireLEGSHeldLives(ORVALogEngineGeneralService* s, std::chrono::steady_clock::time_point now) {
    if (s == nullptr) return 0;
    const std::vector<int32_t> expired = passedDeadlines(s, s->heldLives, now);
    int32_t let = 0;
    for (int32_t patient : expired) {
        {
            // A row of the ended life may have renewed the wait meanwhile.
            std::lock_guard<std::mutex> ending(s->endingLock);
            auto it = s->heldLives.find(patient);
            if (it == s->heldLives.end() || it->second > now) continue;
        }
        // Forced, since rows are still owed when a wait runs out this way. Another result than 1
        // means that the hold was already gone, and then no warning is written.
        if (releaseLEGSHeldLife(s, patient, true) != 1) continue;
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", static_cast<uint32_t>(patient));
        CSLOG(com_kelmo::CSLOG_WARNING, kLogEngineGeneralServiceSource)
            << "Patient " << id << " started again and the scenario engine has sent no end of the earlier life's "
            << "scenarios for " << LEGS_ENDING_PATIENT_WAIT_MS / 1000
            << " s: the new life's rows are written now, rows of the earlier life that still come follow them";
        ++let;
    }
    return let;
}

bool getLEGSEndedLifeTimes(ORVALogEngineGeneralService* s, int32_t scenarioRef, float times[2]) {
    if (s == nullptr || times == nullptr) return false;
    std::lock_guard<std::mutex> ending(s->endingLock);
    auto it = s->endedLifeScenarios.find(scenarioRef);
    // `times` is left untouched when the scenario belongs to no ended life, so the caller has to
    // look at the result before using it.
    if (it == s->endedLifeScenarios.end()) return false;
    times[0] = it->second[0];
    times[1] = it->second[1];
    return true;
}

void renewLEGSEndingPatient(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr) return;
    std::lock_guard<std::mutex> ending(s->endingLock);
    // Looked up and not created: a renewal must not begin a wait for an id that has none. An
    // existing one gets the full time again, counted from now.
    auto it = s->endingPatients.find(patientId);
    if (it != s->endingPatients.end())
        it->second = std::chrono::steady_clock::now() + std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
}

void renewLEGSHeldLife(ORVALogEngineGeneralService* s, int32_t patientId) {
    if (s == nullptr) return;
    std::lock_guard<std::mutex> ending(s->endingLock);
    // The expiry reads this deadline again under the same lock before it releases the hold, so a
    // renewal that comes just after the ids were collected still takes effect.
    auto it = s->heldLives.find(patientId);
    if (it != s->heldLives.end())
        it->second = std::chrono::steady_clock::now() + std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
}

// Adds the listed scenarios, whether or not their life has ended, to the patients waiting for
// their end. The two numbers are read under separate locks, so the sum can be off by a change in
// between.
int32_t countLEGSOwedEnds(ORVALogEngineGeneralService* s) {
    if (s == nullptr) return 0;
    int32_t owed = 0;
    {
        std::shared_lock<std::shared_mutex> hold(s->listsLock);
        owed += static_cast<int32_t>(s->scenarioList.size());
    }
    std::lock_guard<std::mutex> ending(s->endingLock);
    return owed + static_cast<int32_t>(s->endingPatients.size());
}

int32_t expireLEGSEndingPatients(ORVALogEngineGeneralService* s, std::chrono::steady_clock::time_point now) {
    if (s == nullptr) return 0;
    std::vector<int32_t> expired;
    int32_t let = 0;
    {
        std::lock_guard<std::mutex> ending(s->endingLock);
        for (const auto& [patient, deadline] : s->endingPatients)
            if (deadline <= now) expired.push_back(patient);
    }
    for (int32_t patient : expired) {
        // Looked at again under the manager's lock (the close or a new start may have come on
        // the receive thread meanwhile): only a patient still waiting past its deadline goes.
        ORVALogEnginePatient* manager = s->engine != nullptr ? getLogEnginePatientManager(s->engine) : nullptr;
        if (manager == nullptr) continue;
        std::lock_guard<std::recursive_mutex> hold(manager->lock);
        {
            std::lock_guard<std::mutex> ending(s->endingLock);
            auto it = s->endingPatients.find(patient);
            if (it == s->endingPatients.end() || it->second > now) continue;
        }
        // The scenarios are removed before the patient is forgotten. endedLifeOwes then finds none
        // for the id, so keepIdHeldWhileOwed also lets go a hold that is still on it.
        const std::vector<int32_t> open = getLEGSScenariosOfPatient(s, patient);
        char id[16];
        // An id such as 0x00050003 takes ten characters and a terminator, so 16 are enough. The
        // cast prints a negative id as its eight hex digits.
        std::snprintf(id, sizeof id, "0x%08X", static_cast<uint32_t>(patient));
        std::string refs;
        for (int32_t ref : open) {
            refs += refs.empty() ? "" : ", ";
            refs += std::to_string(ref);
            removeLEGSScenarioInfo(s, ref);
        }
        CSLOG(com_kelmo::CSLOG_WARNING, kLogEngineGeneralServiceSource)
            << "Patient " << id << " stopped and the scenario engine has sent no end of its scenarios ("
            << (refs.empty() ? "none left" : refs) << ") for " << LEGS_ENDING_PATIENT_WAIT_MS / 1000
            << " s: the patient is no longer logged, rows of those scenarios that still come have no patient time";
        // Takes the manager's lock a second time, which it allows. Holding it from the deadline
        // test up to here keeps a new start that also takes the lock from slipping in between and
        // being forgotten with the old life.
        forgetLEGSPatient(s, patient);
        ++let;
    }
    return let;
}

int32_t getLEGSScenarioId(ORVALogEngineGeneralService* s, int32_t scenarioRef) {
    if (s == nullptr) return LOG_NO_ID;
    std::shared_lock<std::shared_mutex> hold(s->listsLock);
    auto it = s->scenarioList.find(listKey(scenarioRef));
    return it == s->scenarioList.end() ? LOG_NO_ID : it->second.scenarioId;
}

int refreshLEGSPatientList(ORVALogEngineGeneralService* s) {
    LogEngineCoreLink* link = s == nullptr ? nullptr : getLogEngineCoreLink(s->engine);
    if (link == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineGeneralServiceSource);
        return -1;
    }
    std::vector<LEGSPatientEntry> entries;
    // The list is changed only after the link has answered, so a failed query leaves the known
    // patients in place.
    if (link->patients(s->gatewayId.load(), &entries) == -1) return -1;
    int added = 0;
    for (const LEGSPatientEntry& e : entries) {
        // Reported patients are replaced one by one, and those the link does not report stay
        // listed. The result is ignored because a patient may be new to the list. Each step locks
        // for itself, so a reader can briefly find a patient absent.
        removeLEGSPatientInfo(s, e.patientId);
        if (addLEGSPatientInfo(s, &e) == 0) ++added;
    }
    return added;
}
