// The process-wide start-up settings of Pellamar, filled from the command line by main and the
// parser before any thread starts, and read-only afterwards.
#pragma once

#include <cstdint>

struct StartupSettings {
    int32_t coreServiceId = 1;          // 1..32767
    char coreServiceName[128] = {};     // NUL-terminated; the host name by default
    uint32_t serverAddress = 0;         // IPv4, host byte order; 0 = all interfaces
    uint32_t advertiseAddress = 0;      // 0 = none
    uint32_t groupAddress = 0xEF00007B;  // 239.0.0.123
    uint32_t rhmAddress = 0;            // 0 = all interfaces
    uint32_t rhmAdvertiseAddress = 0;   // 0 = none
    int32_t portBase = 55500;
    int32_t infoDeskPort = 55570;          // UDP, base + 70
    int32_t interCoreServicePort = 55560;  // TCP, base + 60
    int32_t uiClientPort = 55557;          // TCP, base + 57
    int32_t rhmPort = 55580;               // TCP, base + 80
    int32_t signallingPort = 55558;        // UDP on the multicast group, fixed
    int32_t crossbarGroupPort = 55549;     // fixed
    int32_t generalServicePort = 55590;    // fixed
    int32_t simulatorType = 0;             // 0 = not given
    int32_t edition = 0;                   // 0 none, 1..6 the edition options
    bool parallelZepEdition = false;
    bool efieldDetection = true;
};

extern StartupSettings g_startupSettings;

constexpr const char* PELLAMAR_VERSION = "4.1.63";

// Reads "a.b.c.d" (each part below 255) into *out (first part most significant); parts[4]
// receives the parts read, also when the text is refused. 0, or -1 with *out untouched.
int parse_ipv4_address(const char* text, uint32_t parts[4], uint32_t* out);
// Simulator code (case ignored) to simulator type; 0, or -1 with *out untouched.
int simulator_type_from_code(const char* text, int32_t* out);
// Fills g_startupSettings and the trace filter from argv; never fails.
void parse_command_line(const char* programName, int argc, const char* const* argv);
// Applies the name default: "ORVA CoreService %X" of the id when the name is empty.
void apply_default_core_service_name();
// Logs the banner lines.
void log_banner();
// Resets g_startupSettings to its defaults (the host name is not read).
void reset_startup_settings();
