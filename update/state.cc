/*
 * Picks and opens the state folder, and keeps in it a small text file per product and folder with
 * the last sequence number and one still pending. recordName turns product and folder into the
 * file's name, while recordText and parseRecord must agree on its lines. A file's kind, size,
 * spelling and words are checked before its numbers count. Writing goes through a side file that
 * then replaces the record. No write compares its number with the one on disk, so a caller holds
 * the folder's lock from its read to its write.
 */
#include "update/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/directory.h"
#include "common/error.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/replace_file.h"
#include "common/write_all.h"
#include "digest/sha256.h"
#include "release/folder_marker.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

// The newline is part of the match, so a file that begins "drevix-update-state 10" is refused
// rather than taken for format 1.
constexpr char kRecordHeader[] = "drevix-update-state 1\n";
constexpr char kRecordPrefix[] = "sequence-";
// Far above any record: a product id and a path, escaped, and two numbers.
constexpr off_t kMostRecordBytes = 64 * 1024;

std::string hexDigest(const std::string& text) { return sha256Hex(sha256Of(text)); }

// The zero byte keeps the two words apart in the digest. Without it, product "p" with folder
// "/a/b" and product "p/a" with folder "/b" would both hash "p/a/b" and share one file.
std::string recordName(const std::string& product, const std::string& folder) {
  return kRecordPrefix + hexDigest(product + std::string(1, '\0') + folder);
}

// The order of the lines is fixed: parseRecord asks for them in this same order and refuses any
// other. A number that is unset gets no line at all, not an empty one.
std::string recordText(const std::string& product, const std::string& folder, const SequenceRecord& record) {
  std::string text =
      std::string(kRecordHeader) + "product " + recordWord(product) + "\nfolder " + recordWord(folder) + "\n";
  if (record.last) text += "sequence " + std::to_string(*record.last) + "\n";
  if (record.pending) text += "pending " + std::to_string(*record.pending) + "\n";
  return text;
}

struct ParsedRecord {
  std::string product, folder;
  SequenceRecord numbers;
};

// A number's line when `text` starts with one named `name`: false for a
// line of that name that does not hold one.
bool takeNumber(std::string_view& text, std::string_view name, std::optional<uint64_t>& number) {
  std::string_view value;
  // A missing line is no failure here: `number` stays unset and `text` is left for the next call.
  // parseRecord checks at its end that at least one number was found.
  if (!takeRecordLine(text, name, value)) return true;
  number = parseRecordNumber(value);
  return number.has_value();
}

// Reads `text` as recordText writes it, in that one spelling.
bool parseRecord(std::string_view text, ParsedRecord& record) {
  const std::string_view header = kRecordHeader;
  // substr cuts short when the text is shorter than the header, so an empty or truncated file
  // compares unequal and is refused.
  if (text.substr(0, header.size()) != header) return false;
  text.remove_prefix(header.size());
  std::string_view product, folder;
  if (!takeRecordLine(text, "product", product) || !takeRecordLine(text, "folder", folder)) return false;
  std::optional<std::string> productText = parseRecordWord(product), folderText = parseRecordWord(folder);
  if (!productText || !folderText) return false;
  record.product = *productText;
  record.folder = *folderText;
  if (!takeNumber(text, "sequence", record.numbers.last) || !takeNumber(text, "pending", record.numbers.pending)) {
    return false;
  }
  // Whatever is left over makes the record damaged, which is also how a wrong order is caught: in
  // "pending 4" followed by "sequence 1", the search for a sequence finds none, pending takes 4,
  // and the sequence line remains.
  return text.empty() && (record.numbers.last || record.numbers.pending);
}

// Makes `path` and every missing folder above it.
bool makeFolders(const std::string& path) {
  // The search starts at 1 to step over the root's slash. "/var/lib/drevix" makes "/var", then
  // "/var/lib", then the whole path, where find gives npos and the loop ends.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    // EEXIST is also what mkdir says of a plain file in the way. That still fails later: at the
    // next mkdir below it, or at open's O_DIRECTORY when it is the last name.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The path is hashed into the record's name as it is spelled, and a relative one would mean
// another folder in each working directory.
Error checkFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/')
    return {ErrorCode::kInvalidArgument, "not an absolute path: \"" + folder + "\""};
  return {};
}

}  // namespace

std::string defaultStateFolder(bool superuser, const char* xdgStateHome, const std::string& home) {
  if (superuser) return "/var/lib/drevix";
  // An empty variable has its terminator as first character, so it falls through to the home
  // folder just as an unset or relative one does.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/drevix";
  if (!home.empty() && home[0] == '/') return home + "/.local/state/drevix";
  return {};
}

Error chooseStateFolder(const std::string& given, bool superuser, const char* xdgStateHome, const std::string& home,
                        std::string& folder) {
  // A given folder is passed on as it stands, relative or not; StateStore::open deals with both
  // kinds.
  folder = given.empty() ? defaultStateFolder(superuser, xdgStateHome, home) : given;
  if (folder.empty()) return {ErrorCode::kInvalidArgument, "no state folder: this user has no home folder; give one"};
  return {};
}

Error StateStore::open(const std::string& folder, std::unique_ptr<StateStore>& store) {
  if (folder.empty()) return {ErrorCode::kInvalidArgument, "the state folder is empty"};
  if (folder[0] == '/' && !makeFolders(folder)) return writeError("cannot make the state folder", folder);
  // For a relative path only the last folder is made: "a/b" needs "a" to be there already.
  if (folder[0] != '/' && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return errnoError(ErrorCode::kCannotWrite, "cannot make the state folder", folder);
  }
  // From here on the folder is reached through this descriptor. The checks below look at the very
  // folder whose records are later opened with openat, even if the path comes to name another one.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errnoError(ErrorCode::kCannotWrite, "cannot open the state folder", folder);
  // Whoever may write the records may lower the sequence a folder is held
  // to, so the folder is taken only when its owner alone may.
  struct stat status;
  if (fstat(dir.get(), &status) != 0)
    return errnoError(ErrorCode::kCannotWrite, "cannot look at the state folder", folder);
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return {ErrorCode::kStateDamaged, "the state folder " + quotedName(folder) + " belongs to user " +
                                          std::to_string(status.st_uid) + ", not to this one"};
  }
  // Mode 0755 passes, 0775 does not, and a sticky bit makes no difference: 1777 is refused too.
  if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    return {ErrorCode::kStateDamaged, "the state folder " + quotedName(folder) +
                                          " may be written by other users; make it its owner's only (chmod go-w)"};
  }
  // `store` is touched only once every check has passed. The constructor is private, which is why
  // std::make_unique cannot be used.
  store.reset(new StateStore(std::move(dir), folder));
  return {};
}

// With last 1 and pending 4 the floor is 4. With one number set it is that one, and with neither
// the result is empty, since `pending` is then empty as well.
std::optional<uint64_t> SequenceRecord::floor() const {
  if (last && pending) return std::max(*last, *pending);
  return last ? last : pending;
}

Error StateStore::readRecord(const std::string& product, const std::string& folder, SequenceRecord& record) const {
  record = SequenceRecord{};
  if (Error error = checkFolder(folder)) return error;
  const std::string name = recordName(product, folder);
  const std::string shown = path_ + "/" + name;
  // O_NONBLOCK keeps a FIFO under this name from blocking the open, and O_NOFOLLOW turns a
  // symbolic link into ELOOP, which the check further down reports as not a record.
  UniqueFd fd(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // ENOENT alone means that nothing was recorded. If other failures were read that way, an
  // unreadable record would drop the floor and let an older release in.
  if (!fd && errno == ENOENT) return {};
  if (!fd && errno != ELOOP) return errnoError(ErrorCode::kStateDamaged, "cannot read the record", shown);
  struct stat status;
  // A missing descriptor can only mean ELOOP by now. The size is checked before the buffer below
  // is allocated, so a huge file costs no memory.
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMostRecordBytes) {
    return {ErrorCode::kStateDamaged, shown + " is not a record of the last release; remove it to start afresh"};
  }
  std::string text(static_cast<size_t>(status.st_size), '\0');
  if (Error error = readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size(),
                           ErrorCode::kStateDamaged, "cannot read the record " + shown + ": ")) {
    return error;
  }
  ParsedRecord parsed;
  // The words inside must match the ones asked for, so a record copied or renamed from another
  // product or folder is not believed.
  if (!parseRecord(text, parsed) || parsed.product != product || parsed.folder != folder) {
    return {ErrorCode::kStateDamaged,
            shown + " is damaged, or records another product or folder; remove it to start afresh"};
  }
  record = parsed.numbers;
  return {};
}

Error StateStore::lastSequence(const std::string& product, const std::string& folder,
                               std::optional<uint64_t>& sequence) const {
  sequence.reset();
  SequenceRecord record;
  if (Error error = readRecord(product, folder, record)) return error;
  sequence = record.floor();
  return {};
}

Error StateStore::recordPending(const std::string& product, const std::string& folder, const SequenceRecord& record,
                                uint64_t sequence) const {
  if (Error error = checkFolder(folder)) return error;
  // The last number comes from the caller's copy, not from the disk, so `record` has to be what
  // readRecord gave under the same lock. A pending number already in it is overwritten.
  SequenceRecord pending = record;
  pending.pending = sequence;
  return writeRecord(recordName(product, folder), recordText(product, folder, pending));
}

Error StateStore::recordSequence(const std::string& product, const std::string& folder, uint64_t sequence) const {
  if (Error error = checkFolder(folder)) return error;
  // Starting from an empty record is what drops the pending line.
  SequenceRecord done;
  done.last = sequence;
  return writeRecord(recordName(product, folder), recordText(product, folder, done));
}

Error StateStore::writeRecord(const std::string& name, const std::string& text) const {
  const std::string side = name + ".new";
  const std::string shown = path_ + "/" + name;
  // The lock is held: a side file under this name is one a killed run left.
  unlinkat(dir_.get(), side.c_str(), 0);
  ReplaceFile file(dir_.get(), name, shown);
  // Gives "sequence-HEX.new", then "sequence-HEX.new1" and so on. Each name has a dot, which
  // otherProducts relies on to pass side files over.
  auto namer = [&side](int attempt) { return attempt == 0 ? side : side + std::to_string(attempt); };
  if (Error error = file.create(namer, O_WRONLY | O_CLOEXEC, 0600)) {
    return errno == ENOSPC || errno == EDQUOT ? Error{ErrorCode::kNoSpace, error.detail()} : error;
  }
  // The data must reach the disk before the rename: otherwise a crash could leave the record's
  // name on a file whose content was never written.
  if (!writeAll(file.fd(), text) || fsync(file.fd()) != 0) return writeError("cannot write", shown);
  bool durable = false;
  if (Error error = file.replace(&durable)) return error;
  // By now the new record may already stand under its name, so this error does not mean that the
  // old one is still in force.
  if (!durable) return {ErrorCode::kCannotWrite, "cannot sync the state folder " + path_};
  return {};
}

Error StateStore::otherProducts(const std::string& product, const std::string& folder,
                                std::vector<std::string>& others) const {
  others.clear();
  if (Error error = checkFolder(folder)) return error;
  std::vector<std::string> names;
  if (Error error = namesInFolder(dir_.get(), ErrorCode::kStateDamaged, "cannot list the state folder", path_, names)) {
    return error;
  }
  const std::string own = recordName(product, folder);
  for (const std::string& name : names) {
    // Side files carry a dot: "sequence-HEX.new".
    if (name.rfind(kRecordPrefix, 0) != 0 || name.find('.') != std::string::npos) continue;
    if (name == own) continue;
    UniqueFd fd(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    // A bad file is skipped here, where readRecord would fail: one damaged record must not hide
    // the products named in the others.
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMostRecordBytes) continue;
    std::string text(static_cast<size_t>(status.st_size), '\0');
    ParsedRecord parsed;
    if (readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size(), ErrorCode::kStateDamaged)) continue;
    if (!parseRecord(text, parsed) || parsed.folder != folder || parsed.product == product) continue;
    // The name must be the one its words give, or it is no record of them.
    if (recordName(parsed.product, parsed.folder) == name) others.push_back(parsed.product);
  }
  return {};
}

}  // namespace drevix::update
