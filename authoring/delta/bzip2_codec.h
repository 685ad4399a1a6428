// Whole-buffer bzip2 compression for the writing side.
//
// Entries are built in memory (several at once with -j), so the streams are
// compressed into buffers rather than onto the patch file; the bytes are the
// same as a stream written on the file would be.
#ifndef DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_
#define DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drevix {

// Compresses with block size 9, verbosity 0 and work factor 0. Appends the
// complete stream to `out`. Returns an empty string on success, else the cause.
std::string bzip2Compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_
