#include "libs/zel_common/src/config/rendezvous_servers.h"

#include <fmt/format.h>

#include <limits>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/logger.h"
#include "zel_common/build_settings.h"

namespace zel_common::config {

namespace {

constexpr const char* kTarget = "zel_common::config";

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string_view default_rendezvous_server() {
  return build_settings::kRendezvousServer;
}

RendezvousServers::RendezvousServers(ConfigStore& store, std::string default_server)
    : store_(store), default_server_(std::move(default_server)) {}

std::vector<std::string> RendezvousServers::get_rendezvous_servers() const {
  if (auto s = server_override_before_custom.get(); !s.empty()) return {s};
  if (auto s = get_option("custom-rendezvous-server", store_); !s.empty()) return {s};
  if (auto s = server_override_after_custom.get(); !s.empty()) return {s};
  int32_t serial = 0;
  store_.read_config2([&](const Config2& c) { serial = c.serial; });
  if (serial > 3) {
    std::string list = get_option("rendezvous-servers", store_);
    std::vector<std::string> servers;
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      std::string piece = list.substr(start, comma == std::string::npos ? comma : comma - start);
      if (piece.find('.') != std::string::npos) servers.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!servers.empty()) return servers;
  }
  return {default_server_};
}

std::string RendezvousServers::get_rendezvous_server() const {
  std::string s = server_override_before_custom.get();
  if (s.empty()) s = get_option("custom-rendezvous-server", store_);
  if (s.empty()) s = server_override_after_custom.get();
  if (s.empty()) store_.read_config2([&](const Config2& c) { s = c.rendezvous_server; });
  if (s.empty()) s = get_rendezvous_servers().front();
  if (s.find(':') == std::string::npos) s += fmt::format(":{}", kRendezvousPort);
  return s;
}

void RendezvousServers::reset_online() {
  std::lock_guard lock(online_mutex_);
  online_.clear();
}

void RendezvousServers::update_latency(std::string server, int64_t latency) {
  {
    std::lock_guard lock(online_mutex_);
    online_.insert_or_assign(std::move(server), latency);
  }
  std::string chosen;
  {
    std::lock_guard lock(online_mutex_);
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const auto& [name, value] : online_) {
      if (value > 0 && value < best) {
        best = value;
        chosen = name;
      }
    }
  }
  if (chosen.empty()) return;
  store_.modify_config2([&](Config2& c) {
    if (c.rendezvous_server == chosen) return false;
    if (log::enabled(log::Level::Debug, kTarget)) {
      // Names come from options that peers set and from lists the network sends.
      LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", log::bounded(chosen));
      log::BoundedText table;
      table.append("{");
      {
        std::lock_guard lock(online_mutex_);
        std::string entry;
        bool first = true;
        for (const auto& [name, value] : online_) {
          entry.clear();
          if (!first) entry += ", ";
          first = false;
          append_quoted(entry, name);
          entry += fmt::format(": {}", value);
          table.append(entry);
        }
      }
      table.append("}");
      LOG_DEBUG(kTarget, "{}", table);
    }
    c.rendezvous_server = chosen;
    return true;
  });
}

int64_t RendezvousServers::get_online_state() const {
  std::lock_guard lock(online_mutex_);
  if (online_.empty()) return 0;
  int64_t most = std::numeric_limits<int64_t>::min();
  for (const auto& [name, value] : online_) most = std::max(most, value);
  return most;
}

int32_t RendezvousServers::get_nat_type() const {
  int32_t v = 0;
  store_.read_config2([&](const Config2& c) { v = c.nat_type; });
  return v;
}

void RendezvousServers::set_nat_type(int32_t nat_type) {
  store_.modify_config2([&](Config2& c) {
    if (c.nat_type == nat_type) return false;
    c.nat_type = nat_type;
    return true;
  });
}

int32_t RendezvousServers::get_serial() const {
  int32_t v = 0;
  store_.read_config2([&](const Config2& c) { v = c.serial; });
  return v < 4 ? 3 : v;
}

void RendezvousServers::set_serial(int32_t serial) {
  store_.modify_config2([&](Config2& c) {
    if (c.serial == serial) return false;
    c.serial = serial;
    return true;
  });
}

RendezvousServers& RendezvousServers::global() {
  static RendezvousServers instance(ConfigStore::global());
  return instance;
}

std::string get_rendezvous_server() {
  return RendezvousServers::global().get_rendezvous_server();
}
std::vector<std::string> get_rendezvous_servers() {
  return RendezvousServers::global().get_rendezvous_servers();
}
void reset_online() {
  RendezvousServers::global().reset_online();
}
void update_latency(std::string server, int64_t latency) {
  RendezvousServers::global().update_latency(std::move(server), latency);
}
int64_t get_online_state() {
  return RendezvousServers::global().get_online_state();
}
int32_t get_nat_type() {
  return RendezvousServers::global().get_nat_type();
}
void set_nat_type(int32_t nat_type) {
  RendezvousServers::global().set_nat_type(nat_type);
}
int32_t get_serial() {
  return RendezvousServers::global().get_serial();
}
void set_serial(int32_t serial) {
  RendezvousServers::global().set_serial(serial);
}

}  // namespace zel_common::config
