// The window layer itself: a dialog that hides itself keeps its modal loop, and the controls of
// the layouts behave as their descriptions say.
#include "QtDialogs.h"
#include "WindowTestSupport.h"

#include <QDialog>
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
    void onCommand(int id) override {
        if (id != 10) {
            DialogPresenter::onCommand(id);
            return;
        }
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
        QTest::qWait(20);
        EXPECT_EQ(window.height(), height);  // a hidden control keeps its place
        EXPECT_GE(window.minimumWidth(), 200 * QFontMetrics(window.font()).averageCharWidth() / 4);
        view.setCaption("Renamed");
        EXPECT_EQ(window.windowTitle(), "Renamed");
        view.endDialog(ui::kIdCancel);
    };
    EXPECT_EQ(host.runModal(layout, presenter, nullptr), ui::kIdCancel);
}
