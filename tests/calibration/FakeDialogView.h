// An in-memory dialog view and host for the presenter tests: controls by id, the window's shown
// state, timers, wait cursor and the queue of work that workers post or send to the UI thread
// (run by `pump` on the test's thread).
#pragma once

#include "DialogView.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace fake {

namespace ui = com_kelmo::calibration::ui;

// Drives a dialog presenter without a window system. A `View` records what the presenter does to
// its controls, and a test plays the operator through calls such as `click`, which go straight to
// the presenter's callbacks. `Host::runModal` builds a view, initialises the presenter, shows the
// window and lets one scripted step act before it returns the end code. Work from other threads
// waits in a queue guarded by `mutex_` and runs only inside `pump`; the control state has no lock,
// so it belongs to the thread that pumps.
struct Control {
    ui::ControlKind kind = ui::ControlKind::Static;
    std::string text;
    bool enabled = true, shown = true, checked = false, readOnly = false;
    int low = 0, high = 100, position = 0;
    std::vector<std::vector<std::string>> rows;
};

class View : public ui::DialogView {
public:
    View(const ui::DialogLayout& layout, ui::DialogPresenter& presenter) : layout(layout), presenter(presenter) {
        for (const auto& c : layout.controls) {
            Control control;
            control.kind = c.kind;
            control.text = c.text;
            controls[c.id] = control;
        }
    }
    ~View() override {
        {
            // Closing comes first, under the lock, so a worker blocked in `send` wakes and gets
            // false before the presenter is told that its view is gone.
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            cv_.notify_all();
        }
        presenter.onViewGone();
    }

    // An id that the layout does not hold throws std::out_of_range, so a wrong id fails the test
    // at once.
    Control& at(int id) { return controls.at(id); }
    const Control& at(int id) const { return controls.at(id); }

    // The operator types into an edit (or any text set while shown).
    void type(int id, const std::string& text) { setText(id, text); }
    void click(int id) { presenter.onCommand(id); }
    void releaseSliderAt(int id, int position) {
        at(id).position = position;
        presenter.onSliderReleased(id);
    }

    void setText(int id, const std::string& text) override {
        Control& c = at(id);
        c.text = text;
        // Text set before the window is shown, as in `onInit`, raises no edit notification; once
        // shown, the presenter's own changes notify it just as typing does, so its handler can be
        // re-entered.
        if (shown && (c.kind == ui::ControlKind::Edit || c.kind == ui::ControlKind::DigitsEdit)) {
            presenter.onEditChanged(id);
        }
    }
    std::string text(int id) const override { return at(id).text; }
    void enable(int id, bool on) override { at(id).enabled = on; }
    bool isEnabled(int id) const override { return at(id).enabled; }
    void showControl(int id, bool on) override { at(id).shown = on; }
    bool isControlShown(int id) const override { return at(id).shown; }
    void setFocus(int id, bool selectAll) override {
        focus = id;
        focusSelectAll = selectAll;
    }
    void setReadOnly(int id, bool on) override { at(id).readOnly = on; }
    void setChecked(int id, bool on) override {
        // Unlike the other setters, this one ignores an id missing from the layout, and
        // `isChecked` answers false for it.
        if (controls.count(id) == 0) return;
        if (on && at(id).kind == ui::ControlKind::Radio) {
            // The radio buttons of a dialog form a single group here: checking one clears the
            // others first.
            for (auto& [k, c] : controls) {
                if (c.kind == ui::ControlKind::Radio) c.checked = false;
            }
        }
        at(id).checked = on;
    }
    bool isChecked(int id) const override { return controls.count(id) != 0 && at(id).checked; }
    void setRange(int id, int low, int high) override {
        at(id).low = low;
        at(id).high = high;
    }
    void setPosition(int id, int position) override { at(id).position = position; }
    int position(int id) const override { return at(id).position; }
    void clearRows(int id) override { at(id).rows.clear(); }
    void insertRow(int id, int row, const std::vector<std::string>& cells) override {
        auto& rows = at(id).rows;
        // An out-of-range row is pulled to the nearest end: with two rows, row 9 appends at index
        // 2 and row -1 inserts at 0.
        rows.insert(rows.begin() + std::clamp<int>(row, 0, static_cast<int>(rows.size())), cells);
    }
    std::string cell(int id, int row, int column) const override { return at(id).rows.at(row).at(column); }
    int rowCount(int id) const override { return static_cast<int>(at(id).rows.size()); }
    void endDialog(int code) override {
        ended = true;
        endCode = code;
        showWindow(false);
    }
    void showWindow(bool on) override {
        // The presenter hears of real changes only. One modal run that is shown and then ended
        // leaves `showChanges` at 2, even if `endDialog` is called twice.
        if (shown == on) return;
        shown = on;
        ++showChanges;
        presenter.onShowWindow(on);
    }
    bool isWindowShown() const override { return shown; }
    void placeBelow(const ui::DialogView& other) override { placedBelow = &other; }
    void placeOverTop(const ui::DialogView& other) override { placedOverTop = &other; }
    void setCaption(const std::string& text) override { caption = text; }
    void addSystemMenuEntry(int commandId, const std::string& text) override { systemMenu.emplace_back(commandId, text); }
    void beginWaitCursor() override { ++waits; }
    void endWaitCursor() override {
        if (waits > 0) --waits;
    }
    // Records the interval only; nothing here fires the timer. Starting a running id again
    // replaces its interval.
    void startTimer(int timerId, int ms) override { timers[timerId] = ms; }
    void stopTimer(int timerId) override { timers.erase(timerId); }
    void post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        cv_.notify_all();
    }
    bool send(std::function<void()> work) override {
        // Shared with the queued work, because the wait can also end through closing, and the flag
        // must then outlive this call.
        auto done = std::make_shared<bool>(false);
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return false;
        queue_.push_back([this, done, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> l(mutex_);
            *done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        // Waiting releases the mutex so that `pump` can take the work. The caller must therefore
        // be on another thread than the one pumping, or it blocks until the view closes.
        cv_.wait(lock, [&] { return *done || closed_; });
        return *done;
    }

    // Runs queued work on this thread until `until` holds or `ms` passed; returns whether it held.
    bool pump(const std::function<bool()>& until, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The condition is tested before each piece of work, so whatever is still queued when it
        // holds stays for the next call.
        while (!until()) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    // The deadline counts only once the queue is empty: with `ms` at 0, work
                    // already queued still runs.
                    if (std::chrono::steady_clock::now() >= end) return until();
                    // The short wait lets `until` be tested again even when what it looks at
                    // changes without a notification.
                    cv_.wait_for(lock, std::chrono::milliseconds(10));
                    continue;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, since the work may itself post, and work from `send`
            // locks the mutex to report that it is done.
            work();
        }
        return true;
    }

    ui::DialogLayout layout;
    ui::DialogPresenter& presenter;
    std::map<int, Control> controls;
    bool shown = false, ended = false;
    int endCode = -1, waits = 0, focus = 0, showChanges = 0;
    bool focusSelectAll = false;
    const ui::DialogView* placedBelow = nullptr;
    const ui::DialogView* placedOverTop = nullptr;
    // Copies the caption from the `layout` member, which must stay declared above this one to be
    // initialised first.
    std::string caption = layout.caption;
    std::vector<std::pair<int, std::string>> systemMenu;
    std::map<int, int> timers;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
};

// Runs modal dialogs by script: each dialog (in order) gets the next step, which must end it.
class Host : public ui::DialogHost {
public:
    using Step = std::function<void(View& view)>;
    std::deque<Step> steps;
    std::vector<int> dialogs;  // ids of the modal dialogs run, in order
    bool helpFails = false;
    std::vector<View*> helps;  // the help windows made (owned by their presenters)

    int runModal(const ui::DialogLayout& layout, ui::DialogPresenter& presenter, ui::DialogView*) override {
        dialogs.push_back(layout.id);
        View view(layout, presenter);
        presenter.onInit(view);
        view.showWindow(true);
        if (steps.empty()) {
            // Without a script the operator cancels, through the presenter's own command handling.
            view.click(ui::kIdCancel);
        } else {
            Step step = std::move(steps.front());
            // The step leaves the queue before it runs, so a dialog opened from within it takes
            // the following step.
            steps.pop_front();
            step(view);
        }
        if (!view.ended) view.endDialog(ui::kIdCancel);
        return view.endCode;
    }
    std::unique_ptr<ui::DialogView> createModeless(const ui::DialogLayout& layout, ui::DialogPresenter& presenter,
                                                   ui::DialogView&) override {
        if (helpFails) return nullptr;
        auto view = std::make_unique<View>(layout, presenter);
        // The window is initialised but not shown; showing it is left to the caller.
        presenter.onInit(*view);
        helps.push_back(view.get());
        return view;
    }
};

}  // namespace fake
