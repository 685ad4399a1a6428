// Throughput of our MD5 against OpenSSL's on 64 MiB held in memory, fed in
// the 16384-byte pieces the applier uses and in one piece, and of two
// contents of 32 MiB digested side by side on one thread (DrevixApply's old
// and new content) against the two one after the other.
//
// The repetitions of the four benchmarks run in random interleaved order, so
// a burst of load from elsewhere on the machine hits both implementations
// alike; the closing table gives the median throughput of each and the ratio
// ours / OpenSSL. Every command-line flag of Google Benchmark still works and
// overrides the defaults set here.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "digest/md5.h"

namespace {

constexpr size_t kInputSize = size_t{64} << 20;
constexpr size_t kPieceSize = 16384;
constexpr size_t kOnePiece = kInputSize;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kInputSize);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
  }();
  return data;
}

drevix::Digest ourDigest(const uint8_t* data, size_t size, size_t piece) {
  drevix::Md5 md5;
  for (size_t at = 0; at < size; at += piece) md5.update(data + at, std::min(piece, size - at));
  return md5.finish();
}

drevix::Digest opensslDigest(EVP_MD_CTX* context, const uint8_t* data, size_t size, size_t piece) {
  drevix::Digest digest;
  unsigned int length = 0;
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  for (size_t at = 0; at < size; at += piece) EVP_DigestUpdate(context, data + at, std::min(piece, size - at));
  EVP_DigestFinal_ex(context, digest.bytes.data(), &length);
  return digest;
}

void benchOurs(benchmark::State& state, size_t piece) {
  const std::vector<uint8_t>& data = input();
  for (auto _ : state) {
    drevix::Digest digest = ourDigest(data.data(), data.size(), piece);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The two halves of the input as two contents, fed side by side.
std::pair<drevix::Digest, drevix::Digest> ourTwoDigests(const uint8_t* data, size_t size) {
  drevix::Md5 first, second;
  const size_t half = size / 2;
  for (size_t at = 0; at < half; at += kPieceSize) {
    drevix::Md5::updateBoth(first, data + at, second, data + half + at, std::min(kPieceSize, half - at));
  }
  return {first.finish(), second.finish()};
}

void benchOursTwo(benchmark::State& state) {
  const std::vector<uint8_t>& data = input();
  for (auto _ : state) {
    auto digests = ourTwoDigests(data.data(), data.size());
    benchmark::DoNotOptimize(digests);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void benchOpenssl(benchmark::State& state, size_t piece) {
  const std::vector<uint8_t>& data = input();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    drevix::Digest digest = opensslDigest(context, data.data(), data.size(), piece);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

struct Case {
  const char* label;  // the column of the closing table
  const char* ours;
  const char* openssl;
  size_t piece;
};

constexpr Case kCases[] = {
    {"16384-byte pieces", "md5/drevix/pieces16k", "md5/openssl/pieces16k", kPieceSize},
    {"one piece", "md5/drevix/onepiece", "md5/openssl/onepiece", kOnePiece},
    // OpenSSL digests the halves one after the other: the same work as its
    // 16384-byte pieces.
    {"two side by side", "md5/drevix/twobyside", "md5/openssl/pieces16k", 0},
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The console output as usual, and the throughput of every repetition kept
// for the closing table of medians and ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) {
        repetitions_[name].push_back(rate->second.value);
      } else if (run.aggregate_name == "median") {
        medians_[name] = rate->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMD5 over %zu MiB, median of repetitions (CPU time)\n", kInputSize >> 20);
    std::printf("%-18s %14s %14s %10s\n", "feeding", "ours MiB/s", "OpenSSL MiB/s", "ratio");
    for (const Case& c : kCases) {
      double ours = rateOf(c.ours);
      double openssl = rateOf(c.openssl);
      if (ours <= 0 || openssl <= 0) continue;
      std::printf("%-18s %14.1f %14.1f %9.3fx\n", c.label, ours / (1 << 20), openssl / (1 << 20), ours / openssl);
    }
    std::printf("target: ratio >= 0.95x (one content), >= 1.5x (two side by side)\n");
  }

 private:
  double rateOf(const std::string& name) const {
    auto all = repetitions_.find(name);
    if (all != repetitions_.end() && !all->second.empty()) return median(all->second);
    auto med = medians_.find(name);
    return med == medians_.end() ? 0 : med->second;
  }

  std::map<std::string, std::vector<double>> repetitions_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both implementations must agree before their speeds mean anything.
  {
    const std::vector<uint8_t>& data = input();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool same = ourDigest(data.data(), data.size(), kPieceSize) ==
                    opensslDigest(context, data.data(), data.size(), kPieceSize) &&
                ourDigest(data.data(), data.size(), kOnePiece) ==
                    opensslDigest(context, data.data(), data.size(), kOnePiece);
    const size_t half = data.size() / 2;
    std::pair<drevix::Digest, drevix::Digest> two = ourTwoDigests(data.data(), data.size());
    same = same && two.first == opensslDigest(context, data.data(), half, kPieceSize) &&
           two.second == opensslDigest(context, data.data() + half, half, kPieceSize);
    EVP_MD_CTX_free(context);
    if (!same) {
      std::fprintf(stderr, "md5_bench: our MD5 and OpenSSL's disagree\n");
      return 1;
    }
  }

  for (const Case& c : kCases) {
    size_t piece = c.piece;
    if (piece == 0) {
      benchmark::RegisterBenchmark(c.ours, benchOursTwo)->Unit(benchmark::kMillisecond);
      continue;
    }
    benchmark::RegisterBenchmark(c.ours, [piece](benchmark::State& s) { benchOurs(s, piece); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(c.openssl, [piece](benchmark::State& s) { benchOpenssl(s, piece); })
        ->Unit(benchmark::kMillisecond);
  }

  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
