/*
 * Checks a SHA-256 hasher against known digests, and its portable and fastest kernels against each
 * other. Both tests feed messages through one helper that cuts them into pieces, so a digest must
 * depend neither on how the input is split nor on which kernel runs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/Sha256.hpp"

namespace {

std::string digestInPieces(utils::Sha256& sha, const std::string& bytes, size_t piece)
{
  // An empty message never reaches add, so finish alone gives its digest. The piece size must not
  // be zero, or a non-empty message would loop forever.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    sha.add(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  return utils::Sha256::hex(sha.finish());
}

} // namespace

TEST(Sha256, StandardTestVectorsWithBothKernelsAndAnyPieces)
{
  struct Vector {
    std::string message;
    const char* digest;
  };
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto kernel : {utils::Sha256::Kernel::Portable, utils::Sha256::Kernel::Fastest}) {
    // One hasher serves all the messages in turn, so finish has to leave it ready for a new
    // message.
    utils::Sha256 sha(kernel);
    for (const Vector& v : vectors) {
      for (size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(1) << 20}) {
        if (piece == 1 && v.message.size() > 1000) {
          continue;
        }
        EXPECT_EQ(digestInPieces(sha, v.message, piece), v.digest)
            << v.message.size() << " bytes in pieces of " << piece << (sha.usesShaInstructions() ? " (SHA)" : "");
      }
    }
  }
}

TEST(Sha256, KernelsAgreeAroundThePaddingBoundaries)
{
  utils::Sha256 portable(utils::Sha256::Kernel::Portable);
  utils::Sha256 fastest;
  if (!fastest.usesShaInstructions()) {
    GTEST_SKIP() << "the processor has no SHA instructions";
  }
  std::mt19937 engine(3);
  std::uniform_int_distribution<int> byte(0, 255);
  // These lengths cross the padding boundary several times: 55 bytes plus a marker byte and the
  // 8-byte length fill one 64-byte block exactly, while 56 bytes need a second block.
  for (size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(byte(engine));
    EXPECT_EQ(digestInPieces(fastest, bytes, 7), digestInPieces(portable, bytes, 300)) << length;
  }
}
