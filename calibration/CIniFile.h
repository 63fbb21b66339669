// CIniFile: one ini file in memory (header comments, sections with keys, values and comments),
// read from and written back to its path. Section and key names compare case-insensitively;
// a name keeps the form under which it was first added.
//
// Numbers are formatted and read in the C locale whatever locale the program runs in, so a
// file written under one locale reads back under another.
#pragma once

#include <string>
#include <vector>

class CIniFile {
public:
    explicit CIniFile(std::string path = std::string());
    virtual ~CIniFile();

    // Parses the file into what the object holds. False when it cannot be opened, when it was
    // refused (Refusal()) or when no section was found. A UTF-8 byte-order mark before the first
    // line and blanks or TABs before any line are ignored. A line that then starts with an
    // unprintable character is not read and is reported ("Failing on char 0x%02X in line %d; the
    // line is skipped\n" on standard output, the byte unsigned, and in SkippedLines()); when that
    // line holds a section header ('[' ... ']'), the lines after it up to the next section header
    // that can be read belong to a section that cannot be named and are not read either (each is
    // named on standard output and listed too). Lines not read are kept as they were and written back by WriteFile. A file in UTF-16
    // (with or without its byte-order mark), one holding NUL bytes and one larger than
    // kMaxFileBytes are refused whole: nothing is read from them, and "Settings file <path> is not
    // read: <why>" goes to standard output.
    bool ReadFile();
    // The numbers (from 1) of the lines the last read did not read or could not place: lines
    // skipped as above, and lines the format reads past or puts where they were not meant to go
    // (a section header without its '[' or its ']', a key without '=', a key before any section
    // header, a lone character, a character that is no part of a settings line such as a control
    // character, a byte that is not UTF-8 or a no-break space). Each of the latter is said once
    // on standard output ("Line N is not understood: <why>: <the line>"); the reader still reads
    // such a line as the format says.
    const std::vector<int>& SkippedLines() const { return skippedLines_; }
    struct SkippedLine {
        int number = 0;
        std::string text;  // the line, bytes outside printable ASCII as \xHH, at most 80 characters
        std::string why;
    };
    const std::vector<SkippedLine>& SkippedLineDetails() const { return skippedDetails_; }
    // True when the last read took that key of that section from a line it did not understand
    // (a key before any section header, a key or value holding a character that cannot be read).
    bool ReadFromLineNotUnderstood(const std::string& section, const std::string& key) const;
    // The number and text (as in SkippedLine) of the line the last read took that key of that
    // section from (the last such line); false when none.
    bool LineOfKey(const std::string& section, const std::string& key, SkippedLine* line) const;
    // Why the last read refused the whole file (empty when it did not): "UTF-16", ...
    const std::string& Refusal() const { return refusal_; }
    // True when the last read opened the file, refused nothing and read every line.
    bool ReadWhole() const { return opened_ && refusal_.empty() && skippedLines_.empty(); }
    // True when the last read found no file at that path (and nothing else stood in the way).
    bool Missing() const { return missing_; }
    // Writes header comments, then each section with its comments and keys, CR LF line ends,
    // an empty line after each section; the lines the read could not read are written where
    // they stood (after the header comments, or after the keys of the section they followed).
    // The file is created with mode 0600. Refuses (false, nothing written) after a read that
    // refused the file.
    bool WriteFile();
    // Why the last WriteFile failed (the system's words, e.g. "Permission denied"), or "".
    const std::string& WriteError() const { return writeError_; }

    static constexpr long kMaxFileBytes = 4L * 1024 * 1024;

    // Index of the first section of that name, else -1.
    int FindKey(const std::string& section) const;
    // Index of the key within the section, else -1 (also for a section index out of range).
    int FindValueIndex(int section, const std::string& key) const;
    // Appends a section (even when one of that name exists); its index.
    int AddKey(const std::string& section);
    void AddHeaderComment(const std::string& comment);
    bool AddKeyComment(int section, const std::string& comment);
    bool AddKeyComment(const std::string& section, const std::string& comment);

    std::string GetValue(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    int GetValueI(const std::string& section, const std::string& key, int defaultValue) const;
    double GetValueF(const std::string& section, const std::string& key, double defaultValue) const;
    bool GetValueB(const std::string& section, const std::string& key, bool defaultValue) const;

    bool SetValue(const std::string& section, const std::string& key, const std::string& value, bool create);
    bool SetValueI(const std::string& section, const std::string& key, int value, bool create);
    bool SetValueF(const std::string& section, const std::string& key, double value, bool create);
    bool SetValueB(const std::string& section, const std::string& key, bool value, bool create);

    void SetPath(const std::string& path) { path_ = path; }
    const std::string& Path() const { return path_; }

    std::string toLower(const std::string& text) const;

    // Read-only views for callers that list the contents.
    int SectionCount() const { return static_cast<int>(sections_.size()); }
    const std::string& SectionName(int section) const { return sections_[static_cast<size_t>(section)].name; }
    int KeyCount(int section) const { return static_cast<int>(sections_[static_cast<size_t>(section)].keys.size()); }
    const std::string& KeyName(int section, int key) const {
        return sections_[static_cast<size_t>(section)].keys[static_cast<size_t>(key)];
    }

private:
    struct Section {
        std::string name;
        std::vector<std::string> keys;
        std::vector<std::string> values;  // parallel to keys
        std::vector<std::string> comments;
        std::vector<std::string> unread;  // lines after it that could not be read, as they were
    };

    bool caseInsensitive_ = true;
    std::string path_;
    std::vector<std::string> headerComments_;
    std::vector<Section> sections_;
    std::vector<int> skippedLines_;
    std::vector<SkippedLine> skippedDetails_;
    std::vector<std::pair<std::string, SkippedLine>> keyLines_;  // "section\nkey", lower-cased
    std::vector<std::string> misread_;  // "section\nkey", lower-cased, of keys read from such lines
    std::vector<std::string> unreadHeader_;  // unreadable lines before the first section
    std::string refusal_;
    std::string writeError_;
    bool opened_ = false;
    bool missing_ = false;

    void keepUnread(const std::string& raw);
    void notUnderstood(int lineNumber, const std::string& raw, const std::string& why);
    bool readWhole();  // ReadFile without its refusal line
};

// Number forms of the ini file, independent of the program's locale: "%d", "%f" (six decimals),
// and the atoi/atof readings (leading blanks, optional sign, the longest number that follows; 0
// when there is none; integers outside the int range saturate).
std::string iniFormatInt(int value);
std::string iniFormatDouble(double value);
int iniParseInt(const std::string& text);
double iniParseDouble(const std::string& text);
