// The applying side of libdrevix: the public names over the applier.
#include <new>

#include "applier/apply.h"
#include "applier/lookup.h"
#include "applier/overlap.h"
#include "drevix/drevix.h"
#include "lib/no_throw.h"

namespace drevix {
namespace {

// Finds the entry of a patch file that fits an old file and applies it to make the new file, in
// two steps or in one. The finding and applying functions reset their output first and then run
// the work inside noThrow, so nothing from an earlier call is left in it. matchOf turns a lookup's
// answer into the public match; for an answer other than found or up to date it changes nothing
// and relies on that reset. The match then carries the entry's offset and the old file's stamp
// from finding to applying.
void matchOf(LookupResult result, const EntryCursor& cursor, const FileStamp& oldStamp, EntryMatch& match) {
  if (result == kLookupFound || result == kLookupUpToDate) {
    match.kind = result == kLookupFound ? MatchKind::kFound : MatchKind::kUpToDate;
    match.entryNumber = static_cast<uint64_t>(cursor.entryIndex);
    match.entryOffset = static_cast<uint64_t>(cursor.entryOffset);
    match.oldStamp = oldStamp;
  }
}

}  // namespace

Error findEntry(const std::string& oldPath, const std::string& patchPath, EntryMatch& match) {
  match = EntryMatch{};
  return noThrow("find the entry", [&]() -> Error {
    EntryCursor cursor;
    // Has no start value, so it may be read only once lookUpEntry has returned no error.
    LookupResult result;
    FileStamp oldStamp;
    Error error = lookUpEntry(oldPath.c_str(), patchPath.c_str(), cursor, result, &oldStamp);
    if (error) return error;
    matchOf(result, cursor, oldStamp, match);
    return {};
  });
}

// The path stays beside the scan because find hands both to lookUpEntry.
struct EntryFinder::Headers {
  std::string patchPath;
  ScannedHeaders scanned;
};

// These members are defaulted only after Headers is complete, because destroying the held headers
// needs the whole type.
EntryFinder::EntryFinder() = default;
EntryFinder::~EntryFinder() = default;
EntryFinder::EntryFinder(EntryFinder&&) noexcept = default;
EntryFinder& EntryFinder::operator=(EntryFinder&&) noexcept = default;

// The headers are scanned into a local object that moves into finder as the last step, so when
// memory runs out finder keeps what it held. OK means only that nothing was thrown; what
// scanHeaders stored is handed to the lookup in find.
Error EntryFinder::open(const std::string& patchPath, EntryFinder& finder) {
  try {
    auto headers = std::make_unique<Headers>();
    headers->patchPath = patchPath;
    scanHeaders(patchPath.c_str(), headers->scanned);
    finder.headers_ = std::move(headers);
  } catch (const std::exception&) {  // bad_alloc, or length_error for a count no memory holds
    // Joining the message allocates as well, so it too runs inside noThrow.
    return noThrow("hold the entry headers", [&] {
      return Error(ErrorCode::kNoMemory, "cannot hold the entry headers of " + patchPath);
    });
  }
  return {};
}

// Works as findEntry does, but from the headers that open scanned, so one scan serves many old
// files.
Error EntryFinder::find(const std::string& oldPath, EntryMatch& match) const {
  match = EntryMatch{};
  return noThrow("find the entry", [&]() -> Error {
    // headers_ is null in a finder that was never opened and in one that was moved from.
    if (!headers_) return {ErrorCode::kInvalidArgument, "find needs an EntryFinder that open made"};
    EntryCursor cursor;
    LookupResult result;
    FileStamp oldStamp;
    Error error =
        lookUpEntry(oldPath.c_str(), headers_->scanned, headers_->patchPath.c_str(), cursor, result, &oldStamp);
    if (error) return error;
    matchOf(result, cursor, oldStamp, match);
    return {};
  });
}

Error applyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                 const EntryMatch& match, ApplyOutcome& outcome, const ApplyOptions& options) {
  outcome = ApplyOutcome::kNoEntry;
  return noThrow("apply the entry", [&]() -> Error {
    // The offset goes on as int64_t, so a value above INT64_MAX is refused: 2^63 would turn
    // negative in the cast. An up-to-date match is refused too, as only a found one can be
    // applied.
    if (match.kind != MatchKind::kFound || match.entryOffset > static_cast<uint64_t>(INT64_MAX)) {
      return {ErrorCode::kInvalidArgument, "applyEntry needs an entry that findEntry found"};
    }
    bool upToDate = false;
    Error error = applyEntryAt(oldPath.c_str(), newPath.c_str(), patchPath.c_str(),
                               static_cast<int64_t>(match.entryOffset), match.oldStamp, options.progress, upToDate,
                               options.syncEach);
    if (!error) outcome = upToDate ? ApplyOutcome::kUpToDate : ApplyOutcome::kApplied;
    return error;
  });
}

// The outcome is reset here as well, because a failure while the options are built ends the call
// before the other overload can reset it.
Error applyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                 const EntryMatch& match, ApplyOutcome& outcome, const ApplyProgress& progress) {
  outcome = ApplyOutcome::kNoEntry;
  // Copying the progress function may allocate.
  return noThrow("apply the entry",
                 [&] { return applyEntry(oldPath, newPath, patchPath, match, outcome, ApplyOptions{progress, true}); });
}

Error findAndApplyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                        PatchResult& result, const ApplyOptions& options) {
  result = PatchResult{};
  Error error = noThrow("find and apply the entry", [&]() -> Error {
    LookupAndApply both;
    lookUpAndApply(oldPath.c_str(), newPath.c_str(), patchPath.c_str(), options.progress, options.syncEach, both);
    // The errors of the lookup and of the apply are kept in separate fields, so the caller can
    // tell which half failed.
    result.lookup = both.lookupError;
    if (result.lookup) return result.lookup;
    matchOf(both.lookup, both.cursor, both.oldStamp, result.match);
    if (!both.applied) return {};
    result.apply = both.applyError;
    if (!result.apply) result.outcome = both.upToDate ? ApplyOutcome::kUpToDate : ApplyOutcome::kApplied;
    return result.apply;
  });
  // Memory that ran out is the lookup's failure when no entry was taken yet.
  if (error.code() == ErrorCode::kNoMemory && !result.lookup && !result.apply) {
    if (result.match.kind == MatchKind::kFound) {
      result.apply = error;
    } else {
      result.lookup = error;
    }
  }
  return error;
}

// A patch without a fitting entry is no error here: the call returns OK with kNoEntry, and
// drevix_apply turns that into an error.
Error applyPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                 ApplyOutcome& outcome) {
  outcome = ApplyOutcome::kNoEntry;
  PatchResult result;
  if (Error error =
          noThrow("apply the patch", [&] { return findAndApplyEntry(oldPath, newPath, patchPath, result); })) {
    return error;
  }
  switch (result.match.kind) {
    case MatchKind::kNoEntry: return {};
    case MatchKind::kUpToDate: outcome = ApplyOutcome::kUpToDate; return {};
    // A found entry can still end as up to date, so the outcome comes from the apply and not from
    // the match.
    case MatchKind::kFound: outcome = result.outcome; return {};
  }
  return {};
}

}  // namespace drevix
