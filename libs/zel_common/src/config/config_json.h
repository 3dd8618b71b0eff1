// The JSON form in which the configuration records travel inside IPC messages. Writers
// append compact objects; readers are lenient like the file loaders (a missing or wrongly
// typed member leaves its field at the default) but refuse a repeated member, a record
// that is neither object nor array, an over-long array, a bad pair and a bad proxy value.
// Pure functions; any thread.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <utility>

#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/text/json_reader.h"

namespace zel_common::config {

// "id" is left out when empty; every other member is always written, in field order.
void serialize_config_json(std::string& out, const Config& config);
void serialize_config2_json(std::string& out, const Config2& config2);
// null when there is none, else the object with all three members.
void serialize_socks5_server_option(std::string& out,
                                    const std::optional<Socks5Server>& socks);

// Each reader takes the source positioned at the value; objects or arrays of field values.
tl::expected<Config, json::JsonError> config_from_json(json::JsonSource& src);
tl::expected<Config2, json::JsonError> config2_from_json(json::JsonSource& src);
// null gives none; an object or array a record; any other value fails.
tl::expected<std::optional<Socks5Server>, json::JsonError>
socks5_server_from_json(json::JsonSource& src);
// An array of exactly the `Config` and the `Config2`.
tl::expected<std::pair<Config, Config2>, json::JsonError>
sync_config_from_json(json::JsonSource& src);

}  // namespace zel_common::config
