// Builders of serialized scenario forms and a recording variable service, shared by the
// scenario engine tests and the fuzz harness.
#pragma once

#include "ScenarioForm.h"
#include "ScenarioRecords.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace scetest {

// Writes a form as its writers do: little-endian words, blank-padded counted texts.
class FormBuilder {
public:
    // Shifting out the low byte first gives the same bytes on a host of either byte order:
    // 0x01020304 becomes 04 03 02 01.
    FormBuilder& word(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The kind sits in the top byte of the word, so it is the last of the four bytes written; bits
    // of a kind above 255 would be shifted out.
    FormBuilder& tag(uint32_t kind) { return word(kind << 24); }
    // Copies the bit pattern instead of converting the number: 1.0f goes out as 0x3F800000, not as
    // 1.
    FormBuilder& real(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return word(bits);
    }
    FormBuilder& value(float f) { return tag(SCENARIO_KIND_VALUE).real(f); }
    // Carries the same tag as a float value, so the bytes alone do not tell the two apart.
    FormBuilder& valueInt(int32_t v) { return tag(SCENARIO_KIND_VALUE).word(static_cast<uint32_t>(v)); }
    // Text tag, L (padded to a multiple of 4 unless `length` is given), the text, blanks.
    static constexpr int64_t kPadded = INT64_MIN;
    // A given `length` changes only the count written; the text and its blanks still follow `s`,
    // so count and content can be made to disagree. The default lies outside the 32-bit range,
    // which leaves -1 usable as a count. For "abcde", (5 + 3) & ~3 gives 8: a count of 8, five
    // letters and three blanks.
    FormBuilder& text(const std::string& s, int64_t length = kPadded) {
        size_t padded = (s.size() + 3) & ~size_t(3);
        tag(SCENARIO_KIND_TEXT).word(static_cast<uint32_t>(length != kPadded ? length : static_cast<int64_t>(padded)));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.insert(bytes_.end(), padded - s.size(), ' ');
        return *this;
    }
    // Always adds exactly 32 bytes: a longer name is cut, a shorter one filled with NULs, and one
    // of 32 characters or more has no terminator.
    FormBuilder& name32(const std::string& s) {
        std::string field = s.substr(0, 32);
        field.resize(32, '\0');
        bytes_.insert(bytes_.end(), field.begin(), field.end());
        return *this;
    }
    FormBuilder& patient(const std::string& n) { return tag(SCENARIO_KIND_PATIENT_VARIABLE).name32(n); }
    FormBuilder& custom(const std::string& n) { return tag(SCENARIO_KIND_CUSTOM_VARIABLE).name32(n); }
    FormBuilder& noName(uint32_t nature) { return word(nature << 24 | 0x010000); }

    // Whole objects.
    FormBuilder& scenario(uint32_t states) { return tag(SCENARIO_KIND_SCENARIO).word(states); }
    // The counts are written as given; the caller must append the matching events and transitions
    // itself.
    FormBuilder& state(const std::string& n, uint32_t events, uint32_t transitions) {
        return tag(SCENARIO_KIND_STATE).text(n).word(events).word(transitions);
    }
    // Starts at the operator word; where a statement tag is needed, the caller writes it first.
    FormBuilder& set(const std::string& variable, float v, int32_t mode = 0) {
        return word(OPERATOR_SET).valueInt(mode).patient(variable).value(v);
    }
    FormBuilder& onset(const std::string& variable, float v, float seconds, int32_t mode = 0) {
        return word(OPERATOR_ONSET).valueInt(mode).patient(variable).value(v).value(seconds);
    }
    FormBuilder& drug(int32_t op, const std::string& name, int32_t doseKind, float amount) {
        return word(static_cast<uint32_t>(op)).patient(name).valueInt(doseKind).value(amount);
    }
    FormBuilder& go(int32_t op, const std::string& target) { return word(static_cast<uint32_t>(op)).text(target); }
    FormBuilder& increment(const std::string& n) { return word(OPERATOR_INCREMENT).custom(n); }
    // An empty `variable` selects the nameless operand, and an empty target leaves out that jump.
    FormBuilder& transition(int32_t compare, uint32_t nature, const std::string& variable, float constant,
                            const std::string& trueTarget, const std::string& elseTarget) {
        tag(SCENARIO_KIND_TRANSITION).tag(SCENARIO_KIND_CONDITION).word(static_cast<uint32_t>(compare));
        if (variable.empty()) {
            noName(nature);
        } else {
            // The nature serves directly as the tag's kind here.
            tag(nature).name32(variable);
        }
        value(constant);
        // Both target slots are always filled, true before else: with "S" and "" a goto to S is
        // followed by one zero word.
        for (const std::string* t : {&trueTarget, &elseTarget}) {
            if (t->empty()) {
                word(0);
            } else {
                go(OPERATOR_GOTO, *t);
            }
        }
        return *this;
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    // Edits made here leave counts and padding already written unadjusted.
    std::vector<uint8_t>& mutableBytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Records every subscribe and publish; names in `refuse` fail.
struct RecordingVariables {
    std::vector<std::string> calls;  // "sub NAME@patient" / "pub NAME@patient"
    std::set<std::string> refuse;
    ScenarioVariableService service{this, subscribe, publish};

    static int subscribe(void* context, const char* name, int32_t patient) {
        return record(context, "sub ", name, patient);
    }
    static int publish(void* context, const char* name, int32_t patient) {
        return record(context, "pub ", name, patient);
    }
    // `context` is the address stored in `service` at construction, so the object should stay in
    // place while the service is used. The call is logged before the refusal is looked up, so
    // refused calls appear in `calls` too; `refuse` matches the name alone, for either operation
    // and any patient.
    static int record(void* context, const char* what, const char* name, int32_t patient) {
        auto* self = static_cast<RecordingVariables*>(context);
        self->calls.push_back(std::string(what) + name + "@" + std::to_string(patient));
        return self->refuse.count(name) != 0 ? -1 : 0;
    }
};

// The form only points into `bytes`, which must outlive it and not be resized meanwhile; an empty
// vector gives a null pointer and length 0.
inline ScenarioForm formOf(const std::vector<uint8_t>& bytes) {
    return ScenarioForm{bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size())};
}

// Stops at the first NUL or at `size`, so a completely filled field without a terminator is read
// whole and no further.
inline std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

// A scenario record released at the end of the scope.
struct OwnedScenario {
    Scenario* s = new Scenario{};
    ~OwnedScenario() {
        // The contents go first, since they are reached through the record that `delete` then
        // releases.
        freeScenarioContents(s);
        delete s;
    }
    Scenario* operator->() { return s; }
    Scenario* get() { return s; }
};

}  // namespace scetest
