// Application bundles made on disk for the probe's tests.
#ifndef DREVIX_PROBE_BUNDLE_TEST_BUNDLES_H_
#define DREVIX_PROBE_BUNDLE_TEST_BUNDLES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace drevix::probe::testing {

using drevix::testing::Bytes;

// A property list document whose root dictionary holds `entries`, written
// as XML ("<key>K</key><string>V</string>...").
std::string plistXml(const std::string& entries);

// The string entry for `key`, with the value's XML specials escaped.
std::string stringEntry(const std::string& key, const std::string& value);

// The same property list in the binary form. Throws on XML it cannot read.
Bytes binaryPlist(const std::string& xml);

// A binary property list of the given objects, each already encoded, with
// 4-byte references; object 0 is the root.
Bytes binaryPlistOfObjects(const std::vector<Bytes>& objects);

// An XML property list whose root dictionary holds CFBundleVersion as
// `arrays` arrays nested in each other: the root dictionary, the plist
// element and the arrays make `arrays` + 2 levels of elements.
std::string nestedXmlPlist(size_t arrays);

// The same in binary form, written object by object (the library itself
// writes nested containers by recursion): the root dictionary and the arrays
// make `arrays` + 1 levels of containers.
Bytes nestedBinaryPlist(size_t arrays);

// A binary property list whose CFBundleVersion is an array of `width`
// references to one array, which holds `width` references to the next, and
// so on `levels` deep: a few bytes that expand to width^levels objects.
Bytes sharingBinaryPlist(size_t levels, size_t width);

enum class PlistForm { kXml, kBinary };

struct BundleInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> version;
  PlistForm form = PlistForm::kXml;
  std::string infoPath = "Contents/Info.plist";  // relative to the bundle
};

// Creates the directory `bundlePath` with its parents and an Info.plist
// holding the given identifier and version at `info.infoPath`.
void writeBundle(const std::string& bundlePath, const BundleInfo& info);

// Creates `bundlePath` with its parents and `bytes` as the file `infoPath`.
void writeBundleFile(const std::string& bundlePath, const std::string& infoPath, const Bytes& bytes);

void makeDirectories(const std::string& path);

}  // namespace drevix::probe::testing

#endif  // DREVIX_PROBE_BUNDLE_TEST_BUNDLES_H_
