#include "authoring/delta/slot_weighing.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DREVIX_SLOT_VECTORS 1
#endif

namespace drevix {

template <bool kInside>
void weighSlots(Slots& slots, int live, const ContentPair& pair, const uint16_t* prices, Weighing& w) {
  // Kept in locals: the compiler cannot tell that the slot stores leave them be.
  const uint8_t* oldData = pair.oldData;
  const auto oldSize = static_cast<uint64_t>(pair.oldSize);
  const int64_t i = w.i, base = w.base;
  const uint8_t byte = w.byte;
  // Two running minima, of the even and of the odd slots: one chain of
  // compares through every slot would be the loop's critical path. Each
  // keeps the first slot of its least cost, and the extra state wins ties,
  // so merged they give what one pass in slot order gives. Nothing below
  // branches on the data: whether a slot stays, or beats the minimum, is as
  // good as random, and each mispredicted branch costs more than the work.
  int64_t leastEven = w.best, leastOdd = w.best;
  uint32_t stateEven = w.state, stateOdd = w.state;
  StayedMask mask = 0;
  auto step = [&](int j, int64_t& least, uint32_t& state) {
    // Past either end of the old content the old byte counts as 0.
    auto o = static_cast<uint64_t>(i + slots.diagonal[j]);
    uint8_t oldByte = kInside ? oldData[o] : (o < oldSize ? oldData[o] : 0);
    auto difference = static_cast<uint8_t>(byte - oldByte);
    int64_t c = slots.cost[j];
    int64_t enter = base + slots.enter[j];
    bool stay = c <= enter;
    c = stay ? c : enter;
    mask |= static_cast<StayedMask>(stay) << j;
    int64_t useful = slots.lastUseful[j];
    slots.lastUseful[j] = useful + ((i - useful) & -static_cast<int64_t>(stay));
    c += prices[slots.lastDifference[j] * 256 + difference];
    slots.lastDifference[j] = difference;
    slots.cost[j] = c;
    bool better = c < least;
    least = better ? c : least;
    state = better ? static_cast<uint32_t>(j) : state;
  };
  int j = 0;
  for (; j + 1 < live; j += 2) {
    step(j, leastEven, stateEven);
    step(j + 1, leastOdd, stateOdd);
  }
  if (j < live) step(j, leastEven, stateEven);
  // The odd chain's slot wins only when cheaper, or as cheap and earlier.
  bool odd = leastOdd < leastEven || (leastOdd == leastEven && stateOdd < stateEven);
  w.best = odd ? leastOdd : leastEven;
  w.state = static_cast<uint8_t>(odd ? stateOdd : stateEven);
  w.stayed = mask;
}

template void weighSlots<true>(Slots&, int, const ContentPair&, const uint16_t*, Weighing&);
template void weighSlots<false>(Slots&, int, const ContentPair&, const uint16_t*, Weighing&);

#if defined(DREVIX_SLOT_VECTORS)

bool slotVectorsAvailable() { return __builtin_cpu_supports("avx2"); }

// Four slots a step, in 64-bit lanes as the costs are. The old bytes are
// gathered four bytes wide and the prices as the aligned pair holding each,
// both cut to the one wanted, so that no read leaves the old content or the
// table. Lanes past `live` read nothing and change nothing. Each lane keeps
// its own running minimum, which the end merges as the portable loop does.
__attribute__((target("avx2"))) void weighSlotsInVectors(Slots& slots, int live, const ContentPair& pair,
                                                         const uint16_t* prices, Weighing& w) {
  const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m128i lanes32 = _mm_setr_epi32(0, 1, 2, 3);
  const __m256i position = _mm256_set1_epi64x(w.i);
  const __m256i base = _mm256_set1_epi64x(w.base);
  const __m128i byte = _mm_set1_epi32(w.byte);
  const __m128i lowByte = _mm_set1_epi32(0xff);
  const __m128i lowHalf = _mm_set1_epi32(0xffff);
  const __m128i one = _mm_set1_epi32(1);
  const __m256i live64 = _mm256_set1_epi64x(live);
  const __m128i live32 = _mm_set1_epi32(live);
  const auto* oldWords = reinterpret_cast<const int*>(pair.oldData);
  const auto* priceWords = reinterpret_cast<const int*>(prices);
  __m256i least = _mm256_set1_epi64x(w.best);
  __m256i state = _mm256_set1_epi64x(w.state);
  StayedMask mask = 0;
  for (int j = 0; j < live; j += 4) {
    __m256i slot = _mm256_add_epi64(_mm256_set1_epi64x(j), lanes);
    __m256i valid = _mm256_cmpgt_epi64(live64, slot);
    __m128i valid32 = _mm_cmpgt_epi32(live32, _mm_add_epi32(_mm_set1_epi32(j), lanes32));
    auto* costAt = reinterpret_cast<__m256i*>(slots.cost.data() + j);
    __m256i where = _mm256_add_epi64(position, *reinterpret_cast<const __m256i*>(slots.diagonal.data() + j));
    __m128i oldBytes =
        _mm_and_si128(_mm256_mask_i64gather_epi32(_mm_setzero_si128(), oldWords, where, valid32, 1), lowByte);
    __m128i difference = _mm_and_si128(_mm_sub_epi32(byte, oldBytes), lowByte);
    __m256i cost = _mm256_load_si256(costAt);
    __m256i enter = _mm256_add_epi64(base, *reinterpret_cast<const __m256i*>(slots.enter.data() + j));
    __m256i entering = _mm256_cmpgt_epi64(cost, enter);
    cost = _mm256_blendv_epi8(cost, enter, entering);
    __m256i stays = _mm256_andnot_si256(entering, valid);
    mask |= static_cast<StayedMask>(_mm256_movemask_pd(_mm256_castsi256_pd(stays))) << j;
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(slots.lastUseful.data() + j), stays, position);
    auto* previousAt = reinterpret_cast<__m128i*>(slots.lastDifference.data() + j);
    __m128i index = _mm_add_epi32(_mm_slli_epi32(_mm_load_si128(previousAt), 8), difference);
    __m128i pair = _mm_mask_i32gather_epi32(_mm_setzero_si128(), priceWords, _mm_srli_epi32(index, 1), valid32, 4);
    // The price is the pair's low half at an even index, its high half at an odd one.
    __m128i half = _mm_slli_epi32(_mm_and_si128(index, one), 4);
    __m128i price = _mm_and_si128(_mm_srlv_epi32(pair, half), lowHalf);
    cost = _mm256_add_epi64(cost, _mm256_cvtepu32_epi64(price));
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(slots.cost.data() + j), valid, cost);
    _mm_maskstore_epi32(slots.lastDifference.data() + j, valid32, difference);
    __m256i better = _mm256_and_si256(_mm256_cmpgt_epi64(least, cost), valid);
    least = _mm256_blendv_epi8(least, cost, better);
    state = _mm256_blendv_epi8(state, slot, better);
  }
  alignas(32) int64_t leastOf[4];
  alignas(32) int64_t stateOf[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(leastOf), least);
  _mm256_store_si256(reinterpret_cast<__m256i*>(stateOf), state);
  int64_t best = leastOf[0], bestState = stateOf[0];
  for (int k = 1; k < 4; ++k) {
    if (leastOf[k] < best || (leastOf[k] == best && stateOf[k] < bestState)) {
      best = leastOf[k];
      bestState = stateOf[k];
    }
  }
  w.best = best;
  w.state = static_cast<uint8_t>(bestState);
  w.stayed = mask;
}

#else

bool slotVectorsAvailable() { return false; }

void weighSlotsInVectors(Slots& slots, int live, const ContentPair& pair, const uint16_t* prices, Weighing& w) {
  weighSlots<true>(slots, live, pair, prices, w);
}

#endif

}  // namespace drevix
