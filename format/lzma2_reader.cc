/*
 * Decodes a raw LZMA2 stream from the input and output ranges that PushReader::read hands over.
 * The constructor checks the settings and sets up liblzma, reporting through refuse or started;
 * decode then advances both ranges and turns liblzma's codes into Steps, with stream_ carrying the
 * decoder's state between calls.
 */
#include "format/lzma2_reader.h"

#include <new>

namespace drevix {

bool validLzma2Settings(const StreamParams& params) {
  return params.lc + params.lp <= LZMA_LCLP_MAX && params.pb <= LZMA_PB_MAX &&
         params.dictionarySize >= LZMA_DICT_SIZE_MIN;
}

Lzma2Reader::Lzma2Reader(const StreamPlace& place, const StreamParams& params) : PushReader(codecName(StreamCodec::kLzma2), place) {
  // Returns before liblzma is asked for a decoder. An oversized dictionary is reported as
  // kTooLarge even when the other settings are bad as well.
  if (params.dictionarySize > kMaxStreamWindow || !validLzma2Settings(params)) {
    refuse(params.dictionarySize > kMaxStreamWindow ? Step::kTooLarge : Step::kDamaged);
    return;
  }
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.dict_size = params.dictionarySize;
  options.lc = params.lc;
  options.lp = params.lp;
  options.pb = params.pb;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret rc = lzma_raw_decoder(&stream_, filters);
  started(rc == LZMA_OK, rc == LZMA_MEM_ERROR);
}

// After a refusal stream_ is still as LZMA_STREAM_INIT left it, which lzma_end accepts.
Lzma2Reader::~Lzma2Reader() { lzma_end(&stream_); }

Lzma2Reader::Step Lzma2Reader::decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) {
  stream_.next_in = in;
  stream_.avail_in = static_cast<size_t>(inEnd - in);
  stream_.next_out = out;
  stream_.avail_out = static_cast<size_t>(outEnd - out);
  // LZMA_RUN does not tell the decoder that input has ended; PushReader::read notices that itself.
  lzma_ret rc = lzma_code(&stream_, LZMA_RUN);
  in = stream_.next_in;
  out = stream_.next_out;
  switch (rc) {
    case LZMA_OK:
    case LZMA_BUF_ERROR: return Step::kGoesOn;  // no progress: told apart by the caller
    case LZMA_STREAM_END: return Step::kEnd;
    case LZMA_MEM_ERROR: return Step::kNoMemory;
    default: return Step::kDamaged;
  }
}

StreamReaderPtr openLzma2Reader(const StreamPlace& place, const StreamParams& params) {
  return StreamReaderPtr(new (std::nothrow) Lzma2Reader(place, params));
}

}  // namespace drevix
