// bsdiff_to_patch OLD NEW BSDIFF-PATCH OUT
//
// Writes to OUT a patch file of one entry that carries the three streams of
// BSDIFF-PATCH (made by `bsdiff OLD NEW BSDIFF-PATCH`), named by the digests
// and sizes of OLD and NEW, with NEW's modification time. DrevixApply and
// bspatch then rebuild NEW from the very same streams.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "authoring/patchfile/bsdiff_container.h"
#include "authoring/patchfile/entry_writer.h"
#include "digest/md5.h"
#include "format/format.h"

namespace {

bool readWhole(const char* path, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  bytes.clear();
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool writeWhole(const char* path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "bsdiff_to_patch: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bsdiff_to_patch OLD NEW BSDIFF-PATCH OUT\n");
    return 2;
  }
  std::vector<uint8_t> oldData, newData, bsdiffPatch;
  if (!readWhole(argv[1], oldData)) return fail(std::string("cannot read ") + argv[1]);
  if (!readWhole(argv[2], newData)) return fail(std::string("cannot read ") + argv[2]);
  if (!readWhole(argv[3], bsdiffPatch)) return fail(std::string("cannot read ") + argv[3]);
  struct stat newStat;
  if (stat(argv[2], &newStat) != 0) return fail(std::string("cannot stat ") + argv[2]);

  drevix::EntryIdentity identity;
  drevix::digestBuffer(oldData.data(), static_cast<int64_t>(oldData.size()), identity.oldDigest);
  drevix::digestBuffer(newData.data(), static_cast<int64_t>(newData.size()), identity.newDigest);
  identity.oldSize = static_cast<int64_t>(oldData.size());
  identity.newSize = static_cast<int64_t>(newData.size());
  identity.newTime = drevix::kUnixEpochAsFileTime +
                     static_cast<uint64_t>(newStat.st_mtim.tv_sec) * drevix::kFileTimeTicksPerSecond +
                     static_cast<uint64_t>(newStat.st_mtim.tv_nsec) / 100;

  std::vector<uint8_t> patch = drevix::patchFileHeader(1);
  drevix::Error error = drevix::entryFromBsdiff(bsdiffPatch, identity, patch);
  if (error) return fail(std::string(argv[3]) + ": " + error.detail());
  if (!writeWhole(argv[4], patch)) return fail(std::string("cannot write ") + argv[4]);
  return 0;
}
