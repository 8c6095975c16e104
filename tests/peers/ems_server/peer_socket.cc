/*
 * Socket helpers for the EMS test peers, all working on descriptors the caller owns. AcceptClient
 * hands out connected sockets with Nagle's delay turned off. ReadAll and WriteAll loop until every
 * byte has moved, and every higher helper reads or writes through them. ReadFrame splits a frame
 * into an 8-byte header and a body. ReadHandshakeStart takes the client's 12 opening bytes before
 * FinishHandshake answers and checks the reply.
 */
#include "peer_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "conn/scramble.h"
#include "wire/byte_order.h"
#include "wire/stream.h"

namespace quarion::testpeers {

int AcceptClient(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that the client dropped before it was accepted, or an interrupted call, is
      // retried; any other error, such as the listener being shut down, gives -1.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    int one = 1;
    // The result is ignored: a socket that refuses the option is still returned.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
}

bool ReadAll(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed, so a short stream fails even after a partial read, leaving `out`
    // partly filled.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool WriteLocked(int fd, std::mutex& mu, const uint8_t* bytes, size_t n) {
  // Holding the lock for the whole write keeps writes from several threads from interleaving on
  // one socket.
  std::lock_guard<std::mutex> g(mu);
  return WriteAll(fd, bytes, n);
}

FrameRead ReadFrame(int fd, std::vector<uint8_t>& frame, uint32_t max_length) {
  uint8_t header[8];
  // The header is a 4-byte length followed by 4 bytes that must equal the frame mark.
  if (!ReadAll(fd, header, sizeof header) || std::memcmp(header + 4, ems::kEmsFrameMagic, 4) != 0) {
    return FrameRead::kEnd;
  }
  // The length is read as signed, so one with its top bit set is negative and counts as a ping at
  // the next line.
  const int32_t total = static_cast<int32_t>(ems::_ems_get_int(header));
  if (total <= 8) return FrameRead::kPing;
  // Here total is above 8, so the cast keeps its value; with max_length 1024, a total of 1025 ends
  // the link.
  if (static_cast<uint32_t>(total) > max_length) return FrameRead::kEnd;
  frame.assign(header, header + 8);
  // The header stays at the front; for a total of 20, the next read fills bytes 8 to 19.
  frame.resize(static_cast<size_t>(total));
  return ReadAll(fd, frame.data() + 8, frame.size() - 8) ? FrameRead::kFrame : FrameRead::kEnd;
}

bool ReadHandshakeStart(int fd) {
  uint8_t words[12];
  // Only the first word is checked; the other 8 bytes are read only to consume them.
  return ReadAll(fd, words, sizeof words) && ems::_ems_get_int(words) == ems::kHandshakeProtocolId;
}

bool FinishHandshake(int fd, std::mutex& write_mu, uint32_t protocol_version) {
  std::random_device rd;
  const uint32_t challenge = rd();
  uint8_t answer[12];
  // The answer is three words: 0, the version, then a fresh random challenge.
  ems::_ems_set_int(answer, 0);
  ems::_ems_set_int(answer + 4, protocol_version);
  ems::_ems_set_int(answer + 8, challenge);
  uint8_t words[12];
  // The reply must be the words 1 and 3, then _ems_HandshakeReply of the challenge.
  if (!WriteLocked(fd, write_mu, answer, sizeof answer) || !ReadAll(fd, words, sizeof words)) return false;
  return ems::_ems_get_int(words) == 1 && ems::_ems_get_int(words + 4) == 3 &&
         ems::_ems_get_int(words + 8) == ems::_ems_HandshakeReply(challenge);
}

}  // namespace quarion::testpeers
