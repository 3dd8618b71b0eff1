#include "libs/zel_common/src/config/config_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/platform/user_db.h"
#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::config {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "zel_common::config";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}
}  // namespace

TextSetting ORG{std::string(kDefaultOrg)};
TextSetting APP_NAME{std::string(kDefaultAppName)};

fs::path join_path(const fs::path& a, const fs::path& b) {
  const std::string& bs = b.native();
  if (!bs.empty() && bs.front() == '/') return b;
  std::string out = a.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += bs;
  return fs::path(out);
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  if (auto user = platform::lookup_user(getuid()); user && !user->home.empty()) {
    return user->home;
  }
  return std::nullopt;
}

std::string replace_spaces_with_dashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

std::optional<fs::path> project_config_dirs(std::string_view org, std::string_view app) {
  std::string name;
  for (const std::string& part : {replace_spaces_with_dashes(org), replace_spaces_with_dashes(app)}) {
    if (part.empty()) continue;
    if (!name.empty()) name += ".";
    name += part;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return join_path(join_path(*home, "Library/Application Support"), name);
}

fs::path config_path(const fs::path& p) {
  auto dir = project_config_dirs(ORG.get(), APP_NAME.get());
  if (!dir) return fs::path();
  std::string text = dir->native();
  if (is_valid_utf8(text)) text = replace_all(std::move(text), "Application Support", "Preferences");
  return join_path(fs::path(text), p);
}

fs::path with_toml_extension(const fs::path& path) {
  const std::string& s = path.native();
  const size_t slash = s.rfind('/');
  const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path;
  return fs::path(s + ".toml");
}

fs::path config_file_path(std::string_view suffix) {
  return with_toml_extension(config_path(APP_NAME.get() + std::string(suffix)));
}

fs::path log_path() {
  if (auto home = home_dir()) return join_path(*home, "Library/Logs/" + APP_NAME.get());
  const fs::path dir = config_path(fs::path());
  // Without a home the configuration directory is empty, so this yields the empty path too.
  std::string s = dir.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  if (s.empty() || s == "/" || slash == std::string::npos) return fs::path();
  return join_path(fs::path(s.substr(0, slash == 0 ? 1 : slash)), "log");
}

std::string ipc_path_in(const fs::path& dir, std::string_view postfix) {
  // The directory is shared by every user of the machine: create it, then only use it
  // when it really is a directory of ours (or root's), opened without following a link.
  (void)mkdir(dir.c_str(), 0777);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR(kTarget, "Refusing IPC directory {}: {}", dir.native(), std::strerror(errno));
    return {};
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    LOG_ERROR(kTarget, "Refusing IPC directory {}: not a directory owned by this user or root",
              dir.native());
    close(fd);
    return {};
  }
  // Sticky: every user may create a socket here, none may remove another's.
  if ((st.st_mode & 07777) != 01777) (void)fchmod(fd, 01777);
  close(fd);
  std::string path = join_path(dir, "ipc" + std::string(postfix)).native();
  if (!is_valid_utf8(path)) return {};
  return path;
}

fs::path ipc_directory() {
  return fs::path("/tmp/" + APP_NAME.get());
}

std::string ipc_path(std::string_view postfix) {
  return ipc_path_in(ipc_directory(), postfix);
}

}  // namespace zel_common::config
