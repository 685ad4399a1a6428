#include "authoring/delta/delta_layout.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace drevix {
namespace {

// Calls `place` with each of `runs` in order; an add run is cut to the old
// bytes it faces that exist, and what of it faces none is passed on as
// extra runs before and after.
template <typename Place>
void forEachInside(const ContentPair& pair, const std::vector<Run>& runs, Place place) {
  for (const Run& run : runs) {
    if (!run.add) {
      place(run);
      continue;
    }
    int64_t end = run.start + run.length;
    // [lo, hi) is the part that faces old bytes. With 8 old bytes, start 5, length 4 and diagonal
    // -7, lo is 7 and hi is 9: positions 5 and 6 become extra, 7 and 8 are added. Clamping hi to
    // at least lo turns a run wholly outside into a single extra run.
    int64_t lo = std::clamp(-run.diagonal, run.start, end);
    int64_t hi = std::clamp(pair.oldSize - run.diagonal, lo, end);
    if (lo > run.start) place(Run{run.start, lo - run.start, false, 0});
    if (hi > lo) place(Run{lo, hi - lo, true, run.diagonal});
    if (end > hi) place(Run{hi, end - hi, false, 0});
  }
}

// Fills `out` with the difference bytes of an add run inside the old content.
void differencesOf(const ContentPair& pair, const Run& run, uint8_t* out) {
  const uint8_t* a = pair.newData + run.start;
  const uint8_t* b = pair.oldData + (run.start + run.diagonal);
  for (int64_t k = 0; k < run.length; ++k) out[k] = static_cast<uint8_t>(a[k] - b[k]);
}

}  // namespace

std::vector<Run> insideOld(const ContentPair& pair, const std::vector<Run>& runs) {
  std::vector<Run> out;
  out.reserve(runs.size());
  forEachInside(pair, runs, [&out](const Run& run) { out.push_back(run); });
  return out;
}

Delta deltaOf(const ContentPair& pair, const std::vector<Run>& runs, bool withDifferences) {
  int64_t added = 0;
  forEachInside(pair, runs, [&added](const Run& run) { added += run.add ? run.length : 0; });
  Delta delta;
  if (withDifferences) delta.difference.resize(static_cast<size_t>(added));
  delta.extra.resize(static_cast<size_t>(pair.newSize - added));
  size_t differenceAt = 0, extraAt = 0;
  int64_t oldAfterAdd = 0;
  forEachInside(pair, runs, [&](const Run& run) {
    if (run.add) {
      int64_t oldStart = run.start + run.diagonal;
      if (delta.tuples.empty() && oldStart != 0) delta.tuples.push_back({0, 0, 0});
      if (!delta.tuples.empty()) delta.tuples.back().oldSeek = oldStart - oldAfterAdd;
      delta.tuples.push_back({run.length, 0, 0});
      oldAfterAdd = oldStart + run.length;
      if (withDifferences) differencesOf(pair, run, delta.difference.data() + differenceAt);
      differenceAt += static_cast<size_t>(run.length);
    } else {
      if (delta.tuples.empty()) delta.tuples.push_back({0, 0, 0});
      delta.tuples.back().extraLength += run.length;
      std::memcpy(delta.extra.data() + extraAt, pair.newData + run.start, static_cast<size_t>(run.length));
      extraAt += static_cast<size_t>(run.length);
    }
  });
  return delta;
}

namespace {

// Adds what one stream takes compressed to `total`, and leaves the stream in
// `kept` when given; false when it fails.
bool addStreamSize(const uint8_t* data, size_t size, StreamTuning tuning, std::vector<uint8_t>& scratch, size_t& total,
                   std::vector<uint8_t>* kept) {
  scratch.clear();
  if (compressStream(kEntryStreamCodec, data, size, scratch, tuning)) return false;
  total += scratch.size();
  if (kept) kept->swap(scratch);
  return true;
}

}  // namespace

size_t payloadSize(const Delta& delta, size_t ceiling, CompressedStreams* keep) {
  std::vector<uint8_t> control = encodeControlStream(delta.tuples);
  // Only the difference stream, its short zero runs a worst case for bzip2's
  // standard sort, is tuned for them: text compresses quicker as usual.
  struct Stream {
    const uint8_t* data;
    size_t size;
    StreamTuning tuning;
    std::vector<uint8_t>* kept;
  };
  Stream streams[] = {{control.data(), control.size(), StreamTuning::kStored, keep ? &keep->control : nullptr},
                      {delta.difference.data(), delta.difference.size(), StreamTuning::kMeasuredZeroRuns, nullptr},
                      {delta.extra.data(), delta.extra.size(), StreamTuning::kStored, keep ? &keep->extra : nullptr}};
  // The shorter streams first: the longest is the likeliest to be spared.
  std::stable_sort(std::begin(streams), std::end(streams),
                   [](const Stream& a, const Stream& b) { return a.size < b.size; });
  std::vector<uint8_t> scratch;
  size_t total = 0;
  for (const Stream& stream : streams) {
    if (!addStreamSize(stream.data, stream.size, stream.tuning, scratch, total, stream.kept)) return 0;
    if (total > ceiling) break;
  }
  return total;
}

Error compressDifferences(const ContentPair& pair, const std::vector<Run>& runs, std::vector<uint8_t>& out,
                          StreamTuning tuning) {
  // A writer takes its input in any pieces alike: the stream is the same
  // bytes as one compression of the whole.
  constexpr size_t kPiece = 64 << 10;
  std::vector<uint8_t> piece(kPiece);
  size_t filled = 0;
  std::unique_ptr<StreamWriter> writer = openStreamWriter(kEntryStreamCodec, out, tuning);
  Error error;
  forEachInside(pair, runs, [&](const Run& run) {
    if (!run.add || error) return;
    for (int64_t done = 0; done < run.length && !error;) {
      auto take = static_cast<int64_t>(std::min<uint64_t>(kPiece - filled, static_cast<uint64_t>(run.length - done)));
      differencesOf(pair, Run{run.start + done, take, true, run.diagonal}, piece.data() + filled);
      filled += static_cast<size_t>(take);
      done += take;
      if (filled == kPiece) {
        error = writer->append(piece.data(), filled);
        filled = 0;
      }
    }
  });
  if (!error) error = writer->append(piece.data(), filled);
  if (!error) error = writer->finish();
  return error;
}

size_t payloadSize(const ContentPair& pair, const std::vector<Run>& runs, size_t ceiling,
                   CompressedStreams* keep) {
  Delta rest = deltaOf(pair, runs, /*withDifferences=*/false);
  std::vector<uint8_t> control = encodeControlStream(rest.tuples);
  std::vector<uint8_t> scratch;
  size_t total = 0;
  // The difference stream, as long as the new content, last.
  if (!addStreamSize(control.data(), control.size(), StreamTuning::kStored, scratch, total,
                     keep ? &keep->control : nullptr)) {
    return 0;
  }
  if (total > ceiling) return total;
  if (!addStreamSize(rest.extra.data(), rest.extra.size(), StreamTuning::kStored, scratch, total,
                     keep ? &keep->extra : nullptr)) {
    return 0;
  }
  if (total > ceiling) return total;
  std::vector<uint8_t> difference;
  StreamTuning tuning = keep ? StreamTuning::kStored : StreamTuning::kMeasuredZeroRuns;
  if (compressDifferences(pair, runs, difference, tuning)) return 0;
  total += difference.size();
  if (keep) keep->difference.swap(difference);
  return total;
}

}  // namespace drevix
