// The upload of a lookup table into the simulator's net_defib.conf: a telnet script that logs in
// and runs config_update with DEFIB_TABLE (calibration type 0) or PACE_TABLE (type 1), handed to
// `tst`.
#pragma once

#include "CalibrationFiles.h"
#include "LookupTable.h"

#include <string>

namespace com_kelmo::defib::command {

constexpr int kCalibrationDefib = 0;
constexpr int kCalibrationPacing = 1;

// The script text (LF line ends only). False with `error` set for a calibration type other than 0
// or 1, or a host that is not a host name or address.
bool buildResultsScript(const std::string& host, int calibrationType, const utility::PairList& table,
                        std::string* script, std::string* error);

// Writes the script into a new private file and runs `tst` on it (runUploadScript). True when
// the upload succeeded; false with `error` set otherwise. `tstPath` empty: the configured one.
bool uploadResults(const std::string& host, int calibrationType, const utility::PairList& table,
                   com_kelmo::calibration::UploadFiles* files, std::string* error, const std::string& tstPath = std::string());

}  // namespace com_kelmo::defib::command
