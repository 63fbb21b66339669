#include "ORVAPatientDataServiceAgent.h"
#include "Platform.h"

#include "CSLog.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreManagerPatient.h"

#include <climits>
#include <cmath>

namespace {

constexpr const char* kSource = "ORVAPatientDataServiceAgent";

// Waits for a tick the agent has not served and gives it, or `lastTick` when the sleep of
// `waitUs` ran out without one (`quiet`) or the agent was stopped. Holds no lock while it sleeps.
//
// An agent of a patient with a tick thread sleeps on the tick-read word alone: the tick thread
// wakes it once per tick, after it has read the tick's values, and the agent's stop wakes it.
int32_t waitForTickRead(PatientDataServiceAgent* agent, int32_t lastTick, int32_t waitUs, bool* quiet) {
    ORVACoreManagerPatient* patient = agent->controller.patient;
    for (;;) {
        // The sequence is taken before the looks: a tick or a stop after them moves it and the
        // sleep below returns at once.
        const uint32_t seen = readORVAWakeWord(&patient->tickRead);
        if (agent->running.load() != 1) return lastTick;
        const int32_t tick = patient->lastTickRead.load(std::memory_order_acquire);
        if (tick != lastTick) return tick;
        if (waitORVAWakeWordUs(&patient->tickRead, seen, waitUs) != 0) {
            *quiet = true;
            return lastTick;
        }
    }
}

// The agent of a patient without a tick thread here (a mirrored or passive patient) waits for
// the timer's next tick and then for the data change that says its values are in: the mirror's
// core-service agent signals it after its cycle. Only one of the two locks is held at a time.
int32_t waitForTimerAndChange(PatientDataServiceAgent* agent, int32_t lastTick, int32_t waitUs, bool* quiet) {
    PatientDataController* pdc = &agent->controller;
    SchedulerTimer* timer = pdc->timer;
    lockORVAExclusive(&timer->event);
    while (timer->tickCount == lastTick && agent->running.load() == 1) {
        if (waitORVAEventUs(&timer->event, waitUs) != 0 && timer->tickCount == lastTick) {
            *quiet = true;
            break;
        }
    }
    const int32_t tick = timer->tickCount;
    unlockORVAExclusive(&timer->event);
    if (*quiet || agent->running.load() != 1) return lastTick;
    if (ORVAEvent* event = pdc->dataChange; event != nullptr) {
        lockORVAExclusive(event);
        while (getORVAEventValue(event) == pdc->lastEventValue && agent->running.load() != 0) {
            waitORVAEventUs(event, waitUs);
        }
        pdc->lastEventValue = getORVAEventValue(event);
        unlockORVAExclusive(event);
    }
    return tick;
}

void workerMain(PatientDataServiceAgent* agent) {
    platform::setCurrentThreadName("pat-agent");
    PatientDataController* pdc = &agent->controller;
    SchedulerTimer* timer = pdc->timer;
    if (agent->owner == nullptr || timer == nullptr || agent->running.load() != 1) return;
    const bool tickThread = cmpHasTickThread(pdc->patient);
    int32_t lastTick = 0;
    // Whether the values since the last cycle were published: a cycle publishes before its
    // apply pass, so what that pass (and the model's last step) wrote shows only in the next
    // cycle's publication, which never comes while the patient is paused.
    bool published = true;
    while (agent->running.load() == 1) {
        const int32_t wait = patientDataServiceAgentWaitUs(timer->period, cmpGetSpeed(pdc->patient));
        bool quiet = false;  // the sleep ran its time with no tick
        const int32_t tick = tickThread ? waitForTickRead(agent, lastTick, wait, &quiet)
                                        : waitForTimerAndChange(agent, lastTick, wait, &quiet);
        if (agent->running.load() != 1) break;
        if (quiet) {
            if (!published && cmpGetState(pdc->patient) == PATIENT_STATE_PAUSED) {
                // Paused after a cycle: every group is published once more, so that a subscriber
                // holds the values the patient stays at while it is paused.
                published = true;
                patientDataServiceAgentPublishAll(agent, lastTick);
            }
            continue;
        }
        if (tick == lastTick) continue;
        // A late wake-up sees several ticks at once: every group due on one of them is served.
        const int result = patientDataServiceAgentCycleSince(agent, lastTick, tick);
        published = false;
        if (result != -1 && agent->kind == PDSA_KIND_CORE_SERVICE &&
            static_cast<int32_t>(static_cast<uint32_t>(agent->patientId) & 0xFFFF0000u) != agent->homeNodeId) {
            cmpSignalDataChange(pdc->patient);
        }
        lastTick = tick;
    }
}

}  // namespace

int32_t patientDataServiceAgentWaitUs(int32_t periodUs, float speed) {
    if (!(speed > 0.0f) || !std::isfinite(speed)) speed = 1.0f;
    const double scaled = static_cast<double>(periodUs) / static_cast<double>(speed);
    const int64_t t = scaled >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(scaled);
    const int64_t wait = t + t / 4;
    return static_cast<int32_t>(wait > INT32_MAX ? INT32_MAX : (wait < 0 ? 0 : wait));
}

int patientDataServiceAgentCycle(PatientDataServiceAgent* agent, int32_t tick) {
    return patientDataServiceAgentCycleSince(agent, tick - 1, tick);
}

int patientDataServiceAgentCycleSince(PatientDataServiceAgent* agent, int32_t after, int32_t tick) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    PatientDataController* pdc = &agent->controller;
    int result = pdcPublishPassSince(pdc, after, tick);
    if (PatientDataServiceAgentUpdate update = agent->update.load(); update != nullptr) {
        result |= update(agent, pdc);
    }
    result |= pdcApplyPassSince(pdc, after, tick);
    return result;
}

int patientDataServiceAgentPublishAll(PatientDataServiceAgent* agent, int32_t tick) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    PatientDataController* pdc = &agent->controller;
    // Every group with a period falls due on some tick of the widest span before `tick`.
    const auto after = static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(INT32_MAX));
    int result = pdcPublishPassSince(pdc, after, tick);
    if (PatientDataServiceAgentUpdate update = agent->update.load(); update != nullptr) {
        result |= update(agent, pdc);
    }
    return result;
}

int initPatientDataServiceAgent(PatientDataServiceAgent* agent, const PatientDataServiceAgentInitArgs* init) {
    if (agent == nullptr || init == nullptr || init->patient == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (init->wantChannel != 0) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    agent->slotIndex = init->slotIndex;
    agent->kind = init->kind;
    agent->homeNodeId = init->homeNodeId;
    agent->patientSlot = init->patientSlot;
    agent->patientId = init->patientId;
    agent->owner = init->owner;
    agent->userData = nullptr;
    PatientInfo info{};
    cmpGetPatientInfo(init->patient, &info);
    ORVAEvent* dataChange = info.dataChange;
    if (agent->kind == PDSA_KIND_CORE_SERVICE && info.kind != PATIENT_KIND_ACTIVE) dataChange = nullptr;
    const PdcInitRecord record{agent->homeNodeId,
                               info.timer != nullptr ? info.timer->period : PATIENT_TIMER_PERIOD_US,
                               info.timer,
                               init->patient,
                               dataChange,
                               agent,
                               agent->kind};
    if (pdcInit(&agent->controller, &record) != 0) return -1;
    return 0;
}

int initCompPatientDataServiceAgent(PatientDataServiceAgent* agent, const PatientDataServiceAgentInitArgs* init) {
    if (init == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    return initPatientDataServiceAgent(agent, init);
}

int startPatientDataServiceAgent(PatientDataServiceAgent* agent) {
    if (agent == nullptr || !hasPatientDataServiceAgentPatient(agent) || agent->running.load() != 0) return 0;
    agent->running.store(1);
    try {
        agent->worker = std::thread(workerMain, agent);
    } catch (...) {
        agent->running.store(0);
        return -1;
    }
    return 0;
}

int stopPatientDataServiceAgent(PatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (agent->running.exchange(0) == 0 && !agent->worker.joinable()) return 0;
    cmpSignalDataChange(agent->controller.patient);
    cmpWakeTickReaders(agent->controller.patient);
    if (agent->worker.joinable()) {
        if (agent->worker.get_id() == std::this_thread::get_id()) return -1;
        agent->worker.join();
    }
    // Changes taken from the agent's party but not yet due (an instructor's tool that ends as
    // soon as its change is announced) are written now, not dropped with the agent.
    // A write the patient refuses now was said when refused; the stop itself succeeded.
    pdcApplyPending(&agent->controller);
    return 0;
}

int releasePatientDataServiceAgent(PatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    int result = 0;
    if (agent->patientId != INT_MAX) result |= pdcRelease(&agent->controller);
    agent->running.store(0);
    agent->owner = nullptr;
    agent->patientSlot = -1;
    agent->patientId = INT_MAX;
    return result;
}

PatientDataController* getPatientDataServiceAgentController(PatientDataServiceAgent* agent) {
    return agent != nullptr ? &agent->controller : nullptr;
}

int setPatientDataServiceAgentData(PatientDataServiceAgent* agent, void* data) {
    if (agent == nullptr || data == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    agent->userData = data;
    return 0;
}

int setPatientDataServiceAgentUpdateFunc(PatientDataServiceAgent* agent, PatientDataServiceAgentUpdate update) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    agent->update.store(update);
    return 0;
}

ORVACoreService* getPatientDataServiceAgentCoreService(PatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->owner == nullptr) return nullptr;
    if (agent->kind == PDSA_KIND_GATEWAY || agent->kind == PDSA_KIND_COMPONENT || agent->kind == PDSA_KIND_SIMULATOR_LINK)
        return agent->coreService;
    if (agent->kind != PDSA_KIND_APPLICATION && agent->kind != PDSA_KIND_CORE_SERVICE) return nullptr;
    return static_cast<CSServiceAgent*>(agent->owner)->coreService;
}

bool hasPatientDataServiceAgentPatient(PatientDataServiceAgent* agent) {
    return agent != nullptr && agent->controller.initialised && agent->controller.patient != nullptr;
}

int32_t getPatientDataServiceAgentAddress(PatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (agent->owner == nullptr) return -1;
    if (agent->kind == PDSA_KIND_GATEWAY || agent->kind == PDSA_KIND_COMPONENT || agent->kind == PDSA_KIND_SIMULATOR_LINK)
        return agent->address;
    if (agent->kind != PDSA_KIND_APPLICATION && agent->kind != PDSA_KIND_CORE_SERVICE) return -1;
    return csServiceAgentGetAddress(static_cast<const CSServiceAgent*>(agent->owner));
}
