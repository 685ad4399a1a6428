// How DrevixTool shows entries: one line each for people, or one JSON
// document for scripts.
//
// Line:  N: OLDDIGEST (OLDSIZE bytes) -> NEWDIGEST (NEWSIZE bytes),
//        YYYY-MM-DD HH:MM:SS UTC, control C, difference D, extra E
//        (all on one line; E is "?" when the lengths do not fit together),
//        and for a coded entry ", codecs C,D,E" (its streams' codecs, "?"
//        when its descriptor is unknown or wrong)
// JSON:  {"entryCount": N, "entries": [{"index": 1, "offset": 16,
//        "oldDigest": "...", "oldSize": 1, "newDigest": "...", "newSize": 2,
//        "newTime": "YYYY-MM-DDTHH:MM:SSZ", "controlLength": C,
//        "differenceLength": D, "extraLength": E or null, and for a coded
//        entry "codecs": ["C", "D", "E"] or null}, ...]}
#ifndef DREVIX_AUTHORING_PATCHFILE_ENTRY_LISTING_H_
#define DREVIX_AUTHORING_PATCHFILE_ENTRY_LISTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "authoring/patchfile/patch_file.h"

namespace drevix {

// newTime as "YYYY-MM-DD HH:MM:SS UTC" (whole seconds).
std::string formatNewTime(uint64_t newTime);

// The extra stream's length, when the header's lengths fit together.
std::optional<int64_t> extraLength(const EntryHeader& header);

// The codings of the entry's streams: bzip2's for the first kind; none
// when a coded entry's descriptor was not read or is wrong.
std::optional<EntryCodings> entryCodings(const IndexedEntry& entry);

// One entry's line, with its newline.
std::string formatEntryLine(const IndexedEntry& entry);

// One entry as a JSON object, on one line, without a newline.
std::string formatEntryJson(const IndexedEntry& entry);

// The whole index as one JSON document, with a final newline.
std::string formatIndexJson(const PatchIndex& index);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_ENTRY_LISTING_H_
