// The BSDIFF40 container holds the same three bzip2 streams as an entry, with
// the same meaning, behind a 32-byte header (magic, control length,
// difference length, new size). Converting between the two lets entries be
// checked against the classic tools and their patches be carried as entries.
#ifndef DREVIX_AUTHORING_PATCHFILE_BSDIFF_CONTAINER_H_
#define DREVIX_AUTHORING_PATCHFILE_BSDIFF_CONTAINER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/patchfile/entry_writer.h"

namespace drevix {

inline constexpr size_t kBsdiffHeaderSize = 32;

// Wraps the streams of a BSDIFF40 patch as one entry with `identity`.
// Fails (kPatchDamaged) with what is wrong with the patch.
Error entryFromBsdiff(const std::vector<uint8_t>& patch, const EntryIdentity& identity,
                      std::vector<uint8_t>& entry);

// The BSDIFF40 patch holding the streams of the entry at the start of
// `entry`; kPatchDamaged when it holds no whole entry.
Error bsdiffFromEntry(const std::vector<uint8_t>& entry, std::vector<uint8_t>& patch);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_BSDIFF_CONTAINER_H_
