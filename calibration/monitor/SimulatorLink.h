// Vantrel's simulator link: one process-wide object that connects to the chosen simulator's host
// registrar, looks the data-acquisition process "DA_PROCESS" up in the registrar's list
// "HOST_REGISTRAR", connects to it (sending "RESET" once each time that connection becomes ready)
// and writes the monitor signals' values and configuration lines to it.
//
// runLink runs on the connect worker in 50 ms passes until clearRunning. The flags are atomics
// shared with the UI side; the process client is guarded by clientMutex_ so that a write from the
// UI thread never meets a client being deleted by the loop (DAVOZLib's own object lock guards its
// queue).
#pragma once

#include "SimulatorDiscovery.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace davoz {
class DAVOZNetworkClient;
class DoubleLinkedList;
class VariableList;
}  // namespace davoz

namespace com_kelmo::monitor::calibration {

namespace po {
using ProcessConnection = com_kelmo::calibration::ProcessConnection;
}

// One monitor signal as the link knows it.
struct SignalSelectionDefaults {
    int32_t id = -1;
    int32_t collectionSteps = 0;
    std::string signalName;     // the simulator variable of the digital value, e.g. "BP_AB"
    std::string configVariable; // e.g. "DA_CONFIG0"
    std::string channel;        // e.g. "/dev/fpga/dac08"
    float zeroReading = -999.0f;
    float minReading = -999.0f;
    float maxReading = -999.0f;
    std::string units;
    uint8_t usesZero = 0;
    uint8_t usesMax = 0;
    uint8_t usesMin = 0;
};

// The link's record of a signal as the calibration dialog defines it: the readings are rounded to
// the nearest integer (x + 0.5, toward zero) and kept as floats.
SignalSelectionDefaults makeSignalSelectionDefaults(int32_t id, int32_t collectionSteps, std::string signalName,
                                                    std::string configVariable, std::string channel, std::string units,
                                                    double zeroReading, double minReading, double maxReading,
                                                    bool usesZero, bool usesMin, bool usesMax);

class SimulatorLink {
public:
    static SimulatorLink& getInstance();

    // The link loop for one connection; returns 0 once the running flag is cleared.
    int runLink(const po::ProcessConnection& connection);
    void closeClients();
    void sendReset();
    void requestProcess();
    void initSignalConfiguration(int32_t id);
    void writeConfiguration(int32_t id, const std::string& text);
    bool writeSignalValue(float value);

    void setSimulators(com_kelmo::calibration::SimulatorList list);
    com_kelmo::calibration::SimulatorList getSimulators();
    com_kelmo::calibration::SimulatorDiscovery& getDiscovery() { return discovery_; }
    void setSimulatorHost(const std::string& host);
    std::string getSimulatorHost();
    void setSelectedSignal(int32_t id) { selectedSignal_ = id; }
    int32_t getSelectedSignal() const { return selectedSignal_; }
    void addSignal(const SignalSelectionDefaults& signal);
    bool isRegistrarReady() const { return registrarReady_; }
    // Passes of the connection loop completed since the program started (each has looked at the
    // registrar, the process lookups and the process connections once): what waits for the loop
    // to have taken a request waits for this to move on.
    uint64_t passCount() const { return passes_.load(); }
    bool isProcessReady() const { return daReady_; }
    bool isRunning() const { return running_; }
    bool isProcessClientCreated() const { return daClientCreated_; }
    void clearRunning() { running_ = false; }

    // Loop pass and registrar-entry pause (50 ms each); tests may shorten them.
    void setPassMs(int ms) { passMs_ = ms; }

    // Tests only: forget signals, flags and the host (the link of a fresh process).
    void resetForTest();

private:
    SimulatorLink() = default;
    bool findSignal(int32_t id, SignalSelectionDefaults* out);
    bool queueOnProcess(const std::string& name, const std::string* text, float value);
    void pause();

    std::mutex signalsMutex_;
    std::vector<SignalSelectionDefaults> signals_;
    com_kelmo::calibration::SimulatorDiscovery discovery_;
    std::mutex simulatorsMutex_;
    com_kelmo::calibration::SimulatorList simulators_;
    std::unique_ptr<davoz::DoubleLinkedList> eventQueue_;
    std::unique_ptr<davoz::DAVOZNetworkClient> registrar_;
    std::mutex hostMutex_;
    std::string simulatorHost_;
    const std::string processName_ = "DA_PROCESS";
    std::mutex clientMutex_;  // guards process_ (creation, deletion, use from other threads)
    std::unique_ptr<davoz::DAVOZNetworkClient> process_;
    std::atomic<bool> running_{false};
    std::atomic<bool> registrarReady_{false};
    std::atomic<bool> lookupArmed_{false};
    std::atomic<bool> daLookupRequested_{false};
    std::atomic<bool> daClientCreated_{false};
    std::atomic<bool> daReady_{false};
    std::atomic<int32_t> selectedSignal_{-1};
    std::atomic<int> passMs_{50};
    std::atomic<uint64_t> passes_{0};
};

namespace command {

using ICommand = com_kelmo::calibration::ICommand;

class ListSimulatorsCommand : public ICommand {
public:
    void execute() override;
};

class InitializeConnectionToSimulatorCommand : public ICommand {
public:
    InitializeConnectionToSimulatorCommand(std::string name, std::string host, uint16_t port)
        : name_(std::move(name)), host_(std::move(host)), port_(port) {}
    void execute() override;

private:
    std::string name_, host_;
    uint16_t port_;
};

class DisconnectSimulatorCommand : public ICommand {
public:
    void execute() override;
};

class SubscribeToDAProcessCommand : public ICommand {
public:
    void execute() override;
};

class InitializeSignalSelectionDefaultsCommand : public ICommand {
public:
    explicit InitializeSignalSelectionDefaultsCommand(SignalSelectionDefaults signal) : signal_(std::move(signal)) {}
    void execute() override;

private:
    SignalSelectionDefaults signal_;
};

class InitializeSignalCommand : public ICommand {
public:
    explicit InitializeSignalCommand(int32_t id) : id_(id) {}
    void execute() override;

private:
    int32_t id_;
};

// Sends a digital value, rounded to the nearest integer (value + 0.5, toward zero).
class UpdateSignalCommand : public ICommand {
public:
    explicit UpdateSignalCommand(double value) : value_(value) {}
    void execute() override;
    static float rounded(double value);
    // Whether the last execute queued the value for the process (false: dropped, no process
    // ready or no signal selected).
    bool queued() const { return queued_; }

private:
    double value_;
    bool queued_ = false;
};

// Writes a signal's new configuration line to the data-acquisition process, then uploads it into
// the simulator's da_channels.conf through a `tst` script.
class UpdateConfigurationCommand : public ICommand {
public:
    UpdateConfigurationCommand(int32_t id, std::string line, std::string variable)
        : id_(id), line_(std::move(line)), variable_(std::move(variable)) {}
    void execute() override;
    // What the upload reported (the script is refused for unsafe text; `tst` may be missing).
    bool uploaded() const { return uploaded_; }
    const std::string& error() const { return error_; }
    void setTstPath(std::string path) { tstPath_ = std::move(path); }

private:
    int32_t id_;
    std::string line_, variable_;
    std::string tstPath_;
    bool uploaded_ = false;
    std::string error_;
};

}  // namespace command
}  // namespace com_kelmo::monitor::calibration
