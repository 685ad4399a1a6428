// The C API (drevix/drevix_c.h) over the C++ functions and the updater.
// Every function catches what the C++ side might throw: nothing crosses.
#include "drevix/drevix_c.h"

#include <atomic>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/regular_file.h"
#include "drevix/drevix.h"
#include "lib/no_throw.h"
#include "release/minisign.h"
#include "release/release_check.h"
#include "release/release_layout.h"
#include "update/updater.h"

#ifndef DREVIX_VERSION
#error "DREVIX_VERSION must be defined by the build"
#endif
// Lets C programs apply, make and verify patch entries, check a signed release and update a
// folder. Each of these calls hands its work as a lambda to run, which clears the caller's result,
// keeps exceptions in, and turns the Error into a C code and a message. The lambda checks its
// pointers before it builds C++ strings from them, and adds its report lines to the result.
// Results and cancel tokens are made and freed through this API, and a NULL result is accepted
// throughout. The version and the error numbers are compared at compile time, so header and
// library cannot drift apart.
static_assert(std::string_view(DREVIX_VERSION_STRING) == DREVIX_VERSION,
              "drevix_c.h's version macros must be the project's version");
#define DREVIX_TEXT(x) #x
// The extra step expands the argument before # quotes it. DREVIX_TEXT alone would give the text
// "DREVIX_VERSION_MAJOR" and not the number.
#define DREVIX_NUMBER(x) DREVIX_TEXT(x)
// Adjacent literals join, so the numbers 1, 2 and 3 would have to match the string "1.2.3".
static_assert(std::string_view(DREVIX_VERSION_STRING) == DREVIX_NUMBER(DREVIX_VERSION_MAJOR) "." DREVIX_NUMBER(
                  DREVIX_VERSION_MINOR) "." DREVIX_NUMBER(DREVIX_VERSION_PATCH));

// Holds what the last call told. The accessors hand out pointers into these strings, so they last
// only until the result is used for another call or freed.
struct drevix_result {
  drevix_error code = DREVIX_OK;
  std::string message;
  std::vector<std::string> lines;
};

// Atomic, so that one thread can set it while another is inside drevix_update. The update gets a
// pointer to this flag, so the token must outlive the call.
struct drevix_cancel_token {
  std::atomic<bool> set{false};
};

namespace drevix {
namespace {

// The C code of each ErrorCode. The switch has no default, and this file
// is built with -Werror=switch: a code added to errors.h and not here
// stops the build. Each number is checked against the C enum's.
#define DREVIX_SAME(cpp, c)                                                                \
  static_assert(static_cast<int>(ErrorCode::cpp) == static_cast<int>(c), #cpp " != " #c); \
  case ErrorCode::cpp: return c;
drevix_error toC(ErrorCode code) {
  switch (code) {
    DREVIX_SAME(kOk, DREVIX_OK)
    DREVIX_SAME(kNoMemory, DREVIX_ERR_NO_MEMORY)
    DREVIX_SAME(kNoMemoryForOld, DREVIX_ERR_NO_MEMORY_FOR_OLD)
    DREVIX_SAME(kOldUnreadable, DREVIX_ERR_OLD_UNREADABLE)
    DREVIX_SAME(kNewUnreadable, DREVIX_ERR_NEW_UNREADABLE)
    DREVIX_SAME(kPatchUnreadable, DREVIX_ERR_PATCH_UNREADABLE)
    DREVIX_SAME(kPatchDamaged, DREVIX_ERR_PATCH_DAMAGED)
    DREVIX_SAME(kEntryMismatch, DREVIX_ERR_ENTRY_MISMATCH)
    DREVIX_SAME(kCannotWrite, DREVIX_ERR_CANNOT_WRITE)
    DREVIX_SAME(kRefused, DREVIX_ERR_REFUSED)
    DREVIX_SAME(kChanged, DREVIX_ERR_CHANGED)
    DREVIX_SAME(kInvalidArgument, DREVIX_ERR_INVALID_ARGUMENT)
    DREVIX_SAME(kInternal, DREVIX_ERR_INTERNAL)
    DREVIX_SAME(kNoSpace, DREVIX_ERR_NO_SPACE)
    DREVIX_SAME(kNoEntry, DREVIX_ERR_NO_ENTRY)
    DREVIX_SAME(kReleaseDamaged, DREVIX_ERR_RELEASE_DAMAGED)
    DREVIX_SAME(kNotAuthentic, DREVIX_ERR_NOT_AUTHENTIC)
    DREVIX_SAME(kUnreachable, DREVIX_ERR_UNREACHABLE)
    DREVIX_SAME(kNotInSource, DREVIX_ERR_NOT_IN_SOURCE)
    DREVIX_SAME(kTooLarge, DREVIX_ERR_TOO_LARGE)
    DREVIX_SAME(kTruncated, DREVIX_ERR_TRUNCATED)
    DREVIX_SAME(kFolderRefused, DREVIX_ERR_FOLDER_REFUSED)
    DREVIX_SAME(kStateDamaged, DREVIX_ERR_STATE_DAMAGED)
    DREVIX_SAME(kBusy, DREVIX_ERR_BUSY)
    DREVIX_SAME(kExpired, DREVIX_ERR_EXPIRED)
    DREVIX_SAME(kRolledBack, DREVIX_ERR_ROLLED_BACK)
    DREVIX_SAME(kFolderNotOurs, DREVIX_ERR_FOLDER_NOT_OURS)
    DREVIX_SAME(kOtherProduct, DREVIX_ERR_OTHER_PRODUCT)
    DREVIX_SAME(kCancelled, DREVIX_ERR_CANCELLED)
  }
  // Reached only by a number that is none of the named codes, which an enum of a fixed underlying
  // type can hold.
  return DREVIX_ERR_INTERNAL;
}
#undef DREVIX_SAME

// The call's body, its Error told to the result. Whatever it throws ends
// here: memory running out as DREVIX_ERR_NO_MEMORY, anything else as
// DREVIX_ERR_INTERNAL.
template <typename Body>
drevix_error run(drevix_result* result, const char* what, Body&& body) noexcept {
  // Declared outside the try, so that whatever happened inside, the code and message below are
  // made from one Error.
  Error error;
  try {
    if (result != nullptr) {
      // Cleared before the body runs, so lines that the body adds stay even when it then returns
      // an error.
      result->code = DREVIX_OK;
      result->message.clear();
      result->lines.clear();
    }
    error = noThrow(what, std::forward<Body>(body));
  } catch (...) {
    // With no detail given, the message below falls back to the error's name.
    error = Error(ErrorCode::kInternal, std::string());
  }
  const drevix_error code = toC(error.code());
  if (result != nullptr) {
    // The code is stored before the message, because copying the message may throw and the code
    // must be there even then.
    result->code = code;
    try {
      if (!error.ok()) result->message = error.detail().empty() ? errorName(error.code()) : error.detail();
    } catch (...) {
      result->message.clear();  // the name is still to be had from the code
    }
  }
  return code;
}

// Builds a string and so may throw; it is called inside the bodies that run guards.
Error missing(const char* name) { return {ErrorCode::kInvalidArgument, std::string(name) + " is NULL"}; }

// Each of `paths`, named; the first missing one's error.
Error given(std::initializer_list<std::pair<const char*, const char*>> paths) {
  // Goes in the order of the list: with both old_path and new_path NULL, the message names
  // old_path.
  for (const auto& [name, value] : paths) {
    if (value == nullptr) return missing(name);
  }
  return {};
}

void addLine(drevix_result* result, std::string line) {
  if (result != nullptr) result->lines.push_back(std::move(line));
}

// A read error is returned before parsing, so parsePublicKey sees only text that was read in full.
Error readKey(const std::string& path, MinisignPublicKey& key) {
  std::string text;
  if (Error error = readWholeFile(path, 4096, "public key", text, ErrorCode::kReleaseDamaged)) return error;
  return parsePublicKey(text, key);
}

// The C side splits kUpdated in two: with firstInstall set it becomes DREVIX_UPDATE_INSTALLED,
// otherwise DREVIX_UPDATE_UPDATED. The switch leaves through break only for that case.
drevix_update_outcome outcomeOf(const update::UpdateReport& report) {
  switch (report.outcome) {
    case update::UpdateOutcome::kUpToDate: return DREVIX_UPDATE_CURRENT;
    case update::UpdateOutcome::kPlanned: return DREVIX_UPDATE_PLANNED;
    case update::UpdateOutcome::kUpdated: break;
  }
  return report.firstInstall ? DREVIX_UPDATE_INSTALLED : DREVIX_UPDATE_UPDATED;
}

}  // namespace
}  // namespace drevix

using drevix::Error;
using drevix::ErrorCode;

extern "C" {

// Takes an int, so a number outside the enum gets a name too and not a null pointer. The strings
// are literals and are not to be freed.
const char* drevix_update_outcome_name(int outcome) {
  switch (outcome) {
    case DREVIX_UPDATE_UPDATED: return "updated";
    case DREVIX_UPDATE_INSTALLED: return "installed";
    case DREVIX_UPDATE_CURRENT: return "up-to-date";
    case DREVIX_UPDATE_PLANNED: return "planned";
    default: return "unknown outcome";
  }
}

const char* drevix_error_name(int code) {
  // Any int is a value of ErrorCode, whose underlying type it is;
  // errorName names those that are codes.
  return drevix::errorName(static_cast<ErrorCode>(code));
}

const char* drevix_version(void) { return DREVIX_VERSION; }

// Gives NULL when memory is out. The other functions accept that, so a caller can go on with the
// returned codes alone.
drevix_result* drevix_result_new(void) { return new (std::nothrow) drevix_result; }

void drevix_result_free(drevix_result* result) { delete result; }

// A NULL result reads as DREVIX_OK, so without a result only the call's own return value tells of
// a failure.
drevix_error drevix_result_error(const drevix_result* result) { return result ? result->code : DREVIX_OK; }

const char* drevix_result_message(const drevix_result* result) { return result ? result->message.c_str() : ""; }

size_t drevix_result_line_count(const drevix_result* result) { return result ? result->lines.size() : 0; }

// An index past the end gives NULL, so a caller may also loop until NULL instead of asking for the
// count.
const char* drevix_result_line(const drevix_result* result, size_t index) {
  if (result == nullptr || index >= result->lines.size()) return nullptr;
  return result->lines[index].c_str();
}

// Unlike applyPatch, this treats a patch without an entry for the old file as an error. The
// outcome is written only on success and may be NULL.
drevix_error drevix_apply(const char* old_path, const char* new_path, const char* patch_path,
                          drevix_apply_outcome* outcome, drevix_result* result) {
  return drevix::run(result, "apply the entry", [&]() -> Error {
    if (Error error = drevix::given({{"old_path", old_path}, {"new_path", new_path}, {"patch_path", patch_path}}))
      return error;
    drevix::ApplyOutcome applied = drevix::ApplyOutcome::kNoEntry;
    if (Error error = drevix::applyPatch(old_path, new_path, patch_path, applied)) return error;
    if (applied == drevix::ApplyOutcome::kNoEntry) {
      return {ErrorCode::kNoEntry, std::string(patch_path) + " has no entry for " + old_path};
    }
    if (outcome != nullptr) *outcome = applied == drevix::ApplyOutcome::kApplied ? DREVIX_APPLIED : DREVIX_UP_TO_DATE;
    return {};
  });
}

drevix_error drevix_make_entry(const char* old_path, const char* new_path, const char* patch_path,
                               drevix_result* result) {
  return drevix::run(result, "make the entry", [&]() -> Error {
    if (Error error = drevix::given({{"old_path", old_path}, {"new_path", new_path}, {"patch_path", patch_path}}))
      return error;
    std::vector<uint8_t> entry;
    if (Error error = drevix::makeEntry(old_path, new_path, entry)) return error;
    // appendEntries takes a list, so the single entry is moved into one. The patch file is not
    // appended to until the entry has been made.
    std::vector<std::vector<uint8_t>> entries;
    entries.push_back(std::move(entry));
    return drevix::appendEntries(patch_path, entries);
  });
}

// Faults found in the patch are a report, not an error: the call can return DREVIX_OK with a count
// above zero. The count means something only with DREVIX_OK, since an error leaves it at 0.
drevix_error drevix_verify(const char* patch_path, uint64_t* faults, drevix_result* result) {
  if (faults != nullptr) *faults = 0;
  return drevix::run(result, "verify the patch file", [&]() -> Error {
    if (patch_path == nullptr) return drevix::missing("patch_path");
    drevix::VerifyReport report;
    if (Error error = drevix::verifyPatchFile(patch_path, {}, report)) return error;
    for (std::string& fault : report.faults) drevix::addLine(result, std::move(fault));
    if (faults != nullptr) *faults = report.faults.size();
    return {};
  });
}

// As in drevix_verify, differences do not make the call fail, so the caller has to look at the
// count.
drevix_error drevix_check_release(const char* release_folder, const char* key_path, const char* installed_folder,
                                  uint64_t* differences, drevix_result* result) {
  if (differences != nullptr) *differences = 0;
  return drevix::run(result, "check the release", [&]() -> Error {
    if (Error error = drevix::given({{"release_folder", release_folder}, {"key_path", key_path}})) return error;
    drevix::MinisignPublicKey key;
    if (Error error = drevix::readKey(key_path, key)) return error;
    const std::string folder = release_folder;
    drevix::Manifest manifest;
    drevix::MinisignSignature signature;
    // Comes before any use of the manifest: the expiry and the file lists below are read from what
    // this call accepted.
    if (Error error = drevix::readVerifiedManifest(folder + "/" + drevix::kManifestName,
                                                   folder + "/" + drevix::kSignatureName, key, manifest, signature)) {
      return error;
    }
    if (drevix::hasExpired(manifest, static_cast<int64_t>(std::time(nullptr)))) {
      return {ErrorCode::kExpired, "the release " + manifest.release + " has expired"};
    }
    std::vector<drevix::Difference> found;
    drevix::checkPatchFiles(folder, manifest, found);
    // installed_folder may be NULL; then only the release's own patch files are checked. Both
    // checks add to the same list, so the count covers both.
    if (installed_folder != nullptr) {
      if (Error error = drevix::compareFolder(installed_folder, manifest, found)) return error;
    }
    for (const drevix::Difference& difference : found) {
      drevix::addLine(result, difference.path + ": " + difference.what);
    }
    if (differences != nullptr) *differences = found.size();
    return {};
  });
}

drevix_cancel_token* drevix_cancel_token_new(void) { return new (std::nothrow) drevix_cancel_token; }

void drevix_cancel_token_free(drevix_cancel_token* token) { delete token; }

void drevix_cancel(drevix_cancel_token* token) {
  if (token != nullptr) token->set.store(true);
}

// A token stays set after the run it stopped. Without a reset, the next update given the same
// token is cancelled as well.
void drevix_cancel_reset(drevix_cancel_token* token) {
  if (token != nullptr) token->set.store(false);
}

int drevix_cancelled(const drevix_cancel_token* token) { return token != nullptr && token->set.load() ? 1 : 0; }

void drevix_update_options_init(drevix_update_options* options) {
  if (options == nullptr) return;
  *options = drevix_update_options{};
  // drevix_update compares this size with its own, which catches options that were never
  // initialised or have a struct of another size.
  options->size = sizeof(drevix_update_options);
  // The limits come from FetchOptions itself, so the C defaults follow the C++ ones.
  const drevix::update::FetchOptions fetch;
  options->timeout_ms = fetch.timeLimitMs;
  options->min_bytes_per_second = fetch.minBytesPerSecond;
}

drevix_error drevix_update(const drevix_update_options* options, drevix_update_outcome* outcome,
                           drevix_result* result) {
  return drevix::run(result, "update the folder", [&]() -> Error {
    if (options == nullptr) return drevix::missing("options");
    // Checked before the other fields are read, since with another size their places in the struct
    // may differ.
    if (options->size != sizeof(drevix_update_options)) {
      return {ErrorCode::kInvalidArgument, "the options were not made by drevix_update_options_init"};
    }
    if (Error error = drevix::given({{"source", options->source},
                                     {"folder", options->folder},
                                     {"key_path", options->key_path},
                                     {"state_folder", options->state_folder}})) {
      return error;
    }
    drevix::update::UpdateOptions update;
    update.source = options->source;
    update.folder = options->folder;
    update.publicKeyPath = options->key_path;
    update.stateFolder = options->state_folder;
    update.dryRun = options->dry_run != 0;
    update.adopt = options->adopt != 0;
    if (options->lock_wait_ms != 0) {
      update.wait.wait = true;
      // The wait is capped at 365 days, which is 31536000000 ms, before the cast. Uncapped,
      // UINT64_MAX would become a negative wait.
      update.wait.timeout = std::chrono::milliseconds(
          static_cast<int64_t>(std::min<uint64_t>(options->lock_wait_ms, uint64_t{365} * 86400 * 1000)));
    }
    update.fetch.timeLimitMs = options->timeout_ms;
    update.fetch.minBytesPerSecond = options->min_bytes_per_second;
    if (options->ca_bundle != nullptr) update.fetch.caBundle = options->ca_bundle;
    update.fetch.userAgent = options->user_agent != nullptr ? options->user_agent : "libdrevix/" DREVIX_VERSION;
    // Zero means the system clock; another value sets the time the update works with.
    update.now = options->now != 0 ? options->now : static_cast<int64_t>(std::time(nullptr));
    if (options->progress != nullptr) {
      // Function and context are copied into the lambda, but told lives only for the one call, so
      // the callback must copy the numbers it wants to keep.
      update.progress = [fn = options->progress, context = options->progress_context](
                            const drevix::update::UpdateProgress& now) {
        const drevix_progress told{now.fetchedBytes, now.plannedBytes, now.donePaths, now.totalPaths};
        fn(&told, context);
      };
    }
    if (options->cancel != nullptr) update.cancel = &options->cancel->set;
    drevix::update::UpdateReport report;
    Error error = drevix::update::runUpdate(update, report);
    // Added before the error is returned, so a failed run also tells its warnings. The outcome
    // below is written only on success.
    for (std::string& warning : report.warnings) drevix::addLine(result, std::move(warning));
    if (!error && outcome != nullptr) *outcome = drevix::outcomeOf(report);
    return error;
  });
}

}  // extern "C"
