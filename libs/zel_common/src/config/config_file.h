// Loading and storing one configuration record file. Loading is lenient and never fails
// (a bad file gives the record's defaults and is kept aside as "<name>.bad"); storing
// replaces the file in one rename of a fully written, synced 0600 sibling, so a crash
// leaves either the old or the new file. Any thread may call these; they take no lock
// (each record's owner holds its own lock around them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <toml++/toml.h>
#include <tl/expected.hpp>

#include "libs/zel_common/src/config/store_env.h"
#include "libs/zel_common/src/logger.h"

namespace zel_common::config {

class ConfigStoreError {
 public:
  enum class Kind {
    BadTomlData,
    DirectoryCreationFailed,
    GeneralLoadError,
    BadConfigDirectory,
    SerializeTomlError,
    WriteConfigurationFileError,
    ReadConfigurationFileError,
    OpenConfigurationFileError,
    SetPermissionsFileError,
  };

  // The TOML reader's or a record reader's complaint; `line`/`column` are 0 when unknown.
  static ConfigStoreError bad_toml_data(std::string message, uint32_t line = 0,
                                        uint32_t column = 0);
  // The TOML writer's complaint (a value that TOML cannot hold).
  static ConfigStoreError serialize_toml(std::string message);
  // `path` is the target that has no parent.
  static ConfigStoreError bad_config_directory(const std::filesystem::path& path);
  // REQUIRES: kind is one of the variants that wrap a system error.
  static ConfigStoreError system(Kind kind, std::error_code code);

  Kind kind() const { return kind_; }
  // The fixed text of the variant; the only form that reaches the failure logs.
  std::string text() const;
  // Variant name, then the wrapped value's debug form in parentheses.
  std::string debug() const;
  // The wrapped system error; empty for the variants that wrap a text.
  std::optional<std::error_code> code() const;
  // The wrapped reader/writer message or directory text; empty for system errors.
  const std::string& message() const { return message_; }
  // Whether the wrapped value counts as a cause (every variant but BadConfigDirectory).
  bool has_source() const { return kind_ != Kind::BadConfigDirectory; }

  bool operator==(const ConfigStoreError&) const = default;

 private:
  ConfigStoreError(Kind kind, std::string message, std::error_code code, uint32_t line,
                   uint32_t column)
      : kind_(kind), message_(std::move(message)), code_(code), line_(line), column_(column) {}

  Kind kind_;
  std::string message_;
  std::error_code code_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

std::string_view kind_name(ConfigStoreError::Kind kind);

// Turns the parsed top-level table into the record; an error (BadTomlData) rejects the
// record (strict field).
template <typename Record>
using RecordReader = std::function<tl::expected<Record, ConfigStoreError>(const toml::table&)>;

// Reads and parses a record file up to the top-level table. Nothing is logged here.
// Returns nullopt (no error) when the file does not exist. On a failure after the bytes
// were read, `bytes_read` (when given) receives them so that the caller may keep a copy.
tl::expected<std::optional<toml::table>, ConfigStoreError> read_toml_file(
    const std::filesystem::path& path, std::string* bytes_read = nullptr);

// Logs "Failed to load config '{}': {}" and keeps `bytes` as "<path>.bad" (mode 0600).
// Shared by every instance of load_config_file.
void report_load_failure(const std::filesystem::path& path, const ConfigStoreError& error,
                         const std::optional<std::string>& bytes);

// Never fails: missing file -> Record{} silently; any failure -> logged
// "Failed to load config '{}': {}", .bad copy kept, Record{}.
template <typename Record>
Record load_config_file(const std::filesystem::path& path, const RecordReader<Record>& read) {
  std::string bytes;
  auto table = read_toml_file(path, &bytes);
  if (!table) {
    report_load_failure(path, table.error(),
                        bytes.empty() ? std::nullopt : std::optional<std::string>(bytes));
    return Record{};
  }
  if (!*table) return Record{};
  auto record = read(**table);
  if (!record) {
    report_load_failure(path, record.error(), std::move(bytes));
    return Record{};
  }
  return std::move(*record);
}

// The temporary sibling of `target` for one attempt: the file name up to its last dot,
// ".", then "<pid>_ThreadId(<thread>)_<ns or attempt>".
std::filesystem::path temp_sibling_path(const std::filesystem::path& target, uint64_t attempt,
                                        std::optional<uint64_t> now_ns);

// Removes the temporary siblings of `target` that stores which never finished left behind
// (a crash mid-store): files named as temp_sibling_path names them, owned by this user,
// whose process is gone. A sibling of a live process may still be renamed; it stays. One
// named with this process's pid was left by an earlier process of that pid, and goes.
// REQUIRES: no store of `target` has begun in this process (called at start-up).
void remove_leftover_temp_siblings(const std::filesystem::path& target);

// The store without its log line, for callers that report failures themselves.
tl::expected<void, ConfigStoreError> write_config_file(const std::filesystem::path& path,
                                                       std::string_view toml_text,
                                                       const StoreEnv& env);

// Logs "Failed to store {} config: {}" (suffix, text) on failure and returns the error too.
tl::expected<void, ConfigStoreError> store_config_file(std::string_view suffix,
                                                       const std::filesystem::path& path,
                                                       std::string_view toml_text);
tl::expected<void, ConfigStoreError> store_config_file(std::string_view suffix,
                                                       const std::filesystem::path& path,
                                                       std::string_view toml_text,
                                                       const StoreEnv& env);

// Quoted, with backslash escapes; invalid UTF-8 bytes as \xNN.
std::string debug_quoted(std::string_view bytes);
// The same escapes without the quotes, appended. Escaping is per character, so a text cut
// between characters escapes piece by piece to the same bytes.
void append_debug_escaped(std::string& out, std::string_view bytes);

}  // namespace zel_common::config
