// Ostrivo's real windows, driven as an operator would (offscreen platform unless QT_QPA_PLATFORM
// names another): the simulator found, connected, a defibrillation calibration with three shocks
// from the DAVOZ host stand-in, the table uploaded through `tst` to the fake telnet server, then a
// pacing calibration of five pace pulses.
#include "CalibrationMessage.h"
#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "LinkTestSupport.h"
#include "OstrivoDialogs.h"
#include "QtDialogs.h"
#include "WindowTestSupport.h"
#include "../../datacrossbar/MulticastProbe.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

namespace ui = com_kelmo::calibration::ui;
namespace dialogs = com_kelmo::defib::dialogs;
using com_kelmo::defib::SimulatorLink;
using davozhost::EventArgument;
using windowtest::application;
using windowtest::artefact;
using windowtest::click;
using windowtest::control;
using windowtest::typeInto;

namespace {

bool hasLabel(QDialog& window, const QString& text) {
    for (QLabel* l : window.findChildren<QLabel*>()) {
        if (l->text() == text && l->isVisible()) return true;
    }
    return false;
}

// Copies the pairs under the tables' mutex, so the caller gets a snapshot that later shocks or a
// reset cannot change. The key is the setting the operator typed and the value is the measured
// one: a shock of 1400 entered as 70 gives {70, 1400}.
std::vector<std::pair<float, float>> capturedPairs() {
    SimulatorLink& link = SimulatorLink::getInstance();
    std::lock_guard<std::mutex> hold(link.tablesMutex());
    std::vector<std::pair<float, float>> out;
    for (const auto& p : link.tables().capturedPairs) out.emplace_back(p.getKey(), p.getValue());
    return out;
}

// Reports whether the picture was written. The callers record a name on success and an empty
// string on failure, so the final comparison of shots finds a failed save as well as a wrong order
// of dialogs.
bool saveShot(QDialog& window, const std::string& name) {
    return window.grab().save(QString::fromStdString(artefact(name)));
}

}  // namespace

TEST(OstrivoWindows, DefibrillationAndPacingCalibrationAgainstTheStandIn) {
    const uint16_t group = freeUdpPortForLink();
    if (!multicastOnLoopbackWorks(0xE0070707u, group)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    }
    application();
    ScopedCalibrationDir dir;
    ::setenv("PELLAMAR_TST_PATH", TST_PATH, 1);
    FakeTelnetServer telnet;
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);

    davozhost::HostOptions options = loopbackSimulator();
    options.group = "224.7.7.7";
    options.announcePort = group;
    options.announceIntervalMs = 200;
    options.description = "Simulator A";
    davozhost::DavozHost simulator(options);
    ASSERT_TRUE(simulator.start());
    davozhost::HostProcess* da = simulator.process("DA_PROCESS");
    davozhost::HostProcess* defib = simulator.process("DEFIB");
    ASSERT_NE(da, nullptr);
    ASSERT_NE(defib, nullptr);
    defib->setFloat("DEFIB_DIG", 0.0f);
    defib->setText("DEFIB_TABLE", "0");

    SimulatorLink& link = SimulatorLink::getInstance();
    // The link is one instance for the whole process, so state from an earlier test would show up
    // here. It is reset before use and again at the end.
    link.resetForTest();
    link.getDiscovery().setGroup("224.7.7.7", group);
    link.getDiscovery().setInterface("127.0.0.1");
    link.getDiscovery().setWindowMs(1500);

    struct Shown {
        std::string text, title;
    };
    std::vector<Shown> messages;
    // The sink writes into this function's locals, so the previous sink has to be back in place
    // before they go out of scope.
    auto oldSink = com_kelmo::calibration::setMessageSink(
        [&](const std::string& text, const std::string& title, com_kelmo::calibration::MessageIcon) {
            messages.push_back({text, title});
        });

    dialogs::Services services = dialogs::linkServices();
    ui::QtDialogHost host;
    dialogs::MainPresenter mainDialog(services, [&](ui::DialogView& parent, const std::string&, const std::string&) {
        dialogs::RunOptionDialog(host, services, parent, 5);
    });

    const auto shock = [&](float digital) {
        defib->sendEvent(com_kelmo::defib::kCaptureEventId, {EventArgument::text("DEFIB_DIG"), EventArgument::number(digital)},
                         true);
    };
    const auto pace = [&](float digital) {
        defib->sendEvent(com_kelmo::defib::kCaptureEventId, {EventArgument::text("PACE_DIG"), EventArgument::number(digital)},
                         true);
    };

    // A setting has to be queued before the event that opens its value entry. The entry handler
    // takes the front one and fails on an empty queue.
    std::deque<int> settings;  // what the operator types into the next value entries
    std::vector<std::string> entryCaptions, entryProposals, resultTexts;
    int entries = 0, defibRuns = 0, pacingRuns = 0;
    bool mainShown = false, calibrated = false;
    std::vector<std::string> shots;
    std::string waitingAfterNoData, waitingAfterShock;
    std::vector<std::pair<float, float>> pairsBeforeReset, pairsAfterReset;
    bool defibCheckedAfterReset = false, pacingCheckedAfterDefib = false, ecgReached = false;

    // One handler serves the modal dialogs and tells them apart by a control they contain. Calls
    // nest: a click that opens another dialog runs the handler again before it returns, so the
    // click on "Calibrate" spans capture, value entry, question and result. A failed ASSERT leaves
    // just the current call, which is why progress is kept in the outer variables and checked
    // after the loop.
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        if (control<QTreeWidget>(view, ui::kSimulatorListId) != nullptr) {  // the main dialog
            mainShown = true;
            EXPECT_EQ(window.windowTitle(), "Defibrillator and Pacing Calibration Tool");
            auto* list = control<QTreeWidget>(view, ui::kSimulatorListId);
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->isEnabled(); }, 20000));
            int row = -1;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                if (list->topLevelItem(i)->text(0) == "Simulator A") row = i;
            }
            ASSERT_GE(row, 0);
            list->setCurrentItem(list->topLevelItem(row));
            click(view, ui::kConnectId);
            // calibrated is set while the option dialog's handler is still running. Waiting for
            // the main window to be visible as well keeps the close from coming too early.
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrated && window.isVisible(); }, 180000));
            window.close();
            return;
        }
        if (control<QRadioButton>(view, dialogs::kDefibRadio) != nullptr) {  // 141
            EXPECT_TRUE(control<QRadioButton>(view, dialogs::kDefibRadio)->isChecked());
            auto* calibrate = control<QPushButton>(view, dialogs::kCalibrate);
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrate->isEnabled(); }, 20000));
            shots.push_back(saveShot(window, "Ostrivo-option-dialog.png") ? "option" : "");
            click(view, dialogs::kCalibrate);  // first run: ended with "Reset"
            // The click returns after the whole run, so the pairs can be read without a wait. They
            // are taken here because the second run fills them again.
            pairsAfterReset = capturedPairs();
            defibCheckedAfterReset = control<QRadioButton>(view, dialogs::kDefibRadio)->isChecked();
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrate->isEnabled(); }, 20000));
            click(view, dialogs::kCalibrate);  // second run: three shocks, "Update", "Continue"
            // The test does not click the pacing button. After "Continue" the dialog must have
            // moved the selection itself, or the third click would calibrate defibrillation again.
            pacingCheckedAfterDefib = control<QRadioButton>(view, dialogs::kPacingRadio)->isChecked();
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrate->isEnabled(); }, 20000));
            click(view, dialogs::kCalibrate);  // pacing: five pulses, "Update", "Disconnect"
            calibrated = true;
            return;
        }
        if (control<QProgressBar>(view, dialogs::kDefibProgress) != nullptr) {  // 135
            auto* waiting = control<QLabel>(view, dialogs::kDefibWaiting);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return waiting->isVisible() && waiting->text() == "Waiting for the first defibrillation event"; }, 10000));
            // The first run tries the exits without a table. "Done" with no pairs gives the one
            // message expected at the end and leaves the dialog waiting; "Reset" after one
            // captured pair ends the run and drops the pair.
            if (defibRuns++ == 0) {
                click(view, dialogs::kDefibDone);  // nothing captured yet
                waitingAfterNoData = waiting->text().toStdString();
                settings.push_back(70);
                shock(1400.0f);
                // The count alone is not enough, because it rises before the entry's OK click. The
                // visible waiting label shows that the capture dialog has taken over again.
                ASSERT_TRUE(QTest::qWaitFor([&] { return entries == 1 && waiting->isVisible(); }, 10000));
                pairsBeforeReset = capturedPairs();
                click(view, dialogs::kDefibReset);
                return;
            }
            // The noise reaches the mannequin's leads while the dialog waits.
            const size_t ecgBefore = da->receivedNamed("ECG_C").size();
            ecgReached = QTest::qWaitFor([&] { return da->receivedNamed("ECG_C").size() >= ecgBefore + 20; }, 10000);
            auto* progress = control<QProgressBar>(view, dialogs::kDefibProgress);
            EXPECT_TRUE(QTest::qWaitFor([&] { return progress->value() >= 3; }, 10000));
            shots.push_back(saveShot(window, "Ostrivo-defib-capture.png") ? "defib" : "");
            const float digital[] = {1000.0f, 2000.0f, 3000.0f};
            for (int i = 0; i < 3; ++i) {
                settings.push_back(50 * (i + 1));
                const int before = entries;
                shock(digital[i]);
                ASSERT_TRUE(QTest::qWaitFor([&] { return entries == before + 1 && waiting->isVisible(); }, 10000));
            }
            waitingAfterShock = waiting->text().toStdString();
            click(view, dialogs::kDefibDone);
            return;
        }
        if (control<QPushButton>(view, dialogs::kPacingStart) != nullptr) {  // 137
            ++pacingRuns;
            click(view, dialogs::kPacingStart);
            // Pulses sent before the capture is armed might not be counted, and the 5/5 below
            // would then not be reached.
            ASSERT_TRUE(QTest::qWaitFor([&] { return link.getPaceCaptureArmed(); }, 10000));
            for (float v : {1000.0f, 1001.0f, 1002.0f, 1003.0f, 1004.0f}) pace(v);
            auto* waiting = control<QLabel>(view, dialogs::kPacingWaiting);
            ASSERT_TRUE(QTest::qWaitFor([&] { return waiting->text() == "Waiting for pace event (5/5)"; }, 10000));
            EXPECT_EQ(control<QProgressBar>(view, dialogs::kPacingProgress)->value(), 5);
            EXPECT_TRUE(control<QLabel>(view, dialogs::kEcgLabel)->isVisible());
            shots.push_back(saveShot(window, "Ostrivo-pacing-capture.png") ? "pacing" : "");
            // Queued before the sixth pulse, because that pulse opens the value entry. Its own
            // value of 1 stays out of the average: with it, the table below would not hold 501.
            settings.push_back(25);
            const int before = entries;
            pace(1.0f);  // the next pulse delivers the average
            ASSERT_TRUE(QTest::qWaitFor([&] { return entries == before + 1; }, 10000));
            EXPECT_TRUE(control<QPushButton>(view, dialogs::kPacingStart)->isVisible());
            click(view, dialogs::kPacingDone);
            return;
        }
        if (control<QLineEdit>(view, dialogs::kSettingEdit) != nullptr) {  // 136
            entryCaptions.push_back(window.windowTitle().toStdString());
            entryProposals.push_back(control<QLineEdit>(view, dialogs::kSettingEdit)->text().toStdString());
            EXPECT_FALSE(settings.empty());
            // Taking the front of an empty deque is undefined behaviour, and an entry left open
            // would block its modal loop, so the dialog is rejected once the failure is recorded.
            if (settings.empty()) {
                window.reject();
                return;
            }
            typeInto(view, dialogs::kSettingEdit, QString::number(settings.front()));
            settings.pop_front();
            ++entries;
            click(view, ui::kIdOk);
            return;
        }
        if (control<QPushButton>(view, dialogs::kViewData) != nullptr) {  // 138
            if (pacingRuns == 0) shots.push_back(saveShot(window, "Ostrivo-update-question.png") ? "question" : "");
            click(view, ui::kIdOk);  // "Update"
            return;
        }
        if (control<QPushButton>(view, dialogs::kSaveDisconnect) != nullptr) {  // 139
            // The size after this push is the number of uploads so far, so the wait below asks for
            // one telnet session the first time and two the second.
            resultTexts.push_back(hasLabel(window, "Update complete!") ? "Update complete!" : "");
            // The operator reads the result while tst delivers the table.
            EXPECT_TRUE(telnet.waitForSessions(static_cast<int>(resultTexts.size()), 30000));
            if (pacingRuns == 0) {
                shots.push_back(saveShot(window, "Ostrivo-update-complete.png") ? "result" : "");
                click(view, dialogs::kSaveContinue);
            } else {
                click(view, dialogs::kSaveDisconnect);
            }
            return;
        }
        ADD_FAILURE() << "unexpected dialog " << window.windowTitle().toStdString();
        // Without the reject, an unexpected dialog would keep its modal loop running and the test
        // would hang instead of failing.
        window.reject();
    };
    host.runModal(dialogs::mainDialogLayout(), mainDialog, nullptr);

    ::unsetenv("PELLAMAR_TELNET_PORT");
    ::unsetenv("PELLAMAR_TST_PATH");
    com_kelmo::calibration::setMessageSink(oldSink);
    // The discovery belongs to the link and outlives this test, so the test's port, loopback
    // interface and short window are replaced for tests that follow in the same process.
    link.getDiscovery().setGroup("224.7.7.7", 28995);
    link.getDiscovery().setInterface("");
    link.getDiscovery().setWindowMs(2500);

    EXPECT_TRUE(mainShown);
    ASSERT_TRUE(calibrated);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "No data to save");
    EXPECT_EQ(messages[0].title, "Defibrillator Calibration");
    EXPECT_EQ(waitingAfterNoData, "Waiting for the first defibrillation event");
    EXPECT_EQ(pairsBeforeReset, (std::vector<std::pair<float, float>>{{70.0f, 1400.0f}}));
    EXPECT_TRUE(pairsAfterReset.empty());  // "Reset" cleared the pairs
    EXPECT_TRUE(defibCheckedAfterReset);
    EXPECT_TRUE(pacingCheckedAfterDefib);
    EXPECT_TRUE(ecgReached);
    EXPECT_EQ(waitingAfterShock, "Waiting for a new defibrillation event");
    EXPECT_EQ(entryCaptions, (std::vector<std::string>{"Captured defibrillator event", "Captured defibrillator event",
                                                       "Captured defibrillator event", "Captured defibrillator event",
                                                       "Captured pace event"}));
    EXPECT_EQ(entryProposals, (std::vector<std::string>{"0", "0", "0", "0", "20"}));
    EXPECT_EQ(resultTexts, (std::vector<std::string>{"Update complete!", "Update complete!"}));
    EXPECT_EQ(shots, (std::vector<std::string>{"option", "defib", "question", "result", "pacing"}));
    EXPECT_GT(std::filesystem::file_size(artefact("Ostrivo-defib-capture.png")), 1000u);
    EXPECT_EQ(defib->receivedNamed("DEFIB_CONFIG").size(), 1u);

    ASSERT_TRUE(telnet.waitForSessions(2, 30000));
    const auto lines = telnet.lines();
    // Each of the two sessions leaves four lines, so index 1 is the table command of the first
    // upload and index 5, which is 4 + 1, that of the second.
    ASSERT_EQ(lines.size(), 8u);
    // Each threshold lies halfway between a measured value and the one before it, starting from 0:
    // (0 + 1000) / 2 = 500, (1000 + 2000) / 2 = 1500 and (2000 + 3000) / 2 = 2500. The closing
    // entry at 30000 repeats the last setting.
    EXPECT_EQ(lines[1], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf DEFIB_TABLE "
                        "\\'{0,0}{500,50}{1500,100}{2500,150}{30000,150}\\'");
    // The pulses average (1000 + 1001 + 1002 + 1003 + 1004) / 5 = 1002, and halfway from 0 to that
    // is the threshold 501.
    EXPECT_EQ(lines[5], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf PACE_TABLE "
                        "\\'{0,0}{501,25}{30000,25}\\'");
    EXPECT_EQ(link.getCalibrationType(), 1);
    EXPECT_FALSE(link.isRunning());
    link.resetForTest();
}
