#include "ScenarioEngine.h"

#include <cstdio>
#include "Platform.h"

#include "CSLog.h"
#include "ORVAArray.h"
#include "ORVACoreServiceGateway.h"
#include "ORVARateLimit.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

namespace {

const char* const kScenarioEngineSource = "ScenarioEngine";

int32_t readBigWord(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
}
uint16_t readBigHalf(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int subscribeForParser(void* context, const char* name, int32_t patientRef) {
    return subscribeScenarioVariable(static_cast<ScenarioEngine*>(context), name, patientRef);
}
int publishForParser(void* context, const char* name, int32_t patientRef) {
    return publishScenarioVariable(static_cast<ScenarioEngine*>(context), name, patientRef);
}

// Payload word i of the message being handled (0 past the payload).
int32_t payloadWord(const ScenarioEngine* engine, int32_t i) {
    const int64_t at = static_cast<int64_t>(i) * 4;
    if (i < 0 || at + 4 > engine->message.payloadLength) return 0;
    return readBigWord(engine->message.payload + at);
}

void sleepUs(int32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The data session's callback: a value of the patient changed.
void onSessionData(void* listener, int32_t patientRef, int32_t, float, float) {
    onScenarioPatientData(static_cast<ScenarioEngine*>(listener), patientRef);
}

}  // namespace

void setScenarioEventSource(ScenarioEngine* engine, int32_t gatewayId) {
    // The engine's gateway registration (its kind in the top byte); before it registers, the
    // kind alone.
    const bool registered = (static_cast<uint32_t>(gatewayId) >> 24) == SCENARIO_ENGINE_GATEWAY_KIND;
    engine->eventAddress[0] = registered ? gatewayId : SCENARIO_ENGINE_GATEWAY_KIND << 24;
    engine->eventAddress[1] = -1;
    engine->eventAddress[2] = -1;
    // An event with no application to answer goes to the engine itself: the core service then
    // hands it only to the log engine and the subscribers.
    for (int i = 0; i < 3; ++i) engine->eventAddress[3 + i] = engine->eventAddress[i];
}

ScenarioEngine* allocScenarioEngine() { return new (std::nothrow) ScenarioEngine{}; }

void scenarioEngineAgentEnded(void* context, int32_t address) {
    auto* engine = static_cast<ScenarioEngine*>(context);
    if (engine == nullptr || address < 0) return;
    std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
    // A sender's triple names its agent in word 0 ({agent, -1, -1}: an application of this
    // service) or in word 1 ({node, agent, reply slot}: a request relayed for a peer).
    const auto names = [address](const int32_t* triple) { return triple[0] == address || triple[1] == address; };
    std::erase_if(engine->scenarioCommanders, [&](const auto& entry) { return names(entry.second.data()); });
    // A command still being handled answers nobody once its sender has gone.
    if (engine->commandHasSender && names(engine->commandSender)) engine->commandHasSender = false;
}

void freeScenarioEngine(ScenarioEngine* engine) {
    if (engine == nullptr) return;
    stopScenarioEngine(engine);
    for (int32_t i = 0; i < engine->slotCount; ++i) {
        ScenarioSlot& slot = engine->slots[i];
        if (slot.scenario == nullptr) continue;
        if (slot.closed == 0) {
            // The engine no longer runs: the scenario's threads leave their loops.
            haltScenarioSlot(engine, &slot);
            freeScenarioContents(slot.scenario);
            releaseScenarioScheduler(slot.scenario);
        }
        delete slot.scenario;
        slot.scenario = nullptr;
    }
    if (engine->channelReady) releaseORVAPhyChannel(&engine->channel);
    delete engine;
}

int setupScenarioEngine(ScenarioEngine* engine, int32_t csid, const ScenarioPatientGateway* gateway) {
    if (engine == nullptr || gateway == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    if (!engine->channelReady) {
        // Receive 10240 bytes and 32 messages, send 5120 bytes and 16 messages: the channel's
        // queues grow on demand from their initial sizes.
        ORVAPhyChannelSettings settings{10240, 5120, 32, 16, ORVA_CHANNEL_MODE_BOTH, ORVA_CHANNEL_BLOCKING, 1000000};
        if (initORVAPhyChannel(&engine->channel, &settings) != 0) return -1;
        engine->channelReady = true;
    }
    engine->csid = csid;
    engine->gateway = *gateway;
    engine->variableService = ScenarioVariableService{engine, subscribeForParser, publishForParser};
    engine->timing = defaultScenarioExecutionTiming();
    {
        std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
        for (int32_t& w : engine->eventAddress) w = 0;
        setScenarioEventSource(engine, engine->gatewayId);
        engine->commandHasSender = false;
        engine->commandThread = std::thread::id{};
        engine->scenarioCommanders.clear();
    }
    for (ScenarioSlot& slot : engine->slots) slot = ScenarioSlot{nullptr, 0, nullptr, 0};
    engine->slotCount = 0;
    engine->openCounter = 0;
    for (ScenarioPatientRegistration& r : engine->registrations) r = ScenarioPatientRegistration{-1, nullptr, -1, 0};
    engine->registrationCount = 0;
    for (ScenarioVariableRecord& v : engine->variables) v = ScenarioVariableRecord{{}, -1, -1, -1, 0};
    engine->variableCount = 0;
    engine->messagePending = 0;
    engine->running = 0;
    return 0;
}

int initScenarioEngine(ScenarioEngine* engine, ORVACoreService* coreService, const ScenarioPatientGateway* gateway) {
    if (engine == nullptr || coreService == nullptr || gateway == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    ORVAArray protocols{};
    if (initORVAArray(&protocols, 16, 16, 1) != 0) return -1;
    const uint8_t ids[3] = {1, 9, 4};
    for (int i = 0; i < 3; ++i) protocols.insert(&protocols, -1, &ids[i]);
    int result = setupScenarioEngine(engine, coreServiceGetId(coreService), gateway);
    if (result == 0) {
        engine->coreService = coreService;
        ComponentGatewayRecord record{};
        record.kind = SCENARIO_ENGINE_GATEWAY_KIND;
        record.protocolId = SCE_PROTOCOL_ID;
        record.eventClass = SCENARIO_ENGINE_EVENT_CLASS;
        record.phy = &engine->channel;
        record.acceptedProtocols = &protocols;
        std::strncpy(record.name, "Scenario Engine", sizeof(record.name) - 1);
        const int32_t id = coreServiceAddGateway(coreService, &record);
        if (id < 0) {
            result = -1;
        } else {
            engine->gatewayId = id;
            {
                std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
                setScenarioEventSource(engine, id);
            }
            engine->agentEndedListening =
                csGatewaySetAgentEndedListener(coreServiceFindGateway(coreService, SCENARIO_ENGINE_GATEWAY_KIND),
                                               scenarioEngineAgentEnded, engine) == 0;
        }
    }
    freeORVAArray(&protocols);
    return result;
}

int startScenarioEngine(ScenarioEngine* engine, void (*messaging)(ScenarioEngine*)) {
    if (engine == nullptr || !engine->channelReady || engine->messagingThread.joinable()) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    engine->running = 1;
    engine->messagePending = 0;
    try {
        engine->messagingThread = std::thread(messaging != nullptr ? messaging : scenario_messaging_thread, engine);
    } catch (...) {
        engine->running = 0;
        return -1;
    }
    try {
        engine->mainLoopThread = std::thread(scenario_main_loop, engine);
    } catch (...) {
        engine->running = 0;
        wakeORVAPhyChannel(&engine->channel);
        engine->messagingThread.join();
        return -1;
    }
    return 0;
}

int stopScenarioEngine(ScenarioEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    engine->running = 0;
    // The core service tells a stopped engine of no more ended sessions (cleared at the first
    // stop: a later one, from the engine's free, may come after the core service has gone).
    if (engine->agentEndedListening && engine->coreService != nullptr) {
        engine->agentEndedListening = false;
        if (CoreServiceGateway* g = coreServiceFindGateway(engine->coreService, SCENARIO_ENGINE_GATEWAY_KIND))
            csGatewaySetAgentEndedListener(g, nullptr, nullptr);
    }
    wakeScenarioMainLoop(engine);
    if (engine->channelReady) wakeORVAPhyChannel(&engine->channel);
    if (engine->messagingThread.joinable()) engine->messagingThread.join();
    if (engine->mainLoopThread.joinable()) engine->mainLoopThread.join();
    // The scenarios' own threads read patient values through the core service's gateway: they
    // end here too, before the core service may go (nothing starts a scenario any more).
    for (int32_t i = 0; i < engine->slotCount; ++i) {
        ScenarioSlot& slot = engine->slots[i];
        if (slot.scenario != nullptr && slot.closed == 0) haltScenarioSlot(engine, &slot);
    }
    return 0;
}

std::string scenarioRequester(const ScenarioEngine* engine) {
    if (engine == nullptr) return "";
    const int32_t* a = engine->message.address;
    char text[96];
    // Word 0 is 0 in the core service's own requests (a training case's opens and starts, whose
    // reply word 2 names a reply slot): no application's address, and no core service's node.
    if (a[0] == 0) {
        std::snprintf(text, sizeof text, " (requested by the core service)");
    } else if (a[1] == -1) {
        std::snprintf(text, sizeof text, " (requested by application 0x%08X)", static_cast<uint32_t>(a[0]));
    } else {
        // Word 0 of a core service's request is its id base (its node id); word 1 its agent's address.
        std::snprintf(text, sizeof text, " (requested by core service %s, agent 0x%08X)",
                      com_kelmo::csCoreServiceName(a[0]).c_str(), static_cast<uint32_t>(a[1]));
    }
    return text;
}

void sayScenarioRefusal(const ScenarioEngine* engine, const char* source, const std::string& line,
                        const std::string& after) {
    static ORVASenderRateLimit refusals(kScenarioEngineSource);
    const std::string requester = scenarioRequester(engine);
    const std::string text = line + requester + after;
    int64_t heldBack = 0;
    if (!refusals.due(requester, text, &heldBack)) return;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, source, __LINE__, 0);
    entry.stream() << text;
    if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
}

const ScenarioCommandEntry kScenarioCommands[] = {
    {SCE_CLASS_EDIT, CMD_LOAD_SCENARIO, "Load Scenario", -1, 1, -1, SCE_EVENT_LOAD, SCE_CLASS_EVENT},
    {SCE_CLASS_EDIT, CMD_OPEN_SCENARIO, "Open Scenario", -1, 2, 1, SCE_EVENT_OPEN, SCE_CLASS_EVENT},
    {SCE_CLASS_EDIT, CMD_GET_SCENARIO, "Read Scenario", 2, -1, -1, SCE_REPLY_SCENARIO, SCE_CLASS_EDIT},
    {SCE_CLASS_EDIT, CMD_GET_SCENARIO_OBJECT, "Read Scenario Objects", 1, -1, -1, SCE_REPLY_SCENARIO_OBJECTS,
     SCE_CLASS_EDIT},
    {SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO, "Modify Scenario", 0, -1, -1, SCE_REPLY_MODIFY, SCE_CLASS_EDIT},
    {SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO, "Close Scenario", 0, -1, -1, SCE_EVENT_CLOSE, SCE_CLASS_EVENT},
    {SCE_CLASS_EXECUTION, CMD_START_SCENARIO, "Start Scenario", 0, -1, -1, SCE_EVENT_START, SCE_CLASS_EVENT},
    {SCE_CLASS_EXECUTION, CMD_PAUSE_SCENARIO, "Pause Scenario", 0, -1, -1, SCE_EVENT_PAUSE, SCE_CLASS_EVENT},
    {SCE_CLASS_EXECUTION, CMD_JUMP_SCENARIO, "Jump State", 0, -1, -1, SCE_EVENT_STATE, SCE_CLASS_EVENT},
    {SCE_CLASS_EXECUTION, CMD_STOP_SCENARIO, "Stop Scenario", 0, -1, -1, SCE_EVENT_STOP, SCE_CLASS_EVENT},
};
const size_t kScenarioCommandCount = std::size(kScenarioCommands);

const ScenarioCommandEntry* scenarioCommandOf(const ScenarioEngine* engine) {
    if (engine == nullptr) return nullptr;
    for (const ScenarioCommandEntry& c : kScenarioCommands) {
        if (c.messageClass == engine->message.messageClass && c.code == engine->message.code) return &c;
    }
    return nullptr;
}

void refuseScenarioCommand(ScenarioEngine* engine, const char* source, const std::string& line, const std::string& why) {
    if (engine == nullptr) return;
    const ScenarioCommandEntry* c = scenarioCommandOf(engine);
    std::string named;
    char text[64];
    auto add = [&](const char* what) {
        named += named.empty() ? " (" : ", ";
        named += what;
    };
    int32_t patient = c != nullptr && c->patientWord >= 0 ? payloadWord(engine, c->patientWord) : 0;
    bool patientKnown = c != nullptr && c->patientWord >= 0;
    if (c != nullptr && c->referenceWord >= 0) {
        const int32_t reference = payloadWord(engine, c->referenceWord);
        std::snprintf(text, sizeof text, "scenario 0x%08X", static_cast<uint32_t>(reference));
        add(text);
        std::lock_guard<std::mutex> slots(engine->slotsMutex);
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            const ScenarioSlot& slot = engine->slots[i];
            if (slot.scenario == nullptr || slot.scenario->reference != reference) continue;
            // A closed scenario's commands are refused; they name the patient it was opened for.
            patient = slot.closed == 0 ? slot.scenario->patientRef : slot.closedPatient;
            patientKnown = true;
        }
    }
    if (patientKnown) {
        std::snprintf(text, sizeof text, "patient 0x%08X", static_cast<uint32_t>(patient));
        add(text);
    }
    if (c != nullptr && c->databaseIdWord >= 0) {
        std::snprintf(text, sizeof text, "stored scenario %u", static_cast<uint32_t>(payloadWord(engine, c->databaseIdWord)));
        add(text);
    }
    if (!why.empty()) named += (named.empty() ? " (" : ": ") + why;
    if (!named.empty()) named += ")";
    sayScenarioRefusal(engine, source, line, named);
}

void setScenarioEngineServiceEnding(ScenarioEngine* engine) {
    if (engine != nullptr) engine->serviceEnding.store(true);
}

int32_t countOpenScenarios(ScenarioEngine* engine) {
    if (engine == nullptr) return 0;
    std::lock_guard<std::mutex> slots(engine->slotsMutex);
    int32_t open = 0;
    for (int32_t i = 0; i < engine->slotCount; ++i)
        open += engine->slots[i].scenario != nullptr && engine->slots[i].closed == 0 ? 1 : 0;
    return open;
}

int decodeScenarioMessage(ScenarioEngine* engine, const uint8_t* data, int32_t length) {
    if (length < SCE_XSERVICE_HEADER_SIZE || length > SCENARIO_MESSAGE_CAPACITY ||
        readBigWord(data + 4) != length) {
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioEngineSource) << "Actual length of Message received and message length parameter "
                                                 "within message DO NOT MATCH. Discarding message.";
        return -1;
    }
    ScenarioMessageSlot& m = engine->message;
    m.protocol = data[0];
    m.carriedProtocol = data[1];
    m.levelCode = readBigHalf(data + 2);
    m.length = length;
    for (int i = 0; i < 6; ++i) m.address[i] = readBigWord(data + 8 + 4 * i);
    if (m.address[0] != 0) {
        m.replyAddress[0] = m.address[3];
        m.replyAddress[1] = m.address[4];
        m.replyAddress[2] = m.address[5];
    }
    {
        // The sender whose command is handled next: the events that answer it go to it (the core
        // service's own notices, with no sender and no reply slot, have none; a request of the
        // core service that waits in a reply slot, word 2, takes the answer).
        std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
        engine->commandHasSender = m.address[0] != 0 || m.address[2] != -1;
        for (int i = 0; i < 3; ++i) engine->commandSender[i] = m.address[i];
    }
    m.messageClass = data[33];
    m.classCode = readBigHalf(data + 34);
    m.reserved[0] = data[36];
    m.reserved[1] = data[37];
    m.code = readBigHalf(data + 38);
    m.payloadLength = length - SCE_XSERVICE_HEADER_SIZE;
    std::memcpy(m.payload, data + SCE_XSERVICE_HEADER_SIZE, static_cast<size_t>(m.payloadLength));
    return 0;
}

void scenario_messaging_thread(ScenarioEngine* engine) {
    platform::setCurrentThreadName("scenario-msg");
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "Starting the Messaging thread";
    static thread_local uint8_t buffer[SCENARIO_MESSAGE_CAPACITY];
    while (engine->running == 1) {
        ORVADataXBarMessage message{nullptr, buffer, SCENARIO_MESSAGE_CAPACITY};
        const int n = readORVAPhyChannel(&engine->channel, 0, &message);
        if (engine->running != 1) break;
        if (n <= 0) {
            // A channel woken for closing (its gateway released) answers every read at once.
            if (engine->channel.event0.value.load() == ORVA_CHANNEL_CLOSING) sleepUs(SCENARIO_PENDING_POLL_US);
            continue;
        }
        bool pending = true;
        while (pending && engine->running == 1) {
            {
                std::lock_guard<std::recursive_mutex> lock(engine->messageMutex);
                pending = engine->messagePending != 0;
            }
            if (pending) sleepUs(SCENARIO_PENDING_POLL_US);
        }
        if (engine->running != 1) break;
        if (decodeScenarioMessage(engine, buffer, n) != 0) continue;
        {
            std::lock_guard<std::recursive_mutex> lock(engine->messageMutex);
            engine->messagePending = 1;
        }
        wakeScenarioMainLoop(engine);
    }
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "EXITING the Messaging Thread Loop";
}

void wakeScenarioMainLoop(ScenarioEngine* engine) {
    if (engine == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(engine->mainWakeLock);
        engine->mainWakeWanted = true;
    }
    engine->mainWake.notify_all();
}

void scenario_main_loop(ScenarioEngine* engine) {
    platform::setCurrentThreadName("scenario-main");
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "Starting the Main Execution Loop";
    while (engine->running == 1) {
        int32_t pending;
        {
            std::lock_guard<std::recursive_mutex> lock(engine->messageMutex);
            pending = engine->messagePending;
        }
        if (engine->running != 1) break;
        if (pending == 1) {
            handleScenarioMessage(engine);
            std::lock_guard<std::recursive_mutex> lock(engine->messageMutex);
            engine->message.length = 0;
            engine->message.messageClass = 0;
            engine->message.code = 0;
            engine->messagePending = 0;
        }
        {
            // With no patient registered there are no clocks to advance: the loop sleeps until a
            // message is handed over or the stop. Otherwise it sleeps one period, which a handed
            // over message (or the stop) cuts short: a message is handled as soon as it arrives.
            std::unique_lock<std::mutex> hold(engine->mainWakeLock);
            const auto woken = [engine] { return engine->running != 1 || engine->mainWakeWanted; };
            if (engine->registrationCount == 0) engine->mainWake.wait(hold, woken);
            if (!engine->mainWakeWanted) {
                engine->mainWake.wait_for(hold, std::chrono::microseconds(SCENARIO_LOOP_PERIOD_US), woken);
            }
            engine->mainWakeWanted = false;
        }
        if (engine->running != 1) break;
        updateScenarioTimes(engine);
    }
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "EXITING the Main Execution Loop";
}

void handleScenarioMessage(ScenarioEngine* engine) {
    // The events this thread sends while it handles the message answer its sender.
    struct CommandThread {
        ScenarioEngine* engine;
        explicit CommandThread(ScenarioEngine* e) : engine(e) {
            std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
            engine->commandThread = std::this_thread::get_id();
        }
        ~CommandThread() {
            std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
            engine->commandThread = std::thread::id{};
        }
    } handling(engine);
    const ScenarioMessageSlot& m = engine->message;
    if (m.protocol != 8 || (m.carriedProtocol != SCE_PROTOCOL_ID && m.carriedProtocol != 1)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEngineSource) << "Interservice Protocol OR Protocol byte do not contain proper "
                                                    "values. So skipping this message.";
        return;
    }
    if (m.carriedProtocol == 1) {
        if (m.messageClass != 3) return;
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "APPLICATION EVENT command:";
        if (m.code != 279 || payloadWord(engine, 2) != 1) return;
        const int32_t bits = payloadWord(engine, 1);
        float factor;
        std::memcpy(&factor, &bits, sizeof factor);
        const int32_t patient = payloadWord(engine, 0);
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            Scenario* s = engine->slots[i].scenario;
            // Only opened scenarios have a scheduler; one that is not running keeps its factor.
            if (engine->slots[i].closed == 0 && s != nullptr && s->patientRef == patient && s->sceTimer != nullptr) {
                setSchedulerSpeedFactor(&s->scheduler, factor);
            }
        }
        return;
    }
    switch (m.messageClass) {
    case SCE_CLASS_INFO:
        switch (m.code) {
        case CMD_GET_SCENARIO_LIST:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "CMD_GET_SCENARIO_LIST Getting the scenario list";
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_INFO, SCE_REPLY_SCENARIO_LIST, 0, 0);
            break;
        case CMD_GET_CONDITION_OBJECT_LIST:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource)
                << "CMD_GET_CONDITION_OBJECT_LIST Getting the medical condition object list";
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_INFO, SCE_REPLY_CONDITION_OBJECT_LIST, 0, 0);
            break;
        case CMD_GET_SCENARIO_FILE_LIST:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "CMD_GET_SCENARIO_FILE_LIST Getting the scenario file list";
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_INFO, SCE_REPLY_SCENARIO_FILE_LIST, 0, 0);
            break;
        case CMD_GET_PATIENT_SCENARIO_LIST:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource)
                << "CMD_GET_PATIENT_SCENARIO_LIST Getting the Patient scenario list";
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_INFO, SCE_REPLY_PATIENT_SCENARIO_LIST,
                         payloadWord(engine, 0), 0);
            break;
        case CMD_GET_CONDITION_OBJECT:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "CMD_GET_CONDITION_OBJECT Getting medical condition objects";
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_INFO, SCE_REPLY_CONDITION_OBJECTS, 0, 0);
            break;
        case CMD_SCE_START_PATIENT:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource)
                << "CMD_SCE_START_PATIENT Received notification that Patient has started --> command";
            break;
        case CMD_SCE_RESET_PATIENT:
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource)
                << "CMD_SCE_RESET_PATIENT Request to rewind patient to time ZERO--> command";
            // The core service says every reset; a patient no scenario was ever opened for has
            // nothing here to pause, and that is no fault.
            if (findScenarioRegistration(engine, payloadWord(engine, 0)) == nullptr) break;
            for (int32_t i = 0; i < engine->slotCount; ++i) {
                const ScenarioSlot& slot = engine->slots[i];
                if (slot.closed == 0 && slot.scenario != nullptr && slot.scenario->patientRef == payloadWord(engine, 0)) {
                    pauseScenario(engine, slot.scenario->reference, 1, false);
                }
            }
            break;
        default:
            break;
        }
        break;
    case SCE_CLASS_EDIT:
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "EDIT_COMMAND EDIT command:";
        handleScenarioEditCommand(engine);
        break;
    case SCE_CLASS_EXECUTION:
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "EXECUTION_COMMAND EXECUTION command:";
        handleScenarioExecutionCommand(engine);
        break;
    case SCE_CLASS_EVENT:
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "EVENT_COMMAND EVENT command:";
        break;
    default:
        break;
    }
}

ScenarioPatientRegistration* findScenarioRegistration(ScenarioEngine* engine, int32_t patientRef) {
    if (engine == nullptr) return nullptr;
    for (int32_t i = 0; i < engine->registrationCount; ++i) {
        if (engine->registrations[i].patientRef == patientRef) return &engine->registrations[i];
    }
    return nullptr;
}

int addScenarioPatient(ScenarioEngine* engine, int32_t patientRef) {
    {
        std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
        if (engine->registrationCount >= SCENARIO_ENGINE_MAX_PATIENTS) return -1;
        engine->registrations[engine->registrationCount++] = ScenarioPatientRegistration{patientRef, nullptr, -1, 0};
    }
    registerScenarioPatient(engine, patientRef);
    wakeScenarioMainLoop(engine);  // its clocks now advance
    return 1;
}

int dropUnusedScenarioPatient(ScenarioEngine* engine, int32_t patientRef) {
    if (engine == nullptr) return 0;
    {
        std::lock_guard<std::mutex> slots(engine->slotsMutex);
        for (int32_t k = 0; k < engine->slotCount; ++k) {
            const Scenario* s = engine->slots[k].scenario;
            if (engine->slots[k].closed == 0 && s != nullptr && s->patientRef == patientRef) return 0;
        }
    }
    const ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    if (r == nullptr) return 0;
    resetScenarioPatientVariables(engine, patientRef);
    // A patient the core service has not was given no session: nothing to close.
    if (r->sessionHandle != -1) unregisterScenarioPatient(engine, patientRef);
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    int32_t kept = 0;
    for (int32_t i = 0; i < engine->registrationCount; ++i) {
        if (engine->registrations[i].patientRef == patientRef) continue;
        engine->registrations[kept++] = engine->registrations[i];
    }
    for (int32_t i = kept; i < engine->registrationCount; ++i) {
        engine->registrations[i] = ScenarioPatientRegistration{-1, nullptr, -1, 0};
    }
    engine->registrationCount = kept;
    return 1;
}

int registerScenarioPatient(ScenarioEngine* engine, int32_t patientRef) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    if (r == nullptr) {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "Unable to find patient.";
        return -1;
    }
    if (r->sessionHandle != -1) {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "Patient already has a service handle.";
        return 1;
    }
    int32_t handle = -1;
    void* record = nullptr;
    const ScenarioPatientGateway& g = engine->gateway;
    // A session that cannot be had is not asked for: the refusal of the open or load that
    // registered the patient says why, once.
    if (g.sessionRefusal != nullptr && !g.sessionRefusal(g.context, patientRef).empty()) return -1;
    // With a listened session a condition sees a new value at once, not at its next time-out.
    const int opened = g.openListenedSession != nullptr
                           ? g.openListenedSession(g.context, patientRef, &handle, &record, onSessionData, engine)
                       : g.openSession != nullptr ? g.openSession(g.context, patientRef, &handle, &record)
                                                  : -1;
    if (opened == -1) {
        // The open or load that registered the patient is refused for it, naming the patient.
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "Error in obtaining service handle. Patient number: "
                                                    << (r - engine->registrations) << ", Pat ref: " << com_kelmo::csHexId(patientRef);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    r->sessionHandle = handle;
    r->dataRecord = record;
    return 1;
}

int unregisterScenarioPatient(ScenarioEngine* engine, int32_t patientRef) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    if (r == nullptr) {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEngineSource) << "Unable to find patient.";
        return -1;
    }
    if (r->sessionHandle == -1) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEngineSource)
            << "Patient does NOT have a valid service handle. So cannot unregister the patient data.";
        return 1;
    }
    if (engine->gateway.closeSession == nullptr ||
        engine->gateway.closeSession(engine->gateway.context, r->sessionHandle, patientRef) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEngineSource) << "Error in declining patient data. Service handle: "
                                               << r->sessionHandle << ", Pat ref: " << com_kelmo::csHexId(patientRef);
        return -1;
    }
    return 1;
}

int onScenarioPatientData(ScenarioEngine* engine, int32_t patientRef) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    // Called on the core service's threads: the slots are read under their lock, which keeps a
    // scenario's event alive (a close marks the slot closed under it before releasing anything).
    std::lock_guard<std::mutex> slots(engine->slotsMutex);
    for (int32_t i = 0; i < engine->slotCount; ++i) {
        Scenario* s = engine->slots[i].scenario;
        if (engine->slots[i].closed != 0 || s == nullptr || s->patientRef != patientRef) continue;
        lockORVAExclusive(&s->wakeEvent);
        s->pendingSignals = 1;
        unlockORVAExclusive(&s->wakeEvent);
        signalORVAEvent(&s->wakeEvent);
    }
    return 0;
}

int updateScenarioTimes(ScenarioEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEngineSource);
        return -1;
    }
    for (int32_t i = 0; i < engine->registrationCount; ++i) {
        ScenarioPatientRegistration& r = engine->registrations[i];
        if (r.dataRecord == nullptr) continue;
        const int32_t patient = r.patientRef;
        if (engine->gateway.patientEnded != nullptr &&
            engine->gateway.patientEnded(engine->gateway.context, r.dataRecord) == 1) {
            // Running until now: started and neither stopped nor halted (both announced). Read
            // for every scenario of the patient before any is asked to halt.
            bool ran[SCENARIO_ENGINE_MAX_SLOTS] = {};
            for (int32_t k = 0; k < engine->slotCount; ++k) {
                Scenario* s = engine->slots[k].scenario;
                if (engine->slots[k].closed != 0 || s == nullptr || s->patientRef != patient) continue;
                lockORVARecursiveMutex(&s->mFlagExecuteMutex);
                ran[k] = engine->slots[k].thread != nullptr && s->stopRequested == 0;
                unlockORVARecursiveMutex(&s->mFlagExecuteMutex);
            }
            // Every execution thread of the patient is asked to leave at once and then joined:
            // the waits overlap, so the main loop (and every client of the engine) waits about
            // one look of a thread for the whole patient, not a stop's 1-s steps per scenario.
            for (int32_t k = 0; k < engine->slotCount; ++k) {
                Scenario* s = engine->slots[k].scenario;
                if (engine->slots[k].closed == 0 && s != nullptr && s->patientRef == patient)
                    requestScenarioHalt(&engine->slots[k]);
            }
            for (int32_t k = 0; k < engine->slotCount; ++k) {
                Scenario* s = engine->slots[k].scenario;
                if (engine->slots[k].closed == 0 && s != nullptr && s->patientRef == patient) {
                    // The scenario ends with its patient: a started one is announced stopped with
                    // that cause, and every one closed, so that none disappears unseen.
                    haltScenarioSlot(engine, &engine->slots[k]);
                    closeScenario(engine, s->reference, false);
                    if (ran[k]) {
                        sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STOP, SCE_STOP_PATIENT_ENDED,
                                     SCE_EVENT_OWN_END);
                    }
                    sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_CLOSE, 1, SCE_EVENT_OWN_END);
                }
            }
            resetScenarioPatientVariables(engine, patient);
            unregisterScenarioPatient(engine, patient);
            r.remove = 1;
            continue;
        }
        float t = 0.0f;
        // A round in which the patient's time cannot be read is skipped for that patient.
        if (readScenarioPatientVariable(engine, "PATIENT_TIME", patient, &t) != 0) continue;
        for (int32_t k = 0; k < engine->slotCount; ++k) {
            Scenario* s = engine->slots[k].scenario;
            if (engine->slots[k].closed != 0 || s == nullptr || s->patientRef != patient ||
                engine->slots[k].thread == nullptr) {
                continue;
            }
            lockORVARecursiveMutex(&s->mFlagExecuteMutex);
            // A start that could not read the patient's time leaves lastPatientTime unknown:
            // this round only takes the time as its starting point.
            if (s->completed == 0 && s->started == 1 && s->ScenarioHasPaused == 0 && std::isfinite(s->lastPatientTime)) {
                s->scenarioTime += t - s->lastPatientTime;
                s->stateTime += t - s->lastPatientTime;
            }
            s->lastPatientTime = t;
            unlockORVARecursiveMutex(&s->mFlagExecuteMutex);
        }
    }
    bool removing = false;
    for (int32_t i = 0; i < engine->registrationCount; ++i) removing = removing || engine->registrations[i].remove == 1;
    if (!removing) return 0;
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    int32_t kept = 0;
    for (int32_t i = 0; i < engine->registrationCount; ++i) {
        if (engine->registrations[i].remove == 1) continue;
        engine->registrations[kept++] = engine->registrations[i];
    }
    for (int32_t i = kept; i < engine->registrationCount; ++i) {
        engine->registrations[i] = ScenarioPatientRegistration{-1, nullptr, -1, 0};
    }
    engine->registrationCount = kept;
    return 0;
}

void compactScenarioSlots(ScenarioEngine* engine) {
    std::lock_guard<std::mutex> slots(engine->slotsMutex);
    int32_t kept = 0;
    for (int32_t i = 0; i < engine->slotCount; ++i) {
        ScenarioSlot& slot = engine->slots[i];
        if (slot.closed != 0) {
            delete slot.scenario;
            delete slot.thread;
            slot = ScenarioSlot{nullptr, 0, nullptr, 0};
            continue;
        }
        ScenarioSlot moved = slot;
        slot = ScenarioSlot{nullptr, 0, nullptr, 0};
        engine->slots[kept++] = moved;
    }
    engine->slotCount = kept;
}

ScenarioSlot* findOpenScenarioSlot(ScenarioEngine* engine, int32_t reference) {
    for (int32_t i = 0; i < engine->slotCount; ++i) {
        ScenarioSlot& slot = engine->slots[i];
        if (slot.closed == 0 && slot.scenario != nullptr && slot.scenario->reference == reference) return &slot;
    }
    return nullptr;
}
