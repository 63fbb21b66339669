// pellamar-instructor: a command-line instructor application for a running core service.
//
//   pellamar-instructor [--host 127.0.0.1] [--port 55557 | --portbase 55500] [--timeout 10] [--csv]
//                       <command> [arguments]
//
// Commands: patients | profiles | open <profile> | start <patient> | pause <patient> |
// resume <patient> | stop <patient> | drug <patient> <name> <dose> [route] |
// watch <patient> <VAR[,VAR...]> [--period-ms 120] [--count N] |
// log <patient> [--classes C[,C...]] [--count N] | scenarios | scenario-open <patient> <scenario> |
// scenario-close|scenario-start|scenario-stop <ref> | simulators |
// attach|detach <simulator-ref> <patient> [name]
//
// simulators prints the core service's simulator list: reference, status (0 registered, 17
// attached, 25 detached), patient and name; --csv gives "ref,status,patient,name" lines.
// attach and detach have no reply of their own: the outcome is the patient's event 282, which the
// core service publishes once it has taken the request up. A refused request (unknown simulator,
// one in use, a patient not running here) publishes nothing, so no event within the time-out is
// reported as "no answer" with exit 1.
//
// log registers with the log engine as a subscriber (source code 7, renewed every 10 s),
// subscribes the patient's log classes (all by default; 1 patient data, 2 application events,
// 3 texts, 16 simulation events, 32 scenario events, 112 external records) and prints one line
// per record it receives: "class,code,log code,patient,patient time,system time,payload bytes".
// Ctrl-C (or the count) ends it; it unregisters before it leaves.
//
// watch subscribes to the variables and to the patient's events and prints the values as they
// arrive: a table redrawn in place on a terminal, or with --csv (or when the output is not a
// terminal) one line per update "seconds,patient,variable,value". Ctrl-C ends it.
#include "InstructorClient.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace instructor;
using namespace std::chrono;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: pellamar-instructor [--host A] [--port P | --portbase B] [--timeout S] [--csv] <command>\n"
                 "  patients                      list the core service's patients\n"
                 "  profiles                      list the patient profiles the core service offers\n"
                 "  open <profile>                open a patient from a stored profile; prints its id\n"
                 "  start|pause|resume|stop <patient>\n"
                 "  drug <patient> <name> <dose> [route]\n"
                 "  watch <patient> <VAR[,VAR...]> [--period-ms 120] [--count N]\n"
                 "  log <patient> [--classes C[,C...]] [--count N]   print the patient's log records\n"
                 "  scenarios                     list the scenario engine's scenarios\n"
                 "  scenario-open <patient> <scenario>   open a stored scenario; prints its reference\n"
                 "  scenario-close|scenario-start|scenario-stop <ref>\n"
                 "  simulators                    list the core service's simulators (--csv for lines)\n"
                 "  attach|detach <simulator-ref> <patient> [name]   attach a simulator to a patient or\n"
                 "                                detach it; the name defaults to the listed one\n");
    return 2;
}

bool toInt(const char* text, int64_t low, int64_t high, int32_t* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool toFloat(const char* text, float* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

std::string hexId(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(id));
    return b;
}

void printList(const std::vector<ListEntry>& list) {
    if (list.empty()) std::printf("(none)\n");
    for (const ListEntry& e : list) std::printf("%s  %-40s  %d %d %d\n", hexId(e.id).c_str(), e.name.c_str(), e.words[0], e.words[1], e.words[2]);
}

// A patient's third word is its speed, a float carried in the word's bits.
void printPatients(const std::vector<ListEntry>& list) {
    if (list.empty()) std::printf("(none)\n");
    for (const ListEntry& e : list) {
        float speed;
        std::memcpy(&speed, &e.words[2], sizeof speed);
        std::printf("%s  %-40s  profile %d  state %d  speed %g\n", hexId(e.id).c_str(), e.name.c_str(), e.words[0],
                    e.words[1], speed);
    }
}

int noAnswer(const char* what) {
    std::fprintf(stderr, "no answer to %s (the core service may not carry out this command)\n", what);
    return 1;
}

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ','))
        if (!name.empty()) names.push_back(name);
    return names;
}

int watch(InstructorClient& client, int32_t patient, const std::vector<std::string>& names, int32_t periodUs,
          int64_t count, bool csv, milliseconds timeout) {
    client.subscribeEvents(patient);
    auto subscribed = client.subscribe(patient, names, periodUs, timeout);
    if (!subscribed) return noAnswer("the subscription");
    std::map<int32_t, SubscribedVariable> byHandle;
    for (const SubscribedVariable& v : *subscribed) byHandle[v.handle] = v;
    const bool table = !csv && ::isatty(STDOUT_FILENO) != 0;
    if (!table) std::printf("seconds,patient,variable,value\n");
    const auto begin = steady_clock::now();
    auto lastDraw = begin - seconds(1);
    std::string lastEvent;
    int64_t updates = 0;
    while (g_stop == 0 && client.connected() && (count <= 0 || updates < count)) {
        auto m = client.next(milliseconds(200));
        if (!m) continue;
        const double t = duration<double>(steady_clock::now() - begin).count();
        if (m->protocol != 1) continue;
        if (m->category == 3) {
            int32_t id = 0;
            m->integer(0, &id);
            lastEvent = std::string(eventName(m->code)) + " (" + std::to_string(m->code) + ") patient " + hexId(id);
            if (!table) std::printf("# %.3f event %s\n", t, lastEvent.c_str());
            continue;
        }
        std::vector<VariableUpdate> list;
        if (m->category != 2 || m->code != 8 || !decodeUpdates(*m, &list)) continue;
        for (const VariableUpdate& u : list) {
            auto it = byHandle.find(u.handle);
            if (it == byHandle.end()) continue;
            it->second.value = u.value;
            ++updates;
            if (!table) std::printf("%.3f,%s,%s,%g\n", t, hexId(u.patientId).c_str(), it->second.name.c_str(), u.value);
        }
        if (table && steady_clock::now() - lastDraw >= milliseconds(250)) {
            lastDraw = steady_clock::now();
            std::printf("\033[H\033[J%-12s %12s   patient %s, %.1f s\n", "variable", "value", hexId(patient).c_str(), t);
            for (const auto& [handle, v] : byHandle) std::printf("%-12s %12.2f\n", v.name.c_str(), v.value);
            if (!lastEvent.empty()) std::printf("last event: %s\n", lastEvent.c_str());
        }
        std::fflush(stdout);
    }
    return client.connected() || g_stop != 0 || (count > 0 && updates >= count) ? 0 : 1;
}

int logRecords(InstructorClient& client, int32_t patient, const std::vector<uint8_t>& classes, int64_t count,
               milliseconds timeout) {
    auto id = client.logRegister(NO_ID, LOG_SOURCE_APPLICATION, timeout);
    if (!id) return noAnswer("the log engine's registration");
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
    std::printf("# subscriber %s, classes", hexId(*id).c_str());
    for (uint8_t c : *accepted) std::printf(" %d", c);
    std::printf("\nclass,code,log code,patient,patient time,system time,payload bytes\n");
    std::fflush(stdout);
    auto lastRenewal = steady_clock::now();
    int64_t received = 0;
    while (g_stop == 0 && client.connected() && (count <= 0 || received < count)) {
        if (steady_clock::now() - lastRenewal >= seconds(10)) {
            lastRenewal = steady_clock::now();
            client.logRegister(*id, LOG_SOURCE_APPLICATION, timeout);
        }
        auto r = client.nextLogRecord(patient, nullptr, milliseconds(200));
        if (!r) continue;
        ++received;
        std::printf("%d,%d,%s,%s,%g,%g,%zu\n", r->logClass, r->code, hexId(r->logCode).c_str(),
                    hexId(r->patientRef).c_str(), r->patientTime, r->systemTime, r->payload.size());
        std::fflush(stdout);
    }
    client.logUnregister(*id);
    return client.connected() || g_stop != 0 || (count > 0 && received >= count) ? 0 : 1;
}

void printScenarios(const std::vector<ScenarioEntry>& list) {
    if (list.empty()) std::printf("(none)\n");
    for (const ScenarioEntry& e : list) {
        std::printf("%s  scenario %d  patient %s  status %d  %s\n", hexId(e.ref).c_str(), e.databaseId,
                    hexId(e.patientId).c_str(), e.status, e.name.c_str());
    }
}

std::string patientText(int32_t id) { return id == NO_ID ? "none" : hexId(id); }

void printSimulators(const std::vector<SimulatorEntry>& list, bool csv) {
    if (csv) {
        std::printf("ref,status,patient,name\n");
        // A name with a comma or quote is quoted so that a line keeps its four fields.
        for (const SimulatorEntry& e : list) {
            std::string name = e.name;
            if (name.find_first_of(",\"\r\n") != std::string::npos) {
                std::string q = "\"";
                for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
                name = q + "\"";
            }
            std::printf("%s,%d,%s,%s\n", hexId(e.ref).c_str(), e.status, patientText(e.patientId).c_str(), name.c_str());
        }
        return;
    }
    if (list.empty()) std::printf("(none)\n");
    for (const SimulatorEntry& e : list) {
        std::printf("%s  status %-2d  patient %-10s  %s\n", hexId(e.ref).c_str(), e.status,
                    patientText(e.patientId).c_str(), e.name.c_str());
    }
}

int attachOrDetach(InstructorClient& client, bool attach, int32_t ref, int32_t patient, std::string name,
                   milliseconds timeout) {
    if (name.empty()) {
        if (auto list = client.listSimulators(timeout)) {
            for (const SimulatorEntry& e : *list)
                if (e.ref == ref) name = e.name;
        }
    }
    client.subscribeEvents(patient);
    bool sent = false;
    auto event = client.attachSimulator(ref, patient, attach, name, timeout, &sent);
    const char* what = attach ? "attach" : "detach";
    if (!sent) {
        std::fprintf(stderr, "the %s request could not be sent\n", what);
        return 1;
    }
    if (!event) {
        std::fprintf(stderr,
                     "%s request sent; no event 282 for simulator %s and patient %s (the core service publishes "
                     "none when it refuses the request)\n",
                     what, hexId(ref).c_str(), hexId(patient).c_str());
        return 1;
    }
    int32_t success = 0;
    event->integer(12, &success);
    if (success == 1) {
        std::printf("%s %s patient %s\n", hexId(ref).c_str(), attach ? "attached to" : "detached from",
                    hexId(patient).c_str());
    } else {
        std::printf("%s %s for patient %s failed\n", hexId(ref).c_str(), what, hexId(patient).c_str());
    }
    return success == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int32_t port = 55557;
    int32_t timeoutS = 10;
    bool csv = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--host" && v != nullptr) {
            host = v;
            ++i;
        } else if (a == "--port" && v != nullptr) {
            if (!toInt(v, 1, 65535, &port)) return usage();
            ++i;
        } else if (a == "--portbase" && v != nullptr) {
            int32_t base = 0;
            if (!toInt(v, 0, 65535 - 57, &base)) return usage();
            port = base + 57;
            ++i;
        } else if (a == "--timeout" && v != nullptr) {
            if (!toInt(v, 1, 3600, &timeoutS)) return usage();
            ++i;
        } else if (a == "--csv") {
            csv = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) return usage();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const milliseconds timeout = seconds(timeoutS);
    const std::string command = args[0];

    InstructorClient client;
    std::string error;
    if (!client.connect(host, static_cast<uint16_t>(port), timeout, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int32_t id = 0;
    if (command == "patients" && args.size() == 1) {
        auto list = client.listPatients(timeout);
        if (!list) return noAnswer("GetPatientList");
        printPatients(*list);
        return 0;
    }
    if (command == "profiles" && args.size() == 1) {
        auto list = client.listProfiles(timeout);
        if (!list) return noAnswer("GetPatientProfileList");
        printList(*list);
        return 0;
    }
    if (command == "scenarios" && args.size() == 1) {
        auto list = client.scenarioList(timeout);
        if (!list) return noAnswer("the scenario list");
        printScenarios(*list);
        return 0;
    }
    if (command == "simulators" && args.size() == 1) {
        auto list = client.listSimulators(timeout);
        if (!list) return noAnswer("GetSimulatorList");
        printSimulators(*list, csv);
        return 0;
    }
    if (args.size() < 2 || !toInt(args[1], INT32_MIN, INT32_MAX, &id)) return usage();
    if ((command == "attach" || command == "detach") && (args.size() == 3 || args.size() == 4)) {
        int32_t patient = 0;
        if (!toInt(args[2], INT32_MIN, INT32_MAX, &patient)) return usage();
        const std::string name = args.size() == 4 ? args[3] : "";
        if (name.size() > 127) return usage();
        return attachOrDetach(client, command == "attach", id, patient, name, timeout);
    }
    if (command == "scenario-open" && args.size() == 3) {
        int32_t scenario = 0;
        if (!toInt(args[2], 0, 0xFFFF, &scenario)) return usage();
        // The tag only pairs the engine's answer with this request.
        auto opened = client.scenarioOpen(id, scenario, static_cast<int32_t>(::getpid() & 0x7FFF), timeout);
        if (!opened) return noAnswer("the scenario open");
        int32_t ref = NO_ID, valid = 0;
        opened->integer(8, &ref);
        opened->integer(16, &valid);
        if (ref == NO_ID || valid != 1) {
            std::fprintf(stderr, "the scenario engine could not open scenario %d for patient %s\n", scenario,
                         hexId(id).c_str());
            return 1;
        }
        std::printf("%s\n", hexId(ref).c_str());
        return 0;
    }
    if ((command == "scenario-close" || command == "scenario-start" || command == "scenario-stop") &&
        args.size() == 2) {
        auto event = command == "scenario-close"   ? client.scenarioClose(id, timeout)
                     : command == "scenario-start" ? client.scenarioStart(id, timeout)
                                                   : client.scenarioStop(id, timeout);
        if (!event) return noAnswer(command.c_str());
        int32_t done = 0;
        event->integer(4, &done);
        std::printf("%s %s %s\n", hexId(id).c_str(), command.c_str() + 9, done == 1 ? "done" : "refused");
        return done == 1 ? 0 : 1;
    }
    if (command == "log" && args.size() >= 2) {
        std::vector<uint8_t> classes;
        int32_t count = 0;
        for (size_t i = 2; i + 1 < args.size(); i += 2) {
            const std::string o = args[i];
            if (o == "--count" && toInt(args[i + 1], 1, INT32_MAX, &count)) continue;
            if (o == "--classes") {
                for (const std::string& c : splitNames(args[i + 1])) {
                    int32_t v = 0;
                    if (!toInt(c.c_str(), 0, 127, &v)) return usage();
                    classes.push_back(static_cast<uint8_t>(v));
                }
                if (classes.empty()) return usage();
                continue;
            }
            return usage();
        }
        if (args.size() % 2 != 0) return usage();
        return logRecords(client, id, classes, count, timeout);
    }
    if (command == "open" && args.size() == 2) {
        auto patient = client.openFromProfile(id, timeout);
        if (!patient) return noAnswer("OpenPatient");
        if (*patient == NO_ID) {
            std::fprintf(stderr, "the core service could not open profile %d\n", id);
            return 1;
        }
        std::printf("%s\n", hexId(*patient).c_str());
        return 0;
    }
    if (command == "start" && args.size() == 2) {
        auto started = client.start(id, timeout);
        if (!started) return noAnswer("start_patient");
        std::printf("%s %s\n", hexId(id).c_str(), *started == 1 ? "started" : "not started");
        return *started == 1 ? 0 : 1;
    }
    if ((command == "pause" || command == "resume" || command == "stop") && args.size() == 2) {
        client.subscribeEvents(id);
        auto event = command == "stop" ? client.stop(id, timeout) : client.pause(id, command == "pause", timeout);
        if (!event) return noAnswer(command.c_str());
        std::printf("%s %s\n", hexId(id).c_str(), eventName(event->code));
        return 0;
    }
    if (command == "drug" && (args.size() == 4 || args.size() == 5)) {
        float dose = 0.0f;
        int32_t route = 0;
        if (!toFloat(args[3], &dose) || (args.size() == 5 && !toInt(args[4], 0, 255, &route))) return usage();
        client.subscribeEvents(id);
        auto event = client.giveDrug(id, args[2], dose, route, timeout);
        if (!event) return noAnswer("drug_patient");
        std::printf("%s %s: %s %g\n", hexId(id).c_str(), eventName(event->code), args[2], dose);
        return 0;
    }
    if (command == "watch" && args.size() >= 3) {
        int32_t periodMs = 120;
        int32_t count = 0;
        for (size_t i = 3; i + 1 < args.size(); i += 2) {
            const std::string o = args[i];
            if (o == "--period-ms" && toInt(args[i + 1], 1, 3600000, &periodMs)) continue;
            if (o == "--count" && toInt(args[i + 1], 1, INT32_MAX, &count)) continue;
            return usage();
        }
        if (args.size() % 2 == 0) return usage();
        const std::vector<std::string> names = splitNames(args[2]);
        if (names.empty()) return usage();
        return watch(client, id, names, periodMs * 1000, count, csv, timeout);
    }
    return usage();
}
