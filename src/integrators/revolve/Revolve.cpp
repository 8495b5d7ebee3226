/*
 * Drives one checkpoint schedule at a time and passes its answers on through the fields or the
 * caller's pointers. An object starts online, moving through Online_r2, Online_r3 and Moin as each
 * terminates, or directly with the binomial Offline schedule; turn() leads from the first mode to
 * the second. Every schedule works on the one Checkpoint the object owns, so the slot contents
 * survive a change of schedule. The remaining functions compute ranges, repetition numbers and
 * counts per slot without asking for an action.
 */
#include "integrators/revolve/Revolve.hpp"

#include "foundation/StdCapture.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "integrators/revolve/Offline.hpp"
#include "integrators/revolve/OnlineSchedules.hpp"

using revolve_detail::toInt;
using revolve_detail::writeLine;

namespace {

void requireSlots(int snaps)
{
  if (snaps < 1) {
    throw std::invalid_argument("Revolve needs at least one slot");
  }
}

} // namespace

Revolve::Revolve(int snaps) : snaps(snaps), online_stage(2), online(true)
{
  requireSlots(snaps);
  // The Checkpoint has to exist first, because the schedule receives a plain pointer to it and
  // writes to slot 0 while it is being constructed.
  checkpoint = std::make_unique<Checkpoint>(snaps);
  schedule = std::make_unique<Online_r2>(snaps, checkpoint.get(), false);
  fast_level.assign(static_cast<std::size_t>(snaps), false);
}

Revolve::Revolve(int steps, int snaps) : snaps(snaps), steps(steps)
{
  requireSlots(snaps);
  checkpoint = std::make_unique<Checkpoint>(snaps);
  schedule = std::make_unique<Offline>(steps, snaps, checkpoint.get());
  fast_level.assign(static_cast<std::size_t>(snaps), true);
}

Revolve::Revolve(int steps, int snaps, int fastSnaps) : Revolve(steps, snaps)
{
  if (fastSnaps < 1 || fastSnaps > snaps) {
    throw std::invalid_argument("Revolve needs between 1 and snaps fast slots");
  }
  fast_index.assign(static_cast<std::size_t>(snaps), 0);
  slow_index.assign(static_cast<std::size_t>(snaps), 0);
  int fast = 0;
  int slow = 0;
  for (int i = 0; i < snaps; ++i) {
    // With snaps = 5 and fastSnaps = 2, slots 3 and 4 are fast with fast_index 0 and 1, and slots
    // 0 to 2 are slow with slow_index 0 to 2. The index of the other level stays 0, so fast_level
    // must be read first.
    fast_level[i] = i >= snaps - fastSnaps;
    if (fast_level[i]) {
      fast_index[i] = fast++;
    } else {
      slow_index[i] = slow++;
    }
  }
}

Revolve::~Revolve()
{
  // The schedule points into the Checkpoint. Members are destroyed in reverse order of
  // declaration, which would remove the Checkpoint first, so the order is set here by hand.
  schedule.reset();
  checkpoint.reset();
}

int Revolve::scheduleAction(int snapsOfNewStages)
{
  // TERMINATE from stage 2 or 3 does not reach the caller: the next stage is built and asked at
  // once. The second test is not an else branch, so an Online_r3 that terminates on its first call
  // gives way to Moin within the same call.
  int action = schedule->revolve();
  if (online && action == TERMINATE && online_stage == 2) {
    schedule = std::make_unique<Online_r3>(snapsOfNewStages, checkpoint.get());
    action = schedule->revolve();
    online_stage = 3;
  }
  if (online && action == TERMINATE && online_stage == 3) {
    schedule = std::make_unique<Moin>(snapsOfNewStages, checkpoint.get());
    action = schedule->revolve();
    online_stage = 4;
  }
  return action;
}

int Revolve::revolve()
{
  oldcapo = capo;
  const int action = scheduleAction(snaps);
  check = schedule->get_check();
  capo = schedule->get_capo();
  fine = schedule->get_fine();
  info = schedule->get_info();
  // While online, or when the slot number is out of range, current_fast keeps its previous value.
  if (check >= 0 && check < static_cast<int>(fast_level.size()) && !online) {
    current_fast = fast_level[check];
  }
  return action;
}

int Revolve::revolve(int* check, int* capo, int* fine, int snaps, int* /*info*/)
{
  const int action = scheduleAction(snaps);
  *check = schedule->get_check();
  *capo = schedule->get_capo();
  *fine = schedule->get_fine();
  return action;
}

int Revolve::revolve(int* check, int* capo, int* fine, int snaps, int* info, bool* fast)
{
  const int action = revolve(check, capo, fine, snaps, info);
  if (*check != -1 && *check >= 0 && *check < static_cast<int>(fast_level.size())) {
    *fast = fast_level[*check];
  }
  return action;
}

void Revolve::turn(int final)
{
  // A second call has no effect, since the first one clears online.
  if (!online) {
    return;
  }
  fine = final;
  capo = final - 1;
  auto* current = dynamic_cast<Online*>(schedule.get());
  // Only the Online part (slot and position) is copied, so the running stage can be destroyed
  // before Offline takes over the same Checkpoint. Offline reads the copy during its construction,
  // and the copy is dropped right after.
  auto temporary = std::make_unique<Online>(*current);
  schedule.reset();
  schedule = std::make_unique<Offline>(snaps, checkpoint.get(), temporary.get(), final);
  temporary.reset();
  schedule->set_fine(final);
  schedule->set_capo(final - 1);
  online = false;
}

int Revolve::maxrange(int ss, int tt)
{
  if (ss < 0 || tt < 0) {
    lockedStandardOutput() << " error in MAXRANGE: negative parameter ";
    return -1;
  }
  if (tt < 1) {
    return 1;
  }
  // Each partial product is a binomial coefficient, so this order keeps it exact.
  double product = 1.0;
  // For ss = 2 and tt = 3 the product runs 3, 6, 10, which is the binomial coefficient of 5 over
  // 3.
  for (int i = 1; i <= tt; ++i) {
    product = product * (ss + i) / i;
    if (product > 2147483647.0) {
      lockedStandardOutput() << " warning from MAXRANGE: returned maximal integer " << 2147483647 << std::endl;
      return 2147483647;
    }
  }
  return static_cast<int>(product);
}

int Revolve::adjust(int steps)
{
  // The error value of maxrange (negative) ends the two searches that would otherwise run
  // forever for steps below -1.
  int s = 1;
  for (int r = maxrange(s, s); r >= 0 && r > steps; r = maxrange(s, s)) {
    s -= 1;
  }
  while (maxrange(s, s) < steps) {
    s += 1;
  }
  int slots = s;
  int reps = s;
  bool slotsLast = false;
  // Starting from equal numbers, repetitions and slots are lowered in turn while the range still
  // covers steps. For steps = 10 the start is 3 and 3 (range 20), then 3 slots with 2 repetitions
  // (range 10), then 2 and 2 (range 6), which is too small. The last reduction took a slot, so it
  // is undone and the answer is 3.
  for (int r = maxrange(slots, reps); r >= 0 && r >= steps; r = maxrange(slots, reps)) {
    if (reps < slots) {
      slots -= 1;
      slotsLast = true;
    } else {
      reps -= 1;
      slotsLast = false;
    }
  }
  return slotsLast ? slots + 1 : slots;
}

double Revolve::expense(int steps, int snaps)
{
  if (snaps < 1) {
    writeLine(" error occurs in expense: snaps < 0 ");
    return -1.0;
  }
  if (steps < 1) {
    writeLine(" error occurs in expense: steps < 0 ");
    return -1.0;
  }
  const int r = schedule->numforw(steps, snaps);
  if (r == -1) {
    return -1.0;
  }
  // For 10 steps and 3 slots numforw() gives 15, so the result is 1.5 forward steps per step.
  return static_cast<double>(r) / steps;
}

int Revolve::get_r(int steps, int snaps)
{
  revolve_detail::BinomialRange r;
  const int status = revolve_detail::checkedRange(steps, snaps, r);
  // A status of 0 (fewer than two steps) or -1 (a limit was exceeded) is returned as it is,
  // because r is not filled then.
  return status <= 0 ? status : static_cast<int>(r.reps);
}

int Revolve::get_r() { return get_r(steps, snaps); }

int cal(int steps, int snaps, int i)
{
  const double x = steps;
  const double c = snaps;
  // This is the bound get_number_of_writes_i() tests before its own square root formula. Within it
  // the result here is that formula less 1, and for i = 0 it is 0 where the other gives 1.
  const double d = c * (i + 1) - (i - 1.0) * i / 2.0 + 1.0;
  if (i == 0 || x > d) {
    return i;
  }
  const double g = (2.0 * c + 1.0) / 2.0;
  return toInt(std::floor(g - std::sqrt(2.0 * i + g * g + 4.0 - 2.0 * x)) - 1.0);
}

int Revolve::get_number_of_writes_i(int steps, int snaps, int i)
{
  const double x = steps;
  const double c = snaps;
  if (i == 0) {
    return 1;
  }
  if (i + 1 >= steps) {
    return 0;
  }
  if (i + 2.0 * c >= x) {
    return 1;
  }
  if (x <= c * (i + 1) - (i - 1.0) * i / 2.0 + 1.0) {
    const double g = (2.0 * c + 1.0) / 2.0;
    return toInt(std::floor(g - std::sqrt(2.0 * i + g * g + 4.0 - 2.0 * x)));
  }
  const double k = c * c + 2.0 * c;
  if (x <= i + k) {
    return i + 1;
  }
  const double L = 27.0 * c * (c * c - 1.0) + 162.0 * (k + 1.0 - x);
  int m;
  // Both terms of L are multiples of 162, so L is either 0, where the square root below would be
  // taken of -108, or at least 162 in size, where the root is real.
  if (L == 0.0) {
    m = snaps - 1;
  } else {
    const double w = L + std::sqrt(L * L - 108.0);
    m = toInt(std::floor(c - std::cbrt(2.0 / w) - std::cbrt(w / 2.0) / 3.0));
  }
  if (m < i) {
    const double md = m;
    const int shifted = toInt(x - std::trunc(md * md * md / 6.0 - c * md * md / 2.0 + (3.0 * c * c - 1.0) * md / 6.0 +
                                             k + 1.0) +
                              1.0 + 2.0 * (c - md));
    return cal(shifted, snaps - m, i - m) + toInt(std::trunc((md + 1.0) * i + 1.0 - md * (md - 1.0) / 2.0));
  }
  return toInt(std::trunc(1.5 * i + i * i / 2.0 + 1.0));
}

int Revolve::get_number_of_reads_i(int steps, int snaps, int i)
{
  const double x = steps;
  const double c = snaps;
  if (i + 1 >= steps) {
    return 0;
  }
  if (2.0 * c - i >= x) {
    return 1;
  }
  if (2.0 * c + 1.0 >= x) {
    return 2;
  }
  if (c * c / 2.0 + 3.0 * c / 2.0 + 1.0 >= x) {
    return get_number_of_writes_i(steps, snaps, i) + 1;
  }
  if (c * (c + 2.0) + 1.0 < x) {
    return i + get_number_of_writes_i(steps, snaps, i) + 2;
  }
  if (x < (static_cast<double>(i) * i - i) / 2.0 + c * (c - i + 2.0) + 1.0) {
    return i + 2;
  }
  const double g = (4.0 * i - 2.0 * c + 7.0) / 2.0;
  const double h = c - 2.0 * i - 3.0;
  return toInt(std::floor(g + std::sqrt(2.0 * (x - c * c / 2.0 - 3.0 * c / 2.0 - 1.0) + g * g - h * h - c - 3.0)));
}

std::vector<int> Revolve::get_write_and_read_counts()
{
  std::vector<int> counts(static_cast<std::size_t>(snaps), 0);
  for (int i = 0; i < snaps; ++i) {
    // For 10 steps and 3 slots the writes are 1, 2, 3 and the reads 2, 3, 4, so the counts are 3,
    // 5, 7.
    counts[i] = get_number_of_writes_i(steps, snaps, i) + get_number_of_reads_i(steps, snaps, i);
  }
  return counts;
}
