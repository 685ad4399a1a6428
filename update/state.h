// What an update keeps outside the folder it updates: the last sequence
// number each folder was brought to for each product, so that an older
// release is never taken for a newer one. The records live in a state
// folder of their own, named from a SHA-256 digest of the folder's absolute
// path, so that any path, however long, gives one short name. (The lock
// that keeps two runs apart is the folder's own: folder_lock.h.)
#ifndef DREVIX_UPDATE_STATE_H_
#define DREVIX_UPDATE_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix::update {

// The state folder when none is given: /var/lib/drevix for the superuser,
// else $XDG_STATE_HOME/drevix when that is an absolute path, else
// HOME/.local/state/drevix. Empty when none of them can be had.
std::string defaultStateFolder(bool superuser, const char* xdgStateHome, const std::string& home);

// `given` when not empty, else the default for this process's user (its
// home from the password database) and environment; kInvalidArgument when
// there is none.
Error chooseStateFolder(const std::string& given, std::string& folder);

class StateStore {
 public:
  // Opens the state folder, made (mode 0700) with the folders above it
  // when missing. kStateDamaged when it belongs to another user than this
  // one or the superuser, or others than its owner may write it.
  static Error open(const std::string& folder, std::unique_ptr<StateStore>& store);

  // The last sequence number recorded for `product` and `folder`, or
  // nothing when there is no record. kStateDamaged for a record that is
  // not one, or is another product's or folder's.
  Error lastSequence(const std::string& product, const std::string& folder, std::optional<uint64_t>& sequence) const;
  // Records `sequence` in one step: written beside, synced, renamed over
  // the old record, the state folder synced. Call it with the folder's
  // lock held.
  Error recordSequence(const std::string& product, const std::string& folder, uint64_t sequence) const;

  const std::string& path() const { return path_; }

 private:
  StateStore(UniqueFd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

  UniqueFd dir_;
  std::string path_;
};

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_STATE_H_
