// The second-order reverse Zolt integrator over compiled fixture models and chains of stages
// (also of different sizes, and in multiple shooting): the second-order Lagrange derivatives
// against central differences of first-order adjoint gradients of the reverse Zolt integrator,
// the second-order adjoints at the start, the counts, the refusal of empty metadata and the
// factory's second-order kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "IntegratorTestSupport.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "integrators/Rev2ndOrdIntegratorZolt.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"
#include "stage_metadata/MultiStageTestSupport.hpp"

namespace rev2nd_ord_integrator_zolt_test {

using namespace itest;

namespace {

ForwardIntegratorZolt::Options zoltOptions(double tolerance, int strategy)
{
  return itest::zoltOptions(tolerance, strategy, 3);
}

// x' = -k x with k on two integration intervals.
template <class Stage> std::shared_ptr<Stage> decayStage(bool ownInitial, double scale = 1.0)
{
  Control k = makeControl(1, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {2.0 * scale, 1.4}, 0.6),
                              makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {1.0}, 0.9)});
  std::vector<InitialValueParameter::Ptr> x0;
  if (ownInitial) {
    x0.push_back(userInitial(0, 1.2, true));
  }
  return makeStage<Stage>("decay", {k}, x0, 1.5, {{0, 0.3}, {0, 1.0}, {0, 0.7}});
}

// area h' = qin - q, q = k h^2 (q algebraic): constraints on q and h.
template <class Stage> std::shared_ptr<Stage> tankStage(bool ownInitial)
{
  Control k = makeControl(3, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {0.5, 0.8}, 3.0)});
  Control qin = makeControl(4, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {0.4}, 3.0)});
  std::vector<InitialValueParameter::Ptr> x0;
  if (ownInitial) {
    x0.push_back(userInitial(0, 1.0, true));
  }
  return makeStage<Stage>("tank", {k, qin}, x0, 3.0, {{1, 0.5}, {0, 1.0}, {1, 1.0}});
}

// The same chain in first order (for the reference gradients) and in second order.
struct Chains
{
  std::string name;
  std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> first;
  std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> second;
  std::shared_ptr<IntegratorMetaData> md1;
  std::shared_ptr<IntegratorMetaData2ndOrder> md2;
  // The longer chains, whose differences take many first-order sweeps, are checked where they add
  // a case: the chains that mix both kinds of mapping against differences, every one against the
  // problem-wide sweep.
  bool againstDifferences = true;
  bool everyLinearAlgebra = true;
};

using MappingMaker = std::function<std::shared_ptr<Mapping>()>;

// One mapping per stage boundary, the same maker for all when there is one.
std::vector<std::shared_ptr<Mapping>> makeMappings(std::vector<MappingMaker> const& makers, std::size_t stages)
{
  std::vector<std::shared_ptr<Mapping>> mappings;
  for (std::size_t k = 0; k + 1 < stages; ++k) {
    mappings.push_back(makers.at(makers.size() == 1 ? 0 : k)());
  }
  return mappings;
}

template <class Build> Chains makeChains(std::string name, Build build, std::vector<MappingMaker> mapping)
{
  Chains c;
  c.name = std::move(name);
  c.first = build(static_cast<IntegratorSingleStageMetaData*>(nullptr));
  for (auto const& s : build(static_cast<IntegratorSSMetaData2ndOrder*>(nullptr))) {
    c.second.push_back(s);
  }
  if (c.first.size() == 1) {
    c.md1 = c.first[0];
    c.md2 = c.second[0];
  } else {
    c.md1 = std::make_shared<IntegratorMultiStageMetaData>(makeMappings(mapping, c.first.size()), c.first);
    c.md2 = std::make_shared<IntegratorMSMetaData2ndOrder>(makeMappings(mapping, c.second.size()), c.second);
  }
  return c;
}

std::vector<Chains> chains()
{
  std::vector<Chains> out;
  out.push_back(makeChains(
      "decay",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true)};
      },
      {}));
  out.push_back(makeChains(
      "tank",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{tankStage<S>(true)};
      },
      {}));
  out.push_back(makeChains(
      "two decay stages",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true), decayStage<S>(false, 0.7)};
      },
      {[] { return mstest::identityMapping(); }}));
  out.push_back(makeChains(
      "decay into tank",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true), tankStage<S>(false)};
      },
      {[] { return mstest::nameMapping({{0, 0}}, {{0, 0}}); }}));
  out.push_back(makeChains(
      "multiple shooting",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true), tankStage<S>(true)};
      },
      {[] { return std::make_shared<MultipleShootingMapping>(); }}));
  out.push_back(makeChains(
      "three nodes of multiple shooting",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true), tankStage<S>(true), decayStage<S>(true, 0.7)};
      },
      {[] { return std::make_shared<MultipleShootingMapping>(); }}));
  out.back().againstDifferences = false;
  // The last two stages form a chain of their own: the tank's h goes on as the decay's x.
  out.push_back(makeChains(
      "multiple shooting, then a chain",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true), tankStage<S>(true), decayStage<S>(false, 0.7)};
      },
      {[] { return std::make_shared<MultipleShootingMapping>(); }, [] { return mstest::nameMapping({{0, 0}}, {{0, 0}}); }}));
  // The other way round: a chain, then a node of its own.
  out.push_back(makeChains(
      "a chain, then multiple shooting",
      [](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        return std::vector<std::shared_ptr<S>>{decayStage<S>(true), tankStage<S>(false), decayStage<S>(true, 0.7)};
      },
      {[] { return mstest::nameMapping({{0, 0}}, {{0, 0}}); }, [] { return std::make_shared<MultipleShootingMapping>(); }}));
  for (Chains& c : out) {
    c.everyLinearAlgebra = c.first.size() < 3;
  }
  return out;
}

std::vector<double> lagrangeDers(IntegratorMetaData const& md)
{
  std::vector<double> l;
  md.getLagrangeDers(l);
  return l;
}

// The Lagrange derivatives of sum(mu * constraint values) by the first-order reverse integrator.
std::vector<double> firstOrderGradient(Chains& c, double tolerance)
{
  mstest::setStageMultipliers(c.first);
  ReverseIntegratorZolt reverse(c.md1, zoltOptions(tolerance, 1));
  reverse.setLogger(CapturingLogger().logger);
  EXPECT_EQ(reverse.solve(), GenericIntegrator::SUCCESS);
  return lagrangeDers(*c.md1);
}

// Second-order chain metadata that records the sweep's sizes at every stage switch and, when told
// so, keeps the problem-wide layouts through the sweep.
class RecordingChain : public IntegratorMSMetaData2ndOrder
{
public:
  RecordingChain(std::vector<std::shared_ptr<Mapping>> const& mappings,
                 std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> const& stages, bool problemWide)
      : IntegratorMultiStageMetaData(mappings, {stages.begin(), stages.end()}),
        IntegratorMSMetaData2ndOrder(mappings, stages), m_problemWide(problemWide)
  {
  }
  void setStageLocalSweep(bool on) override { IntegratorMSMetaData2ndOrder::setStageLocalSweep(on && !m_problemWide); }
  void initializeAtStageDuration() override
  {
    IntegratorMSMetaData2ndOrder::initializeAtStageDuration();
    sizes.push_back({getCurrentStage(), getNumSweepDirections(), getNumSweepColumns()});
  }
  // Per switch: the stage, the directions and the columns of its sweep.
  std::vector<std::array<unsigned, 3>> sizes;

private:
  bool m_problemWide;
};

// Second-order stage metadata that records the longest Lagrange-derivative right-hand side it is
// asked for, and, when told so, has every backward step integrate all of its columns.
class RecordingStage : public IntegratorSSMetaData2ndOrder
{
public:
  RecordingStage(std::shared_ptr<GenericEso2ndOrder> const& eso, std::vector<Control> const& controls,
                 std::vector<InitialValueParameter::Ptr> const& initials, DurationParameter::Ptr const& duration,
                 std::vector<double> const& stageGrid, bool allColumns)
      : IntegratorSingleStageMetaData(eso, controls, initials, duration, stageGrid),
        IntegratorSSMetaData2ndOrder(eso, controls, initials, duration, stageGrid), m_allColumns(allColumns)
  {
  }
  bool sweepsSecondOrderByPosition() const override
  {
    return !m_allColumns && IntegratorSSMetaData2ndOrder::sweepsSecondOrderByPosition();
  }
  void calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                        A& rhsLagrangeDers2ndOrder) override
  {
    longest = std::max(longest, rhsLagrangeDers2ndOrder.size);
    IntegratorSSMetaData2ndOrder::calculateAdjointsReverse2ndOrder(states, sensitivities, adjoints, rhsAdjoints2ndOrder,
                                                                   rhsLagrangeDers2ndOrder);
  }
  void calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                          std::vector<unsigned> const& positions, A& rhsLagrangeDers2ndOrder) override
  {
    longest = std::max(longest, rhsLagrangeDers2ndOrder.size);
    IntegratorSSMetaData2ndOrder::calculateAdjointsReverse2ndOrderAt(states, sensitivities, adjoints,
                                                                     rhsAdjoints2ndOrder, positions,
                                                                     rhsLagrangeDers2ndOrder);
  }
  unsigned longest = 0;

private:
  bool m_allColumns;
};

// x' = -k x with k piecewise constant on `intervals` intervals and its own x0, constraints at
// 0.3, 0.7 and the end.
std::shared_ptr<RecordingStage> recordingDecay(unsigned intervals, bool allColumns)
{
  std::vector<double> points, values;
  for (unsigned i = 0; i <= intervals; ++i) {
    points.push_back(static_cast<double>(i) / intervals);
  }
  for (unsigned i = 0; i < intervals; ++i) {
    values.push_back(0.6 + 0.9 * std::sin(0.7 * i));
  }
  Control k = makeControl(1, {makeGrid(points, PIECEWISE_CONSTANT, values, 1.5)});
  auto eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("decay"));
  auto stage = std::make_shared<RecordingStage>(eso, std::vector<Control>{k},
                                                std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.2, true)},
                                                std::make_shared<DurationParameter>(1.5),
                                                std::vector<double>{0.3, 0.7}, allColumns);
  stage->addNonlinearConstraint(0, 0, 0.3, 0.0);
  stage->addNonlinearConstraint(0, 1, 0.7, 0.0);
  stage->addNonlinearConstraint(0, 2, 1.0, 0.0);
  return stage;
}

} // namespace

// On a stage of its own, a backward step integrates the Lagrange derivatives of the parameters
// active in it alone, in every direction's row (the interval's value of k and the duration here:
// two columns of the a = intervals + 2, x0 being the other), and the sweep gives what integrating
// every column gives.
TEST(Rev2ndOrdIntegratorZolt, ABackwardStepIntegratesTheLagrangeDerivativesOfItsActiveColumnsAlone)
{
  const unsigned intervals = 12;
  std::vector<std::vector<double>> lagrange, adjoints;
  for (bool allColumns : {false, true}) {
    SCOPED_TRACE(allColumns ? "every column" : "active columns");
    auto stage = recordingDecay(intervals, allColumns);
    const std::vector<double> mu = {0.7, -1.3, 0.45};
    stage->setLagrangeMultipliers(utils::Array<double>(3u, mu.data()));
    CapturingLogger log;
    Rev2ndOrdIntegratorZolt second(stage, zoltOptions(1e-9, 1));
    second.setLogger(log.logger);
    ASSERT_EQ(second.solve(), GenericIntegrator::SUCCESS) << log.all();
    const unsigned a = stage->getNumSensitivityParameters();
    ASSERT_EQ(a, intervals + 2);
    EXPECT_EQ(stage->longest, allColumns ? a * a : 2 * a);
    lagrange.push_back(lagrangeDers(*stage));
    adjoints.emplace_back();
    stage->getAdjoints(adjoints.back());
  }
  ASSERT_EQ(lagrange[0].size(), lagrange[1].size());
  double largest = 0.0;
  for (double v : lagrange[1]) {
    largest = std::max(largest, std::fabs(v));
  }
  EXPECT_GT(largest, 1e-2);
  for (std::size_t q = 0; q < lagrange[0].size(); ++q) {
    EXPECT_NEAR(lagrange[0][q], lagrange[1][q], 1e-12 * (1.0 + largest)) << q;
  }
  ASSERT_EQ(adjoints[0].size(), adjoints[1].size());
  for (std::size_t q = 0; q < adjoints[0].size(); ++q) {
    EXPECT_NEAR(adjoints[0][q], adjoints[1][q], 1e-12 * (1.0 + std::fabs(adjoints[1][q]))) << "adjoint " << q;
  }
}

TEST(Rev2ndOrdIntegratorZolt, EachStageSweepsOnlyTheDirectionsThatCanBeNonzeroThereForTheProblemWideResult)
{
  struct Case
  {
    std::string chain;
    // Per stage switch, last stage first: the stages whose parameters are the sweep's directions.
    std::vector<std::pair<unsigned, unsigned>> directionStages;
  };
  const std::vector<Case> cases = {
      {"two decay stages", {{0, 1}, {0, 1}}},
      {"decay into tank", {{0, 1}, {0, 1}}},
      {"multiple shooting", {{1, 1}, {0, 0}}},
      {"three nodes of multiple shooting", {{2, 2}, {1, 1}, {0, 0}}},
      {"multiple shooting, then a chain", {{1, 2}, {1, 2}, {0, 0}}},
      {"a chain, then multiple shooting", {{2, 2}, {0, 1}, {0, 1}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.chain);
    std::vector<std::vector<double>> lagrange, adjoints;
    for (bool problemWide : {false, true}) {
      SCOPED_TRACE(problemWide ? "problem-wide" : "stage-local");
      std::vector<Chains> all = chains();
      auto found = std::find_if(all.begin(), all.end(), [&](Chains const& k) { return k.name == c.chain; });
      ASSERT_NE(found, all.end());
      auto const& stages = found->second;
      auto const* ms = dynamic_cast<IntegratorMultiStageMetaData const*>(found->md2.get());
      ASSERT_NE(ms, nullptr);
      auto md = std::make_shared<RecordingChain>(ms->getMappings(), stages, problemWide);
      mstest::setStageMultipliers(stages);
      CapturingLogger log;
      Rev2ndOrdIntegratorZolt second(md, zoltOptions(1e-9, 1));
      second.setLogger(log.logger);
      ASSERT_EQ(second.solve(), GenericIntegrator::SUCCESS) << log.all();
      const unsigned P = md->getNumSensitivityParameters();
      ASSERT_EQ(md->sizes.size(), c.directionStages.size());
      for (std::size_t k = 0; k < md->sizes.size(); ++k) {
        auto const [stage, directions, columns] = md->sizes[k];
        EXPECT_EQ(stage, stages.size() - 1 - k);
        unsigned expected = 0;
        for (unsigned s = c.directionStages[k].first; s <= c.directionStages[k].second; ++s) {
          expected += stages[s]->getNumSensitivityParameters();
        }
        EXPECT_EQ(directions, problemWide ? P : expected) << "stage " << stage;
        EXPECT_EQ(columns, problemWide ? P : stages[stage]->getNumSensitivityParameters()) << "stage " << stage;
      }
      // After the sweep both speak the problem-wide layouts.
      EXPECT_EQ(md->getNumSweepDirections(), P);
      EXPECT_EQ(md->getNumSweepColumns(), P);
      lagrange.push_back(lagrangeDers(*md));
      adjoints.emplace_back();
      md->getAdjoints(adjoints.back());
      // Then every stage's output of its second-order adjoints.
      for (auto const& stage : stages) {
        std::vector<double> const& values = stage->getStageOutput().adjoints2ndOrder.values;
        adjoints.back().insert(adjoints.back().end(), values.begin(), values.end());
      }
    }
    ASSERT_EQ(lagrange[0].size(), lagrange[1].size());
    ASSERT_EQ(adjoints[0].size(), adjoints[1].size());
    double largest = 0.0;
    for (double v : lagrange[1]) {
      largest = std::max(largest, std::fabs(v));
    }
    EXPECT_GT(largest, 1e-2);
    for (std::size_t q = 0; q < lagrange[0].size(); ++q) {
      EXPECT_NEAR(lagrange[0][q], lagrange[1][q], 1e-12 * (1.0 + largest)) << q;
    }
    for (std::size_t q = 0; q < adjoints[0].size(); ++q) {
      EXPECT_NEAR(adjoints[0][q], adjoints[1][q], 1e-12 * (1.0 + std::fabs(adjoints[1][q]))) << "adjoint " << q;
    }
  }
}

// Central differences of the first-order adjoint gradient: row p by parameter p.
std::vector<std::vector<double>> differencesOfGradients(Chains& c, std::vector<Parameter::Ptr> const& params,
                                                        double tolerance)
{
  std::vector<std::vector<double>> H(params.size());
  const double eps = 1e-4;
  for (std::size_t p = 0; p < params.size(); ++p) {
    const double v = params[p]->getParameterValue();
    params[p]->setParameterValue(v + eps);
    const std::vector<double> plus = firstOrderGradient(c, tolerance);
    params[p]->setParameterValue(v - eps);
    const std::vector<double> minus = firstOrderGradient(c, tolerance);
    params[p]->setParameterValue(v);
    for (std::size_t q = 0; q < plus.size(); ++q) {
      H[p].push_back((plus[q] - minus[q]) / (2 * eps));
    }
  }
  return H;
}

TEST(Rev2ndOrdIntegratorZolt, SecondOrderSweepMatchesDifferencesOfFirstOrderAdjointGradients)
{
  const double tolerance = 1e-11;
  for (Chains& c : chains()) {
    if (!c.againstDifferences) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const std::vector<double> gradient = firstOrderGradient(c, tolerance);
    const std::size_t P = gradient.size();
    ASSERT_GE(P, 4u);
    std::vector<Parameter::Ptr> params;
    c.md1->getSensitivityParameters(params);
    ASSERT_EQ(params.size(), P);
    const std::vector<std::vector<double>> H = differencesOfGradients(c, params, tolerance);

    for (int strategy : {1, 2}) {
      SCOPED_TRACE(strategy);
      mstest::setStageMultipliers(c.second);
      CapturingLogger log;
      Rev2ndOrdIntegratorZolt second(c.md2, zoltOptions(tolerance, strategy));
      second.setLogger(log.logger);
      ASSERT_EQ(second.solve(), GenericIntegrator::SUCCESS) << log.all();
      const std::vector<double> L = lagrangeDers(*c.md2);
      ASSERT_EQ(L.size(), P * (P + 1));
      double largest = 0.0;
      for (std::size_t q = 0; q < P; ++q) {
        EXPECT_NEAR(L[q], gradient[q], 1e-9 * (1.0 + std::fabs(gradient[q]))) << "first order " << q;
      }
      for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < P; ++q) {
          const double expected = H[p][q];
          largest = std::max(largest, std::fabs(expected));
          EXPECT_NEAR(L[P + p * P + q], expected, 1e-5 * (1.0 + std::fabs(expected))) << "parameters " << p << ", " << q;
          EXPECT_NEAR(L[P + p * P + q], L[P + q * P + p], 1e-6 * (1.0 + std::fabs(expected))) << "symmetric " << p << ", " << q;
        }
      }
      EXPECT_GT(largest, 1e-2);

      // The adjoints at the start of the first stage: lambda(0), then per parameter its
      // derivative, which for the own initial value x0 is the row of that parameter.
      std::vector<double> a;
      c.md2->getAdjoints(a);
      const std::size_t n = static_cast<std::size_t>(c.second[0]->getGenericEso()->getNumStates());
      ASSERT_EQ(a.size(), n * (P + 1));
      std::vector<InitialValueParameter::Ptr> initials;
      c.first[0]->getInitialValueParameter(initials);
      for (auto const& x0 : initials) {
        if (!x0->getWithSensitivity()) {
          continue;
        }
        const auto k = static_cast<std::size_t>(std::find(params.begin(), params.end(), x0) - params.begin());
        ASSERT_LT(k, P);
        const std::size_t s = x0->getStateIndex();
        EXPECT_NEAR(a[s], gradient[k], 1e-9 * (1.0 + std::fabs(gradient[k])));
        for (std::size_t p = 0; p < P; ++p) {
          EXPECT_NEAR(a[n + p * n + s], H[p][k], 1e-5 * (1.0 + std::fabs(H[p][k]))) << "parameter " << p;
        }
      }

      // Each stage's output: the derivatives of the adjoints by its own parameters at the start of
      // the first stage of its chain (its own start after a multiple-shooting mapping), over that
      // stage's states; at an own initial value x0 there, the rows of the stage's parameters.
      auto const* chain = dynamic_cast<IntegratorMultiStageMetaData const*>(c.md2.get());
      std::size_t offset = 0, first = 0;
      for (std::size_t stage = 0; stage < c.second.size(); ++stage) {
        if (stage > 0 && chain != nullptr &&
            std::dynamic_pointer_cast<MultipleShootingMapping>(chain->getMappings().at(stage - 1)) != nullptr) {
          first = stage;
        }
        SCOPED_TRACE("output of stage " + std::to_string(stage) + ", chain from stage " + std::to_string(first));
        const std::size_t np = c.second[stage]->getNumSensitivityParameters();
        const std::size_t nFirst = static_cast<std::size_t>(c.second[first]->getGenericEso()->getNumStates());
        std::vector<double> const& out = c.second[stage]->getStageOutput().adjoints2ndOrder.values;
        ASSERT_EQ(out.size(), np * nFirst);
        c.first[first]->getInitialValueParameter(initials);
        unsigned checked = 0;
        for (auto const& x0 : initials) {
          const auto k = static_cast<std::size_t>(std::find(params.begin(), params.end(), x0) - params.begin());
          if (!x0->getWithSensitivity() || k >= P) {
            continue;
          }
          for (std::size_t j = 0; j < np; ++j) {
            const double expected = H[offset + j][k];
            EXPECT_NEAR(out[j * nFirst + x0->getStateIndex()], expected, 1e-5 * (1.0 + std::fabs(expected)))
                << "parameter " << j;
            ++checked;
          }
        }
        EXPECT_GT(checked, 0u);
        offset += np;
      }
    }
  }
}

TEST(Rev2ndOrdIntegratorZolt, DenseKluAndSparseLuIterationMatricesGiveTheSameDerivatives)
{
  for (int strategy : {1, 2}) {
    const std::vector<Chains> all = chains();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (!all[k].everyLinearAlgebra) {
        continue;
      }
      std::vector<std::vector<double>> byKind;
      std::vector<std::vector<double>> adjoints;
      std::string name;
      for (Zolt::LinearAlgebra kind : {Zolt::LinearAlgebra::SparseLU, Zolt::LinearAlgebra::Dense,
                                       Zolt::LinearAlgebra::Klu}) {
        const Zolt::LinearAlgebraScope scope(kind);
        Chains c = chains()[k];
        name = c.name;
        mstest::setStageMultipliers(c.second);
        CapturingLogger log;
        Rev2ndOrdIntegratorZolt second(c.md2, zoltOptions(1e-8, strategy));
        second.setLogger(log.logger);
        ASSERT_EQ(second.solve(), GenericIntegrator::SUCCESS) << log.all();
        byKind.push_back(lagrangeDers(*c.md2));
        adjoints.emplace_back();
        c.md2->getAdjoints(adjoints.back());
      }
      SCOPED_TRACE(name + ", strategy " + std::to_string(strategy));
      ASSERT_GE(byKind[0].size(), 20u);
      // Some second derivatives are small differences of large contributions (the one in the
      // duration of the tank chain is -0.0065 and moves by 6e-11 with the rounding of the
      // solves), so rounding is measured against the largest entry.
      double largest = 0.0;
      for (double v : byKind[0]) {
        largest = std::max(largest, std::fabs(v));
      }
      for (std::size_t w = 1; w < byKind.size(); ++w) {
        ASSERT_EQ(byKind[w].size(), byKind[0].size());
        ASSERT_EQ(adjoints[w].size(), adjoints[0].size());
        for (std::size_t q = 0; q < byKind[0].size(); ++q) {
          EXPECT_NEAR(byKind[w][q], byKind[0][q], 1e-10 * (1.0 + largest)) << "way " << w << ", " << q;
        }
        for (std::size_t q = 0; q < adjoints[0].size(); ++q) {
          EXPECT_NEAR(adjoints[w][q], adjoints[0][q], 1e-12 * (1.0 + std::fabs(adjoints[0][q])))
              << "way " << w << ", adjoint " << q;
        }
      }
    }
  }
}

TEST(Rev2ndOrdIntegratorZolt, CountsAndAnEmptyMetaData)
{
  auto stage = decayStage<IntegratorSSMetaData2ndOrder>(true);
  Rev2ndOrdIntegratorZolt second(stage, zoltOptions(1e-8, 1));
  const int np = static_cast<int>(stage->getNumSensitivityParameters());
  EXPECT_GT(np, 1);
  EXPECT_EQ(second.getNumAdjoints(), np + 1);
  EXPECT_EQ(second.getNumLagrangeDers(), np * (np + 1));

  // No sensitivity parameter: n adjoints and no Lagrange derivatives.
  auto fixed = std::make_shared<DurationParameter>(1.0);
  fixed->setWithSensitivity(false);
  auto tank = std::make_shared<IntegratorSSMetaData2ndOrder>(
      std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank")), std::vector<Control>{},
      std::vector<InitialValueParameter::Ptr>{}, fixed, std::vector<double>{});
  Rev2ndOrdIntegratorZolt bare(tank, zoltOptions(1e-8, 2), std::make_shared<NoDaeInitialization>());
  EXPECT_EQ(bare.getNumAdjoints(), 2);
  EXPECT_EQ(bare.getNumLagrangeDers(), 0);

  try {
    Rev2ndOrdIntegratorZolt none(nullptr, zoltOptions(1e-8, 1));
    ADD_FAILURE() << "no exception";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "Second-order Zolt requires second-order integrator metadata");
  }
}

TEST(Rev2ndOrdIntegratorZolt, TheFactoryCreatesItForSecondReverseOrder)
{
  for (int strategy : {1, 2}) {
    SCOPED_TRACE(strategy);
    auto direct = tankStage<IntegratorSSMetaData2ndOrder>(true);
    auto made = tankStage<IntegratorSSMetaData2ndOrder>(true);
    std::vector<double> mu = mstest::stageMultipliers(0);
    for (auto const& s : {direct, made}) {
      s->setLagrangeMultipliers(utils::Array<double>(static_cast<unsigned>(mu.size()), mu.data()));
    }
    CapturingLogger directLog;
    Rev2ndOrdIntegratorZolt expected(direct, zoltOptions(1e-7, strategy));
    expected.setLogger(directLog.logger);
    ASSERT_EQ(expected.solve(), GenericIntegrator::SUCCESS);

    FactoryInput::IntegratorInput input;
    input.type = 0; // ZOLT
    input.order = FactoryInput::IntegratorInput::SECOND_REVERSE;
    input.zoltSensitivityStrategy = static_cast<FactoryInput::IntegratorInput::ZoltSensitivityStrategy>(strategy);
    input.integratorOptions = {{"absolute tolerance", "1e-7"}, {"relative tolerance", "1e-7"}};
    CapturingLogger log;
    IntegratorFactory factory;
    factory.setLogger(log.logger);
    const auto integrator = factory.createGeneric2ndOrderIntegrator(input, made);
    ASSERT_NE(integrator, nullptr);
    ASSERT_EQ(typeid(*integrator), typeid(Rev2ndOrdIntegratorZolt));
    ASSERT_EQ(integrator->solve(), GenericIntegrator::SUCCESS) << log.all();
    EXPECT_EQ(log.all(), directLog.all());
    EXPECT_FALSE(log.all().empty());
    EXPECT_EQ(lagrangeDers(*made), lagrangeDers(*direct));
  }
}

} // namespace rev2nd_ord_integrator_zolt_test
