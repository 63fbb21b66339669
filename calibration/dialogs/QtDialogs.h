// Dialog views in real windows: every control of a dialog's description becomes a widget
// registered under its id; events go to the dialog's presenter. Modal dialogs return any end
// code; modeless children stay hidden until shown.
#pragma once

#include "DialogView.h"

#include <memory>

class QDialog;
class QWidget;

namespace com_kelmo::calibration::ui {

class QtDialogHost : public DialogHost {
public:
    int runModal(const DialogLayout& layout, DialogPresenter& presenter, DialogView* parent) override;
    std::unique_ptr<DialogView> createModeless(const DialogLayout& layout, DialogPresenter& presenter,
                                               DialogView& parent) override;
    // Called with each modal dialog once it is shown (tests drive the windows through it).
    std::function<void(DialogView& view, QDialog& window)> onModalShown;
};

// The window of a view made by this layer (null for other views).
QDialog* windowOf(DialogView& view);
// The widget of control `id` in a view made by this layer.
QWidget* controlOf(DialogView& view, int id);

// Message boxes of the calibration programs in real windows.
void installWindowMessageSink();

// Uploads started on the UI thread run behind the upload progress window of `host` (which must
// outlive the uploads), so the program's windows stay alive and the operator can cancel. Uploads
// started on another thread are waited for there.
void installUploadProgressWindow(QtDialogHost& host);

// The program's icon, drawn: a monitor screen with a trace (Vantrel), with a shock's bolt
// (Ostrivo). Set as the icon of every window of the program.
enum class ProgramIcon { Monitor, Defibrillator };
void installProgramIcon(ProgramIcon which);

}  // namespace com_kelmo::calibration::ui
