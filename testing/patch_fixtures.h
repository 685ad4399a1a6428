// Patch files made from hand-built deltas, for the tests of what makes,
// reads, verifies and applies them.
#ifndef DREVIX_TESTING_PATCH_FIXTURES_H_
#define DREVIX_TESTING_PATCH_FIXTURES_H_

#include <array>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "authoring/patchfile/entry_writer.h"
#include "format/stream_codec.h"
#include "testing/test_util.h"

namespace drevix::testing {

// The simplest valid delta: add new over old position by position, then the
// rest of the new content as extra bytes.
Delta positionalDelta(const Bytes& oldContent, const Bytes& newContent);

EntryIdentity identityOf(const Bytes& oldContent, const Bytes& newContent, uint64_t newTime);

// One entry turning `oldContent` into `newContent` via `delta`.
Bytes entryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta,
                 uint64_t newTime = kUnixEpochAsFileTime);

// The same as a coded entry whose control, difference and extra streams are
// in `codecs`, in that order.
Bytes codedEntryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta,
                      const std::array<StreamCodec, 3>& codecs, uint64_t newTime = kUnixEpochAsFileTime);

// Where the coded entry's stream `stream` (0 control, 1 difference, 2
// extra) lies in `entry`: its offset and length.
std::pair<size_t, size_t> codedStreamAt(const Bytes& entry, size_t stream);

// A patch file of the given entries, with the matching count.
Bytes patchFileOf(const std::vector<Bytes>& entries);

// Empty when every add run of the entry at the start of `entry` faces old
// bytes that exist, else which one does not (or why the entry's control
// stream cannot be read).
std::string addRunOutsideOld(const Bytes& entry);

}  // namespace drevix::testing

#endif  // DREVIX_TESTING_PATCH_FIXTURES_H_
