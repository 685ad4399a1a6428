#include "update/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/error.h"
#include "common/home_directory.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/replace_file.h"
#include "common/write_all.h"
#include "release/sha256.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

constexpr char kRecordHeader[] = "drevix-update-state 1\n";
// Far above any record: a product id and a path, escaped, and a number.
constexpr off_t kMostRecordBytes = 64 * 1024;

std::string hexDigest(const std::string& text) { return sha256Hex(sha256Of(text)); }

// Printable ASCII but '%' stays; every other byte is "%XX", so that a line
// holds any name and a newline ends it.
bool keptInRecord(unsigned char c) { return c > ' ' && c < 0x7f && c != '%'; }
std::string escaped(const std::string& text) { return percentEncoded(text, keptInRecord); }

std::string recordName(const std::string& product, const std::string& folder) {
  return "sequence-" + hexDigest(product + std::string(1, '\0') + folder);
}

std::string recordText(const std::string& product, const std::string& folder, uint64_t sequence) {
  return std::string(kRecordHeader) + "product " + escaped(product) + "\nfolder " + escaped(folder) + "\nsequence " +
         std::to_string(sequence) + "\n";
}

// The sequence number at the end of `text`, written the one way
// std::to_string writes it.
std::optional<uint64_t> parseSequence(const std::string& text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Makes `path` and every missing folder above it.
bool makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

Error checkFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return {ErrorCode::kInvalidArgument, "not an absolute path: \"" + folder + "\""};
  return {};
}

}  // namespace

std::string defaultStateFolder(bool superuser, const char* xdgStateHome, const std::string& home) {
  if (superuser) return "/var/lib/drevix";
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/drevix";
  if (!home.empty() && home[0] == '/') return home + "/.local/state/drevix";
  return {};
}

Error chooseStateFolder(const std::string& given, std::string& folder) {
  folder = given.empty() ? defaultStateFolder(geteuid() == 0, getenv("XDG_STATE_HOME"), homeDirectory()) : given;
  if (folder.empty()) return {ErrorCode::kInvalidArgument, "no state folder: this user has no home folder; give one"};
  return {};
}

Error StateStore::open(const std::string& folder, std::unique_ptr<StateStore>& store) {
  if (folder.empty()) return {ErrorCode::kInvalidArgument, "the state folder is empty"};
  if (folder[0] == '/' && !makeFolders(folder)) return writeError("cannot make the state folder", folder);
  if (folder[0] != '/' && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return errnoError(ErrorCode::kCannotWrite, "cannot make the state folder", folder);
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errnoError(ErrorCode::kCannotWrite, "cannot open the state folder", folder);
  // Whoever may write the records may lower the sequence a folder is held
  // to, so the folder is taken only when its owner alone may.
  struct stat status;
  if (fstat(dir.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot look at the state folder", folder);
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return {ErrorCode::kStateDamaged, "the state folder " + quotedName(folder) + " belongs to user " +
                                          std::to_string(status.st_uid) + ", not to this one"};
  }
  if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    return {ErrorCode::kStateDamaged, "the state folder " + quotedName(folder) +
                                          " may be written by other users; make it its owner's only (chmod go-w)"};
  }
  store.reset(new StateStore(std::move(dir), folder));
  return {};
}

Error StateStore::lastSequence(const std::string& product, const std::string& folder,
                               std::optional<uint64_t>& sequence) const {
  sequence.reset();
  if (Error error = checkFolder(folder)) return error;
  const std::string name = recordName(product, folder);
  const std::string shown = path_ + "/" + name;
  UniqueFd fd(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return {};
  if (!fd && errno != ELOOP) return errnoError(ErrorCode::kStateDamaged, "cannot read the record", shown);
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMostRecordBytes) {
    return {ErrorCode::kStateDamaged, shown + " is not a record of the last release; remove it to start afresh"};
  }
  std::string text(static_cast<size_t>(status.st_size), '\0');
  std::string why = readAt(fd.get(), 0, reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (!why.empty()) return {ErrorCode::kStateDamaged, "cannot read the record " + shown + ": " + why};
  const std::string start = recordText(product, folder, 0);
  const size_t prefix = start.size() - 2;  // all but "0\n"
  std::optional<uint64_t> value;
  if (text.size() > prefix && text.compare(0, prefix, start, 0, prefix) == 0 && text.back() == '\n') {
    value = parseSequence(text.substr(prefix, text.size() - prefix - 1));
  }
  if (!value) {
    return {ErrorCode::kStateDamaged, shown + " is damaged, or records another product or folder; remove it to start afresh"};
  }
  sequence = value;
  return {};
}

Error StateStore::recordSequence(const std::string& product, const std::string& folder, uint64_t sequence) const {
  if (Error error = checkFolder(folder)) return error;
  const std::string name = recordName(product, folder);
  const std::string side = name + ".new";
  // The lock is held: a side file under this name is one a killed run left.
  unlinkat(dir_.get(), side.c_str(), 0);
  ReplaceFile file(dir_.get(), name, path_ + "/" + name);
  auto namer = [&side](int attempt) { return attempt == 0 ? side : side + std::to_string(attempt); };
  if (Error error = file.create(namer, O_WRONLY | O_CLOEXEC, 0600)) return error;
  const std::string text = recordText(product, folder, sequence);
  if (Error error = file.write(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return error;
  bool durable = false;
  if (Error error = file.replace(&durable)) return error;
  if (!durable) return {ErrorCode::kCannotWrite, "cannot sync the state folder " + path_};
  return {};
}

}  // namespace drevix::update
