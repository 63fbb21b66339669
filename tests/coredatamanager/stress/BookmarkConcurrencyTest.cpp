// One running patient bookmarked, rewound, reset and listed from four threads at once through the
// core-service actions, as four instructors would: every restore holds the patient alone, every
// bookmark appears whole in the list, and (under ThreadSanitizer) nothing races.
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceActions.h"
#include "ORVAPatientBookmarks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using cdmtest::kIdBase;
using gsfake::FakeCore;

class BookmarkConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        ORVACoreDataGeneralServiceHooks hooks = FakeCore::hooks();
        hooks.sendGroup = nullptr;
        GeneralServiceCreateRecord r{};
        r.nodeId = kIdBase;
        r.coreService = &core;
        r.peerCapacity = 8;
        r.hooks = &hooks;
        ASSERT_EQ(cdgsCreate(&core.gs, &r), 0);
        cdgsSetXBarAddress(&core.gs, kIdBase);
        ops.generalService = &core.gs;
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
        cs = CSActionCoreService{kIdBase, cdm, nullptr};
        initCSRequestHeader(&header, 7, nullptr);
    }
    void TearDown() override {
        if (cdm != nullptr) cdmDestroy(cdm);
    }

    // The patient's bookmark list through the action: id -> name.
    std::vector<BookmarkListRecord> list(int32_t id) {
        ORVAArray records{};
        std::vector<BookmarkListRecord> out;
        if (initORVAArrayOf<BookmarkListRecord>(&records, 64, 64) != 0) return out;
        if (csaListBookmarks(&cs, &header, id, &records) == 0) {
            for (int32_t i = 0; i < records.count; ++i) {
                out.push_back(*static_cast<BookmarkListRecord*>(records.get(&records, i)));
            }
        }
        freeORVAArray(&records);
        return out;
    }

    FakeCore core;
    CdmPatientOpsServices ops{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionCoreService cs{};
    CSRequestHeader header{};
};

TEST_F(BookmarkConcurrencyTest, BookmarkRewindResetAndListFromFourThreadsKeepEveryBookmarkWhole) {
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    const int32_t first = csaBookmarkPatient(&cs, &header, id, "first");
    ASSERT_NE(first, INT_MAX);

    // Ten seconds of contention, bounded also by the table's room; nothing below counts what
    // happened in the time. Each thread turns through the four operations from its own starting
    // point, so two rewinds of one bookmark, two resets and a bookmark made during a listing all
    // meet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    constexpr int kThreads = 4;
    constexpr int kMaxBookmarksPerThread = 100;  // 400 and PatientZero and "first" fit the table
    std::atomic<bool> go{false};
    std::atomic<int32_t> failures{0};
    std::vector<std::vector<int32_t>> made(kThreads);        // each thread's bookmark ids
    std::vector<std::vector<std::string>> badListings(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
                switch ((k + t) % 4) {
                case 0:  // bookmarks, while the thread has room left
                    if (static_cast<int>(made[t].size()) < kMaxBookmarksPerThread) {
                        const std::string name = "mark " + std::to_string(t) + "." + std::to_string(k);
                        const int32_t b = csaBookmarkPatient(&cs, &header, id, name.c_str());
                        if (b == INT_MAX) failures.fetch_add(1);
                        else made[t].push_back(b);
                    }
                    break;
                case 1:  // rewinds to the first bookmark
                    if (csaRewindPatient(&cs, &header, id, first) != 0) failures.fetch_add(1);
                    break;
                case 2:  // resets, running on
                    if (csaResetPatient(&cs, &header, id, 1) != 0) failures.fetch_add(1);
                    break;
                default: {  // lists and checks the listing
                    std::set<int32_t> ids;
                    for (const BookmarkListRecord& r : list(id)) {
                        const std::string name(r.name, strnlen(r.name, sizeof r.name));
                        if (r.bookmarkId == INT_MAX || r.bookmarkId >> 16 != (id & 0xFF) || name.empty() ||
                            !ids.insert(r.bookmarkId).second) {
                            badListings[t].push_back(name + " " + std::to_string(r.bookmarkId));
                        }
                    }
                    break;
                }
                }
            }
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    size_t madeCount = 0;
    std::set<int32_t> madeIds;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(badListings[t].empty()) << "a listing showed a bookmark half made: " << badListings[t].front();
        madeCount += made[t].size();
        madeIds.insert(made[t].begin(), made[t].end());
    }
    EXPECT_EQ(madeIds.size(), madeCount) << "two bookmarks were given one id";
    // Every bookmark made is listed once with its own name; PatientZero and "first" besides.
    const std::vector<BookmarkListRecord> final = list(id);
    ASSERT_EQ(final.size(), madeCount + 2);
    std::set<int32_t> listed;
    for (const BookmarkListRecord& r : final) listed.insert(r.bookmarkId);
    for (int32_t b : madeIds) EXPECT_EQ(listed.count(b), 1u) << b;
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
}

}  // namespace
