#include "CIniFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A value is one line of the file: its line feeds travel as the two characters \n (help texts
// hold paragraphs, which would otherwise be cut at the first line end when read back).
std::string escapeLineFeeds(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

std::string unescapeLineFeeds(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// A value the unquoted form would not give back as it is (a ';' or '#' read as a comment, blanks
// at either end trimmed, a backslash or quote taken for an escape) is written between double
// quotes, with \\, \", \n and \r escaped inside.
bool needsQuotes(const std::string& value) {
    if (value.empty()) return false;
    if (value.find_first_of(";#\"\\\r") != std::string::npos) return true;
    const auto edge = [](char c) { return c == ' ' || c == '\t'; };
    return edge(value.front()) || edge(value.back());
}

std::string quoteValue(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
    out += '"';
    return out;
}

std::string writtenValue(const std::string& value) {
    return needsQuotes(value) ? quoteValue(value) : escapeLineFeeds(value);
}

// The text of a quoted value starting at `from` (the opening quote), up to its closing quote;
// false when the quote is never closed (the line is then read by the unquoted rule).
bool unquoteValue(const std::string& raw, size_t from, std::string& out) {
    out.clear();
    for (size_t i = from + 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') return true;
        if (c == '\\' && i + 1 < raw.size()) {
            const char n = raw[++i];
            out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
            continue;
        }
        out.push_back(c);
    }
    return false;
}

}  // namespace

std::string iniFormatInt(int value) { return std::to_string(value); }

std::string iniFormatDouble(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[2048];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

int iniParseInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        any = true;
        if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
        ++i;
    }
    if (!any) return 0;
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double iniParseDouble(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    if (first < last && (*first == '+' || *first == '-')) return 0.0;  // a second sign: no number
    double v = 0.0;
    const auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Past the range of a double: strtod's reading (huge values are infinite, tiny ones 0).
        v = std::strtod(std::string(first, r.ptr).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return 0.0;
    }
    return negative ? -v : v;
}

CIniFile::CIniFile(std::string path) : path_(std::move(path)) {}

CIniFile::~CIniFile() = default;

std::string CIniFile::toLower(const std::string& text) const {
    if (!caseInsensitive_) return text;
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Why a file's bytes cannot be read as lines of text at all, or "" when they can.
std::string encodingRefusal(const std::string& bytes) {
    if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF')))
        return "it is in UTF-16 (it starts with a UTF-16 byte-order mark)";
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
    }
    if (even + odd == 0) {
        // A carriage return alone ends no line of this format: the whole file would be read as a
        // few long lines and written back as something else.
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))
                return "its lines end with a carriage return alone (save it with CR LF or LF line ends)";
        return {};
    }
    // Text in UTF-16 holds a NUL in every other byte for each character of the ASCII range.
    const size_t half = bytes.size() / 2;
    if (half > 0 && (even * 4 >= half * 3 || odd * 4 >= half * 3))
        return "it appears to be in UTF-16 without a byte-order mark (every other byte is NUL)";
    return "it holds NUL bytes (it is not a text file)";
}

// Where a line holds a byte that is no character of a settings line: a control character other
// than TAB, DEL, a byte that does not form UTF-8, or a character that looks like a blank or like
// nothing (the no-break space, the other Unicode spaces, joiners and marks, the byte-order mark)
// and so would end up inside a name or a value unseen. npos when there is none.
size_t unreadableByte(const std::string& line) {
    for (size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) return i;
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (length == 0 || i + length > line.size()) return i;
        uint32_t code = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char n = static_cast<unsigned char>(line[i + k]);
            if ((n & 0xC0) != 0x80) return i;
            code = (code << 6) | (n & 0x3F);
        }
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        const bool invisible = code < 0xA0 || code == 0xA0 || code == 0xAD || code == 0x1680 ||
                               (code >= 0x2000 && code <= 0x200F) || (code >= 0x2028 && code <= 0x202F) ||
                               (code >= 0x205F && code <= 0x206F) || code == 0x3000 || code == 0xFEFF ||
                               (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF;
        if (overlong || invisible) return i;
        i += length;
    }
    return std::string::npos;
}

// A line as the operator may be shown it: bytes outside printable ASCII as \xHH, at most 80
// characters of it.
std::string printableLine(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (out.size() >= 80) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace

void CIniFile::notUnderstood(int lineNumber, const std::string& raw, const std::string& why) {
    const std::string text = printableLine(raw);
    std::printf("Line %d is not understood: %s: %s\n", lineNumber, why.c_str(), text.c_str());
    std::fflush(stdout);
    skippedLines_.push_back(lineNumber);
    skippedDetails_.push_back(SkippedLine{lineNumber, text, why});
}

void CIniFile::keepUnread(const std::string& raw) {
    if (sections_.empty()) {
        unreadHeader_.push_back(raw);
    } else {
        sections_.back().unread.push_back(raw);
    }
}

namespace {

// Whether a value's text (what follows '=') is read whole: a quoted value always is; an unquoted
// one is cut at ';' or '#', and what follows would be lost when the file is written back.
bool valueKept(const std::string& value) {
    size_t open = 0;
    while (open < value.size() && isBlank(value[open])) ++open;
    std::string quoted;
    if (open < value.size() && value[open] == '"' && unquoteValue(value, open, quoted)) return true;
    return value.find_first_of(";#") == std::string::npos;
}

}  // namespace

bool CIniFile::ReadFile() {
    const bool read = readWhole();
    if (!refusal_.empty()) {
        // Said on standard output too: the operator may see no window.
        std::printf("Settings file %s is not read: %s\n", path_.c_str(), refusal_.c_str());
        std::fflush(stdout);
    }
    return read;
}

bool CIniFile::readWhole() {
    skippedLines_.clear();
    skippedDetails_.clear();
    misread_.clear();
    keyLines_.clear();
    refusal_.clear();
    opened_ = false;
    missing_ = false;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        const int error = errno;
        missing_ = ::access(path_.c_str(), F_OK) != 0 && error == ENOENT;
        // The cause is said with it: a folder in the path that is a file, a loop of links, a
        // permission; "could not be opened" alone leaves the operator guessing.
        if (!missing_) refusal_ = std::string("it could not be opened (") + std::strerror(error) + ")";
        return false;
    }
    std::string bytes;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(chunk, static_cast<size_t>(in.gcount()));
        if (static_cast<long>(bytes.size()) > kMaxFileBytes) {
            refusal_ = "it is larger than 4 MiB";
            return false;
        }
    }
    if (in.bad()) {
        // With the system's cause: a folder by the file's name reads as "Is a directory".
        refusal_ = std::string("it could not be read (") + std::strerror(errno) + ")";
        return false;
    }
    opened_ = true;
    refusal_ = encodingRefusal(bytes);
    if (!refusal_.empty()) return false;
    std::string currentSection;
    // After a section header that cannot be read, the lines that follow belong to a section that
    // cannot be named: they are not read (a key read there would land in the section before).
    bool inUnreadSection = false;
    int lineNumber = 0;
    int unreadHeaderLine = 0;
    bool headerSeen = false;  // a section header that could be read has been
    // Sections and keys seen, lower-cased ("section" and "section\nkey"): a second one would be
    // merged into the first (the last key wins) and written back as one.
    std::vector<std::string> seenSections;
    std::vector<std::string> seenKeys;
    const auto seen = [](std::vector<std::string>& list, const std::string& name) {
        if (std::find(list.begin(), list.end(), name) != list.end()) return true;
        list.push_back(name);
        return false;
    };
    int badHeaderLine = 0;    // the section header the lines now read stand under could not be placed
    const auto sayUnderUnreadHeader = [&] {
        std::printf("Line %d is skipped: it is under the section header of line %d, which could not be read\n",
                    lineNumber, unreadHeaderLine);
        std::fflush(stdout);
    };
    const auto underUnreadHeader = [&] {
        return "it is under the section header of line " + std::to_string(unreadHeaderLine) +
               ", which could not be read";
    };
    const auto skipped = [&](const std::string& raw, const std::string& why) {
        skippedLines_.push_back(lineNumber);
        skippedDetails_.push_back(SkippedLine{lineNumber, printableLine(raw), why});
    };
    size_t from = 0;
    while (from < bytes.size()) {
        size_t end = bytes.find('\n', from);
        if (end == std::string::npos) end = bytes.size();
        std::string raw = bytes.substr(from, end - from);
        from = end + 1;
        ++lineNumber;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = raw;
        // An editor may put a UTF-8 byte-order mark before the first line; it is no part of it.
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        // Indentation (blanks and TABs) is no part of a section, key or comment.
        size_t indent = 0;
        while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
        line.erase(0, indent);
        if (line.size() < 2) {
            if (inUnreadSection && !line.empty()) {
                sayUnderUnreadHeader();
                skipped(raw, underUnreadHeader());
                keepUnread(raw);
            } else if (line.size() == 1 && line[0] != ';' && line[0] != '#') {
                // Skipped as the format says, but it is no line of a settings file either.
                notUnderstood(lineNumber, raw, "a single character, which is neither a key nor a section header");
                keepUnread(raw);
            }
            continue;
        }
        if (line.back() == '\r') line.pop_back();
        const unsigned char first = static_cast<unsigned char>(line[0]);
        const bool readable = first >= 0x20 && first <= 0x7E;
        const size_t at = readable ? line.find_first_of(";#[=") : std::string::npos;
        const bool header = readable && at != std::string::npos && line[at] == '[' &&
                            line.rfind(']') != std::string::npos && line.rfind(']') > at;
        if (!readable || (inUnreadSection && !header)) {
            if (!readable) {
                // The file format's own message (the code as a signed byte), with the byte in hex beside it.
                std::printf("Failing on char %d (0x%02X) in line %d; the line is skipped\n",
                            static_cast<int>(static_cast<signed char>(line[0])),
                            static_cast<unsigned>(static_cast<unsigned char>(line[0])), lineNumber);
                std::fflush(stdout);
                const size_t open = line.find('[');
                if (open != std::string::npos && line.find(']', open) != std::string::npos) {
                    inUnreadSection = true;
                    unreadHeaderLine = lineNumber;
                }
                char why[96];
                std::snprintf(why, sizeof why, "it starts with a character that cannot be read (byte 0x%02X)",
                              static_cast<unsigned>(static_cast<unsigned char>(line[0])));
                skipped(raw, why);
            } else {
                sayUnderUnreadHeader();
                skipped(raw, underUnreadHeader());
            }
            keepUnread(raw);
            continue;
        }
        if (at == std::string::npos) {
            // Neither header, key nor comment: a header without its '[' ("Connection]") or a key
            // without its '=' ("ServerIp 10.1.2.3", "TELNET_PORT: 2323"). Not read, as before.
            if (line.back() == ']') {
                notUnderstood(lineNumber, raw, "a section header without its '['");
                badHeaderLine = lineNumber;
            } else {
                notUnderstood(lineNumber, raw, "a key without '=' (nor a section header or a comment)");
            }
            keepUnread(raw);
            continue;
        }
        const size_t skippedBefore = skippedLines_.size();
        if (line[at] == '[' || line[at] == '=') {
            if (const size_t bad = unreadableByte(line); bad != std::string::npos) {
                char why[96];
                std::snprintf(why, sizeof why, "a character that cannot be read (byte 0x%02X at column %zu)",
                              static_cast<unsigned>(static_cast<unsigned char>(line[bad])), indent + bad + 1);
                notUnderstood(lineNumber, raw, why);
            } else if (line[at] == '[' && !header) {
                notUnderstood(lineNumber, raw, "a section header without its ']'");
            } else if (line[at] == '[' && at != 0) {
                notUnderstood(lineNumber, raw, "text before the section header's '[' (it would be lost)");
            } else if (line[at] == '[' && line.find_first_of("[]", 1) != line.rfind(']')) {
                // "[[Connection]]", "[Connection]]": read as a section named with the brackets in it.
                notUnderstood(lineNumber, raw, "a '[' or ']' inside the section header's name");
            } else if (line[at] == '[' && line.find_first_not_of(" \t", line.rfind(']') + 1) != std::string::npos) {
                // "[Connection]ServerIp=10.9.9.9", "[Connection]x", "[Connection] ; main": only the
                // header is read; a key or comment there is dropped when the file is written back
                // (comments stand on their own lines).
                notUnderstood(lineNumber, raw, "text after the section header's ']' (it would be lost)");
            } else if (line[at] == '[' && (isBlank(line[at + 1]) || isBlank(line[line.rfind(']') - 1]))) {
                notUnderstood(lineNumber, raw, "blanks inside the brackets (they would be part of the section's name)");
            } else if (line[at] == '[' &&
                       seen(seenSections, toLower(line.substr(at + 1, line.rfind(']') - at - 1)))) {
                notUnderstood(lineNumber, raw, "a second section of that name (it would be merged into the first)");
            } else if (line[at] == '=' && at == 0) {
                notUnderstood(lineNumber, raw, "a value without a key");
            } else if (line[at] == '=' && isBlank(line[at - 1])) {
                notUnderstood(lineNumber, raw, "blanks before '=' (they would be part of the key's name)");
            } else if (line[at] == '=' && !valueKept(line.substr(at + 1))) {
                notUnderstood(lineNumber, raw,
                              "a ';' or '#' in the value: it would be read only up to there and the rest lost");
            } else if (line[at] == '=' && headerSeen &&
                       seen(seenKeys, toLower(currentSection) + '\n' + toLower(line.substr(0, at)))) {
                notUnderstood(lineNumber, raw, "a second value of that key in its section (only the last would be read)");
            } else if (line[at] == '=' && badHeaderLine != 0) {
                // Read as the format says, into the section before; not where it was meant to go.
                notUnderstood(lineNumber, raw,
                              "it is under the section header of line " + std::to_string(badHeaderLine) +
                                  ", which could not be read");
            } else if (line[at] == '=' && !headerSeen) {
                notUnderstood(lineNumber, raw, "a key before any section header");
            }
            if (line[at] == '[') {
                headerSeen = headerSeen || header;
                badHeaderLine = header && skippedLines_.size() == skippedBefore ? 0 : lineNumber;
            }
        }
        switch (line[at]) {
        case '[': {
            const size_t close = line.rfind(']');
            if (close != std::string::npos && close > at) {
                currentSection = line.substr(at + 1, close - at - 1);
                AddKey(currentSection);
                inUnreadSection = false;
            }
            break;
        }
        case '=': {
            const std::string key = line.substr(0, at);
            if (skippedLines_.size() != skippedBefore) misread_.push_back(toLower(currentSection) + '\n' + toLower(key));
            keyLines_.emplace_back(toLower(currentSection) + '\n' + toLower(key), SkippedLine{lineNumber, printableLine(raw), {}});
            std::string value = line.substr(at + 1);
            size_t open = 0;
            while (open < value.size() && isBlank(value[open])) ++open;
            std::string quoted;
            if (open < value.size() && value[open] == '"' && unquoteValue(value, open, quoted)) {
                SetValue(currentSection, key, quoted, true);
                break;
            }
            if (!value.empty()) {
                const size_t comment = value.find_first_of(";#");
                if (comment != std::string::npos) value.erase(comment);
            }
            size_t b = 0;
            while (b < value.size() && isBlank(value[b])) ++b;
            size_t e = value.size();
            while (e > b && isBlank(value[e - 1])) --e;
            SetValue(currentSection, key, unescapeLineFeeds(value.substr(b, e - b)), true);
            break;
        }
        default: {
            const std::string comment = line.substr(at + 1);
            if (sections_.empty()) {
                AddHeaderComment(comment);
            } else {
                AddKeyComment(currentSection, comment);
            }
            break;
        }
        }
    }
    return !sections_.empty();
}

bool CIniFile::WriteFile() {
    // A file refused whole is never written over: what it holds could not be kept.
    if (!refusal_.empty()) return false;
    std::string out;
    for (const std::string& c : headerComments_) out += ";" + c + "\r\n";
    for (const std::string& u : unreadHeader_) out += u + "\r\n";
    if (!headerComments_.empty() || !unreadHeader_.empty()) out += "\r\n";
    for (const Section& s : sections_) {
        out += "[" + s.name + "]\r\n";
        for (const std::string& c : s.comments) out += ";" + c + "\r\n";
        for (size_t k = 0; k < s.keys.size(); ++k) out += s.keys[k] + "=" + writtenValue(s.values[k]) + "\r\n";
        for (const std::string& u : s.unread) out += u + "\r\n";
        out += "\r\n";
    }
    // Settings are private to their user: create the file 0600 (an existing file keeps its mode).
    // A file is made only where its path says: O_EXCL makes none through a link, so a link that
    // names no file (one that would have the program make a file wherever it points) is refused;
    // a link to an existing file is written through as before.
    writeError_.clear();
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct stat st{};
        if (fd < 0 && errno == EEXIST && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            writeError_ = "it is a link to a file that is not there; no file is made through it";
            return false;
        }
    }
    if (fd < 0) {
        writeError_ = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeError_ = std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        writeError_ = std::strerror(errno);
        return false;
    }
    return true;
}

bool CIniFile::LineOfKey(const std::string& section, const std::string& key, SkippedLine* line) const {
    const std::string wanted = toLower(section) + '\n' + toLower(key);
    for (auto it = keyLines_.rbegin(); it != keyLines_.rend(); ++it) {
        if (it->first != wanted) continue;
        if (line != nullptr) *line = it->second;
        return true;
    }
    return false;
}

bool CIniFile::ReadFromLineNotUnderstood(const std::string& section, const std::string& key) const {
    const std::string wanted = toLower(section) + '\n' + toLower(key);
    for (const std::string& m : misread_)
        if (m == wanted) return true;
    return false;
}

int CIniFile::FindKey(const std::string& section) const {
    const std::string wanted = toLower(section);
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (toLower(sections_[i].name) == wanted) return static_cast<int>(i);
    }
    return -1;
}

int CIniFile::FindValueIndex(int section, const std::string& key) const {
    if (section < 0 || section >= static_cast<int>(sections_.size())) return -1;
    const std::string wanted = toLower(key);
    const Section& s = sections_[static_cast<size_t>(section)];
    for (size_t k = 0; k < s.keys.size(); ++k) {
        if (toLower(s.keys[k]) == wanted) return static_cast<int>(k);
    }
    return -1;
}

int CIniFile::AddKey(const std::string& section) {
    sections_.push_back(Section{section, {}, {}, {}, {}});
    return static_cast<int>(sections_.size()) - 1;
}

void CIniFile::AddHeaderComment(const std::string& comment) { headerComments_.push_back(comment); }

bool CIniFile::AddKeyComment(int section, const std::string& comment) {
    if (section < 0 || section >= static_cast<int>(sections_.size())) return false;
    sections_[static_cast<size_t>(section)].comments.push_back(comment);
    return true;
}

bool CIniFile::AddKeyComment(const std::string& section, const std::string& comment) {
    const int index = FindKey(section);
    if (index < 0) return false;
    return AddKeyComment(index, comment);
}

std::string CIniFile::GetValue(const std::string& section, const std::string& key, const std::string& defaultValue) const {
    const int s = FindKey(section);
    if (s < 0) return defaultValue;
    const int k = FindValueIndex(s, key);
    if (k < 0) return defaultValue;
    return sections_[static_cast<size_t>(s)].values[static_cast<size_t>(k)];
}

int CIniFile::GetValueI(const std::string& section, const std::string& key, int defaultValue) const {
    return iniParseInt(GetValue(section, key, iniFormatInt(defaultValue)));
}

double CIniFile::GetValueF(const std::string& section, const std::string& key, double defaultValue) const {
    return iniParseDouble(GetValue(section, key, iniFormatDouble(defaultValue)));
}

bool CIniFile::GetValueB(const std::string& section, const std::string& key, bool defaultValue) const {
    return GetValueI(section, key, defaultValue ? 1 : 0) != 0;
}

bool CIniFile::SetValue(const std::string& section, const std::string& key, const std::string& value, bool create) {
    int s = FindKey(section);
    if (s < 0) {
        if (!create) return false;
        s = AddKey(section);
    }
    Section& sec = sections_[static_cast<size_t>(s)];
    const int k = FindValueIndex(s, key);
    if (k < 0) {
        if (!create) return false;
        sec.keys.push_back(key);
        sec.values.push_back(value);
        return true;
    }
    sec.values[static_cast<size_t>(k)] = value;
    return true;
}

bool CIniFile::SetValueI(const std::string& section, const std::string& key, int value, bool create) {
    return SetValue(section, key, iniFormatInt(value), create);
}

bool CIniFile::SetValueF(const std::string& section, const std::string& key, double value, bool create) {
    return SetValue(section, key, iniFormatDouble(value), create);
}

bool CIniFile::SetValueB(const std::string& section, const std::string& key, bool value, bool create) {
    return SetValueI(section, key, value ? 1 : 0, create);
}
