// Message boxes of the calibration programs. The programs' window layer installs a sink that
// shows a real box; without one, the text goes to standard error. Tests install a recorder.
#pragma once

#include <functional>
#include <string>

namespace com_kelmo::calibration {

enum class MessageIcon { None, Information, Warning, Error };

using MessageSink = std::function<void(const std::string& text, const std::string& title, MessageIcon icon)>;

// Installs the sink (an empty function restores the standard-error default); returns the old one.
MessageSink setMessageSink(MessageSink sink);

// Shows one message box with an OK button.
void showMessageBox(const std::string& text, const std::string& title = std::string(),
                    MessageIcon icon = MessageIcon::None);

}  // namespace com_kelmo::calibration
