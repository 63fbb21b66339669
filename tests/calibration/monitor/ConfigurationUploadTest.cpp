// The configuration upload script, and `tst` running it against a telnet target.
#include "ConfigurationUpload.h"

#include "CalibrationTestSupport.h"
#include "FakeTelnetServer.h"

#include <gtest/gtest.h>

using namespace com_kelmo::monitor::calibration;

namespace {

// Six comma-separated fields: the signal name, the channel and four numbers. The tests here pass
// it through as plain text, so the order of the numbers plays no part.
const char* const kLine = "BP_AB,/dev/fpga/dac08,3700.000000,-7.750000,0.001000,-0.000002";

TEST(ConfigurationUpload, ScriptText) {
    std::string script, error;
    ASSERT_TRUE(buildConfigurationScript("10.1.2.3", "DA_CONFIG0", kLine, &script, &error));
    // The line travels between two kkkkk marks instead of double quotes, and the later sed command
    // turns each mark into a quote in the file. The config_update command must therefore come
    // before sed, and a line that itself held kkkkk would be altered too.
    const std::string expected =
        "10.1.2.3\n"
        "WAIT \"login:\"\n"
        "SEND \"root\\m\"\n"
        "WAIT \"#\"\n"
        "SEND \"/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/da_channels.conf DA_CONFIG0 "
        "kkkkkBP_AB,/dev/fpga/dac08,3700.000000,-7.750000,0.001000,-0.000002kkkkk\\m\"\n"
        "WAIT \"#\"\n"
        "SEND \"sync;ls\\m\"\n"
        "WAIT \"#\"\n"
        "SEND \" sed -i 's/kkkkk/\\\"/g' /usr/local/ORVA/conf/da_channels.conf\\m\"\n"
        "SEND \"sync;ls\\m\"\n"
        "WAIT \"#\"\n"
        "SEND \"exit\\m\"\n";
    EXPECT_EQ(script, expected);
    EXPECT_EQ(script.find('\r'), std::string::npos);
}

TEST(ConfigurationUpload, RefusesValuesThatWouldChangeTheCommand) {
    struct Case { const char* host; const char* variable; const char* line; };
    // Each row spoils one argument and leaves the others good, so a refusal can be put down to
    // that value. The third row has an empty channel between its two commas, and the fifth would
    // add a line of its own to the script.
    const Case cases[] = {
        {"10.1.2.3", "DA_CONFIG0;reboot", kLine},
        {"10.1.2.3", "DA_CONFIG0", "BP_AB,/dev/fpga/dac08 $(reboot),1,2,3,4"},
        {"10.1.2.3", "DA_CONFIG0", "BP_AB,,1,2,3,4"},
        {"10.1.2.3", "DA_CONFIG0", "BP'AB,/dev/fpga/dac08,1,2,3,4"},
        {"10.1.2.3\nSEND \"x\"", "DA_CONFIG0", kLine},
        {"", "DA_CONFIG0", kLine},
    };
    for (const Case& c : cases) {
        // The starting text shows that a refusal leaves the output untouched rather than cleared
        // or half written.
        std::string script = "unchanged", error;
        EXPECT_FALSE(buildConfigurationScript(c.host, c.variable, c.line, &script, &error)) << c.variable << c.line;
        EXPECT_EQ(script, "unchanged");
        EXPECT_NE(error.find("nothing was uploaded"), std::string::npos);
    }
}

TEST(ConfigurationUpload, TstRunsTheScriptAgainstATelnetTarget) {
    ScopedCalibrationDir dir;
    FakeTelnetServer server;
    ASSERT_TRUE(server.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(server.port()).c_str(), 1);
    com_kelmo::calibration::UploadFiles files;
    std::string error;
    ASSERT_TRUE(uploadConfiguration("127.0.0.1", "DA_CONFIG0", kLine, &files, &error, TST_PATH)) << error;
    // The received lines are compared only after the session is over; before that the list could
    // still be growing.
    ASSERT_TRUE(server.waitForSessions(1, 30000));
    ::unsetenv("PELLAMAR_TELNET_PORT");
    // The target receives neither the quotes around SEND nor the \m at the end: tst consumes both,
    // and \m arrives as the end of a line.
    const std::vector<std::string> expected = {
        "root",
        "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/da_channels.conf DA_CONFIG0 "
        "kkkkkBP_AB,/dev/fpga/dac08,3700.000000,-7.750000,0.001000,-0.000002kkkkk",
        "sync;ls",
        " sed -i 's/kkkkk/\\\"/g' /usr/local/ORVA/conf/da_channels.conf",
        "sync;ls",
        "exit",
    };
    EXPECT_EQ(server.lines(), expected);
    // The script and the output log sit in the private directory; the log holds the prompts.
    EXPECT_EQ(files.script.rfind(dir.path() + "/telnet_script-", 0), 0u);
    // The log may lag behind the session, so it is read again up to 100 times, 20 ms apart, which
    // is about two seconds.
    for (int i = 0; i < 100 && readWholeFile(files.output).find("login: ") == std::string::npos; ++i) {
        ::usleep(20000);
    }
    EXPECT_NE(readWholeFile(files.output).find("login: "), std::string::npos);
}

}  // namespace
