/*
 * Writes and reads the bundle file in both directions. On the way out, writeBundle puts the head
 * straight into the descriptor and sends the part table and the source files through a
 * BundleEncoder whose sink appends to that descriptor; cutPieces then hashes the finished file for
 * the manifest. On the way in, takePiece checks a piece and feeds the BundleDecoder, which calls
 * back into decoded(), and that parses the table and drives the BundlePartSink. Pieces must come
 * in file order and finish() last, since only it notices what never arrived.
 */
#include "release/bundle_format.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/read_at.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace drevix {
namespace {

constexpr char kMagic[8] = {'D', 'R', 'V', 'X', 'B', 'N', 'D', 'L'};
constexpr size_t kCountSize = 4;
constexpr size_t kBlock = 1 << 16;

// Least significant byte first on any machine: 0x0102 in 4 bytes becomes 02 01 00 00. `bytes` may
// be 8 at most, as a shift by 64 is undefined.
void putLittle(uint64_t value, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Walks from the last byte down, so that each shift makes room for a less significant one: 02 01
// 00 00 gives 0x0102 back.
uint64_t getLittle(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = value << 8 | in[i];
  return value;
}

// A record holds the kind at 0, the size at 1 to 8 and the digest at 9 to 40; two parts make a
// table of 4 + 2 * 41 = 86 bytes. decoded() reads these same offsets.
std::vector<uint8_t> encodeTable(const std::vector<BundlePart>& parts) {
  std::vector<uint8_t> table(kCountSize + parts.size() * kBundlePartRecordSize);
  putLittle(parts.size(), kCountSize, table.data());
  uint8_t* at = table.data() + kCountSize;
  for (const BundlePart& part : parts) {
    at[0] = static_cast<uint8_t>(part.kind);
    putLittle(part.size, 8, at + 1);
    std::memcpy(at + 9, part.sha256.data(), part.sha256.size());
    at += kBundlePartRecordSize;
  }
  return table;
}

}  // namespace

// Two parts of 5000 and 3 bytes give 4 + 82 + 5003 = 5089. The sum sticks at the maximum instead
// of wrapping, so that huge sizes in a decoded table cannot come round to the figure the reader
// compares them with.
uint64_t unpackedSize(const std::vector<BundlePart>& parts) {
  uint64_t total = kCountSize;
  for (const BundlePart& part : parts) {
    if (__builtin_add_overflow(total, kBundlePartRecordSize, &total) ||
        __builtin_add_overflow(total, part.size, &total)) {
      return UINT64_MAX;
    }
  }
  return total;
}

Error writeBundle(const std::vector<BundlePart>& parts, int fd, const std::string& shown,
                  const std::function<void(uint64_t)>& progress) {
  uint8_t head[kBundleHeaderSize] = {};
  std::memcpy(head, kMagic, sizeof kMagic);
  head[8] = kBundleFormat;
  head[9] = static_cast<uint8_t>(BundleCodec::kBrotli);
  if (!writeAll(fd, head, sizeof head)) return errnoError(ErrorCode::kCannotWrite, "cannot write", shown);
  BundleEncoder encoder(unpackedSize(parts), [&](const uint8_t* data, size_t size) -> Error {
    if (!writeAll(fd, data, size)) return errnoError(ErrorCode::kCannotWrite, "cannot write", shown);
    return {};
  });
  std::vector<uint8_t> table = encodeTable(parts);
  if (Error error = encoder.add(table.data(), table.size())) return error;
  std::vector<uint8_t> block(kBlock);
  uint64_t read = 0;
  for (const BundlePart& part : parts) {
    // O_NOFOLLOW refuses a symbolic link in the last place of the path, and O_NONBLOCK keeps the
    // open from waiting for a writer should the path be a FIFO.
    UniqueFd in(open(part.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return errnoError(ErrorCode::kNewUnreadable, "cannot read", part.source);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    uint64_t seen = 0;
    for (;;) {
      ssize_t got = ::read(in.get(), block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read", part.source);
      if (got == 0) break;
      const size_t size = static_cast<size_t>(got);
      seen += size;
      // A source that grew is given up at the first block past its listed size; that block is
      // neither hashed nor encoded, and the size test after the loop turns it into kChanged.
      if (seen > part.size) break;
      crypto_hash_sha256_update(&state, block.data(), size);
      if (Error error = encoder.add(block.data(), size)) return error;
      read += size;
      if (progress) progress(read);
    }
    Sha256 digest;
    crypto_hash_sha256_final(&state, digest.data());
    // Its bytes have gone to the encoder by now, so after this error `fd` holds no complete
    // bundle.
    if (seen != part.size || digest != part.sha256)
      return {ErrorCode::kChanged, part.source + " changed while it was read"};
  }
  return encoder.finish();
}

// Reads the file back through `fd`, which must therefore be readable too. A size of 2,500,000
// gives pieces of 1,048,576, 1,048,576 and 402,848 bytes; a size of 0 gives none.
Error cutPieces(int fd, uint64_t size, const std::string& shown, std::vector<BundlePiece>& pieces) {
  pieces.clear();
  std::vector<uint8_t> block(kBundlePieceBytes);
  for (uint64_t offset = 0; offset < size;) {
    BundlePiece piece;
    piece.offset = offset;
    piece.size = std::min<uint64_t>(kBundlePieceBytes, size - offset);
    if (Error error = readAt(fd, offset, block.data(), piece.size, ErrorCode::kCannotWrite)) {
      return {error.code(), "cannot read back " + shown + ": " + error.detail()};
    }
    crypto_hash_sha256(piece.sha256.data(), block.data(), piece.size);
    pieces.push_back(piece);
    offset += piece.size;
  }
  return {};
}

struct BundleReader::Hash {
  crypto_hash_sha256_state state;
};

// `record` and `sink` are kept by reference and must outlive the reader.
BundleReader::BundleReader(const BundleRecord& record, size_t maxParts, BundlePartSink& sink, std::string shown)
    : record_(record), maxParts_(maxParts), sink_(sink), shown_(std::move(shown)), hash_(new Hash) {}

BundleReader::~BundleReader() = default;

Error BundleReader::fault(const std::string& reason) const {
  return {ErrorCode::kNotAuthentic, shown_ + " is refused: " + reason};
}

Error BundleReader::header(const uint8_t* data) {
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return fault("it is not a bundle");
  if (data[8] != kBundleFormat) return fault("bundle format " + std::to_string(data[8]) + ", not 1");
  if (data[9] != static_cast<uint8_t>(BundleCodec::kBrotli)) {
    return fault("codec " + std::to_string(data[9]) + ", which this program does not decode");
  }
  // Made only once the head is accepted. Its callback holds `this`, so decoded() runs inside the
  // decoder's add() and its errors come back through takePiece.
  decoder_ =
      std::make_unique<BundleDecoder>([this](const uint8_t* bytes, size_t size) { return decoded(bytes, size); });
  return {};
}

Error BundleReader::takePiece(const uint8_t* data, size_t size) {
  if (done_ >= record_.pieces.size()) return fault("more pieces than the manifest lists");
  const BundlePiece& piece = record_.pieces[done_];
  Sha256 digest;
  crypto_hash_sha256(digest.data(), data, size);
  if (size != piece.size || digest != piece.sha256) {
    return fault("piece " + std::to_string(done_ + 1) + " (bytes " + std::to_string(piece.offset) + " to " +
                 std::to_string(piece.offset + piece.size) + ") does not have the SHA-256 the manifest gives it");
  }
  // Counted as soon as the SHA-256 fits, even if the decoding below then fails.
  ++done_;
  size_t skip = 0;
  if (fileBytes_ < kBundleHeaderSize) {
    // The pieces cut the file anywhere: the head may span the first few.
    const size_t want = static_cast<size_t>(kBundleHeaderSize - fileBytes_);
    // With pieces of 10 and 20 bytes, the first gives 10 bytes to the head and none to the
    // decoder; the second gives the missing 6 and passes on 14.
    skip = std::min(want, size);
    table_.insert(table_.end(), data, data + skip);
    if (table_.size() == kBundleHeaderSize) {
      Error error = header(table_.data());
      // decoded() gathers the part table in this same vector, so the head must be out of it before
      // the decoder runs.
      table_.clear();
      if (error) return error;
    }
  }
  fileBytes_ += size;
  // A piece that ends inside the head stops here, while decoder_ may still be null.
  if (skip == size) return {};
  return decoder_->add(data + skip, size - skip);
}

// The decoder may cut its output anywhere, even within a record, so the progress lives in members
// and each call resumes where the last one stopped.
Error BundleReader::decoded(const uint8_t* data, size_t size) {
  // Compared by subtraction, which cannot wrap because decodedBytes_ never passes `unpacked`.
  if (size > record_.unpacked - decodedBytes_) {
    return fault("it decodes to more than the " + std::to_string(record_.unpacked) + " bytes the manifest gives");
  }
  decodedBytes_ += size;
  while (size > 0) {
    if (!tableRead_) {
      // The part count, then the records it announces.
      const size_t wanted = table_.size() < kCountSize ? kCountSize : kCountSize + partCount_ * kBundlePartRecordSize;
      const size_t take = std::min(size, wanted - table_.size());
      table_.insert(table_.end(), data, data + take);
      data += take;
      size -= take;
      if (table_.size() < wanted) continue;
      if (wanted == kCountSize) {
        const uint64_t count = getLittle(table_.data(), kCountSize);
        // Checked before the count sizes anything, so that the stream cannot ask for an outsized
        // table.
        if (count > maxParts_) return fault("it has more parts than the release has contents");
        partCount_ = static_cast<size_t>(count);
        // With no parts there are no records to wait for, and the empty table is accepted at once.
        if (partCount_ > 0) continue;
      }
      for (size_t i = 0; i < partCount_; ++i) {
        const uint8_t* at = table_.data() + kCountSize + i * kBundlePartRecordSize;
        BundlePart part;
        if (at[0] > static_cast<uint8_t>(BundlePartKind::kContent)) return fault("a part of an unknown kind");
        part.kind = static_cast<BundlePartKind>(at[0]);
        if (part.kind == BundlePartKind::kPatch && i != 0) return fault("a patch file that is not its first part");
        part.size = getLittle(at + 1, 8);
        std::memcpy(part.sha256.data(), at + 9, part.sha256.size());
        parts_.push_back(part);
      }
      // Comes before the first begin(), so the sink hears nothing of a table whose sizes do not
      // add up.
      if (unpackedSize(parts_) != record_.unpacked) {
        return fault("its parts do not add up to the " + std::to_string(record_.unpacked) +
                     " bytes the manifest gives");
      }
      tableRead_ = true;
      table_ = {};
      part_ = 0;
      if (!parts_.empty()) {
        if (Error error = sink_.begin(parts_[0])) return error;
        partLeft_ = parts_[0].size;
        crypto_hash_sha256_init(&hash_->state);
      }
    }
    // Parts of no bytes end at once; the others as their bytes come.
    while (part_ < parts_.size()) {
      // Runs with `size` at 0 as well: an empty last part must end in the call that brings the
      // previous part's last byte, as no later call may come.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(partLeft_, size));
      if (take > 0) {
        crypto_hash_sha256_update(&hash_->state, data, take);
        if (Error error = sink_.bytes(data, take)) return error;
        data += take;
        size -= take;
        partLeft_ -= take;
      }
      if (partLeft_ > 0) break;
      Sha256 digest;
      crypto_hash_sha256_final(&hash_->state, digest.data());
      // The sink has had the part's bytes already; only end() tells it that they are the right
      // ones.
      if (digest != parts_[part_].sha256) return fault("part " + std::to_string(part_ + 1) + " is not its SHA-256");
      if (Error error = sink_.end(parts_[part_])) return error;
      if (++part_ == parts_.size()) break;
      if (Error error = sink_.begin(parts_[part_])) return error;
      partLeft_ = parts_[part_].size;
      crypto_hash_sha256_init(&hash_->state);
    }
    if (size > 0 && part_ == parts_.size()) return fault("bytes after its last part");
  }
  return {};
}

Error BundleReader::finish() {
  if (done_ != record_.pieces.size()) return fault("pieces are missing");
  // decoder_ is null when the pieces did not even fill the head. The end of the stream is asked
  // for separately, since all the bytes can have come out before it.
  if (!decoder_ || !decoder_->ended()) return fault("its compressed stream ends early");
  if (decodedBytes_ != record_.unpacked || !tableRead_ || part_ != parts_.size()) {
    return fault("it decodes to fewer than the " + std::to_string(record_.unpacked) + " bytes the manifest gives");
  }
  return {};
}

}  // namespace drevix
