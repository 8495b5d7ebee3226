// SLSQP's optimality check on random KKT points and spoilt copies of them. For each class of
// points: how many the check flags NOT_OPTIMAL, and for the spoilt ones how many are truly
// non-optimal (stationarity by enumeration above the tolerance) and how many of those it catches.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RandomKktPoints.hpp"

namespace
{
// As after a run with the default constraint_tol.
bool flagged(SlsqpPoint const& point) { return !checkSlsqpOptimality(point, 1e-8).optimal; }
} // namespace

int main(int argc, char** argv)
{
  const long points = argc > 1 ? std::atol(argv[1]) : 200000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1u;
  struct Class
  {
    const char* name;
    bool dependent;
    kkttest::Spoil spoil;
  };
  const Class classes[] = {
      {"KKT, independent active set", false, kkttest::Spoil::NONE},
      {"KKT, dependent active set", true, kkttest::Spoil::NONE},
      {"wrong-signed multiplier, independent", false, kkttest::Spoil::WRONG_SIGN},
      {"wrong-signed multiplier, dependent", true, kkttest::Spoil::WRONG_SIGN},
      {"variable off its bound, independent", false, kkttest::Spoil::OFF_BOUND},
      {"variable off its bound, dependent", true, kkttest::Spoil::OFF_BOUND},
      {"perturbed gradient, independent", false, kkttest::Spoil::PERTURBED},
      {"perturbed gradient, dependent", true, kkttest::Spoil::PERTURBED},
  };
  std::printf("%ld points per class, seed %u, stationarity tolerance %g\n", points, seed, kSlsqpStationarityTolerance);
  std::printf("%-40s %9s %9s %12s %9s %12s %9s\n", "class", "points", "flagged", "non-optimal", "caught",
              "optimal", "flagged");
  for (Class const& c : classes) {
    kkttest::KktPointGenerator generator(seed);
    long count = 0, flags = 0, nonOptimal = 0, caught = 0, optimal = 0, falseFlags = 0, allAtBounds = 0,
         allAtBoundsFlags = 0;
    double seconds = 0.0;
    while (count < points) {
      const kkttest::KktPoint kkt = generator.next(c.dependent, c.spoil);
      if (c.spoil != kkttest::Spoil::NONE && !kkt.spoilt) {
        continue;
      }
      ++count;
      const auto start = std::chrono::steady_clock::now();
      const bool isFlagged = flagged(kkt.point);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      flags += isFlagged;
      if (kkt.everyVariableAtABound) {
        ++allAtBounds;
        allAtBoundsFlags += isFlagged;
      }
      if (c.spoil == kkttest::Spoil::NONE) {
        continue;
      }
      // Points close to the tolerance are left out of the split.
      const double stationarity = kkttest::coneStationarity(kkt);
      if (stationarity > 1.01 * kSlsqpStationarityTolerance) {
        ++nonOptimal;
        caught += isFlagged;
      } else if (stationarity < 0.99 * kSlsqpStationarityTolerance) {
        ++optimal;
        falseFlags += isFlagged;
      }
    }
    std::printf("%-40s %9ld %8.3f%% %12ld %8.3f%% %12ld %8.3f%%   (every variable at a bound: %ld, %.3f%% flagged; "
                "%.2f us a check)\n",
                c.name, count, 100.0 * static_cast<double>(flags) / static_cast<double>(count), nonOptimal,
                nonOptimal > 0 ? 100.0 * static_cast<double>(caught) / static_cast<double>(nonOptimal) : 0.0, optimal,
                optimal > 0 ? 100.0 * static_cast<double>(falseFlags) / static_cast<double>(optimal) : 0.0, allAtBounds,
                allAtBounds > 0 ? 100.0 * static_cast<double>(allAtBoundsFlags) / static_cast<double>(allAtBounds)
                                : 0.0,
                1e6 * seconds / static_cast<double>(count));
  }
  return 0;
}
