#include "ORVASESimulatorDataController.h"

#include "CSLog.h"
#include "ORVAPeriodRule.h"
#include "ORVARateLimit.h"
#include "ORVASESimProtoAction.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEnginePatient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>

// The rate classes are the period rule's groups (ORVAPeriodRule.h), shared with the core service.
static_assert(SDC_RATE_CLASSES == ORVA_PERIOD_GROUPS);
const int32_t kSDCClassPeriods[SDC_RATE_CLASSES] = {kORVAPeriodGroups[0], kORVAPeriodGroups[1], kORVAPeriodGroups[2],
                                                    kORVAPeriodGroups[3], kORVAPeriodGroups[4], kORVAPeriodGroups[5],
                                                    kORVAPeriodGroups[6]};

namespace {

const char* const kSESimulatorDataControllerSource = "ORVASimulatorDataController";
const char* const kGroupSource = "ORVASEDataSubscription";
constexpr int32_t kGroupCapacity = 128;

// ---- rate groups ----------------------------------------------------------------------------

int32_t positionOf(const ORVASEDataSubscription* g, int32_t id) {
    const auto at = std::lower_bound(g->ids.begin(), g->ids.end(), id);
    if (at == g->ids.end() || *at != id) return -1;
    return static_cast<int32_t>(at - g->ids.begin());
}

// Due when one of the class's ticks (multiples of its divider) lies in (last, tick]; the first
// pass (last -1, or a tick count that went back) looks at its own tick only.
bool due(const ORVASEDataSubscription& g, int64_t last, uint32_t tick) {
    if (g.divider <= 0) return false;
    const int64_t d = g.divider;
    const int64_t now = tick;
    if (last < 0 || last >= now) return now % d == 0;
    return now / d > last / d;
}

// Same float: equal values or the same bit pattern (a NaN equals only itself).
bool sameFloat(float a, float b) {
    if (a == b) return true;
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// ---- tables -----------------------------------------------------------------------------------

SDCTable* tableOf(ORVASimulatorDataController* sdc, int32_t kind) {
    if (sdc == nullptr) return nullptr;
    if (kind == SDC_KIND_SUBSCRIPTION) return &sdc->subscriptions;
    if (kind == SDC_KIND_PUBLICATION) return &sdc->publications;
    return nullptr;
}

int initTable(SDCTable* t, SchedulerTimer* timer, int32_t timerPeriod) {
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    t->records.clear();
    t->records.reserve(kGroupCapacity);
    t->byName.clear();
    for (int32_t c = 0; c < SDC_RATE_CLASSES; ++c) {
        const ORVASEDataSubscriptionInit init{0, c, kSDCClassPeriods[c], kGroupCapacity};
        if (initSEDataSubscription(&t->groups[c], &init) != 0) {
            for (int32_t k = 0; k < c; ++k) releaseSEDataSubscription(&t->groups[k]);
            return -1;
        }
        // Binding the timer: every group gets it and its divider.
        t->groups[c].timer = timer;
        t->groups[c].divider = timerPeriod > 0 ? kSDCClassPeriods[c] / timerPeriod : -1;
    }
    t->ready = true;
    return 0;
}

int releaseTable(SDCTable* t) {
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    int result = 0;
    if (t->ready)
        for (auto& g : t->groups) result |= releaseSEDataSubscription(&g);
    t->records.clear();
    t->byName.clear();
    t->ready = false;
    return result;
}

// The table's subscribe, under its mutex: the id (a new slot for a new name; the same id, moved
// to the class of `period`, for a known one), with `period` replaced by the class period.
int32_t tableSubscribe(SDCTable* t, int32_t* period, const char* name) {
    if (name == nullptr || name[0] == '\0' || !t->ready) return -1;
    const int32_t cls = sdcClassOfPeriod(*period);
    ORVASEDataSubscription& target = t->groups[cls];
    const auto known = t->byName.find(name);
    if (known != t->byName.end()) {
        SDCRecord& r = t->records[static_cast<size_t>(known->second)];
        const int32_t old = sdcClassOfPeriod(r.period);
        if (old != cls) {
            // Join the new class before leaving the old one, so a refusal leaves it where it was.
            if (addSEDataSubscriptionItem(&target, r.id) != 0) return -1;
            removeSEDataSubscriptionItem(&t->groups[old], r.id);
        }
        r.period = target.period;
        *period = target.period;
        return r.id;
    }
    // Ids run 0, 1, 2, ... up to the maximum; after that the lowest free slot is reused.
    int32_t id = -1;
    if (static_cast<int32_t>(t->records.size()) < SDC_MAX_ITEMS) {
        id = static_cast<int32_t>(t->records.size());
        t->records.emplace_back();
    } else {
        for (size_t i = 0; i < t->records.size(); ++i)
            if (!t->records[i].used) {
                id = static_cast<int32_t>(i);
                break;
            }
        if (id == -1) return -1;
    }
    if (addSEDataSubscriptionItem(&target, id) != 0) return -1;
    SDCRecord& r = t->records[static_cast<size_t>(id)];
    r = SDCRecord{};
    r.used = true;
    r.id = id;
    std::strncpy(r.name, name, SIM_NAME_LENGTH);
    r.period = target.period;
    r.state = 5;
    t->byName[r.name] = id;
    *period = target.period;
    return id;
}

int tableUnsubscribe(SDCTable* t, int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= t->records.size() || !t->records[static_cast<size_t>(id)].used) return -1;
    SDCRecord& r = t->records[static_cast<size_t>(id)];
    const int result = removeSEDataSubscriptionItem(&t->groups[sdcClassOfPeriod(r.period)], id);
    t->byName.erase(r.name);
    r = SDCRecord{};
    return result;
}

const SDCRecord* recordOf(const SDCTable* t, int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= t->records.size()) return nullptr;
    const SDCRecord& r = t->records[static_cast<size_t>(id)];
    return r.used ? &r : nullptr;
}

ORVASimulationEngine* engineOf(const ORVASimulatorDataController* sdc) {
    return sdc != nullptr && sdc->sep != nullptr ? sdc->sep->engine : nullptr;
}

// Removes a record from its table, giving back its hold on the session's room; under the table's
// mutex.
int dropRecord(ORVASimulatorDataController* sdc, SDCTable* t, int32_t id) {
    if (id >= 0 && static_cast<size_t>(id) < t->records.size()) {
        SDCRecord& r = t->records[static_cast<size_t>(id)];
        if (r.used && r.holdsRoom) {
            releaseSEPeerVariable(engineOf(sdc), r.name);
            r.holdsRoom = false;
        }
    }
    return tableUnsubscribe(t, id);
}

bool controllerMatches(const ORVASimulatorDataController* sdc, uint32_t controllerId) {
    return static_cast<int32_t>(controllerId) == sdc->controllerId;
}

// A name from a list entry: at most 32 bytes, cut at its NUL.
std::string entryName(const char (&name)[SIM_NAME_LENGTH]) { return std::string(name, strnlen(name, SIM_NAME_LENGTH)); }

}  // namespace

int32_t sdcClassOfPeriod(int32_t period) { return orvaPeriodGroupOf(period); }

// ---- rate-group operations --------------------------------------------------------------------

int initSEDataSubscription(ORVASEDataSubscription* group, const ORVASEDataSubscriptionInit* init) {
    if (group == nullptr || init == nullptr || init->word != 0) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    const int32_t capacity = init->capacity <= 0 ? kGroupCapacity : init->capacity;
    group->classIndex = init->classIndex;
    group->period = init->period;
    group->kind = 0;
    group->divider = -1;
    group->timer = nullptr;
    for (auto* v : {&group->ids, &group->sepIds, &group->pending, &group->scales}) {
        v->clear();
        v->reserve(static_cast<size_t>(capacity));
    }
    group->lastValues.clear();
    group->lastValues.reserve(static_cast<size_t>(capacity));
    return 0;
}

int releaseSEDataSubscription(ORVASEDataSubscription* group) {
    if (group == nullptr) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    group->ids.clear();
    group->sepIds.clear();
    group->lastValues.clear();
    group->pending.clear();
    group->scales.clear();
    group->classIndex = -1;
    group->timer = nullptr;
    group->divider = -1;
    return 0;
}

int32_t findSEDataSubscriptionItem(const ORVASEDataSubscription* group, int32_t id) {
    return group == nullptr ? -1 : positionOf(group, id);
}

int insertSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id) {
    if (group == nullptr) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    if (positionOf(group, id) != -1) return -1;
    const auto at = std::lower_bound(group->ids.begin(), group->ids.end(), id);
    const auto n = at - group->ids.begin();
    group->ids.insert(at, id);
    group->sepIds.insert(group->sepIds.begin() + n, 0);
    group->lastValues.insert(group->lastValues.begin() + n, 0.0f);
    group->pending.insert(group->pending.begin() + n, 0);
    group->scales.insert(group->scales.begin() + n, 0);
    return 0;
}

int setSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id, const ORVASEDataSubscriptionValue* value) {
    if (group == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    const int32_t at = positionOf(group, id);
    if (at == -1) return -1;
    const auto k = static_cast<size_t>(at);
    group->sepIds[k] = value->sepId;
    group->lastValues[k] = value->value;
    if (value->pending >= 0) group->pending[k] = value->pending;
    if (value->scale >= 0) group->scales[k] = value->scale;
    return 0;
}

int deleteSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id) {
    if (group == nullptr) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    const int32_t at = positionOf(group, id);
    if (at == -1) return -1;
    group->ids.erase(group->ids.begin() + at);
    group->sepIds.erase(group->sepIds.begin() + at);
    group->lastValues.erase(group->lastValues.begin() + at);
    group->pending.erase(group->pending.begin() + at);
    group->scales.erase(group->scales.begin() + at);
    return 0;
}

int addSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id) {
    if (group == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    return insertSEDataSubscriptionItem(group, id);
}

int removeSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id) {
    if (group == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kGroupSource);
        return -1;
    }
    return deleteSEDataSubscriptionItem(group, id);
}

// ---- life cycle ---------------------------------------------------------------------------------

int initSimulatorDataController(ORVASimulatorDataController* sdc, const ORVASimulatorDataControllerInit* init) {
    if (sdc == nullptr || init == nullptr || init->sep == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    sdc->engineId = init->engineId;
    sdc->controllerId = init->controllerId;
    sdc->sep = init->sep;
    sdc->timer = init->timer;
    sdc->tickEvent = init->tickEvent;
    sdc->timerPeriod = init->timerPeriod;
    sdc->agent = init->agent;
    sdc->lastTickValue = -1;
    sdc->lastPublicationTick = -1;
    sdc->lastSubscriptionTick = -1;
    sdc->establishedGeneration = getSEAttachGeneration(init->sep->engine);
    sdc->changes.clear();
    sdc->changes.reserve(128);
    sdc->readIds.assign(SDC_MAX_ITEMS, 0);
    sdc->readValues.assign(SDC_MAX_ITEMS, 0.0f);
    if (initTable(&sdc->subscriptions, init->timer, init->timerPeriod) != 0) return -1;
    if (initTable(&sdc->publications, init->timer, init->timerPeriod) != 0) {
        releaseTable(&sdc->subscriptions);
        return -1;
    }
    sdc->ready = true;
    return 0;
}

int releaseSimulatorDataController(ORVASimulatorDataController* sdc) {
    if (sdc == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    flushSDCRefusals(sdc, true);  // what the peer's limit still held back goes with its connection
    for (SDCTable* t : {&sdc->subscriptions, &sdc->publications}) {
        std::lock_guard<std::recursive_mutex> hold(t->mutex);
        for (SDCRecord& r : t->records)
            if (r.used && r.holdsRoom) {
                releaseSEPeerVariable(engineOf(sdc), r.name);
                r.holdsRoom = false;
            }
    }
    int result = releaseTable(&sdc->subscriptions);
    result |= releaseTable(&sdc->publications);
    sdc->changes.clear();
    sdc->ready = false;
    return result;
}

// ---- items --------------------------------------------------------------------------------------

namespace {

// addSDCItem with the reason of a refusal that the peer should hear about (null for the others,
// which the trace or the engine has logged).
int32_t addItem(ORVASimulatorDataController* sdc, int32_t kind, const SDCItemRequest* request, const char** why) {
    SDCTable* t = tableOf(sdc, kind);
    if (t == nullptr || request == nullptr || request->name == nullptr || request->period == nullptr || !sdc->ready) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    const SEPatientDataInfo* item = findSEPatientItem(sdc->sep, request->name);
    if (item == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        *why = "no such item";
        return -1;
    }
    if (kind == SDC_KIND_PUBLICATION && isSEPatientEngineItem(request->name)) {
        *why = "the engine drives it";
        return -1;
    }
    if (kind == SDC_KIND_PUBLICATION && isSEPatientItemComponentDriven(sdc->sep, item->sepId)) {
        *why = "a control component drives it";
        return -1;
    }
    const int32_t scale = request->scale != nullptr ? *request->scale : 0;
    if (scale < 0) {
        *why = "negative scale";
        return -1;
    }

    int32_t period = *request->period;
    int32_t mode = SDC_MODE_PUBLICATION;
    if (kind == SDC_KIND_SUBSCRIPTION) {
        if (period == 0) {
            mode = SDC_MODE_ON_CHANGE;
            if (request->fallbackPeriod != nullptr) period = *request->fallbackPeriod;
        } else if (period == SDC_PERIOD_ONCE) {
            mode = SDC_MODE_ONCE;
            period = 0;
        } else {
            mode = SDC_MODE_PERIODIC;
        }
    }
    // A negative period (a negative fallback of an on-change one too) means nothing here: it is
    // granted the rule's minimum, raised below to the item's own rate.
    if (period < 0) period = ORVA_PERIOD_MIN_US;

    int32_t minimum = period;
    bool heldHere = false;
    if (item->kind == 2 || item->kind == 3) {
        if (kind == SDC_KIND_PUBLICATION && item->kind == 2) {
            *why = "the patient feeds it";
            return -1;
        }
        ORVASimulationEngine* engine = sdc->sep->engine;
        // The session holds a limited number of subscribed variables, whether a patient runs now
        // or starts later: a variable it would have no room for is refused in the reply, never
        // granted to go stale. A name this table holds already has its place.
        bool known = false;
        {
            std::lock_guard<std::recursive_mutex> hold(t->mutex);
            known = t->byName.count(request->name) != 0;
        }
        if (engine != nullptr && !known && kind == SDC_KIND_SUBSCRIPTION) {
            if (!holdSEPeerVariable(engine, request->name)) {
                *why = "the patient's session has no room for it";
                return -1;
            }
            heldHere = true;
        }
        const uint32_t generation = getSEAttachGeneration(engine);
        int32_t granted = period;
        int32_t r = -1;
        // Without a patient nothing is asked of the core service: the variable is taken up when
        // the next patient is attached, in the room held above.
        if (engine == nullptr || getSEAttachedPatient(engine) != SEP_NO_PATIENT)
            r = kind == SDC_KIND_SUBSCRIPTION ? subscribeSEPatientItem(sdc->sep, request->name, &granted)
                                              : publishSEPatientItem(sdc->sep, request->name, &granted);
        if (r != -1) {
            minimum = granted;
        } else if (engine != nullptr && (generation & 1u) == 0 && generation == getSEAttachGeneration(engine) &&
                   getSEAttachedPatient(engine) != SEP_NO_PATIENT) {
            // A patient is attached and settled, and its core service refused the variable:
            // granting it would leave the peer a value that never moves.
            if (heldHere) releaseSEPeerVariable(engine, request->name);
            *why = "the patient's session refused it";
            return -1;
        }
        // While a patient starts or stops the item is kept: its variable is subscribed when the
        // attach has settled.
    } else if (kind == SDC_KIND_SUBSCRIPTION && period == 0) {
        minimum = SDC_LOCAL_MIN_PERIOD_US;
    }
    // The period rule of every path (ORVAPeriodRule.h); the table's class is that period's group.
    period = orvaGrantPeriod(std::max(period, minimum));

    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    const int32_t id = tableSubscribe(t, &period, request->name);
    if (id == -1) {
        if (heldHere) releaseSEPeerVariable(engineOf(sdc), request->name);
        *why = "the table is full";
        return -1;
    }
    SDCRecord& r = t->records[static_cast<size_t>(id)];
    if (heldHere) {
        // Known meanwhile (never on the one receive thread that adds): one hold per record.
        if (r.holdsRoom) releaseSEPeerVariable(engineOf(sdc), request->name);
        r.holdsRoom = true;
    }
    r.state = mode;
    r.sepId = item->sepId;
    float value = 0.0f;
    readSEPatientItems(sdc->sep, 1, &item->sepId, &value, nullptr);
    const ORVASEDataSubscriptionValue v{item->sepId, value, 0, scale};
    setSEDataSubscriptionItem(&t->groups[sdcClassOfPeriod(period)], id, &v);
    *request->period = period;
    if (request->value != nullptr) *request->value = value;
    return id;
}

// The per-sender bound of the refusal lines, subscriptions [0] and publications [1] apart: a peer
// that reconnects for each refused request gets no new allowance with each connection. What is
// held back here is counted and said as "[N more]" (with the sender's next line, or once its
// window is over, by the crossbar's housekeeping).
ORVASenderRateLimit& perSenderLimit(size_t k) {
    static ORVASenderRateLimit perSender[2] = {
        ORVASenderRateLimit(kSESimulatorDataControllerSource, SDC_REFUSAL_LINES_PER_SENDER, SDC_REFUSAL_WINDOW),
        ORVASenderRateLimit(kSESimulatorDataControllerSource, SDC_REFUSAL_LINES_PER_SENDER, SDC_REFUSAL_WINDOW)};
    return perSender[k < 2 ? k : 1];
}

// Writes one refusal line of kind k, within its sender's bound.
void sayRefusal(ORVASimulatorDataController* sdc, size_t k, std::string line) {
    int64_t heldBySender = 0;
    if (!perSenderLimit(k).due(orvaSenderOf(sdc->peer), line, &heldBySender)) return;
    if (heldBySender > 0) line += " [" + std::to_string(heldBySender) + " more]";
    CSLOG(com_kelmo::CSLOG_WARNING, kSESimulatorDataControllerSource) << line;
}

std::string heldRequestsText(int64_t n) {
    return " [" + std::to_string(n) + " more refused requests from this peer were not logged]";
}

// One WARNING for the entries of one request that were refused: who asked, how many, which
// (the first few) and why.
void logRefused(ORVASimulatorDataController* sdc, const char* what, int32_t asked,
                const std::vector<std::pair<std::string, const char*>>& refused) {
    if (refused.empty()) return;
    const size_t k = std::strcmp(what, "publications") == 0 ? 1 : 0;
    std::ostringstream text;
    text << "RHM peer " << (sdc->peer[0] != '\0' ? sdc->peer : "(unknown)") << ": " << refused.size() << " of "
         << asked << " " << what << " refused, the reply lists the " << asked - static_cast<int32_t>(refused.size())
         << " granted:";
    constexpr size_t kNamed = 8;
    for (size_t i = 0; i < refused.size() && i < kNamed; ++i)
        text << (i == 0 ? " " : ", ") << refused[i].first << " (" << refused[i].second << ")";
    if (refused.size() > kNamed) text << ", ...";
    std::string line = text.str();
    int64_t heldBefore = 0;
    {
        // A peer that repeats a refused request cannot flood the log: lines per window. What is
        // held back is said with the next line let through, or by flushSDCRefusals once the
        // window is over.
        std::lock_guard<std::mutex> guard(sdc->refusalLock);
        const auto now = std::chrono::steady_clock::now();
        if (sdc->refusalLines[k] == 0 || now - sdc->refusalWindowStart[k] >= SDC_REFUSAL_WINDOW) {
            heldBefore = sdc->refusalsHeld[k];
            sdc->refusalWindowStart[k] = now;
            sdc->refusalLines[k] = 0;
            sdc->refusalsHeld[k] = 0;
            sdc->refusalHeldLine[k].clear();
        }
        if (sdc->refusalLines[k] >= SDC_REFUSAL_LINES_PER_WINDOW) {
            ++sdc->refusalsHeld[k];
            sdc->refusalHeldLine[k] = std::move(line);
            return;
        }
        ++sdc->refusalLines[k];
    }
    if (heldBefore > 0) line += heldRequestsText(heldBefore);
    sayRefusal(sdc, k, std::move(line));
}

}  // namespace

void flushSDCRefusals(ORVASimulatorDataController* sdc, bool all) {
    if (sdc == nullptr) return;
    std::vector<std::pair<size_t, std::string>> lines;
    {
        std::lock_guard<std::mutex> guard(sdc->refusalLock);
        const auto now = std::chrono::steady_clock::now();
        for (size_t k = 0; k < 2; ++k) {
            if (sdc->refusalsHeld[k] == 0 || (!all && now - sdc->refusalWindowStart[k] < SDC_REFUSAL_WINDOW)) continue;
            // The line said stands for itself: the bracket counts the others held back with it.
            std::string line = std::move(sdc->refusalHeldLine[k]);
            if (sdc->refusalsHeld[k] > 1) line += heldRequestsText(sdc->refusalsHeld[k] - 1);
            lines.emplace_back(k, std::move(line));
            sdc->refusalsHeld[k] = 0;
            sdc->refusalHeldLine[k].clear();
            // The flushed line is this window's last: the peer's next refusal opens a new one.
            sdc->refusalWindowStart[k] = now;
            sdc->refusalLines[k] = 1;
        }
    }
    for (auto& [k, line] : lines) sayRefusal(sdc, k, std::move(line));
}

int32_t addSDCItem(ORVASimulatorDataController* sdc, int32_t kind, const SDCItemRequest* request) {
    const char* why = nullptr;
    return addItem(sdc, kind, request, &why);
}

int32_t subscribeSDCItem(ORVASimulatorDataController* sdc, const SDCItemRequest* request) {
    return addSDCItem(sdc, SDC_KIND_SUBSCRIPTION, request);
}

int removeSDCItem(ORVASimulatorDataController* sdc, int32_t kind, int32_t id) {
    SDCTable* t = tableOf(sdc, kind);
    if (t == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    if (recordOf(t, id) == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    return dropRecord(sdc, t, id);
}

int unsubscribeSDCItem(ORVASimulatorDataController* sdc, int32_t id) {
    return removeSDCItem(sdc, SDC_KIND_SUBSCRIPTION, id);
}

// ---- lists --------------------------------------------------------------------------------------

int32_t subscribeSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* requests,
                         ORVAArray* replies) {
    if (sdc == nullptr || requests == nullptr || replies == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    if (!controllerMatches(sdc, controllerId) || replies->elementSize != SIM_SUBSCRIBE_REPLY_ENTRY ||
        requests->elementSize != SIM_SUBSCRIBE_ENTRY || requests->count < 1)
        return -1;
    int32_t granted = 0;
    std::vector<std::pair<std::string, const char*>> refused;
    for (int32_t i = 0; i < requests->count; ++i) {
        const auto* e = static_cast<const SimSubscribeEntry*>(requests->get(requests, i));
        const std::string name = entryName(e->name);
        int32_t period = static_cast<int32_t>(e->period);
        int32_t fallback = static_cast<int32_t>(e->fallbackPeriod);
        int32_t scale = e->scale;
        float value = 0.0f;
        const SDCItemRequest request{nullptr, name.c_str(), &period, &fallback, &value, &scale};
        const char* why = nullptr;
        const int32_t id = addItem(sdc, SDC_KIND_SUBSCRIPTION, &request, &why);
        if (id == -1) {
            refused.emplace_back(name, why != nullptr ? why : "refused");
            continue;
        }
        SimSubscribeReplyEntry reply{};
        reply.itemId = static_cast<uint32_t>(id);
        reply.period = static_cast<uint32_t>(period);
        reply.fallbackPeriod = e->fallbackPeriod;
        reply.scale = scale;
        std::memcpy(&reply.valueWord, &value, 4);
        std::memcpy(reply.name, e->name, SIM_NAME_LENGTH);
        if (replies->insert(replies, -1, &reply) == 0) ++granted;
    }
    logRefused(sdc, "subscriptions", requests->count, refused);
    // Nothing granted is still answered (an empty reply): the peer would wait for it otherwise.
    return granted;
}

int32_t publishSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* requests,
                       ORVAArray* replies) {
    if (sdc == nullptr || requests == nullptr || replies == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    if (!controllerMatches(sdc, controllerId) || replies->elementSize != SIM_PUBLISH_REPLY_ENTRY ||
        requests->elementSize != SIM_PUBLISH_ENTRY || requests->count < 1)
        return -1;
    int32_t granted = 0;
    std::vector<std::pair<std::string, const char*>> refused;
    for (int32_t i = 0; i < requests->count; ++i) {
        const auto* e = static_cast<const SimPublishEntry*>(requests->get(requests, i));
        const std::string name = entryName(e->name);
        int32_t period = static_cast<int32_t>(e->period);
        int32_t scale = e->scale;
        float value = 0.0f;
        const SDCItemRequest request{nullptr, name.c_str(), &period, nullptr, &value, &scale};
        const char* why = nullptr;
        const int32_t id = addItem(sdc, SDC_KIND_PUBLICATION, &request, &why);
        if (id == -1) {
            refused.emplace_back(name, why != nullptr ? why : "refused");
            continue;
        }
        SimPublishReplyEntry reply{};
        reply.itemId = static_cast<uint32_t>(id);
        reply.period = static_cast<uint32_t>(period);
        reply.scale = scale;
        std::memcpy(&reply.valueWord, &value, 4);
        std::memcpy(reply.name, e->name, SIM_NAME_LENGTH);
        if (replies->insert(replies, -1, &reply) == 0) ++granted;
    }
    logRefused(sdc, "publications", requests->count, refused);
    // Nothing granted is still answered (an empty reply): the peer would wait for it otherwise.
    return granted;
}

namespace {
int removeList(ORVASimulatorDataController* sdc, int32_t kind, uint32_t controllerId, ORVAArray* ids) {
    if (sdc == nullptr || ids == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    if (!controllerMatches(sdc, controllerId) || ids->elementSize != 4 || ids->count < 1) return -1;
    int result = 0;
    for (int32_t i = 0; i < ids->count; ++i) {
        uint32_t id;
        std::memcpy(&id, ids->get(ids, i), 4);
        result |= removeSDCItem(sdc, kind, static_cast<int32_t>(id));
    }
    return result;
}
}  // namespace

int unsubscribeSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* ids) {
    return removeList(sdc, SDC_KIND_SUBSCRIPTION, controllerId, ids);
}

int unpublishSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* ids) {
    return removeList(sdc, SDC_KIND_PUBLICATION, controllerId, ids);
}

int32_t writeSDCValueList(ORVASimulatorDataController* sdc, uint32_t controllerId, int32_t pending,
                          ORVAArray* values) {
    if (sdc == nullptr || values == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    if (!controllerMatches(sdc, controllerId) || values->elementSize != static_cast<int32_t>(sizeof(SimValueElement)) ||
        values->count < 1)
        return -1;
    int32_t accepted = 0;
    for (int32_t i = 0; i < values->count; ++i) {
        const auto* e = static_cast<const SimValueElement*>(values->get(values, i));
        if (writeSDCPublishedValue(sdc, static_cast<int32_t>(e->itemId), e->value, pending) == 0) ++accepted;
    }
    return accepted;
}

int writeSDCPublishedValue(ORVASimulatorDataController* sdc, int32_t id, float value, int32_t pending) {
    if (sdc == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    SDCTable* t = &sdc->publications;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    const SDCRecord* r = recordOf(t, id);
    if (r == nullptr || !t->ready) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    if (!std::isfinite(value)) {
        // Never into the patient; said once per item, not per value.
        SDCRecord& record = t->records[static_cast<size_t>(id)];
        if (!record.refusedValueLogged) {
            record.refusedValueLogged = true;
            CSLOG(com_kelmo::CSLOG_WARNING, kSESimulatorDataControllerSource)
                << "RHM peer " << (sdc->peer[0] != '\0' ? sdc->peer : "(unknown)") << ": a value of " << record.name
                << " that is not a finite number was refused (further ones of this item are refused silently)";
        }
        return -1;
    }
    const ORVASEDataSubscriptionValue v{r->sepId, value, pending, -1};
    return setSEDataSubscriptionItem(&t->groups[sdcClassOfPeriod(r->period)], id, &v);
}

// ---- patient variables across patients ---------------------------------------------------------

namespace {

struct PatientVariable {
    int32_t kind;
    std::string name;
    int32_t period;
};

// The records of a table whose items are patient variables (kinds 2 and 3).
void collectPatientVariables(ORVASimulatorDataController* sdc, int32_t kind, std::vector<PatientVariable>* out) {
    SDCTable* t = tableOf(sdc, kind);
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    for (const SDCRecord& r : t->records) {
        if (!r.used) continue;
        const SEPatientDataInfo* item = findSEPatientItem(sdc->sep, r.name);
        if (item != nullptr && (item->kind == 2 || item->kind == 3)) out->push_back({kind, r.name, r.period});
    }
}

// Publications granted before the first attach, when the control components had not yet named
// their outputs: those the components now write are withdrawn, in one WARNING.
void dropComponentDrivenPublications(ORVASimulatorDataController* sdc) {
    SDCTable* t = &sdc->publications;
    std::vector<std::string> dropped;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    for (const SDCRecord& r : t->records) {
        if (!r.used || !isSEPatientItemComponentDriven(sdc->sep, r.sepId)) continue;
        dropped.emplace_back(r.name);
        dropRecord(sdc, t, r.id);
    }
    if (dropped.empty()) return;
    std::ostringstream line;
    line << "RHM peer " << (sdc->peer[0] != '\0' ? sdc->peer : "(unknown)") << ": " << dropped.size()
         << " publications withdrawn, the engine's control components write them:";
    for (size_t i = 0; i < dropped.size(); ++i) line << (i == 0 ? " " : ", ") << dropped[i];
    CSLOG(com_kelmo::CSLOG_WARNING, kSESimulatorDataControllerSource) << line.str();
}

}  // namespace

int refreshSDCPatientItems(ORVASimulatorDataController* sdc) {
    if (sdc == nullptr || !sdc->ready || sdc->sep == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    ORVASimulationEngine* engine = sdc->sep->engine;
    const uint32_t generation = getSEAttachGeneration(engine);
    // Odd: an attach or detach runs; the next tick looks again.
    if (engine == nullptr || (generation & 1u) != 0 || generation == sdc->establishedGeneration) return 0;
    sdc->establishedGeneration = generation;
    const int32_t patient = getSEAttachedPatient(engine);
    // A detach ended the session and its subscriptions with it: nothing to withdraw.
    if (patient == SEP_NO_PATIENT) return 0;
    dropComponentDrivenPublications(sdc);
    std::vector<PatientVariable> variables;
    collectPatientVariables(sdc, SDC_KIND_SUBSCRIPTION, &variables);
    collectPatientVariables(sdc, SDC_KIND_PUBLICATION, &variables);
    int32_t failed = 0;
    std::string first;
    for (PatientVariable& v : variables) {
        int32_t period = v.period;
        const int32_t r = v.kind == SDC_KIND_SUBSCRIPTION ? subscribeSEPatientItem(sdc->sep, v.name.c_str(), &period)
                                                          : publishSEPatientItem(sdc->sep, v.name.c_str(), &period);
        if (r != -1) continue;
        if (failed++ == 0) first = v.name;
        // A value that would never move again is no subscription: the item leaves the peer's
        // table (a new request of the name is answered in its reply).
        SDCTable* t = tableOf(sdc, v.kind);
        std::lock_guard<std::recursive_mutex> hold(t->mutex);
        const auto at = t->byName.find(v.name);
        if (at != t->byName.end()) dropRecord(sdc, t, at->second);
    }
    if (failed > 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSESimulatorDataControllerSource)
            << "RHM peer " << (sdc->peer[0] != '\0' ? sdc->peer : "(unknown)") << ": " << failed << " of "
            << variables.size() << " patient variables could not be taken up for patient " << com_kelmo::csHexId(patient) << " (first "
            << first << "); they are withdrawn";
    }
    return 1;
}

// ---- passes -------------------------------------------------------------------------------------

int runSDCPublicationPass(ORVASimulatorDataController* sdc, uint32_t tick) {
    if (sdc == nullptr || !sdc->ready) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    int result = 0;
    SDCTable* t = &sdc->publications;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    const int64_t last = sdc->lastPublicationTick;
    sdc->lastPublicationTick = tick;
    for (ORVASEDataSubscription& g : t->groups) {
        if (g.ids.empty() || !due(g, last, tick)) continue;
        for (size_t k = 0; k < g.ids.size(); ++k) {
            if (g.pending[k] != 1) continue;
            result |= writeSEPatientItems(sdc->sep, 1, &g.sepIds[k], &g.lastValues[k], SEP_ORIGIN_ENGINE);
            g.pending[k] = 0;
        }
    }
    return result;
}

int clearSDCChangeList(ORVASimulatorDataController* sdc) {
    if (sdc == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    sdc->changes.clear();
    return 0;
}

int runSDCSubscriptionPass(ORVASimulatorDataController* sdc, uint32_t tick) {
    if (sdc == nullptr || !sdc->ready) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    clearSDCChangeList(sdc);
    if (sdc->tickEvent != nullptr) {
        // Read what the SEP has taken in since the previous pass; never more than 12 ms.
        ORVAEvent* e = sdc->tickEvent;
        lockORVAExclusive(e);
        for (int i = 0; i < 4 && getORVAEventValue(e) == sdc->lastTickValue; ++i) waitORVAEventUs(e, 3000);
        sdc->lastTickValue = getORVAEventValue(e);
        unlockORVAExclusive(e);
    }
    int result = 0;
    SDCTable* t = &sdc->subscriptions;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    const int64_t last = sdc->lastSubscriptionTick;
    sdc->lastSubscriptionTick = tick;
    for (ORVASEDataSubscription& g : t->groups) {
        if (g.ids.empty() || !due(g, last, tick)) continue;
        const auto n = static_cast<int32_t>(std::min<size_t>(g.ids.size(), SDC_MAX_ITEMS));
        std::copy(g.sepIds.begin(), g.sepIds.begin() + n, sdc->readIds.begin());
        result = readSEPatientItems(sdc->sep, n, sdc->readIds.data(), sdc->readValues.data(), nullptr);
        if (result == 0) result = collectSDCChanges(sdc, g.period, n, sdc->readValues.data());
    }
    return result;
}

int collectSDCChanges(ORVASimulatorDataController* sdc, int32_t period, int32_t n, const float* values) {
    if (sdc == nullptr || values == nullptr || n < 0) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    SDCTable* t = &sdc->subscriptions;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    ORVASEDataSubscription* g = nullptr;
    for (auto& candidate : t->groups)
        if (candidate.period == period && candidate.classIndex >= 0) g = &candidate;
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kSESimulatorDataControllerSource);
        return -1;
    }
    if (static_cast<int32_t>(g->ids.size()) != n) return -1;
    for (int32_t k = 0; k < n; ++k) {
        const auto at = static_cast<size_t>(k);
        const SDCRecord* r = recordOf(t, g->ids[at]);
        if (r == nullptr || r->state == SDC_MODE_ONCE) continue;
        if (r->state == SDC_MODE_ON_CHANGE && sameFloat(values[k], g->lastValues[at])) continue;
        SimValueEntry e{static_cast<uint32_t>(r->id), g->scales[at], 0};
        std::memcpy(&e.valueWord, &values[k], 4);
        sdc->changes.push_back(e);
    }
    std::copy(values, values + n, g->lastValues.begin());
    return 0;
}

// ---- look-ups -------------------------------------------------------------------------------------

int32_t findSDCItemByName(ORVASimulatorDataController* sdc, int32_t kind, const char* name) {
    SDCTable* t = tableOf(sdc, kind);
    if (t == nullptr || name == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    const auto it = t->byName.find(name);
    return it == t->byName.end() ? -1 : it->second;
}

bool getSDCRecord(ORVASimulatorDataController* sdc, int32_t kind, int32_t id, SDCRecord* out) {
    SDCTable* t = tableOf(sdc, kind);
    if (t == nullptr || out == nullptr) return false;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    const SDCRecord* r = recordOf(t, id);
    if (r == nullptr) return false;
    *out = *r;
    return true;
}

int32_t countSDCItems(ORVASimulatorDataController* sdc, int32_t kind) {
    SDCTable* t = tableOf(sdc, kind);
    if (t == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(t->mutex);
    return static_cast<int32_t>(t->byName.size());
}
