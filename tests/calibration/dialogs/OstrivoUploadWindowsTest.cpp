// Ostrivo's real windows (offscreen platform) over a link connected to the DAVOZ host stand-in on
// 127.0.0.1: a table refused for falling settings keeps its good pairs, and an upload to a telnet
// peer that never lets the session end runs behind the progress window, ends as a failure within
// its deadline, keeps the table and can be cancelled.
#include "CalibrationMessage.h"
#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"
#include "LinkTestSupport.h"
#include "OstrivoDialogs.h"
#include "QtDialogs.h"
#include "UploadProgress.h"
#include "WindowTestSupport.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

namespace ui = com_kelmo::calibration::ui;
namespace cal = com_kelmo::calibration;
namespace dialogs = com_kelmo::defib::dialogs;
using com_kelmo::defib::SimulatorLink;
using davozhost::EventArgument;
using windowtest::application;
using windowtest::click;
using windowtest::control;
using windowtest::typeInto;

namespace {

struct Shown {
    std::string text, title;
};

class OstrivoUploadWindows : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        link().resetForTest();
        ::setenv("PELLAMAR_TST_PATH", TST_PATH, 1);
        ASSERT_TRUE(simulator.start());
        defib = simulator.process("DEFIB");
        ASSERT_NE(defib, nullptr);
        defib->setFloat("DEFIB_DIG", 0.0f);
        defib->setText("DEFIB_TABLE", "0");
        oldSink = cal::setMessageSink([this](const std::string& text, const std::string& title, cal::MessageIcon) {
            messages.push_back({text, title});
        });
        ui::installUploadProgressWindow(host);
        const uint16_t port = simulator.registrar().port();
        worker = std::thread([port] {
            com_kelmo::defib::command::InitializeConnectionToSimulatorCommand("Stand-in", "127.0.0.1", port).execute();
        });
        ASSERT_TRUE(waitUntil([&] { return link().isRegistrarReady(); }, 20000));
    }
    void TearDown() override {
        com_kelmo::defib::command::DisconnectSimulatorCommand().execute();
        if (worker.joinable()) worker.join();
        cal::setUploadWaiter({});
        cal::setMessageSink(oldSink);
        cal::setUploadDeadlineSeconds(60);
        ::unsetenv("PELLAMAR_TELNET_PORT");
        ::unsetenv("PELLAMAR_TST_PATH");
        link().resetForTest();
    }
    static SimulatorLink& link() { return SimulatorLink::getInstance(); }
    void shock(float digital) {
        defib->sendEvent(com_kelmo::defib::kCaptureEventId,
                         {EventArgument::text("DEFIB_DIG"), EventArgument::number(digital)}, true);
    }
    // Handles the value entry (136): types the next setting and sets it. False for other dialogs.
    bool enterSetting(ui::DialogView& view, QDialog& window) {
        if (control<QLineEdit>(view, dialogs::kSettingEdit) == nullptr) return false;
        EXPECT_FALSE(settings.empty());
        if (settings.empty()) {
            window.reject();
            return true;
        }
        typeInto(view, dialogs::kSettingEdit, QString::number(settings.front()));
        settings.pop_front();
        ++entries;
        click(view, ui::kIdOk);
        return true;
    }
    // Shocks with `digital` and waits until its setting was entered and the dialog waits again.
    void shockAndEnter(ui::DialogView& capture, float digital, int setting) {
        settings.push_back(setting);
        const int before = entries;
        shock(digital);
        auto* waiting = control<QLabel>(capture, dialogs::kDefibWaiting);
        ASSERT_TRUE(QTest::qWaitFor([&] { return entries == before + 1 && waiting->isVisible(); }, 20000));
    }

    davozhost::DavozHost simulator{loopbackSimulator()};
    davozhost::HostProcess* defib = nullptr;
    std::thread worker;
    ScopedCalibrationDir dir;
    ui::QtDialogHost host;
    dialogs::Services services = dialogs::linkServices();
    cal::MessageSink oldSink;
    std::vector<Shown> messages;
    std::deque<int> settings;
    int entries = 0;
};

TEST_F(OstrivoUploadWindows, ARefusedTableKeepsItsGoodPairsForTheTableThatIsUploaded) {
    FakeTelnetServer telnet;
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);
    int captureRuns = 0, questions = 0, progressWindows = 0;
    size_t messagesAtRefusal = 0;
    bool finished = false;

    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        if (control<QRadioButton>(view, dialogs::kDefibRadio) != nullptr) {  // the option dialog
            auto* calibrate = control<QPushButton>(view, dialogs::kCalibrate);
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrate->isEnabled(); }, 20000));
            click(view, dialogs::kCalibrate);  // runs the whole calibration, upload included
            finished = true;
            if (window.isVisible()) window.close();  // "Disconnect" unless the result dialog did
            return;
        }
        if (control<QProgressBar>(view, dialogs::kDefibProgress) != nullptr) {  // the capture dialog
            ASSERT_EQ(captureRuns++, 0);
            auto* waiting = control<QLabel>(view, dialogs::kDefibWaiting);
            ASSERT_TRUE(QTest::qWaitFor([&] { return waiting->isVisible(); }, 20000));
            // Three shocks whose settings fall at the last one: "Done" refuses the table.
            shockAndEnter(view, 1000.0f, 50);
            shockAndEnter(view, 2000.0f, 150);
            shockAndEnter(view, 3000.0f, 100);
            click(view, dialogs::kDefibDone);
            messagesAtRefusal = messages.size();
            ASSERT_TRUE(QTest::qWaitFor([&] { return waiting->isVisible(); }, 20000));
            // The operator shocks 3000 again, now at 150 J, and is done.
            shockAndEnter(view, 3000.0f, 150);
            click(view, dialogs::kDefibDone);
            return;
        }
        if (enterSetting(view, window)) return;
        if (control<QPushButton>(view, dialogs::kViewData) != nullptr) {  // "Update the simulator?"
            click(view, questions++ == 0 ? dialogs::kViewData : ui::kIdOk);
            return;
        }
        if (control<QProgressBar>(view, ui::kUploadProgressBar) != nullptr) {  // the upload's window
            ++progressWindows;
            return;  // it closes by itself once tst has ended
        }
        if (control<QPushButton>(view, dialogs::kSaveDisconnect) != nullptr) {  // "Update complete!"
            click(view, dialogs::kSaveDisconnect);
            return;
        }
        ADD_FAILURE() << "unexpected dialog " << window.windowTitle().toStdString();
        window.reject();
    };
    dialogs::OptionPresenter option(host, services, 5);
    host.runModal(dialogs::optionDialogLayout(), option, nullptr);

    ASSERT_TRUE(finished);
    ASSERT_EQ(messagesAtRefusal, 1u);
    ASSERT_GE(messages.size(), 3u);
    // The refusal names the pair it took out and keeps the other two.
    EXPECT_NE(messages[0].text.find("not in ascending order"), std::string::npos) << messages[0].text;
    EXPECT_NE(messages[0].text.find("100 J (measured 3000)\nThe other 2 pairs are kept"), std::string::npos)
        << messages[0].text;
    // The second shock at 150 J replaces the first one at that setting, and the operator is told.
    EXPECT_EQ(messages[1].text, "The earlier capture for 150 J (measured 2000) is replaced by this one (measured 3000).");
    // "View Data" shows the table offered: the kept pair at 50 J and the new one at 150 J.
    EXPECT_EQ(messages[2].title, "Calibration Information");
    EXPECT_NE(messages[2].text.find("{    500.00 -      50.00}\n{   2000.00 -     150.00}\n{  30000.00 -     150.00}"),
              std::string::npos)
        << messages[2].text;
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(progressWindows, 1);
    ASSERT_TRUE(telnet.waitForSessions(1, 30000));
    const auto lines = telnet.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf DEFIB_TABLE "
                        "\\'{0,0}{500,50}{2000,150}{30000,150}\\'");
}

TEST_F(OstrivoUploadWindows, AChattyTelnetPeerEndsTheUploadAsAFailureWithinTheDeadlineAndTheWindowLives) {
    FakeTelnetServer telnet;
    telnet.setChatty(true);  // goes on printing after "exit" and after the half-close
    ASSERT_TRUE(telnet.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(telnet.port()).c_str(), 1);
    cal::setUploadDeadlineSeconds(3);
    int questions = 0, progressWindows = 0;
    std::vector<std::string> progressTexts;
    std::chrono::steady_clock::duration timedOutAfter{};
    bool finished = false, cancelSeen = false;

    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        if (control<QRadioButton>(view, dialogs::kDefibRadio) != nullptr) {
            auto* calibrate = control<QPushButton>(view, dialogs::kCalibrate);
            ASSERT_TRUE(QTest::qWaitFor([&] { return calibrate->isEnabled(); }, 20000));
            click(view, dialogs::kCalibrate);  // runs the whole calibration, upload included
            finished = true;
            if (window.isVisible()) window.close();  // "Disconnect" unless the result dialog did
            return;
        }
        if (control<QProgressBar>(view, dialogs::kDefibProgress) != nullptr) {
            auto* waiting = control<QLabel>(view, dialogs::kDefibWaiting);
            ASSERT_TRUE(QTest::qWaitFor([&] { return waiting->isVisible(); }, 20000));
            shockAndEnter(view, 1000.0f, 50);
            shockAndEnter(view, 2000.0f, 100);
            click(view, dialogs::kDefibDone);
            return;
        }
        if (enterSetting(view, window)) return;
        if (control<QPushButton>(view, dialogs::kViewData) != nullptr) {
            // 1: "Update"; 2 (after the time-out): "View Data", then "Update" again; 4 (after the
            // cancel): "Cancel".
            const int answer[] = {ui::kIdOk, dialogs::kViewData, ui::kIdOk, ui::kIdCancel};
            ASSERT_LT(questions, 4);
            click(view, answer[questions++]);
            return;
        }
        if (control<QProgressBar>(view, ui::kUploadProgressBar) != nullptr) {
            auto* text = control<QLabel>(view, ui::kUploadProgressText);
            ASSERT_NE(text, nullptr);
            if (progressWindows++ == 0) {
                // Left alone: the window lives (its text counts the seconds) and closes by itself
                // when tst has given up at its deadline.
                const auto started = std::chrono::steady_clock::now();
                progressTexts.push_back(text->text().toStdString());
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return text->text().toStdString() != progressTexts.front() || !window.isVisible(); }, 20000));
                progressTexts.push_back(text->text().toStdString());
                EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 25000));
                timedOutAfter = std::chrono::steady_clock::now() - started;
                return;
            }
            // The second try: the operator cancels it.
            click(view, ui::kIdCancel);
            cancelSeen = !control<QPushButton>(view, ui::kIdCancel)->isEnabled();
            return;
        }
        ADD_FAILURE() << "unexpected dialog " << window.windowTitle().toStdString();
        window.reject();
    };
    dialogs::OptionPresenter option(host, services, 5);
    const auto started = std::chrono::steady_clock::now();
    host.runModal(dialogs::optionDialogLayout(), option, nullptr);
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(finished);
    EXPECT_EQ(progressWindows, 2);
    EXPECT_EQ(questions, 4);
    // The deadline is 3 s (a time-out and a cancel): far from "never", with room for a slow machine.
    EXPECT_LT(timedOutAfter, std::chrono::seconds(20));
    EXPECT_LT(took, std::chrono::seconds(120));
    ASSERT_EQ(progressTexts.size(), 2u);
    EXPECT_NE(progressTexts[0], progressTexts[1]);  // the window was redrawn while tst ran
    EXPECT_NE(progressTexts[1].find("at most 3 s"), std::string::npos) << progressTexts[1];
    EXPECT_TRUE(cancelSeen);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].text.find("tst: the upload did not end within its deadline of 3 s"), std::string::npos)
        << messages[0].text;
    EXPECT_NE(messages[0].text.find("the calibration data is kept"), std::string::npos) << messages[0].text;
    // "View Data" after the failure shows the table that is waiting for its upload.
    EXPECT_EQ(messages[1].title, "Calibration Information");
    EXPECT_NE(messages[1].text.find("{    500.00 -      50.00}\n{   1500.00 -     100.00}"), std::string::npos)
        << messages[1].text;
    EXPECT_NE(messages[2].text.find("cancelled by the operator"), std::string::npos) << messages[2].text;
    EXPECT_GE(telnet.chatterLines(), 10);  // the peer did keep talking
    EXPECT_FALSE(link().getUpdateRequested());
}

}  // namespace
