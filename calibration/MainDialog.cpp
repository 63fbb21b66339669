/*
 * Lets the operator pick a discovered simulator, connects to it and hands over to the calibration
 * dialog. Blocking calls run on two workers: one discovers and fills the list through the view's
 * send, the other stays in the connect call while a UI timer polls for the registrar. Readiness,
 * the time-out, Cancel or closing ends the wait, and each path joins the connect worker through
 * finishConnect. That worker reports its end through the atomic flag behind connectDone_.
 */
#include "MainDialog.h"

#include "CalibrationMessage.h"

#include <cstdlib>
#include <vector>

namespace com_kelmo::calibration::ui {

DialogLayout mainDialogLayout(const std::string& caption) {
    return {kMainDialogId, caption,
            {{kChooseTextId, ControlKind::Static, "Choose the simulator to connect", 0},
             {kSimulatorListId, ControlKind::List, "Simulator\tHost\tPort", 1},
             {kIpAddressId, ControlKind::IpAddress, "", 2},
             {-1, ControlKind::Static, ":", 2},
             {kPortId, ControlKind::DigitsEdit, "", 2},
             {kConnectId, ControlKind::Button, "Connect", 2},
             {kIdCancel, ControlKind::Button, "Cancel", 2}}};
}

DialogLayout aboutDialogLayout(const std::string& caption, const std::string& line) {
    return {100, caption,
            {{-1, ControlKind::Icon, "", 0},
             {-2, ControlKind::Static, line, 0},
             {-3, ControlKind::Static, "One of the calibration programs of the Pellamar patient simulators.", 1},
             {kIdOk, ControlKind::DefaultButton, "OK", 2}}};
}

MainDialogPresenter::MainDialogPresenter(LinkServices& services, MainDialogOptions options,
                                         RunCalibration runCalibration)
    : services_(services), options_(std::move(options)), runCalibration_(std::move(runCalibration)) {}

// Destroying a std::thread that is still joinable terminates the program, so both workers are
// joined here.
MainDialogPresenter::~MainDialogPresenter() {
    if (discovery_.joinable()) discovery_.join();
    finishConnect();
}

// Ends the link loop and waits for the connect worker. The loop may not have started yet when
// the first disconnect comes, so it is repeated until the worker is done.
void MainDialogPresenter::finishConnect() {
    if (!connect_.joinable()) return;
    while (!*connectDone_) {
        services_.disconnect();
        services_.sleep(10);
    }
    connect_.join();
}

// From now on send returns false at once, so a worker waiting in it is released and this join
// cannot deadlock with the UI thread. It still waits for a running discover() to return.
void MainDialogPresenter::onViewGone() {
    if (discovery_.joinable()) discovery_.join();
}

void MainDialogPresenter::onInit(DialogView& view) {
    DialogPresenter::onInit(view);
    view.enable(kSimulatorListId, false);
    view.enable(kConnectId, false);
    view.showControl(kIdCancel, false);
    view.clearRows(kSimulatorListId);
    if (options_.showAbout && !options_.aboutMenuText.empty()) view.addSystemMenuEntry(kAboutCommand, options_.aboutMenuText);
    DialogView* v = &view;
    LinkServices* s = &services_;
    const bool waitCursor = options_.discoveryWaitCursor;
    discovery_ = std::thread([v, s, waitCursor] {
        const SimulatorList list = s->discover();
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& p = list[i];
            const std::vector<std::string> cells = {p->getName(), p->getHost(), std::to_string(p->getPort())};
            // False means the dialog has gone, so the worker ends without using the view again.
            if (!v->send([v, i, cells] { v->insertRow(kSimulatorListId, static_cast<int>(i), cells); })) return;
        }
        v->send([v, waitCursor] {
            v->enable(kSimulatorListId, true);
            if (waitCursor) v->endWaitCursor();
        });
    });
    // Still comes before the worker's endWaitCursor, however fast discovery is: sent work has to
    // wait until the UI thread leaves this handler.
    if (waitCursor) view.beginWaitCursor();
}

void MainDialogPresenter::onRowSelected(int id, int row) {
    if (id != kSimulatorListId || row < 0 || row >= view_->rowCount(kSimulatorListId)) return;
    name_ = view_->cell(kSimulatorListId, row, 0);
    host_ = view_->cell(kSimulatorListId, row, 1);
    const std::string portText = view_->cell(kSimulatorListId, row, 2);
    // A port text that is not a number (or not a port) gives 0.
    const char* p = portText.c_str();
    char* end = nullptr;
    const long long port = std::strtoll(p, &end, 10);
    // "5000" gives 5000; "70000" and an empty text both give 0.
    port_ = end == p || port < 0 || port > 65535 ? 0 : static_cast<int>(port);
    view_->setText(kIpAddressId, host_);
    view_->setText(kPortId, portText);
    view_->setReadOnly(kPortId, true);
    view_->enable(kConnectId, true);
}

void MainDialogPresenter::onCommand(int id) {
    if (id == kConnectId) {
        // Selecting a row enables the button again even during an attempt, so connecting_ must be
        // tested here: assigning to a joinable connect_ would terminate the program.
        if (connecting_ || name_.empty()) return;
        connecting_ = true;
        connectStart_ = services_.now();
        LinkServices* s = &services_;
        const std::string name = name_, host = host_;
        const uint16_t port = static_cast<uint16_t>(port_);
        connectDone_ = std::make_shared<std::atomic<bool>>(false);
        auto done = connectDone_;
        // The worker gets its own copies of the name, host and port, so a later row selection
        // cannot change a running attempt.
        connect_ = std::thread([s, name, host, port, done] {
            s->connect(name, host, port);
            *done = true;
        });
        view_->beginWaitCursor();
        view_->enable(kConnectId, false);
        view_->showControl(kIdCancel, true);
        view_->startTimer(kConnectTimer, options_.connectPollMs);
    } else if (id == kIdCancel) {
        // With no attempt running this does nothing, unlike the base class, which would end the
        // dialog.
        if (connecting_) stopConnecting();
    } else {
        DialogPresenter::onCommand(id);
    }
}

// Blocks the UI thread until the connect worker has ended; the timer is stopped first.
void MainDialogPresenter::stopConnecting() {
    view_->stopTimer(kConnectTimer);
    finishConnect();
    view_->endWaitCursor();
    view_->enable(kConnectId, true);
    view_->showControl(kIdCancel, false);
    connecting_ = false;
}

void MainDialogPresenter::onTimer(int timerId) {
    if (timerId != kConnectTimer || !connecting_) return;
    // Tested before the time-out, so a registrar that is ready on the last tick still counts.
    if (services_.registrarReady()) {
        view_->stopTimer(kConnectTimer);
        view_->endWaitCursor();
        view_->enable(kConnectId, true);
        view_->showControl(kIdCancel, false);
        connecting_ = false;
        view_->showWindow(false);
        runCalibration_(*view_, view_->text(kIpAddressId), view_->text(kPortId));
        view_->showWindow(true);
        // The link must last as long as the calibration dialog, so it is ended only after
        // runCalibration_ returns. The join also leaves connect_ free for the next attempt.
        finishConnect();
        return;
    }
    if (services_.now() - connectStart_ >= std::chrono::milliseconds(kConnectTimeoutMs)) {
        stopConnecting();
        showMessageBox("The simulator did not answer within 30 seconds.", options_.title, MessageIcon::Warning);
    }
}

// Window-menu commands carry flags in their low four bits.
void MainDialogPresenter::onSystemCommand(int commandId) {
    // For example, 0x13 masks to 0x10, which is 16 and so matches kAboutCommand.
    if ((commandId & 0xFFF0) == kAboutCommand && options_.showAbout) options_.showAbout(*view_);
}

void MainDialogPresenter::onClose() {
    if (connecting_) stopConnecting();
    view_->endDialog(kIdCancel);
}

}  // namespace com_kelmo::calibration::ui
