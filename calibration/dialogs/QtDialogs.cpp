/*
 * Builds Qt windows from DialogLayout tables and passes what the user does in them to a
 * DialogPresenter, which acts on the controls by id through DialogView. The syncing_ flag keeps
 * values set by code from being taken for the user's, and shown_ holds back edit notices while the
 * window is hidden. Controls belong to the UI thread; a worker uses post, or send, which waits on
 * a Gate that the view's destructor closes. runModal keeps its view for the length of the call,
 * while createModeless hands it to the caller. The functions at the end install the program icon,
 * the message box and the upload window.
 */
#include "QtDialogs.h"

#include "CalibrationMessage.h"
#include "UploadProgress.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <condition_variable>
#include <map>
#include <mutex>

namespace com_kelmo::calibration::ui {

namespace {

// Strings outside Qt are handled as UTF-8. The length is passed along, so a zero byte inside the
// text does not cut it short.
QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s(const QString& t) { return t.toUtf8().toStdString(); }

// Lets a worker wait for the UI thread, and wakes it for good once the dialog has gone.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
};

class QtView;

// Forwards show, hide and close events to the presenter through the QtView that owns it.
class Window : public QDialog {
public:
    Window(QtView& view, QWidget* parent) : QDialog(parent), view_(view) {}

    // Hides the window without ending its modal loop: a calibration dialog hides itself while
    // the dialogs of a run are shown and is shown again afterwards (a dialog's own hide would end
    // its modal loop as if it had been closed).
    void hideKeepingLoop() {
        keepLoop_ = true;
        hide();
        keepLoop_ = false;
    }
    // hide() arrives here as setVisible(false). With keepLoop_ set the call goes past QDialog,
    // whose version would end exec().
    void setVisible(bool visible) override {
        if (!visible && keepLoop_) QWidget::setVisible(false);
        else QDialog::setVisible(visible);
    }

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void reject() override;
    void closeEvent(QCloseEvent* e) override;

private:
    QtView& view_;
    bool keepLoop_ = false;
};

// One dialog: the window, its controls by id and the presenter that receives their signals. Calls
// with an unknown id or a control of the wrong kind do nothing or return an empty value, because
// control gives null and qobject_cast passes null on.
class QtView : public DialogView {
public:
    QtView(const DialogLayout& layout, DialogPresenter& presenter, QWidget* parent, bool modeless)
        : presenter_(presenter), modeless_(modeless), gate_(std::make_shared<Gate>()) {
        window_ = new Window(*this, parent);
        window_->setWindowTitle(q(layout.caption));
        if (modeless) window_->setWindowFlag(Qt::Tool, true);
        auto* column = new QVBoxLayout(window_);
        std::map<int, QHBoxLayout*> rows;
        auto* radios = new QButtonGroup(window_);
        for (const ControlLayout& c : layout.controls) {
            // Rows are stacked in the order in which their numbers first occur, not by number:
            // controls with rows 2, 1, 2 put row 2 on top, with two controls in it.
            QHBoxLayout*& row = rows[c.row];
            if (row == nullptr) {
                row = new QHBoxLayout;
                column->addLayout(row);
            }
            QWidget* w = build(c, radios);
            // Like a dialog resource, a hidden control keeps its place: showing it later moves
            // nothing and never squeezes the other controls.
            QSizePolicy policy = w->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            w->setSizePolicy(policy);
            row->addWidget(w);
            controls_[c.id] = w;
        }
        for (const ControlLayout& c : layout.controls) {
            if (c.kind == ControlKind::UpDown) buddies_[c.buddy] = c.id;
        }
        // Widths count quarters of the average character width: 200 units at 7 pixels give 200 * 7
        // / 4 = 350 pixels. Multiplying first keeps the fraction that 7 / 4 would lose.
        if (layout.width > 0) {
            window_->setMinimumWidth(layout.width * QFontMetrics(window_->font()).averageCharWidth() / 4);
        }
    }

    // The gate is closed first, so that a worker waiting in send wakes up. The window is hidden
    // while it is still a whole Window, so if it was visible, hideEvent reaches the presenter even
    // after onViewGone; the presenter must therefore outlive the view.
    ~QtView() override {
        {
            std::lock_guard<std::mutex> lock(gate_->mutex);
            gate_->closed = true;
        }
        gate_->cv.notify_all();
        presenter_.onViewGone();
        // Null if a parent window has already deleted it.
        if (window_) {
            window_->hide();
            delete window_.data();
        }
    }

    QDialog* window() { return window_; }
    QWidget* control(int id) const {
        auto it = controls_.find(id);
        return it == controls_.end() ? nullptr : it->second;
    }
    DialogPresenter& presenter() { return presenter_; }
    bool modeless() const { return modeless_; }
    void setShownFlag(bool shown) { shown_ = shown; }

    void setText(int id, const std::string& text) override {
        QWidget* w = control(id);
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(q(text));
        else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(q(text));
        else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(q(text));
    }
    std::string text(int id) const override {
        QWidget* w = control(id);
        if (auto* e = qobject_cast<QLineEdit*>(w)) return s(e->text());
        if (auto* l = qobject_cast<QLabel*>(w)) return s(l->text());
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return s(b->text());
        return std::string();
    }
    void enable(int id, bool on) override {
        if (QWidget* w = control(id)) w->setEnabled(on);
    }
    bool isEnabled(int id) const override {
        QWidget* w = control(id);
        return w != nullptr && w->isEnabled();
    }
    void showControl(int id, bool on) override {
        if (QWidget* w = control(id)) w->setVisible(on);
    }
    // Asks whether the control itself was hidden, not whether it can be seen, so the answer does
    // not change while the whole window is hidden.
    bool isControlShown(int id) const override {
        QWidget* w = control(id);
        return w != nullptr && !w->isHidden();
    }
    void setFocus(int id, bool selectAll) override {
        QWidget* w = control(id);
        if (w == nullptr) return;
        w->setFocus();
        if (auto* e = qobject_cast<QLineEdit*>(w); e != nullptr && selectAll) e->selectAll();
    }
    void setReadOnly(int id, bool on) override {
        auto* e = qobject_cast<QLineEdit*>(control(id));
        if (e == nullptr) return;
        e->setReadOnly(on);
        QPalette palette = e->palette();
        palette.setColor(QPalette::Base, Qt::white);
        e->setPalette(palette);
    }
    // Checking a radio button unchecks the others; setChecked(false) on the checked one has no
    // effect, so another must be checked instead.
    void setChecked(int id, bool on) override {
        if (auto* b = qobject_cast<QAbstractButton*>(control(id))) b->setChecked(on);
    }
    bool isChecked(int id) const override {
        auto* b = qobject_cast<QAbstractButton*>(control(id));
        return b != nullptr && b->isChecked();
    }
    // A narrower range can move the value: at 50, a range of 0 to 40 makes it 40 and emits
    // valueChanged. syncing_ keeps the handlers in build from taking that for a user's move.
    void setRange(int id, int low, int high) override {
        QWidget* w = control(id);
        syncing_ = true;
        if (auto* sl = qobject_cast<QSlider*>(w)) sl->setRange(low, high);
        else if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->setRange(low, high);
        else if (auto* pb = qobject_cast<QProgressBar*>(w)) pb->setRange(low, high);
        syncing_ = false;
    }
    // syncing_ also stops an up-down from writing to its edit, so setting its position leaves the
    // edit's text alone. Setting the edit's text does move the up-down.
    void setPosition(int id, int position) override {
        QWidget* w = control(id);
        syncing_ = true;
        if (auto* sl = qobject_cast<QSlider*>(w)) sl->setValue(position);
        else if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->setValue(position);
        else if (auto* pb = qobject_cast<QProgressBar*>(w)) pb->setValue(position);
        syncing_ = false;
    }
    int position(int id) const override {
        QWidget* w = control(id);
        if (auto* sl = qobject_cast<QSlider*>(w)) return sl->value();
        if (auto* sp = qobject_cast<QSpinBox*>(w)) return sp->value();
        if (auto* pb = qobject_cast<QProgressBar*>(w)) return pb->value();
        return 0;
    }
    void clearRows(int id) override {
        if (auto* t = qobject_cast<QTreeWidget*>(control(id))) t->clear();
    }
    // Row numbers out of range are pulled in: with three rows, 10 appends at 3 and -1 inserts at
    // 0. The tree owns the item once it is inserted.
    void insertRow(int id, int row, const std::vector<std::string>& cells) override {
        auto* t = qobject_cast<QTreeWidget*>(control(id));
        if (t == nullptr) return;
        auto* item = new QTreeWidgetItem;
        for (size_t i = 0; i < cells.size(); ++i) item->setText(static_cast<int>(i), q(cells[i]));
        t->insertTopLevelItem(std::clamp(row, 0, t->topLevelItemCount()), item);
    }
    std::string cell(int id, int row, int column) const override {
        auto* t = qobject_cast<QTreeWidget*>(control(id));
        if (t == nullptr || row < 0 || row >= t->topLevelItemCount()) return std::string();
        return s(t->topLevelItem(row)->text(column));
    }
    int rowCount(int id) const override {
        auto* t = qobject_cast<QTreeWidget*>(control(id));
        return t == nullptr ? 0 : t->topLevelItemCount();
    }

    // For a modal dialog, done ends exec() and code becomes the result of runModal. A modeless
    // view only loses its window from the screen and stays until its owner deletes it.
    void endDialog(int code) override {
        if (window_) window_->done(code);
    }
    void showWindow(bool on) override {
        if (!window_) return;
        if (on) {
            window_->showNormal();
            window_->raise();
        } else {
            window_->hideKeepingLoop();
        }
    }
    bool isWindowShown() const override { return window_ && window_->isVisible(); }
    void placeBelow(const DialogView& other) override {
        auto* o = dynamic_cast<const QtView*>(&other);
        if (o == nullptr || !o->window_ || !window_) return;
        const QRect r = o->window_->frameGeometry();
        // QRect's bottom is top + height - 1, hence the added one: a frame at 100 with height 50
        // has its bottom at 149, and this window starts at 150.
        window_->move(r.left(), r.bottom() + 1);
        if (o->window_->isVisible()) return;
        // The other window is not placed yet (a dialog opens its help before it is shown): place
        // this one again once the other is on the screen.
        QPointer<Window> self = window_;
        // Either window may be gone when the timer fires; the guarded pointers then read null.
        QPointer<Window> below = o->window_;
        QTimer::singleShot(0, window_, [self, below] {
            if (!self || !below) return;
            const QRect placed = below->frameGeometry();
            self->move(placed.left(), placed.bottom() + 1);
        });
    }
    // Centres this window on the other's client area, below its title bar. With that area at 100
    // and 600 wide, and this window 400 wide, x is 100 + 200 / 2 = 200.
    void placeOverTop(const DialogView& other) override {
        auto* o = dynamic_cast<const QtView*>(&other);
        if (o == nullptr || !o->window_ || !window_) return;
        const QWidget* p = o->window_;
        const QPoint topLeft = p->mapToGlobal(QPoint(0, 0));
        const QSize size = window_->frameGeometry().size();
        window_->move(topLeft.x() + (p->width() - size.width()) / 2, topLeft.y());
    }
    void setCaption(const std::string& caption) override {
        if (window_) window_->setWindowTitle(q(caption));
    }
    // Here the window's own menu is the dialog's context menu (the desktop's title-bar menu
    // cannot take entries of a program).
    void addSystemMenuEntry(int commandId, const std::string& text) override {
        if (!window_) return;
        window_->setContextMenuPolicy(Qt::ActionsContextMenu);
        auto* separator = new QAction(window_);
        separator->setSeparator(true);
        window_->addAction(separator);
        auto* action = new QAction(q(text), window_);
        action->setObjectName(QString("system-command-%1").arg(commandId));
        QObject::connect(action, &QAction::triggered, window_, [this, commandId] { presenter_.onSystemCommand(commandId); });
        window_->addAction(action);
    }
    // Qt keeps override cursors on one stack for the whole application. waits_ counts those pushed
    // by this view, so an unmatched endWaitCursor does not pop another's.
    void beginWaitCursor() override {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++waits_;
    }
    void endWaitCursor() override {
        if (waits_ == 0) return;
        --waits_;
        QApplication::restoreOverrideCursor();
    }
    // One repeating timer per id: starting a running one restarts it with the new interval. The
    // window owns the timers, so they end with it.
    void startTimer(int timerId, int ms) override {
        QTimer*& t = timers_[timerId];
        if (t == nullptr) {
            t = new QTimer(window_);
            QObject::connect(t, &QTimer::timeout, window_, [this, timerId] { presenter_.onTimer(timerId); });
        }
        t->start(ms);
    }
    void stopTimer(int timerId) override {
        auto it = timers_.find(timerId);
        if (it != timers_.end() && it->second != nullptr) it->second->stop();
    }
    // Runs later from the event loop, even when called on the UI thread. Qt discards work still
    // pending when the window is deleted.
    void post(std::function<void()> work) override {
        QMetaObject::invokeMethod(window_, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    }
    // Runs work on the UI thread and blocks until it has finished. It must not be called on the UI
    // thread, which would then wait for an event that only it can process. False means that the
    // view closed before the work was done.
    bool send(std::function<void()> work) override {
        // The gate and the flag are shared, because the view may be destroyed during the wait.
        auto gate = gate_;
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->closed) return false;
        }
        QMetaObject::invokeMethod(
            window_,
            [gate, done, work = std::move(work)] {
                work();
                {
                    // The flag changes under the mutex, so the waiting thread cannot miss it
                    // between its test and its sleep.
                    std::lock_guard<std::mutex> lock(gate->mutex);
                    *done = true;
                }
                gate->cv.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->cv.wait(lock, [&] { return *done || gate->closed; });
        return *done;
    }

private:
    // Creates one control and connects its signals. The widgets start without a parent; placing
    // them in a row gives them to the window. window_ is the context of the connections, so it
    // must be set before this runs.
    QWidget* build(const ControlLayout& c, QButtonGroup* radios) {
        switch (c.kind) {
        case ControlKind::Static: {
            auto* l = new QLabel(q(c.text));
            l->setWordWrap(true);
            return l;
        }
        case ControlKind::Button:
        case ControlKind::DefaultButton: {
            auto* b = new QPushButton(q(c.text));
            // Otherwise Enter would press the button that has the focus; this way it goes to the
            // layout's DefaultButton.
            b->setAutoDefault(false);
            b->setDefault(c.kind == ControlKind::DefaultButton);
            // Handlers capture the id and not the layout entry, which need not exist any more when
            // a signal arrives.
            const int id = c.id;
            QObject::connect(b, &QPushButton::clicked, window_, [this, id] { presenter_.onCommand(id); });
            return b;
        }
        case ControlKind::Edit:
        case ControlKind::DigitsEdit:
        case ControlKind::IpAddress: {
            auto* e = new QLineEdit(q(c.text));
            if (c.kind == ControlKind::DigitsEdit) {
                e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
            }
            if (c.kind == ControlKind::IpAddress) e->setEnabled(false);
            if (c.maxLength > 0) e->setMaxLength(c.maxLength);
            if (c.rightAligned) e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            const int id = c.id;
            // Fires for typed text and for setText. The up-down follows the text but must not
            // write back: after 007 it holds 7, and without syncing_ its handler would replace the
            // text by 7. Text that is not a number leaves it alone; a number outside its range is
            // clamped there but not in the edit.
            QObject::connect(e, &QLineEdit::textChanged, window_, [this, id](const QString& t) {
                auto it = buddies_.find(id);
                if (it != buddies_.end()) {
                    if (auto* sp = qobject_cast<QSpinBox*>(control(it->second))) {
                        bool ok = false;
                        const int v = t.toInt(&ok);
                        if (ok && !syncing_) {
                            syncing_ = true;
                            sp->setValue(v);
                            syncing_ = false;
                        }
                    }
                }
                // Text filled in before the window is shown, as in onInit, is not reported.
                if (shown_) presenter_.onEditChanged(id);
            });
            return e;
        }
        case ControlKind::Radio: {
            auto* r = new QRadioButton(q(c.text));
            // One group serves the whole dialog, so radio buttons exclude each other across rows.
            radios->addButton(r);
            return r;
        }
        case ControlKind::Slider: {
            auto* sl = new QSlider(Qt::Vertical);
            sl->setInvertedAppearance(true);  // lowest position at the top
            sl->setTickPosition(QSlider::NoTicks);
            const int id = c.id;
            // A drag is reported once, at its release; the handler below skips the values in
            // between.
            QObject::connect(sl, &QSlider::sliderReleased, window_, [this, id] { presenter_.onSliderReleased(id); });
            // Keys, pages and clicks on the groove move it without a drag: each committed move
            // counts like a released drag (values set by the presenter itself do not).
            QObject::connect(sl, &QSlider::valueChanged, window_, [this, id, sl] {
                if (!syncing_ && !sl->isSliderDown()) presenter_.onSliderReleased(id);
            });
            return sl;
        }
        case ControlKind::UpDown: {
            auto* sp = new QSpinBox;
            sp->setGroupSeparatorShown(false);
            sp->setKeyboardTracking(false);
            sp->setFixedWidth(24);
            sp->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
            sp->setAccelerated(true);  // held arrows speed up
            // Only the arrows show: the number is the buddy edit's, and a sliver of the spin box's
            // own text beside them reads as a stray character.
            if (auto* own = sp->findChild<QLineEdit*>()) own->hide();
            const int buddy = c.buddy;
            QObject::connect(sp, &QSpinBox::valueChanged, window_, [this, buddy](int v) {
                // Values set by code or taken over from the edit's text stop here; the user's own
                // steps go on to the edit.
                if (syncing_) return;
                if (auto* e = qobject_cast<QLineEdit*>(control(buddy))) {
                    syncing_ = true;
                    e->setText(QString::number(v));
                    syncing_ = false;
                    if (shown_) presenter_.onEditChanged(buddy);
                }
            });
            return sp;
        }
        case ControlKind::Progress: {
            auto* pb = new QProgressBar;
            pb->setTextVisible(false);
            return pb;
        }
        case ControlKind::Heading: {
            auto* l = new QLabel(q(c.text));
            QFont font = l->font();
            font.setPixelSize(20);
            l->setFont(font);
            return l;
        }
        case ControlKind::Icon: {
            auto* l = new QLabel;
            // Shows the application's window icon, so installProgramIcon must have run before the
            // dialog is built.
            l->setPixmap(QApplication::windowIcon().pixmap(32, 32));
            l->setFixedSize(32, 32);
            return l;
        }
        case ControlKind::List: {
            auto* t = new QTreeWidget;
            t->setRootIsDecorated(false);
            t->setSelectionMode(QAbstractItemView::SingleSelection);
            // The column titles come as one text split at tabs: one tab makes two columns.
            t->setHeaderLabels(q(c.text).split('\t'));
            const int id = c.id;
            QObject::connect(t, &QTreeWidget::currentItemChanged, window_,
                             [this, id, t](QTreeWidgetItem* current, QTreeWidgetItem*) {
                                 // Clearing the list can report a null current row, which is not a
                                 // selection.
                                 if (current != nullptr) presenter_.onRowSelected(id, t->indexOfTopLevelItem(current));
                             });
            return t;
        }
        }
        // Serves a kind outside the cases above; the constructor uses the result without a null
        // test.
        return new QWidget;
    }

    DialogPresenter& presenter_;
    bool modeless_;
    std::shared_ptr<Gate> gate_;
    QPointer<Window> window_;
    std::map<int, QWidget*> controls_;
    std::map<int, int> buddies_;  // edit id -> its up-down
    std::map<int, QTimer*> timers_;
    bool syncing_ = false;
    bool shown_ = false;
    int waits_ = 0;
};

// The flag goes up before the presenter is told, so text it changes in onShowWindow(true) is
// already reported as an edit.
void Window::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    view_.setShownFlag(true);
    view_.presenter().onShowWindow(true);
}

// Here the flag drops first, so text changed in onShowWindow(false) is not reported.
void Window::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    view_.setShownFlag(false);
    view_.presenter().onShowWindow(false);
}

// QDialog::reject is not called, so the dialog stays open until the presenter calls endDialog.
void Window::reject() {
    // Escape and the close box: the presenter decides (Cancel by default).
    view_.presenter().onClose();
}

void Window::closeEvent(QCloseEvent* e) {
    e->ignore();
    view_.presenter().onClose();
}

// Gives null for a missing parent or a DialogView that is not a QtView; the dialog then opens
// without a parent window.
QWidget* parentWindow(DialogView* parent) {
    auto* v = dynamic_cast<QtView*>(parent);
    return v == nullptr ? nullptr : v->window();
}

}  // namespace

// onInit runs before exec(), so the controls are filled before the window appears. The view ends
// with this call, and the presenter has had onViewGone before the caller gets the result.
int QtDialogHost::runModal(const DialogLayout& layout, DialogPresenter& presenter, DialogView* parent) {
    QtView view(layout, presenter, parentWindow(parent), false);
    presenter.onInit(view);
    if (onModalShown) {
        auto hook = onModalShown;
        // Queued now and run by the loop that exec() starts. The window is the timer's context, so
        // the hook is not called with a view that has gone.
        QTimer::singleShot(0, view.window(), [hook, &view] { hook(view, *view.window()); });
    }
    return view.window()->exec();
}

// The caller owns the view and has to show it with showWindow. The presenter must outlive it.
std::unique_ptr<DialogView> QtDialogHost::createModeless(const DialogLayout& layout, DialogPresenter& presenter,
                                                         DialogView& parent) {
    auto view = std::make_unique<QtView>(layout, presenter, parentWindow(&parent), true);
    presenter.onInit(*view);
    return view;
}

QDialog* windowOf(DialogView& view) {
    auto* v = dynamic_cast<QtView*>(&view);
    return v == nullptr ? nullptr : v->window();
}

QWidget* controlOf(DialogView& view, int id) {
    auto* v = dynamic_cast<QtView*>(&view);
    return v == nullptr ? nullptr : v->control(id);
}

namespace {

// Draws on a grid of 64 by 64 units scaled by s: at size 16, s is 0.25 and the 58-unit screen
// becomes 14.5 pixels wide. The local s hides the conversion function of that name.
QPixmap drawIcon(ProgramIcon which, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size / 64.0;
    p.setPen(QPen(QColor(90, 90, 90), 2 * s));
    p.setBrush(QColor(20, 40, 30));
    p.drawRoundedRect(QRectF(3 * s, 8 * s, 58 * s, 46 * s), 6 * s, 6 * s);
    // One beat of a trace across the screen.
    const QPointF trace[] = {{8, 34}, {20, 34}, {24, 30}, {28, 34}, {32, 34}, {35, 16}, {38, 44}, {41, 34}, {48, 34},
                             {52, 29}, {56, 34}};
    QPainterPath path(trace[0] * s);
    for (const QPointF& point : trace) path.lineTo(point * s);
    // The trace is an open path; with the screen's brush still set, drawPath would fill it.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(80, 230, 120), 3 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    if (which == ProgramIcon::Defibrillator) {
        const QPointF bolt[] = {{44, 2}, {30, 30}, {40, 30}, {32, 62}, {54, 24}, {43, 24}, {52, 2}};
        QPolygonF polygon;
        for (const QPointF& point : bolt) polygon << point * s;
        p.setPen(QPen(QColor(120, 80, 0), 1.5 * s));
        p.setBrush(QColor(255, 200, 0));
        p.drawPolygon(polygon);
    }
    return pixmap;
}

}  // namespace

// Each size is drawn for itself rather than scaled from one picture. QPixmap needs the
// QApplication, so that must exist first.
void installProgramIcon(ProgramIcon which) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(drawIcon(which, size));
    QApplication::setWindowIcon(icon);
}

// The box is modal, so the sink returns only when it is dismissed. Being a widget, it must be
// opened on the UI thread.
void installWindowMessageSink() {
    setMessageSink([](const std::string& text, const std::string& title, MessageIcon icon) {
        QMessageBox box;
        box.setWindowTitle(q(title));
        box.setText(q(text));
        box.setIcon(icon == MessageIcon::Error     ? QMessageBox::Critical
                    : icon == MessageIcon::Warning ? QMessageBox::Warning
                    : icon == MessageIcon::Information ? QMessageBox::Information
                                                       : QMessageBox::NoIcon);
        box.exec();
    });
}

// host is captured by reference and must live as long as the waiter can be called.
void installUploadProgressWindow(QtDialogHost& host) {
    setUploadWaiter([&host](UploadProcess& upload) {
        QCoreApplication* application = QCoreApplication::instance();
        // Windows can be opened only on the UI thread; on another one, or without an application,
        // the waiter returns at once and shows nothing.
        if (application == nullptr || QThread::currentThread() != application->thread()) return;
        runUploadProgress(host, upload, nullptr);
    });
}

}  // namespace com_kelmo::calibration::ui
