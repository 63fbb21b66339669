#include "CoreDataManagerTestSupport.h"
#include "LogCapture.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace core_data_manager_test {

using namespace cdmtest;

namespace {

class CoreDataManager : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
    }
    void TearDown() override {
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    ORVACoreDataManager* cdm = nullptr;
};

TEST_F(CoreDataManager, VariableTableAndPhysiologySubscriptionsAreBuiltAtInit) {
    EXPECT_EQ(cdmCountVariables(cdm), DATA_IDENTIFIER_BUILTIN_COUNT);
    VariableRecord* map = cdmFindVariable(cdm, "MAP");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(cdmFindVariableByIdentifier(cdm, "MAP"), map);
    EXPECT_EQ(cdmGetVariableRecord(cdm, map->slot), map);
    EXPECT_EQ(map->identifier.rampKind, 1);  // copied from the registry with its overrides
    EXPECT_EQ(cdmGetVariableRecord(cdm, -1), nullptr);
    EXPECT_EQ(cdmGetVariableRecord(cdm, DATA_IDENTIFIER_BUILTIN_COUNT), nullptr);
    // Physiology-bound identifiers carry their code and their model's period.
    CdmSubscriptionRecord* entry = cdmFindDataSubscription(cdm, "MAP");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(entry->code), codeOf("MAP"));
    EXPECT_EQ(entry->common.period, 12000);
    EXPECT_EQ(entry->identifierKind, 2);
    EXPECT_EQ(entry->word1, -1);
    EXPECT_EQ(entry->word2, -1);
    ASSERT_NE(cdmFindDataSubscription(cdm, "HR"), nullptr);
    EXPECT_EQ(cdmFindDataSubscription(cdm, "HR")->common.period, 1000000);
    // Kind-3 variables are not physiology-bound.
    EXPECT_EQ(cdmFindDataSubscription(cdm, "PATIENT_SYSTEMTIME"), nullptr);
    EXPECT_EQ(cdmSubscribeVariable(cdm, "PATIENT_SYSTEMTIME"), -1);
    EXPECT_EQ(cdmSubscribeVariable(cdm, "NOT_A_VARIABLE"), -1);
    // Adding a present name changes nothing; a new one is entered.
    VariableKeyEntry key{};
    strcpy(key.name, "MAP");
    EXPECT_EQ(cdmAddVariable(cdm, &key), 0);
    ASSERT_EQ(copyBuiltInIdentifiers(), 0);
    const char drugs[1][DATA_IDENTIFIER_NAME_LENGTH] = {"cdmtestdrug"};
    ASSERT_EQ(addCoreServiceIdentifiers(drugs, 1), 0);
    const int32_t drugId = findCoreServiceIdentifier("cdmtestdrug")->row->id;
    EXPECT_EQ(cdmAddVariables(cdm, &drugId, 1), 1);
    EXPECT_EQ(cdmAddVariables(cdm, &drugId, 1), 0);
    EXPECT_EQ(cdmAddVariables(cdm, nullptr, 0), 0);
    ASSERT_NE(cdmFindVariableByIdentifier(cdm, "cdmtestdrug"), nullptr);
    EXPECT_EQ(cdmFindVariableByIdentifier(cdm, "cdmtestdrug")->identifier.row->kind, 3);
    EXPECT_EQ(cdmCountVariables(cdm), DATA_IDENTIFIER_BUILTIN_COUNT + 1);
}

TEST_F(CoreDataManager, IdsKindsAndTheCapacityOfThePatientTable) {
    EXPECT_EQ(cdmFindPatient(cdm, -5), nullptr);
    EXPECT_EQ(cdmFindPatient(cdm, INT_MAX), nullptr);
    EXPECT_EQ(cdmFindPatient(nullptr, kIdBase), nullptr);
    std::vector<int32_t> ids;
    for (int i = 0; i < CDM_DEFAULT_PATIENTS; ++i) {
        const int32_t id = cdmCreatePatient(cdm, nullptr);
        ASSERT_NE(id, INT_MAX) << i;
        EXPECT_EQ(id, kIdBase | i);  // physiology slot in the low byte, slots taken in order
        ids.push_back(id);
    }
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), INT_MAX);  // the 33rd patient
    ORVACoreManagerPatient* passive = cdmFindPatient(cdm, ids[3]);
    ASSERT_NE(passive, nullptr);
    EXPECT_EQ(passive->kind, PATIENT_KIND_PASSIVE);
    EXPECT_EQ(passive->maxSessionSeconds, 0.0f);
    EXPECT_EQ(cmpGetState(passive), PATIENT_STATE_CREATED);
    EXPECT_EQ(cmpGetPatientRef(passive), ids[3]);
    EXPECT_EQ(cmpGetPatientSlot(passive), 3);
    EXPECT_STREQ(passive->timer->name, "CMP Timer");
    EXPECT_EQ(passive->timer->period, 12000);
    EXPECT_EQ(passive->timer->phase, 10000);
    EXPECT_EQ(cdmSetPatientState(cdm, ids[3], PATIENT_STATE_OPENED), 0);
    EXPECT_EQ(cmpGetState(passive), PATIENT_STATE_OPENED);
    EXPECT_EQ(cdmSetPatientState(cdm, INT_MAX, 3), -1);
    // Destroying two frees their slots; the lowest is reused first.
    EXPECT_EQ(cdmDestroyPatient(cdm, ids[7]), 0);
    EXPECT_EQ(cdmDestroyPatient(cdm, ids[2]), 0);
    EXPECT_EQ(cdmFindPatient(cdm, ids[2]), nullptr);
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), ids[2]);
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), ids[7]);
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), INT_MAX);
    EXPECT_EQ(cdmDestroyPatient(cdm, -1), -1);
    EXPECT_EQ(cdmDestroyPatient(cdm, INT_MAX), -1);
    EXPECT_EQ(cmpGetState(nullptr), 11);
    EXPECT_EQ(cmpGetPatientRef(nullptr), INT_MAX);
}

TEST_F(CoreDataManager, SlotsAreReusedOnlyOnceEverySlotWasUsed) {
    const int32_t a = cdmCreatePatient(cdm, nullptr);
    const int32_t b = cdmCreatePatient(cdm, nullptr);
    EXPECT_EQ(cdmDestroyPatient(cdm, a), 0);
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), kIdBase | 2);  // not slot 0 yet
    EXPECT_EQ(b, kIdBase | 1);
}

TEST_F(CoreDataManager, ActivePatientsOwnTheirPhysiology) {
    PatientPhysiologyRecord* physiology = makePhysiology();
    ASSERT_NE(physiology, nullptr);
    const int32_t id = cdmCreatePatient(cdm, physiology);
    ASSERT_NE(id, INT_MAX);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(patient->kind, PATIENT_KIND_ACTIVE);
    EXPECT_EQ(patient->maxSessionSeconds, 86400.0f);
    EXPECT_EQ(cdmGetPatientPhysiology(cdm, id), physiology);
    EXPECT_EQ(patient->timer, com_kelmo::model::getExternalDataTimer(physiology));
    EXPECT_STREQ(patient->timer->name, "[12ms External Data timer]");
    // Another core service's id with the same low byte is not ours.
    EXPECT_EQ(cdmGetPatientPhysiology(cdm, 0x00060000 | (id & 0xFF)), nullptr);
    EXPECT_EQ(cdmGetPatientPhysiology(cdm, INT_MAX), nullptr);
    PatientInfo info{};
    cmpGetPatientInfo(patient, &info);
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.timer, patient->timer);
    EXPECT_EQ(info.dataChange, &patient->dataChange);
    EXPECT_EQ(cdmDestroyPatient(cdm, id), 0);  // destroys the physiology record too
    EXPECT_EQ(cdmGetPatientPhysiology(cdm, id), nullptr);
}

TEST_F(CoreDataManager, LocksSerialiseActionsAndOutliveThePatient) {
    const int32_t id = cdmCreatePatient(cdm, nullptr);
    ASSERT_NE(id, INT_MAX);
    const CSRequestHeader header{};
    const struct {
        PatientLockRequest request;
        bool expected;
    } trivial[] = {
        {{id, 0, 1}, true}, {{id, 1, 0}, true}, {{INT_MAX, 1, 2}, true}, {{id, 3, 1}, false}, {{id, 1, 3}, false},
    };
    for (const auto& c : trivial) {
        EXPECT_EQ(cdmApplyObjectLock(cdm, &c.request, &header), c.expected) << c.request.phase << " " << c.request.mode;
    }
    const PatientLockRequest shared{id, 1, 1};
    EXPECT_FALSE(cdmApplyObjectLock(nullptr, &shared, &header));
    EXPECT_FALSE(cdmApplyObjectLock(cdm, &shared, nullptr));
    // Two shared holders at once; an exclusive caller waits for both, counted as a waiter.
    ASSERT_TRUE(cdmApplyObjectLock(cdm, &shared, &header));
    ASSERT_TRUE(cdmApplyObjectLock(cdm, &shared, &header));
    // A stop action takes the lock exclusive, destroys the patient under it and still releases
    // it through the lock table (a lock is released by the thread that took it).
    std::atomic<bool> locked{false};
    std::atomic<bool> destroyed{false};
    std::thread stopper([&] {
        EXPECT_EQ(cdmWriteLockPatient(cdm, id), 0);
        locked.store(true);
        EXPECT_EQ(cdmDestroyPatient(cdm, id), 0);
        EXPECT_EQ(cdmFindPatient(cdm, id), nullptr);
        destroyed.store(true);
        const PatientLockRequest exclusiveUnlock{id, 2, 2};
        EXPECT_TRUE(cdmApplyObjectLock(cdm, &exclusiveUnlock, &header));
        EXPECT_FALSE(cdmApplyObjectLock(cdm, &exclusiveUnlock, &header));  // nothing held any more
    });
    for (int i = 0; i < 500 && cdmCountLockWaiters(cdm, id) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(cdmCountLockWaiters(cdm, id), 1);
    EXPECT_FALSE(locked.load());
    EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), -1);  // not this thread's exclusive lock
    const PatientLockRequest sharedUnlock{id, 2, 1};
    EXPECT_TRUE(cdmApplyObjectLock(cdm, &sharedUnlock, &header));
    EXPECT_FALSE(destroyed.load());  // one shared holder is left
    EXPECT_TRUE(cdmApplyObjectLock(cdm, &sharedUnlock, &header));
    stopper.join();
    EXPECT_TRUE(locked.load());
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(cdmCountLockWaiters(cdm, id), 0);
    EXPECT_FALSE(cdmApplyObjectLock(cdm, &sharedUnlock, &header));  // no patient, nothing held
    EXPECT_EQ(cdmReadLockPatient(cdm, id), -1);  // no patient
    EXPECT_EQ(cdmReadLockPatient(cdm, -1), -1);
    // The kept entry is purged at the next creation: the table does not fill up.
    for (int i = 0; i < 40; ++i) {
        const int32_t again = cdmCreatePatient(cdm, nullptr);
        ASSERT_NE(again, INT_MAX) << i;
        ASSERT_EQ(cdmDestroyPatient(cdm, again), 0);
    }
}

// A patient destroyed while an action holds it shared (a subscription, as the destruction does
// not wait for shared holders): the action's unlock still releases its hold on the patient's
// entry, and the entry is purged at a later creation. A hold left behind kept the entry (and
// its slot) taken for good, and the holder's thread held the lock for ever.
TEST_F(CoreDataManager, ASharedHoldOfAPatientDestroyedMeanwhileIsStillReleased) {
    const CSRequestHeader header{};
    const int32_t id = cdmCreatePatient(cdm, nullptr);
    ASSERT_NE(id, INT_MAX);
    const PatientLockRequest shared{id, 1, 1};
    const PatientLockRequest sharedUnlock{id, 2, 1};
    ASSERT_TRUE(cdmApplyObjectLock(cdm, &shared, &header));
    std::thread destroyer([&] { EXPECT_EQ(cdmDestroyPatient(cdm, id), 0); });
    destroyer.join();
    ASSERT_EQ(cdmFindPatient(cdm, id), nullptr);
    EXPECT_TRUE(cdmApplyObjectLock(cdm, &sharedUnlock, &header));
    EXPECT_FALSE(cdmApplyObjectLock(cdm, &sharedUnlock, &header));  // nothing held any more
    // A new patient on the freed slot is locked exclusively by another thread at once: its
    // entry is not the old one, still held shared.
    const int32_t next = cdmCreatePatient(cdm, nullptr);
    ASSERT_NE(next, INT_MAX);
    std::atomic<int> locked{-1};
    std::thread writer([&] {
        locked = cdmWriteLockPatient(cdm, next);
        if (locked.load() == 0) {
            EXPECT_EQ(cdmWriteUnlockPatient(cdm, next), 0);
        }
    });
    writer.join();  // a wait on a held entry would never end
    EXPECT_EQ(locked.load(), 0);
    EXPECT_EQ(cdmDestroyPatient(cdm, next), 0);
    for (int i = 0; i < 40; ++i) {
        const int32_t again = cdmCreatePatient(cdm, nullptr);
        ASSERT_NE(again, INT_MAX) << i;
        ASSERT_EQ(cdmDestroyPatient(cdm, again), 0);
    }
}

// Once every slot was used, a slot is reused lowest first. A patient destroyed while an action
// still holds it (or waits on it) keeps its lock entry until a later purge, while its key's slot is
// free at once: a new patient must still be opened, on a slot free in both, however many patients
// were stopped so (it was refused as if the table were full: the lock entry came from one slot and
// the key from another). The held slot comes back once the hold is let go.
TEST_F(CoreDataManager, APatientDestroyedWhileHeldDoesNotMakeTheTableRefuseTheNext) {
    const CSRequestHeader header{};
    std::vector<int32_t> ids;
    for (int i = 0; i < CDM_DEFAULT_PATIENTS; ++i) {
        const int32_t id = cdmCreatePatient(cdm, nullptr);
        ASSERT_NE(id, INT_MAX) << i;
        ids.push_back(id);
    }
    // The first three are held (as an engine's action holds a patient) when they are destroyed.
    constexpr int kHeld = 3;
    for (int i = 0; i < kHeld; ++i) {
        const PatientLockRequest shared{ids[static_cast<size_t>(i)], 1, 1};
        ASSERT_TRUE(cdmApplyObjectLock(cdm, &shared, &header)) << i;
    }
    for (const int32_t id : ids) ASSERT_EQ(cdmDestroyPatient(cdm, id), 0);
    // Every slot but the held ones takes a new patient.
    std::vector<int32_t> again;
    for (int i = 0; i < CDM_DEFAULT_PATIENTS - kHeld; ++i) {
        const int32_t id = cdmCreatePatient(cdm, nullptr);
        ASSERT_NE(id, INT_MAX) << "patient " << i << " after " << kHeld << " held ones were destroyed";
        ASSERT_NE(cdmFindPatient(cdm, id), nullptr);
        again.push_back(id);
    }
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), INT_MAX);  // the held slots are not yet free
    // Let go, the held slots are purged and taken again.
    for (int i = 0; i < kHeld; ++i) {
        const PatientLockRequest sharedUnlock{ids[static_cast<size_t>(i)], 2, 1};
        EXPECT_TRUE(cdmApplyObjectLock(cdm, &sharedUnlock, &header)) << i;
    }
    for (int i = 0; i < kHeld; ++i) {
        const int32_t id = cdmCreatePatient(cdm, nullptr);
        ASSERT_NE(id, INT_MAX) << i;
        again.push_back(id);
    }
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), INT_MAX);
    // Each new patient is locked by its own entry, not by a held one.
    for (const int32_t id : again) {
        ASSERT_EQ(cdmWriteLockPatient(cdm, id), 0) << std::hex << id;
        EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), 0);
        EXPECT_EQ(cdmDestroyPatient(cdm, id), 0);
    }
}

TEST_F(CoreDataManager, LockContextAndHeaderCopy) {
    CSRequestHeader source{};
    for (int i = 0; i < 6; ++i) source.address.word[i] = static_cast<uint32_t>(i + 1);
    source.value = 99;
    CSRequestHeader copy{};
    const uint32_t value = 7;
    copyCSRequestHeader(&copy, &source, &value);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(copy.address.word[i], static_cast<uint32_t>(i + 1));
    EXPECT_EQ(copy.value, 7u);
    copyCSRequestHeader(&copy, &source, nullptr);
    EXPECT_EQ(copy.value, 0u);
    CSLockContext context{};
    initCSLockContext(&context, &source, 42, 2);
    EXPECT_EQ(context.header, &source);
    EXPECT_EQ(context.request.id, 42);
    EXPECT_EQ(context.request.phase, 0);
    EXPECT_EQ(context.request.mode, 2);
    initCSLockContext(&context, nullptr, 1, 1);
    EXPECT_EQ(context.request.id, 42);  // untouched
}

struct RemoteAgents {
    int calls = 0;
    int32_t ownerIdBase = 0;
    int result = 0;
    static int open(void* context, ORVACoreDataManager*, int32_t owner, int32_t, int32_t, ORVACoreManagerPatient*) {
        auto* self = static_cast<RemoteAgents*>(context);
        ++self->calls;
        self->ownerIdBase = owner;
        return self->result;
    }
};

TEST_F(CoreDataManager, RemotePatientsNeedTheGeneralService) {
    const int32_t remoteId = 0x00090004;
    EXPECT_EQ(cdmCreateRemotePatient(cdm, remoteId), INT_MAX);  // no general service
    RemoteAgents agents;
    CoreDataManagerServices services{&agents, RemoteAgents::open, nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &services), 0);
    EXPECT_EQ(cdmCreateRemotePatient(cdm, remoteId), remoteId);
    EXPECT_EQ(agents.calls, 1);
    EXPECT_EQ(agents.ownerIdBase, 0x00090000);
    ORVACoreManagerPatient* remote = cdmFindPatient(cdm, remoteId);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->kind, PATIENT_KIND_REMOTE);
    EXPECT_EQ(cdmGetPatientPhysiology(cdm, remoteId), nullptr);
    EXPECT_EQ(cmpStopRamp(remote, 0), 0);
    // Already present: the id, nothing created.
    EXPECT_EQ(cdmCreateRemotePatient(cdm, remoteId), remoteId);
    EXPECT_EQ(agents.calls, 1);
    // A failing agent leaves nothing behind.
    agents.result = -1;
    EXPECT_EQ(cdmCreateRemotePatient(cdm, 0x00090005), INT_MAX);
    EXPECT_EQ(cdmFindPatient(cdm, 0x00090005), nullptr);
    EXPECT_EQ(cdmDestroyPatient(cdm, remoteId), 0);
}

// The owner's agent takes a while to open; callers that ask for the same mirror meanwhile wait
// for it: one agent is opened, and nobody gets the id of a mirror whose agent is not there yet.
struct SlowRemoteAgents {
    std::atomic<int> calls{0};
    std::atomic<bool> opened{false};
    static int open(void* context, ORVACoreDataManager*, int32_t, int32_t, int32_t, ORVACoreManagerPatient*) {
        auto* self = static_cast<SlowRemoteAgents*>(context);
        self->calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        self->opened.store(true);
        return 0;
    }
};

TEST_F(CoreDataManager, CallersOfOneRemotePatientAtOnceShareOneOpenedMirror) {
    SlowRemoteAgents agents;
    CoreDataManagerServices services{&agents, SlowRemoteAgents::open, nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &services), 0);
    const int32_t remoteId = 0x00090006;
    constexpr int kCallers = 8;
    std::atomic<int> served{0}, early{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            if (cdmCreateRemotePatient(cdm, remoteId) != remoteId) return;
            served.fetch_add(1);
            if (!agents.opened.load()) early.fetch_add(1);
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(served.load(), kCallers);
    EXPECT_EQ(early.load(), 0) << "a caller got the mirror before its owner's agent was open";
    EXPECT_EQ(agents.calls.load(), 1);
    EXPECT_EQ(cdmDestroyPatient(cdm, remoteId), 0);
}

TEST_F(CoreDataManager, WatcherStopsAnActivePatientAtItsSessionLimit) {
    PatientPhysiologyRecord* physiology = makePhysiology();
    ASSERT_NE(physiology, nullptr);
    const int32_t active = cdmCreatePatient(cdm, physiology);
    const int32_t passive = cdmCreatePatient(cdm, nullptr);
    ASSERT_NE(active, INT_MAX);
    ASSERT_NE(passive, INT_MAX);
    const float justBelow = 86399000.0f;
    const float limit = 86400000.0f;
    for (int32_t id : {active, passive}) {
        ORVACoreManagerPatient* p = cdmFindPatient(cdm, id);
        const int32_t index = cmpFindVariableIndex(p, "PATIENT_TIME");
        ASSERT_GE(index, 0);
        ASSERT_EQ(cmpOverrideValues(p, 1, &index, id == active ? &justBelow : &limit, 0), 0);
    }
    LogCapture log;
    cdmWatchSessions(cdm);  // one second short: nothing happens
    EXPECT_NE(cdmFindPatient(cdm, active), nullptr);
    EXPECT_EQ(log.count("maximum session time"), 0);

    ASSERT_EQ(cdmStartSessionWatcher(cdm), 0);
    EXPECT_EQ(log.count("Starting up Core Data Manager expired session watcher"), 1);
    ORVACoreManagerPatient* p = cdmFindPatient(cdm, active);
    const int32_t index = cmpFindVariableIndex(p, "PATIENT_TIME");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cmpOverrideValues(p, 1, &index, &limit, 0), 0);
    while (cdmFindPatient(cdm, active) != nullptr &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(cdmFindPatient(cdm, active), nullptr);
    EXPECT_LT(seconds, 5.0);  // within about a second; generous on a loaded machine
    EXPECT_EQ(log.count("Patient stopped because maximum session time reached (86400 seconds)."), 1);
    EXPECT_EQ(cdmGetPatientPhysiology(cdm, active), nullptr);
    // A passive patient has no limit. The watcher's exclusive lock is its own: another thread
    // cannot release it, whether or not the watcher has released it yet.
    EXPECT_NE(cdmFindPatient(cdm, passive), nullptr);
    EXPECT_EQ(cdmWriteUnlockPatient(cdm, active), -1);
}

TEST_F(CoreDataManager, DestroyReleasesRunningPatients) {
    PatientPhysiologyRecord* physiology = makePhysiology();
    ASSERT_NE(physiology, nullptr);
    ASSERT_NE(cdmCreatePatient(cdm, physiology), INT_MAX);
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    ASSERT_NE(cdmCreatePatient(cdm, nullptr), INT_MAX);
    ASSERT_EQ(cdmStartSessionWatcher(cdm), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cdmDestroy(cdm), 0);
    cdm = nullptr;
}

TEST(CoreDataManagerInit, RefusalsAndDefaults) {
    initPhysiologyOnce();
    ORVACoreDataManager* cdm = allocORVACoreDataManager();
    EXPECT_EQ(cdmInit(cdm, nullptr), -1);
    EXPECT_EQ(cdmInit(nullptr, nullptr), -1);
    CoreDataManagerInit tooMany{kIdBase, 257, 257, 0, 0, nullptr};
    EXPECT_EQ(cdmInit(cdm, &tooMany), -1);
    CoreDataManagerInit small{kIdBase, 2, 2, 0, 0, nullptr};
    ASSERT_EQ(cdmInit(cdm, &small), 0);
    EXPECT_NE(cdmCreatePatient(cdm, nullptr), INT_MAX);
    EXPECT_NE(cdmCreatePatient(cdm, nullptr), INT_MAX);
    EXPECT_EQ(cdmCreatePatient(cdm, nullptr), INT_MAX);
    EXPECT_EQ(cdmCreatePatient(nullptr, nullptr), INT_MAX);
    EXPECT_EQ(cdmDestroy(cdm), 0);
}

}  // namespace

namespace {

TEST_F(CoreDataManager, PatientNamesUpTo127CharactersAndRepeatedStops) {
    auto* patient = new ORVACoreManagerPatient();
    PatientCreationRecord record{};
    record.slot = 0;
    record.kind = PATIENT_KIND_PASSIVE;
    record.id = kIdBase | 0x40;
    record.cdm = cdm;
    memset(record.name, 'n', 128);  // 128 characters, no terminator
    EXPECT_EQ(cmpInit(patient, &record), -1);
    record.name[127] = '\0';         // 127 characters
    memset(record.description, 'd', 256);
    EXPECT_EQ(cmpInit(patient, &record), -1);
    record.description[255] = '\0';
    ASSERT_EQ(cmpInit(patient, &record), 0);
    EXPECT_EQ(strlen(patient->name), 127u);
    EXPECT_EQ(cmpSetPhysiology(patient, nullptr), 0);
    ASSERT_EQ(cmpStart(patient), 0);
    EXPECT_EQ(cmpStop(patient), 0);
    EXPECT_EQ(cmpStop(patient), 0);  // already stopped: nothing done
    EXPECT_EQ(cmpRelease(patient), 0);
    EXPECT_EQ(patient->name[0], '\0');
    EXPECT_EQ(cmpInit(nullptr, &record), -1);
    EXPECT_EQ(cmpInit(patient, nullptr), -1);
    delete patient;
}

}  // namespace

}  // namespace core_data_manager_test
