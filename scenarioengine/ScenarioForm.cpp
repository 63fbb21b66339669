/*
 * Turns a serialized scenario, a run of little-endian words and fixed or counted text fields, into
 * the structs that a scenario holds. A Parse object carries the read position through the nested
 * readers for states, events, statements and transitions, and the first failure stops the whole
 * read. The variables an object names are queued while it is read and are subscribed, published or
 * created afterwards in one pass. The entry points at the end check their arguments, parse into
 * separate storage, apply the queue and then install the result. On failure they release what was
 * parsed, drop the custom variables added meanwhile and log the refusal with its byte position.
 */
#include "ScenarioForm.h"

#include "CSLog.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kScenarioFormSource = "ScenarioForm";

// Smallest encodings, used to refuse a count the remaining bytes cannot hold before anything
// is allocated for it.
constexpr int64_t kMinStateBytes = 16;       // tag, text tag, L = 0, event count
// An event tag followed by a RESET or INCREMENT without a name reaches exactly this size: 4 + 4 +
// 4 = 12.
constexpr int64_t kMinEventBytes = 12;       // tag 6, code, variable word without name
constexpr int64_t kMinStatementBytes = 8;
constexpr int64_t kMinTransitionBytes = 32;  // tags 7 and 5, code, variable word, value, two 0
// Object numbers are 8-bit fields of the references.
constexpr int64_t kMaxObjects = 255;

// These two flags are the low 24 bits of a variable word, whose top byte holds the nature. With
// kNameFollows the variable takes 4 + 32 = 36 bytes, with kNoName just 4.
constexpr uint32_t kNameFollows = 0;
constexpr uint32_t kNoName = 0x010000;

// The top byte tells what a word is. For example 0x09000001 gives 9, the kind that operator codes
// must have.
inline uint32_t kindOf(uint32_t word) { return word >> 24; }

// A variable to bind or create once the object has been read whole, so that a malformed object
// binds nothing.
struct Binding {
    // PATIENT subscribes and then publishes, PATIENT_SUBSCRIBE_ONLY leaves out the publishing, and
    // CUSTOM adds a variable to the scenario. The two CONDITION kinds do the same work as PATIENT
    // and CUSTOM but write extra trace lines.
    enum Kind { PATIENT, PATIENT_SUBSCRIBE_ONLY, CONDITION_PATIENT, CUSTOM, CONDITION_CUSTOM } kind;
    // One byte longer than the field in the form, because a name may fill that field completely
    // and the engine callbacks receive it as a plain C pointer.
    char name[SCENARIO_VARIABLE_SIZE + 1];
};

// State of one read. The readers return false on failure and callers must stop at once, since the
// cursor and the outputs mean nothing useful after that.
struct Parse {
    ScenarioVariableService* engine;
    const ScenarioForm* form;
    Scenario* scenario;
    int32_t patientRef;
    // Byte offset of the next unread word. It is 64 bits wide so that size arithmetic on 32-bit
    // lengths cannot overflow.
    int64_t at;
    const char* error = nullptr;
    int64_t errorAt = 0;
    // The form was whole but a variable it names could not be bound for the patient (a patient
    // that stops meanwhile, a name the patient has not): the caller's refusal says it, naming the
    // variable, so the form's own lines are debug lines then.
    bool unbound = false;
    // Kept in reading order and with duplicates. A failed parse may leave entries here, which is
    // harmless because applyBindings runs just after a successful parse.
    std::vector<Binding> bindings;

    Parse(ScenarioVariableService* e, const ScenarioForm* f, Scenario* s, int32_t patient, int64_t cursor)
        : engine(e), form(f), scenario(s), patientRef(patient), at(cursor) {}

    // Keeps the first reason and position, so an outer reader that fails afterwards cannot hide
    // the real cause. It returns false to let callers write `return fail(...)`. The position is
    // the current cursor, which is why callers step back 4 bytes when the word they just read is
    // the culprit.
    bool fail(const char* why) {
        if (error == nullptr) {
            error = why;
            errorAt = at;
        }
        return false;
    }
    int64_t remaining() const { return static_cast<int64_t>(form->length) - at; }
    // Compares with what is left instead of adding to the cursor, and refuses a negative size.
    bool has(int64_t n) const { return n >= 0 && n <= remaining(); }

    // Assembles the word byte by byte, so neither the alignment of the data nor the byte order of
    // the host matters. Bytes 01 00 00 09 give 0x09000001. When fewer than 4 bytes remain the
    // cursor stays where it is.
    bool word(uint32_t* out) {
        if (!has(4)) return fail("the form ends inside an object");
        const uint8_t* p = form->data + at;
        *out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
        at += 4;
        return true;
    }
    bool integer(int32_t* out) {
        uint32_t w;
        if (!word(&w)) return false;
        *out = static_cast<int32_t>(w);
        return true;
    }
    bool real(float* out) {
        uint32_t w;
        if (!word(&w)) return false;
        std::memcpy(out, &w, sizeof *out);
        // NaN and infinities are refused here, so a parsed scenario holds finite numbers in the
        // fields read this way.
        if (!std::isfinite(*out)) {
            at -= 4;
            return fail("a value that is not a finite number");
        }
        return true;
    }
    // Compares the top byte alone; whatever the low 24 bits of a tag hold is ignored.
    bool tag(uint32_t kind) {
        uint32_t w;
        if (!word(&w)) return false;
        if (kindOf(w) != kind) {
            at -= 4;
            return fail("a tag of another kind than expected");
        }
        return true;
    }
    // A value tag and its float.
    bool value(float* out) { return tag(SCENARIO_KIND_VALUE) && real(out); }
    // The L bytes after a text tag, into a zero-filled field of `size` bytes.
    bool countedText(char* field, size_t size) {
        if (!tag(SCENARIO_KIND_TEXT)) return false;
        int32_t length;
        if (!integer(&length)) return false;
        if (length < 0) return fail("a text with a negative length");
        // A text of exactly `size` bytes is accepted and leaves no terminating zero, so code that
        // reads these fields must limit itself to the field size. A length of 0 gives an empty
        // field.
        if (static_cast<size_t>(length) > size) return fail("a text longer than its field");
        if (!has(length)) return fail("a text that runs past the end of the form");
        std::memset(field, 0, size);
        std::memcpy(field, form->data + at, static_cast<size_t>(length));
        at += length;
        return true;
    }
    // A variable word and, when it says so, the 32-byte name after it (else the field is empty).
    bool variable(int32_t* nature, char* field) {
        uint32_t w;
        if (!word(&w)) return false;
        *nature = static_cast<int32_t>(kindOf(w));
        const uint32_t flag = w & 0xFFFFFF;
        // Cleared before the flag is looked at, so that a variable without a name leaves an empty
        // field, which bind() then skips.
        std::memset(field, 0, SCENARIO_VARIABLE_SIZE);
        if (flag == kNoName) return true;
        if (flag != kNameFollows) {
            at -= 4;
            return fail("a variable word with an unknown name flag");
        }
        // The name always takes its full width in the form, however short it is, unlike a counted
        // text.
        if (!has(SCENARIO_VARIABLE_SIZE)) return fail("a name that runs past the end of the form");
        std::memcpy(field, form->data + at, SCENARIO_VARIABLE_SIZE);
        at += SCENARIO_VARIABLE_SIZE;
        return true;
    }
    // A count word, refused when negative, above what references can number, or more than the
    // remaining bytes can hold at `minBytes` each (after `alreadyNeeded` bytes).
    bool count(int32_t* out, int64_t minBytes, int64_t alreadyNeeded = 0) {
        if (!integer(out)) return false;
        if (*out < 0) return fail("a negative count");
        // Objects are numbered from index + 1, so 255 items use the numbers 1 to 255 and 0 remains
        // for a level that a reference does not use.
        if (*out > kMaxObjects) return fail("a count above 255");
        // The cursor is already past the count word, so this weighs the items against the bytes
        // that follow. Ten events at 12 bytes each need at least 120. With minBytes 0 the test
        // always passes and the caller has to do its own.
        if (alreadyNeeded + *out * minBytes > remaining()) return fail("a count larger than the form can hold");
        return true;
    }

    // Queues the variable without calling the engine. The zero-filled Binding supplies the
    // terminator behind a name of full length.
    void bind(Binding::Kind kind, const char* field) {
        if (field[0] == '\0') return;  // no variable named: nothing to bind or create
        Binding b{kind, {}};
        std::memcpy(b.name, field, SCENARIO_VARIABLE_SIZE);
        bindings.push_back(b);
    }
};

// The GOTO part of a transition: 0, or the GOTO code and a counted text.
bool gotoPart(Parse& p, char* field) {
    uint32_t w;
    if (!p.word(&w)) return false;
    if (w == 0) {
        std::memset(field, 0, SCENARIO_NAME_SIZE);
        return true;
    }
    if (w != static_cast<uint32_t>(OPERATOR_GOTO)) {
        // Steps back over the word so that the reported position is the start of the offending
        // part.
        p.at -= 4;
        return p.fail("a transition part that is neither 0 nor a GOTO");
    }
    return p.countedText(field, SCENARIO_NAME_SIZE);
}

// A condition id: a value tag and the id, or one word 0.
bool conditionId(Parse& p, int32_t* out) {
    uint32_t w;
    if (!p.word(&w)) return false;
    if (w == 0) {
        *out = 0;
        return true;
    }
    if (kindOf(w) != SCENARIO_KIND_VALUE) {
        p.at -= 4;
        return p.fail("a condition id that is neither a value nor 0");
    }
    // The id after the tag is read as a plain integer, not as a float the way value() would read
    // it.
    return p.integer(out);
}

// Reads an operator code and the operands that belong to it; the statement tag must already have
// been consumed. The result is built in a local copy, so `out` is untouched on failure, and it
// owns no allocated memory.
bool parseStatement(Parse& p, ScenarioOperator* out) {
    const int64_t start = p.at;
    int32_t code;
    if (!p.integer(&code)) return false;
    // Operator codes carry 9 in their top byte. Testing that first separates a word that is no
    // operator at all from an operator this reader does not know.
    if (kindOf(static_cast<uint32_t>(code)) != 9) {
        p.at -= 4;
        return p.fail("a statement without an operator code");
    }
    ScenarioOperator s{};
    s.op = code;
    switch (code) {
        // The mode comes before the variable here. A SET with a name takes 4 + 8 + 36 + 8 = 56
        // bytes for code, mode, variable and value, and an ONSET takes 8 more for its duration.
        case OPERATOR_SET:
        case OPERATOR_ONSET: {
            if (!p.tag(SCENARIO_KIND_VALUE) || !p.integer(&s.mode)) return false;
            if (!p.variable(&s.nature, s.variable)) return false;
            if (s.nature != SCENARIO_NATURE_PATIENT) {
                if (code == OPERATOR_SET) {
                    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource)
                        << "Error in reading patient variable object. message ID is "
                        << static_cast<int>(p.form->data[start + 11]);
                }
                return p.fail("a statement on a patient variable names another kind of variable");
            }
            if (!p.value(&s.value)) return false;
            if (code == OPERATOR_ONSET && !p.value(&s.duration)) return false;
            p.bind(Binding::PATIENT, s.variable);
            break;
        }
        // The order differs from SET: the variable comes first, then the dose kind as a tagged
        // integer, then the amount as a tagged float.
        case OPERATOR_BOLUS:
        case OPERATOR_INFUSION: {
            if (!p.variable(&s.nature, s.variable)) return false;
            if (s.nature != SCENARIO_NATURE_PATIENT) {
                if (code == OPERATOR_BOLUS) {
                    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource)
                        << "Error in reading patient variable object. message ID is "
                        << static_cast<int>(p.form->data[start + 3]);
                }
                return p.fail("a drug statement names another kind of variable");
            }
            if (!p.tag(SCENARIO_KIND_VALUE) || !p.integer(&s.doseKind)) return false;
            if (!p.value(&s.value)) return false;
            p.bind(Binding::PATIENT, s.variable);
            break;
        }
        case OPERATOR_RESET:
            if (!p.variable(&s.nature, s.variable)) return false;
            if (s.nature != SCENARIO_NATURE_PATIENT) return p.fail("a RESET names another kind of variable");
            p.bind(Binding::PATIENT, s.variable);
            break;
        // The target is stored as text and is not compared with the state names here, so it may
        // name a state that comes later in the form. No variable is involved and nothing is
        // queued.
        case OPERATOR_CALL:
        case OPERATOR_GOTO:
            s.nature = SCENARIO_NATURE_NONE;
            if (!p.countedText(s.target, sizeof s.target)) return false;
            break;
        // The custom variable is the destination. What follows is its source, either a constant or
        // a patient variable, and the kind of the next word decides which.
        case OPERATOR_ACCUMULATE:
        case OPERATOR_ASSIGN: {
            if (!p.variable(&s.nature, s.customName)) return false;
            if (s.nature != SCENARIO_NATURE_CUSTOM) return p.fail("a custom operator names another kind of variable");
            uint32_t w;
            if (!p.word(&w)) return false;
            int32_t source;
            if (kindOf(w) == SCENARIO_KIND_VALUE) {
                // The value tag has already been consumed by the test above, so only the float is
                // left to read.
                if (!p.real(&s.value)) return false;
                source = SCENARIO_SOURCE_CONSTANT;
            } else if (kindOf(w) == SCENARIO_KIND_PATIENT_VARIABLE) {
                // A variable word is tag and name flag in one, so it is given back for variable()
                // to read again as a whole.
                p.at -= 4;
                int32_t nature;
                if (!p.variable(&nature, s.variable)) return false;
                source = SCENARIO_SOURCE_PATIENT;
                // The patient variable is just read from here, so it is subscribed but not
                // published.
                p.bind(Binding::PATIENT_SUBSCRIBE_ONLY, s.variable);
            } else {
                p.at -= 4;
                return p.fail("a custom operator whose source is neither a value nor a patient variable");
            }
            // The source is recorded in the field that belongs to the operator; the other one
            // keeps its zero from the initialization.
            if (code == OPERATOR_ACCUMULATE) {
                s.accumulateSource = source;
            } else {
                s.assignSource = source;
            }
            p.bind(Binding::CUSTOM, s.customName);
            break;
        }
        case OPERATOR_INCREMENT:
            if (!p.variable(&s.nature, s.customName)) return false;
            if (s.nature != SCENARIO_NATURE_CUSTOM) return p.fail("an INCREMENT names another kind of variable");
            // The form carries no amount for an INCREMENT, so the step of 1 is filled in here.
            s.value = 1.0f;
            p.bind(Binding::CUSTOM, s.customName);
            break;
        default:
            p.at -= 4;
            return p.fail("an unknown operator code");
    }
    *out = s;
    return true;
}

// Into a zeroed `out`; on failure `out` holds nothing allocated.
bool parseEvent(Parse& p, int32_t r, int32_t a, ScenarioEvent* out) {
    uint32_t w;
    if (!p.word(&w)) return false;
    const uint32_t kind = kindOf(w);
    // A plain statement is complete after its operands and owns no memory. The rest of the
    // function handles a medical condition, which carries a text, an id and a list of child
    // statements.
    if (kind == SCENARIO_KIND_STATEMENT) {
        out->ref = makeScenarioRef(SCENARIO_KIND_STATEMENT, r + 1, a + 1, 0);
        return parseStatement(p, &out->statement);
    }
    if (kind != SCENARIO_KIND_MEDICAL) {
        p.at -= 4;
        return p.fail("an event that is neither a statement nor a medical condition");
    }
    out->ref = makeScenarioRef(SCENARIO_KIND_MEDICAL, r + 1, a + 1, 0);
    if (!p.countedText(out->text, sizeof out->text)) return false;
    if (!conditionId(p, &out->conditionId)) return false;
    int32_t k;
    // Each child has its own statement tag, so the minimum for a whole event applies to it too.
    if (!p.count(&k, kMinEventBytes)) return false;
    // Without children both arrays stay null.
    if (k == 0) return true;
    out->childExecuted = static_cast<int32_t*>(std::calloc(static_cast<size_t>(k), sizeof(int32_t)));
    if (out->childExecuted == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for medical condition Event executed array";
        return p.fail("out of memory");
    }
    // Zeroed memory matters here: when a child is malformed, the event is freed while the later
    // children have not been filled in yet.
    out->children = static_cast<ScenarioEvent*>(std::calloc(static_cast<size_t>(k), sizeof(ScenarioEvent)));
    if (out->children == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for medical condition Events array";
        freeScenarioEvent(out);
        return p.fail("out of memory");
    }
    out->childCount = k;
    for (int32_t c = 0; c < k; ++c) {
        ScenarioEvent* child = &out->children[c];
        child->ref = makeScenarioRef(SCENARIO_KIND_STATEMENT, r + 1, a + 1, c + 1);
        // Children must be statements, so medical conditions cannot nest and this reader needs no
        // recursion.
        if (!p.tag(SCENARIO_KIND_STATEMENT) || !parseStatement(p, &child->statement)) {
            freeScenarioEvent(out);
            return false;
        }
    }
    return true;
}

// Reads one condition and its two GOTO parts. `transitionCount` is the number of transitions in
// the state and decides whether the else target is kept. `out` is written on success only.
bool parseTransition(Parse& p, int32_t r, int32_t c, int32_t transitionCount, ScenarioTransition* out) {
    ScenarioTransition t{};
    t.ref = makeScenarioRef(SCENARIO_KIND_TRANSITION, r + 1, c + 1, 0);
    uint32_t w;
    if (!p.word(&w)) return false;
    if (kindOf(w) != SCENARIO_KIND_TRANSITION) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "TRANSITION OBJECT expected but not read";
        p.at -= 4;
        return p.fail("no transition tag");
    }
    if (!p.word(&w)) return false;
    if (kindOf(w) != SCENARIO_KIND_CONDITION) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "CONDITION OBJECT expected but not read";
        p.at -= 4;
        return p.fail("no condition tag");
    }
    int32_t code;
    if (!p.integer(&code)) return false;
    if (kindOf(static_cast<uint32_t>(code)) != 9) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "OPERATOR OBJECT expected but not read";
        p.at -= 4;
        return p.fail("no comparison operator");
    }
    // The check answers 1 or -1, never 0, so its result has to be compared and not used as a truth
    // value.
    if (checkComparisonOperator(code) != 1) {
        p.at -= 4;
        return p.fail("an invalid comparison operator");
    }
    t.condition.compare = code;
    if (!p.variable(&t.condition.nature, t.condition.variable)) return false;
    if (t.condition.nature != SCENARIO_NATURE_PATIENT && t.condition.nature != SCENARIO_NATURE_CUSTOM)
        return p.fail("a condition on a variable of unknown nature");
    if (!p.value(&t.condition.constant)) return false;
    t.condition.valueTag = static_cast<int32_t>(SCENARIO_KIND_VALUE);
    if (!gotoPart(p, t.trueTarget) || !gotoPart(p, t.elseTarget)) return false;
    // Only the last transition of a state keeps an else target. With 3 transitions, those at index
    // 0 and 1 lose theirs and index 2 keeps it. The bytes are read in each case, because the
    // cursor must get past them.
    if (c + 1 != transitionCount) std::memset(t.elseTarget, 0, sizeof t.elseTarget);
    p.bind(t.condition.nature == SCENARIO_NATURE_PATIENT ? Binding::CONDITION_PATIENT : Binding::CONDITION_CUSTOM,
           t.condition.variable);
    *out = t;
    return true;
}

// Into a zeroed `out`; on failure `out` holds nothing allocated.
bool parseState(Parse& p, int32_t r, ScenarioState* out) {
    uint32_t w;
    if (!p.word(&w)) return false;
    const uint32_t kind = kindOf(w);
    // A medical condition may stand in the place of a state. It then has a condition id after its
    // name and an event count, but no transition count.
    if (kind != SCENARIO_KIND_STATE && kind != SCENARIO_KIND_MEDICAL) {
        p.at -= 4;
        return p.fail("a state that is neither a state nor a medical-condition object");
    }
    out->id = makeScenarioRef(kind, r + 1, 0, 0);
    if (!p.countedText(out->name, sizeof out->name)) return false;
    if (kind == SCENARIO_KIND_MEDICAL && !conditionId(p, &out->conditionId)) return false;
    int32_t e, t = 0;
    if (kind == SCENARIO_KIND_STATE) {
        // Both counts are read before either is checked against the remaining bytes together.
        if (!p.count(&e, 0) || !p.count(&t, 0)) return false;
        // For example 2 events and 1 transition need at least 2 * 12 + 32 = 56 bytes after the two
        // counts.
        if (e * kMinEventBytes + t * kMinTransitionBytes > p.remaining())
            return p.fail("a count larger than the form can hold");
    } else if (!p.count(&e, kMinEventBytes)) {
        return false;
    }
    out->eventCount = e;
    out->eventsCreated = e;
    // The arrays are sized by capacity and not by count. Entries past the count stay zeroed, and
    // parseScenarioEvent accepts indexes up to this capacity.
    const int32_t eventCapacity = scenarioLoadCapacity(e, SCENARIO_EVENT_BLOCK);
    out->eventExecuted = static_cast<int32_t*>(std::calloc(static_cast<size_t>(eventCapacity), sizeof(int32_t)));
    if (out->eventExecuted == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for Event executed array";
        return p.fail("out of memory");
    }
    out->events = static_cast<ScenarioEvent*>(std::calloc(static_cast<size_t>(eventCapacity), sizeof(ScenarioEvent)));
    if (out->events == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for Events array";
        freeScenarioState(out);
        return p.fail("out of memory");
    }
    // Set once both arrays exist, so the capacity never promises slots that were not allocated.
    out->eventCapacity = eventCapacity;
    for (int32_t a = 0; a < e; ++a) {
        if (!parseEvent(p, r, a, &out->events[a])) {
            freeScenarioState(out);
            return false;
        }
    }
    // For a medical condition `t` is still 0. A state without transitions keeps a null array, and
    // parseScenarioTransition refuses to work on it.
    if (kind == SCENARIO_KIND_STATE && t > 0) {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource) << "We are now populating the transitions";
        out->transitionCount = t;
        out->transitionsCreated = t;
        const int32_t capacity = scenarioLoadCapacity(t, SCENARIO_TRANSITION_BLOCK);
        out->transitions =
            static_cast<ScenarioTransition*>(std::calloc(static_cast<size_t>(capacity), sizeof(ScenarioTransition)));
        if (out->transitions == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for transitions array";
            freeScenarioState(out);
            return p.fail("out of memory");
        }
        out->transitionCapacity = capacity;
        for (int32_t c = 0; c < t; ++c) {
            if (!parseTransition(p, r, c, t, &out->transitions[c])) {
                freeScenarioState(out);
                return false;
            }
        }
    }
    return true;
}

// Binds and creates what the parsed objects named, in the order they named it. False at the
// first failure.
bool applyBindings(Parse& p) {
    ScenarioVariableService* e = p.engine;
    // Marks the failure as one of binding, not of form, which moves the message of logRefusal from
    // the error log to the trace. Running out of memory below does not go through here and stays
    // an error.
    const auto unbound = [&p](const char* why) {
        p.unbound = true;
        return p.fail(why);
    };
    for (const Binding& b : p.bindings) {
        switch (b.kind) {
            case Binding::PATIENT:
                // A negative result from either callback counts as failure, and zero or more as
                // success. Subscribing comes before publishing.
                if (e->subscribe(e->context, b.name, p.patientRef) < 0) return unbound("a patient variable that cannot be subscribed");
                if (e->publish(e->context, b.name, p.patientRef) < 0) return unbound("a patient variable that cannot be published");
                break;
            case Binding::PATIENT_SUBSCRIBE_ONLY:
                if (e->subscribe(e->context, b.name, p.patientRef) < 0) return unbound("a patient variable that cannot be subscribed");
                break;
            case Binding::CONDITION_PATIENT:
                if (e->subscribe(e->context, b.name, p.patientRef) < 0) {
                    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource)
                        << "Error in subscribing to patient variable: " << b.name << " of patient "
                        << com_kelmo::csHexId(p.patientRef);
                    return unbound("a patient variable that cannot be subscribed");
                }
                if (e->publish(e->context, b.name, p.patientRef) < 0) {
                    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource)
                        << "Error in publishing to patient variable: " << b.name << " of patient "
                        << com_kelmo::csHexId(p.patientRef);
                    return unbound("a patient variable that cannot be published");
                }
                break;
            case Binding::CONDITION_CUSTOM:
                CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource) << "We are CREATING a new custom variable locally.";
                [[fallthrough]];
            case Binding::CUSTOM:
                // A name the scenario already has counts as success, so several statements may use
                // the same custom variable.
                if (addScenarioCustomVariable(e, p.scenario, b.name) != 0) return p.fail("out of memory");
                break;
        }
    }
    return true;
}

// Undoes additions by cutting the array back to an earlier count. This works because new variables
// are always appended: with 3 before a parse and 5 after it, cutting to 3 removes exactly the two
// new ones.
void truncateCustomVariables(Scenario* scenario, int32_t count) {
    if (scenario->customCount <= count) return;
    scenario->customCount = count;
    // Freed explicitly, because what realloc does with a size of 0 depends on the implementation.
    if (count == 0) {
        std::free(scenario->customVariables);
        scenario->customVariables = nullptr;
        return;
    }
    void* smaller = std::realloc(scenario->customVariables, static_cast<size_t>(count) * sizeof(ScenarioCustomVariable));
    // When shrinking fails the old, larger block is still valid and stays in use; the count has
    // already been lowered.
    if (smaller != nullptr) scenario->customVariables = static_cast<ScenarioCustomVariable*>(smaller);
}

void logRefusal(const Parse& p, const char* what) {
    if (p.unbound) {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource)
            << what << " refused at byte " << p.errorAt << " of " << p.form->length << ": "
            << (p.error != nullptr ? p.error : "malformed") << " (patient " << com_kelmo::csHexId(p.patientRef) << ")";
        return;
    }
    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << what << " refused at byte " << p.errorAt << " of "
                                           << p.form->length << ": " << (p.error != nullptr ? p.error : "malformed");
}

// A null data pointer is accepted for a form of length 0, where no byte is ever read.
bool formUsable(const ScenarioForm* form) {
    return form != nullptr && form->length >= 0 && (form->data != nullptr || form->length == 0);
}

// A cursor at the very end passes. The first read then fails and is reported as a refusal, not as
// a bad argument.
bool argumentsUsable(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                     const int32_t* cursor) {
    return engine != nullptr && engine->subscribe != nullptr && engine->publish != nullptr && scenario != nullptr &&
           formUsable(form) && cursor != nullptr && *cursor >= 0 && *cursor <= form->length;
}

}  // namespace

// Returns -1 when the 4 bytes are not all inside the form; with a length of 8 the last usable
// offset is 4. Four bytes of FF also read as -1, so callers who must tell the two apart have to
// check the offset themselves.
int32_t readBlobWord(const ScenarioForm* form, int32_t offset) {
    if (!formUsable(form) || offset < 0 || static_cast<int64_t>(offset) + 4 > form->length) return -1;
    const uint8_t* p = form->data + offset;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

float readBlobFloat(const ScenarioForm* form, int32_t offset) {
    // The range is checked here as well, because the -1 from readBlobWord would turn into a NaN
    // when its bits are taken as a float. Unlike Parse::real, this function lets stored NaNs and
    // infinities through.
    if (!formUsable(form) || offset < 0 || static_cast<int64_t>(offset) + 4 > form->length) return -1.0f;
    uint32_t bits = static_cast<uint32_t>(readBlobWord(form, offset));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A range test with both ends included, so it depends on the comparison codes being numbered
// without gaps.
int checkComparisonOperator(int32_t code) {
    if (code >= COMPARE_EQUAL && code <= COMPARE_ALWAYS_2) {
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource) << "We have a valid comparison operator";
        return 1;
    }
    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "We have an invalid comparison operator";
    return -1;
}

// Returns a pointer into the array. Adding or removing a custom variable may move the array, so
// the pointer must not be kept across such a call.
ScenarioCustomVariable* findScenarioCustomVariable(Scenario* scenario, const char* name) {
    if (scenario == nullptr || name == nullptr) return nullptr;
    for (int32_t i = 0; i < scenario->customCount; ++i) {
        if (scenarioFieldEquals(scenario->customVariables[i].name, name, SCENARIO_VARIABLE_SIZE))
            return &scenario->customVariables[i];
    }
    return nullptr;
}

// Returns 0 when the variable was added or was there already, in which case its current value is
// kept, and -1 on bad arguments or lack of memory.
int addScenarioCustomVariable(ScenarioVariableService* engine, Scenario* scenario, const char* name) {
    if (engine == nullptr || scenario == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    if (findScenarioCustomVariable(scenario, name) != nullptr) return 0;
    const size_t bytes = (static_cast<size_t>(scenario->customCount) + 1) * sizeof(ScenarioCustomVariable);
    // Held in its own pointer so that the existing array is not lost when realloc fails.
    void* grown = std::realloc(scenario->customVariables, bytes);
    if (grown == nullptr) {
        // The name may fill its field without a terminator, so its length is bounded before it is
        // printed.
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for Custom variable: "
                                               << std::string(name, strnlen(name, SCENARIO_VARIABLE_SIZE));
        return -1;
    }
    scenario->customVariables = static_cast<ScenarioCustomVariable*>(grown);
    ScenarioCustomVariable* added = &scenario->customVariables[scenario->customCount];
    // realloc leaves the added part uninitialized.
    std::memset(added, 0, sizeof *added);
    std::memcpy(added->name, name, strnlen(name, SCENARIO_VARIABLE_SIZE));
    added->value = 0.0f;
    scenario->customCount += 1;
    return 0;
}

// Replaces the whole content of the scenario and returns the number of states, which may be 0, or
// -1 on failure. The old content is released before the form is read, so a refused form leaves the
// scenario without states and custom variables, not with its former ones.
int populateScenario(ScenarioVariableService* engine, const ScenarioForm* form, int32_t patientRef,
                     Scenario* scenario) {
    int32_t cursor = 0;
    if (!argumentsUsable(engine, scenario, form, &cursor)) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioFormSource) << "Populating Scenario object with NEW data.";
    std::memset(scenario->name, 0, sizeof scenario->name);
    scenario->scenarioTime = 0.0f;
    scenario->sceTimer = nullptr;
    if (scenario->states != nullptr) {
        // Goes up to the capacity and not the count, because parseScenarioState may have filled
        // slots beyond the count.
        for (int32_t s = 0; s < scenario->stateCapacity; ++s) freeScenarioState(&scenario->states[s]);
        std::free(scenario->states);
    }
    scenario->states = nullptr;
    scenario->stateCount = 0;
    scenario->stateCapacity = 0;
    scenario->stateCounter = 0;
    truncateCustomVariables(scenario, 0);

    Parse p(engine, form, scenario, patientRef, 0);
    uint32_t w;
    int32_t n = 0;
    if (!p.word(&w)) {
        logRefusal(p, "Serialized scenario");
        return -1;
    }
    if (kindOf(w) != SCENARIO_KIND_SCENARIO) {
        // Back to the start, so that the refusal names byte 0, where the wrong tag stands.
        p.at = 0;
        p.fail("the form does not start with a scenario tag");
        logRefusal(p, "Serialized scenario");
        return -1;
    }
    if (!p.count(&n, kMinStateBytes)) {
        logRefusal(p, "Serialized scenario");
        return -1;
    }
    const int32_t capacity = scenarioLoadCapacity(n, SCENARIO_STATE_BLOCK);
    auto* states = static_cast<ScenarioState*>(std::calloc(static_cast<size_t>(capacity), sizeof(ScenarioState)));
    if (states == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioFormSource) << "Error in allocating space for State object";
        return -1;
    }
    bool ok = true;
    // Stops at the first state that fails; the slots after it stay zeroed.
    for (int32_t r = 0; r < n && ok; ++r) ok = parseState(p, r, &states[r]);
    if (ok) {
        // Installed before the bindings so that custom variables land in this scenario; taken
        // out again when a binding fails.
        scenario->states = states;
        scenario->stateCapacity = capacity;
        scenario->stateCount = n;
        scenario->stateCounter = n;
        ok = applyBindings(p);
    }
    if (!ok) {
        // Runs over the whole capacity, which is possible because the array was zeroed when it was
        // allocated. It covers both a failed parse and a failed binding, and in the second case
        // the scenario still points at these states until the lines below.
        for (int32_t s = 0; s < capacity; ++s) freeScenarioState(&states[s]);
        std::free(states);
        scenario->states = nullptr;
        scenario->stateCapacity = 0;
        scenario->stateCount = 0;
        scenario->stateCounter = 0;
        truncateCustomVariables(scenario, 0);
        logRefusal(p, "Serialized scenario");
        return -1;
    }
    return n;
}

// Reads one state at the cursor into an existing slot. The slot and the cursor change on success
// only, and the state count is left alone even when the index lies beyond it.
int parseScenarioState(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                       int32_t* cursor, int32_t stateIndex, int32_t patientRef) {
    if (!argumentsUsable(engine, scenario, form, cursor) || scenario->states == nullptr || stateIndex < 0 ||
        stateIndex >= scenario->stateCapacity) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    // Remembered so that a failure removes the custom variables added by this call and keeps the
    // earlier ones.
    const int32_t customs = scenario->customCount;
    Parse p(engine, form, scenario, patientRef, *cursor);
    ScenarioState parsed{};
    if (!parseState(p, stateIndex, &parsed) || !applyBindings(p)) {
        // Matters most when a binding fails, since the state was parsed whole by then and still
        // owns its arrays.
        freeScenarioState(&parsed);
        truncateCustomVariables(scenario, customs);
        logRefusal(p, "Scenario state");
        return -1;
    }
    ScenarioState* slot = &scenario->states[stateIndex];
    // The old content goes first, then the plain struct copy hands the arrays of `parsed` to the
    // slot, so `parsed` must not be freed afterwards.
    freeScenarioState(slot);
    *slot = parsed;
    *cursor = static_cast<int32_t>(p.at);
    return 0;
}

// Replaces one event of a state that already has its arrays. As with a state, the old event
// survives until parsing and binding have both succeeded.
int parseScenarioEvent(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                       int32_t* cursor, int32_t stateIndex, int32_t eventIndex, int32_t patientRef) {
    if (!argumentsUsable(engine, scenario, form, cursor) || scenario->states == nullptr || stateIndex < 0 ||
        stateIndex >= scenario->stateCapacity) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    ScenarioState* state = &scenario->states[stateIndex];
    if (state->events == nullptr || state->eventExecuted == nullptr || eventIndex < 0 ||
        eventIndex >= state->eventCapacity) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    const int32_t customs = scenario->customCount;
    Parse p(engine, form, scenario, patientRef, *cursor);
    ScenarioEvent parsed{};
    if (!parseEvent(p, stateIndex, eventIndex, &parsed) || !applyBindings(p)) {
        freeScenarioEvent(&parsed);
        truncateCustomVariables(scenario, customs);
        logRefusal(p, "Scenario event");
        return -1;
    }
    freeScenarioEvent(&state->events[eventIndex]);
    state->events[eventIndex] = parsed;
    // The new event has not run yet, so the mark left by its predecessor is cleared.
    state->eventExecuted[eventIndex] = 0;
    *cursor = static_cast<int32_t>(p.at);
    return 0;
}

// Replaces the statement inside `event` and leaves its reference and children as they are. The
// cursor must stand on the operator code, after the statement tag, since parseStatement does not
// expect the tag.
int parseScenarioStatement(ScenarioVariableService* engine, const ScenarioForm* form, int32_t* cursor,
                           Scenario* scenario, ScenarioEvent* event, int32_t patientRef) {
    if (!argumentsUsable(engine, scenario, form, cursor) || event == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    const int32_t customs = scenario->customCount;
    Parse p(engine, form, scenario, patientRef, *cursor);
    ScenarioOperator parsed{};
    if (!parseStatement(p, &parsed) || !applyBindings(p)) {
        // A statement owns no allocated memory, so there is nothing to free besides the added
        // custom variables.
        truncateCustomVariables(scenario, customs);
        logRefusal(p, "Scenario statement");
        return -1;
    }
    event->statement = parsed;
    *cursor = static_cast<int32_t>(p.at);
    return 0;
}

// Replaces one transition of a state whose transition array exists; the count of the state does
// not change.
int parseScenarioTransition(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                            int32_t* cursor, int32_t stateIndex, int32_t transitionIndex, int32_t patientRef) {
    if (!argumentsUsable(engine, scenario, form, cursor) || scenario->states == nullptr || stateIndex < 0 ||
        stateIndex >= scenario->stateCapacity) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    ScenarioState* state = &scenario->states[stateIndex];
    if (state->transitions == nullptr || transitionIndex < 0 || transitionIndex >= state->transitionCapacity) {
        CS_ARGCHECK_TRACE(kScenarioFormSource);
        return -1;
    }
    const int32_t customs = scenario->customCount;
    Parse p(engine, form, scenario, patientRef, *cursor);
    ScenarioTransition parsed{};
    // The stored count decides about the else target: in a state with 2 transitions, replacing
    // index 1 keeps it and replacing index 0 clears it.
    if (!parseTransition(p, stateIndex, transitionIndex, state->transitionCount, &parsed) || !applyBindings(p)) {
        truncateCustomVariables(scenario, customs);
        logRefusal(p, "Scenario transition");
        return -1;
    }
    state->transitions[transitionIndex] = parsed;
    *cursor = static_cast<int32_t>(p.at);
    return 0;
}
