// Serves every accepted IPC connection of the service from one readiness loop: the sockets
// sit in one level-triggered epoll set of their own, which the runtime waits on. A ready
// connection gets one read, its complete frames are decoded and handled on the spot, and
// their replies leave in one send from the connection's reused write buffer, once every
// ready connection of the turn has been read (a reply's peer that wakes up then does not
// contend with the reads still to come). No task or
// coroutine frame exists per connection or per message.
//
// A message whose handling changed a record of the configuration store is answered only once
// a store that includes the change has completed; meanwhile its connection is neither read
// nor served, while every other connection goes on.
//
// Before the process ends, send_made_replies puts out what the loop has made and not yet
// sent, so an exit asked by a message loses no reply made before it.
//
// Lives on the thread that runs the io_context it was made with; every call comes from there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/ipc/data.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zel_common::config {
class ConfigStore;
}  // namespace zel_common::config

namespace libquorvane::ipc {

struct HandlerOutcome;

// Frames handled for one connection before the others get their turn.
inline constexpr size_t kFramesPerTurn = 32;

class ConnectionLoop {
 public:
  // Takes the message, which the loop drops afterwards.
  using Handler = std::function<HandlerOutcome(Data&)>;

  struct Options {
    std::string postfix;          // names the connections in log lines
    uint64_t max_frame_length;    // a longer announced frame ends its connection
    Handler handler;              // decides on each message
    // The store whose changes a reply waits for; none: replies never wait.
    zel_common::config::ConfigStore* store = nullptr;
  };

  ConnectionLoop(boost::asio::io_context& io, Options options);
  // Closes every connection still open.
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Takes over an accepted, admitted, non-blocking stream socket. Nothing has been read from
  // it. False (and the socket closed) when it cannot be watched.
  bool add(int fd);

  // For the end of the process: every reply already made goes out, as far as the peers
  // take it within `limit` in all: the output of each connection, and the replies held for
  // stores that have completed by now (the caller has had the pending ones stored first).
  // From then on nothing is read or handled, not even the frames after the message being
  // handled, and no follow-up work runs; the loop only waits to be destroyed.
  void send_made_replies(std::chrono::milliseconds limit);

  // Connections open now.
  size_t size() const;
  // Bytes allocated for the read and write buffers of all open connections.
  size_t buffer_capacity() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the runtime's pending waits
};

}  // namespace libquorvane::ipc
