// Refused application requests (log source "ORVACSAppServiceAppProtoAction"): a request the core
// service does not carry out is said once, as a WARNING naming the sender (its session address
// and connection), the command and the reason. Lines are limited per sender (the client's network
// address, across all its sessions and connections) and command, so that a client repeating a bad
// request, reconnecting or not, cannot flood the log, and a refusal of another command is still
// said: past the limit in one window the rest of that window is counted and reported with the
// next line let through, or once the window is over.
#pragma once

#include "ORVACSServiceAgent.h"
#include "ORVAProtocolAgent.h"

#include <chrono>
#include <cstdint>
#include <string>

constexpr int32_t REFUSAL_LINES_PER_WINDOW = 20;
constexpr std::chrono::seconds REFUSAL_WINDOW{10};

// The WARNING of one refused request of `agent` (category, code of the application protocol).
// Returns true when the line was written, false when the sender's limit held it back.
// `what`: what the request named (cdmDescribeRequest), said after the reason when not empty.
// `variant`: which of the command's forms was asked (cdmRequestVariant), said beside its code.
bool cdmLogRefusal(const CSServiceAgent* agent, int32_t category, int32_t code, const std::string& reason,
                   const std::string& what = {}, const std::string& variant = {});
// Which form of a command that carries two a request asked, for its refusal line: "resume" for a
// pause_patient (2/5) whose flag word is 0 (body in host order); empty for every other request.
std::string cdmRequestVariant(int32_t category, int32_t code, const uint8_t* body, int32_t length);
// A refusal line of `agent` written whole by the caller, for a request that names no command of
// the protocol, under the same limit (`kind`: what was asked, from a small fixed set). As above.
bool cdmLogRefusalLine(const CSServiceAgent* agent, const std::string& kind, const std::string& line);

// What a decoded category-2 request (body in host order) names, for its refusal line: the
// patient, and the handles (changes, 8/56/18) or the names (subscriptions, 6/7) it lists (the
// first few, then how many more); empty when the body names nothing readable.
std::string cdmDescribeRequest(int32_t code, const uint8_t* body, int32_t length);

// An action that knows why it refuses tells it here; the application agent that runs the action
// says it in its one refusal WARNING (naming the sender). While a `CdmRefusalScope` is open on the
// thread, cdmNoteRefusalReason keeps the reason and returns true; with none open it returns false
// and the action says the reason in its own WARNING.
class CdmRefusalScope {
public:
    CdmRefusalScope();
    ~CdmRefusalScope();
    CdmRefusalScope(const CdmRefusalScope&) = delete;
    CdmRefusalScope& operator=(const CdmRefusalScope&) = delete;
    // The reason noted by the action run within the scope; empty when none.
    std::string reason() const;

private:
    CdmRefusalScope* outer_;
};
bool cdmNoteRefusalReason(const std::string& reason);
// Whether a cause was noted within the scope open on this thread (false with none open).
bool cdmRefusalReasonNoted();
// A refused attach or detach as said: "Attach of simulator 0x00013081 to patient 0x00010001
// refused: <why>" ("Detach of simulator ... from patient ..."). Whoever refuses notes it with
// cdmNoteRefusalReason, and says it in its own WARNING only when no scope is open, so that one
// refusal is one WARNING, naming the requester when an application asked.
std::string cdmSimulatorRefusal(bool attach, int32_t simulatorRef, int32_t patientId, const std::string& why);
// Why a request that only the patient's own core service carries out is refused for an id of
// another core service: "the patient belongs to core service <n> (0x<nnnn>): only its own core
// service <doneBy>", or, when the id's upper half is no core-service id (0, above 32767), "the
// core service has no patient <id>, and no core service has: the id's upper half <n> (0x<nnnn>)
// is no core-service id (1 to 32767)", as the instructor tool says it.
std::string cdmNotOwnPatientCause(int32_t patientId, const std::string& doneBy);

// Why a decoded category-2 request (body in host order, `length` bytes) cannot be carried out
// for this core service's patients, before its action runs; empty when nothing is seen to be
// wrong. `agent` names the core service the request came to.
std::string cdmDiagnoseRequest(CSServiceAgent* agent, int32_t code, const uint8_t* body, int32_t length);

// Wraps the decoder of every row of the category agents (1 list, 2 patient, 4 drug) below the
// application agent `application`, so that a body the decoder refuses is logged as a refusal
// ("malformed body") before the request is dropped. 0 / -1.
int cdmWrapRefusingDecoders(ProtocolAgentNode* application);
