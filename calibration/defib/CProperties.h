// Ostrivo's settings, kept in Ostrivo.ini in the private calibration directory. Building the
// object loads the file (creating it from the defaults when it cannot be loaded); destroying it
// stores the members back. Only TOTAL_PACE_EVENTS is used by the program (the pacing progress).
#pragma once

#include "CalibrationFiles.h"
#include "PropertyStore.h"

#include <cstdint>
#include <string>

class CProperties : public com_kelmo::calibration::PropertyStore {
public:
    explicit CProperties(std::string iniPath = com_kelmo::calibration::getIniPath());
    ~CProperties() override;

    std::string ServerIp;
    int32_t UseEthernet = 0;
    int32_t ServerPort = 0;
    int32_t ServerTimeout = 0;
    int32_t MinimumDigitalValueDistance = 0;  // not consulted: the gap check uses 85
    int32_t TOTAL_PACE_EVENTS = 0;
    int32_t UPLOAD_FILES_KEPT = 0;  // upload scripts and output logs kept (the newest)
};
