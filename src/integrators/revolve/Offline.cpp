/*
 * Answers, one action per call, how a reverse sweep over a known number of steps stores, restores
 * and recomputes states in a limited number of slots. The caller repeats revolve() and carries out
 * the returned action; capo is the step the forward state stands at, fine the end of the part
 * still to be reversed and check the current slot. The slots' steps and the counters live in the
 * Checkpoint, the position in the schedule itself. A schedule built from an online one walks the
 * slots by rank, because their steps need not rise with the slot index.
 */
#include "integrators/revolve/Offline.hpp"

#include "foundation/StdCapture.hpp"

#include <cstdio>
#include <iomanip>
#include <iostream>

using revolve_detail::writeLine;

Offline::Offline(int steps, int snaps, Checkpoint* checkpoint)
    : Schedule(snaps, checkpoint), steps(steps), fine(steps)
{
}

// fine keeps its default 0 here, so the end of the sweep has to be given through set_fine() before
// revolve(), which answers ERROR while capo is greater than fine.
Offline::Offline(int snaps, Checkpoint* checkpoint, Online* schedule, int final)
    : Schedule(snaps, checkpoint), online(true)
{
  Checkpoint& cp = *checkpoint;
  std::vector<int>& ch = cp.ch;
  ch[0] = 0;
  check = schedule->get_check();
  capo = schedule->get_capo();
  turned = 0;
  num_ch.assign(static_cast<std::size_t>(snaps), 0);
  // num_ch[i] is the rank of slot i, the number of slots with a lower step, and ord_ch below is
  // the inverse. Steps 0, 9, 3, 6 give the ranks 0, 3, 1, 2 and the order 0, 2, 3, 1. The steps
  // must differ, since equal ones would share a rank.
  for (int i = 0; i < snaps; ++i) {
    for (int j = 0; j < snaps; ++j) {
      if (ch[j] < ch[i]) {
        num_ch[i] += 1;
      }
    }
  }
  cp.ord_ch.resize(static_cast<std::size_t>(snaps), 0);
  for (int i = 0; i < snaps; ++i) {
    for (int j = 0; j < snaps; ++j) {
      if (num_ch[j] == i) {
        cp.ord_ch[i] = j;
      }
    }
  }
  cp.advances = final - 1;
  info = 0;
  snaps_at_start = snaps;
  if (schedule->output) {
    for (int i = 0; i < snaps; ++i) {
      lockedStandardOutput() << " i " << i << " num_ch " << num_ch[i] << " ch " << ch[i] << std::endl;
    }
    for (int i = 0; i < snaps; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, " i %d ord_ch %d ch %d\n", i, cp.ord_ch[i], ch[i]);
      lockedStandardOutput() << line;
    }
  }
}

Offline::Offline(Schedule* schedule) : Schedule(schedule->snaps, nullptr) {}

// The copy works on the same Checkpoint, so both write the same slots and counters. It takes over
// check and capo, but fine starts again at steps.
Offline::Offline(Offline& other)
    : Schedule(other.snaps, other.checkpoint),
      steps(other.steps),
      snaps_at_start(other.snaps),
      fine(other.steps),
      num_ch(other.num_ch),
      online(other.online)
{
  check = other.get_check();
  capo = other.get_capo();
  info = 0;
}

Offline::~Offline() = default;

int Offline::get_capo() { return capo; }
int Offline::get_fine() { return fine; }
int Offline::get_check() { return check; }
void Offline::set_fine(int f) { fine = f; }
void Offline::set_capo(int c) { capo = c; }

// Two steps with one slot give TAKESHOT, ADVANCE, FIRST_REVERSAL, RESTORE, REVERSAL, TERMINATE.
int Offline::revolve()
{
  if (checkpoint == nullptr) {
    return ERROR;
  }
  Checkpoint& cp = *checkpoint;
  cp.commands += 1;
  if (check < -1 || capo > fine) {
    return ERROR;
  }
  if (check == -1 && capo < fine) {
    turned = 0;
    cp.ch[0] = capo - 1;
  }
  const int d = fine - capo;
  if (d == 0) {
    if (check != -1 && capo != cp.ch[0]) {
      return restore();
    }
    return terminate();
  }
  if (d == 1) {
    fine -= 1;
    // Once the step stored in this slot is reversed the slot is free. Reversing step 0 from slot 0
    // brings check to -1, which makes the next call terminate.
    if (check >= 0 && capo == cp.ch[check]) {
      check -= 1;
    }
    oldfine = fine;
    if (turned != 0) {
      return REVERSAL;
    }
    turned = 1;
    return FIRST_REVERSAL;
  }
  if (check == -1) {
    return firstDecision();
  }
  if (capo == cp.ch[check]) {
    return advance();
  }
  return takeshot();
}

int Offline::restore()
{
  Checkpoint& cp = *checkpoint;
  int slot = check;
  // After an online sweep the slot index says nothing about the step, so the slot with the
  // greatest step below capo is searched for.
  if (online) {
    slot = 0;
    for (int j = 0; j < snaps; ++j) {
      if (cp.ch[j] < capo && cp.ch[j] > cp.ch[slot]) {
        slot = j;
      }
    }
    check = slot;
  }
  oldfine = fine;
  capo = cp.ch[slot];
  cp.read_counts[slot] += 1;
  return RESTORE;
}

int Offline::terminate()
{
  Checkpoint const& cp = *checkpoint;
  if (info > 0) {
    lockedStandardOutput() << "\n advances: " << std::setw(5) << cp.advances << "\n takeshots: " << std::setw(5) << cp.takeshots
              << "\n commands: " << std::setw(5) << cp.commands << std::endl;
  }
  return TERMINATE;
}

int Offline::firstDecision()
{
  Checkpoint& cp = *checkpoint;
  cp.ch[0] = 0;
  check = 0;
  snaps_at_start = snaps;
  if (snaps > REVOLVE_CEHCKUP) {
    info = 14;
    return ERROR;
  }
  if (info > 0) {
    const int e = numforw(fine - capo, snaps);
    if (e == -1) {
      info = 12;
      return ERROR;
    }
    lockedStandardOutput() << " prediction of needed forward steps: " << std::setw(8) << e << " => " << std::endl;
    // The fixed notation stays on this line only.
    StandardOutputGuard guard;
    const std::ios::fmtflags flags = std::cout.flags();
    const std::streamsize precision = std::cout.precision();
    lockedStandardOutput() << " slowdown factor: " << std::fixed << std::setprecision(4)
              << static_cast<double>(e) / (fine - capo);
    std::cout.flags(flags);
    std::cout.precision(precision);
    lockedStandardOutput() << std::endl << std::endl;
  }
  oldfine = fine;
  cp.write_counts[0] += 1;
  return TAKESHOT;
}

int Offline::advance()
{
  Checkpoint& cp = *checkpoint;
  if (oldfine < fine && check == snaps - 1) {
    info = 13;
    return ERROR;
  }
  // The count includes the current slot: with 3 slots and rank 1, 2 are available.
  const long long available = online ? snaps - num_ch[check] : snaps - check;
  if (available < 1) {
    info = 11;
    return ERROR;
  }
  const long long d = fine - capo;
  const revolve_detail::BinomialRange r = revolve_detail::binomialRange(d, available);
  if (r.reps > REVOLVE_REPSUP) {
    info = 15;
    return ERROR;
  }
  if (!(snaps == snaps_at_start || snaps <= REVOLVE_CEHCKUP)) {
    info = 14;
    return ERROR;
  }
  const long long reps = r.reps;
  const long long range = r.range;
  // With available 3, reps 2 and range 10 the five terms are 4, 3, 2, 1, 1; d = 10 is then at
  // least range - bino5 = 9, so capo moves 4 steps. The special cases for one slot also avoid a
  // division by zero when reps is 1.
  const long long bino1 = reps * range / (available + reps);
  const long long bino2 = available == 1 ? 1 : available * bino1 / (available + reps - 1);
  const long long bino3 = available == 1 ? 0 : (available - 1) * bino2 / (available + reps - 2);
  const long long bino4 = (reps - 1) * bino2 / available;
  const long long bino5 = available <= 2 ? 0 : (available - 2) * bino3 / reps;
  long long next;
  if (d <= bino1 + bino3) {
    next = capo + bino4;
  } else if (d >= range - bino5) {
    next = capo + bino1;
  } else {
    next = fine - bino2 - bino3;
  }
  // An advance has to move, otherwise the next call would find capo on the same slot again.
  if (next == capo) {
    next = capo + 1;
  }
  cp.advances += static_cast<int>(next - capo);
  capo = static_cast<int>(next);
  oldfine = fine;
  return ADVANCE;
}

int Offline::takeshot()
{
  Checkpoint& cp = *checkpoint;
  int slot = check + 1;
  if (online) {
    const int position = num_ch[check] + 1;
    // Past the last rank slot becomes snaps, which the range tests below turn into ERROR.
    slot = position < snaps ? cp.ord_ch[position] : snaps;
  }
  check = slot;
  if (slot > REVOLVE_CEHCKUP - 1) {
    info = 10;
    return ERROR;
  }
  if (slot >= snaps) {
    info = 11;
    return ERROR;
  }
  cp.ch[slot] = capo;
  cp.takeshots += 1;
  oldfine = fine;
  cp.write_counts[slot] += 1;
  return TAKESHOT;
}
