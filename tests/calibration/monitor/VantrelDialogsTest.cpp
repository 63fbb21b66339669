// Vantrel's dialogs driven headless through their presenters.
#include "FakeDialogView.h"
#include "CalibrationMessage.h"
#include "VantrelDialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

using namespace com_kelmo::monitor::calibration::dialogs;
namespace cal = com_kelmo::calibration;

namespace {

// Services that record what the dialogs ask of the simulator.
struct Recorder {
    // Guards signals and connects. Code that reads signals while a dialog is open has to take it,
    // as the pump conditions below do.
    std::mutex mutex;
    std::vector<double> signals;
    std::vector<int32_t> initialised;
    std::vector<CDefaults> registered;
    std::vector<std::tuple<int32_t, std::string, std::string>> configurations;
    int uploadFailures = 0;  // the next uploads that fail
    std::vector<std::string> connects;
    std::atomic<int> disconnects{0}, subscribes{0};
    // Both start false, so a dialog has to wait until the test sets them: registrar answers
    // registrarReady, da answers daReady.
    std::atomic<bool> registrar{false}, da{false};
    std::atomic<bool> connected{false};
    // The time that the dialogs see. It stands still until a test moves it, so a timeout of 30
    // seconds is checked without waiting for it.
    std::chrono::steady_clock::time_point clock{};
    cal::SimulatorList simulators;
    Services services;

    Recorder() {
        services.discover = [this] { return simulators; };
        // Blocks until disconnect clears the flag, as a link does that lasts for the whole
        // session. A presenter that called it on the test's own thread would hang here.
        services.connect = [this](const std::string& name, const std::string& host, uint16_t port) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                connects.push_back(name + "@" + host + ":" + std::to_string(port));
            }
            // Set after the entry in connects, so a test that has seen connected become true also
            // finds the entry.
            connected = true;
            while (connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        services.registrarReady = [this] { return registrar.load(); };
        services.disconnect = [this] {
            ++disconnects;
            connected = false;
        };
        services.subscribeToDAProcess = [this] { ++subscribes; };
        services.daReady = [this] { return da.load(); };
        services.initSignalDefaults = [this](const CDefaults& d) { registered.push_back(d); };
        services.initSignal = [this](int32_t id) { initialised.push_back(id); };
        services.updateSignal = [this](double v) {
            std::lock_guard<std::mutex> lock(mutex);
            signals.push_back(v);
        };
        // The attempt is recorded before its outcome is decided, so configurations counts failed
        // uploads as well as the one that succeeds.
        services.updateConfiguration = [this](int32_t id, const std::string& line, const std::string& variable,
                                              std::string* error) {
            configurations.emplace_back(id, line, variable);
            if (uploadFailures > 0) {
                --uploadFailures;
                *error = "The upload did not succeed (tst: cannot connect to 127.0.0.1 port 23)";
                return false;
            }
            return true;
        };
        // Waits above 10 ms shrink to 1 ms and shorter ones keep their length. Loops that poll
        // still give way to other threads, but the tests don't spend the real time.
        services.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 10 ? 1 : ms)); };
        services.now = [this] { return clock; };
    }
    // Hands over the values sent since the last call and leaves the list empty, so that each check
    // sees the writes of its own action and none from before.
    std::vector<double> takeSignals() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> out;
        out.swap(signals);
        return out;
    }
};

// Collects message texts for as long as it lives and puts the former sink back when it goes.
// Declare it before the presenter under test, so that messages from onInit are caught too.
struct MessageRecorder {
    std::vector<std::string> texts;
    cal::MessageSink old;
    MessageRecorder() {
        old = cal::setMessageSink([this](const std::string& t, const std::string&, cal::MessageIcon) { texts.push_back(t); });
    }
    ~MessageRecorder() { cal::setMessageSink(old); }
};

// Two anchors, zero at 3700 and 200 mmHg at 2150, leave six of the eight steps as general ones.
// The line between them falls by (3700 - 2150) / 200 = 7.75 digital steps per mmHg, the slope that
// the run below expects.
CDefaults arterial() {
    CDefaults d;
    d.collectionSteps = 8;
    d.usesZero = 1, d.usesMin = 0, d.usesMax = 1;
    d.zeroReading = 3700, d.maxReading = 2150, d.maxTarget = 200;
    d.id = 1;
    d.signalName = "BP_AB", d.displayName = "Arterial Blood Pressure", d.units = "mmHg";
    d.valuesMask = "%.0f", d.configVariable = "DA_CONFIG0", d.channel = "/dev/fpga/dac08";
    d.helpMaxTitle = "Max title", d.helpGeneralTitle = "General title";
    return d;
}

// All three anchors are in use, zero, minimum and maximum, so five of the eight steps are general.
// The minimum has the higher digital value, as the signal falls while the pressure rises.
CDefaults centralVenous() {
    CDefaults d = arterial();
    d.usesMin = 1, d.minTarget = -10, d.minReading = 3785, d.maxTarget = 50, d.maxReading = 3329;
    d.signalName = "BP_CV", d.id = 3;
    return d;
}

// No zero step: the range runs from 30 to 42 and the digital value rises with it. Ten steps less
// two anchors leave eight general ones, spaced 12 / 9 = 1.33 degrees apart, which is why the mask
// shows a decimal.
CDefaults temperature() {
    CDefaults d = arterial();
    d.collectionSteps = 10;
    d.usesZero = 0, d.usesMin = 1, d.usesMax = 1;
    d.minTarget = 30, d.minReading = 670, d.maxTarget = 42, d.maxReading = 3480;
    d.valuesMask = "%.1f", d.units = "deg C", d.signalName = "TEMP_AB", d.id = 5;
    return d;
}

// A step that accepts what the dialog proposes and records what it saw.
struct Seen {
    // The layout id of the dialog that was open. A general step leaves digital at 0 and a zero
    // step leaves backShown false, because acceptAndRecord does not read them there.
    int dialog;
    std::string step, monitor, button;
    bool backShown;
    int digital;
};

// The returned step keeps a reference to seen, so the vector has to outlive the run that plays it.
// Each kind of dialog has its own control ids, hence the three branches.
fake::Host::Step acceptAndRecord(std::vector<Seen>& seen) {
    return [&seen](fake::View& v) {
        Seen s{v.layout.id, "", "", "", false, 0};
        if (v.layout.id == kGeneralDialog) {
            // The controls are read before the click on Next, since that click ends the step.
            s.step = v.text(1014), s.monitor = v.text(1075), s.button = v.text(1025);
            s.backShown = v.isControlShown(1027);
            v.click(1025);
        } else if (v.layout.id == kMinMaxDialog) {
            s.step = v.text(1062), s.backShown = v.isControlShown(1026), s.digital = std::stoi(v.text(1074));
            v.click(1024);
        } else {
            // The remaining case is the zero dialog, which has its own ids for the step text, the
            // digital value and Next.
            s.step = v.text(1007), s.digital = std::stoi(v.text(1066));
            v.click(1023);
        }
        seen.push_back(s);
    };
}

// Polls for up to 1000 times 10 ms, about ten seconds, and returns the state at the end, so a link
// that was not opened shows up as a failed assertion instead of a hang.
bool waitUntilConnected(Recorder& r) {
    for (int i = 0; i < 1000 && !r.connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r.connected;
}

}  // namespace

TEST(VantrelStepDialogs, SliderRangeIsInvertedAndBoundedByFullScale) {
    // The range runs from half the start value to one and a half times it, cut off at 4095. For
    // 2150 that is 1075 to 3225; for 3700 the upper end would be 5550 and becomes 4095.
    struct Case {
        int start, low, high, position, sent;
    } cases[] = {
        {3700, 1850, 4095, 1850, 4095},  // top end (lowest position) sends the highest value
        {2150, 1075, 3225, 3225, 1075},  // bottom end sends the lowest
        {2150, 1075, 3225, 2150, 2150},
        {100, 50, 150, 60, 140},
    };
    for (const Case& c : cases) {
        Recorder r;
        fake::Host host;
        // The last argument picks the layout: false gives the zero step with edit 1066 and Next
        // 1023, true the minimum or maximum step with edit 1074 and Next 1024.
        SliderStepPresenter p(host, r.services, false);
        p.digitalValue = c.start;
        fake::View v(p.layout(), p);
        p.onInit(v);
        v.showWindow(true);
        EXPECT_EQ(v.at(1064).low, c.low) << c.start;
        EXPECT_EQ(v.at(1064).high, c.high) << c.start;
        // Control 1065 has to carry the same range as the slider 1064; a change to one range must
        // reach both.
        EXPECT_EQ(v.at(1065).low, c.low);
        EXPECT_EQ(v.at(1065).high, c.high);
        // The position mirrors the value within the range: 3700 in 1850 to 4095 sits at 1850 +
        // 4095 - 3700 = 2245.
        EXPECT_EQ(v.position(1064), c.low + c.high - c.start);
        EXPECT_EQ(v.text(1066), std::to_string(c.start));
        // The initial writes need not be there when showWindow returns, so the test pumps until
        // two have come. The pause after it gives a surplus third write time to appear, which the
        // exact comparison would then catch.
        ASSERT_TRUE(v.pump([&] {
            std::lock_guard<std::mutex> l(r.mutex);
            return r.signals.size() >= 2;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(r.takeSignals(), (std::vector<double>{double(c.start), double(c.start)}));  // the two initial writes
        // The same mirror turns the position back into a value: in the range 50 to 150, position
        // 60 sends 50 + 150 - 60 = 140.
        v.releaseSliderAt(1064, c.position);
        // The edit's new text writes the value once, the release once more.
        EXPECT_EQ(r.takeSignals(), (std::vector<double>{double(c.sent), double(c.sent)})) << c.start;
        EXPECT_EQ(v.text(1066), std::to_string(c.sent));
        EXPECT_EQ(p.digitalValue, c.sent);
    }
}

TEST(VantrelStepDialogs, TypedDigitalValueOutsideTheRangeDisablesNext) {
    Recorder r;
    fake::Host host;
    SliderStepPresenter p(host, r.services, false);
    p.digitalValue = 3700;
    fake::View v(p.layout(), p);
    p.onInit(v);
    v.showWindow(true);
    v.pump([&] { std::lock_guard<std::mutex> l(r.mutex); return r.signals.size() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Drops the two initial writes so that the first row starts from an empty list.
    r.takeSignals();
    // The range for 3700 is 1850 to 4095, both ends included, so 1849 is refused and 1850
    // accepted. The twenty-digit number doesn't fit an integer and has to be refused like any
    // other bad text, without an exception.
    struct Case {
        std::string typed;
        bool enabled;
        std::vector<double> sent;
    } cases[] = {
        {"5000", false, {}}, {"2000", true, {2000}}, {"1849", false, {}}, {"4095", true, {4095}},
        {"", false, {}},     {"99999999999999999999", false, {}}, {"1850", true, {1850}},
    };
    // The rows share one dialog and their order matters: valid text after refused text must enable
    // Next again. Refused text sends nothing, so the simulator stays at the last good value.
    for (const Case& c : cases) {
        v.type(1066, c.typed);
        EXPECT_EQ(v.isEnabled(1023), c.enabled) << c.typed;
        EXPECT_EQ(r.takeSignals(), c.sent) << c.typed;
    }
    EXPECT_EQ(p.digitalValue, 1850);
    // The typed value moves the slider too. 1850 is the lowest value and so belongs to the highest
    // position, 4095.
    EXPECT_EQ(v.position(1064), 1850 + 4095 - 1850);
    v.click(1023);
    EXPECT_EQ(v.endCode, 1);
}

// Edit changes count only once the window is shown. Text put into the edit earlier, while the
// dialog is still being set up, leaves the digital value alone.
TEST(VantrelStepDialogs, EditChangesBeforeShowingAreNotHandled) {
    Recorder r;
    fake::Host host;
    SliderStepPresenter p(host, r.services, false);
    p.digitalValue = 2150;
    fake::View v(p.layout(), p);
    p.onInit(v);
    v.type(1066, "2000");  // not yet shown
    EXPECT_EQ(p.digitalValue, 2150);
}

TEST(VantrelStepDialogs, MinMaxResultsAndBackButton) {
    Recorder r;
    fake::Host host;
    // Both rounds use the same layout; backShown alone decides whether Back can be seen. The
    // target text has to appear unchanged, with its leading blanks.
    for (bool back : {false, true}) {
        SliderStepPresenter p(host, r.services, true);
        p.digitalValue = 2150;
        p.backShown = back;
        p.targetText = "   200 mmHg";
        fake::View v(p.layout(), p);
        p.onInit(v);
        v.showWindow(true);
        EXPECT_EQ(v.isControlShown(1026), back);
        EXPECT_EQ(v.text(1012), "   200 mmHg");
        // The fake delivers the click even when the button is hidden, so the end code 4 for Back
        // is checked in both rounds.
        v.click(1026);
        EXPECT_EQ(v.endCode, 4);
    }
    SliderStepPresenter p(host, r.services, true);
    p.digitalValue = 2150;
    fake::View v(p.layout(), p);
    p.onInit(v);
    v.showWindow(true);
    // Cancel ends with 2, which a caller can tell apart from Back with 4 and Next with 1.
    v.click(2);
    EXPECT_EQ(v.endCode, 2);
}

TEST(VantrelStepDialogs, GeneralStepAcceptsOnlyValuesWithinItsBounds) {
    Recorder r;
    fake::Host host;
    GeneralStepPresenter p(host, r.services);
    p.valueFormat = "%.0f";
    p.monitorValue = 28.5714;
    p.digitalValue = 2149.5;
    // The bounds are 200 / 7 and 400 / 7. Both belong to the allowed range, as the rows with
    // 28.5714 and 57.1428 show.
    p.lower = 28.5714;
    p.upper = 57.1428;
    fake::View v(generalDialogLayout(), p);
    p.onInit(v);
    v.showWindow(true);
    // The mask rounds only what is displayed: the edit shows 29 while the presenter goes on
    // holding 28.5714.
    EXPECT_EQ(v.text(1075), "29");
    EXPECT_EQ(v.focus, 1075);
    EXPECT_TRUE(v.focusSelectAll);
    // kept is the last accepted value, which refused text must not disturb: after 40.5, typing
    // 57.2 leaves 40.5 in place. nan and inf can be read as numbers but are refused, whereas
    // blanks before a number and letters after it are ignored, so "  45x" counts as 45.
    struct Case {
        std::string typed;
        bool enabled;
        double kept;
    } cases[] = {
        {"60", false, 28.5714}, {"40.5", true, 40.5}, {"57.2", false, 40.5}, {"nan", false, 40.5},
        {"inf", false, 40.5},   {"abc", false, 40.5}, {"28.5714", true, 28.5714}, {"57.1428", true, 57.1428},
        {"  45x", true, 45.0},  {"-1", false, 45.0},
    };
    for (const Case& c : cases) {
        v.type(1075, c.typed);
        EXPECT_EQ(v.isEnabled(1025), c.enabled) << c.typed;
        EXPECT_DOUBLE_EQ(p.monitorValue, c.kept) << c.typed;
    }
    v.click(1025);
    EXPECT_EQ(v.endCode, 1);
    // Gives the two writes made at the start time to arrive before the objects go out of scope.
    // The result is not asserted.
    v.pump([&] { std::lock_guard<std::mutex> l(r.mutex); return r.signals.size() >= 2; });
}

TEST(VantrelStepDialogs, HelpWindowOpensOnQuestionMarkAndStaysOpenInLaterSteps) {
    Recorder r;
    fake::Host host;
    SliderStepPresenter first(host, r.services, false);
    first.digitalValue = 3700;
    first.helpTitle = "Zero";
    first.helpContent = "Zero the monitor first.";
    first.helpDefault = "3700";
    fake::View v1(first.layout(), first);
    first.onInit(v1);
    v1.showWindow(true);
    // onInit creates the help window at once but hidden, already filled with this step's texts;
    // the question mark button merely shows it.
    ASSERT_EQ(host.helps.size(), 1u);
    fake::View* help1 = host.helps.back();
    EXPECT_FALSE(help1->shown);
    EXPECT_EQ(help1->text(kHelpTitle), "Zero");
    EXPECT_EQ(help1->text(kHelpDefault), "3700");
    v1.click(kHelpButton);
    EXPECT_TRUE(help1->shown);
    EXPECT_EQ(help1->placedBelow, &v1);
    EXPECT_TRUE(first.helpFlag);
    help1->click(1);  // "Close" hides it
    EXPECT_FALSE(help1->shown);
    // Closing the window hides it but leaves the flag set, so the next step will open its own help
    // again.
    EXPECT_TRUE(first.helpFlag);

    SliderStepPresenter second(host, r.services, true);
    second.digitalValue = 2150;
    // Here the test hands the flag on by hand. In a full run it passes from step to step through
    // the help argument of RunMonitorCalibration.
    second.helpFlag = first.helpFlag;
    fake::View v2(second.layout(), second);
    second.onInit(v2);
    ASSERT_EQ(host.helps.size(), 2u);
    // With the flag set, the help is visible straight after onInit, without a click and before the
    // step itself is shown.
    EXPECT_TRUE(host.helps.back()->shown);
    EXPECT_EQ(host.helps.back()->placedBelow, &v2);

    // When the help window can't be created, the step stays usable and just its help button is
    // disabled.
    host.helpFails = true;
    GeneralStepPresenter third(host, r.services);
    fake::View v3(generalDialogLayout(), third);
    third.onInit(v3);
    EXPECT_FALSE(v3.isEnabled(kHelpButton));
}

TEST(VantrelRun, ArterialPressureWithDefaultSettings) {
    Recorder r;
    fake::Host host;
    std::vector<Seen> seen;
    // One scripted answer for each of the eight steps: zero, maximum and six general ones.
    for (int i = 0; i < 8; ++i) host.steps.push_back(acceptAndRecord(seen));
    // The accepted fit's residuals are shown before the curve is written.
    std::vector<std::string> shown;
    // 99 can't be the number of uploads in this run, so the later check for 0 also proves that the
    // sink was called.
    size_t writtenWhenShown = 99;
    const cal::MessageSink oldSink =
        cal::setMessageSink([&](const std::string& t, const std::string&, cal::MessageIcon icon) {
            shown.push_back(t);
            writtenWhenShown = r.configurations.size();
            EXPECT_EQ(icon, cal::MessageIcon::Information);
        });
    bool help = false;
    const bool done = RunMonitorCalibration(host, r.services, nullptr, arterial(), help);
    cal::setMessageSink(oldSink);
    ASSERT_TRUE(done);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(writtenWhenShown, 0u);
    EXPECT_NE(shown[0].find("The fitted curve meets every point: its worst residual is "), std::string::npos)
        << shown[0];
    // The tolerance is two percent of the digital span: 3700 - 2150 = 1550, and 0.02 * 1550 = 31.
    EXPECT_NE(shown[0].find("(tolerance 31.0)"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("Residuals (reading: digital value, curve, residual):\n  0.0: 3700.0, "),
              std::string::npos) << shown[0];
    EXPECT_EQ(r.initialised, std::vector<int32_t>{1});
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].dialog, kZeroDialog);
    EXPECT_EQ(seen[0].step, "Step 1 of 8");
    EXPECT_EQ(seen[0].digital, 3700);
    EXPECT_EQ(seen[1].dialog, kMinMaxDialog);
    EXPECT_EQ(seen[1].step, "Step 2 of 8");
    EXPECT_TRUE(seen[1].backShown);
    EXPECT_EQ(seen[1].digital, 2150);
    // The first general step is the third of the run, so step k is found at seen[1 + k]. Its
    // proposal divides the range into sevenths: k = 1 gives 200 / 7 = 28.57, shown as 29. The last
    // step alone says Done.
    for (int k = 1; k <= 6; ++k) {
        const Seen& s = seen[1 + k];
        EXPECT_EQ(s.dialog, kGeneralDialog);
        EXPECT_EQ(s.step, "Step " + std::to_string(k + 2) + " of 8");
        char expected[32];
        std::snprintf(expected, sizeof expected, "%.0f", k * 200.0 / 7);
        EXPECT_EQ(s.monitor, expected) << k;
        EXPECT_EQ(s.button, k == 6 ? "Done" : "Next >");
    }
    ASSERT_EQ(r.configurations.size(), 1u);
    EXPECT_EQ(std::get<0>(r.configurations[0]), 1);
    EXPECT_EQ(std::get<2>(r.configurations[0]), "DA_CONFIG0");
    const std::string line = std::get<1>(r.configurations[0]);
    EXPECT_EQ(line.rfind("BP_AB,/dev/fpga/dac08,", 0), 0u) << line;
    // The points lie near the line through (0, 3700) and (200, 2150): c0 near 3700, c1 near -7.75.
    double c3, c2, c1, c0;
    // 22 is the length of "BP_AB,/dev/fpga/dac08,", so reading starts at the first number. The
    // line holds the coefficients from the highest power down, hence c3 first.
    ASSERT_EQ(std::sscanf(line.c_str() + 22, "%lf,%lf,%lf,%lf", &c3, &c2, &c1, &c0), 4) << line;
    EXPECT_NEAR(c0, 3700, 3);
    // This sum is the mean slope of the curve from 0 to 200, (f(200) - f(0)) / 200, which the
    // anchors put at (2150 - 3700) / 200 = -7.75. It holds even if the small higher terms are not
    // zero.
    EXPECT_NEAR(c1 + 200 * c2 + 40000 * c3, -7.75, 0.5);
    // The general steps sent the digital values of the straight line (twice each, at start).
    const std::vector<double> sent = r.takeSignals();
    // Doubles are compared exactly, so this expression has to round as the calibration's own does;
    // rearranging either one may break the match. For k = 1 the value is about 3478.57.
    for (int k = 1; k <= 6; ++k) {
        const double y = 3700 - k * (3700.0 - 2150.0) / 7;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), y), 2) << k;
    }
}

TEST(VantrelRun, AFailedUploadShowsItsCauseAndKeepsTheLineForARetry) {
    struct Case {
        const char* name;
        std::vector<int> answers;  // the retry dialog's answers, one per failed upload
        int failures;
        bool result;
    };
    // failures is how many uploads fail, and each failure opens one retry dialog, so it equals the
    // number of answers in each row.
    const Case cases[] = {
        {"retry succeeds", {ui::kIdOk}, 1, true},
        {"two retries", {ui::kIdOk, ui::kIdOk}, 2, true},
        {"operator gives up", {ui::kIdCancel}, 1, false},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.uploadFailures = c.failures;
        fake::Host host;
        std::vector<Seen> seen;
        for (int i = 0; i < 8; ++i) host.steps.push_back(acceptAndRecord(seen));
        std::vector<std::string> causes;
        for (int answer : c.answers) {
            // The retry dialog takes its answer from the same queue as the steps, so these entries
            // must follow the eight calibration steps. answer is copied because the loop variable
            // is gone when the step runs.
            host.steps.push_back([&causes, answer](fake::View& v) {
                EXPECT_EQ(v.layout.id, kUploadRetryDialog);
                causes.push_back(v.text(kUploadCause));
                v.click(answer);
            });
        }
        bool help = false;
        EXPECT_EQ(RunMonitorCalibration(host, r.services, nullptr, arterial(), help), c.result) << c.name;
        // An empty queue proves that each expected retry dialog was really opened.
        EXPECT_TRUE(host.steps.empty()) << c.name;
        ASSERT_EQ(causes.size(), c.answers.size()) << c.name;
        for (const std::string& cause : causes) EXPECT_NE(cause.find("cannot connect"), std::string::npos) << c.name;
        // Every attempt carried the same calibration line: nothing was lost between them.
        const size_t attempts = c.result ? c.answers.size() + 1 : c.answers.size();
        // Two retries make three attempts, two that failed and one that went through. After Cancel
        // there is just the one failed attempt.
        ASSERT_EQ(r.configurations.size(), attempts) << c.name;
        for (const auto& attempt : r.configurations) EXPECT_EQ(attempt, r.configurations.front()) << c.name;
    }
}

TEST(VantrelRun, ADegenerateFitIsRefusedWithItsNumbersAndNothingIsWritten) {
    // General steps read 0, 0, 0, 100, 200, 200 on the monitor.
    const char* readings[] = {"0", "0", "0", "100", "200", "200"};
    Recorder r;
    MessageRecorder messages;
    fake::Host host;
    std::vector<Seen> seen;
    for (int i = 0; i < 2; ++i) host.steps.push_back(acceptAndRecord(seen));
    // Each reading may repeat the one before it because the bounds of a step include their ends.
    // The steps therefore accept all six, and it is the check of the whole fit that refuses.
    for (const char* reading : readings) {
        host.steps.push_back([reading](fake::View& v) {
            v.type(1075, reading);
            v.click(1025);
        });
    }
    bool help = false;
    EXPECT_FALSE(RunMonitorCalibration(host, r.services, nullptr, arterial(), help));
    EXPECT_TRUE(host.steps.empty());
    EXPECT_TRUE(r.configurations.empty());  // neither written live nor uploaded
    // One message carries both the reason and the residuals, so the operator can see which
    // readings led to the refusal.
    ASSERT_EQ(messages.texts.size(), 1u);
    EXPECT_NE(messages.texts[0].find("Only 3 different monitor readings"), std::string::npos) << messages.texts[0];
    EXPECT_NE(messages.texts[0].find("Residuals"), std::string::npos) << messages.texts[0];
}

TEST(VantrelRun, CentralVenousFirstGeneralStepBounds) {
    Recorder r;
    fake::Host host;
    std::vector<Seen> seen;
    for (int i = 0; i < 3; ++i) host.steps.push_back(acceptAndRecord(seen));
    // The first general step may use the whole range between the minimum and maximum targets, -10
    // to 50 with both ends allowed. Half a unit beyond either end disables Next.
    host.steps.push_back([](fake::View& v) {
        v.type(1075, "-10");
        EXPECT_TRUE(v.isEnabled(1025));
        v.type(1075, "50");
        EXPECT_TRUE(v.isEnabled(1025));
        v.type(1075, "-10.5");
        EXPECT_FALSE(v.isEnabled(1025));
        v.type(1075, "50.5");
        EXPECT_FALSE(v.isEnabled(1025));
        v.click(2);
    });
    bool help = false;
    EXPECT_FALSE(RunMonitorCalibration(host, r.services, nullptr, centralVenous(), help));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].dialog, kMinMaxDialog);
    EXPECT_TRUE(seen[1].backShown);
    // The order is zero, minimum, maximum: 3785 belongs to -10 and 3329 to 50.
    EXPECT_EQ(seen[1].digital, 3785);
    EXPECT_EQ(seen[2].digital, 3329);
    EXPECT_TRUE(r.configurations.empty());
}

TEST(VantrelRun, TemperatureStartsWithTheMinimumStep) {
    Recorder r;
    fake::Host host;
    std::vector<Seen> seen;
    for (int i = 0; i < 10; ++i) host.steps.push_back(acceptAndRecord(seen));
    bool help = false;
    ASSERT_TRUE(RunMonitorCalibration(host, r.services, nullptr, temperature(), help));
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0].dialog, kMinMaxDialog);
    EXPECT_EQ(seen[0].step, "Step 1 of 10");
    // Without a zero step the minimum comes first, and Back is hidden because there is no earlier
    // step to return to.
    EXPECT_FALSE(seen[0].backShown);
    EXPECT_EQ(seen[1].dialog, kMinMaxDialog);
    EXPECT_TRUE(seen[1].backShown);
    // Eight general steps cut the range into nine parts: the first proposes 30 + 12 / 9 = 31.33,
    // shown as 31.3.
    for (int k = 1; k <= 8; ++k) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%.1f", 30 + k * 12.0 / 9);
        EXPECT_EQ(seen[1 + k].monitor, expected) << k;
    }
}

// Goes forward to the second general step, then back twice, and notes what the reopened dialogs
// propose. The final Cancel ends the run without a result.
TEST(VantrelRun, BackReturnsToTheMaximumStepAndKeepsEnteredValues) {
    Recorder r;
    fake::Host host;
    std::vector<Seen> seen;
    std::vector<std::string> log;
    host.steps.push_back(acceptAndRecord(seen));                      // zero
    host.steps.push_back([](fake::View& v) {                          // maximum: adjust to 2100
        v.type(1074, "2100");
        v.click(1024);
    });
    host.steps.push_back([&](fake::View& v) {                         // first general: enter 30, go on
        v.type(1075, "30");
        v.click(1025);
    });
    host.steps.push_back([&](fake::View& v) { v.click(1027); });      // second general: back
    host.steps.push_back([&](fake::View& v) {                         // first general again: proposes 30
        log.push_back(v.text(1075));
        v.click(1027);
    });
    host.steps.push_back([&](fake::View& v) {                         // maximum again: starts at 2100
        log.push_back(v.text(1074));
        v.click(2);
    });
    bool help = false;
    EXPECT_FALSE(RunMonitorCalibration(host, r.services, nullptr, arterial(), help));
    // The entered values win over the computed ones: without them the first general step would
    // propose 29 and the maximum step would start at 2150.
    EXPECT_EQ(log, (std::vector<std::string>{"30", "2100"}));
    // Back moves one step at a time and crosses from the first general step to the maximum. The
    // zero dialog appears once, since the run is cancelled before going back that far.
    EXPECT_EQ(host.dialogs, (std::vector<int>{kZeroDialog, kMinMaxDialog, kGeneralDialog, kGeneralDialog,
                                              kGeneralDialog, kMinMaxDialog}));
}

TEST(VantrelRun, SignalWithoutTwoPointsOrWithABadStepCountIsRefused) {
    // The maximum stays in use in every row, so the first one has a single anchor and lacks a
    // second point. The others have enough anchors but a step count that is zero, negative, too
    // small for three anchors or far too large.
    struct Case {
        int steps;
        bool zero, min;
        std::string message;
    } cases[] = {
        {8, false, false, "Cannot calibrate a monitor without at least two points set"},
        {0, true, false, "Cannot allocate space for results"},
        {1, true, true, "Cannot allocate space for results"},
        {-5, true, false, "Cannot allocate space for results"},
        {1000000, true, false, "Cannot allocate space for results"},
    };
    for (const Case& c : cases) {
        MessageRecorder messages;
        Recorder r;
        fake::Host host;
        CDefaults d = arterial();
        d.collectionSteps = c.steps, d.usesZero = c.zero, d.usesMin = c.min;
        bool help = false;
        EXPECT_FALSE(RunMonitorCalibration(host, r.services, nullptr, d, help));
        EXPECT_EQ(messages.texts, std::vector<std::string>{c.message}) << c.steps;
        // The refusal comes before any dialog opens and before the signal is initialised, so the
        // simulator is left as it was.
        EXPECT_TRUE(host.dialogs.empty());
        EXPECT_TRUE(r.initialised.empty());
    }
}

TEST(VantrelRun, HelpOpenedInStepOneOpensInStepTwo) {
    Recorder r;
    fake::Host host;
    std::vector<bool> helpShown;
    host.steps.push_back([&](fake::View& v) {
        v.click(kHelpButton);
        v.click(1023);
    });
    host.steps.push_back([&](fake::View& v) {
        // This has to be read while the second step is open; helps.back() is then the window
        // created for that step, not the one from step one.
        helpShown.push_back(host.helps.back()->shown);
        v.click(2);
    });
    bool help = false;
    EXPECT_FALSE(RunMonitorCalibration(host, r.services, nullptr, arterial(), help));
    EXPECT_EQ(helpShown, std::vector<bool>{true});
    // The flag comes back to the caller even though the run was cancelled, so a later run can
    // start with the help open.
    EXPECT_TRUE(help);
}

TEST(VantrelRun, ConfigurationLineHasNoNegativeZero) {
    // At six decimals -0.0000001 would print as -0.000000, and the sign has to go. The output also
    // shows the order: the array starts with the constant term, the line with the cubic one.
    const double c[4] = {3700.0, -7.75, -0.0000001, 0.0};
    EXPECT_EQ(configurationLine("BP_AB", "/dev/fpga/dac08", c),
              "BP_AB,/dev/fpga/dac08,0.000000,0.000000,-7.750000,3700.000000");
    const double d[4] = {-0.0, -1.5, 0.25, -0.0000004};
    EXPECT_EQ(configurationLine("ICP", "ch", d), "ICP,ch,0.000000,0.250000,-1.500000,0.000000");
}

TEST(VantrelRun, ValueFormatsFromTheSettingsAreChecked) {
    // A mask comes from the settings and is used with one double, so %s, %n, %f%f and %*d, which
    // would make printf read arguments of another type or number, fall back to plain text. %d is
    // allowed: it cuts 40.9 to 40 and holds 1e300 at the largest 64-bit integer. Text around the
    // conversion is kept.
    struct Case {
        std::string format;
        double value;
        std::string text;
    } cases[] = {
        {"%.0f", 28.5714, "29"}, {"%.1f", 31.3333, "31.3"}, {"%d", 40.9, "40"},   {"%s", 1.5, "1.5"},
        {"%n", 1.5, "1.5"},     {"%f%f", 1.5, "1.5"},     {"%*d", 2, "2"},      {"x%5.2fy", 1.0, "x 1.00y"},
        {"%d", 1e300, "9223372036854775807"}, {"", 2.0, "2"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDouble(c.format, c.value), c.text) << c.format;
}

// Six copies of the arterial settings that differ in id and display name. The ids have to differ,
// because a signal whose id is already taken is disabled.
std::array<CDefaults, 6> sixSignals() {
    std::array<CDefaults, 6> settings;
    for (int n = 0; n < 6; ++n) {
        settings[n] = arterial();
        settings[n].id = n + 1;
        settings[n].displayName = "Signal " + std::to_string(n + 1);
    }
    return settings;
}

// Radio buttons 1040 to 1045 stand for signals 1 to 6. All checked ones are returned, so a test
// notices two checks at once as well as none.
std::vector<int> checkedRadios(const fake::View& v) {
    std::vector<int> out;
    for (int id = 1040; id <= 1045; ++id) {
        if (v.isChecked(id)) out.push_back(id);
    }
    return out;
}

TEST(VantrelSignalDialog, RegistersSixSignalsAndCalibratesTheCheckedOne) {
    Recorder r;
    fake::Host host;  // no scripted steps: every run is cancelled at its first step
    MessageRecorder messages;
    SignalPresenter p(host, r.services, sixSignals(), 6);
    fake::View v(signalDialogLayout(), p);
    p.onInit(v);
    // The signals are registered during onInit, before the window is shown and before the DA
    // process is ready.
    ASSERT_EQ(r.registered.size(), 6u);
    EXPECT_EQ(r.registered[5].id, 6);
    v.showWindow(true);
    EXPECT_TRUE(v.isChecked(1040));
    EXPECT_FALSE(v.isEnabled(kCalibrate));
    // While daReady answers false, Calibrate must stay disabled however long the dialog runs; the
    // pump is expected to give up.
    EXPECT_FALSE(v.pump([&] { return v.isEnabled(kCalibrate); }, 200));
    r.da = true;
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(kCalibrate); }));
    EXPECT_GE(r.subscribes.load(), 1);

    // Calibrate runs the checked signal, then moves the check down the list and wraps after the last.
    std::vector<int> checked;
    // Seven clicks on six signals show the wrap: the sixth moves the check back to 1040 and the
    // seventh calibrates signal 1 a second time.
    for (int i = 0; i < 7; ++i) {
        v.click(kCalibrate);
        const std::vector<int> now = checkedRadios(v);
        ASSERT_EQ(now.size(), 1u);
        checked.push_back(now[0]);
        EXPECT_TRUE(v.shown);
    }
    EXPECT_EQ(checked, (std::vector<int>{1041, 1042, 1043, 1044, 1045, 1040, 1041}));
    // A run initialises its signal before the first step opens, so the id is recorded even though
    // each run is cancelled there.
    EXPECT_EQ(r.initialised, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 1}));
    // Cancelling a run is the operator's choice and brings up no message.
    EXPECT_TRUE(messages.texts.empty());

    v.click(2);  // "Disconnect"
    EXPECT_EQ(v.endCode, 2);
}

TEST(VantrelSignalDialog, SignalsBeyondNumMonitorsAreDisabledAndNeverCalibrated) {
    Recorder r;
    r.da = true;
    fake::Host host;
    MessageRecorder messages;
    SignalPresenter p(host, r.services, sixSignals(), 3);
    fake::View v(signalDialogLayout(), p);
    p.onInit(v);
    // With three monitors the radios 1040 to 1042 are enabled and the rest are not; signals 4 to 6
    // are not registered either.
    for (int id = 1040; id <= 1045; ++id) EXPECT_EQ(v.isEnabled(id), id < 1043) << id;
    EXPECT_EQ(r.registered.size(), 3u);
    v.setChecked(1044, true);  // signal 5 chosen although only 3 monitors are set
    v.showWindow(true);
    EXPECT_EQ(checkedRadios(v), std::vector<int>{1040});  // the choice falls back to a signal that can run
    // showWindow has already corrected the first bad choice, so it is made again here to reach the
    // check inside Calibrate itself.
    v.setChecked(1040, false);
    v.setChecked(1044, true);
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(kCalibrate); }));
    v.click(kCalibrate);  // signal 5 is not calibrated, and nor is any other in its place
    EXPECT_TRUE(r.initialised.empty());
    EXPECT_TRUE(r.configurations.empty());
    v.setChecked(1044, false);
    v.setChecked(1040, true);
    // The check now wraps after the third signal instead of the sixth, so three clicks bring it
    // back to 1040.
    for (int i = 0; i < 3; ++i) v.click(kCalibrate);
    EXPECT_EQ(r.initialised, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(checkedRadios(v), std::vector<int>{1040});
    EXPECT_TRUE(messages.texts.empty());  // the count of monitors is a choice, not a fault
}

TEST(VantrelSignalDialog, ANumberOfMonitorsOutsideOneToSixIsRefusedWithItsReason) {
    // The values lie just outside both ends of 1 to 6 and well beyond them. None is clamped to the
    // nearest limit: all six signals are offered instead, and the message says so.
    for (int monitors : {0, -1, 7, 100}) {
        SCOPED_TRACE(monitors);
        Recorder r;
        fake::Host host;
        MessageRecorder messages;
        SignalPresenter p(host, r.services, sixSignals(), monitors);
        fake::View v(signalDialogLayout(), p);
        p.onInit(v);
        ASSERT_EQ(messages.texts.size(), 1u);
        EXPECT_EQ(messages.texts[0], "NUM_MONITORS " + std::to_string(monitors) +
                                         " is not between 1 and 6 and is not used: all 6 signals are offered.\n");
        for (int id = 1040; id <= 1045; ++id) EXPECT_TRUE(v.isEnabled(id)) << id;
        EXPECT_EQ(r.registered.size(), 6u);
    }
    // Together with a signal of bad settings: one message that says both.
    Recorder r;
    fake::Host host;
    MessageRecorder messages;
    std::array<CDefaults, 6> settings = sixSignals();
    // Index 2 is signal 3 with radio 1042. Three steps give three points, too few for the four
    // coefficients of a cubic.
    settings[2].collectionSteps = 3;
    SignalPresenter p(host, r.services, settings, 0);
    fake::View v(signalDialogLayout(), p);
    p.onInit(v);
    ASSERT_EQ(messages.texts.size(), 1u);
    EXPECT_EQ(messages.texts[0].rfind("NUM_MONITORS 0 is not between 1 and 6", 0), 0u) << messages.texts[0];
    EXPECT_NE(messages.texts[0].find("These signals are disabled by their settings:\nSignal 3: "), std::string::npos)
        << messages.texts[0];
    EXPECT_FALSE(v.isEnabled(1042));
}

TEST(VantrelSignalDialog, UnsafeOrUnusableSettingsDisableTheirSignalAtStartWithTheReason) {
    struct Case {
        const char* name;
        // Changes one field of settings that are otherwise good, so the reason shown must come
        // from that field.
        std::function<void(CDefaults&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"variable", [](CDefaults& d) { d.configVariable = "DA_CONFIG1 && touch /tmp/x"; }, "configuration variable"},
        {"channel", [](CDefaults& d) { d.channel = "/dev/fpga/dac08$(touch /tmp/x)"; }, "The channel"},
        {"signal name", [](CDefaults& d) { d.signalName = "BP_AB;reboot"; }, "The signal name"},
        {"steps", [](CDefaults& d) { d.collectionSteps = 3; }, "collection steps 3"},
        {"too many steps", [](CDefaults& d) { d.collectionSteps = 100000; }, "collection steps 100000"},
        {"mask", [](CDefaults& d) { d.valuesMask = "%s"; }, "values mask"},
        {"no anchors", [](CDefaults& d) { d.usesZero = 0, d.usesMin = 0; }, "Neither a zero"},
        {"duplicate id", [](CDefaults& d) { d.id = 1; }, "already that of another signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.da = true;
        fake::Host host;
        MessageRecorder messages;
        std::array<CDefaults, 6> settings = sixSignals();
        // Index 1 is signal 2 with radio 1041. In the duplicate row it takes the id of signal 1;
        // the earlier owner keeps the id and stays enabled.
        c.spoil(settings[1]);
        SignalPresenter p(host, r.services, settings, 6);
        fake::View v(signalDialogLayout(), p);
        p.onInit(v);
        EXPECT_FALSE(v.isEnabled(1041));
        EXPECT_TRUE(v.isEnabled(1040));
        ASSERT_EQ(messages.texts.size(), 1u);
        EXPECT_NE(messages.texts[0].find("Signal 2: "), std::string::npos) << messages.texts[0];
        EXPECT_NE(messages.texts[0].find(c.reason), std::string::npos) << messages.texts[0];
        // The spoiled signal never reaches the link, and choosing it writes nothing.
        EXPECT_EQ(r.registered.size(), 5u);
        v.showWindow(true);
        ASSERT_TRUE(v.pump([&] { return v.isEnabled(kCalibrate); }));
        // The disabled radio is checked by hand, past what the dialog lets an operator do, to show
        // that Calibrate tests the signal again before it starts a run.
        v.setChecked(1040, false);
        v.setChecked(1041, true);
        v.click(kCalibrate);
        EXPECT_TRUE(r.initialised.empty());
        EXPECT_TRUE(r.takeSignals().empty());
        EXPECT_TRUE(r.configurations.empty());
    }
}

TEST(VantrelMainDialog, ListsTheSimulatorsInOrderAndFillsTheFieldsOnSelection) {
    Recorder r;
    r.simulators = {std::make_shared<cal::ProcessConnection>("VALDO 1", "10.0.0.5", 28999),
                    std::make_shared<cal::ProcessConnection>("BABY 2", "10.0.0.6", 29000)};
    MainPresenter p(r.services, [](com_kelmo::calibration::ui::DialogView&, const std::string&, const std::string&) {});
    fake::View v(mainDialogLayout(), p);
    p.onInit(v);
    v.showWindow(true);
    // The list stays disabled while the search for simulators runs, and waits counts the one wait
    // that is open. Both change back when the result arrives.
    EXPECT_FALSE(v.isEnabled(kSimulatorList));
    EXPECT_FALSE(v.isEnabled(kConnect));
    EXPECT_EQ(v.waits, 1);
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(kSimulatorList); }));
    EXPECT_EQ(v.waits, 0);
    ASSERT_EQ(v.rowCount(kSimulatorList), 2);
    EXPECT_EQ(v.at(kSimulatorList).rows[0], (std::vector<std::string>{"VALDO 1", "10.0.0.5", "28999"}));
    EXPECT_EQ(v.at(kSimulatorList).rows[1], (std::vector<std::string>{"BABY 2", "10.0.0.6", "29000"}));

    // Selecting a row fills the fields and enables Connect; until then there is nothing to connect
    // to.
    p.onRowSelected(kSimulatorList, 1);
    EXPECT_EQ(p.selectedName(), "BABY 2");
    EXPECT_EQ(v.text(kIpAddress), "10.0.0.6");
    EXPECT_EQ(v.text(kPort), "29000");
    EXPECT_TRUE(v.at(kPort).readOnly);
    EXPECT_TRUE(v.isEnabled(kConnect));
    p.onRowSelected(kSimulatorList, 0);
    EXPECT_EQ(p.selectedName(), "VALDO 1");
    EXPECT_EQ(p.selectedPort(), 28999);

    // A port that is not a number from 1 to 65535 becomes 0. Without the range check 70000 would
    // wrap to 4464 in sixteen bits and point at another port.
    struct Case {
        std::string text;
        int port;
    } cases[] = {{"abc", 0}, {"70000", 0}, {"-1", 0}, {"8080", 8080}, {"", 0}};
    for (const Case& c : cases) {
        // The port is taken from the text of the selected row, so changing the cell and selecting
        // the row again is enough to test the parsing.
        v.at(kSimulatorList).rows[0][2] = c.text;
        p.onRowSelected(kSimulatorList, 0);
        EXPECT_EQ(p.selectedPort(), c.port) << c.text;
    }
}

TEST(VantrelMainDialog, NoSimulatorKeepsTheListDisabledButTheDialogUsable) {
    Recorder r;
    std::atomic<bool> release{false};
    // Holds the search open until the test releases it, so the dialog can be examined while the
    // search is still running.
    r.services.discover = [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cal::SimulatorList{};
    };
    MainPresenter p(r.services, [](com_kelmo::calibration::ui::DialogView&, const std::string&, const std::string&) {});
    {
        fake::View v(mainDialogLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        EXPECT_FALSE(v.pump([&] { return v.isEnabled(kSimulatorList); }, 100));
        EXPECT_EQ(v.waits, 1);
        // Closing works in the middle of a search and ends the dialog with 2.
        p.onClose();
        EXPECT_EQ(v.endCode, 2);
        // Must be set before the view goes out of scope; otherwise the search would keep looping,
        // and anything that waits for it to end would hang.
        release = true;
    }
}

TEST(VantrelMainDialog, ConnectWaitsWithoutBlockingThenRunsTheCalibration) {
    Recorder r;
    r.simulators = {std::make_shared<cal::ProcessConnection>("VALDO", "127.0.0.1", 28999)};
    std::vector<std::string> runs;
    bool hiddenDuringRun = false;
    // The callback needs the view, but the view is built from the presenter and so comes later.
    // The pointer is filled in before anything can start a run.
    fake::View* view = nullptr;
    MainPresenter p(r.services, [&](com_kelmo::calibration::ui::DialogView&, const std::string& host, const std::string& port) {
        runs.push_back(host + ":" + port);
        hiddenDuringRun = !view->shown;
    });
    fake::View v(mainDialogLayout(), p);
    view = &v;
    p.onInit(v);
    v.showWindow(true);
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(kSimulatorList); }));
    // The Cancel button is hidden until a connection attempt starts and shows again only for as
    // long as one is under way.
    EXPECT_FALSE(v.isControlShown(2));
    p.onRowSelected(kSimulatorList, 0);
    // Returns at once although the connect service blocks; from here on the timer does the
    // waiting.
    v.click(kConnect);
    EXPECT_TRUE(p.connecting());
    EXPECT_EQ(v.timers.count(MainPresenter::kConnectTimer), 1u);
    EXPECT_EQ(v.waits, 1);
    EXPECT_FALSE(v.isEnabled(kConnect));
    EXPECT_TRUE(v.isControlShown(2));
    ASSERT_TRUE(waitUntilConnected(r));
    p.onTimer(MainPresenter::kConnectTimer);  // not ready yet: keeps waiting
    EXPECT_TRUE(runs.empty());
    // 29 seconds on the test's clock is still inside the limit of 30, so the attempt goes on.
    r.clock += std::chrono::seconds(29);
    p.onTimer(MainPresenter::kConnectTimer);
    EXPECT_TRUE(p.connecting());
    r.registrar = true;
    // The first tick after the registrar is ready runs the whole calibration inside this call,
    // with the main dialog hidden, and then disconnects. That is why the results can be checked on
    // the next lines.
    p.onTimer(MainPresenter::kConnectTimer);
    EXPECT_EQ(runs, std::vector<std::string>{"127.0.0.1:28999"});
    EXPECT_TRUE(hiddenDuringRun);
    EXPECT_TRUE(v.shown);
    EXPECT_FALSE(p.connecting());
    EXPECT_GE(r.disconnects.load(), 1);
    // The link is closed after the run, which also lets the blocked connect service return.
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(v.waits, 0);
    EXPECT_TRUE(v.isEnabled(kConnect));
    EXPECT_EQ(r.connects, std::vector<std::string>{"VALDO@127.0.0.1:28999"});
}

TEST(VantrelMainDialog, ConnectGivesUpAfterThirtySecondsOrOnCancel) {
    // Both ways of giving up must leave the same state behind, so the checks after the branch are
    // shared.
    for (bool cancel : {false, true}) {
        MessageRecorder messages;
        Recorder r;
        r.simulators = {std::make_shared<cal::ProcessConnection>("VALDO", "127.0.0.1", 28999)};
        int runs = 0;
        MainPresenter p(r.services, [&](com_kelmo::calibration::ui::DialogView&, const std::string&, const std::string&) { ++runs; });
        fake::View v(mainDialogLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        ASSERT_TRUE(v.pump([&] { return v.isEnabled(kSimulatorList); }));
        p.onRowSelected(kSimulatorList, 0);
        v.click(kConnect);
        if (cancel) {
            v.click(2);
            EXPECT_TRUE(messages.texts.empty());
        } else {
            // One millisecond short of the limit the attempt still waits; at exactly 30000 ms it
            // ends with the message.
            r.clock += std::chrono::milliseconds(29999);
            p.onTimer(MainPresenter::kConnectTimer);
            EXPECT_TRUE(p.connecting());
            r.clock += std::chrono::milliseconds(1);
            p.onTimer(MainPresenter::kConnectTimer);
            EXPECT_EQ(messages.texts, std::vector<std::string>{"The simulator did not answer within 30 seconds."});
        }
        // No calibration has run, the link is closed, the timer and the wait are gone, and Connect
        // is enabled again for another try.
        EXPECT_FALSE(p.connecting());
        EXPECT_EQ(runs, 0);
        EXPECT_FALSE(r.connected);
        EXPECT_EQ(v.timers.count(MainPresenter::kConnectTimer), 0u);
        EXPECT_EQ(v.waits, 0);
        EXPECT_TRUE(v.isEnabled(kConnect));
        EXPECT_FALSE(v.isControlShown(2));
        EXPECT_FALSE(v.ended);  // the dialog stays; the operator can try again
    }
}
