#include "probe/bundle/plist_shape.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace drevix::probe {
namespace {

// ---- Text ----------------------------------------------------------------

// The position just past the first `end` at or after `at`, or npos.
size_t skipPast(std::string_view text, size_t at, std::string_view end) {
  size_t found = text.find(end, at);
  return found == std::string_view::npos ? found : found + end.size();
}

// Counts open elements the way the library's reader meets them:
// declarations, comments and character data nest nothing, an empty element
// "<x/>" opens nothing. What the reader would refuse is no concern here.
bool textDepthIsSafe(std::string_view text) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    if (rest.starts_with("<?")) {
      at = skipPast(text, at + 2, "?>");
    } else if (rest.starts_with("<!--")) {
      at = skipPast(text, at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      at = skipPast(text, at + 9, "]]>");
    } else if (rest.starts_with("<!")) {
      // A document type declaration may carry an internal subset in [...].
      size_t mark = text.find_first_of("[>", at + 2);
      at = mark == std::string_view::npos ? mark : text[mark] == '[' ? skipPast(text, mark, "]>") : mark + 1;
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      at = skipPast(text, at + 2, ">");
    } else {
      size_t end = text.find_first_of("<>", at + 1);
      if (end == std::string_view::npos) return true;
      if (text[end] == '>' && text[end - 1] != '/' && ++depth > kMaxPlistDepth) return false;
      at = text[end] == '>' ? end + 1 : end;
    }
  }
  return true;
}

// ---- Binary form ---------------------------------------------------------

constexpr size_t kTrailerSize = 32;
constexpr uint32_t kUnvisited = 0;
constexpr uint32_t kOnPath = UINT32_MAX;
static_assert(kMaxPlistObjects < kOnPath, "an expanded count must not read as a mark");

// A container whose references are still being followed.
struct Frame {
  uint64_t object;
  uint64_t refsAt;    // where the next reference is
  uint64_t refsLeft;
  uint32_t objects;   // expanded so far, itself included
  size_t height;      // containers on the longest path below, itself included
};

class BinaryShape {
 public:
  explicit BinaryShape(std::string_view bytes) : bytes_(bytes) {}

  bool isSafe() {
    if (!readTrailer()) return false;
    objects_.assign(objectCount_, kUnvisited);
    heights_.assign(objectCount_, 0);
    if (!enter(topObject_)) return false;
    while (!path_.empty()) {
      if (path_.back().refsLeft == 0) {
        if (!leave()) return false;
        continue;
      }
      Frame& frame = path_.back();
      std::optional<uint64_t> child = readUnsigned(frame.refsAt, refSize_);
      frame.refsAt += refSize_;
      --frame.refsLeft;
      if (!child || *child >= objectCount_) return false;
      const uint32_t known = objects_[*child];
      if (known == kOnPath) return false;  // a container that holds itself
      if (known == kUnvisited) {
        if (!enter(*child)) return false;
      } else if (!account(frame, known, heights_[*child])) {
        return false;
      }
    }
    return true;
  }

 private:
  // Big-endian unsigned integer of `width` bytes at `at`, within the file.
  std::optional<uint64_t> readUnsigned(uint64_t at, unsigned width) const {
    if (width == 0 || width > 8 || at > bytes_.size() || width > bytes_.size() - at) return std::nullopt;
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[at + i]);
    return value;
  }

  bool readTrailer() {
    if (bytes_.size() < 8 + kTrailerSize) return false;
    const uint64_t trailer = bytes_.size() - kTrailerSize;
    offsetSize_ = static_cast<uint8_t>(bytes_[trailer + 6]);
    refSize_ = static_cast<uint8_t>(bytes_[trailer + 7]);
    if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8) return false;
    objectCount_ = *readUnsigned(trailer + 8, 8);
    topObject_ = *readUnsigned(trailer + 16, 8);
    tableOffset_ = *readUnsigned(trailer + 24, 8);
    // The offset table lies before the trailer; a file with more objects
    // than an expansion may reach is refused outright.
    return tableOffset_ <= trailer && objectCount_ <= (trailer - tableOffset_) / offsetSize_ &&
           objectCount_ <= kMaxPlistObjects && topObject_ < objectCount_;
  }

  // Starts on `object`: a container is pushed on the path, anything else is
  // done at once. False when the object is damaged or the path too long.
  bool enter(uint64_t object) {
    std::optional<uint64_t> offset = readUnsigned(tableOffset_ + object * offsetSize_, offsetSize_);
    if (!offset || *offset >= bytes_.size()) return false;
    const uint8_t marker = static_cast<uint8_t>(bytes_[*offset]);
    const uint8_t kind = marker >> 4;
    // Arrays, ordered and unordered sets and dictionaries hold references.
    if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) {
      objects_[object] = 1;
      heights_[object] = 0;
      return path_.empty() || account(path_.back(), 1, 0);
    }
    uint64_t count = marker & 0x0F;
    uint64_t refsAt = *offset + 1;
    if (count == 0x0F) {
      // A longer count follows as an integer object of 1, 2, 4 or 8 bytes.
      std::optional<uint64_t> intMarker = readUnsigned(refsAt, 1);
      if (!intMarker || (*intMarker & 0xF0) != 0x10 || (*intMarker & 0x0F) > 3) return false;
      const unsigned width = 1u << (*intMarker & 0x0F);
      std::optional<uint64_t> longCount = readUnsigned(refsAt + 1, width);
      if (!longCount) return false;
      count = *longCount;
      refsAt += 1 + width;
    }
    const uint64_t perEntry = kind == 0xD ? 2 : 1;  // a key and a value
    if (count > (bytes_.size() - refsAt) / refSize_ / perEntry) return false;
    if (path_.size() >= kMaxPlistDepth) return false;
    objects_[object] = kOnPath;
    path_.push_back(Frame{object, refsAt, count * perEntry, 1, 1});
    return true;
  }

  bool leave() {
    const Frame done = path_.back();
    path_.pop_back();
    objects_[done.object] = done.objects;
    heights_[done.object] = done.height;
    return path_.empty() || account(path_.back(), done.objects, done.height);
  }

  static bool account(Frame& parent, uint32_t childObjects, size_t childHeight) {
    if (childObjects > kMaxPlistObjects - parent.objects) return false;
    parent.objects += childObjects;
    parent.height = std::max(parent.height, childHeight + 1);
    return parent.height <= kMaxPlistDepth;
  }

  std::string_view bytes_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t objectCount_ = 0;
  uint64_t topObject_ = 0;
  uint64_t tableOffset_ = 0;
  std::vector<uint32_t> objects_;  // kUnvisited, kOnPath or the expanded count
  std::vector<size_t> heights_;
  std::vector<Frame> path_;
};

}  // namespace

bool plistShapeIsSafe(std::string_view bytes) {
  if (bytes.starts_with("bplist")) return BinaryShape(bytes).isSafe();
  return textDepthIsSafe(bytes);
}

}  // namespace drevix::probe
