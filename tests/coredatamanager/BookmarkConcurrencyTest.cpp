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

    // Bounded by time and by the table's room; nothing below counts what happened in the time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    constexpr int kMaxBookmarks = 200;
    std::atomic<bool> go{false};
    std::atomic<int32_t> failures{0};
    std::vector<int32_t> made;  // the bookmarking thread's ids, read after the join
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // bookmarks
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kMaxBookmarks && std::chrono::steady_clock::now() < deadline; ++i) {
            const int32_t b = csaBookmarkPatient(&cs, &header, id, ("mark " + std::to_string(i)).c_str());
            if (b == INT_MAX) failures.fetch_add(1);
            else made.push_back(b);
        }
    });
    threads.emplace_back([&] {  // rewinds to the first bookmark
        while (!go.load()) std::this_thread::yield();
        while (std::chrono::steady_clock::now() < deadline) {
            if (csaRewindPatient(&cs, &header, id, first) != 0) failures.fetch_add(1);
        }
    });
    threads.emplace_back([&] {  // resets, running on
        while (!go.load()) std::this_thread::yield();
        while (std::chrono::steady_clock::now() < deadline) {
            if (csaResetPatient(&cs, &header, id, 1) != 0) failures.fetch_add(1);
        }
    });
    std::vector<std::string> badListings;
    threads.emplace_back([&] {  // lists and checks each listing
        while (!go.load()) std::this_thread::yield();
        while (std::chrono::steady_clock::now() < deadline) {
            std::set<int32_t> ids;
            for (const BookmarkListRecord& r : list(id)) {
                const std::string name(r.name, strnlen(r.name, sizeof r.name));
                if (r.bookmarkId == INT_MAX || r.bookmarkId >> 16 != (id & 0xFF) || name.empty() ||
                    !ids.insert(r.bookmarkId).second) {
                    badListings.push_back(name + " " + std::to_string(r.bookmarkId));
                }
            }
        }
    });
    go.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(badListings.empty()) << "a listing showed a bookmark half made: " << badListings.front();
    // Every bookmark made is listed once with its own name; PatientZero and "first" besides.
    const std::vector<BookmarkListRecord> final = list(id);
    ASSERT_EQ(final.size(), made.size() + 2);
    std::set<int32_t> listed;
    for (const BookmarkListRecord& r : final) listed.insert(r.bookmarkId);
    for (int32_t b : made) EXPECT_EQ(listed.count(b), 1u) << b;
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
}

}  // namespace
