// A fresh private calibration directory per test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

// Points the calibration directory variable at a new temporary directory for as long as the object
// lives, then restores the environment and deletes the directory. The variable belongs to the
// whole process, so code under test must read it within that lifetime.
class ScopedCalibrationDir {
public:
    ScopedCalibrationDir() {
        char pattern[] = "/tmp/calibration-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        const char* old = std::getenv("PELLAMAR_CALIBRATION_DIR");
        // Kept apart from the value so that a variable set to an empty text is restored as empty,
        // not unset.
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("PELLAMAR_CALIBRATION_DIR", path_.c_str(), 1);
    }
    ~ScopedCalibrationDir() {
        if (hadOld_) {
            ::setenv("PELLAMAR_CALIBRATION_DIR", old_.c_str(), 1);
        } else {
            ::unsetenv("PELLAMAR_CALIBRATION_DIR");
        }
        // With an error code, a failed removal raises no filesystem exception, which would end the
        // process from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
