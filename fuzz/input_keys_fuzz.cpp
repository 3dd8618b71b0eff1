// Key tables, the keyboard map and the event builder over arbitrary keys, layouts and
// events: nothing may crash, a built map names only the key codes that type its characters,
// and every event source is released.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/inputsim/src/key_codes.h"
#include "libs/inputsim/src/macos/macos_impl.h"
#include "libs/inputsim/src/macos/sim_event.h"
#include "libs/inputsim/src/platform/recording_platform.h"

namespace {

using namespace inputsim;

// A cursor over the fuzz input that yields zero bytes once the input runs out, so a short input
// still describes a complete case and nothing reads past the end.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  int64_t i64() { return static_cast<int64_t>(u32() | (static_cast<uint64_t>(u32()) << 32)); }
};

InputKey read_key(Reader& r) {
  const auto kind = static_cast<InputKeyKind>(r.u8() % kInputKeyCount);
  // The remainder keeps the value within 0 to 0x10FFFF, so 0x110041 becomes 0x41. Surrogates,
  // 0xD800 to 0xDFFF, still get through.
  if (kind == InputKeyKind::Layout) return InputKey::layout_char(r.u32() % 0x110000);
  if (kind == InputKeyKind::Raw) return InputKey::raw_code(r.u16());
  return InputKey::named(kind);
}

macos::SimKey read_sim_key(Reader& r) {
  switch (r.u8() % 3) {
    case 0: return {macos::SimKey::Named{r.u8()}};
    case 1: return {macos::SimKey::KeyCode{r.u32()}};
    default: return {macos::SimKey::RawKey{static_cast<uint16_t>(r.u8() % 6), r.u16()}};
  }
}

macos::SimEvent read_event(Reader& r) {
  using E = macos::SimEvent;
  const auto button = static_cast<InputMouseButton>(r.u8() % 9);
  switch (r.u8() % 6) {
    case 0: return {E::KeyDown{read_sim_key(r)}};
    case 1: return {E::KeyUp{read_sim_key(r)}};
    case 2: return {E::ButtonDown{button}};
    case 3: return {E::ButtonUp{button}};
    // Converting from integers gives coordinates of up to about 9.2e18 either way, but never NaN
    // or infinity.
    case 4: return {E::MoveTo{static_cast<double>(r.i64()), static_cast<double>(r.i64())}};
    default: return {E::Scroll{r.i64(), r.i64()}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Reader r{bytes, size};
  platform::RecordingPlatform platform;
  platform.set_created_event_flags(r.u32());

  // A layout of up to 16 keys, each typing up to 6 arbitrary UTF-16 units.
  platform::RecordingLayout layout;
  const int keys = r.u8() % 17;
  for (int i = 0; i < keys; ++i) {
    // Any byte can be a code, including 128 and above, which the check below requires the built
    // map to leave out. A repeated code replaces the earlier key's units.
    const uint16_t code = r.u8();
    std::u16string units(r.u8() % 7, u'\0');
    for (auto& u : units) u = static_cast<char16_t>(r.u16());
    layout.keys[code] = units;
  }
  platform.set_input_source(0, platform::RecordingInputSource{"fuzz", layout});

  auto injector = macos::macos_impl::injector_new(platform);
  const InputKey key = read_key(r);
  if (input_key_fmt(key).empty()) std::abort();
  // Runs before the cache is inspected, since the lookup may build a map; if none was built, the
  // loop below checks nothing. A raw key must come back unchanged.
  const uint16_t code = map_key_to_virtual_code(injector, key);
  if (key.kind == InputKeyKind::Raw && code != key.raw) std::abort();

  for (const auto& [cache_id, map] : injector.layout_cache) {
    for (const auto& [ch, k] : map) {
      auto it = layout.keys.find(k);
      if (k >= 128 || it == layout.keys.end()) std::abort();
      const auto& units = it->second;
      // Recomputes the character from at most the first 4 units, though a key here can hold 6, and
      // expects the map to file the key under exactly that character.
      auto first = macos::macos_impl::first_char_of_utf16(units.data(), std::min<size_t>(units.size(), 4));
      if (!first || *first != ch) std::abort();
    }
  }

  // Drops the injector's own source first, because the count below must reach zero. The built
  // event is still in scope then, so it must not keep its source alive either.
  injector.event_source.reset();
  auto built = macos::build_sim_event(
      read_event(r), platform.create_event_source(platform::SourceState::CombinedSession),
      platform);
  if (platform.live_sources() != 0) std::abort();
  return 0;
}
