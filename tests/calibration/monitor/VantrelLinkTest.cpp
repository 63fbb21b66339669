// Vantrel's simulator link against the DAVOZ host stand-in on 127.0.0.1: the registrar list, the
// data-acquisition process, "RESET" once per ready, signal values and configuration lines.
#include "SimulatorLink.h"

#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "LinkTestSupport.h"
#include "../../datacrossbar/MulticastProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

using namespace com_kelmo::monitor::calibration;
using namespace com_kelmo::monitor::calibration::command;

namespace {

SignalSelectionDefaults arterialPressure() {
    SignalSelectionDefaults s;
    s.id = 0;
    s.collectionSteps = 8;
    s.signalName = "BP_AB";
    s.configVariable = "DA_CONFIG0";
    s.channel = "/dev/fpga/dac08";
    s.units = "mmHg";
    return s;
}

class VantrelLink : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatorLink::getInstance().resetForTest();
        ASSERT_TRUE(host.start());
        da = host.process("DA_PROCESS");
        ASSERT_NE(da, nullptr);
    }
    void TearDown() override {
        DisconnectSimulatorCommand().execute();
        if (worker.joinable()) worker.join();
        SimulatorLink::getInstance().resetForTest();
    }
    void connect() {
        const uint16_t port = host.registrar().port();
        worker = std::thread([port] { InitializeConnectionToSimulatorCommand("Stand-in", "127.0.0.1", port).execute(); });
        ASSERT_TRUE(waitUntil([] { return SimulatorLink::getInstance().isRegistrarReady(); }));
    }
    size_t countNamed(const std::string& name) { return da->receivedNamed(name).size(); }
    // Waits until the connection loop has made `n` more passes: each has looked at the process
    // connection once, so a RESET or a lookup it owed has been made by then.
    void waitPasses(uint64_t n) {
        const uint64_t from = SimulatorLink::getInstance().passCount();
        ASSERT_TRUE(waitUntil([&] { return SimulatorLink::getInstance().passCount() >= from + n; }));
    }

    davozhost::DavozHost host{loopbackSimulator()};
    davozhost::HostProcess* da = nullptr;
    std::thread worker;
};

TEST_F(VantrelLink, FindsTheProcessResetsOnceAndDeliversValueAndConfiguration) {
    ScopedCalibrationDir dir;
    SimulatorLink& link = SimulatorLink::getInstance();
    InitializeSignalSelectionDefaultsCommand(arterialPressure()).execute();
    connect();
    EXPECT_EQ(link.getSimulatorHost(), "127.0.0.1");

    // Before the process is ready every write is dropped.
    InitializeSignalCommand(0).execute();
    UpdateSignalCommand(1234.0).execute();
    EXPECT_FALSE(link.isProcessClientCreated());

    SubscribeToDAProcessCommand().execute();
    ASSERT_TRUE(waitUntil([&] { return link.isProcessReady(); }));
    ASSERT_TRUE(da->waitFor([&] { return countNamed("RESET") >= 1; }, 60000));
    // Ten passes more, then the values: they travel behind any RESET those passes sent.
    ASSERT_NO_FATAL_FAILURE(waitPasses(10));

    InitializeSignalCommand(0).execute();
    UpdateSignalCommand(2149.5).execute();  // rounds to 2150
    ASSERT_TRUE(da->waitFor([&] { return countNamed("BP_AB") >= 1 && countNamed("DA_CONFIG0") >= 1; }, 60000));
    EXPECT_EQ(countNamed("RESET"), 1u);
    const auto values = da->receivedNamed("BP_AB");
    ASSERT_EQ(values.size(), 1u);  // the write before ready never arrived
    EXPECT_EQ(values[0].packet.type, 2);
    EXPECT_FLOAT_EQ(values[0].packet.number(), 2150.0f);
    EXPECT_EQ(da->receivedNamed("DA_CONFIG0")[0].packet.text(),
              "BP_AB, /dev/fpga/dac08, 0.000000, 0.000000, 1.000000, 0.000000");

    // The fitted line: at once to the process, and into da_channels.conf through `tst`.
    FakeTelnetServer telnet;
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);
    const std::string line = "BP_AB,/dev/fpga/dac08,0.000012,-0.003400,10.500000,2000.000000";
    UpdateConfigurationCommand update(0, line, "DA_CONFIG0");
    update.setTstPath(TST_PATH);
    update.execute();
    EXPECT_TRUE(update.uploaded()) << update.error();
    const bool finished = telnet.waitForSessions(1, 30000);
    ::unsetenv("PELLAMAR_TELNET_PORT");
    ASSERT_TRUE(finished);
    ASSERT_TRUE(da->waitFor([&] { return countNamed("DA_CONFIG0") >= 2; }, 60000));
    EXPECT_EQ(da->receivedNamed("DA_CONFIG0")[1].packet.text(), line);
    const auto recorded = telnet.lines();
    ASSERT_GE(recorded.size(), 2u);
    EXPECT_EQ(recorded[1], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/da_channels.conf DA_CONFIG0 kkkkk" +
                               line + "kkkkk");
}

TEST_F(VantrelLink, ResetAgainWhenTheProcessConnectionComesBack) {
    SimulatorLink& link = SimulatorLink::getInstance();
    InitializeSignalSelectionDefaultsCommand(arterialPressure()).execute();
    connect();
    SubscribeToDAProcessCommand().execute();
    ASSERT_TRUE(da->waitFor([&] { return countNamed("RESET") == 1; }, 60000));
    da->dropClients();
    ASSERT_TRUE(da->waitFor([&] { return countNamed("RESET") == 2; }, 60000));
    EXPECT_TRUE(waitUntil([&] { return link.isProcessReady(); }));
    // Ten passes more, then a value as a marker: it travels behind any RESET they sent.
    ASSERT_NO_FATAL_FAILURE(waitPasses(10));
    link.setSelectedSignal(0);
    UpdateSignalCommand marker(1000);
    marker.execute();
    ASSERT_TRUE(marker.queued());
    ASSERT_TRUE(da->waitFor([&] { return countNamed("BP_AB") >= 1; }, 60000));
    EXPECT_EQ(countNamed("RESET"), 2u);
}

TEST_F(VantrelLink, DisconnectEndsTheLoopAndLaterWritesAreDropped) {
    SimulatorLink& link = SimulatorLink::getInstance();
    InitializeSignalSelectionDefaultsCommand(arterialPressure()).execute();
    connect();
    SubscribeToDAProcessCommand().execute();
    ASSERT_TRUE(waitUntil([&] { return link.isProcessReady(); }));
    DisconnectSimulatorCommand().execute();
    worker.join();
    EXPECT_FALSE(link.isRunning());
    EXPECT_FALSE(link.isProcessReady());
    EXPECT_FALSE(link.isProcessClientCreated());
    EXPECT_FALSE(link.isRegistrarReady());
    link.setSelectedSignal(0);
    UpdateSignalCommand write(3000);
    write.execute();
    EXPECT_FALSE(write.queued()) << "a write after the disconnect was queued";
    // The process's connection is gone: nothing written can still arrive.
    ASSERT_TRUE(da->waitFor([&] { return da->clientCount() == 0; }, 60000));
    EXPECT_TRUE(da->receivedNamed("BP_AB").empty());
}

// The process is found and its client made, but the process never answers the handshake: the
// client is not ready, and a value or a configuration line written meanwhile is dropped, not
// queued for a connection that may never carry it.
TEST_F(VantrelLink, WritesToAProcessFoundButNotReadyAreDropped) {
    SimulatorLink& link = SimulatorLink::getInstance();
    InitializeSignalSelectionDefaultsCommand(arterialPressure()).execute();
    da->setHandshakeLimit(0);  // takes the connection, never answers it
    connect();
    SubscribeToDAProcessCommand().execute();
    ASSERT_TRUE(waitUntil([&] { return link.isProcessClientCreated(); }, 60000));
    // The client has reached the process and the loop has looked at it since.
    ASSERT_TRUE(da->waitFor([&] { return da->clientCount() >= 1; }, 60000));
    ASSERT_NO_FATAL_FAILURE(waitPasses(10));
    ASSERT_FALSE(link.isProcessReady()) << "the process never answered, yet its client is ready";
    link.setSelectedSignal(0);
    UpdateSignalCommand write(1500);
    write.execute();
    EXPECT_FALSE(write.queued()) << "a write to a process that is not ready was queued";
    InitializeSignalCommand(0).execute();
    EXPECT_EQ(da->handshakes(), 0);
    EXPECT_TRUE(da->receivedNamed("BP_AB").empty());
    EXPECT_TRUE(da->receivedNamed("DA_CONFIG0").empty());
}

TEST_F(VantrelLink, NothingIsRequestedBeforeTheRegistrarIsReadyAndNoSignalMeansNoWrite) {
    SimulatorLink& link = SimulatorLink::getInstance();
    SubscribeToDAProcessCommand().execute();  // no link yet: nothing happens
    connect();
    ASSERT_NO_FATAL_FAILURE(waitPasses(10));
    EXPECT_FALSE(link.isProcessClientCreated());
    SubscribeToDAProcessCommand().execute();
    ASSERT_TRUE(waitUntil([&] { return link.isProcessReady(); }));
    UpdateSignalCommand none(100);
    none.execute();  // no signal selected or registered
    EXPECT_FALSE(none.queued());
    link.setSelectedSignal(7);
    UpdateSignalCommand unknown(100);
    unknown.execute();
    EXPECT_FALSE(unknown.queued());
    // A marker on the same connection: whatever was queued before it has arrived with it.
    ASSERT_TRUE(waitUntil([&] { return link.isProcessReady(); }));
    ASSERT_NO_FATAL_FAILURE(waitPasses(2));
    ASSERT_TRUE(da->waitFor([&] { return countNamed("RESET") >= 1; }, 60000));
    for (const auto& r : da->received()) EXPECT_EQ(r.packet.type == 2 && r.packet.name != "PING", false) << r.packet.name;
}

TEST(VantrelCommands, ListSimulatorsStoresTheDiscoveredHostsInTheLink) {
    const uint16_t port = freeUdpPortForLink();
    if (!multicastOnLoopbackWorks(0xE0070707u, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    }
    davozhost::HostOptions options = loopbackSimulator();
    options.group = "224.7.7.7";
    options.announcePort = port;
    options.description = "Monitor simulator";
    options.announceIntervalMs = 300;
    davozhost::DavozHost host(options);
    ASSERT_TRUE(host.start());
    SimulatorLink& link = SimulatorLink::getInstance();
    link.resetForTest();
    link.getDiscovery().setGroup("224.7.7.7", port);
    link.getDiscovery().setInterface("127.0.0.1");
    link.getDiscovery().setWindowMs(1000);
    ListSimulatorsCommand().execute();
    const auto simulators = link.getSimulators();
    ASSERT_EQ(simulators.size(), 1u);
    EXPECT_EQ(simulators[0]->getName(), "Monitor simulator");
    EXPECT_EQ(simulators[0]->getPort(), host.registrar().port());
    link.getDiscovery().setGroup("224.7.7.7", 28995);
    link.getDiscovery().setInterface("");
    link.getDiscovery().setWindowMs(2500);
    link.resetForTest();
}

TEST(VantrelCommands, SignalValuesRoundToTheNearestInteger) {
    EXPECT_EQ(UpdateSignalCommand::rounded(2149.5), 2150.0f);
    EXPECT_EQ(UpdateSignalCommand::rounded(2149.4), 2149.0f);
    EXPECT_EQ(UpdateSignalCommand::rounded(0.0), 0.0f);
    EXPECT_EQ(UpdateSignalCommand::rounded(std::nan("")), 0.0f);
    const SignalSelectionDefaults s =
        makeSignalSelectionDefaults(3, 10, "T_BLOOD", "DA_CONFIG4", "/dev/fpga/dac12", "C", 0.0, 1234.5, 3700.49, false, true, true);
    EXPECT_EQ(s.minReading, 1235.0f);
    EXPECT_EQ(s.maxReading, 3700.0f);
    EXPECT_EQ(s.usesZero, 0);
    EXPECT_EQ(s.usesMin, 1);
    EXPECT_EQ(s.configVariable, "DA_CONFIG4");
}

}  // namespace
