/*
 * Provides the slot record, the range arithmetic with its limit checks, and the default behaviour
 * of the schedule bases. Schedule and Online answer revolve() with ERROR, so a usable schedule has
 * to override it. The checks report through a message on standard output and a return value of -1
 * instead of an exception.
 */
#include "integrators/revolve/Schedule.hpp"

#include "foundation/StdCapture.hpp"

#include <climits>
#include <cmath>
#include <iostream>

Checkpoint::Checkpoint(int snaps)
    : ch(static_cast<std::size_t>(snaps > 0 ? snaps : 0), 0),
      write_counts(ch.size(), 0),
      read_counts(ch.size(), 0),
      snaps(snaps)
{
}

namespace revolve_detail {

BinomialRange binomialRange(long long steps, long long snaps)
{
  BinomialRange r;
  // For steps = 10 and snaps = 3 the range grows 1, 4, 10 and reps ends at 2; for steps below 2 it
  // stays at 1 with reps 0. With snaps = 0 the range would never grow, so callers check snaps
  // first.
  while (r.range < steps) {
    r.reps += 1;
    r.range = r.range * (snaps + r.reps) / r.reps;
  }
  return r;
}

void writeLine(char const* text) { lockedStandardOutput() << text << std::endl; }

int checkedRange(int steps, int snaps, BinomialRange& out)
{
  if (snaps < 1) {
    writeLine(" error occurs in tmin: snaps < 1 ");
    return -1;
  }
  if (snaps > REVOLVE_CEHCKUP) {
    lockedStandardOutput() << " number of snaps = " << snaps << " exceeds REVOLVE_CEHCKUP " << std::endl;
    writeLine(" redefine 'REVOLVE_CEHCKUP' ");
    return -1;
  }
  if (steps < 2) {
    return 0;
  }
  out = binomialRange(steps, snaps);
  if (out.reps > REVOLVE_REPSUP) {
    lockedStandardOutput() << " number of reps = " << out.reps << " exceeds REVOLVE_REPSUP " << std::endl;
    writeLine(" redefine 'REVOLVE_REPSUP' ");
    return -1;
  }
  return 1;
}

int toInt(double value)
{
  // The condition is negated as a whole so that a NaN, which fails every comparison, takes this
  // branch too.
  if (!(value >= static_cast<double>(INT_MIN) && value < 2147483648.0)) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

} // namespace revolve_detail

Schedule::Schedule(int snaps, Checkpoint* checkpoint) : checkpoint(checkpoint), snaps(snaps)
{
  if (checkpoint != nullptr && !checkpoint->ch.empty()) {
    // This runs for every schedule built on the Checkpoint, also at a change of stage; the other
    // slots keep their steps.
    checkpoint->ch[0] = 0;
  }
}

Schedule::~Schedule() = default;

int Schedule::revolve() { return ERROR; }
int Schedule::get_capo() { return 0; }
int Schedule::get_fine() { return 0; }
int Schedule::get_check() { return 0; }
void Schedule::set_fine(int) {}
void Schedule::set_capo(int) {}
int Schedule::get_info() { return info; }

int Schedule::numforw(int steps, int snaps)
{
  using revolve_detail::writeLine;
  if (snaps < 1) {
    writeLine(" error occurs in numforw: snaps < 1 ");
    return -1;
  }
  if (snaps > REVOLVE_CEHCKUP) {
    lockedStandardOutput() << " number of snaps = " << snaps << " exceeds REVOLVE_CEHCKUP " << std::endl;
    writeLine(" redefine 'REVOLVE_CEHCKUP'");
    return -1;
  }
  const revolve_detail::BinomialRange r = revolve_detail::binomialRange(steps, snaps);
  lockedStandardOutput() << " range = " << r.range << " reps= " << r.reps << std::endl;
  if (r.reps > REVOLVE_REPSUP) {
    lockedStandardOutput() << " number of reps = " << r.reps << " exceeds REVOLVE_REPSUP " << std::endl;
    writeLine(" redefine 'REVOLVE_REPSUP' ");
    return -1;
  }
  // For 10 steps and 3 slots this is 10 * 2 - 10 * 2 / 4 = 15.
  return static_cast<int>(steps * r.reps - r.range * r.reps / (snaps + 1));
}

Online::Online(int snaps, Checkpoint* checkpoint, bool output) : Schedule(snaps, checkpoint), output(output)
{
  if (checkpoint != nullptr) {
    // resize() keeps the entries already present, so a later stage with the same number of slots
    // finds the order its predecessor left.
    checkpoint->ord_ch.resize(static_cast<std::size_t>(snaps > 0 ? snaps : 0), 0);
  }
}

Online::Online(Online& other)
    : Schedule(other.snaps, other.checkpoint), check(other.get_check()), output(false), capo(other.get_capo())
{
}

int Online::revolve()
{
  checkpoint->commands += 1;
  return ERROR;
}

int Online::get_check() { return check; }
int Online::get_capo() { return capo; }
int Online::get_fine() { return 0; }
void Online::set_capo(int c) { capo = c; }
