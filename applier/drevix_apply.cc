/*
 * Carries out one command line: it reads the flags and three paths, looks up the entry for the old
 * file, applies it, and reports the outcome as a message on standard error and an exit status.
 * Arguments are read in one pass from left to right, so flags and file names may be mixed. The
 * application starts only once the lookup has neither failed, found no entry, nor found the old
 * file up to date.
 */
#include "applier/drevix_apply.h"

#include <bzlib.h>
#include <unistd.h>

#include <string>

#include "applier/apply.h"
#include "applier/lookup.h"
#include "common/write_all.h"

namespace drevix {
namespace {

// Scripts read these messages, so each is written whole in one write.
void writeMessage(const std::string& text) { writeAll(STDERR_FILENO, text); }

void printUsage() {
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

// Null for a status without a text, and the caller then prints nothing. Both memory statuses share
// one message, so only the exit status, 7 or 9, tells them apart.
const char* applyStatusMessage(int status) {
  switch (status) {
    case kApplyOk: return "Patch applied successfully.\n";
    case kApplyCorrupt: return "DrevixApply: Specified patch file is corrupt.\n";
    case kApplyPatchUnreadable: return "DrevixApply: Error in reading patch file.\n";
    case kApplyOldUnreadable: return "DrevixApply: Error in reading old file.\n";
    case kApplyNoMemoryForOld:
    case kApplyNoMemoryForNew: return "DrevixApply: Unable to allocate memory buffers.\n";
    case kApplyCannotWrite: return "DrevixApply: Error in writing out new file.\n";
    default: return nullptr;
  }
}

}  // namespace

int drevixApplyMain(int argc, char** argv) {
  // No arguments at all is a request for help and succeeds, while one or two file names alone fail
  // with 1.
  if (argc < 2) {
    printUsage();
    return 0;
  }

  bool quiet = false;
  const char* fileNames[3] = {nullptr, nullptr, nullptr};
  int fileCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] == '-') {
      // Letters may be joined, as in "-qh". A lone "-" has no letters and is passed over, and a
      // file name that begins with "-" has to be given as "./-name".
      for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
        if (*letter == 'q' || *letter == 'Q') {
          quiet = true;
        } else if (*letter == 'h' || *letter == 'H') {
          printUsage();
          return 0;
        } else {
          // Shown even after -q, and it quotes the whole argument rather than the letter that was
          // refused.
          writeMessage(std::string("DrevixApply: Bad Flag '") + argument + "'.\n");
          printUsage();
          return 1;
        }
      }
    } else if (fileCount < 3) {
      fileNames[fileCount++] = argument;
    } else if (!quiet) {
      // Only a -q to the left of the extra argument silences this.
      writeMessage(std::string("DrevixApply: Extra argument ignored: ") + argument + "\n");
    }
  }
  if (fileCount < 3) {
    if (!quiet) writeMessage("DrevixApply: One or more file names is missing.\n");
    return 1;
  }
  const char* oldPath = fileNames[0];
  const char* newPath = fileNames[1];
  const char* patchPath = fileNames[2];

  EntryCursor cursor;
  int lookup = findPatchEntry(oldPath, patchPath, cursor);
  if (lookup < 0) {
    if (!quiet) writeMessage("DrevixApply: An error occurred in checking the patch file.\n");
    // The same number as kApplyPatchUnreadable, so only the message tells a failed lookup from a
    // failed application.
    return 3;
  }
  if (lookup == kLookupNoEntry) {
    if (!quiet) writeMessage("DrevixApply: No patch exists for the old file.\n");
    return 1;
  }
  if (lookup == kLookupUpToDate) {
    if (!quiet) writeMessage("DrevixApply: The old file seems to already be up to date.\n");
    // A success that leaves newfile unwritten, so a script cannot take status 0 to mean that
    // newfile exists.
    return 0;
  }

  int status = applyPatchEntry(oldPath, newPath, patchPath, cursor);
  const char* message = applyStatusMessage(status);
  if (!quiet && message != nullptr) writeMessage(message);
  return status;
}

}  // namespace drevix
