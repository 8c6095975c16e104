// Sockets of the EMS test peers (the test server and the stand-in multicast daemon): a listener,
// whole reads and writes, and the server's side of the link handshake.
//
// Plain functions over descriptors the caller owns; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace quarion::testpeers {

// A listening socket on the IPv4 address `host` (`port` 0: a free one, whose number goes to
// `*bound`); -1 when that fails.
int ListenOn(const std::string& host, uint16_t port, uint16_t* bound);
// The next client (with TCP_NODELAY); -1 once the listener is shut down.
int AcceptClient(int listen_fd);

bool ReadAll(int fd, uint8_t* out, size_t n);
bool WriteAll(int fd, const uint8_t* bytes, size_t n);
bool WriteLocked(int fd, std::mutex& mu, const uint8_t* bytes, size_t n);

// Reads the client's opening words; false when they are not the protocol's.
bool ReadHandshakeStart(int fd);
// Answers with `protocol_version` and a challenge and checks the client's reply to it.
bool FinishHandshake(int fd, std::mutex& write_mu, uint32_t protocol_version);

}  // namespace quarion::testpeers
