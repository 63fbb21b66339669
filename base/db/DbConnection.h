// Database access: connection parameters, the simulator type table and the process-wide current
// simulator type (log source "db_reference").
//
// Every db_ operation opens its own connection, runs its stored-procedure statements, reads what
// it needs and closes the connection before returning; nothing is pooled or shared between
// operations, so they may run on any thread at the same time.
//
// Connection settings come from the environment, with the built-in values as defaults when a
// setting is unset:
//   PELLAMAR_DB_HOST             host name or address                (default "127.0.0.1")
//   PELLAMAR_DB_PORT             TCP port 0..65535, 0 = the client's  (default 0)
//   PELLAMAR_DB_SOCKET           unix socket (used for "localhost")   (default none)
//   PELLAMAR_DB_USER             user name                            (default "deri_rov")
//   PELLAMAR_DB_PASSWORD         password; never logged               (default "deri_rov")
//   PELLAMAR_DB_CONNECT_TIMEOUT  seconds 1..3600 to connect           (default 5)
//   PELLAMAR_DB_READ_TIMEOUT     seconds 1..3600 per read             (default 30)
//   PELLAMAR_DB_WRITE_TIMEOUT    seconds 1..3600 per write            (default 30)
// A setting that is set but empty or malformed is an error (logged once, naming the setting and
// never showing the password): every operation then fails at once instead of quietly reaching
// another server or account.
#pragma once

#include <string>
#include <vector>

// Filled per operation on the caller's stack; the texts point at the settings above or at the
// simulator type table and stay valid for the life of the process.
struct DbConnectionParams {
    int simulatorType;        // 0 on entry: the current simulator type
    const char* host;
    const char* user;
    const char* password;
    const char* database;     // null when the type is not in the table
    unsigned int port;        // 0: the client library's default
    const char* socket;       // null: the client library's default
    unsigned int connectTimeout;  // seconds
    unsigned int readTimeout;     // seconds, per read from the server
    unsigned int writeTimeout;    // seconds, per write to the server
};

// One row of the database's SIMULATOR_TYPE procedure.
struct SimulatorTypeRecord {
    int id;
    int engineKind;           // simulation-engine kind (the edition numbers)
    int idMask;               // db_engineKindToIdMask(engineKind)
    char name[129];           // display name, NUL-terminated
    char code[33];
    bool active;
};

// Database name of a simulator type (first matching row of the table), or null.
const char* db_getDatabaseName(int type);
// 0, or -1 for a null record, when the record names type 0 and no current type is set, or when a
// connection setting is empty or malformed.
int db_getConnectionParameters(DbConnectionParams* params);
// True when the database of `type` accepts a connection (closed at once). No message.
bool db_testDatabase(int type);
// Why the last failed db_testDatabase (or db_findAvailableSimulatorType's last probe) failed: the
// database client's error text; empty after a successful one.
std::string db_lastProbeError();
// Type code of the first table row whose database accepts a connection; 0 when none does.
int db_findAvailableSimulatorType();
int db_engineKindToIdMask(int engineKind);
// Chooses a simulator type: with outType null it becomes the current type, otherwise the result
// is only stored through outType. Updates the family flag either way. Always 0.
int db_setSimulatorType(int* outType, unsigned int type);
bool db_getSimulatorTypes(std::vector<SimulatorTypeRecord>* list, bool all);
bool db_getDefaultSimulatorType(SimulatorTypeRecord* out);
bool db_getSimulatorTypeRecord(int engineKind, SimulatorTypeRecord* out);
// "CALL api_LOG_ACTIVITY_INITIALIZE()" on the database of simulatorType (0 = current type).
bool db_initLogActivity(int simulatorType);

// The process-wide state written by db_setSimulatorType (atomics: read by every operation on any
// thread).
int db_getCurrentSimulatorType();
bool db_getFamilyFlag();
