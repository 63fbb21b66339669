// The translator's fixed data and pure rules: name maps row by row, defaults, the names it
// refuses, volumes, the blink modes, the speech tables, unit factors and the drug record bytes.
#include "DbDrug.h"
#include "LogCapture.h"
#include "ORVACoreServiceDAVOZTranslator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Ties a translator's lifetime to a scope, so it is released even when an ASSERT leaves the test
// early. Each handle owns its pointer; tests keep it as a named local and pass around only t,
// because a copied handle would release the same translator a second time.
struct TranslatorHandle {
    CSHATranslator* t;
    explicit TranslatorHandle(int32_t kind) : t(createCSHATranslator()) { initCSHATranslator(t, kind, nullptr); }
    ~TranslatorHandle() { releaseCSHATranslator(t); }
};

// Folds status and text into one string, so a table row can state either outcome: the mapped name,
// or "(-1)" for a refusal. The buffer starts as "untouched", so a call that reports success
// without writing fails the comparison.
std::string toPatient(int32_t kind, const char* name) {
    char out[CSHA_TRANSLATOR_NAME_BYTES] = "untouched";
    return translatorPatientName(name, out, kind) == 0 ? out : "(-1)";
}
std::string toHardware(int32_t kind, const char* name) {
    char out[CSHA_TRANSLATOR_NAME_BYTES] = "untouched";
    return translatorHardwareName(name, out, kind) == 0 ? out : "(-1)";
}

}  // namespace

TEST(TranslatorTables, MapsKeepEveryRowInItsOrder) {
    int32_t count = 0;
    const CSHANameMapRow* valdo = translatorNameMap(CSHA_KIND_VALDO, &count);
    // ASSERT rather than EXPECT, because the rows indexed below, up to 51, exist only if the count
    // holds.
    ASSERT_EQ(count, 52);
    EXPECT_STREQ(valdo[5].hardware, "AUTOINJECTION_THIGH_LEFTRIGHT_ENABLE");
    EXPECT_STREQ(valdo[48].patient, "user_vethv");
    EXPECT_STREQ(valdo[51].hardware, "RLCOMPLIANCE");
    const CSHANameMapRow* common = translatorNameMap(CSHA_KIND_UBREX, &count);
    ASSERT_EQ(count, 36);
    // The count pointer may be null. Comparing addresses, not contents, shows that these three
    // kinds share one table.
    EXPECT_EQ(translatorNameMap(CSHA_KIND_VOV, nullptr), common);
    EXPECT_EQ(translatorNameMap(CSHA_KIND_BABY, nullptr), common);
    EXPECT_STREQ(common[35].patient, "HEMSIZE_CH1");
    const CSHANameMapRow* zep = translatorNameMap(CSHA_KIND_ZEP, &count);
    ASSERT_EQ(count, 53);
    // Rows 13 and 20 hold the same pair.
    EXPECT_STREQ(zep[12].hardware, zep[19].hardware);
    // The rows in the comment above are counted from 1, so they are indexes 12 and 19 here. The
    // duplicate is kept because dropping it would shift every later row and the count.
    EXPECT_STREQ(zep[12].patient, "PACING");
    EXPECT_STREQ(zep[19].patient, "PACING");
    EXPECT_STREQ(zep[52].patient, "R_LUNG_VOL_H");
    EXPECT_EQ(translatorNameMap(CSHA_KIND_OTHER, &count), nullptr);
    // The count still held 53 from the call before, so this proves that an unknown kind writes 0
    // as well as returning null.
    EXPECT_EQ(count, 0);
}

TEST(TranslatorTables, LookupsTakeTheFirstMatchingRowAndPassUnknownNames) {
    struct Case {
        int32_t kind;
        const char* name;
        const char* patient;   // translatorPatientName
        const char* hardware;  // translatorHardwareName
    };
    // Each name is looked up in both directions. For CSHA_KIND_UBREX, BLINK_MODE gives EYESBML,
    // yet EYESBMR also leads back to BLINK_MODE: two rows share the hardware name and the first
    // wins. A name missing from a known kind's map comes back unchanged with success, while a kind
    // without a map is an error.
    const Case cases[] = {
        {CSHA_KIND_VALDO, "CUFF_PRESSURE", "CUFFL", "CUFF_PRESSURE"},
        {CSHA_KIND_VALDO, "CUFFL", "CUFFL", "CUFF_PRESSURE"},
        {CSHA_KIND_VALDO, "CVPLINE", "CVPLINE", "BP_CV"},
        {CSHA_KIND_UBREX, "BLINK_MODE", "EYESBML", "BLINK_MODE"},
        {CSHA_KIND_UBREX, "EYESBMR", "EYESBMR", "BLINK_MODE"},
        {CSHA_KIND_ZEP, "HW_PACING_CURRENT", "PACING", "HW_PACING_CURRENT"},
        {CSHA_KIND_ZEP, "HEMSIZE_CH1", "HEMSIZE_CH1", "HEMORRHAGE"},
        {CSHA_KIND_VALDO, "HEMSIZE_CH1", "HEMSIZE_CH1", "HEMORRHAGE_CH_1_WOUND"},
        {CSHA_KIND_BABY, "NOT_A_NAME", "NOT_A_NAME", "NOT_A_NAME"},
        {CSHA_KIND_VALDO, "cuff_pressure", "cuff_pressure", "cuff_pressure"},  // case counts
        {CSHA_KIND_OTHER, "CUFF_PRESSURE", "(-1)", "(-1)"},
        {7, "BP_CV", "(-1)", "(-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
        EXPECT_EQ(toPatient(c.kind, c.name), c.patient);
        EXPECT_EQ(toHardware(c.kind, c.name), c.hardware);
    }
}

TEST(TranslatorTables, DefaultValuesByKindAndTheKorotkoffNamesForAll) {
    struct Case {
        int32_t kind;
        const char* name;
        int result;
        float value;
    };
    // The 0 in rows with result -1 is filler and is not compared. The Korotkoff names succeed even
    // for CSHA_KIND_OTHER, which refuses LEFT_EYE_HOME.
    const Case cases[] = {
        {CSHA_KIND_VALDO, "LEFT_EYE_HOME", 0, 2.0f},   {CSHA_KIND_VALDO, "EYE_STEPS_PER_MM", 0, 35.0f},
        {CSHA_KIND_VALDO, "TESSARY_VERSION", -1, 0},    {CSHA_KIND_BABY, "TESSARY_VERSION", 0, 1.0f},
        {CSHA_KIND_VOV, "EYE_STEP_PERIOD", 0, 2.0f},    {CSHA_KIND_ZEP, "LEFT_EYE_HOME", -1, 0},
        {CSHA_KIND_OTHER, "KOROTKOFF_SOUND", 0, 1.0f}, {CSHA_KIND_OTHER, "KOROTKOFF_SOUND_VOLUME", 0, 1.0f},
        {CSHA_KIND_OTHER, "LEFT_EYE_HOME", -1, 0},
    };
    for (const Case& c : cases) {
        // No row expects -5, so a success that leaves the value unwritten is caught.
        float v = -5.0f;
        EXPECT_EQ(translatorDefaultValue(c.name, &v, c.kind), c.result) << c.name << " " << c.kind;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.name;
        }
    }
}

TEST(TranslatorTables, ReceivedNamesBecomePatientVariablesOrAreRefused) {
    TranslatorHandle valdo(CSHA_KIND_VALDO);
    TranslatorHandle other(CSHA_KIND_OTHER);
    struct Case {
        CSHATranslator* t;
        const char* in;
        int result;
        const char* out;
    };
    // Refused names, here an address with a port and three command words, come back as an empty
    // string. Leading spaces are dropped before the lookup, so "  BP_CV" still finds CVPLINE.
    // Unlike translatorPatientName, a translator of CSHA_KIND_OTHER accepts the name and leaves it
    // as it was.
    const Case cases[] = {
        {valdo.t, "10.0.0.5:28999", -1, ""}, {valdo.t, "RESET", -1, ""},
        {valdo.t, "PING", -1, ""},           {valdo.t, "INIT", -1, ""},
        {valdo.t, "  BP_CV", 0, "CVPLINE"},  {valdo.t, "MICROPHONE_VOLUME", 0, "MICROPHONE_VOLUME"},
        {valdo.t, "CHEST_COMP", 0, "PCC"},   {other.t, "CHEST_COMP", 0, "CHEST_COMP"},
    };
    for (const Case& c : cases) {
        // The name is rewritten in place and may grow, as BP_CV does when it becomes CVPLINE, so
        // the buffer has the full name size. Zero filling plus the size - 1 limit keeps it
        // terminated.
        char name[CSHA_TRANSLATOR_NAME_BYTES] = {};
        std::strncpy(name, c.in, sizeof name - 1);
        EXPECT_EQ(translatorToPatientName(c.t, name), c.result) << c.in;
        EXPECT_STREQ(name, c.out) << c.in;
    }
}

TEST(TranslatorTables, VolumesTheSimulatorReportsForItself) {
    struct Case {
        const char* name;
        int32_t kind;
        // Zero means yes, so the result must not be used as a plain truth value. The answer
        // depends on the kind too: HEART_SOUND_VOL gives 0, 1 or -1 in the rows below.
        int volume;  // 0 a volume, 1 not, -1 unknown kind
    };
    const Case cases[] = {
        {"HEART_SOUND_VOL", CSHA_KIND_UBREX, 0},     {"MICROPHONE_VOLUME", CSHA_KIND_VOV, 0},
        {"SPEECHVOICE_VOL", CSHA_KIND_BABY, 0},       {"MICROPHONE_VOLUME", CSHA_KIND_BABY, 1},
        {"BP_SYS", CSHA_KIND_ZEP, 0},                 {"BP_SYS", CSHA_KIND_UBREX, 1},
        {"HR_AORTIC_SND_VOL", CSHA_KIND_VALDO, 0},    {"HEART_SOUND_VOL", CSHA_KIND_VALDO, 1},
        {"BOWEL_SOUND_RLQ_VOL", CSHA_KIND_VALDO, 0},  {"PCC", CSHA_KIND_VALDO, 1},
        {"HEART_SOUND_VOL", CSHA_KIND_OTHER, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(translatorIsVolumeVariable(c.name, c.kind), c.volume) << c.name << " " << c.kind;
}

TEST(TranslatorTables, AFreshTranslatorHasTheTwentyTwoConfigurationEntries) {
    // The starting configuration does not depend on the kind; even CSHA_KIND_OTHER, which has no
    // name map, gets the same entries.
    for (int32_t kind : {CSHA_KIND_ZEP, CSHA_KIND_VALDO, CSHA_KIND_OTHER}) {
        TranslatorHandle h(kind);
        EXPECT_EQ(h.t->configCount, 22);
        EXPECT_EQ(h.t->simulatorKind, kind);
        EXPECT_EQ(h.t->drugRecordsSent, 0);
        EXPECT_EQ(h.t->lastBlinkMode, CSHA_NO_BLINK_MODE);
        EXPECT_STREQ(h.t->config[0].name, "MID_BRONCH_RES");
        EXPECT_STREQ(h.t->config[11].name, "BASELINE_VOL");
        EXPECT_STREQ(h.t->config[11].value, "800");
        EXPECT_STREQ(h.t->config[20].value, "0,0,40,50,50");
        EXPECT_STREQ(h.t->config[21].name, "THORAX_CURVE");
        EXPECT_STREQ(h.t->config[21].value, "");
        EXPECT_EQ(h.t->config[21].connection, nullptr);
    }
}

TEST(TranslatorTables, TheHandleOperationDispatchesOnlyItsCombinations) {
    TranslatorHandle h(CSHA_KIND_VALDO);
    CSHATranslatorCall call{nullptr, nullptr};
    EXPECT_EQ(h.t->handle, translatorHandle);
    EXPECT_EQ(translatorHandle(h.t, 0, 0, &call), -1);
    // This combination succeeds although both members of the call are null. The later checks with
    // a null call and a null translator reuse it, so their -1 can come only from the null
    // argument.
    EXPECT_EQ(translatorHandle(h.t, 1, 0, &call), 0);
    EXPECT_EQ(translatorHandle(h.t, 1, 2, &call), -1);
    EXPECT_EQ(translatorHandle(h.t, 0, 6, &call), -1);
    EXPECT_EQ(translatorHandle(h.t, 2, 1, &call), -1);
    EXPECT_EQ(translatorHandle(h.t, 1, 0, nullptr), -1);
    EXPECT_EQ(translatorHandle(nullptr, 1, 0, &call), -1);
    // An item without an agent (the registrar's host) is refused.
    EXPECT_EQ(translatorHandle(h.t, 1, 1, &call), -1);
}

TEST(TranslatorTables, BlinkModesOfEveryPairAndAWarningForOthers) {
    struct Case {
        float left, right;
        int32_t mode;
    };
    // Columns are left, right, mode. One non-zero eye gives 1 for left or 2 for right, and both
    // give 3, except that 2 with 2 gives -1 as a regular result. In the last row, truncating gives
    // 1,0 and rounding gives 2,0, both mode 1, so it shows only that fractions are accepted.
    const Case cases[] = {{0, 0, 0},  {0, 1, 2},  {0, 2, 2},    {1, 0, 1},  {1, 1, 3},   {1, 2, 3},
                          {2, 0, 1},  {2, 1, 3},  {2, 2, -1},   {1.7f, 0.2f, 1}};
    for (const Case& c : cases) EXPECT_EQ(translatorBlinkMode(c.left, c.right), c.mode) << c.left << "," << c.right;
    LogCapture log;
    // A value outside 0 to 2 falls back to mode 3 and logs a warning. The message names the right
    // eye first, although the call takes the left one first.
    EXPECT_EQ(translatorBlinkMode(3, 0), 3);
    EXPECT_TRUE(log.contains(
        "Unknown combination for eye blinking mode: UI Right Eye = 0, UI Left Eye = 3 ==> Assuming both blinking!"));
}

TEST(TranslatorTables, SpeechTablesAndNumbersOutsideThem) {
    float out = -1.0f;
    ASSERT_EQ(translatorSpeechNumber(1, 3, false, &out), 0);
    EXPECT_EQ(out, 53.0f);
    // For gender 0 without script, 33 is the last valid number; 34 is refused below. The script
    // flag selects different numbering.
    ASSERT_EQ(translatorSpeechNumber(0, 33, false, &out), 0);
    EXPECT_EQ(out, 62.0f);
    ASSERT_EQ(translatorSpeechNumber(0, 6, true, &out), 0);
    EXPECT_EQ(out, 2.0f);
    // Reset so that the check after the loop can show that refused calls leave the output alone.
    out = -1.0f;
    for (auto [gender, number, script] : std::vector<std::tuple<int, int, bool>>{
             {2, 1, false}, {-1, 1, false}, {0, 34, false}, {0, -1, false}, {1, 9, true}}) {
        EXPECT_EQ(translatorSpeechNumber(gender, number, script, &out), -1) << gender << " " << number;
    }
    EXPECT_EQ(out, -1.0f);
}

TEST(TranslatorTables, UnitFactorsIgnoreCase) {
    struct Case {
        const char* units;
        float factor;
    };
    // Factors convert an amount to mg, so 1 g gives 1000. They are compared exactly, so the
    // translator must yield the same float as each literal.
    for (const Case& c : {Case{"mg", 1}, Case{"MEQ", 1}, Case{"meg", 1}, Case{"Units", 0.025f}, Case{"mcg", 0.001f},
                          Case{"UG", 0.001f}, Case{"g", 1000}, Case{"ng", 0.000001f}}) {
        float f = 0;
        ASSERT_EQ(translatorUnitFactor(c.units, &f), 0) << c.units;
        EXPECT_EQ(f, c.factor) << c.units;
    }
    float f = 0;
    EXPECT_EQ(translatorUnitFactor("ml", &f), -1);
    EXPECT_EQ(translatorUnitFactor("", &f), -1);
}

TEST(TranslatorTables, DrugRecordBytesWithAndWithoutACode) {
    DrugRecognitionEntry coded{};
    // Wider than 16 bits on purpose: the record keeps 0x2345, low byte first, and drops the upper
    // half.
    coded.key = 0x00012345;
    std::strcpy(coded.name, "Epi");
    coded.value = 1.5f;  // 0x3FC00000
    std::strcpy(coded.code, "x_AB/y");
    // A 12-byte header is followed by three terminated strings. "Epi" takes 4 bytes from 12, the
    // extracted code "AB" takes 3 from 16, and the whole text takes 7 from 19, making 26 bytes.
    const std::vector<uint8_t> codedBytes = {
        0x45, 0x23,                    // id, low 16 bits
        0x00, 0x00, 0xC0, 0x3F,        // 1.5
        12, 0, 16, 0, 19, 0,           // offsets of name, code, text
        'E', 'p', 'i', 0, 'A', 'B', 0, 'x', '_', 'A', 'B', '/', 'y', 0};
    DrugRecognitionEntry plain{};
    plain.key = 7;
    std::strcpy(plain.name, "Atropine");
    plain.value = 0.0f;
    std::strcpy(plain.code, "plain");
    // Without a code its string is still present as a single zero byte at 21, so the text starts
    // at 22 and the record is 28 bytes long.
    const std::vector<uint8_t> plainBytes = {7, 0, 0, 0, 0, 0, 12, 0, 21, 0, 22, 0, 'A', 't', 'r', 'o', 'p', 'i', 'n',
                                             'e', 0, 0, 'p', 'l', 'a', 'i', 'n', 0};
    uint8_t out[400];
    ASSERT_EQ(translatorDrugRecordBytes(&coded, out, sizeof out), static_cast<int32_t>(codedBytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + codedBytes.size()), codedBytes);
    ASSERT_EQ(translatorDrugRecordBytes(&plain, out, sizeof out), static_cast<int32_t>(plainBytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + plainBytes.size()), plainBytes);
    // The code needs '_' before '/' and 1 to 8 characters between them.
    struct Case {
        const char* text;
        const char* code;
    };
    // The code runs from the last '_' to the last '/', hence "Z/q" from "x_y_Z/q/r". Nine
    // characters give an empty code, not a shortened one.
    for (const Case& c : {Case{"a/b_c", ""}, Case{"a_/b", ""}, Case{"a_123456789/b", ""}, Case{"a_12345678/b", "12345678"},
                          Case{"x_y_Z/q/r", "Z/q"}, Case{"_C/", "C"}}) {
        DrugRecognitionEntry e{};
        std::strcpy(e.name, "N");
        std::strcpy(e.code, c.text);
        const int32_t n = translatorDrugRecordBytes(&e, out, sizeof out);
        ASSERT_GT(n, 0);
        // Bytes 8 and 9 hold the code's offset, low byte first, after the id, the value and the
        // name's offset.
        const uint16_t codeAt = static_cast<uint16_t>(out[8] | out[9] << 8);
        EXPECT_STREQ(reinterpret_cast<const char*>(out + codeAt), c.code) << c.text;
        // The 1 is the length of "N"; the 15 is the 12-byte header plus three terminators. "_C/"
        // gives 1 + 1 + 3 + 15 = 20.
        EXPECT_EQ(n, static_cast<int32_t>(1 + std::strlen(c.code) + std::strlen(c.text) + 15)) << c.text;
    }
    // One byte short of the 26 needed: the record is refused, not cut off.
    EXPECT_EQ(translatorDrugRecordBytes(&coded, out, static_cast<int32_t>(codedBytes.size()) - 1), -1);
}
