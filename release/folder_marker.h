// The marker an update keeps at the top of a folder it installed, named
// kFolderMarkerName: a small text naming the product and the sequence
// number of the release the folder holds.
//
//   drevix-release 1
//   product org.example.app
//   sequence 7
//
// It is written into the staged tree before the switch, so it arrives with
// the release in the same step, and it moves with the folder (renamed,
// restored from a backup, updated with another state folder): the folder
// is known as the product's wherever it is. It is no part of any release:
// scans of an installed folder leave it out, and a release may not hold a
// file of that name at its top.
//
// Words are written as the state folder's records write them (recordWord),
// so that a product id of any bytes stays on its line.
#ifndef DREVIX_RELEASE_FOLDER_MARKER_H_
#define DREVIX_RELEASE_FOLDER_MARKER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drevix/errors.h"

namespace drevix {

inline constexpr const char* kFolderMarkerName = ".drevix-release";
// Far above any marker: a product id of 255 bytes, escaped, and a number.
inline constexpr size_t kMaxMarkerBytes = 4096;

struct ReleaseMarker {
  std::string product;
  uint64_t sequence = 0;
};

// True for the marker's own path in a scan of the folder ("a/b" relative
// paths, as a manifest lists them): the top level only.
inline bool isFolderMarker(const std::string& path) { return path == kFolderMarkerName; }

std::string formatMarker(const ReleaseMarker& marker);
// Reads what formatMarker writes, in that one spelling.
bool parseMarker(std::string_view text, ReleaseMarker& marker);

// A word on a line of a marker or a record: printable ASCII but '%' as it
// is, every other byte as "%XX", so that a line holds any name and a
// newline ends it.
std::string recordWord(const std::string& text);
// The text that recordWord wrote as `word`; nothing for another spelling.
std::optional<std::string> parseRecordWord(std::string_view word);
// Takes the line "NAME VALUE\n" off the front of `text`, VALUE being what
// it holds; false, `text` as it was, when it does not start with one.
bool takeRecordLine(std::string_view& text, std::string_view name, std::string_view& value);
// A number as std::to_string writes it; nothing for another spelling.
std::optional<uint64_t> parseRecordNumber(std::string_view text);

enum class MarkerState {
  kNone,     // nothing of the name
  kDamaged,  // something of the name that is not a marker: `why` tells
  kFound,
};

struct FoundMarker {
  MarkerState state = MarkerState::kNone;
  ReleaseMarker marker;   // kFound
  struct stat status {};  // kFound and kDamaged, when it could be looked at
  std::string why;        // kDamaged
};

// The marker at the top of the open folder `dir`, not followed when a link.
FoundMarker readMarker(int dir);

// Puts `marker` at the top of the open folder `dir` in one step (written
// beside, renamed over), mode 0644, owned by `owner` and `group`; synced
// when `sync`. `shownDir` names the folder in messages. kNoSpace when a
// file system is full, else kCannotWrite.
Error writeMarker(int dir, const std::string& shownDir, const ReleaseMarker& marker, uid_t owner, gid_t group,
                  bool sync);

}  // namespace drevix

#endif  // DREVIX_RELEASE_FOLDER_MARKER_H_
