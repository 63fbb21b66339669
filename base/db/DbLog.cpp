/*
 * Turns a log request into stored-procedure calls and runs them on a connection opened for that
 * request. db_writeLogRecord checks the request, connects, lets buildLogStatements choose the
 * statement text by the record's code, and then executes it. Builder holds the parts the
 * statements share and escapes texts on the same connection, so the handle must be initialised
 * before any text is built. Some values are rescaled by name, either directly or through the
 * identifier table handed over with db_setLogEngineIdentifierTable, without which patient values
 * are refused. Usage entries take a separate path through db_writeUsage.
 */
#include "DbLog.h"
#include "DbInternal.h"

#include "CSLog.h"
#include "ORVAArray.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

using dbdetail::format;

namespace {

const char* const kDbLogSource = "db_log";

// The two pointers are atomic one by one, not as a pair, so readers must test both before using
// the table.
std::atomic<int (*)()> identifierCount{nullptr};
std::atomic<const LogEngineDataIdentifier* (*)()> identifierTable{nullptr};

// Returns 0 until both functions are set, which lets callers treat a half-set pair like no table
// at all.
int tableCount() {
    int (*count)() = identifierCount.load();
    return count != nullptr && identifierTable.load() != nullptr ? count() : 0;
}

// The reference R of a code: refA for kinds 1, 2, 3 and 0x70, refB for 0x10 and 0x20.
int referenceOf(const LogRecord& record) {
    // The top byte of the code is its kind: 0x2000000C gives 0x20 and therefore refB. Going
    // through unsigned keeps a negative code from shifting in sign bits.
    unsigned kind = static_cast<uint32_t>(record.code) >> 24;
    switch (kind) {
        case 0x01: case 0x02: case 0x03: case 0x70: return record.refA;
        case 0x10: case 0x20: return record.refB;
        default: return 0;
    }
}

bool inRange(uint32_t code, uint32_t first, uint32_t last) { return code >= first && code <= last; }

// A float value of a statement: formatted with `fmt` ("'%f'", "%f", ...), or NULL when it is not
// finite (NaN and the infinities have no printed form a numeric column takes).
std::string real(const char* fmt, double value) { return std::isfinite(value) ? format(fmt, value) : "NULL"; }
std::string quoted(double value) { return real("'%f'", value); }
// The same for a value that '%f' would not keep (a dose of 1e-30 printed "0.000000" reads as no
// dose at all): the '%f' form whenever it reads back as the same float, which every reader of
// these columns knows, else the float's shortest exact form ("1e-30").
std::string quotedExact(float value) {
    if (!std::isfinite(value)) return "NULL";
    const std::string fixed = format("%f", static_cast<double>(value));
    // A value of 0.5 prints as 0.500000 and reads back equal, so it keeps the fixed form. 1e-30
    // prints as 0.000000, reads back as 0 and goes on to the loop.
    if (std::strtof(fixed.c_str(), nullptr) == value) return "'" + fixed + "'";
    // Tries the fewest significant digits first. For 1.25e-7 one and two digits read back as other
    // floats, and three give '1.25e-07'. Nine digits are enough to tell any float from its
    // neighbours.
    for (int digits = 1; digits <= 9; ++digits) {
        const std::string g = format("%.*g", digits, static_cast<double>(value));
        if (std::strtof(g.c_str(), nullptr) == value) return "'" + g + "'";
    }
    return format("'%.9g'", static_cast<double>(value));
}

const uint32_t PARAMETER_WRITE_CODE = 0x01000001;
const char* const USAGE_LOG_WRITE = "api_USAGE_LOG_WRITE";
const char* const USAGE_LOG_MAX = "api_USAGE_LOG_MAX";
// Set once the missing identifier table was reported; cleared when a table is handed over.
std::atomic<bool> missingTableReported{false};

// A statement's share of one request: the connection for escaping, the head and tail of the
// message statements.
class Builder {
public:
    // Keeps references to the connection and the request, so both must outlive the builder. The
    // record pointer is dereferenced here and must not be null; db_writeLogRecord checks it
    // beforehand.
    Builder(const dbdetail::Connection& connection, const LogWriteRequest& request)
        : connection_(connection), request_(request), record_(*request.record) {
        const LogTime& t = record_.time;
        // The parts are not padded with zeros: hour 9, minute 5, second 0 becomes 9:5:0.
        time_ = format("%d-%d-%d %d:%d:%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
        reference_ = referenceOf(record_);
    }

    const LogWord& w(int n) const { return request_.w(n); }
    int R() const { return reference_; }
    const std::string& T() const { return time_; }

    // "CALL api_LOG_MESSAGE_WRITE('<source>','<code>','<R>'," + columns 4..8 + ",'<T>','<B>','<A>')".
    // False when the record carries no source message.
    bool message(const std::string& columns, std::string* out) const {
        if (record_.source == nullptr) return false;
        int32_t sourceId;
        // The source id is the four bytes at offset 4 of the source message. Copying them avoids
        // relying on the alignment or type of the memory behind the pointer.
        std::memcpy(&sourceId, static_cast<const char*>(record_.source) + 4, sizeof sourceId);
        *out = format("CALL api_LOG_MESSAGE_WRITE('%d','%d','%d',", sourceId, record_.code, reference_) + columns +
               format(",'%s',", time_.c_str()) + quoted(record_.valueB) + "," + quoted(record_.valueA) + ")";
        return true;
    }

    // The text of `count` bytes at `text`, cut to a field of `field` characters, escaped. NUL
    // bytes at the end are padding and dropped; a NUL with text after it would silently cut the
    // text short, so the text is refused (false) instead.
    bool counted(const LogWord& count, const LogWord& text, size_t field, std::string* out) const {
        const char* p = text.asText();
        int n = count.asInt();
        out->clear();
        // An absent text or a count of zero or less is valid and yields an empty text, not a
        // refusal.
        if (p == nullptr || n <= 0) return true;
        // One character of the field is kept back, so a field of 128 takes at most 127 bytes.
        // Bytes beyond the cut are neither written nor searched for a NUL.
        size_t length = std::min(static_cast<size_t>(n), field - 1);
        size_t end = strnlen(p, length);
        // Looks behind the first NUL for anything but padding. Six bytes holding abc and three
        // NULs pass as abc; ab, a NUL and then cde are refused.
        for (size_t i = end; i < length; ++i) {
            if (p[i] != '\0') {
                CSLOG(com_kelmo::CSLOG_WARNING, kDbLogSource)
                    << "Log record 0x" << std::hex << static_cast<uint32_t>(record_.code) << std::dec
                    << " not written: a text of " << n << " bytes holds a NUL at byte " << end;
                return false;
            }
        }
        *out = connection_.escape(p, end);
        return true;
    }
    // The NUL-terminated text at `text`, escaped (empty when absent).
    std::string text(const LogWord& word) const { return connection_.escape(word.asText()); }
    // For fixed-size fields that may be full and have no terminating NUL; reading stops at max
    // bytes.
    std::string text(const char* p, size_t max) const { return connection_.escape(p, strnlen(p, max)); }

private:
    const dbdetail::Connection& connection_;
    const LogWriteRequest& request_;
    const LogRecord& record_;
    std::string time_;
    int reference_;
};

// Elements of an array carried by a request, copied out as `T`. False when the array is absent or
// its elements are smaller than `T`.
template <typename T>
bool elementsOf(const LogWord& word, std::vector<T>* out) {
    ORVAArray* array = word.asArray();
    // Smaller elements would make the copy below read past their end. Larger ones are accepted,
    // and only their first sizeof(T) bytes are taken.
    if (array == nullptr || array->get == nullptr || array->getCount == nullptr ||
        array->elementSize < static_cast<int32_t>(sizeof(T))) {
        return false;
    }
    for (int i = 0; i < array->getCount(array); ++i) {
        const void* element = array->get(array, i);
        // Absent elements are skipped, so the output can be shorter than the array. An empty array
        // still succeeds and leads to no statements.
        if (element == nullptr) continue;
        T value;
        std::memcpy(&value, element, sizeof value);
        out->push_back(value);
    }
    return true;
}

bool parameterStatement(const Builder& b, const LogRecord& record, std::string* out) {
    ORVAArray* array = b.w(2).asArray();
    if (array == nullptr || array->get == nullptr || array->getCount == nullptr ||
        array->elementSize < static_cast<int32_t>(sizeof(float))) {
        return false;
    }
    // Leaves *value untouched when the index is past the array's end or the element is absent. The
    // defaults of v0 and v1 below depend on that.
    auto valueAt = [array](int index, float* value) {
        const void* element = index < array->getCount(array) ? array->get(array, index) : nullptr;
        if (element == nullptr) return false;
        std::memcpy(value, element, sizeof *value);
        return true;
    };
    // One value per identifier row from index 2 on: the procedure takes as many as the log engine's
    // table has rows, so without the table there is no statement the server would take.
    int rows = tableCount();
    if (rows <= 0) return false;
    std::string s = format("CALL api_LOG_PARAMETER_WRITE('%d','%d',", record.code, b.R());
    // Values 0 and 1 are left out here because they close the statement, after the time. With five
    // rows the order is 2, 3, 4, time, 0, 1.
    for (int i = 2; i < rows; ++i) {
        float value;
        if (valueAt(i, &value)) {
            s += real("'%1.4f'", db_convertLogValue(i, value)) + ",";
        } else {
            // A missing value still needs its place, otherwise each later value would land in the
            // wrong parameter.
            s += "'0.0',";
        }
    }
    float v0 = 0.0f, v1 = 0.0f;
    if (valueAt(0, &v0)) v0 = db_convertLogValue(0, v0);
    if (valueAt(1, &v1)) v1 = db_convertLogValue(1, v1);
    s += format("'%s', ", b.T().c_str()) + real("'%1.2f'", v0) + ", " + real("'%1.2f'", v1) + ")";
    *out = s;
    return true;
}

std::string cprStatement(const Builder& b, const LogRecord& record) {
    auto f = [&b](int n) { return real("%f", b.w(n).asFloat()); };
    auto i = [&b](int n) { return std::to_string(b.w(n).asInt()); };
    auto p = [&b](int n) {
        // Tested before rounding because cprPercent turns NaN into 0 and infinity into 100, which
        // would be stored as real measurements.
        float x = b.w(n).asFloat();
        return std::isfinite(x) ? std::to_string(dbdetail::cprPercent(x)) : std::string("NULL");
    };
    // Values in the statement's order: R, valueB, w1, w3, the floats w9, w7, w6, w8, w12, w5, P(w11),
    // w10, w13, the floats w14 ... w29, P(w30), w33, w25, w32, w34, w31.
    const std::string values[] = {
        std::to_string(b.R()), real("%f", record.valueB), i(1), i(3), f(9), f(7), f(6), f(8), f(12), f(5), p(11),
        i(10), i(13), f(14), f(15), f(17), f(18), f(19), f(21), f(20), f(22), f(23), f(24), f(26), f(27), f(28),
        f(29), p(30), f(33), i(25), i(32), f(34), f(31)};
    std::string s = "CALL api_LOG_CPR_WRITE(";
    // The procedure takes its arguments by position, so adding or moving an entry in the array
    // shifts each one behind it.
    for (size_t k = 0; k < std::size(values); ++k) {
        if (k > 0) s += ", ";
        s += values[k];
    }
    return s + ")";
}

}  // namespace

void db_setLogEngineIdentifierTable(int (*getCount)(), const LogEngineDataIdentifier* (*getTable)()) {
    // The table is stored before the count, while tableCount loads the count first. During a first
    // hand-over, a reader that sees the count function therefore also sees the table function.
    identifierTable.store(getTable);
    identifierCount.store(getCount);
    // Clearing the flag allows one new report should the functions later be set back to null.
    if (getCount != nullptr && getTable != nullptr) missingTableReported.store(false);
}

float db_convertLogValueByName(const char* name, float value) {
    static const char* const PARTIAL_PRESSURES[] = {"ppISOlung", "ppSEVlung", "ppENFlung", "ppHALlung", "ppN2Olung"};
    if (name == nullptr) return value;
    for (const char* candidate : PARTIAL_PRESSURES) {
        // Expresses the value as a percentage of 760, so 7.6 becomes 1.0. The name must match
        // exactly, including case; any other name leaves the value as it is.
        if (std::strcmp(name, candidate) == 0) return static_cast<float>(double(value) * 100.0 / 760.0);
    }
    return value;
}

float db_convertLogValue(int index, float value) {
    const LogEngineDataIdentifier* (*getTable)() = identifierTable.load();
    // Without a table, or with an index outside it, the value passes through unconverted. The same
    // test keeps table[index] below within the reported count.
    if (index < 0 || index >= tableCount() || getTable == nullptr) return value;
    const LogEngineDataIdentifier* table = getTable();
    return table == nullptr ? value : db_convertLogValueByName(table[index].name, value);
}

int dbdetail::cprPercent(float x) {
    // NaN fails every comparison, so without this test it would pass both limits and reach the
    // cast, whose result is then undefined.
    if (std::isnan(x)) return 0;
    float y = x * 100.0f;
    // Adds or subtracts one half depending on the sign: 0.456 becomes 45.6 and then 46. The limits
    // follow before the cast, so 1.3 gives 100 and -0.2 gives 0.
    float rounded = y >= 0.0f ? std::floor(y + 0.5f) : std::ceil(y - 0.5f);
    if (rounded < 0.0f) return 0;
    if (rounded > 100.0f) return 100;
    return static_cast<int>(rounded);
}

// Requires a non-null record. On false the list may already hold some statements, so the caller
// must not run it; an unlisted code succeeds with an empty list.
bool dbdetail::buildLogStatements(const Connection& connection, const LogWriteRequest& request, LogStatements* out) {
    const LogRecord& record = *request.record;
    const Builder b(connection, request);
    const uint32_t code = static_cast<uint32_t>(record.code);
    std::string s;
    // Wraps the five middle columns of a message statement and queues it. It fails when the record
    // has no source message, so such a record fails for each code that ends here.
    auto one = [&](const std::string& columns) {
        if (!b.message(columns, &s)) return false;
        out->statements.push_back(s);
        return true;
    };
    auto twoInts = [&](int first, int second) { return one(format("'%d','%d','','',''", first, second)); };

    // Per-element codes.
    if (code == 0x01000002) {
        std::vector<LogCtgSample> elements;
        if (!elementsOf(b.w(1), &elements)) return false;
        out->perElement = true;
        for (const LogCtgSample& e : elements) {
            out->statements.push_back(format("CALL api_LOG_CTG_WRITE(%d, %d, %u, %u, %u)", b.R(), e.word0, e.word1,
                                             e.word2, unsigned(e.flags)));
        }
        return true;
    }
    if (code == 0x01000003) {
        std::vector<LogCtgVitalSigns> elements;
        if (!elementsOf(b.w(1), &elements)) return false;
        out->perElement = true;
        for (const LogCtgVitalSigns& e : elements) {
            // The words are not sent in index order: 1 and 2 are swapped, as are 4 and 5, giving
            // 0, 2, 1, 3, 5, 4, 6.
            out->statements.push_back(format("CALL api_LOG_CTG_VITAL_SIGNS_WRITE(%d, %d, %d, %d, %d, %d, %d, %d)",
                                             b.R(), e.words[0], e.words[2], e.words[1], e.words[3], e.words[5],
                                             e.words[4], e.words[6]));
        }
        return true;
    }
    if (code == 0x01000004) {
        std::vector<LogNeckTractionSample> elements;
        if (!elementsOf(b.w(1), &elements)) return false;
        out->perElement = true;
        for (const LogNeckTractionSample& e : elements) {
            const uint8_t* x = e.bytes;
            // Each of the ten bytes becomes two hex digits, with a leading zero where needed, so
            // the text is always twenty characters long. A byte of 10 is written as 0A.
            out->statements.push_back(format(
                "CALL api_LOG_NECK_TRACTION_WRITE(%d, %d, '%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X')", b.R(), e.word0,
                x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9]));
        }
        return true;
    }
    if (code == 0x0200000F || code == 0x02000010 || code == 0x02000014 || code == 0x2000000C) {
        // This code carries its array in w2 and adds the integer w1 to each row. The other three
        // carry the array in w1 and rescale values by name.
        const bool named = code == 0x2000000C;
        std::vector<LogNamedValue> elements;
        if (!elementsOf(named ? b.w(2) : b.w(1), &elements)) return false;
        out->perElement = true;
        // Here a failed element makes the whole write return -1, although the remaining elements
        // are still sent.
        out->elementFailureFails = true;
        for (const LogNamedValue& e : elements) {
            std::string name = b.text(e.name, sizeof e.name);
            std::string columns;
            if (named) {
                columns = quoted(e.value) + format(",'%s','%d','',''", name.c_str(), b.w(1).asInt());
            } else {
                // The name may fill its field without a NUL, so it is copied into a buffer one
                // byte larger. The conversion compares this raw name, not the escaped one meant
                // for the statement.
                char bounded[sizeof e.name + 1];
                dbdetail::copyText(bounded, sizeof bounded, e.name, strnlen(e.name, sizeof e.name));
                columns = quoted(db_convertLogValueByName(bounded, e.value)) + format(",'%s','','',''", name.c_str());
            }
            if (!one(columns)) return false;
        }
        return true;
    }

    if (code == 0x01000001) {
        if (!parameterStatement(b, record, &s)) return false;
        out->statements.push_back(s);
        return true;
    }
    if (code == 0x1000001D) {
        out->statements.push_back(cprStatement(b, record));
        return true;
    }

    // Message statements with one integer.
    if (inRange(code, 0x02000001, 0x02000007) || code == 0x0200000B || code == 0x02000019 ||
        inRange(code, 0x10000003, 0x10000005) || inRange(code, 0x1000000A, 0x1000000D) || code == 0x1000001B) {
        return one(format("'%d','','','',''", b.w(1).asInt()));
    }
    // The two-integer form, (w2, w1) or (w1, w2).
    if (code == 0x02000017 || code == 0x20000002 || code == 0x20000004 || code == 0x20000007 ||
        code == 0x2000000A || code == 0x20000101 || code == 0x20000102 || code == 0x20000105) {
        // Here w2 goes first, while the next group starts with w1. With w1 = 5 and w2 = 7 this
        // writes '7','5' and the next group '5','7'.
        return twoInts(b.w(2).asInt(), b.w(1).asInt());
    }
    if (inRange(code, 0x10000006, 0x10000008) || inRange(code, 0x1000000E, 0x1000001A) || code == 0x1000001C ||
        code == 0x1000001E) {
        return twoInts(b.w(1).asInt(), b.w(2).asInt());
    }
    switch (code) {
        case 0x02000008: {
            // A speed as it was given, however small, and one that is no number as its word ('nan',
            // 'inf', '-inf'), never NULL: the row says what the instructor asked for.
            const float speed = b.w(2).asFloat();
            const std::string given = std::isnan(speed)   ? std::string("'nan'")
                                      : std::isinf(speed) ? std::string(speed > 0 ? "'inf'" : "'-inf'")
                                                          : quotedExact(speed);
            return one(format("'%d',", b.w(1).asInt()) + given + ",'','',''");
        }
        case 0x02000009:
        case 0x0200000A:
        case 0x0200000C:
        case 0x0200000D: {
            std::string text;
            // w2 is the byte count of the text in w3. A refused text drops the whole record, not
            // just this column.
            if (!b.counted(b.w(2), b.w(3), 128, &text)) return false;
            return one(format("'%d','%s','','',''", b.w(1).asInt(), text.c_str()));
        }
        case 0x02000011:
        case 0x02000012:
        case 0x02000015: {
            // w3 both names the value and is logged. When it is absent, w1 is written unconverted
            // next to an empty name.
            const char* name = b.w(3).asText();
            return one(quoted(db_convertLogValueByName(name, b.w(1).asFloat())) + "," + quoted(b.w(2).asFloat()) +
                       format(",'%s','',''", b.text(b.w(3)).c_str()));
        }
        case 0x02000013:
            // When a text is present it goes before the integer, the reverse of the order used for
            // 0x02000009.
            if (b.w(3).asText() != nullptr) {
                std::string text;
                if (!b.counted(b.w(2), b.w(3), 128, &text)) return false;
                return one(format("'%s','%d','','',''", text.c_str(), b.w(1).asInt()));
            }
            return twoInts(b.w(1).asInt(), b.w(1).asInt());
        case 0x02000018:
            // The five columns stay empty, but the row still records source, code, reference, time
            // and the record's two values.
            return one("'','','','',''");
        case 0x03000001:
            // A dose: logged as given, however small.
            return one(quotedExact(b.w(1).asFloat()) + format(",'%d','%s','',''", b.w(2).asInt(), b.text(b.w(3)).c_str()));
        case 0x03000002: {
            std::string second;
            // The counted text in w6 is limited to 63 bytes here, while the text in w3 is read up
            // to its NUL.
            if (!b.counted(b.w(5), b.w(6), 64, &second)) return false;
            return one(quoted(b.w(1).asFloat()) + format(",'%d','%s','%s','%d'", b.w(2).asInt(),
                                                         b.text(b.w(3)).c_str(), second.c_str(), b.w(4).asInt()));
        }
        case 0x03000003:
            return one(format("'%s','','','',''", b.text(b.w(1)).c_str()));
        case 0x70000001:
        case 0x70000002:
            return one(format("'%s','','','',''", b.text(b.w(2)).c_str()));
        case 0x10000001:
            return one(quoted(b.w(1).asFloat()) + "," + quoted(b.w(2).asFloat()) + ",'','',''");
        case 0x10000002:
            return one(quoted(b.w(1).asFloat()) + ",'','','',''");
        case 0x10000009:
            return one(format("'%d',%d,'','',''", b.w(1).asInt(), b.w(2).asInt()));
        case 0x20000001: {
            std::string first, second;
            // Both texts must be accepted; if either one is refused, nothing is written.
            if (!b.counted(b.w(3), b.w(4), 128, &first) || !b.counted(b.w(5), b.w(6), 128, &second)) return false;
            return one(quoted(b.w(2).asFloat()) +
                       format(",'%s','%s','%d',''", first.c_str(), second.c_str(), b.w(1).asInt()));
        }
        default:
            return true;  // writes nothing
    }
}

int db_writeLogRecord(LogWriteRequest* request) {
    if (request == nullptr || request->record == nullptr) {
        CS_ARGCHECK_TRACE(kDbLogSource);
        return -1;
    }
    // Checked before connecting, so records that cannot be written cost no connection while the
    // table is absent.
    if (static_cast<uint32_t>(request->record->code) == PARAMETER_WRITE_CODE && tableCount() <= 0) {
        // exchange returns the previous value, so when several threads arrive together only one of
        // them logs the message.
        if (!missingTableReported.exchange(true)) {
            CSLOG(com_kelmo::CSLOG_ERROR, kDbLogSource)
                << "Patient values are not written: the log engine has not handed over its identifier table";
        }
        return -1;
    }
    DbConnectionParams params{};
    dbdetail::Connection connection;
    if (db_getConnectionParameters(&params) != 0 || !connection.init()) {
        CS_ARGCHECK_TRACE(kDbLogSource);
        return -1;
    }
    // Returns without adding a message of its own; the caller sees only -1.
    if (!connection.connect(params)) return -1;

    dbdetail::LogStatements statements;
    if (!dbdetail::buildLogStatements(connection, *request, &statements)) {
        CS_ARGCHECK_TRACE(kDbLogSource);
        return -1;
    }
    if (statements.perElement) {
        bool failed = false;
        for (const std::string& statement : statements.statements) {
            // Each element stands alone: a failed one is logged and skipped, and those already
            // sent are not taken back.
            if (!connection.query(statement)) {
                dbdetail::logQueryFailed(kDbLogSource, connection, statement);
                failed = true;
                continue;
            }
            // A call that yields no rows gives a null result, which drain accepts. Draining is
            // needed after each statement, because the next query requires the connection to be
            // free of pending results.
            connection.drain(mysql_store_result(connection.handle()));
        }
        // For the codes that leave elementFailureFails unset, failed elements show up only in the
        // log and the write still returns 0.
        return failed && statements.elementFailureFails ? -1 : 0;
    }
    if (statements.statements.empty()) return 0;
    // Codes not written per element queue at most one statement, so the front one is the whole
    // write.
    const std::string& statement = statements.statements.front();
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbLogSource, connection, statement);
        return -1;
    }
    connection.drain(mysql_store_result(connection.handle()));
    return 0;
}

std::string dbdetail::usageStatement(const Connection& connection, const char* procedure, const char* category,
                                     const char* item, float value, int count) {
    // Tested first, so an empty item yields no statement and nothing is escaped.
    if (item == nullptr || item[0] == '\0') return std::string();
    std::string c = connection.escape(category);
    std::string i = connection.escape(item);
    const char* fmt = "CALL %s('%s_%s', %f, %d)";
    // With category A and item B the key is A_B when the family flag is clear. With it set, the
    // key is ZEPP_A_B for simulator type 9 and ZEPA_A_B for any other type.
    if (db_getFamilyFlag()) {
        fmt = db_getCurrentSimulatorType() == 9 ? "CALL %s('ZEPP_%s_%s', %f, %d)" : "CALL %s('ZEPA_%s_%s', %f, %d)";
    }
    // The procedure name goes into the text unescaped, so callers must pass a known name, as
    // db_writeUsage ensures. The value keeps six decimals, so 0.0000001 is sent as 0.000000.
    return format(fmt, procedure, c.c_str(), i.c_str(), double(value), count);
}

int db_writeUsage(const char* procedure, const char* category, const char* item, float value, int count) {
    // The procedure name is part of the statement's text, so only the two usage procedures pass.
    if (procedure == nullptr || category == nullptr || item == nullptr ||
        (std::strcmp(procedure, USAGE_LOG_WRITE) != 0 && std::strcmp(procedure, USAGE_LOG_MAX) != 0)) {
        CS_ARGCHECK_TRACE(kDbLogSource);
        return -1;
    }
    // An empty item is success without opening a connection, whereas a null one was rejected
    // above.
    if (item[0] == '\0') return 0;
    // NaN and infinity would be printed as words, which are not valid numbers in the unquoted
    // place the value takes.
    if (!std::isfinite(value)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kDbLogSource)
            << "Usage " << category << "_" << item << " not written: the value is not a finite number";
        return -1;
    }
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return -1;
    dbdetail::Connection connection;
    if (!connection.init()) {
        CS_ARGCHECK_TRACE(kDbLogSource);
        return -1;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbLogSource) << connection.error();
        return -1;
    }
    // Built only after init, because escaping the category and item uses the connection's handle.
    std::string statement = dbdetail::usageStatement(connection, procedure, category, item, value, count);
    if (!connection.query(statement)) {
        dbdetail::logQueryFailed(kDbLogSource, connection, statement);
        return -1;
    }
    connection.drain(mysql_store_result(connection.handle()));
    return 0;
}

// Differs from db_writeUsageLogMax only in the procedure called; checks, key and return values are
// the same.
int db_writeUsageLog(const char* category, const char* item, float value, int count) {
    return db_writeUsage(USAGE_LOG_WRITE, category, item, value, count);
}

int db_writeUsageLogMax(const char* category, const char* item, float value, int count) {
    return db_writeUsage(USAGE_LOG_MAX, category, item, value, count);
}
