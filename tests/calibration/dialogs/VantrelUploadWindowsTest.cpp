// Vantrel's real windows (offscreen platform) over a link connected to the DAVOZ host stand-in on
// 127.0.0.1: the upload of a fitted curve to a telnet peer that never lets the session end runs
// behind the progress window, ends as a failure within its deadline with the cause shown and the
// curve kept for "Retry", and a retry can be cancelled.
#include "CProperties.h"
#include "CalibrationMessage.h"
#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "LinkTestSupport.h"
#include "QtDialogs.h"
#include "SimulatorLink.h"
#include "UploadProgress.h"
#include "VantrelDialogs.h"
#include "WindowTestSupport.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace vantrel_upload_windows_test {

namespace ui = com_kelmo::calibration::ui;
namespace cal = com_kelmo::calibration;
namespace dialogs = com_kelmo::monitor::calibration::dialogs;
namespace command = com_kelmo::monitor::calibration::command;
using com_kelmo::monitor::calibration::SimulatorLink;
using windowtest::application;
using windowtest::click;
using windowtest::control;
using windowtest::typeInto;

namespace {

TEST(VantrelUploadWindows, AChattyTelnetPeerEndsTheUploadAsAFailureWithinTheDeadlineAndTheCurveIsKept) {
    application();
    ScopedCalibrationDir dir;
    SimulatorLink& link = SimulatorLink::getInstance();
    link.resetForTest();
    ::setenv("PELLAMAR_TST_PATH", TST_PATH, 1);
    FakeTelnetServer telnet;
    telnet.setChatty(true);  // goes on printing after "exit" and after the half-close
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);
    cal::setUploadDeadlineSeconds(3);
    std::vector<std::string> messages;
    auto oldSink = cal::setMessageSink(
        [&](const std::string& text, const std::string&, cal::MessageIcon) { messages.push_back(text); });

    davozhost::DavozHost simulator(loopbackSimulator());
    ASSERT_TRUE(simulator.start());
    davozhost::HostProcess* da = simulator.process("DA_PROCESS");
    ASSERT_NE(da, nullptr);
    const uint16_t port = simulator.registrar().port();
    std::thread worker([port] { command::InitializeConnectionToSimulatorCommand("Stand-in", "127.0.0.1", port).execute(); });
    ASSERT_TRUE(waitUntil([&] { return link.isRegistrarReady(); }, 20000));

    ui::QtDialogHost host;
    ui::installUploadProgressWindow(host);
    CProperties properties(dir.file("Vantrel.ini"));
    std::array<CDefaults, 6> settings;
    for (int n = 0; n < 6; ++n) settings[n] = makeDefaults(properties, n);
    dialogs::Services services = dialogs::linkServices();
    dialogs::SignalPresenter signalDialog(host, services, settings, properties.NUM_MONITORS);

    const int typed[] = {29, 57, 86, 114, 143, 171};
    int general = 0, progressWindows = 0;
    std::vector<std::string> causes, progressTexts;
    std::chrono::steady_clock::duration timedOutAfter{};
    bool calibrated = false, cancelSeen = false;
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        if (control<QRadioButton>(view, 1040) != nullptr) {  // the signal selection
            ASSERT_TRUE(QTest::qWaitFor([&] { return control<QPushButton>(view, dialogs::kCalibrate)->isEnabled(); }, 20000));
            click(view, dialogs::kCalibrate);  // returns once the run has ended
            calibrated = true;
            click(view, ui::kIdCancel);  // "Disconnect"
            return;
        }
        if (control<QSlider>(view, 1064) != nullptr) {  // zero step
            click(view, 1023);
            return;
        }
        if (control<QSlider>(view, 1070) != nullptr) {  // maximum step
            click(view, 1024);
            return;
        }
        if (control<QLineEdit>(view, 1075) != nullptr) {  // general steps
            typeInto(view, 1075, QString::number(typed[general++ % 6]));
            click(view, 1025);
            return;
        }
        if (control<QProgressBar>(view, ui::kUploadProgressBar) != nullptr) {  // the upload's window
            auto* text = control<QLabel>(view, ui::kUploadProgressText);
            ASSERT_NE(text, nullptr);
            if (progressWindows++ == 0) {
                // Left alone: it lives while tst runs and closes by itself at the deadline.
                const auto started = std::chrono::steady_clock::now();
                progressTexts.push_back(text->text().toStdString());
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return text->text().toStdString() != progressTexts.front() || !window.isVisible(); }, 20000));
                progressTexts.push_back(text->text().toStdString());
                EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 25000));
                timedOutAfter = std::chrono::steady_clock::now() - started;
                return;
            }
            click(view, ui::kIdCancel);  // the retry is cancelled by the operator
            cancelSeen = !control<QPushButton>(view, ui::kIdCancel)->isEnabled();
            return;
        }
        if (auto* cause = control<QLabel>(view, dialogs::kUploadCause)) {  // the failed upload: Retry or Cancel
            causes.push_back(cause->text().toStdString());
            click(view, causes.size() == 1 ? ui::kIdOk : ui::kIdCancel);
            return;
        }
        ADD_FAILURE() << "unexpected dialog " << window.windowTitle().toStdString();
        window.reject();
    };
    host.runModal(dialogs::signalDialogLayout(), signalDialog, nullptr);

    command::DisconnectSimulatorCommand().execute();
    worker.join();
    cal::setUploadWaiter({});
    cal::setMessageSink(oldSink);
    cal::setUploadDeadlineSeconds(60);
    ::unsetenv("PELLAMAR_TELNET_PORT");
    ::unsetenv("PELLAMAR_TST_PATH");
    link.resetForTest();

    ASSERT_TRUE(calibrated);
    EXPECT_EQ(progressWindows, 2);
    EXPECT_LT(timedOutAfter, std::chrono::seconds(20));  // the deadline is 3 s
    ASSERT_EQ(progressTexts.size(), 2u);
    EXPECT_NE(progressTexts[0], progressTexts[1]);  // redrawn while tst ran
    EXPECT_TRUE(cancelSeen);
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_NE(causes[0].find("tst: the upload did not end within its deadline of 3 s"), std::string::npos) << causes[0];
    EXPECT_NE(causes[0].find("the calibration data is kept"), std::string::npos) << causes[0];
    EXPECT_NE(causes[1].find("cancelled by the operator"), std::string::npos) << causes[1];
    ASSERT_EQ(messages.size(), 1u);  // the fit's residuals
    EXPECT_GE(telnet.chatterLines(), 10);
    // The first try delivered the line before the peer kept the session from ending.
    int updates = 0;
    for (const std::string& line : telnet.lines()) updates += line.find("config_update") != std::string::npos ? 1 : 0;
    EXPECT_GE(updates, 1);
}

}  // namespace

}  // namespace vantrel_upload_windows_test
