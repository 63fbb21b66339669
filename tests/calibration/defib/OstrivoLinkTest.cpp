// Ostrivo's simulator link against the DAVOZ host stand-in on 127.0.0.1: both processes found,
// DEFIB_DIG and PACE_DIG captured from event 6301, the ECG noise reaching the data-acquisition
// process at its rate; the noise filter and source driven step by step.
#include "EcgLeadOutput.h"
#include "SimulatorLink.h"

#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "LinkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace com_kelmo::defib;
using namespace com_kelmo::defib::command;
using davozhost::EventArgument;

namespace {

class Recorder : public interfaces::ISimulatorObserverView {
public:
    bool onValueCaptured(float value) override {
        std::lock_guard<std::mutex> hold(mutex);
        values.push_back(value);
        return false;
    }
    std::vector<float> taken() {
        std::lock_guard<std::mutex> hold(mutex);
        return values;
    }
    std::mutex mutex;
    std::vector<float> values;
};

class OstrivoLink : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatorLink::getInstance().resetForTest();
        ASSERT_TRUE(host.start());
        da = host.process("DA_PROCESS");
        defib = host.process("DEFIB");
        ASSERT_NE(da, nullptr);
        ASSERT_NE(defib, nullptr);
        // The simulator's defibrillation process serves these two.
        defib->setFloat("DEFIB_DIG", 0.0f);
        defib->setText("DEFIB_TABLE", "{0,0}{30000,150}");
    }
    void TearDown() override {
        OutputECGSignalCommand(0).execute();
        if (ecg.joinable()) ecg.join();
        DisconnectSimulatorCommand().execute();
        if (worker.joinable()) worker.join();
        SimulatorLink::getInstance().resetForTest();
    }
    // Connects and waits until both processes are ready, as the option dialog does.
    void connectBoth() {
        SimulatorLink& link = SimulatorLink::getInstance();
        const uint16_t port = host.registrar().port();
        worker = std::thread([port] { InitializeConnectionToSimulatorCommand("Stand-in", "127.0.0.1", port).execute(); });
        ASSERT_TRUE(waitUntil([&] { return link.isRegistrarReady(); }));
        SubscribeToProcessVariableCommand("DA_PROCESS").execute();
        SubscribeToProcessVariableCommand("DEFIB").execute();
        ASSERT_TRUE(waitUntil([&] { return link.isDefibReady() && link.isDaReady(); }));
    }
    void capture(const char* name, float value) {
        defib->sendEvent(kCaptureEventId, {EventArgument::text(name), EventArgument::number(value)}, true);
    }

    davozhost::DavozHost host{loopbackSimulator()};
    davozhost::HostProcess* da = nullptr;
    davozhost::HostProcess* defib = nullptr;
    std::thread worker, ecg;
};

TEST_F(OstrivoLink, BothProcessesAreSetUpAndADefibEventIsCaptured) {
    SimulatorLink& link = SimulatorLink::getInstance();
    connectBoth();
    ASSERT_TRUE(defib->waitFor([&] { return !defib->receivedNamed("DEFIB_CONFIG").empty(); }, 60000));
    EXPECT_EQ(defib->receivedNamed("RESET").size(), 1u);
    EXPECT_EQ(da->receivedNamed("RESET").size(), 1u);
    EXPECT_FLOAT_EQ(defib->receivedNamed("DEFIB_CONFIG")[0].packet.number(), 1.0f);
    EXPECT_FLOAT_EQ(link.getDefibVariable("DEFIB_CONFIG"), 1.0f);
    // Automatic updates at 83 Hz: the stand-in's period is 1000 / 83 ms.
    EXPECT_TRUE(defib->waitFor([&] { return defib->subscriptionPeriodMs("DEFIB_DIG") > 0; }, 60000));
    EXPECT_EQ(defib->subscriptionPeriodMs("DEFIB_DIG"), 12);
    EXPECT_EQ(defib->subscriptionPeriodMs("DEFIB_TABLE"), 12);

    Recorder first, second;
    SubscribeAsObserverCommand(&first).execute();
    SubscribeAsObserverCommand(&second).execute();  // replaces the first
    capture("DEFIB_DIG", 2150.0f);
    ASSERT_TRUE(waitUntil([&] { return !second.taken().empty(); }));
    EXPECT_EQ(second.taken(), std::vector<float>{2150.0f});
    EXPECT_TRUE(first.taken().empty());
    EXPECT_FLOAT_EQ(link.getDefibVariable("DEFIB_DIG"), 2150.0f);

    // Another id is dropped; an event without value delivers -999; two in one tick both arrive.
    defib->sendEvent(6300, {EventArgument::text("DEFIB_DIG"), EventArgument::number(1.0f)}, true);
    defib->sendEvent(kCaptureEventId, {EventArgument::text("DEFIB_DIG")}, true);
    capture("DEFIB_DIG", 3000.0f);
    ASSERT_TRUE(waitUntil([&] { return second.taken().size() == 3; }));
    EXPECT_EQ(second.taken(), (std::vector<float>{2150.0f, -999.0f, 3000.0f}));
}

TEST_F(OstrivoLink, PaceValuesAreAveragedOverFiveAcceptedValues) {
    SimulatorLink& link = SimulatorLink::getInstance();
    connectBoth();
    Recorder recorder;
    SubscribeAsObserverCommand(&recorder).execute();
    capture("PACE_DIG", 9.0f);  // not armed: ignored
    // Events are taken in the order they came: once the defibrillation value that followed it
    // has been delivered, the unarmed pace value has been taken too.
    capture("DEFIB_DIG", 42.0f);
    ASSERT_TRUE(waitUntil([&] { return !recorder.taken().empty(); }));
    EXPECT_EQ(recorder.taken(), std::vector<float>{42.0f});
    link.setPaceCaptureArmed(true);
    PrepareNextPaceCommand().execute();
    for (float v : {3.0f, 0.0f, 4.0f, 5.0f, -1.0f, 6.0f, 7.0f}) capture("PACE_DIG", v);
    ASSERT_TRUE(waitUntil([&] { return link.getPaceEventCount() == 5; }));
    EXPECT_EQ(recorder.taken().size(), 1u);
    capture("PACE_DIG", 100.0f);  // the sixth event delivers the average, whatever its value
    ASSERT_TRUE(waitUntil([&] { return recorder.taken().size() == 2; }));
    EXPECT_EQ(recorder.taken(), (std::vector<float>{42.0f, 5.0f}));
    EXPECT_FALSE(link.getPaceCaptureArmed());
    EXPECT_FLOAT_EQ(link.getDefibVariable("PACE_DIG"), 5.0f);
    capture("PACE_DIG", 8.0f);
    capture("DEFIB_DIG", 1500.0f);  // delivered whatever the pace capture says
    ASSERT_TRUE(waitUntil([&] { return recorder.taken().size() == 3; }));
    EXPECT_EQ(recorder.taken(), (std::vector<float>{42.0f, 5.0f, 1500.0f}));
    EXPECT_EQ(link.getPaceEventCount(), 0);
}

TEST_F(OstrivoLink, EcgNoiseReachesTheDataAcquisitionProcessAtItsRate) {
    SimulatorLink& link = SimulatorLink::getInstance();
    connectBoth();
    SelectCalibrationTypeCommand(0).execute();
    // No ECG tick can come before this: the worker's grid starts when it does.
    const auto started = std::chrono::steady_clock::now();
    const size_t before = da->receivedNamed("ECG_C").size();
    ecg = std::thread([] { OutputECGSignalCommand(1).execute(); });
    ASSERT_TRUE(waitUntil([&] { return link.isEcgRunning(); }));
    ASSERT_TRUE(da->waitFor([&] { return !da->receivedNamed("ECG_LL").empty(); }, 60000));
    // Never more packets than ticks since the start: the worker's absolute deadlines keep every
    // tick on or after its place in the 12 ms grid, however it caught up, so on every look the
    // count since `started` stays within one tick of the wall time (a faster worker fails here).
    bool withinGrid = true;
    size_t overGrid = 0;
    auto lookAtGrid = [&] {
        const size_t sent = da->receivedNamed("ECG_C").size() - before;  // read before the clock
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (static_cast<double>(sent) > seconds * 1000.0 / kEcgTickMs + 1.0) {
            withinGrid = false;
            overGrid = sent;
        }
    };
    // From below: the worker is seen keeping its rate, within 3 %, over some stretch of at least
    // 3 s between two looks, waited for with a generous deadline. A machine stalled for longer
    // than the worker can catch up (ten ticks) loses ticks in the stretches across the stall, so
    // only a rate too low over every stretch until then fails; a window may also count more than
    // 83 a second (packets the receiver took late), which is why the upper bound is the grid's.
    const double kTicksPerSecond = 1000.0 / kEcgTickMs;
    struct Look {
        std::chrono::steady_clock::time_point at;
        size_t count;
    };
    std::vector<Look> looks;
    double best = 0.0;  // the best rate over a stretch of 3 s or more
    // The grid is watched for 10 s at least: a worker a fraction of a percent fast is more than a
    // tick ahead by then.
    const auto watched = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         withinGrid && (best < 0.97 * kTicksPerSecond || std::chrono::steady_clock::now() < watched) &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lookAtGrid();
        const Look now{std::chrono::steady_clock::now(), da->receivedNamed("ECG_C").size()};
        for (const Look& from : looks) {
            const double seconds = std::chrono::duration<double>(now.at - from.at).count();
            if (seconds < 3.0) break;
            best = std::max(best, static_cast<double>(now.count - from.count) / seconds);
        }
        looks.push_back(now);
    }
    std::printf("ECG_C packets per second: %.1f\n", best);
    lookAtGrid();
    OutputECGSignalCommand(0).execute();
    ecg.join();
    ASSERT_TRUE(withinGrid) << overGrid << " ECG_C packets, more than the ticks since the start";
    EXPECT_GE(best, 0.97 * kTicksPerSecond);  // judged only of a worker that kept to its grid
    for (const char* lead : {"ECG_LA", "ECG_RA", "ECG_LL", "ECG_C"}) {
        const auto packets = da->receivedNamed(lead);
        ASSERT_FALSE(packets.empty()) << lead;
        for (const auto& p : packets) {
            const float v = p.packet.number();
            EXPECT_EQ(v, std::trunc(v)) << lead;
            if (std::string(lead) == "ECG_LL") {
                EXPECT_EQ(v, 0.0f);
            }
        }
    }
}

TEST_F(OstrivoLink, ProcessesAreNotLookedUpBeforeTheRegistrarIsReadyAndDisconnectClearsThem) {
    SimulatorLink& link = SimulatorLink::getInstance();
    SubscribeToProcessVariableCommand("DEFIB").execute();  // no link yet: nothing happens
    const uint16_t port = host.registrar().port();
    worker = std::thread([port] { InitializeConnectionToSimulatorCommand("Stand-in", "127.0.0.1", port).execute(); });
    ASSERT_TRUE(waitUntil([&] { return link.isRegistrarReady(); }));
    SubscribeToProcessVariableCommand("DEFIBRILLATOR").execute();  // compared in full: nothing
    // Ten passes of the loop have looked the request up in the registrar's list.
    const uint64_t from = link.passCount();
    ASSERT_TRUE(waitUntil([&] { return link.passCount() >= from + 10; }));
    EXPECT_FALSE(link.isDefibClientCreated());
    EXPECT_EQ(link.getSimulatorHost(), "127.0.0.1");
    SubscribeToProcessVariableCommand("DEFIB").execute();
    ASSERT_TRUE(waitUntil([&] { return link.isDefibReady(); }));
    EXPECT_FALSE(link.isDaClientCreated());  // only what was asked for
    link.setUpdateRequested(true);
    DisconnectSimulatorCommand().execute();
    worker.join();
    EXPECT_FALSE(link.isDefibClientCreated());
    EXPECT_FALSE(link.isDefibReady());
    EXPECT_FALSE(link.isRegistrarReady());
    EXPECT_FALSE(link.getUpdateRequested());  // cleared when the connection ends
}

// Entries are matched on the first four letters of DEFIB and the first nine of DA_PROCESS; an
// entry whose name has no port is passed over.
TEST(OstrivoLinkLookup, EntriesMatchOnTheirFirstLetters) {
    davozhost::Registrar registrar;
    davozhost::HostProcess defib("DEFIANT"), da("DA_PROCESZ");
    ASSERT_TRUE(defib.start());
    ASSERT_TRUE(da.start());
    registrar.addEntry("127.0.0.1", "DEFIB", 0);  // no port: never used
    registrar.addEntry(defib.address() + ",defibrillation", "DEFIANT", defib.port());
    registrar.addEntry(da.address(), "DA_PROCESZ", da.port());
    ASSERT_TRUE(registrar.start());
    SimulatorLink& link = SimulatorLink::getInstance();
    link.resetForTest();
    const uint16_t port = registrar.port();
    std::thread worker([port] { InitializeConnectionToSimulatorCommand("Stand-in", "127.0.0.1", port).execute(); });
    EXPECT_TRUE(waitUntil([&] { return link.isRegistrarReady(); }));
    SubscribeToProcessVariableCommand("DEFIB").execute();
    SubscribeToProcessVariableCommand("DA_PROCESS").execute();
    EXPECT_TRUE(waitUntil([&] { return link.isDefibReady() && link.isDaReady(); }));
    EXPECT_TRUE(defib.waitFor([&] { return defib.receivedNamed("RESET").size() == 1; }, 60000));
    EXPECT_TRUE(da.waitFor([&] { return da.receivedNamed("RESET").size() == 1; }, 60000));
    DisconnectSimulatorCommand().execute();
    worker.join();
    link.resetForTest();
}

TEST_F(OstrivoLink, SaveResultsUploadsThePacingTableOfTheLink) {
    ScopedCalibrationDir dir;
    SimulatorLink& link = SimulatorLink::getInstance();
    AddDefibPairCommand(link.tables(), 50, 1000).execute();
    AddDefibPairCommand(link.tables(), 100, 2000).execute();
    AddDefibPairCommand(link.tables(), 150, 3000).execute();
    CalculateLookupTableCommand(link.tables()).execute();
    SelectCalibrationTypeCommand(1).execute();
    FakeTelnetServer telnet;
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);
    SaveResultsViaTelnetCommand save("127.0.0.1");
    save.setTstPath(TST_PATH);
    save.execute();
    EXPECT_TRUE(save.uploaded()) << save.error();
    const bool finished = telnet.waitForSessions(1, 30000);
    ::unsetenv("PELLAMAR_TELNET_PORT");
    ASSERT_TRUE(finished);
    const auto lines = telnet.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf PACE_TABLE "
                        "\\'{0,0}{500,50}{1500,100}{2500,150}{30000,150}\\'");
    // A host that would change the script is refused; nothing is started.
    SaveResultsViaTelnetCommand bad("127.0.0.1\nSEND \"rm -rf /\"");
    bad.setTstPath(TST_PATH);
    bad.execute();
    EXPECT_FALSE(bad.uploaded());
    EXPECT_FALSE(bad.error().empty());
}

TEST(OstrivoEcg, FilterStepGivesWholeLeadValuesOfTheRightSigns) {
    std::vector<std::pair<std::string, float>> written;
    EcgLeadOutput output([&](const char* name, float value) { written.emplace_back(name, value); return true; },
                         [] { return false; }, [] { return true; });
    const EcgLeadValues first = output.filterStep(1.0f);  // y = 4.25
    EXPECT_EQ(first.ra, -4.0f);
    EXPECT_EQ(first.la, -2.0f);   // trunc(-2.125)
    EXPECT_EQ(first.ll, 0.0f);
    EXPECT_EQ(first.c, 2.0f);     // trunc(4.25 - 6.375 / 3)
    const EcgLeadValues second = output.filterStep(-1.0f);  // y = -4.25 + 1.6464 * 4.25
    const float y = -4.25f + 1.6464f * 4.25f;
    EXPECT_FLOAT_EQ(output.y1(), y);
    EXPECT_FLOAT_EQ(output.y2(), 4.25f);
    EXPECT_EQ(second.ra, std::trunc(-y));
    ASSERT_TRUE(output.tick());
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].first, "ECG_LA");
    EXPECT_EQ(written[1].first, "ECG_RA");
    EXPECT_EQ(written[2].first, "ECG_LL");
    EXPECT_EQ(written[3].first, "ECG_C");

    // Over many steps: every value whole, RA about twice LA with its sign, C with y's sign, mean 0.
    setUniformSourceForTest({});
    double sum = 0.0;
    const int steps = 20000;
    for (int i = 0; i < steps; ++i) {
        const EcgLeadValues v = output.filterStep(GaussianNoise());
        ASSERT_EQ(v.ra, std::trunc(v.ra));
        ASSERT_LE(std::fabs(v.ra - 2.0f * v.la), 2.0f);
        if (std::fabs(v.ra) >= 3.0f) {
            ASSERT_EQ(v.c > 0.0f, v.ra < 0.0f);
        }
        sum += output.y1();
    }
    EXPECT_NEAR(sum / steps, 0.0, 3.0);  // the signal's standard deviation is about 20
}

TEST(OstrivoEcg, NoiseSourceCachesItsSecondValue) {
    // Uniform values 0.75 and 0.5 give p = 0.5 and q = 0: s = 0.25, f = sqrt(-2 ln 0.25 / 0.25).
    std::vector<float> queue = {0.75f, 0.5f, 0.9f, 0.9f, 0.6f, 0.4f};
    size_t next = 0;
    setUniformSourceForTest([&] { return queue[next++ % queue.size()]; });
    const float f = std::sqrt(-2.0f * std::log(0.25f) / 0.25f);
    EXPECT_FLOAT_EQ(GaussianNoise(), 0.0f * f);  // q x f
    EXPECT_EQ(next, 2u);
    EXPECT_FLOAT_EQ(GaussianNoise(), 0.5f * f);  // the cached p x f, no draw
    EXPECT_EQ(next, 2u);
    // (0.9, 0.9) gives s = 1.28: rejected; (0.6, 0.4) gives p = 0.2, q = -0.2.
    const float s = 0.2f * 0.2f + 0.2f * 0.2f;
    const float g = std::sqrt(-2.0f * std::log(s) / s);
    EXPECT_FLOAT_EQ(GaussianNoise(), -0.2f * g);
    EXPECT_EQ(next, 6u);
    setUniformSourceForTest({});
    for (int i = 0; i < 1000; ++i) {
        const float u = uniformNoiseSource();
        ASSERT_GE(u, -1.0f);
        ASSERT_LE(u, 1.0f);
    }
}

TEST(OstrivoEcg, WithoutTheDaClientNothingIsWrittenAndTheLoopStops) {
    std::atomic<bool> running{true};
    std::atomic<int> asked{0};  // the loop asks whether to go on before every tick
    std::atomic<int> writes{0};
    EcgLeadOutput output([&](const char*, float) { ++writes; return true; },
                         [&] {
                             ++asked;
                             return running.load();
                         },
                         [] { return false; });
    std::thread loop([&] { output.runNoise(); });
    // Ten ticks at least have run (however slowly the machine let them) before the loop stops.
    const bool ticked = waitUntil([&] { return asked.load() > 10; }, 60000);
    running = false;
    loop.join();
    ASSERT_TRUE(ticked) << "the loop made " << asked.load() << " passes";
    EXPECT_EQ(writes.load(), 0);
    EXPECT_FALSE(output.isBusy());
}

TEST(OstrivoCommands, TypeTablesAndPaceCount) {
    SimulatorLink& link = SimulatorLink::getInstance();
    link.resetForTest();
    SelectCalibrationTypeCommand(1).execute();
    EXPECT_EQ(link.getCalibrationType(), 1);
    EXPECT_EQ(link.getTotalPaceEvents(), 5);
    AddDefibPairCommand(link.tables(), 50, 1000).execute();
    AddDefibPairCommand(link.tables(), 100, 2000).execute();
    CalculateLookupTableCommand(link.tables()).execute();
    EXPECT_EQ(link.tables().lookupTable.size(), 4u);
    ResetPacingDefibCaptureCommand().execute();
    EXPECT_TRUE(link.tables().lookupTable.empty());
    EXPECT_TRUE(link.tables().capturedPairs.empty());
    // The link's type chooses the output when the command names none: pacing runs the slow
    // rhythm (nothing is written without a DA client) until it is stopped.
    std::thread ecg([] { OutputECGSignalCommand(1).execute(); });
    EXPECT_TRUE(waitUntil([&] { return link.isEcgRunning(); }));
    OutputECGSignalCommand(0).execute();
    ecg.join();
    EXPECT_FALSE(link.isEcgRunning());
    // A type that is neither defibrillation nor pacing outputs nothing: the command returns at once.
    OutputECGSignalCommand(1, 5).execute();
    EXPECT_FALSE(link.isEcgRunning());
    link.resetForTest();
}

}  // namespace

TEST_F(OstrivoLink, EachOfSeveralConnectionsToOneSimulatorCapturesItsShocks) {
    Recorder recorder;
    for (int connection = 0; connection < 3; ++connection) {
        SCOPED_TRACE(connection);
        connectBoth();
        SubscribeAsObserverCommand(&recorder).execute();
        capture("DEFIB_DIG", 1000.0f + connection);
        ASSERT_TRUE(waitUntil([&] { return recorder.taken().size() == static_cast<size_t>(connection + 1); }));
        EXPECT_EQ(recorder.taken().back(), 1000.0f + connection);
        DisconnectSimulatorCommand().execute();
        worker.join();
        EXPECT_FALSE(SimulatorLink::getInstance().isDefibReady());
    }
}

TEST(OstrivoEcg, PacingRhythmTables) {
    struct Case {
        int k;
        float la, ra, ll, c;
    } cases[] = {{0, -1, -1, 0, 0},    {1, -2, -2, 0, 1},    {5, -1, -3, 0, 1},      {6, 0, 0, 0, 1},
                 {14, -1, -1, 0, 0},   {18, -14, -25, 0, 14}, {19, -25, -40, 0, 26}, {22, 2, 2, 0, -1},
                 {23, 1, 0, 0, 0},     {36, 0, -1, 0, 0},    {46, -6, -10, 0, 5},     {56, 0, -1, 0, 1},
                 {57, 0, 0, 0, 0},     {124, 0, 0, 0, 0},    {125, -1, -1, 0, 0},    {144, -25, -40, 0, 26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        const EcgLeadValues v = EcgLeadOutput::tableSample(c.k);
        EXPECT_EQ(v.la, c.la);
        EXPECT_EQ(v.ra, c.ra);
        EXPECT_EQ(v.ll, c.ll);
        EXPECT_EQ(v.c, c.c);
    }
    // The deepest point of the beat is one sample; the whole beat has the listed samples only.
    int nonZero = 0;
    for (int k = 0; k < 125; ++k) {
        const EcgLeadValues v = EcgLeadOutput::tableSample(k);
        nonZero += (v.la != 0) + (v.ra != 0) + (v.c != 0);
    }
    EXPECT_EQ(nonZero, 6 + 8 + 20 + 6 + 9 + 15 + 6 + 6 + 18);
}

TEST_F(OstrivoLink, PacingCaptureDrivesTheLeadsWithTheSlowRhythm) {
    connectBoth();
    ecg = std::thread([] { OutputECGSignalCommand(1, 1).execute(); });
    // One and a half beats reach the data-acquisition process, lead by lead in order.
    ASSERT_TRUE(da->waitFor([&] { return da->receivedNamed("ECG_C").size() >= 190; }, 20000));
    OutputECGSignalCommand(0).execute();
    ecg.join();
    std::vector<float> ra;
    for (const auto& p : da->receivedNamed("ECG_RA")) ra.push_back(p.packet.number());
    ASSERT_GE(ra.size(), 190u);
    for (size_t k = 0; k < 190; ++k) EXPECT_EQ(ra[k], EcgLeadOutput::tableSample(static_cast<int>(k)).ra) << k;
    for (const auto& p : da->receivedNamed("ECG_LL")) EXPECT_EQ(p.packet.number(), 0.0f);
}
