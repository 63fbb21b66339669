// pellamar-instructor: a command-line instructor application for a running core service.
//
//   pellamar-instructor [--host 127.0.0.1] [--port 55557 | --portbase 55500] [--timeout 10] [--csv]
//                       <command> [arguments]
//
// Commands: patients | profiles | open <profile> | start <patient> | pause <patient> |
// resume <patient> | stop <patient> | drug <patient> <name> <dose> [route] |
// watch <patient> <VAR[,VAR...]> [--period-ms 120] [--count N]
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
                 "  watch <patient> <VAR[,VAR...]> [--period-ms 120] [--count N]\n");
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
    if (args.size() < 2 || !toInt(args[1], INT32_MIN, INT32_MAX, &id)) return usage();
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
