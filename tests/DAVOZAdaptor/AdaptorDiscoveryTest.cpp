// The DAVOZ adaptor's discovery: simulator kinds and references, the discovered-process list kept
// equal to what the listener hears, and the core data manager's simulator list kept in step. The
// hosts are put into the listener's host list directly, as its multicast reception would, so the
// cycles run without a multicast route; one test hears a real announcement where there is one.
#include "../DAVOZLib/DAVOZTestSupport.h"
#include "../coredatamanager/GeneralServiceFake.h"
#include "../datacrossbar/MulticastProbe.h"
#include "DAVOZListener.h"
#include "DavozHost.h"
#include "LogCapture.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVAPeerInformation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace adaptor_discovery_test {

namespace {

uint16_t freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

// A general service of core service 5 (ids 0x0005xxxx) behind a bare core service record, and an
// initialised adaptor on a free port of the discovery group.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(core.create(5));
        cs.generalService = &core.gs;
        cs.neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
        adaptor = cshaNewDAVOZAdaptor();
        ASSERT_NE(adaptor, nullptr);
        port = freeUdpPort();
        CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, port, &cs};
        ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    }
    void TearDown() override {
        EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
        cshaDeleteDAVOZAdaptor(adaptor);
    }

    // The listener hears (or stops hearing) a host.
    void hear(const std::string& address, const std::string& description) {
        ASSERT_NE(adaptor->listener, nullptr);
        auto* info = new davoz::DAVOZHostInfo(address.c_str());
        info->SetDescription(description.c_str());
        ASSERT_TRUE(adaptor->listener->hosts->Add(info));
    }
    void forget(const std::string& address) {
        davoz::DAVOZHostInfo* info = adaptor->listener->hosts->FindHost(address.c_str());
        ASSERT_NE(info, nullptr);
        adaptor->listener->hosts->Remove(info);
        delete info;
    }
    std::vector<SimulatorInfoEntry> simulators() {
        std::vector<SimulatorInfoEntry> out;
        ORVAInformationList* list = cdgsLocalList(&core.gs, CDGS_INFO_SIMULATORS);
        for (int32_t i = 0; i < infoListCount(list); ++i)
            out.push_back(*static_cast<const SimulatorInfoEntry*>(infoListGetAt(list, i)));
        return out;
    }
    const SimulatorInfoEntry* simulatorNamed(const std::vector<SimulatorInfoEntry>& list, const char* name) {
        for (const auto& e : list)
            if (std::strcmp(e.name, name) == 0) return &e;
        return nullptr;
    }

    gsfake::FakeCore core;
    ORVACoreService cs;
    CSHAHIDEPAdaptor* adaptor = nullptr;
    uint16_t port = 0;
    int64_t cycle = 0;
};

}  // namespace

TEST(AdaptorKinds, KindComesFromTheFirstWordFoundInTheName) {
    struct Case {
        const char* name;
        int32_t kind;
    };
    const Case cases[] = {
        {"ValdoSim 3", CSHA_KIND_VALDO}, {"my zep unit", CSHA_KIND_ZEP},  {"PubRex-2", CSHA_KIND_VOV},
        {"vov", CSHA_KIND_VOV},          {"UBREX baby", CSHA_KIND_UBREX}, {"BabyOne", CSHA_KIND_BABY},
        {"Trainer", CSHA_KIND_OTHER},    {"", CSHA_KIND_OTHER},           {nullptr, CSHA_KIND_OTHER},
    };
    for (const Case& c : cases) EXPECT_EQ(cshaSimulatorKind(c.name), c.kind) << (c.name ? c.name : "(null)");
}

TEST_F(Discovery, TheAdaptorHasATranslatorOfItsOwnThatRefusesRegistrarItems) {
    ASSERT_NE(adaptor->translator, nullptr);
    EXPECT_EQ(adaptor->translator->simulatorKind, CSHA_KIND_OTHER);
    EXPECT_EQ(adaptor->translator->owner, adaptor);
    DAVOZValueRecord value{};
    ASSERT_EQ(haiInitValueRecord(&value), 0);
    value.kind = DAVOZ_VALUE_NAMED;
    // A registrar's item comes without a patient data agent: nothing can be done with it.
    CSHATranslatorCall call{nullptr, &value};
    EXPECT_EQ(adaptor->translator->handle(adaptor->translator, CSHA_FROM_SIMULATOR, CSHA_CALL_ITEM, &call), -1);
    haiFreeValueRecord(&value);
}

TEST_F(Discovery, TheFirstSimulatorGetsSlotOneAndReferencesAreValidatedAndReused) {
    const int32_t first = cshaNewSimulatorReference(adaptor, CSHA_KIND_VALDO, 0x0A000005u, 28999);
    EXPECT_EQ(first, 0x00053081);
    EXPECT_TRUE(cshaIsValidSimulatorReference(first));
    CSHAReferenceSlot slot{};
    ASSERT_EQ(cshaGetSimulatorReferenceSlot(adaptor, first, &slot), 0);
    EXPECT_EQ(slot.address, 0x0A000005u);
    EXPECT_EQ(slot.port, 28999);
    const int32_t second = cshaNewSimulatorReference(adaptor, CSHA_KIND_ZEP, 0x0A000006u, 1);
    EXPECT_EQ(second, 0x00052082);
    EXPECT_EQ(cshaReleaseSimulatorReference(adaptor, first), 0);
    EXPECT_EQ(cshaGetSimulatorReferenceSlot(adaptor, first, &slot), -1);  // given back
    // New slots are handed out in order while the pool has them; freed ones come back after.
    EXPECT_EQ(cshaNewSimulatorReference(adaptor, CSHA_KIND_BABY, 1, 1), 0x00055083);

    for (const int32_t bad : {0, -5, CSHA_NO_REFERENCE, 0x00053001, 0x00050080})
        EXPECT_EQ(cshaReleaseSimulatorReference(adaptor, bad), -1) << std::hex << bad;
    EXPECT_EQ(cshaNewSimulatorReference(adaptor, -1, 1, 1), CSHA_NO_REFERENCE);

    // 127 slots in all: the pool runs out and further simulators get no reference.
    for (int i = 0; i < 125; ++i) EXPECT_NE(cshaNewSimulatorReference(adaptor, 1, 1, 1), CSHA_NO_REFERENCE) << i;
    EXPECT_EQ(cshaNewSimulatorReference(adaptor, 1, 1, 1), CSHA_NO_REFERENCE);
}

TEST_F(Discovery, HeardHostsBecomeSimulatorsAndSilentOnesGoDetachedOrNot) {
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);  // creates the listener; nothing heard
    EXPECT_TRUE(simulators().empty());

    hear("10.0.0.5:28999", "VALDO bench");
    hear("10.0.0.6:28999", "Zep trainer");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    std::vector<SimulatorInfoEntry> list = simulators();
    ASSERT_EQ(list.size(), 2u);
    const SimulatorInfoEntry* valdo = simulatorNamed(list, "VALDO bench");
    ASSERT_NE(valdo, nullptr);
    EXPECT_EQ(valdo->head.id & 0xF0FF, 0x3081);  // kind 3, slot 1 (the list was ordered by address)
    EXPECT_EQ(valdo->head.id & 0xFFFF0000, 0x00050000);
    EXPECT_EQ(valdo->head.ownerId, 0x00050000);
    EXPECT_EQ(valdo->status, CSHA_SIMULATOR_DISCOVERED);
    EXPECT_EQ(valdo->patientId, CSHA_NO_PATIENT);
    EXPECT_EQ(valdo->value, -1.0f);
    CSHASimulatorConnectionInfoEntry found{};
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A000006u, 28999, &found), 0);
    EXPECT_EQ(found.simulatorKind, CSHA_KIND_ZEP);
    EXPECT_EQ(found.role, 0);
    const int32_t zepReference = found.simulatorReference;
    EXPECT_EQ(simulatorNamed(list, "Zep trainer")->head.id, zepReference);

    // Heard again: nothing changes, the references stay.
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A000006u, 28999, &found), 0);
    EXPECT_EQ(found.simulatorReference, zepReference);
    EXPECT_EQ(simulators().size(), 2u);

    // The user detached the ZEP (state 25); both fall silent: both rows go with their references
    // (a row left behind would name whichever simulator is given its reference next).
    SimulatorInfoEntry zep = *simulatorNamed(simulators(), "Zep trainer");
    zep.status = CSHA_SIMULATOR_DETACHED;
    zep.patientId = 0x50001;
    ASSERT_EQ(cdgsUpdateSimulator(&core.gs, &zep), 0);
    forget("10.0.0.5:28999");
    forget("10.0.0.6:28999");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    EXPECT_TRUE(simulators().empty());
    EXPECT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A000006u, 28999, &found), -1);
    CSHAReferenceSlot slot{};
    EXPECT_EQ(cshaGetSimulatorReferenceSlot(adaptor, zepReference, &slot), -1);

    // Announced again: a new reference, free (state 0).
    hear("10.0.0.6:28999", "Zep trainer");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    list = simulators();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, CSHA_SIMULATOR_DISCOVERED);
    EXPECT_EQ(list[0].patientId, CSHA_NO_PATIENT);
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A000006u, 28999, &found), 0);
    EXPECT_EQ(list[0].head.id, found.simulatorReference);
}

TEST_F(Discovery, ADetachedSimulatorStillHeardBecomesFreeOnTheNextCycle) {
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    hear("10.0.0.7:28999", "BABY");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    SimulatorInfoEntry baby = simulators().at(0);
    baby.status = CSHA_SIMULATOR_DETACHED;
    baby.patientId = 0x50002;
    ASSERT_EQ(cdgsUpdateSimulator(&core.gs, &baby), 0);
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    EXPECT_EQ(simulators().at(0).status, CSHA_SIMULATOR_DISCOVERED);
    EXPECT_EQ(simulators().at(0).patientId, CSHA_NO_PATIENT);
    EXPECT_EQ(simulators().at(0).head.id, baby.head.id);
}

TEST_F(Discovery, TwoHostsOfOneNameAreTwoSimulatorsAndOneHeardAnewReplacesOnlyItsOwnRow) {
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    hear("10.0.0.5:28999", "VALDO");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    hear("10.0.0.9:28999", "VALDO");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    std::vector<SimulatorInfoEntry> list = simulators();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0].head.id, list[1].head.id);
    CSHASimulatorConnectionInfoEntry first{}, second{};
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A000005u, 28999, &first), 0);
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A000009u, 28999, &second), 0);
    for (const int32_t reference : {first.simulatorReference, second.simulatorReference}) {
        bool listed = false;
        for (const auto& e : list) listed = listed || e.head.id == reference;
        EXPECT_TRUE(listed) << std::hex << reference;
    }
}

TEST_F(Discovery, WithoutAFreeReferenceAHostIsNotListedUntilOneIsFreeAndThatIsSaidOnce) {
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    // 127 references in all: 130 hosts heard at once leave three without.
    LogCapture log;
    for (int i = 0; i < 130; ++i)
        hear("10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":28999", "VALDO-" + std::to_string(i));
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    std::vector<SimulatorInfoEntry> list = simulators();
    EXPECT_EQ(list.size(), 127u);
    for (const auto& e : list) EXPECT_TRUE(cshaIsValidSimulatorReference(e.head.id)) << e.name;
    EXPECT_EQ(log.count("no simulator reference left"), 1);
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    EXPECT_EQ(log.count("no simulator reference left"), 1);  // said once
    // Which three wait depends on the order the hosts were heard in.
    std::vector<int> waiting, referenced;
    for (int i = 0; i < 130; ++i) {
        CSHASimulatorConnectionInfoEntry e{};
        ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, 0x0A020001u + static_cast<uint32_t>(i), 28999, &e), 0) << i;
        (e.simulatorReference == CSHA_NO_REFERENCE ? waiting : referenced).push_back(i);
    }
    ASSERT_EQ(waiting.size(), 3u);
    for (const int i : waiting) EXPECT_EQ(simulatorNamed(list, ("VALDO-" + std::to_string(i)).c_str()), nullptr) << i;

    // Five listed ones fall silent: the three waiting are listed on the next cycle, each under a
    // reference of its own.
    for (int k = 0; k < 5; ++k) forget("10.2.0." + std::to_string(referenced[static_cast<size_t>(k)] + 1) + ":28999");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    list = simulators();
    EXPECT_EQ(list.size(), 125u);
    for (const int i : waiting) {
        const uint32_t address = 0x0A020001u + static_cast<uint32_t>(i);
        CSHASimulatorConnectionInfoEntry e{};
        ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, address, 28999, &e), 0);
        ASSERT_TRUE(cshaIsValidSimulatorReference(e.simulatorReference)) << i;
        const SimulatorInfoEntry* listed = simulatorNamed(list, ("VALDO-" + std::to_string(i)).c_str());
        ASSERT_NE(listed, nullptr) << i;
        EXPECT_EQ(listed->head.id, e.simulatorReference);
        CSHAReferenceSlot slot{};
        ASSERT_EQ(cshaGetSimulatorReferenceSlot(adaptor, e.simulatorReference, &slot), 0);
        EXPECT_EQ(slot.address, address);
    }
}

TEST_F(Discovery, ReferencesRunOutAreSaidOnlyOfAHostThatStaysUnlisted) {
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    // One address takes every reference; a host of another address is heard then.
    LogCapture log;
    for (int i = 0; i < 127; ++i) hear("10.3.0.1:" + std::to_string(20000 + i), "VALDO-FLOOD-" + std::to_string(i));
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    ASSERT_EQ(simulators().size(), 127u);
    EXPECT_EQ(log.count("no simulator reference left"), 0);
    hear("10.4.0.1:28999", "VALDO-NEW");
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    ASSERT_EQ(cshaListenerCycle(adaptor, cycle++), 0);
    std::vector<SimulatorInfoEntry> list = simulators();
    EXPECT_NE(simulatorNamed(list, "VALDO-NEW"), nullptr);  // listed under a reference of the flooding address
    EXPECT_EQ(log.count("in use): [VALDO-NEW]"), 0) << "the listed host was said to be left without a reference";
    // Whatever is said names a host that really stays unlisted, once.
    EXPECT_LE(log.count("no simulator reference left"), 1);
    for (const std::string& line : log.lines()) {
        if (line.find("no simulator reference left") == std::string::npos) continue;
        const size_t open = line.find('['), close = line.find(']');
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << line;
        const std::string named = line.substr(open + 1, close - open - 1);
        EXPECT_EQ(simulatorNamed(list, named.c_str()), nullptr) << line;
    }
}

TEST_F(Discovery, TheListenerThreadHearsARealAnnouncementAndReleaseJoinsIt) {
    if (!multicastOnLoopbackWorks(CSHA_DISCOVERY_GROUP, port))
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = "224.7.7.7";
    options.announcePort = port;
    options.announceInterface = "127.0.0.1";
    options.description = "VALDO on loopback";
    options.announceIntervalMs = 100;
    davozhost::DavozHost host(options);
    ASSERT_EQ(cshaStartDAVOZAdaptor(adaptor), 0);
    EXPECT_EQ(cshaStartDAVOZAdaptor(adaptor), 0);  // already running
    const uint32_t loopback = 0x7F000001u;
    ASSERT_EQ(haiJoinListenerGroup(adaptor->listener, &adaptor->groupAddress, &loopback), 0);
    ASSERT_TRUE(host.start());
    // The thread cycles once a second; a few cycles are allowed for.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const SimulatorInfoEntry* valdo = nullptr;
    std::vector<SimulatorInfoEntry> list;
    while (valdo == nullptr && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cdgsLockSimulatorList(&core.gs, core.gs.nodeId);
        list = simulators();
        cdgsUnlockSimulatorList(&core.gs, core.gs.nodeId);
        valdo = simulatorNamed(list, "VALDO on loopback");
    }
    ASSERT_NE(valdo, nullptr);
    EXPECT_EQ(valdo->head.id & 0xF080, 0x3080);
    // Release stops the thread at once, not after its second-long pause.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(adaptor->listenerThread, nullptr);
}

}  // namespace adaptor_discovery_test
