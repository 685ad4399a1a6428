// Lays down one patch entry: the 88-byte header and its three streams, bzip2
// for an entry of the first kind; a coded entry's in the codecs `choice`
// allows (authoring/patchfile/codec_choice.h).
#ifndef DREVIX_AUTHORING_PATCHFILE_ENTRY_WRITER_H_
#define DREVIX_AUTHORING_PATCHFILE_ENTRY_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/delta/content_pair.h"
#include "authoring/delta/delta.h"
#include "authoring/delta/delta_layout.h"
#include "authoring/delta/stream_delta.h"
#include "authoring/patchfile/codec_choice.h"
#include "digest/md5.h"
#include "format/entry_key.h"
#include "format/format.h"

namespace drevix {

// What an entry says about the files it joins: its key, and the new file's
// time to give it.
struct EntryIdentity : EntryKey {
  uint64_t newTime = 0;
};

// The header of an entry for `identity` whose streams have these lengths.
EntryHeader entryHeaderFor(const EntryIdentity& identity, int64_t controlLength, int64_t differenceLength,
                           int64_t payloadLength);

// Compresses the three streams and appends header and payload to `out`.
// Fails (kInternal) only when the compressor does.
Error writeEntry(const EntryIdentity& identity, const Delta& delta, std::vector<uint8_t>& out,
                 const CodecChoice& choice = {});

// The same for the delta laid out along `path` over `pair` (deltaOf in
// delta_layout.h), its difference bytes made as they are compressed. The
// streams in `ready`, compressed for this path already, are taken as they
// are.
Error writeEntry(const EntryIdentity& identity, const ContentPair& pair, const std::vector<Run>& path,
                 std::vector<uint8_t>& out, const CompressedStreams* ready = nullptr,
                 const CodecChoice& choice = {});

// The same for a delta whose difference stream is compressed already.
Error writeEntry(const EntryIdentity& identity, const StreamedDelta& delta, std::vector<uint8_t>& out,
                 const CodecChoice& choice = {});

// The 16-byte file header announcing `entryCount` entries.
std::vector<uint8_t> patchFileHeader(uint64_t entryCount);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_ENTRY_WRITER_H_
