// One table of the ways an operator's edit of a settings file goes wrong, run on a calibration
// program's own settings class (Vantrel's or Ostrivo's CProperties): a file with any of them is
// left byte for byte as it was through a start and an end of the program, each line that could
// not be placed is named once on standard output and once in the operator's message (the file,
// its line number and its text), and the message says which settings have their defaults.
#pragma once

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct SettingsEdit {
    std::string ipLine;        // the ServerIp line as the program writes it ("ServerIp=...")
    std::string editedIpLine;  // ... and as the operator set it
    std::string portLine;      // a second setting of [Connection] as the program writes it
    std::string editedPortLine;
    std::string editedPortKey;  // its key
    std::string editedPortValue;
};

inline int countOf(const std::string& text, const std::string& words) {
    int n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

inline std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "not in the file: " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

inline int lineNumberOf(const std::string& text, const std::string& line) {
    int number = 1;
    for (size_t from = 0; from < text.size(); ++number) {
        size_t end = text.find("\r\n", from);
        if (end == std::string::npos) end = text.size();
        if (text.compare(from, end - from, line) == 0) return number;
        from = end + 2;
    }
    return 0;
}

// `Props` is the program's settings class: constructed on a path it loads (or creates) the file,
// destroyed it stores it.
template <class Props>
void runSettingsFormsTable(const std::string& fileName, const SettingsEdit& e, const std::string& defaultIp) {
    struct Row {
        std::string name;
        std::string badLine;  // the line the reader cannot place ("" for a file refused whole)
        bool ipDefaulted;     // ServerIp has its default for this run
        std::string said;     // for a file refused whole: words of its one message
        bool inPlaceOfConnection = false;  // the bad line stands where "[Connection]" stood
    };
    const std::string editedIpValue = e.editedIpLine.substr(e.editedIpLine.find('=') + 1);
    const std::vector<Row> rows{
        {"[Connection", "[Connection", true, ""},
        {"Connection]", "Connection]", true, ""},
        {"[UI", "[UI", false, ""},
        {"Key value", "ServerIp " + editedIpValue, true, ""},
        {"Key: value", e.editedPortKey + ": " + e.editedPortValue, false, ""},
        {"a key before any section", "ServerIp=10.9.9.9", false, ""},
        {"a no-break space in a value", "ServerIp=\xC2\xA0" + editedIpValue, true, ""},
        {"a no-break space in a key", "ServerIp\xC2\xA0=" + editedIpValue, true, ""},
        {"a control character inside a line", "ServerIp=10.1\x02.2.3", true, ""},
        {"a lone character", "x", false, ""},
        {"UTF-16", "", true, "UTF-16"},
        {"Key = value", "ServerIp = " + editedIpValue, true, ""},
        {"[Connection ]", "[Connection ]", true, ""},
        {"[ UI]", "[ UI]", false, ""},
        {"a ';' or '#' in a value", "ServerIp=" + editedIpValue + ";cd#ef", true, ""},
        {"an empty key", "=Universal", false, ""},
        {"a second ServerIp", e.editedIpLine, true, ""},
        {"a second [Connection]", "[Connection]", false, ""},
        {"CR-only line ends", "", true, "carriage return alone"},
        {"a number with a letter after it", e.editedPortKey + "=" + e.editedPortValue + "x", false, ""},
        // A header is "[name]" with nothing but blanks after it; anything else on its line would be
        // dropped, and the keys under it taken for another section.
        {"[[Connection]]", "[[Connection]]", true, "", true},
        {"[Connection]]", "[Connection]]", true, "", true},
        {"a header and a key on one line", "[Connection]ServerIp=10.9.9.9", true, "", true},
        {"a header and the port on one line", "[Connection]" + e.editedPortKey + "=9999", true, "", true},
        {"[Connection]x", "[Connection]x", true, "", true},
        {"a comment after a header", "[Connection] ; main", true, "", true},
        {"text before a header", "x[Connection]", true, "", true},
        {"[UI] ; display", "[UI] ; display", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedCalibrationDir dir;
        const std::string path = dir.file(fileName);
        { Props first(path); }
        std::string text = readWholeFile(path);
        text = replaceOnce(text, e.ipLine, e.editedIpLine);
        text = replaceOnce(text, e.portLine, e.editedPortLine);
        if (row.name == "[Connection" || row.name == "Connection]" || row.name == "[Connection ]" ||
            row.inPlaceOfConnection) {
            text = replaceOnce(text, "[Connection]", row.badLine);
        } else if (row.name == "[UI] ; display") {
            text = replaceOnce(text, "\r\n[UI]\r\n", "\r\n" + row.badLine + "\r\n");
        } else if (row.name == "[UI") {
            text = replaceOnce(text, "\r\n[UI]\r\n", "\r\n[UI\r\n");
        } else if (row.name == "[ UI]") {
            text = replaceOnce(text, "\r\n[UI]\r\n", "\r\n[ UI]\r\n");
        } else if (row.name == "an empty key") {
            text = replaceOnce(text, "[Connection]\r\n", "[Connection]\r\n=Universal\r\n");
        } else if (row.name == "a second ServerIp") {
            // The first is the one the program would lose; the second (the operator's) is named.
            text = replaceOnce(text, e.editedIpLine + "\r\n", "ServerIp=10.9.9.9\r\n" + e.editedIpLine + "\r\n");
        } else if (row.name == "a second [Connection]") {
            text += "[Connection]\r\n";
        } else if (row.name == "CR-only line ends") {
            std::string cr;
            for (size_t i = 0; i < text.size(); ++i)
                if (!(text[i] == '\n' && i > 0 && text[i - 1] == '\r')) cr.push_back(text[i]);
            text = cr;
        } else if (row.name == "Key value" || row.name == "Key = value" || row.name.find("';'") != std::string::npos || row.name.find("no-break") != std::string::npos ||
                   row.name.find("control") != std::string::npos) {
            text = replaceOnce(text, e.editedIpLine, row.badLine);
        } else if (row.name == "Key: value" || row.name == "a number with a letter after it") {
            text = replaceOnce(text, e.editedPortLine, row.badLine);
        } else if (row.name == "a key before any section" || row.name == "a lone character") {
            text = row.badLine + "\r\n" + text;
        } else if (row.name == "UTF-16") {
            std::string wide = "\xFF\xFE";
            for (char c : text) {
                wide.push_back(c);
                wide.push_back('\0');
            }
            text = wide;
        }
        writeWholeFile(path, text);
        const int badNumber = row.badLine.empty()                     ? 0
                              : row.name == "a second [Connection]" ? countOf(text, "\r\n") // the last line
                                                                    : lineNumberOf(text, row.badLine);
        if (!row.badLine.empty()) {
            ASSERT_GT(badNumber, 0);
        }

        std::string told;
        std::string ip;
        ::testing::internal::CaptureStdout();
        {
            std::optional<Props> props;
            props.emplace(path);
            told = props->skippedLinesText();
            ip = props->ServerIp;
        }  // the program ends: the store is asked to write
        const std::string out = ::testing::internal::GetCapturedStdout();

        const std::string after = readWholeFile(path);
        EXPECT_TRUE(after == text) << "the file was written over; it now starts: " << after.substr(0, 200);
        EXPECT_EQ(ip, row.ipDefaulted ? defaultIp : editedIpValue);
        if (!row.said.empty()) {
            // Refused whole: one line on standard output, and the operator's message says why.
            EXPECT_EQ(countOf(out, "Settings file " + path + " is not read"), 1) << out;
            EXPECT_EQ(countOf(out, "\n"), 1) << out;
            EXPECT_NE(told.find(row.said), std::string::npos) << told;
            EXPECT_NE(told.find(path), std::string::npos) << told;
            continue;
        }
        // The reader names the line once in the whole run (the store does not read it again).
        EXPECT_EQ(countOf(out, "Line " + std::to_string(badNumber) + " is not understood: "), 1) << out;
        // The operator's message: the file, the line's number and its text (bytes outside printable
        // ASCII as \xHH), once.
        std::string shown;
        for (char c : row.badLine) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u <= 0x7E) {
                shown.push_back(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", u);
                shown += hex;
            }
        }
        EXPECT_NE(told.find("The settings file " + path + " "), std::string::npos) << told;
        EXPECT_EQ(countOf(told, "line " + std::to_string(badNumber) + " \"" + shown + "\""), 1) << told;
        // What this run uses instead is said.
        if (row.ipDefaulted) {
            EXPECT_NE(told.find(" ServerIp=" + defaultIp), std::string::npos) << told;
        } else {
            EXPECT_EQ(told.find(" ServerIp=" + defaultIp), std::string::npos) << told;
        }
        EXPECT_NE(told.find("left as it is, byte for byte"), std::string::npos) << told;
    }
}

// What one start and end of the program said about a settings file it cannot write: the
// operator's message, standard output, and the file as it was left.
struct UnwritableRun {
    bool ran = false;
    std::string told, out;
};

// Runs the program's settings class on `path` (a start, a changed setting, an end) in a child
// process without the right to write it: as the user "nobody" when the tests run as root, whom
// the file's mode does not stop.
template <class Props>
UnwritableRun runWithoutWriteRight(const std::string& path) {
    UnwritableRun run;
    int out[2], told[2];
    if (::pipe(out) != 0) return run;
    if (::pipe(told) != 0) return run;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return run;
    if (child == 0) {
        ::close(out[0]);
        ::close(told[0]);
        ::dup2(out[1], 1);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string text;
        {
            Props props(path);
            text = props.skippedLinesText();
            props.ServerIp = "10.4.4.4";
        }
        std::fflush(stdout);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(told[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(told[1]);
    const auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return text;
    };
    // The child's output is small (one line and one message): one pipe read after the other.
    run.out = drain(out[0]);
    run.told = drain(told[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// A settings file the program may not write (read-only), and a folder that takes no new file:
// each named once on standard output and in the operator's message, with the file and the
// cause; the read-only file is left byte for byte as it was.
template <class Props>
void runUnwritableSettingsTable(const std::string& fileName) {
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "a folder that takes no new file" : "a read-only file");
        ScopedCalibrationDir dir;
        const std::string path = dir.file(fileName);
        std::string before;
        if (!missing) {
            { Props first(path); }
            before = readWholeFile(path);
            ASSERT_FALSE(before.empty());
            ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        }
        ASSERT_EQ(::chmod(dir.path().c_str(), missing ? 0555 : 0755), 0);
        const UnwritableRun run = runWithoutWriteRight<Props>(path);
        ::chmod(dir.path().c_str(), 0700);
        ASSERT_TRUE(run.ran);
        const std::string cause = "cannot be written (Permission denied)";
        EXPECT_EQ(countOf(run.out, "Settings file " + path + " " + cause), 1) << run.out;
        EXPECT_EQ(countOf(run.out, "\n"), 1) << run.out;
        EXPECT_EQ(countOf(run.told, "The settings file " + path + " " + cause), 1) << run.told;
        if (missing) {
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_TRUE(readWholeFile(path) == before) << "the read-only file was written";
        }
    }
}
