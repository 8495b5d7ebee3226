#pragma once

// Revolve: tells an adjoint sweep, one action at a time, which forward states to keep in a fixed
// number of slots, when to restore one, how far to recompute and when to reverse a step.
// Binomial checkpointing for a known number of steps; online checkpointing in three stages when
// the number of steps is known only at the end of the forward sweep (then turn() hands the
// slots to the binomial schedule). All messages go to standard output.

#include <memory>
#include <vector>

#include "integrators/revolve/Schedule.hpp"

class Revolve
{
public:
  // Online checkpointing with snaps slots.
  explicit Revolve(int snaps);
  // Binomial checkpointing of steps steps with snaps slots.
  Revolve(int steps, int snaps);
  // As above with two storage levels: the last fastSnaps slots are fast.
  Revolve(int steps, int snaps, int fastSnaps);
  ~Revolve();
  Revolve(Revolve const&) = delete;
  Revolve& operator=(Revolve const&) = delete;

  // The next action; check, capo, fine, info and oldcapo describe it.
  int revolve();
  // The same schedule call; new online stages get the given snaps; the results go to check,
  // capo and fine only, the object's own fields stay as they were.
  int revolve(int* check, int* capo, int* fine, int snaps, int* info);
  // As above; *fast receives the storage level of the reported slot.
  int revolve(int* check, int* capo, int* fine, int snaps, int* info, bool* fast);
  // Ends the online forward sweep: the binomial schedule reverses the steps before final.
  void turn(int final);

  // Functions of binomial checkpointing; they do not change the schedule.
  int maxrange(int ss, int tt);
  int adjust(int steps);
  double expense(int steps, int snaps);
  int get_r(int steps, int snaps);
  int get_r();
  int get_number_of_writes_i(int steps, int snaps, int i);
  int get_number_of_reads_i(int steps, int snaps, int i);
  std::vector<int> get_write_and_read_counts();

  int check = -1;
  int capo = 0;
  int fine = 0;
  int snaps;
  int info = 1;
  int steps = 0;
  int online_stage = 0;
  int oldcapo = 0;
  std::unique_ptr<Schedule> schedule;
  bool online = false;
  bool current_fast = false;
  std::unique_ptr<Checkpoint> checkpoint;
  std::vector<bool> fast_level;
  std::vector<int> fast_index;
  std::vector<int> slow_index;

private:
  int scheduleAction(int snapsOfNewStages);
};

// Closed-form part of Revolve::get_number_of_writes_i.
int cal(int steps, int snaps, int i);
