// Peer information tables: two general services wired together on one in-process group (each
// hears the other and itself), housekeeping passes driven by the test, ageing of silent peers
// and their entries, replacement by announcements, exports and the peer table's rules.
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVACoreServiceProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace gsfake;

namespace {

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.create(2));
        ASSERT_TRUE(b.create(3));
        a.groupPeers.push_back(&b);
        b.groupPeers.push_back(&a);
    }
    FakeCore a, b;
};

TEST_F(PeerTest, PeersSeeEachOthersPatientsAfterOnePassAndForgetASilentOneAfterEight) {
    PatientInfoEntry pa = patient(0x20001, "Anna"), pb = patient(0x30004, "Bert");
    SimulatorInfoEntry sim{};
    sim.head = InfoEntryHead{8, 0x20000, 0x20000, 0x20085};
    sim.patientId = 0x7FFFFFFF;
    ASSERT_EQ(cdgsAddPatient(&a.gs, &pa), 0);
    ASSERT_EQ(cdgsAddSimulator(&a.gs, &sim), 0);
    ASSERT_EQ(cdgsAddPatient(&b.gs, &pb), 0);

    EXPECT_EQ(cdgsHousekeeping(&a.gs), 0);
    EXPECT_EQ(cdgsHousekeeping(&b.gs), 0);
    EXPECT_EQ(remotePatients(&b.gs), (std::vector<int32_t>{0x20001}));
    EXPECT_EQ(remotePatients(&a.gs), (std::vector<int32_t>{0x30004}));
    EXPECT_EQ(infoListCount(cdgsRemoteList(&b.gs, 3)), 1);
    // Our own announcements came back to each of them and changed nothing.
    EXPECT_EQ(infoListCount(cdgsRemoteList(&a.gs, 0)), 1);
    EXPECT_EQ(cdgsCountPeers(&a.gs), 1);
    PeerCoreServiceRecord peer{};
    ASSERT_EQ(findPeerCoreService(&b.gs, PeerKey{0x20000, 0x20000}, &peer), 0);
    EXPECT_EQ(peer.timeToLive, 7);  // B's first pass after A's announcement aged it once
    EXPECT_EQ(peer.neighbourValue, 7);  // no crossbar in this test

    // A falls silent. Counting B's passes from A's last announcement: A and its entries stay
    // for 7 passes and go on the 8th.
    a.silent = true;
    for (int pass = 2; pass <= 8; ++pass) {
        cdgsHousekeeping(&b.gs);
        const bool gone = pass == 8;
        EXPECT_EQ(findPeerCoreService(&b.gs, PeerKey{0x20000, 0x20000}, &peer) == -1, gone) << pass;
        EXPECT_EQ(remotePatients(&b.gs).empty(), gone) << pass;
        EXPECT_EQ(infoListCount(cdgsRemoteList(&b.gs, 3)) == 0, gone) << pass;
    }
    // B still speaks: A keeps hearing it.
    EXPECT_EQ(remotePatients(&a.gs), (std::vector<int32_t>{0x30004}));
}

TEST_F(PeerTest, AnAnnouncementReplacesWhatTheOwnerAnnouncedBefore) {
    PatientInfoEntry p1 = patient(0x20001, "A"), p2 = patient(0x20002, "B");
    ASSERT_EQ(cdgsAddPatient(&a.gs, &p1), 0);
    ASSERT_EQ(cdgsAddPatient(&a.gs, &p2), 0);
    cdgsHousekeeping(&a.gs);
    cdgsHousekeeping(&b.gs);  // ages the entries once
    ORVAInformationList* remote = cdgsRemoteList(&b.gs, 0);
    EXPECT_EQ(static_cast<PatientInfoEntry*>(infoListGetAt(remote, 0))->head.timeToLive, 7);
    ASSERT_EQ(cdgsRemovePatient(&a.gs, &p2), 0);
    ASSERT_EQ(cdgsAnnouncePatients(&a.gs), 12 + 12 + 132);
    EXPECT_EQ(remotePatients(&b.gs), (std::vector<int32_t>{0x20001}));
    EXPECT_EQ(static_cast<PatientInfoEntry*>(infoListGetAt(remote, 0))->head.timeToLive, 8);
}

TEST_F(PeerTest, AnnouncementsClaimingOurIdentityAreDroppedAndCountZeroOnlyRefreshes) {
    ProtocolAgentNode* agent = protocolAgentFindChild(&b.gs.topAgent, CSPROTO_ID);
    // B builds a patient list under A's node id but its own node address: A drops it.
    PatientInfoEntry forged = patient(0x20009, "Forged");
    ASSERT_EQ(cdgsAddPatient(&b.gs, &forged), 0);
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t capacity = sizeof buffer;
    int32_t mode = -1;
    const CSProtoInfoListSource source{0x30000, 0x20000, cdgsLocalList(&b.gs, 0)};
    const int32_t length = csProtoEncodeInfoList(2, agent, &mode, &source, buffer, &capacity);
    ASSERT_GT(length, 0);
    EXPECT_EQ(cdgsReceiveGroupMessage(&a.gs, mode, buffer, length, nullptr), -1);
    EXPECT_EQ(infoListCount(cdgsRemoteList(&a.gs, 0)), 0);
    EXPECT_EQ(infoListCount(cdgsLocalList(&a.gs, 0)), 0);
    EXPECT_EQ(a.gs.refusedAnnouncements.load(), 1);

    // A peer announcement with count 0: the peer's time to live and neighbour value are
    // refreshed; its endpoints and name stay, and the handler gives -1.
    b.gs.endpoints[0].slot = 1;
    cdgsHousekeeping(&b.gs);
    PeerCoreServiceRecord before{};
    ASSERT_EQ(findPeerCoreService(&a.gs, PeerKey{0x30000, 0x30000}, &before), 0);
    EXPECT_STREQ(before.name, "CoreService_30000");
    EXPECT_EQ(before.endpoints[0].port, CDGS_GROUP_PORT);
    cdgsAgePeers(&a.gs);
    b.gs.endpoints[0].slot = -1;
    ASSERT_EQ(cdgsSetServiceName(&b.gs, "Renamed"), 0);
    capacity = sizeof buffer;
    mode = -1;
    const CSProtoPeerSource peer{0x30000, 0x30000, &b.gs};
    const int32_t n = csProtoEncodePeerAnnouncement(agent, &mode, &peer, buffer, &capacity);
    EXPECT_EQ(cdgsReceiveGroupMessage(&a.gs, mode, buffer, n, nullptr), -1);
    PeerCoreServiceRecord after{};
    ASSERT_EQ(findPeerCoreService(&a.gs, PeerKey{0x30000, 0x30000}, &after), 0);
    EXPECT_EQ(after.timeToLive, 8);
    EXPECT_STREQ(after.name, "CoreService_30000");
    EXPECT_EQ(after.endpoints[0].port, CDGS_GROUP_PORT);
}

TEST_F(PeerTest, PeerNamesAreCutTo127BytesAndEndpointsMustFit) {
    // An announcement built by hand: one good endpoint record, one of the wrong length, then a
    // 200-byte name.
    std::vector<int32_t> words = {0x40000, 0x40000, 2, 1, 16, 0x7F000001, 55570, 0, 20, 0, 0};
    std::vector<uint8_t> payload(words.size() * 4);
    std::memcpy(payload.data(), words.data(), payload.size());
    ASSERT_EQ(cdgsTouchPeer(&a.gs, PeerKey{0x40000, 0x40000}), 1);
    EXPECT_EQ(cdgsTouchPeer(&a.gs, PeerKey{0x40000, 0x40000}), 0);
    const int32_t left = cdgsUpdatePeerEndpoints(&a.gs, PeerKey{0x40000, 0x40000}, 2, payload.data() + 12,
                                                 static_cast<int32_t>(payload.size()) - 12);
    EXPECT_EQ(left, 16);  // the second record (length 20) ended the loop
    PeerCoreServiceRecord r{};
    ASSERT_EQ(findPeerCoreService(&a.gs, PeerKey{0x40000, 0x40000}, &r), 0);
    EXPECT_EQ(r.endpoints[1].port, 55570);
    EXPECT_EQ(r.endpoints[0].length, 0);

    std::vector<uint8_t> message(12 + 8 + 200, 'n');
    const int32_t head[3] = {0x50000, 0x50000, 0};
    std::memcpy(message.data() + 8, head, 12);
    message.resize(8 + 12 + 200);
    ORVADataXBarMessage m{nullptr, message.data() + 8, 12 + 200};
    MessageEntry row{1, nullptr, csProtoDecodeWords, cdgsOnPeerAnnouncement, nullptr};
    cdgsOnPeerAnnouncement(&row, &a.gs, &m);
    ASSERT_EQ(findPeerCoreService(&a.gs, PeerKey{0x50000, 0x50000}, &r), 0);
    EXPECT_EQ(std::strlen(r.name), 0u);  // count 0: the name is not taken
    const int32_t head2[3] = {0x50000, 0x50000, 1};
    const int32_t record[4] = {0, 16, 1, 2};
    std::vector<uint8_t> m2(12 + 16 + 200, 'n');
    std::memcpy(m2.data(), head2, 12);
    std::memcpy(m2.data() + 12, record, 16);
    ORVADataXBarMessage mm{nullptr, m2.data(), static_cast<int32_t>(m2.size())};
    EXPECT_EQ(cdgsOnPeerAnnouncement(&row, &a.gs, &mm), 200);
    ASSERT_EQ(findPeerCoreService(&a.gs, PeerKey{0x50000, 0x50000}, &r), 0);
    EXPECT_EQ(std::strlen(r.name), 127u);
}

TEST_F(PeerTest, ExportNeedsRoomForEveryRecordAndPermanentEntriesNeverAge) {
    for (int32_t i = 1; i <= 3; ++i) {
        PatientInfoEntry p = patient(0x20000 + i, "P");
        ASSERT_EQ(cdgsAddPatient(&a.gs, &p), 0);
    }
    std::vector<uint8_t> buffer(400, 0xEE);
    int32_t room = 395;
    EXPECT_EQ(cdgsExportInfoList(cdgsLocalList(&a.gs, 0), buffer.data(), &room), -1);
    EXPECT_EQ(buffer[0], 0xEE);  // nothing written
    room = 396;
    EXPECT_EQ(cdgsExportInfoList(cdgsLocalList(&a.gs, 0), buffer.data(), &room), 3);
    EXPECT_EQ(room, 396);

    PatientInfoEntry permanent = patient(0x60001, "Kept");
    ORVAInformationList* remote = cdgsRemoteList(&a.gs, 0);
    ASSERT_EQ(infoListAdd(remote, &permanent), 0);
    permanent.head.timeToLive = INFOLIST_PERMANENT;
    ASSERT_EQ(infoListUpdate(remote, &permanent), 0);
    for (int i = 0; i < 20; ++i) cdgsAgeRemoteInfo(&a.gs);
    EXPECT_EQ(remotePatients(&a.gs), (std::vector<int32_t>{0x60001}));
}

TEST_F(PeerTest, RemoteServiceEntriesCarryTheAnnouncingPeersKeys) {
    ServiceInfoRecord records[2]{};
    records[0] = ServiceInfoRecord{3, -1, "CS Application Service"};
    records[1] = ServiceInfoRecord{22, -1, "Component Service"};
    ASSERT_EQ(cdgsReplacePeerInfoKind(&a.gs, 4, 0x30000, 0x30000, 2, records), 0);
    ORVAInformationList* services = cdgsRemoteList(&a.gs, 4);
    ASSERT_EQ(infoListCount(services), 2);
    for (int32_t i = 0; i < 2; ++i) {
        auto* e = static_cast<ServiceInfoEntry*>(infoListGetAt(services, i));
        EXPECT_EQ(e->head.ownerAddress, 0x30000);
        EXPECT_EQ(e->head.ownerId, 0x30000);
    }
    // The peer's next announcement finds them again, and so does its expiry.
    ASSERT_EQ(cdgsReplacePeerInfoKind(&a.gs, 4, 0x30000, 0x30000, 1, records), 0);
    EXPECT_EQ(infoListCount(services), 1);
    ASSERT_EQ(cdgsTouchPeer(&a.gs, PeerKey{0x30000, 0x30000}), 1);
    for (int i = 0; i < 8; ++i) cdgsAgePeers(&a.gs);
    EXPECT_EQ(infoListCount(services), 0);
}

TEST_F(PeerTest, PeerTableRefusesNewPeersOnceFullAndAgesThemOut) {
    for (int32_t i = 0; i < CDGS_MAX_PEERS; ++i) ASSERT_EQ(cdgsTouchPeer(&a.gs, PeerKey{i, i}), 1) << i;
    EXPECT_EQ(cdgsTouchPeer(&a.gs, PeerKey{5000, 5000}), -1);
    EXPECT_EQ(cdgsTouchPeer(&a.gs, PeerKey{7, 7}), 0);  // known peers are still refreshed
    for (int i = 0; i < 8; ++i) cdgsAgePeers(&a.gs);
    EXPECT_EQ(cdgsCountPeers(&a.gs), 0);
    EXPECT_EQ(cdgsTouchPeer(&a.gs, PeerKey{5000, 5000}), 1);
}

// A node id or node address in a refusal is written 0x and eight upper-case hex digits, the form
// the tools print and read back. Ids with hex letters in them tell it from a decimal form.
TEST(PeerLogTest, RefusalsNameNodesInTheToolsHexForm) {
    constexpr int32_t kCsid = 0x2A;
    constexpr int32_t kForeign = 0x002A000B;
    struct Case {
        const char* what;
        std::function<void(FakeCore&)> drive;
        std::string expected;
    };
    const Case cases[] = {
        {"announcement claiming our node id from another address",
         [](FakeCore& own) {
             ProtocolAgentNode* agent = protocolAgentFindChild(&own.gs.topAgent, CSPROTO_ID);
             ASSERT_NE(agent, nullptr);
             PatientInfoEntry forged = patient(0x002A000C, "Forged");
             ASSERT_EQ(cdgsAddPatient(&own.gs, &forged), 0);
             uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
             int32_t capacity = sizeof buffer;
             int32_t mode = -1;
             const CSProtoInfoListSource source{kForeign, kCsid << 16, cdgsLocalList(&own.gs, 0)};
             const int32_t length = csProtoEncodeInfoList(2, agent, &mode, &source, buffer, &capacity);
             ASSERT_GT(length, 0);
             EXPECT_EQ(cdgsReceiveGroupMessage(&own.gs, mode, buffer, length, nullptr), -1);
         },
         "Announcement dropped: node address 0x002A000B and node id 0x002A0000 claim this core service's identity"},
        {"new peer while the peer table is full",
         [](FakeCore& own) {
             for (int32_t i = 0; i < CDGS_MAX_PEERS; ++i) ASSERT_EQ(cdgsTouchPeer(&own.gs, PeerKey{i, i}), 1) << i;
             EXPECT_EQ(cdgsTouchPeer(&own.gs, PeerKey{kForeign, kForeign}), -1);
         },
         "announcement of node 0x002A000B dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCore own;
        ASSERT_TRUE(own.create(kCsid));
        LogCapture log;
        c.drive(own);
        EXPECT_EQ(log.count(c.expected), 1) << "expected a line containing: " << c.expected;
    }
}

TEST_F(PeerTest, PeerTableHoldsUpUnderAnnouncementsAndAgeingFromTwoThreads) {
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            cdgsTouchPeer(&a.gs, PeerKey{0x30000 + (i % 5) * 0x10000, 0x30000 + (i % 5) * 0x10000});
        }
    });
    for (int i = 0; i < 500; ++i) {
        cdgsAgePeers(&a.gs);
        PeerCoreServiceRecord r{};
        findPeerCoreService(&a.gs, PeerKey{0x30000, 0x30000}, &r);
    }
    stop = true;
    announcer.join();
    EXPECT_LE(cdgsCountPeers(&a.gs), 5);
}

}  // namespace
