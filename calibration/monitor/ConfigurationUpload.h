// The permanent half of a monitor signal's configuration upload: a telnet script that logs in on
// the simulator and runs config_update on da_channels.conf with the signal's configuration
// variable and line, handed to `tst`.
#pragma once

#include "CalibrationFiles.h"

#include <string>

namespace com_kelmo::monitor::calibration {

// The script text (LF line ends only): host, login as root, config_update with the variable and
// the line between the kkkkk stand-ins for quotation marks, sync, the sed that turns them into
// real quotation marks, sync, exit. False with `error` set when the host is not a host name or
// address, or when the variable or a comma-separated field of the line holds a character other
// than A-Z a-z 0-9 _ . / - (such text would change the command run on the simulator).
bool buildConfigurationScript(const std::string& host, const std::string& variable, const std::string& line,
                              std::string* script, std::string* error);

// Writes the script into a new private file and runs `tst` on it (runUploadScript). True when
// the upload succeeded; false with `error` set when the script was refused or could not be
// written, `tst` could not be started or the upload failed. `tstPath` empty: the configured one. The paths used are
// returned for the caller's log (they hold no credential).
bool uploadConfiguration(const std::string& host, const std::string& variable, const std::string& line,
                         com_kelmo::calibration::UploadFiles* files, std::string* error, const std::string& tstPath = std::string());

}  // namespace com_kelmo::monitor::calibration
