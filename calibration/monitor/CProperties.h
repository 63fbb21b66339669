// Vantrel's settings: connection and UI settings and 27 settings for each of the six monitor
// signals (arterial, pulmonary and central venous pressure, intracranial pressure, blood and
// body temperature), kept in Vantrel.ini in the private calibration directory. Building the
// object loads the file (creating it from the defaults when it cannot be loaded); destroying it
// stores the members back.
#pragma once

#include "CalibrationFiles.h"
#include "PropertyStore.h"

#include <cstdint>
#include <string>

class CProperties : public com_kelmo::calibration::PropertyStore {
public:
    static constexpr int kMonitors = 6;

    // `iniPath` defaults to <private directory>/<program name>.ini.
    explicit CProperties(std::string iniPath = com_kelmo::calibration::getIniPath());
    ~CProperties() override;

    std::string ServerIp;
    uint32_t ServerPort = 0;
    uint32_t ServerTimeout = 0;
    std::string DEVICE_NAME;
    std::string REGISTRAR_LIST;
    std::string MONITOR_SELECTION;
    uint32_t TELNET_PORT = 0;
    std::string TELNET_USER;
    std::string TELNET_PASS;  // empty by default; never logged or shown
    std::string TELNET_PROMPT;
    std::string TELNET_USERNAME_PROMPT;
    std::string TELNET_PASSWORD_PROMPT;
    std::string TELNET_LOGIN_FAILURE;
    std::string TELNET_TERMINATION_SEQUENCE;
    std::string MAIN_ASSISTANT_GUIDE;
    uint32_t MIN_DIGITAL_SIGNAL = 0;
    uint32_t MAX_DIGITAL_SIGNAL = 0;
    double BUTTON_REPEAT_DELAY = 0.0;
    double BUTTON_REPEAT_INTERVAL = 0.0;
    uint32_t INCREMENTAL_UPDATE_1 = 0;
    uint32_t INCREMENTAL_UPDATE_2 = 0;
    int32_t UPLOAD_FILES_KEPT = 0;  // upload scripts and output logs kept (the newest)
    int32_t NUM_MONITORS = 0;

    uint32_t NUM_COLLECTION_STEPS[kMonitors] = {};
    uint32_t ID[kMonitors] = {};
    std::string MONITOR[kMonitors];  // the signal name (also the section name)
    std::string NAME[kMonitors];
    bool USES_SCREEN_ZERO[kMonitors] = {};
    bool USES_SCREEN_MIN[kMonitors] = {};
    bool USES_SCREEN_MAX[kMonitors] = {};
    uint32_t SCREEN_ZERO_READING[kMonitors] = {};
    uint32_t SCREEN_MIN_READING[kMonitors] = {};
    uint32_t SCREEN_MIN_DEFAULT[kMonitors] = {};
    uint32_t SCREEN_MAX_READING[kMonitors] = {};
    uint32_t SCREEN_MAX_DEFAULT[kMonitors] = {};
    std::string UNITS[kMonitors];
    std::string VARIABLE[kMonitors];
    std::string HELP_GENERAL_TITLE[kMonitors];
    std::string HELP_GENERAL_CONTENT[kMonitors];
    std::string HELP_ZERO_TITLE[kMonitors];
    std::string HELP_ZERO_CONTENT[kMonitors];
    std::string HELP_ZERO_DEFAULT[kMonitors];
    std::string HELP_MIN_TITLE[kMonitors];
    std::string HELP_MIN_CONTENT[kMonitors];
    std::string HELP_MIN_DEFAULT[kMonitors];
    std::string HELP_MAX_TITLE[kMonitors];
    std::string HELP_MAX_CONTENT[kMonitors];
    std::string HELP_MAX_DEFAULT[kMonitors];
    std::string VALUES_MASK[kMonitors];
    std::string CHANNEL[kMonitors];

private:
    void registerAll();
};
