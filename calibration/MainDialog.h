// The main dialog both calibration programs share (dialog 102): the simulators found on the local
// network in a list, the chosen one's address and port, and "Connect", which starts the link on a
// worker, waits for the registrar and then runs the program's own calibration dialog with the
// main dialog hidden. What the programs do differently is in `MainDialogOptions`.
#pragma once

#include "DialogView.h"
#include "SimulatorDiscovery.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace com_kelmo::calibration::ui {

// Control ids of the main dialog.
enum : int {
    kMainDialogId = 102,
    kIpAddressId = 1000, kSimulatorListId = 1001, kChooseTextId = 1002, kConnectId = 1003, kPortId = 1034,
};

// The main dialog's layout under `caption`.
DialogLayout mainDialogLayout(const std::string& caption);
// The about box (dialog 100): the program's icon, `line`, a second line and "OK".
DialogLayout aboutDialogLayout(const std::string& caption, const std::string& line);

// The command of the about box's entry in the main dialog's window menu.
constexpr int kAboutCommand = 16;

// What the main dialog asks of the simulator link.
struct LinkServices {
    std::function<SimulatorList()> discover;  // blocks for the discovery window
    std::function<void(const std::string& name, const std::string& host, uint16_t port)> connect;  // blocks
    std::function<bool()> registrarReady;
    std::function<void()> disconnect;
    std::function<void(int ms)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

struct MainDialogOptions {
    std::string title;                 // of the time-out message box
    int connectPollMs = 50;            // how often Connect tests the registrar
    bool discoveryWaitCursor = true;   // the wait cursor while simulators are discovered
    std::string aboutMenuText;         // the window menu's entry for the about box
    std::function<void(DialogView& parent)> showAbout;  // runs the about box; none: no entry
};

class MainDialogPresenter : public DialogPresenter {
public:
    static constexpr int kConnectTimer = 1;
    static constexpr int kConnectTimeoutMs = 30000;
    using RunCalibration = std::function<void(DialogView& parent, const std::string& host, const std::string& port)>;

    // `runCalibration` shows the calibration dialog modally with the host and port texts.
    MainDialogPresenter(LinkServices& services, MainDialogOptions options, RunCalibration runCalibration);
    ~MainDialogPresenter() override;
    void onInit(DialogView& view) override;
    void onRowSelected(int id, int row) override;
    void onCommand(int id) override;
    void onTimer(int timerId) override;
    void onClose() override;
    void onViewGone() override;
    void onSystemCommand(int commandId) override;
    const std::string& selectedName() const { return name_; }
    const std::string& selectedHost() const { return host_; }
    int selectedPort() const { return port_; }
    bool connecting() const { return connecting_; }

private:
    void stopConnecting();
    void finishConnect();
    LinkServices& services_;
    MainDialogOptions options_;
    std::shared_ptr<std::atomic<bool>> connectDone_ = std::make_shared<std::atomic<bool>>(true);
    RunCalibration runCalibration_;
    std::thread discovery_, connect_;
    std::string name_, host_;
    int port_ = 0;
    bool connecting_ = false;
    std::chrono::steady_clock::time_point connectStart_;
};

}  // namespace com_kelmo::calibration::ui
