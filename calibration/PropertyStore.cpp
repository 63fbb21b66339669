#include "PropertyStore.h"

#include "CIniFile.h"
#include "CalibrationFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace com_kelmo::calibration {

PropertyStore::PropertyStore(std::string iniPath) : iniPath_(std::move(iniPath)) {}

PropertyStore::~PropertyStore() = default;

namespace {

PropertyDescriptor describe(const std::string& section, const std::string& key, PropertyType type, void* member) {
    PropertyDescriptor d;
    d.section = section;
    d.key = key;
    d.type = type;
    d.member = member;
    return d;
}

}  // namespace

void PropertyStore::registerText(const std::string& section, const std::string& key, const std::string& def,
                                 std::string* member) {
    PropertyDescriptor d = describe(section, key, PropertyType::Text, member);
    d.defaultText = def;
    *member = def;
    descriptors_.push_back(d);
}

void PropertyStore::registerBool(const std::string& section, const std::string& key, bool def, bool* member) {
    PropertyDescriptor d = describe(section, key, PropertyType::Bool, member);
    d.defaultBool = def;
    *member = def;
    descriptors_.push_back(d);
}

void PropertyStore::registerInt(const std::string& section, const std::string& key, int32_t def, int32_t* member) {
    PropertyDescriptor d = describe(section, key, PropertyType::Int, member);
    d.defaultInt = def;
    *member = def;
    descriptors_.push_back(d);
}

void PropertyStore::registerUnsigned(const std::string& section, const std::string& key, uint32_t def,
                                     uint32_t* member) {
    PropertyDescriptor d = describe(section, key, PropertyType::Unsigned, member);
    d.defaultUnsigned = def;
    *member = def;
    descriptors_.push_back(d);
}

void PropertyStore::registerDouble(const std::string& section, const std::string& key, double def, double* member) {
    PropertyDescriptor d = describe(section, key, PropertyType::Double, member);
    d.defaultDouble = def;
    *member = def;
    descriptors_.push_back(d);
}

namespace {

// Whether a setting's text is a number as written: the whole text, an optional sign and digits
// (with a fraction or exponent for a real number). An empty text is the default's.
bool numberAsWritten(PropertyType type, const std::string& text) {
    if (text.empty()) return true;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    if (type == PropertyType::Double) {
        double v = 0;
        const auto r = std::from_chars(first, last, v);
        return r.ec == std::errc() && r.ptr == last;
    }
    long long v = 0;
    const auto r = std::from_chars(first, last, v);
    return r.ec == std::errc() && r.ptr == last;
}

}  // namespace

bool PropertyStore::Load() {
    if (iniPath_.empty()) return false;
    CIniFile ini;
    ini.SetPath(iniPath_);
    const bool read = ini.ReadFile();
    skippedLines_ = ini.SkippedLines();
    skippedDetails_.clear();
    for (const CIniFile::SkippedLine& l : ini.SkippedLineDetails())
        skippedDetails_.push_back(SkippedLine{l.number, l.text, l.why});
    refusal_ = ini.Refusal();
    loadedWhole_ = read && ini.ReadWhole();
    defaulted_.clear();
    if (!read) {
        for (size_t i = 0; i < descriptors_.size(); ++i) defaulted_.push_back(i);
        // Nothing taken from the file: the members keep the values they hold.
        return false;
    }
    for (size_t i = 0; i < descriptors_.size(); ++i) {
        const PropertyDescriptor& d = descriptors_[i];
        // A value read from a line that was not understood is not used: the default stands in.
        const bool fromFile = ini.FindValueIndex(ini.FindKey(d.section), d.key) >= 0 &&
                              !ini.ReadFromLineNotUnderstood(d.section, d.key);
        // A number the program would read other than as written ("6x" read as 6) would be
        // written back changed: its line is named like one not understood, and the default used.
        const bool exact = !fromFile || d.type == PropertyType::Text || numberAsWritten(d.type, ini.GetValue(d.section, d.key, ""));
        if (!exact) {
            CIniFile::SkippedLine l;
            if (ini.LineOfKey(d.section, d.key, &l)) {
                const std::string why = std::string("the value is not ") +
                                        (d.type == PropertyType::Double ? "a number" : "a whole number") +
                                        " (it would be read, and written back, as another)";
                std::printf("Line %d is not understood: %s: %s\n", l.number, why.c_str(), l.text.c_str());
                std::fflush(stdout);
                skippedLines_.push_back(l.number);
                skippedDetails_.push_back(SkippedLine{l.number, l.text, why});
            }
            loadedWhole_ = false;
        }
        if (!fromFile || !exact) {
            defaulted_.push_back(i);
            setDefault(d);
            continue;
        }
        switch (d.type) {
        case PropertyType::Text:
            *static_cast<std::string*>(d.member) = ini.GetValue(d.section, d.key, d.defaultText);
            break;
        case PropertyType::Bool:
            *static_cast<bool*>(d.member) = ini.GetValueB(d.section, d.key, d.defaultBool);
            break;
        case PropertyType::Int:
            *static_cast<int32_t*>(d.member) = ini.GetValueI(d.section, d.key, d.defaultInt);
            break;
        case PropertyType::Unsigned:
            *static_cast<uint32_t*>(d.member) =
                static_cast<uint32_t>(ini.GetValueI(d.section, d.key, static_cast<int32_t>(d.defaultUnsigned)));
            break;
        case PropertyType::Double:
            *static_cast<double*>(d.member) = ini.GetValueF(d.section, d.key, d.defaultDouble);
            break;
        }
    }
    std::sort(skippedLines_.begin(), skippedLines_.end());
    std::stable_sort(skippedDetails_.begin(), skippedDetails_.end(),
                     [](const SkippedLine& x, const SkippedLine& y) { return x.number < y.number; });
    return true;
}

void PropertyStore::setDefault(const PropertyDescriptor& d) {
    switch (d.type) {
    case PropertyType::Text: *static_cast<std::string*>(d.member) = d.defaultText; break;
    case PropertyType::Bool: *static_cast<bool*>(d.member) = d.defaultBool; break;
    case PropertyType::Int: *static_cast<int32_t*>(d.member) = d.defaultInt; break;
    case PropertyType::Unsigned: *static_cast<uint32_t*>(d.member) = d.defaultUnsigned; break;
    case PropertyType::Double: *static_cast<double*>(d.member) = d.defaultDouble; break;
    }
}

std::string PropertyStore::memberText(const PropertyDescriptor& d) {
    switch (d.type) {
    case PropertyType::Text: return *static_cast<const std::string*>(d.member);
    case PropertyType::Bool: return *static_cast<const bool*>(d.member) ? "1" : "0";
    case PropertyType::Int: return iniFormatInt(*static_cast<const int32_t*>(d.member));
    case PropertyType::Unsigned: return iniFormatInt(static_cast<int32_t>(*static_cast<const uint32_t*>(d.member)));
    case PropertyType::Double: return iniFormatDouble(*static_cast<const double*>(d.member));
    }
    return {};
}

void PropertyStore::setAll(CIniFile& ini, bool fromMembers) const {
    for (const PropertyDescriptor& d : descriptors_) {
        switch (d.type) {
        case PropertyType::Text:
            ini.SetValue(d.section, d.key, fromMembers ? *static_cast<const std::string*>(d.member) : d.defaultText, true);
            break;
        case PropertyType::Bool:
            ini.SetValueB(d.section, d.key, fromMembers ? *static_cast<const bool*>(d.member) : d.defaultBool, true);
            break;
        case PropertyType::Int:
            ini.SetValueI(d.section, d.key, fromMembers ? *static_cast<const int32_t*>(d.member) : d.defaultInt, true);
            break;
        case PropertyType::Unsigned:
            ini.SetValueI(d.section, d.key,
                          static_cast<int32_t>(fromMembers ? *static_cast<const uint32_t*>(d.member) : d.defaultUnsigned),
                          true);
            break;
        case PropertyType::Double:
            ini.SetValueF(d.section, d.key, fromMembers ? *static_cast<const double*>(d.member) : d.defaultDouble, true);
            break;
        }
    }
}

bool PropertyStore::WriteDefaults() {
    if (iniPath_.empty()) return false;
    CIniFile ini;
    ini.SetPath(iniPath_);
    setAll(ini, false);
    return ini.WriteFile();
}

bool PropertyStore::Store() {
    if (iniPath_.empty()) return false;
    // A file is written only when every line of it was understood: a file with a line the load
    // could not place is left byte for byte as it was (and is not read, nor said, a second time).
    if (!loadedWhole_) return false;
    CIniFile ini;
    ini.SetPath(iniPath_);
    const bool read = ini.ReadFile();
    // Nor when it was changed since into one that cannot be read whole, or taken away.
    if (!read || !ini.ReadWhole()) return false;
    setAll(ini, true);
    if (ini.WriteFile()) return true;
    // Named once: not again when the start already said it for the same cause.
    if (ini.WriteError() != writeProblem_) {
        writeProblem_ = ini.WriteError();
        std::printf("Settings file %s could not be written (%s): the settings of this run are not saved.\n",
                    iniPath_.c_str(), writeProblem_.c_str());
        std::fflush(stdout);
    }
    return false;
}

void PropertyStore::noteWriteProblem(const std::string& cause) {
    writeProblem_ = cause;
    std::printf("Settings file %s cannot be written (%s): the settings of this run are not saved.\n", iniPath_.c_str(),
                cause.c_str());
    std::fflush(stdout);
}

namespace {

// "3, 5-9, 12": the line numbers, runs joined.
std::string lineRuns(const std::vector<int>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size();) {
        size_t j = i;
        while (j + 1 < lines.size() && lines[j + 1] == lines[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(lines[i]);
        if (j > i) text += "-" + std::to_string(lines[j]);
        i = j + 1;
    }
    return text;
}

}  // namespace

std::string PropertyStore::skippedLinesText() const {
    if (!folderProblem_.empty()) {
        return "The settings folder " + folderProblem_ +
               ". Every setting has its default for this run, and nothing it changes is saved: name a folder "
               "of your own with mode 0700 in PELLAMAR_CALIBRATION_DIR (or one the program may make).";
    }
    if (refusal_.empty() && skippedLines_.empty() && !writeProblem_.empty()) {
        return "The settings file " + iniPath_ + " cannot be written (" + writeProblem_ +
               "). This run uses the settings as they are, and nothing it changes is saved into the file: make "
               "the file (and its folder) writable for this user to keep them.";
    }
    if (!refusal_.empty()) {
        return "The settings file " + iniPath_ + " was not read: " + refusal_ +
               ". Every setting has its default for this run, and the file is left as it is (save it as plain "
               "text, UTF-8, to use it).";
    }
    if (skippedLines_.empty()) return {};
    std::string text = "The settings file " + iniPath_ + " has lines that could not be read (line" +
                       (skippedLines_.size() > 1 ? "s " : " ") + lineRuns(skippedLines_) + "):";
    // Each line once; a long run of lines under one unreadable header is named by its first few.
    constexpr size_t kNamed = 12;
    for (size_t i = 0; i < skippedDetails_.size() && i < kNamed; ++i) {
        const SkippedLine& l = skippedDetails_[i];
        text += "\n  line " + std::to_string(l.number) + " \"" + l.text + "\": " + l.why;
    }
    if (skippedDetails_.size() > kNamed)
        text += "\n  [" + std::to_string(skippedDetails_.size() - kNamed) + " more]";
    text += "\nFor this run ";
    if (defaulted_.empty()) {
        text += "every setting is as the lines read hold it.";
    } else {
        text += defaulted_.size() == descriptors_.size() ? "every setting has its default:"
                                                         : "these settings have their defaults, every other is as "
                                                           "the lines read hold it:";
        constexpr size_t kListed = 20;
        std::string section;
        for (size_t i = 0; i < defaulted_.size() && i < kListed; ++i) {
            const PropertyDescriptor& d = descriptors_[defaulted_[i]];
            if (d.section != section) {
                section = d.section;
                text += "\n  [" + section + "]";
            }
            std::string value = memberText(d);
            if (value.size() > 40) value = value.substr(0, 40) + "...";
            for (char& c : value)
                if (c == '\n' || c == '\r') c = ' ';
            text += " " + d.key + "=" + value;
        }
        if (defaulted_.size() > kListed) text += "\n  [" + std::to_string(defaulted_.size() - kListed) + " more]";
    }
    text += "\nThe file is left as it is, byte for byte, and nothing is saved into it until every line of it "
            "can be read: mend the lines named above.";
    return text;
}

void PropertyStore::LoadOrCreate() {
    if (iniPath_.empty()) {
        // No folder the settings may live in (chosen at the start): said once; the defaults stand.
        folderProblem_ = privateDirectoryProblem();
        if (folderProblem_.empty()) folderProblem_ = "could not be chosen";
        std::printf("Settings folder %s: no settings file is read or saved, every setting has its default for "
                    "this run.\n",
                    folderProblem_.c_str());
        std::fflush(stdout);
        return;
    }
    if (Load()) {
        // A file that will be saved at the end (one read whole) and cannot be is said now, while
        // the operator can still do something about it. The probe opens without truncating.
        if (loadedWhole_) {
            const int fd = ::open(iniPath_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                noteWriteProblem(std::strerror(errno));
            } else {
                ::close(fd);
            }
        }
        return;
    }
    // A file refused or not read whole stays as it is (and is not read, nor said, a second time).
    if (!refusal_.empty() || !skippedLines_.empty()) return;
    // Only a file that is not there, or one read whole that holds no section yet (an empty
    // file), takes the defaults: anything else may hold settings that could not be read.
    CIniFile ini;
    ini.SetPath(iniPath_);
    ini.ReadFile();
    if (!ini.Missing() && !ini.ReadWhole()) return;
    setAll(ini, false);
    if (ini.WriteFile()) {
        Load();
    } else {
        noteWriteProblem(ini.WriteError());
    }
}

}  // namespace com_kelmo::calibration
