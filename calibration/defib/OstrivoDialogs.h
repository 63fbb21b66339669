// Ostrivo's dialogs: the main dialog (102, shared with Vantrel), the calibration option dialog
// (141), the two capture dialogs (135 defibrillation, 137 pacing), the value entry (136), the
// end-of-calibration question (138), the upload result (139) and the warning about calibration
// points that lie too close together (142). Each is a presenter over the abstract view. The
// captured pairs, the lookup table and the capture flags live in the process-wide link and are
// changed through Ostrivo's commands; what needs the network (discovery, connection, the two
// processes, the upload) goes through injectable services.
#pragma once

#include "DialogView.h"
#include "MainDialog.h"
#include "SimulatorLink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace com_kelmo::defib::dialogs {

namespace ui = com_kelmo::calibration::ui;

// Dialog and control ids, end codes, timer.
enum : int {
    kAboutDialog = 100, kMainDialog = 102, kDefibDialog = 135, kEventValueDialog = 136, kPacingDialog = 137,
    kDoneDialog = 138, kSaveDataDialog = 139, kOptionDialog = 141, kErrorDialog = 142,
    // 141
    kDefibRadio = 1004, kPacingRadio = 1005, kChooseOption = 1006, kCalibrate = 1011,
    // 135
    kDefibDone = 1013, kDefibReset = 1012, kDefibInstruction = 1023, kDefibWaiting = 1015, kDefibProgress = 1017,
    kSimulateShock = 1033, kEcgLabel = 1037,
    // 137
    kPacingDone = 1024, kPacingReset = 1025, kPacingInstruction = 1026, kPacingWaiting = 1027,
    kPacingProgress = 1028, kPacingStart = 1021,
    // 136
    kSettingEdit = 1020, kUnitText = 1029, kMeasuredText = 1030,
    // 138
    kViewData = 1022, kUpdateQuestion = 1031,
    // 139
    kSaveDisconnect = 1010, kSaveContinue = 1011,
    // 142
    kShowErrors = 1035, kErrorTitle = 1036,
    // end codes
    kResetResult = 8, kViewDataResult = 4, kContinueResult = 11,
    kCaptureTimer = 1, kCaptureTimerMs = 250,
};

constexpr const char* kCaption = "Defibrillator and Pacing Calibration Tool";

ui::DialogLayout mainDialogLayout();
ui::DialogLayout optionDialogLayout();
ui::DialogLayout defibCaptureLayout();
ui::DialogLayout pacingCaptureLayout();
ui::DialogLayout eventValueLayout();
ui::DialogLayout doneCalibrationLayout();
ui::DialogLayout saveDataLayout();
ui::DialogLayout calibrationErrorLayout();
ui::DialogLayout aboutDialogLayout();

// What the dialogs ask of the simulator; the defaults execute Ostrivo's commands on the link.
struct Services : ui::LinkServices {
    std::function<void(const std::string& process)> subscribeProcess;
    std::function<bool()> processesReady;  // DEFIB and DA_PROCESS have both reported ready
    // Uploads the link's lookup table to `host`; false with `error` when it could not be started.
    std::function<bool(const std::string& host, std::string* error)> saveResults;
};
Services linkServices();

// A manual-reset event: set, reset, wait with a time-out.
class StopEvent {
public:
    void set();
    void reset();
    bool isSet();
    // True as soon as the event is set, false after `ms` without.
    bool waitFor(int ms);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// The value entry (136): the setting dialled on the device, 0 to 9999.
class EventValuePresenter : public ui::DialogPresenter {
public:
    bool defibMode = true;
    int32_t setting = 0;
    float measured = 0.0f;  // the digital value captured, shown above the entry
    void onInit(ui::DialogView& view) override;
    void onCommand(int id) override;

private:
    void showSetting();
};

// The end-of-calibration question (138): "Update" 1, "Cancel" 2, "View Data" 4.
class DoneCalibrationPresenter : public ui::DialogPresenter {
public:
    explicit DoneCalibrationPresenter(ui::DialogView* parent) : parent_(parent) {}
    void onShowWindow(bool shown) override;
    void onCommand(int id) override;

private:
    ui::DialogView* parent_;
};

// The upload result (139): "Disconnect" 1010, "Continue" 11, the close box 2.
class SaveDataPresenter : public ui::DialogPresenter {
public:
    explicit SaveDataPresenter(ui::DialogView* parent) : parent_(parent) {}
    void onShowWindow(bool shown) override;
    void onCommand(int id) override;

private:
    ui::DialogView* parent_;
};

// The warning (142): "Redo calibration" 1, "Ignore" 2; "Show Errors" shows the report.
class CalibrationErrorPresenter : public ui::DialogPresenter {
public:
    explicit CalibrationErrorPresenter(std::string errorText) : errorText_(std::move(errorText)) {}
    void onCommand(int id) override;

private:
    std::string errorText_;
};

// What the capture dialogs share: the value handed over from the link thread under a lock and
// taken up by a 250 ms timer on the UI thread, the stop event, the ECG worker.
class CapturePresenter : public ui::DialogPresenter, public interfaces::ISimulatorObserverView {
public:
    explicit CapturePresenter(ui::DialogHost& host) : host_(host) {}
    ~CapturePresenter() override;
    void onTimer(int timerId) override;
    void onViewGone() override;
    bool capturing() const { return capturing_; }

protected:
    // The message the timer posts once a value was captured.
    virtual void onCapturedMessage() = 0;
    virtual void stopWorkers() = 0;
    void startEcg(int32_t type);
    void stopEcg();
    float takenValue();
    // The pairs: add one, and "Done"'s table with its check. False from buildTable when there
    // was nothing captured.
    // A capture for a setting already captured replaces that pair; the operator is told so
    // (message box titled `title`).
    void addPair(int32_t setting, float digitalValue, const std::string& unit, const std::string& title);
    // The table is built from a copy: the captured pairs stay until the operator chooses
    // "Update" (consumeCapturedPairs) or "Reset"/"Redo calibration". A table that does not ascend
    // takes out the pairs that keep it from ascending and says which in `errorText`.
    bool buildTable(const std::string& unit, bool* passed, std::string* errorText, std::string* tableText);
    static void consumeCapturedPairs();
    bool descending_ = false;  // the last table built was refused as not ascending
    void ignoreLinkValues();

    ui::DialogHost& host_;
    std::mutex mutex_;  // guards captured_, timerArmed_, value_
    bool captured_ = false;
    bool timerArmed_ = true;
    float value_ = 0.0f;
    StopEvent stop_;
    bool capturing_ = false;  // UI thread only

private:
    std::thread ecg_;
    std::shared_ptr<std::atomic<bool>> ecgDone_;
};

// The defibrillation capture (135).
class DefibCapturePresenter : public CapturePresenter {
public:
    explicit DefibCapturePresenter(ui::DialogHost& host) : CapturePresenter(host) {}
    ~DefibCapturePresenter() override;
    bool onValueCaptured(float value) override;
    void onInit(ui::DialogView& view) override;
    void onShowWindow(bool shown) override;
    void onCommand(int id) override;
    void onClose() override;

private:
    void startCapture(bool next);
    void stopCapture();
    void done();
    void onCapturedMessage() override;
    void stopWorkers() override;
    std::thread progress_;
    bool started_ = false;
};

// The pacing capture (137). `progressTop` is the upper end of the progress bar (the setting
// TOTAL_PACE_EVENTS, its low 16 bits).
class PacingCapturePresenter : public CapturePresenter {
public:
    PacingCapturePresenter(ui::DialogHost& host, int32_t progressTop) : CapturePresenter(host), progressTop_(progressTop) {}
    ~PacingCapturePresenter() override;
    int32_t suggestedSetting = 20;
    bool onValueCaptured(float value) override;
    void onInit(ui::DialogView& view) override;
    void onShowWindow(bool shown) override;
    void onCommand(int id) override;
    void onClose() override;

private:
    void start();
    void stopCapture();
    void done();
    void waitTick();
    void onCapturedMessage() override;
    void stopWorkers() override;
    int32_t progressTop_;
    std::thread wait_;
};

// The calibration option dialog (141).
class OptionPresenter : public ui::DialogPresenter {
public:
    OptionPresenter(ui::DialogHost& host, Services& services, int32_t totalPaceEvents)
        : host_(host), services_(services), totalPaceEvents_(totalPaceEvents) {}
    ~OptionPresenter() override;
    void onShowWindow(bool shown) override;
    void onCommand(int id) override;
    void onClose() override;
    void onViewGone() override { stopWorker(); }

private:
    void calibrate();
    void disconnect();
    void stopWorker();
    ui::DialogHost& host_;
    Services& services_;
    int32_t totalPaceEvents_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
};

// The main dialog (102).
class MainPresenter : public ui::MainDialogPresenter {
public:
    // `showAbout` runs the about box from the window menu ("&About Ostrivo...").
    MainPresenter(Services& services, RunCalibration runCalibration,
                  std::function<void(ui::DialogView& parent)> showAbout = {});
};

// The calibration dialog that the main dialog runs once connected.
void RunOptionDialog(ui::DialogHost& host, Services& services, ui::DialogView& parent, int32_t totalPaceEvents);

}  // namespace com_kelmo::defib::dialogs
