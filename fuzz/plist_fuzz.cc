// The bundle reader over an arbitrary Info.plist: parsed, looked up and
// printed as the probe does, in XML, binary or anything else.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "probe/bundle/bundle.h"

namespace {

// Makes the directory tree the plist is written into. Without it no input could be tried, so a
// failure ends the process.
std::string makeBundleDirectory() {
  std::string name = drevix::fuzz::scratchDirectory("/tmp/drevix-plist-fuzz-XXXXXX");
  std::string contents = name + "/Contents";
  if (mkdir(contents.c_str(), 0755) != 0) std::abort();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process; the plist path is built from it, so this line has to come first.
  static const std::string kBundle = makeBundleDirectory();
  static const std::string kPlist = kBundle + "/Contents/Info.plist";
  // Opening with "wb" empties the file, so nothing of a longer earlier input stays behind.
  FILE* file = std::fopen(kPlist.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  drevix::probe::LocationPtr location = drevix::probe::makeDirectoryLocation(kBundle);
  if (!location) __builtin_trap();
  drevix::probe::BundlePtr bundle = drevix::probe::makeBundle(*location);
  // The bundle must be made whatever the plist holds; a value that cannot be had shows up below as
  // null and is skipped.
  if (!bundle) __builtin_trap();
  for (const char* key : {"CFBundleVersion", "CFBundleIdentifier"}) {
    const drevix::probe::InfoValue* value = drevix::probe::infoValue(*bundle, key);
    if (value == nullptr) continue;
    char buffer[256];
    drevix::probe::writeValueText(*value, buffer, sizeof buffer);
    drevix::probe::valueText(*value);
    drevix::probe::valueString(*value);
  }
  return 0;
}
