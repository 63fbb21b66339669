#include "ORVAPatientDataServiceAgent.h"
#include "Platform.h"

#include "CSLog.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreManagerPatient.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace {

constexpr const char* kPatientDataServiceAgentSource = "ORVAPatientDataServiceAgent";

// The agent of a patient without a tick thread here (a mirrored or passive patient) waits for
// the timer's next tick and then for the data change that says its values are in: the mirror's
// core-service agent signals it after its cycle. While a change is owed to a group that has not
// fallen due since it came (`owing`), it waits for the tick only. `changed`: a change came.
// Only one of the two locks is held at a time.
int32_t waitForTimerAndChange(PatientDataServiceAgent* agent, int32_t lastTick, int32_t waitUs, bool owing, bool* quiet,
                              bool* changed) {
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
        while (!owing && getORVAEventValue(event) == pdc->lastEventValue && agent->running.load() != 0) {
            waitORVAEventUs(event, waitUs);
        }
        *changed = getORVAEventValue(event) != pdc->lastEventValue;
        pdc->lastEventValue = getORVAEventValue(event);
        unlockORVAExclusive(event);
    }
    return tick;
}

// A timer period in wall µs at `speed` (not positive or not finite: 1), at most INT32_MAX.
int64_t scaledPeriodUs(int32_t periodUs, float speed) {
    if (!(speed > 0.0f) || !std::isfinite(speed)) speed = 1.0f;
    const double scaled = static_cast<double>(periodUs) / static_cast<double>(speed);
    return scaled >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(scaled);
}

bool servesMirror(const PatientDataServiceAgent* agent) {
    return agent->kind == PDSA_KIND_CORE_SERVICE &&
           static_cast<int32_t>(static_cast<uint32_t>(agent->patientId) & 0xFFFF0000u) != agent->homeNodeId;
}

int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The worker of a patient with a tick thread: it sleeps on its controller's wake word, armed
// with the next tick on which one of its groups falls due, and holds no lock while it sleeps.
// Ticks that pass while it sleeps had nothing due under the tables it slept on; a subscription
// or change moves the word, and the next due tick is looked up again from the tick read last,
// as a worker woken on every tick would have served it.
void serveTicks(PatientDataServiceAgent* agent) {
    PatientDataController* pdc = &agent->controller;
    ORVACoreManagerPatient* patient = pdc->patient;
    PatientTickReader reader;
    reader.word = &pdc->wake;
    if (cmpAddTickReader(patient, &reader) != 0) return;
    int32_t lastTick = 0;  // the last tick served or passed over
    int32_t wakeAt = 0;
    bool armed = pdcNextDueTick(pdc, lastTick, &wakeAt);  // what the last sleep waited for
    // Whether the values since the last cycle were published: a cycle publishes before its
    // apply pass, so what that pass (and the model's last step) wrote shows only in the next
    // cycle's publication, which never comes while the patient is paused.
    bool published = true;
    while (agent->running.load() == 1) {
        // The sequence is taken before the looks: a tick, change or stop after them moves it and
        // the sleep below returns at once.
        const uint32_t seen = readORVAWakeWord(&pdc->wake);
        if (agent->running.load() != 1) break;
        const int32_t tick = patient->lastTickRead.load();
        if (tick != lastTick) {
            int32_t due = 0;
            if (armed && static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(wakeAt)) >= 0) {
                // A late wake-up sees several ticks at once: every group due on one of them is
                // served.
                patientDataServiceAgentCycleSince(agent, lastTick, tick);
            } else if (pdcNextDueTick(pdc, tick - 1, &due) && due == tick) {
                // Woken by its party before its due tick: the ticks before this one had nothing
                // due when they were read, and this one is served with what is due now (as a
                // worker woken on every tick that had not yet served it would).
                patientDataServiceAgentCycleSince(agent, tick - 1, tick);
            }
            published = false;
            lastTick = tick;
        }
        armed = pdcNextDueTick(pdc, lastTick, &wakeAt);
        reader.wakeAt.store(wakeAt);
        reader.armed.store(armed ? 1 : 0);
        // A tick read between the look above and the arm may have found the reader unarmed.
        if (patient->lastTickRead.load() != lastTick) continue;
        const bool paused = cmpGetState(patient) == PATIENT_STATE_PAUSED;
        const PatientDataServiceAgentLook look{paused, published, steadyNowUs() - patient->lastTickReadAtUs.load(),
                                               pdc->timer->period, cmpGetSpeed(patient)};
        const int32_t sleepUs = patientDataServiceAgentSleepUs(look);
        if (sleepUs == 0) {
            // Paused after a cycle: every group is published once more, so that a subscriber
            // holds the values the patient stays at while it is paused.
            published = true;
            patientDataServiceAgentPublishAll(agent, lastTick);
            continue;
        }
        waitORVAWakeWordUs(&pdc->wake, seen, sleepUs);
        agent->wakeUps.fetch_add(1, std::memory_order_relaxed);
    }
    reader.armed.store(0);
    cmpRemoveTickReader(patient, &reader);
}

void workerMain(PatientDataServiceAgent* agent) {
    platform::setCurrentThreadName("pat-agent");
    PatientDataController* pdc = &agent->controller;
    SchedulerTimer* timer = pdc->timer;
    if (agent->owner == nullptr || timer == nullptr || agent->running.load() != 1) return;
    if (cmpHasTickThread(pdc->patient)) {
        serveTicks(agent);
        return;
    }
    int32_t lastTick = 0;
    bool published = true;  // as in serveTicks
    // A change is published by the groups that fall due after it came; one that came on a tick on
    // which some group was not due is owed to that group until the tick by which every group has
    // fallen due once (`owedUntil`), whether or not another change comes (the owner's last change
    // before a stop, or before it goes quiet, is the one a subscriber must end with).
    bool owing = false;
    int32_t owedUntil = 0;
    while (agent->running.load() == 1) {
        const int32_t wait = patientDataServiceAgentWaitUs(timer->period, cmpGetSpeed(pdc->patient));
        bool quiet = false;  // the sleep ran its time with no tick
        bool changed = false;
        const int32_t tick = waitForTimerAndChange(agent, lastTick, wait, owing, &quiet, &changed);
        agent->wakeUps.fetch_add(1, std::memory_order_relaxed);
        if (agent->running.load() != 1) break;
        if (quiet) {
            if (!published && cmpGetState(pdc->patient) == PATIENT_STATE_PAUSED) {
                published = true;
                patientDataServiceAgentPublishAll(agent, lastTick);
            }
            continue;
        }
        if (tick == lastTick) continue;
        if (changed) owing = pdcLastDueTick(pdc, lastTick, &owedUntil);
        // A late wake-up sees several ticks at once: every group due on one of them is served.
        const int result = patientDataServiceAgentCycleSince(agent, lastTick, tick);
        if (owing && static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(owedUntil)) >= 0)
            owing = false;
        published = false;
        // Only what the owner sent since the last tick is news for the mirror's data agents.
        if (result != -1 && servesMirror(agent) && pdc->patient->ownerSent.exchange(0) != 0)
            cmpSignalDataChange(pdc->patient);
        lastTick = tick;
    }
}

}  // namespace

int32_t patientDataServiceAgentWaitUs(int32_t periodUs, float speed) {
    const int64_t t = scaledPeriodUs(periodUs, speed);
    const int64_t wait = t + t / 4;
    return static_cast<int32_t>(wait > INT32_MAX ? INT32_MAX : (wait < 0 ? 0 : wait));
}

int32_t patientDataServiceAgentSleepUs(const PatientDataServiceAgentLook& look) {
    if (!look.paused || look.published) return INT32_MAX;
    const int64_t left = int64_t{patientDataServiceAgentWaitUs(look.periodUs, look.speed)} - look.sinceTickUs;
    return left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
}

int patientDataServiceAgentCycle(PatientDataServiceAgent* agent, int32_t tick) {
    return patientDataServiceAgentCycleSince(agent, tick - 1, tick);
}

int patientDataServiceAgentCycleSince(PatientDataServiceAgent* agent, int32_t after, int32_t tick) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
        return -1;
    }
    if (init->wantChannel != 0) {
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
        return -1;
    }
    if (agent->running.exchange(0) == 0 && !agent->worker.joinable()) return 0;
    cmpSignalDataChange(agent->controller.patient);
    wakeORVAWakeWord(&agent->controller.wake);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
        return -1;
    }
    agent->userData = data;
    return 0;
}

int setPatientDataServiceAgentUpdateFunc(PatientDataServiceAgent* agent, PatientDataServiceAgentUpdate update) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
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
        CS_ARGCHECK_TRACE(kPatientDataServiceAgentSource);
        return -1;
    }
    if (agent->owner == nullptr) return -1;
    if (agent->kind == PDSA_KIND_GATEWAY || agent->kind == PDSA_KIND_COMPONENT || agent->kind == PDSA_KIND_SIMULATOR_LINK)
        return agent->address;
    if (agent->kind != PDSA_KIND_APPLICATION && agent->kind != PDSA_KIND_CORE_SERVICE) return -1;
    return csServiceAgentGetAddress(static_cast<const CSServiceAgent*>(agent->owner));
}
