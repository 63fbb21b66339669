// pellamar-instructor: a command-line instructor application for a running core service.
//
//   pellamar-instructor [--host 127.0.0.1] [--port 55557 | --portbase 55500] [--timeout 10] [--csv]
//                       [--period-ms 120] <command> [arguments]
//
// Run with --help for the commands. Exit status: 0 done; 1 refused (the core service answers,
// but did not carry out the command, or reported a failure, or refused the application session,
// for example with all of its agents in use); 2 a wrong command line; 3 a
// variable name the patient does not carry; 4 nothing answers (no core service listening, or no
// answer within the time-out, or the core service closed the connection while `watch`, `log` or
// `events` followed a patient whose stop had not come); 5 the patient stopped while `watch`, `log`
// or `events` followed it; 6 `open` of a
// profile that the core service does not have or refused whole (no patient was opened).
//
// Commands that the core service answers with nothing of their own when it refuses them are
// followed by a second question (the patient or scenario list): when that one is answered the
// command is reported refused, otherwise timed out.
//
// simulators prints the core service's simulator list: reference, status (0 registered, 17
// attached, 25 detached), patient and name; --csv gives "ref,status,patient,name" lines.
// attach and detach have no reply of their own: the outcome is the patient's event 282, which the
// core service publishes once it has taken the request up.
//
// log registers with the log engine as a subscriber (source code 7, renewed every 10 s),
// subscribes the patient's log classes (all by default; 1 patient data, 2 application events,
// 3 texts, 16 simulation events, 32 scenario events, 112 external records) and prints one line
// per record of the patient's log it receives, its scenarios' rows included: "class,code,log
// code,patient,patient time,system time,payload bytes". Ctrl-C (or the count) ends it; so does the
// patient's stop, once the end rows its scenarios owe have come. It unregisters before it leaves.
//
// watch subscribes to the variables and to the patient's events and prints the values as they
// arrive: a table redrawn in place on a terminal, or with --csv (or when the output is not a
// terminal) one line per update "seconds,patient,variable,value". Ctrl-C ends it; so does the
// patient's stop (its event 276: stopped by an instructor, or, for a patient another core
// service owns, that owner stopped it or fell silent), with "patient <id> stopped" on standard
// error and exit status 5. The core service sends every patient's events to an application-event
// subscriber (the subscription is one for all patients): watch shows only its patient's.
//
// A wrong argument is named, with what it accepts, on one line before the usage (exit status 2).
//
// events subscribes to the patient's application events and the scenario engine's events and
// prints one line per event: "app,<code>,<patient>,<name>" or "scenario,<code>,<ref>,<name>".
#include "CSLog.h"
#include "InstructorClient.h"
#include "InstructorRefusals.h"
#include "InstructorTool.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVADataControlGroup.h"
#include "ORVADataIdentifier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace instructor;
using namespace std::chrono;

namespace instructor_tool {

volatile std::sig_atomic_t g_stop = 0;
// Set while watch, log or events follow their patient: Ctrl-C and SIGTERM then end the follow in
// order (exit 0, a log subscriber unregistered). Any other wait (a connection, an answer, a
// command's time-out) ends at once: exit 128 + the signal (130 Ctrl-C, 143 SIGTERM).
volatile std::sig_atomic_t g_following = 0;
// Set from the moment `open`, `training-case` or `start` sends its request until it has said what
// the request did: the first Ctrl-C or SIGTERM is then noted in g_interrupt, and the command takes
// its answer (within its --timeout) and ends what it made before the tool ends with 128 + the
// signal; a second one ends the tool at once.
volatile std::sig_atomic_t g_owning = 0;
volatile std::sig_atomic_t g_interrupt = 0;
void onSignal(int sig) {
    if (g_following != 0) {
        g_stop = 1;
        return;
    }
    if (g_owning != 0 && g_interrupt == 0) {
        g_interrupt = sig;
        return;
    }
    const char* text = g_owning != 0 ? (sig == SIGINT ? "interrupted again (Ctrl-C): what the command made is left as it "
                                                        "is (`patients` lists the patients)\n"
                                                      : "terminated again (SIGTERM): what the command made is left as it "
                                                        "is (`patients` lists the patients)\n")
                       : sig == SIGINT ? "interrupted (Ctrl-C)\n"
                                       : "terminated (SIGTERM)\n";
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    ::_exit(128 + sig);
}
// Set during the first pass over the command line, made before any connection: each command's
// branch returns kChecked once its words are read, and every word at fault ends the tool there.
bool g_checkOnly = false;
constexpr int kChecked = -100;

// The period goes on the wire in microseconds in a 32-bit word.
constexpr int64_t kMaxPeriodMs = INT32_MAX / 1000;

const char* kUsage =
    "usage: pellamar-instructor [--host A] [--port P | --portbase B] [--timeout S] [--csv] [--period-ms M]\n"
    "                           <command> [arguments]\n"
    "lists\n"
    "  patients | profiles | simulators | scenarios\n"
    "patients\n"
    "  open <profile>                      open a patient from a stored profile; prints its id (a profile\n"
    "                                      with values the patient refuses is refused whole: exit status 6)\n"
    "  start|pause|resume|stop <patient>\n"
    "  reset <patient> [flags]             back to its start; flags 1 keeps it running, else paused\n"
    "  speed <patient> <factor>            run the patient at that speed (event 279)\n"
    "  save <patient>                      save it into its stored profile\n"
    "  save-as <patient> <name>            save it as a new profile; prints the new reference\n"
    "  bookmark <patient> <name>           prints the bookmark's id\n"
    "  bookmarks <patient>                 list its bookmarks: id, physiology time, name\n"
    "  rewind <patient> <bookmark>         back to a bookmark (event 281)\n"
    "  training-case <case> [user]         run a training case; prints the patient and status\n"
    "variables (names as the patient knows them, e.g. HR_FACTOR)\n"
    "  set|change <patient> <VAR> <value> [<VAR> <value>...]\n"
    "  override <patient> <VAR> <value> [<VAR> <value>...]   pin values until a change or reset\n"
    "  reset-var <patient> <VAR> [<VAR>...]                  release overrides\n"
    "  ramp <patient> <VAR> <value> <ms>   move the variable to the value over that time; a pulse\n"
    "                                      variable (VENOUS_CO2_SHIFT, DEFIB...) reads the value for\n"
    "                                      that time, then 0: the line says which\n"
    "  fluids <patient> <FLUID> <volume> [ms]   give a fluid volume (0 to 5000 ml per command; a loss at\n"
    "                                      most what the circulation can lose now; a volume or fluid\n"
    "                                      the patient refuses ends with exit status 1)\n"
    "  variables <patient>                 list the physiology variables the patient carries (its drugs,\n"
    "                                      which set and watch also take by name, are not listed)\n"
    "  watch <patient> <VAR[,VAR...]> [--period-ms 120] [--count N]   (period 1 to 2147483 ms)\n"
    "drugs\n"
    "  drug <patient> <name> <dose> [route]\n"
    "  drug-reset <patient> [name]         clear one drug, or all of them\n"
    "  drug-list <patient|all> <patient type> <list id>   load a custom drug list\n"
    "events and logs\n"
    "  events <patient> [--count N]        print application and scenario events\n"
    "  log <patient> [--classes C[,C...]] [--count N]   print the patient's log records\n"
    "scenarios\n"
    "  scenario-open <patient> <scenario>  open a stored scenario; prints its reference\n"
    "  scenario-load <patient> <file>      load a scenario from its serialized form in a file\n"
    "  scenario-read <ref>                 read a scenario back: its states\n"
    "  scenario-start|scenario-pause|scenario-resume|scenario-stop|scenario-close <ref>\n"
    "  scenario-jump <ref> <state id>      jump to a state; waits until the scenario reports it\n"
    "simulators\n"
    "  attach <simulator-ref> <patient> <name>   the name as `simulators` prints it (quoted when it has spaces)\n"
    "  detach <simulator-ref> <patient> [name]\n"
    "numbers are decimal (a leading zero too: 010017 is 10017); ids and codes (patients, profiles, scenarios,\n"
    "states, bookmarks, simulators, cases, users, types, lists, routes, log classes) may be hexadecimal after\n"
    "0x, with no sign; values (factor, value, dose, volume, ms, flags, ports, --timeout, --count, --period-ms)\n"
    "are decimal only: 0x10 as a value is a mistake;\n"
    "options: --host A, the core service's IPv4 address (default 127.0.0.1); --port P, its UI-client port (default\n"
    "55557), or --portbase B, its port base (the port is B + 57), not both; --timeout S, the seconds each wait for\n"
    "an answer lasts, 1 to 3600 (default 10); --csv, lines of values separated by commas; --period-ms M, watch's\n"
    "period (default 120); each option at most once (--count and --classes too)\n"
    "options take their value as the next word (--portbase 35000); Ctrl-C or SIGTERM ends a command at once\n"
    "(exit 130 or 143; watch, log and events end in order with 0; an open or training case whose request left\n"
    "stops the patient it opened first, a start whose request left says what it did first)\n"
    "exit status: 0 done, 1 refused (or no such patient, or the session refused), 2 usage, 3 unknown variable,\n"
    "             4 nothing answers (no core service listening, or no answer within the time-out), 5 the watched\n"
    "             patient stopped, 6 no patient opened from the profile (none of that id, or refused whole)\n";


// Each command's words after its name, as --help shows them.
struct CommandForm {
    const char* name;
    const char* form;
};
const CommandForm kCommandForms[] = {
    {"patients", ""}, {"profiles", ""}, {"simulators", ""}, {"scenarios", ""},
    {"open", "<profile>"}, {"start", "<patient>"}, {"pause", "<patient>"}, {"resume", "<patient>"},
    {"stop", "<patient>"}, {"reset", "<patient> [flags]"}, {"speed", "<patient> <factor>"},
    {"save", "<patient>"}, {"save-as", "<patient> <name>"}, {"bookmark", "<patient> <name>"},
    {"bookmarks", "<patient>"}, {"rewind", "<patient> <bookmark>"}, {"training-case", "<case> [user]"},
    {"set", "<patient> <VAR> <value> [<VAR> <value>...]"}, {"change", "<patient> <VAR> <value> [<VAR> <value>...]"},
    {"override", "<patient> <VAR> <value> [<VAR> <value>...]"}, {"reset-var", "<patient> <VAR> [<VAR>...]"},
    {"ramp", "<patient> <VAR> <value> <ms>"}, {"fluids", "<patient> <FLUID> <volume> [ms]"},
    {"variables", "<patient>"}, {"watch", "<patient> <VAR[,VAR...]> [--period-ms M] [--count N]"},
    {"drug", "<patient> <name> <dose> [route]"}, {"drug-reset", "<patient> [name]"},
    {"drug-list", "<patient|all> <patient type> <list id>"}, {"events", "<patient> [--count N]"},
    {"log", "<patient> [--classes C[,C...]] [--count N]"}, {"scenario-open", "<patient> <scenario>"},
    {"scenario-load", "<patient> <file>"}, {"scenario-read", "<ref>"}, {"scenario-start", "<ref>"},
    {"scenario-pause", "<ref>"}, {"scenario-resume", "<ref>"}, {"scenario-stop", "<ref>"},
    {"scenario-close", "<ref>"}, {"scenario-jump", "<ref> <state id>"},
    {"attach", "<simulator-ref> <patient> <name>"}, {"detach", "<simulator-ref> <patient> [name]"},
};

// The command of the command line, for the one usage line a mistake ends with.
std::string g_command;

const CommandForm* formOf(const std::string& command) {
    for (const CommandForm& f : kCommandForms)
        if (command == f.name) return &f;
    return nullptr;
}

// A mistake on the command line ends with the command's own usage line (the whole list with
// --help), exit status 2.
int usageLine() {
    if (const CommandForm* f = formOf(g_command)) {
        std::fprintf(stderr, "usage: pellamar-instructor [options] %s%s%s\n", f->name, *f->form != '\0' ? " " : "",
                     f->form);
    } else {
        std::fprintf(stderr, "usage: pellamar-instructor [options] <command> [arguments]\n");
    }
    std::fprintf(stderr, "(pellamar-instructor --help lists every command and option)\n");
    return kExitUsage;
}

// A wrong argument is named, with what it accepts, before the usage line. A word of the command
// line is echoed as one line may hold it (a control byte written \xNN): a mistyped word never
// breaks the line or drives the terminal.
int badArgument(const char* argument, const char* text, const char* accepted) {
    std::fprintf(stderr, "bad argument: %s \"%s\" (accepted: %s)\n", argument,
                 printableName(text == nullptr ? "" : text).c_str(), printableName(accepted).c_str());
    return usageLine();
}

// A command's form as words, a place of two words ("<patient type>") as one.
std::vector<std::string> formWords(const char* form) {
    std::vector<std::string> words;
    std::istringstream in(form);
    bool open = false;
    for (std::string w; in >> w;) {
        if (open) {
            words.back() += " " + w;
        } else {
            words.push_back(w);
        }
        open = words.back()[0] == '<' && words.back().find('>') == std::string::npos;
    }
    return words;
}

// A command given too few or too many words: the missing word's place, or the first word too many.
int wrongShape(const std::vector<const char*>& args) {
    const CommandForm* f = formOf(g_command);
    if (f == nullptr) {
        std::fprintf(stderr, "unknown command \"%s\" (accepted: one of the commands --help lists)\n",
                     printableName(g_command).c_str());
        return usageLine();
    }
    std::vector<std::string> required;
    for (const std::string& w : formWords(f->form))
        if (w[0] == '<') required.push_back(w);
    if (args.size() - 1 < required.size()) {
        std::fprintf(stderr, "missing argument: %s needs %s (accepted: %s %s)\n", g_command.c_str(),
                     required[args.size() - 1].c_str(), f->name, f->form);
    } else {
        std::string extra;
        for (size_t i = 1 + required.size(); i < args.size(); ++i)
            extra += (extra.empty() ? "" : " ") + printableName(args[i]);
        if (*f->form == '\0') {
            std::fprintf(stderr, "bad argument: %s does not take \"%s\" (accepted: %s alone, with no word after it)\n",
                         g_command.c_str(), extra.c_str(), f->name);
        } else {
            std::fprintf(stderr, "bad argument: %s does not take \"%s\" (accepted: %s %s)\n", g_command.c_str(),
                         extra.c_str(), f->name, f->form);
        }
    }
    return usageLine();
}

constexpr const char* kPeriodRange = "a decimal whole number of ms from 1 to 2147483";
// A patient's session ends at 86,400 s of its time (the service stops it): a ramp or fluid longer
// would never finish. The service refuses one longer than what is left of the session.
constexpr int32_t kMaxDurationMs = 86400000;
constexpr const char* kDurationRange = "a decimal whole number of ms from 0 to 86400000 (a patient's whole session)";
// What toFloat takes: an exact 0, or a magnitude a float holds (subnormals included).
constexpr const char* kValueRange =
    "a finite decimal number a float holds: 0, or of magnitude from about 1.4e-45 (the smallest subnormal float) "
    "to about 3.4e38";
constexpr const char* kNameRange = "1 to 127 bytes of text, no control characters";
constexpr const char* kTextNameRange = kNameRange;
constexpr const char* kClassesForm = "class numbers 0 to 127 (decimal or 0x hexadecimal), separated by commas";
constexpr const char* kCountRange = "a decimal whole number from 1 to 2147483647";
constexpr const char* kVariableNameRange = "a name of 1 to 31 bytes of text, no control characters";

// A whole number on the command line is decimal (a leading zero is still decimal: 035200 is
// 35200, as Pellamar reads its own -portbase), never octal, with an optional sign and nothing after
// the digits. `hex` lets a number that names something (an id, a code) be written after 0x too.
bool toWhole(const char* text, bool hex, int64_t* out) {
    if (text == nullptr) return false;
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int base = 10;
    if (hex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0') return false;
    uint64_t v = 0;
    for (; *p != '\0'; ++p) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > (uint64_t{1} << 40)) return false;  // far beyond any range asked for below
    }
    *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// A value (a count, a duration, a period, a port, the time-out, a reset's flags) is decimal only:
// `0x10` is a mistake, not 16.
bool toInt(const char* text, int64_t low, int64_t high, int32_t* out) {
    int64_t v = 0;
    if (!toWhole(text, false, &v) || v < low || v > high) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// A code that names something within a range (a stored scenario, a drug's route, a log class):
// decimal or 0x hexadecimal, as ids are.
bool toCode(const char* text, int64_t low, int64_t high, int32_t* out) {
    int64_t v = 0;
    if (!toWhole(text, true, &v) || v < low || v > high) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// An id (patient, profile, scenario, bookmark, simulator, state) is read whole as the 32-bit word
// the wire carries: the tool prints them as 0x%08X, so 0x80000000 to 0xFFFFFFFF are ids too.
bool toId(const char* text, int32_t* out) {
    int64_t v = 0;
    // An id is never negative: "-1" is a mistake, not the word 0xFFFFFFFF.
    if (text == nullptr || *text == '-' || *text == '+') return false;
    if (!toWhole(text, true, &v) || v < 0 || v > int64_t{UINT32_MAX}) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}
constexpr const char* kIdForm = "a whole number with no sign, decimal or 0x hexadecimal, of 32 bits";

// A value that is a float (a speed, a variable's value, a dose, a volume) is a finite decimal
// number: digits with an optional sign, point and exponent. strtof alone would also take
// hexadecimal ("0x10" as 16), "inf", "nan" and leading blanks. A number a float cannot hold is
// refused at either end: one too large would be infinite, and one too small (1e-300) would be
// sent as 0, which is another value (a dose of 0, a fluid volume of 0 that ends the running
// administration). Subnormal floats (1e-40) and an exact 0 ("0", "0.0", "0e5") are floats.
bool toFloat(const char* text, float* out) {
    if (text == nullptr || *text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (std::strchr("0123456789.eE+-", *p) == nullptr) return false;
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    if (v == 0.0f) {
        // Read as 0: only a mantissa of zeros is 0; any other digit there was lost below the
        // smallest float.
        for (const char* p = text; *p != '\0' && *p != 'e' && *p != 'E'; ++p)
            if (*p >= '1' && *p <= '9') return false;
    }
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
    for (const ListEntry& e : list)
        std::printf("%s  %-40s  %d %d %d\n", hexId(e.id).c_str(), printableName(e.name).c_str(), e.words[0], e.words[1],
                    e.words[2]);
}

// A patient's third word is its speed, a float carried in the word's bits.
void printPatients(const std::vector<ListEntry>& list) {
    if (list.empty()) std::printf("(none)\n");
    for (const ListEntry& e : list) {
        float speed;
        std::memcpy(&speed, &e.words[2], sizeof speed);
        std::printf("%s  %-40s  profile %d  state %d  speed %s\n", hexId(e.id).c_str(), printableName(e.name).c_str(),
                    e.words[0], e.words[1], exactNumber(speed).c_str());
    }
}

int timedOut(const char* what, milliseconds timeout) {
    std::fprintf(stderr, "timed out: no answer to %s within %lld s\n", what, static_cast<long long>(timeout.count() / 1000));
    return kExitTimedOut;
}

// A command that went unanswered: a refusal when the core service still answers its patient list
// (and says whether it knows the patient), a time-out otherwise.
int noAnswer(InstructorClient& client, const char* what, int32_t patient, milliseconds timeout) {
    auto list = client.connected() ? client.listPatients(timeout) : std::nullopt;
    if (!list) return timedOut(what, timeout);
    bool known = patient == NO_ID;
    for (const ListEntry& e : *list) known = known || e.id == patient;
    if (!known) {
        std::fprintf(stderr, "refused: %s: the core service has no patient %s\n", what, hexId(patient).c_str());
    } else {
        std::fprintf(stderr, "refused: the core service answers but did not carry out %s\n", what);
    }
    return kExitRefused;
}

// `open`, `training-case` and `start` own their request from before it leaves until they have
// said what it did (g_owning): an interrupt meanwhile is taken up by the command, not by the
// signal handler.
struct OwnedRequest {
    OwnedRequest() {
        g_interrupt = 0;
        g_owning = 1;
    }
    ~OwnedRequest() { g_owning = 0; }
    OwnedRequest(const OwnedRequest&) = delete;
    OwnedRequest& operator=(const OwnedRequest&) = delete;
};

// With PELLAMAR_INSTRUCTOR_HOLD_AFTER_SEND set (the system tests set it), a command that owns its
// request says "# <request> sent" on standard error once the request has left, and waits there
// (at most 120 s) for Ctrl-C or SIGTERM: the one moment an interrupt must not lose what the
// request made, after it left and before its answer is read, is then met for certain.
void holdAfterSend(const char* request) {
    const char* hold = std::getenv("PELLAMAR_INSTRUCTOR_HOLD_AFTER_SEND");
    if (hold == nullptr || *hold == '\0') return;
    std::fprintf(stderr, "# %s sent\n", request);
    std::fflush(stderr);
    const auto deadline = steady_clock::now() + seconds(120);
    while (g_interrupt == 0 && steady_clock::now() < deadline) ::usleep(10000);
}

const char* interruptText(int sig) { return sig == SIGINT ? "interrupted (Ctrl-C)" : "terminated (SIGTERM)"; }

long long wholeSeconds(milliseconds timeout) { return static_cast<long long>(duration_cast<seconds>(timeout).count()); }

// An open interrupted once its request had left. The patient it opened would run on in the core
// service with nobody told of it: the open waits for its answer and stops that patient again.
// One it cannot stop is named, its id on standard output as an open prints it, for whoever
// interrupted to stop it. Ends with 128 + the signal.
int endInterruptedOpen(InstructorClient& client, int32_t profile, const std::optional<int32_t>& patient,
                       milliseconds timeout) {
    const int sig = g_interrupt;
    const char* how = interruptText(sig);
    const unsigned profileId = static_cast<uint32_t>(profile);
    if (!patient) {
        std::fprintf(stderr,
                     "%s: the open of profile %u was sent and its answer did not come within %lld s: a patient may "
                     "have been opened (`patients` lists them; `stop <patient>` ends one)\n",
                     how, profileId, wholeSeconds(timeout));
        return 128 + sig;
    }
    if (*patient == NO_ID) {
        std::fprintf(stderr, "%s: no patient was opened from profile %u (the core service refused the open)\n", how,
                     profileId);
        return 128 + sig;
    }
    client.subscribeEvents(*patient);
    const auto event = client.stop(*patient, timeout);
    int32_t success = 1;
    if (event && !(event->integer(4, &success) && success == 0)) {
        std::fprintf(stderr, "%s: patient %s, which this open had opened from profile %u, was stopped again\n", how,
                     hexId(*patient).c_str(), profileId);
        return 128 + sig;
    }
    std::printf("%s\n", hexId(*patient).c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%s: patient %s was opened from profile %u and could not be stopped again (%s): `stop %s` ends it\n",
                 how, hexId(*patient).c_str(), profileId, event ? "the core service refused the stop" : "no answer to the stop",
                 hexId(*patient).c_str());
    return 128 + sig;
}

// A training case interrupted once its request had left: the patient it opened (and started)
// is stopped again, as an open's, when the core service still runs it (a case refused after
// its open has stopped its patient already); one it cannot stop is named.
int endInterruptedTrainingCase(InstructorClient& client, int32_t caseId, const std::optional<TrainingCaseReply>& reply,
                               milliseconds timeout) {
    const int sig = g_interrupt;
    const char* how = interruptText(sig);
    const unsigned caseNumber = static_cast<uint32_t>(caseId);
    if (!reply) {
        std::fprintf(stderr,
                     "%s: training case %u was sent and its answer did not come within %lld s: a patient may have "
                     "been opened (`patients` lists them; `stop <patient>` ends one)\n",
                     how, caseNumber, wholeSeconds(timeout));
        return 128 + sig;
    }
    const int32_t patient = reply->patientId;
    const std::optional<int32_t> state =
        patient != 0 && patient != NO_ID ? listedState(client, patient, timeout) : std::optional<int32_t>(kNotListed);
    if (state && (*state == kNotListed || *state == kStateStopped)) {
        std::fprintf(stderr, "%s: training case %u left no patient running (status %d)\n", how, caseNumber,
                     reply->status);
        return 128 + sig;
    }
    client.subscribeEvents(patient);
    const auto event = client.stop(patient, timeout);
    int32_t success = 1;
    if (event && !(event->integer(4, &success) && success == 0)) {
        std::fprintf(stderr, "%s: patient %s, which training case %u had opened, was stopped again\n", how,
                     hexId(patient).c_str(), caseNumber);
        return 128 + sig;
    }
    std::printf("training case %d patient %s status %d\n", reply->caseId, hexId(patient).c_str(), reply->status);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: patient %s, which training case %u opened, could not be stopped again: `stop %s` ends it\n",
                 how, hexId(patient).c_str(), caseNumber, hexId(patient).c_str());
    return 128 + sig;
}

// A start interrupted once its request had left. It made nothing new (the patient was opened
// before, by whoever opened it, and is theirs to stop): the start waits for its answer and says
// what it did, so that the one who interrupted knows whether the patient runs.
int endInterruptedStart(int32_t patient, const std::optional<int32_t>& started, milliseconds timeout) {
    const int sig = g_interrupt;
    const char* how = interruptText(sig);
    if (!started) {
        std::fprintf(stderr,
                     "%s: the start of patient %s was sent and its answer did not come within %lld s: it may be "
                     "running (`patients` shows its state)\n",
                     how, hexId(patient).c_str(), wholeSeconds(timeout));
        return 128 + sig;
    }
    std::printf("%s %s\n", hexId(patient).c_str(), *started == 1 ? "started" : "not started");
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the start of patient %s had been sent: the patient %s\n", how, hexId(patient).c_str(),
                 *started == 1 ? "was started and runs" : "was not started");
    return 128 + sig;
}

// The same for the scenario engine, asked for its scenario list.
int noScenarioAnswer(InstructorClient& client, const char* what, int32_t ref, milliseconds timeout) {
    auto list = client.connected() ? client.scenarioList(timeout) : std::nullopt;
    if (!list) return timedOut(what, timeout);
    bool known = false;
    for (const ScenarioEntry& e : *list) known = known || e.ref == ref;
    std::fprintf(stderr, "refused: the scenario engine answers but did not carry out %s%s\n", what,
                 known ? "" : " (no such scenario)");
    return kExitRefused;
}

// A scenario the engine answered as not open (closed since it was listed: its patient's stop
// closes it).
int scenarioGone(const char* command, int32_t ref) {
    std::fprintf(stderr, "refused: %s: no such scenario %s (not open in the scenario engine: closed, as its patient's "
                 "stop does)\n", command, hexId(ref).c_str());
    return kExitRefused;
}

// A scenario the scenario engine does not list (never opened, or closed) is answered by nothing
// to a read or a jump: said at once from its scenario list. -1 when it is listed, the exit code
// otherwise.
int refusedUnlessScenarioListed(InstructorClient& client, const char* command, int32_t ref, milliseconds timeout) {
    auto list = client.scenarioList(timeout);
    if (!list) return timedOut("the scenario list", timeout);
    for (const ScenarioEntry& e : *list)
        if (e.ref == ref) return -1;
    std::fprintf(stderr, "refused: %s: no such scenario %s (not open in the scenario engine)\n", command,
                 hexId(ref).c_str());
    return kExitRefused;
}

// A command on a patient the core service does not have is refused with nothing of its own: said
// at once from its patient list (-1 when it has the patient), rather than after the time-out.

const char* stateName(int32_t state) {
    switch (state) {
        case kNotListed: return "not a patient of the core service";
        case kStateRunning: return "running";
        case kStatePaused: return "paused";
        case kStateStopped: return "stopped";
        default: return "not running (opened, not started)";
    }
}

// The patient's state as the core service lists it (kNotListed when it has no such patient);
// nothing when it did not answer its list.
std::optional<int32_t> listedState(InstructorClient& client, int32_t patient, milliseconds timeout) {
    auto list = client.listPatients(timeout);
    if (!list) return {};
    for (const ListEntry& e : *list)
        if (e.id == patient) return e.words[1];
    return kNotListed;
}

// The cause of a refusal of a patient command when the patient's stop has begun or ended, as the
// core service's list shows it after the answer: listed stopped (its stop is under way), or no
// longer listed (the stop took it off the list; the core service refuses every request for a
// patient from the moment its stop begins). Empty while it is listed living, or without a list.
std::string stopCause(InstructorClient& client, int32_t patient, milliseconds timeout) {
    if (anotherServices(client, patient)) return {};
    const std::optional<int32_t> state = listedState(client, patient, timeout);
    if (state == std::optional<int32_t>(kStateStopped))
        return "the patient is stopping: its stop is under way, and a stopping patient takes no request";
    if (state == std::optional<int32_t>(kNotListed))
        return "the patient is stopping or stopped: the core service lists it no more, and a stopping patient "
               "takes no request";
    return {};
}

std::optional<bool> patientKnown(InstructorClient& client, int32_t patient, milliseconds timeout) {
    const std::optional<int32_t> state = listedState(client, patient, timeout);
    if (!state) return {};
    return *state != kNotListed;
}

// Whether the patient's id carries another core service's node than the session's (its upper half).
bool anotherServices(InstructorClient& client, int32_t patient) {
    return client.sessionNode() != NO_ID &&
           (static_cast<uint32_t>(patient) & 0xFFFF0000u) != static_cast<uint32_t>(client.sessionNode());
}

// The core service's patient table holds 32 patients (its own and the mirrors of others').
constexpr size_t kCoreServiceMostPatients = 32;

// The scenario engine holds at most 20 scenarios, of at most 20 patients.
constexpr size_t kScenarioEngineMostScenarios = 20;
constexpr size_t kScenarioEngineMostPatients = 20;

// The core-service ids Pellamar takes (-csid): a patient id's upper half names its owner.
constexpr unsigned kLowestCoreServiceId = 1;
constexpr unsigned kHighestCoreServiceId = 32767;

// A command on a patient whose id names another core service than the session's, which this one
// neither has nor mirrors: a follow (events, log) would hear nothing of it, and neither makes a
// mirror. Whether a core service of the id's owner runs anywhere this one cannot say, so the
// words name the owner the id gives and leave its running open; an id whose upper half is no
// core-service id at all is no patient of any core service. `prefix` is the command's usual
// refusal, which the words add to.
int refusedAsAnothers(const std::string& prefix, int32_t patient, int32_t sessionNode, bool follow) {
    const unsigned owner = static_cast<uint32_t>(patient) >> 16;
    const unsigned self = static_cast<uint32_t>(sessionNode) >> 16;
    if (owner < kLowestCoreServiceId || owner > kHighestCoreServiceId) {
        std::fprintf(stderr,
                     "%sthe core service has no patient %s, and no core service has: the id's upper half %u "
                     "(0x%04X) is no core-service id (%u to %u)\n",
                     prefix.c_str(), hexId(patient).c_str(), owner, owner, kLowestCoreServiceId, kHighestCoreServiceId);
        return kExitRefused;
    }
    std::fprintf(stderr,
                 "%sthe core service has no patient %s; its id names core service %u (0x%04X), not this one (%u): "
                 "%s core service %u, if one runs with that id\n",
                 prefix.c_str(), hexId(patient).c_str(), owner, owner, self,
                 follow ? "follow it at" : "give the command to", owner);
    return kExitRefused;
}

int refusedUnlessKnown(InstructorClient& client, const std::string& command, int32_t patient, milliseconds timeout) {
    const std::optional<bool> known = patientKnown(client, patient, timeout);
    if (!known) return timedOut("GetPatientList", timeout);
    if (*known) return -1;
    if (anotherServices(client, patient))
        return refusedAsAnothers("refused: " + command + ": ", patient, client.sessionNode(),
                                 command == "log" || command == "events");
    std::fprintf(stderr, "refused: %s: the core service has no patient %s\n", command.c_str(), hexId(patient).c_str());
    return kExitRefused;
}

// A patient command the core service answered as not done: `head` and the cause the tool can be
// sure of (another core service's patient, which only its own service `doneByOwner`; one opened
// and not started; one the service has not), else that the service's log names it. `known`: the
// patient's listed state when the caller has it already.
int refusedWithCause(InstructorClient& client, const std::string& head, const std::string& doneByOwner, int32_t patient,
                     const std::string& subject, milliseconds timeout, std::optional<int32_t> known = {}) {
    if (const unsigned owner = static_cast<uint32_t>(patient) >> 16;
        !doneByOwner.empty() && anotherServices(client, patient) &&
        (owner < kLowestCoreServiceId || owner > kHighestCoreServiceId))
        return refusedAsAnothers(head + ": ", patient, client.sessionNode(), false);
    if (!doneByOwner.empty() && anotherServices(client, patient)) {
        std::fprintf(stderr, "%s: it is a patient of core service %s, and only its own core service %s\n", head.c_str(),
                     com_kelmo::csCoreServiceName(static_cast<uint32_t>(patient) & 0xFFFF0000u).c_str(),
                     doneByOwner.c_str());
        return kExitRefused;
    }
    const std::optional<int32_t> state = known ? known : listedState(client, patient, timeout);
    if (state && (*state == kStateCreated || *state == kStateOpened)) {
        std::fprintf(stderr, "%s: it is not started (opened, not running); start it first\n", head.c_str());
    } else if (state && *state == kStateStopped) {
        std::fprintf(stderr, "%s: the patient is stopping: its stop is under way, and a stopping patient takes no request\n",
                     head.c_str());
    } else if (state && *state == kNotListed) {
        std::fprintf(stderr, "%s: the core service has no patient %s\n", head.c_str(), hexId(patient).c_str());
    } else {
        std::fprintf(stderr, "%s; %s\n", head.c_str(), causeInLog(subject).c_str());
    }
    return kExitRefused;
}

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ','))
        if (!name.empty()) names.push_back(name);
    return names;
}

void printScenarios(const std::vector<ScenarioEntry>& list) {
    if (list.empty()) std::printf("(none)\n");
    for (const ScenarioEntry& e : list) {
        std::printf("%s  scenario %d  patient %s  status %d  %s\n", hexId(e.ref).c_str(), e.databaseId,
                    hexId(e.patientId).c_str(), e.status, printableName(e.name).c_str());
    }
}

std::string patientText(int32_t id) { return id == NO_ID ? "none" : hexId(id); }

void printSimulators(const std::vector<SimulatorEntry>& list, bool csv) {
    if (csv) {
        std::printf("ref,status,patient,name\n");
        // A name with a comma or quote is quoted so that a line keeps its four fields.
        for (const SimulatorEntry& e : list) {
            std::string name = printableName(e.name);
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
                    patientText(e.patientId).c_str(), printableName(e.name).c_str());
    }
}

int attachOrDetach(InstructorClient& client, bool attach, int32_t ref, int32_t patient, std::string name,
                   milliseconds timeout) {
    // A detach without a name is sent without one (the reference and the patient decide): a name
    // looked up here would be whatever host holds the reference now, never a check.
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

// ---- the instructor's commands -----------------------------------------------------------

// The built-in identifiers' names: the candidates of the variables command.
std::vector<std::string> builtinVariableNames() {
    std::vector<std::string> names;
    for (const DataIdentifierEntry& e : g_dataIdentifierTable) {
        const std::string name(e.name, strnlen(e.name, sizeof e.name));
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// "<VAR> <value> [<VAR> <value>...]" from args[from]; values required unless `namesOnly`.
bool namedValues(const std::vector<const char*>& args, size_t from, bool namesOnly, std::vector<NamedValue>* out) {
    for (size_t i = from; i < args.size(); i += namesOnly ? 1 : 2) {
        NamedValue v;
        v.name = args[i];
        if (v.name.empty() || v.name.size() > VARIABLE_NAME_LIMIT || !isTextName(v.name)) {
            std::fprintf(stderr, "bad argument: the variable's name \"%s\" (accepted: %s)\n", printableName(v.name).c_str(),
                         kVariableNameRange);
            return false;
        }
        if (!namesOnly && i + 1 >= args.size()) {
            std::fprintf(stderr, "missing argument: the value of %s (accepted: %s)\n", args[i], kValueRange);
            return false;
        }
        if (!namesOnly && !toFloat(args[i + 1], &v.value)) {
            std::fprintf(stderr, "bad argument: the value of %s \"%s\" (accepted: %s)\n", args[i],
                         printableName(args[i + 1]).c_str(), kValueRange);
            return false;
        }
        // One request holds each variable once: named twice, both values would be sent and the
        // patient would keep only one of them, never both as the line reads.
        if (std::any_of(out->begin(), out->end(), [&v](const NamedValue& e) { return e.name == v.name; })) {
            std::fprintf(stderr, "bad argument: the variable %s is given twice; give each variable once\n",
                         printableName(v.name).c_str());
            return false;
        }
        out->push_back(v);
    }
    if (out->empty()) std::fprintf(stderr, "missing argument: %s needs <VAR>\n", g_command.c_str());
    return !out->empty();
}

// The ramp kind the core service gives a variable: its identifier registry's (the same built-in
// rows and override tables, built here as the service builds them). A name the registry does not
// know (a patient's drug) is added by the service as an extra identifier, which ramps linearly.
int32_t variableRampKind(const std::string& name) {
    if (copyBuiltInIdentifiers() != 0 || buildCoreServiceIdentifiers() != 0) return RAMP_LINEAR;
    const CoreServiceIdentifierRecord* row = findCoreServiceIdentifier(name.c_str());
    return row != nullptr ? row->rampKind : RAMP_LINEAR;
}

// What a ramp taken does, said in its kind's words: a linear ramp stands on the line to its
// target; unit steps move by 1 towards it; a jump holds the value until the duration has passed
// and then gives the target; a pulse gives the target at once and 0 once the duration has passed.
void printRampTaken(int32_t patient, const std::string& name, float value, int32_t durationMs) {
    const std::string id = hexId(patient), shown = printableName(name), target = exactNumber(value);
    switch (variableRampKind(name)) {
    case RAMP_PULSE:
        std::printf("%s pulse %s %s for %d ms, then 0\n", id.c_str(), shown.c_str(), target.c_str(), durationMs);
        break;
    case RAMP_JUMP:
        std::printf("%s jump %s %s after %d ms (its value until then)\n", id.c_str(), shown.c_str(), target.c_str(),
                    durationMs);
        break;
    case RAMP_UNIT_STEPS:
        std::printf("%s ramp %s %s in steps of 1 over %d ms\n", id.c_str(), shown.c_str(), target.c_str(), durationMs);
        break;
    default:
        std::printf("%s ramp %s %s over %d ms\n", id.c_str(), shown.c_str(), target.c_str(), durationMs);
        break;
    }
}

int variableCommand(InstructorClient& client, const std::string& command, int32_t patient, int32_t mode, bool ramp,
                    const std::vector<NamedValue>& values, milliseconds timeout) {
    const VariableCommandResult r = client.controlVariables(patient, mode, values, ramp, timeout);
    switch (r.status) {
    case CommandStatus::Done: {
        int32_t id = 0, eventMode = 0;
        std::vector<VariableEventEntry> entries;
        decodeVariableEvent(*r.event, &id, &eventMode, &entries);
        for (const VariableEventEntry& e : entries) {
            if (mode == MODE_RESET) {
                // A reset writes the variable's own current value back unpinned: the value its
                // event carries is only the word the request carried (0), no value of the patient.
                std::printf("%s %s %s released\n", hexId(id).c_str(), command.c_str(), printableName(e.name).c_str());
            } else if (ramp && command == "ramp") {
                printRampTaken(id, e.name, e.value, e.durationMs);
            } else if (ramp) {
                std::printf("%s %s %s %s over %d ms\n", hexId(id).c_str(), command.c_str(), printableName(e.name).c_str(),
                            exactNumber(e.value).c_str(), e.durationMs);
            } else {
                std::printf("%s %s %s %s\n", hexId(id).c_str(), command.c_str(), printableName(e.name).c_str(),
                            exactNumber(e.value).c_str());
            }
        }
        return 0;
    }
    case CommandStatus::UnknownVariable:
        std::fprintf(stderr, "unknown variable: patient %s carries no variable named \"%s\"\n", hexId(patient).c_str(),
                     printableName(r.unknownName).c_str());
        return kExitUnknownVariable;
    case CommandStatus::Refused:
        // What the patient took of a command refused in part stays applied: each taken value gets
        // its line as a command done whole would print it, the refused ones the refusal line.
        for (const NamedValue& v : values) {
            if (std::find(r.refusedNames.begin(), r.refusedNames.end(), v.name) != r.refusedNames.end()) continue;
            if (mode == MODE_RESET) {
                std::printf("%s %s %s released\n", hexId(patient).c_str(), command.c_str(), printableName(v.name).c_str());
            } else if (ramp && command == "ramp") {
                printRampTaken(patient, v.name, v.value, v.durationMs);
            } else if (ramp) {
                std::printf("%s %s %s %s over %d ms\n", hexId(patient).c_str(), command.c_str(),
                            printableName(v.name).c_str(), exactNumber(v.value).c_str(), v.durationMs);
            } else {
                std::printf("%s %s %s %s\n", hexId(patient).c_str(), command.c_str(), printableName(v.name).c_str(),
                            exactNumber(v.value).c_str());
            }
        }
        std::fflush(stdout);
        if (r.refusedNames.empty() || r.refusedNames.size() == values.size()) {
            if (const std::string cause = stopCause(client, patient, timeout); !cause.empty()) {
                std::fprintf(stderr, "refused: patient %s did not take the %s: %s\n", hexId(patient).c_str(),
                             command.c_str(), cause.c_str());
                return kExitRefused;
            }
        }
        std::fprintf(stderr, "%s\n", variableRefusalLine(command, patient, values, r.refusedNames, client.sessionNode()).c_str());
        return kExitRefused;
    case CommandStatus::TimedOut: break;
    }
    return noAnswer(client, command.c_str(), patient, timeout);
}

bool readFile(const char* path, std::vector<uint8_t>* out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    uint8_t chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        out->insert(out->end(), chunk, chunk + n);
        if (out->size() > static_cast<size_t>(FRAME_LIMIT)) break;
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// A command the engine refused on a scenario it does not list (never opened, or closed) has that
// cause: said, true when it was. A list that does not come leaves the cause unsaid.
bool refusedAsUnlisted(InstructorClient& client, const std::string& command, int32_t ref, milliseconds timeout) {
    auto list = client.scenarioList(timeout);
    if (!list || std::any_of(list->begin(), list->end(), [ref](const ScenarioEntry& e) { return e.ref == ref; }))
        return false;
    std::fprintf(stderr, "refused: %s: no such scenario %s (not open in the scenario engine)\n", command.c_str(),
                 hexId(ref).c_str());
    return true;
}

int scenarioCommand(InstructorClient& client, const std::string& command, const std::vector<const char*>& args,
                    int32_t id, milliseconds timeout) {
    if (command == "scenario-load" && args.size() == 3) {
        std::vector<uint8_t> form;
        // The form rides in one frame with the headers and the two head words.
        if (!readFile(args[2], &form) || form.empty() || form.size() > static_cast<size_t>(FRAME_LIMIT - 32 - 12 - 8)) {
            std::fprintf(stderr, "cannot read a scenario form of at most %d bytes from %s\n", FRAME_LIMIT - 52,
                         printableName(args[2]).c_str());
            return kExitUsage;
        }
        if (g_checkOnly) return kChecked;
        const int32_t tag = static_cast<int32_t>(::getpid() & 0x7FFF);
        client.subscribeEventKinds(id, 3);
        auto before = client.scenarioList(timeout);
        auto loaded = client.scenarioLoad(id, tag, form, timeout);
        if (!loaded) return noScenarioAnswer(client, "the scenario load", NO_ID, timeout);
        int32_t ok = 0;
        loaded->integer(8, &ok);
        if (ok != 1) {
            std::fprintf(stderr, "refused: the scenario engine could not load %s for patient %s\n",
                         printableName(args[2]).c_str(),
                         hexId(id).c_str());
            return kExitRefused;
        }
        // The Load event names no reference: the new one is the patient's scenario that the list
        // did not hold before.
        auto after = client.scenarioList(timeout);
        if (before && after) {
            for (const ScenarioEntry& e : *after) {
                const bool old = std::any_of(before->begin(), before->end(),
                                             [&](const ScenarioEntry& b) { return b.ref == e.ref; });
                if (!old && e.patientId == id) {
                    std::printf("%s\n", hexId(e.ref).c_str());
                    return 0;
                }
            }
        }
        std::printf("loaded\n");
        return 0;
    }
    if (command == "scenario-read" && args.size() == 2) {
        if (g_checkOnly) return kChecked;
        if (const int refused = refusedUnlessScenarioListed(client, "scenario-read", id, timeout); refused != -1)
            return refused;
        auto tree = client.scenarioRead(id, timeout);
        if (!tree) return noScenarioAnswer(client, "the scenario read", id, timeout);
        // Closed since it was listed (its patient's stop closes it): the engine said so at once.
        if (tree->patientId == NO_ID) return scenarioGone("scenario-read", id);
        std::printf("scenario %s patient %s states %zu\n", hexId(tree->ref).c_str(), hexId(tree->patientId).c_str(),
                    tree->states.size());
        for (const ScenarioStateEntry& st : tree->states) {
            // The engine pads its names with spaces.
            const std::string name = st.name.substr(0, st.name.find_last_not_of(' ') + 1);
            std::printf("%s  %s  events %d  transitions %d  %s\n", hexId(st.id).c_str(),
                        st.kind == 0x0A000000 ? "condition" : "state", st.eventCount, st.transitionCount,
                        printableName(name).c_str());
        }
        return 0;
    }
    if (command == "scenario-jump" && args.size() == 3) {
        int32_t state = 0;
        if (!toId(args[2], &state)) return badArgument("the state id", args[2], kIdForm);
        if (g_checkOnly) return kChecked;
        if (const int refused = refusedUnlessScenarioListed(client, "scenario-jump", id, timeout); refused != -1)
            return refused;
        // The engine answers a jump by the scenario's State event (the state it is in after the
        // jump, none when it did not jump), and says its refusal of a state the scenario has not
        // only in its log: the scenario's own states are asked first (the read's request) and a
        // state not among them is refused here at once, by its name.
        auto tree = client.scenarioRead(id, timeout);
        if (!tree) return noScenarioAnswer(client, "the scenario read before the jump", id, timeout);
        if (tree->patientId == NO_ID) return scenarioGone("scenario-jump", id);
        if (std::none_of(tree->states.begin(), tree->states.end(),
                         [state](const ScenarioStateEntry& st) { return st.id == state; })) {
            std::fprintf(stderr, "refused: scenario-jump: scenario %s has no state %s\n", hexId(id).c_str(),
                         hexId(state).c_str());
            return kExitRefused;
        }
        client.subscribeEventKinds(NO_ID, 3);
        if (!client.scenarioJump(id, state)) return timedOut("the scenario jump", timeout);
        bool notCarriedOut = false;
        if (!client.scenarioInState(id, state, timeout, &notCarriedOut)) {
            if (notCarriedOut) {
                if (const std::string cause = stopCause(client, tree->patientId, timeout); !cause.empty()) {
                    std::fprintf(stderr, "refused: scenario-jump: scenario %s did not jump: of its patient %s, %s\n",
                                 hexId(id).c_str(), hexId(tree->patientId).c_str(), cause.c_str());
                    return kExitRefused;
                }
                std::fprintf(stderr,
                             "refused: scenario-jump: scenario %s did not jump: it no longer runs (stopped or closed, "
                             "as its patient's stop does)\n",
                             hexId(id).c_str());
                return kExitRefused;
            }
            return noScenarioAnswer(client, "the scenario jump", id, timeout);
        }
        std::printf("%s in state %s\n", hexId(id).c_str(), hexId(state).c_str());
        return 0;
    }
    if ((command == "scenario-pause" || command == "scenario-resume") && args.size() == 2) {
        if (g_checkOnly) return kChecked;
        auto event = client.scenarioPause(id, command == "scenario-pause", timeout);
        if (!event) return noScenarioAnswer(client, command.c_str(), id, timeout);
        int32_t done = 0;
        event->integer(8, &done);
        if (done != 1 && refusedAsUnlisted(client, command, id, timeout)) return kExitRefused;
        std::printf("%s %s %s\n", hexId(id).c_str(), command.c_str() + 9, done == 1 ? "done" : "refused");
        return done == 1 ? 0 : kExitRefused;
    }
    return wrongShape(args);
}

// Commands on one patient (args[1]) that are not the tool's older ones.
int patientCommand(InstructorClient& client, const std::string& command, const std::vector<const char*>& args,
                   int32_t id, milliseconds timeout) {
    const size_t n = args.size();
    if (command == "set" || command == "change" || command == "override") {
        std::vector<NamedValue> values;
        if (!namedValues(args, 2, false, &values)) return usageLine();
        if (g_checkOnly) return kChecked;
        return variableCommand(client, command, id, command == "override" ? MODE_OVERRIDE : MODE_CHANGE, false, values,
                               timeout);
    }
    if (command == "reset-var") {
        std::vector<NamedValue> values;
        if (!namedValues(args, 2, true, &values)) return usageLine();
        if (g_checkOnly) return kChecked;
        return variableCommand(client, command, id, MODE_RESET, false, values, timeout);
    }
    if (command == "ramp" && n == 5) {
        NamedValue v;
        v.name = args[2];
        if (v.name.empty() || v.name.size() > VARIABLE_NAME_LIMIT || !isTextName(v.name))
            return badArgument("the variable's name", printableName(v.name).c_str(), kVariableNameRange);
        if (!toFloat(args[3], &v.value)) return badArgument("the ramp's value", args[3], kValueRange);
        if (!toInt(args[4], 0, kMaxDurationMs, &v.durationMs)) return badArgument("the ramp's ms", args[4], kDurationRange);
        if (g_checkOnly) return kChecked;
        return variableCommand(client, command, id, MODE_CHANGE, true, {v}, timeout);
    }
    if (command == "fluids" && (n == 4 || n == 5)) {
        NamedValue v;
        v.name = args[2];
        if (v.name.empty() || v.name.size() > VARIABLE_NAME_LIMIT || !isTextName(v.name))
            return badArgument("the variable's name", printableName(v.name).c_str(), kVariableNameRange);
        if (!toFloat(args[3], &v.value)) return badArgument("the fluids' volume", args[3], (std::string(kValueRange) + ", of ml").c_str());
        if (n == 5 && !toInt(args[4], 0, kMaxDurationMs, &v.durationMs))
            return badArgument("the fluids' ms", args[4], kDurationRange);
        if (g_checkOnly) return kChecked;
        return variableCommand(client, command, id, MODE_FLUIDS, n == 5, {v}, timeout);
    }
    if (command == "variables" && n == 2) {
        if (g_checkOnly) return kChecked;
        auto names = client.variableNames(id, builtinVariableNames(), timeout);
        // Every patient carries variables: an empty list is no patient's.
        if (!names || names->empty()) return noAnswer(client, "the variable list", id, timeout);
        for (const std::string& name : *names) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (command == "reset" && (n == 2 || n == 3)) {
        int32_t flags = 0;
        if (n == 3 && !toInt(args[2], INT32_MIN, INT32_MAX, &flags))
            return badArgument("the reset's flags", args[2], "a decimal whole number");
        if (g_checkOnly) return kChecked;
        client.subscribeEvents(id);
        auto event = client.resetPatient(id, flags, timeout);
        if (!event) return noAnswer(client, "reset_patient", id, timeout);
        // Event 277 {patient, success}: a reset that restored nothing says 0.
        int32_t success = 1;
        if (event->integer(4, &success) && success == 0)
            return refusedWithCause(client, "refused: patient " + hexId(id) + " was not reset", "resets it", id,
                                    "the reset", timeout);
        std::printf("%s %s\n", hexId(id).c_str(), eventName(event->code));
        return 0;
    }
    if (command == "speed" && n == 3) {
        float factor = 0.0f;
        if (!toFloat(args[2], &factor)) return badArgument("the speed factor", args[2], kValueRange);
        if (g_checkOnly) return kChecked;
        client.subscribeEvents(id);
        auto event = client.speed(id, factor, timeout);
        if (!event) return noAnswer(client, "speed_patient", id, timeout);
        // Event 279 {patient, speed, success}.
        float granted = 0.0f;
        int32_t success = 0;
        event->real(4, &granted);
        event->integer(8, &success);
        if (success != 1) {
            // Event 279 with success 0 says the speed was refused, not why. The core service's
            // bound is exact: from a tenth of real time (a speed above 50 is run at 50, not
            // refused); any other cause is its WARNING's to name.
            if (!(factor >= MIN_PATIENT_SPEED))
                std::fprintf(stderr,
                             "refused: patient %s kept its speed: speed %s is outside the accepted range 0.1..50 (a "
                             "faster one runs at 50)\n",
                             hexId(id).c_str(), exactNumber(factor).c_str());
            else
                return refusedWithCause(client,
                                        "refused: patient " + hexId(id) + " kept its speed: speed " + exactNumber(factor) +
                                            " was refused (event 279, success 0)",
                                        "sets its speed", id, "the speed", timeout);
            return kExitRefused;
        }
        std::printf("%s speed %s\n", hexId(id).c_str(), exactNumber(granted).c_str());
        return 0;
    }
    if (command == "save" && n == 2) {
        if (g_checkOnly) return kChecked;
        auto saved = client.save(id, timeout);
        if (!saved) return noAnswer(client, "save_patient", id, timeout);
        if (*saved != 1 && anotherServices(client, id))
            return refusedAsAnothers("refused: save: ", id, client.sessionNode(), false);
        if (*saved != 1) {
            if (const std::string cause = stopCause(client, id, timeout); !cause.empty()) {
                std::fprintf(stderr, "refused: patient %s was not saved: %s\n", hexId(id).c_str(), cause.c_str());
                return kExitRefused;
            }
        }
        std::printf("%s %s\n", hexId(id).c_str(), *saved == 1 ? "saved" : "not saved");
        return *saved == 1 ? 0 : kExitRefused;
    }
    if (command == "save-as" && n == 3) {
        const std::string name = args[2];
        if (name.empty() || name.size() > 127 || !isTextName(name))
            return badArgument("the profile's name", printableName(name).c_str(), kNameRange);
        if (g_checkOnly) return kChecked;
        auto reference = client.saveAs(id, name, timeout);
        if (!reference) return noAnswer(client, "saveas_patient", id, timeout);
        // A profile's reference is a positive row id: the core service answers a save it did not
        // make with -1.
        if (*reference == NO_ID || *reference <= 0) {
            if (const std::string cause = stopCause(client, id, timeout); !cause.empty()) {
                std::fprintf(stderr, "refused: patient %s was not saved as \"%s\": %s\n", hexId(id).c_str(),
                             printableName(name).c_str(), cause.c_str());
                return kExitRefused;
            }
            std::fprintf(stderr, "refused: patient %s was not saved as \"%s\"; %s\n", hexId(id).c_str(),
                         printableName(name).c_str(), causeInLog("the save").c_str());
            return kExitRefused;
        }
        // The reply's reference is the core service's whole id of the profile (its id base in the
        // upper half, the profile's row in the lower); `open` takes the profile as the profile list
        // names it, the row alone: that is what is printed, so that `open` takes it as it stands.
        std::printf("%s\n", hexId(*reference & 0xFFFF).c_str());
        return 0;
    }
    if (command == "bookmark" && n == 3) {
        const std::string name = args[2];
        // A bookmark is found again by its name: the core service refuses an empty one.
        if (name.empty() || name.size() > 127 || !isTextName(name))
            return badArgument("the bookmark's name", printableName(name).c_str(), kTextNameRange);
        if (g_checkOnly) return kChecked;
        // Another core service's patient that this one does not list (no mirror of it) is
        // bookmarked by no one here: said at once, as the other commands' refusals of it are,
        // without the wait for an answer that such a request does not get.
        if (anotherServices(client, id)) {
            const std::optional<int32_t> state = listedState(client, id, timeout);
            if (!state) return timedOut("GetPatientList", timeout);
            if (*state == kNotListed) return refusedAsAnothers("refused: bookmark: ", id, client.sessionNode(), false);
        }
        bool answeredNone = false;
        auto b = client.bookmark(id, name, timeout, &answeredNone);
        if (!b) {
            // The service answers a refused bookmark with nothing, or (a patient not started,
            // stopping or stopped) at once with the reply naming no bookmark; a name the
            // patient's bookmarks hold already is a cause the tool can see in their list.
            const std::optional<int32_t> state = listedState(client, id, timeout);
            if (!state) return timedOut("bookmark_patient", timeout);
            const std::string head = "refused: patient " + hexId(id) + " was not bookmarked \"" + printableName(name) + "\"";
            // Answered as one that ended: stopping while it is still listed, stopped once it is not.
            if (answeredNone && (*state == kNotListed || *state == kStateStopped)) {
                std::fprintf(stderr, "%s: %s\n", head.c_str(),
                             *state == kStateStopped ? "the patient is stopping: a stopped patient takes no bookmark"
                                                     : "the patient is stopped: the core service no longer has it");
                return kExitRefused;
            }
            if (*state == kNotListed) return refusedUnlessKnown(client, "bookmark", id, timeout);
            // One opened and not started has no run to bookmark yet: the service refuses it.
            if (*state == kStateCreated || *state == kStateOpened)
                return refusedWithCause(client, head, "", id, "the bookmark", timeout, state);
            if (auto list = client.listBookmarks(id, timeout)) {
                for (const BookmarkEntry& e : *list) {
                    if (e.name != name) continue;
                    std::fprintf(stderr, "%s: it has a bookmark of that name already (%s); a bookmark's name is its key\n",
                                 head.c_str(), hexId(e.id).c_str());
                    return kExitRefused;
                }
            }
            std::fprintf(stderr, "%s; %s\n", head.c_str(), causeInLog("the bookmark").c_str());
            return kExitRefused;
        }
        std::printf("%s\n", hexId(b->id).c_str());
        return 0;
    }
    if (command == "bookmarks" && n == 2) {
        if (g_checkOnly) return kChecked;
        bool refused = false;
        auto list = client.listBookmarks(id, timeout, &refused);
        // A patient without bookmarks gets no reply at all: said as such when the service answers.
        // One not started has no bookmark list (not even its start's): the service refuses it,
        // with a reply of count -1 or with none.
        if (!list) {
            const std::optional<int32_t> state = listedState(client, id, timeout);
            if (!state) return timedOut("bookmarklist_patient", timeout);
            if (*state == kStateCreated || *state == kStateOpened)
                return refusedWithCause(client, "refused: bookmarklist_patient: patient " + hexId(id) + " has no bookmarks",
                                        "", id, "the bookmark list", timeout, state);
            // A refusal is no empty list, whatever else the patient list shows.
            if (refused) {
                if (anotherServices(client, id) && *state == kNotListed)
                    return refusedAsAnothers("refused: bookmarks: the bookmark list was refused: ", id,
                                             client.sessionNode(), false);
                return refusedWithCause(client, "refused: bookmarks: the bookmark list of patient " + hexId(id) +
                                                    " was refused",
                                        "", id, "the bookmark list", timeout, state);
            }
            if (*state != kNotListed) {
                std::printf("(none)\n");
                return 0;
            }
            std::fprintf(stderr, "refused: bookmarklist_patient: the core service has no patient %s\n", hexId(id).c_str());
            return kExitRefused;
        }
        for (const BookmarkEntry& b : *list)
            std::printf("%s  %s ms  %s\n", hexId(b.id).c_str(), exactNumber(b.physiologyTime).c_str(),
                        printableName(b.name).c_str());
        return 0;
    }
    if (command == "rewind" && n == 3) {
        int32_t bookmarkId = 0;
        if (!toId(args[2], &bookmarkId)) return badArgument("the bookmark id", args[2], kIdForm);
        if (g_checkOnly) return kChecked;
        // A rewind to a bookmark the patient has not is answered with nothing: the bookmarks of a
        // patient of this core service are asked first, and a bookmark not among them is said at
        // once (another core service's patient answers through its mirror, if at all).
        if (auto list = anotherServices(client, id) ? std::nullopt : client.listBookmarks(id, timeout);
            list && std::none_of(list->begin(), list->end(), [&](const BookmarkEntry& b) { return b.id == bookmarkId; })) {
            std::fprintf(stderr, "refused: rewind: patient %s has no bookmark %s (pellamar-instructor bookmarks %s lists them)\n",
                         hexId(id).c_str(), hexId(bookmarkId).c_str(), hexId(id).c_str());
            return kExitRefused;
        }
        client.subscribeEvents(id);
        auto event = client.rewind(id, bookmarkId, timeout);
        if (!event) return noAnswer(client, "rewind_patient", id, timeout);
        // Event 281 {patient, success, ...}: a rewind that did not restore the bookmark says 0.
        int32_t success = 1;
        if (event->integer(4, &success) && success == 0)
            return refusedWithCause(client, "refused: patient " + hexId(id) + " was not rewound to " + hexId(bookmarkId),
                                    "rewinds it", id, "the rewind", timeout);
        std::printf("%s %s to %s\n", hexId(id).c_str(), eventName(event->code), hexId(bookmarkId).c_str());
        return 0;
    }
    if (command == "drug-reset" && (n == 2 || n == 3)) {
        const std::string name = n == 3 ? args[2] : "";
        if (n == 3 && (name.empty() || name.size() > VARIABLE_NAME_LIMIT || !isTextName(name)))
            return badArgument("the drug's name", printableName(name).c_str(), kVariableNameRange);
        if (g_checkOnly) return kChecked;
        client.subscribeEvents(id);
        auto event = client.resetDrug(id, name, timeout);
        if (!event) return noAnswer(client, "resetdrug_patient", id, timeout);
        std::printf("%s %s %s\n", hexId(id).c_str(), eventName(event->code), name.empty() ? "(all)" : printableName(name).c_str());
        return 0;
    }
    if (command == "events" && n > 4 && std::string(args[2]) == "--count") {
        std::string extra;
        for (size_t i = 4; i < n; ++i) extra += (extra.empty() ? "" : " ") + printableName(args[i]);
        std::fprintf(stderr, "bad argument: events does not take \"%s\" (accepted: events <patient> [--count N])\n",
                     extra.c_str());
        return usageLine();
    }
    if (command == "events" && (n == 2 || n == 4)) {
        int32_t count = 0;
        if (n == 4 && std::string(args[2]) != "--count") return badArgument("events' option", args[2], "--count N");
        if (n == 4 && !toInt(args[3], 1, INT32_MAX, &count)) return badArgument("--count", args[3], kCountRange);
        if (g_checkOnly) return kChecked;
        return events(client, id, count, milliseconds(200), timeout);
    }
    return wrongShape(args);
}

int runCommand(InstructorClient& client, const std::vector<const char*>& args, int32_t periodMs, bool csv,
               milliseconds timeout);

// The patient a command line names, from its command's form: the word in the place of
// <patient> (or <patient|all> when it is not "all"); nothing for a command on no patient.
std::optional<int32_t> patientOf(const std::vector<const char*>& args) {
    const CommandForm* f = formOf(args[0]);
    if (f == nullptr) return {};
    size_t place = 1;
    for (const std::string& w : formWords(f->form)) {
        if (w != "<patient>" && w != "<patient|all>") {
            ++place;
            continue;
        }
        int32_t id = 0;
        if (place >= args.size() || std::string(args[place]) == "all" || !toId(args[place], &id)) return {};
        return id;
    }
    return {};
}

int usageToStdout() {
    std::fputs(kUsage, stdout);
    return 0;
}

}  // namespace instructor_tool

using namespace instructor_tool;

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int32_t port = 55557;
    int32_t timeoutS = 10;
    int32_t periodMs = 120;
    bool csv = false;
    std::vector<const char*> args;
    // The options a command takes after its own words; any other word that starts with "--" is an
    // option the tool does not have.
    const std::set<std::string> commandOptions = {"--count", "--classes"};
    // Each option is given at most once, and the port by one of its two spellings: the tool would
    // otherwise take the last in silence, which is seldom what the one who typed both meant.
    std::map<std::string, std::string> given;  // the setting (--port for --portbase) -> the word given
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool takesValue = a == "--host" || a == "--port" || a == "--portbase" || a == "--timeout" ||
                                a == "--period-ms" || commandOptions.count(a) != 0;
        if (a == "--help" || a == "-h") {
            return usageToStdout();
        } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            const std::string name = a.substr(0, a.find('='));
            const std::string form = name + " " + a.substr(a.find('=') + 1) + ", the value as the next word";
            return badArgument("the option", a.c_str(), form.c_str());
        } else if (takesValue && v == nullptr) {
            std::fprintf(stderr, "missing argument: %s needs a value after it\n", a.c_str());
            return usageLine();
        }
        if (a == "--host") {
            in_addr address{};
            if (::inet_pton(AF_INET, v, &address) != 1)
                return badArgument("--host", v, "an IPv4 address such as 127.0.0.1 (no host name)");
            host = v;
            ++i;
        } else if (a == "--port") {
            if (!toInt(v, 1, 65535, &port)) return badArgument("--port", v, "a decimal whole number from 1 to 65535");
            ++i;
        } else if (a == "--portbase") {
            int32_t base = 0;
            // Pellamar's own bound of its base: its highest port, base + 80, is a port.
            if (!toInt(v, 1, 65535 - 80, &base))
                return badArgument("--portbase", v, "a decimal whole number from 1 to 65455");
            port = base + 57;
            ++i;
        } else if (a == "--timeout") {
            if (!toInt(v, 1, 3600, &timeoutS)) return badArgument("--timeout", v, "a decimal whole number of s from 1 to 3600");
            ++i;
        } else if (a == "--period-ms") {
            if (!toInt(v, 1, kMaxPeriodMs, &periodMs)) return badArgument("--period-ms", v, kPeriodRange);
            ++i;
        } else if (a == "--csv") {
            csv = true;
        } else if (commandOptions.count(a) != 0) {
            // Its value goes with it to the command, whatever the word (a value like "--csv" is
            // the command's to refuse, not a second option).
            args.push_back(argv[i]);
            args.push_back(argv[++i]);
        } else if (a.rfind("--", 0) == 0) {
            return badArgument("the option", a.c_str(),
                               "--host, --port, --portbase, --timeout, --csv, --period-ms; --count and --classes "
                               "after their command");
        } else {
            args.push_back(argv[i]);
            // A mistake in an option after the command ends with that command's usage line.
            if (args.size() == 1) g_command = args[0];
        }
        // Checked once its value is: a wrong value is named first, as the word met first.
        if (takesValue || a == "--csv") {
            const std::string setting = a == "--portbase" ? "--port" : a;
            if (const auto earlier = given.find(setting); earlier != given.end()) {
                if (earlier->second == a) {
                    std::fprintf(stderr, "bad argument: %s is given twice; give each option once\n", a.c_str());
                } else {
                    std::fprintf(stderr,
                                 "bad argument: %s and %s are both given (both set the port: --portbase B is port "
                                 "B + 57); give one of them\n",
                                 earlier->second.c_str(), a.c_str());
                }
                return usageLine();
            }
            given.emplace(setting, a);
        }
    }
    if (args.empty()) {
        std::fprintf(stderr, "missing argument: no command (accepted: one of the commands --help lists)\n");
        return usageLine();
    }
    g_command = args[0];
    const milliseconds timeout = seconds(timeoutS);

    // The whole command line is read before any connection: a mistake is said at once, exit 2.
    InstructorClient client;
    g_checkOnly = true;
    const int checked = runCommand(client, args, periodMs, csv, timeout);
    g_checkOnly = false;
    if (checked != kChecked) return checked;

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::string error;
    if (!client.connect(host, static_cast<uint16_t>(port), timeout, &error)) {
        // Nothing listening (refused connection) and nothing answering are the same to the user:
        // no core service answers at that address. A service that answered with a refusal of the
        // session (all of its application agents in use) refused the command.
        std::fprintf(stderr, "%s\n", error.c_str());
        return client.sessionRefused() ? kExitRefused : kExitTimedOut;
    }
    // A command on a patient this core service owns (its node in the id's upper half) that it
    // does not list is refused at once, whatever the command. A patient of another core service
    // is listed here only once this one mirrors it, which the command itself may start: that
    // command goes as given, and its answer (or its time-out) says the rest. A stop is answered
    // at once either way, and its refusal says also a stop that another instructor's stop beat.
    if (const std::optional<int32_t> patient = patientOf(args);
        patient && g_command != "stop" && client.sessionNode() != NO_ID &&
        (static_cast<uint32_t>(*patient) & 0xFFFF0000u) == static_cast<uint32_t>(client.sessionNode())) {
        if (const int refused = refusedUnlessKnown(client, args[0], *patient, timeout); refused >= 0) return refused;
    }
    return runCommand(client, args, periodMs, csv, timeout);
}

namespace instructor_tool {

int runCommand(InstructorClient& client, const std::vector<const char*>& args, int32_t periodMs, bool csv,
               milliseconds timeout) {
    const std::string command = args[0];
    int32_t id = 0;
    if (command == "patients" && args.size() == 1) {
        if (g_checkOnly) return kChecked;
        auto list = client.listPatients(timeout);
        if (!list) return timedOut("GetPatientList", timeout);
        printPatients(*list);
        return 0;
    }
    if (command == "profiles" && args.size() == 1) {
        if (g_checkOnly) return kChecked;
        bool unanswered = false;
        auto list = client.listProfiles(timeout, &unanswered);
        if (!list && unanswered) {
            std::fprintf(stderr,
                         "refused: profiles: the core service answers but did not carry out GetPatientProfileList: it "
                         "sends no profile list (its answer to the patient list asked right behind it came, and none "
                         "before it)\n");
            return kExitRefused;
        }
        if (!list) return noAnswer(client, "GetPatientProfileList", NO_ID, timeout);
        printList(*list);
        return 0;
    }
    if (command == "scenarios" && args.size() == 1) {
        if (g_checkOnly) return kChecked;
        auto list = client.scenarioList(timeout);
        if (!list) return timedOut("the scenario list", timeout);
        printScenarios(*list);
        return 0;
    }
    if (command == "simulators" && args.size() == 1) {
        if (g_checkOnly) return kChecked;
        auto list = client.listSimulators(timeout);
        if (!list) return noAnswer(client, "GetSimulatorList", NO_ID, timeout);
        printSimulators(*list, csv);
        return 0;
    }
    if (command == "training-case" && (args.size() == 2 || args.size() == 3)) {
        int32_t caseId = 0, user = 0;
        if (!toId(args[1], &caseId)) return badArgument("the training case", args[1], kIdForm);
        if (args.size() == 3 && !toId(args[2], &user)) return badArgument("the user", args[2], kIdForm);
        if (g_checkOnly) return kChecked;
        // A training case opens (and starts) its patient: owned as an open's.
        OwnedRequest owning;
        if (!client.sendTrainingCase(caseId, user)) return noAnswer(client, "run training case", NO_ID, timeout);
        holdAfterSend("run training case");
        auto reply = client.trainingCaseReply(caseId, user, timeout);
        if (g_interrupt != 0) return endInterruptedTrainingCase(client, caseId, reply, timeout);
        if (!reply) return noAnswer(client, "run training case", NO_ID, timeout);
        std::printf("training case %d patient %s status %d\n", reply->caseId, hexId(reply->patientId).c_str(),
                    reply->status);
        if (reply->status == 1 && reply->patientId != 0) return 0;
        // The reply carries a status alone: what the status means is said, and where its cause
        // (the variable, the value, why) is named.
        std::fprintf(stderr, "refused: training case %d: status %d: %s\n", reply->caseId, reply->status,
                     trainingCaseStatusText(reply->status));
        return kExitRefused;
    }
    if (command == "drug-list" && args.size() == 4) {
        int32_t patient = NO_ID, type = 0, list = 0;
        if (std::string(args[1]) != "all" && !toId(args[1], &patient))
            return badArgument("the patient", args[1], "all, or a patient id: a whole number, decimal or 0x hexadecimal");
        if (!toId(args[2], &type)) return badArgument("the patient type", args[2], kIdForm);
        if (!toId(args[3], &list)) return badArgument("the list id", args[3], kIdForm);
        if (g_checkOnly) return kChecked;
        bool refused = false;
        auto reference = client.loadDrugList(patient, type, list, timeout, &refused);
        if (!reference && refused) {
            // A list id is read whole by the core service, and one past 0..65535 is refused: that
            // cause is certain; any other is its WARNING's to name.
            const std::string head = "refused: drug list " + std::to_string(static_cast<uint32_t>(list)) +
                                     " of patient type " + std::to_string(static_cast<uint32_t>(type)) +
                                     " was not loaded for " +
                                     (patient == NO_ID ? std::string("the whole core service") : hexId(patient));
            if (static_cast<uint32_t>(list) > 65535u)
                std::fprintf(stderr, "%s: a drug list id is a whole number from 0 to 65535\n", head.c_str());
            else
                std::fprintf(stderr, "%s; %s\n", head.c_str(), causeInLog("the drug list").c_str());
            return kExitRefused;
        }
        if (!reference) return noAnswer(client, "load system drug patref", patient, timeout);
        std::printf("drug set %s\n", hexId(*reference).c_str());
        return 0;
    }
    if (command == "drug-list") return wrongShape(args);  // not its four words
    // A list command given words, an unknown command, or a command without its first word.
    if (formOf(command) == nullptr || args.size() < 2 || *formOf(command)->form == '\0') return wrongShape(args);
    if (!toId(args[1], &id)) {
        const CommandForm* f = formOf(command);
        const std::string what = std::string(f->form).substr(0, std::string(f->form).find(' '));
        return badArgument(what.c_str(), args[1], kIdForm);
    }
    if (command.rfind("scenario-", 0) == 0 && command != "scenario-open" && command != "scenario-close" &&
        command != "scenario-start" && command != "scenario-stop") {
        return scenarioCommand(client, command, args, id, timeout);
    }
    if ((command == "attach" || command == "detach") && (args.size() == 3 || args.size() == 4)) {
        int32_t patient = 0;
        if (!toId(args[2], &patient)) return badArgument("the patient", args[2], kIdForm);
        const std::string name = args.size() == 4 ? args[3] : "";
        if (args.size() == 4 && (name.empty() || name.size() > 127 || !isTextName(name)))
            return badArgument("the simulator's name", printableName(name).c_str(), kNameRange);
        // An attach goes to the simulator the instructor saw: its name as the simulator list
        // printed it goes with the request, and the core service refuses the attach when the
        // reference now names another host. A name looked up here, just before the request, would
        // be whatever host holds the reference now.
        if (command == "attach" && name.empty()) {
            std::fprintf(stderr,
                         "missing argument: attach needs the simulator's name as the simulator list shows it "
                         "(pellamar-instructor simulators), for example: attach %s %s \"<name>\"\n",
                         args[1], args[2]);
            return usageLine();
        }
        if (g_checkOnly) return kChecked;
        return attachOrDetach(client, command == "attach", id, patient, name, timeout);
    }
    if (command == "scenario-open" && args.size() == 3) {
        // Sent whole: the scenario engine refuses an id its database does not hold.
        int32_t scenario = 0;
        if (!toId(args[2], &scenario)) return badArgument("the scenario", args[2], kIdForm);
        if (g_checkOnly) return kChecked;
        // The tag only pairs the engine's answer with this request.
        auto opened = client.scenarioOpen(id, scenario, static_cast<int32_t>(::getpid() & 0x7FFF), timeout);
        if (!opened) return noScenarioAnswer(client, "the scenario open", NO_ID, timeout);
        int32_t ref = NO_ID, valid = 0;
        opened->integer(8, &ref);
        opened->integer(16, &valid);
        if (ref == NO_ID || valid != 1) {
            // The answer names no cause; the engine's list shows whether one of its limits held it.
            // A patient holds its place among the engine's patients while it has a scenario open
            // (closing its last one frees it), so the listed patients are the places held. Both
            // limits can hold at once (twenty scenarios of twenty patients): then both are said.
            std::string cause;
            if (auto list = client.scenarioList(timeout)) {
                std::set<int32_t> patients;
                for (const ScenarioEntry& e : *list) patients.insert(e.patientId);
                const bool scenariosFull = list->size() >= kScenarioEngineMostScenarios;
                const bool patientsFull = patients.count(id) == 0 && patients.size() >= kScenarioEngineMostPatients;
                const std::string scenariosHeld = "holds " + std::to_string(list->size()) + " scenarios, its most (" +
                                                  std::to_string(kScenarioEngineMostScenarios) + ")";
                const std::string patientsHeld = "table of patients is full: it runs scenarios of " +
                                                 std::to_string(patients.size()) + " patients, its most (" +
                                                 std::to_string(kScenarioEngineMostPatients) + ")";
                if (scenariosFull && patientsFull)
                    cause = ": the scenario engine " + scenariosHeld + ", and its " + patientsHeld +
                            ": close one first (closing a patient's last scenario frees its place)";
                else if (scenariosFull)
                    cause = ": the scenario engine " + scenariosHeld + ": close one first";
                else if (patientsFull)
                    cause = ": the scenario engine's " + patientsHeld +
                            ": close the scenarios of one first (closing a patient's last scenario frees its place)";
            }
            std::fprintf(stderr, "refused: the scenario engine could not open scenario %u for patient %s%s\n",
                         static_cast<unsigned>(scenario), hexId(id).c_str(), cause.c_str());
            return kExitRefused;
        }
        std::printf("%s\n", hexId(ref).c_str());
        return 0;
    }
    if ((command == "scenario-close" || command == "scenario-start" || command == "scenario-stop") &&
        args.size() == 2) {
        if (g_checkOnly) return kChecked;
        auto event = command == "scenario-close"   ? client.scenarioClose(id, timeout)
                     : command == "scenario-start" ? client.scenarioStart(id, timeout)
                                                   : client.scenarioStop(id, timeout);
        if (!event) return noScenarioAnswer(client, command.c_str(), id, timeout);
        int32_t done = 0;
        event->integer(4, &done);
        if (done != 1 && refusedAsUnlisted(client, command, id, timeout)) return kExitRefused;
        std::printf("%s %s %s\n", hexId(id).c_str(), command.c_str() + 9, done == 1 ? "done" : "refused");
        return done == 1 ? 0 : kExitRefused;
    }
    if (command == "log" && args.size() >= 2) {
        // A patient the core service does not have would never have a record: said at once. (Not
        // for the other commands: a patient of another core service is listed here only once
        // this service mirrors it, which the command itself may be what starts.)
        std::vector<uint8_t> classes;
        int32_t count = 0;
        for (size_t i = 2; i + 1 < args.size(); i += 2) {
            const std::string o = args[i];
            if (o == "--count") {
                if (toInt(args[i + 1], 1, INT32_MAX, &count)) continue;
                return badArgument("--count", args[i + 1], kCountRange);
            }
            if (o == "--classes") {
                for (const std::string& c : splitNames(args[i + 1])) {
                    int32_t v = 0;
                    if (!toCode(c.c_str(), 0, 127, &v)) return badArgument("--classes", args[i + 1], kClassesForm);
                    classes.push_back(static_cast<uint8_t>(v));
                }
                if (classes.empty()) return badArgument("--classes", args[i + 1], kClassesForm);
                continue;
            }
            return badArgument("log's option", args[i], "--classes C[,C...] or --count N");
        }
        if (args.size() % 2 != 0) return badArgument("log's option", args.back(), "--classes C[,C...] or --count N");
        if (g_checkOnly) return kChecked;
        if (const int refused = refusedUnlessKnown(client, command, id, timeout); refused >= 0) return refused;
        return logRecords(client, id, classes, count, timeout);
    }
    if (command == "open" && args.size() == 2) {
        if (g_checkOnly) return kChecked;
        // The open owns the patient it makes from the moment its request leaves: interrupted,
        // it stops that patient again rather than leave it running unknown to anyone.
        OwnedRequest owning;
        if (!client.sendOpenFromProfile(id)) return noAnswer(client, "OpenPatient", NO_ID, timeout);
        holdAfterSend("OpenPatient");
        auto patient = client.openFromProfileReply(id, timeout);
        if (g_interrupt != 0) return endInterruptedOpen(client, id, patient, timeout);
        if (!patient) return noAnswer(client, "OpenPatient", NO_ID, timeout);
        // The core service answers a refused open with no patient; its log names the cause (no
        // such profile, or one refused whole for a value, reflex row or drug state of it).
        if (*patient == NO_ID) {
            // The answer is the same when the core service's patient table is full (each patient
            // holds its id until stopped): its own patients, counted in its list, say whether
            // they fill it. Mirrors of other core services' patients take places in the table too
            // but are not listed: with room left for its own, the cause is its log's to name.
            size_t own = 0;
            if (auto list = client.listPatients(timeout)) {
                for (const ListEntry& e : *list)
                    if (client.sessionNode() != NO_ID && e.words[1] != kStateStopped &&
                        (static_cast<uint32_t>(e.id) & 0xFFFF0000u) == static_cast<uint32_t>(client.sessionNode()))
                        ++own;
            }
            if (own >= kCoreServiceMostPatients) {
                std::fprintf(stderr,
                             "refused: no patient was opened from profile %u: the core service's patient table is "
                             "full: it holds %zu patients of its own, its most (%zu): a stop frees one's id\n",
                             static_cast<uint32_t>(id), own, kCoreServiceMostPatients);
            } else {
                std::fprintf(stderr,
                             "refused: no patient was opened from profile %u: the core service has no such profile or "
                             "refused it whole (its log names the cause; it holds %zu patients of its own, of the %zu "
                             "places of its patient table, which mirrors of other core services' patients share)\n",
                             static_cast<uint32_t>(id), own, kCoreServiceMostPatients);
            }
            return kExitProfileRefused;
        }
        std::printf("%s\n", hexId(*patient).c_str());
        std::fflush(stdout);
        // An interrupt after the answer was read: the patient's id is said already.
        if (g_interrupt != 0) {
            std::fprintf(stderr, "%s: patient %s was opened (its id is printed above): `stop %s` ends it\n",
                         interruptText(g_interrupt), hexId(*patient).c_str(), hexId(*patient).c_str());
            return 128 + g_interrupt;
        }
        return 0;
    }
    if (command == "start" && args.size() == 2) {
        if (g_checkOnly) return kChecked;
        // The core service answers a start of a patient that runs already as started (1), as
        // carried out, though it did nothing: the patient's state says it first, and a running
        // one is refused here with it (nothing is sent). A paused one is sent: the core service
        // refuses it with its cause. Another instructor's start between the list and this one
        // cannot be told from this one: both then say started, which is true of the patient.
        const std::optional<int32_t> before = listedState(client, id, timeout);
        if (!before) return timedOut("GetPatientList", timeout);
        if (*before == kStateRunning) {
            std::fprintf(stderr, "refused: start: patient %s is running already (it was started before): nothing was done\n",
                         hexId(id).c_str());
            return kExitRefused;
        }
        OwnedRequest owning;
        if (!client.sendStart(id)) return noAnswer(client, "start_patient", id, timeout);
        holdAfterSend("start_patient");
        auto started = client.startReply(id, timeout);
        if (g_interrupt != 0) return endInterruptedStart(id, started, timeout);
        if (!started) return noAnswer(client, "start_patient", id, timeout);
        // An id of another core service's (or of none) is started by no one here: said as the
        // other commands say it, naming the service the id gives.
        if (*started != 1 && anotherServices(client, id))
            return refusedAsAnothers("refused: start: ", id, client.sessionNode(), false);
        std::printf("%s %s\n", hexId(id).c_str(), *started == 1 ? "started" : "not started");
        if (*started != 1 && *before == kStatePaused)
            std::fprintf(stderr, "refused: start: patient %s is paused (it was started before): a start does not resume it; `resume %s` does\n",
                         hexId(id).c_str(), hexId(id).c_str());
        // A patient the service no longer lists was stopped (by a stop sent with this start).
        else if (*started != 1 && listedState(client, id, timeout) == std::optional<int32_t>(kNotListed))
            std::fprintf(stderr, "refused: start: patient %s was not started: the core service lists it no more (stopped)\n",
                         hexId(id).c_str());
        return *started == 1 ? 0 : kExitRefused;
    }
    if ((command == "pause" || command == "resume" || command == "stop") && args.size() == 2) {
        if (g_checkOnly) return kChecked;
        client.subscribeEvents(id);
        auto event = command == "stop" ? client.stop(id, timeout) : client.pause(id, command == "pause", timeout);
        if (!event) return noAnswer(client, command.c_str(), id, timeout);
        int32_t success = 1;
        if (command == "stop" && event->integer(4, &success) && success == 0) {
            // Already stopped (another's stop came first) or never this service's: which of the two
            // the tool cannot tell, but whether the service has the patient now it can.
            const std::optional<int32_t> state = listedState(client, id, timeout);
            std::fprintf(stderr,
                         "refused: stop_patient: patient %s was already stopped (or is not a patient of the core "
                         "service)%s%s\n",
                         hexId(id).c_str(), state == std::optional<int32_t>(kNotListed) ? ": the core service has no patient " : "",
                         state == std::optional<int32_t>(kNotListed) ? hexId(id).c_str() : "");
            return kExitRefused;
        }
        if (command == "stop") {
            std::printf("%s %s\n", hexId(id).c_str(), eventName(event->code));
            return 0;
        }
        // Event 275 says a pause or resume was handled, not what the patient is in now: the
        // state is the one the patient list gives after it.
        const std::optional<int32_t> state = listedState(client, id, timeout);
        if (!state) return timedOut("GetPatientList", timeout);
        // An id the core service does not list (another core service's, or no one's) was neither
        // paused nor resumed here: refused as speed, reset and rewind refuse it.
        if (*state == kNotListed)
            return refusedWithCause(client,
                                    "refused: patient " + hexId(id) + " was not " +
                                        (command == "pause" ? "paused" : "resumed"),
                                    command == "pause" ? "pauses it" : "resumes it", id,
                                    command == "pause" ? "the pause" : "the resume", timeout, state);
        // A patient opened and not started is neither paused nor resumed: the core service
        // answers with the failure event (success 0) and leaves it opened.
        if (event->integer(8, &success) && success == 0 && (*state == kStateCreated || *state == kStateOpened)) {
            std::fprintf(stderr, "refused: patient %s was not %s: it is not started (opened, not running); start it first\n",
                         hexId(id).c_str(), command == "pause" ? "paused" : "resumed");
            return kExitRefused;
        }
        // Refused for a patient whose stop is under way: the failure event, the patient listed stopped.
        if (event->integer(8, &success) && success == 0 && *state == kStateStopped)
            return refusedWithCause(client,
                                    "refused: patient " + hexId(id) + " was not " +
                                        (command == "pause" ? "paused" : "resumed"),
                                    "", id, command == "pause" ? "the pause" : "the resume", timeout, state);
        // A pause or resume is carried out when the core service took it up; what it left the
        // patient in is said, whatever it was asked (a pause of a paused patient, two instructors
        // at once).
        std::printf("%s %s\n", hexId(id).c_str(), stateName(*state));
        return 0;
    }
    if (command == "drug" && (args.size() == 4 || args.size() == 5)) {
        float dose = 0.0f;
        int32_t route = 0;
        const size_t nameLength = std::strlen(args[2]);
        if (nameLength == 0 || nameLength > VARIABLE_NAME_LIMIT || !isTextName(args[2]))
            return badArgument("the drug's name", printableName(args[2]).c_str(), kVariableNameRange);
        if (!toFloat(args[3], &dose)) return badArgument("the dose", args[3], (std::string(kValueRange) + ", no unit").c_str());
        if (args.size() == 5 && !toCode(args[4], 0, 255, &route))
            return badArgument("the route", args[4], "0 to 255, decimal or 0x hexadecimal");
        if (g_checkOnly) return kChecked;
        client.subscribeEvents(id);
        auto event = client.giveDrug(id, args[2], dose, route, timeout);
        if (!event) {
            const std::optional<int32_t> state = listedState(client, id, timeout);
            if (!state) return timedOut("drug_patient", timeout);
            const std::string head0 = "refused: patient " + hexId(id) + " was not given " +
                                      printableName(args[2]) + " " + exactNumber(dose);
            if (*state == kStateStopped) {
                std::fprintf(stderr, "%s: the patient is stopping: its stop is under way, and a stopping patient takes no "
                             "request\n", head0.c_str());
                return kExitRefused;
            }
            if (*state == kNotListed) return refusedUnlessKnown(client, "drug", id, timeout);
            // The core service announces only a dose it gave, and says the cause of a refusal in
            // its log alone. What the tool knows for certain is said as the cause: a patient
            // opened and not started is given no drug, a dose lies within 0..1e6; any other
            // cause (a drug the patient does not know, a route) is the WARNING's to name.
            const std::string head = "refused: patient " + hexId(id) + " was not given " +
                                     printableName(args[2]) + " " + exactNumber(dose);
            if (*state == kStateCreated || *state == kStateOpened) {
                std::fprintf(stderr, "%s: it is opened, not started: a drug is given to a started patient; start it first\n",
                             head.c_str());
            } else if (!(dose >= 0.0f && dose <= MAX_DRUG_DOSE)) {
                std::fprintf(stderr, "%s: a dose is a number from 0 to 1e+06\n", head.c_str());
            } else {
                std::fprintf(stderr, "%s; %s\n", head.c_str(),
                             causeInLog("the dose of " + printableName(args[2])).c_str());
            }
            return kExitRefused;
        }
        std::printf("%s %s: %s %s\n", hexId(id).c_str(), eventName(event->code), args[2], exactNumber(dose).c_str());
        return 0;
    }
    if (command == "watch" && args.size() >= 3) {
        int32_t count = 0;
        for (size_t i = 3; i + 1 < args.size(); i += 2) {
            const std::string o = args[i];
            if (o == "--period-ms") {
                if (toInt(args[i + 1], 1, kMaxPeriodMs, &periodMs)) continue;
                return badArgument("--period-ms", args[i + 1], kPeriodRange);
            }
            if (o == "--count") {
                if (toInt(args[i + 1], 1, INT32_MAX, &count)) continue;
                return badArgument("--count", args[i + 1], kCountRange);
            }
            return badArgument("watch's option", args[i], "--period-ms M or --count N");
        }
        if (args.size() % 2 == 0) return badArgument("watch's option", args.back(), "--period-ms M or --count N");
        const std::vector<std::string> names = splitNames(args[2]);
        for (const std::string& name : names)
            if (name.size() > VARIABLE_NAME_LIMIT || !isTextName(name))
                return badArgument("the variable's name", printableName(name).c_str(), kVariableNameRange);
        if (names.empty()) return badArgument("the variables", args[2], "VAR[,VAR...]");
        if (g_checkOnly) return kChecked;
        return watch(client, id, names, periodMs * 1000, count, csv, timeout);
    }
    return patientCommand(client, command, args, id, timeout);
}

}  // namespace instructor_tool
