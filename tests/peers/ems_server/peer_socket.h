// Sockets of the EMS test peers (the test server and the stand-in multicast daemon): a listener's
// accepted links, whole reads and writes, frames, and the server's side of the link handshake.
//
// Plain functions over descriptors the caller owns; safe from any thread.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarion::testpeers {

// The next client (with TCP_NODELAY); -1 once the listener is shut down.
int AcceptClient(int listen_fd);

// Accepts clients until the listener is shut down: each becomes a new link (a `Link` with its `fd`
// set) at the end of `links`, counted in `accepted`, served by a thread of its own (`link->thread`)
// that runs `serve(link)`. `links`, `accepted` and `stopping` are guarded by `mu`; a client that
// arrives once `stopping` is set is closed and ends the loop.
template <class Link, class Serve>
void AcceptLinks(int listen_fd, std::mutex& mu, const bool& stopping, int& accepted,
                 std::vector<std::unique_ptr<Link>>& links, Serve serve) {
  for (;;) {
    const int fd = AcceptClient(listen_fd);
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    ++accepted;
    auto link = std::make_unique<Link>();
    link->fd = fd;
    Link* raw = link.get();
    links.push_back(std::move(link));
    raw->thread = std::thread([serve, raw] { serve(raw); });
  }
}

// Joins every link's thread, then closes the sockets: until all have ended, any of them may still
// write to another link.
template <class Link>
void JoinThenClose(std::vector<std::unique_ptr<Link>>& links) {
  for (auto& l : links) {
    if (l->thread.joinable()) l->thread.join();
  }
  for (auto& l : links) ::close(l->fd);
}

bool ReadAll(int fd, uint8_t* out, size_t n);
bool WriteAll(int fd, const uint8_t* bytes, size_t n);
bool WriteLocked(int fd, std::mutex& mu, const uint8_t* bytes, size_t n);

enum class FrameRead { kFrame, kPing, kEnd };
// Reads the client's next frame, its 8-byte header included, into `frame`. kPing: a ping (a length
// of 8 or less; nothing else to read). kEnd: the socket ended, or the header lacks the frame mark or
// announces more than `max_length` bytes.
FrameRead ReadFrame(int fd, std::vector<uint8_t>& frame, uint32_t max_length);

// Reads the client's opening words; false when they are not the protocol's.
bool ReadHandshakeStart(int fd);
// Answers with `protocol_version` and a challenge and checks the client's reply to it.
bool FinishHandshake(int fd, std::mutex& write_mu, uint32_t protocol_version);

}  // namespace quarion::testpeers
