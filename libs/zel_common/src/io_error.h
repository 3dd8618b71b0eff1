// The error value of every byte-stream operation (frame codec, IPC and network connections):
// a kind, a display text and, for operating-system failures, the original error code.
// Plain values: any thread may use them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>

namespace zel_common {

enum class IoErrorKind {
  Os,            // the operating system's error, kept in `code`
  InvalidInput,  // the caller passed something that cannot be sent or used
  InvalidData,   // the peer sent something that cannot be accepted
  WriteZero,     // the stream took no bytes
  TimedOut,      // a time limit passed
  Other,
};

// "Os", "InvalidInput", "InvalidData", "WriteZero", "TimedOut", "Other".
std::string_view io_error_kind_name(IoErrorKind kind);

inline constexpr std::string_view kDeadlineElapsedText = "deadline has elapsed";

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;      // display text; the system's message for Os errors
  std::error_code code;  // set for Os errors only

  static IoError make(IoErrorKind kind, std::string_view text);
  static IoError os(std::error_code code);
  static IoError from_errno(int err);
  // "deadline has elapsed", kind TimedOut.
  static IoError deadline_elapsed();

  bool is_deadline() const { return kind == IoErrorKind::TimedOut; }
  // The display text, as shown to users and in log lines.
  const std::string& message() const { return text; }
  // Kind and text, plus the numeric code for Os errors: "Os(2): No such file or directory".
  std::string debug_string() const;

  bool operator==(const IoError&) const = default;
};

}  // namespace zel_common

// Formats the display text, so log lines can pass the error as it is.
template <>
struct fmt::formatter<zel_common::IoError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zel_common::IoError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
