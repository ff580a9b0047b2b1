#pragma once
// How far a client has read what the server wrote to it, as its TCP connection tells: the
// bytes its end has acknowledged, and those still waiting in the send queue.

#include <cstdint>
#include <optional>

namespace zyr::web {

struct SendProgress {
  std::uint64_t acked = 0;   // acknowledged by the client over the connection's life
  std::uint64_t queued = 0;  // written and not yet acknowledged
};

// None when the socket cannot tell (not a TCP socket, or closed).
std::optional<SendProgress> send_progress(int fd);

}  // namespace zyr::web
