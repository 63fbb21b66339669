// IPv4 socket conduits. InternetConduit holds the socket, a receive buffer (2048 bytes) and a
// coalescing send buffer (512 bytes): written bytes wait until the write delay (2 ms) has passed
// since the first of them was buffered, or until the buffer is full, and then go out in one send
// on a later Read, Write or Flush. Nothing here waits for data; readiness is polled with a zero
// time-out. The concrete kinds are in StreamConduit.h (TCP) and DatagramConduit.h (UDP,
// multicast). Every operation takes the conduit's lock.
#pragma once

#include "DataConduit.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace davoz {

constexpr int DAVOZ_CONDUIT_SEND_BUFFER = 512;
constexpr int DAVOZ_CONDUIT_RECEIVE_BUFFER = 2048;
constexpr int32_t DAVOZ_CONDUIT_WRITE_DELAY_MS = 2;

class InternetConduit : public DataConduit {
public:
    explicit InternetConduit(uint16_t port);
    ~InternetConduit() override;  // closes the socket

    // With an address (dotted IPv4 or a host name, first IPv4 address): a client whose peer is
    // that address at the port. Without: a server at the port (an ephemeral one for port 0,
    // read back afterwards). False, with the socket closed, when any step fails.
    bool Open(const char* address) override;
    // Closes the socket, drops buffered bytes, clears connected and server; true when a socket
    // was open.
    bool Close() override;
    // Copies at most `length` received bytes; receives again only once all bytes of the previous
    // receive have been handed out. Then flushes the send buffer.
    int Read(void* buffer, int length) override;
    // Buffers as much as fits (0 when full), then flushes.
    int Write(const void* bytes, int length) override;
    // Sends the buffered bytes once the write delay has passed (at once when the buffer is full).
    virtual void Flush();
    // Writes what is held without waiting for the write delay; true when nothing is left held.
    bool FlushHeld();

    virtual int GetSocket();
    // Takes over an existing socket: reads its local port and address and opens with that
    // address text. The conduit owns the socket from then on.
    virtual bool AdoptSocket(int socket);
    virtual bool IsServer();
    // The bind address (used when the conduit binds, and as the multicast interface); "0.0.0.0"
    // when any local address.
    virtual const char* GetBindAddressText();
    // Stores a dotted IPv4 address (null = any); false, keeping the old one, for another text.
    virtual bool SetBindAddress(const char* dotted);
    virtual uint16_t GetPort();
    virtual void SetPort(uint16_t port);
    // Dotted peer address; null for a server.
    virtual const char* GetPeerAddressText();
    // The first IPv4 address of the local host name, or null.
    virtual const char* GetLocalHostAddressText();
    virtual bool IsConnected();
    // Received bytes not yet handed out, or a datagram or bytes waiting on the socket.
    virtual bool HasInput();
    // Bytes of the last receive (a datagram) not yet handed out.
    bool HasBufferedInput();
    virtual int32_t GetWriteDelay();
    virtual void SetWriteDelay(int32_t ms);  // negative values count as 0

protected:
    virtual int CreateSocket();  // -1 in the base
    virtual bool ConfigureSocket(int socket);
    virtual bool NeedsBind(const char* address);
    // bindAddress in network order, port in host order.
    virtual bool Bind(int socket, uint32_t bindAddress, uint16_t port);
    virtual bool StartServer(int socket);
    virtual bool StartClient(int socket);
    virtual bool CanRead(int socket);
    virtual bool CanWrite(int socket);
    virtual int RawRead(void* buffer, int length);
    virtual int RawWrite(const void* bytes, int length);
    // Closes the socket without taking the lock or dropping the buffers' memory.
    void CloseSocket();

    std::vector<uint8_t> sendBuffer_;
    int sendHeld_ = 0;
    int sendWritten_ = 0;
    int32_t writeDelayMs_ = DAVOZ_CONDUIT_WRITE_DELAY_MS;
    int64_t firstBufferedMs_ = 0;

    std::vector<uint8_t> receiveBuffer_;
    int receiveHeld_ = 0;
    int receiveHandedOut_ = 0;

    int socket_ = -1;
    uint16_t port_;
    bool connected_ = false;
    bool server_ = false;
    uint32_t bindAddress_ = 0;  // network order; 0 = any
    sockaddr_in peer_{};

    std::string bindText_;
    std::string peerText_;
    std::string localHostText_;
};

// Resolves a dotted IPv4 address or a host name to its first IPv4 address (network order).
bool resolveDAVOZAddress(const char* text, uint32_t* address);

}  // namespace davoz
