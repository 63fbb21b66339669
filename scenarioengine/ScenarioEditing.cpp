// The EDIT commands of the scenario engine: load, open, read back, add / modify / delete objects,
// close. All run on the main loop thread.
#include "ScenarioEngine.h"

#include "CSLog.h"
#include "DbScenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

const char* const kScenarioEditingSource = "ScenarioEditing";

// Reads a big-endian 32-bit word of the command's payload: bytes 00 00 01 02 give 258. A word that
// does not lie wholly inside the payload reads as 0, so callers that must tell a missing word from
// a real 0 check payloadLength themselves. The 64-bit offset keeps the bounds test free of
// overflow.
int32_t wordAt(const ScenarioEngine* engine, int64_t offset) {
    if (offset < 0 || offset + 4 > engine->message.payloadLength) return 0;
    const uint8_t* p = engine->message.payload + offset;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
}

// A scenario ready to be placed in a slot: locks and flags as after a load.
void prepareLoadedScenario(ScenarioEngine* engine, Scenario* s, int32_t requestTag, int32_t patientRef) {
    initORVARecursiveMutex(&s->mFlagExecuteMutex);
    initORVAEvent(&s->wakeEvent);
    s->pendingSignals = 0;
    s->started = 0;
    s->completed = 0;
    s->callDepth = 0;
    s->currentState = 0;
    // The scenario enters its slot held. modifyScenarioCommand relies on this flag to leave a
    // scenario that has not been started on hold after an edit.
    s->hold = 1;
    // The counter is advanced before use, so each load or open gets a new counter value, also when
    // the same stored scenario is opened twice.
    s->reference = makeScenarioReference(++engine->openCounter, engine->csid);
    s->patientRef = patientRef;
    s->requestTag = requestTag;
}

// The scenario's clock: its scheduler with the "SCE Timer" (started with the scenario). Without
// it the scenario still runs, but sends no State events.
void setUpScenarioClock(Scenario* s) {
    if (initScheduler(&s->scheduler) == 0) {
        s->sceTimer = addSchedulerTimer(&s->scheduler, -1, "SCE Timer", 0, 504000, 10000);
        // A non-null sceTimer doubles as the mark that the scheduler exists. If the timer cannot
        // be added, the scheduler is destroyed at once, and releaseScenarioScheduler later sees
        // null and does not destroy it a second time.
        if (s->sceTimer == nullptr) destroyScheduler(&s->scheduler);
    }
}

// Declared ahead because subscribePatientClock needs it to choose how loudly to report a failed
// subscription.
std::string stopRefusalOf(ScenarioEngine* engine, int32_t patientRef);

// A clock that cannot be subscribed because the patient stops meanwhile is no fault of its own:
// the open or load is then refused for the stop, and that refusal is the one line said.
void subscribePatientClock(ScenarioEngine* engine, int32_t patientRef) {
    const char* const clocks[] = {"PATIENT_TIME", "PATIENT_SYSTEMTIME"};
    for (const char* clock : clocks) {
        // The two clocks are tried independently: a failure of the first is reported and the
        // second is still subscribed. Neither failure stops the load or open.
        if (subscribeScenarioVariable(engine, clock, patientRef) != -1) continue;
        const std::string line = std::string("Cannot subscribe to ") + clock +
                                 " variable when registering a new patient. So SCE time and scenario time may not "
                                 "synchronize";
        if (stopRefusalOf(engine, patientRef).empty()) {
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource) << line << " (patient " << com_kelmo::csHexId(patientRef) << ")";
        } else {
            CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << line << " (patient " << com_kelmo::csHexId(patientRef) << ")";
        }
    }
}

// Whether the registered patient got its data session: without one nothing of the patient can be
// read or set, and the open or load that registered it is refused with that cause alone.
bool patientHasSession(ScenarioEngine* engine, int32_t patientRef) {
    // A registration can exist without a session, marked by handle -1. That is why the load and
    // open paths call this after ensurePatient has already returned true.
    const ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    return r != nullptr && r->sessionHandle != -1;
}

// Why the gateway sees that no data session of the patient can be had; empty when it sees nothing.
std::string sessionRefusalOf(ScenarioEngine* engine, int32_t patientRef) {
    const ScenarioPatientGateway& g = engine->gateway;
    return g.sessionRefusal != nullptr ? g.sessionRefusal(g.context, patientRef) : std::string();
}

// Why the patient takes no new scenario because it stops: its stop has begun or ended (the core
// service's table), or its session says it has ended. Empty when neither is seen. Asked once the
// session is held, so that a stop that begins later ends the session and the scenario with it.
std::string stopRefusalOf(ScenarioEngine* engine, int32_t patientRef) {
    const ScenarioPatientGateway& g = engine->gateway;
    // The gateway's stop table is asked first because it also knows a stop that has only begun;
    // the session check after it recognises only a session that has already ended. Either gateway
    // function may be null and is then passed over.
    std::string cause = g.stopRefusal != nullptr ? g.stopRefusal(g.context, patientRef) : std::string();
    if (!cause.empty()) return cause;
    const ScenarioPatientRegistration* r = findScenarioRegistration(engine, patientRef);
    if (r != nullptr && r->dataRecord != nullptr && g.patientEnded != nullptr && g.patientEnded(g.context, r->dataRecord) == 1)
        return "the patient is stopped: its data session has ended";
    return {};
}

// The cause of a session that could not be had: the gateway's, the patient's stop, or none seen.
std::string noSessionCauseOf(ScenarioEngine* engine, int32_t patientRef) {
    std::string cause = sessionRefusalOf(engine, patientRef);
    if (cause.empty()) cause = stopRefusalOf(engine, patientRef);
    // The fallback text makes the result non-empty in every case, so a refusal for a missing
    // session always carries a cause.
    return cause.empty() ? "the core service has no such patient, nor a mirror of it" : cause;
}

// Why the scenario's variables could not be bound for the patient, as subscribeScenarioVariable
// or publishScenarioVariable last recorded it; `otherwise` when none was recorded.
std::string recordedBindingRefusal(ScenarioEngine* engine) {
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    // The string is copied while the lock is held, so the caller can use the result after another
    // binding attempt has changed the field.
    return engine->bindingRefusal;
}

std::string bindingRefusalOf(ScenarioEngine* engine, const std::string& otherwise) {
    const std::string recorded = recordedBindingRefusal(engine);
    // The added words tell the requester that the scenario data was readable and only the binding
    // of a variable failed; without a recorded refusal the caller's own explanation is used.
    return recorded.empty() ? otherwise : "the scenario is whole, but " + recorded;
}

// Must be called before each parse that may bind variables. Otherwise a refusal recorded for an
// earlier command would be reported as the cause of a later, unrelated failure.
void clearBindingRefusal(ScenarioEngine* engine) {
    std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
    engine->bindingRefusal.clear();
}

// Registers the patient when it is new; false when the table is full.
bool ensurePatient(ScenarioEngine* engine, int32_t patientRef, bool* added) {
    *added = false;
    // A known patient returns true with `added` false. Callers use `added` to undo only their own
    // registration: a patient that was there before a failed load or open must stay registered.
    if (findScenarioRegistration(engine, patientRef) != nullptr) return true;
    if (engine->registrationCount > SCENARIO_ENGINE_MAX_PATIENTS - 1) return false;
    addScenarioPatient(engine, patientRef);
    *added = true;
    return true;
}

// Places a scenario carried in the message itself: word 0 is the request tag, word 4 the patient
// and the scenario form starts at byte 8. The checks run from cheap to costly, and every refusal
// sends a load event with result 0 and undoes what was done so far. Only when nothing more can
// fail does the scenario enter a slot, which from then on holds the pointer to it.
void loadScenarioCommand(ScenarioEngine* engine) {
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioEditingSource) << "Loading scenario...";
    // Compacting first lets places of closed scenarios be reclaimed before the table is judged
    // full.
    compactScenarioSlots(engine);
    if (engine->slotCount > SCENARIO_ENGINE_MAX_SLOTS - 1) {
        refuseScenarioCommand(engine, kScenarioEditingSource,
                              "Reached max limit (" + std::to_string(SCENARIO_ENGINE_MAX_SLOTS) +
                                  ") of opened and closed scenarios. Cannot load scenario.");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 0, 0);
        return;
    }
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "Attempting to Load the scenario";
    auto* s = new (std::nothrow) Scenario{};
    if (s == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource) << "Error in allocating memory space for a temporary Scenario Object";
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 0, 0);
        return;
    }
    const int32_t patient = wordAt(engine, 4);
    bool added = false;
    if (!ensurePatient(engine, patient, &added)) {
        refuseScenarioCommand(engine, kScenarioEditingSource,
                              "Reached max limit (" + std::to_string(SCENARIO_ENGINE_MAX_PATIENTS) +
                                  ") of registered patients (from within Scenario Engine). Cannot open new patient.");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 0, 0);
        delete s;
        return;
    }
    // Only a patient registered by this very command is checked for a missing session; its
    // registration is then dropped again so that it takes no place in the table.
    if (added && !patientHasSession(engine, patient)) {
        refuseScenarioCommand(engine, kScenarioEditingSource,
                              "Cannot load scenario: no data session of the patient could be opened.",
                              noSessionCauseOf(engine, patient));
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 0, 0);
        dropUnusedScenarioPatient(engine, patient);
        delete s;
        return;
    }
    if (const std::string stopping = stopRefusalOf(engine, patient); !stopping.empty()) {
        refuseScenarioCommand(engine, kScenarioEditingSource, "Cannot load scenario: the patient is stopping or stopped.",
                              stopping);
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 0, 0);
        // The registration is dropped only if this command made it, since other scenarios may
        // depend on an older one.
        if (added) dropUnusedScenarioPatient(engine, patient);
        delete s;
        return;
    }
    // A loaded scenario keeps time like an opened one: the patient's clock is subscribed.
    if (added) subscribePatientClock(engine, patient);
    const int32_t formLength = engine->message.payloadLength - 8;
    // The form points into the message payload without copying it. A payload shorter than 8 bytes
    // makes formLength negative; the length is then set to 0 and the test below refuses the load
    // before anything is parsed.
    const ScenarioForm form{engine->message.payload + 8, formLength < 0 ? 0 : formLength};
    clearBindingRefusal(engine);
    if (formLength < 0 || populateScenario(&engine->variableService, &form, patient, s) < 0) {
        s->patientRef = 0;
        s->reference = 0;
        // The stop is looked at again because it may have begun while the variables were being
        // bound. It is then the real cause, and the binding error would only mislead.
        if (const std::string stopping = stopRefusalOf(engine, patient); !stopping.empty()) {
            refuseScenarioCommand(engine, kScenarioEditingSource,
                                  "Cannot load scenario: the patient is stopping or stopped.", stopping);
        } else {
            refuseScenarioCommand(engine, kScenarioEditingSource,
                                  "Error in creating a new scenario from data provided by database.",
                                  bindingRefusalOf(engine, "the scenario it carries cannot be read"));
        }
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 0, 0);
        // populateScenario may have filled part of the scenario before failing, so its contents
        // are released before the object itself is deleted.
        freeScenarioContents(s);
        if (added) dropUnusedScenarioPatient(engine, patient);
        delete s;
        return;
    }
    prepareLoadedScenario(engine, s, wordAt(engine, 0), patient);
    setUpScenarioClock(s);
    {
        // The full check at the top of the function keeps this index inside the table. Entry and
        // count change under one lock, so a holder of slotsMutex never sees a count that covers an
        // unfilled slot.
        std::lock_guard<std::mutex> slots(engine->slotsMutex);
        engine->slots[engine->slotCount] = ScenarioSlot{nullptr, 0, s, 0};
        ++engine->slotCount;
    }
    sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_LOAD, 1, 0);
}

void openScenarioCommand(ScenarioEngine* engine) {
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioEditingSource) << "Opening scenario...";
    auto* s = new (std::nothrow) Scenario{};
    if (s == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
            << "OPEN_SCENARIO Command: Error in allocating memory space for a temporary Scenario Object";
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        return;
    }
    // openScenario has already reported the failure and released the contents, so only the object
    // allocated here is left to delete. On success the slot refers to it and it must not be
    // deleted here.
    if (!openScenario(engine, wordAt(engine, 0), wordAt(engine, 4), wordAt(engine, 8), s)) {
        delete s;
        return;
    }
    setUpScenarioClock(s);
}

// Moves the custom variables an edited object created in the temporary scenario into the scenario.
void adoptCustomVariables(ScenarioEngine* engine, Scenario* scenario, Scenario* temporary) {
    for (int32_t i = 0; i < temporary->customCount; ++i) {
        addScenarioCustomVariable(&engine->variableService, scenario, temporary->customVariables[i].name);
    }
}

// Compares the state number alone. Statement and transition references carry the number of their
// state but a different kind and their own object number, so comparing whole references would
// never find the state.
int32_t findStateByNumber(Scenario* s, uint32_t ref) {
    for (int32_t i = 0; i < s->stateCount; ++i) {
        if (scenarioRefState(s->states[i].id) == scenarioRefState(ref)) return i;
    }
    return -1;
}

// Compares the whole reference, kind included. State edits use it so that a state is changed only
// when the reference names exactly that one.
int32_t findStateById(Scenario* s, uint32_t ref) {
    for (int32_t i = 0; i < s->stateCount; ++i) {
        if (s->states[i].id == ref) return i;
    }
    return -1;
}

void clearExecuted(ScenarioState& st) {
    // A state without events may have no flag array, hence the null test. The flags run parallel
    // to events, one int per event, so eventCount gives the size to clear.
    if (st.eventExecuted != nullptr) std::memset(st.eventExecuted, 0, sizeof(int32_t) * static_cast<size_t>(st.eventCount));
}

// The state number sits in bits 16 to 23 of a state's id and again in the reference of each of its
// events and transitions. All of them must change together, or findStateByNumber would lead to the
// wrong state. Number 5 gives the bits 0x00050000, so 0x02010300 becomes 0x02050300 with its other
// bytes untouched.
void renumberState(ScenarioState& st, uint32_t number) {
    const uint32_t bits = (number & 0xFFu) << 16;
    st.id = (st.id & 0xFF00FFFFu) | bits;
    for (int32_t e = 0; e < st.eventCount; ++e) st.events[e].ref = (st.events[e].ref & 0xFF00FFFFu) | bits;
    for (int32_t t = 0; t < st.transitionCount; ++t) {
        st.transitions[t].ref = (st.transitions[t].ref & 0xFF00FFFFu) | bits;
    }
}

// Parses the one object of an add or modify into state 0 of `temporary`. 0 / -1.
int parseEditedObject(ScenarioEngine* engine, Scenario* scenario, Scenario* temporary, uint32_t ref,
                      int32_t* cursor, bool add) {
    const ScenarioForm form{engine->message.payload, engine->message.payloadLength};
    // The object is parsed into a scratch scenario, so a malformed message fails before the arrays
    // of the real scenario are touched.
    ScenarioState& st = temporary->states[0];
    const uint32_t kind = scenarioRefKind(ref);
    if (kind == SCENARIO_KIND_STATEMENT) {
        st.events = static_cast<ScenarioEvent*>(std::calloc(SCENARIO_EVENT_BLOCK, sizeof(ScenarioEvent)));
        st.eventExecuted = static_cast<int32_t*>(std::calloc(SCENARIO_EVENT_BLOCK, sizeof(int32_t)));
        if (st.events == nullptr || st.eventExecuted == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
                << (add ? "Error in allocating space for Events array within add new objects function"
                        : "Error in allocating space for Events array within modify new objects function");
            return -1;
        }
        st.eventCapacity = SCENARIO_EVENT_BLOCK;
        // Variables are bound for the patient of the real scenario, because the temporary one has
        // no patient set.
        if (parseScenarioEvent(&engine->variableService, temporary, &form, cursor, 0, 0, scenario->patientRef) != 0) {
            return -1;
        }
        // The count becomes 1 only after the parse has succeeded, so a count of 1 stands for a
        // complete object that placeObject may move.
        st.eventCount = 1;
    } else if (kind == SCENARIO_KIND_TRANSITION) {
        st.transitions =
            static_cast<ScenarioTransition*>(std::calloc(SCENARIO_TRANSITION_BLOCK, sizeof(ScenarioTransition)));
        if (st.transitions == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
                << (add ? "Error in allocating space for transitions array within add new objects function."
                        : "Error in allocating space for transitions array within modify new objects function.");
            return -1;
        }
        st.transitionCapacity = SCENARIO_TRANSITION_BLOCK;
        if (parseScenarioTransition(&engine->variableService, temporary, &form, cursor, 0, 0, scenario->patientRef) !=
            0) {
            return -1;
        }
        st.transitionCount = 1;
    } else if (kind == SCENARIO_KIND_STATE || kind == SCENARIO_KIND_MEDICAL) {
        if (parseScenarioState(&engine->variableService, temporary, &form, cursor, 0, scenario->patientRef) != 0) {
            return -1;
        }
    }
    // A reference of any other kind passes through with nothing parsed. placeObject then returns 0
    // for it, and the requester gets a reply that reports no change.
    return 0;
}

// Inserts (add) or replaces (modify) with the parsed object; the pair's result.
int32_t placeObject(ScenarioEngine* engine, Scenario* s, Scenario* temporary, uint32_t ref, bool add, bool* failed) {
    const uint32_t kind = scenarioRefKind(ref);
    ScenarioState& parsed = temporary->states[0];
    if (kind == SCENARIO_KIND_STATEMENT || kind == SCENARIO_KIND_TRANSITION) {
        const bool event = kind == SCENARIO_KIND_STATEMENT;
        // An add that finds no anchor returns a reference holding only the kind byte, with state
        // and object number 0; a modify returns 0. `failed` is not set for these, so the requester
        // still gets a reply.
        const int32_t notFound = add ? static_cast<int32_t>(kind << 24) : 0;
        const int32_t si = findStateByNumber(s, ref);
        if (si < 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource)
                << (add ? "State within object reference not identified. Exiting add objects function."
                        : "State within object reference not identified. Exiting modify objects function.");
            return notFound;
        }
        ScenarioState& st = s->states[si];
        const int32_t count = event ? st.eventCount : st.transitionCount;
        int32_t at = -1;
        for (int32_t i = 0; i < count && at < 0; ++i) {
            if ((event ? st.events[i].ref : st.transitions[i].ref) == ref) at = i;
        }
        if (at < 0) return notFound;
        const bool current = si == s->currentState;
        if (!add) {
            if (event) {
                // The old event must be released before it is overwritten, as its pointers would
                // be lost afterwards. Transitions are replaced below by plain assignment.
                freeScenarioEvent(&st.events[at]);
                st.events[at] = parsed.events[0];
                // The parser numbered the object as the first of state 0 in the temporary
                // scenario, so the original reference is put back to keep it reachable under the
                // name the requester knows.
                st.events[at].ref = ref;
                std::memset(&parsed.events[0], 0, sizeof(ScenarioEvent));
                parsed.eventCount = 0;
            } else {
                st.transitions[at] = parsed.transitions[0];
                st.transitions[at].ref = ref;
                parsed.transitionCount = 0;
            }
            // An edit in the current state clears the flags of all its events, not just that of
            // the object changed.
            if (current) clearExecuted(st);
            return 1;
        }
        if (event) {
            // Events and their executed flags are separate arrays that share one capacity field.
            // Each grows through its own copy of the capacity, since updating the shared field
            // after the first call would make the second array look large enough already.
            int32_t flagsCapacity = st.eventCapacity;
            int32_t eventsCapacity = st.eventCapacity;
            if (count % SCENARIO_EVENT_BLOCK == 0 || count >= st.eventCapacity) {
                CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "We are adding more memory to the events array.";
            }
            if (growScenarioArray(reinterpret_cast<void**>(&st.eventExecuted), &flagsCapacity, count,
                                  SCENARIO_EVENT_BLOCK, sizeof(int32_t)) != 0 ||
                growScenarioArray(reinterpret_cast<void**>(&st.events), &eventsCapacity, count, SCENARIO_EVENT_BLOCK,
                                  sizeof(ScenarioEvent)) != 0) {
                CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
                    << "Reallocating memory for new events addition failed. Cannot complete Add event operation.";
                *failed = true;
                return 0;
            }
            // The smaller value is the one true for both arrays. If the second growth fails, the
            // function returns before this line and the old capacity still holds for both.
            st.eventCapacity = eventsCapacity < flagsCapacity ? eventsCapacity : flagsCapacity;
            // Opens a gap right after the anchor. With count 4 and at 1, events 2 and 3 move to 3
            // and 4 and the new event goes to 2, so count + 1 places are needed and growth has to
            // come first. The flags shift in the same way to stay paired with their events.
            std::memmove(&st.events[at + 2], &st.events[at + 1], sizeof(ScenarioEvent) * static_cast<size_t>(count - at - 1));
            std::memmove(&st.eventExecuted[at + 2], &st.eventExecuted[at + 1],
                         sizeof(int32_t) * static_cast<size_t>(count - at - 1));
            st.events[at + 1] = parsed.events[0];
            st.eventExecuted[at + 1] = 0;
            std::memset(&parsed.events[0], 0, sizeof(ScenarioEvent));
            parsed.eventCount = 0;
            ++st.eventCount;
            ++st.eventsCreated;
            // The object number in bits 8 to 15 comes from eventsCreated, which deleteObjects does
            // not lower. After three creations and one deletion the next event gets number 4, not
            // the 3 that may still be in use. Kind, state and low byte are taken from the anchor.
            st.events[at + 1].ref = (ref & 0xFFFF00FFu) | (static_cast<uint32_t>(st.eventsCreated) & 0xFFu) << 8;
            if (current) clearExecuted(st);
            return static_cast<int32_t>(st.events[at + 1].ref);
        }
        int32_t capacity = st.transitionCapacity;
        if (growScenarioArray(reinterpret_cast<void**>(&st.transitions), &capacity, count, SCENARIO_TRANSITION_BLOCK,
                              sizeof(ScenarioTransition)) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource) << "Reallocating memory for new transitions addition failed. "
                                                      "Cannot complete Add transition operation.";
            *failed = true;
            return 0;
        }
        st.transitionCapacity = capacity;
        // The same shift as for events, but with no flag array to keep in step, because
        // transitions have no executed flags.
        std::memmove(&st.transitions[at + 2], &st.transitions[at + 1],
                     sizeof(ScenarioTransition) * static_cast<size_t>(count - at - 1));
        st.transitions[at + 1] = parsed.transitions[0];
        parsed.transitionCount = 0;
        ++st.transitionCount;
        ++st.transitionsCreated;
        st.transitions[at + 1].ref = (ref & 0xFFFF00FFu) | (static_cast<uint32_t>(st.transitionsCreated) & 0xFFu) << 8;
        if (current) clearExecuted(st);
        return static_cast<int32_t>(st.transitions[at + 1].ref);
    }
    if (kind == SCENARIO_KIND_STATE || kind == SCENARIO_KIND_MEDICAL) {
        if (!add) {
            // Both lookups end in result 0; the first exists to log a warning when not even the
            // state number is known. The second demands the same kind as well.
            if (findStateByNumber(s, ref) < 0) {
                CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource)
                    << "State within object reference not identified. Exiting modify objects function.";
                return 0;
            }
            const int32_t at = findStateById(s, ref);
            if (at < 0) return 0;
            // Releasing the old state first keeps its events and transitions from being lost when
            // the parsed one is copied over it.
            freeScenarioState(&s->states[at]);
            s->states[at] = parsed;
            // The parsed state still carries the number it got in the temporary scenario.
            // Renumbering fixes the references of its events and transitions, and the assignment
            // of the id then restores the remaining bytes.
            renumberState(s->states[at], scenarioRefState(ref));
            s->states[at].id = ref;
            std::memset(&parsed, 0, sizeof(ScenarioState));
            return 1;
        }
        const int32_t at = findStateById(s, ref);
        if (at < 0) return static_cast<int32_t>(SCENARIO_KIND_STATE << 24);
        int32_t capacity = s->stateCapacity;
        if (growScenarioArray(reinterpret_cast<void**>(&s->states), &capacity, s->stateCount, SCENARIO_STATE_BLOCK,
                              sizeof(ScenarioState)) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
                << "Reallocating memory for new states addition failed. Cannot complete Add state operation.";
            *failed = true;
            return 0;
        }
        s->stateCapacity = capacity;
        // Slots past the count may hold released arrays of nothing: they are zero-filled.
        std::memmove(&s->states[at + 2], &s->states[at + 1],
                     sizeof(ScenarioState) * static_cast<size_t>(s->stateCount - at - 1));
        s->states[at + 1] = parsed;
        // The state's arrays now belong to the real scenario. Zeroing the source keeps
        // freeScenarioContents on the temporary one from freeing them.
        std::memset(&parsed, 0, sizeof(ScenarioState));
        ++s->stateCount;
        // stateCounter gives the new state its number and is not lowered by a delete, so it
        // differs from the current number of states once one has been removed.
        ++s->stateCounter;
        renumberState(s->states[at + 1], static_cast<uint32_t>(s->stateCounter));
        (void)engine;
        return static_cast<int32_t>(s->states[at + 1].id);
    }
    return 0;
}

// Add (1) or modify (2) of the one object the message carries. -1 on failure (no reply).
int editObjects(ScenarioEngine* engine, Scenario* s, bool add) {
    // The edit part of the message holds the object count at byte 17, the reference at 21 and the
    // object data from 25. The length test covers the fixed part only; the object itself is
    // bounded by the payload length handed to the parser.
    const int32_t n = wordAt(engine, 17);
    // One object per message: the layout of several does not agree between its readers.
    if (n != 1 || engine->message.payloadLength < 25) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource)
            << "Add and modify take exactly one object; this message announces " << n << ". Not processing further." << scenarioRequester(engine);
        return -1;
    }
    const uint32_t ref = static_cast<uint32_t>(wordAt(engine, 21));
    auto* temporary = new (std::nothrow) Scenario{};
    if (temporary == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
            << (add ? "Failed to create space for a temp Scenario object. Exiting Add new objects function."
                    : "Failed to create space for a temp Scenario object. Exiting Modify new objects function.");
        return -1;
    }
    // The scratch scenario needs one state block because parseEditedObject writes into states[0]
    // even when the object is a single event or transition.
    temporary->states = static_cast<ScenarioState*>(std::calloc(SCENARIO_STATE_BLOCK, sizeof(ScenarioState)));
    if (temporary->states == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
            << (add ? "Error in allocating space for temp State object. Exiting Add new objects function."
                    : "Error in allocating space for temp State object. Exiting Modify new objects function.");
        delete temporary;
        return -1;
    }
    temporary->stateCapacity = SCENARIO_STATE_BLOCK;
    clearScenarioStateCounts(temporary);
    int32_t cursor = 25;
    int result = 0;
    clearBindingRefusal(engine);
    if (parseEditedObject(engine, s, temporary, ref, &cursor, add) != 0) {
        // A variable of the object that the patient refused is named here (the parser's own line
        // about it is a debug line).
        const std::string unbound = recordedBindingRefusal(engine);
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
            << (add ? "Error in reading data for a new object. So not completing add new objects operation."
                    : "Error in reading data for a new object. So not completing modify new objects operation.")
            << (unbound.empty() ? "" : " (" + unbound + ")");
        result = -1;
    } else {
        // Custom variables are carried over before the object is placed, so the real scenario
        // already has them when it receives an object that uses them.
        adoptCustomVariables(engine, s, temporary);
        bool failed = false;
        const int32_t pair = placeObject(engine, s, temporary, ref, add, &failed);
        // Only a failed reallocation ends without a reply. A reference that was not found is an
        // ordinary outcome and travels in the reply as the pair's result.
        if (failed) {
            result = -1;
        } else {
            const int32_t references[1] = {static_cast<int32_t>(ref)};
            const int32_t results[1] = {pair};
            sendSceModifyReply(engine, add ? SCE_MODIFY_REPLY_ADD : SCE_MODIFY_REPLY_MODIFY, s, results, references, 1);
        }
    }
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource)
        << (add ? "Freeing the temporary scenario object created for adding new objects."
                : "Freeing the temporary scenario object created for modifying objects.");
    // Runs on success and failure alike. After a successful placement the moved object has been
    // zeroed or its count reset, so this frees only what stayed behind, such as the scratch
    // arrays.
    freeScenarioContents(temporary);
    delete temporary;
    return result;
}

int deleteObjects(ScenarioEngine* engine, Scenario* s) {
    const int32_t n = wordAt(engine, 17);
    // Each object takes 8 bytes from byte 21 on, so 3 objects need a payload of 45 bytes. The
    // upper limit on n protects the two fixed arrays below, and the 64-bit sum cannot overflow for
    // a huge announced count.
    if (n < 1 || n > SCENARIO_MODIFY_MAX_OBJECTS ||
        21 + static_cast<int64_t>(n) * 8 > static_cast<int64_t>(engine->message.payloadLength)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource)
            << "Delete of " << n << " objects does not fit the message. Not processing further." << scenarioRequester(engine);
        return -1;
    }
    int32_t references[SCENARIO_MODIFY_MAX_OBJECTS] = {};
    // Results start at 0, so an object that is skipped because its state or itself is not found is
    // reported as not deleted, while the rest of the list is still processed.
    int32_t results[SCENARIO_MODIFY_MAX_OBJECTS] = {};
    for (int32_t k = 0; k < n; ++k) {
        // Only the first word of each 8-byte entry is used. Objects are looked up by reference,
        // not by position, so the shifts of earlier deletions do not disturb the later entries of
        // the list.
        const uint32_t ref = static_cast<uint32_t>(wordAt(engine, 21 + 8 * static_cast<int64_t>(k)));
        references[k] = static_cast<int32_t>(ref);
        const uint32_t kind = scenarioRefKind(ref);
        if (kind == SCENARIO_KIND_STATEMENT || kind == SCENARIO_KIND_TRANSITION) {
            const int32_t si = findStateByNumber(s, ref);
            if (si < 0) {
                CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource)
                    << "State within object reference not identified. Exiting delete objects function.";
                continue;
            }
            ScenarioState& st = s->states[si];
            const bool event = kind == SCENARIO_KIND_STATEMENT;
            const int32_t count = event ? st.eventCount : st.transitionCount;
            int32_t at = -1;
            for (int32_t i = 0; i < count && at < 0; ++i) {
                if ((event ? st.events[i].ref : st.transitions[i].ref) == ref) at = i;
            }
            if (at < 0) continue;
            if (event) {
                freeScenarioEvent(&st.events[at]);
                // Closes the gap: with count 4 and at 1, events 2 and 3 move to 1 and 2. The event
                // was released on the line before, as this move overwrites it.
                std::memmove(&st.events[at], &st.events[at + 1], sizeof(ScenarioEvent) * static_cast<size_t>(count - at - 1));
                std::memmove(&st.eventExecuted[at], &st.eventExecuted[at + 1],
                             sizeof(int32_t) * static_cast<size_t>(count - at - 1));
                // After the move the last slot still duplicates its neighbour, pointers included.
                // Zeroing it prevents a second release of the same memory and leaves an empty slot
                // for later inserts.
                std::memset(&st.events[count - 1], 0, sizeof(ScenarioEvent));
                st.eventExecuted[count - 1] = 0;
                --st.eventCount;
                // As in placeObject, each array is resized through its own copy of the capacity
                // and the smaller result is kept, so the shared field never claims more than
                // either array has.
                int32_t flags = st.eventCapacity;
                int32_t events = st.eventCapacity;
                shrinkScenarioArray(reinterpret_cast<void**>(&st.eventExecuted), &flags, st.eventCount,
                                    SCENARIO_EVENT_BLOCK, sizeof(int32_t));
                shrinkScenarioArray(reinterpret_cast<void**>(&st.events), &events, st.eventCount, SCENARIO_EVENT_BLOCK,
                                    sizeof(ScenarioEvent));
                st.eventCapacity = events < flags ? events : flags;
            } else {
                std::memmove(&st.transitions[at], &st.transitions[at + 1],
                             sizeof(ScenarioTransition) * static_cast<size_t>(count - at - 1));
                std::memset(&st.transitions[count - 1], 0, sizeof(ScenarioTransition));
                --st.transitionCount;
                shrinkScenarioArray(reinterpret_cast<void**>(&st.transitions), &st.transitionCapacity,
                                    st.transitionCount, SCENARIO_TRANSITION_BLOCK, sizeof(ScenarioTransition));
            }
            if (si == s->currentState && st.eventCount > 0) clearExecuted(st);
            results[k] = 1;
        } else if (kind == SCENARIO_KIND_STATE || kind == SCENARIO_KIND_MEDICAL) {
            const int32_t at = findStateById(s, ref);
            if (at < 0) continue;
            // Releases the state's events and transitions along with it, which must happen before
            // the following states move over it. The vacated last slot is then zeroed for the same
            // reason as with events.
            freeScenarioState(&s->states[at]);
            std::memmove(&s->states[at], &s->states[at + 1],
                         sizeof(ScenarioState) * static_cast<size_t>(s->stateCount - at - 1));
            std::memset(&s->states[s->stateCount - 1], 0, sizeof(ScenarioState));
            --s->stateCount;
            shrinkScenarioArray(reinterpret_cast<void**>(&s->states), &s->stateCapacity, s->stateCount,
                                SCENARIO_STATE_BLOCK, sizeof(ScenarioState));
            results[k] = 1;
        } else {
            // A kind that cannot be deleted is answered with reference 0 and result 0, which sets
            // it apart from a known kind that was not found and keeps its reference.
            references[k] = 0;
        }
    }
    sendSceModifyReply(engine, SCE_MODIFY_REPLY_DELETE, s, results, references, n);
    return 0;
}

// Runs one edit on an open scenario: it checks the message, finds the slot, takes the execution
// mutex and holds the scenario, then calls editObjects or deleteObjects and restores the hold
// state. The scenario reference is word 0, the number of sub-commands word 8 and the sub-command
// the single byte at 12.
void modifyScenarioCommand(ScenarioEngine* engine) {
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "CMD_MODIFY_SCENARIO Modifying the scenario objects";
    if (wordAt(engine, 8) != 1) {
        refuseScenarioCommand(engine, kScenarioEditingSource,
                              "Number of Sub command ID's is not equal to 1, which is not supported in this version. "
                              "So not processing further.",
                              std::to_string(wordAt(engine, 8)) + " sub-commands");
        return;
    }
    // wordAt reads a missing word as 0, but the sub-command is read straight from the payload, so
    // its presence needs this separate length test.
    if (engine->message.payloadLength < 13) return;
    const uint8_t sub = engine->message.payload[12];
    if (sub < SCE_MODIFY_ADD || sub > SCE_MODIFY_SWITCH) return;
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource)
        << (sub == SCE_MODIFY_ADD ? "Adding a new object to a scenario" : "Getting the scenario");
    ScenarioSlot* slot = findOpenScenarioSlot(engine, wordAt(engine, 0));
    if (slot == nullptr) {
        // Answered at once with no pair (a switch has no reply): the sender is not left waiting.
        refuseScenarioCommand(engine, kScenarioEditingSource, "Scenario reference NOT FOUND.",
                              "not open: closed, or its patient stopped");
        sendSceModifyRefusal(engine, sub);
        return;
    }
    Scenario* s = slot->scenario;
    if (sub == SCE_MODIFY_SWITCH) return;
    // The execution thread walks a state's arrays only while it holds mFlagExecuteMutex: holding
    // it here keeps every statement off the arrays the edit moves.
    static const char* const kHoldFailed[3][2] = {
        {"Add New Object: Error in pausing scenario with ID ", " before adding new objects."},
        {"Modify Object: Error in pausing scenario with ID ", " before modifying objects."},
        {"Delete Object: Error in pausing scenario with ID ", " before deleting objects."}};
    static const char* const kReleaseFailed[3][2] = {
        {"Add New Object: Error in restarting scenario with ID ", " after adding new objects."},
        {"Modify Object: Error in restarting scenario with ID ", " after modifying objects."},
        {"Delete Object: Error in restarting scenario with ID ", " after deleting objects."}};
    // Index into both message tables. The switch sub-command has already returned above, so add,
    // modify and delete give 0, 1 and 2.
    const int k = sub - SCE_MODIFY_ADD;
    lockORVARecursiveMutex(&s->mFlagExecuteMutex);
    // A scenario that was held before the edit (paused, or opened and not yet started) stays
    // held with its flags as they were: the edit's own hold is released only when it was the
    // only one.
    const int32_t wasHeld = s->hold;
    const int32_t wasPaused = s->ScenarioHasPaused;
    const int32_t wasIdle = s->idle;
    if (pauseScenarioExecution(s, 1) != 1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource) << kHoldFailed[k][0] << static_cast<uint32_t>(s->reference) << kHoldFailed[k][1];
    }
    if (sub == SCE_MODIFY_DELETE) {
        deleteObjects(engine, s);
    } else {
        editObjects(engine, s, sub == SCE_MODIFY_ADD);
    }
    if (wasHeld != 0) {
        s->hold = wasHeld;
        s->ScenarioHasPaused = wasPaused;
        s->idle = wasIdle;
    } else if (pauseScenarioExecution(s, 0) != 1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource) << kReleaseFailed[k][0] << static_cast<uint32_t>(s->reference) << kReleaseFailed[k][1];
    }
    // No path between the lock and this line returns early. A return added there would leave the
    // mutex taken and block the execution thread.
    unlockORVARecursiveMutex(&s->mFlagExecuteMutex);
}

}  // namespace

// Gives code outside this file the same answer the load and open checks use; a null engine yields
// an empty cause.
std::string scenarioPatientStopCause(ScenarioEngine* engine, int32_t patientRef) {
    return engine != nullptr ? stopRefusalOf(engine, patientRef) : std::string();
}

void releaseScenarioScheduler(Scenario* scenario) {
    // A null sceTimer means there is no scheduler to destroy. Clearing it afterwards makes
    // repeated calls harmless.
    if (scenario == nullptr || scenario->sceTimer == nullptr) return;
    destroyScheduler(&scenario->scheduler);
    scenario->sceTimer = nullptr;
}

// Reads a stored scenario into `scenario` and places it in a slot. On false the refusal has been
// reported, the open event sent where engine and scenario were given, and the contents released,
// but the object itself stays the caller's to delete. On true a slot refers to it and the caller
// must keep it alive.
bool openScenario(ScenarioEngine* engine, int32_t requestTag, int32_t databaseId, int32_t patientRef,
                  Scenario* scenario) {
    if (engine == nullptr || scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEditingSource);
        return false;
    }
    compactScenarioSlots(engine);
    // A refused open names the patient and the stored scenario asked for: those of the command,
    // or, for an open the engine makes itself, those it was given.
    const auto refuseOpen = [&](const std::string& line, const std::string& why) {
        // The command's own refusal path is used only while an open command is being handled. In
        // other cases the current command, if there is one, is about something else, so the
        // patient and the stored scenario are written into the text here.
        const ScenarioCommandEntry* c = scenarioCommandOf(engine);
        if (c != nullptr && c->code == CMD_OPEN_SCENARIO && c->messageClass == SCE_CLASS_EDIT) {
            refuseScenarioCommand(engine, kScenarioEditingSource, line, why);
            return;
        }
        // The text takes at most 48 characters: 12 and 18 of fixed words, 8 hex digits and up to
        // 10 decimal digits. The cause is appended as a string and is not limited by this array.
        char text[80];
        std::snprintf(text, sizeof text, " (patient 0x%08X, stored scenario %u", static_cast<uint32_t>(patientRef),
                      static_cast<uint32_t>(databaseId));
        sayScenarioRefusal(engine, kScenarioEditingSource, line, text + (why.empty() ? "" : ": " + why) + ")");
    };
    if (engine->slotCount > SCENARIO_ENGINE_MAX_SLOTS - 1) {
        refuseOpen("Reached max limit (" + std::to_string(SCENARIO_ENGINE_MAX_SLOTS) +
                       ") of opened and running scenarios. Cannot open new scenario.",
                   "");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        return false;
    }
    bool added = false;
    if (!ensurePatient(engine, patientRef, &added)) {
        refuseOpen("Reached max limit (" + std::to_string(SCENARIO_ENGINE_MAX_PATIENTS) +
                       ") of registered patients (from within Scenario Engine). Cannot open new patient.",
                   "");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        return false;
    }
    // The session, the stop state and the clock are settled before the database is read, so a
    // patient that cannot take a scenario costs no load.
    if (added && !patientHasSession(engine, patientRef)) {
        refuseOpen("Cannot open scenario: no data session of the patient could be opened.",
                   noSessionCauseOf(engine, patientRef));
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        dropUnusedScenarioPatient(engine, patientRef);
        return false;
    }
    // A patient whose stop has begun takes no new scenario: it would never run, or run on for a
    // patient that is gone. Looked at with the session held (see stopRefusalOf).
    if (const std::string stopping = stopRefusalOf(engine, patientRef); !stopping.empty()) {
        refuseOpen("Cannot open scenario: the patient is stopping or stopped.", stopping);
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        if (added) dropUnusedScenarioPatient(engine, patientRef);
        return false;
    }
    if (added) subscribePatientClock(engine, patientRef);
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "Opening the scenario";
    ScenarioHeader header{};
    ScenarioBlob blob{};
    // The database id is read whole: an id the database does not hold is refused, never read as
    // the scenario its low bits name (65626 is not scenario 90).
    if (db_loadScenario(databaseId, &header, &blob, patientRef) != 0 || blob.buffer == nullptr || blob.length <= 0) {
        refuseOpen("Error in loading scenario from local database.",
                   "no such stored scenario, or the database could not be read");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        // The buffer is freed on this path too, since a blob with a length of 0 may still have
        // one; freeing null does nothing.
        std::free(blob.buffer);
        if (added) dropUnusedScenarioPatient(engine, patientRef);
        return false;
    }
    const ScenarioForm form = scenarioFormOf(blob);
    clearBindingRefusal(engine);
    if (populateScenario(&engine->variableService, &form, patientRef, scenario) < 0) {
        scenario->patientRef = 0;
        scenario->reference = 0;
        // Its variables cannot be had for a patient that began to stop meanwhile: said as such.
        if (const std::string stopping = stopRefusalOf(engine, patientRef); !stopping.empty()) {
            refuseOpen("Cannot open scenario: the patient is stopping or stopped.", stopping);
        } else {
            refuseOpen("Error in creating a new scenario from data provided by database.",
                       bindingRefusalOf(engine, "the stored scenario cannot be read, or its variables cannot be "
                                                 "subscribed for the patient"));
        }
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, SCE_NONE, 0);
        freeScenarioContents(scenario);
        std::free(blob.buffer);
        if (added) dropUnusedScenarioPatient(engine, patientRef);
        return false;
    }
    // The form describes this buffer, so it has to stay until populateScenario is done and any
    // refusal has been handled.
    std::free(blob.buffer);
    std::memcpy(scenario->name, header.name, SCENARIO_NAME_SIZE);
    // The stored name may fill its whole field without a terminator, so the last byte is forced to
    // NUL.
    scenario->name[SCENARIO_NAME_SIZE - 1] = '\0';
    prepareLoadedScenario(engine, scenario, requestTag, patientRef);
    scenario->databaseId = databaseId;
    {
        std::lock_guard<std::mutex> slots(engine->slotsMutex);
        // The slot starts without a thread. closeScenario reads a null thread as "never started"
        // and then skips stopping and joining.
        engine->slots[engine->slotCount] = ScenarioSlot{nullptr, 0, scenario, 0};
        ++engine->slotCount;
    }
    // The opened objects go out before the open event, which carries the new reference; a refused
    // open sends SCE_NONE in its place.
    sendSceReply(scenario, nullptr, engine, SCE_CLASS_EDIT, SCE_REPLY_OPENED_OBJECTS, 0, 0);
    sendSceReply(scenario, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_OPEN, scenario->reference, 0);
    return true;
}

// Ends a scenario in a fixed order: stop and join its thread, mark the slot closed, free the
// contents, then stop and destroy the scheduler. The Scenario object is not deleted here and the
// slot keeps pointing at it, which is why the reply and the scheduler steps may still use it. With
// sendEvent false, refusals and replies are left out.
int closeScenario(ScenarioEngine* engine, int32_t reference, bool sendEvent) {
    if (engine == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioEditingSource) << "Close Scenario function: Scenario engine is NULL pointer.";
        return -1;
    }
    if (reference < 0) {
        // No scenario has a negative reference: refused as any other unknown one.
        if (sendEvent) {
            refuseScenarioCommand(engine, kScenarioEditingSource, "Close Scenario function: Invalid scenario reference.");
        }
        return -1;
    }
    ScenarioSlot* slot = findOpenScenarioSlot(engine, reference);
    if (slot == nullptr) {
        if (sendEvent) {
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_CLOSE, 0, 0);
            refuseScenarioCommand(engine, kScenarioEditingSource,
                                  "Scenario has already been closed OR Scenario memory has been de-allocated.");
        }
        // A scenario that is already closed counts as success for the caller, so closing twice
        // returns 0, although a requester is told that nothing was closed.
        return 0;
    }
    Scenario* s = slot->scenario;
    const bool started = slot->thread != nullptr;
    if (started) {
        // The contents are released only after the execution thread has ended.
        stopScenarioExecution(engine, s);
        if (slot->thread->joinable()) slot->thread->join();
    }
    {
        // Marked closed before its contents go: the data sessions' callback looks at the slot's
        // scenario only while the slot is open, under the same lock.
        std::lock_guard<std::mutex> slots(engine->slotsMutex);
        // The patient is kept in the slot before the scenario's own field is cleared, so it can
        // still be told afterwards whose scenario this was.
        slot->closedPatient = s->patientRef;
        s->patientRef = 0;
        slot->closed = 1;
    }
    freeScenarioContents(s);
    delete slot->thread;
    slot->thread = nullptr;
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "Closing Scenario: Successfully Closed Scenario!!";
    if (sendEvent) sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_CLOSE, 1, 0);
    int result = 0;
    if (started) {
        // The scheduler is told to stop before its thread is joined; joining first would wait for
        // a thread that has no reason to end.
        if (s->sceTimer != nullptr) stopScheduler(&s->scheduler);
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioEditingSource) << "Stopping scenario thread...";
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioEditingSource) << "Stopping scenario scheduler...";
        result = joinORVAThread(s->schedulerThread);
        if (result == -1) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioEditingSource)
                << "Close Scenario: Error in stopping the SCHEDULER of scenario with ID " << static_cast<uint32_t>(reference);
        } else {
            CSLOG(com_kelmo::CSLOG_INFO, kScenarioEditingSource) << "Scenario stopped";
        }
    }
    // A scheduler thread left from an earlier run (stopped, not yet collected) ends here too.
    if (s->schedulerThread != nullptr) {
        stopScheduler(&s->scheduler);
        joinORVAThread(s->schedulerThread);
        closeORVAThread(s->schedulerThread);
        s->schedulerThread = nullptr;
    }
    // Comes last because the scheduler's thread works on the scheduler; it may be destroyed only
    // once that thread has been joined.
    releaseScenarioScheduler(s);
    return result;
}

void handleScenarioEditCommand(ScenarioEngine* engine) {
    // Every handler reads its arguments from engine->message, so the message must stay in place
    // until the handler returns. Codes that are not listed are ignored without a reply.
    switch (engine->message.code) {
    case CMD_LOAD_SCENARIO: loadScenarioCommand(engine); break;
    case CMD_OPEN_SCENARIO: openScenarioCommand(engine); break;
    case CMD_GET_SCENARIO: {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "CMD_GET_SCENARIO Getting the scenario";
        // The place of the scenario reference differs by command: word 8 here, word 4 for the
        // objects request and word 0 for modify and close.
        ScenarioSlot* slot = findOpenScenarioSlot(engine, wordAt(engine, 8));
        if (slot == nullptr) {
            // Answered at once as no scenario (patient 0x7FFFFFFF, no object).
            refuseScenarioCommand(engine, kScenarioEditingSource, "Scenario reference NOT FOUND.",
                                  "not open: closed, or its patient stopped");
        }
        // The reply is sent in both cases; a null scenario is how the requester learns that the
        // reference is not open.
        sendSceReply(slot != nullptr ? slot->scenario : nullptr, nullptr, engine, SCE_CLASS_EDIT, SCE_REPLY_SCENARIO,
                     0, 0);
        break;
    }
    case CMD_GET_SCENARIO_OBJECT: {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioEditingSource) << "CMD_GET_SCENARIO_OBJECT Getting the scenario objects";
        ScenarioSlot* slot = findOpenScenarioSlot(engine, wordAt(engine, 4));
        if (slot == nullptr) {
            // Answered at once as no scenario (patient 0x7FFFFFFF, no id).
            refuseScenarioCommand(engine, kScenarioEditingSource, "Scenario reference NOT FOUND.",
                                  "not open: closed, or its patient stopped");
        }
        sendSceReply(slot != nullptr ? slot->scenario : nullptr, nullptr, engine, SCE_CLASS_EDIT,
                     SCE_REPLY_SCENARIO_OBJECTS, 0, 0);
        break;
    }
    case CMD_MODIFY_SCENARIO: modifyScenarioCommand(engine); break;
    case CMD_CLOSE_SCENARIO: {
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioEditingSource) << "Closing the scenario";
        const ScenarioSlot* slot = findOpenScenarioSlot(engine, wordAt(engine, 0));
        // Read before the close, because closeScenario sets the scenario's patientRef to 0. The
        // slot itself stays valid across the call, so its closed flag can be tested afterwards.
        const int32_t patient = slot != nullptr ? slot->scenario->patientRef : 0;
        closeScenario(engine, wordAt(engine, 0), true);
        // The patient's last scenario closed frees its place among the registered patients (and
        // its data session): a patient without scenarios must not hold one of the twenty places
        // until it stops. A patient that still has a scenario keeps it.
        if (slot != nullptr && slot->closed != 0) dropUnusedScenarioPatient(engine, patient);
        break;
    }
    default: break;
    }
}
