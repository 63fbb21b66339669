// The window an upload runs behind: what is being done, the seconds it has taken against its
// deadline, and "Cancel". The upload (`tst`) runs as its own process; the window polls it on its
// timer, so the program's windows stay alive however long the simulator takes.
#pragma once

#include "CalibrationFiles.h"
#include "DialogView.h"

#include <string>

namespace com_kelmo::calibration::ui {

enum : int {
    kUploadProgressDialog = 190,
    kUploadProgressText = 1901,
    kUploadProgressBar = 1902,
};

DialogLayout uploadProgressLayout();

// Ends the dialog with kIdOk once the upload has ended (done, failed, timed out or cancelled);
// "Cancel" and the close box stop `tst` and wait for it to be gone.
class UploadProgressPresenter : public DialogPresenter {
public:
    static constexpr int kPollTimer = 1;
    static constexpr int kPollMs = 100;

    explicit UploadProgressPresenter(UploadProcess& upload) : upload_(upload) {}
    void onInit(DialogView& view) override;
    void onTimer(int timerId) override;
    void onCommand(int id) override;
    void onClose() override { onCommand(kIdCancel); }

private:
    void show();
    UploadProcess& upload_;
};

// Runs the progress window modally over `parent` (may be null) until the upload has ended.
void runUploadProgress(DialogHost& host, UploadProcess& upload, DialogView* parent);

}  // namespace com_kelmo::calibration::ui
