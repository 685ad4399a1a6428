#include "authoring/delta/gap_matches.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "authoring/delta/match_length.h"

namespace drevix {
namespace {

constexpr int64_t kWord = 8;
// A word met this often in the old content is followed no further, and of
// the open positions it starts at only this many are tried: common words
// (runs of spaces or zeros) would otherwise make the pass quadratic, and the
// rarer words of a real match find it anyway.
constexpr int kMaxHits = 32;
constexpr int kMaxChain = 64;

uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint64_t mixWord(uint64_t w) {
  w ^= w >> 29;
  w *= 0xbf58476d1ce4e5b9ull;
  return w ^ (w >> 32);
}

// The open positions' words, each with a chain of the positions (indices
// into the match table) it starts at.
class WordTable {
 public:
  // `remakes`: how many slots remaking the filter may look at in all.
  WordTable(size_t words, size_t remakes)
      : remakes_(remakes),
        bits_(std::bit_width(std::max<size_t>(words, 8) * 2 - 1)),
        keys_(size_t{1} << bits_),
        heads_(size_t{1} << bits_, -1),
        hits_(size_t{1} << bits_, 0),
        filter_((size_t{1} << (bits_ + 3)) / 64, 0) {}

  // Slot of `word`, made if new.
  size_t add(uint64_t word) {
    uint64_t m = mixWord(word);
    size_t s = slotOf(m);
    for (; heads_[s] >= 0; s = next(s)) {
      if (keys_[s] == word) return s;
    }
    keys_[s] = word;
    addToFilter(m);
    ++live_;
    return s;
  }

  // Slot of `word`, or -1 when it is no open position's word.
  int64_t find(uint64_t word) const {
    uint64_t m = mixWord(word);
    uint64_t bit = m & (filter_.size() * 64 - 1);
    if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return -1;
    for (size_t s = slotOf(m); heads_[s] >= 0; s = next(s)) {
      if (keys_[s] == word) return static_cast<int64_t>(s);
    }
    return -1;
  }

  int32_t& head(size_t slot) { return heads_[slot]; }
  // Whether the word may be followed once more.
  bool hit(size_t slot) {
    if (hits_[slot] >= kMaxHits) return false;
    if (++hits_[slot] == kMaxHits && ++spent_ >= std::max<size_t>(64, live_ / 4) && remakes_ >= keys_.size()) {
      remakes_ -= keys_.size();
      forgetSpentWords();
    }
    return true;
  }

 private:
  size_t slotOf(uint64_t m) const { return static_cast<size_t>(m >> (64 - bits_)); }
  void addToFilter(uint64_t m) {
    uint64_t bit = m & (filter_.size() * 64 - 1);
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }

  // Makes the filter anew from the words that may still be followed, once
  // enough have been followed their last time: a common word (a run of
  // spaces, say) would otherwise pass the filter at every one of its many
  // places in the old content, only to be turned away here. Words sharing
  // a bit with those forgotten stay in, so nothing else changes.
  void forgetSpentWords() {
    live_ -= spent_;
    spent_ = 0;
    std::fill(filter_.begin(), filter_.end(), 0);
    for (size_t s = 0; s < keys_.size(); ++s) {
      if (heads_[s] >= 0 && hits_[s] < kMaxHits) addToFilter(mixWord(keys_[s]));
    }
  }
  size_t next(size_t s) const { return (s + 1) & (keys_.size() - 1); }

  size_t remakes_;
  int bits_;
  std::vector<uint64_t> keys_;
  std::vector<int32_t> heads_;  // -1: empty slot
  std::vector<uint8_t> hits_;
  std::vector<uint64_t> filter_;
  size_t live_ = 0;   // words in the filter that may be followed still
  size_t spent_ = 0;  // of those, followed their last time since the filter was made
};

int64_t commonLength(const uint8_t* a, const uint8_t* b, int64_t limit) {
  if (limit <= 0) return 0;
  return static_cast<int64_t>(matchLength(a, b, static_cast<size_t>(limit)));
}

}  // namespace

int64_t GapMatches::openBytes(const ContentPair& pair, const std::vector<Stretch>& stretches) {
  int64_t settled = 0;
  for (const Stretch& s : stretches) settled += s.length;
  return pair.newSize - settled;
}

void GapMatches::build(const ContentPair& pair, const std::vector<Stretch>& stretches) {
  spans_.clear();
  matches_.clear();
  size_t total = 0;
  int64_t from = 0;
  auto open = [&](int64_t begin, int64_t end) {
    if (end <= begin) return;
    spans_.push_back({begin, end - begin, total});
    total += static_cast<size_t>(end - begin);
  };
  for (const Stretch& s : stretches) {
    open(from, s.start);
    from = s.start + s.length;
  }
  open(from, pair.newSize);
  if (total == 0 || total > static_cast<size_t>(kMaxOpenBytes) || pair.oldSize < kWord) {
    spans_.clear();
    return;
  }
  matches_.assign(total, {});

  // Remaking the filter may cost at most an eighth of the scan it speeds up.
  WordTable table(total, static_cast<size_t>(pair.oldSize) / 8);
  std::vector<int32_t> chain(total, -1);  // the next index with the same word
  std::vector<int64_t> positions(total);  // the new position of each index
  for (const Span& span : spans_) {
    for (int64_t k = 0; k < span.length; ++k) {
      int64_t p = span.start + k;
      auto index = static_cast<int32_t>(span.first + static_cast<size_t>(k));
      positions[static_cast<size_t>(index)] = p;
      if (p + kWord > pair.newSize) continue;
      size_t slot = table.add(load64(pair.newData + p));
      chain[static_cast<size_t>(index)] = table.head(slot);
      table.head(slot) = index;
    }
  }

  for (int64_t j = 0; j + kWord <= pair.oldSize; ++j) {
    int64_t slot = table.find(load64(pair.oldData + j));
    if (slot < 0 || !table.hit(static_cast<size_t>(slot))) continue;
    int tried = 0;
    for (int32_t index = table.head(static_cast<size_t>(slot)); index >= 0 && tried < kMaxChain;
         index = chain[static_cast<size_t>(index)], ++tried) {
      Match& best = matches_[static_cast<size_t>(index)];
      int64_t p = positions[static_cast<size_t>(index)];
      int64_t limit = std::min({kMaxLength, pair.newSize - p, pair.oldSize - j});
      if (best.length >= limit) continue;
      int64_t length = kWord + commonLength(pair.newData + p + kWord, pair.oldData + j + kWord, limit - kWord);
      if (length > best.length) best = {j, length};
    }
  }
}

GapMatches::Match GapMatches::at(int64_t i) const {
  auto after = std::upper_bound(spans_.begin(), spans_.end(), i,
                                [](int64_t p, const Span& span) { return p < span.start; });
  if (after == spans_.begin()) return {};
  const Span& span = *(after - 1);
  if (i >= span.start + span.length) return {};
  return matches_[span.first + static_cast<size_t>(i - span.start)];
}

}  // namespace drevix
