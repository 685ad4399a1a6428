/*
 * Writes and reads the small text that tells which product and release a folder holds, and the
 * word and number spellings its lines use. Reading goes from readMarker, which checks the file's
 * type and size before taking in its bytes, to parseMarker, which takes the lines off in their
 * fixed order. Writing formats the same lines into a new file beside the old one and renames it
 * into place, so a reader finds either the old marker or the new one. Each value has one accepted
 * spelling, so text that parses also formats back to itself.
 */
#include "release/folder_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace drevix {
namespace {

constexpr char kMarkerHeader[] = "drevix-release 1\n";

// Shared by writing and reading, so both agree on which bytes stand for themselves. Space and
// newline are left out because they delimit a line's parts, and '%' because it begins an escape.
bool keptInWord(unsigned char c) { return c > ' ' && c < 0x7f && c != '%'; }

// Lowercase digits give -1, so "%0a" is refused where "%0A" is read.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
Error failedWrite(const char* action, const std::string& shown) {
  const bool full = errno == ENOSPC || errno == EDQUOT;
  return errnoError(full ? ErrorCode::kNoSpace : ErrorCode::kCannotWrite, action, shown);
}

}  // namespace

std::string recordWord(const std::string& text) { return percentEncoded(text, keptInWord); }

// With name "product", the text "product org.example.app\nsequence 7\n" yields "org.example.app"
// and leaves "sequence 7\n". The value may be empty; judging it is left to the caller. `text` is
// moved only once the whole line is known to be there.
bool takeRecordLine(std::string_view& text, std::string_view name, std::string_view& value) {
  if (text.size() <= name.size() || text.compare(0, name.size(), name) != 0 || text[name.size()] != ' ') return false;
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  value = text.substr(name.size() + 1, end - name.size() - 1);
  text.remove_prefix(end + 1);
  return true;
}

std::optional<std::string> parseRecordWord(std::string_view word) {
  std::string text;
  for (size_t at = 0; at < word.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(word[at]);
    if (c != '%') {
      if (!keptInWord(c)) return std::nullopt;
      text += static_cast<char>(c);
      continue;
    }
    // An escape needs '%' and two digits; this keeps the two reads below inside the word.
    if (word.size() - at < 3) return std::nullopt;
    const int high = hexValue(word[at + 1]), low = hexValue(word[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
    // "%41" is refused because 'A' is written plainly, while "%25" is the one way to write '%'.
    if (keptInWord(byte)) return std::nullopt;  // one spelling only
    text += static_cast<char>(byte);
    at += 2;
  }
  return text;
}

std::optional<uint64_t> parseRecordNumber(std::string_view text) {
  // UINT64_MAX has 20 digits, so anything longer cannot fit.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, which would wrap. After 1844674407370955161 a digit of 5 passes
    // and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string formatMarker(const ReleaseMarker& marker) {
  return std::string(kMarkerHeader) + "product " + recordWord(marker.product) + "\nsequence " +
         std::to_string(marker.sequence) + "\n";
}

// `marker` is set only after everything has been checked, so a false return leaves it as it was.
// Lines in another order, an empty product or text after the sequence line are all refused.
bool parseMarker(std::string_view text, ReleaseMarker& marker) {
  const std::string_view header = kMarkerHeader;
  if (text.substr(0, header.size()) != header) return false;
  text.remove_prefix(header.size());
  std::string_view productWord, sequenceText;
  if (!takeRecordLine(text, "product", productWord) || !takeRecordLine(text, "sequence", sequenceText) ||
      !text.empty()) {
    return false;
  }
  std::optional<std::string> product = parseRecordWord(productWord);
  std::optional<uint64_t> sequence = parseRecordNumber(sequenceText);
  if (!product || product->empty() || !sequence) return false;
  marker.product = *product;
  marker.sequence = *sequence;
  return true;
}

FoundMarker readMarker(int dir) {
  FoundMarker found;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOFOLLOW
  // turns a symbolic link into ELOOP, which is told apart below.
  UniqueFd fd(openat(dir, kFolderMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return found;
  // Set ahead of the checks, so that each early return below reports damage; the state becomes
  // kFound only at the end.
  found.state = MarkerState::kDamaged;
  if (!fd) {
    found.why = errno == ELOOP ? "it is a symbolic link" : std::string("it cannot be read: ") + std::strerror(errno);
    // Comes after `why` is built, since this call may change errno. Its own failure is ignored:
    // `status` then stays zero.
    fstatat(dir, kFolderMarkerName, &found.status, AT_SYMLINK_NOFOLLOW);
    return found;
  }
  if (fstat(fd.get(), &found.status) != 0) {
    found.why = std::string("it cannot be read: ") + std::strerror(errno);
    return found;
  }
  if (!S_ISREG(found.status.st_mode)) {
    found.why = "it is not a regular file";
    return found;
  }
  // Checked before the buffer is allocated, so a huge file under this name costs no memory.
  if (found.status.st_size < 0 || static_cast<uint64_t>(found.status.st_size) > kMaxMarkerBytes) {
    found.why = "it is larger than " + std::to_string(kMaxMarkerBytes) + " bytes";
    return found;
  }
  std::string text(static_cast<size_t>(found.status.st_size), '\0');
  if (Error error = readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size(),
                           ErrorCode::kFolderNotOurs, "it cannot be read: ")) {
    found.why = error.detail();
    return found;
  }
  if (!parseMarker(text, found.marker)) {
    found.why = "it is not a marker an update wrote";
    return found;
  }
  found.state = MarkerState::kFound;
  return found;
}

Error writeMarker(int dir, const std::string& shownDir, const ReleaseMarker& marker, uid_t owner, gid_t group,
                  bool sync) {
  const std::string name = kFolderMarkerName;
  const std::string shown = shownDir + "/" + name;
  ReplaceFile file(dir, name, shown);
  // The names tried are ".drevix-release.new", then ".drevix-release.new1", ".drevix-release.new2"
  // and so on.
  auto namer = [&name](int attempt) { return name + ".new" + (attempt == 0 ? "" : std::to_string(attempt)); };
  if (Error error = file.create(namer, O_WRONLY | O_CLOEXEC, 0644)) {
    return errno == ENOSPC || errno == EDQUOT ? Error{ErrorCode::kNoSpace, error.detail()} : error;
  }
  struct stat status;
  if (fstat(file.fd(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at", shown);
  // Skipped when the file already has the right owner, so a process without the privilege to
  // change owners can still write its own marker.
  if ((status.st_uid != owner || status.st_gid != group) && fchown(file.fd(), owner, group) != 0) {
    return errnoError(ErrorCode::kCannotWrite, "cannot set the owner of", shown);
  }
  // The mode given at creation is narrowed by the umask; this sets it exactly.
  if (fchmod(file.fd(), 0644) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot set the mode of", shown);
  const std::string text = formatMarker(marker);
  // The content is synced before the rename, or a crash could leave the final name on a file whose
  // bytes never reached the disk.
  if (!writeAll(file.fd(), text) || (sync && fsync(file.fd()) != 0)) return failedWrite("cannot write", shown);
  bool durable = true;
  if (Error error = file.replace(&durable, sync)) return error;
  // Here the new marker is already in place, but the rename may not outlast a crash, so the caller
  // is told of a failure.
  if (!durable) return {ErrorCode::kCannotWrite, "cannot sync " + shownDir};
  return {};
}

}  // namespace drevix
