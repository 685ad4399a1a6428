#include "authoring/delta/stream_delta.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "authoring/delta/block_index.h"
#include "authoring/delta/content_pair.h"
#include "format/stream_codec.h"

namespace drevix {
namespace {

// Pieces read at once: of the old content while it is indexed and wherever
// a diagonal leads, and of the new content.
constexpr int64_t kPiece = 1 << 20;
constexpr int64_t kOldPiece = 256 << 10;
// A changed byte stays in the add run when the next kLookahead bytes are
// equal on its diagonal. Any looser, and a run that strays onto a similar
// copy (two builds of one library side by side) stays there, changed bytes
// and all, where an exact copy was to be found.
constexpr int64_t kLookahead = 16;
constexpr size_t kDifferenceBuffer = 256 << 10;
// Every other old block is indexed: equal runs of three blocks are still
// always found, with half the index.
constexpr int64_t kIndexStride = 2;

// Random access to the old content through one cached piece: runs read it
// front to back along their diagonal, so the piece is mostly what they need.
class OldReader {
 public:
  explicit OldReader(const StreamedContent& content) : content_(content), piece_(kOldPiece) {}

  // Bytes [offset, offset + size) of the old content, which must lie inside
  // it; size at most kOldPiece.
  Error get(int64_t offset, int64_t size, const uint8_t*& bytes) {
    if (offset < base_ || offset + size > base_ + length_) {
      // Backward extension reads just before the piece; start it a little
      // earlier so that stepping back does not read at every step.
      int64_t start = std::max<int64_t>(0, std::min(offset, offset + size - kOldPiece / 2));
      int64_t length = std::min(kOldPiece, content_.size - start);
      Error error = content_.read(static_cast<uint64_t>(start), piece_.data(), static_cast<size_t>(length));
      if (error) return error;
      base_ = start;
      length_ = length;
    }
    bytes = piece_.data() + (offset - base_);
    return {};
  }

 private:
  const StreamedContent& content_;
  std::vector<uint8_t> piece_;
  int64_t base_ = 0;
  int64_t length_ = 0;
};

// The new content read front to back, each byte once, in order.
class NewWindow {
 public:
  explicit NewWindow(const StreamedContent& content) : content_(content), buffer_(2 * kPiece) {}

  // Bytes [position, position + size) of the new content, which must lie
  // inside it; size at most kPiece. Positions never go back, nor past the
  // end of the bytes served so far.
  Error get(int64_t position, int64_t size, const uint8_t*& bytes) {
    if (position < base_ || position > base_ + length_) return {ErrorCode::kInternal, "new content read out of order"};
    if (position + size > base_ + length_) {
      int64_t keep = base_ + length_ - position;
      std::memmove(buffer_.data(), buffer_.data() + (position - base_), static_cast<size_t>(keep));
      base_ = position;
      length_ = keep;
      int64_t want = std::min(static_cast<int64_t>(buffer_.size()) - length_, content_.size - (base_ + length_));
      Error error = content_.read(static_cast<uint64_t>(base_ + length_), buffer_.data() + length_,
                                        static_cast<size_t>(want));
      if (error) return error;
      length_ += want;
    }
    bytes = buffer_.data() + (position - base_);
    return {};
  }

 private:
  const StreamedContent& content_;
  std::vector<uint8_t> buffer_;
  int64_t base_ = 0;
  int64_t length_ = 0;
};

// The difference bytes, gathered a little before they are compressed.
class DifferenceOut {
 public:
  explicit DifferenceOut(std::vector<uint8_t>& out) : writer_(openStreamWriter(kEntryStreamCodec, out)) {
    buffer_.reserve(kDifferenceBuffer);
  }

  Error zeros(int64_t count) {
    if (count < 4096) {
      buffer_.insert(buffer_.end(), static_cast<size_t>(count), 0);
      return buffer_.size() >= kDifferenceBuffer ? flush() : Error();
    }
    Error error = flush();
    return !error ? writer_->appendZeros(static_cast<uint64_t>(count)) : error;
  }

  Error byte(uint8_t b) {
    buffer_.push_back(b);
    return buffer_.size() >= kDifferenceBuffer ? flush() : Error();
  }

  Error finish() {
    Error error = flush();
    return !error ? writer_->finish() : error;
  }

 private:
  Error flush() {
    Error error = writer_->append(buffer_.data(), buffer_.size());
    buffer_.clear();
    return error;
  }

  std::unique_ptr<StreamWriter> writer_;
  std::vector<uint8_t> buffer_;
};

class StreamBuilder {
 public:
  StreamBuilder(const StreamedContent& oldContent, const StreamedContent& newContent, int64_t openLimit,
                StreamedDelta& delta, const ProgressFn& progress)
      : old_(oldContent),
        new_(newContent),
        limit_(openLimit),
        delta_(delta),
        progress_(progress),
        index_(std::min(oldContent.size / kHashBlock / kIndexStride, BlockIndex::maxBlocks())),
        oldReader_(oldContent),
        newWindow_(newContent),
        difference_(delta.compressedDifference) {}

  Error run(bool& close) {
    Error error = indexOld();
    while (!error && p_ < new_.size && open_ <= limit_) {
      error = inRun_ ? follow() : search();
      if (progress_ && p_ >= reported_ + (64 << 20)) {
        reported_ = p_;
        progress_("matching", static_cast<double>(p_) / static_cast<double>(new_.size));
      }
    }
    if (error) return error;
    close = open_ <= limit_;
    if (!close) return {};
    closeTuple(0, /*last=*/true);
    delta_.openBytes = open_;
    return difference_.finish();
  }

 private:
  // Reads the whole old content in order, indexing its blocks.
  Error indexOld() {
    if (progress_) progress_("sorting", 0.0);
    std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
    int64_t blocks = std::min(old_.size / kHashBlock, BlockIndex::maxBlocks());
    static_assert(kPiece % (kHashBlock * kIndexStride) == 0);
    for (int64_t at = 0; at < old_.size; at += kPiece) {
      int64_t length = std::min(kPiece, old_.size - at);
      Error error = old_.read(static_cast<uint64_t>(at), piece.data(), static_cast<size_t>(length));
      if (error) return error;
      for (int64_t b = at / kHashBlock; b < blocks && (b + 1) * kHashBlock <= at + length; b += kIndexStride) {
        index_.insert(blockHash(piece.data() + (b * kHashBlock - at)), b);
      }
    }
    if (progress_) progress_("sorting", 1.0);
    return {};
  }

  // Whether new bytes [i, i + kHashBlock) equal the old ones on `diagonal`.
  Error blockOnDiagonal(int64_t i, int64_t diagonal, bool& equal) {
    equal = false;
    int64_t o = i + diagonal;
    if (o < 0 || o > old_.size - kHashBlock) return {};
    const uint8_t* n = nullptr;
    const uint8_t* o8 = nullptr;
    Error error = newWindow_.get(i, kHashBlock, n);
    if (!error) error = oldReader_.get(o, kHashBlock, o8);
    if (!error) equal = std::memcmp(n, o8, kHashBlock) == 0;
    return error;
  }

  // How far `diagonal` lies from the last run's.
  uint64_t distance(int64_t diagonal) const {
    return diagonal > diagonal_ ? static_cast<uint64_t>(diagonal) - static_cast<uint64_t>(diagonal_)
                                : static_cast<uint64_t>(diagonal_) - static_cast<uint64_t>(diagonal);
  }

  // Looks for the next block of the new content found in the old one;
  // what is passed over is open, for now.
  Error search() {
    const uint8_t* n = nullptr;
    if (p_ + kHashBlock > new_.size) return passOver(new_.size - p_);
    Error error = newWindow_.get(p_, kHashBlock, n);
    if (error) return error;
    uint64_t h = blockHash(n);
    for (;;) {
      int64_t offsets[BlockIndex::kMaxSameHash];
      if (int count = index_.candidates(h, offsets); count > 0) {
        bool equal = false;
        // Repeated content matches in several places; staying on the
        // diagonal before costs the delta nothing, and the nearest other
        // one is likeliest to be the copy that goes on matching.
        if (haveRun_ && (error = blockOnDiagonal(p_, diagonal_, equal), error)) return error;
        if (equal) return startRun(diagonal_);
        int64_t best = INT64_MAX;
        for (int k = 0; k < count; ++k) {
          int64_t diagonal = offsets[k] - p_;
          if (best != INT64_MAX && distance(diagonal) >= distance(best)) continue;
          if ((error = blockOnDiagonal(p_, diagonal, equal), error)) return error;
          if (equal) best = diagonal;
        }
        if (best != INT64_MAX) return startRun(best);
      }
      if (p_ + kHashBlock >= new_.size) return passOver(new_.size - p_);
      if ((error = newWindow_.get(p_, kHashBlock + 1, n), error)) return error;
      h = rollBlockHash(h, n[0], n[kHashBlock]);
      if ((error = passOver(1), error) || open_ > limit_) return error;
    }
  }

  // The next `count` new bytes are open.
  Error passOver(int64_t count) {
    while (count > 0) {
      int64_t piece = std::min(count, kPiece);
      const uint8_t* n = nullptr;
      Error error = newWindow_.get(p_, piece, n);
      if (error) return error;
      pending_.insert(pending_.end(), n, n + piece);
      p_ += piece;
      open_ += piece;
      count -= piece;
      if (open_ > limit_) break;
    }
    return {};
  }

  // New bytes [p_, p_ + kHashBlock) equal the old ones on `diagonal`: a run
  // starts there, or earlier where the open bytes before are equal too.
  Error startRun(int64_t diagonal) {
    int64_t gapStart = p_ - static_cast<int64_t>(pending_.size());
    int64_t q = p_;
    int64_t floor = std::max(gapStart, -diagonal);
    while (q > floor) {
      int64_t count = std::min<int64_t>(q - floor, 4096);
      const uint8_t* o = nullptr;
      Error error = oldReader_.get(q - count + diagonal, count, o);
      if (error) return error;
      const uint8_t* n = pending_.data() + (q - count - gapStart);
      int64_t k = 0;
      while (k < count && n[count - 1 - k] == o[count - 1 - k]) ++k;
      q -= k;
      if (k < count) break;
    }
    open_ -= p_ - q;
    // Replaced bytes between two pieces of one diagonal go to the extra
    // bytes too: random ones cost less there, in one piece, than scattered
    // through the zeros of the difference bytes.
    pending_.resize(static_cast<size_t>(q - gapStart));
    closeTuple(q + diagonal, /*last=*/false);
    pending_.clear();
    Error error = difference_.zeros(p_ - q);
    cur_.addLength += p_ - q;
    diagonal_ = diagonal;
    haveRun_ = true;
    inRun_ = true;
    return error;
  }

  // Ends the tuple under way with the open bytes as its extra bytes; the
  // next add run reads from old offset `nextOld`.
  void closeTuple(int64_t nextOld, bool last) {
    cur_.extraLength = static_cast<int64_t>(pending_.size());
    delta_.extra.insert(delta_.extra.end(), pending_.begin(), pending_.end());
    cur_.oldSeek = last ? 0 : nextOld - (curOld_ + cur_.addLength);
    if (cur_.addLength != 0 || cur_.extraLength != 0 || cur_.oldSeek != 0) delta_.tuples.push_back(cur_);
    cur_ = {};
    curOld_ = nextOld;
  }

  // Follows the run's diagonal as far as it stays equal, changed bytes
  // that equal ones surround included.
  Error follow() {
    for (;;) {
      int64_t o = p_ + diagonal_;
      int64_t count = std::min({kOldPiece / 2, new_.size - p_, old_.size - o});
      if (count <= 0) break;
      const uint8_t* n = nullptr;
      const uint8_t* o8 = nullptr;
      Error error = newWindow_.get(p_, count, n);
      if (!error) error = oldReader_.get(o, count, o8);
      if (error) return error;
      ContentPair piece{o8, count, n, count};
      int64_t same = sameRun(piece, 0, 0, count);
      if ((error = difference_.zeros(same), error)) return error;
      cur_.addLength += same;
      p_ += same;
      if (same == count) continue;
      // A changed byte: kept when what follows is equal again.
      int64_t look = std::min({kLookahead, new_.size - p_ - 1, old_.size - (p_ + diagonal_) - 1});
      if ((error = newWindow_.get(p_, look + 1, n), error)) return error;
      if ((error = oldReader_.get(p_ + diagonal_, look + 1, o8), error)) return error;
      ContentPair ahead{o8, look + 1, n, look + 1};
      if (countSame(ahead, 1, look + 1, 0) < look) break;
      if ((error = difference_.byte(static_cast<uint8_t>(n[0] - o8[0])), error)) return error;
      ++cur_.addLength;
      ++p_;
      if (++open_ > limit_) return {};
    }
    inRun_ = false;
    return {};
  }

  const StreamedContent& old_;
  const StreamedContent& new_;
  int64_t limit_;
  StreamedDelta& delta_;
  const ProgressFn& progress_;
  BlockIndex index_;
  OldReader oldReader_;
  NewWindow newWindow_;
  DifferenceOut difference_;

  int64_t p_ = 0;            // the first new byte not yet placed in the delta or pending
  bool inRun_ = false;       // whether p_ continues an add run on diagonal_
  bool haveRun_ = false;     // whether there was a run at all
  int64_t diagonal_ = 0;     // of the last run
  std::vector<uint8_t> pending_;  // open bytes just before p_, not yet extra
  ControlTuple cur_;         // the tuple under way
  int64_t curOld_ = 0;       // where its add run reads the old content
  int64_t open_ = 0;
  int64_t reported_ = 0;
};

}  // namespace

Error streamDelta(const StreamedContent& oldContent, const StreamedContent& newContent, int64_t openLimit,
                        StreamedDelta& delta, bool& close, const ProgressFn& progress) {
  delta = {};
  close = false;
  if (oldContent.size < 0 || newContent.size < 0) return {ErrorCode::kInvalidArgument, "negative content size"};
  StreamBuilder builder(oldContent, newContent, openLimit, delta, progress);
  return builder.run(close);
}

}  // namespace drevix
