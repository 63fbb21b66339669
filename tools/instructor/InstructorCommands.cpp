// An instructor's commands on a running patient and on its scenarios: variables by name,
// bookmarks, saves, drugs, training cases, and the scenario engine's execution, load and
// read-back. Bodies are written and read as the core service's and the scenario engine's
// decoders and encoders lay them out (every number big-endian in element code 0).
#include "InstructorClient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace instructor {

namespace {

constexpr int32_t kNameField = 32;
constexpr int32_t kControlItem = 36;  // {period, name[32]}
constexpr int32_t kControlReplyItem = 44;  // {handle, period, value, name[32]}
// Names per question of variableNames: the request must fit one frame (the crossbar's and the
// application's headers, two head words, 36 bytes a name) and the answer the service's reply
// buffer (10004 bytes: the application header, two head words, 44 bytes a name).
// How long an announcement of a change may trail the answer that follows it (see controlVariables).
constexpr std::chrono::milliseconds kChangeAnswerGrace{1000};
constexpr size_t kNamesPerQuestion =
    std::min<size_t>((FRAME_LIMIT - 32 - 12 - 8) / kControlItem, (10004 - 12 - 8) / kControlReplyItem);

void appendName(std::vector<uint8_t>& b, const std::string& name, size_t field) {
    std::vector<uint8_t> f(field, 0);
    std::memcpy(f.data(), name.data(), std::min(name.size(), field - 1));
    b.insert(b.end(), f.begin(), f.end());
}

int32_t floatBits(float f) {
    int32_t w = 0;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

bool isPatientMessage(const AppMessage& m, int32_t category, int32_t code, int32_t patientId) {
    int32_t id = 0;
    return m.protocol == 1 && m.category == category && m.code == code && m.integer(0, &id) && id == patientId;
}

}  // namespace

// ---- bodies --------------------------------------------------------------------------------

std::vector<uint8_t> controlSubscribeBody(int32_t patientId, const std::vector<std::string>& names) {
    std::vector<uint8_t> b = wordsBody({patientId, static_cast<int32_t>(names.size())});
    for (const std::string& name : names) {
        const std::vector<uint8_t> period = wordsBody({0});
        b.insert(b.end(), period.begin(), period.end());
        appendName(b, name, kNameField);
    }
    return b;
}

std::vector<uint8_t> controlBody(int32_t patientId, int32_t mode,
                                 const std::vector<std::pair<int32_t, NamedValue>>& items, bool ramp) {
    std::vector<uint8_t> b = wordsBody({patientId, mode, static_cast<int32_t>(items.size())});
    for (const auto& [handle, v] : items) {
        const std::vector<uint8_t> item = ramp ? wordsBody({handle, floatBits(v.value), v.durationMs})
                                               : wordsBody({handle, floatBits(v.value)});
        b.insert(b.end(), item.begin(), item.end());
    }
    return b;
}

std::vector<uint8_t> saveAsBody(int32_t patientId, int32_t ctg, const std::string& name) {
    std::vector<uint8_t> b = wordsBody({patientId, ctg, static_cast<int32_t>(name.size())});
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

std::vector<uint8_t> bookmarkBody(int32_t patientId, const std::string& name) {
    std::vector<uint8_t> b = wordsBody({patientId, static_cast<int32_t>(name.size())});
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

std::vector<uint8_t> resetDrugBody(int32_t patientId, const std::string& name) {
    if (name.empty()) return wordsBody({patientId, NO_ID});
    std::vector<uint8_t> b = wordsBody({patientId, 0});
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

// ---- decoders ------------------------------------------------------------------------------

bool decodeVariableEvent(const AppMessage& m, int32_t* patientId, int32_t* mode, std::vector<VariableEventEntry>* out) {
    int32_t count = 0;
    if (patientId == nullptr || mode == nullptr || out == nullptr || m.protocol != 1 || m.category != 3 ||
        (m.code != 30 && m.code != 31) || !m.integer(0, patientId) || !m.integer(4, mode) || !m.integer(8, &count) ||
        count < 0) {
        return false;
    }
    const bool durations = m.code == 31;
    const uint64_t entry = durations ? 40 : 36;
    if (12 + entry * static_cast<uint64_t>(count) != m.body.size()) return false;
    out->clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = 12 + static_cast<size_t>(entry) * static_cast<size_t>(i);
        VariableEventEntry e;
        m.real(at, &e.value);
        if (durations) m.integer(at + 4, &e.durationMs);
        e.name = m.text(at + (durations ? 8 : 4), kNameField);
        out->push_back(std::move(e));
    }
    return true;
}

bool decodeControlReply(const AppMessage& m, int32_t* patientId, std::vector<SubscribedVariable>* out) {
    int32_t count = 0;
    if (patientId == nullptr || out == nullptr || m.protocol != 1 || m.category != 2 || m.code != 263 ||
        !m.integer(0, patientId) || !m.integer(4, &count) || count < 0) {
        return false;
    }
    if (8 + kControlReplyItem * static_cast<uint64_t>(count) != m.body.size()) return false;
    out->clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = 8 + kControlReplyItem * static_cast<size_t>(i);
        SubscribedVariable v;
        m.integer(at, &v.handle);
        m.integer(at + 4, &v.period);
        m.real(at + 8, &v.value);
        v.name = m.text(at + 12, kNameField);
        out->push_back(std::move(v));
    }
    return true;
}

namespace {
// {id, two or three floats, n, n bytes} at `at`: reply 271 carries {id, physiology time, timer
// time}, an entry of 282 {id, the same two, the time it was last rewound to}. The entry's end in
// `next`; false when it does not lie inside the body.
bool readBookmark(const AppMessage& m, size_t at, int floats, BookmarkEntry* e, size_t* next) {
    float* times[3] = {&e->physiologyTime, &e->timerTime, &e->restoredTime};
    if (!m.integer(at, &e->id)) return false;
    at += 4;
    for (int i = 0; i < floats; ++i, at += 4)
        if (!m.real(at, times[i])) return false;
    int32_t n = 0;
    if (!m.integer(at, &n) || n < 0 || at + 4 + static_cast<uint64_t>(n) > m.body.size()) return false;
    e->name.assign(m.body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   m.body.begin() + static_cast<std::ptrdiff_t>(at + 4 + static_cast<size_t>(n)));
    *next = at + 4 + static_cast<size_t>(n);
    return true;
}
}  // namespace

bool decodeBookmark(const AppMessage& m, BookmarkEntry* out) {
    BookmarkEntry e;
    size_t next = 0;
    if (out == nullptr || m.protocol != 1 || m.category != 2 || m.code != 271 || !m.integer(0, &e.patientId) ||
        !readBookmark(m, 4, 2, &e, &next) || next != m.body.size()) {
        return false;
    }
    *out = std::move(e);
    return true;
}

bool decodeBookmarkList(const AppMessage& m, std::vector<BookmarkEntry>* out) {
    int32_t patient = 0;
    int32_t count = 0;
    if (out == nullptr || m.protocol != 1 || m.category != 2 || m.code != 282 || !m.integer(0, &patient) ||
        !m.integer(4, &count) || count < 0 || 8 + 20 * static_cast<uint64_t>(count) > m.body.size()) {
        return false;
    }
    std::vector<BookmarkEntry> list;
    size_t at = 8;
    for (int32_t i = 0; i < count; ++i) {
        BookmarkEntry e;
        e.patientId = patient;
        if (!readBookmark(m, at, 3, &e, &at)) return false;
        list.push_back(std::move(e));
    }
    if (at != m.body.size()) return false;
    *out = std::move(list);
    return true;
}

bool isBookmarkListRefusal(const AppMessage& m) {
    int32_t patient = 0, count = 0;
    return m.protocol == 1 && m.category == 2 && m.code == 282 && m.integer(0, &patient) && m.integer(4, &count) &&
           count == -1;
}

bool decodeTrainingCaseReply(const AppMessage& m, TrainingCaseReply* out) {
    if (out == nullptr || m.protocol != 1 || m.category != 2 || m.code != 336 || m.body.size() != 16) return false;
    m.integer(0, &out->caseId);
    m.integer(4, &out->userId);
    m.integer(8, &out->patientId);
    m.integer(12, &out->status);
    return true;
}

namespace {

// The head {w0, w1, w2, patient, ref, m} and the whole objects of one reply 259; `m` is the
// scenario's whole object count, which a tree sent in parts repeats in every part.
bool decodeTreeObjects(const AppMessage& m, int32_t* total, ScenarioTree* tree) {
    constexpr size_t kStateHead = 4 + 4 + 128 + 12;  // kind, 0x04000000, name, id, events, transitions
    if (m.protocol != SCENARIO_PROTOCOL || m.category != 2 || m.code != 259 || !m.integer(12, &tree->patientId) ||
        !m.integer(16, &tree->ref) || !m.integer(20, total) || *total < 0) {
        return false;
    }
    size_t at = 24;
    while (at < m.body.size()) {
        ScenarioStateEntry s;
        if (at + kStateHead > m.body.size()) return false;
        m.integer(at, &s.kind);
        s.name = m.text(at + 8, 128);
        m.integer(at + 136, &s.id);
        m.integer(at + 140, &s.eventCount);
        m.integer(at + 144, &s.transitionCount);
        if (s.eventCount < 0 || s.transitionCount < 0) return false;
        const uint64_t refs = 4 * (static_cast<uint64_t>(s.eventCount) + static_cast<uint64_t>(s.transitionCount));
        if (at + kStateHead + refs > m.body.size()) return false;
        at += kStateHead + static_cast<size_t>(refs);
        tree->states.push_back(std::move(s));
    }
    return true;
}

}  // namespace

bool decodeScenarioTree(const AppMessage& m, ScenarioTree* out) {
    int32_t count = 0;
    ScenarioTree tree;
    if (out == nullptr || !decodeTreeObjects(m, &count, &tree) || tree.states.size() != static_cast<size_t>(count))
        return false;
    *out = std::move(tree);
    return true;
}

bool decodeScenarioTreePart(const AppMessage& m, int32_t* total, ScenarioTree* tree) {
    if (total == nullptr || tree == nullptr) return false;
    ScenarioTree part;
    int32_t count = 0;
    if (!decodeTreeObjects(m, &count, &part)) return false;
    if (!tree->states.empty() && (part.ref != tree->ref || count != *total)) return false;
    *total = count;
    tree->patientId = part.patientId;
    tree->ref = part.ref;
    for (ScenarioStateEntry& s : part.states) tree->states.push_back(std::move(s));
    return tree->states.size() <= static_cast<size_t>(count);
}

// ---- variables -----------------------------------------------------------------------------

std::optional<std::vector<SubscribedVariable>> InstructorClient::controlHandles(int32_t patientId,
                                                                               const std::vector<std::string>& names,
                                                                               std::chrono::milliseconds timeout) {
    if (names.empty() || !send(2, 7, controlSubscribeBody(patientId, names))) return {};
    auto reply = waitFor([patientId](const AppMessage& m) { return isPatientMessage(m, 2, 263, patientId); }, timeout);
    int32_t id = 0;
    std::vector<SubscribedVariable> handles;
    if (!reply || !decodeControlReply(*reply, &id, &handles)) return {};
    return handles;
}

VariableCommandResult InstructorClient::controlVariables(int32_t patientId, int32_t mode,
                                                         const std::vector<NamedValue>& values, bool ramp,
                                                         std::chrono::milliseconds timeout) {
    VariableCommandResult result;
    std::vector<std::string> names;
    for (const NamedValue& v : values) {
        if (v.name.empty() || v.name.size() > VARIABLE_NAME_LIMIT) {
            result.status = CommandStatus::UnknownVariable;
            result.unknownName = v.name;
            return result;
        }
        if (!std::isfinite(v.value) || v.durationMs < 0) {
            result.status = CommandStatus::Refused;
            return result;
        }
        names.push_back(v.name);
    }
    if (names.empty()) {
        result.status = CommandStatus::Refused;
        return result;
    }
    subscribeEvents(patientId);
    // Handles are asked for only for names this connection holds none for: asking again for a
    // name it holds is not what the service expects of a controller.
    std::vector<std::string> missing;
    for (const std::string& n : names)
        if (controlHandles_.count({patientId, n}) == 0 && std::find(missing.begin(), missing.end(), n) == missing.end())
            missing.push_back(n);
    if (!missing.empty()) {
        missing.push_back(PROBE_VARIABLE);
        auto handles = controlHandles(patientId, missing, timeout);
        // No answer, or a reply of no entry (not even the probe, which every patient carries):
        // the patient itself was refused, which the caller says as it says no answer.
        if (!handles || handles->empty()) return result;
        for (const SubscribedVariable& h : *handles) controlHandles_[{patientId, h.name}] = h.handle;
    }
    std::vector<std::pair<int32_t, NamedValue>> items;
    for (const NamedValue& v : values) {
        auto it = controlHandles_.find({patientId, v.name});
        if (it == controlHandles_.end()) {
            result.status = CommandStatus::UnknownVariable;
            result.unknownName = v.name;
            return result;
        }
        items.emplace_back(it->second, v);
    }
    // A command that did not go through leaves its names' handles in doubt: the next command on
    // them asks again.
    auto forget = [&] {
        for (const NamedValue& v : values) controlHandles_.erase({patientId, v.name});
    };
    if (!send(2, ramp ? 18 : 8, controlBody(patientId, mode, items, ramp))) {
        forget();
        return result;
    }
    // The service answers a change only with the patient's variable event (30, 31 for a ramp),
    // which names what it applied; a refused value is left out of it, and a request of which
    // nothing was applied is not announced at all. To learn that without waiting out the time
    // limit, a question with a certain answer (control handles for the probe name) follows the
    // change on this connection: the service handles the two in order and announces the change
    // while handling it, so once that answer is here, the event would have come before it. A
    // short grace after the answer covers an event that travels behind it.
    const bool barrier = send(2, 7, controlSubscribeBody(patientId, {PROBE_VARIABLE}));
    const int32_t code = ramp ? 31 : 30;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto until = deadline;
    bool answered = false;
    std::optional<std::vector<VariableEventEntry>> partial;
    auto carries = [&](const VariableEventEntry& e, const NamedValue& v) {
        return e.name == v.name && floatBits(e.value) == floatBits(v.value) && (!ramp || e.durationMs == v.durationMs);
    };
    // The barrier's answer is taken before the command returns, also when the announcement came
    // first: left queued, it would pass for the answer to the next command's question.
    auto awaitBarrier = [&] {
        if (!barrier || answered) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < deadline)
            waitFor([&](const AppMessage& x) { return isPatientMessage(x, 2, 263, patientId); },
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        answered = true;
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto m = waitFor(
            [&](const AppMessage& x) {
                int32_t id = 0;
                if (x.category == 3 && x.code == code && x.integer(0, &id) && id == patientId) return true;
                return barrier && !answered && isPatientMessage(x, 2, 263, patientId);
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (!m) break;
        if (m->category == 2) {
            answered = true;
            until = std::min(deadline, std::chrono::steady_clock::now() + kChangeAnswerGrace);
            continue;
        }
        int32_t id = 0, eventMode = 0;
        std::vector<VariableEventEntry> entries;
        if (!decodeVariableEvent(*m, &id, &eventMode, &entries) || eventMode != mode) continue;
        // The event carries each value as it was asked (and a ramp its duration): an entry is
        // this command's only when it holds this command's value, so that another instructor's
        // change of the same variable meanwhile is never read as this one done.
        size_t named = 0;
        for (const NamedValue& v : values) {
            if (std::any_of(entries.begin(), entries.end(), [&](const VariableEventEntry& e) { return carries(e, v); }))
                ++named;
        }
        if (named == values.size()) {
            result.event = std::move(m);
            result.status = CommandStatus::Done;
            awaitBarrier();
            return result;
        }
        // Perhaps this change with some of its values left out (those were refused), perhaps
        // another party's change that holds one of the same values: decided once the service
        // has answered the question behind the change and no whole announcement came.
        if (named > 0 && !partial) partial = std::move(entries);
    }
    // No whole announcement of the change although the service answered: refused, whole or in
    // part (the values an announcement of it named were taken).
    if (answered) {
        result.status = CommandStatus::Refused;
        for (const NamedValue& v : values) {
            if (!partial || std::none_of(partial->begin(), partial->end(),
                                         [&](const VariableEventEntry& e) { return carries(e, v); }))
                result.refusedNames.push_back(v.name);
        }
    }
    forget();
    return result;
}

std::optional<std::vector<std::string>> InstructorClient::variableNames(int32_t patientId,
                                                                        const std::vector<std::string>& candidates,
                                                                        std::chrono::milliseconds timeout) {
    std::set<std::string> carried;
    for (size_t begin = 0; begin < candidates.size(); begin += kNamesPerQuestion - 1) {
        const size_t end = std::min(candidates.size(), begin + kNamesPerQuestion - 1);
        std::vector<std::string> batch(candidates.begin() + static_cast<std::ptrdiff_t>(begin),
                                       candidates.begin() + static_cast<std::ptrdiff_t>(end));
        batch.push_back(PROBE_VARIABLE);
        auto handles = controlHandles(patientId, batch, timeout);
        if (!handles) return {};
        std::vector<int32_t> given;
        for (const SubscribedVariable& h : *handles) {
            carried.insert(h.name);
            // A name asked twice (the probe is among the candidates) is answered with its one
            // handle twice: it is given back once (a second time it is no longer held).
            if (std::find(given.begin(), given.end(), h.handle) == given.end()) given.push_back(h.handle);
            controlHandles_.erase({patientId, h.name});  // given back below: no longer held
        }
        // The handles taken for the question are given back: {patient, count, handles}.
        std::vector<uint8_t> body = wordsBody({patientId, static_cast<int32_t>(given.size())});
        for (int32_t h : given) {
            const std::vector<uint8_t> w = wordsBody({h});
            body.insert(body.end(), w.begin(), w.end());
        }
        if (!given.empty()) send(2, 21, body);
    }
    std::vector<std::string> names;
    for (const std::string& c : candidates)
        if (carried.count(c) != 0) names.push_back(c);
    return names;
}

// ---- patient commands ----------------------------------------------------------------------

std::optional<AppMessage> InstructorClient::answerOrRefusal(int32_t patientId,
                                                            const std::function<bool(const AppMessage&)>& match,
                                                            std::chrono::milliseconds timeout, bool* refused) {
    if (refused != nullptr) *refused = false;
    // The service answers a refused request with nothing. A question with a certain answer
    // (control handles for the probe name, as behind a change) asked right behind the request is
    // answered only after the request was handled (one thread takes a connection's requests in
    // order, and the patient's owner takes both in order when the patient is another service's):
    // once that answer is here, an answer would have been sent before it, and an event a short
    // grace after it.
    const bool barrier = send(2, 7, controlSubscribeBody(patientId, {PROBE_VARIABLE}));
    auto isList = [patientId](const AppMessage& m) { return isPatientMessage(m, 2, 263, patientId); };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto until = deadline;
    bool answered = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto m = waitFor([&](const AppMessage& x) { return match(x) || (barrier && !answered && isList(x)); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (!m) break;
        if (match(*m)) {
            // The list's answer, when it is still to come, is taken too: left queued, it would
            // pass for the answer to a later question.
            if (barrier && !answered) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() > 0) waitFor(isList, left);
            }
            return m;
        }
        answered = true;
        until = std::min(deadline, std::chrono::steady_clock::now() + kChangeAnswerGrace);
    }
    if (refused != nullptr) *refused = answered;
    return {};
}

std::optional<AppMessage> InstructorClient::resetPatient(int32_t patientId, int32_t flags,
                                                         std::chrono::milliseconds timeout) {
    if (!send(2, 24, wordsBody({patientId, flags}))) return {};
    return eventFor(277, patientId, timeout);
}

std::optional<AppMessage> InstructorClient::speed(int32_t patientId, float value, std::chrono::milliseconds timeout) {
    if (!std::isfinite(value) || !send(2, 4, wordsBody({patientId, floatBits(value)}))) return {};
    return eventFor(279, patientId, timeout);
}

std::optional<BookmarkEntry> InstructorClient::bookmark(int32_t patientId, const std::string& name,
                                                        std::chrono::milliseconds timeout, bool* answeredNone) {
    if (answeredNone != nullptr) *answeredNone = false;
    if (name.size() > 127 || !send(2, 15, bookmarkBody(patientId, name))) return {};
    auto reply = answerOrRefusal(
        patientId, [patientId](const AppMessage& m) { return isPatientMessage(m, 2, 271, patientId); }, timeout, nullptr);
    BookmarkEntry e;
    // A refused bookmark is answered by a reply naming no bookmark (0x7FFFFFFF), or by none.
    if (!reply || !decodeBookmark(*reply, &e)) return {};
    if (e.id == NO_ID) {
        if (answeredNone != nullptr) *answeredNone = true;
        return {};
    }
    return e;
}

std::optional<std::vector<BookmarkEntry>> InstructorClient::listBookmarks(int32_t patientId,
                                                                         std::chrono::milliseconds timeout,
                                                                         bool* refused) {
    if (refused != nullptr) *refused = false;
    if (!send(2, 26, wordsBody({patientId}))) return {};
    auto reply = waitFor([patientId](const AppMessage& m) { return isPatientMessage(m, 2, 282, patientId); }, timeout);
    if (reply && isBookmarkListRefusal(*reply)) {
        if (refused != nullptr) *refused = true;
        return {};
    }
    std::vector<BookmarkEntry> list;
    if (!reply || !decodeBookmarkList(*reply, &list)) return {};
    return list;
}

std::optional<AppMessage> InstructorClient::rewind(int32_t patientId, int32_t bookmarkId,
                                                   std::chrono::milliseconds timeout) {
    if (!send(2, 16, wordsBody({patientId, bookmarkId}))) return {};
    return eventFor(281, patientId, timeout);
}

std::optional<int32_t> InstructorClient::save(int32_t patientId, std::chrono::milliseconds timeout) {
    if (!send(2, 10, wordsBody({patientId, -1}))) return {};
    auto reply = waitFor([patientId](const AppMessage& m) { return isPatientMessage(m, 2, 266, patientId); }, timeout);
    int32_t saved = 0;
    if (!reply || !reply->integer(4, &saved)) return {};
    return saved;
}

std::optional<int32_t> InstructorClient::saveAs(int32_t patientId, const std::string& name,
                                                std::chrono::milliseconds timeout) {
    if (name.empty() || name.size() > 127 || !send(2, 11, saveAsBody(patientId, -1, name))) return {};
    auto reply = waitFor([patientId](const AppMessage& m) { return isPatientMessage(m, 2, 267, patientId); }, timeout);
    int32_t reference = NO_ID;
    if (!reply || !reply->integer(4, &reference)) return {};
    return reference;
}

std::optional<AppMessage> InstructorClient::resetDrug(int32_t patientId, const std::string& name,
                                                      std::chrono::milliseconds timeout) {
    if (name.size() > VARIABLE_NAME_LIMIT || !send(2, 25, resetDrugBody(patientId, name))) return {};
    return answerOrRefusal(
        patientId, [patientId](const AppMessage& m) { return isPatientMessage(m, 3, 35, patientId); }, timeout, nullptr);
}

std::optional<int32_t> InstructorClient::loadDrugList(int32_t patientId, int32_t patientType, int32_t listId,
                                                      std::chrono::milliseconds timeout, bool* refused) {
    if (refused != nullptr) *refused = false;
    // A refused list is answered with nothing: the patient list asked right behind the request
    // is answered only after the request was handled, so a reply would have come before it.
    if (!send(4, 4, wordsBody({patientId, 0, patientType, listId})) || !send(1, 1, {})) return {};
    bool listFirst = false;
    auto reply = replyAheadOfPatientList(
        [patientId](const AppMessage& m) { return isPatientMessage(m, 4, 260, patientId); }, timeout, &listFirst);
    int32_t reference = NO_ID;
    if (!reply || !reply->integer(8, &reference)) {
        if (refused != nullptr) *refused = listFirst;
        return {};
    }
    return reference;
}

std::optional<TrainingCaseReply> InstructorClient::runTrainingCase(int32_t caseId, int32_t userId,
                                                                   std::chrono::milliseconds timeout) {
    if (!sendTrainingCase(caseId, userId)) return {};
    return trainingCaseReply(caseId, userId, timeout);
}

bool InstructorClient::sendTrainingCase(int32_t caseId, int32_t userId) {
    return send(2, 80, wordsBody({caseId, userId}));
}

std::optional<TrainingCaseReply> InstructorClient::trainingCaseReply(int32_t caseId, int32_t userId,
                                                                     std::chrono::milliseconds timeout) {
    auto reply = waitFor(
        [caseId, userId](const AppMessage& m) {
            int32_t t = 0, u = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 336 && m.integer(0, &t) && t == caseId &&
                   m.integer(4, &u) && u == userId;
        },
        timeout);
    TrainingCaseReply r;
    if (!reply || !decodeTrainingCaseReply(*reply, &r)) return {};
    return r;
}

bool InstructorClient::subscribeEventKinds(int32_t patientId, int32_t kinds) {
    return send(1, 32, wordsBody({kinds, patientId, 0, 0}));
}

const char* scenarioEventName(int32_t code) {
    switch (code) {
    case 1: return "state";
    case 2: return "opened";
    case 3: return "loaded";
    case 10: return "closed";
    case 11: return "state changed";
    case 12: return "custom variable";
    case 257: return "started";
    case 258: return "paused/resumed";
    case 261: return "stopped";
    case 262: return "medical condition applied";
    default: return "event";
    }
}

// ---- scenarios -----------------------------------------------------------------------------

namespace {
constexpr int32_t kSceEditClass = 2, kSceExecutionClass = 3, kSceEventClass = 4;
constexpr int32_t kSceLoad = 1, kSceGet = 3, kScePause = 2, kSceJump = 4;
constexpr int32_t kSceStateEvent = 1, kSceLoadEvent = 3, kScePauseEvent = 258, kSceStateChangeEvent = 11, kSceScenarioReply = 259;
}  // namespace

std::optional<AppMessage> InstructorClient::scenarioPause(int32_t ref, bool pause, std::chrono::milliseconds timeout) {
    if (!sendEngine(SCENARIO_PROTOCOL, kSceExecutionClass, kScePause, wordsBody({ref, pause ? 1 : 0}))) return {};
    return scenarioEvent(kScePauseEvent, ref, timeout);
}

bool InstructorClient::scenarioJump(int32_t ref, int32_t stateId) {
    return sendEngine(SCENARIO_PROTOCOL, kSceExecutionClass, kSceJump, wordsBody({ref, stateId}));
}

std::optional<AppMessage> InstructorClient::scenarioInState(int32_t ref, int32_t stateId,
                                                            std::chrono::milliseconds timeout, bool* notCarriedOut) {
    if (notCarriedOut != nullptr) *notCarriedOut = false;
    auto m = waitFor(
        [ref, stateId](const AppMessage& m) {
            int32_t r = 0, state = 0;
            if (m.protocol != SCENARIO_PROTOCOL || m.category != kSceEventClass || !m.integer(0, &r) || r != ref) {
                return false;
            }
            if (m.code == kSceStateEvent) return m.integer(4, &state) && (state == stateId || state == NO_ID);
            return m.code == kSceStateChangeEvent && m.integer(8, &state) && state == stateId;
        },
        timeout);
    int32_t state = 0;
    if (m && m->code == kSceStateEvent && m->integer(4, &state) && state == NO_ID && stateId != NO_ID) {
        if (notCarriedOut != nullptr) *notCarriedOut = true;
        return {};
    }
    return m;
}

std::optional<AppMessage> InstructorClient::scenarioLoad(int32_t patientId, int32_t tag,
                                                         const std::vector<uint8_t>& form,
                                                         std::chrono::milliseconds timeout) {
    std::vector<uint8_t> body = wordsBody({tag, patientId});
    body.insert(body.end(), form.begin(), form.end());
    if (!sendEngine(SCENARIO_PROTOCOL, kSceEditClass, kSceLoad, body)) return {};
    return waitFor(
        [tag, patientId](const AppMessage& m) {
            int32_t t = 0, p = 0;
            return m.protocol == SCENARIO_PROTOCOL && m.category == kSceEventClass && m.code == kSceLoadEvent &&
                   m.body.size() == 12 && m.integer(0, &t) && t == tag && m.integer(4, &p) && p == patientId;
        },
        timeout);
}

std::optional<ScenarioTree> InstructorClient::scenarioRead(int32_t ref, std::chrono::milliseconds timeout) {
    if (!sendEngine(SCENARIO_PROTOCOL, kSceEditClass, kSceGet, wordsBody({0, 0, ref}))) return {};
    // A tree too long for one message comes in parts, each with the whole object count: the
    // read is complete once that many objects arrived.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ScenarioTree tree;
    int32_t total = 0;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto reply = waitFor(
            [ref](const AppMessage& m) {
                int32_t r = 0;
                return m.protocol == SCENARIO_PROTOCOL && m.category == kSceEditClass && m.code == kSceScenarioReply &&
                       m.integer(8, &r) && r == ref;
            },
            std::max(left, std::chrono::milliseconds(0)));
        const size_t before = tree.states.size();
        if (!reply || !decodeScenarioTreePart(*reply, &total, &tree)) return {};
        // A part without objects before the tree is whole would never end it.
        if (tree.states.size() == before && tree.states.size() < static_cast<size_t>(total)) return {};
    } while (tree.states.size() < static_cast<size_t>(total));
    return tree;
}

}  // namespace instructor
