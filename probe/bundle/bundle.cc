#include "probe/bundle/bundle.h"

#include <dirent.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/directory.h"
#include "common/regular_file.h"
#include "probe/bundle/plist_shape.h"
#include "probe/text/text.h"

namespace drevix::probe {
namespace {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace

struct InfoValue {
  enum class Kind { kString, kNumber, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // for strings and numbers
};

struct Bundle {
  std::string path;
  bool dictionaryRead = false;
  PlistPtr dictionary;  // null when the bundle has no usable Info.plist
  std::map<std::string, InfoValue, std::less<>> values;
};

void BundleDeleter::operator()(Bundle* bundle) const { delete bundle; }

namespace {

// An information dictionary is a few kilobytes; anything far beyond that is
// not one, and libplist takes at most 32-bit lengths anyway.
constexpr size_t kMaxInfoFileSize = 16 * 1024 * 1024;

bool isRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The entry of `dir` called `name` ignoring case and of the wanted kind, as
// bundles moved from a case-insensitive file system keep their spelling. An
// exact spelling is preferred; among other spellings the lowest in byte order
// wins, so the answer does not depend on the directory's order.
std::optional<std::string> childIgnoringCase(const std::string& dir, std::string_view name, bool wantDirectory) {
  DirPtr stream(opendir(dir.c_str()));
  if (!stream) return std::nullopt;
  std::optional<std::string> chosen;
  while (dirent* entry = readdir(stream.get())) {
    std::string_view entryName(entry->d_name);
    if (!sameIgnoringCase(entryName, name)) continue;
    std::string path = dir + "/" + entry->d_name;
    if (!(wantDirectory ? isDirectory(path) : isRegularFile(path))) continue;
    if (entryName == name) return path;
    if (!chosen || path < *chosen) chosen = path;
  }
  return chosen;
}

std::optional<std::string> infoFilePath(const std::string& bundlePath) {
  static constexpr std::string_view kFolders[] = {"Contents", "Resources", "Support Files"};
  for (std::string_view folder : kFolders) {
    std::optional<std::string> dir = childIgnoringCase(bundlePath, folder, true);
    if (!dir) continue;
    if (std::optional<std::string> file = childIgnoringCase(*dir, "Info.plist", false)) return file;
  }
  return childIgnoringCase(bundlePath, "Info.plist", false);
}

// The root dictionary, or null when the bytes are not a property list, are
// shaped so that parsing them could exhaust the stack or the memory, or
// their root is something else. This libplist release does not skip a
// byte-order mark itself.
PlistPtr parseDictionary(std::string_view bytes) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  if (!plistShapeIsSafe(bytes)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  if (!owned || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  return owned;
}

void readDictionary(Bundle& bundle) {
  bundle.dictionaryRead = true;
  std::optional<std::string> file = infoFilePath(bundle.path);
  if (!file) return;
  std::optional<std::string> bytes = readRegularFile(*file, kMaxInfoFileSize);
  if (!bytes) return;
  bundle.dictionary = parseDictionary(*bytes);
}

template <typename Number>
std::string decimal(Number number) {
  char digits[32];
  std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, number);
  return std::string(digits, result.ptr);
}

// Shortest digits that read back as the same double, never in exponent form.
std::optional<std::string> plainDecimal(double number) {
  if (!std::isfinite(number)) return std::nullopt;
  char digits[400];  // the longest, the smallest subnormal, takes 327
  std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed);
  if (result.ec != std::errc()) return std::nullopt;
  return std::string(digits, result.ptr);
}

InfoValue convert(plist_t node) {
  InfoValue value;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      // Read by length: a binary plist may hold a NUL inside a string, which
      // the copying accessor refuses by aborting the process.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text != nullptr) value = {InfoValue::Kind::kString, std::string(text, length)};
      break;
    }
    case PLIST_UINT: {
      // libplist keeps integers as 64 bits and reads them as signed, as the
      // binary form does, so a negative version stays negative.
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      value = {InfoValue::Kind::kNumber, decimal(static_cast<int64_t>(bits))};
      break;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      if (std::optional<std::string> text = plainDecimal(number)) value = {InfoValue::Kind::kNumber, *text};
      break;
    }
    default:
      break;
  }
  return value;
}

}  // namespace

BundlePtr makeBundle(const Location& location) {
  std::string path(locationPath(location));
  if (!isDirectory(path)) return nullptr;
  return BundlePtr(new Bundle{path, false, nullptr, {}});
}

const InfoValue* infoValue(Bundle& bundle, const char* key) {
  if (!bundle.dictionaryRead) readDictionary(bundle);
  if (!bundle.dictionary) return nullptr;
  if (auto known = bundle.values.find(key); known != bundle.values.end()) return &known->second;
  plist_t node = plist_dict_get_item(bundle.dictionary.get(), key);
  if (node == nullptr) return nullptr;
  return &bundle.values.emplace(key, convert(node)).first->second;
}

std::optional<std::string> valueText(const InfoValue& value) {
  if (value.kind == InfoValue::Kind::kOther) return std::nullopt;
  return value.text;
}

const std::string* valueString(const InfoValue& value) {
  return value.kind == InfoValue::Kind::kString ? &value.text : nullptr;
}

bool writeValueText(const InfoValue& value, char* buffer, size_t size) {
  // A printed version is one line of plain text: no NUL, which cannot stand
  // inside a C string, and nothing a terminal would act on.
  if (value.kind == InfoValue::Kind::kOther || value.text.size() >= size || !holdsNoControls(value.text)) {
    return false;
  }
  std::memcpy(buffer, value.text.c_str(), value.text.size() + 1);
  return true;
}

}  // namespace drevix::probe
