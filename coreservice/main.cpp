// Pellamar, the core service.
#include "StartupSettings.h"

#include "CSLog.h"
#include "Platform.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Only a lone -version prints and exits before a setting is touched; beside other arguments it
    // goes to the parser below like the rest of the line.
    if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
        std::printf("%s\n", PELLAMAR_VERSION);
        std::fflush(stdout);
        return 0;
    }
    platform::getHostName(g_startupSettings.coreServiceName, static_cast<int>(sizeof(g_startupSettings.coreServiceName)));
    parse_command_line("Pellamar", argc, argv);
    apply_default_core_service_name();
    log_banner();
    return 0;
}
