/*
 * Reads scenarios and training-case links from MySQL through stored procedures and packs one
 * scenario into a single byte buffer of tagged 32-bit words. Loading runs in two passes over one
 * connection: the state rows are first collected in a list and used to size the buffer, then each
 * state's conditions, events and transitions are fetched by further CALLs and appended through the
 * writer in that fixed order. Events with an unusable number are dropped, and the count already
 * written ahead of them is lowered to match. The list and training-case lookups are single
 * queries, each on its own connection.
 */
#include "DbScenario.h"
#include "DbInternal.h"

#include "CSLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using dbdetail::colFloat;
using dbdetail::colInt;
using dbdetail::colText;
using dbdetail::format;
using dbdetail::present;

namespace {

// Scenario list and load messages are logged under this source; the two training-case lookups at
// the end use the other one.
const char* const kDbScenarioSource = "db_scenario";
const char* const SCE_SOURCE = "db_sce";

// Appends the blob's elements at blob->length. The buffer is sized once from the state rows'
// announced counts; when rows bring more than announced it grows (zero-filled, content kept)
// rather than writing past its end.
class BlobWriter {
public:
    // Only stores the arguments: no memory exists until allocate() succeeds, and the blob must
    // outlive the writer because bytes and length go straight into it.
    BlobWriter(ScenarioBlob* blob, size_t capacity) : blob_(blob), capacity_(capacity) {}

    bool allocate() {
        // At least one byte is requested, since calloc(0) may return null and would look like a
        // failure. capacity_ stays 0 in that case, so the first append grows the buffer. The old
        // pointer is overwritten without being freed, so the blob must not already own a buffer.
        blob_->buffer = static_cast<uint8_t*>(std::calloc(capacity_ > 0 ? capacity_ : 1, 1));
        blob_->length = 0;
        return blob_->buffer != nullptr;
    }

    void word(uint32_t value) {
        // Shifting fixes the byte order as little-endian whatever the host: 0x01020304 is stored
        // as 04 03 02 01.
        uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        append(bytes, 4);
    }
    void tag(uint32_t t) { word(scenarioTagWord(t)); }
    // The cast keeps the two's complement bits, so -1 becomes FF FF FF FF.
    void integer(int32_t value) { word(static_cast<uint32_t>(value)); }
    void real(float value) {
        // The float's bit pattern is stored, not its rounded value: 1.0f is 0x3F800000, written as
        // 00 00 80 3F. memcpy avoids the undefined behaviour of reading a float through an integer
        // pointer.
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        word(bits);
    }
    // A 32-byte name field: the text, NUL-terminated when shorter than 32 bytes.
    void name32(const char* text) {
        // Zeroed first, so short or null text leaves zero padding. Text of 32 bytes or more fills
        // the field with no terminator, so a reader must stop at 32 bytes.
        uint8_t field[32] = {};
        if (text != nullptr) std::memcpy(field, text, strnlen(text, sizeof field));
        append(field, sizeof field);
    }

    // Shapes after their kind word.
    void textElement(uint32_t kind, const char* text) {
        // Layout is kind, tag 4, byte length, then the text. This is the one shape of variable
        // size.
        word(kind);
        tag(4);
        size_t length = text != nullptr ? std::strlen(text) : 0;
        // Rounds up to a multiple of four so that the next word stays aligned: 5 gives 8, 8 stays
        // 8, and 0 stays 0.
        size_t padded = (length + 3) & ~size_t(3);
        // The length written is the padded one, so "abcde" is stored as length 8 followed by the
        // text and three spaces. A reader cannot tell padding from spaces that ended the original
        // text.
        integer(static_cast<int32_t>(padded));
        append(reinterpret_cast<const uint8_t*>(text), length);
        static const uint8_t spaces[3] = {' ', ' ', ' '};
        append(spaces, padded - length);
    }
    // Tag 1 precedes a plain name and tag 2 a custom one; apart from that tag the N and C shapes
    // are identical.
    void nameShape(uint32_t kind, const char* name) { word(kind); tag(1); name32(name); }                // N
    void customShape(uint32_t kind, const char* name) { word(kind); tag(2); name32(name); }              // C
    void customFloat(uint32_t kind, const char* name, float f) { customShape(kind, name); tag(3); real(f); }  // CF
    void customText(uint32_t kind, const char* name, const char* text) {                                 // CT
        customShape(kind, name);
        tag(1);
        name32(text);
    }
    // The integer follows the name here but precedes it in INF. Both numbers carry tag 3, so only
    // their position tells the integer from the float.
    void nameIntFloat(uint32_t kind, const char* name, int32_t i, float f) {                             // NIF
        nameShape(kind, name);
        tag(3); integer(i);
        tag(3); real(f);
    }
    void intNameFloat(uint32_t kind, int32_t i, const char* name, float f) {                             // INF
        word(kind);
        tag(3); integer(i);
        tag(1); name32(name);
        tag(3); real(f);
    }
    // Builds on INF, so a change to that layout changes this one too.
    void intNameFloatFloat(uint32_t kind, int32_t i, const char* name, float a, float b) {               // INFF
        intNameFloat(kind, i, name, a);
        tag(3); real(b);
    }
    void nameFloat(uint32_t kind, const char* name, float f) { nameShape(kind, name); tag(3); real(f); } // NF

    // Rewrites the word written at byte `at` (one already written).
    void patchWord(size_t at, uint32_t value) {
        // Does nothing after a failed append or when the four bytes are not all within the written
        // length; the length itself never changes here.
        if (failed_ || at + 4 > static_cast<size_t>(blob_->length)) return;
        uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        std::memcpy(blob_->buffer + at, bytes, 4);
    }

    bool failed() const { return failed_; }

private:
    void append(const uint8_t* bytes, size_t n) {
        // The n == 0 exit also covers null text, which arrives with length 0. Once an append has
        // failed, later ones are ignored, so callers can write a whole state and test failed()
        // once.
        if (n == 0 || failed_) return;
        size_t at = static_cast<size_t>(blob_->length);
        if (at + n > capacity_) {
            // Doubles, but leaves at least 256 bytes beyond the current write. With capacity 100,
            // 90 bytes used and 32 to add, 200 is below 90 + 32 + 256, so 378 is taken; with
            // capacity 1000 and 990 used, 2000 is enough.
            size_t grown = capacity_ * 2;
            if (grown < at + n + 256) grown = at + n + 256;
            auto* buffer = static_cast<uint8_t*>(std::realloc(blob_->buffer, grown));
            if (buffer == nullptr) {
                // A failed realloc leaves the old block valid, and the blob still points to it
                // with its earlier length.
                failed_ = true;
                return;
            }
            // realloc does not clear the added bytes, so the tail is zeroed to match what calloc
            // gave the first block.
            std::memset(buffer + capacity_, 0, grown - capacity_);
            blob_->buffer = buffer;
            capacity_ = grown;
        }
        std::memcpy(blob_->buffer + at, bytes, n);
        blob_->length = static_cast<int32_t>(at + n);
    }

    // Borrowed; the writer has no destructor and leaves the buffer in the blob.
    ScenarioBlob* blob_;
    size_t capacity_;
    // Sticky: set when growth fails and never cleared, even by allocate().
    bool failed_ = false;
};

// Column text of a fetched row, or null when absent.
const char* columnText(MYSQL_ROW row, int column) { return present(row, column) ? row[column] : nullptr; }

// Condition commands of one state. -1 only when the statement ran but gave no result set.
int writeConditionCommands(dbdetail::Connection& connection, int stateId, BlobWriter& w) {
    std::string statement = format("CALL api_STATE_CONDITION_COMMAND_LOAD(%d);", stateId);
    if (!connection.query(statement)) return 0;  // the state's conditions are skipped
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -1;
    }
    // Rows repeat their group's data, and a change in column 0 starts a new group. Keys 7, 7, 9
    // give two group headers, with the commands of each behind its own header. Rows of one group
    // must therefore arrive next to each other.
    int previousGroup = -1;
    dbdetail::RowReader rows(kDbScenarioSource, {"api_STATE_CONDITION_COMMAND_LOAD", "n.n.n?...????"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        int group = colInt(row, 0);
        if (group != previousGroup) {
            previousGroup = group;
            w.textElement(scenarioTagWord(10), columnText(row, 1));
            w.tag(3);
            w.integer(colInt(row, 2));
            // Column 4 goes out as the group's command count, ahead of the commands themselves.
            w.integer(colInt(row, 4));
        }
        // A group without commands still needs a row to carry its header; nothing more is written
        // for it.
        if (colInt(row, 4) <= 0) continue;
        w.tag(6);
        const char* name = columnText(row, 7);
        // Kinds share their shapes with the events, but the columns differ: here the name is
        // column 7, the value 9, the second float 10 and the integers 11 and 12. In events these
        // are 4, 6, 7, 8 and 9.
        switch (colInt(row, 5)) {
            case 1: w.intNameFloat(SCENARIO_OP_SET, colInt(row, 11), name, colFloat(row, 9)); break;
            case 2: w.nameIntFloat(SCENARIO_OP_INFUSION, name, colInt(row, 12), colFloat(row, 9)); break;
            case 3: w.nameIntFloat(SCENARIO_OP_BOLUS, name, colInt(row, 12), colFloat(row, 9)); break;
            case 8: w.textElement(SCENARIO_OP_CALL, name); break;
            case 11:
                w.intNameFloatFloat(SCENARIO_OP_ONSET, colInt(row, 11), name, colFloat(row, 9), colFloat(row, 10));
                break;
            case 12: w.nameShape(SCENARIO_OP_RESET, name); break;
            default: break;
        }
    }
    // The next CALL uses the same connection, and MySQL refuses a new query while results of the
    // previous one are pending.
    connection.drain(result);
    // The loop also ends when the reader fails, so a null row alone does not prove that all rows
    // were read.
    return rows.failed() ? -1 : 0;
}

// Who a scenario being loaded is for, named in the refusals of its values.
struct LoadContext {
    // The state name is a borrowed pointer into the state list, so a context must not outlive that
    // list.
    int scenarioId;
    int32_t patientId;  // 0: not known to the caller
    const char* stateName;
};

// The number an event's value column holds, or false when it holds none the patient could take:
// NULL, a text that is no number ("abc", "nan", "inf") or one beyond float range ("1e39"). Such
// a value was read as 0 or as the largest float before, and taken without a word.
bool eventNumber(MYSQL_ROW row, int column, float* out) {
    if (!present(row, column) || !dbdetail::isNumberText(row[column])) return false;
    *out = colFloat(row, column);
    return true;
}

// WARNING for an event whose value is refused at load: the event is left out of the scenario, so
// the variable (or drug) it names keeps what it holds. Says the text as the row gives it.
void logRefusedEventValue(const LoadContext& context, const char* name, MYSQL_ROW row, int column) {
    // Zero-padded to eight hex digits, so id 26 is logged as 0x0000001A.
    char patient[16] = "unknown";
    if (context.patientId != 0) std::snprintf(patient, sizeof patient, "0x%08X", static_cast<uint32_t>(context.patientId));
    // The quotes tell a stored text 'NULL' from a column that is really NULL.
    const std::string text = present(row, column) ? "'" + std::string(row[column]) + "'" : std::string("NULL");
    CSLOG(com_kelmo::CSLOG_WARNING, kDbScenarioSource)
        << "Refused value of " << (name != nullptr ? name : "") << " (scenario): " << text
        << " is not a finite number within float range; patient " << patient << ", scenario " << context.scenarioId
        << " state '" << (context.stateName != nullptr ? context.stateName : "") << "'; the event is left out and "
        << (name != nullptr ? name : "") << " keeps its value";
}

// Writes the state's events; *refused counts the rows left out for a value that is no number
// (the caller takes them off the state's announced count, so the form stays whole).
int writeEvents(dbdetail::Connection& connection, int stateId, BlobWriter& w, const LoadContext& context,
                int* refused) {
    *refused = 0;
    std::string statement = format("CALL api_STATE_EVENT_LOAD(%d);", stateId);
    if (!connection.query(statement)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -1;
    }
    // Rows are streamed instead of buffered, so they must all be consumed before another statement
    // can run on this connection.
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) return 0;
    dbdetail::RowReader rows(kDbScenarioSource, {"api_STATE_EVENT_LOAD", "..n....???"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        // Points into the current row, which the next fetch may overwrite; the writer copies the
        // text before then.
        const char* name = columnText(row, 4);
        int kind = colInt(row, 2);
        // Column 6 is text: a number for these kinds (a name for an accumulate or assign of a
        // patient variable, form 0). A value that is no number leaves the event out.
        const bool numeric = kind == 1 || kind == 2 || kind == 3 || kind == 11 || kind == 15 ||
                             ((kind == 13 || kind == 14) && colInt(row, 7) == 1);
        float value = 0.0f;
        // Tested before the command tag is written, so a refused event leaves no bytes behind and
        // only the count needs correcting.
        if (numeric && !eventNumber(row, 6, &value)) {
            logRefusedEventValue(context, name, row, 6);
            ++*refused;
            continue;
        }
        w.tag(6);
        switch (kind) {
            case 1: w.intNameFloat(SCENARIO_OP_SET, colInt(row, 8), name, value); break;
            case 2: w.nameIntFloat(SCENARIO_OP_INFUSION, name, colInt(row, 9), value); break;
            case 3: w.nameIntFloat(SCENARIO_OP_BOLUS, name, colInt(row, 9), value); break;
            case 6: w.customShape(SCENARIO_OP_CUSTOM_INCREMENT, name); break;
            case 8: w.textElement(SCENARIO_OP_CALL, name); break;
            case 11: w.intNameFloatFloat(SCENARIO_OP_ONSET, colInt(row, 8), name, value, colFloat(row, 7)); break;
            case 13:
            case 14: {
                uint32_t op = kind == 13 ? SCENARIO_OP_CUSTOM_ACCUMULATE : SCENARIO_OP_CUSTOM_ASSIGN;
                // Column 7 selects how column 6 is read for kinds 13 and 14: form 1 takes it as a
                // number, form 0 as the name of another variable. For kind 11 the same column is
                // the second float.
                int form = colInt(row, 7);
                if (form == 1) {
                    w.customFloat(op, name, value);
                } else if (form == 0 && present(row, 6)) {
                    w.customText(op, name, row[6]);
                }
                break;
            }
            case 15: w.customFloat(SCENARIO_OP_CUSTOM_ACCUMULATE, name, value); break;
            default: break;
        }
    }
    connection.drain(result);
    return rows.failed() ? -1 : 0;
}

// Appends each transition as tags 7 and 5, one comparison, then two action slots. Returns 0 when
// there is no result set, and -1 when the query or the row reading fails.
int writeTransitions(dbdetail::Connection& connection, int stateId, BlobWriter& w) {
    std::string statement = format("CALL api_STATE_TRANSITION_LOAD(%d);", stateId);
    if (!connection.query(statement)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -1;
    }
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) return 0;
    dbdetail::RowReader rows(kDbScenarioSource, {"api_STATE_TRANSITION_LOAD", "......n.??..?..?"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        w.tag(7);
        w.tag(5);
        // Only the low byte is kept, and it is signed: 2 simply sets that bit in the base word,
        // while 0xFF becomes -1 and sets every bit of the kind.
        int8_t op = static_cast<int8_t>(colInt(row, 6) & 0xFF);
        uint32_t kind = SCENARIO_OP_COMPARE_BASE | static_cast<uint32_t>(op);
        const char* name = columnText(row, 5);
        // Column 15 chooses the name tag: zero compares a plain variable, any other value a custom
        // one.
        if (colInt(row, 15) == 0) {
            w.nameFloat(kind, name, colFloat(row, 8));
        } else {
            w.customFloat(kind, name, colFloat(row, 8));
        }
        // Each pair holds the column of an action code and the column of its target name. Code 7
        // writes a goto with that name; any other code writes a zero word, so both slots are
        // always present and a reader needs no count.
        static const int ACTIONS[2][2] = {{9, 11}, {12, 14}};
        for (const auto& action : ACTIONS) {
            if (colInt(row, action[0]) == 7) {
                w.textElement(SCENARIO_OP_GOTO, columnText(row, action[1]));
            } else {
                w.word(0);
            }
        }
    }
    connection.drain(result);
    return rows.failed() ? -1 : 0;
}

}  // namespace

// Must succeed before rows are inserted; db_freeScenarioStateList is its counterpart.
int db_initScenarioStateList(ORVAArray* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    return initORVAArrayOf<ScenarioStateRow>(list, 16, 8);
}

int db_freeScenarioStateList(ORVAArray* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    return freeORVAArray(list);
}

// Returns 0 when the first `fields` columns are all non-null, and -1 otherwise. The row carries no
// length, so `fields` must not exceed the number of columns fetched. Zero fields pass for any
// non-null row.
int db_checkRowFields(MYSQL_ROW row, int fields) {
    if (row == nullptr) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    for (int i = 0; i < fields; ++i) {
        if (row[i] == nullptr) {
            CS_ARGCHECK_TRACE(kDbScenarioSource);
            return -1;
        }
    }
    return 0;
}

// Appends the listed scenarios to a list the caller has already initialised. A negative id is sent
// as 0. A failed query gives -102, apart from the -1 of other failures, and a missing result set
// gives 0.
int db_getScenarioList(int scenarioId, ORVAArray* list) {
    CSLOG(com_kelmo::CSLOG_INFO, kDbScenarioSource) << "db_initDB load scenario list";
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return -1;
    if (list == nullptr || list->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    dbdetail::Connection connection;
    if (!connection.init()) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -1;
    }
    if (!connection.query(format("CALL api_SCENARIO_LIST(%d)", scenarioId < 0 ? 0 : scenarioId))) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -102;
    }
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) {
        dbdetail::logNoData(kDbScenarioSource, connection);
        return 0;
    }
    int status = 0;
    dbdetail::RowReader rows(kDbScenarioSource, {"api_SCENARIO_LIST", "nss"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        ScenarioListEntry entry{};
        entry.id = colInt(row, 0);
        colText(entry.name, sizeof entry.name, row, 1);
        colText(entry.extra, sizeof entry.extra, row, 2);
        status = list->insert(list, -1, &entry);
    }
    connection.drain(result);
    return rows.failed() ? -1 : status;
}

// Fills the blob and, when `header` is given, looks up the scenario's name first over a separate
// connection. The header is complete before the blob is started, so it can be filled even though
// the call later returns -1.
int db_loadScenario(int scenarioId, ScenarioHeader* header, ScenarioBlob* blob, int32_t patientId) {
    if (blob == nullptr) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    if (header != nullptr) {
        ORVAArray entries{};
        if (initORVAArrayOf<ScenarioListEntry>(&entries, 32, 16) != 0) return -1;
        int listed = db_getScenarioList(scenarioId, &entries);
        // Exactly one entry is required. This also catches the -102 of a failed query, which
        // leaves the list empty.
        if (listed == -1 || entries.getCount(&entries) != 1) {
            freeORVAArray(&entries);
            return -1;
        }
        const auto* entry = orvaArrayAt<ScenarioListEntry>(&entries, 0);
        header->id = scenarioId;
        std::memcpy(header->name, entry->name, sizeof header->name);
        std::memcpy(header->extra, entry->extra, sizeof header->extra);
        freeORVAArray(&entries);
    }

    CSLOG(com_kelmo::CSLOG_INFO, kDbScenarioSource) << "db_initDB load scenario";
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return -1;
    ORVAArray states{};
    if (db_initScenarioStateList(&states) != 0) return -1;
    // Frees the state list on every return below. It is declared after the list was initialised,
    // so a failed initialisation never reaches it.
    struct StatesGuard {
        ORVAArray* list;
        ~StatesGuard() { db_freeScenarioStateList(list); }
    } statesGuard{&states};
    dbdetail::Connection connection;
    if (!connection.init()) {
        CS_ARGCHECK_TRACE(kDbScenarioSource);
        return -1;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -1;
    }

    if (!connection.query(format("CALL api_SCENARIO_LOAD(%d);", scenarioId))) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbScenarioSource) << connection.error();
        return -1;
    }
    // Buffered on the client because mysql_num_rows is only reliable at once for a stored result;
    // an id without rows is a failure here, not an empty scenario.
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr || mysql_num_rows(result) == 0) {
        connection.drain(result);
        return -1;
    }
    int headerCount = 0;
    size_t estimate = 0;
    dbdetail::RowReader rows(kDbScenarioSource, {"api_SCENARIO_LOAD", "nsnnsnnnn"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        // Each row repeats the scenario-wide count; the last row's value is the one written to the
        // blob.
        headerCount = colInt(row, 2);
        ScenarioStateRow state{};
        state.id = colInt(row, 3);
        colText(state.name, sizeof state.name, row, 4);
        state.count5 = colInt(row, 5);
        state.count6 = colInt(row, 6);
        state.count7 = colInt(row, 7);
        state.count8 = colInt(row, 8);
        if (states.insert(&states, -1, &state) != 0) {
            connection.drain(result);
            return -1;
        }
        // A rough byte count per state. With count6 = 1, count7 = 2, count5 = 0, count8 = 1 and
        // headerCount = 3 it is 8 + 96 + 256 + 74 * 7 = 878. Results of zero or less are ignored,
        // as they would wrap when cast to size_t.
        long long rowSize = 8 + 96LL * state.count6 + 128LL * state.count7 +
                            74LL * (state.count5 + state.count8 + 2LL * headerCount);
        if (rowSize > 0) estimate += static_cast<size_t>(rowSize);
    }
    connection.drain(result);
    if (rows.failed()) return -1;

    // The estimate only sizes the first allocation (the writer grows as rows need it), so counts
    // announced by the database cannot make it reserve more than this.
    constexpr size_t MAX_FIRST_ALLOCATION = size_t(8) << 20;
    BlobWriter w(blob, estimate < MAX_FIRST_ALLOCATION ? estimate : MAX_FIRST_ALLOCATION);
    // From here the calloc'd buffer stays in the blob even if a later step returns -1, so the
    // caller has to release it in both cases.
    if (!w.allocate()) return -1;
    w.tag(11);
    w.integer(headerCount);
    for (int i = 0; i < states.getCount(&states); ++i) {
        const auto* state = orvaArrayAt<ScenarioStateRow>(&states, i);
        w.textElement(scenarioTagWord(8), state->name);
        // Added as 32-bit words: the counts come from the database and may be anything.
        const uint32_t announced = static_cast<uint32_t>(state->count7) + static_cast<uint32_t>(state->count5);
        // Kept as an offset, not a pointer, because later appends may move the buffer.
        const size_t countAt = static_cast<size_t>(blob->length);
        w.word(announced);
        w.integer(state->count6);
        if (writeConditionCommands(connection, state->id, w) != 0) return -1;
        int refused = 0;
        if (writeEvents(connection, state->id, w, LoadContext{scenarioId, patientId, state->name}, &refused) != 0)
            return -1;
        // Four announced events with one refused become 3, matching the elements that follow.
        if (refused > 0) w.patchWord(countAt, announced - static_cast<uint32_t>(refused));
        if (writeTransitions(connection, state->id, w) != 0) return -1;
        // Appends report nothing themselves, so running out of memory is noticed here, once per
        // state.
        if (w.failed()) return -1;
    }
    return 0;
}

// Returns the patient id from the last row whose column 3 is not NULL. -1 stands both for a
// failure and for a case where no row names a patient.
int db_getSceList(int trainingCaseId) {
    if (trainingCaseId == -1) return -1;
    db_setSimulatorType(nullptr, db_getFamilyFlag() ? 3 : 17);
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return -1;
    dbdetail::Connection connection;
    if (!connection.init()) return -1;
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, SCE_SOURCE) << connection.error();
        return -1;
    }
    if (!connection.query(format("CALL api_SCE_LIST(%d)", trainingCaseId))) {
        CSLOG(com_kelmo::CSLOG_ERROR, SCE_SOURCE) << connection.error();
        return -1;
    }
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) return -1;
    int patient = -1;
    dbdetail::RowReader rows(SCE_SOURCE, {"api_SCE_LIST", "...?"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        if (present(row, 3)) patient = colInt(row, 3);
    }
    connection.drain(result);
    return rows.failed() ? -1 : patient;
}

// Appends to the vector without clearing it. On false it may already hold rows read before the
// failure, so use its contents only after true.
bool db_getTrainingCaseScenarios(int trainingCaseId, std::vector<TrainingCaseScenario>* scenarios) {
    if (scenarios == nullptr) {
        CS_ARGCHECK_TRACE(SCE_SOURCE);
        return false;
    }
    db_setSimulatorType(nullptr, db_getFamilyFlag() ? 3 : 17);
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return false;
    dbdetail::Connection connection;
    if (!connection.init()) return false;
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, SCE_SOURCE) << connection.error();
        return false;
    }
    if (!connection.query(format("CALL api_GET_TRAINING_CASE_SCENARIOS(%d)", trainingCaseId))) {
        CSLOG(com_kelmo::CSLOG_ERROR, SCE_SOURCE) << connection.error();
        return false;
    }
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) return false;
    dbdetail::RowReader rows(SCE_SOURCE, {"api_GET_TRAINING_CASE_SCENARIOS", "?."}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        // Rows with a NULL or -1 scenario id are passed over without making the call fail.
        if (!present(row, 0) || colInt(row, 0) == -1) continue;
        TrainingCaseScenario entry{};
        entry.reserved = -1;
        entry.scenarioId = colInt(row, 0);
        colText(entry.name, sizeof entry.name, row, 1);
        scenarios->push_back(entry);
    }
    connection.drain(result);
    return !rows.failed();
}
