// The AppStream reader over arbitrary bytes, as a component and as a
// release file, with the newest release chosen as the registry does; and
// the look at the raw bytes, which must never pass over a component that
// has the ID: the ID read plainly from the bytes, or from their first
// ones, is the parser's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/desktop/appstream.h"

namespace {

void checkReleases(const std::vector<drevix::probe::Release>& releases) {
  const drevix::probe::Release* newest = drevix::probe::newestRelease(releases);
  bool anyStable = false;
  for (const drevix::probe::Release& release : releases) anyStable = anyStable || !release.prerelease;
  if ((newest == nullptr) == anyStable) __builtin_trap();
  if (newest == nullptr) return;
  if (newest->prerelease) __builtin_trap();
  for (const drevix::probe::Release& release : releases) {
    // No stable release is newer than the one chosen.
    if (!release.prerelease && release.time && (!newest->time || *release.time > *newest->time)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string_view> plainId = drevix::probe::plainComponentId(text);
  // A cut where the last byte says, so that heads of every length are tried.
  const std::string_view head = text.substr(0, size == 0 ? 0 : data[size - 1] % size);
  if (std::optional<std::string_view> headId = drevix::probe::plainComponentId(head)) {
    if (plainId != headId) __builtin_trap();
  }
  if (std::optional<drevix::probe::Component> component = drevix::probe::parseComponent(text)) {
    checkReleases(component->releases);
    const std::string& id = component->id;
    if (plainId && *plainId != id) __builtin_trap();
    if (!id.empty() && !drevix::probe::mayHaveId(text, {id})) __builtin_trap();
  }
  if (std::optional<std::vector<drevix::probe::Release>> releases = drevix::probe::parseReleases(text)) {
    checkReleases(*releases);
  }
  drevix::probe::parseReleaseDate(text.substr(0, 64));
  return 0;
}
