// Which rendezvous server the device uses, the latency table ONLINE that moves the stored
// server to the fastest one, and the NAT type and server-list serial kept in Config2.
// Any thread: the latency job reports from its own thread while the IPC handler reads.
// Lock order: Config2, then ONLINE.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_paths.h"

namespace zel_common::config {

inline constexpr int kRendezvousPort = 21116;

// The build's default rendezvous host (no port).
std::string_view default_rendezvous_server();

class RendezvousServers {
 public:
  explicit RendezvousServers(ConfigStore& store,
                             std::string default_server = std::string(default_rendezvous_server()));

  // The server to use, with ":21116" unless the text already holds a ":".
  std::string get_rendezvous_server() const;
  // Never empty; entries without added ports.
  std::vector<std::string> get_rendezvous_servers() const;

  // The latency job empties the table once its run is over, so partial results stay
  // visible to get_online_state while it runs.
  void reset_online();
  // latency in microseconds, -1 for a failed connect. Moves Config2.rendezvous_server to
  // the fastest server with a latency above 0.
  void update_latency(std::string server, int64_t latency);
  // The largest latency in the table, 0 when it is empty.
  int64_t get_online_state() const;

  int32_t get_nat_type() const;
  void set_nat_type(int32_t nat_type);
  // A stored serial below 4 reads as 3.
  int32_t get_serial() const;
  void set_serial(int32_t serial);

  // Sources ranked before and after "custom-rendezvous-server"; nothing sets them in the
  // service itself.
  TextSetting server_override_before_custom{""};
  TextSetting server_override_after_custom{""};

  static RendezvousServers& global();

 private:
  ConfigStore& store_;
  const std::string default_server_;
  mutable std::mutex online_mutex_;  // guards online_
  std::map<std::string, int64_t, std::less<>> online_;
};

// The process-wide instance over ConfigStore::global().
std::string get_rendezvous_server();
std::vector<std::string> get_rendezvous_servers();
void reset_online();
void update_latency(std::string server, int64_t latency);
int64_t get_online_state();
int32_t get_nat_type();
void set_nat_type(int32_t nat_type);
int32_t get_serial();
void set_serial(int32_t serial);

}  // namespace zel_common::config
