// Vantrel's real windows, driven as an operator would under the offscreen platform.
#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "LinkTestSupport.h"
#include "QtDialogs.h"
#include "CProperties.h"
#include "SimulatorLink.h"
#include "VantrelDialogs.h"
#include "WindowTestSupport.h"
#include "CalibrationMessage.h"
#include "../../datacrossbar/MulticastProbe.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// The font library keeps caches for the life of the process; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libdbus\n"; }

namespace ui = com_kelmo::calibration::ui;
namespace dialogs = com_kelmo::monitor::calibration::dialogs;
using com_kelmo::monitor::calibration::SimulatorLink;

namespace {

// One application object for the whole program, ended after the last test.
class QtEnvironment : public ::testing::Environment {
public:
    // The platform has to be chosen before the QApplication is built, because Qt reads the
    // variable while constructing it. A value already in the environment wins, so the same tests
    // can be run on a visible display.
    void SetUp() override {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    // The application is destroyed here, while the environment object still exists, and not during
    // static destruction.
    void TearDown() override { app_.reset(); }

private:
    // QApplication takes argc by reference and keeps using argv, so both are members that outlive
    // app_; app_ stands last and is therefore destroyed first.
    int argc_ = 1;
    char name_[32] = "calibration_dialogs_tests";
    // One argument plus the closing null pointer, in step with argc_ = 1.
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Registered during static initialisation, before the tests are run. Googletest takes ownership of
// the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using windowtest::application;
using windowtest::artefact;
using windowtest::click;
using windowtest::control;
using windowtest::typeInto;

}  // namespace

// Slider and edit mirror each other: the edit shows 1850 + 4095 - slider, that is 5945 - slider.
// Slider 1850 stands for 4095, and a typed 2000 puts the slider at 3945. The test goes through
// drag, key, page step and typing, then counts what reached updateSignal for each value.
TEST(VantrelWindows, SliderAndEditOfAStepDialogInARealWindow) {
    application();
    std::vector<double> sent;
    std::mutex mutex;
    dialogs::Services services;
    // The lock lets updateSignal be called from a thread other than the one running the window.
    services.updateSignal = [&](double v) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(v);
    };
    // Pauses requested through the services take no time in the test.
    services.sleep = [](int) {};
    ui::QtDialogHost host;
    dialogs::SliderStepPresenter zero(host, services, false);
    zero.digitalValue = 3700;
    zero.title = "Arterial Blood Pressure";
    zero.stepText = "Step 1 of 8";
    int code = 0;
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowTitle(), "Monitor Calibration");
        auto* slider = control<QSlider>(view, 1064);
        ASSERT_NE(slider, nullptr);
        EXPECT_EQ(slider->minimum(), 1850);
        EXPECT_EQ(slider->maximum(), 4095);
        // A drag to the top end sends once, when released.
        slider->setSliderDown(true);
        // Three moves with the handle held down, two of them to 1850. If moves were sent while
        // dragging, 4095 would be counted more often than the exact two expected at the end.
        slider->setValue(1850);
        slider->setValue(1900);
        slider->setValue(1850);
        slider->setSliderDown(false);
        EXPECT_EQ(control<QLineEdit>(view, 1066)->text(), "4095");
        // Keyboard and page moves send at once.
        slider->setFocus();
        // The slider stands at its minimum, so a step up is certain to have room; the digital
        // value then falls below 4095.
        QTest::keyClick(slider, Qt::Key_Up);
        EXPECT_EQ(control<QLineEdit>(view, 1066)->text().toStdString(), std::to_string(1850 + 4095 - slider->value()));
        const int afterKey = 1850 + 4095 - slider->value();
        slider->triggerAction(QAbstractSlider::SliderPageStepAdd);
        const int afterPage = 1850 + 4095 - slider->value();
        EXPECT_NE(afterKey, 4095);
        EXPECT_NE(afterPage, afterKey);
        {
            // The lock lives in its own block because the typing below can call updateSignal,
            // which takes the same non-recursive mutex; holding it that long could deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            // Sent as a released drag is: the slider's value and its edit's echo.
            const auto dragSends = std::count(sent.begin(), sent.end(), 4095.0);
            // At least one send is required first, otherwise the two equalities below would also
            // hold with zero sends everywhere.
            EXPECT_GE(dragSends, 1);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), static_cast<double>(afterKey)), dragSends) << afterKey;
            EXPECT_EQ(std::count(sent.begin(), sent.end(), static_cast<double>(afterPage)), dragSends) << afterPage;
        }
        // 5000 lies above the top of 4095, so the step cannot be accepted. The entry 2000 is back
        // in range and enables the button again.
        typeInto(view, 1066, "5000");
        EXPECT_FALSE(control<QPushButton>(view, 1023)->isEnabled());
        typeInto(view, 1066, "2000");
        EXPECT_TRUE(control<QPushButton>(view, 1023)->isEnabled());
        EXPECT_EQ(slider->value(), 1850 + 4095 - 2000);
        click(view, 1023);
    };
    // runModal blocks until the dialog ends; the lambda above runs inside it, and its click on
    // 1023 makes it return 1.
    code = host.runModal(zero.layout(), zero, nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(zero.digitalValue, 2000);
    std::lock_guard<std::mutex> lock(mutex);
    // A slider move counts twice, a typed value once, and the refused 5000 not at all. Exact
    // comparison of doubles is fine here because these whole numbers are represented exactly.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 4095.0), 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 5000.0), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 2000.0), 1);
}

TEST(VantrelWindows, AHelpWindowOpensJustBelowItsStepDialog) {
    application();
    dialogs::Services services;
    services.updateSignal = [](double) {};
    services.sleep = [](int) {};
    ui::QtDialogHost host;
    dialogs::SliderStepPresenter zero(host, services, false);
    zero.digitalValue = 3700;
    zero.title = "Arterial Blood Pressure";
    zero.stepText = "Step 1 of 8";
    zero.helpFlag = true;  // help was open at the previous step: it opens with this one
    bool checked = false;
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        QWidget* help = nullptr;
        // The help window may appear only after events have been handled, so the search is
        // repeated for up to 20 rounds instead of looking once.
        for (int i = 0; i < 20 && help == nullptr; ++i) {
            QCoreApplication::processEvents();
            for (QWidget* w : QApplication::topLevelWidgets()) {
                // Qt::Tool is made of several bits, some shared with ordinary windows and dialogs,
                // so the whole mask is compared; a non-zero test would match those too.
                if (w != &window && w->isVisible() && (w->windowFlags() & Qt::Tool) == Qt::Tool) help = w;
            }
        }
        ASSERT_NE(help, nullptr);
        // Moves still queued are handled before the two positions are read.
        QCoreApplication::processEvents();
        // Placed from the dialog's final place, not from where it was before it was shown.
        const QRect dialog = window.frameGeometry();
        EXPECT_EQ(help->frameGeometry().left(), dialog.left());
        // QRect::bottom() is the last row inside the frame, so the next free row is one further: a
        // frame with top 100 and height 50 has bottom 149, and help starts at 150.
        EXPECT_EQ(help->frameGeometry().top(), dialog.bottom() + 1);
        // A failed ASSERT in the lambda leaves just the lambda, so this flag proves to the outer
        // test that the position checks were reached.
        checked = true;
        click(view, 1023);
    };
    host.runModal(zero.layout(), zero, nullptr);
    EXPECT_TRUE(checked);
}

// The whole operator's path in one run: discovery of two simulators, connection to one, the eight
// calibration steps, the fitted line sent to the process, and the upload over telnet. Nested
// dialogs are all served by one onModalShown handler.
TEST(VantrelWindows, ScriptedCalibrationOfArterialPressureAgainstTheStandIn) {
    const uint16_t group = freeUdpPortForLink();
    // Discovery depends on multicast over loopback; where that is unavailable the test is skipped
    // before anything has been started or changed.
    if (!multicastOnLoopbackWorks(0xE0070707u, group)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    }
    application();
    ScopedCalibrationDir dir;
    ::setenv("PELLAMAR_TST_PATH", TST_PATH, 1);
    FakeTelnetServer telnet;
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);

    davozhost::HostOptions first = loopbackSimulator();
    first.group = "224.7.7.7";
    first.announcePort = group;
    first.announceIntervalMs = 200;
    first.description = "Simulator A";
    // The second host copies the first, group and port included, so the description is what tells
    // the two apart in the list.
    davozhost::HostOptions second = first;
    second.description = "Simulator B";
    davozhost::DavozHost hostA(first), hostB(second);
    ASSERT_TRUE(hostA.start());
    ASSERT_TRUE(hostB.start());
    davozhost::HostProcess* da = hostA.process("DA_PROCESS");
    ASSERT_NE(da, nullptr);

    SimulatorLink& link = SimulatorLink::getInstance();
    // The link is a singleton shared with the other tests of the process, so leftovers are cleared
    // before discovery is pointed at this test's group.
    link.resetForTest();
    link.getDiscovery().setGroup("224.7.7.7", group);
    link.getDiscovery().setInterface("127.0.0.1");
    // With an announcement every 200 ms, a window of 1500 ms leaves room for about seven from each
    // host, so a single lost one does not matter.
    link.getDiscovery().setWindowMs(1500);

    // The sink below holds a reference to this vector, so the old sink must be put back before the
    // test returns.
    std::vector<std::string> messages;
    auto oldSink = com_kelmo::calibration::setMessageSink(
        [&](const std::string& text, const std::string&, com_kelmo::calibration::MessageIcon) { messages.push_back(text); });

    CProperties properties;
    std::array<CDefaults, 6> settings;
    for (int n = 0; n < 6; ++n) settings[n] = makeDefaults(properties, n);
    dialogs::Services services = dialogs::linkServices();
    ui::QtDialogHost host;
    // The callback runs the signal dialog as a nested modal on top of the main one. The presenter
    // lives on the callback's stack, which is enough because runModal returns only after that
    // dialog has ended.
    dialogs::MainPresenter mainDialog(services, [&](ui::DialogView& parent, const std::string& h, const std::string& p) {
        dialogs::SignalPresenter signalDialog(host, services, settings, properties.NUM_MONITORS);
        signalDialog.hostText = h;
        signalDialog.portText = p;
        host.runModal(dialogs::signalDialogLayout(), signalDialog, &parent);
    });

    std::vector<std::string> rows, simulatorsInLink, steps;
    bool calibrated = false, mainScreenshot = false, stepScreenshot = false;
    const int typed[] = {29, 57, 86, 114, 143, 171};
    int general = 0;
    // Called for each modal dialog, which is recognised by a control it contains: control() gives
    // null when the id is absent or belongs to another widget class. The main dialog's branch is
    // still waiting while later dialogs pass through here.
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        if (control<QTreeWidget>(view, dialogs::kSimulatorList) != nullptr) {  // the main dialog
            auto* list = control<QTreeWidget>(view, dialogs::kSimulatorList);
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->isEnabled(); }, 20000));
            for (int i = 0; i < list->topLevelItemCount(); ++i) rows.push_back(list->topLevelItem(i)->text(0).toStdString());
            for (const auto& s : link.getSimulators()) simulatorsInLink.push_back(s->getName());
            mainScreenshot = window.grab().save(QString::fromStdString(artefact("Vantrel-main-dialog.png")));
            // The row is looked up by name, since either host may be discovered first.
            int row = -1;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                if (list->topLevelItem(i)->text(0) == "Simulator A") row = i;
            }
            ASSERT_GE(row, 0);
            list->setCurrentItem(list->topLevelItem(row));
            EXPECT_EQ(control<QLineEdit>(view, dialogs::kIpAddress)->text(), "127.0.0.1");
            EXPECT_EQ(control<QLineEdit>(view, dialogs::kPort)->text().toStdString(), std::to_string(hostA.registrar().port()));
            EXPECT_TRUE(control<QLineEdit>(view, dialogs::kPort)->isReadOnly());
            click(view, dialogs::kConnect);
            // The wait keeps the event loop running, so the signal dialog and the steps can
            // proceed inside it. Its limit has to cover the complete calibration, hence two
            // minutes.
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrated && window.isVisible(); }, 120000));
            QTest::qWait(100);
            window.close();
            return;
        }
        if (control<QRadioButton>(view, 1040) != nullptr) {  // the signal selection
            EXPECT_TRUE(control<QRadioButton>(view, 1040)->isChecked());
            ASSERT_TRUE(QTest::qWaitFor([&] { return control<QPushButton>(view, dialogs::kCalibrate)->isEnabled(); }, 20000));
            click(view, dialogs::kCalibrate);  // returns once the run has ended
            calibrated = true;
            // The operator reads the result before disconnecting: the fitted line reaches the process.
            EXPECT_TRUE(QTest::qWaitFor([&] { return da->receivedNamed("DA_CONFIG0").size() >= 2; }, 10000));
            // The first signal was selected before the run; afterwards the selection has moved on
            // to the next one.
            EXPECT_TRUE(control<QRadioButton>(view, 1041)->isChecked());
            click(view, 2);  // "Disconnect"
            return;
        }
        if (control<QSlider>(view, 1064) != nullptr) {  // zero step
            steps.push_back(control<QLabel>(view, 1007)->text().toStdString());
            // The step is held open until its value has arrived at the process, which shows that
            // the signal is driven while the operator is still looking at it.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !da->receivedNamed("BP_AB").empty(); }, 10000));
            stepScreenshot = window.grab().save(QString::fromStdString(artefact("Vantrel-zero-step.png")));
            click(view, 1023);
            return;
        }
        if (control<QSlider>(view, 1070) != nullptr) {  // maximum step
            steps.push_back(control<QLabel>(view, 1062)->text().toStdString());
            click(view, 1024);
            return;
        }
        if (control<QLineEdit>(view, 1075) != nullptr) {  // general steps: the operator types the monitor's value
            steps.push_back(control<QLabel>(view, 1014)->text().toStdString());
            // The six readings are used in order, 29 first and 171 last. The modulo keeps a
            // surplus step inside the array, and the comparison of the step texts then reports it.
            typeInto(view, 1075, QString::number(typed[general++ % 6]));
            click(view, 1025);
            return;
        }
        // An unknown dialog is rejected as well as reported, because leaving it open would block
        // its runModal.
        ADD_FAILURE() << "unexpected dialog " << window.windowTitle().toStdString();
        window.reject();
    };
    host.runModal(dialogs::mainDialogLayout(), mainDialog, nullptr);

    // The upload is awaited before the environment variables are removed. The result is only
    // stored here and asserted after the clean-up, since a fatal assertion would return with the
    // shared settings still changed.
    const bool uploaded = telnet.waitForSessions(1, 30000);
    ::unsetenv("PELLAMAR_TELNET_PORT");
    ::unsetenv("PELLAMAR_TST_PATH");
    com_kelmo::calibration::setMessageSink(oldSink);
    // The discovery object outlives this test, so it must not keep the temporary port, the
    // loopback interface or the short window.
    link.getDiscovery().setGroup("224.7.7.7", 28995);
    link.getDiscovery().setInterface("");
    link.getDiscovery().setWindowMs(2500);

    // The one message is the accepted fit's residuals, shown before the curve was written.
    ASSERT_EQ(messages.size(), 1u) << (messages.empty() ? std::string() : messages.back());
    EXPECT_NE(messages[0].find("The fitted curve meets every point"), std::string::npos) << messages[0];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows, simulatorsInLink);  // in the order discovery found them
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Simulator B"), rows.end());
    EXPECT_TRUE(mainScreenshot);
    EXPECT_TRUE(stepScreenshot);
    EXPECT_GT(std::filesystem::file_size(artefact("Vantrel-main-dialog.png")), 1000u);
    // One zero step, one maximum step and six general steps, in that order, without a gap or a
    // repeat.
    EXPECT_EQ(steps, (std::vector<std::string>{"Step 1 of 8", "Step 2 of 8", "Step 3 of 8", "Step 4 of 8", "Step 5 of 8",
                                               "Step 6 of 8", "Step 7 of 8", "Step 8 of 8"}));
    ASSERT_TRUE(calibrated);
    // On failure the counts of both hosts are printed, which shows whether the lines went to the
    // wrong simulator.
    ASSERT_TRUE(da->waitFor([&] { return da->receivedNamed("DA_CONFIG0").size() >= 2; }, 10000))
        << da->receivedNamed("DA_CONFIG0").size() << " " << da->receivedNamed("RESET").size() << " " << hostB.process("DA_PROCESS")->receivedNamed("DA_CONFIG0").size() << " " << hostB.process("DA_PROCESS")->receivedNamed("RESET").size();
    const auto configs = da->receivedNamed("DA_CONFIG0");
    // The first configuration is the one sent before the fit, the last one the fitted curve. rfind
    // with position 0 tests for a prefix.
    const std::string identity = configs[0].packet.text();
    const std::string fitted = configs.back().packet.text();
    EXPECT_EQ(identity.rfind("BP_AB, ", 0), 0u) << identity;
    EXPECT_EQ(fitted.rfind("BP_AB,", 0), 0u) << fitted;
    // Five commas separate six fields, the signal's name being the first.
    EXPECT_EQ(std::count(fitted.begin(), fitted.end(), ','), 5) << fitted;
    EXPECT_GE(da->receivedNamed("BP_AB").size(), 2u);
    ASSERT_TRUE(uploaded);
    const auto lines = telnet.lines();
    ASSERT_GE(lines.size(), 2u);
    // The uploaded text must equal the fitted line received by the process, so the stored curve
    // and the one in use cannot differ.
    EXPECT_EQ(lines[1], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/da_channels.conf DA_CONFIG0 kkkkk" +
                            fitted + "kkkkk");
}
