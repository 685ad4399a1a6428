/*
 * Makes property lists and puts them on disk as bundles. writeBundle joins the entries from
 * stringEntry, wraps them with plistXml, converts the XML through libplist when the binary form is
 * wanted, and hands the bytes to writeBundleFile. A second path avoids the library:
 * binaryPlistOfObjects lays out ready-encoded objects itself, so nestedBinaryPlist and
 * sharingBinaryPlist can produce extreme shapes from small loops.
 */
#include "probe/bundle/test_bundles.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace drevix::probe::testing {
namespace {

using drevix::testing::bytesOf;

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

// Appends `value` as a big-endian integer of `width` bytes.
void putBigEndian(Bytes& out, uint64_t value, unsigned width) {
  // Goes from the highest byte to the lowest: 0x0102 at width 4 becomes 00 00 01 02.
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A container marker with its count (a longer count follows as an integer).
Bytes containerHead(uint8_t kind, uint64_t count) {
  Bytes head;
  // Four bits hold a count up to 14; 15 there means that an integer object with the count follows.
  // 0x13 announces one of 2^3 = 8 bytes, so 20 elements of kind 0xA give AF 13 and then 20 in
  // eight bytes.
  if (count < 15) {
    head.push_back(static_cast<uint8_t>(kind << 4 | count));
  } else {
    head = {static_cast<uint8_t>(kind << 4 | 0x0F), 0x13};
    putBigEndian(head, count, 8);
  }
  return head;
}

// The root dictionary {CFBundleVersion: object 2} and its key, object 1.
std::vector<Bytes> versionDictionary() {
  Bytes root = containerHead(0xD, 1);
  putBigEndian(root, 1, 4);
  putBigEndian(root, 2, 4);
  // The 15 characters just miss the short form, so the length follows 0x5F as a one-byte integer
  // (0x10).
  Bytes key = {0x5F, 0x10, 15};
  for (char c : std::string("CFBundleVersion")) key.push_back(static_cast<uint8_t>(c));
  return {root, key};
}

}  // namespace

Bytes binaryPlistOfObjects(const std::vector<Bytes>& objects) {
  Bytes out = bytesOf("bplist00");
  std::vector<uint64_t> offsets;
  for (const Bytes& object : objects) {
    // Taken before the object is added, and counted from the start of the file: the first object
    // is at 8, after the header.
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) putBigEndian(out, offset, 8);
  // The trailer has a fixed size of 32 bytes: these six, two sizes and three 8-byte numbers.
  out.insert(out.end(), 6, 0);
  out.push_back(8);  // offset size
  out.push_back(4);  // reference size
  putBigEndian(out, objects.size(), 8);
  putBigEndian(out, 0, 8);  // root object
  putBigEndian(out, table, 8);
  return out;
}

std::string nestedXmlPlist(size_t arrays) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "<key>CFBundleVersion</key>";
  xml.reserve(xml.size() + arrays * 15 + 40);
  for (size_t i = 0; i < arrays; ++i) xml += "<array>";
  for (size_t i = 0; i < arrays; ++i) xml += "</array>";
  return xml + "\n</dict>\n</plist>\n";
}

Bytes nestedBinaryPlist(size_t arrays) {
  std::vector<Bytes> objects = versionDictionary();
  for (size_t i = 0; i < arrays; ++i) {
    const bool last = i + 1 == arrays;
    Bytes array = containerHead(0xA, last ? 0 : 1);
    // This array's own index is objects.size(), so the next one is a step higher. With two arrays,
    // object 2 refers to 3, and 3 is empty.
    if (!last) putBigEndian(array, objects.size() + 1, 4);
    objects.push_back(array);
  }
  return binaryPlistOfObjects(objects);
}

Bytes sharingBinaryPlist(size_t levels, size_t width) {
  std::vector<Bytes> objects = versionDictionary();
  for (size_t i = 0; i < levels; ++i) {
    Bytes array = containerHead(0xA, width);
    // Each reference names the same next object: 2 levels of width 3 take two arrays in the file
    // but expand to 9 strings.
    for (size_t j = 0; j < width; ++j) putBigEndian(array, objects.size() + 1, 4);
    objects.push_back(array);
  }
  objects.push_back({0x51, 'x'});  // the string "x" at the bottom
  return binaryPlistOfObjects(objects);
}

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
  // Frees the library's buffer also when copying it into Bytes throws.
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
  // An unset field writes no key at all, unlike an empty string, which writes an empty value.
  if (info.identifier) entries += stringEntry("CFBundleIdentifier", *info.identifier);
  if (info.version) entries += stringEntry("CFBundleVersion", *info.version);
  std::string xml = plistXml(entries);
  Bytes bytes = info.form == PlistForm::kBinary ? binaryPlist(xml) : drevix::testing::bytesOf(xml);
  writeBundleFile(bundlePath, info.infoPath, bytes);
}

}  // namespace drevix::probe::testing
