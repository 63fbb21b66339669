/*
 * Moves patient profiles, with their variables, drug states and reflex values, between C
 * structures and a MySQL database, and also handles child-birth settings, training cases, CTG
 * tracings, activity recording and baselines. An operation checks its arguments, opens a
 * connection of its own, formats a statement, and must drain the answer before that connection can
 * take the next statement. The two full saves run their steps inside one SaveTransaction, while
 * the full load reads the profile and its variables first and then calls the reflex and drug
 * loaders, which connect again. The reason for a failure is kept in one text shared by loads and
 * saves, cleared when a full load or full save gets past its argument check.
 */
#include "DbPatient.h"
#include "DbInternal.h"

#include "CSLog.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <string>

using dbdetail::colFloat;
using dbdetail::colInt;
using dbdetail::colText;
using dbdetail::format;

namespace {

const char* const kDbPatientSource = "db_patient";

// A stored value as a refusal quotes it: NULL, or its text in quotes, cut to 40 characters and
// with what does not print shown as '?'.
std::string storedValueText(const char* text) {
    // A null pointer is how the client library hands over SQL NULL. It is shown without quotes, so
    // it stays distinct from a stored text 'NULL'.
    if (text == nullptr) return "NULL";
    constexpr size_t kLongest = 40;
    const size_t length = std::strlen(text);
    std::string shown;
    // The cast matters: isprint is undefined for negative values, which a plain char holds for
    // bytes above 127 on platforms where char is signed.
    for (size_t i = 0; i < length && i < kLongest; ++i)
        shown += std::isprint(static_cast<unsigned char>(text[i])) ? text[i] : '?';
    // The dots stand for what was cut: a text of 45 characters shows its first 40 and then "...",
    // one of exactly 40 is shown whole without dots.
    return "'" + shown + (length > kLongest ? "...'" : "'");
}

// Steps 1 to 3 of every operation: parameters, client handle, connection. On failure the caller
// returns its failure value; the messages differ per operation and are written by the caller
// from the stage reported.
enum class OpenStage { Ok, Parameters, Init, Connect };

// Stops at the first stage that fails and logs nothing itself. The connection belongs to the
// caller, so after a Connect failure its error text can still be read from it.
OpenStage openConnection(dbdetail::Connection& connection, int simulatorType = 0) {
    DbConnectionParams params{};
    params.simulatorType = simulatorType;
    if (db_getConnectionParameters(&params) != 0) return OpenStage::Parameters;
    if (!connection.init()) return OpenStage::Init;
    if (!connection.connect(params)) return OpenStage::Connect;
    return OpenStage::Ok;
}

// Runs a statement whose rows the caller reads one by one. Failed: the statement was refused
// (logged; the caller returns -1). NoData: it ran but gave no result set (logged; the caller
// returns 0). Ready: *result holds the rows, to be drained by the caller.
enum class RowCall { Failed, NoData, Ready };

// The rows are streamed from the server, not buffered, so the connection can run no other
// statement until the caller has drained the result. *result is set only once the statement has
// been accepted; on Failed it keeps what the caller put there.
RowCall callForRows(dbdetail::Connection& connection, const std::string& statement, MYSQL_RES** result) {
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return RowCall::Failed;
    }
    *result = mysql_use_result(connection.handle());
    if (*result == nullptr) {
        dbdetail::logNoData(kDbPatientSource, connection);
        return RowCall::NoData;
    }
    return RowCall::Ready;
}

// What an operation writes when it cannot open its connection: missing parameters are either
// silent or the argument trace; a refused connection is silent, the client's error text, or
// "Error can not connect to DB". A failed client handle is always the argument trace.
enum class OnNoParameters { Silent, ArgTrace };
enum class OnNoConnect { Silent, ClientError, CannotConnect };

// Turns the stage reported by openConnection into true or false plus the log entry the operation
// asked for. It opens with the default simulator type 0.
bool openFor(dbdetail::Connection& connection, OnNoParameters noParameters, OnNoConnect noConnect) {
    switch (openConnection(connection)) {
        case OpenStage::Ok: return true;
        case OpenStage::Parameters:
            if (noParameters == OnNoParameters::ArgTrace) {
                CS_ARGCHECK_TRACE(kDbPatientSource);
            }
            return false;
        case OpenStage::Init: CS_ARGCHECK_TRACE(kDbPatientSource); return false;
        case OpenStage::Connect:
            if (noConnect == OnNoConnect::ClientError) {
                CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource) << connection.error();
            } else if (noConnect == OnNoConnect::CannotConnect) {
                CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource) << "Error can not connect to DB";
            }
            return false;
    }
    // Each enumerator returns above; this line answers for a value outside the enum.
    return false;
}

// Patient type as stored in the database -> physiology patient type.
int mapPatientType(int stored) {
    // Codes 2 and 4 are not simply lowered by one: stored 2 stays 2, stored 3 becomes 1 and stored
    // 4 becomes 3. Any other code passes through unchanged, so a stored 0 gives 0 just as a stored
    // 1 does.
    switch (stored) {
        case 1: return 0;
        case 2: return 2;
        case 3: return 1;
        case 4: return 3;
        default: return stored;
    }
}

}  // namespace

namespace dbdetail {

// Accepts just the two scales 1 and 1000. Any other value is written to the database as -1, which
// is how drugParameterStatement passes it on.
double unitScaleValue(int32_t unitScale) {
    if (unitScale == 1) return 1.0;
    if (unitScale == 1000) return 1000.0;
    return -1.0;
}

std::string parameterStatement(const dbdetail::Connection& connection, int id, const ProfileVariable& variable,
                               bool quotedValue) {
    // The name may fill its whole array without a terminating NUL, so its length is bounded by the
    // array size and handed to escape explicitly.
    size_t nameLength = strnlen(variable.name, sizeof variable.name);
    std::string name = connection.escape(variable.name, nameLength);
    // The reverse of the mapping in db_loadPatient: flag 2 in memory is stored as 1, any other
    // flag as 0.
    int changed = variable.changeFlag == 2 ? 1 : 0;
    // The two forms differ just in the quotes around the number. db_savePatientAsNew asks for the
    // quoted form, db_savePatientParameters for the plain one.
    if (quotedValue) {
        return format("CALL api_PARAMETER_SAVE(%d,'%s','%f',%d)", id, name.c_str(),
                      static_cast<double>(variable.value), changed);
    }
    return format("CALL api_PARAMETER_SAVE(%d,'%s',%f,%d)", id, name.c_str(), static_cast<double>(variable.value),
                  changed);
}

}  // namespace dbdetail

namespace {

// Writes every variable of the profile into profile `id`. 0, or -1 at the first failed statement.
int saveVariables(dbdetail::Connection& connection, PatientProfileRecord* profile, int id, bool quotedValue) {
    // The array carries its own function pointers, so each call passes the array again as its
    // first argument.
    ORVAArray* variables = &profile->variables;
    for (int i = 0; i < variables->getCount(variables); ++i) {
        const auto* variable = static_cast<const ProfileVariable*>(variables->get(variables, i));
        // An empty slot is passed over without a statement and does not fail the save.
        if (variable == nullptr) continue;
        std::string statement = dbdetail::parameterStatement(connection, id, *variable, quotedValue);
        if (!connection.query(statement)) {
            dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
            return -1;
        }
        // A CALL leaves at least a status result on the connection even when it gives no rows.
        // Without the drain the next statement of the loop would be refused as out of sync. A null
        // from mysql_store_result is fine here.
        connection.drain(mysql_store_result(connection.handle()));
    }
    return 0;
}

}  // namespace

// Builds the statement without running it. Both procedures take the same 27 arguments: the profile
// id, the escaped name and 25 numbers, so a change to the list affects plain saves and save-as
// alike.
std::string dbdetail::drugParameterStatement(const dbdetail::Connection& connection, const PKDrugState& state,
                                          int profileId, bool saveAs) {
    const DrugRecord& d = state.drug;
    std::string name = connection.escape(state.name, strnlen(state.name, sizeof state.name));
    std::string statement = saveAs ? "CALL api_PARAMETER_DRUG_SAVEAS" : "CALL api_PARAMETER_DRUG_SAVE";
    // The arguments are matched by position alone. Note the order of the effects: effect[4] is
    // written before effect[3], the others in ascending order. Sorting them would store these two
    // values in each other's place.
    statement += format(
        "(%d,'%s',%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f)", profileId,
        name.c_str(), double(state.compartment1), double(state.compartment2), double(state.compartment3),
        double(state.effect), double(d.ke0), double(d.k1), double(d.k2), double(d.k3), double(d.a1), double(d.a2),
        double(d.volume), dbdetail::unitScaleValue(d.unitScale), double(d.threshold), double(d.ceiling), double(d.potencyCR),
        double(d.potencyResp), double(d.effect[0]), double(d.effect[1]), double(d.effect[2]), double(d.effect[4]),
        double(d.effect[3]), double(d.effect[5]), double(d.effect[6]), double(d.effect[7]), double(d.timeToPeak));
    return statement;
}

// Prepares just the variables array; id, name and patient type are left as they are.
// db_loadPatient refuses a profile whose array has no insert function, so the profile has to be
// initialised before it is loaded.
int db_initPatientProfile(PatientProfileRecord* profile) {
    if (profile == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    return initORVAArrayOf<ProfileVariable>(&profile->variables, 1024, 512);
}

// Releases the variables array. The record itself is not freed and stays with the caller.
int db_freePatientProfile(PatientProfileRecord* profile) {
    if (profile == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    return freeORVAArray(&profile->variables);
}

// The element type has to stay PKDrugState: the save functions cast what the list returns to that
// type without a check.
int db_initPatientDrugStateList(ORVAArray* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    return initORVAArrayOf<PKDrugState>(list, 8, 4);
}

// Counterpart of db_initPatientDrugStateList; the list structure itself remains the caller's.
int db_freePatientDrugStateList(ORVAArray* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    return freeORVAArray(list);
}

// Adds one element per row to the caller's list, which is not cleared first. A call that gives no
// result set counts as success and leaves the list as it was.
int db_loadChildBirthSettings(int id, ORVAArray* settings) {
    if (settings == nullptr || settings->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::Silent, OnNoConnect::ClientError)) return -1;
    std::string statement = format("CALL api_GET_CHILD_BIRTH_SETTINGS(%d)", id);
    MYSQL_RES* result = nullptr;
    switch (callForRows(connection, statement, &result)) {
        case RowCall::Failed: return -1;
        case RowCall::NoData: return 0;
        case RowCall::Ready: break;
    }
    // Insert results are collected instead of returned at once, so one failed insert makes the
    // whole load -1 while the remaining rows are still read.
    int status = 0;
    // The pattern has one character per column: 'n' has the reader check the column as a number,
    // '.' leaves it unchecked. Here the name in column 0 is free and the value in column 1 must be
    // a number.
    dbdetail::RowReader rows(kDbPatientSource, {"api_GET_CHILD_BIRTH_SETTINGS", ".n"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        ChildBirthSetting setting{};
        colText(setting.name, sizeof setting.name, row, 0);
        setting.value = colFloat(row, 1);
        status |= settings->insert(settings, -1, &setting);
    }
    connection.drain(result);
    // next() returns null both at the end of the rows and when a row is refused, so failed() is
    // needed to tell a complete load from one cut short.
    return status != 0 || rows.failed() ? -1 : 0;
}

// True means that the server accepted the statement. Rows the procedure may return are discarded
// unread.
bool db_startTrainingCase(int patientId, int trainingCaseId, int requestId) {
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::Silent, OnNoConnect::CannotConnect)) return false;
    std::string statement = format("CALL api_START_TRAINING_CASE(%d, %d, %d)", patientId, trainingCaseId, requestId);
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return false;
    }
    connection.drain(mysql_store_result(connection.handle()));
    return true;
}

namespace {

// The CTG tracings of `patientId` stored against `profileId`, on `connection` (within the caller's
// transaction, when it has one). 0, or -1 with the statement logged.
int saveCtgTracings(dbdetail::Connection& connection, int patientId, int profileId, int requestValue) {
    CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << "Saving the CTG history in the database";
    std::string statement =
        format("CALL api_LOG_CTG_SAVE_TRACINGS_TO_PATIENT(%d, %d,%d)", patientId, profileId, requestValue);
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    // Needed inside a save as well: the COMMIT that follows could not be sent while this result is
    // still pending.
    connection.drain(mysql_store_result(connection.handle()));
    return 0;
}

}  // namespace

// Stand-alone form with a connection of its own and no transaction. The full saves call
// saveCtgTracings directly so that the tracings share their transaction.
int db_saveCtgTracingsToPatient(int patientId, int profileId, int requestValue) {
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::Silent, OnNoConnect::CannotConnect)) return -1;
    return saveCtgTracings(connection, patientId, profileId, requestValue);
}

// Starting uses both ids; stopping goes by the patient alone, and profileId is then ignored. The
// log shows the patient id through csHexId, while the statement carries it in decimal.
int db_setLogActivityRecording(int patientId, int profileId, bool start) {
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::Silent, OnNoConnect::CannotConnect)) return -1;
    std::string statement;
    if (start) {
        CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << "Starting log activity recording (patient id = " << com_kelmo::csHexId(patientId)
                                             << ", profile id = " << profileId << ")";
        statement = format("CALL api_LOG_ACTIVITY_START(%d, %d)", patientId, profileId);
    } else {
        CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << "Stopping log activity recording (patient id = " << com_kelmo::csHexId(patientId) << ")";
        statement = format("CALL api_LOG_ACTIVITY_STOP(%d)", patientId);
    }
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    connection.drain(mysql_store_result(connection.handle()));
    return 0;
}

int db_loadPatientDrugStates(int profileId, ORVAArray* drugStates) {
    if (profileId < 0 || drugStates == nullptr || drugStates->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::ArgTrace, OnNoConnect::ClientError)) return -1;
    std::string statement = format("CALL api_PATIENT_PDA_LOAD(%d)", profileId);
    MYSQL_RES* result = nullptr;
    switch (callForRows(connection, statement, &result)) {
        case RowCall::Failed: return -1;
        // A procedure that gives no result set is not an error: the list stays as it was and the
        // load succeeds.
        case RowCall::NoData: return 0;
        case RowCall::Ready: break;
    }
    int status = 0;
    dbdetail::RowReader rows(kDbPatientSource, {"api_PATIENT_PDA_LOAD", "n.nnnnnnnnnnnnnnnnnnnnnnnnn"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        PKDrugState state{};
        state.reserved = colInt(row, 0);
        colText(state.name, sizeof state.name, row, 1);
        // The state and its drug record both take their names from column 1.
        dbdetail::setDrugNames(&state.drug, row, 1);
        state.compartment1 = colFloat(row, 2);
        state.compartment2 = colFloat(row, 3);
        state.compartment3 = colFloat(row, 4);
        state.effect = colFloat(row, 5);
        // The state's own four amounts come from columns 2 to 5 above; the numbers of the drug
        // record are filled in separately from the same row.
        dbdetail::fillDrugNumbers(row, 3, &state.drug);
        status |= drugStates->insert(drugStates, -1, &state);
    }
    connection.drain(result);
    return status != 0 || rows.failed() ? -1 : 0;
}

namespace {

// One drug statement per element on `connection`: the number of elements walked, or -1 at the
// first refused statement (logged).
int saveDrugStates(dbdetail::Connection& connection, ORVAArray* drugStates, int profileId, bool saveAs) {
    int walked = 0;
    for (; walked < drugStates->getCount(drugStates); ++walked) {
        const auto* state = static_cast<const PKDrugState*>(drugStates->get(drugStates, walked));
        // A null element sends no statement but is still counted: a list of three with one null
        // returns 3 after two statements.
        if (state == nullptr) continue;
        std::string statement = dbdetail::drugParameterStatement(connection, *state, profileId, saveAs);
        if (!connection.query(statement)) {
            dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
            return -1;
        }
        connection.drain(mysql_store_result(connection.handle()));
    }
    return walked;
}

// A save's rows go in as one transaction: all of them, or (a statement refused, the commit
// failed) none, the profile's earlier rows kept. Ends in a rollback unless committed.
class SaveTransaction {
public:
    // Declare the transaction after its connection. Locals are destroyed in reverse order, so the
    // ROLLBACK then goes out while the connection still exists.
    explicit SaveTransaction(dbdetail::Connection& connection) : connection_(connection) {}
    // Not copyable, since two copies of an open transaction would each try to end it.
    SaveTransaction(const SaveTransaction&) = delete;
    SaveTransaction& operator=(const SaveTransaction&) = delete;
    ~SaveTransaction() {
        // Runs on every early return between begin and commit, which is why the saves can simply
        // return -1 at a refused step. The result is ignored because a destructor has no caller to
        // report it to.
        if (open_) connection_.query("ROLLBACK");
    }
    // The assignment is intended: open_ becomes true only if the server accepted the start, so a
    // refused begin leaves nothing to roll back.
    bool begin() { return open_ = run("START TRANSACTION"); }
    bool commit() {
        const bool committed = run("COMMIT");
        // After a refused COMMIT open_ stays true, and the destructor still sends the ROLLBACK.
        if (committed) open_ = false;
        return committed;
    }

private:
    bool run(const std::string& statement) {
        if (connection_.query(statement)) return true;
        dbdetail::logQueryFailed(kDbPatientSource, connection_, statement);
        return false;
    }
    dbdetail::Connection& connection_;
    bool open_ = false;
};

}  // namespace

// Writes the drug states without a transaction, so states sent before a refused one are not taken
// back here. Returns the number of elements walked, which is 0 for an empty list; only a negative
// result is a failure.
int db_saveDrugParameters(ORVAArray* drugStates, int profileId, bool saveAs) {
    if (drugStates == nullptr || drugStates->getCount == nullptr || drugStates->get == nullptr || profileId < 0) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::ArgTrace, OnNoConnect::Silent)) return -1;
    return saveDrugStates(connection, drugStates, profileId, saveAs);
}

// Expects one row for each kind from 2 to 7. Kinds 2 to 4 fill an array of their own, kinds 5 to 7
// share the group table, one column per kind.
int db_loadPatientReflexParameters(int profileId, ReflexParameters* reflex) {
    if (profileId < 0 || reflex == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::ArgTrace, OnNoConnect::ClientError)) return -1;
    std::string statement = format("CALL api_PATIENT_PCA_LOAD(%d)", profileId);
    MYSQL_RES* result = nullptr;
    switch (callForRows(connection, statement, &result)) {
        case RowCall::Failed: return -1;
        case RowCall::NoData: return 0;
        case RowCall::Ready: break;
    }
    // Value columns of elements 0..7 (columns 8 and 9 land swapped).
    static const int VALUE_COLUMNS[8] = {5, 6, 7, 9, 8, 10, 11, 12};
    // Counts just the rows that were stored, for the completeness check at the end.
    int counted = 0;
    dbdetail::RowReader rows(kDbPatientSource, {"api_PATIENT_PCA_LOAD", "n.nnnnnnnnnnn"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        int kind = colInt(row, 0);
        float* target = nullptr;
        switch (kind) {
            case 2: target = reflex->kind2; break;
            case 3: target = reflex->kind3; break;
            case 4: target = reflex->kind4; break;
            case 5:
            case 6:
            case 7: {
                // Kind 5, 6 or 7 becomes second index 0, 1 or 2: a row of kind 6 fills group[0][1]
                // to group[10][1].
                int j = kind - 5;
                for (int e = 0; e < 8; ++e) reflex->group[e][j] = colFloat(row, VALUE_COLUMNS[e]);
                // These kinds carry three values more than the others. Columns 3, 2 and 4 go to
                // elements 8, 9 and 10, in that order.
                reflex->group[8][j] = colFloat(row, 3);
                reflex->group[9][j] = colFloat(row, 2);
                reflex->group[10][j] = colFloat(row, 4);
                ++counted;
                continue;
            }
            // Rows of an unknown kind are skipped and not counted, so they neither complete nor
            // spoil the set.
            default: continue;
        }
        // Element 3 is read from column 9 and element 4 from column 8; the other elements follow
        // the column order from 5 to 12.
        for (int e = 0; e < 8; ++e) target[e] = colFloat(row, VALUE_COLUMNS[e]);
        ++counted;
    }
    connection.drain(result);
    // Six is one row per kind from 2 to 7. With five or seven counted rows the load fails,
    // although the values read so far are already in *reflex.
    return counted == 6 && !rows.failed() ? 0 : -1;
}

int db_loadPatient(int profileId, PatientProfileRecord* profile, ReflexParameters* reflex, ORVAArray* drugStates) {
    if (profileId < 0 || profile == nullptr || reflex == nullptr || drugStates == nullptr ||
        profile->variables.insert == nullptr || drugStates->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    // The defaults are written before anything is read, so the caller's record is changed even
    // when the load fails later.
    profile->id = profileId;
    profile->drugListId = -1;
    profile->patientType = 0;
    // Drops the reason left by an earlier operation, so that db_lastLoadFailure speaks of this
    // load.
    dbdetail::clearFailure();

    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return -1;
    // The steps of openConnection are written out here because the log entry needs the database
    // name from the parameters. Streaming a null char pointer is undefined, hence the check.
    CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << "Loading patient profile from database "
                                         << (params.database != nullptr ? params.database : "");
    dbdetail::Connection connection;
    if (!connection.init()) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource) << connection.error();
        return -1;
    }

    std::string statement = format("CALL api_PATIENT_LOAD(%d)", profile->id);
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource) << connection.error();
        return -1;
    }
    dbdetail::RowReader profileRows(kDbPatientSource, {"api_PATIENT_LOAD", ".??"}, result);
    MYSQL_ROW row = profileRows.next();
    if (row == nullptr) {
        connection.drain(result);
        // A missing row is reported as an unknown id just when the reader refused nothing;
        // otherwise the row existed but could not be used.
        if (!profileRows.failed()) {
            CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource) << "Patient id not found: " << profile->id;
        }
        return -1;
    }
    colText(profile->name, sizeof profile->name, row, 0);
    int drugList = colInt(row, 1);
    // Zero, a negative number or no list leaves drugListId at the -1 set above.
    if (drugList > 0) profile->drugListId = drugList;
    // NULL keeps patient type 0; a stored 3, for instance, becomes 1.
    if (dbdetail::present(row, 2)) profile->patientType = mapPatientType(colInt(row, 2));
    // name and the two numbers have been copied out by now. The drain ends the use of row, whose
    // memory belongs to the result.
    connection.drain(result);

    statement = format("CALL api_PATIENT_LOAD_PHYSIOLOGY(%d)", profile->id);
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    result = mysql_use_result(connection.handle());
    if (result == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource) << connection.error();
        return -1;
    }
    int loaded = 0;
    // The value (column 2) is checked here, not by the reader: its refusal names the variable and
    // what the row stores.
    dbdetail::RowReader variableRows(kDbPatientSource, {"api_PATIENT_LOAD_PHYSIOLOGY", "...n"}, result);
    bool unreadable = false;
    while ((row = variableRows.next()) != nullptr) {
        ProfileVariable variable{};
        colText(variable.name, sizeof variable.name, row, 1);
        if (!dbdetail::isNumberText(row[2])) {
            const std::string cause = "the stored value " + storedValueText(row[2]) + " of " + variable.name +
                                      " is no float (no number, or beyond float range)";
            // loaded counts the rows accepted so far, so loaded + 1 is the refused row counted
            // from 1: after 12 good rows the message says row 13.
            CSLOG(com_kelmo::CSLOG_ERROR, kDbPatientSource)
                << "api_PATIENT_LOAD_PHYSIOLOGY row " << loaded + 1 << ": " << cause;
            dbdetail::noteFailure(cause);
            unreadable = true;
            // Leaves the loop instead of returning, so that the unread rows are still drained
            // below.
            break;
        }
        variable.value = colFloat(row, 2);
        // A stored 1 becomes flag 2 in memory, anything else 0. parameterStatement turns it back
        // when saving.
        variable.changeFlag = colInt(row, 3) == 1 ? 2 : 0;
        profile->variables.insert(&profile->variables, -1, &variable);
        ++loaded;
    }
    connection.drain(result);
    // Variables inserted before the refused row remain in the profile's array; a failed load does
    // not empty it.
    if (unreadable || variableRows.failed()) return -1;
    CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << profile->name << " (id = " << profileId << "): Loaded " << loaded
                                         << " profile variables";
    // Closed early because the two loaders below open connections of their own; this load then
    // does not hold two at once.
    connection.close();

    // The drug states are not read if the reflex values fail, so after -1 the parts of the patient
    // may be filled to different degrees.
    if (db_loadPatientReflexParameters(profileId, reflex) != 0) return -1;
    if (db_loadPatientDrugStates(profileId, drugStates) != 0) return -1;
    return 0;
}

// Returns the number of drug states walked, so 0 is a success with an empty list and only -1 means
// failure. A null ctg saves no tracings.
int db_savePatientParameters(PatientProfileRecord* profile, ORVAArray* drugStates, const CtgTracingSave* ctg) {
    if (profile == nullptr || drugStates == nullptr || profile->variables.getCount == nullptr ||
        drugStates->getCount == nullptr || drugStates->get == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << "Saving patient profile in the database";
    dbdetail::clearFailure();
    dbdetail::Connection connection;
    // Uses openConnection rather than openFor, so a failed stage is not logged by this function.
    if (openConnection(connection) != OpenStage::Ok) return -1;
    // The stored variables are replaced by those saved now, and the drug states written: a step
    // refused leaves the profile as it was.
    SaveTransaction transaction(connection);
    if (!transaction.begin()) return -1;
    // The profile's row is locked until the commit: one deleted before (or while) the save runs
    // gets no rows written for it (they would belong to no profile), and the save fails.
    std::string statement = format("SELECT id FROM patient WHERE id = %d FOR UPDATE", profile->id);
    // FOR UPDATE holds its lock only inside a transaction, so this has to come after begin().
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    // The result is buffered on purpose: mysql_num_rows gives the true count at once only for a
    // stored result. It must also be read before the drain.
    MYSQL_RES* found = mysql_store_result(connection.handle());
    const bool exists = found != nullptr && mysql_num_rows(found) == 1;
    connection.drain(found);
    if (!exists) {
        dbdetail::noteFailure("the database holds no profile " + std::to_string(profile->id));
        CSLOG(com_kelmo::CSLOG_WARNING, kDbPatientSource)
            << "Saving patient profile: the database holds no profile " << profile->id << "; nothing saved";
        // The return destroys the transaction first and the connection after it, so the ROLLBACK
        // is sent before the connection goes away.
        return -1;
    }
    // Has to run before the first variable is written, since the rows saved below take the place
    // of the stored ones. It is a function called through SELECT, so it returns a row that must be
    // drained.
    statement = format("select api_PARAMETERS_SAVE_INITIALIZE(%d)", profile->id);
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    connection.drain(mysql_store_result(connection.handle()));
    if (saveVariables(connection, profile, profile->id, false) != 0) return -1;
    const int walked = saveDrugStates(connection, drugStates, profile->id, false);
    if (walked < 0) return -1;
    // Inside the same transaction: refused tracings also take back the variables and drug states
    // written above.
    if (ctg != nullptr && saveCtgTracings(connection, ctg->patientId, profile->id, ctg->requestValue) != 0) return -1;
    if (!transaction.commit()) return -1;
    return walked;
}

// Reads the same shared text as db_lastLoadFailure. Fetch it before the next full load or save,
// which clears it.
std::string db_lastSaveFailure() { return dbdetail::lastFailure(); }

std::string db_lastLoadFailure() { return dbdetail::lastFailure(); }

std::string db_escapeText(MYSQL* connection, const char* text) {
    // Null text, empty text and a missing connection all give an empty string, so the result alone
    // does not tell them apart.
    if (text == nullptr || text[0] == '\0' || connection == nullptr) return std::string();
    size_t length = std::strlen(text);
    // Room for the worst case, in which each byte gains a backslash, plus the closing NUL the
    // library writes. For a'b that is 7 bytes; the escaped text takes 4, and resize cuts the
    // string to that length.
    std::string out(length * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(connection, out.data(), text, length));
    return out;
}

// Copies a reference profile, named by profile->id, into a new one and returns the new id. Unlike
// in db_savePatientParameters, drugStates may be null, and then no drug statements are sent.
int db_savePatientAsNew(PatientProfileRecord* profile, ORVAArray* drugStates, const CtgTracingSave* ctg) {
    if (profile == nullptr || profile->variables.getCount == nullptr ||
        (drugStates != nullptr && (drugStates->getCount == nullptr || drugStates->get == nullptr))) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kDbPatientSource) << "Saving patient profile as a new patient in the database";
    dbdetail::clearFailure();
    dbdetail::Connection connection;
    if (openConnection(connection) != OpenStage::Ok) return -1;
    // The new profile (its row and the reflex rows copied from the reference), its variables and
    // its drug states: all of them, or, a step refused, no new profile at all.
    SaveTransaction transaction(connection);
    if (!transaction.begin()) return -1;

    // One byte longer than the field, so a name that fills the field completely still gets its
    // terminating NUL, which db_escapeText relies on.
    char name[sizeof profile->name + 1];
    dbdetail::copyText(name, sizeof name, profile->name, strnlen(profile->name, sizeof profile->name));
    std::string escaped = db_escapeText(connection.handle(), name);
    std::string statement =
        format("CALL api_CREATE_NEW_PATIENT_FROM_REF(%d, %d,'%s')", profile->id, profile->patientId, escaped.c_str());
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbPatientSource, connection, statement);
        return -1;
    }
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr) {
        dbdetail::logNoData(kDbPatientSource, connection);
        // Keeps a more specific reason if one has already been noted, and supplies the general one
        // otherwise.
        if (dbdetail::lastFailure().empty())
            dbdetail::noteFailure("no new profile was made from reference profile " + std::to_string(profile->id));
        connection.drain(nullptr);
        // No result set returns 0 and not -1, so a caller has to take just a positive value as a
        // new id. The open transaction is rolled back on the way out.
        return 0;
    }
    dbdetail::RowReader rows(kDbPatientSource, {"api_CREATE_NEW_PATIENT_FROM_REF", "n"}, result);
    MYSQL_ROW row = rows.next();
    if (row == nullptr) {
        dbdetail::noteFailure("no new profile was made from reference profile " + std::to_string(profile->id));
        connection.drain(result);
        return -1;
    }
    // Read before the drain, because the row lives in the result.
    const int newId = colInt(row, 0);
    connection.drain(result);

    // From here on the new id is used, not profile->id, so the reference profile's own rows are
    // not the target of these statements.
    if (saveVariables(connection, profile, newId, true) != 0) return -1;
    if (drugStates != nullptr && saveDrugStates(connection, drugStates, newId, true) < 0) return -1;
    // The tracings belong to the new profile: stored with it or, refused, neither is.
    if (ctg != nullptr && saveCtgTracings(connection, ctg->patientId, newId, ctg->requestValue) != 0) return -1;
    if (!transaction.commit()) return -1;
    // Set only after the commit: when a step fails, the caller's profile still points to the
    // reference it came from.
    profile->id = newId;
    return newId;
}

// Appends to the caller's vectors without clearing them. valueTexts is optional and receives the
// stored text of each value, so a refused value can be quoted as it was.
int db_getBaseline(int trainingCaseId, std::vector<BaselineEntry>* baseline, std::vector<std::string>* valueTexts) {
    if (baseline == nullptr) {
        CS_ARGCHECK_TRACE(kDbPatientSource);
        return -1;
    }
    dbdetail::Connection connection;
    if (!openFor(connection, OnNoParameters::Silent, OnNoConnect::CannotConnect)) return -1;
    std::string statement = format("CALL api_GET_BASELINE(%d)", trainingCaseId);
    MYSQL_RES* result = nullptr;
    switch (callForRows(connection, statement, &result)) {
        case RowCall::Failed: return -1;
        case RowCall::NoData: return 0;
        case RowCall::Ready: break;
    }
    // The value is read as given: one that is no float (NULL, text, 1e300) reaches the training case
    // runner as NaN, which refuses the case for that value (a refused baseline), not as a failed load.
    dbdetail::RowReader rows(kDbPatientSource, {"api_GET_BASELINE", "..nnn"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        BaselineEntry entry{};
        colText(entry.refname, sizeof entry.refname, row, 0);
        // A stored 1e300 is a number but lies beyond float range, so it becomes NaN here just as
        // NULL or plain text does. Column 1 is therefore left unchecked in the pattern above.
        entry.value = dbdetail::isNumberText(row[1]) ? colFloat(row, 1) : std::numeric_limits<float>::quiet_NaN();
        entry.onset = colInt(row, 2);
        entry.override = colInt(row, 3);
        entry.operation = colInt(row, 4);
        baseline->push_back(entry);
        // Pushed in step with baseline, so with both vectors empty at the start, index i in one
        // belongs to index i in the other.
        if (valueTexts != nullptr) valueTexts->push_back(dbdetail::present(row, 1) ? std::string(row[1]) : "NULL");
    }
    connection.drain(result);
    // Entries read before a refused row stay in the vectors even though the result is -1.
    return rows.failed() ? -1 : 0;
}
