// The DAVOZ host stand-in: what a simulator host runs, for tests and for trying the system by
// hand. A registrar and any number of control processes, each a TCP server on its own port, and
// an announcer that sends event 1013 on a multicast group.
//
//   HostProcess  accepts clients, acknowledges their frames, answers the handshake ("DAVOZ_ICC",
//                "DAVOZ_CCR" -> "DAVOZ_RDY"), serves its variables (read requests, writes,
//                "^VAR" subscriptions at the requested rate), keeps the event ids asked for with
//                "WEVT", records every packet it receives and sends values and events on demand.
//   Registrar    a HostProcess that answers a "DAVOZ_CCR" naming one of its processes with
//                "DAVOZ_SCR" (the name and that process's port) and any other with "DAVOZ_RDY",
//                then publishes "HOST_REGISTRAR" ("a.b.c.d:port" -> process name); again on "RESET".
//   Announcer    event 1013 ("a.b.c.d:port" of the registrar, a description, a filter text) to a
//                group at a port, on one interface, every interval.
// Each server runs one thread of its own; everything is driven by poll() with short time-outs
// and stops when the object is stopped or destroyed.
#pragma once

#include "DavozWire.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace davozhost {

struct ReceivedPacket {
    int client;  // index of the accepted connection, from 0
    WirePacket packet;
};

class HostProcess {
public:
    // Listens on bindAddress at port (0: an ephemeral port).
    HostProcess(std::string name, std::string bindAddress = "127.0.0.1", uint16_t port = 0);
    virtual ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool start();
    void stop();
    const std::string& name() const { return name_; }
    uint16_t port() const { return port_; }
    std::string address() const;  // "a.b.c.d:port"

    // Answer "DAVOZ_ICC" with "DAVOZ_RDY" at once, before any "DAVOZ_CCR".
    void setReadyOnIcc(bool on) { readyOnIcc_ = on; }
    // Send everything acknowledged (sequence 8..255) or not (sequence 1).
    void setAcknowledged(bool on) { acknowledged_ = on; }
    // After `count` handshakes (below 0: never) "DAVOZ_ICC" and "DAVOZ_CCR" are read and not
    // answered: a registrar that answers one client and then goes mute.
    void setHandshakeLimit(int count) { handshakeLimit_ = count; }

    void setFloat(const std::string& variable, float value);
    void setText(const std::string& variable, const std::string& text);
    bool hasVariable(const std::string& variable);
    float getFloat(const std::string& variable);
    std::string getText(const std::string& variable);
    // Subscription period in ms that a client asked for, -1 when none.
    int subscriptionPeriodMs(const std::string& variable);

    // To every client (ready or not).
    void sendPacket(const std::string& name, uint8_t type, const std::vector<uint8_t>& value);
    // "EVT" to every client that asked for it ("WEVT" without value or with this id); with
    // force, to every client.
    void sendEvent(uint16_t id, const std::vector<EventArgument>& arguments, bool force = false);
    // "VLIST+" entry (text), "VLIST-", "~VLIST".
    void publishText(const std::string& list, const std::string& variable, const std::string& text);
    void unpublish(const std::string& list, const std::string& variable);
    void dropList(const std::string& list);
    // Closes every accepted connection.
    void dropClients();

    std::vector<ReceivedPacket> received();
    std::vector<ReceivedPacket> receivedNamed(const std::string& name);
    void clearReceived();
    int clientCount();
    int readyCount();
    int handshakes();  // "DAVOZ_RDY" and "DAVOZ_SCR" sent
    size_t droppedFrames();
    // Connections the peer closed before sending one whole frame: a client of the protocol
    // always speaks first, so each of these broke it (the strict mode of the program exits 1).
    int framelessConnections();
    // Waits until pred() holds (checked whenever a packet arrives, and every 10 ms) or timeoutMs.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs);
    // Records lines "<process> <- <name> ..." to standard output when on.
    void setEcho(bool on) { echo_ = on; }

protected:
    struct Client {
        int fd = -1;
        int index = 0;
        FrameReader reader;
        std::vector<uint8_t> out;
        uint16_t lastSequence = 0;
        uint16_t nextSequence = 8;
        bool icc = false;
        bool ready = false;
        bool wantsAll = false;
        int frames = 0;  // whole frames read from it
        std::vector<uint16_t> wanted;
        std::map<std::string, int> periods;      // subscribed variable -> period ms
        std::map<std::string, int64_t> lastSent;  // variable -> ms of the last update
        std::map<std::string, bool> changed;
    };
    struct Value {
        bool isText = false;
        float number = 0.0f;
        std::string text;
    };

    // Called under the lock for packets the process does not handle itself; the registrar
    // answers the handshake differently.
    virtual void onConnectionRequest(Client& client, const std::string& requested);
    virtual void onReady(Client& client);
    virtual void onPacket(Client& client, const WirePacket& packet);
    void queue(Client& client, const std::string& name, uint8_t type, const std::vector<uint8_t>& value);
    void sendValue(Client& client, const std::string& variable);
    void markReady(Client& client, const char* packetName, const std::vector<uint8_t>& value);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Client>> clients_;
    int handshakes_ = 0;

private:
    void run();
    void handle(Client& client, const WirePacket& packet);
    void pollSubscriptions();
    void flush(Client& client);

    std::string name_;
    std::string bind_;
    uint16_t port_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::condition_variable arrived_;
    std::map<std::string, Value> variables_;
    std::vector<ReceivedPacket> received_;
    int accepted_ = 0;
    size_t droppedTotal_ = 0;
    int frameless_ = 0;
    std::atomic<bool> readyOnIcc_{false};
    std::atomic<int> handshakeLimit_{-1};
    std::atomic<bool> acknowledged_{true};
    std::atomic<bool> echo_{false};
};

class Registrar : public HostProcess {
public:
    explicit Registrar(std::string bindAddress = "127.0.0.1", uint16_t port = 0);
    // Registers a process: its HOST_REGISTRAR entry and its port for "DAVOZ_SCR".
    void addProcess(const HostProcess& process);
    void addEntry(const std::string& address, const std::string& processName, uint16_t port);
    // When on, a "DAVOZ_CCR" that names a process is answered with "DAVOZ_SCR" (the default);
    // off, every request gets "DAVOZ_RDY".
    void setRedirect(bool on) { redirect_ = on; }

protected:
    void onConnectionRequest(Client& client, const std::string& requested) override;
    void onReady(Client& client) override;
    void onPacket(Client& client, const WirePacket& packet) override;

private:
    void sendList(Client& client);
    struct Entry {
        std::string address;
        std::string process;
        uint16_t port;
    };
    std::vector<Entry> entries_;
    std::atomic<bool> redirect_{true};
};

class Announcer {
public:
    // group and port of the announcements; interfaceAddress chooses the interface (127.0.0.1 in
    // tests).
    Announcer(std::string group, uint16_t port, std::string interfaceAddress);
    ~Announcer();
    // The three arguments of event 1013.
    void setAnnouncement(std::string address, std::string description, std::string filter);
    // The address the announcements are sent from (bound before the first one; another
    // 127.0.0.x on loopback stands for another machine). Empty: the system's choice.
    void setSource(std::string address);
    bool start(int intervalMs = 1000);
    void stop();
    // Sends one announcement now; false when the datagram could not be sent.
    bool announceOnce();
    int sent() const { return sent_.load(); }

private:
    std::string group_;
    uint16_t port_;
    std::string interface_;
    std::string source_;
    std::mutex mutex_;
    std::string address_, description_, filter_;
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> sent_{0};
};

// A whole host: a registrar, its processes and (with a group) the announcer.
struct HostOptions {
    std::string bind = "127.0.0.1";
    uint16_t registrarPort = 0;
    std::vector<std::string> processes{"DA_PROCESS", "DEFIB"};
    std::string group;  // empty: no announcements
    uint16_t announcePort = 28995;
    std::string announceInterface = "127.0.0.1";
    std::string description = "DAVOZ host stand-in";
    std::string filter;
    int announceIntervalMs = 1000;
};

class DavozHost {
public:
    explicit DavozHost(HostOptions options);
    ~DavozHost();
    bool start();
    void stop();
    Registrar& registrar() { return *registrar_; }
    HostProcess* process(const std::string& name);
    Announcer* announcer() { return announcer_.get(); }
    void setEcho(bool on);

private:
    HostOptions options_;
    std::unique_ptr<Registrar> registrar_;
    std::vector<std::unique_ptr<HostProcess>> processes_;
    std::unique_ptr<Announcer> announcer_;
};

}  // namespace davozhost
