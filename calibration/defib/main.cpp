// Ostrivo: pick a simulator found on the local network, connect, and build the lookup tables with
// which the simulator turns the digital value it measures for a real defibrillator's shock or a
// real pacer's pulse into the energy or current set on the device.
#include "CProperties.h"
#include "OstrivoDialogs.h"
#include "QtDialogs.h"

#include <QApplication>

namespace dialogs = com_kelmo::defib::dialogs;
namespace ui = com_kelmo::calibration::ui;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ui::installWindowMessageSink();

    CProperties properties;
    dialogs::Services services = dialogs::linkServices();
    ui::QtDialogHost host;
    dialogs::MainPresenter mainDialog(services, [&](ui::DialogView& parent, const std::string&, const std::string&) {
        dialogs::RunOptionDialog(host, services, parent, properties.TOTAL_PACE_EVENTS);
    });
    host.runModal(dialogs::mainDialogLayout(), mainDialog, nullptr);
    return 0;
}
