#pragma once

// Checkpoint schedules of adjoint sweeps: the action codes, the slot record shared by a schedule
// and its owner, and the schedule bases. All messages go to standard output.

#include <vector>

enum RevolveAction : int
{
  ADVANCE = 0,
  TAKESHOT = 1,
  RESTORE = 2,
  FIRST_REVERSAL = 3,
  REVERSAL = 4,
  TERMINATE = 5,
  ERROR = 6
};

// Largest slot count and largest repetition number of the binomial schedule.
constexpr int REVOLVE_CEHCKUP = 10000;
constexpr int REVOLVE_REPSUP = 6400;

// Slots and counters, shared by a Revolve and every schedule it drives.
struct Checkpoint
{
  explicit Checkpoint(int snaps);

  std::vector<int> ch;           // the step held by each slot
  std::vector<int> ord_ch;       // slot numbers in an order kept by the schedules
  std::vector<int> write_counts; // takeshots per slot (binomial schedule)
  std::vector<int> read_counts;  // restores per slot (binomial schedule)
  int advances = 0;
  int takeshots = 0;
  int commands = 0;
  int snaps;
};

namespace revolve_detail {

// The repetition number r and range of binomial checkpointing: range = 1, then
// range = range * (snaps + r) / r for r = 1, 2, ... until range >= steps.
struct BinomialRange
{
  long long reps = 0;
  long long range = 1;
};
BinomialRange binomialRange(long long steps, long long snaps);

// Writes text followed by a newline and flushes standard output.
void writeLine(char const* text);

// The limit checks of the repetition number (texts of the "tmin" family): -1 after the message
// when snaps < 1, snaps > REVOLVE_CEHCKUP or the repetitions exceed REVOLVE_REPSUP; 0 when
// steps < 2; otherwise 1 with the range in out.
int checkedRange(int steps, int snaps, BinomialRange& out);

// Saturating conversion: values that are not numbers or lie outside int give the int minimum.
int toInt(double value);

} // namespace revolve_detail

// A checkpoint schedule: answers every revolve() with the next RevolveAction.
class Schedule
{
public:
  Schedule(int snaps, Checkpoint* checkpoint);

  virtual int revolve();
  virtual int get_capo();
  virtual int get_fine();
  virtual int get_check();
  virtual void set_fine(int);
  virtual void set_capo(int);
  virtual int get_info();
  virtual ~Schedule() = 0;

  // Predicted forward steps of a binomial reverse sweep over steps with snaps slots; -1 after a
  // message when a limit is exceeded.
  int numforw(int steps, int snaps);

  Checkpoint* checkpoint; // not owned
  int snaps;
  int info = 0;
};

// Common base of the schedules that run while the number of steps is still unknown.
class Online : public Schedule
{
public:
  Online(int snaps, Checkpoint* checkpoint, bool output);
  // Same slots and Checkpoint, slot and position of the other, trace output off.
  Online(Online& other);

  int revolve() override;
  int get_check() override;
  int get_capo() override;
  int get_fine() override;
  void set_capo(int c) override;

  int check = 0;
  bool output = false;
  int capo = 0;
};
