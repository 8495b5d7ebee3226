// Recording at the grid points of a forward sweep allocates nothing once the metadata has been
// integrated: the stages overwrite their records, the multi-stage metadata fills the coupling
// records of the later stages in the nodes and buffers of the sweep before. The counting
// allocators replace operator new and the C allocation functions, so this suite is an executable
// of its own.
#include "support/ReplacedAllocation.hpp"
#ifndef __SANITIZE_ADDRESS__
#include "support/ReplacedMalloc.hpp"
#endif

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "MultiStageTestSupport.hpp"

namespace {

long allocationsSoFar()
{
#ifdef __SANITIZE_ADDRESS__
  return alloctest::allocations;
#else
  return alloctest::allocations + alloctest::mallocs;
#endif
}

// One forward sweep through every stage in the integrators' calling order, with made-up states
// and sensitivities at the grid points; returns the allocations of the grid-point hand-overs
// (setStates and setSensitivities).
long sweepCountingHandOvers(IntegratorMultiStageMetaData& md, double x0)
{
  long counted = 0;
  md.reset();
  for (unsigned st = 0; st < md.getNumStages(); ++st) {
    md.initializeForFirstIntegration();
    utils::Array<double> x(1u, 0.0);
    std::vector<double> s;
    stest::startForwardStage(md, x, s);
    double value = x0 + st;
    stest::forEachGridStep(md, [&] {
      s.assign(md.getNumCurrentSensitivityParameters() * x.size, 0.25);
      value *= 0.9;
      x.data[0] = value;
      md.setStepCurrentTime(md.getStepEndTime());
      const long before = allocationsSoFar();
      md.setStates(x);
      utils::WrappingArray<double> sv(static_cast<unsigned>(s.size()), s.data());
      md.setSensitivities(sv);
      counted += allocationsSoFar() - before;
    });
  }
  return counted;
}

} // namespace

TEST(RecordingAllocation, GridPointHandOversOfALaterSweepAllocateNothing)
{
  // Three decay stages chained by full-state mappings: stages 1 and 2 record coupling records at
  // each of their grid points, with the columns of every earlier stage.
  std::vector<std::unique_ptr<mstest::DecayStage>> parts;
  std::vector<IntegratorMultiStageMetaData::StagePtr> stages;
  for (int i = 0; i < 3; ++i) {
    parts.push_back(std::make_unique<mstest::DecayStage>(2.0 - 0.5 * i, 1.0 + 0.5 * i, i == 0, 1.2));
    stages.push_back(parts.back()->stage);
  }
  IntegratorMultiStageMetaData md({mstest::identityMapping(), mstest::identityMapping()}, stages);
  sweepCountingHandOvers(md, 1.0);
  ASSERT_EQ(md.getIntOptData()[2].size(), 3u) << "stage 2 records at its start, middle and end";
  for (int sweep = 0; sweep < 3; ++sweep) {
    EXPECT_EQ(sweepCountingHandOvers(md, 1.0 + 0.1 * sweep), 0) << "sweep " << sweep + 2;
  }
  // The records are those of the last sweep.
  const auto coupling = md.getIntOptData();
  std::vector<unsigned> earlier(md.getNumMappingParameters());
  std::iota(earlier.begin(), earlier.end(), 0u);
  ASSERT_FALSE(earlier.empty());
  EXPECT_EQ(coupling[2].at(2).sensParamIndices, earlier);
  EXPECT_DOUBLE_EQ(coupling[2].at(2).gradients.data[0], 0.25);
}
