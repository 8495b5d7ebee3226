/*
 * Flattens the records of an integrated stage into a map keyed by time index and model index, so
 * that two integrations can be compared entry by entry. The usual path is to build a stage from
 * hand-made controls, initial values and constraints, integrate it with tight Zolt settings, turn
 * its records into a table and compare that with a second one. Because the map is ordered, two
 * tables with equal keys can be walked in step. The checks use gtest assertions, so the helpers
 * holding them return void and belong inside a running test.
 */
#pragma once

// Integration results of built stages as tables, their comparison, Zolt settings for tight
// agreement, and stage parts built the way a hand-written program builds them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "model/EsoUtilities.hpp"
#include "parameterization/Control.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"
#include "stage_metadata/StatePointConstraint.hpp"

namespace dtest
{
// Per recorded (time index, model index): the normalized time, the value and the gradient by
// parameter index. A parameter not yet active at the point has no entry.
struct Entry
{
  double time;
  double value;
  std::map<unsigned, double> gradient;
};
using Table = std::map<std::pair<unsigned, int>, Entry>;

inline Table table(std::map<unsigned, SavedOptDataStruct> const& records)
{
  Table out;
  for (auto const& [timeIndex, r] : records) {
    for (std::size_t i = 0; i < r.esoIndices.size(); ++i) {
      Entry e{r.time, r.values.data[i], {}};
      for (unsigned k = 0; k < r.numSensParams; ++k) {
        // The gradients lie row by row, one row per recorded variable and one column per active
        // parameter: with 3 parameters, variable i = 2 and parameter k = 1 are read from position
        // 7. Keying by the parameter's own index makes the result independent of the column order.
        e.gradient[r.sensParamIndices[k]] = r.gradients.data[i * r.numSensParams + k];
      }
      // Should a model index occur twice in one record, the later value replaces the earlier one.
      out[{timeIndex, r.esoIndices[i]}] = e;
    }
  }
  return out;
}

inline void expectSameTables(Table const& a, Table const& b, std::string const& where)
{
  // Equal sizes must be established first, since the loop tests only the end of a while advancing
  // b as well. A failed ASSERT leaves this function only; the calling test runs on.
  ASSERT_EQ(a.size(), b.size()) << where;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    ASSERT_EQ(ia->first, ib->first) << where;
    const std::string at = where + " at time index " + std::to_string(ia->first.first) + ", eso index " +
                           std::to_string(ia->first.second);
    EXPECT_EQ(ia->second.time, ib->second.time) << at;
    // This bound is tighter than the 1e-12 integration tolerances of zoltOptions, so being
    // accurate is not enough: both runs have to take practically the same steps.
    EXPECT_NEAR(ia->second.value, ib->second.value, 1e-13) << at;
    ASSERT_EQ(ia->second.gradient.size(), ib->second.gradient.size()) << at;
    for (auto ga = ia->second.gradient.begin(), gb = ib->second.gradient.begin(); ga != ia->second.gradient.end();
         ++ga, ++gb) {
      EXPECT_EQ(ga->first, gb->first) << at;
      EXPECT_NEAR(ga->second, gb->second, 1e-13) << at << ", parameter " << ga->first;
    }
  }
}

inline ForwardIntegratorZolt::Options zoltOptions()
{
  ForwardIntegratorZolt::Options o;
  o.absoluteTolerance = 1e-12;
  o.relativeTolerance = 1e-12;
  o.initialStepSize = 1e-4;
  o.sensitivityStrategy = 1;
  o.daeInterfaceType = 1;
  return o;
}

inline void integrate(std::shared_ptr<IntegratorMetaData> const& md, std::shared_ptr<Logger> const& logger)
{
  ForwardIntegratorZolt zolt(md, zoltOptions());
  zolt.setLogger(logger);
  // A failed solve is recorded as fatal but returns only from this helper, so the caller continues
  // unless it checks for the failure itself.
  ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
}

// Registers the constraints with the stage, each at its position in the list.
inline void addConstraints(IntegratorSingleStageMetaData& stage, std::vector<StatePointConstraint> const& constraints)
{
  for (unsigned i = 0; i < constraints.size(); ++i) {
    stage.addNonlinearConstraint(constraints[i].getEsoIndex(), i, constraints[i].getTime(),
                                 constraints[i].getLagrangeMultiplier());
  }
}

inline DurationParameter::Ptr fixedDuration(double value)
{
  // Every call makes a new object, so grids built separately do not share a duration.
  auto d = std::make_shared<DurationParameter>(value);
  d->setWithSensitivity(false);
  d->setIsDecisionVariable(false);
  return d;
}

// A control built the way a hand-written program does it.
inline Control handControl(unsigned esoIndex, std::vector<double> points, ControlType type, std::vector<double> values,
                    double duration, bool invariant = false)
{
  // The interval count is one less than the number of points, {0, 0.5, 1} giving 2. It has to be
  // taken before the next line moves the points away, and the list must not be empty, or the
  // subtraction wraps around.
  auto grid = std::make_shared<ParameterizationGrid>(static_cast<unsigned>(points.size() - 1), type);
  grid->setDiscretizationGrid(std::move(points));
  grid->setAllParameterizationValues(std::move(values));
  grid->setDurationPointer(fixedDuration(duration));
  Control c;
  c.setEsoIndex(esoIndex);
  c.setLowerBound(-100.0);
  c.setUpperBound(100.0);
  c.setControlGrid({grid});
  c.setIsInvariant(invariant);
  return c;
}

inline InitialValueParameter::Ptr handInitial(unsigned esoIndex, double value, std::shared_ptr<GenericEso> const& eso)
{
  auto q = std::make_shared<InitialValueParameter>();
  q->setEsoIndex(esoIndex);
  // Equation and state index are looked up in the model, so esoIndex has to belong to a state of
  // this eso.
  q->setEquationIndex(static_cast<unsigned>(getEquationIndexOfVariable(static_cast<int>(esoIndex), eso)));
  q->setStateIndex(static_cast<unsigned>(eso->getStateIndexOfVariable(static_cast<int>(esoIndex))));
  q->setParameterValue(value);
  return q;
}
} // namespace dtest
