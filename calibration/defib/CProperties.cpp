/*
 * Ties a fixed table of settings to members, filling them from the ini file on construction and
 * storing them on destruction.
 */
#include "CProperties.h"

CProperties::CProperties(std::string iniPath) : PropertyStore(std::move(iniPath)) {
    registerText("Connection", "ServerIp", "127.0.0.1", &ServerIp);
    registerInt("Connection", "ServerPort", 502, &ServerPort);
    registerInt("Connection", "UseEthernet", 1, &UseEthernet);
    registerInt("Connection", "ServerTimeout", 1000, &ServerTimeout);
    registerInt("UI", "MinimumDigitalValueDistance", 85, &MinimumDigitalValueDistance);
    registerInt("UI", "TOTAL_PACE_EVENTS", 5, &TOTAL_PACE_EVENTS);
    registerInt("UI", "UPLOAD_FILES_KEPT", 20, &UPLOAD_FILES_KEPT);
    // Must follow the registrations: loading and writing defaults walk only the descriptors
    // registered so far.
    LoadOrCreate();
}

CProperties::~CProperties() { Store(); }
