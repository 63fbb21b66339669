// Statement builders and the process-wide simulator type, without a server.
#include "DbConnection.h"
#include "DbInternal.h"
#include "DbLog.h"
#include "DbPatient.h"
#include "DbTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// A client handle for escaping; statement builders need no connection.
class StatementTest : public ::testing::Test {
protected:
    // The simulator type is process-wide and changes some statements (usage keys get a prefix for
    // types 3 and 9), so each test starts from the reset state. A failed init is fatal here, and
    // the test body then does not run.
    void SetUp() override {
        dbdetail::resetSimulatorState();
        ASSERT_TRUE(connection.init());
    }
    // UsageKeys ends with type 9 current; without this reset the choice would carry over to
    // whichever test runs next in the same process.
    void TearDown() override { dbdetail::resetSimulatorState(); }
    dbdetail::Connection connection;
};

TEST(DbSimulatorTypes, TableLookUpAndMasks) {
    // Type 0 is accepted and shares its name with 17, while 1 and 18, the neighbours of the range
    // 2..17, give a null pointer instead of a default name.
    EXPECT_STREQ(db_getDatabaseName(17), "Quorvane");
    EXPECT_STREQ(db_getDatabaseName(3), "Quorvane_Adult");
    EXPECT_STREQ(db_getDatabaseName(15), "Quorvane_WVP");
    EXPECT_STREQ(db_getDatabaseName(0), "Quorvane");
    EXPECT_EQ(db_getDatabaseName(1), nullptr);
    EXPECT_EQ(db_getDatabaseName(18), nullptr);
    // Pairs of engine kind and expected mask. Kind 4 gives 0 just like the out-of-table kinds 0
    // and 7, so a zero mask does not tell them apart.
    const int masks[][2] = {{1, 0xFF}, {2, 0x1FF}, {3, 0x2FF}, {4, 0}, {5, 0x3FF}, {6, 0x4FF}, {0, 0}, {7, 0}};
    for (const auto& m : masks) EXPECT_EQ(db_engineKindToIdMask(m[0]), m[1]) << m[0];
}

TEST(DbSimulatorTypes, SetSimulatorTypeRules) {
    dbdetail::resetSimulatorState();
    // 17 never replaces a chosen type; the family flag follows 3 and 9.
    db_setSimulatorType(nullptr, 3);
    EXPECT_EQ(db_getCurrentSimulatorType(), 3);
    EXPECT_TRUE(db_getFamilyFlag());
    // The call leaves type 3 in place and still clears the family flag: type and flag are updated
    // by separate rules, so a refused type change can still move the flag.
    db_setSimulatorType(nullptr, 17);
    EXPECT_EQ(db_getCurrentSimulatorType(), 3);
    EXPECT_FALSE(db_getFamilyFlag());
    // No simulator type is negative, so -5 shows whether a call wrote to the variable.
    int out = -5;
    // With an output pointer the type goes to the caller's variable and the process-wide type
    // stays 3. The family flag is shared all the same, and 9 turns it back on.
    db_setSimulatorType(&out, 9);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(db_getCurrentSimulatorType(), 3);
    EXPECT_TRUE(db_getFamilyFlag());
    db_setSimulatorType(nullptr, 1);  // outside 2..17: the flag stays
    EXPECT_EQ(db_getCurrentSimulatorType(), 1);
    EXPECT_TRUE(db_getFamilyFlag());

    // Once 17 is current with the flag clear, only 17 passes.
    dbdetail::resetSimulatorState();
    // After the reset no type is chosen, so here 17 does become current, unlike the call above
    // where 3 was already set.
    db_setSimulatorType(nullptr, 17);
    EXPECT_EQ(db_getCurrentSimulatorType(), 17);
    out = -5;
    // The refused call returns 0 and leaves the output variable untouched, so a caller has to set
    // it beforehand. The next call shows the same refusal for the process-wide type.
    EXPECT_EQ(db_setSimulatorType(&out, 2), 0);
    EXPECT_EQ(out, -5);
    db_setSimulatorType(nullptr, 2);
    EXPECT_EQ(db_getCurrentSimulatorType(), 17);
    dbdetail::resetSimulatorState();
}

TEST(DbSimulatorTypes, ConnectionParametersNeedAType) {
    dbdetail::resetSimulatorState();
    LogCapture capture;
    DbConnectionParams params{};
    // Neither the zeroed parameters nor the process name a type, so there is no database to choose
    // and the call fails with a log message.
    EXPECT_EQ(db_getConnectionParameters(&params), -1);
    EXPECT_TRUE(capture.contains("Simulator platform type missing.. DB access Denied"));
    db_setSimulatorType(nullptr, 9);
    // Zeroed again so that the type is 0 on entry, which makes the call fill in the process-wide
    // type, 9, and its database name.
    params = DbConnectionParams{};
    ASSERT_EQ(db_getConnectionParameters(&params), 0);
    EXPECT_EQ(params.simulatorType, 9);
    EXPECT_STREQ(params.database, "Quorvane_Pedia");
    params = DbConnectionParams{};
    // A type already in the parameters wins over the current 9. Type 1 has no database name, and
    // the call still returns 0, so success does not promise a non-null database.
    params.simulatorType = 1;
    ASSERT_EQ(db_getConnectionParameters(&params), 0);
    EXPECT_EQ(params.database, nullptr);
    dbdetail::resetSimulatorState();
}

TEST_F(StatementTest, ProfileParameterForms) {
    ProfileVariable v{};
    // The name holds one quote and one backslash. Escaping puts a backslash before each, and the
    // C++ literals below double those again, hence the four backslashes in the expected text.
    std::strcpy(v.name, "O'Neil\\x");
    v.value = 1.5f;
    v.changeFlag = 1;  // only 2 saves as changed
    EXPECT_EQ(dbdetail::parameterStatement(connection, 7, v, false),
              "CALL api_PARAMETER_SAVE(7,'O\\'Neil\\\\x',1.500000,0)");
    // Flag 2 becomes 1 in the last column, where flag 1 became 0 above. The final argument of the
    // builder decides only whether the value stands in quotes.
    v.changeFlag = 2;
    EXPECT_EQ(dbdetail::parameterStatement(connection, 7, v, true),
              "CALL api_PARAMETER_SAVE(7,'O\\'Neil\\\\x','1.500000',1)");
    std::memset(v.name, 'A', sizeof v.name);  // a full field without terminator stays in bounds
    // The change flag is still 2 from the step above, so the last column is 1 although the value
    // is unquoted again.
    EXPECT_EQ(dbdetail::parameterStatement(connection, 1, v, false),
              "CALL api_PARAMETER_SAVE(1,'" + std::string(32, 'A') + "',1.500000,1)");
}

TEST_F(StatementTest, DrugParameterColumnsAndUnitScale) {
    PKDrugState s{};
    std::strcpy(s.name, "Dr. O'Neil");
    // Each field gets the number of its place in the argument list, leaving out the unit scale,
    // which stands between 11 and 12. A swapped pair of columns then shows up as two numbers out
    // of order.
    s.compartment1 = 1; s.compartment2 = 2; s.compartment3 = 3; s.effect = 4;
    DrugRecord& d = s.drug;
    d.ke0 = 5; d.k1 = 6; d.k2 = 7; d.k3 = 8; d.a1 = 9; d.a2 = 10; d.volume = 11;
    d.threshold = 12; d.ceiling = 13; d.potencyCR = 14; d.potencyResp = 15;
    const float effects[8] = {16, 17, 18, 20, 19, 21, 22, 23};  // [3] and [4] swap places
    std::memcpy(d.effect, effects, sizeof effects);
    d.timeToPeak = 24;
    s.rate = 99;  // never written
    // Of these unit scales 1 and 1000 are written as they are, and 7 is written as -1.
    const struct { int unit; const char* text; } units[] = {{1, "1.000000"}, {1000, "1000.000000"}, {7, "-1.000000"}};
    for (const auto& u : units) {
        d.unitScale = u.unit;
        std::string expected = std::string("CALL api_PARAMETER_DRUG_SAVEAS(3,'Dr. O\\'Neil',") +
            "1.000000,2.000000,3.000000,4.000000,5.000000,6.000000,7.000000,8.000000,9.000000,10.000000," +
            "11.000000," + u.text + ",12.000000,13.000000,14.000000,15.000000,16.000000,17.000000,18.000000," +
            "19.000000,20.000000,21.000000,22.000000,23.000000,24.000000)";
        EXPECT_EQ(dbdetail::drugParameterStatement(connection, s, 3, true), expected);
    }
    // The last argument picks the procedure: true gives SAVEAS, false gives SAVE. Searching
    // backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(dbdetail::drugParameterStatement(connection, s, 3, false).rfind("CALL api_PARAMETER_DRUG_SAVE(3,", 0), 0u);
}

TEST(DbLogValues, CprPercentAndPartialPressure) {
    // The fraction is multiplied by 100, rounded to the nearest whole number and held within
    // 0..100: 0.444 gives 44, 0.445 gives 45, 1.2 gives 100 and -0.5 gives 0.
    const struct { float x; int p; } cases[] = {
        {0.995f, 100}, {-0.004f, 0}, {1.2f, 100}, {0.5f, 50}, {0.444f, 44}, {0.445f, 45}, {-0.5f, 0}, {0.0f, 0}};
    for (const auto& c : cases) EXPECT_EQ(dbdetail::cprPercent(c.x), c.p) << c.x;
    // A pressure is turned into a percentage of 760: 380 / 760 * 100 = 50, and 7.6 gives 1. The
    // name decides, so ppN2O without the "lung" ending keeps its value, as does a null name.
    EXPECT_FLOAT_EQ(db_convertLogValueByName("ppN2Olung", 380.0f), 50.0f);
    EXPECT_FLOAT_EQ(db_convertLogValueByName("ppISOlung", 7.6f), 1.0f);
    EXPECT_FLOAT_EQ(db_convertLogValueByName("ppN2O", 380.0f), 380.0f);
    EXPECT_FLOAT_EQ(db_convertLogValueByName(nullptr, 3.0f), 3.0f);
}

// A 51-row identifier table like the log engine's: row 5 is a partial pressure.
const LogEngineDataIdentifier* testTable() {
    // Both arrays are static because the rows keep pointers into the names and the caller keeps
    // using the table after this function returns.
    static LogEngineDataIdentifier rows[51];
    static std::string names[51];
    for (int i = 0; i < 51; ++i) {
        // Row 1 is a partial pressure as well, which the parameter tests rely on for the last
        // column of their statement. The name is assigned before its pointer is taken, since an
        // assignment may move the characters.
        names[i] = i == 5 ? "ppN2Olung" : i == 1 ? "ppSEVlung" : "V" + std::to_string(i);
        rows[i] = {i, names[i].c_str()};
    }
    return rows;
}
// Must equal the array size in testTable; the expected parameter statement below also counts up to
// 51.
int testTableCount() { return 51; }

// A request for one code with a message source {0, 4711}.
struct Request {
    int32_t sourceWords[2] = {0, 4711};
    LogRecord record{};
    LogWriteRequest request{};
    explicit Request(uint32_t code) {
        // The record points into this object, and the request points at the record. A copy of a
        // Request would still point at the original's members, so the tests build each one in
        // place.
        record.source = sourceWords;
        record.time = {2024, 3, 7, 9, 5, 0};
        record.valueA = 1.5f;
        record.valueB = 2.25f;
        // The two references differ so that the expected text shows which one the builder chose
        // for a code.
        record.refA = 11;
        record.refB = 22;
        record.code = static_cast<int32_t>(code);
        request.record = &record;
    }
};

// Keeps two outcomes apart: "<refused>" when the builder returns false, and an empty string when
// it accepts the record but has nothing to write. Only the first statement is returned; pass an
// output object to see the others or the flags.
std::string build(const dbdetail::Connection& c, Request& r, dbdetail::LogStatements* out = nullptr) {
    dbdetail::LogStatements local;
    dbdetail::LogStatements* s = out != nullptr ? out : &local;
    if (!dbdetail::buildLogStatements(c, r.request, s)) return "<refused>";
    return s->statements.empty() ? "" : s->statements.front();
}

// The date parts carry no leading zeros, and valueB (2.25) comes before valueA (1.5).
const char* const TAIL = ",'2024-3-7 9:5:0','2.250000','1.500000')";

TEST_F(StatementTest, MessageShapesAndReferenceByKind) {
    const std::string head = "CALL api_LOG_MESSAGE_WRITE('4711',";
    char text[] = "it's";  // 4 bytes counted, quote escaped
    struct Case {
        uint32_t code;
        // The lambdas capture nothing so that they convert to plain function pointers; the shared
        // text is therefore handed in as an argument.
        void (*fill)(Request&, char*);
        std::string middle;  // code, R and columns 4..8
    };
    // The code is printed in decimal. In these rows top bytes 0x10 and 0x20 take refB (22), the
    // others refA (11). Word order depends on the code: 0x02000017 writes w2 before w1, while
    // 0x10000006 keeps them in order. For 0x02000013 w1 fills both columns when no text is given.
    // In 0x20000001 the counts cut the text: w3 = 1 leaves "i", w5 = 0 leaves an empty column.
    const Case cases[] = {
        {0x02000001, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(5); }, "'33554433','11','5','','','',''"},
        {0x10000003, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(5); }, "'268435459','22','5','','','',''"},
        {0x02000008, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(1); r.request.w(2) = LogWord::ofFloat(0.5f); },
         "'33554440','11','1','0.500000','','',''"},
        {0x0200000A, [](Request& r, char* t) { r.request.w(1) = LogWord::ofInt(3); r.request.w(2) = LogWord::ofInt(4); r.request.w(3) = LogWord::ofText(t); },
         "'33554442','11','3','it\\'s','','',''"},
        {0x02000011, [](Request& r, char*) { r.request.w(1) = LogWord::ofFloat(380.0f); r.request.w(2) = LogWord::ofFloat(1.0f); r.request.w(3) = LogWord::ofText("ppN2Olung"); },
         "'33554449','11','50.000000','1.000000','ppN2Olung','',''"},
        {0x02000013, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(8); },
         "'33554451','11','8','8','','',''"},
        {0x02000013, [](Request& r, char* t) { r.request.w(1) = LogWord::ofInt(8); r.request.w(2) = LogWord::ofInt(2); r.request.w(3) = LogWord::ofText(t); },
         "'33554451','11','it','8','','',''"},
        {0x02000017, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(1); r.request.w(2) = LogWord::ofInt(2); },
         "'33554455','11','2','1','','',''"},
        {0x10000006, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(1); r.request.w(2) = LogWord::ofInt(2); },
         "'268435462','22','1','2','','',''"},
        {0x02000018, [](Request&, char*) {}, "'33554456','11','','','','',''"},
        {0x03000002, [](Request& r, char* t) { r.request.w(1) = LogWord::ofFloat(1.0f); r.request.w(2) = LogWord::ofInt(2); r.request.w(3) = LogWord::ofText("a'b"); r.request.w(4) = LogWord::ofInt(9); r.request.w(5) = LogWord::ofInt(4); r.request.w(6) = LogWord::ofText(t); },
         "'50331650','11','1.000000','2','a\\'b','it\\'s','9'"},
        {0x70000001, [](Request& r, char*) { r.request.w(2) = LogWord::ofText("x'y"); }, "'1879048193','11','x\\'y','','','',''"},
        {0x10000009, [](Request& r, char*) { r.request.w(1) = LogWord::ofInt(1); r.request.w(2) = LogWord::ofInt(2); },
         "'268435465','22','1',2,'','',''"},
        {0x20000001, [](Request& r, char* t) { r.request.w(1) = LogWord::ofInt(6); r.request.w(2) = LogWord::ofFloat(2.0f); r.request.w(3) = LogWord::ofInt(1); r.request.w(4) = LogWord::ofText(t); r.request.w(5) = LogWord::ofInt(0); r.request.w(6) = LogWord::ofText(t); },
         "'536870913','22','2.000000','i','','6',''"},
    };
    for (const Case& c : cases) {
        // A fresh request for each case, so words set by one code cannot leak into the statement
        // of the next.
        Request r(c.code);
        c.fill(r, text);
        EXPECT_EQ(build(connection, r), head + c.middle + TAIL) << std::hex << c.code;
    }
    // These codes are accepted and produce no statement, which is a different result from a
    // refusal.
    for (uint32_t silent : {0x0200000Eu, 0x02000016u, 0x20000003u, 0x20000104u, 0x04000001u, 0x70000003u}) {
        Request r(silent);
        EXPECT_EQ(build(connection, r), "") << std::hex << silent;
    }
    Request noSource(0x02000001);
    noSource.record.source = nullptr;
    EXPECT_EQ(build(connection, noSource), "<refused>");
}

TEST_F(StatementTest, ParameterStatementFollowsTheIdentifierTable) {
    ScopedLogTable table(testTableCount, testTable);
    ORVAArray values{};
    ASSERT_EQ(initORVAArrayOf<float>(&values, 8, 8), 0);
    for (int i = 0; i < 5; ++i) {  // elements 5.. are missing
        // Elements 0 to 4 become 0.25, 760, 2.25, 3.25 and 4.25. Elements 0 and 1 are written
        // last, after the time and with two decimals; row 1 is a partial pressure, so 760 comes
        // out as 100.00.
        float v = i == 1 ? 760.0f : float(i) + 0.25f;
        values.insert(&values, -1, &v);
    }
    Request r(0x01000001);
    r.request.w(2) = LogWord::ofArray(&values);
    std::string expected = "CALL api_LOG_PARAMETER_WRITE('16777217','11','2.2500','3.2500','4.2500',";
    // Rows 5 to 50 have no element, so 46 columns are filled with '0.0' to keep the argument count
    // fixed.
    for (int i = 5; i < 51; ++i) expected += "'0.0',";
    expected += "'2024-3-7 9:5:0', '0.25', '100.00')";
    EXPECT_EQ(build(connection, r), expected);

    float pp = 380.0f;
    // The sixth value replaces the first filler column, converted from 380 to 50.0000; the row
    // after it is still filled with '0.0'.
    values.insert(&values, -1, &pp);  // index 5 is ppN2Olung
    EXPECT_NE(build(connection, r).find("'4.2500','50.0000','0.0',"), std::string::npos);
    freeORVAArray(&values);
}

TEST_F(StatementTest, CprStatementPlacesEveryWord) {
    Request r(0x1000001D);
    // Each word holds its own number, so the expected text shows which word lands in which column.
    // The words set again as integers below are the ones written without decimals.
    for (int n = 1; n <= 34; ++n) r.request.w(n) = LogWord::ofFloat(float(n));
    for (int n : {1, 3, 10, 13, 25, 32}) r.request.w(n) = LogWord::ofInt(n);
    // Words 11 and 30 are fractions written as whole percentages: 0.995 becomes 100 and -0.004
    // becomes 0.
    r.request.w(11) = LogWord::ofFloat(0.995f);
    r.request.w(30) = LogWord::ofFloat(-0.004f);
    auto f = [](int n) { return std::to_string(n) + ".000000"; };
    std::string expected = "CALL api_LOG_CPR_WRITE(22, 2.250000, 1, 3, " + f(9) + ", " + f(7) + ", " + f(6) + ", " +
                           f(8) + ", " + f(12) + ", " + f(5) + ", 100, 10, 13";
    // The order is not simply ascending: 21 comes before 20, and word 25 follows later, after 33.
    // Words 2, 4 and 16 do not appear in the statement.
    for (int n : {14, 15, 17, 18, 19, 21, 20, 22, 23, 24, 26, 27, 28, 29}) expected += ", " + f(n);
    expected += ", 0, " + f(33) + ", 25, 32, " + f(34) + ", " + f(31) + ")";
    EXPECT_EQ(build(connection, r), expected);
}

TEST_F(StatementTest, PerElementCodes) {
    ORVAArray ctg{};
    ASSERT_EQ(initORVAArrayOf<LogCtgSample>(&ctg, 2, 2), 0);
    // 4000000000 is above the largest signed 32-bit value, 2147483647, so this column must be
    // printed as unsigned, while the -1 beside it must stay signed.
    LogCtgSample sample{-1, 4000000000u, 7, 255};
    ctg.insert(&ctg, -1, &sample);
    Request r(0x01000002);
    r.request.w(1) = LogWord::ofArray(&ctg);
    dbdetail::LogStatements s;
    EXPECT_EQ(build(connection, r, &s), "CALL api_LOG_CTG_WRITE(11, -1, 4000000000, 7, 255)");
    EXPECT_TRUE(s.perElement);
    // The two kinds of per-element code differ in this flag: it is clear for 0x01000002 and set
    // for 0x0200000F further down.
    EXPECT_FALSE(s.elementFailureFails);
    freeORVAArray(&ctg);

    ORVAArray neck{};
    ASSERT_EQ(initORVAArrayOf<LogNeckTractionSample>(&neck, 2, 2), 0);
    // The ten bytes become twenty upper-case hex digits, two for each byte; 0x00 and 0x0F check
    // that the leading zero is kept.
    LogNeckTractionSample n{3, {0x00, 0x01, 0xAB, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x0F}};
    neck.insert(&neck, -1, &n);
    Request rn(0x01000004);
    rn.request.w(1) = LogWord::ofArray(&neck);
    EXPECT_EQ(build(connection, rn), "CALL api_LOG_NECK_TRACTION_WRITE(11, 3, '0001ABFF10203040500F')");
    freeORVAArray(&neck);

    ORVAArray named{};
    ASSERT_EQ(initORVAArrayOf<LogNamedValue>(&named, 2, 2), 0);
    // The same array serves two codes: 0x0200000F converts the 380 to 50 by its name, 0x2000000C
    // writes it as 380.
    LogNamedValue a{380.0f, "ppHALlung"};
    LogNamedValue b{1.0f, "it's"};
    named.insert(&named, -1, &a);
    named.insert(&named, -1, &b);
    Request rv(0x0200000F);
    rv.request.w(1) = LogWord::ofArray(&named);
    dbdetail::LogStatements sv;
    build(connection, rv, &sv);
    // Fatal on purpose: the lines below index both statements and would read past the end of a
    // shorter list.
    ASSERT_EQ(sv.statements.size(), 2u);
    EXPECT_TRUE(sv.elementFailureFails);
    EXPECT_EQ(sv.statements[0], "CALL api_LOG_MESSAGE_WRITE('4711','33554447','11','50.000000','ppHALlung','','',''" + std::string(TAIL));
    EXPECT_EQ(sv.statements[1], "CALL api_LOG_MESSAGE_WRITE('4711','33554447','11','1.000000','it\\'s','','',''" + std::string(TAIL));
    Request rc(0x2000000C);  // not converted, w1 in column 6
    rc.request.w(1) = LogWord::ofInt(9);
    rc.request.w(2) = LogWord::ofArray(&named);
    EXPECT_EQ(build(connection, rc), "CALL api_LOG_MESSAGE_WRITE('4711','536870924','22','380.000000','ppHALlung','9','',''" + std::string(TAIL));
    freeORVAArray(&named);

    Request missing(0x01000003);  // no array: refused, not a crash
    EXPECT_EQ(build(connection, missing), "<refused>");
}

TEST_F(StatementTest, UsageKeys) {
    // The two parts are joined with an underscore and escaped inside the quotes. No simulator type
    // is set yet, so the key has no prefix.
    EXPECT_EQ(dbdetail::usageStatement(connection, "api_USAGE_LOG_WRITE", "ACT'IVITY", "SCE'TIME", 1.5f, 2),
              "CALL api_USAGE_LOG_WRITE('ACT\\'IVITY_SCE\\'TIME', 1.500000, 2)");
    // An empty part gives an empty statement instead of a key with a dangling underscore.
    EXPECT_EQ(dbdetail::usageStatement(connection, "api_USAGE_LOG_MAX", "A", "", 1.0f, 1), "");
    // Type 3 puts ZEPA_ in front of the key and type 9 puts ZEPP_, so the same activity is kept
    // under separate keys for the two types.
    db_setSimulatorType(nullptr, 3);
    EXPECT_EQ(dbdetail::usageStatement(connection, "api_USAGE_LOG_MAX", "A", "B", 1.0f, 1),
              "CALL api_USAGE_LOG_MAX('ZEPA_A_B', 1.000000, 1)");
    db_setSimulatorType(nullptr, 9);
    EXPECT_EQ(dbdetail::usageStatement(connection, "api_USAGE_LOG_MAX", "A", "B", 1.0f, 1),
              "CALL api_USAGE_LOG_MAX('ZEPP_A_B', 1.000000, 1)");
}

}  // namespace

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// NaN and the infinities have no printed form a numeric column takes: they are written as NULL,
// in place of the quoted value; every finite value keeps its form.
TEST_F(StatementTest, NonFiniteValuesAreWrittenAsNull) {
    Request message(0x10000001);
    message.record.valueA = NaN;
    message.record.valueB = -Inf;
    message.request.w(1) = LogWord::ofFloat(Inf);
    // Still finite and close to the largest float: written in fixed form it has 39 digits before
    // the point, so a short fixed buffer could not hold it.
    message.request.w(2) = LogWord::ofFloat(3.0e38f);
    EXPECT_EQ(build(connection, message),
              "CALL api_LOG_MESSAGE_WRITE('4711','268435457','22',NULL,'" + std::to_string(double(3.0e38f)) +
                  "','','','','2024-3-7 9:5:0',NULL,NULL)");

    // A speed row (text columns) says the speed as it was given: a speed that is no number by its
    // word, a tiny one in its exact form, never NULL or "0.000000".
    for (const auto& [speed, text] : std::vector<std::pair<float, std::string>>{
             {NaN, "'nan'"}, {Inf, "'inf'"}, {-Inf, "'-inf'"}, {1e-7f, "'1e-07'"}, {1e-30f, "'1e-30'"}, {2.0f, "'2.000000'"}}) {
        Request eight(0x02000008);
        eight.request.w(1) = LogWord::ofInt(0);
        eight.request.w(2) = LogWord::ofFloat(speed);
        EXPECT_NE(build(connection, eight).find("'0'," + text + ",'','',''"), std::string::npos) << text;
    }

    ScopedLogTable table(testTableCount, testTable);
    ORVAArray values{};
    ASSERT_EQ(initORVAArrayOf<float>(&values, 8, 8), 0);
    // Elements 0 and 3 are not finite, one in the trailing pair and one among the leading columns.
    // Element 1 is converted: 1 / 760 * 100 = 0.13.
    const float v[] = {NaN, 1.0f, 2.0f, Inf, 4.0f};
    for (float x : v) values.insert(&values, -1, &x);
    Request parameters(0x01000001);
    parameters.request.w(2) = LogWord::ofArray(&values);
    std::string s = build(connection, parameters);
    EXPECT_EQ(s.rfind("CALL api_LOG_PARAMETER_WRITE('16777217','11','2.0000',NULL,'4.0000','0.0',", 0), 0u) << s;
    EXPECT_NE(s.find("'2024-3-7 9:5:0', NULL, '0.13')"), std::string::npos) << s;  // row 1 is ppSEVlung
    freeORVAArray(&values);

    Request cpr(0x1000001D);
    // The words are all set as floats here, so the columns that take integers come out as 0.
    for (int n = 1; n <= 34; ++n) cpr.request.w(n) = LogWord::ofFloat(0.5f);
    cpr.request.w(9) = LogWord::ofFloat(NaN);
    cpr.request.w(11) = LogWord::ofFloat(NaN);
    cpr.request.w(30) = LogWord::ofFloat(Inf);
    EXPECT_EQ(build(connection, cpr).rfind("CALL api_LOG_CPR_WRITE(22, 2.250000, 0, 0, NULL, 0.500000, 0.500000, "
                                           "0.500000, 0.500000, 0.500000, NULL, 0, 0, ", 0),
              0u)
        << build(connection, cpr);
    EXPECT_NE(build(connection, cpr).find(", 0.500000, NULL, 0.500000, 0, 0, 0.500000, 0.500000)"), std::string::npos);
    // The helper turns NaN into 0, yet the statement above has NULL for words 11 and 30. The
    // builder therefore has to test for non-finite values itself before it asks for a percentage.
    EXPECT_EQ(dbdetail::cprPercent(NaN), 0);
}

// "The text of n bytes": NULs at the end are padding; a NUL with text after it refuses the
// record (WARNING) instead of cutting the text short; texts longer than the field are cut to it.
TEST_F(StatementTest, CountedTextsKeepTheirLengthOrAreRefused) {
    const std::string long200(200, 'a');
    const struct {
        // Built with an explicit length where the text holds a NUL, because construction from a
        // plain literal would stop there.
        std::string bytes;
        int count;
        const char* column;  // the fifth column as written, or null when refused
    } cases[] = {
        {std::string("ab\0\0", 4), 4, "'ab'"},
        {std::string("ab\0cd", 5), 5, nullptr},
        {std::string("ab\0cd", 5), 2, "'ab'"},
        {"abcdef", 3, "'abc'"},
        {"it's", 4, "'it\\'s'"},
        {long200, 200, nullptr},  // replaced below: cut to 127 characters
        {"", 0, "''"},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        Request r(0x0200000A);
        r.request.w(1) = LogWord::ofInt(1);
        // The count decides how much of the text is looked at: "ab", NUL, "cd" is refused with a
        // count of 5, but passes as 'ab' with a count of 2, since the NUL then lies outside.
        r.request.w(2) = LogWord::ofInt(c.count);
        r.request.w(3) = LogWord::ofText(bytes.data());
        LogCapture capture;
        std::string built = build(connection, r);
        // The long row has a null column although it is not refused, so it must be handled before
        // the null check below.
        if (bytes == long200) {
            EXPECT_NE(built.find("'1','" + std::string(127, 'a') + "',''"), std::string::npos);
            continue;
        }
        if (c.column == nullptr) {
            EXPECT_EQ(built, "<refused>") << c.count;
            EXPECT_TRUE(capture.contains("Log record 0x200000a not written: a text of 5 bytes holds a NUL at byte 2"));
        } else {
            EXPECT_NE(built.find(std::string("'1',") + c.column + ",''"), std::string::npos) << built;
        }
    }
    // The same rule for the second text of 0x20000001 and the 64-byte text of 0x03000002.
    char embedded[] = {'x', '\0', 'y', '\0'};
    // The first text is a plain "a" with count 1, so the refusal can come only from the second,
    // where "y" follows the NUL within the three counted bytes.
    Request two(0x20000001);
    two.request.w(3) = LogWord::ofInt(1);
    two.request.w(4) = LogWord::ofText("a");
    two.request.w(5) = LogWord::ofInt(3);
    two.request.w(6) = LogWord::ofText(embedded);
    EXPECT_EQ(build(connection, two), "<refused>");
    Request three(0x03000002);
    three.request.w(5) = LogWord::ofInt(3);
    three.request.w(6) = LogWord::ofText(embedded);
    EXPECT_EQ(build(connection, three), "<refused>");
}

// The patient-values statement takes one value per identifier row: without the log engine's table
// it is refused (ERROR once, -1) before any connection is made.
TEST(DbLogWrite, PatientValuesNeedTheIdentifierTable) {
    dbdetail::resetSimulatorState();
    // A type is chosen so that a missing type cannot be the reason for the -1 below.
    db_setSimulatorType(nullptr, 17);
    ORVAArray values{};
    ASSERT_EQ(initORVAArrayOf<float>(&values, 8, 8), 0);
    float one = 1.0f;
    for (int i = 0; i < 6; ++i) values.insert(&values, -1, &one);
    Request r(0x01000001);
    r.request.w(2) = LogWord::ofArray(&values);
    const char* const MESSAGE = "Patient values are not written: the log engine has not handed over its identifier table";
    {
        LogCapture capture;
        // Each call fails, but the message is logged only the first time, so a stream of records
        // does not fill the log.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(db_writeLogRecord(&r.request), -1);
        EXPECT_EQ(capture.count(MESSAGE), 1);
        dbdetail::Connection connection;
        ASSERT_TRUE(connection.init());
        EXPECT_EQ(build(connection, r), "<refused>");
    }
    {
        // The table is taken back at the closing brace, so the next write is refused again, this
        // time with a new message.
        ScopedLogTable table(testTableCount, testTable);  // handing a table over re-arms the message
    }
    {
        LogCapture capture;
        EXPECT_EQ(db_writeLogRecord(&r.request), -1);
        EXPECT_EQ(capture.count(MESSAGE), 1);
    }
    freeORVAArray(&values);
    dbdetail::resetSimulatorState();
}

// The procedure name is part of the statement's text: only the two usage procedures pass, before
// any connection is made; a value that is not finite is refused too.
TEST(DbUsage, OnlyTheUsageProceduresAndFiniteValues) {
    dbdetail::resetSimulatorState();
    db_setSimulatorType(nullptr, 17);
    // Restores the host and port variables at the end of the test, so later database tests find
    // their own server again.
    ScopedEnv env;
    env.set("PELLAMAR_DB_HOST", "127.0.0.1");
    env.set("PELLAMAR_DB_PORT", "1");  // nothing listens: a refusal must come before connecting
    LogCapture capture;
    // The name must match exactly: another procedure, a valid name with more text after it, a
    // different letter case and an empty name each return -1.
    for (const char* procedure : {"api_LOG_ACTIVITY_INITIALIZE", "api_USAGE_LOG_WRITE('x',1,1); DROP TABLE usage_log; --",
                                  "api_usage_log_write", ""}) {
        EXPECT_EQ(db_writeUsage(procedure, "A", "B", 1.0f, 1), -1) << procedure;
    }
    EXPECT_EQ(db_writeUsageLog("A", "B", NaN, 1), -1);
    EXPECT_EQ(db_writeUsageLogMax("A", "B", -Inf, 1), -1);
    EXPECT_EQ(capture.count("Usage A_B not written: the value is not a finite number"), 2);
    // Must stay before the next call, which does reach the connection step; up to here the
    // refusals have to come without a connection attempt.
    EXPECT_FALSE(capture.contains("Can't connect"));
    EXPECT_EQ(db_writeUsageLog("A", "B", 1.0f, 1), -1);  // a good call does try to connect
    dbdetail::resetSimulatorState();
}

}  // namespace
