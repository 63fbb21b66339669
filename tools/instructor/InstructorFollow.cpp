// The instructor tool's follow commands: watch (a patient's values as they come), log (its log
// rows, its scenarios' included) and events (its application and scenario events). Each ends with
// Ctrl-C, its count, or the patient's stop.
#include "InstructorClient.h"
#include "InstructorTool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace instructor;
using namespace std::chrono;

namespace instructor_tool {

bool isStopOf(const AppMessage& m, int32_t patient) {
    int32_t who = 0;
    return m.protocol == 1 && m.category == 3 && m.code == 276 && m.integer(0, &who) && who == patient;
}

// The core service closed the connection while a command followed a patient: the patient's stop,
// when it came (seen, or still among the messages received), ends it as the stop; otherwise the
// core service went away.
int followEnded(InstructorClient& client, int32_t patient, bool stopSeen) {
    if (!stopSeen)
        stopSeen = client.waitFor([patient](const AppMessage& m) { return isStopOf(m, patient); }, milliseconds(0))
                       .has_value();
    std::fflush(stdout);
    if (stopSeen) {
        std::fprintf(stderr, "patient %s stopped\n", hexId(patient).c_str());
        return kExitPatientStopped;
    }
    std::fprintf(stderr, "the core service went away (connection closed) while following patient %s\n",
                 hexId(patient).c_str());
    return kExitTimedOut;
}

int watch(InstructorClient& client, int32_t patient, const std::vector<std::string>& names, int32_t periodUs,
          int64_t count, bool csv, milliseconds timeout) {
    // A list longer than one request carries is refused by the core service whole: said at once.
    const size_t probe = std::find(names.begin(), names.end(), PROBE_VARIABLE) != names.end() ? 0 : 1;
    if (names.size() + probe > static_cast<size_t>(SUBSCRIPTION_NAMES_MAX)) {
        std::fprintf(stderr, "refused: a subscription of %zu names is too long for one request (at most %d)\n",
                     names.size(), SUBSCRIPTION_NAMES_MAX - 1);
        return kExitRefused;
    }
    // One that fits in the request but not in one reply would be answered for its first names
    // only: the names past them would read as unknown. Said at once as well. The added probe is
    // asked last: when the reply is full of the names themselves it is the one left out, and
    // they are all answered.
    if (names.size() > static_cast<size_t>(SUBSCRIPTION_REPLY_ENTRIES_MAX)) {
        std::fprintf(stderr, "refused: a subscription of %zu names is too long for one reply (at most %d)\n",
                     names.size(), SUBSCRIPTION_REPLY_ENTRIES_MAX);
        return kExitRefused;
    }
    // A patient opened and not started has no values that move: its watch would print its header
    // and wait for ever. Said at once. A paused one is watched (its values come again once it is
    // resumed), and said as paused. A patient this core service does not list (another core
    // service's, which the subscription mirrors) goes on as asked.
    const std::optional<int32_t> state = listedState(client, patient, timeout);
    if (!state) return timedOut("GetPatientList", timeout);
    if (*state == kStateCreated || *state == kStateOpened) {
        std::fprintf(stderr, "refused: watch: patient %s is not started (opened, not running); start it first\n",
                     hexId(patient).c_str());
        return kExitRefused;
    }
    client.subscribeEvents(patient);
    // A name the patient does not carry is left out of the reply (and a list of no such name is
    // not answered at all): the probe name, which every patient carries, makes the answer certain.
    std::vector<std::string> asked = names;
    const bool probeAsked = std::find(names.begin(), names.end(), PROBE_VARIABLE) != names.end();
    if (!probeAsked) asked.push_back(PROBE_VARIABLE);
    auto subscribed = client.subscribe(patient, asked, periodUs, timeout);
    // A reply of no entry (not even the probe) refuses the patient itself. For a patient of
    // another core service that means it is not mirrored here: this core service has no
    // connection to the owner (it knows a core service once that one's announcements came, every
    // 2 s, so not yet right after either started, nor one it cannot reach), or the owner has no
    // such patient. The reply is the same for both; the WARNING names the one it was.
    if (subscribed && subscribed->empty() && anotherServices(client, patient)) {
        const unsigned owner = static_cast<uint32_t>(patient) >> 16;
        if (owner >= 1 && owner <= 32767) {
            std::fprintf(stderr,
                         "refused: watch: patient %s is not mirrored: no connection to core service %u (0x%04X), "
                         "its owner (not known here yet: core services announce themselves every 2 s; or not "
                         "reachable), or core service %u refused it (the core service has no patient %s there); "
                         "the core service's WARNING says which\n",
                         hexId(patient).c_str(), owner, owner, owner, hexId(patient).c_str());
            return kExitRefused;
        }
    }
    if (!subscribed || subscribed->empty()) return subscribed && anotherServices(client, patient) ? refusedAsAnothers("refused: watch: ", patient, client.sessionNode()) : noAnswer(client, "the subscription", patient, timeout);
    std::map<int32_t, SubscribedVariable> byHandle;
    for (const SubscribedVariable& v : *subscribed)
        if (probeAsked || v.name != PROBE_VARIABLE) byHandle[v.handle] = v;
    for (const std::string& n : names) {
        bool found = false;
        for (const auto& [handle, v] : byHandle) found = found || v.name == n;
        if (!found) {
            std::fprintf(stderr, "unknown variable: patient %s carries no variable named \"%s\"\n",
                         hexId(patient).c_str(), printableName(n).c_str());
            return kExitUnknownVariable;
        }
    }
    // Subscribed: the follow has begun, and Ctrl-C ends it in order from here, also while the
    // lines below are written.
    g_following = 1;
    // The period the core service granted (it may differ from the one asked for).
    for (const auto& [handle, v] : byHandle)
        std::fprintf(stderr, "# %s every %s ms\n", printableName(v.name).c_str(), exactNumber(v.period / 1000.0).c_str());
    if (*state == kStatePaused)
        std::fprintf(stderr, "# patient %s is paused: its values do not change until it is resumed\n",
                     hexId(patient).c_str());
    const bool table = !csv && ::isatty(STDOUT_FILENO) != 0;
    if (!table) std::printf("seconds,patient,variable,value\n");
    const auto begin = steady_clock::now();
    // A counted watch ends by a deadline: each variable's value comes at least once per period it
    // was granted, of patient time, and a patient runs at a tenth of real time at the slowest, so
    // the N values are due within N times the longest period granted, ten times over, plus the
    // time-out for their way here. A patient whose values do not come (paused, or a mirror whose
    // owner fell silent) does not hold the watch for ever.
    int64_t longestUs = 0;
    for (const auto& [handle, v] : byHandle) longestUs = std::max<int64_t>(longestUs, v.period);
    // In whole ms; past ten years it is no deadline (and would not fit the clock).
    constexpr int64_t kNoDeadlineMs = int64_t{10} * 365 * 86400 * 1000;
    const int64_t timeoutMs = duration_cast<milliseconds>(timeout).count();
    const int64_t periodsMs = longestUs <= 0 ? 0 : (kNoDeadlineMs / longestUs / 10 < count ? kNoDeadlineMs
                                                                                          : 10 * count * longestUs / 1000);
    const int64_t deadlineMs = timeoutMs + periodsMs;
    const bool bounded = count > 0 && deadlineMs < kNoDeadlineMs;
    const auto deadline = bounded ? begin + milliseconds(deadlineMs) : steady_clock::time_point::max();
    auto lastDraw = begin - seconds(1);
    std::string lastEvent;
    int64_t updates = 0;
    while (g_stop == 0 && (count <= 0 || updates < count)) {
        if (steady_clock::now() >= deadline) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "timed out: watch: %lld values of patient %s were asked (--count %lld), %lld arrived within "
                         "%lld ms (the deadline of a counted watch: the time-out, %lld s, and %lld periods of %s ms, "
                         "the longest granted, at the slowest speed, 0.1)\n",
                         static_cast<long long>(count), hexId(patient).c_str(), static_cast<long long>(count),
                         static_cast<long long>(updates), static_cast<long long>(deadlineMs),
                         static_cast<long long>(timeoutMs / 1000), static_cast<long long>(count),
                         exactNumber(static_cast<double>(longestUs) / 1000.0).c_str());
            return kExitTimedOut;
        }
        auto m = client.next(std::min(milliseconds(200), std::max(milliseconds(1), duration_cast<milliseconds>(deadline - steady_clock::now()))));
        if (!m) {
            if (!client.connected()) break;  // the messages received before the close are handled first
            continue;
        }
        const double t = duration<double>(steady_clock::now() - begin).count();
        if (m->protocol != 1) continue;
        if (m->category == 3) {
            int32_t id = 0;
            m->integer(0, &id);
            // Every patient's events reach an application-event subscriber: only the watched one's are shown.
            int32_t attached = 0;
            const bool ours = id == patient || (m->code == 282 && m->integer(4, &attached) && attached == patient);
            if (!ours) continue;
            // 282 names the simulator first (its patient is the watched one).
            lastEvent = std::string(eventName(m->code)) + " (" + std::to_string(m->code) +
                        (m->code == 282 ? ") simulator " : ") patient ") + hexId(id);
            if (!table) std::printf("# %.3f event %s\n", t, lastEvent.c_str());
            if (m->code == 276 && id == patient) {
                // The patient's updates end with its stop.
                std::fflush(stdout);
                std::fprintf(stderr, "patient %s stopped\n", hexId(patient).c_str());
                return kExitPatientStopped;
            }
            continue;
        }
        std::vector<VariableUpdate> list;
        if (m->category != 2 || m->code != 8 || !decodeUpdates(*m, &list)) continue;
        for (const VariableUpdate& u : list) {
            // --count N prints N values exactly, though one message may carry more.
            if (count > 0 && updates >= count) break;
            auto it = byHandle.find(u.handle);
            if (it == byHandle.end()) continue;
            it->second.value = u.value;
            ++updates;
            if (!table) {
                std::printf("%.3f,%s,%s,%s\n", t, hexId(u.patientId).c_str(), printableName(it->second.name).c_str(),
                            exactNumber(u.value).c_str());
            }
        }
        if (table && steady_clock::now() - lastDraw >= milliseconds(250)) {
            lastDraw = steady_clock::now();
            std::printf("\033[H\033[J%-12s %12s   patient %s, %.1f s\n", "variable", "value", hexId(patient).c_str(), t);
            for (const auto& [handle, v] : byHandle)
                std::printf("%-12s %12s\n", printableName(v.name).c_str(), exactNumber(v.value).c_str());
            if (!lastEvent.empty()) std::printf("last event: %s\n", lastEvent.c_str());
        }
        std::fflush(stdout);
    }
    if (g_stop != 0 || (count > 0 && updates >= count)) return 0;
    return followEnded(client, patient, false);
}

// The patient's log as it is written: its own rows and those of its scenarios (open, start,
// pause, state changes, stop, close ...), each with its times. Its stop ends the follow once the
// rows it still owes have come: the scenario engine stops and closes the patient's scenarios one
// by one after the stop, and their rows carry the stop time.
int logRecords(InstructorClient& client, int32_t patient, const std::vector<uint8_t>& classes, int64_t count,
               milliseconds timeout) {
    // A stopped patient has no records to come.
    if (listedState(client, patient, timeout) == std::optional<int32_t>(kStateStopped)) {
        std::fprintf(stderr, "patient %s stopped\n", hexId(patient).c_str());
        return kExitPatientStopped;
    }
    auto id = client.logRegister(NO_ID, LOG_SOURCE_APPLICATION, timeout);
    if (!id) return timedOut("the log engine's registration", timeout);
    if (*id == NO_ID) {
        std::fprintf(stderr, "the log engine refused the registration\n");
        return 1;
    }
    auto accepted = client.logSubscribe(*id, patient, classes, timeout);
    if (!accepted) {
        std::fprintf(stderr, "the log engine accepted none of the classes for patient %s\n", hexId(patient).c_str());
        client.logUnregister(*id);
        return 1;
    }
    // The log engine sends each row as it writes it, and none written before the subscription
    // took effect. The patient's state, asked once it has: one not yet started then has every row
    // from its start row on; of one started already, the rows written before it are missing
    // (its start row may be among them), which is said.
    const std::optional<int32_t> since = listedState(client, patient, timeout);
    const bool startedBefore = since && *since != kStateCreated && *since != kStateOpened && *since != kNotListed;
    std::printf("# subscriber %s, classes", hexId(*id).c_str());
    for (uint8_t c : *accepted) std::printf(" %d", c);
    if (startedBefore)
        std::printf("\n# patient %s had started when the subscription took effect: rows written before it are not "
                    "shown (its start row may be among them)",
                    hexId(patient).c_str());
    std::printf("\nclass,code,log code,patient,patient time,system time,payload bytes\n");
    std::fflush(stdout);
    // The patient's stop ends its records (event 276), as for watch.
    client.subscribeEvents(patient);
    auto stopped = [&] {
        return client.waitFor([patient](const AppMessage& m) { return isStopOf(m, patient); }, milliseconds(0));
    };
    const bool scenarioRows =
        std::find(accepted->begin(), accepted->end(), static_cast<uint8_t>(32)) != accepted->end();
    ScenarioEndsOwed owed(patient);
    auto lastRenewal = steady_clock::now();
    auto lastListed = steady_clock::now();
    auto lastOwedRow = steady_clock::now();
    int64_t received = 0;
    bool ended = false;
    // The scenario engine's list is asked without waiting for it: the rows that come meanwhile are
    // printed as they come, in the order the log engine sent them. The engine may take a while to
    // answer while it ends scenarios, and a row held back behind its reply would be printed after
    // the rows the next life's follower of the id prints in the meantime. One request at a time:
    // what is wanted of the list while one is on its way is asked again once its reply is in.
    struct ListUses {
        bool known = false, opened = false, owe = false, now = false;
        bool any() const { return known || opened || owe || now; }
    };
    ListUses asked, wanted;
    bool listPending = false;
    auto listAskedAt = steady_clock::now();
    auto askList = [&] {
        if (listPending || !wanted.any() || !client.connected() || !client.askScenarioList()) return;
        listPending = true;
        listAskedAt = steady_clock::now();
        asked = wanted;
        wanted = {};
        owed.listAsked();
    };
    // At the stop: the scenarios whose end rows are still to come.
    auto markEnded = [&] {
        ended = true;
        lastOwedRow = steady_clock::now();
        if (!scenarioRows) return;
        wanted.owe = true;
        askList();
        lastListed = steady_clock::now();
    };
    auto listCame = [&](const AppMessage& reply) {
        // A list answered after the stop may name a new patient's scenarios under the id (it
        // may be given again at once): the stop, if it came meanwhile, is taken first.
        if (!ended && stopped().has_value()) markEnded();
        std::vector<ScenarioEntry> listed;
        if (decodeScenarioList(reply, &listed)) {
            const auto now = steady_clock::now();
            if (!ended) owed.known(patient, listed);
            if (asked.opened && !ended) owed.opened(patient, listed);
            if (asked.owe) owed.owe(patient, listed, now);
            if (asked.now || (ended && !asked.owe)) owed.listedNow(listed, now);
            lastListed = now;
        }
        listPending = false;
        asked = {};
        askList();
    };
    auto end = [&](bool owedIn) {
        client.logUnregister(*id);
        std::fflush(stdout);
        if (!owedIn) {
            std::string refs;
            for (int32_t ref : owed.owed()) refs += (refs.empty() ? "" : ", ") + hexId(ref);
            // An open row whose scenario no list named yet has no reference to say.
            for (size_t i = 0; i < owed.unmatchedOpens(); ++i) refs += refs.empty() ? "(opened)" : ", (opened)";
            std::fprintf(stderr, "the end rows of scenarios %s of patient %s did not come within %lld s of its last row\n",
                         refs.c_str(), hexId(patient).c_str(), static_cast<long long>(timeout.count() / 1000));
        }
        std::fprintf(stderr, "patient %s stopped\n", hexId(patient).c_str());
        return kExitPatientStopped;
    };
    // The life's scenarios opened before the subscription took effect: listed now (those opened
    // later have their open rows).
    if (scenarioRows) {
        wanted.known = true;
        askList();
    }
    g_following = 1;
    while (g_stop == 0 && (count <= 0 || received < count)) {
        if (client.connected() && steady_clock::now() - lastRenewal >= seconds(10)) {
            lastRenewal = steady_clock::now();
            client.logRegister(*id, LOG_SOURCE_APPLICATION, timeout);
            // A patient stopped or gone without its stop seen ends it too.
            const std::optional<int32_t> state = ended ? std::nullopt : listedState(client, patient, timeout);
            if (state && (*state == kNotListed || *state == kStateStopped)) markEnded();
        }
        // A list not answered within the time-out is given up (as if the engine listed nothing).
        if (listPending && steady_clock::now() - listAskedAt >= timeout) {
            listPending = false;
            asked = {};
            askList();
        }
        if (ended && !owed.settled() && steady_clock::now() - lastListed >= seconds(1)) {
            lastListed = steady_clock::now();
            wanted.now = true;
            askList();
        }
        // The patient's next row, or the list's reply, whichever comes first.
        std::optional<LogRecordView> r;
        auto m = client.waitFor(
            [&](const AppMessage& x) {
                if (listPending && isScenarioListReply(x)) return true;
                LogRecordView v;
                if (!decodeLogRecord(x, &v) || !logRecordOfPatient(v, patient)) return false;
                r = std::move(v);
                return true;
            },
            milliseconds(ended ? 500 : 200));
        if (m && !r) {
            listCame(*m);
            continue;
        }
        if (!m) {
            // The records of the patient's end come behind its stop: those on their way are
            // printed first (the wait for the next one ends the command once none is owed, and
            // the list asked at the stop has come).
            if (ended && owed.settled() && !listPending && !wanted.any()) return end(true);
            if (ended && steady_clock::now() - lastOwedRow >= timeout) return end(false);
            if (!client.connected()) break;  // the records received before the close were printed
            if (!ended && stopped().has_value()) markEnded();
            continue;
        }
        ++received;
        if (ended) lastOwedRow = steady_clock::now();
        owed.noteRecord(*r);
        // A scenario opened for the patient owes its close row at the stop, whether or not it
        // (or the patient) was ever started; the list names it (an open row heard after the stop
        // is still the life's: the log engine sends it to the life's followers only).
        if (scenarioRows && r->logClass == 32 && r->logCode == LOG_SCENARIO_OPEN) {
            (ended ? wanted.now : wanted.opened) = true;
            askList();
        }
        std::printf("%d,%d,%s,%s,%s,%s,%zu\n", r->logClass, r->code, hexId(r->logCode).c_str(), hexId(patient).c_str(),
                    exactNumber(r->patientTime).c_str(), exactNumber(r->systemTime).c_str(), r->payload.size());
        std::fflush(stdout);
    }
    client.logUnregister(*id);
    if (g_stop != 0 || (count > 0 && received >= count)) return 0;
    return followEnded(client, patient, ended);
}

int events(InstructorClient& client, int32_t patient, int64_t count, milliseconds period, milliseconds timeout) {
    // A patient the core service does not have would never have an event: said at once.
    auto list = client.listPatients(timeout);
    if (!list) return timedOut("GetPatientList", timeout);
    bool known = false;
    int32_t state = 0;
    for (const ListEntry& e : *list) {
        if (e.id != patient) continue;
        known = true;
        state = e.words[1];
    }
    if (!known) {
        if (anotherServices(client, patient)) return refusedAsAnothers("refused: ", patient, client.sessionNode());
        std::fprintf(stderr, "refused: the core service has no patient %s\n", hexId(patient).c_str());
        return kExitRefused;
    }
    // A count of events of a patient opened and not started would wait for ever for events that
    // only come once it runs: said at once, as for a watch. Followed without a count, the events
    // are printed until the tool is ended, its start's among them.
    if (count > 0 && (state == kStateCreated || state == kStateOpened)) {
        std::fprintf(stderr, "refused: events: patient %s is not started (opened, not running); start it first\n",
                     hexId(patient).c_str());
        return kExitRefused;
    }
    // The patient's scenarios: those listed now, and those opened or loaded for it later. The
    // scenario engine's events reach a subscriber whichever patient they concern.
    std::set<int32_t> scenarios;
    if (auto listed = client.scenarioList(timeout)) {
        for (const ScenarioEntry& e : *listed)
            if (e.patientId == patient) scenarios.insert(e.ref);
    }
    // Kinds 3: the application's events and the scenario engine's.
    if (!client.subscribeEventKinds(patient, 3)) return kExitRefused;
    std::printf("source,code,subject,name\n");
    std::fflush(stdout);
    int64_t printed = 0;
    bool stopSeen = false;
    g_following = 1;
    while (g_stop == 0 && (count <= 0 || printed < count)) {
        auto m = client.next(period);
        if (!m) {
            if (!client.connected()) break;  // the events received before the close are printed first
            continue;
        }
        int32_t subject = 0;
        m->integer(0, &subject);
        if (m->protocol == 1 && m->category == 3) {
            // Events of other patients reach a subscriber of every event kind too. A simulator's
            // attach or detach (282) names the simulator first and its patient in the second word.
            int32_t attached = 0;
            const bool ours = subject == patient || m->code == 27 ||
                              (m->code == 282 && m->integer(4, &attached) && attached == patient);
            if (!ours) continue;
            stopSeen = stopSeen || isStopOf(*m, patient);
            std::printf("app,%d,%s,%s\n", m->code, hexId(subject).c_str(), eventName(m->code));
            if (stopSeen) {
                // The patient's events end with its stop, whoever stopped it.
                std::fflush(stdout);
                std::fprintf(stderr, "patient %s stopped\n", hexId(patient).c_str());
                return kExitPatientStopped;
            }
        } else if (m->protocol == SCENARIO_PROTOCOL && m->category == 4) {
            // Open {tag, id, ref, patient, valid} names the new scenario and its patient, Load
            // {tag, patient, loaded} only the patient (the list then names the new scenario);
            // every other event names the scenario first.
            int32_t owner = 0;
            if (m->code == 2 && m->integer(12, &owner) && owner == patient && m->integer(8, &subject)) {
                scenarios.insert(subject);
            } else if (m->code == 3 && m->integer(4, &owner) && owner == patient) {
                subject = owner;
                if (auto listed = client.scenarioList(timeout)) {
                    for (const ScenarioEntry& e : *listed)
                        if (e.patientId == patient) scenarios.insert(e.ref);
                }
            } else if (m->code == 2 || m->code == 3) {
                continue;
            }
            if (m->code != 3 && scenarios.count(subject) == 0) continue;
            std::printf("scenario,%d,%s,%s\n", m->code, hexId(subject).c_str(), scenarioEventName(m->code));
        } else {
            continue;
        }
        ++printed;
        std::fflush(stdout);
    }
    if (g_stop != 0 || (count > 0 && printed >= count)) return 0;
    return followEnded(client, patient, stopSeen);
}

}  // namespace instructor_tool
