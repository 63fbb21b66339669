// Vantrel: pick a simulator found on the local network, connect, and calibrate its monitor
// outputs against a real patient monitor one signal at a time.
#include "CProperties.h"
#include "CalibrationMessage.h"
#include "SimulatorLink.h"
#include "QtDialogs.h"
#include "VantrelDialogs.h"

#include <QApplication>

#include <array>
#include <cstdlib>

namespace dialogs = com_kelmo::monitor::calibration::dialogs;
namespace ui = com_kelmo::calibration::ui;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // While the calibration dialog is closing, the main dialog is still hidden for a moment: no
    // window is shown then, and that must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    ui::installWindowMessageSink();
    ui::installProgramIcon(ui::ProgramIcon::Monitor);

    CProperties properties;
    if (const std::string skipped = properties.skippedLinesText(); !skipped.empty()) {
        com_kelmo::calibration::showMessageBox(skipped, "Monitor Calibration", com_kelmo::calibration::MessageIcon::Warning);
    }
    com_kelmo::calibration::setUploadFilesKept(properties.UPLOAD_FILES_KEPT);
    // The simulators are looked for on the interface of the default route unless this names
    // another (127.0.0.1 finds a stand-in on this machine).
    if (const char* address = std::getenv("PELLAMAR_DISCOVERY_INTERFACE");
        address != nullptr && com_kelmo::calibration::isDottedQuad(address)) {
        com_kelmo::monitor::calibration::SimulatorLink::getInstance().getDiscovery().setInterface(address);
    }
    std::array<CDefaults, 6> settings;
    for (int n = 0; n < CProperties::kMonitors; ++n) settings[n] = makeDefaults(properties, n);

    dialogs::Services services = dialogs::linkServices();
    ui::QtDialogHost host;
    ui::installUploadProgressWindow(host);
    dialogs::MainPresenter mainDialog(services, [&](ui::DialogView& parent, const std::string& hostText,
                                                    const std::string& portText) {
        dialogs::SignalPresenter signalDialog(host, services, settings, properties.NUM_MONITORS);
        signalDialog.hostText = hostText;
        signalDialog.portText = portText;
        host.runModal(dialogs::signalDialogLayout(), signalDialog, &parent);
    }, [&](ui::DialogView& parent) {
        ui::DialogPresenter about;
        host.runModal(dialogs::aboutDialogLayout(), about, &parent);
    });
    host.runModal(dialogs::mainDialogLayout(), mainDialog, nullptr);
    return 0;
}
