// The settings store of the calibration programs: typed settings, each registered with a
// section, a key, a default and the member that holds its value, loaded from and stored back to
// the program's ini file (CIniFile). Values are decimal text: texts as they are, bools as 0/1,
// int and unsigned with "%d" (an unsigned setting may hold -10, read back as its 32-bit
// pattern), doubles with six decimals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CIniFile;

namespace com_kelmo::calibration {

enum class PropertyType : int32_t { Text = 0, Bool = 1, Int = 2, Unsigned = 3, Double = 4 };

struct PropertyDescriptor {
    std::string section;
    std::string key;
    std::string defaultText;
    bool defaultBool = false;
    int32_t defaultInt = 0;
    uint32_t defaultUnsigned = 0;
    double defaultDouble = 0.0;
    PropertyType type = PropertyType::Text;
    void* member = nullptr;
};

class PropertyStore {
public:
    // `iniPath` empty: the store has no file (Load and Store fail, the defaults stay).
    explicit PropertyStore(std::string iniPath);
    virtual ~PropertyStore();

    PropertyStore(const PropertyStore&) = delete;
    PropertyStore& operator=(const PropertyStore&) = delete;

    // Each registration stores the descriptor and sets the member to its default, so that the
    // members hold the defaults even when no file can be written or read.
    void registerText(const std::string& section, const std::string& key, const std::string& def, std::string* member);
    void registerBool(const std::string& section, const std::string& key, bool def, bool* member);
    void registerInt(const std::string& section, const std::string& key, int32_t def, int32_t* member);
    void registerUnsigned(const std::string& section, const std::string& key, uint32_t def, uint32_t* member);
    void registerDouble(const std::string& section, const std::string& key, double def, double* member);

    // Reads the file; every registered setting takes the file's value or its default. False (and
    // nothing changed) when the file cannot be read, or is refused whole (UTF-16, NUL bytes). A
    // value read from a line that was not understood is not used (the default stands in).
    bool Load();
    // Writes every default, in registration order, into a new file (replacing the old one).
    bool WriteDefaults();
    // Reads the file again and writes the members' values back into it (keys and sections beyond
    // the table are kept). Only a file whose every line both the load and this read understood
    // is written; any other is left byte for byte as it was, without a second read or message
    // when the load already found it so (false). False, writing nothing, when the file cannot
    // be read or is refused whole.
    bool Store();
    // Load; when the file does not exist, or exists and was read whole without a section (an
    // empty file), the defaults are written into it and it is loaded again (what a program does
    // at start). A file that could not be read whole is never written here.
    void LoadOrCreate();
    // The lines of the file the last Load did not read or understand (numbers from 1), and the
    // text that tells the operator so (the file, each line's number, text and fault, and the
    // settings that have their defaults for this run), or that the file was refused whole;
    // empty when the file was read whole.
    // A file that cannot be written (read-only, or a folder that takes no new file) is named in
    // that text too, with the cause, and once on standard output.
    const std::vector<int>& skippedLines() const { return skippedLines_; }
    std::string skippedLinesText() const;

    const std::string& iniPath() const { return iniPath_; }
    const std::vector<PropertyDescriptor>& descriptors() const { return descriptors_; }

private:
    void setAll(::CIniFile& ini, bool fromMembers) const;
    static void setDefault(const PropertyDescriptor& d);
    // Keeps why the file cannot be written and says it once on standard output.
    void noteWriteProblem(const std::string& cause);
    // A member's value as the file would hold it.
    static std::string memberText(const PropertyDescriptor& d);

    std::string iniPath_;
    std::vector<PropertyDescriptor> descriptors_;
    std::vector<int> skippedLines_;
    struct SkippedLine {
        int number;
        std::string text;
        std::string why;
    };
    std::vector<SkippedLine> skippedDetails_;
    std::vector<size_t> defaulted_;        // descriptors that took their default in the last Load
    std::string refusal_;                  // why the last Load refused the file whole, or ""
    // Why the file cannot be written (the system's words), found at the start or by a Store, or "";
    // said once: in the start's message and on standard output, or by the Store that found it.
    std::string writeProblem_;
    bool loadedWhole_ = false;             // the last Load read the whole file
    // Why no settings file could be had at all (the folder and its cause), said at the start, or "".
    std::string folderProblem_;
};

}  // namespace com_kelmo::calibration
