/*
 * Turns a release manifest into its text and reads such text back, refusing whatever strays from
 * the layout. parseManifest strips the last newline and feeds a LineReader to readHeader, for the
 * fixed opening lines, and then to readBody, which sends each further line to the reader for its
 * kind. Those readers append to the manifest as they go and check each new record against the ones
 * before, so order, duplicates and missing parents are found in one pass. Any fault carries the
 * number of the line last read, and parseManifest then empties the manifest. formatManifest sorts
 * its records into the order that the readers demand.
 */
#include "release/manifest.h"

#include <limits.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "common/utc_time.h"
#include "release/folder_marker.h"
#include "release/mtree_text.h"

namespace drevix {
namespace {

constexpr std::string_view kSignature = "#mtree";
constexpr std::string_view kEnd = "# end";
// A size must fit an off_t.
constexpr uint64_t kMaxSize = static_cast<uint64_t>(INT64_MAX);

std::string decimal(uint64_t value) { return std::to_string(value); }

// Builds the digits from the lowest up, each put in front: 0755 gives 5, then 55, then 755. The do
// loop makes zero come out as "0" and not as an empty text.
std::string octal(uint32_t value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return text;
}

// Shared by formatManifest and listingDigest, so a change of this spelling also changes the digest
// of a listing. A link's line carries no mode. An entry of kOther gets its path alone, a line
// readEntryKeywords refuses for having no type=.
std::string entryLine(const ManifestEntry& entry) {
  std::string line = entry.path == "." ? "." : "./" + mtreeEncode(entry.path);
  switch (entry.type) {
    case EntryType::kFolder: return line + " type=dir mode=" + octal(entry.mode);
    case EntryType::kFile:
      return line + " type=file mode=" + octal(entry.mode) + " size=" + decimal(entry.size) +
             " sha256digest=" + sha256Hex(entry.sha256);
    case EntryType::kLink: return line + " type=link link=" + mtreeEncode(entry.link);
    case EntryType::kOther: break;
  }
  return line;
}

// One line of the text being read, and where it went wrong.
class LineReader {
 public:
  // Keeps a view and hands out views into it, so the text must outlive the reader and the lines
  // taken from it.
  explicit LineReader(std::string_view text) : text_(text) {}
  // The text is the manifest less its final newline, so that a newline
  // at its end still leads to one more (empty) line, which is refused.
  bool next(std::string_view& line) {
    // The text "a\nb" gives two lines, and "a\n" gives "a" and then an empty line. The last piece
    // sets done_, so the call after it returns false and leaves the line number alone.
    if (done_) return false;
    size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) {
      line = text_.substr(at_);
      done_ = true;
    } else {
      line = text_.substr(at_, end - at_);
      at_ = end + 1;
    }
    ++number_;
    return true;
  }
  // Names the line last handed out, counted from 1, so a reader must report before it moves on.
  // When the text has run out, that is its last line.
  Error fault(const std::string& reason) const {
    return {ErrorCode::kReleaseDamaged, "line " + std::to_string(number_) + ": " + reason};
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  size_t number_ = 0;
  bool done_ = false;
};

// Splits at each single space without merging: "a  b" gives "a", an empty word and "b", so doubled
// spaces fail the callers' word counts. An empty line gives one empty word, so the list has a
// first element in every case.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> list;
  for (size_t at = 0;;) {
    size_t space = line.find(' ', at);
    list.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) return list;
    at = space + 1;
  }
}

// A decimal number as formatManifest writes it: no sign, no leading zero.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  // A text longer than the 20 digits of UINT64_MAX is refused before the loop.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Keeps value * 10 + digit within `max` without computing a sum that could wrap. `max` must be
    // at least 9, or the subtraction itself would wrap. `value` may hold a partial number after a
    // refusal.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// At most four octal digits, so the largest mode is 7777. "0" is read, but "0755" is refused for
// its leading zero, matching what octal writes.
bool parseMode(std::string_view text, uint32_t& mode) {
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return false;
  mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// Matches "KEY=VALUE" for one exact key: "mode=755" with key "mode" gives "755". An empty value
// still counts as a match, and it is the value's own parser that refuses it.
bool keyword(std::string_view word, std::string_view key, std::string_view& value) {
  if (word.size() <= key.size() || word.substr(0, key.size()) != key || word[key.size()] != '=') return false;
  value = word.substr(key.size() + 1);
  return true;
}

// "# KEY VALUE": the value, or nothing.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view key) {
  std::string prefix = "# " + std::string(key) + " ";
  // A line that is the prefix and nothing more does not count, so a value returned here has at
  // least one character.
  if (line.size() <= prefix.size() || line.substr(0, prefix.size()) != prefix) return std::nullopt;
  return line.substr(prefix.size());
}

// Returns an empty string for a path that may stand in a manifest, else the reason it may not.
// Only names joined by single slashes pass, so no path can climb out of the folder or name the
// same place in two ways: "a//b" and "a/" fail for an empty name, "a/../b" for its "..".
std::string reasonOfPath(std::string_view word, const std::string& path) {
  if (!word.empty() && word[0] == '/') return "an absolute path";
  if (path.size() > kMaxPathBytes) return "a path longer than " + std::to_string(kMaxPathBytes) + " bytes";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view name = std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
    if (name.empty()) return "an empty name in the path";
    if (name == "." || name == "..") return "a '" + std::string(name) + "' in the path";
    if (name.size() > NAME_MAX) return "a name longer than " + std::to_string(NAME_MAX) + " bytes";
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
}

// The path a line's first word names: "." or "./" and a relative path.
Error readPath(const LineReader& lines, std::string_view word, std::string& path) {
  if (word == ".") {
    path = ".";
    return {};
  }
  // Decoded before it is checked, so the rules apply to the path as it will be used and not to its
  // escaped form.
  std::optional<std::string> decoded = mtreeDecode(word);
  if (!decoded) return lines.fault("a name that is not encoded as mtree encodes it");
  // "./" alone is too short to name anything. Without the prefix the word is refused in any case;
  // reasonOfPath is asked first only for a closer reason, so "/etc" is reported as absolute and
  // "usr/bin" as not beginning with ./.
  if (decoded->size() < 3 || decoded->compare(0, 2, "./") != 0) {
    std::string reason = reasonOfPath(*decoded, *decoded);
    return lines.fault(reason.empty() ? "a path that does not begin with ./" : reason);
  }
  // The entry holds the path without the prefix: "./a/b" becomes "a/b". Only the top folder is
  // stored as ".".
  path = decoded->substr(2);
  std::string reason = reasonOfPath(path, path);
  if (!reason.empty()) return lines.fault(reason);
  return {};
}

// Each type has one fixed count and order of keywords, so a missing, extra or swapped keyword
// falls through to the fault at the end. The path is the first word and was read by readPath.
Error readEntryKeywords(const LineReader& lines, const std::vector<std::string_view>& list, ManifestEntry& entry) {
  std::string_view type, value;
  if (list.size() < 2 || !keyword(list[1], "type", type)) return lines.fault("no type= after the path");
  if (type == "dir" && list.size() == 3 && keyword(list[2], "mode", value)) {
    entry.type = EntryType::kFolder;
    if (!parseMode(value, entry.mode)) return lines.fault("a mode that is not an octal number up to 7777");
    return {};
  }
  if (type == "file" && list.size() == 5 && keyword(list[2], "mode", value)) {
    entry.type = EntryType::kFile;
    if (!parseMode(value, entry.mode)) return lines.fault("a mode that is not an octal number up to 7777");
    if (!keyword(list[3], "size", value) || !parseDecimal(value, kMaxSize, entry.size)) {
      return lines.fault("a size that is not a number up to " + decimal(kMaxSize));
    }
    if (!keyword(list[4], "sha256digest", value) || !parseSha256Hex(value, entry.sha256)) {
      return lines.fault("a sha256digest that is not 64 lowercase hex digits");
    }
    return {};
  }
  if (type == "link" && list.size() == 3 && keyword(list[2], "link", value)) {
    entry.type = EntryType::kLink;
    std::optional<std::string> target = mtreeDecode(value);
    // PATH_MAX counts the terminating zero byte, so a target may have one byte less than that.
    if (!target || target->size() > PATH_MAX - 1) return lines.fault("a link target that cannot be read");
    entry.link = *target;
    return {};
  }
  return lines.fault("keywords other than type=dir mode=, type=file mode= size= sha256digest= or type=link link=");
}

// The entry's place: after the one before it, in a folder listed before it.
Error placeEntry(const LineReader& lines, const ManifestEntry& entry, const Manifest& manifest,
                 std::unordered_map<std::string, EntryType>& seen) {
  // The top folder comes first and goes into `seen`, which gives the names directly below it a
  // parent to be found.
  if (manifest.entries.empty()) {
    if (entry.path != "." || entry.type != EntryType::kFolder) return lines.fault("the first entry is not . type=dir");
  } else {
    const std::string& before = manifest.entries.back().path;
    // A path repeated further back would fail the order check as well; looking it up here gives
    // the more exact reason.
    if (entry.path == before || seen.count(entry.path) != 0) {
      return lines.fault("a path listed twice");
    }
    // A folder's path is a prefix of the paths below it and so sorts ahead of them, which is why
    // one pass is enough to find parents. It need not stand right before them: "a-c" sorts between
    // "a" and "a/b", as '-' is a lower byte than '/'.
    if (!pathBefore(before, entry.path)) return lines.fault("a path out of byte order");
    size_t slash = entry.path.rfind('/');
    // For "a/b/c" this looks up "a/b", for "a" it looks up ".". Because the parent must be listed
    // as a folder, and so must its own parent, no path can lead through a link or a file.
    auto parent = seen.find(slash == std::string::npos ? "." : entry.path.substr(0, slash));
    if (parent == seen.end()) return lines.fault("a path whose folder is not listed before it");
    if (parent->second == EntryType::kLink) return lines.fault("a path under a symbolic link");
    if (parent->second != EntryType::kFolder) return lines.fault("a path under a file");
  }
  seen.emplace(entry.path, entry.type);
  return {};
}

// Takes the opening lines in their one order: signature, format, product, release, sequence,
// expiry. What it leaves behind in the reader is the first line of the body.
Error readHeader(LineReader& lines, Manifest& manifest) {
  std::string_view line;
  if (!lines.next(line) || line != kSignature) return lines.fault("not a release manifest (no #mtree line)");
  // 17 is the length of "# drevix-release ", so the cuts at 17 below give exactly the number.
  if (!lines.next(line) || line.substr(0, 17) != "# drevix-release ") {
    return lines.fault("not a release manifest (no drevix-release line)");
  }
  uint64_t format = 0;
  // An unknown format is refused before any other field is read, since its further lines might
  // mean something else. UINT32_MAX as the bound lets the number fit the narrower field.
  if (!parseDecimal(line.substr(17), UINT32_MAX, format) || (format != kManifestFormat && format != kManifestFormat2)) {
    return lines.fault("manifest format " + std::string(line.substr(17)) + ", not " + std::to_string(kManifestFormat) +
                       " or " + std::to_string(kManifestFormat2) + ", the ones this program reads");
  }
  manifest.format = static_cast<unsigned>(format);
  // This array hides the function `words` for the rest of readHeader.
  const char* words[] = {"product", "release"};
  std::string* fields[] = {&manifest.product, &manifest.release};
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string_view> value;
    if (!lines.next(line) || !(value = headerValue(line, words[i]))) return lines.fault(std::string("no ") + words[i]);
    std::optional<std::string> decoded = mtreeDecode(*value);
    if (!decoded || decoded->size() > kMaxReleaseWord)
      return lines.fault(std::string("a ") + words[i] + " that cannot be read");
    *fields[i] = *decoded;
  }
  std::optional<std::string_view> value;
  // Zero is refused here, so a parsed manifest has a sequence of at least 1, and a 0 there means
  // that nothing was read.
  if (!lines.next(line) || !(value = headerValue(line, "sequence")) ||
      !parseDecimal(*value, UINT64_MAX, manifest.sequence) || manifest.sequence == 0) {
    return lines.fault("no sequence number from 1 to " + decimal(UINT64_MAX));
  }
  if (!lines.next(line) || !(value = headerValue(line, "expires"))) return lines.fault("no expiry");
  // For "never" the field stays without a value, which formatManifest writes as "never" again.
  if (*value != "never") {
    manifest.expires = parseUtcTime(*value);
    if (!manifest.expires) return lines.fault("an expiry that is not YYYY-MM-DDTHH:MM:SSZ");
  }
  return {};
}

// Appends one patch record, its name strictly after the one before in byte order. Comparing with
// the last record alone is enough to rule out duplicates, because all earlier names are lower
// still.
Error readPatchLine(const LineReader& lines, std::string_view value, Manifest& manifest) {
  std::vector<std::string_view> list = words(value);
  PatchRecord record;
  std::optional<std::string> name;
  if (list.size() != 3 || !(name = mtreeDecode(list[0])))
    return lines.fault("a patch line that is not NAME SIZE SHA256");
  record.name = *name;
  // The name must stay a single name inside its folder, so a slash, "." and ".." are refused after
  // decoding.
  if (record.name.empty() || record.name == "." || record.name == ".." || record.name.find('/') != std::string::npos ||
      record.name.size() > NAME_MAX) {
    return lines.fault("a patch file name that is not a plain file name");
  }
  if (!parseDecimal(list[1], kMaxSize, record.size))
    return lines.fault("a patch size that is not a number up to " + decimal(kMaxSize));
  if (!parseSha256Hex(list[2], record.sha256))
    return lines.fault("a patch SHA-256 that is not 64 lowercase hex digits");
  if (!manifest.patches.empty() && manifest.patches.back().name >= record.name) {
    return lines.fault(manifest.patches.back().name == record.name ? "a patch file listed twice"
                                                                   : "a patch file out of byte order");
  }
  manifest.patches.push_back(std::move(record));
  return {};
}

// The bundle's name must be a plain file name, as a patch file's.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.size() <= NAME_MAX;
}

// Begins a new bundle; the piece lines that follow attach to it. The bundle before is closed here,
// so its pieces must already add up to its size.
Error readBundleLine(const LineReader& lines, std::string_view value, Manifest& manifest) {
  std::vector<std::string_view> list = words(value);
  BundleRecord record;
  std::optional<std::string> name;
  if (list.size() != 4 || !(name = mtreeDecode(list[0])))
    return lines.fault("a bundle line that is not NAME FROM SIZE UNPACKED");
  record.name = *name;
  if (!plainName(record.name)) return lines.fault("a bundle file name that is not a plain file name");
  // The install word leaves `from` without a value; anything else must be the digest of the tree
  // the bundle is made from.
  if (list[1] != kInstallBundleWord) {
    Sha256 digest;
    if (!parseSha256Hex(list[1], digest))
      return lines.fault("a bundle made from neither install nor 64 lowercase hex digits");
    record.from = digest;
  }
  if (!parseDecimal(list[2], kMaxSize, record.size) || record.size == 0)
    return lines.fault("a bundle size that is not a number from 1 to " + decimal(kMaxSize));
  if (!parseDecimal(list[3], kMaxSize, record.unpacked))
    return lines.fault("an unpacked bundle size that is not a number up to " + decimal(kMaxSize));
  if (!manifest.bundles.empty()) {
    const BundleRecord& before = manifest.bundles.back();
    // The pieces are known to join without gaps, so the end of the last one is the length covered.
    // A bundle size is at least 1, so a bundle without pieces gives 0 here and is refused.
    uint64_t cut = before.pieces.empty() ? 0 : before.pieces.back().offset + before.pieces.back().size;
    if (cut != before.size) return lines.fault("the pieces of the bundle before do not cut it whole");
    if (before.name >= record.name) {
      return lines.fault(before.name == record.name ? "a bundle listed twice" : "a bundle out of byte order");
    }
  }
  for (const BundleRecord& other : manifest.bundles) {
    // Two optionals without a value compare equal, so this also refuses a second install bundle.
    if (other.from == record.from) return lines.fault("two bundles made from the same tree");
  }
  manifest.bundles.push_back(std::move(record));
  return {};
}

// Adds a piece to the bundle named last, so a piece line's meaning depends on its place. For a
// bundle of 100 bytes, "0 60" followed by "60 40" cuts it whole, while a second piece at 50 or 61
// is refused for overlapping or leaving a gap.
Error readPieceLine(const LineReader& lines, std::string_view value, Manifest& manifest) {
  if (manifest.bundles.empty()) return lines.fault("a piece line before any bundle line");
  BundleRecord& bundle = manifest.bundles.back();
  std::vector<std::string_view> list = words(value);
  BundlePiece piece;
  if (list.size() != 3) return lines.fault("a piece line that is not OFFSET SIZE SHA256");
  const uint64_t cut = bundle.pieces.empty() ? 0 : bundle.pieces.back().offset + bundle.pieces.back().size;
  if (!parseDecimal(list[0], kMaxSize, piece.offset) || piece.offset != cut)
    return lines.fault("a piece that does not begin where the one before ends");
  if (!parseDecimal(list[1], kMaxPieceBytes, piece.size) || piece.size == 0)
    return lines.fault("a piece size that is not a number from 1 to " + decimal(kMaxPieceBytes));
  // The offset equals the end of the piece before, which passed this same check, so it is at most
  // the bundle's size and the subtraction cannot wrap. Once the bundle is covered nothing is left,
  // and any further piece is refused.
  if (piece.size > bundle.size - piece.offset) return lines.fault("a piece past the end of its bundle");
  if (!parseSha256Hex(list[2], piece.sha256)) return lines.fault("a piece SHA-256 that is not 64 lowercase hex digits");
  bundle.pieces.push_back(piece);
  return {};
}

// The compressed objects' index line, after the patch lines.
constexpr std::string_view kCompressedIndexWord = "compressed-index";

// Includes the newline, unlike entryLine, whose callers add it.
std::string compressedIndexLine(const CompressedIndexRecord& record) {
  return "# " + std::string(kCompressedIndexWord) + " " + decimal(record.size) + " " + sha256Hex(record.sha256) + "\n";
}

Error readCompressedIndexLine(const LineReader& lines, std::string_view value, Manifest& manifest) {
  std::vector<std::string_view> list = words(value);
  CompressedIndexRecord record;
  if (manifest.compressedIndex) return lines.fault("a second compressed-index line");
  if (list.size() != 2 || !parseDecimal(list[0], kMaxSize, record.size) || !parseSha256Hex(list[1], record.sha256)) {
    return lines.fault("a compressed-index line that is not SIZE SHA256");
  }
  manifest.compressedIndex = record;
  return {};
}

// The last bundle's pieces, once its lines end, must cut it whole.
Error bundlesWhole(const LineReader& lines, const Manifest& manifest) {
  if (manifest.bundles.empty()) return {};
  const BundleRecord& last = manifest.bundles.back();
  if (last.pieces.empty() || last.pieces.back().offset + last.pieces.back().size != last.size) {
    return lines.fault("the pieces of the bundle before do not cut it whole");
  }
  return {};
}

// Holds the body to one order: patches, bundles each followed by its pieces, the compressed index,
// entries, then the end line. Which part the reader is in is not stored; it shows from which lists
// of the manifest are already filled.
Error readBody(LineReader& lines, Manifest& manifest) {
  std::unordered_map<std::string, EntryType> seen;
  std::string_view line;
  bool ended = false;
  // The loop goes on after the end line only to see whether anything follows, so an extra line,
  // even an empty one, is a fault.
  while (lines.next(line)) {
    if (ended) return lines.fault("a line after # end");
    if (line == kEnd) {
      ended = true;
      continue;
    }
    if (std::optional<std::string_view> value = headerValue(line, kCompressedIndexWord)) {
      // Bundle, piece and compressed-index lines exist in format 2 only, and formatManifest
      // likewise leaves them out of format 1.
      if (manifest.format == kManifestFormat) return lines.fault("a compressed-index line in a format 1 manifest");
      if (!manifest.entries.empty()) return lines.fault("a compressed-index line after the entries");
      if (Error error = bundlesWhole(lines, manifest)) return error;
      Error error = readCompressedIndexLine(lines, *value, manifest);
      if (error) return error;
      continue;
    }
    if (std::optional<std::string_view> value = headerValue(line, "patch")) {
      if (!manifest.entries.empty()) return lines.fault("a patch line after the entries");
      if (!manifest.bundles.empty()) return lines.fault("a patch line after the bundles");
      if (manifest.compressedIndex) return lines.fault("a patch line after the compressed-index line");
      Error error = readPatchLine(lines, *value, manifest);
      if (error) return error;
      continue;
    }
    std::optional<std::string_view> bundle = headerValue(line, "bundle");
    // Looked for only when the line is no bundle line, so at most one of the two holds a value and
    // the choice below is clear.
    std::optional<std::string_view> piece = bundle ? std::nullopt : headerValue(line, "piece");
    if (bundle || piece) {
      if (manifest.format == kManifestFormat) {
        return lines.fault(std::string("a ") + (bundle ? "bundle" : "piece") + " line in a format 1 manifest");
      }
      if (!manifest.entries.empty() || manifest.compressedIndex) {
        return lines.fault(std::string("a ") + (bundle ? "bundle" : "piece") +
                           (manifest.entries.empty() ? " line after the compressed-index line" : " line after the entries"));
      }
      Error error = bundle ? readBundleLine(lines, *bundle, manifest) : readPieceLine(lines, *piece, manifest);
      if (error) return error;
      continue;
    }
    if (manifest.entries.empty()) {
      // Runs again for a compressed index already passed, which does no harm: no bundle or piece
      // can have come after it.
      if (Error error = bundlesWhole(lines, manifest)) return error;
    }
    // Any other line beginning with '#' ends up here too and is refused by readPath, since its
    // first word does not begin with "./".
    std::vector<std::string_view> list = words(line);
    ManifestEntry entry;
    Error error = readPath(lines, list[0], entry.path);
    if (!error) error = readEntryKeywords(lines, list, entry);
    if (!error) error = placeEntry(lines, entry, manifest, seen);
    if (error) return error;
    // The paths already placed are in `seen` as well, so the entry can be moved into the list.
    manifest.entries.push_back(std::move(entry));
  }
  // Reaching the end of the text is not enough: without the end line, a manifest cut off between
  // two entries would pass as a shorter release.
  if (!ended) return lines.fault("the manifest ends before its # end line (truncated)");
  if (manifest.entries.empty()) return lines.fault("no entries");
  return {};
}

}  // namespace

// The order for sorting and for checking entries. "." needs its own rule because some bytes sort
// below '.', so a file named "-x" would otherwise come before the top folder. Two "." compare as
// neither before the other, as std::sort requires.
bool pathBefore(const std::string& a, const std::string& b) {
  if (a == ".") return b != ".";
  if (b == ".") return false;
  return a < b;  // std::string compares bytes as unsigned char
}

// Sorts pointers and not the records, so the manifest stays as the caller ordered it. Nothing is
// validated: a duplicate path or an entry of kOther is written out and refused only by
// parseManifest.
std::string formatManifest(const Manifest& manifest) {
  // Any format number other than 2 is written as format 1, without bundles or a compressed index
  // even when the manifest holds some.
  const bool second = manifest.format == kManifestFormat2;
  std::string text = std::string(kSignature) + "\n# drevix-release " +
                     std::to_string(second ? kManifestFormat2 : kManifestFormat) + "\n";
  text += "# product " + mtreeEncode(manifest.product) + "\n# release " + mtreeEncode(manifest.release) + "\n";
  text += "# sequence " + decimal(manifest.sequence) + "\n";
  text += "# expires " + (manifest.expires ? formatUtcTime(*manifest.expires) : std::string("never")) + "\n";
  std::vector<const PatchRecord*> patches;
  for (const PatchRecord& patch : manifest.patches) patches.push_back(&patch);
  std::sort(patches.begin(), patches.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const PatchRecord* patch : patches) {
    text += "# patch " + mtreeEncode(patch->name) + " " + decimal(patch->size) + " " + sha256Hex(patch->sha256) + "\n";
  }
  std::vector<const BundleRecord*> bundles;
  if (second) {
    for (const BundleRecord& bundle : manifest.bundles) bundles.push_back(&bundle);
  }
  std::sort(bundles.begin(), bundles.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const BundleRecord* bundle : bundles) {
    text += "# bundle " + mtreeEncode(bundle->name) + " " +
            (bundle->from ? sha256Hex(*bundle->from) : std::string(kInstallBundleWord)) + " " +
            decimal(bundle->size) + " " + decimal(bundle->unpacked) + "\n";
    // Pieces are written in the order they are held, not sorted, so they must already follow each
    // other by offset for the text to be read back.
    for (const BundlePiece& piece : bundle->pieces) {
      text += "# piece " + decimal(piece.offset) + " " + decimal(piece.size) + " " + sha256Hex(piece.sha256) + "\n";
    }
  }
  if (second && manifest.compressedIndex) text += compressedIndexLine(*manifest.compressedIndex);
  std::vector<const ManifestEntry*> entries;
  for (const ManifestEntry& entry : manifest.entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return pathBefore(a->path, b->path); });
  for (const ManifestEntry* entry : entries) text += entryLine(*entry) + "\n";
  return text + std::string(kEnd) + "\n";
}

// Digests the sorted entry lines, so two lists of the same tree agree whatever their order. The
// top folder and the marker are left out: a release cannot hold the marker, and an installed
// folder's scan would otherwise differ from the release by it. The top folder's mode therefore
// does not count.
Sha256 listingDigest(const std::vector<ManifestEntry>& entries) {
  std::vector<const ManifestEntry*> listed;
  for (const ManifestEntry& entry : entries) {
    if (entry.path != "." && !isFolderMarker(entry.path)) listed.push_back(&entry);
  }
  std::sort(listed.begin(), listed.end(), [](auto* a, auto* b) { return pathBefore(a->path, b->path); });
  std::string text;
  for (const ManifestEntry* entry : listed) text += entryLine(*entry) + "\n";
  return sha256Of(text);
}

Error parseManifest(std::string_view bytes, Manifest& manifest) {
  manifest = Manifest{};
  // Tested on the raw bytes before any line is read, which bounds the work and memory that parsing
  // can take.
  if (bytes.size() > kMaxManifestBytes) {
    return {ErrorCode::kReleaseDamaged, "larger than " + std::to_string(kMaxManifestBytes) + " bytes"};
  }
  if (bytes.empty() || bytes.back() != '\n') {
    return {ErrorCode::kReleaseDamaged, "the manifest does not end with a whole line (truncated)"};
  }
  // Removes exactly one newline, known to be there from the check above. With two at the end, the
  // reader still hands out an empty line, which readBody refuses after the end line.
  LineReader lines(bytes.substr(0, bytes.size() - 1));
  Error error = readHeader(lines, manifest);
  if (!error) error = readBody(lines, manifest);
  // The readers fill the manifest as they go, so it is emptied on a fault and a caller does not
  // see half of one.
  if (error) manifest = Manifest{};
  return error;
}

// For product org.example.app, release 1.0 and sequence 7 this gives "drevix-release
// product=org.example.app release=1.0 sequence=7". Both names are encoded as in the manifest's
// header lines.
std::string trustedComment(const Manifest& manifest) {
  return "drevix-release product=" + mtreeEncode(manifest.product) + " release=" + mtreeEncode(manifest.release) +
         " sequence=" + decimal(manifest.sequence);
}

}  // namespace drevix
