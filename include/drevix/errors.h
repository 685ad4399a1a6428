// libdrevix's one error type: a code that callers branch on and a detail that
// people read. Every library function that can fail returns an Error; none
// throws, and none prints.
//
// The codes are stable: their numbers never change and new ones are only
// added at the end, so a program may map them to its own exit statuses and
// messages (DrevixApply keeps its historic table that way).
#ifndef DREVIX_ERRORS_H_
#define DREVIX_ERRORS_H_

#include <string>
#include <utility>

#include "drevix/export.h"

namespace drevix {

enum class ErrorCode : int {
  kOk = 0,
  kNoMemory = 1,         // memory ran out
  kNoMemoryForOld = 2,   // no room to hold the old content (DrevixApply tells it apart)
  kOldUnreadable = 3,    // the old file cannot be opened or read, is not a regular file, or is empty
  kNewUnreadable = 4,    // the new file (when making an entry) cannot be opened or read
  kPatchUnreadable = 5,  // the patch file cannot be opened or read
  kPatchDamaged = 6,     // not a patch file, or a header, stream or tuple is damaged
  kEntryMismatch = 7,    // the entry found does not fit the old file, or rebuilds another content
  kCannotWrite = 8,      // a file cannot be written or put in place
  kRefused = 9,          // the request cannot be met as asked (an entry already there, equal contents)
  kChanged = 10,         // a file changed while it was read
  kInvalidArgument = 11, // the caller's arguments are not usable
  kInternal = 12,        // a fault in libdrevix itself
  kNoSpace = 22,         // a file system has no room left
  kNoEntry = 27,         // (drevix_apply of drevix_c.h) the patch file has no entry for the old file
#ifdef DREVIX_UPDATE_CODES
  // The codes of releases and updates, which no function of drevix.h
  // returns: Drevix's own code is built with them, and the C API
  // (drevix/drevix_c.h) has them all as drevix_error.
  kReleaseDamaged = 13,  // a release manifest, signature or key is damaged, hostile or of another format
  kNotAuthentic = 14,    // a signature does not verify with the key given, or its signed comment disagrees
  kUnreachable = 15,     // a release source cannot be reached, or a transfer from it broke off
  kNotInSource = 16,     // a release source does not have the file asked for
  kTooLarge = 17,        // more bytes arrived than the file's size cap allows
  kTruncated = 18,       // a file of a release source ends before its expected size
  kFolderRefused = 19,   // a folder cannot be switched to a new tree in one step
  kStateDamaged = 20,    // a record of the state folder cannot be read as one
  kBusy = 21,            // another run holds the folder
  kExpired = 23,         // a release manifest's expiry has passed
  kRolledBack = 24,      // a release older than the one a folder was last brought to
  kFolderNotOurs = 25,   // a folder holds what no release of the product is known to have put there
  kOtherProduct = 26,    // a folder holds a release of another product
  kCancelled = 28,       // the caller cancelled the run
#endif
};

// A short, fixed name for each code ("no memory", "patch damaged", ...);
// "unknown error" for a number that is not a code.
DREVIX_API const char* errorName(ErrorCode code);

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  ErrorCode code() const { return code_; }
  // What went wrong, naming the file concerned; empty on success.
  const std::string& detail() const { return detail_; }
  bool ok() const { return code_ == ErrorCode::kOk; }
  explicit operator bool() const { return !ok(); }  // true when it is an error

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string detail_;
};

}  // namespace drevix

#endif  // DREVIX_ERRORS_H_
