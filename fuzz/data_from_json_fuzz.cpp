// Whatever the message reader accepts must be UTF-8 (checked as it reads) and write back to
// text that reads as an equal value and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/zel_common/src/text/utf8.h"
#include "src/ipc/data_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace libquorvane::ipc;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  auto data = data_from_json(input);
  if (!data) return 0;
  if (!zel_common::is_valid_utf8(input)) std::abort();
  const std::string written = serialize_data_json(*data);
  auto again = data_from_json(written);
  if (!again) std::abort();
  if (!(*again == *data)) std::abort();
  if (serialize_data_json(*again) != written) std::abort();
  return 0;
}
