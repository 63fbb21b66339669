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
    if (!read) return false;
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
    return true;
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
    CIniFile ini;
    ini.SetPath(iniPath_);
    if (!ini.ReadFile()) return false;
    setAll(ini, true);
    return ini.WriteFile();
}

std::string PropertyStore::skippedLinesText() const {
    if (skippedLines_.empty()) return {};
    std::string numbers;
    for (const int n : skippedLines_) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
    return "The settings file " + iniPath_ + " has lines that could not be read (line " + numbers +
           "). They were skipped; the other settings were read from the file.";
}

void PropertyStore::LoadOrCreate() {
    if (!Load()) {
        WriteDefaults();
        Load();
    }
}

}  // namespace com_kelmo::calibration
