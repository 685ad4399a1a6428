// A snap's meta/snap.yaml, read with libyaml for its version.
#ifndef DREVIX_PROBE_DESKTOP_SNAP_YAML_H_
#define DREVIX_PROBE_DESKTOP_SNAP_YAML_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drevix::probe {

// A snap.yaml is a few kilobytes.
constexpr size_t kMaxSnapYamlSize = 1024 * 1024;

// libyaml's scanner re-checks every open flow collection ([...], {...}) at
// each token, so its time grows with the square of their nesting: text that
// opens more than this many (counting every bracket, quoted or not) is
// refused before it is parsed. A snap.yaml nests two or three.
constexpr size_t kMaxSnapYamlFlowDepth = 64;

// The scalar under the key "version" of the first document's top-level
// mapping, or nothing when there is none, the text is not valid YAML up to
// it, or it nests too deep. Only events are read, so nesting costs no
// stack.
std::optional<std::string> snapVersion(std::string_view yaml);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_SNAP_YAML_H_
