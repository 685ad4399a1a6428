// A patch file as a whole: its index of entries, and changing it by whole
// entries without ever leaving a half-written file behind.
//
// The index is format/entry_index.h's walk to the end of the file; payloads
// are not read. Every value taken from the file is checked before it is
// used, so any file can be indexed. Changes write the complete new file
// beside the old one and rename it over, so a failed or interrupted run
// leaves the old file as it was.
#ifndef DREVIX_AUTHORING_PATCHFILE_PATCH_FILE_H_
#define DREVIX_AUTHORING_PATCHFILE_PATCH_FILE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "drevix/errors.h"
#include "format/entry_index.h"
#include "format/format.h"

namespace drevix {

// The index (IndexedEntry, PatchIndex, PatchFault, readPatchIndex of an open
// file) is format/entry_index.h's, shared with the applier.

// readPatchIndex for a path; also fails (kPatchUnreadable) when the file cannot
// be opened or is not a regular file.
Error readPatchIndex(const std::string& path, PatchIndex& index);

// Indexes a patch file that is about to be changed. A missing or empty file
// counts as one without entries; a file with any fault is refused
// (kPatchDamaged).
Error readPatchForUpdate(const std::string& path, PatchIndex& index);

// A whole entry to add (88-byte header and payload, as writeEntry makes
// them): its bytes, or, when `fd` is not -1, the `length` bytes at `offset`
// of the file open as `fd`, copied in pieces as the edit is written; `file`
// names that file in messages, `unreadable` the kind of a failure to read it.
struct AddedEntry {
  std::vector<uint8_t> bytes;
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string file;
  ErrorCode unreadable = ErrorCode::kPatchUnreadable;
};

// What one edit does to a patch file: which of its current entries stay (in
// their order) and which whole entries follow them.
struct PatchEdit {
  std::vector<bool> keep;  // one per current entry; empty keeps them all
  std::vector<AddedEntry> added;
};

// Decides an edit from what the patch file holds at the moment of writing.
// Returns no error to go ahead, else why the edit is refused (the planner
// chooses the code, kRefused mostly), which the edit returns as it is. It may
// be called more than once (when another edit changes PATCH first); only
// the edit of its last call is written.
using EditPlanner = std::function<Error(const PatchIndex& current, PatchEdit& edit)>;

// The one way a patch file is changed. Indexes PATCH (a missing or empty
// file has no entries, a damaged one is refused), asks `plan` what to do
// against that index, and writes the result beside the file and renames it
// over, so a refusal, a failure or an interruption leaves PATCH as it was.
// Work that does not depend on PATCH (building entries) belongs before the
// call: `plan` should only check and choose.
//
// Edits of one PATCH, in this process or any other, take turns: the index,
// the plan and the write happen while this edit holds PATCH's lock, so no
// edit undoes another. A second edit waits for the first to end. When PATCH
// is a symbolic link, the file it leads to is replaced (or created, for a
// dangling link) and the link stays. The replacement keeps the owner, group
// and mode of the file it replaces where the system allows; a new file gets
// mode 0666 less the umask. A terminating signal removes the side file.
//
// PATCH that cannot be opened or read is kPatchUnreadable, a damaged one
// kPatchDamaged; a new content that cannot be written is kCannotWrite, or
// kNoSpace when its file system is full; entries that are not whole are
// kInvalidArgument.
Error editPatchFile(const std::string& path, const EditPlanner& plan);

// The same, calling `onWait` once when this edit has waited for another one
// for a moment and goes on waiting.
Error editPatchFile(const std::string& path, const EditPlanner& plan, const std::function<void()>& onWait);

// Makes a file for data on its way into PATCH (entries built for it) in the
// folder where an edit writes PATCH's new content: that file system must
// have room for it anyway, unlike a /tmp that may be held in memory. Its
// name is removed as soon as it is made, so the file goes with `fd`
// however the process ends. Fails as an edit would, naming PATCH.
Error createScratchBeside(const std::string& path, UniqueFd& fd);

// Appends whole entries in the order given.
Error appendWholeEntries(const std::string& path, const std::vector<std::vector<uint8_t>>& entries);

// Removes the entries with these 1-based numbers; the others keep their
// order. Every number must name an entry, and none may repeat (kRefused).
Error removeEntries(const std::string& path, const std::vector<uint64_t>& numbers);

// The planning step of removeEntries, for an edit that also wants to know
// what it removes: `path` names PATCH in the refusals.
Error planRemoval(const std::string& path, const PatchIndex& current, const std::vector<uint64_t>& numbers,
                  PatchEdit& edit);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_PATCH_FILE_H_
