#pragma once

#include <map>
#include <vector>

// Where a control (or a path-constrained variable) lies on one arc.
enum ConstraintActivity : int
{
  UPPER_BOUND_ACTIVE = 0,
  LOWER_BOUND_ACTIVE = 1,
  SENSITIVITY_SEEKING = 2 // strictly between the bounds: an interior arc
};

// One time interval of one kind. isArc: the interval stands as an arc of its own (it was formed
// from several neighbours of one kind or extended beyond the arc threshold); a lone interior
// interval without it is absorbed by its predecessor.
struct IntervalActivity
{
  double start = 0.0;
  double end = 0.0;
  ConstraintActivity activity = SENSITIVITY_SEEKING;
  bool isArc = false;
};

// Per control model index its intervals in time order (stage time for controls, normalized
// stage time for path constraints).
using StageIntervalActivity = std::map<unsigned, std::vector<IntervalActivity>>;
// Per control model index the kinds of its arcs in time order.
using StageControlStructure = std::map<unsigned, std::vector<ConstraintActivity>>;
// One stage structure per stage.
using ControlStructure = std::vector<StageControlStructure>;
