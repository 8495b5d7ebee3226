#pragma once

// The binomial checkpoint schedule for a reverse sweep of known length, built for a given
// number of steps or from the slots an online schedule filled.

#include <vector>

#include "integrators/revolve/Schedule.hpp"

class Offline : public Schedule
{
public:
  Offline(int steps, int snaps, Checkpoint* checkpoint);
  // From an online schedule that has filled the slots during a forward sweep of final - 1 steps.
  Offline(int snaps, Checkpoint* checkpoint, Online* schedule, int final);
  // The slot count only: no Checkpoint, so every revolve() answers ERROR.
  explicit Offline(Schedule* schedule);
  Offline(Offline& other);

  int revolve() override;
  int get_capo() override;
  int get_fine() override;
  int get_check() override;
  void set_fine(int f) override;
  void set_capo(int c) override;
  ~Offline() override;

  int check = -1;
  int steps = 0;
  int snaps_at_start = 0;
  int oldfine = 0;
  int capo = 0;
  int fine = 0;
  int turned = 0;
  std::vector<int> num_ch;
  bool online = false;

private:
  int restore();
  int terminate();
  int firstDecision();
  int advance();
  int takeshot();
};
