// Links an initialised adaptor to its core service's core data manager (attach and detach
// notices, commands by patient, the patient data agents of type-20 addresses), and back.
#pragma once

struct CSHAHIDEPAdaptor;

// 0, or -1 when the adaptor has no core service or that core service has no join.
int cshaLinkCoreService(CSHAHIDEPAdaptor* adaptor);
// Clears the link; returns once no call made through it is still running. 0 or -1.
int cshaUnlinkCoreService(CSHAHIDEPAdaptor* adaptor);
