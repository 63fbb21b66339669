/*
 * Keeps the connection to one simulator and carries signal values and configuration lines to its
 * process. Commands reach the single SimulatorLink; connecting runs runLink, which receives from
 * the registrar, finds the process when requestProcess has asked for it, and drives that client
 * through sendReset. Writes from other threads look the signal up by id, then queue a packet under
 * clientMutex_ once daReady_ is set. Signals must therefore be registered, and one selected,
 * before values can be sent. The registrar client and event queue have no lock and belong to the
 * thread running the loop.
 */
#include "SimulatorLink.h"

#include "ConfigurationUpload.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZPacket.h"
#include "DoubleLinkedList.h"
#include "Variable.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace com_kelmo::monitor::calibration {

namespace {
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

SignalSelectionDefaults makeSignalSelectionDefaults(int32_t id, int32_t collectionSteps, std::string signalName,
                                                    std::string configVariable, std::string channel, std::string units,
                                                    double zeroReading, double minReading, double maxReading,
                                                    bool usesZero, bool usesMin, bool usesMax) {
    SignalSelectionDefaults s;
    s.id = id;
    s.collectionSteps = collectionSteps;
    s.signalName = std::move(signalName);
    s.configVariable = std::move(configVariable);
    s.channel = std::move(channel);
    s.units = std::move(units);
    // These pass through the same rounding as sent values, so a reading that is not finite is
    // stored as 0.
    s.zeroReading = command::UpdateSignalCommand::rounded(zeroReading);
    s.minReading = command::UpdateSignalCommand::rounded(minReading);
    s.maxReading = command::UpdateSignalCommand::rounded(maxReading);
    s.usesZero = usesZero ? 1 : 0;
    s.usesMin = usesMin ? 1 : 0;
    s.usesMax = usesMax ? 1 : 0;
    return s;
}

SimulatorLink& SimulatorLink::getInstance() {
    // Created on first use; a function-local static is safe even when two threads come first.
    static SimulatorLink link;
    return link;
}

void SimulatorLink::pause() { sleepMs(passMs_); }

// Blocks the calling thread for the whole connection. The running flag is tested between passes,
// so a stop request takes effect after the current pass, including its pauses, and the clients are
// then closed on this same thread.
int SimulatorLink::runLink(const po::ProcessConnection& connection) {
    eventQueue_ = std::make_unique<davoz::DoubleLinkedList>("master_process_event_list");
    registrar_ = std::make_unique<davoz::DAVOZNetworkClient>(connection.getName().c_str(), connection.getHost().c_str(),
                                                              connection.getPort());
    running_ = true;
    if (davoz::StreamConduit* stream = registrar_->GetStreamConduit()) {
        if (const char* peer = stream->GetPeerAddressText()) setSimulatorHost(peer);
    }
    bool wasReady = false;
    while (running_) {
        registrar_->ReceivePacket();
        if (registrar_->IsReady()) {
            // True on the first ready pass after a pass that was not ready, so a registrar that
            // drops and returns gets the event queue attached and the lookup armed again.
            if (!wasReady) {
                registrar_->SetEventQueue(eventQueue_.get());
                lookupArmed_ = true;
            }
            if (lookupArmed_) {
                // Looked up on every pass (a missing list is asked for again); the pointer is
                // never kept across passes, where a lost registrar connection could free it.
                davoz::VariableList* hostList = registrar_->FindList("HOST_REGISTRAR");
                if (hostList != nullptr) {
                    for (int32_t i = 0;; ++i) {
                        davoz::Variable* entry = hostList->GetAt(i);
                        if (entry == nullptr) break;
                        const char* text = entry->GetText();
                        // Nine characters, as the simulators register their process: "DA_PROCES".
                        if (daLookupRequested_ && !daClientCreated_ && text != nullptr &&
                            std::strncmp(text, processName_.c_str(), 9) == 0) {
                            std::string host;
                            uint16_t port = 0;
                            // An entry that cannot be split into host and port leaves the request
                            // pending, so later entries and later passes are still tried.
                            if (com_kelmo::calibration::splitRegistrarEntry(entry->GetName() != nullptr ? entry->GetName() : "", &host, &port)) {
                                // Built before the lock is taken, so writers on other threads wait
                                // just for the pointer to be moved in.
                                auto client = std::make_unique<davoz::DAVOZNetworkClient>(host.c_str(), port);
                                {
                                    std::lock_guard<std::mutex> hold(clientMutex_);
                                    process_ = std::move(client);
                                }
                                // The request is used up and the created flag set together; the
                                // flag stays set until closeClients, so one connection run creates
                                // at most one process client.
                                daLookupRequested_ = false;
                                daClientCreated_ = true;
                                lookupArmed_ = false;
                            }
                        }
                        // Paid for each entry: ten entries at 50 ms lengthen the pass by half a
                        // second.
                        pause();
                    }
                }
            }
            if (daClientCreated_) sendReset();
            // Takes the head until the queue is empty. An event is unlinked before it is deleted,
            // so the list never holds a freed object.
            while (davoz::LinkableObject* event = eventQueue_->GetAt(0)) {
                eventQueue_->Remove(event);
                delete event;  // the queue was its only holder
            }
        }
        // Copied into an atomic so that other threads can ask for the state without touching
        // registrar_.
        wasReady = registrar_->IsReady();
        registrarReady_ = wasReady;
        passes_.fetch_add(1);
        pause();
    }
    closeClients();
    return 0;
}

// Called once per pass while a process client exists. Readiness over five passes of no, yes, yes,
// no, yes queues RESET on the second and the fifth.
void SimulatorLink::sendReset() {
    std::lock_guard<std::mutex> hold(clientMutex_);
    if (!process_) return;
    process_->ReceivePacket();
    const bool ready = process_->IsReady();
    if (ready && !daReady_) process_->QueuePacket(new davoz::DAVOZPacket("RESET", 0, nullptr, 0));
    // Set after RESET is queued and under the same lock, so queueOnProcess cannot put a value
    // ahead of the RESET.
    daReady_ = ready;
}

void SimulatorLink::closeClients() {
    if (registrar_) {
        // The registrar holds a plain pointer to the event queue, so it is detached and destroyed
        // before the queue is deleted below.
        registrar_->SetEventQueue(nullptr);
        registrar_->Reset();
        registrar_.reset();
    }
    registrarReady_ = false;
    lookupArmed_ = false;
    {
        std::lock_guard<std::mutex> hold(clientMutex_);
        if (process_) {
            process_->Reset();
            process_.reset();
        }
        // Cleared under the lock together with process_, so a writer sees either a live client or
        // no readiness.
        daClientCreated_ = false;
        daReady_ = false;
    }
    if (eventQueue_) {
        eventQueue_->RemoveAndDeleteAll();
        eventQueue_.reset();
    }
}

// Ignored while the registrar is not ready, so the caller has to ask again later. It just sets a
// flag; the loop does the lookup.
void SimulatorLink::requestProcess() {
    // The loop's view of the registrar (the client itself belongs to the loop's thread).
    if (registrarReady_ && !daReady_) daLookupRequested_ = true;
}

// Hands out a copy, so callers go on without signalsMutex_ and never hold it together with
// clientMutex_.
bool SimulatorLink::findSignal(int32_t id, SignalSelectionDefaults* out) {
    std::lock_guard<std::mutex> hold(signalsMutex_);
    for (const auto& signal : signals_) {
        if (signal.id == id) {  // the first registration of an id is the one in use
            *out = signal;
            return true;
        }
    }
    return false;
}

// A null `text` selects the numeric packet; otherwise `value` is ignored. Readiness is tested
// under the lock because closeClients may run on the loop's thread at the same time. The result
// speaks of queueing, not of delivery.
bool SimulatorLink::queueOnProcess(const std::string& name, const std::string* text, float value) {
    std::lock_guard<std::mutex> hold(clientMutex_);
    if (!daReady_ || !process_) return false;  // not ready: the write is dropped
    auto* packet = text != nullptr ? new davoz::DAVOZPacket(name.c_str(), text->c_str())
                                   : new davoz::DAVOZPacket(name.c_str(), value);
    return process_->QueuePacket(packet);
}

// Coefficients go highest power first, the reverse of the c[0..3] array of evaluateCurve. BP_AB on
// /dev/fpga/dac08 starts "BP_AB, /dev/fpga/dac08, 0.000000". An unknown id sends nothing.
void SimulatorLink::initSignalConfiguration(int32_t id) {
    SignalSelectionDefaults signal;
    if (!findSignal(id, &signal)) return;
    // The identity cubic: c3 = 0, c2 = 0, c1 = 1, c0 = 0.
    const std::string line = signal.signalName + ", " + signal.channel + ", 0.000000, 0.000000, 1.000000, 0.000000";
    queueOnProcess(signal.configVariable, &line, 0.0f);
}

void SimulatorLink::writeConfiguration(int32_t id, const std::string& text) {
    SignalSelectionDefaults signal;
    if (!findSignal(id, &signal)) return;
    queueOnProcess(signal.configVariable, &text, 0.0f);
}

// Works on the selected signal, so InitializeSignalCommand has to run first; the starting
// selection of -1 finds nothing unless a signal is registered under that id.
bool SimulatorLink::writeSignalValue(float value) {
    SignalSelectionDefaults signal;
    if (!findSignal(selectedSignal_, &signal)) return false;
    return queueOnProcess(signal.signalName, nullptr, value);
}

void SimulatorLink::setSimulators(com_kelmo::calibration::SimulatorList list) {
    std::lock_guard<std::mutex> hold(simulatorsMutex_);
    simulators_ = std::move(list);
}

com_kelmo::calibration::SimulatorList SimulatorLink::getSimulators() {
    std::lock_guard<std::mutex> hold(simulatorsMutex_);
    return simulators_;
}

void SimulatorLink::setSimulatorHost(const std::string& host) {
    std::lock_guard<std::mutex> hold(hostMutex_);
    simulatorHost_ = host;
}

std::string SimulatorLink::getSimulatorHost() {
    std::lock_guard<std::mutex> hold(hostMutex_);
    return simulatorHost_;
}

// Duplicates are not replaced: a second signal with the same id is stored, but findSignal keeps
// returning the first.
void SimulatorLink::addSignal(const SignalSelectionDefaults& signal) {
    std::lock_guard<std::mutex> hold(signalsMutex_);
    signals_.push_back(signal);
}

void SimulatorLink::resetForTest() {
    {
        std::lock_guard<std::mutex> hold(signalsMutex_);
        signals_.clear();
    }
    setSimulators({});
    setSimulatorHost("");
    selectedSignal_ = -1;
    daLookupRequested_ = false;
    passMs_ = 50;
}

namespace command {

void ListSimulatorsCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    // The search finishes before setSimulators takes its lock, so getSimulators can return the
    // previous list meanwhile.
    link.setSimulators(link.getDiscovery().listSimulators());
}

void InitializeConnectionToSimulatorCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    link.runLink(po::ProcessConnection(name_, host_, port_));
    link.setSimulatorHost(host_);
}

// Clears the flag and returns at once; the loop's thread closes the clients afterwards.
void DisconnectSimulatorCommand::execute() { SimulatorLink::getInstance().clearRunning(); }

void SubscribeToDAProcessCommand::execute() { SimulatorLink::getInstance().requestProcess(); }

void InitializeSignalSelectionDefaultsCommand::execute() { SimulatorLink::getInstance().addSignal(signal_); }

void InitializeSignalCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    // Selected even when the id is unknown; writeSignalValue then returns false.
    link.setSelectedSignal(id_);
    link.initSignalConfiguration(id_);
}

float UpdateSignalCommand::rounded(double value) {
    // 2.4 becomes 2.9 and then 2, while 2.5 becomes 3. Truncation keeps NaN and infinity as they
    // are, so the one test below catches both.
    const double r = std::trunc(value + 0.5);
    if (!std::isfinite(r)) return 0.0f;  // a value that is not a number never reaches the simulator
    return static_cast<float>(r);
}

void UpdateSignalCommand::execute() { queued_ = SimulatorLink::getInstance().writeSignalValue(rounded(value_)); }

// The two halves are independent: the upload runs even when the write to the process was dropped,
// and uploaded_ and error_ describe the upload alone.
void UpdateConfigurationCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    link.writeConfiguration(id_, line_);
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    com_kelmo::calibration::UploadFiles files;
    uploaded_ = uploadConfiguration(link.getSimulatorHost(), variable_, line_, &files, &error_, tstPath_);
}

}  // namespace command

}  // namespace com_kelmo::monitor::calibration
