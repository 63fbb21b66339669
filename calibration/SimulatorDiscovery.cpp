/*
 * Finds simulator hosts by listening on a multicast group for a set window, and checks the address
 * and registrar texts that connections are made from. listSimulators blocks its caller for the
 * window, then turns the hosts heard into ProcessConnection records, with isDottedQuad as the
 * filter. splitRegistrarEntry stands apart and shares no state with the search.
 */
#include "SimulatorDiscovery.h"

#include "DAVOZListener.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace com_kelmo::calibration {

bool isDottedQuad(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t digits = 0;
        int value = 0;
        // Three digits at most per part: in "1234.0.0.1" the loop stops at 123, and the 4 then
        // fails the test for a dot. Leading zeros pass, so "010" counts as 10.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

bool splitRegistrarEntry(const std::string& name, std::string* host, uint16_t* port) {
    const size_t colon = name.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    const size_t comma = name.find(',', colon + 1);
    const std::string portText = name.substr(colon + 1, comma == std::string::npos ? std::string::npos : comma - colon - 1);
    if (portText.empty() || portText.size() > 5) return false;
    long value = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *host = name.substr(0, colon);
    *port = static_cast<uint16_t>(value);
    return true;
}

SimulatorList SimulatorDiscovery::listSimulators() {
    SimulatorList simulators;
    davoz::DAVOZNetworkListener listener(group_.c_str(), port_, interface_.empty() ? nullptr : interface_.c_str());
    if (!listener.IsOpen()) return simulators;
    // Poll through the whole window: one poll right after joining almost never has anything.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs_);
    // The body runs before the clock is tested, so a window of 0 still gets one round of polls.
    do {
        for (int i = 0; i < 16; ++i) listener.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    listener.Poll();
    davoz::DAVOZHostInfoList* hosts = listener.GetHosts();
    const int32_t count = hosts->GetCount();
    for (int32_t i = 0; i < count; ++i) {
        davoz::DAVOZHostInfo* info = hosts->GetHostAt(i);
        if (info == nullptr) continue;
        const char* description = info->GetDescription();
        const char* address = info->GetHost();
        if (address == nullptr || !isDottedQuad(address)) continue;
        simulators.push_back(std::make_shared<ProcessConnection>(description != nullptr ? description : "", address,
                                                                 info->GetPort()));
    }
    return simulators;
}

}  // namespace com_kelmo::calibration
