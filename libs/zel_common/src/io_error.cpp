/*
 * Builds IoError values and their debug text. The factories funnel into two: `make` leaves the
 * code empty, and `os` takes both text and code from a std::error_code, which keeps them in
 * agreement.
 */
#include "libs/zel_common/src/io_error.h"

namespace zel_common {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Os: return "Os";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators; without a default label, compilers can warn
  // when a new kind lacks a case.
  return "Other";
}

IoError IoError::make(IoErrorKind kind, std::string_view text) {
  return IoError{kind, std::string(text), {}};
}

IoError IoError::os(std::error_code code) {
  return IoError{IoErrorKind::Os, code.message(), code};
}

IoError IoError::from_errno(int err) {
  return os(std::error_code(err, std::system_category()));
}

IoError IoError::deadline_elapsed() {
  return make(IoErrorKind::TimedOut, kDeadlineElapsedText);
}

std::string IoError::debug_string() const {
  if (kind == IoErrorKind::Os) {
    return fmt::format("Os({}): {}", code.value(), text);
  }
  return fmt::format("{}: {}", io_error_kind_name(kind), text);
}

}  // namespace zel_common
