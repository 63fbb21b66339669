// The calibration programs' dialogs, seen from their presenters: a dialog is a set of controls
// registered under numeric ids; a presenter reacts to the dialog's events and drives the dialog
// through this abstract view. The window layer (calibration/dialogs) implements it with real
// windows; tests implement it in memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace com_kelmo::calibration::ui {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

enum class ControlKind {
    Static,        // a line of text
    Button,        // push button
    DefaultButton, // push button taken by Enter
    Edit,          // one line of any text
    DigitsEdit,    // one line of digits
    IpAddress,     // a host address field
    Radio,         // radio button; the radio buttons of a dialog form one group
    Slider,        // vertical slider, lowest position at the top
    UpDown,        // up-down arrows that set the integer of their buddy edit
    List,          // rows with columns (`text` holds the column titles separated by '\t')
    Progress,      // progress bar (range and position)
    Heading,       // a line of text in a large font
    Icon,          // the program's icon
};

struct ControlLayout {
    int id;             // the control's id; negative for a control nothing refers to
    ControlKind kind;
    std::string text;
    int row = 0;        // controls of the same row are laid out side by side
    int buddy = 0;      // UpDown: the edit it sets
    int maxLength = 0;  // edits: at most this many characters (0: no limit)
    bool rightAligned = false;  // edits
};

struct DialogLayout {
    int id;
    std::string caption;
    std::vector<ControlLayout> controls;
    int width = 0;  // the least width in dialog units (a quarter of the font's average character width)
};

class DialogView {
public:
    virtual ~DialogView() = default;

    virtual void setText(int id, const std::string& text) = 0;  // an edit's new text notifies the presenter
    virtual std::string text(int id) const = 0;
    virtual void enable(int id, bool on) = 0;
    virtual bool isEnabled(int id) const = 0;
    virtual void showControl(int id, bool on) = 0;
    virtual bool isControlShown(int id) const = 0;
    virtual void setFocus(int id, bool selectAll) = 0;
    virtual void setReadOnly(int id, bool on) = 0;  // an edit; a read-only edit keeps a white background
    virtual void setChecked(int id, bool on) = 0;
    virtual bool isChecked(int id) const = 0;
    // Sliders and up-downs.
    virtual void setRange(int id, int low, int high) = 0;
    virtual void setPosition(int id, int position) = 0;
    virtual int position(int id) const = 0;
    // Lists.
    virtual void clearRows(int id) = 0;
    virtual void insertRow(int id, int row, const std::vector<std::string>& cells) = 0;
    virtual std::string cell(int id, int row, int column) const = 0;
    virtual int rowCount(int id) const = 0;

    // The window.
    virtual void endDialog(int code) = 0;  // a modal dialog returns `code`
    virtual void showWindow(bool on) = 0;
    virtual bool isWindowShown() const = 0;
    virtual void placeBelow(const DialogView& other) = 0;  // at other's left edge, just below it
    // Centred horizontally over other's client area, top at the top of that area.
    virtual void placeOverTop(const DialogView& other) = 0;
    virtual void setCaption(const std::string& caption) = 0;
    // An entry of the window's own menu (after a separator); choosing it calls onSystemCommand.
    virtual void addSystemMenuEntry(int commandId, const std::string& text) = 0;
    virtual void beginWaitCursor() = 0;
    virtual void endWaitCursor() = 0;
    virtual void startTimer(int timerId, int ms) = 0;
    virtual void stopTimer(int timerId) = 0;

    // From a worker thread: `post` queues `work` for the UI thread and returns at once; `send`
    // waits until the UI thread has run it (or the dialog has gone, then it returns false).
    virtual void post(std::function<void()> work) = 0;
    virtual bool send(std::function<void()> work) = 0;
};

// A dialog's behaviour. Every handler runs on the UI thread.
class DialogPresenter {
public:
    virtual ~DialogPresenter() = default;
    virtual void onInit(DialogView& view) { view_ = &view; }
    // A button. OK and Cancel end the dialog with their id unless a presenter decides otherwise.
    virtual void onCommand(int id) {
        if (view_ != nullptr && (id == kIdOk || id == kIdCancel)) view_->endDialog(id);
    }
    virtual void onEditChanged(int /*id*/) {}      // only while the dialog is shown
    virtual void onSliderReleased(int /*id*/) {}
    virtual void onRowSelected(int /*id*/, int /*row*/) {}
    virtual void onTimer(int /*timerId*/) {}
    virtual void onShowWindow(bool /*shown*/) {}
    virtual void onSystemCommand(int /*commandId*/) {}
    // The close box or Escape; like Cancel.
    virtual void onClose() { onCommand(kIdCancel); }
    // The view is going away: from now on `send` returns false at once. A presenter ends the
    // workers that use the view here.
    virtual void onViewGone() {}

protected:
    DialogView* view_ = nullptr;
};

// Builds and runs dialogs.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Runs a modal dialog over `parent` (may be null) and returns its end code.
    virtual int runModal(const DialogLayout& layout, DialogPresenter& presenter, DialogView* parent) = 0;
    // A modeless child of `parent`, hidden until shown; null when it cannot be created.
    virtual std::unique_ptr<DialogView> createModeless(const DialogLayout& layout, DialogPresenter& presenter,
                                                       DialogView& parent) = 0;
};

}  // namespace com_kelmo::calibration::ui
