/*
 * Shows a running upload in a modal dialog and closes it when the upload ends. runUploadProgress
 * stays in runModal while timer ticks reach onTimer, which polls the upload and either redraws the
 * time or ends the dialog. Cancelling does not end the dialog itself; a later tick does, once
 * poll() returns true.
 */
#include "UploadProgress.h"

#include <algorithm>

namespace com_kelmo::calibration::ui {

DialogLayout uploadProgressLayout() {
    return {kUploadProgressDialog, "Updating the simulator",
            {{kUploadProgressText, ControlKind::Static, "Sending the calibration to the simulator...", 0},
             {kUploadProgressBar, ControlKind::Progress, "", 1},
             {kIdCancel, ControlKind::Button, "Cancel", 2}},
            240};
}

void UploadProgressPresenter::onInit(DialogView& view) {
    DialogPresenter::onInit(view);
    // Whole seconds: a deadline of 900 ms divides to 0, and the floor of 1 keeps the range from
    // being empty.
    view.setRange(kUploadProgressBar, 0, std::max(1, upload_.deadlineMs() / 1000));
    show();
    view.startTimer(kPollTimer, kPollMs);
}

void UploadProgressPresenter::show() {
    const int seconds = upload_.elapsedMs() / 1000;
    const int limit = upload_.deadlineMs() / 1000;
    // Holds the bar at the limit should the elapsed time run past it; the text shows the uncapped
    // seconds.
    view_->setPosition(kUploadProgressBar, std::min(seconds, limit));
    view_->setText(kUploadProgressText,
                   upload_.cancelled()
                       ? std::string("Cancelling the upload...")
                       : "Sending the calibration to the simulator... " + std::to_string(seconds) + " s (at most " +
                             std::to_string(limit) + " s)");
}

void UploadProgressPresenter::onTimer(int timerId) {
    if (timerId != kPollTimer) return;
    if (upload_.poll()) {
        view_->stopTimer(kPollTimer);
        view_->endDialog(kIdOk);
        return;
    }
    show();
}

void UploadProgressPresenter::onCommand(int id) {
    if (id != kIdCancel) return;
    // The dialog stays until `tst` is gone, so that no upload goes on behind a closed window.
    upload_.cancel();
    view_->enable(kIdCancel, false);
    show();
}

void runUploadProgress(DialogHost& host, UploadProcess& upload, DialogView* parent) {
    UploadProgressPresenter presenter(upload);
    host.runModal(uploadProgressLayout(), presenter, parent);
}

}  // namespace com_kelmo::calibration::ui
