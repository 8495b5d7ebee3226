#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace utils {

// SHA-256 (FIPS 180-4) of a byte stream fed in pieces of any size.
class Sha256
{
public:
  using Digest = std::array<std::uint8_t, 32>;
  // Fastest: the processor's SHA instructions when it has them; Portable: plain C++ always.
  // Both give the same digest.
  enum class Kernel { Fastest, Portable };

  explicit Sha256(Kernel kernel = Kernel::Fastest);
  void add(const void* bytes, std::size_t n);
  // The digest of everything added since construction or the last finish() or reset(); the
  // object then starts afresh.
  Digest finish();
  void reset();
  // Whether this object compresses with the SHA instructions.
  bool usesShaInstructions() const { return m_shaInstructions; }

  // 64 lower-case hexadecimal digits.
  static std::string hex(const Digest& digest);

private:
  void compress(const std::uint8_t* blocks, std::size_t count);

  bool m_shaInstructions;
  std::uint32_t m_state[8];
  std::uint8_t m_block[64];
  std::size_t m_buffered = 0;
  std::uint64_t m_length = 0;
};

} // namespace utils
