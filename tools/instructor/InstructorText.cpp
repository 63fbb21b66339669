// How the instructor tool writes what it echoes (numbers exactly, names on one line) and what a
// follower of a patient's log reads as that patient's rows.
#include "InstructorClient.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace instructor {

namespace {

template <typename T>
std::string shortest(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    // The general form: the shorter of fixed and scientific, each the fewest digits that read back
    // as this very value.
    const auto end = std::to_chars(text, text + sizeof text, value);
    if (end.ec != std::errc()) return "nan";
    return std::string(text, end.ptr);
}

// The length of the valid UTF-8 sequence at `p` (of `left` bytes), 0 when there is none.
size_t utf8Sequence(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n = 0;
    uint32_t code = 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are no text.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    // The C1 controls are control bytes too.
    if (code >= 0x80 && code <= 0x9F) return 0;
    return n;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string exactNumber(float value) { return shortest(value); }
std::string exactNumber(double value) { return shortest(value); }

std::string printableName(const std::string& name) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
        const size_t n = utf8Sequence(p + i, name.size() - i);
        if (n == 0 || (n == 1 && isControl(p[i]))) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", p[i]);
            out += escaped;
            ++i;
            continue;
        }
        out.append(name, i, n);
        i += n;
    }
    return out;
}

bool isTextName(const std::string& name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
        const size_t n = utf8Sequence(p + i, name.size() - i);
        if (n == 0 || (n == 1 && isControl(p[i]))) return false;
        i += n;
    }
    return true;
}

bool logRecordOfPatient(const LogRecordView& r, int32_t patientId) {
    const bool stampedBySecond = r.logClass == 16 || r.logClass == 32;
    return (stampedBySecond ? r.logRef : r.patientRef) == patientId;
}

bool scenarioOpenAccepted(const LogRecordView& r) {
    // {word count 1, flag}: the flag is the second word.
    if (r.payload.size() < 8) return true;
    const uint8_t* w = r.payload.data() + 4;
    const uint32_t flag = r.elementCode == 4
                              ? (uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24)
                              : (uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | uint32_t(w[3]));
    return flag == 1;
}

void ScenarioEndsOwed::known(int32_t patientId, const std::vector<ScenarioEntry>& listed) {
    patient_ = patientId;
    for (const ScenarioEntry& e : listed)
        if (e.patientId == patientId) mine_.insert(e.ref);
    match(listed);
}

void ScenarioEndsOwed::owe(int32_t patientId, const std::vector<ScenarioEntry>& listed,
                           std::chrono::steady_clock::time_point) {
    patient_ = patientId;
    stopped_ = true;
    match(listed);
    // Only the followed life's: a scenario first listed now, that no open row of the life stands
    // for, is a new patient's under the id.
    for (const ScenarioEntry& e : listed)
        if (e.patientId == patientId && mine_.count(e.ref) != 0 && closedSinceAsked_.count(e.ref) == 0)
            owed_.emplace(e.ref, std::nullopt);
    for (int32_t ref : opened_) owed_.emplace(ref, std::nullopt);
}

void ScenarioEndsOwed::opened(int32_t patientId, const std::vector<ScenarioEntry>& listed) {
    patient_ = patientId;
    match(listed);
    for (const ScenarioEntry& e : listed) {
        if (e.patientId != patientId || closedSinceAsked_.count(e.ref) != 0) continue;
        mine_.insert(e.ref);
        opened_.insert(e.ref);
    }
}

void ScenarioEndsOwed::match(const std::vector<ScenarioEntry>& listed) {
    for (auto open = opens_.begin(); open != opens_.end();) {
        if (!open->asked) {
            ++open;
            continue;
        }
        // The earliest opened of the stored scenario's the list names for the patient, not
        // another open row's; none when it was closed before the list was asked, or while it
        // was on its way (its close row came: it owes nothing).
        const ScenarioEntry* found = nullptr;
        for (const ScenarioEntry& e : listed) {
            if (e.patientId != patient_ || e.databaseId != open->databaseId || matched_.count(e.ref) != 0 ||
                closedSinceAsked_.count(e.ref) != 0)
                continue;
            if (found == nullptr || e.ref < found->ref) found = &e;
        }
        if (found != nullptr) {
            matched_.insert(found->ref);
            mine_.insert(found->ref);
            opened_.insert(found->ref);
            if (stopped_) owed_.emplace(found->ref, std::nullopt);
        }
        open = opens_.erase(open);
    }
}

void ScenarioEndsOwed::seen(int32_t ref) {
    if (mine_.count(ref) != 0) return;
    mine_.insert(ref);
    // Not known before: opened once the follow began, so it stands for an open row (the first
    // one come not yet matched; its own may still be on its way).
    if (opens_.empty()) return;
    matched_.insert(ref);
    opens_.erase(opens_.begin());
    opened_.insert(ref);
    if (stopped_) owed_.emplace(ref, std::nullopt);
}

void ScenarioEndsOwed::noteRecord(const LogRecordView& r) {
    if (r.logClass != 32) return;
    if (r.logCode == LOG_SCENARIO_OPEN) {
        // An open row names the stored scenario first.
        if (scenarioOpenAccepted(r)) opens_.push_back({r.patientRef, false});
        return;
    }
    // Every other scenario row names its scenario first.
    seen(r.patientRef);
    if (r.logCode == LOG_SCENARIO_CLOSE) {
        opened_.erase(r.patientRef);
        owed_.erase(r.patientRef);
        closedSinceAsked_.insert(r.patientRef);
    }
}

void ScenarioEndsOwed::listAsked() {
    closedSinceAsked_.clear();
    for (Open& open : opens_) open.asked = true;
}

void ScenarioEndsOwed::listedNow(const std::vector<ScenarioEntry>& listed, std::chrono::steady_clock::time_point now) {
    match(listed);
    for (auto it = owed_.begin(); it != owed_.end();) {
        const bool stillListed =
            std::any_of(listed.begin(), listed.end(), [&](const ScenarioEntry& e) { return e.ref == it->first; });
        if (stillListed) {
            it->second.reset();
        } else if (!it->second) {
            it->second = now;
        } else if (now - *it->second >= kGrace) {
            it = owed_.erase(it);
            continue;
        }
        ++it;
    }
}

std::vector<int32_t> ScenarioEndsOwed::owed() const {
    std::vector<int32_t> refs;
    for (const auto& [ref, missing] : owed_) refs.push_back(ref);
    return refs;
}

}  // namespace instructor
