// Socket address text: "ip:port" for IPv4, also for an IPv4-mapped IPv6
// address (::ffff:a.b.c.d is a.b.c.d), "[ip]:port" for IPv6, "@" for a
// Unix-domain peer without a name, or the path of a named one.
//
// Thread safety: plain functions.
#pragma once

#include <sys/socket.h>

#include <string>

namespace vorsel::http {

std::string FormatSockaddr(const sockaddr* sa, socklen_t len);
// The local and the peer address of a connected socket ("" when unknown).
std::string LocalAddrOf(int fd);
std::string PeerAddrOf(int fd);

}  // namespace vorsel::http
