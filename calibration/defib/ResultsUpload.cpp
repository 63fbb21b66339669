/*
 * Turns a lookup table into a telnet script and hands it to the script runner. Building is
 * separate from running, so a refused type or host ends before anything is run.
 */
#include "ResultsUpload.h"

#include "CalibrationFiles.h"

namespace com_kelmo::defib::command {

using namespace com_kelmo::calibration;

bool buildResultsScript(const std::string& host, int calibrationType, const utility::PairList& table,
                        std::string* script, std::string* error) {
    if (calibrationType != kCalibrationDefib && calibrationType != kCalibrationPacing) {
        if (error != nullptr) {
            *error = "Unknown calibration type " + std::to_string(calibrationType) + "; nothing was uploaded.";
        }
        return false;
    }
    // The host becomes the script's first line unquoted, so it is checked before any text is
    // built.
    if (!isSafeHostText(host)) {
        if (error != nullptr) *error = "The simulator address \"" + host + "\" is not a host name or address; nothing was uploaded.";
        return false;
    }
    std::string s;
    s += host + "\n";
    s += "WAIT \"login:\"\n";
    s += "SEND \"root\\m\"\n";
    s += "WAIT \"#\"\n";
    // Only types 0 and 1 get this far, so the else branch means pacing; a further type let through
    // above would land in PACE_TABLE.
    s += calibrationType == kCalibrationDefib
             ? "SEND \"/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf DEFIB_TABLE "
             : "SEND \"/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf PACE_TABLE ";
    s += "\\'" + utility::uploadTableText(table) + "\\'" + "\\m\"\n";
    s += "WAIT \"#\"\n";
    // sync flushes the changed file to disk before the session ends.
    s += "SEND \"sync;ls\\m\"\n";
    s += "WAIT \"#\"\n";
    s += "SEND \"exit\\m\"\n";
    // Written only on success: after a refusal the caller's string is unchanged.
    if (script != nullptr) *script = s;
    return true;
}

bool uploadResults(const std::string& host, int calibrationType, const utility::PairList& table,
                   com_kelmo::calibration::UploadFiles* files, std::string* error, const std::string& tstPath) {
    std::string script;
    if (!buildResultsScript(host, calibrationType, table, &script, error)) return false;
    return runUploadScript(script, files, error, tstPath);
}

}  // namespace com_kelmo::defib::command
