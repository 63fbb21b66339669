// The patient operations through the core-service actions: a whole instructor's script, the
// owner rule for another core service's patients, bookmarks and the lock under many callers.
#include "CoreDataManagerTestSupport.h"
#include "ORVACoreServiceActions.h"
#include "ORVAPatientBookmarks.h"
#include "ModelEngine.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using cdmtest::kIdBase;

struct ChainLog {
    std::mutex mutex;
    std::vector<int32_t> events;
    std::vector<CdmChainRecord> records;
    std::vector<int32_t> states;  // the patient's state when its step ran
    std::vector<int32_t> stoppedRecordings;
    std::vector<BookmarkDescriptor> bookmarks;
    std::vector<std::array<float, 2>> timesKnownAtStop;  // {-1, -1}: none known when the stop was announced
    std::vector<uint32_t> livesAtStop;                   // the stopped patient's life
};

int recordStep(void* context, ORVACoreDataManager* cdm, int32_t event, const CdmChainRecord* record) {
    auto* log = static_cast<ChainLog*>(context);
    std::lock_guard guard(log->mutex);
    log->events.push_back(event);
    log->records.push_back(*record);
    log->states.push_back(cmpGetState(cdmFindPatient(cdm, record->patientId)));
    if (record->bookmarkPointer != nullptr) log->bookmarks.push_back(*record->bookmarkPointer);
    if (event == 276) {
        const ORVACoreManagerPatient* p = cdmFindPatient(cdm, record->patientId);
        const uint32_t life = p != nullptr ? p->life.load() : 0;
        float times[2] = {-1.0f, -1.0f};
        if (cdmStoppedPatientTimes(cdm, record->patientId, life, times) != 0) times[0] = times[1] = -1.0f;
        log->timesKnownAtStop.push_back({times[0], times[1]});
        log->livesAtStop.push_back(life);
    }
    return 0;
}

int recordActivityStop(void* context, int32_t id) {
    auto* log = static_cast<ChainLog*>(context);
    std::lock_guard guard(log->mutex);
    log->stoppedRecordings.push_back(id);
    return 0;
}

class PatientOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        services = CdmPatientOpsServices{&log, recordStep, nullptr, recordActivityStop, nullptr};
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &services), 0);
        cs = CSActionCoreService{kIdBase, cdm, nullptr};
        initCSRequestHeader(&header, 7, nullptr);
    }
    void TearDown() override {
        if (cdm != nullptr) cdmDestroy(cdm);
    }
    int32_t open() { return csaOpenPatient(&cs, &header, nullptr); }
    int32_t state(int32_t id) { return cmpGetState(cdmFindPatient(cdm, id)); }
    std::vector<int32_t> events() {
        std::lock_guard guard(log.mutex);
        return log.events;
    }

    ChainLog log;
    CdmPatientOpsServices services{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionCoreService cs{};
    CSRequestHeader header{};
};

TEST_F(PatientOperationsTest, AnInstructorsScriptGoesThroughTheStatesAndPublishesEachStepInOrder) {
    const int32_t id = open();
    ASSERT_NE(id, INT_MAX);
    EXPECT_EQ(id & 0xFFFF0000, kIdBase);
    std::vector<int32_t> states{state(id)};
    int32_t started = -1;
    EXPECT_EQ(csaStartPatient(&cs, &header, id, &started), 0);
    EXPECT_EQ(started, 1);
    states.push_back(state(id));
    const int32_t bookmark = csaBookmarkPatient(&cs, &header, id, "Before induction");
    EXPECT_EQ(bookmark, ((id & 0xFF) << 16) | 1);
    EXPECT_EQ(csaSetPatientSpeed(&cs, &header, id, 2.0f), 0);
    EXPECT_EQ(csaPausePatient(&cs, &header, id), 0);
    states.push_back(state(id));
    EXPECT_EQ(csaRewindPatient(&cs, &header, id, bookmark), 0);
    EXPECT_EQ(csaResetPatient(&cs, &header, id, 0), 0);
    states.push_back(state(id));
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
    EXPECT_EQ(cdmFindPatient(cdm, id), nullptr);

    EXPECT_EQ(states, (std::vector<int32_t>{PATIENT_STATE_OPENED, PATIENT_STATE_RUNNING, PATIENT_STATE_PAUSED,
                                            PATIENT_STATE_PAUSED}));
    EXPECT_EQ(events(), (std::vector<int32_t>{272, 274, 280, 279, 275, 281, 277, 276}));
    std::lock_guard guard(log.mutex);
    for (const CdmChainRecord& record : log.records) {
        EXPECT_EQ(record.success, 1) << "event of patient " << record.patientId;
        EXPECT_EQ(record.header.address.word[0], 7u);
        EXPECT_EQ(record.header.address.word[3], 7u);
    }
    EXPECT_EQ(log.records[3].value1.speed, 2.0f);
    EXPECT_EQ(log.records[4].value1.word, 1);  // pause
    EXPECT_EQ(log.records[6].value1.word, 0);  // reset flags
    EXPECT_EQ(log.states.back(), PATIENT_STATE_STOPPED);  // stop publishes before the patient goes
    ASSERT_EQ(log.bookmarks.size(), 2u);
    EXPECT_EQ(log.bookmarks[0].bookmarkId, bookmark);
    EXPECT_STREQ(log.bookmarks[0].name, "Before induction");
    EXPECT_STREQ(log.bookmarks[1].name, "Before induction");
    EXPECT_EQ(log.stoppedRecordings, std::vector<int32_t>{id});
}

// A patient opened and not started is neither paused nor resumed: each is refused (-1) with the
// failure event (success 0), a WARNING naming the patient and why, and the patient stays opened,
// so that its start starts it.
TEST_F(PatientOperationsTest, APauseOrResumeOfAPatientNotStartedIsRefusedAndItsStartStartsIt) {
    const int32_t id = open();
    ASSERT_NE(id, INT_MAX);
    char patientText[16];
    std::snprintf(patientText, sizeof patientText, "0x%08X", static_cast<uint32_t>(id));
    struct Case {
        const char* said;
        std::function<int()> call;
        int32_t asked;  // value1 of a pause (1) or a resume (0)
    };
    const Case cases[] = {
        {"Refused pause: the patient is not started", [&] { return csaPausePatient(&cs, &header, id); }, 1},
        {"Refused resume: the patient is not started", [&] { return csaResumePatient(&cs, &header, id); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        LogCapture warnings;
        log.records.clear();
        log.events.clear();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(state(id), PATIENT_STATE_OPENED);
        ASSERT_EQ(events(), std::vector<int32_t>{275});
        EXPECT_EQ(log.records[0].success, 0) << "the refusal is answered by the failure event";
        EXPECT_EQ(log.records[0].value1.word, c.asked);
        EXPECT_TRUE(warnings.contains(std::string(c.said) + " (it is opened, not running): start it first; patient " +
                                      patientText))
            << "no WARNING named the patient and the cause";
    }
    int32_t started = -1;
    EXPECT_EQ(csaStartPatient(&cs, &header, id, &started), 0);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(state(id), PATIENT_STATE_RUNNING);
    // Started, it pauses and resumes.
    EXPECT_EQ(csaPausePatient(&cs, &header, id), 0);
    EXPECT_EQ(state(id), PATIENT_STATE_PAUSED);
    EXPECT_EQ(csaResumePatient(&cs, &header, id), 0);
    EXPECT_EQ(state(id), PATIENT_STATE_RUNNING);
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
}

// A start starts an opened patient only: a paused one is refused (-1, the reply's "not
// started") with the failure event and a WARNING saying to resume it, and stays paused; a running
// one runs already, as the reply says, and nothing is announced again.
TEST_F(PatientOperationsTest, AStartOfAPausedPatientIsRefusedWithItsCauseAndOfARunningOneSaysItRuns) {
    const int32_t id = open();
    ASSERT_NE(id, INT_MAX);
    int32_t started = -1;
    ASSERT_EQ(csaStartPatient(&cs, &header, id, &started), 0);
    char patientText[16];
    std::snprintf(patientText, sizeof patientText, "0x%08X", static_cast<uint32_t>(id));
    struct Case {
        int32_t state;  // the state the start finds
        int result;
        int32_t started;
        std::vector<int32_t> events;  // announced by the start
        const char* said;             // the WARNING, or null for none
    };
    const Case cases[] = {
        {PATIENT_STATE_PAUSED, -1, 0, {274},
         "Refused start: the patient is paused (started already, held by a pause): resume it; patient "},
        {PATIENT_STATE_RUNNING, 0, 1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        if (c.state == PATIENT_STATE_PAUSED) {
            ASSERT_EQ(csaPausePatient(&cs, &header, id), 0);
        } else {
            ASSERT_EQ(csaResumePatient(&cs, &header, id), 0);
        }
        ASSERT_EQ(state(id), c.state);
        {
            std::lock_guard guard(log.mutex);
            log.records.clear();
            log.events.clear();
        }
        LogCapture warnings;
        started = -1;
        EXPECT_EQ(csaStartPatient(&cs, &header, id, &started), c.result);
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(state(id), c.state) << "a start changed the state of a started patient";
        EXPECT_EQ(events(), c.events);
        if (!c.events.empty()) {
            std::lock_guard guard(log.mutex);
            EXPECT_EQ(log.records[0].success, 0) << "the refusal is answered by the failure event";
        }
        if (c.said != nullptr)
            EXPECT_TRUE(warnings.contains(std::string(c.said) + patientText)) << "no WARNING said the cause";
        else
            EXPECT_FALSE(warnings.contains("Refused start")) << "a start of a running patient was refused";
    }
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
}

TEST_F(PatientOperationsTest, EveryActionLeavesAnotherCoreServicesPatientAloneWithItsFixedResult) {
    const int32_t foreign = 0x00060000 | 2;
    // The mirror of another core service's patient, so that its lock exists.
    CoreDataManagerServices remote{nullptr, [](void*, ORVACoreDataManager*, int32_t, int32_t, int32_t,
                                               ORVACoreManagerPatient*) { return 0; },
                                   nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &remote), 0);
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &services), 0);
    ASSERT_EQ(cdmCreateRemotePatient(cdm, foreign), foreign);
    CdmDrugRequest drug{0, 0, 1.0f, "Adrenaline"};
    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<BookmarkListRecord>(&list, 4, 4), 0);
    com_kelmo::model::DrugRecord drugRecord{};
    struct Case {
        const char* action;
        std::function<int()> call;
        int expected;
    };
    const std::vector<Case> cases{
        {"start", [&] { return csaStartPatient(&cs, &header, foreign); }, 0},
        {"stop", [&] { return csaStopPatient(&cs, &header, foreign); }, 0},
        {"reset", [&] { return csaResetPatient(&cs, &header, foreign, 1); }, 0},
        {"speed", [&] { return csaSetPatientSpeed(&cs, &header, foreign, 2.0f); }, 0},
        {"pause", [&] { return csaPausePatient(&cs, &header, foreign); }, 0},
        {"resume", [&] { return csaResumePatient(&cs, &header, foreign); }, 0},
        {"bookmark", [&] { return csaBookmarkPatient(&cs, &header, foreign, "x"); }, INT_MAX},
        {"rewind", [&] { return csaRewindPatient(&cs, &header, foreign, 1); }, 0},
        {"list bookmarks", [&] { return csaListBookmarks(&cs, &header, foreign, &list); }, 0},
        {"give drug", [&] { return csaGivePatientDrug(&cs, &header, foreign, &drug); }, 0},
        {"reset drugs", [&] { return csaResetPatientDrugs(&cs, &header, foreign, &drug); }, 0},
        {"drug record", [&] { return csaGetPatientDrugRecord(&cs, &header, foreign, "Adrenaline", &drugRecord); }, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.action;
        // The lock was released: an exclusive lock of the id is free again.
        EXPECT_EQ(cdmWriteLockPatient(cdm, foreign), 0) << c.action;
        EXPECT_EQ(cdmWriteUnlockPatient(cdm, foreign), 0) << c.action;
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(list.count, 0);
    EXPECT_NE(cdmFindPatient(cdm, foreign), nullptr);  // not stopped
    int32_t started = -1;
    EXPECT_EQ(csaStartPatient(&cs, &header, foreign, &started), 0);
    EXPECT_EQ(started, 0);  // the reply says "not started"
    freeORVAArray(&list);
}

TEST_F(PatientOperationsTest, ArgumentChecksRefuseBeforeLocking) {
    const int32_t id = open();
    EXPECT_EQ(csaStartPatient(&cs, nullptr, id), -1);
    EXPECT_EQ(csaStartPatient(nullptr, &header, id), -1);
    EXPECT_EQ(csaStartPatient(&cs, &header, -5), -1);
    EXPECT_EQ(csaBookmarkPatient(&cs, &header, id, nullptr), -1);
    EXPECT_EQ(csaListBookmarks(&cs, &header, id, nullptr), -1);
    EXPECT_EQ(cdmCountLockWaiters(cdm, id), 0);
    EXPECT_EQ(events(), std::vector<int32_t>{272});
}

TEST_F(PatientOperationsTest, StartOnlyFromOpenedAndRefusalsStillPublishWhereTheyShould) {
    const int32_t id = open();
    EXPECT_EQ(csaSetPatientSpeed(&cs, &header, id, 0.0f), -1);
    EXPECT_EQ(csaSetPatientSpeed(&cs, &header, id, NAN), -1);
    EXPECT_EQ(csaResetPatient(&cs, &header, id, 1), -1);  // no PatientZero before the start
    EXPECT_EQ(csaStartPatient(&cs, &header, id), 0);
    EXPECT_EQ(csaStartPatient(&cs, &header, id), 0);  // not opened any more: nothing published
    CdmDrugRequest kindOne{1, 0, 1.0f, "Adrenaline"};
    CdmDrugRequest routeFour{0, 4, 1.0f, "Adrenaline"};
    EXPECT_EQ(csaGivePatientDrug(&cs, &header, id, &kindOne), -1);
    EXPECT_EQ(csaGivePatientDrug(&cs, &header, id, &routeFour), -1);
    EXPECT_EQ(csaResetPatient(&cs, &header, id, 1), 0);
    EXPECT_EQ(state(id), PATIENT_STATE_RUNNING);
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
    // Already gone (a second instructor's stop that came after the first): nothing is stopped,
    // so the stop is refused and not announced or logged a second time.
    EXPECT_EQ(cdmStopPatient(cdm, &header, id), -1);
    EXPECT_EQ(events(), (std::vector<int32_t>{272, 279, 279, 277, 274, 277, 276}));
    std::lock_guard guard(log.mutex);
    EXPECT_EQ(log.records[1].success, 0);
    EXPECT_EQ(log.records[2].success, 0);
    EXPECT_EQ(log.records[3].success, 0);
}

TEST_F(PatientOperationsTest, FluidsWithoutAKnownCodeAreSkippedAndNotCounted) {
    const int32_t id = open();
    ORVAArray fluids{};
    ASSERT_EQ(initORVAArrayOf<CdmFluidEntry>(&fluids, 4, 0), 0);
    CdmFluidEntry unknown{-1, 100.0f, 1000, "NO_SUCH_FLUID"};
    fluids.insert(&fluids, -1, &unknown);
    EXPECT_EQ(cdmAdministerFluids(cdm, &header, id, 0, &fluids), 0);
    EXPECT_EQ(cdmAdministerFluids(cdm, &header, id, 2, &fluids), -1);
    EXPECT_EQ(cdmAdministerFluids(cdm, &header, 0x00060000, 0, &fluids), -1);
    ORVAArray empty{};
    ASSERT_EQ(initORVAArrayOf<CdmFluidEntry>(&empty, 4, 0), 0);
    EXPECT_EQ(cdmAdministerFluids(cdm, &header, id, 0, &empty), -1);
    freeORVAArray(&fluids);
    freeORVAArray(&empty);
}

TEST_F(PatientOperationsTest, BookmarksTakeSlotsIdsNamesAndKeepTheirRestoreHistory) {
    const int32_t id = open();
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    ASSERT_NE(patient, nullptr);
    PatientBookmark* zero = cmpGetCurrentBookmark(patient);
    ASSERT_NE(zero, nullptr);
    EXPECT_STREQ(zero->name, "PatientZero");
    EXPECT_EQ(zero->bookmarkId, (id & 0xFF) << 16);
    EXPECT_EQ(zero->capturedAtMs, 0.0f);

    const int32_t first = csaBookmarkPatient(&cs, &header, id, "A");
    EXPECT_EQ(first, ((id & 0xFF) << 16) | 1);
    EXPECT_EQ(csaBookmarkPatient(&cs, &header, id, "A"), INT_MAX);  // the name exists
    const std::string longest(127, 'n');
    const std::string tooLong(128, 'n');
    EXPECT_EQ(csaBookmarkPatient(&cs, &header, id, longest.c_str()), ((id & 0xFF) << 16) | 2);
    EXPECT_EQ(csaBookmarkPatient(&cs, &header, id, tooLong.c_str()), INT_MAX);
    EXPECT_EQ(cmpGetBookmark(patient, (((id + 1) & 0xFF) << 16) | 1), nullptr);  // another patient's byte
    EXPECT_EQ(cmpGetBookmark(patient, first), cmpFindBookmark(patient, "A"));

    PatientBookmark* a = cmpGetBookmark(patient, first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(csaRewindPatient(&cs, &header, id, first), 0);
    EXPECT_EQ(csaRewindPatient(&cs, &header, id, first), 0);
    EXPECT_EQ(a->restoreHistory.count, 2);
    EXPECT_EQ(a->restoredAtMs, *static_cast<float*>(a->restoreHistory.get(&a->restoreHistory, 1)));
    EXPECT_EQ(csaRewindPatient(&cs, &header, id, first + 40), -1);  // empty slot

    EXPECT_EQ(csaResetPatient(&cs, &header, id, 0), 0);
    ASSERT_EQ(zero->restoreHistory.count, 1);
    EXPECT_EQ(*static_cast<float*>(zero->restoreHistory.get(&zero->restoreHistory, 0)), 0.0f);
    EXPECT_EQ(zero->restoredAtMs, 0.0f);

    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<BookmarkListRecord>(&list, 2, 2), 0);
    EXPECT_EQ(csaListBookmarks(&cs, &header, id, &list), 0);
    ASSERT_EQ(list.count, 3);
    auto* records = static_cast<BookmarkListRecord*>(list.data);
    EXPECT_STREQ(records[0].name, "PatientZero");
    EXPECT_EQ(records[1].bookmarkId, first);
    EXPECT_STREQ(records[1].name, "A");
    EXPECT_EQ(records[2].name, longest);
    EXPECT_GE(records[1].snapshotTimeMs, 0.0f);
    freeORVAArray(&list);
}

TEST_F(PatientOperationsTest, ATableOf512BookmarksFindsSlot300AndRefusesTheNext) {
    const int32_t id = open();
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    for (int32_t slot = 1; slot < BOOKMARK_CAPACITY; ++slot) {
        PatientSnapshotRecord* snapshot = com_kelmo::model::createPatientSnapshot(physiology);
        ASSERT_NE(snapshot, nullptr);
        ASSERT_EQ(cmpAddBookmark(patient, ("B" + std::to_string(slot)).c_str(), snapshot),
                  ((id & 0xFF) << 16) | slot);
    }
    PatientBookmark* b300 = cmpGetBookmark(patient, ((id & 0xFF) << 16) | 300);
    ASSERT_NE(b300, nullptr);
    EXPECT_STREQ(b300->name, "B300");
    EXPECT_EQ(cmpFindBookmark(patient, "B300"), b300);
    PatientSnapshotRecord* spare = com_kelmo::model::createPatientSnapshot(physiology);
    EXPECT_EQ(cmpAddBookmark(patient, "one too many", spare), INT_MAX);  // the snapshot stays ours
    com_kelmo::model::freePatientSnapshot(spare);
    EXPECT_EQ(csaBookmarkPatient(&cs, &header, id, "through the action"), INT_MAX);
    EXPECT_EQ(cmpGetBookmark(patient, ((id & 0xFF) << 16) | 512), nullptr);
}

TEST_F(PatientOperationsTest, TheWatcherStopsThroughTheStopOperation) {
    EXPECT_EQ(cdm->services.stopPatient, &cdmStopPatient);
    const int32_t id = open();
    ASSERT_EQ(cdmWriteLockPatient(cdm, id), 0);
    EXPECT_EQ(cdm->services.stopPatient(cdm, &header, id), 0);
    EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), 0);  // unlock after destroy
    EXPECT_EQ(events(), (std::vector<int32_t>{272, 276}));
}

// The engines hear of a stop after the patient is gone: the times it stopped at are kept, known
// before the stop is announced, by id and life. Ids are given again: the life is the count of the
// start events announced for the id (a refused start counts: the log engine hears it), so every
// started life keeps its own entry, and a patient never started keeps none.
TEST_F(PatientOperationsTest, AStoppedPatientsTimesAreKeptByIdAndLifeFromBeforeItsStopIsAnnounced) {
    std::map<int32_t, uint32_t> starts;                        // start events announced, by id
    std::map<std::pair<int32_t, uint32_t>, size_t> stopOfLife;  // -> index of its stop
    std::vector<uint32_t> lives;
    for (int i = 0; i < 40; ++i) {  // past the patient table: ids come again
        const int32_t id = open();
        ASSERT_NE(id, INT_MAX);
        const int kind = i % 3;  // 0 started; 1 started, paused, its start asked again (refused); 2 never started
        if (kind != 2) {
            ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
            ++starts[id];
        }
        if (kind == 1) {
            ASSERT_EQ(csaPausePatient(&cs, &header, id), 0);
            EXPECT_EQ(csaStartPatient(&cs, &header, id), -1);
            ++starts[id];
        }
        ASSERT_EQ(csaStopPatient(&cs, &header, id), 0);
        ASSERT_EQ(cdmFindPatient(cdm, id), nullptr);
        lives.push_back(kind != 2 ? starts[id] : 0);
        if (kind != 2) stopOfLife[{id, starts[id]}] = lives.size() - 1;
    }
    std::vector<std::array<float, 2>> known;
    {
        std::lock_guard guard(log.mutex);
        EXPECT_EQ(log.livesAtStop, lives);
        known = log.timesKnownAtStop;
    }
    ASSERT_EQ(known.size(), lives.size());
    for (size_t k = 0; k < lives.size(); ++k)
        EXPECT_EQ(known[k][0] >= 0.0f, lives[k] != 0) << "stop " << k << ": kept when announced, if it has a life";
    bool twoLivesOfOneId = false;
    for (const auto& [key, k] : stopOfLife) {
        float at[2] = {-1.0f, -1.0f};
        ASSERT_EQ(cdmStoppedPatientTimes(cdm, key.first, key.second, at), 0) << key.first << " life " << key.second;
        EXPECT_EQ((std::array<float, 2>{at[0], at[1]}), known[k]) << key.first << " life " << key.second;
        twoLivesOfOneId = twoLivesOfOneId || stopOfLife.count({key.first, key.second + 2}) != 0 ||
                          stopOfLife.count({key.first, key.second + 1}) != 0;
    }
    EXPECT_TRUE(twoLivesOfOneId) << "no id was started again";
    float none[2];
    EXPECT_EQ(cdmStoppedPatientTimes(cdm, 0x7E000000, 1, none), -1) << "an id never stopped";
}

// Each life of an id keeps its own times: a later life's stop does not replace an earlier one's,
// and the stop of a patient never started (no life) hides neither.
TEST_F(PatientOperationsTest, EachLifeOfAnIdKeepsTheTimesOfItsOwnStop) {
    const int32_t id = open();
    ORVACoreManagerPatient* p = cdmFindPatient(cdm, id);
    ASSERT_NE(p, nullptr);
    const int32_t indexes[2] = {p->systemTimeIndex, cmpFindVariableIndex(p, "PATIENT_TIME")};
    ASSERT_GE(indexes[0], 0);
    ASSERT_GE(indexes[1], 0);
    // The record stands for each life in turn: its start counted, its times, its stop.
    const std::array<float, 2> lifeTimes[3] = {{2360.0f, 360.0f}, {7000.0f, 5000.0f}, {9000.0f, 0.0f}};
    for (uint32_t life = 1; life <= 3; ++life) {
        if (life < 3) EXPECT_EQ(cdmCountPatientStart(cdm, id, p), life);
        else p->life.store(0);  // opened under the id again, never started
        ASSERT_EQ(cmpOverrideValues(p, 2, indexes, lifeTimes[life - 1].data(), 0), 0);
        ASSERT_EQ(cdmRememberStoppedPatientTimes(cdm, p), 0);
    }
    for (uint32_t life = 1; life <= 2; ++life) {
        float at[2] = {-1.0f, -1.0f};
        ASSERT_EQ(cdmStoppedPatientTimes(cdm, id, life, at), 0) << "life " << life;
        EXPECT_EQ((std::array<float, 2>{at[0], at[1]}), lifeTimes[life - 1]) << "life " << life;
    }
    float at[2];
    EXPECT_EQ(cdmStoppedPatientTimes(cdm, id, 0, at), -1) << "a patient never started keeps nothing";
    EXPECT_EQ(cdmStoppedPatientTimes(cdm, id, 3, at), -1);
}

// Only the last CDM_STOPPED_TIMES_KEPT stops are kept: the oldest is forgotten first.
TEST_F(PatientOperationsTest, TheTimesOfTheOldestStopAreForgottenFirst) {
    const int32_t id = open();
    ORVACoreManagerPatient* p = cdmFindPatient(cdm, id);
    ASSERT_NE(p, nullptr);
    const int32_t first = 0x7F000000;  // ids of no patient of this manager, one per stop remembered
    for (int32_t k = 0; k <= static_cast<int32_t>(CDM_STOPPED_TIMES_KEPT); ++k) {
        p->id = first + k;
        ASSERT_EQ(cdmCountPatientStart(cdm, p->id, p), 1u);  // each id's first life
        ASSERT_EQ(cdmRememberStoppedPatientTimes(cdm, p), 0);
    }
    p->id = id;
    float times[2];
    EXPECT_EQ(cdmStoppedPatientTimes(cdm, first, 1, times), -1);
    for (int32_t k = 1; k <= static_cast<int32_t>(CDM_STOPPED_TIMES_KEPT); ++k)
        EXPECT_EQ(cdmStoppedPatientTimes(cdm, first + k, 1, times), 0) << k;
}

TEST_F(PatientOperationsTest, ManySharedActionsAndOneExclusiveStopRunTogether) {
    const int32_t id = open();
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    std::atomic<int32_t> done{0};
    std::atomic<int32_t> succeeded{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                int r = -1;
                switch ((t + i) % 4) {
                case 0: r = csaPausePatient(&cs, &header, id); break;
                case 1: r = csaResumePatient(&cs, &header, id); break;
                case 2: r = csaSetPatientSpeed(&cs, &header, id, 1.5f); break;
                default: {
                    ORVAArray list{};
                    initORVAArrayOf<BookmarkListRecord>(&list, 4, 4);
                    r = csaListBookmarks(&cs, &header, id, &list);
                    freeORVAArray(&list);
                }
                }
                if (r == 0) succeeded.fetch_add(1);
                done.fetch_add(1);
            }
        });
    }
    int stopResult = -2;
    std::thread stopper([&] {
        while (done.load() < 60) std::this_thread::yield();
        stopResult = csaStopPatient(&cs, &header, id);
    });
    go.store(true);
    for (auto& t : threads) t.join();
    stopper.join();
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(stopResult, 0);  // its unlock after the destruction succeeded
    EXPECT_GT(succeeded.load(), 0);  // a pause of a paused physiology may be refused: no exact count
    EXPECT_EQ(cdmFindPatient(cdm, id), nullptr);
    EXPECT_EQ(csaPausePatient(&cs, &header, id), -1);
    const std::vector<int32_t> seen = events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 276), 1);
    // Actions that came after the stop found no patient: published as failures.
    std::lock_guard guard(log.mutex);
    const auto stop = std::find(seen.begin(), seen.end(), 276) - seen.begin();
    for (size_t i = static_cast<size_t>(stop) + 1; i < seen.size(); ++i) EXPECT_EQ(log.records[i].success, 0) << i;
}

// A rewind of a patient of each type, with its engine driven tick by tick: the patient time
// goes back to the bookmark's, the bookmarked values come back as the patient had them (the
// cardiac index's "no value" marker included, with no refusal said), and the rewind's event says
// it was done.
TEST_F(PatientOperationsTest, ARewindOfEachPatientTypeRestoresItsTimeAndValuesWithoutARefusal) {
    constexpr int kTicksBefore = 200;  // 2.4 s of patient time
    constexpr int kTicksAfter = 500;   // 6 s more before the rewind
    for (int32_t type = 0; type < com_kelmo::model::PATIENT_TYPE_COUNT; ++type) {
        SCOPED_TRACE("patient type " + std::to_string(type));
        ORVAArray values{};
        ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&values, 1, 1), 0);
        ProfileVariable weight{};
        std::snprintf(weight.name, sizeof weight.name, "PATIENT_WEIGHT");
        weight.value = 70.0f;
        values.insert(&values, -1, &weight);
        PatientPhysiologyRecord* physiology = com_kelmo::model::createPatientFromValues(type, &values);
        freeORVAArray(&values);
        ASSERT_NE(physiology, nullptr);
        ASSERT_EQ(com_kelmo::model::createModelEngine(physiology, nullptr), 0);
        physiology->engine->initializeAllModels();
        const int32_t id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        com_kelmo::model::setPatientOwnerId(physiology, id);
        cdmSetPatientState(cdm, id, PATIENT_STATE_RUNNING);
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
        ASSERT_NE(patient, nullptr);
        for (const char* name : {"PATIENT_TIME", "CI", "HR_FACTOR"}) {
            int32_t period = 12000;
            ASSERT_EQ(cmpSubscribeVariable(patient, name, 0, &period), 0) << name;
        }
        uint32_t tick = 0;
        auto run = [&](int ticks) {
            for (int k = 0; k < ticks; ++k) {
                physiology->engine->runTick();
                cmpExchangeValues(&patient->variables.read, patient, 0, ++tick);
            }
        };
        run(kTicksBefore);
        const float markedTime = cdmtest::storeValue(patient, "PATIENT_TIME");
        const float markedCi = cdmtest::storeValue(patient, "CI");
        const float markedFactor = cdmtest::storeValue(patient, "HR_FACTOR");
        EXPECT_NEAR(markedTime, kTicksBefore * 12.0f, 12.0f);
        // At rest without a height the cardiac index reads its "no value" marker.
        EXPECT_TRUE(com_kelmo::model::isIdentifierMarker(
            com_kelmo::model::getIdentifierRange(com_kelmo::model::findIdentifierIndex("CI")), markedCi))
            << markedCi;
        const int32_t bookmark = cdmBookmarkPatient(cdm, &header, id, "x");
        ASSERT_NE(bookmark, INT_MAX);
        const int32_t hr = cmpFindVariableIndex(patient, "HR_FACTOR");
        const float faster = markedFactor * 1.5f;
        ASSERT_EQ(cmpChangeValues(patient, 1, &hr, &faster, 0), 0);
        run(kTicksAfter);
        ASSERT_GT(cdmtest::storeValue(patient, "PATIENT_TIME"), markedTime + kTicksAfter * 12.0f - 24.0f);

        LogCapture capture;
        const size_t before = log.records.size();
        EXPECT_EQ(cdmRewindPatient(cdm, &header, id, bookmark), 0);
        EXPECT_EQ(capture.count("Refused"), 0);
        ASSERT_EQ(log.records.size(), before + 1);
        EXPECT_EQ(log.events.back(), 281);
        EXPECT_EQ(log.records.back().success, 1);
        EXPECT_EQ(cdmtest::storeValue(patient, "HR_FACTOR"), markedFactor);
        EXPECT_EQ(cdmtest::storeValue(patient, "CI"), markedCi);
        run(1);
        // The time runs on from the bookmark's: one tick after it.
        EXPECT_NEAR(cdmtest::storeValue(patient, "PATIENT_TIME"), markedTime + 12.0f, 12.0f);

        // A bookmark holding a value no patient may have (as one read back damaged would) is
        // refused, said as the bookmark's, and the rewind's event says it failed.
        PatientBookmark* marked = cmpGetBookmark(patient, bookmark);
        ASSERT_NE(marked, nullptr);
        bool damaged = false;
        for (int32_t i = 0; i < marked->values.count; ++i) {
            auto* entry = orvaArrayAt<PatientValueEntry>(&marked->values, i);
            if (std::string(entry->name) == "HR_FACTOR") {
                entry->value = 1e30f;
                damaged = true;
            }
        }
        ASSERT_TRUE(damaged);
        EXPECT_EQ(cdmRewindPatient(cdm, &header, id, bookmark), -1);
        EXPECT_EQ(log.records.back().success, 0);
        EXPECT_EQ(capture.count("Refused value of HR_FACTOR (bookmark)"), 1);
        EXPECT_EQ(cdmDestroyPatient(cdm, id), 0);
    }
}

}  // namespace
