// The instructor tool's connect to a core service that closes the connection before answering the
// session request: one reason, the one its documentation gives, however the close was seen.
#include "InstructorClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

// A listening socket on 127.0.0.1 at a port of the kernel's choosing.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            return;
        }
        port = ntohs(at.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// Closes an accepted connection with a reset (no linger), so that the client's next send fails.
void resetClose(int fd) {
    linger none{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    ::close(fd);
}

std::string connectError(uint16_t port) {
    instructor::InstructorClient client;
    std::string error;
    EXPECT_FALSE(client.connect("127.0.0.1", port, std::chrono::seconds(20), &error));
    return error;
}

// The service reads the session request, then closes: the close is seen while waiting for the
// answer.
TEST(InstructorConnect, AServiceThatClosesAfterTheRequestIsSaidToHaveClosedTheConnection) {
    const Listener listener;
    ASSERT_NE(listener.port, 0);
    std::thread service([&] {
        const int fd = ::accept(listener.fd, nullptr, nullptr);
        if (fd < 0) return;
        char request[64];
        size_t got = 0;
        while (got < 32) {  // the session request's frame header at least
            const ssize_t r = ::recv(fd, request, sizeof request, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        ::close(fd);
    });
    EXPECT_EQ(connectError(listener.port), instructor::kServiceClosedConnection);
    service.join();
    EXPECT_STREQ(instructor::kServiceClosedConnection, "the service closed the connection");
}

// The service resets each connection as soon as it has it: the close is seen on the send of the
// request or while waiting for its answer, depending on which comes first; both say the same.
// Repeated, so that each way is taken.
TEST(InstructorConnect, AServiceThatClosesAtOnceIsSaidToHaveClosedTheConnectionEitherWay) {
    const Listener listener;
    ASSERT_NE(listener.port, 0);
    constexpr int kTries = 200;
    std::thread service([&] {
        for (int i = 0; i < kTries; ++i) {
            const int fd = ::accept(listener.fd, nullptr, nullptr);
            if (fd < 0) return;
            resetClose(fd);
        }
    });
    for (int i = 0; i < kTries; ++i) {
        const std::string error = connectError(listener.port);
        EXPECT_EQ(error, "the service closed the connection") << "try " << i;
        if (error != "the service closed the connection") break;
    }
    ::shutdown(listener.fd, SHUT_RDWR);  // ends the service's accept after a try that failed
    service.join();
}

}  // namespace
