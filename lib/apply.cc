// The applying side of libdrevix: the public names over the applier.
#include "applier/apply.h"
#include "applier/lookup.h"
#include "drevix/drevix.h"

namespace drevix {

Error findEntry(const std::string& oldPath, const std::string& patchPath, EntryMatch& match) {
  match = EntryMatch{};
  EntryCursor cursor;
  LookupResult result;
  FileStamp oldStamp;
  Error error = lookUpEntry(oldPath.c_str(), patchPath.c_str(), cursor, result, &oldStamp);
  if (error) return error;
  if (result == kLookupFound || result == kLookupUpToDate) {
    match.kind = result == kLookupFound ? MatchKind::kFound : MatchKind::kUpToDate;
    match.entryNumber = static_cast<uint64_t>(cursor.entryIndex);
    match.entryOffset = static_cast<uint64_t>(cursor.entryOffset);
    match.oldStamp = oldStamp;
  }
  return {};
}

Error applyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                 const EntryMatch& match, ApplyOutcome& outcome, const ApplyProgress& progress) {
  outcome = ApplyOutcome::kNoEntry;
  if (match.kind != MatchKind::kFound || match.entryOffset > static_cast<uint64_t>(INT64_MAX)) {
    return {ErrorCode::kInvalidArgument, "applyEntry needs an entry that findEntry found"};
  }
  bool upToDate = false;
  Error error = applyEntryAt(oldPath.c_str(), newPath.c_str(), patchPath.c_str(),
                             static_cast<int64_t>(match.entryOffset), match.oldStamp, progress, upToDate);
  if (!error) outcome = upToDate ? ApplyOutcome::kUpToDate : ApplyOutcome::kApplied;
  return error;
}

Error applyPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                 ApplyOutcome& outcome) {
  outcome = ApplyOutcome::kNoEntry;
  EntryMatch match;
  Error error = findEntry(oldPath, patchPath, match);
  if (error) return error;
  switch (match.kind) {
    case MatchKind::kNoEntry: return {};
    case MatchKind::kUpToDate: outcome = ApplyOutcome::kUpToDate; return {};
    case MatchKind::kFound: break;
  }
  return applyEntry(oldPath, newPath, patchPath, match, outcome);
}

}  // namespace drevix
