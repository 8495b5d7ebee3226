/*
 * Each class answers revolve() with the next action and keeps its own progress in its fields,
 * while the slots live in the Checkpoint handed to the constructor. Revolve begins with Online_r2
 * and, when a stage answers TERMINATE, builds Online_r3 and then Moin on the same Checkpoint, so
 * the slot record outlives the schedule that filled it.
 */
#pragma once

// The online checkpoint schedules: Online_r2 (at most two recomputations per step), Online_r3
// (at most three), Moin (no limit) and Arevolve.

#include <vector>

#include "integrators/revolve/Schedule.hpp"

class Online_r2 : public Online
{
public:
  Online_r2(int snaps, Checkpoint* checkpoint, bool output);

  int revolve() override;
  int get_check() override;
  int get_capo() override;
  int get_fine() override;

  int last_shot = 0;
  int offset = 0;
  int incr = 0;
  int iter = 0;
  int stage = 0;
  int oldind = 0;
  int ind = 0;
  std::vector<int> num_rep;

private:
  int advanceAction();
  int takeshotAction();
  void writeSlotOrder() const;
};

class Online_r3 : public Online
{
public:
  Online_r3(int snaps, Checkpoint* checkpoint);
  // The copy constructor of Online takes a non-const reference because the getters it calls are
  // not const, so this one too accepts only a non-const object.
  Online_r3(Online_r3& other);

  int revolve() override;
  int get_capo() override;
  int get_fine() override;

  int choose_cp(int number);
  void tdiff_akt();
  void akt_cp();

  int forward = 0;
  int next_lock = 0;
  int chosen = 0;
  std::vector<int> lock_steps;
  std::vector<int> tdiff;
  std::vector<int> tdiff_limit;
  std::vector<bool> locked;

private:
  void initialize();
};

class Moin : public Online
{
public:
  Moin(int snaps, Checkpoint* checkpoint);
  // Copies the Online part only; the vectors stay empty.
  Moin(Moin& other);

  int revolve() override;

  bool is_dispensable(int* slot);
  int get_lmin();
  void adjust_cp(int slot);

  std::vector<bool> dispensable;
  std::vector<int> level;
  bool pending = false;
  bool start = true;
  bool start_takeshot = true;
  int forward = 0;
  int lmin = 0;
  int index = 0;
};

class Arevolve : public Online
{
public:
  Arevolve(int snaps, Checkpoint* checkpoint);
  Arevolve(Arevolve& other);

  int revolve() override;
  int get_fine() override;
  // Schedule::set_fine() ignores its argument and Online leaves it so; this class has its own
  // override.
  void set_fine(int f) override;

  int tmin(int steps, int snaps);
  int sumtmin();
  int mintmin();
  void akt_cp(int position);

  int fine = 0;
  int last_capo = 0;

private:
  int stepAt(int position) const;
};
