// Ostrivo's simulator link: the registrar connection of the shared link, extended to two
// processes of the simulator: the defibrillation process "DEFIB", whose events (id 6301) carry
// the digital value measured for a shock (DEFIB_DIG) or a pace pulse (PACE_DIG, averaged over five
// values), and the data-acquisition process "DA_PROCESS", which receives the ECG lead values.
// Besides the connections the link holds the calibration in progress: the captured pairs and the
// lookup table, the calibration type and the observer of captured values.
//
// runLink runs on the connect worker in 50 ms ticks until clearRunning; observers are called on
// that thread. The flags are atomics shared with the UI side and the ECG worker; clientMutex_
// guards the two process clients (the ECG worker writes through the DA client while the loop
// pumps it, and the loop deletes both at its end).
#pragma once

#include "LookupTable.h"
#include "SimulatorDiscovery.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace davoz {
class DAVOZEventArgumentList;
class DAVOZNetworkClient;
class DoubleLinkedList;
class Variable;
class VariableList;
}  // namespace davoz

namespace com_kelmo::defib {

namespace po {
using ProcessConnection = com_kelmo::calibration::ProcessConnection;
}

namespace interfaces {
// Receives each captured value on the link thread; the result is not read.
class ISimulatorObserverView {
public:
    virtual ~ISimulatorObserverView() = default;
    virtual bool onValueCaptured(float value) = 0;
};
}  // namespace interfaces

constexpr uint16_t kCaptureEventId = 6301;
constexpr int32_t kTotalPaceEvents = 5;
constexpr float kAutoUpdateRateHz = 83.0f;

class SimulatorLink {
public:
    static SimulatorLink& getInstance();

    int runLink(const po::ProcessConnection& connection);
    void closeClients();
    void requestProcess(const std::string& name);
    void pumpEvents();
    void sendReset();
    void handleEvent(davoz::DAVOZEventArgumentList* arguments);
    void addObserver(interfaces::ISimulatorObserverView* observer);
    void clearObservers();
    void notifyObservers(float value);
    void writeDefibConfig();
    // Runs the ECG output for calibration `type` (0 defibrillation: noise; 1 pacing: the slow
    // rhythm) on the calling thread until stopEcgOutput; a negative type takes the link's
    // calibration type.
    void startEcgOutput(int32_t type = -1);
    void stopEcgOutput() { ecgRunning_ = false; }

    // Queues a lead value on the DA client when it exists and is ready (then lets it process
    // what it received); false otherwise.
    bool writeLead(const char* name, float value);

    int32_t getCalibrationType() const { return calibrationType_; }
    void setCalibrationType(int32_t type) { calibrationType_ = type; }
    bool getUpdateRequested() const { return updateRequested_; }
    void setUpdateRequested(bool on) { updateRequested_ = on; }
    bool getPaceCaptureArmed() const { return paceCaptureArmed_; }
    void setPaceCaptureArmed(bool on) { paceCaptureArmed_ = on; }
    int32_t getTotalPaceEvents() const { return totalPaceEvents_; }
    // Setting 0 also drops the values of an unfinished average.
    void setPaceEventCount(int32_t count);
    int32_t getPaceEventCount();
    bool isRegistrarReady() const { return registrarReady_; }
    // Passes of the connection loop completed since the program started (each has looked at the
    // registrar, the process lookups and the process connections once): what waits for the loop
    // to have taken a request waits for this to move on.
    uint64_t passCount() const { return passes_.load(); }
    bool isDefibReady() const { return defibReady_; }
    bool isDaReady() const { return daReady_; }
    bool isDaClientCreated() const { return daClientCreated_; }
    bool isDefibClientCreated() const { return defibClientCreated_; }
    bool isEcgRunning() const { return ecgRunning_; }
    void setEcgRunning(bool on) { ecgRunning_ = on; }
    bool isRunning() const { return running_; }
    void clearRunning() { running_ = false; }
    std::string getSimulatorHost();
    void setSimulatorHost(const std::string& host);
    void setSimulators(com_kelmo::calibration::SimulatorList list);
    com_kelmo::calibration::SimulatorList getSimulators();
    com_kelmo::calibration::SimulatorDiscovery& getDiscovery() { return discovery_; }
    // The captured pairs and the lookup table; changed by commands on the UI thread while no
    // capture runs (tablesMutex() guards them against the upload and the tests).
    utility::CalibrationTables& tables() { return tables_; }
    std::mutex& tablesMutex() { return tablesMutex_; }
    // The DEFIB process's variables (DEFIB_CONFIG, DEFIB_DIG, PACE_DIG, DEFIB_TABLE, PACE_TABLE).
    davoz::VariableList* getDefibVariables() { return defibVariables_.get(); }
    float getDefibVariable(const char* name);

    void setPassMs(int ms) { passMs_ = ms; }
    // Tests only: the link of a fresh process (lists, flags, tables and observers emptied).
    void resetForTest();

private:
    SimulatorLink();
    void setupVariableList();
    void pause();
    std::unique_ptr<davoz::DAVOZNetworkClient> clientFor(const std::string& entryName);

    com_kelmo::calibration::SimulatorDiscovery discovery_;
    std::mutex simulatorsMutex_;
    com_kelmo::calibration::SimulatorList simulators_;
    std::atomic<bool> updateRequested_{false};
    std::unique_ptr<davoz::DAVOZNetworkClient> registrar_;
    std::unique_ptr<davoz::DoubleLinkedList> masterList_;
    std::atomic<bool> running_{false};
    std::atomic<bool> registrarReady_{false};
    std::atomic<bool> lookupArmed_{false};
    std::atomic<int32_t> calibrationType_{0};
    std::mutex hostMutex_;
    std::string simulatorHost_;

    std::mutex clientMutex_;  // guards defib_, da_, defibEvents_
    std::unique_ptr<davoz::DAVOZNetworkClient> defib_;
    std::unique_ptr<davoz::DoubleLinkedList> defibEvents_;
    std::unique_ptr<davoz::VariableList> defibVariables_;
    const std::string defibName_ = "DEFIB";
    std::atomic<bool> defibClientCreated_{false};
    std::atomic<bool> defibLookupRequested_{false};
    std::atomic<bool> paceCaptureArmed_{false};
    std::atomic<bool> defibReady_{false};

    int32_t totalPaceEvents_ = kTotalPaceEvents;
    std::unique_ptr<davoz::DAVOZNetworkClient> da_;
    std::unique_ptr<davoz::VariableList> daVariables_;
    const std::string daName_ = "DA_PROCESS";
    std::atomic<bool> daClientCreated_{false};
    std::atomic<bool> daLookupRequested_{false};
    std::atomic<bool> daReady_{false};
    std::atomic<bool> ecgRunning_{false};

    std::mutex tablesMutex_;
    utility::CalibrationTables tables_;
    std::mutex observersMutex_;
    std::vector<interfaces::ISimulatorObserverView*> observers_;
    std::mutex paceMutex_;  // guards paceValues_ and paceEventCount_
    std::vector<float> paceValues_;
    int32_t paceEventCount_ = 0;
    std::atomic<int> passMs_{50};
    std::atomic<uint64_t> passes_{0};
};

namespace command {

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

class SubscribeToProcessVariableCommand : public ICommand {
public:
    explicit SubscribeToProcessVariableCommand(std::string process) : process_(std::move(process)) {}
    void execute() override;

private:
    std::string process_;
};

// Replaces the observer: values then go to this one only.
class SubscribeAsObserverCommand : public ICommand {
public:
    explicit SubscribeAsObserverCommand(interfaces::ISimulatorObserverView* observer) : observer_(observer) {}
    void execute() override;

private:
    interfaces::ISimulatorObserverView* observer_;
};

class SelectCalibrationTypeCommand : public ICommand {
public:
    explicit SelectCalibrationTypeCommand(int32_t type) : type_(type) {}
    void execute() override;

private:
    int32_t type_;
};

class PrepareNextPaceCommand : public ICommand {
public:
    void execute() override;
};

class ResetPacingDefibCaptureCommand : public ICommand {
public:
    void execute() override;
};

// Mode 1 runs the ECG output on the calling thread until mode 0 stops it. The output is that of
// calibration `type` (the capture dialog's own); without a type, the link's calibration type.
class OutputECGSignalCommand : public ICommand {
public:
    explicit OutputECGSignalCommand(int32_t mode, int32_t type = -1) : mode_(mode), type_(type) {}
    void execute() override;

private:
    int32_t mode_;
    int32_t type_;
};

// Uploads the link's lookup table (DEFIB_TABLE or PACE_TABLE by the link's calibration type)
// into the simulator's net_defib.conf through a `tst` script.
class SaveResultsViaTelnetCommand : public ICommand {
public:
    explicit SaveResultsViaTelnetCommand(std::string host) : host_(std::move(host)) {}
    void execute() override;
    bool uploaded() const { return uploaded_; }
    const std::string& error() const { return error_; }
    void setTstPath(std::string path) { tstPath_ = std::move(path); }

private:
    std::string host_;
    std::string tstPath_;
    bool uploaded_ = false;
    std::string error_;
};

}  // namespace command
}  // namespace com_kelmo::defib
