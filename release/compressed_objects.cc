/*
 * Keeps compressed copies of a release's file contents, with a text index that leads from a
 * content's SHA-256 to its copy. addCompressedObjects reuses the copies of the release in place,
 * compresses the rest on several workers, and stores the index beside them under its own digest,
 * which goes into the record for the manifest. readCompressedIndex is the way back: it checks the
 * index against that record and parses it strictly. Reuse, neededCompressed and
 * checkCompressedObjects all start from it.
 */
#include "release/compressed_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "common/cores.h"
#include "common/regular_file.h"
#include "common/unique_fd.h"
#include "common/workers.h"
#include "release/release_layout.h"

namespace drevix {
namespace {

constexpr std::string_view kIndexHeader = "drevix-compressed 1";

// Nineteen digits stay below 2^64, so the sum cannot overflow before it is held to INT64_MAX. "0"
// passes but "007" does not, which leaves each number one spelling. `value` may be altered on
// failure.
bool decimalOf(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= static_cast<uint64_t>(INT64_MAX);
}

// Empty fields are kept: "a  b" gives "a", "" and "b", so a doubled or trailing space in an index
// line makes a sixth field and is refused. The views point into `line`.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= line.size();) {
    size_t space = line.find(' ', at);
    if (space == std::string_view::npos) space = line.size();
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

// The distinct file contents of `entries`, with their sizes.
std::map<Sha256, uint64_t> contentsOf(const std::vector<ManifestEntry>& entries) {
  std::map<Sha256, uint64_t> contents;
  for (const ManifestEntry& entry : entries) {
    // emplace keeps the first of equal digests, so a content shared by many files counts once.
    if (entry.type == EntryType::kFile) contents.emplace(entry.sha256, entry.size);
  }
  return contents;
}

// Whether the regular file `path` holds `size` bytes of digest `digest`.
bool holds(const std::string& path, uint64_t size, const Sha256& digest) {
  struct stat status;
  UniqueFd fd = openRegularDescriptor(path.c_str(), status);
  Sha256 found;
  uint64_t length = 0;
  // The size from the open is compared first, which spares hashing a file that cannot match. A
  // failure of any sort is just false, and the caller then compresses afresh.
  return fd && static_cast<uint64_t>(status.st_size) == size && !sha256OfFile(fd.get(), path, found, length) &&
         length == size && found == digest;
}

// The content of objects/ for `digest`, compressed into `out` when it pays.
Error compressOne(const std::string& outdir, const Sha256& digest, uint64_t size, std::string& compressed,
                  bool& pays) {
  pays = false;
  std::string bytes;
  const std::string path = outdir + "/" + objectPath(digest);
  if (Error error = readWholeFile(path, kMostCompressedContentBytes, "object", bytes)) return error;
  // Checked before compressing, or a damaged object would get a copy indexed under a digest it
  // does not have.
  if (bytes.size() != size || sha256Of(bytes) != digest) {
    return {ErrorCode::kRefused, path + " is not the content it is named after"};
  }
  if (Error error = compressObject(ObjectCodec::kBrotli, bytes, compressed)) return error;
  // The copy must save more than a 32nd: 3200 bytes have to come below 3100. Under 32 bytes the
  // quotient is 0 and one byte saved is enough.
  pays = compressed.size() < size - size / 32;
  return {};
}

}  // namespace

// The map's order puts the lines in ascending digest order, which parseCompressedIndex insists on.
std::string formatCompressedIndex(const CompressedIndex& index) {
  std::string text = std::string(kIndexHeader) + "\n";
  for (const auto& [content, object] : index) {
    text += sha256Hex(content) + " " + std::to_string(object.size) + " " + std::to_string(object.compressedSize) + " " +
            sha256Hex(object.compressed) + " " + codecName(object.codec) + "\n";
  }
  return text;
}

Error parseCompressedIndex(std::string_view text, CompressedIndex& index) {
  index.clear();
  size_t number = 0;
  // Empties the index, so a caller that ignores the error never sees half of one. The line number
  // is 0 for faults found before the first line is read.
  auto fault = [&](const std::string& why) {
    index.clear();
    return Error{ErrorCode::kReleaseDamaged,
                 "the index of compressed objects, line " + std::to_string(number) + ": " + why};
  };
  if (text.size() > kMaxCompressedIndexBytes) {
    return fault("larger than " + std::to_string(kMaxCompressedIndexBytes) + " bytes");
  }
  // Also what lets the loop below trust find(): with a newline at the very end, it succeeds for
  // each line.
  if (text.empty() || text.back() != '\n') return fault("it does not end with a whole line (truncated)");
  const Sha256* last = nullptr;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (number == 1) {
      if (line != kIndexHeader) return fault("not an index of compressed objects");
      continue;
    }
    std::vector<std::string_view> list = fields(line);
    Sha256 content;
    CompressedObject object;
    if (list.size() != 5) return fault("not CONTENT SIZE COMPRESSED-SIZE COMPRESSED CODEC");
    if (!parseSha256Hex(list[0], content) || !parseSha256Hex(list[3], object.compressed)) {
      return fault("a SHA-256 that is not 64 lowercase hex digits");
    }
    if (!decimalOf(list[1], object.size) || !decimalOf(list[2], object.compressedSize)) {
      return fault("a size that is not a number");
    }
    // No copy is made of a larger content, nor kept of an empty one.
    if (object.size == 0 || object.size > kMostCompressedContentBytes) return fault("a content size out of range");
    if (!parseCodec(list[4], object.codec)) return fault("a codec this program does not know");
    // Strictly ascending order puts a repeated content right after its twin, so comparing with the
    // previous line finds it.
    if (last && !(*last < content)) return fault(*last == content ? "a content listed twice" : "out of order");
    auto placed = index.emplace(content, object).first;
    // Points into the map's node, which stays put while others are added.
    last = &placed->first;
  }
  return {};
}

Error addCompressedObjects(int out, const std::string& outdir, const std::vector<ManifestEntry>& entries,
                           std::optional<CompressedIndexRecord>& record) {
  record.reset();
  // What the release in place has compressed already.
  CompressedIndex previous;
  {
    std::string text;
    Manifest manifest;
    // The earlier release is only a shortcut: if its manifest or index is absent or damaged,
    // `previous` stays empty and everything is compressed again.
    if (!readWholeFile(outdir + "/" + kManifest2Name, kMaxManifestBytes, "manifest", text) &&
        !parseManifest(text, manifest)) {
      readCompressedIndex(outdir, manifest, previous);
    }
  }
  std::vector<std::pair<Sha256, uint64_t>> todo;
  CompressedIndex index;
  for (const auto& [content, size] : contentsOf(entries)) {
    if (size == 0 || size > kMostCompressedContentBytes) continue;
    auto known = previous.find(content);
    // An entry is reused only if its copy on disk still has the listed size and digest. Contents
    // that did not pay last time are not in the index, so they are tried again.
    if (known != previous.end() && known->second.size == size &&
        holds(outdir + "/" + compressedPath(known->second.compressed), known->second.compressedSize,
              known->second.compressed)) {
      index.emplace(content, known->second);
      continue;
    }
    todo.emplace_back(content, size);
  }
  UniqueFd compressed;
  if (Error error = openFolder(out, kCompressedFolder, outdir + "/" + kCompressedFolder, true, compressed)) {
    return error;
  }
  // Compression is the slow part: a few contents at once, each written as it is done.
  std::mutex mutex;
  std::atomic<size_t> next{0};
  Error failed;
  auto work = [&](size_t) {
    for (size_t i; (i = next.fetch_add(1)) < todo.size();) {
      std::string bytes;
      bool pays = false;
      Error error;
      // Turns a shortage of memory into an Error for this content, where an exception would leave
      // the worker.
      try {
        error = compressOne(outdir, todo[i].first, todo[i].second, bytes, pays);
      } catch (const std::bad_alloc&) {
        error = {ErrorCode::kNoMemory, "not enough memory to compress " + outdir + "/" + objectPath(todo[i].first)};
      }
      // Taken after the compression, so that runs in parallel while the writes go one at a time.
      std::lock_guard<std::mutex> lock(mutex);
      if (!error && pays) {
        const Sha256 digest = sha256Of(bytes);
        const ObjectPlace place = objectPlace(digest);
        UniqueFd fan;
        error = openFolder(compressed.get(), place.fan, outdir + "/" + kCompressedFolder + "/" + place.fan, true, fan);
        if (!error) error = putFile(fan.get(), place.name, outdir + "/" + compressedPath(digest), bytes);
        // Only after the file is in place, so the index does not list a copy that failed to be
        // written.
        if (!error) index.emplace(todo[i].first, CompressedObject{todo[i].second, bytes.size(), digest});
      }
      if (error && failed.ok()) failed = error;
      // Leaves nothing more to hand out; contents already in work are still finished. The first
      // error is the one reported.
      if (error) next = todo.size();
    }
  };
  {
    // The block destroys the workers before `failed` and `index` are read without the mutex.
    Workers workers(std::min<size_t>(usableCores(), todo.size()), work);
    if (workers.size() == 0) work(0);
  }
  if (failed) return failed;
  // Nothing was worth compressing: `record` stays empty and no index is written.
  if (index.empty()) return {};
  const std::string text = formatCompressedIndex(index);
  const Sha256 digest = sha256Of(text);
  const ObjectPlace place = objectPlace(digest);
  UniqueFd fan;
  const std::string fanShown = outdir + "/" + kCompressedFolder + "/" + place.fan;
  if (Error error = openFolder(compressed.get(), place.fan, fanShown, true, fan)) return error;
  if (Error error = putFile(fan.get(), place.name, outdir + "/" + compressedPath(digest), text)) return error;
  // Set last, so that it never names an index whose writing failed.
  record = CompressedIndexRecord{text.size(), digest};
  return {};
}

Error readCompressedIndex(const std::string& releaseFolder, const Manifest& manifest, CompressedIndex& index) {
  index.clear();
  // A release without compressed copies is no error; it yields an empty index.
  if (!manifest.compressedIndex) return {};
  const CompressedIndexRecord& record = *manifest.compressedIndex;
  const std::string path = releaseFolder + "/" + compressedPath(record.sha256);
  if (record.size > kMaxCompressedIndexBytes) {
    return {ErrorCode::kReleaseDamaged, "the manifest gives its index of compressed objects more than " +
                                            std::to_string(kMaxCompressedIndexBytes) + " bytes"};
  }
  std::string text;
  if (Error error = readWholeFile(path, static_cast<size_t>(record.size), "index of compressed objects", text,
                                  ErrorCode::kReleaseDamaged)) {
    // Whatever code the read gave, the caller gets kReleaseDamaged with the same detail.
    return {ErrorCode::kReleaseDamaged, error.detail()};
  }
  if (text.size() != record.size || sha256Of(text) != record.sha256) {
    return {ErrorCode::kReleaseDamaged, path + " does not have the size and SHA-256 the manifest gives it"};
  }
  return parseCompressedIndex(text, index);
}

// Adds to `needed` without clearing it, so one set can gather several releases. The index's own
// digest goes in as well, since it is stored among the copies; on an error nothing is added.
Error neededCompressed(const std::string& releaseFolder, const Manifest& manifest, std::set<Sha256>& needed) {
  CompressedIndex index;
  if (Error error = readCompressedIndex(releaseFolder, manifest, index)) return error;
  if (manifest.compressedIndex) needed.insert(manifest.compressedIndex->sha256);
  for (const auto& [content, object] : index) needed.insert(object.compressed);
  return {};
}

// Collects faults instead of stopping at the first, so one bad copy does not hide the next. Only
// an unreadable index ends the check early.
void checkCompressedObjects(const std::string& releaseFolder, const Manifest& manifest,
                            std::vector<Difference>& faults) {
  if (!manifest.compressedIndex) return;
  CompressedIndex index;
  if (Error error = readCompressedIndex(releaseFolder, manifest, index)) {
    faults.push_back({compressedPath(manifest.compressedIndex->sha256), error.detail()});
    return;
  }
  const std::map<Sha256, uint64_t> contents = contentsOf(manifest.entries);
  for (const auto& [content, object] : index) {
    const std::string shown = compressedPath(object.compressed);
    auto listed = contents.find(content);
    // An entry must match a content of the manifest in digest and size; otherwise its copy is not
    // opened.
    if (listed == contents.end() || listed->second != object.size) {
      faults.push_back({shown, "the index lists it for a content the manifest does not have"});
      continue;
    }
    UniqueFd fd = openCheckedFile(releaseFolder, shown, object.compressedSize, object.compressed, faults);
    if (!fd) continue;
    // An anonymous file in memory, gone once closed, so the check writes nothing into the release.
    // Decompressing leaves its position at the end, hence the rewind before hashing.
    UniqueFd plain(memfd_create("drevix-check", MFD_CLOEXEC));
    Sha256 decoded;
    uint64_t decodedSize = 0;
    if (!plain) {
      faults.push_back({shown, "cannot be decompressed here"});
    } else if (Error error = decompressObject(object.codec, fd.get(), object.size, plain.get(), shown, "memory")) {
      faults.push_back({shown, error.detail()});
    } else if (lseek(plain.get(), 0, SEEK_SET) != 0 || sha256OfFile(plain.get(), shown, decoded, decodedSize) ||
               decoded != content) {
      faults.push_back({shown, "does not decompress to the content " + sha256Hex(content)});
    }
  }
}

}  // namespace drevix
