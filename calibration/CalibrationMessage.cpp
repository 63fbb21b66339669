/*
 * Delivers each message to one process-wide sink, or to standard error when none is installed.
 */
#include "CalibrationMessage.h"

#include <cstdio>
#include <mutex>

namespace com_kelmo::calibration {
namespace {

std::mutex g_sinkMutex;
MessageSink g_sink;

}  // namespace

MessageSink setMessageSink(MessageSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    MessageSink old = std::move(g_sink);
    g_sink = std::move(sink);
    return old;
}

void showMessageBox(const std::string& text, const std::string& title, MessageIcon icon) {
    MessageSink sink;
    {
        // Only the copy is made under the lock; the sink runs after its release, so it may call
        // back into either function without deadlock.
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink) {
        sink(text, title, icon);
        return;
    }
    if (title.empty()) {
        std::fprintf(stderr, "%s\n", text.c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }
}

}  // namespace com_kelmo::calibration
