#include "format/lzma2_writer.h"

#include <lzma.h>

#include <cstddef>
#include <memory>
#include <new>

namespace drevix {
namespace {

constexpr size_t kShallowSearch = 4 << 20;

}  // namespace

Error Lzma2Writer::compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, quick() ? 1 : 9)) return {ErrorCode::kInternal, "cannot set up lzma2 compression"};
  params_.dictionarySize = windowFor(content.size(), 12);
  options.dict_size = params_.dictionarySize;
  options.lc = params_.lc;
  options.lp = params_.lp;
  options.pb = params_.pb;
  // The longest matches it can code: difference streams are mostly runs of
  // zeros, which the preset's 64 would cut into four times the matches.
  if (!quick()) options.nice_len = 273;
  // On a large stream the preset's search (some 150 candidates a position
  // at that length) costs a third of the time for a fraction of a percent;
  // 48 keeps nearly all of it.
  if (!quick() && content.size() > kShallowSearch) options.depth = 48;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Raw LZMA2 adds a few bytes a chunk to what it cannot shrink; the
  // container's bound is above that.
  size_t start = out.size();
  out.resize(start + lzma_stream_buffer_bound(content.size()));
  size_t written = 0;
  lzma_ret rc = lzma_raw_buffer_encode(filters, nullptr, content.data(), content.size(), out.data() + start, &written,
                                       out.size() - start);
  out.resize(start + written);
  if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (rc != LZMA_OK) return {ErrorCode::kInternal, "lzma2 compression failed"};
  return {};
}

std::unique_ptr<StreamWriter> openLzma2Writer(std::vector<uint8_t>& out, StreamTuning tuning,
                                              const StreamParams& params) {
  return std::make_unique<Lzma2Writer>(out, tuning, params);
}

}  // namespace drevix
