// What both calibration programs share of the simulator link: the record of one DAVOZ process
// (`ProcessConnection`), the discovery of simulator hosts on the DAVOZ multicast group, the split
// of a registrar entry name into host and port, and the base of the command objects.
#pragma once

#include "LinkableObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace com_kelmo::calibration {

// A command created for one use and executed once; it keeps its arguments as members.
class ICommand {
public:
    virtual ~ICommand() = default;
    virtual void execute() = 0;
};

// One process (or simulator host) to connect to: a name, a host address (dotted IPv4 text or a
// host name) and a TCP port.
class ProcessConnection : public davoz::LinkableObject {
public:
    ProcessConnection(std::string name, std::string host, uint16_t port)
        : name_(std::move(name)), host_(std::move(host)), port_(port) {}
    const std::string& getName() const { return name_; }
    const std::string& getHost() const { return host_; }
    uint16_t getPort() const { return port_; }

private:
    std::string name_;
    std::string host_;
    uint16_t port_;
};

using SimulatorList = std::vector<std::shared_ptr<ProcessConnection>>;

constexpr const char* kDiscoveryGroup = "224.7.7.7";
constexpr uint16_t kDiscoveryPort = 28995;
// Announcements come about once a second; listening for at least two periods finds every host
// that is up.
constexpr int kDiscoveryWindowMs = 2500;

class SimulatorDiscovery {
public:
    SimulatorDiscovery() = default;
    const std::string& getGroup() const { return group_; }
    uint16_t getPort() const { return port_; }
    // Group and port of the announcements (the programs use 224.7.7.7:28995).
    void setGroup(std::string group, uint16_t port) { group_ = std::move(group); port_ = port; }
    // The interface to join the group on, as a dotted address; empty: any interface.
    void setInterface(std::string address) { interface_ = std::move(address); }
    // How long listSimulators listens before it reads the hosts heard.
    void setWindowMs(int ms) { windowMs_ = ms; }
    int getWindowMs() const { return windowMs_; }

    // Listens through the window and returns the hosts heard whose address is a dotted IPv4
    // address, in the listener's order: name = the announcement's description, host = the
    // address, port = the registrar's port. Empty when the group cannot be joined.
    SimulatorList listSimulators();

private:
    std::string group_ = kDiscoveryGroup;
    uint16_t port_ = kDiscoveryPort;
    std::string interface_;
    int windowMs_ = kDiscoveryWindowMs;
};

// True when the text is four decimal numbers 0..255 separated by dots.
bool isDottedQuad(const std::string& text);

// Splits a registrar entry name ("host:port,more") into the host (the text before the first ':')
// and the port (the decimal number between the ':' and the next ','). False when the host is
// empty or there is no port 1..65535 there: no process client can be made from such an entry.
bool splitRegistrarEntry(const std::string& name, std::string* host, uint16_t* port);

}  // namespace com_kelmo::calibration
