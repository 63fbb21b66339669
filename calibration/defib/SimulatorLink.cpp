/*
 * Finds simulator processes through a registrar connection, keeps a client for each and turns
 * their capture events into values for observers. The loop in runLink does this on one thread;
 * calls from other threads set atomic flags or take a mutex, and the loop acts on them in a later
 * pass. While the registrar is ready, a pass looks up requested processes, pumps the DEFIB client,
 * whose events reach the observers through handleEvent, and then the DA client, through which
 * writeLead also sends. When running_ drops, the loop's thread frees the clients.
 */
#include "SimulatorLink.h"

#include "DAVOZConnectionManager.h"
#include "DAVOZEvent.h"
#include "DAVOZPacket.h"
#include "DoubleLinkedList.h"
#include "EcgLeadOutput.h"
#include "ResultsUpload.h"
#include "Variable.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace com_kelmo::defib {

SimulatorLink& SimulatorLink::getInstance() {
    static SimulatorLink link;
    return link;
}

SimulatorLink::SimulatorLink() { setupVariableList(); }

// The names entered here are the ones later passed to Find, so a name changed only here would no
// longer be updated or read.
void SimulatorLink::setupVariableList() {
    defibVariables_ = std::make_unique<davoz::VariableList>("DEFIB");
    defibVariables_->Add(new davoz::Variable("DEFIB_CONFIG", 0.0f));
    defibVariables_->FindOrCreateFloat("DEFIB_DIG", 0.0f);
    defibVariables_->FindOrCreateFloat("PACE_DIG", 0.0f);
    defibVariables_->FindOrCreateText("DEFIB_TABLE", "0");
    defibVariables_->FindOrCreateText("PACE_TABLE", "0");
    daVariables_ = std::make_unique<davoz::VariableList>("DA_PROCESS");
    totalPaceEvents_ = kTotalPaceEvents;
    setPaceEventCount(0);
}

void SimulatorLink::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(passMs_)); }

// Returns null when the entry name does not split into host and port; the caller then leaves its
// request flag set and tries again in a later pass.
std::unique_ptr<davoz::DAVOZNetworkClient> SimulatorLink::clientFor(const std::string& entryName) {
    std::string host;
    uint16_t port = 0;
    if (!com_kelmo::calibration::splitRegistrarEntry(entryName, &host, &port)) return nullptr;
    return std::make_unique<davoz::DAVOZNetworkClient>(host.c_str(), port);
}

int SimulatorLink::runLink(const po::ProcessConnection& connection) {
    masterList_ = std::make_unique<davoz::DoubleLinkedList>("the_master_list");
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
            // wasReady is the state at the end of the previous pass, so this branch runs once each
            // time the registrar becomes ready, also after a lost connection.
            if (!wasReady) {
                registrar_->SetEventQueue(masterList_.get());
                lookupArmed_ = true;
            }
            if (lookupArmed_) {
                // Looked up on every tick; the pointer is not kept where a lost registrar
                // connection could free the list.
                if (davoz::VariableList* hostList = registrar_->FindList("HOST_REGISTRAR")) {
                    // The walk ends at the first null entry. Each entry costs one pause, so ten
                    // entries at 50 ms make this pass half a second longer.
                    for (int32_t i = 0;; ++i) {
                        davoz::Variable* entry = hostList->GetAt(i);
                        if (entry == nullptr) break;
                        const char* text = entry->GetText();
                        const std::string name = entry->GetName() != nullptr ? entry->GetName() : "";
                        // Four characters of "DEFIB" and nine of "DA_PROCESS", as the simulators
                        // register their processes.
                        if (defibLookupRequested_ && text != nullptr && std::strncmp(text, "DEFIB", 4) == 0 &&
                            !defibClientCreated_) {
                            // The client is built before the lock is taken, so writeLead and
                            // writeDefibConfig do not wait for it. The request is dropped only
                            // once a client exists.
                            if (auto client = clientFor(name)) {
                                std::lock_guard<std::mutex> hold(clientMutex_);
                                defib_ = std::move(client);
                                defibClientCreated_ = true;
                                defibLookupRequested_ = false;
                            }
                        } else if (daLookupRequested_ && text != nullptr && std::strncmp(text, "DA_PROCESS", 9) == 0 &&
                                   !daClientCreated_) {
                            if (auto client = clientFor(name)) {
                                std::lock_guard<std::mutex> hold(clientMutex_);
                                da_ = std::move(client);
                                daClientCreated_ = true;
                                daLookupRequested_ = false;
                            }
                        }
                        pause();
                    }
                    // From here on requestProcess ignores requests until the registrar becomes
                    // ready anew.
                    if (defibClientCreated_ && daClientCreated_) lookupArmed_ = false;
                }
            }
            // Both clients are pumped only while the registrar is ready; if it drops out, this
            // loop leaves them alone until it is back.
            if (defibClientCreated_) pumpEvents();
            if (daClientCreated_) sendReset();
            // Events from the registrar are discarded unread; draining them keeps the list from
            // growing.
            while (davoz::LinkableObject* event = masterList_->GetAt(0)) {
                masterList_->Remove(event);
                delete event;  // the list was its only holder
            }
        }
        wasReady = registrar_->IsReady();
        registrarReady_ = wasReady;
        passes_.fetch_add(1);
        pause();
    }
    closeClients();
    return 0;
}

// runLink calls this last, on its own thread. The registrar client is detached from masterList_
// and freed before the list itself is.
void SimulatorLink::closeClients() {
    if (registrar_) {
        registrar_->SetEventQueue(nullptr);
        registrar_->Reset();
        registrar_.reset();
    }
    registrarReady_ = false;
    lookupArmed_ = false;
    {
        // Waits for a writeLead or writeDefibConfig in progress; later calls find a null client
        // and return.
        std::lock_guard<std::mutex> hold(clientMutex_);
        if (da_) {
            da_->Reset();
            da_.reset();
        }
        daClientCreated_ = false;
        if (defib_) {
            defib_->SetEventQueue(nullptr);
            defib_->SetVariableList(nullptr);
            defib_->Reset();
            defib_.reset();
        }
        defibClientCreated_ = false;
        // A second connection waits for its own processes.
        defibReady_ = false;
        daReady_ = false;
    }
    if (masterList_) {
        masterList_->RemoveAndDeleteAll();
        masterList_.reset();
    }
}

// Takes exact names only. The loop searches only while the lookup is armed, so a request made
// before or after that is dropped here, not kept for later.
void SimulatorLink::requestProcess(const std::string& name) {
    if (!registrarReady_ || !lookupArmed_) return;
    if (name == defibName_) {
        defibLookupRequested_ = true;
    } else if (name == daName_) {
        daLookupRequested_ = true;
    }
}

// Receives for the DEFIB client, sets it up each time it becomes ready and takes at most one
// capture event from its queue. That event leaves the locked block as a plain pointer which this
// call must delete.
void SimulatorLink::pumpEvents() {
    davoz::DAVOZEvent* capture = nullptr;
    {
        std::lock_guard<std::mutex> hold(clientMutex_);
        if (!defib_) return;
        defib_->ReceivePacket();
        const bool ready = defib_->IsReady();
        if (ready) {
            if (!defibReady_) {
                defib_->QueuePacket(new davoz::DAVOZPacket("RESET", 0, nullptr, 0));
                auto events = std::make_unique<davoz::DoubleLinkedList>("DEFIB events");
                // The new queue is attached before the old one is emptied and freed, so the client
                // is not left pointing at a deleted list.
                defib_->SetEventQueue(events.get());
                if (defibEvents_) defibEvents_->RemoveAndDeleteAll();
                defibEvents_ = std::move(events);
                defib_->SetVariableList(defibVariables_.get());
                defib_->RequestAutoUpdate("DEFIB_TABLE", kAutoUpdateRateHz);
                defib_->RequestAutoUpdate("DEFIB_DIG", kAutoUpdateRateHz);
                if (davoz::Variable* config = defibVariables_->Find("DEFIB_CONFIG")) config->SetFloat(1.0f);
                defib_->QueuePacket(new davoz::DAVOZPacket("DEFIB_CONFIG", 1.0f));
            }
            // At most one capture event per tick; others of that id wait for the next ticks.
            while (davoz::LinkableObject* element = defibEvents_->GetAt(0)) {
                defibEvents_->Remove(element);
                auto* event = dynamic_cast<davoz::DAVOZEvent*>(element);
                if (event != nullptr && event->GetId() == kCaptureEventId) {
                    capture = event;
                    break;
                }
                delete element;
            }
        }
        // Written after the setup, so isDefibReady turns true only once the queue and the
        // variables are attached.
        defibReady_ = ready;
    }
    // Observers are called without the client lock held.
    if (capture != nullptr) {
        // An observer that calls writeDefibConfig would otherwise lock clientMutex_ a second time
        // on this thread. The event is deleted only after its arguments have been read.
        handleEvent(capture->GetArguments());
        delete capture;
    }
}

// Repeats the last step of the setup in pumpEvents: the local variable and a queued packet both
// get 1.0.
void SimulatorLink::writeDefibConfig() {
    std::lock_guard<std::mutex> hold(clientMutex_);
    if (!defib_ || !defibVariables_) return;
    if (davoz::Variable* config = defibVariables_->Find("DEFIB_CONFIG")) config->SetFloat(1.0f);
    defib_->QueuePacket(new davoz::DAVOZPacket("DEFIB_CONFIG", 1.0f));
}

// Runs in each pass that has a ready registrar and a DA client, because it also receives for that
// client. RESET is queued only in the pass in which the client becomes ready.
void SimulatorLink::sendReset() {
    std::lock_guard<std::mutex> hold(clientMutex_);
    if (!da_) return;
    da_->ReceivePacket();
    const bool ready = da_->IsReady();
    if (ready && !daReady_) {
        da_->SetVariableList(daVariables_.get());
        da_->QueuePacket(new davoz::DAVOZPacket("RESET", 0, nullptr, 0));
    }
    daReady_ = ready;
}

// Expects the variable name as first argument and the value as second. A missing name matches
// neither branch; a missing value stays -999, which is passed on for DEFIB_DIG but not collected
// for PACE_DIG.
void SimulatorLink::handleEvent(davoz::DAVOZEventArgumentList* arguments) {
    std::string name = "no_value";
    float value = -999.0f;
    if (arguments != nullptr) {
        if (auto* first = dynamic_cast<davoz::DAVOZPacket*>(arguments->GetAt(0))) {
            if (const char* text = first->GetString()) name = text;
        }
        if (auto* second = dynamic_cast<davoz::DAVOZPacket*>(arguments->GetAt(1))) value = second->GetFloat();
    }
    // Only eight characters are compared, so any name starting with DEFIB_DI is taken here.
    if (name.compare(0, 8, "DEFIB_DIG", 8) == 0) {
        if (davoz::Variable* v = defibVariables_->Find("DEFIB_DIG")) v->SetFloat(value);
        notifyObservers(value);
        return;
    }
    if (name.compare(0, 7, "PACE_DIG", 7) != 0 || !paceCaptureArmed_) return;
    float average = 0.0f;
    {
        std::lock_guard<std::mutex> hold(paceMutex_);
        // Counts accepted values, not events. With 10, 0, 12, 11, 13, 14 the zero is skipped and
        // the count reaches 5 at 14; the next pace event, whatever its own value, only triggers
        // the averaging, 60 / 5 = 12.
        if (paceEventCount_ < totalPaceEvents_) {
            if (value > 0.0f) {  // 0, negative values and values that are not numbers are ignored
                paceValues_.push_back(value);
                ++paceEventCount_;
            }
            return;
        }
        if (paceEventCount_ != totalPaceEvents_) return;
        float sum = 0.0f;
        for (float v : paceValues_) sum += v;
        // Divides by the fixed total, not by the number of stored values, so paceEventCount_ and
        // paceValues_ must change together.
        average = sum / static_cast<float>(totalPaceEvents_);
        paceValues_.clear();
        paceEventCount_ = 0;
    }
    // The pace lock is released by now, so an observer may call setPaceEventCount or
    // getPaceEventCount.
    if (davoz::Variable* v = defibVariables_->Find("PACE_DIG")) v->SetFloat(average);
    notifyObservers(average);
    paceCaptureArmed_ = false;
}

// Only the pointer is stored, so the observer must live until clearObservers has returned. It must
// not add or clear observers from inside onValueCaptured, since notifyObservers holds the same
// mutex.
void SimulatorLink::addObserver(interfaces::ISimulatorObserverView* observer) {
    std::lock_guard<std::mutex> hold(observersMutex_);
    observers_.push_back(observer);
}

void SimulatorLink::clearObservers() {
    std::lock_guard<std::mutex> hold(observersMutex_);
    observers_.clear();
}

// Observers are called under the lock, so that once clearObservers has returned no call into a
// removed observer is still running (a capture dialog removes itself before it goes away).
void SimulatorLink::notifyObservers(float value) {
    std::lock_guard<std::mutex> hold(observersMutex_);
    for (auto* observer : observers_) {
        if (observer != nullptr) observer->onValueCaptured(value);
    }
}

// Asks the client itself rather than daReady_, which is only as fresh as the loop's last pass.
bool SimulatorLink::writeLead(const char* name, float value) {
    std::lock_guard<std::mutex> hold(clientMutex_);
    if (!da_ || name == nullptr || !da_->IsReady()) return false;
    const bool queued = da_->QueuePacket(new davoz::DAVOZPacket(name, value));
    da_->ReceivePacket();
    return queued;
}

// With type -1 and a link type of 1 this runs the table output. A type other than 0 or 1 returns
// before ecgRunning_ is raised.
void SimulatorLink::startEcgOutput(int32_t type) {
    const int32_t t = type < 0 ? calibrationType_.load() : type;
    if (t != 0 && t != 1) return;
    ecgRunning_ = true;
    EcgLeadOutput output;
    if (t == 0) output.runNoise();
    else output.runTable();
}

void SimulatorLink::setPaceEventCount(int32_t count) {
    std::lock_guard<std::mutex> hold(paceMutex_);
    paceEventCount_ = count;
    // Values of an average that was abandoned must not join the next one.
    if (count == 0) paceValues_.clear();
}

int32_t SimulatorLink::getPaceEventCount() {
    std::lock_guard<std::mutex> hold(paceMutex_);
    return paceEventCount_;
}

// NaN stands for an unknown name; test for it with std::isnan, because NaN compares unequal even
// to itself.
float SimulatorLink::getDefibVariable(const char* name) {
    davoz::Variable* v = defibVariables_->Find(name);
    return v != nullptr ? v->GetFloat() : NAN;
}

std::string SimulatorLink::getSimulatorHost() {
    std::lock_guard<std::mutex> hold(hostMutex_);
    return simulatorHost_;
}

void SimulatorLink::setSimulatorHost(const std::string& host) {
    std::lock_guard<std::mutex> hold(hostMutex_);
    simulatorHost_ = host;
}

void SimulatorLink::setSimulators(com_kelmo::calibration::SimulatorList list) {
    std::lock_guard<std::mutex> hold(simulatorsMutex_);
    simulators_ = std::move(list);
}

// Returns a copy, which stays usable when a new search replaces the list.
com_kelmo::calibration::SimulatorList SimulatorLink::getSimulators() {
    std::lock_guard<std::mutex> hold(simulatorsMutex_);
    return simulators_;
}

// Leaves the clients, running_ and the values in the variable lists as they are, so a running loop
// must be ended separately.
void SimulatorLink::resetForTest() {
    clearObservers();
    {
        std::lock_guard<std::mutex> hold(tablesMutex_);
        tables_.capturedPairs.clear();
        tables_.lookupTable.clear();
    }
    {
        std::lock_guard<std::mutex> hold(paceMutex_);
        paceValues_.clear();
        paceEventCount_ = 0;
    }
    paceCaptureArmed_ = false;
    calibrationType_ = 0;
    updateRequested_ = false;
    ecgRunning_ = false;
    defibLookupRequested_ = false;
    daLookupRequested_ = false;
    setSimulatorHost("");
    setSimulators({});
    passMs_ = 50;
}

namespace command {

// The search runs on the calling thread; the mutex is taken only to store its result.
void ListSimulatorsCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    link.setSimulators(link.getDiscovery().listSimulators());
}

// Returns only after clearRunning has ended the loop, so it must not run on the thread that is to
// disconnect.
void InitializeConnectionToSimulatorCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    link.runLink(po::ProcessConnection(name_, host_, port_));
    link.setUpdateRequested(false);
}

void DisconnectSimulatorCommand::execute() { SimulatorLink::getInstance().clearRunning(); }

void SubscribeToProcessVariableCommand::execute() { SimulatorLink::getInstance().requestProcess(process_); }

void SubscribeAsObserverCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    link.clearObservers();
    link.addObserver(observer_);
}

void SelectCalibrationTypeCommand::execute() { SimulatorLink::getInstance().setCalibrationType(type_); }

// Drops a half-filled average but does not arm the capture.
void PrepareNextPaceCommand::execute() { SimulatorLink::getInstance().setPaceEventCount(0); }

void ResetPacingDefibCaptureCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    std::lock_guard<std::mutex> hold(link.tablesMutex());
    link.tables().capturedPairs.clear();
    link.tables().lookupTable.clear();
}

void OutputECGSignalCommand::execute() {
    if (mode_ == 1) {
        SimulatorLink::getInstance().startEcgOutput(type_);
    } else {
        SimulatorLink::getInstance().stopEcgOutput();
    }
}

// Works on a copy of the table, so the lock is not held during the upload. The outcome is read
// afterwards through uploaded() and error().
void SaveResultsViaTelnetCommand::execute() {
    SimulatorLink& link = SimulatorLink::getInstance();
    utility::PairList table;
    {
        std::lock_guard<std::mutex> hold(link.tablesMutex());
        table = link.tables().lookupTable;
    }
    com_kelmo::calibration::UploadFiles files;
    uploaded_ = uploadResults(host_, link.getCalibrationType(), table, &files, &error_, tstPath_);
}

}  // namespace command
}  // namespace com_kelmo::defib
