/*
 * Chooses which steps of a forward sweep stay stored while its length is still unknown. Each
 * revolve() call either moves capo forward or assigns the present step to a slot, overwriting an
 * older one once the slots are full. The schedules share the Checkpoint: ch holds the step of each
 * slot and ord_ch an order of the slots. Online_r2 fills empty slots from step 0, while the others
 * start at a later step fixed by the slot count. Moin and Arevolve do not set up ch and ord_ch in
 * their constructors here, so an earlier stage must have left them filled.
 */
#include "integrators/revolve/OnlineSchedules.hpp"

#include "foundation/StdCapture.hpp"

#include <iostream>

using revolve_detail::writeLine;

// ---------------------------------------------------------------------------------------------
// Online_r2

Online_r2::Online_r2(int snaps, Checkpoint* checkpoint, bool output)
    : Online(snaps, checkpoint, output), num_rep(static_cast<std::size_t>(snaps > 0 ? snaps : 0), 0)
{
  check = -1;
  capo = 0;
}

int Online_r2::get_check() { return check; }
int Online_r2::get_capo() { return capo; }
int Online_r2::get_fine() { return -1; }

int Online_r2::revolve()
{
  Checkpoint& cp = *checkpoint;
  cp.commands += 1;
  const int n = snaps;
  std::vector<int>& ch = cp.ch;
  // The test for -1 comes first because ch[check] has no valid index before the first snapshot.
  // While capo is below n, a position that is not yet stored takes the next unused slot.
  if (check == -1 || (capo < n && capo != ch[check])) {
    // Filling: the slots receive the steps 0, 1, ..., n - 1.
    last_shot = capo;
    check += 1;
    ch[check] = capo;
    stage = 0;
    if (n > 3) {
      num_rep.assign(num_rep.size(), 1);
      for (int i = 0; i < n; ++i) {
        cp.ord_ch[i] = i;
      }
      oldind = 1;
      incr = 1;
      iter = 1;
      offset = n - 1;
    } else {
      num_rep.assign(num_rep.size(), 2);
      oldind = n - 1;
      incr = 2;
      iter = 1;
    }
    if (capo == n - 1) {
      ind = 2;
    }
    cp.takeshots += 1;
    return TAKESHOT;
  }
  if (capo == ch[check]) {
    return advanceAction();
  }
  return takeshotAction();
}

int Online_r2::advanceAction()
{
  Checkpoint& cp = *checkpoint;
  const int n = snaps;
  std::vector<int>& ch = cp.ch;
  if (capo < n - 1) {
    capo = last_shot + 1;
    cp.advances += 1;
    return ADVANCE;
  }
  if (n == 1) {
    // The one slot keeps step 0; the sweep runs to its end.
    capo = 2147483646;
    cp.advances += 1;
    return ADVANCE;
  }
  // Slot 0 keeps step 0 and slot 1 moves on by a stride that grows by one each time: 1, 3, 6, 10.
  if (n == 2) {
    capo = ch[1] + incr;
    cp.advances += 1;
    return ADVANCE;
  }
  // Slots 1 and 2 take turns, one per stage, and a new stage starts from the slot the last one
  // left at oldind. After the filling, slot 2 goes from 2 to 4, then slot 1 to 7 and 10, then slot
  // 2 to 13.
  if (n == 3) {
    cp.advances += incr;
    if (iter != 0) {
      capo = ch[ind] + incr;
      iter += 1;
      incr += 1;
    } else {
      const int g = (stage + 1) / 2;
      capo = ch[oldind] + (g + 1) * incr + g * (g + 1) / 2;
      incr = incr + g + 1;
      iter = g + 1;
    }
    return ADVANCE;
  }
  if (capo == n - 1) {
    ind = n - 1;
    capo = n + 1;
    cp.advances += 2;
    return ADVANCE;
  }
  if (output) {
    lockedStandardOutput() << " iter " << iter << " incr " << incr << "offset" << offset << std::endl;
    if (stage != 0) {
      lockedStandardOutput() << " iter " << iter << "incr " << incr << std::endl;
    }
  }
  if (stage != 0) {
    writeLine(" not implemented yet");
    return ERROR;
  }
  // A round has offset snapshots, and the last is reached with a stride of 2. Four slots give 6,
  // 7, 9 in the first round and 10, 12 in the second.
  const int s = iter >= offset ? 2 : 1;
  capo += s;
  cp.advances += s;
  if (offset == 1) {
    stage = 1;
  }
  return ADVANCE;
}

int Online_r2::takeshotAction()
{
  Checkpoint& cp = *checkpoint;
  const int n = snaps;
  std::vector<int>& ch = cp.ch;
  std::vector<int>& ord = cp.ord_ch;
  if (n == 1) {
    // One slot holds step 0 for the whole sweep; there is no slot for a further position.
    return ERROR;
  }
  if (n == 2) {
    ch[1] = capo;
    incr += 1;
    cp.takeshots += 1;
    return TAKESHOT;
  }
  if (n == 3) {
    ch[ind] = capo;
    check = ind;
    lockedStandardOutput() << " iter " << iter << " num_rep[1] " << num_rep[1] << std::endl;
    if (num_rep[1] == iter) {
      iter = 0;
      stage += 1;
      oldind = ind;
      num_rep[1] += 1;
      incr = 1;
      ind = 2 - (num_rep[1] % 2);
    }
    cp.takeshots += 1;
    return TAKESHOT;
  }
  if (capo >= n + 2) {
    if (output) {
      lockedStandardOutput() << " ind " << ind << " incr " << incr << " iter " << iter << " offset " << offset << std::endl;
    }
    if (stage != 0) {
      return TERMINATE;
    }
    // The round's last snapshot stays: its slot moves to position incr of the order, and raising
    // incr keeps later rounds, which only use positions from incr on, away from it. With four
    // slots the stored steps end as 0, 5, 9, 12.
    if (offset == iter) {
      iter = 1;
      offset -= 1;
      check = ord[n - 1];
      ch[check] = capo;
      oldind = check;
      ind = capo;
      if (output) {
        lockedStandardOutput() << " oldind " << oldind << " ind " << ind << std::endl;
      }
      for (int i = n - 2; i >= incr; --i) {
        ord[i + 1] = ord[i];
      }
      ord[incr] = oldind;
      incr += 1;
      ind = incr;
      if (output) {
        writeSlotOrder();
      }
    } else {
      if (output) {
        lockedStandardOutput() << " xx ind " << ind << " incr " << incr << " iter " << iter << std::endl;
      }
      check = ord[ind];
      ch[check] = capo;
      iter += 1;
      ind += 1;
    }
  } else {
    ch[ind] = capo;
    check = ind;
    // Step n + 1 has replaced step n - 1 in the last slot. That slot moves to position 1, so with
    // four slots the order 0, 1, 2, 3 becomes 0, 3, 1, 2 and slots 1 and 2 are overwritten next.
    if (capo == n + 1) {
      oldind = ord[n - 1];
      ind = ch[oldind];
      if (output) {
        lockedStandardOutput() << " oldind " << oldind << " ind " << ind << std::endl;
      }
      for (int i = n - 2; i >= 1; --i) {
        ord[i + 1] = ord[i];
      }
      ord[1] = oldind;
      incr = 2;
      ind = 2;
      if (output) {
        writeSlotOrder();
      }
    }
  }
  cp.takeshots += 1;
  return TAKESHOT;
}

void Online_r2::writeSlotOrder() const
{
  lockedStandardOutput() << " ind " << ind << " incr " << incr << " iter " << iter << std::endl;
  Checkpoint const& cp = *checkpoint;
  for (int j = 0; j < snaps; ++j) {
    const int slot = cp.ord_ch[j];
    lockedStandardOutput() << " j " << j << " ord_ch " << slot << " ch " << cp.ch[slot] << " rep " << num_rep[slot] << std::endl;
  }
}

// ---------------------------------------------------------------------------------------------
// Online_r3

Online_r3::Online_r3(int snaps, Checkpoint* checkpoint) : Online(snaps, checkpoint, false) { initialize(); }

Online_r3::Online_r3(Online_r3& other) : Online(other) { initialize(); }

// ord_ch lists slots from the oldest step to the newest, and tdiff[i] is the gap below the i-th
// newest. Four slots give tdiff 3, 4, 5, 6, tdiff_limit 6, 10, 15, 21 and lock_steps 0, 15, 25,
// 31. Slot 0 is not in the order, so step 0 is never replaced; the entry n is no real slot, and
// revolve() skips it.
void Online_r3::initialize()
{
  const int n = snaps;
  const std::size_t size = static_cast<std::size_t>(n > 0 ? n : 0);
  capo = (n + 2) * (n + 1) / 2 - 1;
  check = 1;
  tdiff.assign(size, 0);
  tdiff_limit.assign(size, 0);
  lock_steps.assign(size, 0);
  locked.assign(size, false);
  checkpoint->ord_ch.assign(size, 0);
  for (int i = 0; i < n; ++i) {
    tdiff[i] = i + 3;
    checkpoint->ord_ch[i] = n - i;
    tdiff_limit[i] = i == 0 ? 6 : tdiff_limit[i - 1] + i + 3;
  }
  for (int j = 1; j < n; ++j) {
    lock_steps[j] = lock_steps[j - 1] + tdiff_limit[n - 1 - j];
  }
}

int Online_r3::get_capo() { return capo; }
int Online_r3::get_fine() { return -1; }

int Online_r3::revolve()
{
  Checkpoint& cp = *checkpoint;
  cp.commands += 1;
  const int n = snaps;
  std::vector<int>& ch = cp.ch;
  std::vector<int>& ord = cp.ord_ch;
  if (capo == (n + 2) * (n + 1) / 2 - 1) {
    capo = (n + 2) * (n + 1) / 2;
    forward = 3;
    next_lock = 1;
    chosen = 0;
    cp.advances += 3;
    return ADVANCE;
  }
  if (capo != ch[check]) {
    if (capo >= (n + 1) * (n + 2) * (n + 3) / 6 - 3) {
      return TERMINATE;
    }
    int candidate = -1;
    if (chosen != 0 || forward != 1) {
      // A choice can fall on a locked slot or outside the order, so the next candidate is tried
      // until one is usable.
      for (int b = 1; b <= n + 2; ++b) {
        chosen = choose_cp(b);
        const int position = n - 1 - chosen;
        if (position < 0 || position >= n) {
          continue;
        }
        const int slot = ord[position];
        if (slot >= 0 && slot < n && !locked[slot]) {
          candidate = slot;
          break;
        }
      }
    } else {
      candidate = ord[n - 1];
    }
    if (candidate < 0 || candidate >= n) {
      return ERROR;
    }
    // The order of these calls matters: tdiff_akt() reads the stride that led here, and akt_cp()
    // brings the written slot to the end of the order, where check is then read.
    ch[candidate] = capo;
    tdiff_akt();
    akt_cp();
    check = ord[n - 1];
    if (next_lock < n && lock_steps[next_lock] == ch[check]) {
      locked[check] = true;
      next_lock += 1;
    }
    forward = 3;
    cp.takeshots += 1;
    return TAKESHOT;
  }
  // A stride of 3 could jump over the next lock step, so the last step before it is single: with
  // four slots 24 is followed by 25. The test for n comes first to keep the index within
  // lock_steps.
  if (next_lock == n || lock_steps[next_lock] - 1 == capo) {
    forward = 1;
  }
  capo += forward;
  cp.advances += forward;
  return ADVANCE;
}

// Returns the number-th candidate, counted back from the newest slot. From index 2 on, a slot
// qualifies when the gap left by removing it stays within tdiff_limit; snaps means none, which
// revolve() rejects as a position.
int Online_r3::choose_cp(int number)
{
  const int a = tdiff[0];
  if (a == 3 && number == 1) {
    return 0;
  }
  int b = tdiff[1];
  if ((a + b <= 10 && number < 3) || number <= 0) {
    return 1;
  }
  int hits = 0;
  for (int i = 2; i < snaps; ++i) {
    const int item = tdiff[i];
    if (tdiff_limit[i] >= b + item) {
      hits += 1;
      if (hits == number) {
        return i;
      }
    }
    b = item;
  }
  return snaps;
}

void Online_r3::tdiff_akt()
{
  const int c = chosen;
  if (c == 0) {
    if (forward == 3) {
      tdiff[0] = 6;
    } else {
      tdiff[0] += 1;
    }
    return;
  }
  // Removing a slot joins the gaps on both sides of it, and the new snapshot opens a gap of 3 at
  // the front. With chosen 1, the gaps 6, 4, 5 become 3, 10, 5.
  const int merged = tdiff[c] + tdiff[c - 1];
  for (int i = c - 1; i >= 1; --i) {
    tdiff[i] = tdiff[i - 1];
  }
  tdiff[c] = merged;
  tdiff[0] = 3;
}

void Online_r3::akt_cp()
{
  // chosen 0 overwrites the newest slot, which is already last in the order.
  const int c = chosen;
  if (c <= 0) {
    return;
  }
  std::vector<int>& ord = checkpoint->ord_ch;
  const int n = snaps;
  const int moved = ord[n - 1 - c];
  for (int i = n - 1 - c; i < n - 1; ++i) {
    ord[i] = ord[i + 1];
  }
  ord[n - 1] = moved;
}

// ---------------------------------------------------------------------------------------------
// Moin

Moin::Moin(int snaps, Checkpoint* checkpoint)
    : Online(snaps, checkpoint, false),
      dispensable(static_cast<std::size_t>(snaps > 0 ? snaps : 0), true),
      level(dispensable.size(), 2)
{
  const int n = snaps;
  capo = (n + 3) * (n + 2) * (n + 1) / 6 - 1;
  if (!dispensable.empty()) {
    dispensable[0] = false;
    level[0] = 10000;
  }
  check = 0;
}

Moin::Moin(Moin& other) : Online(other) {}

int Moin::revolve()
{
  Checkpoint& cp = *checkpoint;
  cp.commands += 1;
  const int n = snaps;
  std::vector<int>& ch = cp.ch;
  if (start) {
    capo += 1;
    start = false;
    cp.advances += 1;
    return ADVANCE;
  }
  if (start_takeshot) {
    start_takeshot = false;
    for (int i = 1; i < n; ++i) {
      if (cp.ord_ch[i] == n - 1) {
        ch[i] = capo;
        check = i;
        level[i] = 3;
        dispensable[i] = false;
      }
    }
    forward = 1;
    cp.takeshots += 1;
    return TAKESHOT;
  }
  // The single step after a snapshot comes before any slot is looked for, so that the next
  // snapshot gets a new position.
  if (forward > 0) {
    capo += forward;
    forward = 0;
    cp.advances += 1;
    return ADVANCE;
  }
  int slot = 0;
  if (is_dispensable(&slot)) {
    ch[slot] = capo;
    level[slot] = 0;
    dispensable[slot] = false;
    index = check = slot;
    forward = 1;
    cp.takeshots += 1;
    return TAKESHOT;
  }
  // Second half of the move begun below: the last written slot is placed again, one level above
  // the lowest. Levels 3, 1, 1 give lmin 1, an advance of 2 and the new level 2, after which
  // adjust_cp() frees the older slots of level 1.
  if (pending) {
    ch[index] = capo;
    check = index;
    lmin = get_lmin();
    level[index] = lmin + 1;
    dispensable[index] = false;
    adjust_cp(index);
    pending = false;
    forward = 1;
    cp.takeshots += 1;
    return TAKESHOT;
  }
  lmin = get_lmin();
  pending = true;
  capo += lmin + 1;
  cp.advances += 1;
  return ADVANCE;
}

// Prefers the dispensable slot with the greatest step; if none has a step above 0, the highest
// slot index decides. Slot 0 is never offered.
bool Moin::is_dispensable(int* slot)
{
  const int n = snaps;
  if (n < 2) {
    return false;
  }
  std::vector<int> const& ch = checkpoint->ch;
  int firstFromTop = -1;
  int greatestSlot = -1;
  int greatest = 0;
  for (int i = n - 1; i >= 1; --i) {
    if (!dispensable[i]) {
      continue;
    }
    if (firstFromTop < 0) {
      firstFromTop = i;
    }
    if (ch[i] > greatest) {
      greatest = ch[i];
      greatestSlot = i;
    }
  }
  if (firstFromTop < 0) {
    return false;
  }
  *slot = greatestSlot >= 0 ? greatestSlot : firstFromTop;
  return true;
}

int Moin::get_lmin()
{
  int smallest = level.size() > 1 ? level[1] : 0;
  for (int i = 2; i < snaps; ++i) {
    if (level[i] < smallest) {
      smallest = level[i];
    }
  }
  return smallest;
}

// Frees the slots that lie before the given one and have a lower level, so the next snapshots can
// reuse them.
void Moin::adjust_cp(int slot)
{
  std::vector<int> const& ch = checkpoint->ch;
  for (int i = snaps - 1; i >= 1; --i) {
    if (i != slot && level[i] < level[slot] && ch[i] < ch[slot]) {
      dispensable[i] = true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Arevolve

Arevolve::Arevolve(int snaps, Checkpoint* checkpoint) : Online(snaps, checkpoint, false)
{
  const int n = snaps;
  check = n - 1;
  const int b = (n + 3) * (n + 2) * (n + 1) / 6;
  capo = b - 1;
  fine = b + 1;
  last_capo = b - 1;
}

Arevolve::Arevolve(Arevolve& other) : Online(other)
{
  check = snaps - 1;
  // Keeps the distance of the first constructor, where fine is capo + 2; revolve() raises both by
  // one.
  fine = other.capo + 2;
}

int Arevolve::get_fine() { return fine; }
void Arevolve::set_fine(int f) { fine = f; }

int Arevolve::stepAt(int position) const { return checkpoint->ch[checkpoint->ord_ch[position]]; }

// Moves exactly one step per call, also when it answers TAKESHOT. The costs are compared before
// capo and fine are raised.
int Arevolve::revolve()
{
  Checkpoint& cp = *checkpoint;
  cp.commands += 1;
  last_capo = capo;
  const int k = mintmin();
  capo = last_capo + 1;
  fine += 1;
  if (k == 0) {
    cp.advances += 1;
    return ADVANCE;
  }
  // The takeshot names the slot that receives the new step (after the move at position n - 1).
  const int slot = cp.ord_ch[k];
  cp.ch[slot] = capo;
  akt_cp(k);
  check = slot;
  cp.takeshots += 1;
  return TAKESHOT;
}

// Forward steps needed to reverse a section with the given slots. For 10 steps and 3 slots, with
// reps 2 and range 10, this is 20 - 20 / 4 = 15. A status of 0 or less is passed on as the result.
int Arevolve::tmin(int steps, int snaps)
{
  revolve_detail::BinomialRange r;
  const int status = revolve_detail::checkedRange(steps, snaps, r);
  if (status <= 0) {
    return status;
  }
  return static_cast<int>(steps * r.reps - r.range * r.reps / (snaps + 1));
}

// Cost of keeping the present snapshots: the section above position i can use n - i slots, the
// last one only 1. The positions must be in ascending order of their steps, or the differences
// turn negative.
int Arevolve::sumtmin()
{
  const int n = snaps;
  int sum = 0;
  for (int i = 0; i < n - 1; ++i) {
    sum += tmin(stepAt(i + 1) - stepAt(i), n - i);
  }
  sum += tmin(fine - stepAt(n - 1) - 1, 1);
  return sum + fine - 1;
}

// Compares keeping all snapshots with giving up position i for the new step, which joins the
// sections around i and leaves each later section one more slot. Position 0 is no candidate, so 0
// can stand for keeping.
int Arevolve::mintmin()
{
  const int a = sumtmin();
  const int n = snaps;
  if (n < 2) {
    return 0;
  }
  int best = 0;
  int bestPosition = 0;
  int prefix = 0; // sum over the positions j < i - 1
  for (int i = 1; i < n; ++i) {
    if (i >= 2) {
      prefix += tmin(stepAt(i - 1) - stepAt(i - 2), n - (i - 2));
    }
    int cost = prefix;
    if (i < n - 1) {
      cost += tmin(stepAt(i + 1) - stepAt(i - 1), n - i + 1);
      for (int k = i + 1; k < n - 1; ++k) {
        cost += tmin(stepAt(k + 1) - stepAt(k), n - k + 1);
      }
      cost += tmin(fine - stepAt(n - 1) - 1, 2);
    } else {
      cost += tmin(fine - stepAt(n - 2) - 1, 2);
    }
    if (bestPosition == 0 || cost < best) {
      best = cost;
      bestPosition = i;
    }
  }
  // sumtmin() already contains fine - 1, so equal costs also keep the snapshots.
  return a < best + fine ? 0 : bestPosition;
}

// The replaced slot now holds the greatest step, so it goes to the end and the order stays
// ascending, as the cost sums need it.
void Arevolve::akt_cp(int position)
{
  std::vector<int>& ord = checkpoint->ord_ch;
  const int n = snaps;
  const int moved = ord[position];
  for (int i = position; i < n - 1; ++i) {
    ord[i] = ord[i + 1];
  }
  ord[n - 1] = moved;
}
