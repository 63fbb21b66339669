/*
 * Keeps two subscription tables for one patient, publication and control, and turns the
 * publication side into lists of values to send. Subscribing resolves the variable, settles its
 * period, puts the handle into the update group of that period and seeds the group's words; a
 * publish pass later reads the due groups from the patient and compares against those words. What
 * a pass yields lies in changed, forced and the sample records until the next pass clears them, so
 * it has to be taken in between. pdcNextDueTick tells a worker when the next pass has work.
 * pdcInit must have succeeded first, and where a table's lock and the controller's mutex are both
 * held, the table's is taken first.
 */
#include "ORVAPatientDataController.h"

#include "CSLog.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVACoreServiceDataSubscription.h"
#include "ORVAPatientControlQueue.h"
#include "ORVAPatientVariables.h"
#include "ORVAPeriodRule.h"
#include "RecursiveMutexGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kPatientDataControllerSource = "ORVAPatientDataController";

// On failure the table is already released here, so pdcInit has to undo just the steps that came
// before it. A null timer is accepted and leaves the table without one.
int initTable(DataSubscriptionTable* table, SchedulerTimer* timer) {
    DataSubscriptionSettings settings{UPDATE_GROUP_PENDING,
                                      static_cast<int32_t>(sizeof(PdcSubscriptionRecord)),
                                      0,
                                      PDC_TABLE_CAPACITY,
                                      PDC_GROUP_COUNT,
                                      0,
                                      initUpdateGroup,
                                      releaseUpdateGroup,
                                      addGroupVariable,
                                      removeGroupVariable};
    if (initCoreServiceDataSubscription(table, &settings) != 0) return -1;
    for (int32_t i = 0; i < PDC_GROUP_COUNT; ++i) {
        const UpdateGroupRow row{i, kPdcGroupPeriods[i], UPDATE_GROUP_PENDING};
        // addGroup reports success with 1, unlike the neighbouring calls, where 0 is success.
        if (table->addGroup(table, &row) != 1) {
            releaseCoreServiceDataSubscription(table);
            return -1;
        }
    }
    if (timer != nullptr && table->setTimer(table, timer) != 0) {
        releaseCoreServiceDataSubscription(table);
        return -1;
    }
    return 0;
}

// Any value other than PDC_TABLE_PUBLICATION yields the control table, so callers check the table
// number beforehand.
DataSubscriptionTable* tableOf(PatientDataController* pdc, int32_t table) {
    return table == PDC_TABLE_PUBLICATION ? &pdc->publication : &pdc->control;
}

// The cast holds because initTable gives the table sizeof(PdcSubscriptionRecord) as its record
// size and the general record is reached as `common` within it. A null for an unknown handle
// passes straight through, so callers test the result.
PdcSubscriptionRecord* recordOf(DataSubscriptionTable* table, int32_t handle) {
    return reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(table, handle));
}

// Position of a handle in a group's arrays, or -1.
int32_t positionOf(UpdateGroup* group, int32_t handle) {
    const auto* handles = static_cast<const int32_t*>(group->handles.array.data);
    const int32_t count = group->handles.array.count;
    const int32_t* end = handles + count;
    // The binary search needs the group's handles in ascending order. With {3, 8, 12}, handle 8
    // gives position 1, while 9 lands on 12, which is not equal, and gives -1.
    const int32_t* at = std::lower_bound(handles, end, handle);
    return at != end && *at == handle ? static_cast<int32_t>(at - handles) : -1;
}

// The terminator must lie within the first 32 bytes, as names are kept in 32-byte fields: 31
// characters pass, 32 do not.
bool validText(const char* text) {
    return text != nullptr && text[0] != '\0' && strnlen(text, 32) < 32;
}

// These two names get a lower period floor than the other variables of identifier kind 3: 12000
// instead of 120000 in pdcSubscribeVariable.
bool isNeckTraction(const char* name) {
    return strcmp(name, "NECKT_FORCE") == 0 || strcmp(name, "NECKT_CLOCK") == 0;
}

// Whether the controller's patient is a mirror of another core service's patient.
bool servesMirror(const PatientDataController* pdc) {
    return pdc->patient != nullptr && pdc->patient->cdm != nullptr && !cdmIsLocalPatientId(pdc->patient->cdm, pdc->patientId);
}

// The publication rule for one due group whose values and flags have been read.
void publishGroup(PatientDataController* pdc, UpdateGroup* group, int32_t count) {
    // The group's arrays run in parallel: position i of handles, wordsA (variable index), wordsB
    // (last value) and wordsC (last flag) belongs to one subscription. The scratch arrays were
    // filled in the same order, so i serves them too.
    const auto* handles = static_cast<const int32_t*>(group->handles.array.data);
    const auto* indexes = static_cast<const int32_t*>(group->wordsA.data);
    const bool mirror = servesMirror(pdc);
    auto* last = static_cast<float*>(group->wordsB.data);
    auto* lastFlag = static_cast<int32_t*>(group->wordsC.data);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t handle = handles[i];
        PdcSubscriptionRecord* record = recordOf(&pdc->publication, handle);
        if (record == nullptr) continue;
        float v = pdc->scratchValues[static_cast<size_t>(i)];
        int32_t f = pdc->scratchFlags[static_cast<size_t>(i)];
        if (mirror && record->mode == PUBLICATION_PERIODIC && record->samplesPerBatch < 2) {
            // A mirror computes nothing: its periodic subscribers get the owner's values as they
            // come, each once, at most one a period (the newest). With none since the last one,
            // the last one is not sent again as if it were new.
            uint32_t updates = 0;
            // A failed read and an unchanged update count are treated alike: nothing is sent and
            // the stored words stay as they were, so a later due pass tries again.
            if (cmpReadOwnerValue(pdc->patient, indexes[i], &v, &f, &updates) != 0 ||
                updates == record->ownerUpdatesSeen)
                continue;
            record->ownerUpdatesSeen = updates;
        }
        // The threshold is a fraction of the last value. The -1 set on subscribing, or a zero from
        // the identifier row, falls back to the default.
        const float th = record->changeThreshold > 0.0f ? record->changeThreshold : PDC_DEFAULT_THRESHOLD;
        if (record->samplesPerBatch >= 2) {
            // The mutex is held from the append to the take, so the full batch cannot be
            // overwritten in between. pdcTakeSampleRecord locks it again, which a recursive mutex
            // allows.
            RecursiveMutexGuard guard(&pdc->mutex);
            if (pdcAppendSample(pdc, handle, v) == 1) {
                uint8_t buffer[PDC_SAMPLE_RECORD_MAX_BYTES];
                const int32_t size = pdcTakeSampleRecord(pdc, handle, group->period, buffer, sizeof(buffer));
                if (size > 0) {
                    // Records are laid end to end in one byte list; sampleRecordLengths holds
                    // their sizes in the same order, and a reader needs both to find where each
                    // one starts.
                    pdc->sampleRecords.insert(pdc->sampleRecords.end(), buffer, buffer + size);
                    pdc->sampleRecordLengths.push_back(size);
                }
            }
            continue;
        }
        // Nothing goes out for this mode, but the stored value is refreshed, so
        // pdcGetVariableValue returns what the last due pass read.
        if (record->mode == PUBLICATION_KEEP_ONLY) {
            last[i] = v;
            continue;
        }
        // With a last value of 100 and a threshold of 0.01 the band is 1: 100.5 is held back, 102
        // goes out. At a last value of 0 the band is 0 and any difference goes out. A changed flag
        // publishes even when the value stands still, and a NaN on either side fails the
        // comparison and so publishes as well.
        if (record->mode == PUBLICATION_ON_CHANGE && std::fabs(last[i] - v) <= std::fabs(last[i]) * th &&
            f == lastFlag[i]) {
            continue;
        }
        (f == 2 ? pdc->forced : pdc->changed).push_back(PublishedValue{handle, v});
        // The stored value moves only when something is published, so a slow drift adds up. From
        // 100 with a band of 1, 100.6 is held back, and 101.2 is then compared with 100 and goes
        // out. Storing the value on every pass would hide such a drift for good.
        last[i] = v;
        lastFlag[i] = f;
    }
}

// The owed first values (publication table's lock held), each as its group publishes it; one
// whose group fell due in the same pass was published with it. 0, or -1 when a value could not
// be read (it stays owed).
int publishFirstValues(PatientDataController* pdc, int32_t after, int32_t tick) {
    DataSubscriptionTable* t = &pdc->publication;
    std::vector<int32_t> owed;
    // The list is emptied into a local one first, so a handle whose read fails can be put back on
    // firstOwed without disturbing the loop.
    owed.swap(pdc->firstOwed);
    int result = 0;
    for (const int32_t handle : owed) {
        PdcSubscriptionRecord* record = recordOf(t, handle);
        // The group is looked up from the record's present period, since the subscription may have
        // been given back or granted another period after its handle was listed. A handle no
        // longer found is dropped without an error.
        UpdateGroup* group = record != nullptr ? t->findGroupByPeriod(t, record->common.period) : nullptr;
        const int32_t at = group != nullptr ? positionOf(group, handle) : -1;
        if (at < 0) continue;
        if (updateGroupDueSince(group, static_cast<uint32_t>(after), static_cast<uint32_t>(tick))) continue;
        const int32_t index = static_cast<const int32_t*>(group->wordsA.data)[at];
        float value = 0.0f;
        int32_t flag = 0;
        // A mirror's first value is the one its owner's next update follows.
        const int read = servesMirror(pdc)
                             ? cmpReadOwnerValue(pdc->patient, index, &value, &flag, &record->ownerUpdatesSeen)
                             : cmpReadValues(pdc->patient, 1, &index, &value, &flag, nullptr);
        if (read != 0) {
            pdc->firstOwed.push_back(handle);
            result = -1;
            continue;
        }
        (flag == 2 ? pdc->forced : pdc->changed).push_back(PublishedValue{handle, value});
        // The words are stored as publishGroup would store them, so the next comparison starts
        // from the value just sent.
        static_cast<float*>(group->wordsB.data)[at] = value;
        static_cast<int32_t*>(group->wordsC.data)[at] = flag;
    }
    return result;
}

// The name is copied out while the table is locked, as the record may go once the lock is
// released. The array reference makes the compiler insist on a full 32-byte buffer.
int nameOf(DataSubscriptionTable* table, int32_t handle, char (&name)[32]) {
    RecursiveMutexGuard guard(&table->mutex);
    SubscriptionRecord* record = getSubscriptionRecord(table, handle);
    if (record == nullptr) return -1;
    memcpy(name, record->name, sizeof(name));
    return 0;
}

// The output is left untouched when the name has no subscription.
int handleOf(DataSubscriptionTable* table, const char* name, int32_t* handle) {
    RecursiveMutexGuard guard(&table->mutex);
    SubscriptionRecord* record = findSubscriptionByName(table, name);
    if (record == nullptr) return -1;
    *handle = record->handle;
    return 0;
}

}  // namespace

// Sets the controller up in the order mutex, publication table, control table; a failure undoes
// the earlier steps in reverse. `initialised` is set last, and most other calls refuse to work
// until it is.
int pdcInit(PatientDataController* pdc, const PdcInitRecord* init) {
    if (pdc == nullptr || init == nullptr || init->patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    pdc->nodeId = init->nodeId;
    pdc->tickPeriodUs = init->tickPeriodUs;
    pdc->timer = init->timer;
    pdc->patient = init->patient;
    pdc->dataChange = init->dataChange;
    pdc->agent = init->agent;
    pdc->agentKind = init->agentKind;
    pdc->lastEventValue = -1;
    pdc->patientId = cmpGetPatientRef(init->patient);
    if (initORVARecursiveMutex(&pdc->mutex) == -1) return -1;
    pdc->changed.clear();
    // Room is set aside here so that a usual publish pass need not allocate; pdcClearOutputs
    // empties the lists but leaves their capacity.
    pdc->changed.reserve(512);
    pdc->forced.clear();
    pdc->forced.reserve(512);
    pdc->sampleRecords.clear();
    pdc->sampleRecords.reserve(8192);
    pdc->sampleRecordLengths.clear();
    pdc->sampleRecordLengths.reserve(16);
    // One slot for each possible record, so the values of a whole group fit. pdcPublishPassSince
    // still compares the group's count with this size before reading into it.
    pdc->scratchValues.assign(SUBSCRIPTION_MAX_RECORDS, 0.0f);
    pdc->scratchFlags.assign(SUBSCRIPTION_MAX_RECORDS, 0);
    if (initTable(&pdc->publication, pdc->timer) != 0) {
        destroyORVARecursiveMutex(&pdc->mutex);
        return -1;
    }
    if (initTable(&pdc->control, pdc->timer) != 0) {
        releaseCoreServiceDataSubscription(&pdc->publication);
        destroyORVARecursiveMutex(&pdc->mutex);
        return -1;
    }
    pdc->sampleBuffers.clear();
    pdc->firstOwed.clear();
    pdc->initialised = true;
    return 0;
}

// A second call returns 0 and does nothing, because `initialised` is already false. The
// controller's mutex is destroyed here and not taken first, so no pass or subscription call may
// still be running. The patient is not released.
int pdcRelease(PatientDataController* pdc) {
    if (pdc == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    if (!pdc->initialised) return 0;
    int result = 0;
    result |= releaseCoreServiceDataSubscription(&pdc->control);
    result |= releaseCoreServiceDataSubscription(&pdc->publication);
    pdc->sampleBuffers.clear();
    if (destroyORVARecursiveMutex(&pdc->mutex) == 0) result = -1;
    pdc->mutex = nullptr;
    pdcClearOutputs(pdc);
    pdc->initialised = false;
    return result;
}

// Tests the pointer alone; a controller that was never initialised also gives 0.
int pdcCheck(PatientDataController* pdc) {
    if (pdc == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    return 0;
}

// Takes no lock, so it must not run while a pass is filling the lists or a reader is still going
// through them.
void pdcClearOutputs(PatientDataController* pdc) {
    if (pdc == nullptr) return;
    pdc->changed.clear();
    pdc->forced.clear();
    pdc->sampleRecords.clear();
    pdc->sampleRecordLengths.clear();
}

// Creates or renews a subscription and returns its handle, or -1. The request is also the reply:
// period comes back as granted, batchDuration as the time a batch really covers (0 for none), and
// value as the one the subscriber starts from. An early refusal leaves these fields as the caller
// set them.
int32_t pdcSubscribeVariable(PatientDataController* pdc, const PdcSubscribeRequest* request, int32_t table) {
    if (pdc == nullptr || !pdc->initialised || request == nullptr || !validText(request->name) ||
        request->period == nullptr || (table != PDC_TABLE_PUBLICATION && table != PDC_TABLE_CONTROL) ||
        (request->alias != nullptr && strnlen(request->alias, 32) >= 32)) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    const bool sampledRequest = request->batchDuration != nullptr && *request->batchDuration != 0;
    // A batch is asked for with a period of exactly -1; the real sampling period is then whatever
    // gets granted below. A batch with any other period, or a negative duration, is refused.
    if (sampledRequest && (*request->period != -1 || *request->batchDuration < 0)) return -1;
    ORVACoreManagerPatient* patient = pdc->patient;
    const char* name = request->name;
    PatientVariableRecord variable{};
    if (cmpFindVariable(patient, name, &variable) != 0) {
        // A variable the patient does not know yet is added and looked up again. The second lookup
        // decides, not the result of the add.
        cmpAddVariable(patient, name);
        if (cmpFindVariable(patient, name, &variable) != 0) {
            CSTRACE(com_kelmo::TRACE_ARGCHECK, kPatientDataControllerSource) << "Unknown variable " << name;
            return -1;
        }
    }
    int32_t p = *request->period;
    int32_t mode = PUBLICATION_CONTROL;
    if (table == PDC_TABLE_PUBLICATION) {
        // The sign and the extremes of the period select the publication mode: 0 is on change at
        // the model's rate, INT_MAX is keep only, -24000 is on change checked every 24000, and
        // 24000 is periodic.
        if (p == 0) {
            mode = PUBLICATION_ON_CHANGE;
        } else if (p == INT_MAX) {
            mode = PUBLICATION_KEEP_ONLY;
            p = 0;
        } else if (p < 0) {
            mode = PUBLICATION_ON_CHANGE;
            // Negating INT_MIN would overflow an int, so it becomes INT_MAX directly.
            p = p == INT_MIN ? INT_MAX : -p;
        } else {
            mode = PUBLICATION_PERIODIC;
        }
    }
    // The upper 16 bits of the patient id are compared with the node id: patient 0x00030001 on
    // node 0x00030000 is local, on node 0x00040000 remote. Other agent kinds never count as
    // remote.
    const bool remote = pdc->agentKind == PDC_AGENT_KIND_CORE_SERVICE &&
                        static_cast<int32_t>(static_cast<uint32_t>(pdc->patientId) & 0xFFFF0000u) != pdc->nodeId;
    // `u` is the lowest period this subscription may have; the request is raised to it below.
    int32_t u = 0;
    if (variable.identifierKind == 3) {
        u = isNeckTraction(name) ? 12000 : 120000;
    } else if (!remote) {
        // A local patient publishes no variable of identifier kind 0 and takes no control of kind
        // 1. For a remote patient the two are exchanged further down, and kind 3 is accepted in
        // both tables.
        if (table == PDC_TABLE_PUBLICATION ? variable.identifierKind == 0 : variable.identifierKind == 1) return -1;
        // The patient keeps period 0 for its immediate group, which it never reads from the
        // physiology: a local subscription, publication or control, asks for its model's rate
        // instead. Period 0 in the control table means "write at once whatever the mode", which
        // is meant for mirrors of remote patients only: there OVERRIDE and RESET lose their
        // meaning (a RESET would write its own value word into the patient).
        const CdmSubscriptionRecord* entry = cdmFindDataSubscription(patient->cdm, name);
        // Without a positive rate in the patient's own subscription table, 12000 stands in for it.
        const int32_t modelPeriod = entry != nullptr && entry->common.period > 0 ? entry->common.period : 12000;
        // `granted` goes in as the wish and comes back as what the patient allows. A wish of 0 is
        // replaced beforehand, and a 0 that comes back is replaced again, so a local subscription
        // does not end up in the group that is never due.
        int32_t granted = p == 0 ? modelPeriod : p;
        if (table == PDC_TABLE_PUBLICATION && !cdmIsLocalPatientId(patient->cdm, pdc->patientId)) {
            // A mirror of another core service's patient computes nothing: its values come from
            // the owner no faster than the variable's own rate, to which the owner raises the
            // period. The mirror grants the same.
            granted = std::max(granted, modelPeriod);
        } else if (cmpSubscribeVariable(patient, name, table, &granted) != 0) {
            granted = 12000;
        } else if (granted == 0) {
            granted = modelPeriod;
        }
        u = granted;
    } else {
        if (table == PDC_TABLE_PUBLICATION ? variable.identifierKind == 1 : variable.identifierKind == 0) return -1;
        u = *request->period;
    }
    // A wish of 5000 with a floor of 12000 becomes 12000, while 24000 stays. This comes before the
    // rounding to a group period.
    if (p < u) p = u;
    // The period rule of every path (ORVAPeriodRule.h): at least 12 ms, at most 72 s, rounded down
    // to a group period. Period 0 is left only to a mirrored patient's handle (`remote`), whose
    // control is written at once and passed on to the owner, which applies the rule itself.
    if (!(remote && p == 0)) p = orvaGrantPeriod(p);
    DataSubscriptionTable* t = tableOf(pdc, table);
    SubscriptionKey key{};
    if (request->alias != nullptr) setSubscriptionName(key.keyName, request->alias);
    key.id = SUBSCRIPTION_NO_ID;
    setSubscriptionName(key.name, name);

    // Held to the end of the function, so a pass cannot see the new handle before its record and
    // words are complete.
    RecursiveMutexGuard tableGuard(&t->mutex);
    // A control subscription asked for again (the same party, this table is its own) may hold a
    // change taken and announced but not yet due. The subscription's words are reset below; the
    // change is kept and written back, else the patient would never see it.
    int32_t heldHandle = -1;
    UpdateGroupWords held{};
    bool holdsChange = false;
    // This has to come before subscribe, which may move the handle to another group; the queued
    // change is still found through the old period. A word c of 0 means nothing is queued.
    if (table == PDC_TABLE_CONTROL && findDataSubscription(&heldHandle, &key, t) == 1) {
        const PdcSubscriptionRecord* existing = recordOf(t, heldHandle);
        UpdateGroup* old = existing != nullptr ? t->findGroupByPeriod(t, existing->common.period) : nullptr;
        holdsChange = old != nullptr && old->getWords(old, heldHandle, &held) == 0 && held.c != 0;
    }
    // `p` goes in by address, and what it holds afterwards is used both to find the group and as
    // the granted period in the reply.
    const int32_t handle = t->subscribe(t, &p, &key);
    if (handle < 0) return -1;
    // The worker looks at its next due tick again (it takes the table's lock, held here until the
    // words below are set, to do so).
    wakeORVAWakeWord(&pdc->wake);
    PdcSubscriptionRecord* record = recordOf(t, handle);
    UpdateGroup* group = t->findGroupByPeriod(t, p);
    if (record == nullptr || group == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    int32_t samples = 1;
    // Period 0 is left out, as it would divide by zero. A duration of 120000 at a granted period
    // of 12000 gives 10 samples; one shorter than a period still gives 1, which means no batch.
    if (request->batchDuration != nullptr && p != 0) {
        samples = std::max(1, *request->batchDuration / p);
    }
    record->mode = mode;
    // Not positive, so publishGroup uses the default unless the identifier row below supplies a
    // threshold.
    record->changeThreshold = -1.0f;
    record->variableCode = variable.index;
    record->samplesPerBatch = 1;
    float current = 0.0f;
    int32_t flag = 0;
    record->ownerUpdatesSeen = 0;
    if (table == PDC_TABLE_PUBLICATION && servesMirror(pdc)) {
        // The owner's updates are counted from the value the subscriber starts from.
        cmpReadOwnerValue(patient, variable.index, &current, &flag, &record->ownerUpdatesSeen);
    } else {
        cmpReadValues(patient, 1, &variable.index, &current, &flag, nullptr);
    }
    // For a publication these are the variable index and the last value and flag, so on-change
    // comparison starts from the value given in the reply. For a control the last word marks a
    // queued change, and 0 means none.
    const UpdateGroupWords words{variable.index, current, 0};
    group->setWords(group, handle, &words);
    if (holdsChange && handle == heldHandle) {
        group->setWords(group, handle, &held);
        // Period 0 (a mirror's control, written at once) is never due: the change is written now.
        if (record->common.period == 0) pdcApplyPendingOf(pdc, handle);
    }
    if (request->value != nullptr) *request->value = current;
    {
        RecursiveMutexGuard guard(&pdc->mutex);
        // A renewed subscription drops its half-filled batch, so samples taken at the old period
        // do not mix with the new ones.
        pdc->sampleBuffers.erase(handle);
        // A batch that comes down to one sample, and any batch on a control handle, turns into a
        // plain subscription; the 0 written back tells the caller so.
        if (samples < 2 || table == PDC_TABLE_CONTROL) {
            if (request->batchDuration != nullptr) *request->batchDuration = 0;
        } else {
            // The buffer holds at most PDC_MAX_SAMPLES, and the duration reported back is worked
            // out from this capped count. samplesPerBatch keeps the uncapped one, which
            // publishGroup uses only to tell batched from plain.
            const int32_t n = std::min(samples, PDC_MAX_SAMPLES);
            record->samplesPerBatch = samples;
            PdcSampleBuffer buffer{};
            buffer.handle = handle;
            buffer.variableCode = variable.index;
            buffer.n = n;
            pdc->sampleBuffers[handle] = buffer;
            *request->batchDuration = static_cast<int32_t>(std::min<int64_t>(int64_t{p} * n, INT_MAX));
        }
    }
    // A periodic subscriber's first update goes out at once (the reply carried the value of the
    // moment; the update carries it on, through a mirror too), not when its group next falls due.
    if (table == PDC_TABLE_PUBLICATION) {
        // Erasing first keeps a handle on the list at most once, and takes it off when a renewal
        // changes the mode to one that is owed nothing.
        std::erase(pdc->firstOwed, handle);
        if (mode == PUBLICATION_PERIODIC && record->samplesPerBatch < 2) pdc->firstOwed.push_back(handle);
    }
    // An odd rampKind adds no ramp entry, so a variable without an identifier row gets none
    // either.
    int32_t rampKind = 1;
    if (const CoreServiceIdentifierRecord* row = cmpFindIdentifierRow(patient, name); row != nullptr) {
        rampKind = row->rampKind;
        if ((row->thresholdFlags & IDENTIFIER_THRESHOLD_VALID) != 0 && std::isfinite(row->changeThreshold)) {
            record->changeThreshold = row->changeThreshold;
        }
    }
    if (table == PDC_TABLE_CONTROL && (rampKind & 1) == 0) {
        cmpAddRampEntry(patient, variable.index, rampKind);
    }
    *request->period = p;
    return handle;
}

// Gives one handle back. Everything that needs the record, the queued change and the name for the
// key, is done before unsubscribe, after which the record must not be used.
int pdcUnsubscribeVariable(PatientDataController* pdc, int32_t handle, int32_t table) {
    if (pdc == nullptr || !pdc->initialised || handle < 0 ||
        (table != PDC_TABLE_PUBLICATION && table != PDC_TABLE_CONTROL)) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    DataSubscriptionTable* t = tableOf(pdc, table);
    RecursiveMutexGuard tableGuard(&t->mutex);
    PdcSubscriptionRecord* record = recordOf(t, handle);
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    int result = 0;
    // A change taken (and announced) on a control handle that is given back before its group
    // falls due is written now: dropped with the handle, the patient would never see it.
    if (table == PDC_TABLE_CONTROL) pdcApplyPendingOf(pdc, handle);
    if (table == PDC_TABLE_PUBLICATION) std::erase(pdc->firstOwed, handle);
    if (table == PDC_TABLE_PUBLICATION && record->samplesPerBatch >= 2) {
        RecursiveMutexGuard guard(&pdc->mutex);
        // A missing sample buffer is reported but does not stop the removal; the subscription
        // itself is still given back.
        if (pdc->sampleBuffers.erase(handle) == 0) result = -1;
    }
    SubscriptionKey key{};
    key.id = SUBSCRIPTION_NO_ID;
    memcpy(key.name, record->common.name, sizeof(key.name));
    result |= t->unsubscribe(t, &key);
    // The handle may have been the one that set the next due tick, so the worker has to work it
    // out again.
    wakeORVAWakeWord(&pdc->wake);
    return result;
}

// Items are handled one by one, and a refused one is skipped without undoing the others. With
// three items of which one is unknown, the return is 2 and two results are added, so results must
// be matched by name or handle and not by position. When no item succeeds the return is -1.
int32_t pdcSubscribePublished(PatientDataController* pdc, int32_t patientId, ORVAArray* items, ORVAArray* results) {
    if (pdc == nullptr || items == nullptr || items->count <= 0 ||
        items->elementSize != static_cast<int32_t>(sizeof(PublishedSubscribeItem))) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    if (patientId != pdc->patientId) return -1;
    if (results != nullptr && results->elementSize != static_cast<int32_t>(sizeof(PublishedSubscribeResult))) return -1;
    int32_t subscribed = 0;
    for (int32_t i = 0; i < items->count; ++i) {
        PublishedSubscribeItem item{};
        // The item is copied out so that its name can be terminated and its period and duration
        // overwritten by the grant without altering the caller's array.
        memcpy(&item, items->get(items, i), sizeof(item));
        item.name[31] = '\0';
        int32_t period = item.period;
        int32_t batch = item.batchDuration;
        float value = 0.0f;
        const PdcSubscribeRequest request{nullptr, item.name, &period, &value, &batch};
        const int32_t handle = pdcSubscribeVariable(pdc, &request, PDC_TABLE_PUBLICATION);
        if (handle < 0) continue;
        ++subscribed;
        if (results != nullptr) {
            PublishedSubscribeResult r{handle, period, batch, value, {}};
            memcpy(r.name, item.name, sizeof(r.name));
            results->insert(results, -1, &r);
        }
    }
    return subscribed > 0 ? subscribed : -1;
}

// Works item by item like pdcSubscribePublished, but returns 0 when the list was valid and no item
// could be subscribed; -1 is left for a bad argument or a different patient. No batch duration is
// passed, so control results carry none.
int32_t pdcSubscribeControlled(PatientDataController* pdc, int32_t patientId, ORVAArray* items, ORVAArray* results) {
    if (pdc == nullptr || items == nullptr || items->count <= 0 ||
        items->elementSize != static_cast<int32_t>(sizeof(ControlSubscribeItem))) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    if (patientId != pdc->patientId) return -1;
    if (results != nullptr && results->elementSize != static_cast<int32_t>(sizeof(ControlSubscribeResult))) return -1;
    int32_t subscribed = 0;
    for (int32_t i = 0; i < items->count; ++i) {
        ControlSubscribeItem item{};
        memcpy(&item, items->get(items, i), sizeof(item));
        item.name[31] = '\0';
        int32_t period = item.period;
        float value = 0.0f;
        const PdcSubscribeRequest request{nullptr, item.name, &period, &value, nullptr};
        const int32_t handle = pdcSubscribeVariable(pdc, &request, PDC_TABLE_CONTROL);
        if (handle < 0) continue;
        ++subscribed;
        if (results != nullptr) {
            ControlSubscribeResult r{handle, period, value, {}};
            memcpy(r.name, item.name, sizeof(r.name));
            results->insert(results, -1, &r);
        }
    }
    return subscribed;
}

namespace {
// Goes through the whole list even after a failure. The results are combined with OR, so a nonzero
// return says that at least one handle failed, not which.
int unsubscribeList(PatientDataController* pdc, int32_t patientId, ORVAArray* handles, int32_t table) {
    if (pdc == nullptr || handles == nullptr || handles->count <= 0 ||
        handles->elementSize != static_cast<int32_t>(sizeof(int32_t))) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    if (patientId != pdc->patientId) return -1;
    int result = 0;
    for (int32_t i = 0; i < handles->count; ++i) {
        int32_t handle = 0;
        memcpy(&handle, handles->get(handles, i), sizeof(handle));
        result |= pdcUnsubscribeVariable(pdc, handle, table);
    }
    return result;
}
}  // namespace

int pdcUnsubscribePublished(PatientDataController* pdc, int32_t patientId, ORVAArray* handles) {
    return unsubscribeList(pdc, patientId, handles, PDC_TABLE_PUBLICATION);
}

int pdcUnsubscribeControlled(PatientDataController* pdc, int32_t patientId, ORVAArray* handles) {
    return unsubscribeList(pdc, patientId, handles, PDC_TABLE_CONTROL);
}

// A pass for a single tick: its window opens just after tick - 1.
int pdcPublishPass(PatientDataController* pdc, int32_t tick) {
    return pdcPublishPassSince(pdc, tick - 1, tick);
}

// Publishes what fell due after `after`, up to and including `tick`, so a worker that slept over
// several ticks catches up in one pass. A group that was due more than once in the window is read
// and published once.
int pdcPublishPassSince(PatientDataController* pdc, int32_t after, int32_t tick) {
    if (pdc == nullptr || !pdc->initialised) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    pdcClearOutputs(pdc);
    DataSubscriptionTable* t = &pdc->publication;
    // Held for the whole pass, since the group arrays are used directly and a subscription change
    // could move them.
    RecursiveMutexGuard guard(&t->mutex);
    int result = 0;
    const int32_t groups = countUpdateGroups(t);
    for (int32_t g = 0; g < groups; ++g) {
        UpdateGroup* group = getUpdateGroupAt(t, g);
        if (!updateGroupDueSince(group, static_cast<uint32_t>(after), static_cast<uint32_t>(tick))) continue;
        const int32_t count = group->handles.array.count;
        if (count <= 0) continue;
        // The words must match the handles one for one and fit the scratch arrays, otherwise
        // positions would mix up subscriptions; such a group is passed over.
        if (count > static_cast<int32_t>(pdc->scratchValues.size()) || group->wordsA.count != count ||
            group->wordsB.count != count || group->wordsC.count != count) {
            result = -1;
            continue;
        }
        // Each group overwrites the scratch arrays from the start, so it has to be published
        // before the next one is read.
        result = cmpReadValues(pdc->patient, count, static_cast<const int32_t*>(group->wordsA.data),
                               pdc->scratchValues.data(), pdc->scratchFlags.data(), nullptr);
        if (result == 0) publishGroup(pdc, group, count);
    }
    // Comes after the groups, so that an owed handle whose group was due in this window is not
    // sent twice.
    if (!pdc->firstOwed.empty() && publishFirstValues(pdc, after, tick) != 0) result = -1;
    return result;
}

namespace {

// Ticks from `after` to the next multiple of the group's divisor; 0 for a group never due.
uint32_t ticksToDue(const UpdateGroup* group, int32_t after) {
    // A divisor of 0 or less marks a group that never falls due, and 0 can stand for that because
    // the calculation below gives at least 1.
    if (group == nullptr || group->divisor <= 0) return 0;
    const auto d = static_cast<uint32_t>(group->divisor);
    // With a divisor of 4, after 10 gives 4 - 2 = 2, so tick 12. After 12 it gives 4, so tick 16:
    // a tick already handled is not returned again.
    return d - static_cast<uint32_t>(after) % d;
}

// Whether the group holds a change its apply pass will write (the flags writeQueued takes; a
// fluids flag is kept but never written, so it gives the worker nothing to do).
bool holdsQueuedChange(const UpdateGroup* group) {
    const int32_t count = group->handles.array.count;
    // Words that do not match the handles count as holding nothing, so the flags are not read past
    // their end.
    if (group->wordsC.count != count || group->wordsC.data == nullptr) return false;
    const auto* flags = static_cast<const int32_t*>(group->wordsC.data);
    for (int32_t i = 0; i < count; ++i) {
        if (flags[i] == VARIABLE_CONTROL_CHANGE || flags[i] == VARIABLE_CONTROL_OVERRIDE ||
            flags[i] == VARIABLE_CONTROL_RESET)
            return true;
    }
    return false;
}

}  // namespace

// Takes the nearest tick out of three sources: publication groups with handles, control groups
// with a queued change, and owed first values. If they are 6 and 2 ticks away, `next` is after +
// 2; with a first value owed it is after + 1. The two tables are locked one after the other, not
// together.
bool pdcNextDueTick(PatientDataController* pdc, int32_t after, int32_t* next) {
    if (pdc == nullptr || !pdc->initialised || next == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return false;
    }
    uint32_t nearest = 0;  // ticks after `after`; 0 while no group is due
    const auto take = [&nearest](uint32_t ticks) {
        if (ticks != 0 && (nearest == 0 || ticks < nearest)) nearest = ticks;
    };
    {
        DataSubscriptionTable* t = &pdc->publication;
        RecursiveMutexGuard guard(&t->mutex);
        const int32_t groups = countUpdateGroups(t);
        for (int32_t g = 0; g < groups; ++g) {
            const UpdateGroup* group = getUpdateGroupAt(t, g);
            if (group != nullptr && group->handles.array.count > 0) take(ticksToDue(group, after));
        }
        // First values are not tied to a group's period, so the very next tick will do.
        if (!pdc->firstOwed.empty()) take(1);
    }
    {
        DataSubscriptionTable* t = &pdc->control;
        RecursiveMutexGuard guard(&t->mutex);
        const int32_t groups = countUpdateGroups(t);
        for (int32_t g = 0; g < groups; ++g) {
            const UpdateGroup* group = getUpdateGroupAt(t, g);
            // A control group with handles but nothing queued does not wake the worker, whereas a
            // publication group counts as soon as it has a handle.
            if (group != nullptr && holdsQueuedChange(group)) take(ticksToDue(group, after));
        }
    }
    // Nothing will fall due: the caller gets false and `next` is not written, so it must not be
    // used then.
    if (nearest == 0) return false;
    *next = static_cast<int32_t>(static_cast<uint32_t>(after) + nearest);
    return true;
}

// Finds the tick by which each publication group that has handles has been due at least once after
// `after`. With divisors 4 and 10 and after 10, the groups are due at 12 and 20, so `last` is 20.
// Control groups and owed first values play no part.
bool pdcLastDueTick(PatientDataController* pdc, int32_t after, int32_t* last) {
    if (pdc == nullptr || !pdc->initialised || last == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return false;
    }
    uint32_t farthest = 0;  // ticks after `after`
    DataSubscriptionTable* t = &pdc->publication;
    RecursiveMutexGuard guard(&t->mutex);
    const int32_t groups = countUpdateGroups(t);
    for (int32_t g = 0; g < groups; ++g) {
        const UpdateGroup* group = getUpdateGroupAt(t, g);
        if (group != nullptr && group->handles.array.count > 0) farthest = std::max(farthest, ticksToDue(group, after));
    }
    if (farthest == 0) return false;
    *last = static_cast<int32_t>(static_cast<uint32_t>(after) + farthest);
    return true;
}

// Takes no lock, so the caller must hold the controller's mutex. Returns 0 while the batch fills,
// 1 when it is full and -1 for a handle without a usable buffer: with n of 3, three calls give 0,
// 0, 1.
int pdcAppendSample(PatientDataController* pdc, int32_t handle, float value) {
    if (pdc == nullptr) return -1;
    auto it = pdc->sampleBuffers.find(handle);
    if (it == pdc->sampleBuffers.end()) return -1;
    PdcSampleBuffer& b = it->second;
    if (b.n < 1 || b.n > PDC_MAX_SAMPLES || b.count < 0 || b.count >= b.n) return -1;
    // The batch carries the patient time of its first sample; the reader works out the others from
    // the period.
    if (b.count == 0) b.timeMs = cmpGetPatientTimeMs(pdc->patient);
    b.samples[b.count++] = value;
    if (b.count < b.n) return 0;
    // Only the count goes back to 0. The samples stay in place until the next append overwrites
    // them, which is why the record has to be taken before that.
    b.count = 0;
    return 1;
}

// Copies a full batch into `out` as a header followed by the samples, and returns the number of
// bytes. Call it right after pdcAppendSample returned 1: a count of 0 is its sign of a full batch,
// and a buffer that has had no sample yet looks the same. A half-filled one gives -1.
int32_t pdcTakeSampleRecord(PatientDataController* pdc, int32_t handle, int32_t periodUs, uint8_t* out,
                            int32_t space) {
    if (pdc == nullptr || out == nullptr) return -1;
    RecursiveMutexGuard guard(&pdc->mutex);
    auto it = pdc->sampleBuffers.find(handle);
    if (it == pdc->sampleBuffers.end()) return -1;
    const PdcSampleBuffer& b = it->second;
    if (b.count != 0 || b.n < 1 || b.n > PDC_MAX_SAMPLES) return -1;
    // Ten samples take the header plus 40 bytes. The size uses PDC_SAMPLE_HEADER_BYTES while the
    // copies below use sizeof(header), so the two must stay equal.
    const int64_t size = int64_t{PDC_SAMPLE_HEADER_BYTES} + int64_t{4} * b.n;
    if (size > space) return -1;
    const SampleRecordHeader header{handle, b.timeMs, 0, periodUs, b.n};
    memcpy(out, &header, sizeof(header));
    memcpy(out + sizeof(header), b.samples, sizeof(float) * static_cast<size_t>(b.n));
    return static_cast<int32_t>(size);
}

// Reads the publication table. The two tables hand out their handles separately, so a control
// handle must go to pdcGetControlVariableName instead.
int pdcGetVariableName(PatientDataController* pdc, int32_t handle, char (&name)[32]) {
    if (pdc == nullptr || !pdc->initialised || handle < 0) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    return nameOf(&pdc->publication, handle, name);
}

int pdcGetControlVariableName(PatientDataController* pdc, int32_t handle, char (&name)[32]) {
    if (pdc == nullptr || !pdc->initialised || handle < 0) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    return nameOf(&pdc->control, handle, name);
}

// Searches the publication table; pdcFindSubscribedVariable is the same search in the control
// table.
int pdcFindVariableId(PatientDataController* pdc, const char* name, int32_t* handle) {
    if (pdc == nullptr || !pdc->initialised || name == nullptr || handle == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    return handleOf(&pdc->publication, name, handle);
}

int pdcFindSubscribedVariable(PatientDataController* pdc, const char* name, int32_t* handle) {
    if (pdc == nullptr || !pdc->initialised || name == nullptr || handle == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    return handleOf(&pdc->control, name, handle);
}

// Returns the value stored in the group and does not read the patient. For an on-change
// subscription that is the last value published, so it can differ from the patient's by as much as
// the threshold allows.
int pdcGetVariableValue(PatientDataController* pdc, const char* name, float* value) {
    if (pdc == nullptr || !pdc->initialised || name == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataControllerSource);
        return -1;
    }
    DataSubscriptionTable* t = &pdc->publication;
    RecursiveMutexGuard guard(&t->mutex);
    SubscriptionRecord* record = findSubscriptionByName(t, name);
    UpdateGroup* group = record != nullptr ? findUpdateGroupByPeriod(t, record->period) : nullptr;
    const int32_t at = group != nullptr ? positionOf(group, record->handle) : -1;
    // Covers a name without a subscription as well as a record whose group or position cannot be
    // found; `value` is left unwritten.
    if (at < 0) return -1;
    *value = static_cast<const float*>(group->wordsB.data)[at];
    return 0;
}
