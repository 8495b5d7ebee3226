/*
 * Transforms signal values to wavelet coefficients and back, in place, for a Haar and a
 * hat-function basis. A forward run repeats one step on the front part of the array, which shrinks
 * by about half while the details collect behind it; the inverse undoes the steps from the
 * coarsest block outwards. Both hat directions take their weights from one function, so that they
 * cancel. Nothing is kept between calls, and failure is reported by return code, as the entry
 * points have C linkage.
 */
#include "adaptation/WaveletTransforms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace {

// Haar filter weight: the double just below 1/sqrt(2).
constexpr double kHaarWeight = 0.7071067811865475;
constexpr double kSqrt2 = 1.4142135623730951;

// J with n = 2^J + 1 by the decimal logarithm, truncated; 0 when n < 1.
int hatScale(int n)
{
  if (n < 1) {
    return 0;
  }
  // For n = 2^J + 1 the quotient lies just above J and truncates to it, as 5 gives 2.32. Other
  // lengths, such as 4, get a value too and fail the comparison with 1 << J in hat_fwt.
  return static_cast<int>(std::log10(static_cast<double>(n)) / 0.3010299956639812);
}

bool isPowerOfTwo(int n)
{
  return n > 0 && (n & (n - 1)) == 0;
}

// Lifting weights (alpha_m, beta_m) of the update step for coarse value m (1-based) of M.
void updateWeights(int m, int numCoarse, double& alpha, double& beta)
{
  // The weights keep the integral for three or more coarse values: a detail adds half its value,
  // as 0.25 + 0.25 in the interior and as 0.75 / 2 + 0.125 at an end, where the coarse hat is cut
  // in half.
  if (m == 1) {
    alpha = 0.0;
    beta = 0.75;
  } else if (m == numCoarse) {
    alpha = 0.75;
    beta = 0.0;
  } else if (numCoarse == 3) {
    alpha = 0.125;
    beta = 0.125;
  } else if (m == 2) {
    alpha = 0.125;
    beta = 0.25;
  } else if (m == numCoarse - 1) {
    alpha = 0.25;
    beta = 0.125;
  } else {
    alpha = 0.25;
    beta = 0.25;
  }
}

// One analysis step on x[1 .. 2K+1]: coarse values to x[1 .. K+1], details to x[K+2 .. 2K+1].
// d and c are work buffers of at least K+2 entries.
void hatAnalysisStep(double* x, int numDetails, double* d, double* c)
{
  const int K = numDetails;
  const int M = K + 1;
  for (int k = 1; k <= K; ++k) {
    // Details come first, from untouched values, as the coarse update needs them. Input (0, 1, 0,
    // 0, 0) gives d = (1, 0) and c = sqrt(2) * (0.75, 0.125, 0).
    d[k] = x[2 * k] - 0.5 * (x[2 * k - 1] + x[2 * k + 1]);
  }
  for (int m = 1; m <= M; ++m) {
    double alpha = 0.0;
    double beta = 0.0;
    updateWeights(m, M, alpha, beta);
    const double left = (m > 1) ? d[m - 1] : 0.0;
    const double right = (m <= K) ? d[m] : 0.0;
    c[m] = kSqrt2 * (x[2 * m - 1] + alpha * left + beta * right);
  }
  for (int m = 1; m <= M; ++m) {
    x[m] = c[m];
  }
  for (int k = 1; k <= K; ++k) {
    x[M + k] = d[k];
  }
}

// Undoes hatAnalysisStep.
void hatSynthesisStep(double* x, int numDetails, double* d, double* c)
{
  const int K = numDetails;
  const int M = K + 1;
  // Copied out first, because the odd positions written below overlap the stored coarse values and
  // details.
  for (int m = 1; m <= M; ++m) {
    c[m] = x[m];
  }
  for (int k = 1; k <= K; ++k) {
    d[k] = x[M + k];
  }
  for (int m = 1; m <= M; ++m) {
    double alpha = 0.0;
    double beta = 0.0;
    updateWeights(m, M, alpha, beta);
    const double left = (m > 1) ? d[m - 1] : 0.0;
    const double right = (m <= K) ? d[m] : 0.0;
    x[2 * m - 1] = c[m] / kSqrt2 - alpha * left - beta * right;
  }
  // Even points come last, since they interpolate between the restored odd ones.
  for (int k = 1; k <= K; ++k) {
    x[2 * k] = d[k] + 0.5 * (x[2 * k - 1] + x[2 * k + 1]);
  }
}

} // namespace

std::string hatFwtLengthMessage(int n, int isign)
{
  char line[128];
  std::snprintf(line, sizeof(line), "\n scale = %i, n = %i, isign = %i", hatScale(n), n, isign);
  return std::string("\n Error in routine hat_fwt: wrong length of data vector") + line;
}

extern "C" int haar_fwt(double* a, int n, int isign)
{
  if (n == 0 || n == 1) {
    return 0;
  }
  if (!isPowerOfTwo(n) || a == nullptr) {
    return 1;
  }
  try {
    std::vector<double> w(static_cast<size_t>(n));
    if (isign >= 0) {
      // (4, 2, 1, 1) becomes (6, 2, 2, 0) * kHaarWeight and then, up to rounding, (4, 2, sqrt(2),
      // 0).
      for (int len = n; len >= 2; len /= 2) {
        const int h = len / 2;
        for (int i = 0; i < h; ++i) {
          w[i] = (a[2 * i] + a[2 * i + 1]) * kHaarWeight;
          w[h + i] = (a[2 * i] - a[2 * i + 1]) * kHaarWeight;
        }
        std::copy(w.begin(), w.begin() + len, a);
      }
    } else {
      for (int len = 2; len <= n; len *= 2) {
        const int h = len / 2;
        for (int i = 0; i < h; ++i) {
          w[2 * i] = (a[i] + a[h + i]) * kHaarWeight;
          w[2 * i + 1] = (a[i] - a[h + i]) * kHaarWeight;
        }
        std::copy(w.begin(), w.begin() + len, a);
      }
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

extern "C" int hat_fwt(double* a, int n, int isign)
{
  const int J = hatScale(n);
  if (n < 3 || J < 1 || J > 30 || n - 1 != (1 << J)) {
    std::fputs(hatFwtLengthMessage(n, isign).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  // Three values already are the coarsest hat level.
  if (J == 1) {
    return 0;
  }
  if (a == nullptr) {
    return 1;
  }
  try {
    const size_t work = (size_t{1} << J) + 2;
    std::vector<double> d(work);
    std::vector<double> c(work);
    // An isign of 0 means inverse here but forward in haar_fwt.
    if (isign == 1) {
      for (int j = J; j >= 2; --j) {
        hatAnalysisStep(a, 1 << (j - 1), d.data(), c.data());
      }
    } else {
      for (int j = 2; j <= J; ++j) {
        hatSynthesisStep(a, 1 << (j - 1), d.data(), c.data());
      }
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}
