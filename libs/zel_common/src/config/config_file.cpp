#include "libs/zel_common/src/config/config_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zel_common::config";
constexpr int kMaxTempAttempts = 1000;

std::error_code last_error() {
  return {errno, std::system_category()};
}

uint64_t thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1);
  return id;
}

std::string system_debug(const std::error_code& code) {
  return fmt::format("SystemError {{ code: {}, category: {}, message: {} }}", code.value(),
                     debug_quoted(code.category().name()), debug_quoted(code.message()));
}

// Writes all of `bytes`, retrying interrupted and partial writes.
std::error_code write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<size_t>(n);
  }
  return {};
}

int fsync_retrying(const StoreEnv& env, int fd) {
  int rc;
  do {
    rc = env.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Nanoseconds since the Unix epoch; none when the clock reads an earlier time.
std::optional<uint64_t> now_ns(const StoreEnv& env) {
  const auto since = env.now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(ns));
}

// Makes the rename itself durable. Failure leaves the new file in place, so it is only
// worth a warning; file systems that cannot sync a directory say EINVAL.
void sync_directory(const StoreEnv& env, const fs::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LOG_WARN(kTarget, "Failed to open directory '{}' to sync it: {}", lossy_utf8(name),
             last_error().message());
    return;
  }
  if (fsync_retrying(env, fd) != 0 && errno != EINVAL) {
    LOG_WARN(kTarget, "Failed to sync directory '{}': {}", lossy_utf8(name),
             last_error().message());
  }
  ::close(fd);
}

// Replaces `target` by a new file holding `bytes`: an exclusive 0600 sibling, written in
// full and synced, renamed over the target, then the directory synced. A crash at any
// point leaves the old or the new file; a failure removes the sibling it made.
tl::expected<void, ConfigStoreError> replace_file(const fs::path& target, std::string_view bytes,
                                                  const StoreEnv& env) {
  using Kind = ConfigStoreError::Kind;
  int fd = -1;
  fs::path temp;
  for (uint64_t attempt = 1;; ++attempt) {
    temp = temp_sibling_path(target, attempt, now_ns(env));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt >= kMaxTempAttempts) {
      return tl::unexpected(
          ConfigStoreError::system(Kind::OpenConfigurationFileError, last_error()));
    }
  }
  // Every failed store would otherwise leave one more file behind (a full disk, say).
  auto fail = [&](Kind kind, std::error_code err) {
    if (fd >= 0) ::close(fd);
    (void)::unlink(temp.c_str());
    return tl::unexpected(ConfigStoreError::system(kind, err));
  };
  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Kind::SetPermissionsFileError, last_error());
  if (auto err = write_all(fd, bytes)) return fail(Kind::WriteConfigurationFileError, err);
  if (fsync_retrying(env, fd) != 0) return fail(Kind::WriteConfigurationFileError, last_error());
  ::close(fd);
  fd = -1;
  if (env.rename(temp.c_str(), target.c_str()) != 0) {
    return fail(Kind::WriteConfigurationFileError, last_error());
  }
  sync_directory(env, target.parent_path());
  return {};
}

}  // namespace

// ---- ConfigStoreError ----

ConfigStoreError ConfigStoreError::bad_toml_data(std::string message, uint32_t line,
                                                 uint32_t column) {
  return ConfigStoreError(Kind::BadTomlData, std::move(message), {}, line, column);
}

ConfigStoreError ConfigStoreError::serialize_toml(std::string message) {
  return ConfigStoreError(Kind::SerializeTomlError, std::move(message), {}, 0, 0);
}

ConfigStoreError ConfigStoreError::bad_config_directory(const fs::path& path) {
  return ConfigStoreError(Kind::BadConfigDirectory,
                          debug_quoted(path.native()) + " is a root or prefix", {}, 0, 0);
}

ConfigStoreError ConfigStoreError::system(Kind kind, std::error_code code) {
  return ConfigStoreError(kind, {}, code, 0, 0);
}

std::string_view kind_name(ConfigStoreError::Kind kind) {
  using Kind = ConfigStoreError::Kind;
  switch (kind) {
    case Kind::BadTomlData: return "BadTomlData";
    case Kind::DirectoryCreationFailed: return "DirectoryCreationFailed";
    case Kind::GeneralLoadError: return "GeneralLoadError";
    case Kind::BadConfigDirectory: return "BadConfigDirectory";
    case Kind::SerializeTomlError: return "SerializeTomlError";
    case Kind::WriteConfigurationFileError: return "WriteConfigurationFileError";
    case Kind::ReadConfigurationFileError: return "ReadConfigurationFileError";
    case Kind::OpenConfigurationFileError: return "OpenConfigurationFileError";
    case Kind::SetPermissionsFileError: return "SetPermissionsFileError";
  }
  return "Unknown";
}

std::string ConfigStoreError::text() const {
  switch (kind_) {
    case Kind::BadTomlData: return "Bad TOML data";
    case Kind::DirectoryCreationFailed: return "Failed to create directory";
    case Kind::GeneralLoadError: return "Failed to load configuration file";
    case Kind::BadConfigDirectory: return fmt::format("Bad configuration directory: {}", message_);
    case Kind::SerializeTomlError: return "Failed to serialize configuration data into TOML";
    case Kind::WriteConfigurationFileError: return "Failed to write configuration file";
    case Kind::ReadConfigurationFileError: return "Failed to read configuration file";
    case Kind::OpenConfigurationFileError: return "Failed to open configuration file";
    case Kind::SetPermissionsFileError: return "Failed to set configuration file permissions";
  }
  return {};
}

std::string ConfigStoreError::debug() const {
  std::string inner;
  switch (kind_) {
    case Kind::BadTomlData:
      inner = fmt::format("TomlError {{ message: {}, line: {}, column: {} }}",
                          debug_quoted(message_), line_, column_);
      break;
    case Kind::SerializeTomlError:
      inner = fmt::format("TomlError {{ message: {} }}", debug_quoted(message_));
      break;
    case Kind::BadConfigDirectory: inner = debug_quoted(message_); break;
    default: inner = system_debug(code_); break;
  }
  return fmt::format("{}({})", kind_name(kind_), inner);
}

std::optional<std::error_code> ConfigStoreError::code() const {
  switch (kind_) {
    case Kind::BadTomlData:
    case Kind::SerializeTomlError:
    case Kind::BadConfigDirectory: return std::nullopt;
    default: return code_;
  }
}

// ---- text helpers ----

std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  append_debug_escaped(out, bytes);
  out += '"';
  return out;
}

void append_debug_escaped(std::string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t len = utf8_sequence(bytes, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(bytes.substr(i, len));
        }
    }
    i += len;
  }
}

// ---- load ----

tl::expected<std::optional<toml::table>, ConfigStoreError> read_toml_file(const fs::path& path,
                                                                          std::string* bytes_read) {
  using Kind = ConfigStoreError::Kind;
  // Not blocking: a fifo planted at the path would hold the open for good. Only a regular
  // file (a link to one included) is a record file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<toml::table>();
    return tl::unexpected(ConfigStoreError::system(Kind::GeneralLoadError, last_error()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::error_code err = last_error();
    if (st.st_mode != 0) {
      err = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                     : std::errc::invalid_argument);
    }
    ::close(fd);
    return tl::unexpected(ConfigStoreError::system(Kind::ReadConfigurationFileError, err));
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto err = last_error();
      ::close(fd);
      return tl::unexpected(ConfigStoreError::system(Kind::ReadConfigurationFileError, err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes_read) *bytes_read = bytes;
  if (!is_valid_utf8(bytes)) {
    return tl::unexpected(ConfigStoreError::system(
        Kind::ReadConfigurationFileError, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The reader would skip a second mark too; only one belongs to the encoding.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return tl::unexpected(ConfigStoreError::bad_toml_data("unexpected U+FEFF", 1, 1));
  }
#if TOML_EXCEPTIONS
  try {
    return std::optional<toml::table>(toml::parse(text, path.native()));
  } catch (const toml::parse_error& e) {
    return tl::unexpected(ConfigStoreError::bad_toml_data(
        std::string(e.description()), e.source().begin.line, e.source().begin.column));
  }
#else
  auto parsed = toml::parse(text, path.native());
  if (!parsed) {
    const auto& e = parsed.error();
    return tl::unexpected(ConfigStoreError::bad_toml_data(
        std::string(e.description()), e.source().begin.line, e.source().begin.column));
  }
  return std::optional<toml::table>(std::move(parsed).table());
#endif
}

void report_load_failure(const fs::path& path, const ConfigStoreError& error,
                         const std::optional<std::string>& bytes) {
  LOG_ERROR(kTarget, "Failed to load config '{}': {}", lossy_utf8(path.native()), error.text());
  // The next store replaces the file; a hand-edited or damaged one is kept aside first.
  if (!bytes) return;
  const fs::path bad = fs::path(path.native() + ".bad");
  if (auto kept = replace_file(bad, *bytes, default_store_env()); !kept) {
    LOG_WARN(kTarget, "Failed to keep a copy of '{}': {}", lossy_utf8(path.native()),
             kept.error().text());
    return;
  }
  LOG_INFO(kTarget, "Kept a copy of '{}' as '{}'", lossy_utf8(path.native()),
           lossy_utf8(bad.native()));
}

// ---- store ----

fs::path temp_sibling_path(const fs::path& target, uint64_t attempt,
                           std::optional<uint64_t> now_ns) {
  const std::string x =
      fmt::format("{}_ThreadId({})_{}", ::getpid(), thread_number(), now_ns ? *now_ns : attempt);
  std::string name = target.filename().native();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return target.parent_path() / (name + "." + x);
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid of a name "<pid>_ThreadId(<n>)_<n>", as temp_sibling_path writes it.
std::optional<pid_t> temp_name_pid(std::string_view x) {
  constexpr std::string_view kThread = "_ThreadId(";
  const size_t thread = x.find(kThread);
  if (thread == std::string_view::npos) return std::nullopt;
  const std::string_view pid = x.substr(0, thread);
  const std::string_view rest = x.substr(thread + kThread.size());
  const size_t close = rest.find(")_");
  if (close == std::string_view::npos || !all_digits(pid) || pid.size() > 9 ||
      !all_digits(rest.substr(0, close)) || !all_digits(rest.substr(close + 2))) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_leftover_temp_siblings(const fs::path& target) {
  if (!target.has_filename()) return;  // no home: nothing was ever stored
  std::string stem = target.filename().native();
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot != 0) stem.resize(dot);
  const std::string prefix = stem + ".";
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const auto pid = temp_name_pid(std::string_view(name).substr(prefix.size()));
    if (!pid) continue;
    // Our own pid names an earlier process: no store of the file has begun here yet, and in
    // a container the service is pid 1 at every start.
    if (*pid != ::getpid() && process_alive(*pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) {
    LOG_INFO(kTarget, "Removed {} leftover temporary files of '{}'", removed,
             lossy_utf8(target.native()));
  }
}

tl::expected<void, ConfigStoreError> store_config_file(std::string_view suffix,
                                                       const fs::path& path,
                                                       std::string_view toml_text) {
  return store_config_file(suffix, path, toml_text, default_store_env());
}

tl::expected<void, ConfigStoreError> write_config_file(const fs::path& path,
                                                       std::string_view toml_text,
                                                       const StoreEnv& env) {
  if (!path.has_relative_path()) {
    return tl::unexpected(ConfigStoreError::bad_config_directory(path));
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return tl::unexpected(
          ConfigStoreError::system(ConfigStoreError::Kind::DirectoryCreationFailed, ec));
    }
  }
  return replace_file(path, toml_text, env);
}

tl::expected<void, ConfigStoreError> store_config_file(std::string_view suffix,
                                                       const fs::path& path,
                                                       std::string_view toml_text,
                                                       const StoreEnv& env) {
  auto result = write_config_file(path, toml_text, env);
  if (!result) {
    LOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, result.error().text());
  }
  return result;
}

}  // namespace zel_common::config
