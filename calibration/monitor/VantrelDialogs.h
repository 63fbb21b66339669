// Vantrel's dialogs: the main dialog (102) with the simulator list and Connect, the signal
// selection (141), the calibration run and its step dialogs (144 zero, 146 minimum/maximum,
// 145 general, 155 help). Each dialog is a presenter over the abstract view; what they do to the
// simulator goes through injectable services whose defaults execute the link's commands.
#pragma once

#include "DialogView.h"
#include "MainDialog.h"
#include "SimulatorDiscovery.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CProperties;

// One signal's definition for a calibration run.
struct CDefaults {
    int32_t collectionSteps = 0;
    uint8_t usesZero = 0, usesMin = 0, usesMax = 0;
    double zeroReading = 0, minReading = 0, minTarget = 0, maxReading = 0, maxTarget = 0;
    int32_t id = 0;
    std::string signalName, displayName, units;
    std::string helpGeneralTitle, helpGeneralContent;
    std::string helpZeroTitle, helpZeroContent, helpZeroDefault;
    std::string helpMinTitle, helpMinContent, helpMinDefault;
    std::string helpMaxTitle, helpMaxContent, helpMaxDefault;
    std::string valuesMask, configVariable, channel;
};

CDefaults makeDefaults(const CProperties& properties, int monitor);

// Why a signal's settings cannot be used, or empty: every text that goes into a command on the
// simulator (signal name, channel, configuration variable) may hold only letters, digits and
// _ . / -; the step count must hold the anchor steps and give at least 4 readings (at most
// 1000); the values mask must be one number conversion (%f, %e or %g with flags, width and
// precision only).
std::string signalSettingsProblem(const CDefaults& d);

namespace com_kelmo::monitor::calibration::dialogs {

namespace ui = com_kelmo::calibration::ui;

// Control and dialog ids.
enum : int {
    kMainDialog = 102, kSignalDialog = 141, kZeroDialog = 144, kGeneralDialog = 145, kMinMaxDialog = 146,
    kHelpDialog = 155, kUploadRetryDialog = 156, kUploadCause = 1081,
    kIpAddress = 1000, kSimulatorList = 1001, kChooseText = 1002, kConnect = 1003, kPort = 1034,
    kSelectText = 1005, kFirstRadio = 1040, kCalibrate = 1011,
    kHelpButton = 1068, kBackResult = 4,
    kHelpTitle = 1078, kHelpContent = 1079, kHelpDefault = 1080,
};

ui::DialogLayout mainDialogLayout();
ui::DialogLayout signalDialogLayout();
ui::DialogLayout zeroDialogLayout();
ui::DialogLayout minMaxDialogLayout();
ui::DialogLayout generalDialogLayout();
ui::DialogLayout helpDialogLayout();
ui::DialogLayout aboutDialogLayout();
// An upload that did not succeed: its cause, "Retry" (OK) and "Cancel".
ui::DialogLayout uploadRetryLayout(const std::string& cause);

// printf-style formatting of one value into a std::string (C locale for numbers).
std::string formatInt(const char* format, int value);
std::string formatDouble(const std::string& format, double value);

// What the dialogs ask of the simulator; the defaults execute Vantrel's commands on the link.
struct Services : ui::LinkServices {
    std::function<void()> subscribeToDAProcess;
    std::function<bool()> daReady;
    std::function<void(const CDefaults&)> initSignalDefaults;
    std::function<void(int32_t id)> initSignal;
    std::function<void(double value)> updateSignal;
    // Writes the line live and uploads it; false with `error` set when the upload did not succeed.
    std::function<bool(int32_t id, const std::string& line, const std::string& variable, std::string* error)>
        updateConfiguration;
};
Services linkServices();

// The help window (155): three texts and "Close".
class HelpPresenter : public ui::DialogPresenter {
public:
    void onCommand(int id) override;
    void onClose() override;
};

// What the step dialogs share: the help window beside them and the help flag.
class StepPresenter : public ui::DialogPresenter {
public:
    StepPresenter(ui::DialogHost& host, Services& services) : host_(host), services_(services) {}
    std::string title, stepText, helpTitle, helpContent, helpDefault, configVariable, channel;
    bool helpFlag = false;
    void onCommand(int id) override;

protected:
    void openHelp(const std::string& defaultText);
    void placeHelp();
    void startInitialWrites(double value);
    void joinWorker();
    ui::DialogHost& host_;
    Services& services_;
    HelpPresenter helpPresenter_;
    std::unique_ptr<ui::DialogView> help_;
    std::thread worker_;
};

// Zero (144) and minimum/maximum (146): a slider, an edit and its up-down over the digital value.
class SliderStepPresenter : public StepPresenter {
public:
    SliderStepPresenter(ui::DialogHost& host, Services& services, bool minMax);
    ~SliderStepPresenter() override;
    int32_t digitalValue = 0;
    bool backShown = false;   // minimum/maximum only
    double target = 0;
    std::string targetText;
    int low() const { return low_; }
    int high() const { return high_; }
    void onInit(ui::DialogView& view) override;
    void onSliderReleased(int id) override;
    void onEditChanged(int id) override;
    void onCommand(int id) override;
    const ui::DialogLayout& layout() const { return layout_; }

private:
    bool minMax_;
    ui::DialogLayout layout_;
    int slider_, edit_, upDown_, next_, back_, titleId_, stepId_;
    int low_ = 0, high_ = 0;
};

// General step (145): the program sets the signal, the operator types the monitor's value.
class GeneralStepPresenter : public StepPresenter {
public:
    GeneralStepPresenter(ui::DialogHost& host, Services& services) : StepPresenter(host, services) {}
    ~GeneralStepPresenter() override;
    std::string valueFormat = "%d";
    double digitalValue = 0;
    double monitorValue = 0;
    std::string unitText, buttonText;
    double upper = 0, lower = 0;
    void onInit(ui::DialogView& view) override;
    void onEditChanged(int id) override;
    void onCommand(int id) override;
};

// One calibration of one signal: the step dialogs, the fit and the upload. True when a cubic was
// fitted and uploaded. `helpFlag` is shared by all steps of all runs of the signal dialog.
bool RunMonitorCalibration(ui::DialogHost& host, Services& services, ui::DialogView* parent, CDefaults defaults,
                           bool& helpFlag);

// The configuration line of a fitted cubic (coefficients c0..c3), with ",-0.000000" made ",0.000000".
std::string configurationLine(const std::string& signalName, const std::string& channel, const double c[4]);

// The signal selection dialog (141).
class SignalPresenter : public ui::DialogPresenter {
public:
    SignalPresenter(ui::DialogHost& host, Services& services, std::array<CDefaults, 6> settings, int numMonitors);
    ~SignalPresenter() override;
    std::string hostText, portText;
    void onInit(ui::DialogView& view) override;
    void onShowWindow(bool shown) override;
    void onCommand(int id) override;
    void onViewGone() override { stopWorker(); }
    bool helpFlag = false;

private:
    void stopWorker();
    int checkedRadio() const;
    int firstEnabledRadio() const;
    ui::DialogHost& host_;
    Services& services_;
    std::array<CDefaults, 6> settings_;
    std::array<CDefaults, 6> defaults_;
    int numMonitors_;
    std::array<std::string, 6> disabled_;  // why a signal cannot be calibrated; empty: it can
    std::thread worker_;
    std::atomic<bool> stop_{false};
};

// The main dialog (102).
class MainPresenter : public ui::MainDialogPresenter {
public:
    // `runCalibration` shows the calibration dialog modally with the host and port texts.
    // `showAbout` runs the about box from the window menu ("&About Vantrel...").
    MainPresenter(Services& services, RunCalibration runCalibration,
                  std::function<void(ui::DialogView& parent)> showAbout = {});
};

}  // namespace com_kelmo::monitor::calibration::dialogs
