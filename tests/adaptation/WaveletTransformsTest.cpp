/*
 * Checks the Haar and hat wavelet transforms directly on small arrays. Expected values come from
 * hand computation, from explicit filter rows and from running the inverse (isign -1) on the
 * forward result (isign 1). Both transforms work in place and return 0 on success, but haar_fwt
 * takes ordinary 0-based data while hat_fwt reads from element 1, so the hat tests go through a
 * helper that pads the vector. Refused lengths must leave the data as it was, and a last test
 * looks both functions up by name in the shared library.
 */
#include "adaptation/WaveletTransforms.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const double kSqrt2 = std::sqrt(2.0);

std::vector<double> randomSignal(int n, unsigned seed)
{
  // A fixed seed makes the signal repeatable, so a failure for a given length can be reproduced.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) {
    x = dist(gen);
  }
  return v;
}

// hat_fwt on a 0-based vector (one leading slot added and removed).
std::vector<double> hat(std::vector<double> v, int isign)
{
  v.insert(v.begin(), 0.0);
  // The pad slot is not counted in the length passed on. EXPECT is used because the ASSERT macros
  // return without a value and cannot stand in a function that returns a vector.
  EXPECT_EQ(hat_fwt(v.data(), static_cast<int>(v.size()) - 1, isign), 0);
  v.erase(v.begin());
  return v;
}

// One analysis level written with the filter rows on the samples (0-based x of 2K+1 values),
// independent of the lifting form of the library.
void filterRowLevel(std::vector<double>& x, int K)
{
  const int M = K + 1;
  const double r = kSqrt2;
  // Results are collected in separate buffers because each row reads neighbouring samples of x
  // that must still hold their old values.
  std::vector<double> c(static_cast<size_t>(M));
  std::vector<double> d(static_cast<size_t>(K));
  auto X = [&](int i) { return x[static_cast<size_t>(i - 1)]; }; // 1-based sample
  // A detail is the middle sample minus the mean of its two neighbours, so it vanishes on a
  // straight line: samples 1, 2, 3 give -0.5 + 2 - 1.5 = 0.
  for (int k = 1; k <= K; ++k) {
    d[static_cast<size_t>(k - 1)] = -0.5 * X(2 * k - 1) + X(2 * k) - 0.5 * X(2 * k + 1);
  }
  // The weights of each row sum to r, so a constant is scaled by sqrt(2) per level. The first and
  // last rows are one-sided because they have no neighbours beyond the ends.
  for (int m = 1; m <= M; ++m) {
    double v = 0.0;
    if (m == 1) {
      v = 5 * r / 8 * X(1) + 3 * r / 4 * X(2) - 3 * r / 8 * X(3);
    } else if (m == M) {
      const int n = 2 * K + 1;
      v = -3 * r / 8 * X(n - 2) + 3 * r / 4 * X(n - 1) + 5 * r / 8 * X(n);
    } else {
      // The five weights are centred on sample 2m-1. The rows next to an end need their own
      // weights.
      double w[5] = {-r / 8, r / 4, 3 * r / 4, r / 4, -r / 8};
      // With three coarse values the middle row is next to both ends at once, so this case must be
      // tested before m == 2 and m == M - 1.
      if (M == 3) {
        const double w3[5] = {-r / 16, r / 8, 7 * r / 8, r / 8, -r / 16};
        std::copy(w3, w3 + 5, w);
      } else if (m == 2) {
        const double w2[5] = {-r / 16, r / 8, 13 * r / 16, r / 4, -r / 8};
        std::copy(w2, w2 + 5, w);
      } else if (m == M - 1) {
        const double wl[5] = {-r / 8, r / 4, 13 * r / 16, r / 8, -r / 16};
        std::copy(wl, wl + 5, w);
      }
      for (int t = 0; t < 5; ++t) {
        v += w[t] * X(2 * m - 3 + t);
      }
    }
    c[static_cast<size_t>(m - 1)] = v;
  }
  // Coarse values go first and details behind them, so the next level can work on the leading K+1
  // entries alone.
  for (int m = 0; m < M; ++m) {
    x[static_cast<size_t>(m)] = c[static_cast<size_t>(m)];
  }
  for (int k = 0; k < K; ++k) {
    x[static_cast<size_t>(M + k)] = d[static_cast<size_t>(k)];
  }
}

} // namespace

TEST(HaarTransform, HandComputedExamples)
{
  const double s = 1.0 / kSqrt2;
  struct Case
  {
    std::vector<double> input;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 1}, {2, 0, 0, 0}},
      // Pairs (1,2), (3,4): details (1-2)s, (3-4)s; sums 3s, 7s; then (3s+7s)s = 5, (3s-7s)s = -2.
      {{1, 2, 3, 4}, {5, -2, -s, -s}},
      {{3, 1}, {4 * s, 2 * s}},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.input;
    ASSERT_EQ(haar_fwt(a.data(), static_cast<int>(a.size()), 1), 0);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_NEAR(a[i], c.expected[i], 1e-14) << "entry " << i;
    }
    ASSERT_EQ(haar_fwt(a.data(), static_cast<int>(a.size()), -1), 0);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_NEAR(a[i], c.input[i], 1e-14) << "inverse entry " << i;
    }
  }
}

TEST(HaarTransform, DegenerateAndInvalidLengths)
{
  // One value is already its own scaling coefficient, and length 0 must succeed without reading
  // the null pointer.
  double one = 7.5;
  EXPECT_EQ(haar_fwt(&one, 1, 1), 0);
  EXPECT_EQ(one, 7.5);
  EXPECT_EQ(haar_fwt(nullptr, 0, 1), 0);

  // Neither 3 nor 6 is a power of two, and -4 checks that the sign is not ignored. The buffer
  // holds six values, enough for the largest length tried.
  for (int n : {3, 6, -4, -1}) {
    std::vector<double> a = {1, 2, 3, 4, 5, 6};
    const std::vector<double> before = a;
    EXPECT_NE(haar_fwt(a.data(), n, 1), 0) << "n = " << n;
    EXPECT_EQ(a, before) << "n = " << n;
  }
}

TEST(HaarTransform, RoundTripParsevalConstantAndRamp)
{
  for (int J = 1; J <= 12; ++J) {
    const int n = 1 << J;
    const std::vector<double> x = randomSignal(n, 11u + J);
    std::vector<double> a = x;
    ASSERT_EQ(haar_fwt(a.data(), n, 1), 0);
    double e0 = 0.0;
    double e1 = 0.0;
    for (int i = 0; i < n; ++i) {
      // The transform is orthonormal, so the sum of squares must survive it. The tolerance scales
      // with the energy because rounding error grows with the signal.
      e0 += x[i] * x[i];
      e1 += a[i] * a[i];
    }
    EXPECT_NEAR(e1, e0, 1e-12 * e0) << "energy, n = " << n;
    ASSERT_EQ(haar_fwt(a.data(), n, -1), 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(a[i], x[i], 1e-13) << "n = " << n << ", i = " << i;
    }

    // A constant c has only the scaling coefficient c*sqrt(n).
    std::vector<double> c(static_cast<size_t>(n), 2.5);
    ASSERT_EQ(haar_fwt(c.data(), n, 1), 0);
    EXPECT_NEAR(c[0], 2.5 * std::sqrt(static_cast<double>(n)), 1e-12 * n);
    for (int i = 1; i < n; ++i) {
      // Exact comparison works because each detail is a difference of two equal numbers.
      ASSERT_EQ(c[i], 0.0) << "n = " << n << ", i = " << i;
    }

    // The ramp x_i = i: every finest detail is (x_2i - x_2i+1)/sqrt(2) = -1/sqrt(2).
    std::vector<double> r(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      r[i] = i;
    }
    ASSERT_EQ(haar_fwt(r.data(), n, 1), 0);
    for (int i = n / 2; i < n; ++i) {
      ASSERT_NEAR(r[i], -1.0 / kSqrt2, 1e-15) << "n = " << n << ", i = " << i;
    }
  }
}

TEST(HatTransform, ConstantAndRamp)
{
  const std::vector<double> constant = hat({4, 4, 4, 4, 4}, 1);
  const std::vector<double> expectedConstant = {4 * kSqrt2, 4 * kSqrt2, 4 * kSqrt2, 0, 0};
  for (size_t i = 0; i < constant.size(); ++i) {
    EXPECT_NEAR(constant[i], expectedConstant[i], 1e-14) << "entry " << i;
  }

  // Each level keeps every second sample times sqrt(2): 1..9 becomes sqrt(2) * (1, 3, 5, 7, 9),
  // then 2 * (1, 5, 9) = 2, 10, 18.
  const std::vector<double> ramp = hat({1, 2, 3, 4, 5, 6, 7, 8, 9}, 1);
  EXPECT_NEAR(ramp[0], 2.0, 1e-14);
  EXPECT_NEAR(ramp[1], 10.0, 1e-14);
  EXPECT_NEAR(ramp[2], 18.0, 1e-14);
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_NEAR(ramp[i], 0.0, 1e-14) << "level-2 detail " << i;
  }
  // The finest details combine small integers and halves, which are exact in floating point. The
  // level above works on values already scaled by sqrt(2) and needs a tolerance.
  for (size_t i = 5; i < 9; ++i) {
    EXPECT_EQ(ramp[i], 0.0) << "finest detail " << i;
  }
}

TEST(HatTransform, ForwardAgreesWithTheFilterRows)
{
  for (int J : {2, 3, 4, 6}) {
    const int n = (1 << J) + 1;
    const std::vector<double> x = randomSignal(n, 100u + J);
    std::vector<double> expected = x;
    // Level j works on the leading 2^j + 1 entries and stops once three coarse values remain. J =
    // 2 runs only the three-coarse-value case, larger J also the general rows.
    for (int j = J; j >= 2; --j) {
      filterRowLevel(expected, 1 << (j - 1));
    }
    const std::vector<double> got = hat(x, 1);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(got[i], expected[i], 1e-13) << "J = " << J << ", i = " << i;
    }
  }
}

TEST(HatTransform, RoundTrip)
{
  for (int J = 1; J <= 12; ++J) {
    const int n = (1 << J) + 1;
    const std::vector<double> x = randomSignal(n, 7u + J);
    // The inner call is the forward transform, the outer one its inverse.
    const std::vector<double> back = hat(hat(x, 1), -1);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(back[i], x[i], 1e-13) << "n = " << n << ", i = " << i;
    }
  }
  // n = 3 leaves the data alone in both directions.
  for (int isign : {1, -1}) {
    EXPECT_EQ(hat({1.5, -2, 7}, isign), (std::vector<double>{1.5, -2, 7}));
  }
}

TEST(HatTransform, WrongLengthReportsAndReturnsWithoutTouchingTheData)
{
  struct Case
  {
    int n;
    int isign;
    std::string text;
  };
  // Accepted lengths are 2^J + 1 with J at least 1, so 2 is refused although it equals 2^0 + 1.
  // The reported scale is the whole part of log2(n), for example 2 for n = 6, and 0 when n is not
  // positive.
  const std::vector<Case> cases = {
      {4, 1, "\n Error in routine hat_fwt: wrong length of data vector\n scale = 2, n = 4, isign = 1"},
      {2, -1, "\n Error in routine hat_fwt: wrong length of data vector\n scale = 1, n = 2, isign = -1"},
      {6, 1, "\n Error in routine hat_fwt: wrong length of data vector\n scale = 2, n = 6, isign = 1"},
      {1, 1, "\n Error in routine hat_fwt: wrong length of data vector\n scale = 0, n = 1, isign = 1"},
      {0, 1, "\n Error in routine hat_fwt: wrong length of data vector\n scale = 0, n = 0, isign = 1"},
      {-3, 1, "\n Error in routine hat_fwt: wrong length of data vector\n scale = 0, n = -3, isign = 1"},
  };
  for (const Case& c : cases) {
    std::vector<double> a = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> before = a;
    // The capture must be closed before the next case starts one, so the text is fetched straight
    // after the call.
    testing::internal::CaptureStderr();
    const int rc = hat_fwt(a.data(), c.n, c.isign);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0) << "n = " << c.n;
    EXPECT_EQ(err, c.text);
    EXPECT_EQ(hatFwtLengthMessage(c.n, c.isign), c.text);
    EXPECT_EQ(a, before) << "n = " << c.n;
  }
}

TEST(WaveletTransforms, ExportedUnderPlainNames)
{
  const char* dir = std::getenv("RUVO_TEST_BINARY_DIR");
  // Building a std::string from a null pointer is undefined, so the test has to stop here if the
  // variable is not set.
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/lib/libRuvo.so";
  // RTLD_NOLOAD only yields a handle if the library is already in the process, so this also checks
  // that the test program itself runs against the library at this path.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Transform = int (*)(double*, int, int);
  // dlsym looks for the literal symbol name, so the lookup fails if the functions are exported
  // with C++ name mangling.
  auto haar = reinterpret_cast<Transform>(dlsym(lib, "haar_fwt"));
  auto hatFn = reinterpret_cast<Transform>(dlsym(lib, "hat_fwt"));
  ASSERT_NE(haar, nullptr);
  ASSERT_NE(hatFn, nullptr);
  double a[4] = {1, 1, 1, 1};
  EXPECT_EQ(haar(a, 4, 1), 0);
  EXPECT_NEAR(a[0], 2.0, 1e-15);
  // Element 0 is the unused slot of the 1-based convention; the five data values start at b[1].
  double b[6] = {0, 3, 3, 3, 3, 3};
  EXPECT_EQ(hatFn(b, 5, 1), 0);
  EXPECT_NEAR(b[1], 3 * kSqrt2, 1e-14);
  // Gives back the reference taken by dlopen; the library stays loaded for the program.
  dlclose(lib);
}
