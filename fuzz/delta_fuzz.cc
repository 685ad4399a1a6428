// The delta engine over old and new contents that share long stretches, as
// releases do. Input: 2 bytes of old length, the old content, then an edit
// script making the new content from it, 4 bytes an edit: kind, a 16-bit old
// offset and a length. The old content may also be doubled first, so that it
// holds two copies of everything. Every delta made, in memory and
// streamed, must rebuild the new content exactly, reading only the three
// streams it has and adding only to old bytes that exist; and the path
// search must find the same path with its fastest kernel and its portable
// loop.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "authoring/delta/compute_delta.h"
#include "authoring/delta/cost_model.h"
#include "authoring/delta/delta_path.h"
#include "authoring/delta/old_index.h"
#include "authoring/delta/seed_finder.h"
#include "authoring/delta/stream_delta.h"
#include "authoring/delta/stretch_finder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes newContentOf(const Bytes& old, const uint8_t* script, size_t size) {
  Bytes out;
  for (size_t k = 0; k + 4 <= size; k += 4) {
    const uint8_t* e = script + k;
    size_t offset = (size_t{e[1]} << 8 | e[2]) % old.size();
    size_t length = (size_t{e[3]} + 1) * 8;
    size_t end = offset + length < old.size() ? offset + length : old.size();
    switch (e[0] & 3) {
      case 0:
      case 1:  // a stretch of the old content
        out.insert(out.end(), old.begin() + static_cast<ptrdiff_t>(offset), old.begin() + static_cast<ptrdiff_t>(end));
        break;
      case 2:  // new bytes
        for (size_t i = 0; i < length / 8; ++i) out.push_back(static_cast<uint8_t>(e[1] + i * e[2]));
        break;
      default:  // a stretch with a byte changed now and then
        for (size_t i = offset; i < end; ++i) out.push_back(static_cast<uint8_t>(old[i] + ((i - offset) % 97 == 0)));
        break;
    }
  }
  return out;
}

// The new content as the format defines it, or a trap where the delta asks
// for more than its streams hold or makes a different content.
void checkRebuilds(const Bytes& old, const Bytes& expected, const drevix::Delta& delta) {
  if (!drevix::addRunOutsideOld(delta.tuples, static_cast<int64_t>(old.size())).empty()) __builtin_trap();
  Bytes out;
  int64_t oldPosition = 0;
  size_t differenceAt = 0, extraAt = 0;
  for (const drevix::ControlTuple& t : delta.tuples) {
    if (t.addLength < 0 || t.extraLength < 0) __builtin_trap();
    auto add = static_cast<size_t>(t.addLength), extra = static_cast<size_t>(t.extraLength);
    if (add > delta.difference.size() - differenceAt || extra > delta.extra.size() - extraAt) __builtin_trap();
    if (add > expected.size() - out.size() || extra > expected.size() - out.size() - add) __builtin_trap();
    for (size_t i = 0; i < add; ++i) {
      int64_t o = oldPosition + static_cast<int64_t>(i);
      uint8_t oldByte = o >= 0 && o < static_cast<int64_t>(old.size()) ? old[static_cast<size_t>(o)] : 0;
      out.push_back(static_cast<uint8_t>(delta.difference[differenceAt++] + oldByte));
    }
    for (size_t i = 0; i < extra; ++i) out.push_back(delta.extra[extraAt++]);
    oldPosition += t.addLength + t.oldSeek;
  }
  if (out != expected || differenceAt != delta.difference.size() || extraAt != delta.extra.size()) __builtin_trap();
}

drevix::StreamedContent served(const Bytes& content) {
  return {static_cast<int64_t>(content.size()), [&content](uint64_t offset, uint8_t* out, size_t size) {
            if (offset > content.size() || size > content.size() - offset) __builtin_trap();
            std::memcpy(out, content.data() + offset, size);
            return drevix::Error();
          }};
}

void checkStreamed(const Bytes& old, const Bytes& expected) {
  drevix::StreamedDelta streamed;
  bool close = false;
  if (drevix::streamDelta(served(old), served(expected), INT64_MAX, streamed, close) || !close) {
    __builtin_trap();
  }
  drevix::Delta delta{streamed.tuples, {}, streamed.extra};
  size_t added = 0;
  for (const drevix::ControlTuple& t : delta.tuples) {
    if (t.addLength < 0) __builtin_trap();
    added += static_cast<size_t>(t.addLength);
  }
  delta.difference.resize(added + 1);  // one more, to tell a stream that holds more
  auto length = static_cast<unsigned>(delta.difference.size());
  if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(delta.difference.data()), &length,
                                 reinterpret_cast<char*>(streamed.compressedDifference.data()),
                                 static_cast<unsigned>(streamed.compressedDifference.size()), 0, 0) != BZ_OK) {
    __builtin_trap();
  }
  delta.difference.resize(length);
  checkRebuilds(old, expected, delta);
}

void checkKernelsAgree(const Bytes& old, const Bytes& created) {
  drevix::ContentPair pair{old.data(), static_cast<int64_t>(old.size()), created.data(),
                           static_cast<int64_t>(created.size())};
  std::vector<drevix::Stretch> stretches = drevix::findStretches(pair);
  drevix::OldIndex index;
  if (index.build(pair, stretches)) __builtin_trap();
  std::vector<drevix::Seed> seeds = drevix::findSeeds(index, pair, stretches, {});
  drevix::CostModel model = drevix::initialCostModel(pair);
  for (int live : {4, drevix::kMaxLiveDiagonals}) {
    std::vector<drevix::Run> fastest = drevix::cheapestPath(pair, seeds, model, live, drevix::PathKernel::kFastest);
    std::vector<drevix::Run> portable = drevix::cheapestPath(pair, seeds, model, live, drevix::PathKernel::kPortable);
    if (fastest.size() != portable.size()) __builtin_trap();
    for (size_t k = 0; k < fastest.size(); ++k) {
      const drevix::Run& a = fastest[k];
      const drevix::Run& b = portable[k];
      if (a.start != b.start || a.length != b.length || a.add != b.add || a.diagonal != b.diagonal) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  bool doubled = data[0] & 0x80;
  size_t oldLength = (size_t{data[0]} & 0x7f) << 8 | data[1];
  if (oldLength == 0 || oldLength > size - 2) return 0;
  Bytes old(data + 2, data + 2 + oldLength);
  Bytes created = newContentOf(old, data + 2 + oldLength, size - 2 - oldLength);
  if (doubled) old.insert(old.end(), old.begin(), old.end());
  drevix::Delta delta;
  if (drevix::computeDelta(old.data(), old.size(), created.data(), created.size(), delta)) __builtin_trap();
  checkRebuilds(old, created, delta);
  checkStreamed(old, created);
  checkKernelsAgree(old, created);
  return 0;
}
