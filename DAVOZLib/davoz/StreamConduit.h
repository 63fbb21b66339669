// TCP conduits. A StreamConduit opened with a host is a client that connects when it is first
// asked to read, write or report its connection (a non-blocking connect that waits at most
// DAVOZ_CONNECT_WAIT_MS); opened without a host it is a listening server that accepts one client
// (blocking) when first asked. Socket errors, and a peer that closed its side, close the client
// conduit, or the server's accepted client (the server listens on). PersistentStreamConduit is a
// client that opens again by itself, at most every 5 s, while it is polled: also after a
// connection the peer ended, counted from the attempt that made it, so that a peer that closes
// every connection at once is tried once per 5 s, not on every poll (a WARNING says so at most
// once a minute while it lasts).
#pragma once

#include "InternetConduit.h"

#include <string>

namespace davoz {

constexpr int DAVOZ_CONNECT_WAIT_MS = 3000;
constexpr int32_t DAVOZ_RECONNECT_INTERVAL_MS = 5000;
constexpr int64_t DAVOZ_SHORT_CLOSE_WARNING_MS = 60000;
constexpr int DAVOZ_LISTEN_BACKLOG = 5;

class StreamConduit : public InternetConduit {
public:
    explicit StreamConduit(uint16_t port);
    ~StreamConduit() override;

    // Opens when a host is given or the conduit is not busy, keeping a copy of the host text
    // for reopening; clears busy.
    bool Open(const char* host) override;
    bool Close() override;
    // The connected flag as it was; then (client) connects when not connected, or (server)
    // accepts a client when there is none.
    bool IsConnected() override;
    // The host text of the last open, or null.
    virtual const char* GetHostText();
    // Closes the server's accepted client socket.
    virtual void CloseClient();
    // Server: the accepted client socket, accepting one when there is none. Client: connects
    // when not connected; its socket when connected, else -1.
    virtual int GetActiveSocket();
    virtual void FreeText();
    // The connected flag as it is, without connecting or accepting.
    bool HasConnection();

protected:
    int CreateSocket() override;
    // No Nagle delay and keep-alive.
    bool ConfigureSocket(int socket) override;
    bool StartServer(int socket) override;
    int RawRead(void* buffer, int length) override;
    int RawWrite(const void* bytes, int length) override;

    // After a failed receive or send, or a peer that closed its side: the client conduit
    // closes, a server drops its client.
    virtual void DropAfterError();

    int clientSocket_ = -1;
    std::string hostText_;
    bool hasHostText_ = false;
    bool busy_ = false;
};

class PersistentStreamConduit : public StreamConduit {
public:
    explicit PersistentStreamConduit(uint16_t port);
    ~PersistentStreamConduit() override;

    bool Open(const char* host) override;
    bool Close() override;
    // Pass through while connected; otherwise run the connection check and return 0.
    int Read(void* buffer, int length) override;
    int Write(const void* bytes, int length) override;
    bool IsConnected() override;

    virtual int32_t GetRetryInterval();
    virtual void SetRetryInterval(int32_t ms);  // values of 0 or less select 5000

protected:
    // The connection ended: closed, the attempt mark kept (see above).
    void DropAfterError() override;

private:
    // True when connected; otherwise reopens to the known host once the retry interval has
    // passed since the last attempt.
    bool CheckConnection();

    bool wasConnected_ = false;
    int32_t retryIntervalMs_ = DAVOZ_RECONNECT_INTERVAL_MS;
    int64_t lastAttemptMs_ = 0;
    // Connections the peer ended within the retry interval of their attempt: counted since the
    // last WARNING, said at most once per DAVOZ_SHORT_CLOSE_WARNING_MS (-1: never said).
    int32_t shortClosesHeld_ = 0;
    int64_t lastShortCloseWarningMs_ = -1;
};

}  // namespace davoz
