// What an update keeps outside the folder it updates: the last sequence
// number each folder was brought to for each product, so that an older
// release is never taken for a newer one. The records live in a state
// folder of their own, named from a SHA-256 digest of the folder's absolute
// path, so that any path, however long, gives one short name. (The lock
// that keeps two runs apart is the folder's own: folder_lock.h.) A record
// reads
//
//   drevix-update-state 1
//   product ID
//   folder PATH
//   sequence N     the last one; missing until the first switch is recorded
//   pending M      only while a switch to M is not recorded as done
//
// with words written as folder_marker.h's recordWord writes them.
#ifndef DREVIX_UPDATE_STATE_H_
#define DREVIX_UPDATE_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix::update {

// The state folder when none is given: /var/lib/drevix for the superuser,
// else $XDG_STATE_HOME/drevix when that is an absolute path, else
// HOME/.local/state/drevix. Empty when none of them can be had.
std::string defaultStateFolder(bool superuser, const char* xdgStateHome, const std::string& home);

// `given` when not empty, else defaultStateFolder of the rest, which the
// program reads from its user and environment; kInvalidArgument when there
// is none.
Error chooseStateFolder(const std::string& given, bool superuser, const char* xdgStateHome, const std::string& home,
                        std::string& folder);

// What the state folder records of one product's folder.
struct SequenceRecord {
  std::optional<uint64_t> last;     // the sequence number it was last brought to
  std::optional<uint64_t> pending;  // one a run was switching it to, and did not record as done
  // The highest of the two: the folder may be at either.
  std::optional<uint64_t> floor() const;
};

class StateStore {
 public:
  // Opens the state folder, made (mode 0700) with the folders above it
  // when missing. kStateDamaged when it belongs to another user than this
  // one or the superuser, or others than its owner may write it.
  static Error open(const std::string& folder, std::unique_ptr<StateStore>& store);

  // The record of `product` and `folder`; both numbers unset when there is
  // none. kStateDamaged for a record that is not one, or is another
  // product's or folder's.
  Error readRecord(const std::string& product, const std::string& folder, SequenceRecord& record) const;
  // The record's floor (SequenceRecord::floor), or nothing when there is
  // no record.
  Error lastSequence(const std::string& product, const std::string& folder, std::optional<uint64_t>& sequence) const;
  // Records that `folder` is about to be switched to `sequence`, keeping
  // the last one of `record`, before the switch: from then on nothing
  // below `sequence` is taken, whether the switch happened or not.
  Error recordPending(const std::string& product, const std::string& folder, const SequenceRecord& record,
                      uint64_t sequence) const;
  // Records `sequence` as the last, nothing pending. Each record is written
  // in one step: beside, synced, renamed over the old one, the state
  // folder synced; kNoSpace when a file system is full. Call these with the
  // folder's lock held.
  Error recordSequence(const std::string& product, const std::string& folder, uint64_t sequence) const;
  // The products other than `product` that have a record of `folder`.
  // Records that cannot be read are passed over: they are no one's.
  Error otherProducts(const std::string& product, const std::string& folder, std::vector<std::string>& others) const;

  const std::string& path() const { return path_; }

 private:
  StateStore(UniqueFd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  Error writeRecord(const std::string& name, const std::string& text) const;

  UniqueFd dir_;
  std::string path_;
};

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_STATE_H_
