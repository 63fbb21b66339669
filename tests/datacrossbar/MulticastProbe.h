// Whether a datagram sent to a multicast group on the loopback interface comes back here; some
// sandboxes have no multicast route on lo, and the multicast tests skip there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

inline bool multicastOnLoopbackWorks(uint32_t group, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    in_addr itf{};
    itf.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) == 0;
    timeval tv{0, 200000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(group);
    bool heard = false;
    for (int i = 0; ok && i < 5 && !heard; ++i) {
        ::sendto(s, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char b[16];
        heard = ::recv(s, b, sizeof b, 0) == 5;
    }
    ::close(s);
    return heard;
}
