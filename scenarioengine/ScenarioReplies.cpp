// Replies and events of the scenario engine: every message is one inter-service message of the
// scenario protocol, built in its own buffer and queued on queue 1 of the engine's channel.
#include "ScenarioEngine.h"

#include "CSLog.h"
#include "ORVACoreServiceGateway.h"

#include <cstring>
#include <vector>

namespace {

// Builds the engine's outgoing replies and events as big-endian byte messages and queues them.
// sendSceReply picks a function by message class; that function appends the payload, often echoing
// words of the command still held in engine->message, and Builder::send then fills the header,
// chooses the receiver and writes. Replies that carry a scenario's object tree go through
// sendObjectTree, which can spread them over several messages. Since payloads and reply addresses
// are read from the current command, a reply has to be sent before engine->message changes.
// Refused input gives -1, and a class, code or count with nothing to send gives 1.
const char* const kScenarioRepliesSource = "ScenarioReplies";

// The count (ScenarioEngine::messagesWritten) of the last message this thread wrote.
thread_local uint64_t t_lastSent = 0;

// A message under construction: the 40-byte header is filled last.
class Builder {
public:
    // Reserves the header as zeros, so that payload bytes are appended behind it and the buffer's
    // size already counts header and payload together. A message without payload is still a whole
    // header.
    Builder() { bytes_.resize(SCE_XSERVICE_HEADER_SIZE, 0); }
    // Appends the word most significant byte first, whatever the byte order of the host: 258 goes
    // out as 00 00 01 02. The shifts work on an unsigned copy, so a negative word keeps its two's
    // complement pattern and -1 becomes four FF bytes.
    void word(int32_t w) {
        const uint32_t u = static_cast<uint32_t>(w);
        const uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                              static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
        bytes_.insert(bytes_.end(), b, b + 4);
    }
    // Sends the bit pattern of the float, not a converted integer: 1.0f goes out as the word
    // 0x3F800000. The memcpy reads the bits without breaking the aliasing rules, as a pointer cast
    // would.
    void real(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        word(static_cast<int32_t>(u));
    }
    void byte(uint8_t b) { bytes_.push_back(b); }
    // A fixed field: the text's characters (at most `size`), zero-filled to `size`.
    void field(const char* text, size_t size) {
        // A null text counts as length 0, so the first insert adds nothing and the whole field is
        // zeros. A text that fills the field leaves no room for a terminator, so a reader has to
        // stop at the field's size and not look for a zero.
        const size_t n = text != nullptr ? scenarioFieldLength(text, size) : 0;
        bytes_.insert(bytes_.end(), text, text + n);
        bytes_.insert(bytes_.end(), size - n, 0);
    }
    // A counted text without terminator.
    void counted(const char* text, size_t size) {
        // Here `size` is a cap and not a width: "Shock" writes the word 5 and five characters,
        // nine bytes in all, and no padding follows. What comes after a counted text is therefore
        // not aligned to a word. A null text writes just the word 0.
        const size_t n = text != nullptr ? scenarioFieldLength(text, size) : 0;
        word(static_cast<int32_t>(n));
        bytes_.insert(bytes_.end(), text, text + n);
    }
    size_t size() const { return bytes_.size(); }
    // Fills the header and queues the message: the write's result, or -1 when too long.
    // `scenario`: the reference of the scenario an event is about, or SCE_NONE.
    int send(ScenarioEngine* engine, int32_t messageClass, int32_t code, int32_t scenario = SCE_NONE) {
        // Checked before anything else, so a message that is too long leaves the commander table,
        // the channel and the message count as they were. The lists of sendInfo are not split and
        // meet the limit here, while sendObjectTree sizes its parts beforehand.
        if (bytes_.size() > static_cast<size_t>(SCENARIO_MESSAGE_CAPACITY)) {
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioRepliesSource)
                << "Message " << messageClass << "/" << code << " of " << bytes_.size()
                << " bytes does not fit one message of at most " << SCENARIO_MESSAGE_CAPACITY << " bytes: not sent";
            return -1;
        }
        const ScenarioMessageSlot& m = engine->message;
        int32_t address[6];
        if (messageClass == SCE_CLASS_EVENT) {
            // Events leave from every thread; the address words are kept for them under a lock.
            // An event that answers the command being handled goes to its sender (who becomes the
            // scenario's commander); a scenario's later events go to its commander; others to no
            // application. The source words (the engine) stay as the log engine reads them.
            std::lock_guard<std::mutex> guard(engine->eventAddressMutex);
            for (int i = 0; i < 6; ++i) address[i] = engine->eventAddress[i];
            // Both tests are needed: a command is being handled, and this event comes from the
            // thread that handles it. An event that another thread sends at the same moment has
            // nothing to do with that command and must not go to its sender.
            if (engine->commandHasSender && engine->commandThread == std::this_thread::get_id()) {
                for (int i = 0; i < 3; ++i) address[3 + i] = engine->commandSender[i];
                if (scenario != SCE_NONE) {
                    engine->scenarioCommanders[scenario] = {engine->commandSender[0], engine->commandSender[1],
                                                            engine->commandSender[2]};
                }
            } else if (scenario != SCE_NONE) {
                // Looks up with find, because operator[] would insert an empty commander for a
                // scenario that has none. Without an entry the receiver words stay as they were
                // copied from eventAddress.
                auto at = engine->scenarioCommanders.find(scenario);
                if (at != engine->scenarioCommanders.end()) {
                    for (int i = 0; i < 3; ++i) address[3 + i] = at->second[static_cast<size_t>(i)];
                }
            }
            // A scenario's close is its last event (whichever thread sends it): it has no
            // commander after it.
            if (code == SCE_EVENT_CLOSE && scenario != SCE_NONE) engine->scenarioCommanders.erase(scenario);
        } else {
            // The first three address words are the source and the last three the receiver, so
            // swapping the halves of the command's address sends the reply back to whoever asked.
            // A command addressed 1 2 3 7 8 9 is answered with 7 8 9 1 2 3.
            address[0] = m.address[3];
            address[1] = m.address[4];
            address[2] = m.address[5];
            address[3] = m.address[0];
            address[4] = m.address[1];
            address[5] = m.address[2];
        }
        // The pointer is taken after the last append, since a growing vector may move its buffer
        // and leave an earlier pointer dangling.
        uint8_t* h = bytes_.data();
        h[0] = 8;
        h[1] = SCE_PROTOCOL_ID;
        h[2] = 0x7F;
        h[3] = 0xFF;
        // The length word covers the whole message and not just the payload: with the 40-byte
        // header, a payload of 24 bytes gives 64.
        put(h + 4, static_cast<int32_t>(bytes_.size()));
        for (int i = 0; i < 6; ++i) put(h + 8 + 4 * i, address[i]);
        h[32] = 0;
        // The header has one byte for the class and, further on, two for the code, high byte
        // first. Larger values would lose their upper bits: code 0x0102 goes out as 01 02.
        h[33] = static_cast<uint8_t>(messageClass);
        h[34] = 0x7F;
        h[35] = 0xFF;
        h[36] = 0;
        h[37] = 127;
        h[38] = static_cast<uint8_t>(code >> 8);
        h[39] = static_cast<uint8_t>(code);
        ORVADataXBarMessage message{nullptr, bytes_.data(), static_cast<int32_t>(bytes_.size())};
        // The write and the count share one lock so that a message's number matches its place in
        // the queue. If two threads could write in one order and count in the other,
        // waitScenarioMessageHandedOn would wait for the wrong message. A failed write takes no
        // number and leaves t_lastSent alone. The event address lock is already released here, so
        // the two are not held together.
        std::lock_guard<std::mutex> sending(engine->sendMutex);
        const int result = writeORVAPhyChannel(&engine->channel, 1, &message);
        if (result >= 0) t_lastSent = ++engine->messagesWritten;
        return result;
    }
    // Direct access for a layout that neither field() nor counted() can produce, such as the
    // space-padded name of the custom variable event. Bytes may only be appended: the front of the
    // buffer belongs to the header.
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    // Writes in place, unlike word(), which appends. Four bytes must already exist at p, which
    // holds for the header reserved by the constructor.
    static void put(uint8_t* p, int32_t w) {
        const uint32_t u = static_cast<uint32_t>(w);
        p[0] = static_cast<uint8_t>(u >> 24);
        p[1] = static_cast<uint8_t>(u >> 16);
        p[2] = static_cast<uint8_t>(u >> 8);
        p[3] = static_cast<uint8_t>(u);
    }
    std::vector<uint8_t> bytes_;
};

// Reads big-endian word i of the current command's payload, or 0 when the payload does not hold
// all four bytes of it. With 10 bytes, words 0 and 1 can be read and word 2, which would end at
// byte 12, gives 0. A missing word thus looks like a real 0, so callers that read a list of ids
// compare its count with payloadLength first. The offset is 64-bit so that a large i cannot
// overflow.
int32_t commandWord(const ScenarioEngine* engine, int32_t i) {
    const int64_t at = static_cast<int64_t>(i) * 4;
    if (i < 0 || at + 4 > engine->message.payloadLength) return 0;
    const uint8_t* p = engine->message.payload + at;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
}

bool isConditionObject(const ScenarioState& state) { return scenarioRefKind(state.id) == SCENARIO_KIND_MEDICAL; }

// One object of the scenario object tree: 148 + 4 (k + t) bytes.
void treeObject(Builder& b, const ScenarioState& st) {
    // The kind is taken from the id itself and decides both the first word and the transitions. An
    // object that is not a state writes a transition count of 0 and no transition references,
    // whatever its transitionCount holds.
    const bool state = scenarioRefKind(st.id) == SCENARIO_KIND_STATE;
    b.word(state ? 0x08000000 : 0x0A000000);
    b.word(0x04000000);
    b.field(st.name, SCENARIO_NAME_SIZE);
    b.word(static_cast<int32_t>(st.id));
    b.word(st.eventCount);
    b.word(state ? st.transitionCount : 0);
    for (int32_t e = 0; e < st.eventCount; ++e) b.word(static_cast<int32_t>(st.events[e].ref));
    if (state) {
        for (int32_t t = 0; t < st.transitionCount; ++t) b.word(static_cast<int32_t>(st.transitions[t].ref));
    }
}

// Must follow treeObject byte for byte, because sendObjectTree packs by this number. Five words
// and a 128-byte name make 148, and each reference adds 4: a state with 3 events and 2 transitions
// takes 168 bytes, another object with 3 events 160. A field added in one place has to be added in
// the other.
int64_t treeObjectSize(const ScenarioState& st) {
    const bool state = scenarioRefKind(st.id) == SCENARIO_KIND_STATE;
    return 148 + 4 * (static_cast<int64_t>(st.eventCount) + (state ? st.transitionCount : 0));
}

// An EDIT reply made of four head words and the scenario object tree {reference, m, objects}.
// A tree that does not fit one message goes in parts, in order: each part repeats the head
// words, the reference and m (the scenario's whole object count) and carries the next objects
// that fit; a receiver has the whole tree once it holds m objects. A single tree is the same
// bytes as before. An object that alone cannot fit a message is refused with a WARNING naming
// its size, and nothing is sent.
int sendObjectTree(ScenarioEngine* engine, int32_t code, const int32_t (&head)[4], const Scenario& s) {
    // What each part spends before its first object: the header, four head words, and the
    // reference with the object count, so 40 + 16 + 8 = 64 bytes. The rest of the capacity is room
    // for objects.
    constexpr int64_t kFixed = SCE_XSERVICE_HEADER_SIZE + 4 * 4 + 8;
    const int64_t room = SCENARIO_MESSAGE_CAPACITY - kFixed;
    // Checks the sizes of all objects before the first part is queued, so a size refusal cannot
    // leave a receiver with half a tree. It also guarantees that the packing below takes at least
    // one object per part; an object larger than the room would keep that loop sending empty parts
    // without end.
    for (int32_t i = 0; i < s.stateCount; ++i) {
        const int64_t size = treeObjectSize(s.states[i]);
        if (size > room) {
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioRepliesSource)
                << "Scenario " << static_cast<uint32_t>(s.reference) << ": object " << com_kelmo::csHexId(static_cast<uint32_t>(s.states[i].id)) << " of "
                << size << " bytes does not fit a reply of at most " << SCENARIO_MESSAGE_CAPACITY
                << " bytes: reply " << code << " not sent";
            return -1;
        }
    }
    int32_t next = 0;
    int result = 0;
    // The body runs at least once, so a scenario without objects still gets its answer, with an
    // object count of 0. A failed write ends the loop and its result is returned; parts queued
    // before it are not taken back.
    do {
        Builder b;
        for (int32_t w : head) b.word(w);
        b.word(s.reference);
        b.word(s.stateCount);
        int64_t used = 0;
        // Fills the part in table order until the next object would exceed the room. With a room
        // of 1000 and objects of 400, 400 and 300 bytes, the first part takes two (800) and the
        // third starts the next part. `next` lives outside the outer loop and carries the position
        // over.
        while (next < s.stateCount && used + treeObjectSize(s.states[next]) <= room) {
            used += treeObjectSize(s.states[next]);
            treeObject(b, s.states[next++]);
        }
        result = b.send(engine, SCE_CLASS_EDIT, code);
    } while (next < s.stateCount && result >= 0);
    return result;
}

void trace(const char* text) { CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioRepliesSource) << text; }

// Answers the list requests. `value` matters for the patient scenario list alone, where it is the
// patient reference. An unknown code returns 1 before anything is sent.
int sendInfo(ScenarioEngine* engine, int32_t code, int32_t value) {
    Builder b;
    const char* done = nullptr;
    switch (code) {
    case SCE_REPLY_SCENARIO_LIST: {
        // The count goes out ahead of the rows, so the slots are walked twice. Both walks must
        // apply the same test, a scenario with a patient reference above 0, or the count would not
        // match the rows behind it.
        int32_t n = 0;
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            const Scenario* s = engine->slots[i].scenario;
            if (s != nullptr && s->patientRef > 0) ++n;
        }
        b.word(n);
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            const Scenario* s = engine->slots[i].scenario;
            if (s == nullptr || s->patientRef <= 0) continue;
            b.word(s->reference);
            b.word(s->databaseId);
            b.word(s->patientRef);
            b.word(scenarioStatusCode(s));
            b.field(s->name, SCENARIO_NAME_SIZE);
        }
        done = "Response to GET SCENARIO LIST Command has been sent.";
        break;
    }
    case SCE_REPLY_CONDITION_OBJECT_LIST: {
        int32_t n = 0;
        // Pass 0 only counts and pass 1 writes the count and then the rows, so one set of tests
        // serves both and they cannot drift apart.
        for (int32_t pass = 0; pass < 2; ++pass) {
            if (pass == 1) b.word(n);
            for (int32_t i = 0; i < engine->slotCount; ++i) {
                const Scenario* s = engine->slots[i].scenario;
                if (engine->slots[i].closed != 0 || s == nullptr) continue;
                for (int32_t k = 0; k < s->stateCount; ++k) {
                    if (!isConditionObject(s->states[k])) continue;
                    if (pass == 0) {
                        ++n;
                    } else {
                        b.word(static_cast<int32_t>(s->states[k].id));
                        b.field(s->states[k].name, SCENARIO_NAME_SIZE);
                    }
                }
            }
        }
        done = "Response to GET CONDITION OBJECT LIST Command has been sent.";
        break;
    }
    case SCE_REPLY_SCENARIO_FILE_LIST:
        // Empty slots are listed too, with id 0 and a zero-filled name. That is why slotCount can
        // serve as the row count, and why a row's position equals its slot index.
        b.word(engine->slotCount);
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            const Scenario* s = engine->slots[i].scenario;
            b.word(s != nullptr ? s->databaseId : 0);
            b.field(s != nullptr ? s->text : nullptr, SCENARIO_NAME_SIZE);
        }
        done = "Response to GET SCENARIO FILE LIST Command has been sent.";
        break;
    case SCE_REPLY_PATIENT_SCENARIO_LIST: {
        int32_t n = 0;
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            const Scenario* s = engine->slots[i].scenario;
            if (s != nullptr && s->patientRef == value) ++n;
        }
        // The patient reference is echoed ahead of the count, so the reader can tell which patient
        // an empty list belongs to.
        b.word(value);
        b.word(n);
        for (int32_t i = 0; i < engine->slotCount; ++i) {
            const Scenario* s = engine->slots[i].scenario;
            if (s == nullptr || s->patientRef != value) continue;
            b.word(s->reference);
            b.word(s->databaseId);
            b.word(scenarioStatusCode(s));
            b.field(s->name, SCENARIO_NAME_SIZE);
        }
        done = "Response to GET PATIENT SCENARIO LIST Command has been sent.";
        break;
    }
    case SCE_REPLY_CONDITION_OBJECTS: {
        // Word 0 is the number of ids that follow, so the payload must hold n + 1 words: three ids
        // need 16 bytes. The test is done in 64 bits, since a huge n would overflow a 32-bit
        // product and slip through.
        const int32_t n = commandWord(engine, 0);
        // The requested ids must be in the command.
        if (n < 0 || (static_cast<int64_t>(n) + 1) * 4 > engine->message.payloadLength) return -1;
        // Echoes the number of ids requested, not of records found. An id that no open scenario
        // holds adds no record, and an id held by two scenarios adds two, so this word alone does
        // not tell how many records follow.
        b.word(n);
        for (int32_t r = 1; r <= n; ++r) {
            const uint32_t id = static_cast<uint32_t>(commandWord(engine, r));
            for (int32_t i = 0; i < engine->slotCount; ++i) {
                const Scenario* s = engine->slots[i].scenario;
                if (engine->slots[i].closed != 0 || s == nullptr) continue;
                for (int32_t k = 0; k < s->stateCount; ++k) {
                    const ScenarioState& st = s->states[k];
                    if (st.id != id) continue;
                    b.word(static_cast<int32_t>(st.id));
                    b.word(0x0A000000);
                    b.word(0x04000000);
                    b.field(st.name, SCENARIO_NAME_SIZE);
                    b.word(static_cast<int32_t>(st.id));
                    b.word(st.eventCount);
                    for (int32_t e = 0; e < st.eventCount; ++e) b.word(static_cast<int32_t>(st.events[e].ref));
                }
            }
        }
        done = "Response to GET CONDITION OBJECT Command has been sent.";
        break;
    }
    default: return 1;
    }
    const int result = b.send(engine, SCE_CLASS_INFO, code);
    trace(done);
    return result;
}

// A read of a scenario that is not open (never, or closed by its patient's stop meanwhile): the
// reply's own form with no patient (SCE_NONE) and no object, so that the reader hears at once.
int sendEditNone(ScenarioEngine* engine, int32_t code) {
    Builder b;
    if (code == SCE_REPLY_SCENARIO) {
        // The same six words that sendObjectTree puts in front of its objects: command words 0 to
        // 2, the patient, the reference and the object count. The count of 0 tells the receiver
        // that the tree is complete with this message.
        b.word(commandWord(engine, 0));
        b.word(commandWord(engine, 1));
        b.word(commandWord(engine, 2));
        b.word(SCE_NONE);
        b.word(commandWord(engine, 2));
        b.word(0);
    } else if (code == SCE_REPLY_SCENARIO_OBJECTS) {
        // The count as requested when the command holds its ids, else 0: no id follows either way.
        const int32_t n = commandWord(engine, 2);
        const bool held = n >= 0 && (static_cast<int64_t>(n) + 3) * 4 <= engine->message.payloadLength;
        b.word(commandWord(engine, 0));
        b.word(commandWord(engine, 1));
        b.word(SCE_NONE);
        b.word(held ? n : 0);
    } else {
        return -1;
    }
    const int result = b.send(engine, SCE_CLASS_EDIT, code);
    trace(code == SCE_REPLY_SCENARIO ? "Response to GET SCENARIO Command (no such scenario) has been sent."
                                     : "Response to GET SCENARIO OBJECT Command (no such scenario) has been sent.");
    return result;
}

int sendEdit(Scenario* scenario, ScenarioEngine* engine, int32_t code) {
    // Diverts a missing scenario first, so the cases below can use the pointer without a test.
    // SCE_REPLY_OPENED_OBJECTS has no form without a scenario and ends there with -1.
    if (scenario == nullptr) return sendEditNone(engine, code);
    Builder b;
    const char* done = nullptr;
    switch (code) {
    case SCE_REPLY_OPENED_OBJECTS: {
        // These head words come from the scenario itself and not from the current command, unlike
        // those of SCE_REPLY_SCENARIO below, which echo the command's first three words.
        const int32_t head[4] = {scenario->requestTag, scenario->databaseId, scenario->reference,
                                 scenario->patientRef};
        return sendObjectTree(engine, code, head, *scenario);
    }
    case SCE_REPLY_SCENARIO: {
        const int32_t head[4] = {commandWord(engine, 0), commandWord(engine, 1), commandWord(engine, 2),
                                 scenario->patientRef};
        const int result = sendObjectTree(engine, code, head, *scenario);
        trace("Response to GET SCENARIO Command has been sent.");
        return result;
    }
    case SCE_REPLY_SCENARIO_OBJECTS: {
        // Three words stand ahead of the ids here, so n ids need n + 3 words: two ids take 20
        // bytes. The reply repeats n as requested but lists just the ids found in this scenario,
        // so fewer ids than n may follow.
        const int32_t n = commandWord(engine, 2);
        if (n < 0 || (static_cast<int64_t>(n) + 3) * 4 > engine->message.payloadLength) return -1;
        b.word(commandWord(engine, 0));
        b.word(commandWord(engine, 1));
        b.word(scenario->patientRef);
        b.word(n);
        for (int32_t r = 0; r < n; ++r) {
            const uint32_t id = static_cast<uint32_t>(commandWord(engine, r + 3));
            for (int32_t k = 0; k < scenario->stateCount; ++k) {
                if (scenario->states[k].id == id) b.word(static_cast<int32_t>(id));
            }
        }
        done = "Response to GET SCENARIO OBJECT Command has been sent.";
        break;
    }
    default: return 1;
    }
    const int result = b.send(engine, SCE_CLASS_EDIT, code);
    if (done != nullptr) trace(done);
    return result;
}

// The code decides what `object` points to: a state change record, a custom variable, or an event
// or state for an applied condition. Nothing in the pointer tells the type, so a caller that pairs
// a code with the wrong object would have its memory misread. A null scenario is allowed where the
// payload can be built from the command.
int sendEvent(Scenario* scenario, const void* object, ScenarioEngine* engine, int32_t code, int32_t value,
              int32_t word) {
    Builder b;
    const char* done = nullptr;
    switch (code) {
    case SCE_EVENT_STATE: {
        if (scenario == nullptr) {
            // A jump not carried out (no such scenario running): its sender hears it at once.
            b.word(commandWord(engine, 0));
            b.word(SCE_NONE);
            b.real(0.0f);
            b.real(0.0f);
            done = "State Command response (jump not carried out) has been sent.";
            break;
        }
        b.word(scenario->reference);
        const bool inside = scenario->currentState >= 0 && scenario->currentState < scenario->stateCount;
        // currentState may lie outside the state table; the event then reports id 0 instead of
        // reading past the array.
        b.word(inside ? static_cast<int32_t>(scenario->states[scenario->currentState].id) : 0);
        b.real(scenario->scenarioTime);
        b.real(scenario->stateTime);
        done = "State Command response representing present state of scenario has been sent.";
        break;
    }
    case SCE_EVENT_OPEN:
        b.word(commandWord(engine, 0));
        b.word(commandWord(engine, 1));
        // `value` is the opened scenario's reference, or SCE_NONE when the open failed; the
        // closing 1 or 0 is derived from it, so the two cannot disagree.
        b.word(value);
        b.word(commandWord(engine, 2));
        b.word(value != SCE_NONE ? 1 : 0);
        done = "Event Open scenario Command response has been sent.";
        break;
    case SCE_EVENT_LOAD:
        b.word(commandWord(engine, 0));
        b.word(commandWord(engine, 1));
        b.word(value);
        // The new scenario's reference, so that a listener (the log engine) knows the scenario
        // and its patient from the event alone, as it does after an open.
        b.word(value == 1 && scenario != nullptr ? scenario->reference : SCE_NONE);
        done = "Event Load scenario Command response has been sent.";
        break;
    case SCE_EVENT_CLOSE:
    case SCE_EVENT_START:
    case SCE_EVENT_STOP:
        // With SCE_EVENT_OWN_END the reference comes from the scenario, otherwise from word 0 of
        // the command. The caller has to pass that marker when the event does not answer a
        // command, since engine->message would then name something unrelated.
        b.word(word == SCE_EVENT_OWN_END && scenario != nullptr ? scenario->reference : commandWord(engine, 0));
        b.word(value);
        done = code == SCE_EVENT_CLOSE   ? "Event Close scenario Command response has been sent."
               : code == SCE_EVENT_START ? "Event Start scenario Command response has been sent."
                                         : "Event Stop scenario Command response has been sent.";
        break;
    case SCE_EVENT_PAUSE:
        b.word(commandWord(engine, 0));
        b.word(word);
        b.word(value);
        done = "Event Pause scenario Command response has been sent.";
        break;
    case SCE_EVENT_STATE_CHANGE: {
        const auto* change = static_cast<const SceStateChangeRecord*>(object);
        if (scenario == nullptr || change == nullptr) return -1;
        b.word(scenario->reference);
        b.word(change->fromId);
        b.word(change->toId);
        b.real(scenario->scenarioTime);
        b.real(change->stateTime);
        b.counted(change->fromName, SCENARIO_NAME_SIZE);
        b.counted(change->toName, SCENARIO_NAME_SIZE);
        done = "StateChange Command response has been sent.";
        break;
    }
    case SCE_EVENT_CUSTOM_VARIABLE: {
        const auto* variable = static_cast<const ScenarioCustomVariable*>(object);
        if (scenario == nullptr || variable == nullptr) return -1;
        // A name that fills its whole field is refused, because the layout below needs one byte
        // for the zero that ends it.
        const size_t n = scenarioFieldLength(variable->name, SCENARIO_VARIABLE_SIZE);
        if (n >= SCENARIO_VARIABLE_SIZE) return -1;
        float v = 0.0f;
        // Reads through the engine and not from variable->value, so that STATE_TIME and
        // SCENARIO_TIME are brought up to date before they are reported.
        if (readScenarioCustomVariable(engine, scenario, variable->name, &v) != 0) return -1;
        b.word(scenario->reference);
        b.word(1);
        b.real(v);
        b.bytes().insert(b.bytes().end(), variable->name, variable->name + n);
        b.byte(0);
        // Name, zero and spaces together make exactly SCENARIO_VARIABLE_SIZE bytes. In a 32-byte
        // field a five-letter name is followed by one zero and 26 spaces.
        b.bytes().insert(b.bytes().end(), SCENARIO_VARIABLE_SIZE - n - 1, ' ');
        done = "Event Custom variable scenario Command response has been sent.";
        break;
    }
    case SCE_EVENT_APPLY_MEDICALCOND: {
        if (scenario == nullptr || object == nullptr) return -1;
        b.word(scenario->reference);
        b.word(1);
        // value 1: the object is an event (its text), else a medical-condition object (its name).
        if (value == 1) {
            b.counted(static_cast<const ScenarioEvent*>(object)->text, SCENARIO_EVENT_TEXT_SIZE);
        } else {
            b.counted(static_cast<const ScenarioState*>(object)->name, SCENARIO_NAME_SIZE);
        }
        done = "Event Apply Medicalcond Command response has been sent.";
        break;
    }
    default: return 1;
    }
    // The reference passed here lets send() find or record the scenario's commander. Without a
    // scenario it is SCE_NONE, and the commander table is neither read nor changed.
    const int result = b.send(engine, SCE_CLASS_EVENT, code, scenario != nullptr ? scenario->reference : SCE_NONE);
    trace(done);
    return result;
}

}  // namespace

// Waits for the last message written by the calling thread, so it has to be called on the thread
// that sent it. It returns false when that thread has written nothing or the gateway is not found,
// and otherwise what the wait reports.
bool waitScenarioMessageHandedOn(ScenarioEngine* engine, int32_t timeoutMs) {
    if (engine == nullptr || engine->coreService == nullptr || t_lastSent == 0) return false;
    CoreServiceGateway* g = coreServiceFindGateway(engine->coreService, SCENARIO_ENGINE_GATEWAY_KIND);
    return g != nullptr && csGatewayWaitDispatched(g, t_lastSent, timeoutMs);
}

uint64_t lastScenarioMessageWritten() { return t_lastSent; }

int sendSceReply(Scenario* scenario, const void* object, ScenarioEngine* engine, int32_t messageClass, int32_t code,
                 int32_t value, int32_t word) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioRepliesSource);
        return -1;
    }
    switch (messageClass) {
    case SCE_CLASS_INFO: return sendInfo(engine, code, value);
    case SCE_CLASS_EDIT: return sendEdit(scenario, engine, code);
    case SCE_CLASS_EVENT: return sendEvent(scenario, object, engine, code, value, word);
    default: return 1;
    }
}

int sendSceModifyRefusal(ScenarioEngine* engine, uint8_t subCommand) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioRepliesSource);
        return -1;
    }
    // Keeps the subtraction below within the known sub-commands. The reply code is found by
    // offset, which relies on the reply codes standing in the same order as the command codes.
    if (subCommand < SCE_MODIFY_ADD || subCommand > SCE_MODIFY_DELETE) return 1;
    Builder b;
    b.word(commandWord(engine, 0));
    b.word(commandWord(engine, 1));
    b.word(commandWord(engine, 2));
    b.byte(static_cast<uint8_t>(SCE_MODIFY_REPLY_ADD + (subCommand - SCE_MODIFY_ADD)));
    // With no scenario to name, the reference is the command's own word 0, and a result count of 0
    // closes the message. The layout is that of sendSceModifyReply without its pairs.
    b.word(commandWord(engine, 0));
    b.word(0);
    const int result = b.send(engine, SCE_CLASS_EDIT, SCE_REPLY_MODIFY);
    trace("Response to MODIFY Command (no such scenario) has been sent.");
    return result;
}

// Here subCommand is already one of the reply codes, not the command's code as in
// sendSceModifyRefusal. `results` and `references` are parallel arrays of at least `count`
// entries, which may be null only when count is 0 or less; in that case nothing is sent.
int sendSceModifyReply(ScenarioEngine* engine, uint8_t subCommand, Scenario* scenario, const int32_t* results,
                       const int32_t* references, int32_t count) {
    if (engine == nullptr || (count > 0 && (results == nullptr || references == nullptr))) {
        CS_ARGCHECK_TRACE(kScenarioRepliesSource);
        return -1;
    }
    if (count <= 0) return 1;
    CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioRepliesSource) << "We are in function to send response to the MODIFY command.";
    const char* done;
    switch (subCommand) {
    case SCE_MODIFY_REPLY_ADD: done = "Response to MODIFY OBJECT - ADD Command has been sent."; break;
    case SCE_MODIFY_REPLY_MODIFY: done = "Response to MODIFY OBJECT - MODIFY Command has been sent."; break;
    case SCE_MODIFY_REPLY_DELETE: done = "Response to MODIFY OBJECT - DELETE Command has been sent."; break;
    default: return 1;
    }
    Builder b;
    b.word(commandWord(engine, 0));
    b.word(commandWord(engine, 1));
    b.word(commandWord(engine, 2));
    b.byte(subCommand);
    b.word(scenario != nullptr ? scenario->reference : commandWord(engine, 0));
    b.word(count);
    // Each pair goes out as reference first and result second. The payload is 21 bytes, three
    // words, one byte and two words, plus 8 per pair, so two results give 37 bytes.
    for (int32_t i = 0; i < count; ++i) {
        b.word(references[i]);
        b.word(results[i]);
    }
    const int result = b.send(engine, SCE_CLASS_EDIT, SCE_REPLY_MODIFY);
    trace(done);
    return result;
}
