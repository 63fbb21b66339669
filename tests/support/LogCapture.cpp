/*
 * The sink callback appends each line to a list, under the same mutex that the reading and
 * clearing methods take, so lines may arrive from other threads while a test looks.
 */
#include "LogCapture.h"

#include "Platform.h"

LogCapture::LogCapture() {
    platform::setEventLogEnabled(false);
    platform::setDebugOutputSink(&LogCapture::sink, this);
}

// The event log stays off after this; only the sink is undone.
LogCapture::~LogCapture() { platform::setDebugOutputSink(nullptr, nullptr); }

void LogCapture::sink(const char* text, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> g(self->mutex_);
    self->lines_.emplace_back(text);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while new lines arrive.
    return lines_;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    // Counts lines, not occurrences: a line holding the text twice adds one, and an empty text
    // matches every line.
    int n = 0;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
}
