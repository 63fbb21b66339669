/*
 * Runs the stored procedures for drug lists, recognition entries and custom drug keys, each on a
 * connection that lives only for the call. An operation first lets db_switchDrugDatabase change
 * the process-wide simulator type, then asks for connection parameters, which follow that type.
 * The two loads stream their rows through a RowReader, convert each into a zeroed record and
 * append it to the caller's array; the key lookup reads a single row. The switch is not undone
 * afterwards, so later operations on any thread also use the type it chose.
 */
#include "DbDrug.h"
#include "DbInternal.h"

#include "CSFailureCause.h"
#include "CSLog.h"

using dbdetail::colFloat;
using dbdetail::colInt;
using dbdetail::colText;
using dbdetail::format;

namespace {

const char* const kDbDrugSource = "db_drug";

// 1 when the column's value is exactly 1.0, else 1000.
int32_t unitScaleOf(MYSQL_ROW row, int column) { return colFloat(row, column) == 1.0f ? 1 : 1000; }

}  // namespace

// One column fills all three names. Each copy is cut to its own field's size, so the three can
// differ when the text is long.
void dbdetail::setDrugNames(DrugRecord* record, MYSQL_ROW row, int column) {
    colText(record->name, sizeof record->name, row, column);
    colText(record->name2, sizeof record->name2, row, column);
    colText(record->name3, sizeof record->name3, row, column);
}

// With shift 0 the numbers come from columns 3 to 23; with shift 3, ke0 comes from column 6 and
// timeToPeak from column 26. The caller's row shape must cover the highest column read, because
// nothing here checks the row's width.
void dbdetail::fillDrugNumbers(MYSQL_ROW row, int shift, DrugRecord* d) {
    d->ke0 = colFloat(row, 3 + shift);
    d->k1 = colFloat(row, 4 + shift);
    d->k2 = colFloat(row, 5 + shift);
    d->k3 = colFloat(row, 6 + shift);
    d->a1 = colFloat(row, 7 + shift);
    d->a2 = colFloat(row, 8 + shift);
    d->volume = colFloat(row, 9 + shift);
    // Only an exact 1.0 gives 1. Any other value gives 1000, including the 0 that a NULL column
    // reads as.
    d->unitScale = unitScaleOf(row, 10 + shift);
    d->threshold = colFloat(row, 11 + shift);
    d->ceiling = colFloat(row, 12 + shift);
    d->potencyCR = colFloat(row, 13 + shift);
    d->potencyResp = colFloat(row, 14 + shift);
    d->effect[0] = colFloat(row, 15 + shift);
    d->effect[1] = colFloat(row, 16 + shift);
    d->effect[2] = colFloat(row, 17 + shift);
    // Columns 18 and 19 go to effect[4] and effect[3], so the index does not follow the column
    // order here.
    d->effect[4] = colFloat(row, 18 + shift);
    d->effect[3] = colFloat(row, 19 + shift);
    d->effect[5] = colFloat(row, 20 + shift);
    d->effect[6] = colFloat(row, 21 + shift);
    d->effect[7] = colFloat(row, 22 + shift);
    d->timeToPeak = colFloat(row, 23 + shift);
}

// A patient type other than 0 or 1 keeps whatever simulator type an earlier call left current.
void db_switchDrugDatabase(int patientType) {
    if (!db_getFamilyFlag()) return;
    if (patientType == 0) {
        CSLOG(com_kelmo::CSLOG_INFO, kDbDrugSource) << "ZEP: load drug for ADULT";
        db_setSimulatorType(nullptr, 3);
    } else if (patientType == 1) {
        CSLOG(com_kelmo::CSLOG_INFO, kDbDrugSource) << "ZEP: load drug for VOV";
        db_setSimulatorType(nullptr, 9);
    }
}

namespace {

// Parameters, handle and connection with the messages the two loads share.
bool openForLoad(dbdetail::Connection& connection) {
    // Zeroed parameters carry simulator type 0, which stands for the current type. The switch by
    // patient type must therefore come before this call, or the load would reach the previous
    // type's database.
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0 || !connection.init()) {
        CS_ARGCHECK_TRACE(kDbDrugSource);
        com_kelmo::csSetFailureCause("the database's connection could not be prepared");
        return false;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbDrugSource) << connection.error();
        com_kelmo::csSetFailureCause("the database could not be reached: " + std::string(connection.error()));
        return false;
    }
    return true;
}

}  // namespace

// Rows are appended as they arrive, so after -1 the array may already hold the drugs read before
// the failure.
int db_loadDrugs(int patientType, int systemId, ORVAArray* drugs) {
    if (drugs == nullptr || drugs->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDbDrugSource);
        return -1;
    }
    db_switchDrugDatabase(patientType);
    dbdetail::Connection connection;
    if (!openForLoad(connection)) return -1;
    std::string statement = systemId == -1 ? format("CALL api_DRUG_MST_LOAD(%d)", 0)
                                           : format("CALL api_DRUG_SYSTEM_LOAD(%d)", systemId);
    if (!connection.query(statement)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbDrugSource) << connection.error();
        return -1;
    }
    // Rows are streamed from the server instead of being stored first, so the connection can take
    // no other statement until the result is fully read or released.
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) {
        dbdetail::logNoData(kDbDrugSource, connection);
        return 0;
    }
    int status = 0;
    // The first three columns go unchecked and every later one must be a number. A NULL there ends
    // the load with -1 instead of becoming a drug value of 0. Keep the shape in step with the
    // columns fillDrugNumbers reads.
    dbdetail::RowReader rows(
        kDbDrugSource, {systemId == -1 ? "api_DRUG_MST_LOAD" : "api_DRUG_SYSTEM_LOAD", "...nnnnnnnnnnnnnnnnnnnnn"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        DrugRecord record{};
        dbdetail::setDrugNames(&record, row, 2);
        dbdetail::fillDrugNumbers(row, 0, &record);
        // A failed insert does not stop the loop; the OR keeps any nonzero status for the return
        // value.
        status |= drugs->insert(drugs, -1, &record);
    }
    connection.drain(result);
    return status != 0 || rows.failed() ? -1 : 0;
}

int db_loadDrugRecognition(int patientType, int systemId, ORVAArray* entries) {
    if (entries == nullptr || entries->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDbDrugSource);
        return -1;
    }
    db_switchDrugDatabase(patientType);
    dbdetail::Connection connection;
    if (!openForLoad(connection)) return -1;
    std::string statement = systemId == -1 ? std::string("CALL api_LOAD_DRUG_RECOGNITION()")
                                           : format("CALL api_LOAD_DRUG_RECOGNITIONSYSTEM(%d)", systemId);
    if (!connection.query(statement)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbDrugSource) << connection.error();
        com_kelmo::csSetFailureCause(statement + " failed: " + std::string(connection.error()));
        return -1;
    }
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) {
        dbdetail::logNoData(kDbDrugSource, connection);
        return 0;
    }
    int status = 0;
    const char* procedure = systemId == -1 ? "api_LOAD_DRUG_RECOGNITION" : "api_LOAD_DRUG_RECOGNITIONSYSTEM";
    // Value, key and unit scale must be numbers, while a NULL name or code is accepted and stored
    // as an empty text.
    dbdetail::RowReader rows(kDbDrugSource, {procedure, ".nn.n"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        DrugRecognitionEntry entry{};
        entry.key = colInt(row, 2);
        colText(entry.name, sizeof entry.name, row, 0);
        entry.value = colFloat(row, 1);
        colText(entry.code, sizeof entry.code, row, 3);
        entry.unitScale = colFloat(row, 4) == 1.0f ? 1.0f : 1000.0f;
        status |= entries->insert(entries, -1, &entry);
    }
    connection.drain(result);
    // A row of the wrong shape takes precedence over a failed insert when both happened, since
    // only one cause is reported.
    if (rows.failed()) com_kelmo::csSetFailureCause(std::string("a row of ") + procedure + " had the wrong shape");
    else if (status != 0) com_kelmo::csSetFailureCause(std::string("the rows of ") + procedure + " did not fit in memory");
    return status != 0 || rows.failed() ? -1 : 0;
}

int db_getCustomDrugKey(int patientType, int id, int* key) {
    if (key == nullptr) {
        CS_ARGCHECK_TRACE(kDbDrugSource);
        return -1;
    }
    *key = -1;
    db_switchDrugDatabase(patientType);
    DbConnectionParams params{};
    dbdetail::Connection connection;
    if (db_getConnectionParameters(&params) != 0 || !connection.init()) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbDrugSource) << "Unable to initialize the database";
        return -1;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbDrugSource) << "Unable to connect the database: " << connection.error();
        return -1;
    }
    if (!connection.query(format("call api_GET_CUSTOM_DRUG_KEY(%d)", id))) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbDrugSource) << "Error executing the query: " << connection.error();
        return -1;
    }
    MYSQL_RES* result = mysql_use_result(connection.handle());
    // No result set counts as success without a key, so the caller must test *key for -1 as well
    // as the return value.
    if (result == nullptr) return 0;
    // A NULL key is no key (*key stays -1).
    dbdetail::RowReader rows(kDbDrugSource, {"api_GET_CUSTOM_DRUG_KEY", "?"}, result);
    MYSQL_ROW row = rows.next();
    if (row != nullptr && dbdetail::present(row, 0)) {
        // Read as double because a float cannot hold every int: 16777217 would become 16777216.
        // For example 12.9 gives key 12, and 3000000000 leaves -1.
        double value = dbdetail::colDouble(row, 0);
        // Truncated toward zero; a key outside int range is no key either.
        if (value > -2147483649.0 && value < 2147483648.0) *key = static_cast<int>(value);
    }
    connection.drain(result);
    return rows.failed() ? -1 : 0;
}
