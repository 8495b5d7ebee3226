// Checkpoint schedules: complete action sequences, the online stages at their limits, the
// binomial helper functions with their texts, and schedules replayed on a step counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "integrators/revolve/Offline.hpp"
#include "integrators/revolve/OnlineSchedules.hpp"
#include "integrators/revolve/Revolve.hpp"

namespace {

// Collects what is written to std::cout while it lives, and counts line ends that were not
// flushed before the next character (or before the end).
class CoutCapture : public std::streambuf
{
public:
  // Installing this object as the buffer of std::cout returns the previous one, which the
  // destructor puts back. Only the buffer changes, so format flags stay with the stream. Captures
  // that overlap must end in reverse order, or a dead buffer stays installed.
  CoutCapture() : m_saved(std::cout.rdbuf(this)) {}
  ~CoutCapture() override { std::cout.rdbuf(m_saved); }
  CoutCapture(CoutCapture const&) = delete;
  CoutCapture& operator=(CoutCapture const&) = delete;

  std::string const& text() const { return m_text; }
  // Holds only if a flush followed each newline before the next character. An embedded newline
  // such as the one in "a\nb" written in one go counts as unflushed.
  bool everyLineFlushed() const { return m_unflushed == 0 && !m_pending; }
  // The weaker check for output that may hold embedded newlines: only a newline at the very end
  // must have been flushed.
  bool lastLineFlushed() const { return !m_pending; }
  void clear()
  {
    m_text.clear();
    m_unflushed = 0;
    m_pending = false;
  }

protected:
  // No put area is ever set, so each character arrives here singly. That lets a newline stay
  // pending until either sync clears it or the next character proves that no flush came between.
  int_type overflow(int_type c) override
  {
    if (c != traits_type::eof()) {
      if (m_pending) {
        ++m_unflushed;
      }
      m_text.push_back(static_cast<char>(c));
      m_pending = c == '\n';
    }
    return c;
  }
  // std::endl and std::flush reach this through the stream's flush, and that is the sole event
  // that settles a pending newline, apart from clear.
  int sync() override
  {
    m_pending = false;
    return 0;
  }

private:
  std::streambuf* m_saved;
  std::string m_text;
  int m_unflushed = 0;
  bool m_pending = false;
};

struct Act
{
  int action;
  int check; // compared for TAKESHOT and RESTORE only
  int capo;
  // The slot number matters only when a slot is written or read. Expected lists therefore put -1
  // as check in the other actions, whatever the schedule left there.
  bool operator==(Act const& o) const
  {
    const bool slot = action == TAKESHOT || action == RESTORE;
    return action == o.action && capo == o.capo && (!slot || check == o.check);
  }
};

// Lets gtest print readable sequences on a mismatch. The action value indexes the table directly,
// so the names must stay in the order of the action constants and cover each value that can occur.
std::ostream& operator<<(std::ostream& out, Act const& a)
{
  static const char* names[] = {"ADVANCE", "TAKESHOT", "RESTORE", "FIRST_REVERSAL", "REVERSAL", "TERMINATE", "ERROR"};
  return out << names[a.action] << "(check " << a.check << ", capo " << a.capo << ")";
}

// Records check and capo after each call, because the call without arguments leaves its results in
// the object. The closing TERMINATE or ERROR is part of the list, and the limit stops a schedule
// that never ends.
std::vector<Act> runOffline(Revolve& r, int limit = 100000)
{
  std::vector<Act> acts;
  for (int i = 0; i < limit; ++i) {
    const int a = r.revolve();
    acts.push_back({a, r.check, r.capo});
    if (a == TERMINATE || a == ERROR) {
      break;
    }
  }
  return acts;
}

// Replays the schedule on a counter that stands for the forward state. With `online` the first
// pass ends after n steps with turn(n + 1). Checks that every step n - 1 .. 0 is reversed once,
// in this order, from the right state, and that restores only read written slots.
struct Replay
{
  bool ok = false;
  std::string failure;
  long forwardSteps = 0;
  int reversals = 0;
  int firstReversals = 0;
};

// Drives the schedule until TERMINATE, an error or the first broken rule. A run over n steps pairs
// with an offline schedule of n + 1 steps, since FIRST_REVERSAL handles the step at state n and
// REVERSAL the n steps below it.
Replay replay(Revolve& r, int n, bool online)
{
  Replay out;
  std::map<int, int> slots;
  int current = 0;
  // Next step to be reversed. It falls by one per REVERSAL and is -1 once step 0 is done, which
  // TERMINATE checks; for n = 0 it starts at -1 and no REVERSAL is allowed.
  int expected = n - 1;
  bool turned = !online;
  // Gives back a copy of the result gathered so far, with ok still false, so a caller sees the
  // counters up to the failure.
  auto fail = [&](std::string text) {
    out.failure = text + " at state " + std::to_string(current) + ", capo " + std::to_string(r.capo);
    return out;
  };
  // The bound turns a schedule that loops forever into the failure "no end" instead of a hanging
  // test.
  for (long call = 0; call < 50000000; ++call) {
    const int a = r.revolve();
    switch (a) {
    case ADVANCE:
      // An advance runs from oldcapo to capo, so the counter must stand at oldcapo already;
      // otherwise a restore was left out or aimed at the wrong step.
      if (current != r.oldcapo) {
        return fail("advance from another state");
      }
      // The online schedule does not know the end and may aim past it. Only the steps up to n are
      // run and counted: with 20 slots and n = 5, the advance from 5 to 6 adds 0 steps and then
      // calls turn(6). This must come before the check for forward movement, which does not apply
      // to such a cut-off advance.
      if (!turned && r.capo > n) {
        out.forwardSteps += n - current;
        current = n;
        r.turn(n + 1);
        turned = true;
        break;
      }
      if (r.capo <= current) {
        return fail("advance that does not move forward");
      }
      out.forwardSteps += r.capo - current;
      current = r.capo;
      break;
    case TAKESHOT:
      if (r.capo != current) {
        return fail("takeshot of another state");
      }
      // A later takeshot may overwrite a slot, as the online stages reuse them; the map then holds
      // the newest step only.
      slots[r.check] = current;
      break;
    case RESTORE:
      // Looked up with count first, because the index operator would create the missing slot with
      // step 0 and hide the mistake.
      if (slots.count(r.check) == 0) {
        return fail("restore of an empty slot");
      }
      current = slots[r.check];
      if (current != r.capo) {
        return fail("restore of a slot that holds another step");
      }
      break;
    case FIRST_REVERSAL:
      ++out.firstReversals;
      // Allowed once, and only with the counter and the schedule both at the last state n.
      if (out.firstReversals > 1 || current != n || r.capo != n) {
        return fail("first reversal");
      }
      break;
    case REVERSAL:
      // Three conditions together: the turn has happened, the forward state is that of the step to
      // reverse, and the step is the next one in descending order.
      if (out.firstReversals != 1 || current != r.capo || current != expected) {
        return fail("reversal of step " + std::to_string(r.capo) + ", expected " + std::to_string(expected));
      }
      --expected;
      ++out.reversals;
      break;
    case TERMINATE:
      if (expected != -1 || out.firstReversals != 1) {
        return fail("terminate before step 0");
      }
      out.ok = true;
      return out;
    default:
      return fail("error " + std::to_string(r.info));
    }
  }
  return fail("no end");
}

// The sorted steps of all slots.
std::vector<int> sortedSlots(Revolve const& r)
{
  // Works on a copy, so the schedule's own slot order stays as it is. Sorting is needed because
  // reused slots no longer hold ascending steps.
  std::vector<int> steps = r.checkpoint->ch;
  std::sort(steps.begin(), steps.end());
  return steps;
}

} // namespace

TEST(Revolve, FiveStepsWithTwoSlotsFollowTheBinomialSequence)
{
  CoutCapture out;
  Revolve r(5, 2);
  EXPECT_EQ(r.check, -1);
  EXPECT_EQ(r.capo, 0);
  EXPECT_EQ(r.info, 1);
  // With 5 steps the last state is 4, so FIRST_REVERSAL comes at capo 4 and the four reversals 3,
  // 2, 1, 0 follow. Slot 1 at step 2 serves steps 3 and 2, slot 0 serves steps 1 and 0.
  const std::vector<Act> expected = {
      {TAKESHOT, 0, 0}, {ADVANCE, -1, 2},  {TAKESHOT, 1, 2},  {ADVANCE, -1, 4},  {FIRST_REVERSAL, -1, 4},
      {RESTORE, 1, 2},  {ADVANCE, -1, 3},  {REVERSAL, -1, 3}, {RESTORE, 1, 2},   {REVERSAL, -1, 2},
      {RESTORE, 0, 0},  {ADVANCE, -1, 1},  {REVERSAL, -1, 1}, {RESTORE, 0, 0},   {REVERSAL, -1, 0},
      {TERMINATE, -1, 0}};
  EXPECT_EQ(runOffline(r), expected);
  EXPECT_EQ(r.revolve(), TERMINATE); // and again
  EXPECT_EQ(r.info, 0);
  // The advances 0 to 2, 2 to 4, 2 to 3 and 0 to 1 make 2 + 2 + 1 + 1 = 6 steps. The 17 commands
  // are the 16 listed actions and the repeated TERMINATE.
  EXPECT_EQ(r.checkpoint->advances, 6);
  EXPECT_EQ(r.checkpoint->takeshots, 1);
  EXPECT_EQ(r.checkpoint->commands, 17);
  EXPECT_EQ(r.checkpoint->write_counts, (std::vector<int>{1, 1}));
  // Each slot is restored twice, once for either of the two steps it serves.
  EXPECT_EQ(r.checkpoint->read_counts, (std::vector<int>{2, 2}));
  EXPECT_EQ(out.text(), "");
}

TEST(Revolve, OneSlotRestoresStepZeroBeforeEveryReversal)
{
  Revolve r(6, 1);
  const std::vector<Act> acts = runOffline(r);
  ASSERT_EQ(acts.front(), (Act{TAKESHOT, 0, 0}));
  ASSERT_EQ(acts[1], (Act{ADVANCE, -1, 5}));
  ASSERT_EQ(acts[2], (Act{FIRST_REVERSAL, -1, 5}));
  std::vector<int> reversed;
  for (std::size_t k = 3; k < acts.size(); ++k) {
    if (acts[k].action != REVERSAL) {
      continue;
    }
    const int step = acts[k].capo;
    reversed.push_back(step);
    // Step 0 needs no advance after the restore, so its RESTORE is directly before the reversal;
    // for other steps an ADVANCE lies between.
    const std::size_t restore = step == 0 ? k - 1 : k - 2;
    EXPECT_EQ(acts[restore], (Act{RESTORE, 0, 0})) << "before the reversal of " << step;
    if (step > 0) {
      EXPECT_EQ(acts[k - 1], (Act{ADVANCE, -1, step}));
    }
  }
  EXPECT_EQ(reversed, (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(acts.back().action, TERMINATE);
  EXPECT_EQ(r.checkpoint->ch[0], 0);
}

TEST(Revolve, OnlineStagesSwitchAtTheirCapacity)
{
  CoutCapture out;
  Revolve r(20);
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.online_stage, 2);
  // Filling: takeshot k into slot k at step k, one step forward after each.
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(r.revolve(), TAKESHOT) << k;
    EXPECT_EQ(r.check, k);
    EXPECT_EQ(r.capo, k);
    ASSERT_EQ(r.revolve(), ADVANCE) << k;
    EXPECT_EQ(r.oldcapo, k);
    // Once slot 19 is filled at step 19, the next advance covers two steps, to 21, because no free
    // slot is left and an old one has to be given up.
    EXPECT_EQ(r.capo, k < 19 ? k + 1 : 21);
    EXPECT_EQ(r.fine, -1);
  }
  // Slot 19, which held step 19, is the first to be overwritten.
  ASSERT_EQ(r.revolve(), TAKESHOT);
  EXPECT_EQ(r.check, 19);
  EXPECT_EQ(r.capo, 21);

  // The first stage gives way after the advance to step 230.
  int action = ADVANCE;
  // The stage changes inside a revolve call, so the loop ends with the first action of the next
  // stage already taken. That action is the advance from 230 to 231, and 231 is maxrange(20, 2).
  while (r.online_stage == 2) {
    ASSERT_LE(r.capo, 230);
    action = r.revolve();
    ASSERT_TRUE(action == ADVANCE || action == TAKESHOT);
  }
  EXPECT_EQ(action, ADVANCE);
  EXPECT_EQ(r.oldcapo, 230);
  EXPECT_EQ(r.capo, 231);
  // The gaps shrink by one from 21, 20, 19 down to 3, the spacing that lets the 20 slots reach
  // step 230.
  EXPECT_EQ(sortedSlots(r), (std::vector<int>{0, 21, 41, 60, 78, 95, 111, 126, 140, 153, 165, 176, 186, 195, 203, 210,
                                              216, 221, 225, 228}));

  // The second stage ends when a takeshot at step 1768 would be due.
  while (r.online_stage == 3) {
    ASSERT_LE(r.capo, 1768);
    action = r.revolve();
    ASSERT_TRUE(action == ADVANCE || action == TAKESHOT);
  }
  // The gaps here are 231, 210, 190 and so on down to 10 and 6, the triangular numbers, as each
  // gap has to be covered later with one repetition less than the whole range.
  const std::vector<int> locks = {0,    231,  441,  631,  802,  955,  1091, 1211, 1316, 1407,
                                  1485, 1551, 1606, 1651, 1687, 1715, 1736, 1751, 1761, 1767};
  EXPECT_EQ(action, ADVANCE);
  EXPECT_EQ(r.oldcapo, 1768);
  EXPECT_GT(r.capo, 1768);
  // While the slots were being filled fine was -1; in the third stage it is 0.
  EXPECT_EQ(r.fine, 0);
  EXPECT_EQ(sortedSlots(r), locks);

  // The third stage has no limit.
  for (int k = 0; k < 2000; ++k) {
    action = r.revolve();
    ASSERT_TRUE(action == ADVANCE || action == TAKESHOT);
  }
  EXPECT_EQ(r.online_stage, 4);
  EXPECT_GT(r.capo, 2500);
  EXPECT_EQ(out.text(), "");
}

TEST(Revolve, OnlineScheduleClassesAtTheirLimits)
{
  Checkpoint cp(20);
  // Used alone, the first stage answers TERMINATE at its limit, where Revolve would move on to the
  // next stage.
  Online_r2 first(20, &cp, false);
  int action = first.revolve();
  int calls = 1;
  while (action != TERMINATE) {
    ASSERT_TRUE(action == ADVANCE || action == TAKESHOT);
    ASSERT_LE(first.get_capo(), 230);
    action = first.revolve();
    ++calls;
  }
  EXPECT_EQ(first.get_capo(), 230);
  EXPECT_NE(first.get_capo(), cp.ch[first.get_check()]); // a takeshot was due
  EXPECT_EQ(first.revolve(), TERMINATE);
  // Each call counts as a command, the two that return TERMINATE included: calls covers the first
  // of them, and the repeated one adds 1.
  EXPECT_EQ(cp.commands, calls + 1);

  // Works on the checkpoint left by the first stage and goes on from step 230. The three schedules
  // must therefore run in this order on the same object.
  Online_r3 second(20, &cp);
  EXPECT_EQ(second.lock_steps, (std::vector<int>{0,    231,  441,  631,  802,  955,  1091, 1211, 1316, 1407,
                                                  1485, 1551, 1606, 1651, 1687, 1715, 1736, 1751, 1761, 1767}));
  // These limits equal gaps between the lock steps, read from the far end: 1767 - 1761 = 6 and
  // 1736 - 1715 = 21.
  EXPECT_EQ(second.tdiff_limit[0], 6);
  EXPECT_EQ(second.tdiff_limit[3], 21);
  EXPECT_EQ(second.revolve(), ADVANCE);
  EXPECT_EQ(second.get_capo(), 231);
  EXPECT_EQ(second.get_fine(), -1);
  while ((action = second.revolve()) != TERMINATE) {
    ASSERT_TRUE(action == ADVANCE || action == TAKESHOT);
    if (action == TAKESHOT) {
      // The slot's step is stored before revolve returns TAKESHOT, so it can be read at once.
      ASSERT_EQ(cp.ch[second.get_check()], second.get_capo());
    }
  }
  EXPECT_EQ(second.get_capo(), 1768);
  for (int slot = 1; slot < 20; ++slot) {
    EXPECT_TRUE(second.locked[slot]) << slot;
  }

  Moin third(20, &cp);
  EXPECT_EQ(third.revolve(), ADVANCE);
  // The third stage jumps ahead to 1771, which is maxrange(20, 3), and puts its first takeshot
  // there with level 3.
  EXPECT_EQ(third.get_capo(), 1771);
  EXPECT_EQ(third.revolve(), TAKESHOT);
  EXPECT_EQ(cp.ch[third.get_check()], 1771);
  EXPECT_EQ(third.level[third.get_check()], 3);

  Checkpoint single(1);
  Moin one(1, &single);
  int slot = -1;
  // With a single slot nothing may be given up, and the output argument is left untouched.
  EXPECT_FALSE(one.is_dispensable(&slot));
  EXPECT_EQ(slot, -1);
}

TEST(Revolve, TurnHandsTheOnlineSlotsToTheReversal)
{
  // 0 turns before any forward step, 19 to 21 surround the moment the slots are full, and 250 lies
  // past the first stage's limit of 230.
  for (int n : {0, 1, 5, 19, 20, 21, 250}) {
    Revolve r(20);
    const Replay result = replay(r, n, true);
    EXPECT_TRUE(result.ok) << n << ": " << result.failure;
    EXPECT_EQ(result.reversals, n);
    EXPECT_EQ(result.firstReversals, 1);
    EXPECT_FALSE(r.online);
  }
  // A second turn does nothing.
  Revolve r(20);
  ASSERT_EQ(r.revolve(), TAKESHOT);
  ASSERT_EQ(r.revolve(), ADVANCE);
  // The argument is one more than the state reached: after the advance from 0 to 1, turn(2) gives
  // fine 2 and capo 1.
  r.turn(2);
  Schedule* offline = r.schedule.get();
  EXPECT_EQ(r.fine, 2);
  EXPECT_EQ(r.capo, 1);
  r.turn(7);
  // An unchanged address shows that the later call did not build a new schedule.
  EXPECT_EQ(r.schedule.get(), offline);
  EXPECT_EQ(r.fine, 2);
  EXPECT_EQ(r.revolve(), FIRST_REVERSAL);
  EXPECT_EQ(r.capo, 1);
}

TEST(Revolve, EveryScheduleReversesEveryStepOnceFromAStoredOrRecomputedState)
{
  CoutCapture out; // the three-slot online stage writes its counters
  for (int snaps = 1; snaps <= 8; ++snaps) {
    for (int steps = 1; steps <= 120; ++steps) {
      Revolve r(steps, snaps);
      // The last of the steps is taken by FIRST_REVERSAL, so the replay expects steps - 1
      // reversals; a schedule of one step has none.
      const Replay result = replay(r, steps - 1, false);
      ASSERT_TRUE(result.ok) << steps << " steps, " << snaps << " slots: " << result.failure;
      EXPECT_EQ(result.reversals, steps - 1);
      // The forward steps are the binomial optimum.
      EXPECT_EQ(result.forwardSteps, r.schedule->numforw(steps, snaps)) << steps << " steps, " << snaps << " slots";
      EXPECT_EQ(result.forwardSteps, r.checkpoint->advances);
    }
  }
  for (int snaps : {1, 2, 3, 4, 5, 6, 8, 20}) {
    const int longest = snaps == 20 ? 2500 : 600; // beyond the second online stage
    // With 20 slots only every seventh length is replayed, which keeps the longer range
    // affordable.
    for (int n = 0; n <= longest; n += snaps == 20 ? 7 : 1) {
      Revolve r(snaps);
      const Replay result = replay(r, n, true);
      ASSERT_TRUE(result.ok) << n << " steps online, " << snaps << " slots: " << result.failure;
      EXPECT_EQ(result.reversals, n);
    }
  }
}

TEST(Revolve, BinomialFunctionsAndTheirTexts)
{
  Revolve r(10, 3);
  struct Case
  {
    const char* name;
    // Deferred call, so that its output falls into the capture opened for its own case in the loop
    // below, not at the time the table is built.
    std::function<double()> call;
    double value;
    std::string text;
  };
  // maxrange(s, r) is the binomial coefficient of s + r over s: 5 over 3 gives 10, and 23 over 20
  // gives 1771. get_r finds the smallest r whose range covers the steps, so with 3 slots 10 steps
  // need 2 and 11 need 3. One slot gives a range of r + 1, hence 6400 repetitions for 6401 steps.
  // For 10 steps, numforw is 15 and expense is 15 / 10 = 1.5.
  const std::vector<Case> cases = {
      {"maxrange(3, 2)", [&] { return r.maxrange(3, 2); }, 10, ""},
      {"maxrange(20, 3)", [&] { return r.maxrange(20, 3); }, 1771, ""},
      {"maxrange(7, 0)", [&] { return r.maxrange(7, 0); }, 1, ""},
      {"maxrange(-1, 2)", [&] { return r.maxrange(-1, 2); }, -1, " error in MAXRANGE: negative parameter "},
      {"maxrange(2, -1)", [&] { return r.maxrange(2, -1); }, -1, " error in MAXRANGE: negative parameter "},
      {"maxrange(40, 40)", [&] { return r.maxrange(40, 40); }, 2147483647,
       " warning from MAXRANGE: returned maximal integer 2147483647\n"},
      {"get_r(10, 3)", [&] { return r.get_r(10, 3); }, 2, ""},
      {"get_r(11, 3)", [&] { return r.get_r(11, 3); }, 3, ""},
      {"get_r()", [&] { return r.get_r(); }, 2, ""},
      {"get_r(1, 3)", [&] { return r.get_r(1, 3); }, 0, ""},
      {"get_r(5, 0)", [&] { return r.get_r(5, 0); }, -1, " error occurs in tmin: snaps < 1 \n"},
      {"get_r(5, 10001)", [&] { return r.get_r(5, 10001); }, -1,
       " number of snaps = 10001 exceeds REVOLVE_CEHCKUP \n redefine 'REVOLVE_CEHCKUP' \n"},
      {"get_r(6401, 1)", [&] { return r.get_r(6401, 1); }, 6400, ""},
      {"get_r(7000, 1)", [&] { return r.get_r(7000, 1); }, -1,
       " number of reps = 6999 exceeds REVOLVE_REPSUP \n redefine 'REVOLVE_REPSUP' \n"},
      {"adjust(1)", [&] { return r.adjust(1); }, 0, " error in MAXRANGE: negative parameter "},
      {"adjust(10)", [&] { return r.adjust(10); }, 3, ""},
      {"adjust(100)", [&] { return r.adjust(100); }, 5, ""},
      {"adjust(-5)", [&] { return r.adjust(-5); }, -1,
       " error in MAXRANGE: negative parameter  error in MAXRANGE: negative parameter  error in MAXRANGE: negative "
       "parameter "},
      {"expense(10, 3)", [&] { return r.expense(10, 3); }, 1.5, " range = 10 reps= 2\n"},
      {"expense(0, 3)", [&] { return r.expense(0, 3); }, -1, " error occurs in expense: steps < 0 \n"},
      {"expense(5, 0)", [&] { return r.expense(5, 0); }, -1, " error occurs in expense: snaps < 0 \n"},
      {"numforw(10, 3)", [&] { return r.schedule->numforw(10, 3); }, 15, " range = 10 reps= 2\n"},
      {"numforw(10, 0)", [&] { return r.schedule->numforw(10, 0); }, -1, " error occurs in numforw: snaps < 1 \n"},
      {"numforw(10, 10001)", [&] { return r.schedule->numforw(10, 10001); }, -1,
       " number of snaps = 10001 exceeds REVOLVE_CEHCKUP \n redefine 'REVOLVE_CEHCKUP'\n"},
      {"numforw(7000, 1)", [&] { return r.schedule->numforw(7000, 1); }, -1,
       " range = 7000 reps= 6999\n number of reps = 6999 exceeds REVOLVE_REPSUP \n redefine 'REVOLVE_REPSUP' \n"},
  };
  for (auto const& c : cases) {
    CoutCapture out;
    EXPECT_EQ(c.call(), c.value) << c.name;
    EXPECT_EQ(out.text(), c.text) << c.name;
    EXPECT_TRUE(out.everyLineFlushed()) << c.name;
  }
  // The helpers leave the schedule alone.
  EXPECT_EQ(runOffline(r).size(), runOffline(*std::make_unique<Revolve>(10, 3)).size());
}

TEST(Revolve, ClosedFormWriteAndReadCountsMatchTheSchedule)
{
  // Within three repetitions (steps up to maxrange(snaps, 3)) the closed forms count the
  // takeshots and restores that the binomial schedule issues per slot.
  int compared = 0;
  for (int snaps = 1; snaps <= 8; ++snaps) {
    // The binomial coefficient of snaps + 3 over 3, for example 4 for one slot and 20 for three.
    const int longest = (snaps + 3) * (snaps + 2) * (snaps + 1) / 6;
    for (int steps = 2; steps <= longest; ++steps) {
      Revolve r(steps, snaps);
      runOffline(r);
      std::vector<int> sums(static_cast<std::size_t>(snaps));
      for (int i = 0; i < snaps; ++i) {
        EXPECT_EQ(r.get_number_of_writes_i(steps, snaps, i), r.checkpoint->write_counts[i])
            << steps << " " << snaps << " " << i;
        EXPECT_EQ(r.get_number_of_reads_i(steps, snaps, i), r.checkpoint->read_counts[i])
            << steps << " " << snaps << " " << i;
        sums[i] = r.checkpoint->write_counts[i] + r.checkpoint->read_counts[i];
        ++compared;
      }
      EXPECT_EQ(r.get_write_and_read_counts(), sums) << steps << " " << snaps;
    }
  }
  // Guards against loops that shrink unnoticed; the ranges above give 3132 compared slots.
  EXPECT_GT(compared, 1500);
  EXPECT_EQ(cal(10, 3, 0), 0);
  EXPECT_EQ(cal(100, 3, 2), 2); // beyond the range of the closed form: the slot number
}

TEST(Revolve, OfflineErrorsCarryTheirInfoCode)
{
  {
    // Construction accepts the excessive slot count; the error appears with the first call.
    Revolve r(10, 10001);
    EXPECT_EQ(r.revolve(), ERROR);
    EXPECT_EQ(r.info, 14);
  }
  {
    // Step 0 can still be stored. The error comes with the first advance, which needs the
    // repetition count, 6999 for one slot.
    Revolve r(7000, 1);
    EXPECT_EQ(r.revolve(), TAKESHOT);
    EXPECT_EQ(r.revolve(), ERROR);
    EXPECT_EQ(r.info, 15);
    EXPECT_EQ(r.revolve(), ERROR); // the code stays
    EXPECT_EQ(r.info, 15);
  }
  {
    // A takeshot beyond the last slot.
    Checkpoint cp(2);
    Offline o(10, 2, &cp);
    o.check = 1;
    o.capo = 3;
    // The newest slot holds step 1 while capo is 3, so a takeshot is due, but slot 2 does not
    // exist.
    cp.ch[1] = 1;
    EXPECT_EQ(o.revolve(), ERROR);
    EXPECT_EQ(o.info, 11);
  }
  {
    // All slots in use while the end moved since the last decision.
    Checkpoint cp(2);
    Offline o(10, 2, &cp);
    o.check = 1;
    o.capo = 3;
    // Here the newest slot already holds capo, so no takeshot is due and the call gets as far as
    // choosing an advance.
    cp.ch[1] = 3;
    o.oldfine = 5;
    EXPECT_EQ(o.revolve(), ERROR);
    EXPECT_EQ(o.info, 13);
  }
  {
    Checkpoint cp(1);
    Offline o(7000, 1, &cp);
    // With info set on the Offline object itself, the forward steps are predicted in the first
    // call. The same sizes as above thus fail before any takeshot, with 12 in place of 15.
    o.info = 1;
    CoutCapture out;
    EXPECT_EQ(o.revolve(), ERROR);
    EXPECT_EQ(o.info, 12);
    EXPECT_EQ(out.text(), " range = 7000 reps= 6999\n number of reps = 6999 exceeds REVOLVE_REPSUP \n redefine "
                          "'REVOLVE_REPSUP' \n");
  }
  {
    Checkpoint cp(2);
    Offline o(5, 2, &cp);
    // The start lies beyond the end at step 5, an error that is reported with code 0.
    o.capo = 6;
    EXPECT_EQ(o.revolve(), ERROR);
    EXPECT_EQ(o.info, 0);
  }
}

TEST(Revolve, StatisticsWithASetInfoLeaveTheStreamFormatAlone)
{
  Checkpoint cp(2);
  Offline o(5, 2, &cp);
  o.info = 1;
  // Taken before the first output, because the slowdown factor is printed with four fixed decimals
  // and that setting must not remain on the stream.
  const auto flags = std::cout.flags();
  const auto precision = std::cout.precision();
  CoutCapture out;
  std::vector<int> actions;
  for (int a = o.revolve(); a != TERMINATE && a != ERROR; a = o.revolve()) {
    actions.push_back(a);
  }
  EXPECT_EQ(actions.size(), 15u);
  // The range 6 is maxrange(2, 2), and the factor is 6 forward steps over 5 steps. TERMINATE is a
  // command as well, which makes 16 from the 15 recorded actions.
  EXPECT_EQ(out.text(), " range = 6 reps= 2\n"
                        " prediction of needed forward steps:        6 => \n"
                        " slowdown factor: 1.2000\n"
                        "\n"
                        "\n advances:     6\n takeshots:     1\n commands:    16\n");
  EXPECT_TRUE(out.lastLineFlushed());
  EXPECT_EQ(std::cout.flags(), flags);
  EXPECT_EQ(std::cout.precision(), precision);
}

TEST(Revolve, TwoStorageLevelsAndTheFormsWithResultPointers)
{
  Revolve r(10, 5, 2);
  // The third argument is the number of fast slots, and these are the last ones. Each index table
  // numbers the slots within its own level and keeps 0 for slots of the other level.
  EXPECT_EQ(r.fast_level, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(r.fast_index, (std::vector<int>{0, 0, 0, 0, 1}));
  EXPECT_EQ(r.slow_index, (std::vector<int>{0, 1, 2, 0, 0}));

  // Runs in step with r through the call without arguments, so its fields show what the pointer
  // form has to deliver.
  Revolve twin(10, 5, 2);
  int check = 0, capo = 0, fine = 0, info = 12345;
  bool fast = false;
  int slotsUsed = 0;
  for (int k = 0; k < 200; ++k) {
    const int a = r.revolve(&check, &capo, &fine, 5, &info, &fast);
    const int b = twin.revolve();
    ASSERT_EQ(a, b);
    EXPECT_EQ(check, twin.check);
    EXPECT_EQ(capo, twin.capo);
    EXPECT_EQ(fine, twin.fine);
    // check is -1 until a slot is chosen and must not be used as an index then.
    if (check >= 0) {
      EXPECT_EQ(fast, r.fast_level[check]);
      EXPECT_EQ(twin.current_fast, r.fast_level[check]);
      slotsUsed = std::max(slotsUsed, check + 1);
    }
    if (a == TERMINATE) {
      break;
    }
  }
  // Makes sure the run reached the fast slots 3 and 4, without which the level checks would prove
  // little.
  EXPECT_EQ(slotsUsed, 5);
  // The object's own fields stay, and the info pointer is not written.
  EXPECT_EQ(r.check, -1);
  EXPECT_EQ(r.capo, 0);
  EXPECT_EQ(r.oldcapo, 0);
  EXPECT_EQ(r.info, 1);
  EXPECT_EQ(info, 12345);

  // In online mode the slot's level is reported as well (all slots slow).
  Revolve online(20);
  // Preset to the opposite value, so that the false below must have been written by the call.
  fast = true;
  EXPECT_EQ(online.revolve(&check, &capo, &fine, 20, &info, &fast), TAKESHOT);
  EXPECT_FALSE(fast);
}

TEST(Revolve, ConstructionNeedsSlots)
{
  EXPECT_THROW(Revolve(0), std::invalid_argument);
  EXPECT_THROW(Revolve(10, 0), std::invalid_argument);
  EXPECT_THROW(Revolve(10, 3, 0), std::invalid_argument);
  // The fast slots may not outnumber all slots; having every slot fast is accepted.
  EXPECT_THROW(Revolve(10, 3, 4), std::invalid_argument);
  EXPECT_NO_THROW(Revolve(10, 3, 3));
}

TEST(Revolve, OnlyTheTraceAndTheThreeSlotStageWrite)
{
  {
    CoutCapture out;
    Revolve r(3);
    EXPECT_TRUE(replay(r, 40, true).ok);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the text.
    EXPECT_EQ(out.text().rfind(" iter 2 num_rep[1] 2\n", 0), 0u) << out.text();
    EXPECT_TRUE(out.everyLineFlushed());
  }
  for (bool trace : {false, true}) {
    CoutCapture out;
    Checkpoint cp(4);
    Online_r2 schedule(4, &cp, trace);
    for (int k = 0; k < 30; ++k) {
      // Only ERROR is ruled out: a small slot count has a low limit, and TERMINATE may come within
      // the 30 calls.
      ASSERT_NE(schedule.revolve(), ERROR);
    }
    EXPECT_EQ(out.text().empty(), !trace);
    EXPECT_TRUE(out.everyLineFlushed());
    if (trace) {
      EXPECT_NE(out.text().find(" j 0 ord_ch 0 ch 0 rep 1\n"), std::string::npos) << out.text();
    }
  }
}

TEST(Revolve, ArevolveKeepsItsSlotsConsistent)
{
  CoutCapture out;
  Checkpoint cp(3);
  Arevolve a(3, &cp);
  EXPECT_EQ(a.get_check(), 2);
  // The start lies at the end of the previous range: maxrange(3, 3) is 20, capo is one less, and
  // fine is capo + 2.
  EXPECT_EQ(a.get_capo(), 19);
  EXPECT_EQ(a.get_fine(), 21);
  EXPECT_EQ(a.tmin(10, 3), 15);
  EXPECT_EQ(a.tmin(1, 3), 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(a.tmin(4, 0), -1);
  EXPECT_EQ(out.text(), " error occurs in tmin: snaps < 1 \n");
  // Filled by hand with ascending steps below capo, as this schedule takes over slots that are
  // already in use.
  cp.ch = {0, 8, 15};
  cp.ord_ch = {0, 1, 2};
  for (int k = 0; k < 40; ++k) {
    const int before = a.get_capo();
    const int action = a.revolve();
    ASSERT_TRUE(action == ADVANCE || action == TAKESHOT);
    // Every call moves capo by one, a TAKESHOT as well, unlike the other online stages, where a
    // takeshot stays at the step reached.
    EXPECT_EQ(a.get_capo(), before + 1);
    if (action == TAKESHOT) {
      EXPECT_EQ(cp.ch[a.get_check()], a.get_capo());
    }
  }
  // 40 calls from 19 lead to capo 59, and fine keeps its distance of 2. The copy below arrives at
  // the same distance.
  EXPECT_EQ(a.get_fine(), 61);
  Arevolve copy(a);
  EXPECT_EQ(copy.get_fine(), a.get_capo() + 2);
  EXPECT_EQ(copy.get_check(), 2);
}
