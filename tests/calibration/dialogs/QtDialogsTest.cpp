// The window layer itself: a dialog that hides itself keeps its modal loop, the controls of the
// layouts behave as their descriptions say, and both programs' about boxes open from the window
// menu.
#include "OstrivoDialogs.h"
#include "QtDialogs.h"
#include "VantrelDialogs.h"
#include "WindowTestSupport.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>

#include <gtest/gtest.h>

namespace ui = com_kelmo::calibration::ui;
using windowtest::application;
using windowtest::click;
using windowtest::control;

namespace {

// Hides its dialog while "something else" runs, as a calibration dialog does during a run.
class HidingPresenter : public ui::DialogPresenter {
public:
    int runs = 0;
    // Id 10 is handled here and does not end the dialog. Other ids go to the base class, which
    // closes the dialog on OK with that id as the result.
    void onCommand(int id) override {
        if (id != 10) {
            DialogPresenter::onCommand(id);
            return;
        }
        // Hiding a QDialog normally ends its exec() loop, so the host has to keep the loop alive
        // across this hide and show.
        view_->showWindow(false);
        ++runs;
        view_->showWindow(true);
    }
};

}  // namespace

TEST(DialogWindows, ADialogThatHidesItselfKeepsItsModalLoop) {
    application();
    ui::QtDialogHost host;
    HidingPresenter presenter;
    const ui::DialogLayout layout{
        900, "Hiding", {{10, ui::ControlKind::Button, "Run", 0}, {ui::kIdOk, ui::ControlKind::DefaultButton, "OK", 0}}};
    bool stillOpen = false;
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        click(view, 10);
        click(view, 10);
        // Back in the dialog's own loop first: a loop ended by the hide would return before this.
        QTimer::singleShot(100, &window, [&, v = &view] {
            // Had the loop ended with a hide, stillOpen would stay false. The window is the
            // timer's context object, so the callback is dropped if the window is destroyed first.
            stillOpen = window.isVisible();
            click(*v, ui::kIdOk);
        });
    };
    EXPECT_EQ(host.runModal(layout, presenter, nullptr), ui::kIdOk);
    EXPECT_EQ(presenter.runs, 2);
    EXPECT_TRUE(stillOpen);
}

TEST(DialogWindows, EditLimitProgressBarAndHiddenControls) {
    application();
    ui::QtDialogHost host;
    ui::DialogPresenter presenter;
    ui::ControlLayout edit{20, ui::ControlKind::Edit, "", 0};
    // The limit applies to typed characters: the fifth key of "12345" is dropped and the text
    // stays "1234".
    edit.maxLength = 4;
    edit.rightAligned = true;
    const ui::DialogLayout layout{901, "Controls", {edit, {21, ui::ControlKind::Progress, "", 1},
                                                   {22, ui::ControlKind::Heading, "Big", 2}}, 200};
    host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
        auto* e = control<QLineEdit>(view, 20);
        ASSERT_NE(e, nullptr);
        e->setFocus();
        QTest::keyClicks(e, "12345");
        EXPECT_EQ(view.text(20), "1234");
        EXPECT_TRUE(e->alignment() & Qt::AlignRight);
        view.setRange(21, 1, 15);
        view.setPosition(21, 7);
        EXPECT_EQ(control<QProgressBar>(view, 21)->maximum(), 15);
        EXPECT_EQ(view.position(21), 7);
        const int height = window.height();
        view.showControl(21, false);
        EXPECT_FALSE(view.isControlShown(21));
        // Qt applies layout changes through posted events, so the event loop must run before the
        // height is compared. Without the wait, a window that shrinks could go unnoticed.
        QTest::qWait(20);
        EXPECT_EQ(window.height(), height);  // a hidden control keeps its place
        // A horizontal dialog unit is a quarter of the font's average character width, so the
        // layout's 200 units make 50 characters, or 400 pixels at an average width of 8.
        EXPECT_GE(window.minimumWidth(), 200 * QFontMetrics(window.font()).averageCharWidth() / 4);
        view.setCaption("Renamed");
        EXPECT_EQ(window.windowTitle(), "Renamed");
        view.endDialog(ui::kIdCancel);
    };
    EXPECT_EQ(host.runModal(layout, presenter, nullptr), ui::kIdCancel);
}

namespace {

// Holds what differs between the two programs, so one test body can run both. make receives the
// about callback, because the presenter reacts to the menu command while the test opens the box.
struct AboutCase {
    const char* program;
    std::function<std::unique_ptr<ui::DialogPresenter>(ui::LinkServices&, std::function<void(ui::DialogView&)>)> make;
    ui::DialogLayout mainLayout, aboutLayout;
    const char* menuText;
    const char* caption;
    const char* line;
};

}  // namespace

TEST(DialogWindows, AboutBoxFromTheWindowMenuOfEitherProgram) {
    application();
    namespace vantrel = com_kelmo::monitor::calibration::dialogs;
    namespace ostrivo = com_kelmo::defib::dialogs;
    vantrel::Services vantrelServices;
    ostrivo::Services ostrivoServices;
    const AboutCase cases[] = {
        {"Vantrel",
         [&](ui::LinkServices&, std::function<void(ui::DialogView&)> about) {
             return std::make_unique<vantrel::MainPresenter>(vantrelServices, [](ui::DialogView&, const std::string&, const std::string&) {}, about);
         },
         vantrel::mainDialogLayout(), vantrel::aboutDialogLayout(), "&About Vantrel...", "About Monitor Calibration Utility",
         "Monitor Calibration Utility, Version 1.0"},
        {"Ostrivo",
         [&](ui::LinkServices&, std::function<void(ui::DialogView&)> about) {
             return std::make_unique<ostrivo::MainPresenter>(ostrivoServices, [](ui::DialogView&, const std::string&, const std::string&) {}, about);
         },
         ostrivo::mainDialogLayout(), ostrivo::aboutDialogLayout(), "&About Ostrivo...",
         "About Defibrillator Pacing Calibration", "Defibrillator Pacing Calibration, Version 1.0"},
    };
    // Discovery returns an empty list and the sleeps return at once, so the main dialogs run
    // without a network and without delays.
    for (ui::LinkServices* s : {static_cast<ui::LinkServices*>(&vantrelServices), static_cast<ui::LinkServices*>(&ostrivoServices)}) {
        s->discover = [] { return com_kelmo::calibration::SimulatorList{}; };
        s->sleep = [](int) {};
        s->now = [] { return std::chrono::steady_clock::now(); };
    }
    ui::installProgramIcon(ui::ProgramIcon::Defibrillator);
    ASSERT_FALSE(QApplication::windowIcon().availableSizes().isEmpty());
    for (const AboutCase& c : cases) {
        SCOPED_TRACE(c.program);
        ui::QtDialogHost host;
        int abouts = 0;
        std::string aboutCaption;
        bool aboutHasLine = false, aboutHasIcon = false;
        // The about box runs modally inside the main dialog's loop, and the host calls
        // onModalShown again for it. A plain DialogPresenter is enough, since the box just has to
        // close on OK.
        auto presenter = c.make(vantrelServices, [&](ui::DialogView& parent) {
            ++abouts;
            ui::DialogPresenter about;
            host.runModal(c.aboutLayout, about, &parent);
        });
        host.onModalShown = [&](ui::DialogView& view, QDialog& window) {
            // This branch runs nested, while the main dialog's branch below is still inside
            // trigger() or onSystemCommand(). Its OK click lets that call return.
            if (window.windowTitle().startsWith("About")) {
                aboutCaption = window.windowTitle().toStdString();
                for (QLabel* l : window.findChildren<QLabel*>()) {
                    if (l->text() == c.line) aboutHasLine = true;
                    if (!l->pixmap().isNull()) aboutHasIcon = true;
                }
                click(view, ui::kIdOk);
                return;
            }
            // The entry is found by object name, which leaves its text to be compared for each
            // program. If there is none, the pointer stays null and the ASSERT stops before it is
            // used.
            QAction* entry = nullptr;
            for (QAction* a : window.actions()) {
                if (a->objectName() == "system-command-16") entry = a;
            }
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->text().toStdString(), c.menuText);
            EXPECT_EQ(window.contextMenuPolicy(), Qt::ActionsContextMenu);
            entry->trigger();
            // Windows keeps the low four bits of a system command for its own use, so the
            // presenter must ignore them when it compares the id.
            presenter->onSystemCommand(ui::kAboutCommand | 2);  // flags in the low bits
            presenter->onSystemCommand(0xF060);                  // another window command
            view.endDialog(ui::kIdCancel);
        };
        host.runModal(c.mainLayout, *presenter, nullptr);
        // One box comes from the menu entry and one from the command with the extra bits. If the
        // third command opened one too, the count would be 3.
        EXPECT_EQ(abouts, 2);
        EXPECT_EQ(aboutCaption, c.caption);
        EXPECT_TRUE(aboutHasLine);
        EXPECT_TRUE(aboutHasIcon);
    }
}
