// Command-line parser and banner of Pellamar.
#include "StartupSettings.h"

#include "CSLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <string>
#include <strings.h>

using com_kelmo::CSLOG_INFO;
using com_kelmo::CSLOG_WARNING;

// The one settings record of the process: the parser writes it, the default-name step completes it
// and the banner reads it. No lock guards it in these functions.
StartupSettings g_startupSettings;

namespace {

const char* const kCoreApplicationSource = "CoreApplication";

// Pairs one spelling accepted after -simtype with the number stored as the simulator type.
struct SimulatorCode {
    const char* code;
    int32_t type;
};

// Several spellings may share a type, as "ubrexa" and "ubrexadult" both give 4. The search takes
// the first entry that matches, so a spelling listed twice would use only its first row.
const SimulatorCode kSimulatorCodes[] = {
    {"valdo", 2},      {"tqp", 7},     {"tqn", 8},       {"wvn", 16},     {"wvp", 15},
    {"ubrexadult", 4}, {"ubrexa", 4},  {"ubrexped", 5},  {"ubrexp", 5},   {"ubrexbaby", 6},
    {"baby", 6},       {"dorvic", 10}, {"gnx", 11},      {"qvx", 12},     {"qud", 13},
    {"slv", 14},
};

// Wraps an address so that streaming it picks the dotted form below; a plain uint32_t would print
// as one integer.
struct Address {
    uint32_t value;
};
// Writes the most significant byte first, matching the order in which parse_ipv4_address packs the
// parts: 0x0A000001 prints as 10.0.0.1.
std::ostream& operator<<(std::ostream& os, Address a) {
    return os << ((a.value >> 24) & 0xFF) << "." << ((a.value >> 16) & 0xFF) << "." << ((a.value >> 8) & 0xFF) << "."
              << (a.value & 0xFF);
}

// "Oct 13 2016" from the compiler's date, whose day is blank-padded.
std::string buildDate() {
    std::string d = __DATE__;
    // Index 4 is the tens place of the day, blank for days 1 to 9: "Oct  3 2016" becomes "Oct 3
    // 2016", while "Oct 13 2016" stays as it is.
    if (d.size() > 4 && d[4] == ' ') d.erase(4, 1);
    return d;
}

// atoi-like, but without overflow: out-of-range text gives a value outside 1..32767.
// A name's control characters (C0, DEL, and C1 as UTF-8 writes them: C2 80..C2 9F) written as
// \xNN, each byte of them; nothing else is changed. `controls` is set when there was one.
std::string withControlsShown(const char* text, bool* controls) {
    *controls = false;
    std::string out;
    // Room for one escaped byte: backslash, x, two hex digits and the terminating null.
    char hex[5];
    // The bytes are read as unsigned because, where char is signed, every UTF-8 byte from 0x80 up
    // would be negative and pass the below-0x20 test as a control character.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        const bool c1 = p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
        if (p[0] < 0x20 || p[0] == 0x7F || c1) {
            *controls = true;
            for (int i = 0; i < (c1 ? 2 : 1); ++i) {
                std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
                out += hex;
            }
            // The second byte of the pair has already been written, so it is stepped over here;
            // otherwise it would be copied raw after its own escape.
            if (c1) ++p;
        } else {
            out += static_cast<char>(p[0]);
        }
    }
    return out;
}

// Text without leading digits and text too large for a long both give 0, which the range check of
// -csid refuses. Digits followed by other text give the leading number, so "12abc" is 12.
long readDecimal(const char* text) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (errno == ERANGE) return 0;
    return v;
}

}  // namespace

// Parsing does not reset the record by itself: an option absent from a second command line keeps
// its earlier value unless this is called in between.
void reset_startup_settings() { g_startupSettings = StartupSettings{}; }

int parse_ipv4_address(const char* text, uint32_t parts[4], uint32_t* out) {
    if (text == nullptr || out == nullptr || parts == nullptr) {
        CS_ARGCHECK_TRACE(kCoreApplicationSource);
        return -1;
    }
    unsigned int p[4] = {0, 0, 0, 0};
    // The count may be 0, or EOF (negative) for an empty text; the copy loop then runs zero times
    // and the test for 4 refuses the text.
    const int read = std::sscanf(text, "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]);
    // parts receives every part that was read, also when the text is then refused.
    for (int i = 0; i < read; ++i) parts[i] = p[i];
    if (read != 4) return -1;
    for (int i = 0; i < 4; ++i) {
        if (p[i] >= 255) return -1;
    }
    *out = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    return 0;
}

// The comparison ignores case, so "TQP" gives 7 like "tqp". On an unknown code *out is not
// written, which lets the caller pass the live setting directly.
int simulator_type_from_code(const char* text, int32_t* out) {
    if (text == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kCoreApplicationSource);
        return -1;
    }
    for (const SimulatorCode& c : kSimulatorCodes) {
        if (strcasecmp(text, c.code) == 0) {
            *out = c.type;
            return 0;
        }
    }
    return -1;
}

// Walks the arguments once from left to right, so a repeated option takes its last accepted value.
// An argument matching no option is passed over without a message.
void parse_command_line(const char* programName, int argc, const char* const* argv) {
    if (programName == nullptr) programName = "";
    StartupSettings& s = g_startupSettings;
    CSLOG(CSLOG_INFO, kCoreApplicationSource) << programName << " built " << buildDate() << " @ " << __TIME__;
    if (argv == nullptr) return;

    // Index 0 is skipped as the program's own name. The helper lambdas below share this index by
    // reference, which is how a consumed value is kept from being examined as an option.
    int i = 1;
    // The value of an option that takes one: null ends parsing (no next argument); an argument
    // that begins with '-' is not consumed and is examined as an option in turn.
    auto value = [&](bool& stop) -> const char* {
        if (i + 1 >= argc || argv[i + 1] == nullptr) {
            stop = true;
            return nullptr;
        }
        // The index does not move here, so in "-csid -tq" the id keeps its value and -tq is
        // handled next. It also means a value such as a negative number cannot be given.
        if (argv[i + 1][0] == '-') return nullptr;
        return argv[++i];
    };
    // Returns false only when the arguments have run out, telling the caller to leave the loop; a
    // missing or refused address still returns true so that later options are read.
    auto ipOption = [&](uint32_t& field, const char* okText, const char* badText) -> bool {
        bool stop = false;
        const char* v = value(stop);
        if (stop) return false;
        if (v == nullptr) return true;
        uint32_t parts[4];
        // Parsing goes into a local, so a refused address leaves the setting as it was. A null
        // badText makes the refusal silent.
        uint32_t addr = 0;
        if (parse_ipv4_address(v, parts, &addr) == 0) {
            field = addr;
            CSLOG(CSLOG_INFO, kCoreApplicationSource) << programName << okText << Address{addr};
        } else if (badText != nullptr) {
            CSLOG(CSLOG_WARNING, kCoreApplicationSource) << programName << badText;
        }
        return true;
    };
    auto edition = [&](int32_t ed, const char* text) {
        s.edition = ed;
        CSLOG(CSLOG_INFO, kCoreApplicationSource) << programName << text;
    };

    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr) break;
        bool stop = false;
        if (std::strcmp(arg, "-csid") == 0) {
            const char* v = value(stop);
            if (stop) break;
            if (v == nullptr) continue;
            long id = readDecimal(v);
            if (id < 1 || id > 32767) {
                CSLOG(CSLOG_WARNING, kCoreApplicationSource) << programName << " Invalid core service ID. Default to 1";
                // An id outside the range, such as 0 or 40000, becomes 1 even if an earlier -csid
                // had set another value.
                id = 1;
            }
            s.coreServiceId = static_cast<int32_t>(id);
        } else if (std::strcmp(arg, "-csname") == 0) {
            const char* v = value(stop);
            if (stop) break;
            if (v == nullptr) continue;
            // The name is written as it stands to the console, the log and the other core
            // services: one holding a control character would drive a terminal. It is refused
            // and the name kept, as a bad value of any other option is.
            bool controls = false;
            // The warning prints this escaped copy, since logging the raw name would send the very
            // control characters being refused.
            const std::string shown = withControlsShown(v, &controls);
            if (controls) {
                CSLOG(CSLOG_WARNING, kCoreApplicationSource)
                    << programName << " Invalid core service name '" << shown
                    << "' (it holds control characters). Default to " << s.coreServiceName;
                continue;
            }
            // A name longer than the field is cut to fit and still terminated. An empty name is
            // accepted here and later replaced by apply_default_core_service_name.
            std::snprintf(s.coreServiceName, sizeof(s.coreServiceName), "%s", v);
        } else if (std::strcmp(arg, "-serip") == 0) {
            if (!ipOption(s.serverAddress, " IP is set to ", " Invalid IP. Default to ALL")) break;
        } else if (std::strcmp(arg, "-seradvip") == 0) {
            if (!ipOption(s.advertiseAddress, " Advertise IP is set to ", nullptr)) break;
        } else if (std::strcmp(arg, "-grpip") == 0) {
            if (!ipOption(s.groupAddress, " Group Multicast IP is set to ", " Invalid IP. Default to ALL")) break;
        } else if (std::strcmp(arg, "-rhmip") == 0) {
            if (!ipOption(s.rhmAddress, " RHM Server IP is set to ", " Invalid RHM Server IP. Default to ALL")) break;
        } else if (std::strcmp(arg, "-rhmadvip") == 0) {
            if (!ipOption(s.rhmAdvertiseAddress, " RHM Server Advertise IP is set to ",
                          " Invalid RHM Advertise Server IP."))
                break;
        } else if (std::strcmp(arg, "-portbase") == 0) {
            const char* v = value(stop);
            if (stop) break;
            if (v == nullptr) continue;
            int base = 0;
            bool read = std::sscanf(v, "%d", &base) == 1;
            if (read) s.portBase = base;
            if (read || s.portBase % 100 == 0) {
                // 64-bit sums: any integer is taken, and a base near the int limit must not overflow.
                auto port = [&](int offset) { return static_cast<int32_t>(static_cast<int64_t>(s.portBase) + offset); };
                s.infoDeskPort = port(70);
                s.interCoreServicePort = port(60);
                s.uiClientPort = port(57);
                s.rhmPort = port(80);
                CSLOG(CSLOG_INFO, kCoreApplicationSource) << "Port Setting: info (" << s.infoDeskPort << ")  server ("
                                           << s.interCoreServicePort << ") client connection (" << s.uiClientPort
                                           << ") rhm (" << s.rhmPort;
            }
        } else if (std::strcmp(arg, "-simtype") == 0) {
            const char* v = value(stop);
            if (stop) break;
            if (v == nullptr) continue;
            // After an unknown code the type is unchanged, so the "Platform set to" line that
            // follows reports the value still in force.
            if (simulator_type_from_code(v, &s.simulatorType) != 0) {
                CSLOG(CSLOG_WARNING, kCoreApplicationSource) << "Wrong option for the simulator platform '" << v << "'";
            }
            CSLOG(CSLOG_INFO, kCoreApplicationSource) << "Platform set to " << s.simulatorType;
        } else if (std::strcmp(arg, "-trace") == 0) {
            const char* v = value(stop);
            if (stop) break;
            if (v == nullptr) continue;
            // Base 0 lets the text choose its radix: 0x for hexadecimal, a leading 0 for octal,
            // otherwise decimal. The 64-bit result is passed as low word, then high word:
            // 0x100000002 gives 2 and 1.
            unsigned long long filter = std::strtoull(v, nullptr, 0);
            com_kelmo::setTraceFilter(static_cast<uint32_t>(filter & 0xFFFFFFFFu), static_cast<uint32_t>(filter >> 32));
        } else if (std::strcmp(arg, "-nocolour") == 0 || std::strcmp(arg, "-nocolor") == 0) {
            // console output carries no colour codes: nothing to switch off
        } else if (std::strcmp(arg, "-noefield") == 0) {
            s.efieldDetection = false;
        } else if (std::strcmp(arg, "-zep") == 0) {
            // This flag is set only here and is not cleared by a later edition option, which
            // replaces the edition number alone.
            s.parallelZepEdition = true;
            edition(0, " Parallel ZEP Edition");
        } else if (std::strcmp(arg, "-tq") == 0) {
            edition(1, " ORVAman Edition");
        } else if (std::strcmp(arg, "-dorvic") == 0) {
            edition(2, " Dorvic Edition");
        } else if (std::strcmp(arg, "-gnx") == 0) {
            edition(3, " GNX Edition");
        } else if (std::strcmp(arg, "-qvx") == 0) {
            edition(4, " Pinnet Edition");
        } else if (std::strcmp(arg, "-qud") == 0) {
            edition(5, " Corvane Edition");
        } else if (std::strcmp(arg, "-slv") == 0) {
            edition(6, " Selvi Edition");
        }
    }
}

// Call this after parse_command_line: the name is built from the id current at that moment and is
// not rebuilt if the id changes later. The id is written in upper-case hexadecimal, so id 26 gives
// "ORVA CoreService 1A".
void apply_default_core_service_name() {
    StartupSettings& s = g_startupSettings;
    if (s.coreServiceName[0] == '\0') {
        std::snprintf(s.coreServiceName, sizeof(s.coreServiceName), "ORVA CoreService %X",
                      static_cast<unsigned>(s.coreServiceId));
    }
}

namespace {
// One banner line: the label padded to 39 characters, ": ", then what `value` writes.
template <typename Writer>
void bannerLine(int sourceLine, const char* label, Writer value) {
    // The line number comes from the caller because __LINE__ written here would be the same for
    // every banner line.
    com_kelmo::CSLog l(CSLOG_INFO, "Pellamar", sourceLine, 0);
    l.stream() << std::left << std::setw(39) << label << std::setw(0) << ": ";
    value(l.stream());
}
}  // namespace

// Prints the settings as they stand, so it belongs after parsing and after the default name is
// filled in; before that the name line could be blank.
void log_banner() {
    const StartupSettings& s = g_startupSettings;
    bannerLine(__LINE__, "Pellamar ID", [&](std::ostream& os) {
        // The hex mode stays on the stream until std::dec switches it back, hence the switch
        // before the second number: id 26 prints as 0x1a (26).
        os << "0x" << std::hex << s.coreServiceId << " (" << std::dec << s.coreServiceId << ")";
    });
    bannerLine(__LINE__, "Pellamar Name", [&](std::ostream& os) { os << s.coreServiceName; });
    bannerLine(__LINE__, "Pellamar Version", [&](std::ostream& os) { os << PELLAMAR_VERSION; });
    bannerLine(__LINE__, "Trace Filter", [&](std::ostream& os) {
        // std::right undoes the left alignment set for the label; without it the zeros would be
        // added after the digits and change the value shown. A filter of 2 prints as
        // 0x0000000000000002.
        os << "0x" << std::right << std::hex << std::setfill('0') << std::setw(16) << com_kelmo::getTraceFilter();
    });
    bannerLine(__LINE__, "PORT-Core service info desk port (UDP)", [&](std::ostream& os) { os << s.infoDeskPort; });
    bannerLine(__LINE__, "PORT-Inter-coreservice port", [&](std::ostream& os) { os << s.interCoreServicePort; });
    bannerLine(__LINE__, "PORT-Core service UI-client port", [&](std::ostream& os) { os << s.uiClientPort; });
    bannerLine(__LINE__, "PORT-Simulation engine RHM-service port", [&](std::ostream& os) { os << s.rhmPort; });
    // Zero stands for all interfaces. A specific address gets no banner line, having been logged
    // when its option was accepted.
    if (s.serverAddress == 0) bannerLine(__LINE__, "Pellamar IP", [](std::ostream& os) { os << "ALL"; });
    if (s.rhmAddress == 0) bannerLine(__LINE__, "Pellamar RHM Service IP", [](std::ostream& os) { os << "ALL"; });
}
