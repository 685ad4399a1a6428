// Where an application writes the new content before it is put in place:
// a temporary file in /tmp, which is the rule, or one beside the target
// when /tmp is another file system and the content is large or does not fit
// there. On a tmpfs /tmp a large temporary file is memory again, and a full
// /tmp would fail an update that the target's file system has room for.
// The file is removed when the object goes, and by a terminating signal,
// unless it was put in place (or kept on purpose).
#ifndef DREVIX_APPLIER_STAGED_FILE_H_
#define DREVIX_APPLIER_STAGED_FILE_H_

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "applier/tempfile.h"
#include "common/replace_file.h"
#include "common/signal_cleanup.h"
#include "common/target_place.h"
#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix {

// New contents above this size go beside a target on another file system
// than /tmp.
inline constexpr uint64_t kStagedBesideFrom = uint64_t{64} << 20;

// Whether the new content of `size` bytes for `target` goes beside it:
// /tmp is another file system than the target's folder, and the content is
// larger than `besideFrom` or larger than /tmp's free room. `tmp` is where
// the temporary files go otherwise.
bool stagesBeside(const char* target, uint64_t size, uint64_t besideFrom = kStagedBesideFrom,
                  const char* tmp = "/tmp");

class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file for the new content of `target`, beside it when
  // `beside` and that works, else in /tmp. kCannotWrite when neither can
  // be made.
  Error create(const char* target, bool beside);

  int fd() const { return sibling_ ? sibling_->fd() : fd_.get(); }
  const std::string& path() const { return shown_; }
  bool beside() const { return sibling_ != nullptr; }

  // Gives the written file the old file's owner, group and mode, and the
  // entry's time, and puts it at `target` durably. kCannotWrite on failure;
  // the detail tells when the target was rewritten in part and the
  // temporary file kept as the only complete copy. Without `sync`, for a
  // caller that syncs the file system itself, nothing is synced.
  Error putInPlace(const struct stat& old, time_t newTime, const char* target, bool sync = true);

 private:
  Error createInTmp();
  Error moveFromTmp(const char* target, bool sync);

  std::array<char, kTempPathSize> tmpPath_{};
  OwnedTempFile tmpOwner_;
  TargetPlace place_;
  std::unique_ptr<ReplaceFile> sibling_;
  UniqueFd fd_;
  std::string shown_;
};

}  // namespace drevix

#endif  // DREVIX_APPLIER_STAGED_FILE_H_
