/*
 * Drives the calibration as a chain of modal dialogs. The option dialog subscribes to two
 * simulator processes, opens a defibrillation or pacing capture and uploads the table when the
 * capture asks for it. During a capture onValueCaptured stores a value, the timer notices it and
 * posts onCapturedMessage, and that asks for the setting and adds the pair; Done builds and checks
 * the table. Workers reach the controls through view posts and end through stop flags followed by
 * a join. The pairs, the table and the update request live in the link singleton, with the first
 * two under its tables mutex.
 */
#include "OstrivoDialogs.h"

#include "CalibrationMessage.h"
#include "LookupTable.h"
#include "ResultsUpload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace com_kelmo::defib::dialogs {

using com_kelmo::calibration::MessageIcon;
using com_kelmo::calibration::showMessageBox;
using ui::ControlKind;
using ui::ControlLayout;
using ui::DialogLayout;

namespace {

ControlLayout text(int id, const std::string& t, int row) { return {id, ControlKind::Static, t, row}; }
ControlLayout button(int id, const std::string& t, int row) { return {id, ControlKind::Button, t, row}; }
ControlLayout defaultButton(int id, const std::string& t, int row) { return {id, ControlKind::DefaultButton, t, row}; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

SimulatorLink& link() { return SimulatorLink::getInstance(); }

}  // namespace

// --- layouts ---

DialogLayout mainDialogLayout() { return ui::mainDialogLayout(kCaption); }

// Disconnect carries the cancel id, so OptionPresenter handles both the same way.
DialogLayout optionDialogLayout() {
    return {kOptionDialog, kCaption,
            {text(kChooseOption, "Choose your calibration option", 0),
             {kDefibRadio, ControlKind::Radio, "Defibrillation calibration", 1},
             {kPacingRadio, ControlKind::Radio, "Pacing calibration", 2},
             text(-1,
                  "Choose \"Defibrillation Calibration\" to configure the simulator defib subsystem.\n"
                  "Choose \"Pacing Calibration\" to configure the simulator pacing subsystem",
                  3),
             button(ui::kIdCancel, "Disconnect", 4), defaultButton(kCalibrate, "Calibrate", 4)}, 345};
}

// The instruction and waiting texts are starting values that startCapture() replaces. onInit()
// hides the shock button and the ECG label.
DialogLayout defibCaptureLayout() {
    return {kDefibDialog, "Defibrillator Calibration Tool",
            {text(kDefibInstruction, "Configure the initial defibrillation setting on the medical device, then shock.", 0),
             text(kDefibWaiting, "Waiting for defibrillation event", 1),
             {kDefibProgress, ControlKind::Progress, "", 2},
             text(kEcgLabel, "non-pulsatile ECG rhythm asked", 3),
             text(-1, "Are we finished?", 4),
             button(kSimulateShock, "Simulate defib shock", 4),
             button(kDefibReset, "Reset", 4),
             defaultButton(kDefibDone, "Done", 4)}, 310};
}

// "#/5" is a placeholder: start() blanks the text and waitTick() fills in the live count.
DialogLayout pacingCaptureLayout() {
    return {kPacingDialog, "Pacing Calibration Tool",
            {text(kPacingInstruction, "Configure the initial pace setting on the medical device, then press start.", 0),
             button(kPacingStart, "Start", 1),
             text(kPacingWaiting, "Waiting for pacing event #/5", 1),
             {kPacingProgress, ControlKind::Progress, "", 2},
             text(kEcgLabel, "pacing-required ECG is active", 3),
             text(-1, "Are we finished?", 4),
             button(kPacingReset, "Reset", 4),
             defaultButton(kPacingDone, "Done", 4)}, 310};
}

DialogLayout eventValueLayout() {
    ControlLayout edit{kSettingEdit, ControlKind::Edit, "", 2};
    // Four characters limit the setting to 9999.
    edit.maxLength = 4;
    edit.rightAligned = true;
    return {kEventValueDialog, "Captured XXXX event",
            {text(kMeasuredText, "Measured value:", 0), text(-1, "Enter the corresponding setting", 1), edit,
             text(kUnitText, "Unit", 2), defaultButton(ui::kIdOk, "Set", 3), button(ui::kIdCancel, "Cancel", 3)}, 160};
}

DialogLayout doneCalibrationLayout() {
    return {kDoneDialog, "",
            {{kUpdateQuestion, ControlKind::Heading, "Update the simulator?", 0},
             text(-1,
                  "Selecting Update will save the current calibration data to the simulator. Once the data has been "
                  "written, restart the simulator for any changes to take effect.",
                  1),
             defaultButton(ui::kIdOk, "Update", 2), button(ui::kIdCancel, "Cancel", 2), button(kViewData, "View Data", 2)}, 311};
}

DialogLayout saveDataLayout() {
    return {kSaveDataDialog, "",
            {text(-1, "Update complete!", 0),
             text(-2,
                  "Press \"Disconnect\" and restart the simulator for any changes to take effect, or  \"Continue\" to "
                  "continue calibrating.",
                  1),
             defaultButton(kSaveDisconnect, "Disconnect", 2), button(kSaveContinue, "Continue", 2)}, 296};
}

// The OK id means redo and the cancel id means ignore. Both done() methods decide by these codes
// whether the captured pairs are reset.
DialogLayout calibrationErrorLayout() {
    return {kErrorDialog, "",
            {text(kErrorTitle, "Calibration Points Too Close Together", 0),
             text(-1,
                  "The collected data contains points which are too close together. Redoing the calibration with "
                  "greater space between calibration points is recomended.",
                  1),
             defaultButton(ui::kIdOk, "Redo calibration", 2), button(kShowErrors, "Show Errors", 2),
             button(ui::kIdCancel, "Ignore", 2)}, 311};
}

DialogLayout aboutDialogLayout() {
    return ui::aboutDialogLayout("About Defibrillator Pacing Calibration", "Defibrillator Pacing Calibration, Version 1.0");
}

// Binds the services used by the dialogs to the link singleton and its commands, so the presenters
// that receive them need not call the link for these steps.
Services linkServices() {
    Services s;
    s.discover = [] {
        command::ListSimulatorsCommand().execute();
        return link().getSimulators();
    };
    s.connect = [](const std::string& name, const std::string& host, uint16_t port) {
        command::InitializeConnectionToSimulatorCommand(name, host, port).execute();
    };
    s.registrarReady = [] { return link().isRegistrarReady(); };
    s.disconnect = [] { command::DisconnectSimulatorCommand().execute(); };
    s.sleep = sleepMs;
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.subscribeProcess = [](const std::string& process) { command::SubscribeToProcessVariableCommand(process).execute(); };
    s.processesReady = [] { return link().isDefibReady() && link().isDaReady(); };
    s.saveResults = [](const std::string& host, std::string* error) {
        command::SaveResultsViaTelnetCommand c(host);
        c.execute();
        // The command reports failure through its state. A general sentence stands in when it has
        // no text, so the operator does not get an empty message. `error` must not be null and is
        // left alone on success.
        if (!c.uploaded()) *error = c.error().empty() ? "The results could not be uploaded." : c.error();
        return c.uploaded();
    };
    return s;
}

// --- stop event ---

void StopEvent::set() {
    {
        // Changing the flag under the mutex keeps a waiter from missing it between its test and
        // its sleep.
        std::lock_guard<std::mutex> hold(mutex_);
        set_ = true;
    }
    // Notified after the lock is released, so a woken waiter need not block on it at once.
    cv_.notify_all();
}

// The event stays set until this call, so a capture has to reset it before it starts a worker that
// watches it.
void StopEvent::reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = false;
}

bool StopEvent::isSet() {
    std::lock_guard<std::mutex> hold(mutex_);
    return set_;
}

// Returns true as soon as the event is set, also when that happened before the call, and false
// once the time is up. The predicate absorbs spurious wakeups.
bool StopEvent::waitFor(int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return set_; });
}

// --- value entry (136) ---

void EventValuePresenter::onInit(ui::DialogView& view) {
    DialogPresenter::onInit(view);
    view.setCaption(defibMode ? "Captured defibrillator event" : "Captured pace event");
    view.setText(kUnitText, defibMode ? "Joules" : "mA");
    char measuredText[64];
    // Rounded for display only; the pair is later stored with the full measured value.
    std::snprintf(measuredText, sizeof measuredText, "Measured value: %.0f", static_cast<double>(measured));
    view.setText(kMeasuredText, measuredText);
    showSetting();
}

// Also used after an empty entry, which puts the last accepted or suggested setting back into the
// edit.
void EventValuePresenter::showSetting() {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(setting));
    view_->setText(kSettingEdit, buffer);
    view_->setFocus(kSettingEdit, true);
}

void EventValuePresenter::onCommand(int id) {
    if (id != ui::kIdOk) {
        DialogPresenter::onCommand(id);
        return;
    }
    const std::string entry = view_->text(kSettingEdit);
    if (entry.empty()) {
        showMessageBox("No value informed", "Entering a value", MessageIcon::Warning);
        showSetting();
        return;
    }
    int64_t value = 0;
    for (const char c : entry) {
        // Digits only, so a sign or a decimal point is refused: neither "-5" nor "2.5" passes.
        if (c < '0' || c > '9') {
            showMessageBox("Only a numeric value is allowed", "Entering a value", MessageIcon::Warning);
            view_->setFocus(kSettingEdit, true);
            return;
        }
        // The edit holds at most four digits; a longer text saturates instead of overflowing.
        value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
    }
    // Assigned only once the whole text has passed, so after a cancel the caller must not take
    // `setting` as an entry. Leading zeros do no harm: "0050" gives 50.
    setting = static_cast<int32_t>(value);
    view_->endDialog(ui::kIdOk);
}

// --- 138, 139, 142 ---

void DoneCalibrationPresenter::onShowWindow(bool shown) {
    if (shown && parent_ != nullptr) view_->placeOverTop(*parent_);
}

// View Data closes the dialog with a code of its own. The caller then shows the table and opens a
// new question, so the loop lives there and not here.
void DoneCalibrationPresenter::onCommand(int id) {
    if (id == kViewData) view_->endDialog(kViewDataResult);
    else DialogPresenter::onCommand(id);
}

void SaveDataPresenter::onShowWindow(bool shown) {
    if (shown && parent_ != nullptr) view_->placeOverTop(*parent_);
}

void SaveDataPresenter::onCommand(int id) {
    // Disconnect returns its control id as the result, while Continue has a separate result code;
    // OptionPresenter::calibrate() tests for these two.
    if (id == kSaveDisconnect) view_->endDialog(kSaveDisconnect);
    else if (id == kSaveContinue) view_->endDialog(kContinueResult);
    else DialogPresenter::onCommand(id);
}

void CalibrationErrorPresenter::onCommand(int id) {
    // Leaves the dialog open, so the operator can read the errors and still choose between redo
    // and ignore.
    if (id == kShowErrors) showMessageBox(errorText_, "Error information", MessageIcon::Warning);
    else DialogPresenter::onCommand(id);
}

// --- capture dialogs ---

CapturePresenter::~CapturePresenter() { stopEcg(); }

// Polls for a captured value, so onValueCaptured only has to store it and need not touch the view.
// While captured_ is false the timer simply keeps running.
void CapturePresenter::onTimer(int timerId) {
    if (timerId != kCaptureTimer) return;
    bool deliver = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!captured_) return;
        if (timerArmed_) deliver = true;
        else timerArmed_ = true;  // the capture was stopped
    }
    // Stopped before the post, so one captured value is delivered once. The lock is already
    // released here, since view calls should not run under it.
    view_->stopTimer(kCaptureTimer);
    // A stop can still come between this post and its delivery, which is why onCapturedMessage
    // tests capturing_ first.
    if (deliver) view_->post([this] { onCapturedMessage(); });
}

void CapturePresenter::onViewGone() {
    // The workers post to the view, so they are joined before the rest is taken down.
    stopWorkers();
    // No value may reach this dialog once it has gone.
    link().clearObservers();
}

void CapturePresenter::startEcg(int32_t type) {
    // A running worker must be joined first: assigning to a std::thread that is still joinable
    // ends the program.
    stopEcg();
    // Each worker gets a new flag, owned jointly by the thread and this object. The thread
    // captures the pointer and not `this`.
    ecgDone_ = std::make_shared<std::atomic<bool>>(false);
    auto done = ecgDone_;
    ecg_ = std::thread([type, done] {
        command::OutputECGSignalCommand(1, type).execute();
        *done = true;
    });
}

// The output loop may not have started when the first stop comes (it would then run on), so the
// stop is repeated until the worker has ended.
void CapturePresenter::stopEcg() {
    // Sent even when this object has no worker, so the output is told to stop in any case.
    command::OutputECGSignalCommand(0).execute();
    if (!ecg_.joinable()) return;
    while (!*ecgDone_) {
        command::OutputECGSignalCommand(0).execute();
        sleepMs(2);
    }
    // The flag is already true, so this returns almost at once. It also leaves ecg_ not joinable,
    // which makes a repeated stopEcg() return early.
    ecg_.join();
}

// Copies the value under the mutex that onValueCaptured holds while writing it.
float CapturePresenter::takenValue() {
    std::lock_guard<std::mutex> hold(mutex_);
    return value_;
}

void CapturePresenter::addPair(int32_t setting, float digitalValue, const std::string& unit, const std::string& title) {
    bool replaced = false;
    float earlier = 0.0f;
    {
        // One lock covers the search and the insertion, so the earlier value told to the operator
        // is the one that was replaced.
        std::lock_guard<std::mutex> hold(link().tablesMutex());
        for (const utility::AssociativePair& p : link().tables().capturedPairs) {
            if (p.getKey() == static_cast<float>(setting)) {
                replaced = true;
                earlier = p.getValue();
            }
        }
        command::AddDefibPairCommand(link().tables(), static_cast<float>(setting), digitalValue).execute();
    }
    // Shown after the lock is released, because the message waits for the operator and would
    // otherwise block other users of the tables. A repeat with the same measured value is replaced
    // silently.
    if (replaced && earlier != digitalValue) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "The earlier capture for %d %s (measured %.0f) is replaced by this one (measured %.0f).",
                      static_cast<int>(setting), unit.c_str(), static_cast<double>(earlier),
                      static_cast<double>(digitalValue));
        showMessageBox(text, title, MessageIcon::Information);
    }
}

// Returns false only when there are no pairs. Otherwise the outcome is in *passed and descending_,
// and callers must test descending_ first, since *passed is false in that case too.
bool CapturePresenter::buildTable(const std::string& unit, bool* passed, std::string* errorText, std::string* tableText) {
    std::lock_guard<std::mutex> hold(link().tablesMutex());
    utility::CalibrationTables& tables = link().tables();
    if (tables.capturedPairs.empty()) return false;
    // The command empties the list it sorts, so it gets a copy. The link's pairs stay and later
    // captures can add to them.
    utility::CalibrationTables work;
    work.capturedPairs = tables.capturedPairs;
    command::CalculateLookupTableCommand(work).execute();
    tables.lookupTable = work.lookupTable;
    std::string report;
    *tableText = utility::lookupTableText(tables.lookupTable);
    // A table whose settings fall as the measured value rises is never offered for upload. The
    // pairs that make it fall are taken out, the operator is told which, and the others stay.
    descending_ = !utility::checkAscending(tables.lookupTable, unit, &report);
    if (descending_) {
        *passed = false;
        // Works on the link's own list, so its size afterwards is the number of pairs kept.
        const utility::PairList takenOut = utility::takeOutFallingPairs(tables.capturedPairs);
        *errorText = utility::ascendingErrorText(report) + "\n" +
                     utility::takenOutText(takenOut, tables.capturedPairs.size(), unit);
        // Drops the falling table, so that it cannot be taken for a result before the next Done
        // builds a new one.
        tables.lookupTable.clear();
        return true;
    }
    *passed = utility::checkMinimumGap(tables.lookupTable, unit, &report);
    *errorText = utility::minimumGapErrorText(report);
    return true;
}

// Clears the pairs only; the lookup table has to stay for the upload that calibrate() starts after
// the dialog.
void CapturePresenter::consumeCapturedPairs() {
    std::lock_guard<std::mutex> hold(link().tablesMutex());
    link().tables().capturedPairs.clear();
}

// An unfinished pace average is dropped and the link stops collecting one.
void CapturePresenter::ignoreLinkValues() {
    link().setPaceCaptureArmed(false);
    command::PrepareNextPaceCommand().execute();
}

// Defibrillation (135).

DefibCapturePresenter::~DefibCapturePresenter() { stopWorkers(); }

bool DefibCapturePresenter::onValueCaptured(float value) {
    {
        // Value and flag change under one lock, so a timer tick that sees the flag also finds the
        // matching value.
        std::lock_guard<std::mutex> hold(mutex_);
        value_ = value;
        captured_ = true;
    }
    // Ends the progress worker at once; startCapture() or a stop joins it later.
    stop_.set();
    return false;
}

void DefibCapturePresenter::onInit(ui::DialogView& view) {
    CapturePresenter::onInit(view);
    view.showControl(kSimulateShock, false);
    view.showControl(kEcgLabel, false);
}

void DefibCapturePresenter::onShowWindow(bool shown) {
    // A later show event must not subscribe a second time or begin another capture.
    if (!shown || started_) return;
    started_ = true;
    view_->setRange(kDefibProgress, 1, 15);
    // Subscribed once for the life of the dialog and not per capture. A value that arrives between
    // two captures is dropped when startCapture() clears captured_.
    command::SubscribeAsObserverCommand(this).execute();
    view_->post([this] { startCapture(false); });
}

void DefibCapturePresenter::startCapture(bool next) {
    if (capturing_) return;
    // Left over from the last capture: the progress worker ended on the stop event.
    if (progress_.joinable()) progress_.join();
    // Must follow the join: clearing the event earlier could let the old worker miss it and run
    // on.
    stop_.reset();
    view_->startTimer(kCaptureTimer, kCaptureTimerMs);
    if (next) {
        view_->setText(kDefibWaiting, "Waiting for a new defibrillation event");
        view_->setText(kDefibInstruction, "Configure the next defibrillation setting on the medical device, then shock.");
    } else {
        view_->setText(kDefibWaiting, "Waiting for the first defibrillation event");
        view_->setText(kDefibInstruction, "Configure the initial defibrillation setting on the medical device, then shock.");
    }
    view_->showControl(kDefibWaiting, true);
    view_->beginWaitCursor();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        captured_ = false;
        timerArmed_ = true;
    }
    capturing_ = true;
    // The worker gets plain pointers to the view and the event. Both must outlive it, which the
    // joins in stopWorkers() and stopCapture() ensure.
    ui::DialogView* view = view_;
    StopEvent* stop = &stop_;
    progress_ = std::thread([view, stop] {
        for (int n = 0; !stop->isSet(); ++n) {
            // The position goes round from 0 to 15, one step each 300 ms, so a full turn takes 4.8
            // s. It shows activity and not progress towards an end.
            view->post([view, n] { view->setPosition(kDefibProgress, n % 16); });
            // Waiting on the event instead of sleeping lets a stop end the worker without the rest
            // of the 300 ms.
            if (stop->waitFor(300)) break;
        }
    });
    startEcg(command::kCalibrationDefib);
}

// May run more than once, as the joinable tests make repeats harmless. The destructor needs it
// too, because destroying a joinable thread ends the program.
void DefibCapturePresenter::stopWorkers() {
    stopEcg();
    stop_.set();
    if (progress_.joinable()) progress_.join();
}

void DefibCapturePresenter::stopCapture() {
    stopEcg();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        captured_ = true;
        timerArmed_ = true;
    }
    view_->stopTimer(kCaptureTimer);
    stop_.set();
    if (progress_.joinable()) progress_.join();
    // The worker has been joined, so the event can be cleared for the next capture.
    stop_.reset();
    // The wait cursor was begun by startCapture(), so it is ended only if a capture was in
    // progress; this keeps the calls in pairs.
    if (capturing_) view_->endWaitCursor();
    capturing_ = false;
    view_->showControl(kDefibWaiting, false);
}

void DefibCapturePresenter::onCapturedMessage() {
    if (!capturing_) return;  // stopped after the timer had posted
    // Cleared before the value entry opens and needed by startCapture() at the end, which returns
    // at once while a capture is marked as running.
    capturing_ = false;
    view_->endWaitCursor();
    view_->showControl(kDefibWaiting, false);
    // The ECG output is off while the operator types; startCapture() turns it on again.
    stopEcg();
    const float value = takenValue();
    if (!utility::isUsableDigitalValue(value)) {
        showMessageBox(utility::refusedCaptureText(value), "Defibrillator Calibration", MessageIcon::Warning);
    } else {
        EventValuePresenter entry;
        entry.defibMode = true;
        entry.setting = 0;
        entry.measured = value;
        // Cancel discards this value only. The pairs captured so far stay, and the next capture
        // starts either way.
        if (host_.runModal(eventValueLayout(), entry, view_) == ui::kIdOk) {
            addPair(entry.setting, value, "J", "Defibrillator Calibration");
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        captured_ = false;
    }
    startCapture(true);
}

void DefibCapturePresenter::onCommand(int id) {
    if (id == kDefibReset) {
        stopCapture();
        // This code is not kIdOk, so no update is requested, and calibrate() then runs the reset
        // command.
        view_->endDialog(kResetResult);
    } else if (id == kDefibDone) {
        done();
    }
}

void DefibCapturePresenter::onClose() {
    stopCapture();
    view_->endDialog(ui::kIdCancel);
}

void DefibCapturePresenter::done() {
    // Capturing ends before the table is built, so no new value interrupts the questions below.
    // The paths that keep the dialog open start it again.
    stopCapture();
    bool passed = false;
    std::string errorText, tableText;
    if (!buildTable("J", &passed, &errorText, &tableText)) {
        showMessageBox("No data to save", "Defibrillator Calibration", MessageIcon::Warning);
        startCapture(false);
        return;
    }
    // Tested before `passed`: the falling pairs are already out of the list, and no table is left
    // to offer.
    if (descending_) {
        showMessageBox(errorText, "Defibrillator Calibration", MessageIcon::Warning);
        startCapture(true);  // the pairs that ascend are kept
        return;
    }
    if (passed) {
        // View Data is the one answer that repeats the question; Update leaves the dialog, and any
        // other code goes back to capturing with the pairs kept.
        for (;;) {
            DoneCalibrationPresenter question(view_);
            const int code = host_.runModal(doneCalibrationLayout(), question, view_);
            if (code == ui::kIdOk) {
                consumeCapturedPairs();  // the table holds them now
                // calibrate() reads this request after the dialog has closed; the dialog itself
                // uploads nothing.
                link().setUpdateRequested(true);
                view_->endDialog(ui::kIdOk);
                return;
            }
            if (code != kViewDataResult) break;
            showMessageBox(tableText, "Calibration Information", MessageIcon::Information);
        }
        startCapture(true);
        return;
    }
    int code = 0;
    // Asks again until the code is one of the two answers, since the next step depends on which
    // one it is.
    do {
        CalibrationErrorPresenter warning(errorText);
        code = host_.runModal(calibrationErrorLayout(), warning, view_);
    } while (code != ui::kIdOk && code != ui::kIdCancel);
    if (code == ui::kIdOk) command::ResetPacingDefibCaptureCommand().execute();
    // "Ignore" keeps the pairs: the next capture adds to them.
    startCapture(code != ui::kIdOk);
}

// Pacing (137).

PacingCapturePresenter::~PacingCapturePresenter() { stopWorkers(); }

bool PacingCapturePresenter::onValueCaptured(float value) {
    // Unlike the defibrillation capture, this does not set the stop event. The wait worker ends
    // when the link is no longer armed, or when onCapturedMessage stops it.
    std::lock_guard<std::mutex> hold(mutex_);
    value_ = value;
    captured_ = true;
    return false;
}

void PacingCapturePresenter::onInit(ui::DialogView& view) {
    CapturePresenter::onInit(view);
    view.showControl(kPacingWaiting, false);
    view.showControl(kPacingProgress, false);
    view.showControl(kEcgLabel, false);
    view.setFocus(kPacingStart, false);
}

void PacingCapturePresenter::onShowWindow(bool shown) {
    if (!shown) return;
    // The value entry is opened with this setting already filled in.
    suggestedSetting = 20;
    command::SubscribeAsObserverCommand(this).execute();
}

void PacingCapturePresenter::start() {
    // A second Start during a capture is ignored, so there is one worker and one wait cursor at a
    // time.
    if (capturing_) return;
    // The last worker may have returned by itself but is still joinable, and assigning a new
    // thread over it would end the program.
    if (wait_.joinable()) wait_.join();
    stop_.reset();
    view_->showControl(kEcgLabel, true);
    startEcg(command::kCalibrationPacing);
    view_->setText(kPacingWaiting, "");
    view_->showControl(kPacingWaiting, true);
    view_->showControl(kPacingStart, false);
    view_->showControl(kPacingProgress, true);
    view_->setRange(kPacingProgress, 1, static_cast<uint16_t>(progressTop_));
    view_->setPosition(kPacingProgress, 0);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Drops a value that arrived before Start, so the timer waits for a new one.
        captured_ = false;
        timerArmed_ = true;
    }
    view_->startTimer(kCaptureTimer, kCaptureTimerMs);
    view_->beginWaitCursor();
    capturing_ = true;
    ui::DialogView* view = view_;
    StopEvent* stop = &stop_;
    wait_ = std::thread([this, view, stop] {
        // The worker itself arms the link, then refreshes the count every 50 ms until the link is
        // disarmed or the stop event is set. Anyone who disarms the link for good must join this
        // worker first, or it could arm it again.
        link().setPaceCaptureArmed(true);
        while (link().getPaceCaptureArmed()) {
            if (stop->isSet()) return;
            view->post([this] { waitTick(); });
            if (stop->waitFor(50)) return;
        }
    });
}

void PacingCapturePresenter::waitTick() {
    // A tick posted before the stop can be delivered after it and must not write to the hidden
    // controls.
    if (!capturing_) return;
    const int32_t count = link().getPaceEventCount();
    view_->setPosition(kPacingProgress, count);
    char buffer[64];
    // With three of five events received the text reads "Waiting for pace event (3/5)".
    std::snprintf(buffer, sizeof buffer, "Waiting for pace event (%d/%d)", static_cast<int>(count),
                  static_cast<int>(link().getTotalPaceEvents()));
    view_->setText(kPacingWaiting, buffer);
}

void PacingCapturePresenter::stopWorkers() {
    stopEcg();
    stop_.set();
    if (wait_.joinable()) wait_.join();
}

void PacingCapturePresenter::stopCapture() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        captured_ = true;
        timerArmed_ = true;
    }
    view_->stopTimer(kCaptureTimer);
    view_->showControl(kEcgLabel, false);
    // Joins the wait worker before ignoreLinkValues() disarms the link, because a worker that is
    // only just starting would arm it again.
    stopWorkers();
    stop_.reset();
    // When no capture was running there is neither a partial average to drop nor a wait cursor to
    // end.
    if (capturing_) {
        ignoreLinkValues();
        view_->endWaitCursor();
    }
    capturing_ = false;
    view_->showControl(kPacingProgress, false);
    view_->showControl(kPacingWaiting, false);
    view_->showControl(kPacingStart, true);
}

void PacingCapturePresenter::onCapturedMessage() {
    if (!capturing_) return;  // stopped after the timer had posted
    capturing_ = false;
    view_->endWaitCursor();
    // The wait worker has ended, or ends now (a value that was not a pace average).
    stopWorkers();
    stop_.reset();
    // Comes after the join in stopWorkers() for the same reason as in stopCapture().
    ignoreLinkValues();
    view_->showControl(kEcgLabel, false);
    view_->showControl(kPacingProgress, false);
    view_->showControl(kPacingWaiting, false);
    view_->showControl(kPacingStart, true);
    const float value = takenValue();
    if (!utility::isUsableDigitalValue(value)) {
        showMessageBox(utility::refusedCaptureText(value), "Pacing Calibration", MessageIcon::Warning);
        // Locked only after the message has been closed, so the mutex is not held while the
        // operator reads. The capture is not restarted: the operator presses Start again.
        std::lock_guard<std::mutex> hold(mutex_);
        captured_ = false;
        return;
    }
    EventValuePresenter entry;
    entry.defibMode = false;
    entry.setting = suggestedSetting;
    entry.measured = value;
    // After a cancel no pair is added and the instruction keeps its text, so the same setting can
    // be captured again.
    if (host_.runModal(eventValueLayout(), entry, view_) == ui::kIdOk) {
        addPair(entry.setting, value, "mA", "Pacing Calibration");
        view_->setText(kPacingInstruction, "Configure the next pace setting on the medical device, then press start.");
    }
    std::lock_guard<std::mutex> hold(mutex_);
    captured_ = false;
}

void PacingCapturePresenter::onCommand(int id) {
    if (id == kPacingStart) {
        start();
    } else if (id == kPacingReset) {
        stopCapture();
        view_->endDialog(kResetResult);
    } else if (id == kPacingDone) {
        done();
    }
}

void PacingCapturePresenter::onClose() {
    stopCapture();
    view_->endDialog(ui::kIdCancel);
}

void PacingCapturePresenter::done() {
    stopCapture();
    bool passed = false;
    std::string errorText, tableText;
    // Works like the defibrillation Done, except that no path restarts a capture: the dialog stays
    // open and waits for Start.
    if (!buildTable("mA", &passed, &errorText, &tableText)) {
        showMessageBox("No data to save", "Pacing Calibration", MessageIcon::Warning);
        return;
    }
    if (descending_) {
        showMessageBox(errorText, "Pacing Calibration", MessageIcon::Warning);
        return;
    }
    if (passed) {
        for (;;) {
            DoneCalibrationPresenter question(view_);
            const int code = host_.runModal(doneCalibrationLayout(), question, view_);
            if (code == ui::kIdOk) {
                consumeCapturedPairs();  // the table holds them now
                link().setUpdateRequested(true);
                view_->endDialog(ui::kIdOk);
                return;
            }
            // The pairs stay in the link, so further captures extend the same table.
            if (code != kViewDataResult) return;
            showMessageBox(tableText, "Calibration Information", MessageIcon::Information);
        }
    }
    int code = 0;
    do {
        CalibrationErrorPresenter warning(errorText);
        code = host_.runModal(calibrationErrorLayout(), warning, view_);
    } while (code != ui::kIdOk && code != ui::kIdCancel);
    // Redo runs the reset, while Ignore leaves the pairs for the next captures. The dialog stays
    // open in both cases.
    if (code == ui::kIdOk) command::ResetPacingDefibCaptureCommand().execute();
}

// --- option dialog (141) ---

OptionPresenter::~OptionPresenter() { stopWorker(); }

// Waits for the worker, which looks at the flag between polls and so may first finish a sleep of
// 100 ms or a subscription.
void OptionPresenter::stopWorker() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    // Cleared only after the join; otherwise the old worker could run on, and left set it would
    // end the next worker at once.
    stop_ = false;
}

void OptionPresenter::onShowWindow(bool shown) {
    if (!shown) return;
    // Makes sure that one option is chosen without overriding a pacing choice, including the one
    // calibrate() sets after a defibrillation update.
    if (!view_->isChecked(kPacingRadio)) view_->setChecked(kDefibRadio, true);
    // Stays disabled until both processes report ready. calibrate() tests this state, so it also
    // blocks a command that arrives early.
    view_->enable(kCalibrate, false);
    stopWorker();
    ui::DialogView* view = view_;
    // Subscribing and polling run on a worker so the dialog stays responsive; the result comes
    // back through a post.
    worker_ = std::thread([this, view] {
        services_.subscribeProcess("DA_PROCESS");
        services_.subscribeProcess("DEFIB");
        while (!stop_ && !services_.processesReady()) services_.sleep(100);
        // After a stop nothing is posted, so a dialog that is being closed does not get its button
        // enabled.
        if (!stop_) view->post([view] {
            view->enable(kCalibrate, true);
            view->endWaitCursor();
        });
    });
}

void OptionPresenter::onCommand(int id) {
    if (id == kCalibrate) calibrate();
    else if (id == ui::kIdCancel || id == kSaveDisconnect) disconnect();
}

void OptionPresenter::onClose() { disconnect(); }

void OptionPresenter::disconnect() {
    // The worker uses the services, so it has to end before the connection is closed.
    stopWorker();
    command::ResetPacingDefibCaptureCommand().execute();
    services_.disconnect();
    view_->endDialog(ui::kIdCancel);
}

void OptionPresenter::calibrate() {
    if (!view_->isEnabled(kCalibrate)) return;
    // Read now, because a successful capture moves the choice to the other option below.
    const bool defib = view_->isChecked(kDefibRadio);
    view_->showWindow(false);
    if (defib) {
        DefibCapturePresenter capture(host_);
        if (host_.runModal(defibCaptureLayout(), capture, view_) == ui::kIdOk) {
            // Offers the other calibration for the next round. The type selected on the following
            // line is the one just captured, set before the upload starts.
            view_->setChecked(kPacingRadio, true);
            command::SelectCalibrationTypeCommand(command::kCalibrationDefib).execute();
        }
    } else {
        PacingCapturePresenter capture(host_, totalPaceEvents_);
        if (host_.runModal(pacingCaptureLayout(), capture, view_) == ui::kIdOk) {
            view_->setChecked(kDefibRadio, true);
            command::SelectCalibrationTypeCommand(command::kCalibrationPacing).execute();
        }
    }
    view_->showWindow(true);
    // A capture left by Reset or by closing has made no request, so what it collected is reset and
    // nothing is uploaded.
    if (!link().getUpdateRequested()) {
        command::ResetPacingDefibCaptureCommand().execute();
        return;
    }
    std::string error;
    // Each pass is one upload attempt. After a failure the operator may look at the table, try
    // again with Update or give up.
    while (!services_.saveResults(link().getSimulatorHost(), &error)) {
        // Not reported as complete: the operator sees why; the pairs and the table stay until an
        // upload succeeds, and Update tries again.
        showMessageBox(error, kCaption, MessageIcon::Warning);
        int code = kViewDataResult;
        for (;;) {
            DoneCalibrationPresenter question(view_);
            code = host_.runModal(doneCalibrationLayout(), question, view_);
            if (code != kViewDataResult) break;
            // The table that is still waiting for its upload.
            std::string tableText;
            {
                // The lock covers only the formatting and is released before the message waits for
                // the operator.
                std::lock_guard<std::mutex> hold(link().tablesMutex());
                tableText = utility::lookupTableText(link().tables().lookupTable);
            }
            showMessageBox(tableText, "Calibration Information", MessageIcon::Information);
        }
        if (code != ui::kIdOk) {
            // Giving up withdraws the request as well, otherwise a later capture that was
            // cancelled would still start an upload.
            link().setUpdateRequested(false);
            command::ResetPacingDefibCaptureCommand().execute();
            return;
        }
        // Keeps the text of this failure from being shown for the next attempt.
        error.clear();
    }
    // The upload has succeeded. Codes other than Disconnect and Continue show the question again.
    for (;;) {
        SaveDataPresenter result(view_);
        const int code = host_.runModal(saveDataLayout(), result, view_);
        if (code == kSaveDisconnect) {
            disconnect();
            return;
        }
        if (code == kContinueResult) {
            command::ResetPacingDefibCaptureCommand().execute();
            // Must be cleared on Continue for the same reason as after giving up: the test after
            // the next capture relies on it.
            link().setUpdateRequested(false);
            return;
        }
    }
}

// --- main dialog (102) ---

MainPresenter::MainPresenter(Services& services, RunCalibration runCalibration,
                             std::function<void(ui::DialogView& parent)> showAbout)
    : MainDialogPresenter(services, {kCaption, 100, false, "&About Ostrivo...", std::move(showAbout)},
                          std::move(runCalibration)) {}

// Returns when the dialog has closed. The presenter lives on this stack frame, and its destructor
// joins the worker, so `services` and `host` need to outlive only this call.
void RunOptionDialog(ui::DialogHost& host, Services& services, ui::DialogView& parent, int32_t totalPaceEvents) {
    OptionPresenter option(host, services, totalPaceEvents);
    host.runModal(optionDialogLayout(), option, &parent);
}

}  // namespace com_kelmo::defib::dialogs
