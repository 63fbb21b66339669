// Ostrivo: pick a simulator found on the local network, connect, and build the lookup tables with
// which the simulator turns the digital value it measures for a real defibrillator's shock or a
// real pacer's pulse into the energy or current set on the device.
#include "CProperties.h"
#include "CalibrationMessage.h"
#include "OstrivoDialogs.h"
#include "QtDialogs.h"

#include <QApplication>

#include <cstdlib>

namespace dialogs = com_kelmo::defib::dialogs;
namespace ui = com_kelmo::calibration::ui;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // While the calibration dialog is closing, the main dialog is still hidden for a moment: no
    // window is shown then, and that must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    ui::installWindowMessageSink();
    ui::installProgramIcon(ui::ProgramIcon::Defibrillator);

    CProperties properties;
    if (const std::string skipped = properties.skippedLinesText(); !skipped.empty()) {
        com_kelmo::calibration::showMessageBox(skipped, dialogs::kCaption, com_kelmo::calibration::MessageIcon::Warning);
    }
    com_kelmo::calibration::setUploadFilesKept(properties.UPLOAD_FILES_KEPT);
    // The simulators are looked for on the interface of the default route unless this names
    // another (127.0.0.1 finds a stand-in on this machine).
    if (const char* address = std::getenv("PELLAMAR_DISCOVERY_INTERFACE");
        address != nullptr && com_kelmo::calibration::isDottedQuad(address)) {
        com_kelmo::defib::SimulatorLink::getInstance().getDiscovery().setInterface(address);
    }
    dialogs::Services services = dialogs::linkServices();
    ui::QtDialogHost host;
    ui::installUploadProgressWindow(host);
    dialogs::MainPresenter mainDialog(services, [&](ui::DialogView& parent, const std::string&, const std::string&) {
        dialogs::RunOptionDialog(host, services, parent, properties.TOTAL_PACE_EVENTS);
    }, [&](ui::DialogView& parent) {
        ui::DialogPresenter about;
        host.runModal(dialogs::aboutDialogLayout(), about, &parent);
    });
    host.runModal(dialogs::mainDialogLayout(), mainDialog, nullptr);
    return 0;
}
