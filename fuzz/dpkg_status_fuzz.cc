// dpkg's status file over arbitrary bytes: the installed version of a
// package, and its upstream part, as the desktop registry reads them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "probe/desktop/debian_version.h"
#include "probe/desktop/dpkg_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view architecture : {"", "amd64"}) {
    if (std::optional<std::string> version = drevix::probe::installedVersion(text, "gnome-mines", architecture)) {
      if (version->empty() || version->find('\n') != std::string::npos) __builtin_trap();
      if (std::optional<std::string> upstream = drevix::probe::upstreamVersion(*version)) {
        if (upstream->empty() || upstream->size() > version->size()) __builtin_trap();
      }
    }
  }
  drevix::probe::upstreamVersion(text.substr(0, 64));
  return 0;
}
