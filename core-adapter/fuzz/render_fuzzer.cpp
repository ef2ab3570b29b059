// Renders arbitrary profiles with arbitrary override layers: every input
// either fails with the core's error record or renders a mapping whose text
// reads back, hashes to the hash given, and is the same on a second render.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/settings/render.h"
#include "engine/common/value/yaml.h"

using namespace zarvo::coreadapter;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void MustBeRecord(const zarvo::Result<T>& r) {
  if (!r) Check(protocol::AsAPIError(r.error()) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First byte: LAN switch and mode; the rest: profile, then "\n#--\n" and
  // the override layers.
  uint8_t flags = size ? data[0] : 0;
  if (size) in.remove_prefix(1);
  std::string_view profile = in, layers;
  if (auto cut = in.find("\n#--\n"); cut != std::string_view::npos) {
    profile = in.substr(0, cut);
    layers = in.substr(cut + 5);
  }
  static const settings::CoreSettings base = settings::defaultSettings();
  auto settings = settings::settingsWithProfile(layers, base);
  MustBeRecord(settings);
  if (!settings) return 0;
  static constexpr std::string_view kModes[] = {"", "rule", "global", "direct"};
  std::string_view mode = kModes[(flags >> 1) & 3];
  bool lan = flags & 1;
  auto a = settings::normalizeSettings(profile, mode, lan, 7890, *settings);
  MustBeRecord(a);
  if (!a) return 0;
  Check(a->hash == settings::sha256Hex(a->text));
  auto b = settings::normalizeSettings(profile, mode, lan, 7890, *settings);
  Check(b && b->text == a->text);
  auto back = zarvo::value::ParseYAML(a->text);
  Check(back && back->IsMapping());
  return 0;
}
