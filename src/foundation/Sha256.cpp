/*
 * Computes the SHA-256 digest of data that arrives in pieces of any size. add() fills up a started
 * block, compresses whole blocks straight from the caller's memory and keeps the remainder;
 * finish() pads that remainder, writes the digest and resets the object for the next message. The
 * constructor picks one of two kernels, and both read and leave the eight state words in the same
 * order, so the rest of the code does not depend on the choice.
 */
#include "foundation/Sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace utils {

namespace {

// The alignment is required: the SHA kernel reads four constants at a time with _mm_load_si128,
// which needs a 16-byte aligned address.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compressPortable(std::uint32_t* state, const std::uint8_t* p, std::size_t count)
{
  for (; count > 0; --count, p += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      // Words are big-endian whatever the host: bytes 61 62 63 80 (hex) give 0x61626380.
      w[t] = (std::uint32_t(p[4 * t]) << 24) | (std::uint32_t(p[4 * t + 1]) << 16) |
             (std::uint32_t(p[4 * t + 2]) << 8) | std::uint32_t(p[4 * t + 3]);
    }
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      // Uses words 16, 15, 7 and 2 places back, so t must ascend; the unsigned sums wrap modulo
      // 2^32 as the algorithm demands.
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is copied on before it is overwritten, and e needs the
      // old d.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
bool processorHasShaInstructions()
{
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return false;
  }
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    return false;
  }
  // All three are needed because the kernel is compiled for them; without one it could hit an
  // illegal instruction.
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// Two rounds per sha256rnds2; the state lives as the register pair ABEF / CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaInstructions(std::uint32_t* state,
                                                                            const std::uint8_t* p,
                                                                            std::size_t count)
{
  // Reverses the bytes within each 32-bit lane, since x86 loads little-endian and the message
  // words are big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // These four steps regroup the words from a..h into the pairs sha256rnds2 works on; the shuffles
  // after the loop undo them.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, p += 64) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    // words[g & 3] holds message words 4g .. 4g+3 while group g of four rounds runs.
    __m128i words[4];
    for (int k = 0; k < 4; ++k) {
      words[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), byteSwap);
    }
    for (int g = 0; g < 16; ++g) {
      const __m128i wk =
          _mm_add_epi32(words[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
      // Two rounds turn the old ABEF into the new CDGH, so the variables swap roles here and the
      // second call swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // The instruction reads its two round inputs from the low half, so the upper two are moved
      // down.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
      // Groups 0 to 11 produce words 16 to 63; the last four groups need no further ones.
      if (g < 12) {
        // Words 4(g+4) .. 4(g+4)+3 from the four groups before them.
        __m128i next = _mm_sha256msg1_epu32(words[g & 3], words[(g + 1) & 3]);
        // Adds the words seven places back: for g = 0, words 9 to 12 go into words 16 to 19.
        next = _mm_add_epi32(next, _mm_alignr_epi8(words[(g + 3) & 3], words[(g + 2) & 3], 4));
        words[g & 3] = _mm_sha256msg2_epu32(next, words[(g + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#else
bool processorHasShaInstructions() { return false; }
void compressShaInstructions(std::uint32_t* state, const std::uint8_t* p, std::size_t count)
{
  compressPortable(state, p, count);
}
#endif

} // namespace

// Asking for Fastest on a processor without the instructions falls back to the portable kernel.
Sha256::Sha256(Kernel kernel) : m_shaInstructions(kernel == Kernel::Fastest && processorHasShaInstructions())
{
  reset();
}

void Sha256::reset()
{
  std::memcpy(m_state, kInitialState, sizeof m_state);
  m_buffered = 0;
  m_length = 0;
}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count)
{
  if (m_shaInstructions) {
    compressShaInstructions(m_state, blocks, count);
  } else {
    compressPortable(m_state, blocks, count);
  }
}

void Sha256::add(const void* bytes, std::size_t n)
{
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  m_length += n;
  if (m_buffered > 0) {
    // With 50 bytes buffered and 100 added, 14 complete the block, 64 are compressed directly and
    // 22 stay buffered.
    const std::size_t take = std::min(n, sizeof m_block - m_buffered);
    std::memcpy(m_block + m_buffered, p, take);
    m_buffered += take;
    p += take;
    n -= take;
    if (m_buffered < sizeof m_block) {
      // Must leave here: the copy at the end would overwrite the buffer from its start.
      return;
    }
    compress(m_block, 1);
    m_buffered = 0;
  }
  if (n >= 64) {
    compress(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(m_block, p, n);
  m_buffered = n;
}

Sha256::Digest Sha256::finish()
{
  const std::uint64_t bits = m_length * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, m_block, m_buffered);
  tail[m_buffered] = 0x80;
  // The 0x80 byte and the 8-byte length must fit: 55 buffered bytes fill exactly one block, 56
  // need a second.
  const std::size_t blocks = m_buffered + 1 + 8 <= 64 ? 1 : 2;
  for (int k = 0; k < 8; ++k) {
    // The bit length goes big-endian into the last eight bytes; the gap before it stays zero.
    tail[blocks * 64 - 1 - k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  compress(tail, blocks);
  Digest digest;
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 4; ++j) {
      digest[4 * k + j] = static_cast<std::uint8_t>(m_state[k] >> (24 - 8 * j));
    }
  }
  reset();
  return digest;
}

std::string Sha256::hex(const Digest& digest)
{
  static const char* const digits = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) {
    // High digit first, and small bytes keep their leading zero: 10 becomes "0a".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

} // namespace utils
