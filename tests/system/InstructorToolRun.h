// pellamar-instructor run as a process by the system tests: its exit code and what it printed.
#pragma once

#include <gtest/gtest.h>
#include "InstructorClient.h"
#include "PellamarProcess.h"
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace systemtest {

struct ToolRun {
    int code = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tool refuses an option given twice: a helper's own --timeout goes before the arguments
// only when they do not give theirs.
inline std::string timeoutUnlessGiven(const std::string& arguments, int seconds) {
    const bool given = arguments.rfind("--timeout ", 0) == 0 || arguments.find(" --timeout ") != std::string::npos;
    return given ? std::string(" ") : " --timeout " + std::to_string(seconds) + " ";
}

// Runs pellamar-instructor against the core service at port base `base` to its end (its own
// --timeout bounds every wait). `tag` names the test's temporary output files.
inline ToolRun runTool(int32_t base, const std::string& arguments, const std::string& tag) {
    const std::string stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
    const std::string command = std::string(INSTRUCTOR_PROGRAM) + " --portbase " + std::to_string(base) +
                                timeoutUnlessGiven(arguments, 60) + arguments + " >" + stem + ".out 2>" + stem + ".err";
    ToolRun r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(stem + ".out");
    r.err = slurp(stem + ".err");
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());
    return r;
}

// As runTool, bounded: the tool is killed after `limit` seconds (exit code 137), so that a tool
// that would wait for ever fails the test that ran it instead of holding it.
inline ToolRun runToolWithin(int32_t base, const std::string& arguments, const std::string& tag, int limit) {
    const std::string stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
    const std::string command = "timeout -s KILL " + std::to_string(limit) + " " + INSTRUCTOR_PROGRAM + " --portbase " +
                                std::to_string(base) + timeoutUnlessGiven(arguments, 60) + arguments + " >" + stem +
                                ".out 2>" + stem + ".err";
    ToolRun r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(stem + ".out");
    r.err = slurp(stem + ".err");
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());
    return r;
}

// Connects `client` to the service `p` runs at port base `base`, opens a patient from `profile`
// and starts it: its id in *id, and as the tool takes it ("0x00010000") in *idText.
inline void openAndStartPatient(pellamartest::PellamarProcess& p, instructor::InstructorClient& client, int32_t base,
                                int32_t profile, std::chrono::seconds answer, int32_t* id, std::string* idText) {
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), answer, &error)) << error;
    auto patient = client.openFromProfile(profile, answer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    *id = *patient;
    auto started = client.start(*id, answer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(*id));
    *idText = text;
}

}  // namespace systemtest
