// The instructor tool's parts shared by its command-line program and its follow commands
// (InstructorFollow.cpp): exit statuses, the patient list's states, and the answers every command
// gives alike.
#pragma once

#include "InstructorClient.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace instructor_tool {

// Set by Ctrl-C or SIGTERM while a follow runs (g_following): the follow then ends in order.
extern volatile std::sig_atomic_t g_stop;
extern volatile std::sig_atomic_t g_following;

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnknownVariable = 3;
constexpr int kExitTimedOut = 4;
constexpr int kExitPatientStopped = 5;
constexpr int kExitProfileRefused = 6;

// A patient's state in the core service's list; kNotListed for a patient it does not list.
constexpr int32_t kNotListed = -1;
constexpr int32_t kStateCreated = 1;
constexpr int32_t kStateOpened = 3;
constexpr int32_t kStateRunning = 5;
constexpr int32_t kStatePaused = 7;
constexpr int32_t kStateStopped = 9;

std::string hexId(int32_t id);
int timedOut(const char* what, std::chrono::milliseconds timeout);
// A command that went unanswered: refused when the core service still answers its patient list,
// timed out otherwise.
int noAnswer(instructor::InstructorClient& client, const char* what, int32_t patient, std::chrono::milliseconds timeout);
// The patient's state as the core service lists it; nothing when it did not answer its list.
std::optional<int32_t> listedState(instructor::InstructorClient& client, int32_t patient,
                                   std::chrono::milliseconds timeout);
// Whether the patient's id carries another core service's node than the session's.
bool anotherServices(instructor::InstructorClient& client, int32_t patient);
// A command on another core service's patient that this one does not have: said with the owner
// its id names (or that it names none), and the session's own core service.
int refusedAsAnothers(const std::string& prefix, int32_t patient, int32_t sessionNode, bool follow = true);

// ---- the follow commands (InstructorFollow.cpp) ----
bool isStopOf(const instructor::AppMessage& m, int32_t patient);
int followEnded(instructor::InstructorClient& client, int32_t patient, bool stopSeen);
int watch(instructor::InstructorClient& client, int32_t patient, const std::vector<std::string>& names,
          int32_t periodUs, int64_t count, bool csv, std::chrono::milliseconds timeout);
int logRecords(instructor::InstructorClient& client, int32_t patient, const std::vector<uint8_t>& classes,
               int64_t count, std::chrono::milliseconds timeout);
int events(instructor::InstructorClient& client, int32_t patient, int64_t count, std::chrono::milliseconds period,
           std::chrono::milliseconds timeout);

}  // namespace instructor_tool
