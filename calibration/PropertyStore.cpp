#include "PropertyStore.h"

#include "CIniFile.h"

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

bool PropertyStore::Load() {
    if (iniPath_.empty()) return false;
    CIniFile ini;
    ini.SetPath(iniPath_);
    const bool read = ini.ReadFile();
    skippedLines_ = ini.SkippedLines();
    refusal_ = ini.Refusal();
    loadedWhole_ = read && ini.ReadWhole();
    if (!read) {
        // Nothing taken from the file: the members' values as they stand are what Store tells
        // the operator's changes by.
        loadedText_.clear();
        for (const PropertyDescriptor& d : descriptors_) loadedText_.push_back(memberText(d));
        return false;
    }
    for (const PropertyDescriptor& d : descriptors_) {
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
    loadedText_.clear();
    for (const PropertyDescriptor& d : descriptors_) loadedText_.push_back(memberText(d));
    return true;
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

void PropertyStore::setAll(CIniFile& ini, bool fromMembers, bool changedOnly) const {
    for (size_t i = 0; i < descriptors_.size(); ++i) {
        const PropertyDescriptor& d = descriptors_[i];
        // Without a file read whole only what the operator changed is written: the others may
        // stand on a line that could not be read, and their defaults must not shadow it.
        if (changedOnly && i < loadedText_.size() && memberText(d) == loadedText_[i]) continue;
        if (changedOnly && i >= loadedText_.size()) continue;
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
    CIniFile ini;
    ini.SetPath(iniPath_);
    const bool read = ini.ReadFile();
    if (ini.Missing() || !ini.Refusal().empty()) return false;
    // Every member is written only when both the load and this read took the whole file: a
    // member that kept its default for a line the load could not read must not be written over
    // that line (nor over the line an operator has since mended).
    if (ini.ReadWhole() && loadedWhole_) {
        if (!read) return false;
        setAll(ini, true);
        return ini.WriteFile();
    }
    // Lines could not be read: written only for the operator's own change, which then carries
    // the changed settings alone; the unreadable lines are written back as they were.
    bool changed = false;
    for (size_t i = 0; i < descriptors_.size() && i < loadedText_.size(); ++i)
        changed = changed || memberText(descriptors_[i]) != loadedText_[i];
    if (!changed) return false;
    setAll(ini, true, true);
    return ini.WriteFile();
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
    if (!refusal_.empty()) {
        return "The settings file " + iniPath_ + " was not read: " + refusal_ +
               ". Every setting has its default, and the file is left as it is (save it as plain text, UTF-8, to "
               "use it).";
    }
    if (skippedLines_.empty()) return {};
    return "The settings file " + iniPath_ + " has lines that could not be read (line" +
           (skippedLines_.size() > 1 ? "s " : " ") + lineRuns(skippedLines_) +
           "). The settings on them, and those under a section header that could not be read, have their "
           "defaults; the file is left as it is (a setting you change is written into it, and the unreadable "
           "lines are kept).";
}

void PropertyStore::LoadOrCreate() {
    if (Load() || iniPath_.empty()) return;
    // A file refused or not read whole stays as it is (and is not read, nor said, a second time).
    if (!refusal_.empty() || !skippedLines_.empty()) return;
    // Only a file that is not there, or one read whole that holds no section yet (an empty
    // file), takes the defaults: anything else may hold settings that could not be read.
    CIniFile ini;
    ini.SetPath(iniPath_);
    ini.ReadFile();
    if (!ini.Missing() && !ini.ReadWhole()) return;
    setAll(ini, false);
    if (ini.WriteFile()) Load();
}

}  // namespace com_kelmo::calibration
