#pragma once

#include <string>

// In-place fast wavelet transforms, exported under their plain C names.
extern "C" {
// Orthonormal Haar transform of a[0] ... a[n-1], n a power of two (0 and 1 leave the data
// alone); isign >= 0 forward, < 0 inverse. Returns 0, or nonzero without touching the data for a
// length that is not a power of two.
int haar_fwt(double* a, int n, int isign);
// Hat-function (linear spline) transform of a[1] ... a[n] (the array is addressed from index 1),
// n = 2^J + 1 with J >= 1; isign 1 forward, any other value inverse. Returns 0, or nonzero for a
// wrong length: the data stay untouched and the text of hatFwtLengthMessage goes to stderr.
int hat_fwt(double* a, int n, int isign);
}

// The report of a wrong data length given to hat_fwt.
std::string hatFwtLengthMessage(int n, int isign);
