#include "programs/apply/drevix_apply.h"

#include <bzlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/signal_cleanup.h"
#include "common/terminal_line.h"
#include "common/write_all.h"
#include "drevix/drevix.h"

namespace drevix {
namespace {

// Scripts read these messages, so each is written whole in one write.
void writeMessage(const std::string& text) { writeAll(STDERR_FILENO, text); }

void printUsage() {
  // Scripts match this exact text; its "Version 1.1" is not the package
  // version and does not change with it.
  writeMessage(std::string("DrevixApply, a tool to apply Drevix binary patches\n"
                           "\n"
                           "Version 1.1, using bzip2 library version ") +
               BZ2_bzlibVersion() +
               ".\n"
               "\n"
               "   usage: DrevixApply [-hq] oldfile newfile patchfile\n"
               "\n"
               "   -h -H      print this message\n"
               "   -q -Q      suppress all messages for quiet operation\n"
               "\n"
               "If newfile exists, it will be overwritten.\n"
               "Patches for use by this program must be created using DrevixTool.\n"
               "\n");
}

// Every way a run ends: its exit status and the message that normal mode
// writes (none where it is null; the usage text and the bad flag message
// are written where they arise). Several outcomes share a status, and
// scripts in quiet mode see only the status.
struct Outcome {
  int status;
  const char* message;
};
constexpr Outcome kUsageShown{0, nullptr};
constexpr Outcome kBadFlag{1, nullptr};
constexpr Outcome kNamesMissing{1, "DrevixApply: One or more file names is missing.\n"};
constexpr Outcome kLookupFailed{3, "DrevixApply: An error occurred in checking the patch file.\n"};
constexpr Outcome kNoEntry{1, "DrevixApply: No patch exists for the old file.\n"};
constexpr Outcome kUpToDate{0, "DrevixApply: The old file seems to already be up to date.\n"};
constexpr Outcome kApplied{0, "Patch applied successfully.\n"};
constexpr Outcome kCorrupt{2, "DrevixApply: Specified patch file is corrupt.\n"};
constexpr Outcome kPatchUnreadable{3, "DrevixApply: Error in reading patch file.\n"};
constexpr Outcome kOldUnreadable{6, "DrevixApply: Error in reading old file.\n"};
constexpr Outcome kNoMemoryForOld{7, "DrevixApply: Unable to allocate memory buffers.\n"};
constexpr Outcome kNoMemory{9, "DrevixApply: Unable to allocate memory buffers.\n"};
constexpr Outcome kCannotWrite{10, "DrevixApply: Error in writing out new file.\n"};

// The one table from the library's errors to this program's outcomes. A
// lookup that fails (the old file unreadable, a damaged header) is told as
// the patch file's check failing; the application tells each error apart.
Outcome lookupOutcome(const Error&) { return kLookupFailed; }

Outcome applyOutcome(const Error& error) {
  switch (error.code()) {
    case ErrorCode::kOk: return kApplied;
    case ErrorCode::kPatchDamaged: return kCorrupt;
    case ErrorCode::kEntryMismatch: return kCorrupt;
    case ErrorCode::kPatchUnreadable: return kPatchUnreadable;
    case ErrorCode::kOldUnreadable: return kOldUnreadable;
    case ErrorCode::kNoMemoryForOld: return kNoMemoryForOld;
    case ErrorCode::kNoMemory: return kNoMemory;
    case ErrorCode::kCannotWrite: return kCannotWrite;
    default: return kCorrupt;
  }
}

// How far a long application has come, on a terminal only and from its
// first second on: scripts, which read standard error through a pipe or a
// file, never see it.
class ProgressShown {
 public:
  explicit ProgressShown(bool enabled) : enabled_(enabled) {}

  void operator()(uint64_t done, uint64_t total) {
    if (!enabled_ || total == 0 || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    char text[96];
    std::snprintf(text, sizeof text, "DrevixApply: %d%% of %.1f MiB rebuilt",
                  static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total)),
                  static_cast<double>(total) / 1048576);
    line_.show(text);
  }
  void clear() { line_.clear(); }

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  TerminalLine line_{STDERR_FILENO};
};

Outcome finish(const Outcome& outcome, bool quiet) {
  if (!quiet && outcome.message != nullptr) writeMessage(outcome.message);
  return outcome;
}

// The run itself; `quiet` is set as soon as the command line says so.
int run(int argc, char** argv, bool& quiet) {
  if (argc < 2) {
    printUsage();
    return kUsageShown.status;
  }

  const char* fileNames[3] = {nullptr, nullptr, nullptr};
  int fileCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] == '-') {
      for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
        if (*letter == 'q' || *letter == 'Q') {
          quiet = true;
        } else if (*letter == 'h' || *letter == 'H') {
          printUsage();
          return kUsageShown.status;
        } else {
          writeMessage(std::string("DrevixApply: Bad Flag '") + argument + "'.\n");
          printUsage();
          return kBadFlag.status;
        }
      }
    } else if (fileCount < 3) {
      fileNames[fileCount++] = argument;
    } else if (!quiet) {
      writeMessage(std::string("DrevixApply: Extra argument ignored: ") + argument + "\n");
    }
  }
  if (fileCount < 3) return finish(kNamesMissing, quiet).status;
  const char* oldPath = fileNames[0];
  const char* newPath = fileNames[1];
  const char* patchPath = fileNames[2];

  installSignalCleanup();
  // The lookup's digest is part of the wait, so the second counts from here.
  ProgressShown progress(!quiet && isatty(STDERR_FILENO));
  PatchResult result;
  ApplyOptions options;
  options.progress = [&progress](uint64_t done, uint64_t total) { progress(done, total); };
  findAndApplyEntry(oldPath, newPath, patchPath, result, options);
  progress.clear();
  if (result.lookup) return finish(lookupOutcome(result.lookup), quiet).status;
  switch (result.match.kind) {
    case MatchKind::kNoEntry: return finish(kNoEntry, quiet).status;
    case MatchKind::kUpToDate: return finish(kUpToDate, quiet).status;
    case MatchKind::kFound: break;
  }
  // Another run may have been first, after the lookup: as if the lookup had
  // found the file so.
  if (!result.apply && result.outcome == ApplyOutcome::kUpToDate) return finish(kUpToDate, quiet).status;
  return finish(applyOutcome(result.apply), quiet).status;
}

}  // namespace

int drevixApplyMain(int argc, char** argv) {
  bool quiet = false;
  try {
    return run(argc, argv, quiet);
  } catch (...) {
    // Only a lack of memory throws; the unwinding has removed the temporary
    // files and given the memory back, so the message can still be built.
    try {
      finish(kNoMemory, quiet);
    } catch (...) {
    }
    return kNoMemory.status;
  }
}

}  // namespace drevix
