#include "format/zstd_writer.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <bit>
#include <memory>
#include <new>

namespace drevix {

Error ZstdWriter::compress(const std::vector<uint8_t>& content, std::vector<uint8_t>& out) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  int windowLog = std::countr_zero(windowFor(content.size(), 10));
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, quick() ? 3 : 19)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog))) {
    return {ErrorCode::kInternal, "cannot set up zstd compression"};
  }
  size_t start = out.size();
  out.resize(start + ZSTD_compressBound(content.size()));
  size_t rc = ZSTD_compress2(context.get(), out.data() + start, out.size() - start, content.data(), content.size());
  if (ZSTD_isError(rc)) {
    out.resize(start);
    if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    return {ErrorCode::kInternal, std::string("zstd compression failed: ") + ZSTD_getErrorName(rc)};
  }
  out.resize(start + rc);
  return {};
}

std::unique_ptr<StreamWriter> openZstdWriter(std::vector<uint8_t>& out, StreamTuning tuning, const StreamParams&) {
  return std::make_unique<ZstdWriter>(out, tuning);
}

}  // namespace drevix
