// Every test program starts here before main: a test that CTest gave one of the private database
// servers (the "database" resource, one slot per server; scripts/test starts the servers and
// writes their list) talks to that server alone, and so do the programs it starts, which inherit
// the environment. The servers are alike (same schema, procedures and fixtures), so tests that
// write rows or start services on different servers never meet, and run side by side.
//
// CTest names the server in CTEST_RESOURCE_GROUP_0_DATABASE ("id:<n>,slots:1"); scripts/test
// exports each server's port and socket as PELLAMAR_DB_PORT_<n> and PELLAMAR_DB_SOCKET_<n>. A run
// without a resource list (a plain test binary, or CTest without the list) keeps PELLAMAR_DB_PORT.
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct DatabaseLane {
    DatabaseLane() {
        const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_DATABASE");
        if (group == nullptr || std::strncmp(group, "id:", 3) != 0) return;
        const char* id = group + 3;
        const size_t length = std::strcspn(id, ",");
        if (length == 0 || length > 8 || std::strspn(id, "0123456789") != length) return;
        const std::string lane(id, length);
        const char* port = std::getenv(("PELLAMAR_DB_PORT_" + lane).c_str());
        const char* socket = std::getenv(("PELLAMAR_DB_SOCKET_" + lane).c_str());
        if (port == nullptr || *port == '\0') return;
        ::setenv("PELLAMAR_DB_PORT", port, 1);
        if (socket != nullptr && *socket != '\0') ::setenv("PELLAMAR_DB_SOCKET", socket, 1);
    }
};

const DatabaseLane lane;

}  // namespace
