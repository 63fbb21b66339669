/*
 * Turns a signal's configuration variable and line into a script for `tst` and runs it. The
 * variable and line end up inside a command run as root, so buildConfigurationScript checks them
 * and the host before it assembles any text, and uploadConfiguration goes no further when it
 * refuses. No state is kept between calls; results go back through the return value and the
 * pointers.
 */
#include "ConfigurationUpload.h"

#include "CalibrationFiles.h"

namespace com_kelmo::monitor::calibration {

using namespace com_kelmo::calibration;

bool buildConfigurationScript(const std::string& host, const std::string& variable, const std::string& line,
                              std::string* script, std::string* error) {
    std::string why;
    if (!isSafeHostText(host)) {
        why = "The simulator address \"" + host + "\" is not a host name or address; nothing was uploaded.";
    } else if (!isSafeCommandValue(variable)) {
        why = "The configuration variable \"" + variable +
              "\" may hold only letters, digits and _ . / -; nothing was uploaded.";
    } else {
        // The check works on single fields because the comma itself is a separator. For "a,b" it
        // tests "a" from start 0, then "b" from start 2; a trailing comma gives one last empty
        // field, which is tested too.
        size_t start = 0;
        for (;;) {
            const size_t comma = line.find(',', start);
            const std::string field = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!isSafeCommandValue(field)) {
                why = "The configuration line \"" + line +
                      "\" may hold only letters, digits and _ . / - between its commas; nothing was uploaded.";
                break;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (!why.empty()) {
        if (error != nullptr) *error = why;
        return false;
    }
    std::string s;
    s += host + "\n";
    s += "WAIT \"login:\"\n";
    s += "SEND \"root\\m\"\n";
    s += "WAIT \"#\"\n";
    s += "SEND \"/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/da_channels.conf";
    // A quotation mark here would end the SEND string. DA_CONFIG0 with the line A,B is sent as
    // DA_CONFIG0 kkkkkA,Bkkkkk, and the sed step below must search for the same marker.
    s += " " + variable + " kkkkk" + line + "kkkkk" + "\\m\"\n";
    s += "WAIT \"#\"\n";
    s += "SEND \"sync;ls\\m\"\n";
    s += "WAIT \"#\"\n";
    s += "SEND \" sed -i 's/kkkkk/\\\"/g' /usr/local/ORVA/conf/da_channels.conf\\m\"\n";
    s += "SEND \"sync;ls\\m\"\n";
    s += "WAIT \"#\"\n";
    s += "SEND \"exit\\m\"\n";
    if (script != nullptr) *script = s;
    return true;
}

bool uploadConfiguration(const std::string& host, const std::string& variable, const std::string& line,
                         UploadFiles* files, std::string* error, const std::string& tstPath) {
    std::string script;
    if (!buildConfigurationScript(host, variable, line, &script, error)) return false;
    return runUploadScript(script, files, error, tstPath);
}

}  // namespace com_kelmo::monitor::calibration
