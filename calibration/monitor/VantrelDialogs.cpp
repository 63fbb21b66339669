/*
 * Turns per-signal settings into calibration defaults, checks them, describes the dialogs as data
 * and runs the step-by-step calibration. A run gathers pairs of displayed value (x) and digital
 * signal (y): first the anchor points for zero, minimum and maximum, then general steps spaced
 * between them. A cubic is fitted through the pairs, judged by checkCalibrationFit and uploaded as
 * one configuration line. Presenters reach the simulator through the function objects in Services,
 * and the dialogs through ui::DialogHost and ui::DialogView. Background threads do the first
 * signal writes of a step and wait for the DA process, so they must be joined before their
 * presenter is reused or destroyed.
 */
#include "VantrelDialogs.h"

#include "FitCheck.h"

#include "BestFit.h"
#include "CProperties.h"
#include "CalibrationFiles.h"
#include "CalibrationMessage.h"
#include "SimulatorLink.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

// Gathers entry n of the parallel arrays in CProperties into one record. The index is not checked
// here, so the caller must pass one that exists in all the arrays. Nothing is validated either;
// signalSettingsProblem does that later.
CDefaults makeDefaults(const CProperties& p, int n) {
    CDefaults d;
    d.collectionSteps = static_cast<int32_t>(p.NUM_COLLECTION_STEPS[n]);
    d.usesZero = p.USES_SCREEN_ZERO[n] ? 1 : 0;
    d.usesMin = p.USES_SCREEN_MIN[n] ? 1 : 0;
    d.usesMax = p.USES_SCREEN_MAX[n] ? 1 : 0;
    // The file holds signed values in these unsigned members (a minimum of -10 deg or mmHg).
    d.zeroReading = static_cast<int32_t>(p.SCREEN_ZERO_READING[n]);
    d.minReading = static_cast<int32_t>(p.SCREEN_MIN_READING[n]);
    // The cast to int32_t brings back the sign: a stored 4294967286 becomes -10.
    d.minTarget = static_cast<int32_t>(p.SCREEN_MIN_DEFAULT[n]);
    d.maxReading = static_cast<int32_t>(p.SCREEN_MAX_READING[n]);
    d.maxTarget = static_cast<int32_t>(p.SCREEN_MAX_DEFAULT[n]);
    d.id = static_cast<int32_t>(p.ID[n]);
    d.signalName = p.MONITOR[n];
    d.displayName = p.NAME[n];
    d.units = p.UNITS[n];
    d.helpGeneralTitle = p.HELP_GENERAL_TITLE[n];
    d.helpGeneralContent = p.HELP_GENERAL_CONTENT[n];
    d.helpZeroTitle = p.HELP_ZERO_TITLE[n];
    d.helpZeroContent = p.HELP_ZERO_CONTENT[n];
    d.helpZeroDefault = p.HELP_ZERO_DEFAULT[n];
    d.helpMinTitle = p.HELP_MIN_TITLE[n];
    d.helpMinContent = p.HELP_MIN_CONTENT[n];
    d.helpMinDefault = p.HELP_MIN_DEFAULT[n];
    d.helpMaxTitle = p.HELP_MAX_TITLE[n];
    d.helpMaxContent = p.HELP_MAX_CONTENT[n];
    d.helpMaxDefault = p.HELP_MAX_DEFAULT[n];
    d.valuesMask = p.VALUES_MASK[n];
    d.configVariable = p.VARIABLE[n];
    d.channel = p.CHANNEL[n];
    return d;
}

namespace {

// Accepts a mask that is exactly one floating-point conversion, with nothing before or after it.
// "%6.1f" passes; "%d", "%6.1f mmHg" and "%123f" do not, the last because a third width digit is
// taken for the conversion letter.
bool isNumberMask(const std::string& mask) {
    size_t i = 0;
    if (i >= mask.size() || mask[i++] != '%') return false;
    while (i < mask.size() && std::string("-+ 0#").find(mask[i]) != std::string::npos) ++i;
    // Width and precision stop at two digits each, which bounds the length of the text that a mask
    // can produce.
    size_t digits = 0;
    while (i < mask.size() && std::isdigit(static_cast<unsigned char>(mask[i])) && digits < 2) ++i, ++digits;
    if (i < mask.size() && mask[i] == '.') {
        ++i;
        digits = 0;
        while (i < mask.size() && std::isdigit(static_cast<unsigned char>(mask[i])) && digits < 2) ++i, ++digits;
    }
    // The conversion letter must be the last character. The i + 1 test also fails when the mask
    // has run out, so mask[i] is not read as a letter then.
    return i + 1 == mask.size() && std::string("fFeEgG").find(mask[i]) != std::string::npos;
}

}  // namespace

// Returns the first problem found as a message for the operator, or an empty string if the signal
// can be calibrated. SignalPresenter::onInit stores the result and takes an empty string to mean
// enabled.
std::string signalSettingsProblem(const CDefaults& d) {
    using com_kelmo::calibration::isSafeCommandValue;
    const auto unsafe = [](const char* what, const std::string& value) {
        return std::string(what) + " \"" + value + "\" may hold only letters, digits and _ . / -";
    };
    // The name and channel become fields of the comma-separated configuration line and the
    // variable goes with it in the upload, so a character outside the allowed set stops the signal
    // here.
    if (!isSafeCommandValue(d.signalName)) return unsafe("The signal name", d.signalName);
    if (!isSafeCommandValue(d.channel)) return unsafe("The channel", d.channel);
    if (!isSafeCommandValue(d.configVariable)) return unsafe("The configuration variable", d.configVariable);
    if (!d.usesZero && !d.usesMin) return "Neither a zero nor a minimum step is set";
    // The leading 1 stands for the maximum point, so zero, minimum and maximum together make 3
    // anchors.
    const int anchors = 1 + (d.usesMin ? 1 : 0) + (d.usesZero ? 1 : 0);
    // The lower limit of 4 comes from the fit: a cubic has four coefficients and needs at least
    // four points to be determined.
    if (d.collectionSteps < std::max(anchors, 4) || d.collectionSteps > 1000) {
        return "The number of collection steps " + std::to_string(d.collectionSteps) + " is not between " +
               std::to_string(std::max(anchors, 4)) + " and 1000";
    }
    if (!isNumberMask(d.valuesMask)) return "The values mask \"" + d.valuesMask + "\" is not one number format";
    return {};
}

namespace com_kelmo::monitor::calibration::dialogs {

using ui::ControlKind;
using ui::ControlLayout;
using ui::DialogLayout;

namespace {

const char* const kSettle = "It takes a couple of seconds for the signal updates to take effect.";

// printf in the C locale on this thread (a desktop program runs under the user's locale).
std::string cFormat(const char* format, ...) {
    // Created once and kept for the life of the program. vsnprintf takes no locale argument, so
    // the thread's own locale is swapped out for the call and put back afterwards.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    locale_t old = uselocale(cLocale);
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    uselocale(old);
    // Output longer than 511 characters is cut off by vsnprintf and still returned; a formatting
    // error gives an empty string.
    return n < 0 ? std::string() : std::string(buffer);
}

// A value format from the settings file: one conversion of flags, width and precision and one of
// d, i, f, e, g; anything else (several conversions, '*', 'n', 's', length modifiers) is refused.
char checkFormat(const std::string& format, std::string* prefix, std::string* layout, std::string* suffix) {
    // The format is split at its first '%'. For "about %6.1f mmHg" the prefix is "about ", the
    // layout "%6.1f" and the suffix " mmHg". The return value is the conversion letter, or 0 for a
    // refusal, in which case the three outputs are left untouched.
    const size_t start = format.find('%');
    if (start == std::string::npos) return 0;
    size_t i = start + 1;
    while (i < format.size() && std::strchr("-+ 0#", format[i]) != nullptr) ++i;
    size_t digits = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && digits < 2) ++i, ++digits;
    if (i < format.size() && format[i] == '.') {
        ++i;
        digits = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9' && digits < 2) ++i, ++digits;
    }
    if (i >= format.size() || std::strchr("difeg", format[i]) == nullptr) return 0;
    const char conversion = format[i];
    const std::string rest = format.substr(i + 1);
    // A second '%' would make printf read an argument that was never passed, so even a doubled
    // "%%" is refused.
    if (rest.find('%') != std::string::npos || format.substr(0, start).find('%') != std::string::npos) return 0;
    *prefix = format.substr(0, start);
    *layout = format.substr(start, i + 1 - start);
    *suffix = rest;
    return conversion;
}

// Converts to 64 bits without the undefined behaviour of casting a NaN or an out-of-range double.
// The limits of 9.2e18 lie just inside the int64_t range of about 9.22e18, so values beyond them
// go to the nearest end.
int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// The edit's text as a decimal integer: leading blanks and a sign, digits up to the first other
// character; no digits give 0; values beyond 32 bits saturate.
int64_t readInteger(const std::string& text) {
    const char* p = text.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    return end == p ? 0 : v;
}

// Reads with '.' as the decimal point whatever the user's locale, matching what formatDouble
// writes. Text that does not begin with a number gives 0.0, and characters after the number are
// ignored.
double readDouble(const std::string& text) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const char* p = text.c_str();
    char* end = nullptr;
    const double v = strtod_l(p, &end, cLocale);
    return end == p ? 0.0 : v;
}

ControlLayout text(int id, const std::string& t, int row) { return {id, ControlKind::Static, t, row}; }
ControlLayout button(int id, const std::string& t, int row) { return {id, ControlKind::Button, t, row}; }
ControlLayout defaultButton(int id, const std::string& t, int row) { return {id, ControlKind::DefaultButton, t, row}; }

}  // namespace

// The format goes to printf unchecked, so callers must pass one with a single int conversion, such
// as "%d".
std::string formatInt(const char* format, int value) { return cFormat(format, value); }

// Formats a value with a format from the settings. checkFormat vets it first, because it would
// otherwise reach printf directly; a refused format falls back to "%g" rather than failing.
std::string formatDouble(const std::string& format, double value) {
    std::string prefix, layout, suffix;
    const char conversion = checkFormat(format, &prefix, &layout, &suffix);
    if (conversion == 0) return cFormat("%g", value);
    if (conversion == 'd' || conversion == 'i') {
        // An integer conversion needs an integer argument, so the value is saturated to 64 bits
        // and the layout widened to match: "%5d" becomes "%5l" and then "%5lld". An 'i' turns into
        // 'd' on the way, which prints the same.
        layout.back() = 'l';
        layout += "ld";
        return prefix + cFormat(layout.c_str(), static_cast<long long>(saturate(value))) + suffix;
    }
    // Prefix and suffix are joined on outside the printf call, so they are never read as part of a
    // format.
    return prefix + cFormat(layout.c_str(), value) + suffix;
}

DialogLayout mainDialogLayout() { return ui::mainDialogLayout("Monitor Calibration Utility"); }

// The six radio ids run without a gap and in the order of the settings array, because
// SignalPresenter gets the array index by subtracting kFirstRadio from the id.
DialogLayout signalDialogLayout() {
    return {kSignalDialog, "Monitor Calibration Tool",
            {text(kSelectText, "Select a signal for calibration", 0),
             {1040, ControlKind::Radio, "Arterial Blood Pressure", 1},
             {1041, ControlKind::Radio, "Pulmonary Blood Pressure", 2},
             {1042, ControlKind::Radio, "Central Venous Pressure", 3},
             {1043, ControlKind::Radio, "Intracranial Pressure", 4},
             {1044, ControlKind::Radio, "Blood Temperature", 5},
             {1045, ControlKind::Radio, "Body Temperature", 6},
             text(-1, "Restart your system after all the calibrations are complete.", 7),
             button(ui::kIdCancel, "Disconnect", 8),
             defaultButton(kCalibrate, "Calibrate", 8)}};
}

// The ids must agree with those the SliderStepPresenter constructor picks for the zero step. Title
// and step number are placeholders that onInit overwrites. The up-down 1065 names the edit 1066 as
// its partner.
DialogLayout zeroDialogLayout() {
    return {kZeroDialog, "Monitor Calibration",
            {text(1006, "Change title", 0), text(1007, "Change step #", 1), text(1008, "Zero the monitor", 2),
             text(-1, "Adjust the signal to the right until you successfully zero the monitor", 3),
             text(-2, "Adjust the Digital Signal", 4),
             {1064, ControlKind::Slider, "", 5}, {1066, ControlKind::DigitsEdit, "", 5},
             {1065, ControlKind::UpDown, "", 5, 1066},
             text(-3, kSettle, 6),
             button(kHelpButton, "?", 7), button(ui::kIdCancel, "Cancel", 7), defaultButton(1023, "Next >", 7)}};
}

// Serves both the minimum and the maximum step; SliderStepPresenter::onInit fills in title, step
// number and the target in 1012. Unlike the zero dialog it has a Back button, which onInit shows
// or hides through backShown.
DialogLayout minMaxDialogLayout() {
    return {kMinMaxDialog, "Monitor Calibration",
            {text(1063, "Change title", 0), text(1062, "Change step #", 1), text(1008, "Set Monitor to", 2),
             text(1012, "Value???", 2), text(-1, "by adjusting the Digital Signal", 3),
             {1070, ControlKind::Slider, "", 4}, {1074, ControlKind::DigitsEdit, "", 4},
             {1072, ControlKind::UpDown, "", 4, 1074},
             text(-2, kSettle, 5),
             button(kHelpButton, "?", 6), button(ui::kIdCancel, "Cancel", 6), button(1026, "< Back", 6),
             defaultButton(1024, "Next >", 6)}};
}

// GeneralStepPresenter fills in the empty texts and the unit, and relabels button 1025 as "Done"
// on the last step.
DialogLayout generalDialogLayout() {
    return {kGeneralDialog, "Monitor Calibration",
            {text(1013, "", 0), text(1014, "", 1),
             text(1008, "Wait until the monitor has stabilized on its next value", 2),
             text(1009, "Enter the monitor's displayed value:", 3),
             {1075, ControlKind::Edit, "", 4}, text(1029, "Load unit", 4),
             button(kHelpButton, "?", 5), button(ui::kIdCancel, "Cancel", 5), button(1027, "< Back", 5),
             defaultButton(1025, "Next >", 5)}};
}

DialogLayout helpDialogLayout() {
    return {kHelpDialog, "Monitor Calibration",
            {text(kHelpTitle, "", 0), text(kHelpContent, "", 1), text(kHelpDefault, "", 2),
             defaultButton(ui::kIdOk, "Close", 3)}};
}

// Shown after a failed upload with its cause. Retry carries the standard OK id, which
// RunMonitorCalibration takes as the wish to try again; another result ends the run.
DialogLayout uploadRetryLayout(const std::string& cause) {
    return {kUploadRetryDialog, "Monitor Calibration",
            {text(kUploadCause, cause, 0), defaultButton(ui::kIdOk, "Retry", 1), button(ui::kIdCancel, "Cancel", 1)},
            311};
}

DialogLayout aboutDialogLayout() {
    return ui::aboutDialogLayout("About Monitor Calibration Utility", "Monitor Calibration Utility, Version 1.0");
}

// Binds the Services functions to the command classes and the SimulatorLink singleton. The dialogs
// call nothing but these functions, so another set can be put in their place without changing a
// presenter.
Services linkServices() {
    Services s;
    s.discover = [] {
        command::ListSimulatorsCommand().execute();
        return SimulatorLink::getInstance().getSimulators();
    };
    s.connect = [](const std::string& name, const std::string& host, uint16_t port) {
        command::InitializeConnectionToSimulatorCommand(name, host, port).execute();
    };
    s.registrarReady = [] { return SimulatorLink::getInstance().isRegistrarReady(); };
    s.disconnect = [] { command::DisconnectSimulatorCommand().execute(); };
    s.subscribeToDAProcess = [] { command::SubscribeToDAProcessCommand().execute(); };
    s.daReady = [] { return SimulatorLink::getInstance().isProcessReady(); };
    s.initSignalDefaults = [](const CDefaults& d) {
        command::InitializeSignalSelectionDefaultsCommand(
            makeSignalSelectionDefaults(d.id, d.collectionSteps, d.signalName, d.configVariable, d.channel, d.units,
                                        d.zeroReading, d.minReading, d.maxReading, d.usesZero != 0, d.usesMin != 0,
                                        d.usesMax != 0))
            .execute();
    };
    s.initSignal = [](int32_t id) { command::InitializeSignalCommand(id).execute(); };
    s.updateSignal = [](double v) { command::UpdateSignalCommand(v).execute(); };
    s.updateConfiguration = [](int32_t id, const std::string& line, const std::string& variable, std::string* error) {
        command::UpdateConfigurationCommand c(id, line, variable);
        c.execute();
        // The error is written on failure alone, and a failure without a text of its own gets a
        // general one, so the retry dialog has something to show.
        if (!c.uploaded() && error != nullptr) *error = c.error().empty() ? "The upload did not succeed." : c.error();
        return c.uploaded();
    };
    s.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    s.now = [] { return std::chrono::steady_clock::now(); };
    return s;
}

// --- help window ---

void HelpPresenter::onCommand(int id) {
    // The help window is hidden rather than ended, so the step's help button can bring the same
    // window up again.
    if (id == ui::kIdOk && view_ != nullptr) view_->showWindow(false);
}

void HelpPresenter::onClose() {
    if (view_ != nullptr) view_->showWindow(false);
}

// --- steps ---

void StepPresenter::onCommand(int id) {
    if (id == kHelpButton) {
        if (help_) placeHelp();
        return;
    }
    DialogPresenter::onCommand(id);
}

// Creates the help window for this step and fills in its texts. It is brought up at once if
// helpFlag is set, otherwise on the first press of the help button. Needs view_, so it must run
// after the base onInit.
void StepPresenter::openHelp(const std::string& defaultText) {
    help_ = host_.createModeless(helpDialogLayout(), helpPresenter_, *view_);
    if (!help_) {
        // Without a help window the button would do nothing, so it is disabled and the step
        // carries on.
        view_->enable(kHelpButton, false);
        return;
    }
    help_->setText(kHelpTitle, helpTitle);
    help_->setText(kHelpContent, helpContent);
    help_->setText(kHelpDefault, defaultText);
    if (helpFlag) placeHelp();
}

void StepPresenter::placeHelp() {
    help_->placeBelow(*view_);
    help_->showWindow(true);
    // RunMonitorCalibration copies this flag from step to step and back to its caller, so once
    // help has been opened the following steps start with it showing.
    helpFlag = true;
}

// Sends the starting value from a thread so that the dialog can appear without waiting for the
// link. The thread holds a pointer to the services but none to the presenter; the services must
// outlive it, which joining in the destructors ensures.
void StepPresenter::startInitialWrites(double value) {
    // The maximum and general presenters serve several dialogs in one run, so an earlier thread
    // may still be joinable here. Assigning over a joinable std::thread would end the program.
    joinWorker();
    Services* services = &services_;
    worker_ = std::thread([services, value] {
        services->updateSignal(value);
        services->updateSignal(value);
    });
}

void StepPresenter::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

SliderStepPresenter::SliderStepPresenter(ui::DialogHost& host, Services& services, bool minMax)
    : StepPresenter(host, services), minMax_(minMax), layout_(minMax ? minMaxDialogLayout() : zeroDialogLayout()) {
    // One class drives both slider dialogs; the ids chosen here must match the layout picked
    // above. The zero dialog has no Back button, hence back_ is 0 there.
    if (minMax) {
        slider_ = 1070, edit_ = 1074, upDown_ = 1072, next_ = 1024, back_ = 1026, titleId_ = 1063, stepId_ = 1062;
    } else {
        slider_ = 1064, edit_ = 1066, upDown_ = 1065, next_ = 1023, back_ = 0, titleId_ = 1006, stepId_ = 1007;
    }
}

SliderStepPresenter::~SliderStepPresenter() { joinWorker(); }

void SliderStepPresenter::onInit(ui::DialogView& view) {
    StepPresenter::onInit(view);
    if (minMax_) view.showControl(back_, backShown);
    const int v = digitalValue;
    // The slider covers half to one and a half times the starting value, with 4095 as the upper
    // limit. A start of 3000 gives 1500 to 4095.
    high_ = static_cast<int>(std::min(v * 1.5, 4095.0));
    low_ = static_cast<int>(v * 0.5);
    view.setRange(slider_, low_, high_);
    // The slider runs in reverse: its position is low + high - value. With 1500 to 4095, a value
    // of 3000 sits at 2595. The same formula turns a position back into a value in
    // onSliderReleased.
    view.setPosition(slider_, low_ + high_ - v);
    view.setText(edit_, formatInt("%d", v));
    view.setRange(upDown_, low_, high_);
    view.setText(titleId_, title);
    view.setText(stepId_, stepText);
    if (minMax_) view.setText(1012, targetText);
    view.enable(next_, true);
    openHelp(helpDefault);
    startInitialWrites(v);
}

// Writes the released position into the edit and to the signal. digitalValue is not set here; that
// happens in onEditChanged, from the text of the edit.
void SliderStepPresenter::onSliderReleased(int id) {
    if (id != slider_) return;
    const int value = low_ + high_ - view_->position(slider_);
    view_->setText(edit_, formatInt("%d", value));
    services_.updateSignal(value);
    services_.sleep(12);
}

void SliderStepPresenter::onEditChanged(int id) {
    if (id != edit_) return;
    const int64_t a = readInteger(view_->text(edit_));
    // Outside the range Next is disabled, while digitalValue and the signal keep their last valid
    // setting. An empty edit reads as 0 and is refused whenever low_ is above 0.
    if (a < low_ || a > high_) {
        view_->enable(next_, false);
        return;
    }
    view_->enable(next_, true);
    digitalValue = static_cast<int32_t>(a);
    view_->setPosition(slider_, low_ + high_ - digitalValue);
    services_.updateSignal(static_cast<double>(a));
    services_.sleep(12);
}

// Both endings leave digitalValue as it is, so the run can store the reading for Next and Back
// alike. Other ids, such as help and cancel, go to the base class.
void SliderStepPresenter::onCommand(int id) {
    if (id == next_) {
        view_->endDialog(ui::kIdOk);
    } else if (minMax_ && id == back_) {
        view_->endDialog(kBackResult);
    } else {
        StepPresenter::onCommand(id);
    }
}

GeneralStepPresenter::~GeneralStepPresenter() { joinWorker(); }

// Shows the proposed display value and sends the digital value that belongs to it. Here the signal
// is fixed for the step and the operator enters what the monitor displays.
void GeneralStepPresenter::onInit(ui::DialogView& view) {
    StepPresenter::onInit(view);
    view.setText(1075, formatDouble(valueFormat, monitorValue));
    view.setText(1013, title);
    view.setText(1014, stepText);
    view.setText(1025, buttonText);
    view.setText(1029, unitText);
    view.enable(1025, true);
    openHelp(std::string());
    startInitialWrites(digitalValue);
    view.setFocus(1075, true);
}

void GeneralStepPresenter::onEditChanged(int id) {
    if (id != 1075) return;
    const double x = readDouble(view_->text(1075));
    // The bounds are inclusive. A refused entry leaves monitorValue at the last accepted one and
    // blocks the button; a typed "nan" fails both comparisons and is refused too.
    if (lower <= x && x <= upper) {
        view_->enable(1025, true);
        monitorValue = x;
    } else {
        view_->enable(1025, false);
    }
}

void GeneralStepPresenter::onCommand(int id) {
    if (id == 1025) {
        view_->endDialog(ui::kIdOk);
    } else if (id == 1027) {
        view_->endDialog(kBackResult);
    } else {
        StepPresenter::onCommand(id);
    }
}

// --- the run ---

std::string configurationLine(const std::string& signalName, const std::string& channel, const double c[4]) {
    // Coefficients are written from c[3] down to c[0]. The C locale matters here: a decimal comma
    // would be taken for a field separator.
    std::string line = signalName + "," + channel + cFormat(",%f,%f,%f,%f", c[3], c[2], c[1], c[0]);
    // A tiny negative coefficient such as -0.0000001 prints as "-0.000000". Its minus sign is
    // removed so that the field reads "0.000000".
    for (size_t at = line.find(",-0.000000"); at != std::string::npos; at = line.find(",-0.000000", at)) {
        // The pattern is 10 characters long, so this is the position just past the field. Erasing
        // the sign means that the next search from the same place cannot match it again.
        const size_t after = at + 10;
        // Only a whole field: "-0.0000001" does not print, but "-0.000000" may end a field only.
        if (after == line.size() || line[after] == ',') line.erase(at + 1, 1);
        else ++at;
    }
    return line;
}

// Runs one calibration and returns true once the upload has succeeded; a cancel, a failed or
// rejected fit, or a declined retry returns false. The settings are taken by value: adjusted
// readings are kept in d so that Back shows them again, and the caller's copy stays unchanged.
// helpFlag is handed back to the caller.
bool RunMonitorCalibration(ui::DialogHost& host, Services& services, ui::DialogView* parent, CDefaults d,
                           bool& helpFlag) {
    using com_kelmo::calibration::showMessageBox;
    if (!d.usesZero && !d.usesMin) {
        showMessageBox("Cannot calibrate a monitor without at least two points set");
        return false;
    }
    const int a = 1 + (d.usesMin ? 1 : 0) + (d.usesZero ? 1 : 0);
    const int n = d.collectionSteps;
    // Every anchor needs its point and the general steps divide by N - 1; a count from the
    // settings file that cannot hold them gets no run.
    if (n < a || n < 2 || n > 1000) {
        showMessageBox("Cannot allocate space for results");
        return false;
    }
    // A pair of two zeros marks a point not yet visited; the general steps test for it.
    std::vector<FitPoint> points(static_cast<size_t>(n), FitPoint{0.0, 0.0});

    SliderStepPresenter maxStep(host, services, true);
    maxStep.backShown = d.usesZero || d.usesMin;
    maxStep.title = d.displayName;
    maxStep.targetText = cFormat("%6.0f %s", d.maxTarget, d.units.c_str());
    maxStep.target = d.maxTarget;
    maxStep.helpTitle = d.helpMaxTitle;
    maxStep.helpContent = d.helpMaxContent;
    maxStep.helpDefault = d.helpMaxDefault;

    // This presenter and maxStep live for the whole run and get new values before each dialog,
    // whereas the zero and minimum presenters are built anew on each visit.
    GeneralStepPresenter general(host, services);
    general.title = d.displayName;
    general.unitText = d.units;
    general.helpTitle = d.helpGeneralTitle;
    general.helpContent = d.helpGeneralContent;
    general.valueFormat = d.valuesMask;

    // The signal is selected on the simulator before the first step starts writing values to it.
    services.initSignal(d.id);
    services.sleep(12);

    // Next and Back both keep the point just set; the difference is the direction in which the
    // loop moves. Other results, such as Cancel, abandon the run.
    const auto accepted = [](int code) { return code == ui::kIdOk || code == kBackResult; };
    // The anchors in use take the lowest indices in the order zero, minimum, maximum. With all
    // three the indices are 0, 1 and 2; without a zero step the minimum is 0 and the maximum 1.
    const int minIndex = d.usesZero ? 1 : 0;
    const int maxIndex = (d.usesZero ? 1 : 0) + (d.usesMin ? 1 : 0);
    for (int u = 0; u < n;) {
        bool back = false;
        if (d.usesZero && u == 0) {
            SliderStepPresenter zero(host, services, false);
            zero.title = d.displayName;
            zero.stepText = cFormat("Step 1 of %d", n);
            // A reading above INT32_MAX is limited to it before the narrowing cast.
            zero.digitalValue = saturate(d.zeroReading) > INT32_MAX ? INT32_MAX : static_cast<int32_t>(saturate(d.zeroReading));
            zero.helpTitle = d.helpZeroTitle;
            zero.helpContent = d.helpZeroContent;
            zero.helpDefault = d.helpZeroDefault;
            zero.helpFlag = helpFlag;
            const int code = host.runModal(zero.layout(), zero, parent);
            helpFlag = zero.helpFlag;
            if (code != ui::kIdOk) return false;
            d.zeroReading = zero.digitalValue;
            points[u] = {0.0, static_cast<double>(zero.digitalValue)};
        } else if (d.usesMin && u == minIndex) {
            SliderStepPresenter minStep(host, services, true);
            // Back is offered when there is a zero step to return to; otherwise the minimum is the
            // first step.
            minStep.backShown = d.usesZero;
            minStep.title = d.displayName;
            minStep.digitalValue = static_cast<int32_t>(d.minReading);
            minStep.target = d.minTarget;
            minStep.targetText = cFormat("%6.0f %s", d.minTarget, d.units.c_str());
            minStep.helpTitle = d.helpMinTitle;
            minStep.helpContent = d.helpMinContent;
            minStep.helpDefault = d.helpMinDefault;
            minStep.stepText = cFormat("Step %d of %d", u + 1, n);
            minStep.helpFlag = helpFlag;
            const int code = host.runModal(minStep.layout(), minStep, parent);
            helpFlag = minStep.helpFlag;
            if (!accepted(code)) return false;
            d.minReading = minStep.digitalValue;
            // x is the target the operator brought the monitor to, y the digital value that
            // achieved it.
            points[u] = {d.minTarget, static_cast<double>(minStep.digitalValue)};
            back = code == kBackResult;
        } else if (d.usesMax && u == maxIndex) {
            maxStep.stepText = cFormat("Step %d of %d", u + 1, n);
            maxStep.digitalValue = static_cast<int32_t>(d.maxReading);
            maxStep.helpFlag = helpFlag;
            const int code = host.runModal(maxStep.layout(), maxStep, parent);
            helpFlag = maxStep.helpFlag;
            if (!accepted(code)) return false;
            d.maxReading = maxStep.digitalValue;
            points[u] = {d.maxTarget, static_cast<double>(maxStep.digitalValue)};
            back = code == kBackResult;
        } else if (u >= a) {
            general.stepText = cFormat("Step %d of %d", u + 1, n);
            double x, y;
            // A point already visited is offered again as it was stored, so going back and forth
            // does not lose an entry.
            if (points[u].x != 0.0 || points[u].y != 0.0) {
                x = points[u].x;
                y = points[u].y;
            } else {
                const FitPoint p0 = points[0], pa = points[a - 1];
                // New points are spaced evenly from the first anchor towards the last, in steps of
                // 1/(n - 1) of the distance. With n = 6, three anchors, p0 = (0, 1000) and pa =
                // (200, 3000), the first general step has k = 1 and proposes (40, 1400), the next
                // (80, 1800).
                const int k = u - a + 1;
                y = p0.y - k * (p0.y - pa.y) / (n - 1);
                x = p0.x - k * (p0.x - pa.x) / (n - 1);
            }
            general.digitalValue = y;
            general.monitorValue = x;
            if (u + 1 == n) {
                general.lower = points[u - 1].x;
                general.upper = points[a - 1].x;
                general.buttonText = "Done";
            } else {
                general.buttonText = "Next >";
                // At the first general step points[u - 1] is the last anchor, so the lower bound
                // comes from the anchor before it. At least two anchors exist by the check at the
                // top, which keeps u - 2 from going negative.
                general.lower = u == a ? points[u - 2].x : points[u - 1].x;
                // If the operator has come back from a later step, the next point already holds a
                // value and caps this one, which keeps the entries in order. Until then the last
                // anchor is the cap.
                general.upper = points[u + 1].x > 0 ? points[u + 1].x : points[a - 1].x;
            }
            general.helpFlag = helpFlag;
            const int code = host.runModal(generalDialogLayout(), general, parent);
            helpFlag = general.helpFlag;
            if (!accepted(code)) return false;
            // The entry replaces x alone; y stays the digital value that was sent for this step.
            points[u] = {general.monitorValue, y};
            back = code == kBackResult;
        }
        u = back ? std::max(0, u - 1) : u + 1;
    }

    // The fit takes an array of pointers into points, so points must not be resized while they are
    // in use.
    std::vector<const FitPoint*> pointers;
    for (const FitPoint& p : points) pointers.push_back(&p);
    FitMatrix c;
    const int32_t result = matrix_bestfit_curve(&c, pointers.data(), n, 3);
    if (result != 0) {
        matrix_free(&c);
        return false;
    }
    // Copied out before matrix_free, since the matrix rows cannot be used after it.
    const double coefficients[4] = {c.rows[0][0], c.rows[1][0], c.rows[2][0], c.rows[3][0]};
    matrix_free(&c);
    // The coefficients stay until an upload succeeds: a failed one shows its cause and may be retried.
    // Nothing is written live or uploaded from a curve that does not describe the points.
    const FitVerdict verdict = checkCalibrationFit(points, coefficients);
    if (!verdict.accepted) {
        showMessageBox(verdict.report, "Monitor Calibration", com_kelmo::calibration::MessageIcon::Warning);
        return false;
    }
    // The operator sees how closely the curve meets the readings before it goes to the simulator.
    showMessageBox(verdict.report, "Monitor Calibration", com_kelmo::calibration::MessageIcon::Information);
    const std::string line = configurationLine(d.signalName, d.channel, coefficients);
    std::string error;
    // Repeats the same line until an upload succeeds or the operator declines, so a failed link
    // does not cost the collected points. The error is cleared after each retry so that an old
    // cause is not shown again.
    while (!services.updateConfiguration(d.id, line, d.configVariable, &error)) {
        ui::DialogPresenter retry;
        if (host.runModal(uploadRetryLayout(error), retry, parent) != ui::kIdOk) return false;
        error.clear();
    }
    return true;
}

// --- signal selection (141) ---

SignalPresenter::SignalPresenter(ui::DialogHost& host, Services& services, std::array<CDefaults, 6> settings,
                                 int numMonitors)
    : host_(host), services_(services), settings_(std::move(settings)), numMonitors_(numMonitors) {}

SignalPresenter::~SignalPresenter() { stopWorker(); }

// Asks the waiting thread to end and joins it, which can take as long as its current call or 50 ms
// sleep. The flag is then reset, otherwise the next worker would see it set and give up at once.
// Does nothing harmful when no thread is running.
void SignalPresenter::stopWorker() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    stop_ = false;
}

// Returns the id of the chosen radio button, or 0 if none is chosen; callers must test for 0
// before turning the id into an index.
int SignalPresenter::checkedRadio() const {
    for (int id = kFirstRadio; id < kFirstRadio + 6; ++id) {
        if (view_->isChecked(id)) return id;
    }
    return 0;
}

int SignalPresenter::firstEnabledRadio() const {
    for (int n = 0; n < 6; ++n) {
        if (disabled_[static_cast<size_t>(n)].empty()) return kFirstRadio + n;
    }
    return 0;
}

// Decides which signals can be chosen. disabled_ holds the reason for each of the six, and an
// empty string means usable; the later methods rely on that. All problems are collected and shown
// in one message at the end.
void SignalPresenter::onInit(ui::DialogView& view) {
    DialogPresenter::onInit(view);
    std::string report;
    // A count of monitors outside 1..6 is refused like any other setting that cannot be used: it
    // is said, and every signal is offered as without the setting.
    std::string refused;
    int monitors = numMonitors_;
    if (monitors < 1 || monitors > 6) {
        refused = "NUM_MONITORS " + std::to_string(monitors) +
                  " is not between 1 and 6 and is not used: all 6 signals are offered.\n";
        monitors = 6;
    }
    for (int n = 0; n < 6; ++n) {
        const size_t i = static_cast<size_t>(n);
        defaults_[i] = settings_[i];
        if (n >= monitors) {
            disabled_[i] = "not among the first NUM_MONITORS signals";
        } else {
            disabled_[i] = signalSettingsProblem(defaults_[i]);
            // The check looks at earlier signals alone, so of two with the same id the first is
            // not disabled for it and the second is.
            for (int k = 0; k < n && disabled_[i].empty(); ++k) {
                if (defaults_[static_cast<size_t>(k)].id == defaults_[i].id) {
                    disabled_[i] = "Its id " + std::to_string(defaults_[i].id) + " is already that of another signal";
                }
            }
            if (!disabled_[i].empty()) report += defaults_[i].displayName + ": " + disabled_[i] + ".\n";
        }
        // A signal that cannot be calibrated is shown but cannot be chosen; only the others reach
        // the link, so nothing of its settings is ever written to the simulator.
        view.enable(kFirstRadio + n, disabled_[i].empty());
        if (disabled_[i].empty()) services_.initSignalDefaults(defaults_[i]);
    }
    if (!report.empty()) refused += "These signals are disabled by their settings:\n" + report;
    if (!refused.empty()) com_kelmo::calibration::showMessageBox(refused, "Monitor Calibration");
}

// Makes sure that a usable signal is selected, then keeps Calibrate disabled until the DA process
// is ready. The previous worker is stopped first, as worker_ is about to be assigned again.
void SignalPresenter::onShowWindow(bool) {
    const int c = checkedRadio();
    if (c == 0 || !disabled_[static_cast<size_t>(c - kFirstRadio)].empty()) {
        if (c != 0) view_->setChecked(c, false);
        if (const int first = firstEnabledRadio(); first != 0) view_->setChecked(first, true);
    }
    view_->enable(kCalibrate, false);
    stopWorker();
    ui::DialogView* view = view_;
    worker_ = std::thread([this, view] {
        services_.subscribeToDAProcess();
        while (!stop_ && !services_.daReady()) services_.sleep(50);
        // The button is enabled through post instead of directly from the worker thread. The
        // posted function holds the view but not the presenter, and nothing is posted after a stop
        // request.
        if (!stop_) view->post([view] { view->enable(kCalibrate, true); });
    });
}

// Calibrates the chosen signal with this window hidden, then moves the selection on. The result of
// the run is not used, so the next signal is offered after a cancelled run as well.
void SignalPresenter::onCommand(int id) {
    if (id != kCalibrate) {
        DialogPresenter::onCommand(id);
        return;
    }
    const int c = checkedRadio();
    // The signal calibrated is the signal chosen; a disabled or missing choice calibrates nothing.
    if (c == 0 || !disabled_[static_cast<size_t>(c - kFirstRadio)].empty()) return;
    const int n = c - kFirstRadio;
    view_->showWindow(false);
    RunMonitorCalibration(host_, services_, view_, defaults_[static_cast<size_t>(n)], helpFlag);
    view_->showWindow(true);
    // The next signal that can be calibrated is offered, else the first one.
    int next = 0;
    // Searches upward past disabled signals: after index 2, with index 3 disabled, index 4 is
    // offered. 0 serves as "not found" since no radio button has that id.
    for (int k = n + 1; k < 6 && next == 0; ++k) {
        if (disabled_[static_cast<size_t>(k)].empty()) next = kFirstRadio + k;
    }
    if (next == 0) next = firstEnabledRadio();
    // When the signal just calibrated is the only usable one, the search comes back to it and the
    // selection stays as it is.
    if (next != 0 && next != c) {
        view_->setChecked(c, false);
        view_->setChecked(next, true);
    }
}

// --- main dialog (102) ---

MainPresenter::MainPresenter(Services& services, RunCalibration runCalibration,
                             std::function<void(ui::DialogView& parent)> showAbout)
    : MainDialogPresenter(services, {"Monitor Calibration Utility", 50, true, "&About Vantrel...", std::move(showAbout)},
                          std::move(runCalibration)) {}

}  // namespace com_kelmo::monitor::calibration::dialogs
