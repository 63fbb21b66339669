// Test helper: collects every log line through the debugger-output sink, so a test can look
// for the lines a call wrote without parsing the console.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture();   // installs itself as the debugger-output sink and turns the event log off
    ~LogCapture();  // removes the sink

    std::vector<std::string> lines() const;
    // Number of captured lines that contain `text`.
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear();

private:
    static void sink(const char* text, void* context);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
