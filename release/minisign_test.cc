// minisign keys and signatures against the real minisign program, both
// ways, and the signature files that must be refused.
#include "release/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::RunResult;

// Empty when there is no minisign to run; the interop fixture then skips its tests.
const std::string kMinisign = MINISIGN_PATH;
const std::string kMessage = "#mtree\n. type=dir mode=755\n# end\n";

std::string fileText(const std::string& path) {
  testing::Bytes bytes = testing::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

RunResult minisign(const std::vector<std::string>& args) { return testing::runProgram(kMinisign, args); }

// minisign -G -W in `dir`: KEY.pub and KEY.key.
void makeKeys(const testing::TempDir& dir, const std::string& name) {
  // -W makes keys without a password, so minisign does not stop to ask for one. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  RunResult made = minisign({"-G", "-W", "-p", dir.file(name + ".pub"), "-s", dir.file(name + ".key")});
  ASSERT_EQ(made.status, 0) << made.err;
}

MinisignPublicKey publicKeyOf(const std::string& path) {
  MinisignPublicKey key;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  Error error = parsePublicKey(fileText(path), key);
  EXPECT_FALSE(error) << error.detail();
  return key;
}

// Encodes on its own, since the encoder in minisign.cc is local to that file. The encoded length
// counts a terminating NUL, which is dropped at the end.
std::string base64(const std::vector<uint8_t>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

void putLittleEndian(std::vector<uint8_t>& bytes, uint64_t value) {
  // Lowest byte first, the reverse of how readSecretKey reads the scrypt limits: 0x0102 becomes 02
  // 01 and six zeros.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A password-protected key pair in minisign's format, made with libsodium's
// cheapest scrypt setting so that the test stays fast.
void makeEncryptedKeys(const testing::TempDir& dir, const std::string& password) {
  // Must come before the key pair and the random bytes are drawn.
  ASSERT_GE(sodium_init(), 0);
  uint8_t publicKey[32], secretKey[64], id[8], salt[32];
  crypto_sign_keypair(publicKey, secretKey);
  randombytes_buf(id, sizeof id);
  randombytes_buf(salt, sizeof salt);
  std::vector<uint8_t> keynum(id, id + 8);
  keynum.insert(keynum.end(), secretKey, secretKey + 64);
  // The checksum is taken over "Ed", the id and the secret key while they are still in the clear.
  // It is then appended, so that it is encrypted along with them.
  std::vector<uint8_t> checked = {'E', 'd'};
  checked.insert(checked.end(), keynum.begin(), keynum.end());
  uint8_t checksum[32];
  crypto_generichash(checksum, 32, checked.data(), checked.size(), nullptr, 0);
  keynum.insert(keynum.end(), checksum, checksum + 32);
  const uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
  const uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
  uint8_t stream[104];
  ASSERT_EQ(crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(), salt, ops, mem),
            0);
  // `keynum` has grown from 72 to 104 bytes by now: id (8), secret key (64), checksum (32). All of
  // it is encrypted.
  for (size_t i = 0; i < 104; ++i) keynum[i] ^= stream[i];
  std::vector<uint8_t> file = {'E', 'd', 'S', 'c', 'B', '2'};
  file.insert(file.end(), salt, salt + 32);
  // Salt and limits stay in the clear, because a reader needs them to derive the stream. With the
  // six leading bytes and `keynum` the file holds 158 bytes, the size readSecretKey demands.
  putLittleEndian(file, ops);
  putLittleEndian(file, mem);
  file.insert(file.end(), keynum.begin(), keynum.end());
  testing::writeFile(dir.file("enc.key"), "untrusted comment: test key\n" + base64(file) + "\n");
  std::vector<uint8_t> pub = {'E', 'd'};
  // The same id as in the secret key; verification compares ids before it looks at a signature.
  pub.insert(pub.end(), id, id + 8);
  pub.insert(pub.end(), publicKey, publicKey + 32);
  testing::writeFile(dir.file("enc.pub"), "untrusted comment: test key\n" + base64(pub) + "\n");
}

// Each test gets its own fixture object, and so a fresh directory with a new unencrypted key pair
// "a" and the message in "msg".
class MinisignInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (kMinisign.empty()) GTEST_SKIP() << "minisign is not installed";
    makeKeys(dir_, "a");
    testing::writeFile(dir_.file("msg"), kMessage);
  }
  testing::TempDir dir_;
};

TEST_F(MinisignInterop, OurSignatureVerifiesWithMinisign) {
  MinisignSecretKey key;
  // The password is not used for an unencrypted key, so an empty one will do.
  ASSERT_FALSE(readSecretKey(fileText(dir_.file("a.key")), "", key));
  // minisign -V looks for the signature beside the message, under its name with ".minisig" added.
  testing::writeFile(dir_.file("msg.minisig"), signMessage(key, kMessage, "drevix-release product=p", "made here"));
  RunResult verified = minisign({"-V", "-p", dir_.file("a.pub"), "-m", dir_.file("msg")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // Comparing the whole output shows that minisign accepted both signatures and read back the
  // trusted comment that was signed.
  EXPECT_EQ(verified.out, "Signature and comment signature verified\nTrusted comment: drevix-release product=p\n");
}

TEST_F(MinisignInterop, MinisignSignatureVerifiesHereAndTamperingIsCaught) {
  // A second pair with an id of its own, for the case of the wrong key below.
  makeKeys(dir_, "b");
  RunResult signedRun = minisign({"-S", "-W", "-s", dir_.file("a.key"), "-m", dir_.file("msg"), "-t", "the comment"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  std::string text = fileText(dir_.file("msg.minisig"));
  MinisignSignature signature;
  ASSERT_FALSE(parseSignature(text, signature));
  EXPECT_EQ(signature.trustedComment, "the comment");
  MinisignPublicKey a = publicKeyOf(dir_.file("a.pub"));
  MinisignPublicKey b = publicKeyOf(dir_.file("b.pub"));
  EXPECT_FALSE(verifySignature(a, kMessage, signature));

  std::string tampered = kMessage;
  // Flips one bit: index 9 is the 't' of "type", which becomes 'u'. The key id still matches, so
  // the failure comes from the signature itself.
  tampered[9] ^= 1;
  Error error = verifySignature(a, tampered, signature);
  EXPECT_EQ(error.code(), ErrorCode::kNotAuthentic);
  EXPECT_EQ(error.detail(), "the signature does not verify: the manifest is not the one signed");

  // Message and signature are intact here; the id comparison refuses before any signature is
  // checked.
  error = verifySignature(b, kMessage, signature);
  EXPECT_EQ(error.code(), ErrorCode::kNotAuthentic);
  EXPECT_EQ(error.detail(), "signed by key " + keyIdText(a.id) + ", not by the key given (" + keyIdText(b.id) + ")");

  MinisignSignature otherComment = signature;
  // The message signature still verifies, so this reaches the second check, which covers the
  // comment.
  otherComment.trustedComment = "the comment!";
  error = verifySignature(a, kMessage, otherComment);
  EXPECT_EQ(error.detail(), "the trusted comment's signature does not verify");
}

TEST_F(MinisignInterop, KeyIdIsTheOneMinisignShows) {
  std::string pub = fileText(dir_.file("a.pub"));
  // minisign writes the key id into the comment line of the public key file, which gives a value
  // made outside our code to test byte order and hex form against.
  EXPECT_EQ(pub.substr(0, pub.find('\n')),
            "untrusted comment: minisign public key " + keyIdText(publicKeyOf(dir_.file("a.pub")).id));
}

TEST_F(MinisignInterop, LegacySignatureIsRefused) {
  // -l asks for the legacy form, which signs the message itself rather than its hash. The parser
  // must refuse it with its own reason, not as an unknown algorithm.
  RunResult signedRun = minisign({"-S", "-l", "-W", "-s", dir_.file("a.key"), "-m", dir_.file("msg")});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  MinisignSignature signature;
  Error error = parseSignature(fileText(dir_.file("msg.minisig")), signature);
  EXPECT_EQ(error.code(), ErrorCode::kReleaseDamaged);
  EXPECT_EQ(error.detail(), "a signature of the legacy Ed algorithm, not ED (minisign -S makes ED)");
}

TEST_F(MinisignInterop, EncryptedKeyOpensOnlyWithItsPassword) {
  makeEncryptedKeys(dir_, "correct horse");
  std::string keyText = fileText(dir_.file("enc.key"));
  EXPECT_TRUE(secretKeyIsEncrypted(keyText));
  // The counterpart: key "a" was made with -W and needs no password.
  EXPECT_FALSE(secretKeyIsEncrypted(fileText(dir_.file("a.key"))));
  MinisignSecretKey key;
  // Differs from the right password in the case of its last letter only.
  Error error = readSecretKey(keyText, "correct horsE", key);
  EXPECT_EQ(error.code(), ErrorCode::kNotAuthentic);
  EXPECT_EQ(error.detail(), "wrong password for the secret key");
  // The same `key` object serves again, as the failed read above did not write to it.
  ASSERT_FALSE(readSecretKey(keyText, "correct horse", key));
  testing::writeFile(dir_.file("msg.minisig"), signMessage(key, kMessage, "t", "u"));
  RunResult verified = minisign({"-V", "-p", dir_.file("enc.pub"), "-m", dir_.file("msg")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // minisign reads the same key with the same password: the format is its.
  RunResult signedRun =
      testing::runProgram("/bin/sh", {"-c", "printf 'correct horse\\n' | \"$0\" -S -s \"$1\" -m \"$2\" -x \"$2.other\"",
                                      kMinisign, dir_.file("enc.key"), dir_.file("msg")});
  // The shell gets minisign's path as $0, the key file as $1 and the message as $2, and feeds the
  // password through standard input. -x sends the signature to "msg.other", apart from the
  // "msg.minisig" written above.
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  MinisignSignature signature;
  ASSERT_FALSE(parseSignature(fileText(dir_.file("msg.other")), signature));
  EXPECT_FALSE(verifySignature(publicKeyOf(dir_.file("enc.pub")), kMessage, signature));
}

struct DamagedCase {
  const char* name;
  std::string text;
  // The exact text expected, so a case cannot pass by being refused for another reason.
  const char* detail;
};

TEST(MinisignRefusals, DamagedSignatureFilesAreRefusedWithTheirReason) {
  // Zero bytes will do for key id and signature: parseSignature checks the form and verifies
  // nothing.
  std::vector<uint8_t> first(74, 0);
  first[0] = 'E';
  first[1] = 'D';
  const std::string line2 = base64(first);
  // `line2` is already encoded, so the buffer can be reused for the unknown algorithm.
  first[0] = first[1] = 'X';
  const std::string unknown = base64(first);
  const std::string line4 = base64(std::vector<uint8_t>(64, 0));
  const std::string good = "untrusted comment: u\n" + line2 + "\ntrusted comment: t\n" + line4 + "\n";
  MinisignSignature parsed;
  // Most cases below change one thing in this file. If it did not parse, their refusals would
  // prove little.
  ASSERT_FALSE(parseSignature(good, parsed)) << "the base of the cases must be sound";
  const DamagedCase cases[] = {
      {"empty", "", "not a minisign signature (no comment line)"},
      {"no comment prefix", "comment: u\n" + line2 + "\n", "no \"untrusted comment: \" line"},
      {"bad base64", "untrusted comment: u\nRUQ*\ntrusted comment: t\n" + line4 + "\n",
       "not a minisign signature (bad base64 or length in its second line)"},
      {"short signature", "untrusted comment: u\nRUQAAAA=\ntrusted comment: t\n" + line4 + "\n",
       "not a minisign signature (bad base64 or length in its second line)"},
      {"unknown algorithm", "untrusted comment: u\n" + unknown + "\ntrusted comment: t\n" + line4 + "\n",
       "a signature of an unknown algorithm, not ED"},
      {"no trusted comment", "untrusted comment: u\n" + line2 + "\n" + line4 + "\n", "no \"trusted comment: \" line"},
      {"truncated", good.substr(0, good.size() - 10),
       "not a minisign signature (bad base64 or length in its fourth line)"},
      {"fifth line", good + "x\n", "not a minisign signature (more than four lines)"},
      {"long comment", "untrusted comment: " + std::string(1025, 'c') + "\n", "a comment longer than 1024 bytes"},
      {"oversized", std::string(kMaxSignatureBytes + 1, 'x'), "a signature larger than 16384 bytes"},
  };
  // `parsed` is shared by the cases and may hold leftovers from an earlier one, so only the error
  // is looked at.
  for (const DamagedCase& c : cases) {
    Error error = parseSignature(c.text, parsed);
    EXPECT_EQ(error.code(), ErrorCode::kReleaseDamaged) << c.name;
    EXPECT_EQ(error.detail(), c.detail) << c.name;
  }
}

TEST(MinisignRefusals, DamagedPublicKeysAreRefused) {
  MinisignPublicKey key;
  EXPECT_EQ(parsePublicKey("untrusted comment: k\nRWQAAA==\n", key).detail(),
            "not a minisign public key (bad base64 or length)");
  // 42 bytes is the right length, so decoding succeeds and the algorithm check is what refuses.
  std::vector<uint8_t> raw(42, 0);
  raw[0] = raw[1] = 'X';
  std::string otherAlgorithm = "untrusted comment: k\n" + base64(raw) + "\n";
  EXPECT_EQ(parsePublicKey(otherAlgorithm, key).detail(), "a public key of another algorithm than Ed25519");
  // A comment line with nothing after it: the second line is missing, which is reported before any
  // base64 is decoded.
  EXPECT_EQ(parsePublicKey("untrusted comment: k\n", key).detail(), "not a minisign public key (not two lines)");
}

}  // namespace
}  // namespace drevix
