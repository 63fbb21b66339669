// Session log and usage counters (log source "db_log").
#pragma once

#include "LogTypes.h"

// Where db_convertLogValue finds the log engine's identifier table. The log engine hands over its
// getLogEngineDataIdentifierCount and getLogEngineDataIdentifierTable at start-up (the database
// layer sits below the log engine and cannot call it directly). Until then the table is empty and
// the patient-values write (code 0x01000001), whose statement takes one value per row, is refused:
// ERROR once, -1.
void db_setLogEngineIdentifierTable(int (*getCount)(), const LogEngineDataIdentifier* (*getTable)());

// A value of identifier row `index`, with the partial pressures "ppISOlung", "ppSEVlung",
// "ppENFlung", "ppHALlung" and "ppN2Olung" turned from mmHg into percent of one atmosphere
// (x 100 / 760); unchanged for any other name or an index outside the table.
float db_convertLogValue(int index, float value);
// The same conversion by variable name (null: unchanged).
float db_convertLogValueByName(const char* name, float value);

// Writes one log record with the statement(s) its code calls for. 0 on success (also when the
// code writes nothing), -1 on failure. A float that is not finite is written as NULL; a counted
// text with a NUL before its end (NULs at the end are padding) refuses the record.
int db_writeLogRecord(LogWriteRequest* request);

// "CALL <procedure>('<category>_<item>', %f, %d)"; with the family flag set the key is prefixed
// "ZEPP_" (current type 9) or "ZEPA_". An empty item writes nothing and returns 0. Only the two
// usage procedures, api_USAGE_LOG_WRITE and api_USAGE_LOG_MAX, are accepted (any other name is
// refused with the argument trace), and a value that is not finite is refused. 0 / -1.
int db_writeUsage(const char* procedure, const char* category, const char* item, float value, int count);
int db_writeUsageLog(const char* category, const char* item, float value, int count);
int db_writeUsageLogMax(const char* category, const char* item, float value, int count);
