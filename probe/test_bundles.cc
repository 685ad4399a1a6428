/*
 * Writes bundle fixtures to disk for tests: the fields that are set become plist XML, which is
 * stored as it is or converted to binary through libplist, then written below the bundle folder
 * once its parent directories exist.
 */
#include "probe/test_bundles.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace drevix::probe::testing {
namespace {

// Works in one pass over the input, so the ampersand an entity brings in is not escaped again.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

// `entries` goes in unescaped, so it must already be well-formed key and value elements, as
// stringEntry() makes them.
std::string plistXml(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         entries + "</dict>\n</plist>\n";
}

std::string stringEntry(const std::string& key, const std::string& value) {
  return "<key>" + escaped(key) + "</key><string>" + escaped(value) + "</string>\n";
}

Bytes binaryPlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root == nullptr) throw std::runtime_error("test XML does not parse");
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &data, &length);
  plist_free(root);
  // Owned from here on, so the buffer is freed even when copying it into Bytes throws.
  std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  if (data == nullptr) throw std::runtime_error("cannot write a binary plist");
  return Bytes(data, data + length);
}

void makeDirectories(const std::string& path) { std::filesystem::create_directories(path); }

void writeBundleFile(const std::string& bundlePath, const std::string& infoPath, const Bytes& bytes) {
  std::string file = bundlePath + "/" + infoPath;
  makeDirectories(parentOf(file));
  drevix::testing::writeFile(file, bytes);
}

void writeBundle(const std::string& bundlePath, const BundleInfo& info) {
  std::string entries;
  // An unset field leaves its key out altogether, so a test can build a bundle that lacks an
  // identifier or a version.
  if (info.identifier) entries += stringEntry("CFBundleIdentifier", *info.identifier);
  if (info.version) entries += stringEntry("CFBundleVersion", *info.version);
  std::string xml = plistXml(entries);
  Bytes bytes = info.form == PlistForm::kBinary ? binaryPlist(xml) : drevix::testing::bytesOf(xml);
  writeBundleFile(bundlePath, info.infoPath, bytes);
}

}  // namespace drevix::probe::testing
