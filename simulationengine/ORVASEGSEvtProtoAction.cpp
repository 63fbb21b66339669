/*
 * Turns patient events of the core service into start, stop, pause and resume calls on the
 * simulation engine. A handler lets engineOf check the arguments and find the engine, copies the
 * body out of the message, drops events that do not concern the attached patient, and hands the
 * engine operation a reply address with the patient's id. The patient's speed field is the state
 * the handlers share with the component threads, so the changes of speed are made here next to the
 * change of state. A reset carries no state of its own and takes it from the patient list.
 */
#include "ORVASEGSEvtProtoAction.h"

#include "CSLog.h"
#include "ORVAAppEventCopies.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVASimulationEngine.h"

#include <cstring>

namespace {

const char* const kSEGSEvtProtoActionSource = "ORVASEGSEvtProtoAction";

// The common start: arguments, the engine. Null after the trace.
ORVASimulationEngine* engineOf(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    // message->data is tested here as well, so the handlers pass it on to their copy functions
    // without another test.
    if (row == nullptr || context == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kSEGSEvtProtoActionSource);
        return nullptr;
    }
    ORVASimulationEngine* engine = getSEGSEngine(static_cast<ORVASimulationEngineGeneralService*>(context));
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEGSEvtProtoActionSource);
    }
    return engine;
}

// The tree hands its actions the XServiceMessage it unwrapped.
void replyAddressOf(ORVADataXBarMessage* message, uint32_t (&reply)[7]) {
    // The cast is right only for a message that came through the tree; a bare ORVADataXBarMessage
    // would be read beyond its end.
    const auto* x = reinterpret_cast<const XServiceMessage*>(message);
    std::memcpy(reply, x->address.word, sizeof x->address.word);
    reply[6] = x->value;
}

// Only the attached patient drives the engine: an event about any other patient (or one that
// comes while no patient is attached) would pause, re-pace or detach what is not its own.
bool notTheAttachedPatient(ORVASimulationEngine* engine, int32_t patientId) {
    // The test for no patient stands on its own: an event whose id happened to equal
    // SEP_NO_PATIENT would otherwise count as a match.
    const int32_t attached = getSEAttachedPatient(engine);
    return attached == SEP_NO_PATIENT || attached != patientId;
}

// Gives the refusal its two marks, -1 and an emptied message. An ignored event differs: it returns
// 0 and keeps its length.
int refuse(ORVADataXBarMessage* message) {
    message->length = 0;
    return -1;
}

}  // namespace

int onPatientStartedEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASimulationEngine* engine = engineOf(row, context, message);
    if (engine == nullptr) return -1;
    AppEventWords body{};
    if (copyAppEventPatientRef(message->data, message->length, &body) != 0) return refuse(message);
    // The speed is the attached patient's: a start that will be refused leaves it alone.
    if (getSEAttachedPatient(engine) == SEP_NO_PATIENT) getORVASimulationEnginePatient(engine)->speed.store(1.0f);
    uint32_t reply[7];
    replyAddressOf(message, reply);
    const int32_t patientId = body.word[0];
    return startORVASimulationEnginePatient(engine, reply, &patientId);
}

int onPatientStoppedEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASimulationEngine* engine = engineOf(row, context, message);
    if (engine == nullptr) return -1;
    AppEventWords body{};
    if (copyAppEventPatientRef(message->data, message->length, &body) != 0) return refuse(message);
    if (notTheAttachedPatient(engine, body.word[0])) return 0;
    // The speed drops to 0 before the stop, so a component thread that reads it during the detach
    // already sees a standstill.
    getORVASimulationEnginePatient(engine)->speed.store(0.0f);
    uint32_t reply[7];
    replyAddressOf(message, reply);
    const int32_t patientId = body.word[0];
    return stopORVASimulationEnginePatient(engine, reply, &patientId);
}

namespace {
// Pause (speed 0, reset state 21) or resume (speed 1, reset state 17) the attached patient.
int pauseOrResume(ORVASimulationEngine* engine, ORVADataXBarMessage* message, int32_t patientId, bool paused) {
    uint32_t reply[7];
    replyAddressOf(message, reply);
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(engine);
    const float speed = paused ? 0.0f : 1.0f;
    // Both places get the same speed before the state operation runs, so whoever reacts to the new
    // state finds the speed that belongs to it.
    sep->speed.store(speed);
    setSEPatientSpeed(sep, speed);
    return paused ? pauseORVASimulationEnginePatient(engine, reply, &patientId)
                  : resumeORVASimulationEnginePatient(engine, reply, &patientId);
}

// The patient list's states of a started patient.
constexpr int32_t kListedRunning = 5;
constexpr int32_t kListedPaused = 7;
}  // namespace

int onPatientPauseEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASimulationEngine* engine = engineOf(row, context, message);
    if (engine == nullptr) return -1;
    AppEventWords body{};
    if (copyAppEventPauseState(message->data, message->length, &body) != 0) return refuse(message);
    // The words are patient, pause flag and validity. With patient 8 attached, {8, 1, 1} pauses,
    // {8, 0, 1} resumes and {8, 1, 0} is ignored.
    if (body.word[2] != 1 || notTheAttachedPatient(engine, body.word[0])) return 0;
    return pauseOrResume(engine, message, body.word[0], body.word[1] == 1);
}

int onPatientResetEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASimulationEngine* engine = engineOf(row, context, message);
    if (engine == nullptr) return -1;
    AppEventWords body{};
    if (copyAppEventPatientRef(message->data, message->length, &body) != 0) return refuse(message);
    // A failed reset changed nothing; word 2 is the outcome.
    if (body.word[2] != 1 || notTheAttachedPatient(engine, body.word[0])) return 0;
    const int32_t listed = getSEListedPatientState(engine, body.word[0]);
    if (listed != kListedRunning && listed != kListedPaused) {
        // The patient was stopped meanwhile (its own event detaches it) or the list is out of
        // reach: the engine keeps the state it has.
        CSLOG(com_kelmo::CSLOG_WARNING, kSEGSEvtProtoActionSource)
            << "Patient " << com_kelmo::csHexId(body.word[0]) << " was reset, but its state after the reset is unknown (listed state "
            << listed << "); the simulation engine keeps its own";
        return 0;
    }
    // Listed state 7 pauses at speed 0 and 5 resumes at speed 1, so a patient that ran at 2.0
    // before the reset goes on at 1.0.
    return pauseOrResume(engine, message, body.word[0], listed == kListedPaused);
}

int onPatientSpeedEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASimulationEngine* engine = engineOf(row, context, message);
    if (engine == nullptr) return -1;
    AppEventSpeed body{};
    if (copyAppEventSpeed(message->data, message->length, &body) != 0) return refuse(message);
    if (body.value != 1 || notTheAttachedPatient(engine, body.reference)) return 0;
    uint32_t reply[7];
    replyAddressOf(message, reply);
    const int32_t patientId = body.reference;
    // Any speed but exactly 1.0 takes the pause operation, yet the speed itself is kept: 2.0
    // pauses the engine state and then stores 2.0. The store follows the operation, so the event's
    // speed is the one written last, even when the operation reports a failure.
    const int result = body.speed != 1.0f ? pauseORVASimulationEnginePatient(engine, reply, &patientId)
                                          : resumeORVASimulationEnginePatient(engine, reply, &patientId);
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(engine);
    sep->speed.store(body.speed);
    setSEPatientSpeed(sep, body.speed);
    return result;
}

int onPatientAttachEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASimulationEngine* engine = engineOf(row, context, message);
    if (engine == nullptr) return -1;
    AppEventPatientName body{};
    if (copyAppEventPatientRecord(message->data, message->length, &body) != 0) return refuse(message);
    // A detach must name the attached patient. An attach (flag 1) passes without that test, since
    // there may be no patient attached yet.
    if (body.last != 1 || (body.flag == 0 && notTheAttachedPatient(engine, body.word))) return 0;
    uint32_t reply[7];
    replyAddressOf(message, reply);
    const int32_t patientId = body.word;
    return body.flag == 1 ? startORVASimulationEnginePatient(engine, reply, &patientId)
                          : stopORVASimulationEnginePatient(engine, reply, &patientId);
}
