// The names of the error codes (drevix/errors.h).
#include "drevix/errors.h"

namespace drevix {

// Turns an error code into a fixed English phrase; the phrases are string literals, so the pointer
// stays valid for the whole run, must not be freed, and needs no memory even after kNoMemory.
const char* errorName(ErrorCode code) {
  // With no default label, a compiler that checks enum switches can point out an enumerator that
  // was given no phrase.
  switch (code) {
    // The library test walks the codes from 0 to kOtherProduct and fails on a repeated phrase, so
    // a new one must differ from the rest.
    case ErrorCode::kOk: return "no error";
    case ErrorCode::kNoMemory: return "no memory";
    case ErrorCode::kNoMemoryForOld: return "no memory for the old content";
    case ErrorCode::kOldUnreadable: return "old file unreadable";
    case ErrorCode::kNewUnreadable: return "new file unreadable";
    case ErrorCode::kPatchUnreadable: return "patch file unreadable";
    case ErrorCode::kPatchDamaged: return "patch file damaged";
    case ErrorCode::kEntryMismatch: return "entry does not fit";
    case ErrorCode::kCannotWrite: return "cannot write";
    case ErrorCode::kRefused: return "refused";
    case ErrorCode::kChanged: return "file changed";
    case ErrorCode::kInvalidArgument: return "invalid argument";
    case ErrorCode::kInternal: return "internal error";
    case ErrorCode::kNoSpace: return "no space left";
    case ErrorCode::kReleaseDamaged: return "release damaged";
    case ErrorCode::kNotAuthentic: return "not authentic";
    case ErrorCode::kUnreachable: return "source unreachable";
    case ErrorCode::kNotInSource: return "not in the source";
    case ErrorCode::kTooLarge: return "over the size cap";
    case ErrorCode::kTruncated: return "ends early";
    case ErrorCode::kFolderRefused: return "folder refused";
    case ErrorCode::kStateDamaged: return "state record damaged";
    case ErrorCode::kBusy: return "folder busy";
    case ErrorCode::kExpired: return "release expired";
    case ErrorCode::kRolledBack: return "release rolled back";
    case ErrorCode::kFolderNotOurs: return "folder not recognised";
    case ErrorCode::kOtherProduct: return "another product's folder";
    case ErrorCode::kNoEntry: return "no entry";
    case ErrorCode::kCancelled: return "cancelled";
  }
  // Reached by a value no case names, such as 999 cast to ErrorCode.
  return "unknown error";
}

}  // namespace drevix
