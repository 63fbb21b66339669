// Ostrivo's dialogs driven headless through their presenters, over the process-wide link (no
// connection: values are handed to the link's observer and capture as its thread would).
#include "FakeDialogView.h"
#include "CalibrationMessage.h"
#include "OstrivoDialogs.h"

#include "DAVOZEvent.h"
#include "DAVOZPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

using namespace com_kelmo::defib;
using namespace com_kelmo::defib::dialogs;
namespace cal = com_kelmo::calibration;
namespace ui = com_kelmo::calibration::ui;

namespace {

// One message box as the sink received it. SetUp fills it by aggregate initialisation as {text,
// title, icon}, so the order of the fields must match that call.
struct Message {
    std::string text, title;
    cal::MessageIcon icon;
};

using Pairs = std::vector<std::pair<float, float>>;

// Each test builds a host, a presenter and a fake view in that order. The view refers to the
// presenter and the presenter to the host, so reverse destruction takes down the view first.
// Answers to the modal dialogs are queued in host.steps before the click that opens them. The link
// is one object for the whole process, so pairs, table and flags outlive a presenter and have to
// be reset around each test.
class OstrivoDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        link().resetForTest();
        // The sink records messages under a mutex because a message may be raised while other
        // threads run. The lambda holds this fixture's address, so the previous sink is kept for
        // TearDown to put back.
        oldSink_ = cal::setMessageSink([this](const std::string& text, const std::string& title, cal::MessageIcon icon) {
            std::lock_guard<std::mutex> hold(mutex_);
            messages_.push_back({text, title, icon});
        });
    }
    void TearDown() override {
        // The old sink goes back before the link is reset and before the fixture dies; otherwise
        // the process-wide sink would still point at a destroyed object.
        cal::setMessageSink(oldSink_);
        link().resetForTest();
    }
    static SimulatorLink& link() { return SimulatorLink::getInstance(); }
    // Returns a copy taken under the lock, so a test can index it while another thread appends.
    // Each call is a new snapshot: a reference into the result lives only as long as the
    // expression that made the call.
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }
    // Keeps the key and value order of the list it is given, and the two lists differ. Captured
    // pairs read (setting, digital), such as {50, 1000}, while table rows read (digital, setting),
    // such as {500, 50}.
    static Pairs pairsOf(const utility::PairList& list) {
        Pairs out;
        for (const auto& p : list) out.emplace_back(p.getKey(), p.getValue());
        return out;
    }
    static Pairs captured() {
        std::lock_guard<std::mutex> hold(link().tablesMutex());
        return pairsOf(link().tables().capturedPairs);
    }
    static Pairs table() {
        std::lock_guard<std::mutex> hold(link().tablesMutex());
        return pairsOf(link().tables().lookupTable);
    }
    // Puts a pair straight into the link's tables, without a capture or an entry dialog, for tests
    // that are about what happens after the capture. The command works on shared tables, so it
    // runs under their mutex.
    static void addPair(float setting, float digital) {
        std::lock_guard<std::mutex> hold(link().tablesMutex());
        command::AddDefibPairCommand(link().tables(), setting, digital).execute();
    }
    // A value captured on the link's thread.
    static void deliver(float value) {
        // The join means that the observers have been called by the time this returns, so a test
        // may fire the capture timer directly afterwards.
        std::thread([value] { link().notifyObservers(value); }).join();
    }
    // A DEFIB process event with id 6301 as the link receives it.
    static void event(const char* name, float value) {
        davoz::DAVOZEventArgumentList arguments;
        arguments.Append(new davoz::DAVOZPacket("name", name));
        arguments.Append(new davoz::DAVOZPacket("value", value));
        link().handleEvent(&arguments);
    }
    // One shock in a waiting defibrillation dialog: the value reaches the dialog, the timer takes
    // it up and the entry dialog (the next scripted dialog) gets `setting`.
    static void shock(fake::Host& host, fake::View& v, float digital, int setting) {
        // The view must belong to a capture dialog; the reference cast throws std::bad_cast for
        // any other presenter.
        auto& capture = dynamic_cast<CapturePresenter&>(v.presenter);
        bool entered = false;
        // Pushed to the front so that this entry dialog is answered first, even when answers for
        // later dialogs are already queued. The step refers to locals of this function, which is
        // why the pump below waits for entered before the normal return.
        host.steps.push_front([&, digital](fake::View& entry) {
            EXPECT_EQ(entry.caption, "Captured defibrillator event");
            EXPECT_EQ(entry.text(kUnitText), "Joules");
            EXPECT_EQ(entry.text(kSettingEdit), "0");
            char measured[64];
            // Rounded to a whole number as the dialog shows it: 1234.0 gives "Measured value:
            // 1234".
            std::snprintf(measured, sizeof measured, "Measured value: %.0f", static_cast<double>(digital));
            EXPECT_EQ(entry.text(kMeasuredText), measured);
            entry.type(kSettingEdit, std::to_string(setting));
            entry.click(ui::kIdOk);
            entered = true;
        });
        deliver(digital);
        capture.onTimer(kCaptureTimer);
        // Waiting for capturing() as well as entered means the dialog is armed again, so shocks
        // can follow one another directly. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_TRUE(v.pump([&] { return entered && capture.capturing(); }));
    }

    std::mutex mutex_;
    std::vector<Message> messages_;
    cal::MessageSink oldSink_;
};

// The table for the captures 50 at 1000, 100 at 2000 and 150 at 3000. Rows after {0, 0} start
// halfway between neighbouring readings: (0 + 1000) / 2 = 500, (1000 + 2000) / 2 = 1500, (2000 +
// 3000) / 2 = 2500. The closing row at 30000 repeats the last setting.
const Pairs kFiveRowTable = {{0, 0}, {500, 50}, {1500, 100}, {2500, 150}, {30000, 150}};

// Drives the entry dialog alone, once per typed text. Only digits are accepted, and leading zeros
// are dropped from the value but not from the edit. An empty edit gets the initial setting back,
// while other refused text stays there to be corrected. After a refusal the presenter's setting is
// still the initial one.
TEST_F(OstrivoDialogs, ValueEntryRefusesWhatIsNotASettingAndKeepsTheDialog) {
    struct Case {
        bool defib;
        int32_t initial;
        std::string typed;
        int code;          // -1: the dialog stays
        int32_t setting;
        std::string message;
        std::string edit;  // the edit's text afterwards
    } cases[] = {
        {true, 0, "150", ui::kIdOk, 150, "", "150"},
        {true, 0, "0075", ui::kIdOk, 75, "", "0075"},
        {false, 20, "9999", ui::kIdOk, 9999, "", "9999"},
        {true, 0, "", -1, 0, "No value informed", "0"},
        {false, 20, "", -1, 20, "No value informed", "20"},
        {true, 0, "12a", -1, 0, "Only a numeric value is allowed", "12a"},
        {true, 0, "-5", -1, 0, "Only a numeric value is allowed", "-5"},
        {true, 0, "1.5", -1, 0, "Only a numeric value is allowed", "1.5"},
        {true, 0, " 7", -1, 0, "Only a numeric value is allowed", " 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        messages_.clear();
        EventValuePresenter p;
        p.defibMode = c.defib;
        p.setting = c.initial;
        fake::View v(eventValueLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        EXPECT_EQ(v.caption, c.defib ? "Captured defibrillator event" : "Captured pace event");
        EXPECT_EQ(v.text(kUnitText), c.defib ? "Joules" : "mA");
        EXPECT_EQ(v.text(kSettingEdit), std::to_string(c.initial));
        EXPECT_EQ(v.focus, kSettingEdit);
        EXPECT_TRUE(v.focusSelectAll);
        // Initialisation has already put the focus on the edit. Clearing it here makes the later
        // check prove that the refusal set it again.
        v.focus = 0;
        v.type(kSettingEdit, c.typed);
        v.click(ui::kIdOk);
        // The end code means something only once the dialog has ended, so -1 stands for a dialog
        // that is still open.
        EXPECT_EQ(v.ended ? v.endCode : -1, c.code);
        EXPECT_EQ(p.setting, c.setting);
        EXPECT_EQ(v.text(kSettingEdit), c.edit);
        if (c.message.empty()) {
            EXPECT_TRUE(messages().empty());
        } else {
            ASSERT_EQ(messages().size(), 1u);
            EXPECT_EQ(messages()[0].text, c.message);
            EXPECT_EQ(messages()[0].title, "Entering a value");
            EXPECT_EQ(messages()[0].icon, cal::MessageIcon::Warning);
            EXPECT_EQ(v.focus, kSettingEdit);  // selected again for a new entry
        }
    }
    EventValuePresenter p;
    fake::View v(eventValueLayout(), p);
    p.onInit(v);
    v.click(ui::kIdCancel);
    EXPECT_EQ(v.endCode, ui::kIdCancel);
    const auto& controls = eventValueLayout().controls;
    const auto edit = std::find_if(controls.begin(), controls.end(), [](const auto& c) { return c.id == kSettingEdit; });
    ASSERT_NE(edit, controls.end());
    // Four characters, and digits only, make 9999 the largest setting that can be typed.
    EXPECT_EQ(edit->maxLength, 4);
}

// Runs a whole defibrillation calibration: wait, four shocks at three settings, "Done", a look at
// the data, then "Update". It also follows the resources held while waiting: the timer, the wait
// cursor and the ECG noise are there during the capture and gone when the dialog has ended.
TEST_F(OstrivoDialogs, DefibrillationCaptureTakesThreeShocksAndEndsWithUpdate) {
    fake::Host host;
    DefibCapturePresenter p(host);
    fake::View v(defibCaptureLayout(), p);
    p.onInit(v);
    v.showWindow(true);
    // Capturing is waited for because it need not have begun when showWindow returns; the pump
    // keeps the view running until the condition holds.
    ASSERT_TRUE(v.pump([&] { return p.capturing(); }));
    EXPECT_FALSE(v.isControlShown(kSimulateShock));
    EXPECT_FALSE(v.isControlShown(kEcgLabel));
    EXPECT_EQ(v.at(kDefibProgress).low, 1);
    EXPECT_EQ(v.at(kDefibProgress).high, 15);
    EXPECT_TRUE(v.isControlShown(kDefibWaiting));
    EXPECT_EQ(v.text(kDefibWaiting), "Waiting for the first defibrillation event");
    EXPECT_EQ(v.text(kDefibInstruction), "Configure the initial defibrillation setting on the medical device, then shock.");
    EXPECT_EQ(v.timers.at(kCaptureTimer), 250);
    EXPECT_EQ(v.waits, 1);
    // The ECG noise runs while the dialog waits, and the progress bar moves.
    EXPECT_TRUE(v.pump([&] { return link().isEcgRunning(); }));
    // The range starts at 1, so a position of 2 or more shows that the bar has moved.
    EXPECT_TRUE(v.pump([&] { return v.position(kDefibProgress) >= 2; }));
    p.onTimer(kCaptureTimer);  // nothing captured yet
    // A tick without a captured value must leave the timer running, or the next shock would never
    // be taken up.
    EXPECT_EQ(v.timers.count(kCaptureTimer), 1u);

    shock(host, v, 1000.0f, 50);
    EXPECT_EQ(v.text(kDefibWaiting), "Waiting for a new defibrillation event");
    EXPECT_EQ(v.text(kDefibInstruction), "Configure the next defibrillation setting on the medical device, then shock.");
    EXPECT_EQ(v.timers.at(kCaptureTimer), 250);
    // Still 1 after a shock: taking the value and arming again must leave the wait count balanced,
    // so that the end of the dialog can bring it to 0.
    EXPECT_EQ(v.waits, 1);
    shock(host, v, 2000.0f, 100);
    shock(host, v, 2900.0f, 150);
    shock(host, v, 3000.0f, 150);  // the same setting again: the later value wins
    EXPECT_EQ(captured(), (Pairs{{50, 1000}, {100, 2000}, {150, 3000}}));

    int questions = 0;
    // Viewing the data uses up this step without settling the question. The question is then put
    // again and takes the second step, which is why questions reaches 2.
    host.steps.push_back([&](fake::View& q) {
        ++questions;
        EXPECT_EQ(q.placedOverTop, &v);
        EXPECT_EQ(q.text(kUpdateQuestion), "Update the simulator?");
        q.click(kViewData);
    });
    host.steps.push_back([&](fake::View& q) {
        ++questions;
        q.click(ui::kIdOk);  // "Update"
    });
    v.click(kDefibDone);
    EXPECT_EQ(questions, 2);
    ASSERT_TRUE(v.ended);
    EXPECT_EQ(v.endCode, ui::kIdOk);
    EXPECT_TRUE(link().getUpdateRequested());
    // The replaced reading of 2900 leaves no trace: with it the fourth row would start at (2000 +
    // 2900) / 2 = 2450 instead of 2500.
    EXPECT_EQ(table(), kFiveRowTable);
    EXPECT_TRUE(captured().empty());  // "Update": the table holds them now
    ASSERT_EQ(messages().size(), 2u);
    // The operator is told that the second shock at 150 J replaced the first one.
    EXPECT_EQ(messages()[0].title, "Defibrillator Calibration");
    EXPECT_EQ(messages()[0].text, "The earlier capture for 150 J (measured 2900) is replaced by this one (measured 3000).");
    EXPECT_EQ(messages()[1].title, "Calibration Information");
    EXPECT_EQ(messages()[1].icon, cal::MessageIcon::Information);
    // Only the first two rows are compared. Each number is padded to ten characters with two
    // decimals.
    EXPECT_NE(messages()[1].text.find("{      0.00 -       0.00}\n{    500.00 -      50.00}"), std::string::npos);
    EXPECT_FALSE(link().isEcgRunning());
    EXPECT_EQ(v.waits, 0);
    EXPECT_EQ(v.timers.count(kCaptureTimer), 0u);
}

// A refused value must cost nothing but a message: no entry dialog, no pair, and the capture armed
// again for the next shock. Zero and 30000 are refused as well, as they are the readings of the
// table's own first and last rows.
TEST_F(OstrivoDialogs, UnusableCapturesAreRefusedBeforeTheEntryDialog) {
    // A DEFIB_DIG event without a value (-999), a NaN, and values no table row can hold.
    const float refused[] = {-999.0f, std::numeric_limits<float>::quiet_NaN(), -5.0f, 0.0f, 30000.0f,
                             std::numeric_limits<float>::infinity()};
    fake::Host host;
    DefibCapturePresenter p(host);
    fake::View v(defibCaptureLayout(), p);
    p.onInit(v);
    v.showWindow(true);
    ASSERT_TRUE(v.pump([&] { return p.capturing(); }));
    size_t expectedMessages = 0;
    for (float value : refused) {
        SCOPED_TRACE(value);
        // NaN compares unequal to everything, so it takes the other branch and is delivered as a
        // value.
        if (value == -999.0f) {
            // As the link passes on an event that carries no value.
            davoz::DAVOZEventArgumentList arguments;
            arguments.Append(new davoz::DAVOZPacket("name", "DEFIB_DIG"));
            std::thread([&] { link().handleEvent(&arguments); }).join();
        } else {
            deliver(value);
        }
        p.onTimer(kCaptureTimer);
        ++expectedMessages;
        // Both conditions are needed: the message shows that the value was dealt with, and
        // capturing() that the dialog is ready for the next one in the loop.
        ASSERT_TRUE(v.pump([&] { return messages().size() == expectedMessages && p.capturing(); }));
        EXPECT_NE(messages().back().text.find("not a usable reading"), std::string::npos) << messages().back().text;
        EXPECT_TRUE(captured().empty());
    }
    EXPECT_TRUE(host.dialogs.empty());  // no entry dialog was offered
    shock(host, v, 1234.0f, 50);  // a usable value still goes through, its value shown
    EXPECT_EQ(captured(), (Pairs{{50, 1234}}));
    v.click(kDefibReset);
}

// Sorted by reading, the pairs give the settings 50 at 1000, 150 at 2000 and 100 at 3000, so the
// fall is from 150 to 100. The pair at the lower end of the fall, 100 J, is removed. No table is
// stored and no update requested, and the dialog goes on capturing so that the setting can be
// taken again.
TEST_F(OstrivoDialogs, ATableWhoseSettingsFallIsRefusedAndNeverOffered) {
    fake::Host host;
    DefibCapturePresenter p(host);
    fake::View v(defibCaptureLayout(), p);
    p.onInit(v);
    v.showWindow(true);
    ASSERT_TRUE(v.pump([&] { return p.capturing(); }));
    addPair(50, 1000);
    addPair(100, 3000);
    addPair(150, 2000);  // more energy, a lower reading
    v.click(kDefibDone);
    EXPECT_TRUE(host.dialogs.empty());  // neither the question nor the gap warning
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_NE(messages()[0].text.find("not in ascending order"), std::string::npos) << messages()[0].text;
    EXPECT_NE(messages()[0].text.find("150 -> 100 (unit = J)"), std::string::npos) << messages()[0].text;
    // The pair that makes the table fall is taken out and named; the two that ascend stay.
    EXPECT_NE(messages()[0].text.find("taken out of the calibration:\n100 J (measured 3000)\nThe other 2 pairs are kept"),
              std::string::npos)
        << messages()[0].text;
    EXPECT_EQ(captured(), (Pairs{{50, 1000}, {150, 2000}}));
    EXPECT_TRUE(table().empty());
    EXPECT_FALSE(link().getUpdateRequested());
    EXPECT_FALSE(v.ended);
    EXPECT_TRUE(p.capturing());
    EXPECT_EQ(v.text(kDefibWaiting), "Waiting for a new defibrillation event");
    v.click(kDefibReset);
}

// Covers the ways "Done" can leave the defibrillation dialog open. "Redo" drops pairs and table
// and starts again at the first event. "Ignore" and "Cancel" keep both, so that a later "Done" can
// build on the same captures, but neither requests an update.
TEST_F(OstrivoDialogs, DefibrillationDoneWithoutDataOrWithPointsTooClose) {
    using Step = fake::Host::Step;
    struct Case {
        const char* name;
        Pairs shocks;  // (digital, setting)
        std::vector<Step> after;
        std::vector<std::string> titles;
        Pairs table;
        std::string waiting;
        Pairs capturedAfter;  // (setting, digital): what "Ignore" and "Cancel" keep for the next "Done"
    } cases[] = {
        {"nothing captured", {}, {}, {"Defibrillator Calibration"}, {}, "Waiting for the first defibrillation event", {}},
        {"too close, redo",
         {{1000, 10}, {1050, 20}, {1100, 30}},
         {[](fake::View& e) { e.click(kShowErrors); e.click(ui::kIdOk); }},
         {"Error information"},
         {},
         "Waiting for the first defibrillation event",
         {}},
        {"too close, ignore",
         {{1000, 10}, {1050, 20}, {1100, 30}},
         {[](fake::View& e) { e.click(ui::kIdCancel); }},
         {},
         {{0, 0}, {500, 10}, {1025, 20}, {1075, 30}, {30000, 30}},
         "Waiting for a new defibrillation event",
         {{10, 1000}, {20, 1050}, {30, 1100}}},
        {"good table, cancel",
         {{1000, 50}, {2000, 100}, {3000, 150}},
         {[](fake::View& q) { q.click(ui::kIdCancel); }},
         {},
         kFiveRowTable,
         "Waiting for a new defibrillation event",
         {{50, 1000}, {100, 2000}, {150, 3000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the pairs of one case would count as captures of the next.
        link().resetForTest();
        messages_.clear();
        fake::Host host;
        DefibCapturePresenter p(host);
        fake::View v(defibCaptureLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        ASSERT_TRUE(v.pump([&] { return p.capturing(); }));
        for (const auto& [digital, setting] : c.shocks) shock(host, v, digital, static_cast<int>(setting));
        for (const Step& s : c.after) host.steps.push_back(s);
        v.click(kDefibDone);
        // Every scripted answer must have been used; a step left over means that an expected
        // dialog never opened.
        EXPECT_TRUE(host.steps.empty());
        EXPECT_FALSE(v.ended);
        EXPECT_FALSE(link().getUpdateRequested());
        EXPECT_TRUE(p.capturing());
        EXPECT_EQ(v.text(kDefibWaiting), c.waiting);
        EXPECT_EQ(captured(), c.capturedAfter);
        EXPECT_EQ(table(), c.table);
        std::vector<std::string> titles;
        for (const Message& m : messages()) titles.push_back(m.title);
        EXPECT_EQ(titles, c.titles);
        if (!messages().empty() && titles[0] == "Error information") {
            // Only 20 - 30 is named although all readings are 50 apart, which fits a distance
            // taken between table rows: 1025 to 1075 is 50, below 85, while 500 to 1025 is 525.
            EXPECT_EQ(messages()[0].text,
                      "ERROR: The calibration pairs below are too close together:\n "
                      "20 - 30 (unit = J) (minimum distance threshold = 85)\n");
        }
        if (!messages().empty() && titles[0] == "Defibrillator Calibration") {
            EXPECT_EQ(messages()[0].text, "No data to save");
            EXPECT_EQ(messages()[0].icon, cal::MessageIcon::Warning);
        }
    }
}

// Runs both capture dialogs through both ways of abandoning them. Either way must stop the ECG
// noise, disarm the pace capture, remove the timer and release the wait cursor; only the end code
// tells reset from closing.
TEST_F(OstrivoDialogs, ResetOrClosingStopsTheCaptureAndItsWorkers) {
    struct Case {
        bool pacing;
        bool reset;
        int code;
    } cases[] = {{false, true, kResetResult}, {false, false, ui::kIdCancel}, {true, true, kResetResult}, {true, false, ui::kIdCancel}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pacing ? "pacing " : "defibrillation ") + (c.reset ? "reset" : "close"));
        fake::Host host;
        std::unique_ptr<CapturePresenter> p;
        if (c.pacing) p = std::make_unique<PacingCapturePresenter>(host, 5);
        else p = std::make_unique<DefibCapturePresenter>(host);
        {
            // The inner block destroys the view before the late value is delivered, while the
            // presenter lives on outside it. The delivery therefore checks that the presenter no
            // longer takes values from the link.
            fake::View v(c.pacing ? pacingCaptureLayout() : defibCaptureLayout(), *p);
            p->onInit(v);
            v.showWindow(true);
            if (c.pacing) v.click(kPacingStart);
            // Waits until the workers are really running, so that the checks below prove a stop
            // and not a start that had not happened yet. Only pacing arms the pace capture, hence
            // the condition on c.pacing.
            ASSERT_TRUE(v.pump([&] { return p->capturing() && link().isEcgRunning() && (!c.pacing || link().getPaceCaptureArmed()); }));
            if (c.reset) v.click(c.pacing ? kPacingReset : kDefibReset);
            else p->onClose();
            EXPECT_EQ(v.endCode, c.code);
            EXPECT_FALSE(p->capturing());
            EXPECT_FALSE(link().isEcgRunning());
            EXPECT_FALSE(link().getPaceCaptureArmed());
            EXPECT_EQ(v.timers.count(kCaptureTimer), 0u);
            EXPECT_EQ(v.waits, 0);
        }
        // The dialog has gone: a later value reaches nobody.
        deliver(1234.0f);
        EXPECT_TRUE(captured().empty());
    }
}

// Follows one pacing average from "Start" to the stored pair. Only positive values count: 3, 4, 5,
// 6 and 7 are taken, 0 and -1 are skipped. The sum of 25 over five pulses gives 5, stored with the
// typed 30 mA. Unlike defibrillation, the dialog then goes back to its start state and waits for
// another press of "Start".
TEST_F(OstrivoDialogs, PacingAveragesFivePulsesAndAsksForTheCurrent) {
    fake::Host host;
    PacingCapturePresenter p(host, 5);
    fake::View v(pacingCaptureLayout(), p);
    p.onInit(v);
    v.showWindow(true);
    EXPECT_EQ(v.focus, kPacingStart);
    EXPECT_TRUE(v.isControlShown(kPacingStart));
    EXPECT_FALSE(v.isControlShown(kPacingWaiting));
    EXPECT_FALSE(v.isControlShown(kPacingProgress));
    EXPECT_FALSE(v.isControlShown(kEcgLabel));
    EXPECT_FALSE(p.capturing());  // capture waits for "Start"
    EXPECT_TRUE(v.timers.empty());

    v.click(kPacingStart);
    EXPECT_TRUE(v.isControlShown(kEcgLabel));
    EXPECT_FALSE(v.isControlShown(kPacingStart));
    EXPECT_TRUE(v.isControlShown(kPacingProgress));
    EXPECT_TRUE(v.isControlShown(kPacingWaiting));
    EXPECT_EQ(v.at(kPacingProgress).low, 1);
    EXPECT_EQ(v.at(kPacingProgress).high, 5);
    EXPECT_EQ(v.timers.at(kCaptureTimer), 250);
    EXPECT_EQ(v.waits, 1);
    ASSERT_TRUE(v.pump([&] { return link().getPaceCaptureArmed(); }));

    for (float value : {3.0f, 0.0f, 4.0f, 5.0f}) event("PACE_DIG", value);
    // The link has handled the four events when event() returns, but the view's text follows
    // later, so it is pumped for. The zero is missing from the count of 3.
    ASSERT_TRUE(v.pump([&] { return v.text(kPacingWaiting) == "Waiting for pace event (3/5)"; }));
    EXPECT_EQ(v.position(kPacingProgress), 3);
    for (float value : {-1.0f, 6.0f, 7.0f}) event("PACE_DIG", value);
    ASSERT_TRUE(v.pump([&] { return v.text(kPacingWaiting) == "Waiting for pace event (5/5)"; }));
    EXPECT_EQ(v.position(kPacingProgress), 5);
    p.onTimer(kCaptureTimer);  // no average yet
    EXPECT_EQ(v.timers.count(kCaptureTimer), 1u);

    bool entered = false;
    host.steps.push_back([&](fake::View& entry) {
        EXPECT_EQ(entry.caption, "Captured pace event");
        EXPECT_EQ(entry.text(kUnitText), "mA");
        EXPECT_EQ(entry.text(kSettingEdit), "20");
        entry.type(kSettingEdit, "30");
        entry.click(ui::kIdOk);
        entered = true;
    });
    // The 99 triggers the delivery but is not part of it; with it the average would be 124 / 6,
    // about 20.7, instead of 5.
    event("PACE_DIG", 99.0f);  // the event after the fifth value delivers the average
    EXPECT_FALSE(link().getPaceCaptureArmed());
    p.onTimer(kCaptureTimer);
    ASSERT_TRUE(v.pump([&] { return entered; }));
    EXPECT_EQ(captured(), (Pairs{{30, 5}}));
    EXPECT_EQ(v.text(kPacingInstruction), "Configure the next pace setting on the medical device, then press start.");
    EXPECT_TRUE(v.isControlShown(kPacingStart));
    EXPECT_FALSE(v.isControlShown(kPacingProgress));
    EXPECT_FALSE(v.isControlShown(kPacingWaiting));
    EXPECT_FALSE(p.capturing());
    EXPECT_EQ(v.waits, 0);
    EXPECT_EQ(link().getPaceEventCount(), 0);
}

// The constructor's number sets only the upper end of the progress bar, while the text counts to
// five whatever it is. The last case, 65546, must come out as 10, its remainder modulo 65536.
TEST_F(OstrivoDialogs, PacingProgressFollowsTheSettingWhileTheLinkAveragesFive) {
    struct Case {
        int32_t setting;
        int high;
    } cases[] = {{5, 5}, {10, 10}, {65536 + 10, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        fake::Host host;
        PacingCapturePresenter p(host, c.setting);
        fake::View v(pacingCaptureLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        v.click(kPacingStart);
        EXPECT_EQ(v.at(kPacingProgress).high, c.high);
        ASSERT_TRUE(v.pump([&] { return v.text(kPacingWaiting) == "Waiting for pace event (0/5)"; }));
        v.click(kPacingReset);
    }
}

// The running sum lives in the link, not in the presenter, so a new dialog alone would not clear
// it. If the first round's 100, 200 and 300 were left over, two pulses of 10 would complete the
// next average at 620 / 5 = 124 instead of 10.
TEST_F(OstrivoDialogs, AnAbandonedPaceAverageDoesNotJoinTheNextOne) {
    fake::Host host;
    for (int round = 0; round < 2; ++round) {
        PacingCapturePresenter p(host, 5);
        fake::View v(pacingCaptureLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        v.click(kPacingStart);
        ASSERT_TRUE(v.pump([&] { return link().getPaceCaptureArmed(); }));
        if (round == 0) {
            for (float value : {100.0f, 200.0f, 300.0f}) event("PACE_DIG", value);
            p.onClose();
            event("PACE_DIG", 400.0f);  // no longer armed: ignored
            EXPECT_EQ(link().getPaceEventCount(), 0);
            continue;
        }
        bool entered = false;
        host.steps.push_back([&](fake::View& entry) {
            entry.type(kSettingEdit, "40");
            entry.click(ui::kIdOk);
            entered = true;
        });
        // Five pulses fill the average and the sixth delivers it.
        for (int i = 0; i < 6; ++i) event("PACE_DIG", 10.0f);
        p.onTimer(kCaptureTimer);
        ASSERT_TRUE(v.pump([&] { return entered; }));
    }
    EXPECT_EQ(captured(), (Pairs{{40, 10}}));
}

// The pacing counterpart of the "Done" cases, with the pairs put in directly and "Start" never
// pressed. Only "Update" ends the dialog: it sets the request flag and empties the captured pairs,
// while the table stays for the upload.
TEST_F(OstrivoDialogs, PacingDoneKeepsTheDialogUnlessTheTableIsUpdated) {
    using Step = fake::Host::Step;
    struct Case {
        const char* name;
        Pairs pairs;  // (setting, digital)
        std::vector<Step> after;
        std::string title;
        int code;  // -1: the dialog stays
        Pairs table;
        Pairs capturedAfter;
    } cases[] = {
        {"nothing captured", {}, {}, "Pacing Calibration", -1, {}, {}},
        {"too close, redo",
         {{10, 1000}, {20, 1050}, {30, 1100}},
         {[](fake::View& e) { e.click(ui::kIdOk); }},
         "",
         -1,
         {},
         {}},
        {"too close, ignore",
         {{10, 1000}, {20, 1050}, {30, 1100}},
         {[](fake::View& e) { e.click(ui::kIdCancel); }},
         "",
         -1,
         {{0, 0}, {500, 10}, {1025, 20}, {1075, 30}, {30000, 30}},
         {{10, 1000}, {20, 1050}, {30, 1100}}},
        {"cancel", {{50, 1000}, {100, 2000}, {150, 3000}}, {[](fake::View& q) { q.click(ui::kIdCancel); }}, "", -1,
         kFiveRowTable, {{50, 1000}, {100, 2000}, {150, 3000}}},
        {"update", {{50, 1000}, {100, 2000}, {150, 3000}}, {[](fake::View& q) { q.click(ui::kIdOk); }}, "", ui::kIdOk,
         kFiveRowTable, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link().resetForTest();
        messages_.clear();
        for (const auto& [setting, digital] : c.pairs) addPair(setting, digital);
        fake::Host host;
        PacingCapturePresenter p(host, 5);
        fake::View v(pacingCaptureLayout(), p);
        p.onInit(v);
        v.showWindow(true);
        for (const Step& s : c.after) host.steps.push_back(s);
        v.click(kPacingDone);
        EXPECT_TRUE(host.steps.empty());
        EXPECT_EQ(v.ended ? v.endCode : -1, c.code);
        EXPECT_EQ(link().getUpdateRequested(), c.code == ui::kIdOk);
        EXPECT_EQ(table(), c.table);
        EXPECT_EQ(captured(), c.capturedAfter);
        if (c.title.empty()) {
            EXPECT_TRUE(messages().empty());
        } else {
            ASSERT_EQ(messages().size(), 1u);
            EXPECT_EQ(messages()[0].text, "No data to save");
            EXPECT_EQ(messages()[0].title, c.title);
        }
        // Pairs without a resulting table single out the "redo" case, where the error dialog must
        // be the only one shown.
        if (!c.pairs.empty() && c.table.empty()) {
            EXPECT_EQ(host.dialogs, (std::vector<int>{kErrorDialog}));
        }
    }
}

// Services that record what the option dialog asks of the simulator.
struct OptionServices {
    std::mutex mutex;
    std::vector<std::string> subscribed;
    std::vector<std::pair<std::string, std::string>> uploads;  // host, table text at the time
    std::atomic<bool> ready{false};
    std::atomic<int> disconnects{0};
    int failures = 0;  // the next uploads that fail
    Services services;

    OptionServices() {
        services.subscribeProcess = [this](const std::string& p) {
            std::lock_guard<std::mutex> hold(mutex);
            subscribed.push_back(p);
        };
        services.processesReady = [this] { return ready.load(); };
        services.disconnect = [this] { ++disconnects; };
        // Ignores the requested time and sleeps one millisecond, so polling loops run quickly but
        // still yield.
        services.sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        // Records every attempt, failed ones included, so the size of uploads counts tries. It
        // locks the tables' mutex, which is not recursive, so the caller must not hold that mutex.
        // A failure returns false with the cause in *error and leaves the table alone.
        services.saveResults = [this](const std::string& host, std::string* error) {
            std::lock_guard<std::mutex> hold(SimulatorLink::getInstance().tablesMutex());
            uploads.emplace_back(host, utility::uploadTableText(SimulatorLink::getInstance().tables().lookupTable));
            if (failures == 0) return true;
            --failures;
            *error = "The upload did not succeed (tst: cannot connect to 127.0.0.1 port 23); the calibration data is kept.";
            return false;
        };
    }
};

// Takes the option dialog through two calibrations on one connection: a defibrillation run that is
// uploaded and continued, then a pacing run that is reset. "Calibrate" stays disabled until both
// process subscriptions are ready, and only "Disconnect" at the end calls the disconnect service.
TEST_F(OstrivoDialogs, OptionDialogWaitsForBothProcessesCalibratesAndUploads) {
    OptionServices s;
    fake::Host host;
    OptionPresenter o(host, s.services, 5);
    fake::View v(optionDialogLayout(), o);
    o.onInit(v);
    v.showWindow(true);
    EXPECT_TRUE(v.isChecked(kDefibRadio));
    EXPECT_FALSE(v.isEnabled(kCalibrate));
    ASSERT_TRUE(v.pump([&] {
        std::lock_guard<std::mutex> hold(s.mutex);
        return s.subscribed.size() == 2;
    }));
    EXPECT_EQ(s.subscribed, (std::vector<std::string>{"DA_PROCESS", "DEFIB"}));
    // A wait that is meant to run out: the button must still be disabled after the pump's limit of
    // 300.
    EXPECT_FALSE(v.pump([&] { return v.isEnabled(kCalibrate); }, 300));
    v.click(kCalibrate);  // disabled: nothing runs
    EXPECT_TRUE(host.dialogs.empty());
    s.ready = true;
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(kCalibrate); }));

    link().setSimulatorHost("127.0.0.1");
    // Entered before the capture dialog opens. They reach the table only because opening that
    // dialog leaves existing pairs in place, so "Done" works without a shock.
    addPair(50, 1000);
    addPair(100, 2000);
    addPair(150, 3000);
    host.steps.push_back([&](fake::View& capture) {  // 135
        EXPECT_FALSE(v.shown);
        ASSERT_TRUE(capture.pump([&] { return dynamic_cast<CapturePresenter&>(capture.presenter).capturing(); }));
        capture.click(kDefibDone);
    });
    host.steps.push_back([](fake::View& q) { q.click(ui::kIdOk); });       // 138 "Update"
    host.steps.push_back([](fake::View& r) { r.presenter.onClose(); });   // 139 closed: shown again
    host.steps.push_back([&](fake::View& r) {
        EXPECT_EQ(r.placedOverTop, &v);
        r.click(kSaveContinue);
    });
    v.click(kCalibrate);
    EXPECT_EQ(host.dialogs, (std::vector<int>{kDefibDialog, kDoneDialog, kSaveDataDialog, kSaveDataDialog}));
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].first, "127.0.0.1");
    EXPECT_EQ(s.uploads[0].second, "{0,0}{500,50}{1500,100}{2500,150}{30000,150}");
    // Type 0 is the defibrillation run just uploaded. The radio button already points at pacing,
    // so the option on screen and the link's type differ here on purpose.
    EXPECT_EQ(link().getCalibrationType(), 0);
    EXPECT_TRUE(v.isChecked(kPacingRadio));  // the other calibration is offered next
    EXPECT_FALSE(link().getUpdateRequested());
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(v.shown);
    EXPECT_FALSE(v.ended);

    // A pacing calibration ended with "Reset": pairs and table cleared, type and option kept.
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(kCalibrate); }));
    addPair(40, 1200);
    host.steps.push_back([](fake::View& capture) { capture.click(kPacingReset); });
    v.click(kCalibrate);
    EXPECT_EQ(host.dialogs.back(), kPacingDialog);
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(link().getCalibrationType(), 0);
    EXPECT_TRUE(v.isChecked(kPacingRadio));
    // Still one upload: a reset calibration never gets as far as the upload service.
    EXPECT_EQ(s.uploads.size(), 1u);

    v.click(ui::kIdCancel);  // "Disconnect"
    EXPECT_EQ(v.endCode, ui::kIdCancel);
    EXPECT_EQ(s.disconnects, 1);
}

// Each "Update" answer makes one upload attempt, and each failure brings the same question back
// without a new capture. With one failure and two "Update" answers there are two attempts, two
// questions and then the save dialog. Giving up leaves the option dialog open and the connection
// up.
TEST_F(OstrivoDialogs, OptionDialogEndsOnDisconnectFromTheResultOrAReportedFailure) {
    // A failed upload is reported with its cause and the table kept; "Update" tries again,
    // "Cancel" gives up and only then clears the table.
    struct Case {
        const char* name;
        int failures;
        std::vector<int> answers;  // the "Update the simulator?" answers, the first one included
        std::vector<int> dialogs;
        size_t uploads;
        int disconnects;
        bool ended;
    } cases[] = {
        {"upload works", 0, {ui::kIdOk}, {kPacingDialog, kDoneDialog, kSaveDataDialog}, 1, 1, true},
        {"failure, then cancel", 1, {ui::kIdOk, ui::kIdCancel}, {kPacingDialog, kDoneDialog, kDoneDialog}, 1, 0, false},
        {"failure, then a retry that works", 1, {ui::kIdOk, ui::kIdOk},
         {kPacingDialog, kDoneDialog, kDoneDialog, kSaveDataDialog}, 2, 1, true},
        {"two failures, then a retry that works", 2, {ui::kIdOk, ui::kIdOk, ui::kIdOk},
         {kPacingDialog, kDoneDialog, kDoneDialog, kDoneDialog, kSaveDataDialog}, 3, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link().resetForTest();
        messages_.clear();
        OptionServices s;
        s.ready = true;
        s.failures = c.failures;
        fake::Host host;
        OptionPresenter o(host, s.services, 5);
        fake::View v(optionDialogLayout(), o);
        o.onInit(v);
        v.setChecked(kPacingRadio, true);
        v.showWindow(true);
        EXPECT_TRUE(v.isChecked(kPacingRadio));  // a checked pacing option stays
        ASSERT_TRUE(v.pump([&] { return v.isEnabled(kCalibrate); }));
        link().setSimulatorHost("127.0.0.1");
        addPair(50, 1000);
        host.steps.push_back([](fake::View& capture) { capture.click(kPacingDone); });
        for (int answer : c.answers) host.steps.push_back([answer](fake::View& q) { q.click(answer); });
        // The save dialog appears only after a successful upload, so the case that gives up must
        // not queue an answer for it.
        if (c.ended) host.steps.push_back([](fake::View& r) { r.click(kSaveDisconnect); });
        v.click(kCalibrate);
        EXPECT_EQ(host.dialogs, c.dialogs);
        EXPECT_EQ(link().getCalibrationType(), 1);
        ASSERT_EQ(s.uploads.size(), c.uploads);
        // One pair, 50 at 1000, gives three rows: the zero row, 50 from the midpoint 500, and the
        // closing row at 30000. The same text on every attempt shows that a failure did not touch
        // the table.
        for (const auto& upload : s.uploads) EXPECT_EQ(upload.second, "{0,0}{500,50}{30000,50}");  // kept between tries
        EXPECT_EQ(s.disconnects, c.disconnects);
        EXPECT_EQ(v.ended, c.ended);
        // After "Disconnect" the flag is cleared when the link's connection command returns.
        EXPECT_EQ(link().getUpdateRequested(), c.ended);
        EXPECT_TRUE(table().empty());
        ASSERT_EQ(messages().size(), static_cast<size_t>(c.failures));
        for (const auto& m : messages()) EXPECT_NE(m.text.find("cannot connect"), std::string::npos);
    }
}

// Follows the main dialog from discovery to the handover to the option dialog. The connect service
// blocks for as long as the connection lasts, so readiness is learned by polling the registrar on
// a timer, and calibration starts on the first tick that finds it ready.
TEST_F(OstrivoDialogs, MainDialogDiscoversWithoutWaitCursorAndPollsTheRegistrarEvery100ms) {
    Services s;
    std::atomic<bool> registrar{false}, connected{false};
    std::atomic<int> calibrations{0};
    s.discover = [] {
        return cal::SimulatorList{std::make_shared<cal::ProcessConnection>("VALDO 1", "10.0.0.5", 28999)};
    };
    // Returns only after disconnect clears the flag, as a connection command that runs for the
    // life of the connection would. The callback below must therefore disconnect, or this loop
    // would not end.
    s.connect = [&](const std::string&, const std::string&, uint16_t) {
        connected = true;
        while (connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    s.registrarReady = [&] { return registrar.load(); };
    s.disconnect = [&] { connected = false; };
    s.sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    // The clock stands still, so nothing measured with it can time out however slowly the test
    // runs.
    s.now = [] { return std::chrono::steady_clock::time_point{}; };
    MainPresenter p(s, [&](ui::DialogView& parent, const std::string& host, const std::string& port) {
        EXPECT_FALSE(parent.isWindowShown());
        EXPECT_EQ(host, "10.0.0.5");
        EXPECT_EQ(port, "28999");
        ++calibrations;
        s.disconnect();  // every way out of the option dialog disconnects
    });
    fake::View v(mainDialogLayout(), p);
    EXPECT_EQ(v.caption, "Defibrillator and Pacing Calibration Tool");
    p.onInit(v);
    EXPECT_TRUE(v.systemMenu.empty());  // no about box given: no entry
    v.showWindow(true);
    // Checked before and after the list fills, so discovery is shown to leave the wait cursor
    // alone throughout.
    EXPECT_EQ(v.waits, 0);
    ASSERT_TRUE(v.pump([&] { return v.isEnabled(ui::kSimulatorListId); }));
    EXPECT_EQ(v.waits, 0);
    p.onRowSelected(ui::kSimulatorListId, 0);
    v.click(ui::kConnectId);
    EXPECT_EQ(v.timers.at(MainPresenter::kConnectTimer), 100);
    // The registrar is not ready on this tick, so the calibration must not open yet; the next tick
    // finds it ready and opens it exactly once.
    p.onTimer(MainPresenter::kConnectTimer);
    EXPECT_EQ(calibrations, 0);
    registrar = true;
    p.onTimer(MainPresenter::kConnectTimer);
    EXPECT_EQ(calibrations, 1);
    EXPECT_TRUE(v.shown);
    EXPECT_FALSE(p.connecting());
}

}  // namespace
