/*
 * Binds the settings of the calibration program to sections, keys and defaults, with one block of
 * keys for each monitored signal. The constructor registers every field by address and then calls
 * LoadOrCreate; the destructor calls Store. Per-signal defaults come from a table whose row index
 * is also the index into the member arrays and the number in the key names. Help texts that depend
 * on the kind of signal are chosen by that index in registerAll, so the order of the table rows
 * and those conditions must change together.
 */
#include "CProperties.h"

namespace {

// Help texts of the calibration steps.
const char* const kM1 = "Decrease the digital signal to increase the value displayed on the medical monitor.";
// Used for the temperatures, whose reading rises with the signal: blood temperature defaults to 30
// at 670 and 42 at 3480. The pressures run the other way, as arterial pressure zeroes at 3700 and
// reaches 200 at 2150, so their maximum uses the text above.
const char* const kM2 = "Increase the digital signal to increase the value displayed on the medical monitor.";
// Used for the minimum of central venous pressure, the one pressure with a minimum point: -10 lies
// at 3785, above the zero at 3700.
const char* const kM3 = "Increase the digital signal to decrease the value displayed on the medical monitor.";
// Used for the minimum of both temperatures, where a lower signal means a lower value.
const char* const kM4 = "Decrease the digital signal to decrease the value displayed on the medical monitor.";

// The two general texts differ only in the spacing between some sentences. The first signal gets
// kG2 and the others kG1, so a change of wording has to be made in both.
const char* const kG1 =
    "Over the next several steps you will be prompted to read several values off the medical monitor and enter them "
    "into the software. These points provide us with the data required to calibrate the system.\n\nIt often takes a "
    "moment for the monitor to fully move to the new point, ensure you give the monitor value a chance to stablize "
    "prior to entering the displayed value. This will help ensure the most accurate calibration.";
const char* const kG2 =
    "Over the next several steps you will be prompted to read several values off the medical monitor and enter them "
    "into the software.  These points provide us with the data required to calibrate the system.\n\nIt often takes a "
    "moment for the monitor to fully move to the new point, ensure you give the monitor value a chance to stablize "
    "prior to entering the displayed value.  This will help ensure the most accurate calibration.";

// Builds the zeroing text for one pressure signal. The gap is placed after two of the sentences
// and carries the spacing that differs between signals; the explicit std::string makes the first +
// a string concatenation, since two char pointers cannot be added.
std::string zeroHelp(const char* signal, const char* gap) {
    return std::string("To begin calibrating the ") + signal +
           " signal you will need to define a valid zeroing point for your medical monitor." + gap +
           "The default value is already optimized for most monitors. Using the controls of your monitor, initiate "
           "the zeroing procedure and verify that the monitor was able to correctly zero.\n\nIf it will not zero, "
           "increase or decrease the signal until you find that your monitor can correctly zero." + gap +
           "For best calibrations, you will want to establish the maximum digital signal that will allow a zero and "
           "then enter a zeroing point about 200 signal points below that.";
}

// Filled by position, so a field added or moved here needs the same change in every row of the
// table. Points a signal does not use have a false flag, a zero reading and empty titles.
struct MonitorDefaults {
    const char* monitor;
    uint32_t id;
    bool usesZero;
    uint32_t zeroReading;
    bool usesMin;
    // Signed so that a negative default can stand in the braces; a negative constant for an
    // unsigned field would be a narrowing error.
    int32_t minDefault;  // written with "%d": -10 for central venous pressure
    uint32_t minReading;
    bool usesMax;
    uint32_t maxDefault;
    uint32_t maxReading;
    const char* name;
    const char* units;
    const char* variable;
    const char* generalTitle;
    const char* zeroTitle;
    const char* zeroDefault;
    const char* minTitle;
    // The default texts are separate strings, not built from the readings, so editing a number
    // does not update the text shown for it.
    const char* minDefaultText;
    const char* maxTitle;
    const char* maxDefaultText;
    // A printf format for values: "%.0f" gives whole numbers for the pressures, "%.1f" one decimal
    // for the temperatures, so 36.54 becomes 36.5.
    const char* valuesMask;
    const char* channel;
    uint32_t collectionSteps;
};

// Each row's id equals its position. Extra rows would not compile, but a missing one would be
// filled with null pointers, and building the section string from null is undefined behaviour.
const MonitorDefaults kMonitorDefaults[CProperties::kMonitors] = {
    {"BP_AB", 0, true, 3700, false, 0, 0, true, 200, 2150, "Arterial Blood Pressure", "mmHg", "DA_CONFIG0",
     "ABP Calibration", "ABP Zeroing", "Default setting: 3700", "", "", "ABP Maximum", "Default setting: 2150", "%.0f",
     "/dev/fpga/dac08", 8},
    {"BP_PA", 1, true, 3700, false, 0, 0, true, 80, 2980, "Pulmonary Blood Pressure", "mmHg", "DA_CONFIG1",
     "PAP Calibration", "PAP Zeroing", "Default setting: 3700", "", "", "PAP Maximum", "Default setting: 2980", "%.0f",
     "/dev/fpga/dac09", 8},
    {"BP_CV", 2, true, 3700, true, -10, 3785, true, 50, 3329, "Central Venous Pressure", "mmHg", "DA_CONFIG8",
     "CVP Calibration", "CVP Zeroing", "Default setting: 3700", "CVP Minimum", "Default setting: 3785", "CVP Maximum",
     "Default setting: 3329", "%.0f", "/dev/fpga/dac10", 8},
    {"ICP", 3, true, 3700, false, 0, 0, true, 50, 3320, "Intracranial Pressure", "mmHg", "DA_CONFIG9",
     "ICP Calibration", "ICP Zeroing", "Default setting: 3700", "", "", "ICP Maximum", "Default setting: 3320", "%.0f",
     "/dev/fpga/dac11", 8},
    {"TEMP_AB", 4, false, 0, true, 30, 670, true, 42, 3480, "Blood Temperature", "deg C", "DA_CONFIG7",
     "Blood Temperature Calibration", "", "", "Blood Temperature Minimum", "Default setting: 650",
     "Blood Temperature Maximum", "Default setting: 3480", "%.1f", "/dev/fpga/dac13", 10},
    {"BODY_TEMP", 5, false, 0, true, 30, 2230, true, 42, 3630, "Body Temperature", "deg C", "DA_CONFIG3",
     "Body Temperature Calibration", "", "", "Body Temperature Minimum", "Default setting: 2230",
     "Body Temperature Maximum", "Default setting: 3640", "%.1f", "/dev/fpga/dac12", 10},
};

}  // namespace

CProperties::CProperties(std::string iniPath) : PropertyStore(std::move(iniPath)) {
    // The fields are registered before LoadOrCreate is called, so the complete set of keys and
    // defaults is in place by then.
    registerAll();
    LoadOrCreate();
}

// The destructor body runs before the members are destroyed, so the fields registered by address
// are still alive during Store.
CProperties::~CProperties() { Store(); }

void CProperties::registerAll() {
    // Each call ties a section, key and default to the address of a member. The key is a literal
    // of its own, so renaming a member does not rename its key.
    registerText("Connection", "ServerIp", "10.127.127.127", &ServerIp);
    registerUnsigned("Connection", "ServerPort", 28997, &ServerPort);
    registerUnsigned("Connection", "ServerTimeout", 1000, &ServerTimeout);
    registerText("Connection", "DEVICE_NAME", "DA_PROCESS", &DEVICE_NAME);
    registerText("Connection", "REGISTRAR_LIST", "HOST_REGISTRAR", &REGISTRAR_LIST);
    registerText("Connection", "MONITOR_SELECTION", "Universal", &MONITOR_SELECTION);
    registerUnsigned("Connection", "TELNET_PORT", 80, &TELNET_PORT);
    registerText("Connection", "TELNET_USER", "root", &TELNET_USER);
    // No built-in password: the key stays so that a value an operator put there is kept.
    registerText("Connection", "TELNET_PASS", "", &TELNET_PASS);
    registerText("Connection", "TELNET_PROMPT", "#", &TELNET_PROMPT);
    registerText("Connection", "TELNET_USERNAME_PROMPT", "login:", &TELNET_USERNAME_PROMPT);
    registerText("Connection", "TELNET_PASSWORD_PROMPT", "password : ", &TELNET_PASSWORD_PROMPT);
    registerText("Connection", "TELNET_LOGIN_FAILURE", "Login incorrect", &TELNET_LOGIN_FAILURE);
    registerText("Connection", "TELNET_TERMINATION_SEQUENCE", "sync; ls", &TELNET_TERMINATION_SEQUENCE);
    registerText("UI", "MAIN_ASSISTANT_GUIDE", "Assistant/main.html", &MAIN_ASSISTANT_GUIDE);
    // A setting of its own: the loop below runs to kMonitors and the arrays are indexed by that
    // range, whatever value this holds.
    registerInt("UI", "NUM_MONITORS", 6, &NUM_MONITORS);
    registerUnsigned("UI", "MIN_DIGITAL_SIGNAL", 0, &MIN_DIGITAL_SIGNAL);
    // All default readings in the table lie within 0 to 4095; a narrower default range here could
    // exclude some of them.
    registerUnsigned("UI", "MAX_DIGITAL_SIGNAL", 4095, &MAX_DIGITAL_SIGNAL);
    registerDouble("UI", "BUTTON_REPEAT_DELAY", 0.5, &BUTTON_REPEAT_DELAY);
    registerDouble("UI", "BUTTON_REPEAT_INTERVAL", 0.1, &BUTTON_REPEAT_INTERVAL);
    registerUnsigned("UI", "INCREMENTAL_UPDATE_1", 10, &INCREMENTAL_UPDATE_1);
    registerUnsigned("UI", "INCREMENTAL_UPDATE_2", 1, &INCREMENTAL_UPDATE_2);
    registerInt("UI", "UPLOAD_FILES_KEPT", 20, &UPLOAD_FILES_KEPT);

    // Row 3, for example, registers the section "ICP" with keys such as "MONITOR_3",
    // "MONITOR_3_ID" and "MONITOR_3_NAME", bound to element 3 of each member array.
    for (int n = 0; n < kMonitors; ++n) {
        const MonitorDefaults& m = kMonitorDefaults[n];
        // The section is fixed here; a changed MONITOR_n value renames the signal, not the section.
        const std::string section = m.monitor;
        const std::string p = "MONITOR_" + std::to_string(n);
        registerText(section, p, m.monitor, &MONITOR[n]);
        registerUnsigned(section, p + "_ID", m.id, &ID[n]);
        registerBool(section, p + "_USES_SCREEN_ZERO", m.usesZero, &USES_SCREEN_ZERO[n]);
        registerUnsigned(section, p + "_SCREEN_ZERO_READING", m.zeroReading, &SCREEN_ZERO_READING[n]);
        registerBool(section, p + "_USES_SCREEN_MIN", m.usesMin, &USES_SCREEN_MIN[n]);
        // The cast wraps modulo 2^32, so -10 is registered as 4294967286. Reading those 32 bits as
        // signed gives -10 again, so users of the value must treat it as signed.
        registerUnsigned(section, p + "_SCREEN_MIN_DEFAULT", static_cast<uint32_t>(m.minDefault), &SCREEN_MIN_DEFAULT[n]);
        registerUnsigned(section, p + "_SCREEN_MIN_READING", m.minReading, &SCREEN_MIN_READING[n]);
        registerBool(section, p + "_USES_SCREEN_MAX", m.usesMax, &USES_SCREEN_MAX[n]);
        registerUnsigned(section, p + "_SCREEN_MAX_DEFAULT", m.maxDefault, &SCREEN_MAX_DEFAULT[n]);
        registerUnsigned(section, p + "_SCREEN_MAX_READING", m.maxReading, &SCREEN_MAX_READING[n]);
        registerText(section, p + "_NAME", m.name, &NAME[n]);
        registerText(section, p + "_UNITS", m.units, &UNITS[n]);
        registerText(section, p + "_VARIABLE", m.variable, &VARIABLE[n]);
        registerText(section, p + "_HELP_GENERAL_TITLE", m.generalTitle, &HELP_GENERAL_TITLE[n]);
        registerText(section, p + "_HELP_GENERAL_CONTENT", n == 0 ? kG2 : kG1, &HELP_GENERAL_CONTENT[n]);
        registerText(section, p + "_HELP_ZERO_TITLE", m.zeroTitle, &HELP_ZERO_TITLE[n]);
        // Stays empty for the two temperatures, which have no zeroing point and match none of the
        // four cases.
        std::string zeroContent;
        if (n == 0) zeroContent = zeroHelp("ABP", "  ");
        if (n == 1) zeroContent = zeroHelp("PAP", " ");
        if (n == 2) zeroContent = zeroHelp("CVP", " ");
        if (n == 3) zeroContent = zeroHelp("ICP", " ");
        registerText(section, p + "_HELP_ZERO_CONTENT", zeroContent, &HELP_ZERO_CONTENT[n]);
        registerText(section, p + "_HELP_ZERO_DEFAULT", m.zeroDefault, &HELP_ZERO_DEFAULT[n]);
        registerText(section, p + "_HELP_MIN_TITLE", m.minTitle, &HELP_MIN_TITLE[n]);
        // Follows usesMin in the table: row 2 and rows 4 and 5 have a minimum, the others get an
        // empty text. Enabling a minimum for another signal needs a case here too.
        const char* minContent = n == 2 ? kM3 : (n >= 4 ? kM4 : "");
        registerText(section, p + "_HELP_MIN_CONTENT", minContent, &HELP_MIN_CONTENT[n]);
        registerText(section, p + "_HELP_MIN_DEFAULT", m.minDefaultText, &HELP_MIN_DEFAULT[n]);
        registerText(section, p + "_HELP_MAX_TITLE", m.maxTitle, &HELP_MAX_TITLE[n]);
        std::string maxContent = n >= 4 ? kM2 : kM1;
        // Gives the intracranial pressure text a trailing space, so its default differs from that
        // of the other pressures by this one character.
        if (n == 3) maxContent += " ";
        registerText(section, p + "_HELP_MAX_CONTENT", maxContent, &HELP_MAX_CONTENT[n]);
        registerText(section, p + "_HELP_MAX_DEFAULT", m.maxDefaultText, &HELP_MAX_DEFAULT[n]);
        registerText(section, p + "_VALUES_MASK", m.valuesMask, &VALUES_MASK[n]);
        registerText(section, p + "_CHANNEL", m.channel, &CHANNEL[n]);
        registerUnsigned(section, p + "_NUM_COLLECTION_STEPS", m.collectionSteps, &NUM_COLLECTION_STEPS[n]);
    }
}
