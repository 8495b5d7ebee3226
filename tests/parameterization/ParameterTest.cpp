#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "foundation/CSparse.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/MetaDataException.hpp"
#include "parameterization/Parameter.hpp"
#include "ParameterizationFakes.hpp"
#include "model/EsoUtilities.hpp"

using namespace ptest;

namespace
{
// A control on one piecewise-linear grid {0, 0.5, 1} of duration 2 with parameter values 1, 3, 2,
// numbered 10, 11, 12, started for integration (active pair {0, 1}).
struct LinearControl
{
  Control control;
  std::vector<ControlParameter::Ptr> p;

  LinearControl()
  {
    auto grid = std::make_shared<ParameterizationGrid>(2, PIECEWISE_LINEAR);
    grid->setDurationValue(2.0);
    grid->setAllParameterizationValues({1.0, 3.0, 2.0});
    p = grid->getAllControlParameter();
    for (int i = 0; i < 3; ++i) p[static_cast<std::size_t>(i)]->setParameterIndex(10 + i);
    control.setEsoIndex(3);
    control.setLowerBound(-100.0);
    control.setUpperBound(100.0);
    control.setControlGrid({grid});
    control.initializeForFirstIntegration();
  }
};
} // namespace

TEST(Parameter, DefaultsFlagsAndCopies)
{
  ControlParameter c;
  EXPECT_EQ(c.getParameterValue(), 0.0);
  EXPECT_TRUE(c.getParameterSensActivity());
  EXPECT_TRUE(c.getWithSensitivity());
  EXPECT_TRUE(c.getIsDecisionVariable());
  EXPECT_EQ(c.getParameterIndex(), -1);
  EXPECT_EQ(c.getDecVarIndex(), -1);
  EXPECT_EQ(c.getParameterLowerBound(), -1e300);
  EXPECT_EQ(c.getParameterUpperBound(), 1e300);
  EXPECT_FALSE(c.getParameterLowerScaling().has_value());
  EXPECT_FALSE(c.getIsInitialized());
  EXPECT_TRUE(c.isOriginal());
  EXPECT_EQ(c.getRelatedParameter(), nullptr);

  // A decision variable always gets sensitivities; dropping it keeps them.
  c.setWithSensitivity(false);
  c.setIsDecisionVariable(false);
  EXPECT_FALSE(c.getWithSensitivity());
  c.setIsDecisionVariable(true);
  EXPECT_TRUE(c.getWithSensitivity());
  c.setIsDecisionVariable(false);
  EXPECT_TRUE(c.getWithSensitivity());

  c.setParameterValue(4.5);
  c.setParameterIndex(7);
  c.setDecVarIndex(2);
  c.setParameterLowerScaling(1.0);
  c.setLagrangeMultiplier(0.25);
  c.setIsInitialized(true);
  ControlParameter copy(c);
  EXPECT_EQ(copy.getParameterValue(), 4.5);
  EXPECT_EQ(copy.getParameterIndex(), 7);
  EXPECT_EQ(copy.getDecVarIndex(), 2);
  EXPECT_EQ(copy.getParameterLowerScaling(), 1.0);
  EXPECT_EQ(copy.getLagrangeMultiplier(), 0.25);
  EXPECT_FALSE(copy.getIsInitialized());
  EXPECT_TRUE(c.getIsInitialized());

  c.initializeParameterActivity();
  EXPECT_EQ(c.getParameterValue(), 0.0);
  EXPECT_EQ(c.getParameterIndex(), -1);
  EXPECT_FALSE(c.getParameterLowerScaling().has_value());
  EXPECT_TRUE(c.getIsInitialized()); // left alone

  InitialValueParameter iv;
  iv.setEsoIndex(4);
  iv.setStateIndex(2);
  iv.setEquationIndex(5);
  iv.setIsFromInput(true);
  InitialValueParameter ivCopy(iv);
  EXPECT_EQ(ivCopy.getEsoIndex(), 4);
  EXPECT_EQ(ivCopy.getStateIndex(), 2u);
  EXPECT_EQ(ivCopy.getEquationIndex(), 5u);
  EXPECT_TRUE(ivCopy.getIsFromInput());

  DurationParameter d(3.0);
  EXPECT_EQ(d.getParameterValue(), 3.0);
  EXPECT_EQ(d.getParameterLowerBound(), 0.001);
  d.switchDurationMultiplier();
  EXPECT_EQ(d.getDurationMultiplier(), -1.0);
  DurationParameter dCopy(d);
  EXPECT_EQ(dCopy.getDurationMultiplier(), -1.0);
  d.resetDurationMultiplier();
  EXPECT_EQ(d.getDurationMultiplier(), 1.0);
  d.initializeParameterActivity();
  EXPECT_EQ(d.getParameterLowerBound(), -1e300);

  std::vector<Parameter::Ptr> list = {std::make_shared<DurationParameter>(), std::make_shared<DurationParameter>()};
  list[0]->setParameterIndex(3);
  list[1]->setParameterIndex(1);
  EXPECT_TRUE(Parameter::compareParameter(list[1], list[0]));
  EXPECT_FALSE(Parameter::compareParameter(list[0], list[1]));
  list[1]->setParameterIndex(3);
  EXPECT_FALSE(Parameter::compareParameter(list[0], list[1]));
}

TEST(Parameter, DurationLowerBoundIsClampedWithOneWarning)
{
  auto logger = std::make_shared<Logger>();
  auto channel = std::make_shared<CaptureChannel>();
  channel->setVerbosity(OutputChannel::DEBUG);
  logger->setLoggingChannel(0, channel);

  DurationParameter d;
  d.setLogger(logger);
  const std::string warning = "warning: set lower bound for duration too small - set lowerbound to allowed "
                              "minimum.probably user forgot to specify a lower bound for a duration";
  struct Case
  {
    double bound;
    double stored;
    bool warns;
  };
  const std::vector<Case> cases = {{0.0005, 0.001, true},
                                   {0.001, 0.001, false},
                                   {2.0, 2.0, false},
                                   {-1.0, 0.001, true},
                                   {std::numeric_limits<double>::quiet_NaN(), 0.001, true}};
  for (auto const& c : cases) {
    channel->texts.clear();
    d.setParameterLowerBound(c.bound);
    EXPECT_EQ(d.getParameterLowerBound(), c.stored) << c.bound;
    ASSERT_EQ(channel->texts.size(), c.warns ? 1u : 0u) << c.bound;
    if (c.warns) {
      EXPECT_EQ(channel->texts[0], warning);
    }
  }
  // A new duration has the minimum without a warning; the plain setter of other kinds takes anything.
  channel->texts.clear();
  DurationParameter fresh;
  fresh.setLogger(logger);
  EXPECT_EQ(fresh.getParameterLowerBound(), 0.001);
  ControlParameter c;
  c.setLogger(logger);
  c.setParameterLowerBound(-5.0);
  EXPECT_EQ(c.getParameterLowerBound(), -5.0);
  EXPECT_TRUE(channel->texts.empty());
}

TEST(Parameter, ModelInputIndicesByKindAndActivity)
{
  LinearControl lc;
  auto const& p = lc.p[0];
  auto d = std::make_shared<DurationParameter>();
  InitialValueParameter iv;
  iv.setEsoIndex(6);

  EXPECT_EQ(p->getEsoIndex(), 3);
  EXPECT_EQ(p->getDuDpIndex(), 3);
  p->setParameterSensActivity(false);
  EXPECT_EQ(p->getDuDpIndex(), -3);
  EXPECT_EQ(d->getEsoIndex(), -2);
  EXPECT_EQ(d->getDuDpIndex(), -2);
  d->setParameterSensActivity(false);
  EXPECT_EQ(d->getDuDpIndex(), -3);
  EXPECT_EQ(iv.getEsoIndex(), 6);
  EXPECT_EQ(iv.getDuDpIndex(), -1);
}

TEST(Parameter, SubstituteBlendsAndForwards)
{
  LinearControl lc;
  auto o = lc.p[1];
  auto q = lc.p[2];
  auto s = std::make_shared<SubstituteParameter>(o, q, 0.25);
  EXPECT_EQ(s->getControl(), &lc.control);
  EXPECT_DOUBLE_EQ(s->getParameterValue(), 0.25 * 3.0 + 0.75 * 2.0);
  EXPECT_DOUBLE_EQ(SubstituteParameter(o, q, 1.0).getParameterValue(), 3.0);
  EXPECT_DOUBLE_EQ(SubstituteParameter(o, q, 0.0).getParameterValue(), 2.0);
  EXPECT_FALSE(s->isOriginal());
  EXPECT_EQ(s->getRelatedParameter(), o);

  s->setParameterValue(5.0);
  EXPECT_EQ(o->getParameterValue(), 5.0);
  s->setParameterIndex(42);
  EXPECT_EQ(o->getParameterIndex(), 42);
  s->setParameterLowerBound(-1.0);
  s->setParameterUpperBound(9.0);
  EXPECT_EQ(o->getParameterLowerBound(), -1.0);
  EXPECT_EQ(s->getParameterUpperBound(), 9.0);
  s->setWithSensitivity(false);
  EXPECT_FALSE(o->getWithSensitivity());
  s->setIsDecisionVariable(true);
  EXPECT_TRUE(o->getIsDecisionVariable());
  s->setIsInitialized(true);
  EXPECT_TRUE(o->getIsInitialized());
  s->setParameterSensActivity(false);
  EXPECT_FALSE(o->getParameterSensActivity());
  EXPECT_EQ(s->getDuDpIndex(), -3);
  EXPECT_EQ(s->getEsoIndex(), 3);

  // Own fields stay with the substitute.
  s->setDecVarIndex(8);
  s->setLagrangeMultiplier(0.5);
  s->setParameterUpperScaling(2.0);
  EXPECT_EQ(o->getDecVarIndex(), -1);
  EXPECT_EQ(o->getLagrangeMultiplier(), 0.0);
  EXPECT_FALSE(o->getParameterUpperScaling().has_value());
  s->setUnscaledParameterValue(0.5); // writes its own, unused value field
  EXPECT_EQ(o->getParameterValue(), 5.0);
  EXPECT_DOUBLE_EQ(s->getParameterValue(), 0.25 * 5.0 + 0.75 * 2.0);

  SubstituteParameter copy(*s);
  EXPECT_EQ(copy.getWrappedParameter(), o);
  EXPECT_EQ(copy.getPartnerParameter(), q);
  EXPECT_EQ(copy.getWeight(), 0.25);
}

// rhs = h (J y) + h dF/du du/dp, compared with a dense computation and with difference quotients of
// the control value.
TEST(Parameter, ForwardSensitivityRightHandSideOfAControlParameter)
{
  LinearControl lc;
  // Model with 3 states and one control at eso index 3.
  auto eso = std::make_shared<FakeEso>(3, 1, std::vector<Triplet>{}, std::vector<int>{}, std::vector<int>{});
  FakeMetaData md;
  md.eso = eso;
  md.h = 0.7;
  md.tau = 0.2;
  // dF/du: column 3 with entries in rows 0 and 2.
  md.fup = makeCsc(3, 4, {{0, 3, 2.0}, {2, 3, -4.0}, {1, 1, 9.0}});
  auto J = makeCsc(3, 3, {{0, 0, 1.0}, {1, 0, 2.0}, {1, 2, -1.0}, {2, 1, 0.5}});
  const double Jd[3][3] = {{1, 0, 0}, {2, 0, -1}, {0, 0.5, 0}};
  const double fu[3] = {2.0, 0.0, -4.0};

  utils::Array<double> y(3, 0.0);
  y.data[0] = 1.0;
  y.data[1] = -2.0;
  y.data[2] = 3.0;
  utils::Array<double> rhs(3, 99.0);

  for (int k = 0; k < 3; ++k) {
    auto const& p = lc.p[static_cast<std::size_t>(k)];
    // du/dp by central differences of the control value at the same time.
    const double base = p->getParameterValue();
    const double eps = 1e-6;
    p->setParameterValue(base + eps);
    const double up = lc.control.calculateCurrentControlValue(md.tau);
    p->setParameterValue(base - eps);
    const double down = lc.control.calculateCurrentControlValue(md.tau);
    p->setParameterValue(base);
    const double dudp = (up - down) / (2 * eps);
    EXPECT_NEAR(p->getDuDp(&md), dudp, 1e-8) << k;

    p->getRhsSensForward1stOrder(y, J->get_matrix_ptr(), &md, rhs);
    for (int i = 0; i < 3; ++i) {
      double expected = 0.0;
      for (int j = 0; j < 3; ++j) expected += Jd[i][j] * y.data[j];
      expected = md.h * expected + md.h * fu[i] * dudp;
      EXPECT_NEAR(rhs.data[i], expected, 1e-8) << k << " " << i;
    }
  }

  // Inactive: exactly h (J y), Fup not even read.
  md.fupCalls = 0;
  lc.p[0]->setParameterSensActivity(false);
  lc.p[0]->getRhsSensForward1stOrder(y, J->get_matrix_ptr(), &md, rhs);
  EXPECT_EQ(rhs.data[0], 0.7 * 1.0);
  EXPECT_EQ(rhs.data[1], 0.7 * (2.0 - 3.0));
  EXPECT_EQ(rhs.data[2], 0.7 * (0.5 * -2.0));
  EXPECT_EQ(md.fupCalls, 0);
  EXPECT_EQ(lc.p[0]->getDuDp(&md), 0.0);

  // Active with du/dp exactly 0 (parameter 12 is not in the active pair): nothing added.
  lc.p[2]->getRhsSensForward1stOrder(y, J->get_matrix_ptr(), &md, rhs);
  EXPECT_EQ(rhs.data[0], 0.7 * 1.0);
  EXPECT_EQ(md.fupCalls, 0);

  // A substitute's own term is its wrapped parameter's: the right-hand side in two parts (the
  // product, then the term), as the stage metadata forms it for many parameters, equals the
  // whole for the substitute and for what it wraps.
  lc.p[0]->setParameterSensActivity(true);
  SubstituteParameter substitute(lc.p[1], lc.p[0], 0.25);
  for (Parameter* p : {static_cast<Parameter*>(lc.p[1].get()), static_cast<Parameter*>(&substitute)}) {
    utils::Array<double> whole(3, 0.0);
    p->getRhsSensForward1stOrder(y, J->get_matrix_ptr(), &md, whole);
    utils::Array<double> parts(3, 0.0);
    Parameter::getDfDxTimesBlocks(y.data, J->get_matrix_ptr(), md.h, 3, 1, parts.data);
    p->addRhsSensForward1stOrderTerm(parts, &md);
    ASSERT_NE(whole.data[0], md.h * 1.0); // the term is there
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(parts.data[i], whole.data[i]) << i;
    }
  }

  // Lagrange derivative: sum of dfdp * adjoints.
  utils::Array<double> adjoints(3, 0.0);
  adjoints.data[0] = 1.5;
  adjoints.data[2] = -0.5;
  const double d1 = lc.control.getCurrentDSplineValue(md.tau, 11);
  EXPECT_NEAR(lc.p[1]->getRhsDerReverse1stOrder(adjoints, &md), 0.7 * d1 * (2.0 * 1.5 + -4.0 * -0.5), 1e-12);
  std::vector<double> dfdp;
  lc.p[1]->getDfDp(dfdp, &md);
  ASSERT_EQ(dfdp.size(), 3u);
  EXPECT_NEAR(dfdp[1], 0.0, 0.0);
  EXPECT_NEAR(dfdp[2], 0.7 * -4.0 * d1, 1e-12);
}

TEST(Parameter, BlockProductsSumEveryEntryAsCsGaxpyDoesColumnByColumn)
{
  // Entries whose sums cancel (1e16 + 1 - 1e16), a duplicate entry, rows out of order within a
  // column and signed zeros: any other order of the sums than cs_gaxpy's changes the bits.
  const double big = 1e16;
  auto J = makeCsc(3, 3, {{2, 0, big}, {0, 0, 1.0}, {2, 1, 1.0}, {2, 2, -big}, {0, 2, -0.0},
                          {1, 1, 3.0}, {1, 1, -3.0}, {2, 1, 0.5}});
  const cs_sparse* A = J->get_matrix_ptr();
  const unsigned rows = 3;
  const std::size_t count = 5;
  std::vector<double> y = {1.0, 1.0, 1.0,  -0.0, 0.0, -0.0,  0.25, -7.0, 1.0,  -1.0, 3.0, 0.0,  1e-300, 1.0, 1.0};
  std::vector<double> out(rows * count, 42.0);
  const double factor = 0.3;
  Parameter::getDfDxTimesBlocks(y.data(), A, factor, rows, count, out.data());
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<double> expected(rows, 0.0);
    cs_di_gaxpy(A, y.data() + k * rows, expected.data());
    for (unsigned i = 0; i < rows; ++i) {
      const double e = expected[i] * factor;
      const double v = out[k * rows + i];
      EXPECT_EQ(v, e) << "block " << k << ", row " << i;
      EXPECT_EQ(std::signbit(v), std::signbit(e)) << "block " << k << ", row " << i;
    }
  }
  // The single-block form is the same product.
  utils::Array<double> block(rows, 0.0);
  Parameter::getDfDxTimesY(utils::WrappingArray<double>(rows, y.data() + 6), A, factor, block);
  for (unsigned i = 0; i < rows; ++i) {
    EXPECT_EQ(block.data[i], out[6 + i]) << i;
  }
  // A matrix that is not in compressed columns adds nothing, as cs_gaxpy does.
  cs_sparse triplet = *A;
  triplet.nz = 1;
  Parameter::getDfDxTimesBlocks(y.data(), &triplet, factor, rows, count, out.data());
  for (double v : out) {
    EXPECT_EQ(v, 0.0);
  }
}

TEST(Parameter, DurationAddsTheResidualAndSubstitutesAddNothing)
{
  // F = J x + r0 with r0 = (1, -2); duration derivative of h F is F.
  auto eso = std::make_shared<FakeEso>(2, 0, std::vector<Triplet>{{0, 0, 3.0}, {1, 1, 4.0}}, std::vector<int>{},
                                       std::vector<int>{});
  eso->residualOffset = {1.0, -2.0};
  eso->values = {0.5, 0.25};
  FakeMetaData md;
  md.eso = eso;
  md.h = 2.0;
  auto J = makeCsc(2, 2, {{0, 0, 3.0}, {1, 1, 4.0}});

  DurationParameter d(2.0);
  utils::Array<double> y(2, 1.0);
  utils::Array<double> rhs(2, 0.0);
  d.getRhsSensForward1stOrder(y, J->get_matrix_ptr(), &md, rhs);
  EXPECT_DOUBLE_EQ(rhs.data[0], 2.0 * 3.0 + (1.0 + 1.5));
  EXPECT_DOUBLE_EQ(rhs.data[1], 2.0 * 4.0 + (-2.0 + 1.0));

  utils::Array<double> adjoints(2, 0.0);
  adjoints.data[0] = 2.0;
  adjoints.data[1] = 3.0;
  EXPECT_DOUBLE_EQ(d.getRhsDerReverse1stOrder(adjoints, &md), 2.0 * 2.5 + 3.0 * -1.0);

  // Inactive: 0 without evaluating the model.
  eso->residualCalls = 0;
  d.setParameterSensActivity(false);
  EXPECT_EQ(d.getRhsDerReverse1stOrder(adjoints, &md), 0.0);
  EXPECT_EQ(eso->residualCalls, 0);
  EXPECT_EQ(d.getDuDp(&md), 0.0);

  // Substitute and initial value: no own term; getDfDp gives zeros.
  LinearControl lc;
  SubstituteParameter s(lc.p[0], lc.p[1], 0.5);
  std::vector<double> dfdp = {7.0};
  s.getDfDp(dfdp, &md);
  EXPECT_EQ(dfdp, std::vector<double>({0.0, 0.0}));
  InitialValueParameter iv;
  iv.getDfDp(dfdp, &md);
  EXPECT_EQ(dfdp, std::vector<double>({0.0, 0.0}));
}

namespace
{
// The Lagrange-derivative right-hand side by its definition: the dense getDfDp dotted with the
// adjoints in index order.
double denseLagrangeRhs(Parameter& p, utils::Array<double> const& adjoints, IntegratorMetaData* md)
{
  if (!p.getParameterSensActivity()) {
    return 0.0;
  }
  std::vector<double> dfdp;
  p.getDfDp(dfdp, md);
  double sum = 0.0;
  for (std::size_t i = 0; i < dfdp.size(); ++i) {
    sum += dfdp[i] * adjoints.data[i];
  }
  return sum;
}
} // namespace

// The Lagrange-derivative right-hand sides walk only the stored entries of a parameter's column;
// they must give the dense dot product exactly, whatever the order and repetition of the entries.
TEST(Parameter, LagrangeRightHandSidesEqualTheDenseDotProductBitwise)
{
  struct Layout
  {
    const char* name;
    std::vector<Triplet> column; // entries of column 3 (the control), in storage order
  };
  const std::vector<Layout> layouts = {
      {"one entry", {{1, 3, 2.5}}},
      {"rows ascending", {{0, 3, 2.0}, {2, 3, -4.0}}},
      // Summed in storage order the large values would swallow the 1 before they cancel.
      {"rows out of order", {{0, 3, 1e16}, {2, 3, 1.0}, {1, 3, -1e16}}},
      {"a row stored twice", {{1, 3, 0.1}, {0, 3, 3.0}, {1, 3, 0.2}}},
      {"empty column", {}},
  };
  const std::vector<std::vector<double>> adjointCases = {{1.0, 1.0, 1.0}, {0.3, -1.7, 2.9}};

  auto eso = std::make_shared<FakeEso>(3, 1, std::vector<Triplet>{}, std::vector<int>{}, std::vector<int>{});
  for (Layout const& layout : layouts) {
    LinearControl lc;
    FakeMetaData md;
    md.eso = eso;
    md.h = 0.7;
    md.tau = 0.2;
    std::vector<Triplet> entries = layout.column;
    entries.push_back({1, 1, 9.0}); // another column, never read
    md.fup = makeCsc(3, 4, entries);
    for (auto const& values : adjointCases) {
      utils::Array<double> adjoints(3u, values.data());
      for (int k = 0; k < 3; ++k) {
        Parameter& p = *lc.p[static_cast<std::size_t>(k)];
        EXPECT_EQ(p.getRhsDerReverse1stOrder(adjoints, &md), denseLagrangeRhs(p, adjoints, &md))
            << layout.name << ", parameter " << k;
      }
      SubstituteParameter substitute(lc.p[1], lc.p[0], 0.25);
      EXPECT_EQ(substitute.getRhsDerReverse1stOrder(adjoints, &md), denseLagrangeRhs(*lc.p[1], adjoints, &md))
          << layout.name;
    }
  }

  // The out-of-order layout does depend on the order: summed as stored, the result would be 0.
  {
    LinearControl lc;
    FakeMetaData md;
    md.eso = eso;
    md.fup = makeCsc(3, 4, layouts[2].column);
    utils::Array<double> ones(3u, 1.0);
    const double d = lc.control.getCurrentDSplineValue(md.tau, 10);
    ASSERT_EQ(d, 1.0);
    EXPECT_EQ((1e16 + 1.0) - 1e16, 0.0);
    EXPECT_EQ(lc.p[0]->getRhsDerReverse1stOrder(ones, &md), 1.0);
  }

  // Parameter 12 is outside the active pair: du/dp is 0 and the control Jacobian is not asked for.
  {
    LinearControl lc;
    FakeMetaData md;
    md.eso = eso;
    md.fup = makeCsc(3, 4, layouts[1].column);
    utils::Array<double> ones(3u, 1.0);
    EXPECT_EQ(lc.p[2]->getRhsDerReverse1stOrder(ones, &md), 0.0);
    EXPECT_EQ(md.fupCalls, 0);
    lc.p[0]->setParameterSensActivity(false);
    EXPECT_EQ(lc.p[0]->getRhsDerReverse1stOrder(ones, &md), 0.0);
    EXPECT_EQ(md.fupCalls, 0);
  }

  // Duration: the residuals, summed with cancellation; initial value: no own term.
  auto model = std::make_shared<FakeEso>(3, 0, std::vector<Triplet>{{0, 0, 1e16}, {1, 1, 1.0}, {2, 2, -1e16}},
                                         std::vector<int>{}, std::vector<int>{});
  model->values = {1.0, 1.0, 1.0};
  model->residualOffset = {0.1, 0.2, 0.3};
  FakeMetaData md;
  md.eso = model;
  for (auto const& values : adjointCases) {
    utils::Array<double> adjoints(3u, values.data());
    DurationParameter duration(2.0);
    EXPECT_EQ(duration.getRhsDerReverse1stOrder(adjoints, &md), denseLagrangeRhs(duration, adjoints, &md));
    InitialValueParameter initial;
    EXPECT_EQ(initial.getRhsDerReverse1stOrder(adjoints, &md), 0.0);
    EXPECT_EQ(denseLagrangeRhs(initial, adjoints, &md), 0.0);
  }
}

TEST(Parameter, InitialSensitivitiesOfControlAndDurationParameters)
{
  LinearControl lc; // control at eso index 3
  // Initial equations: row 0 contains the control and state 1; row 2 contains the control and state 0.
  auto eso = std::make_shared<FakeEso>(3, 1, std::vector<Triplet>{}, std::vector<int>{}, std::vector<int>{});
  eso->initialJacobian = {{2, 3, 5.0}, {0, 1, 1.0}, {2, 0, 2.0}, {0, 3, -0.5}};
  utils::Array<double> sens(3, 9.0);
  lc.p[0]->getInitialValuesForIntegration(sens, eso);
  EXPECT_EQ(sens.data[0], -5.0);
  EXPECT_EQ(sens.data[1], 0.5);
  EXPECT_EQ(sens.data[2], 0.0);

  // A substitute forwards to the parameter it stands for.
  SubstituteParameter s(lc.p[0], lc.p[1], 0.5);
  utils::Array<double> sensS(3, 9.0);
  s.getInitialValuesForIntegration(sensS, eso);
  EXPECT_EQ(sensS.data[0], -5.0);

  // An initial equation with the control but no state.
  eso->initialJacobian.push_back({1, 3, 1.0});
  try {
    lc.p[0]->getInitialValuesForIntegration(sens, eso);
    FAIL() << "expected InitialSectionException";
  } catch (InitialSectionException const& e) {
    EXPECT_STREQ(e.what(), "MetaDataException: Initial equation had no differential state set - this case "
                           "cannot be handled by Ruvo.");
  }

  DurationParameter d;
  utils::Array<double> sensD(3, 9.0);
  d.getInitialValuesForIntegration(sensD, eso);
  EXPECT_EQ(sensD.data[0], 0.0);
  EXPECT_EQ(sensD.data[2], 0.0);
}

// Initial value of x0 for the DAE
//   eq 0: y1 - a x0 = 0,  eq 1: y2 - b x0 = 0 (algebraic),  eq 2: der x0 + c x0 = 0,
//   eq 3 and 4: an algebraic loop z3 + z4 = x0, z3 - z4 = 0 (no single equation determines z3, z4).
// Consistent initial sensitivities: dy1/dx0 = a, dy2/dx0 = b; the loop has no equation of its own.
TEST(Parameter, InitialValueSensitivitiesUseStatePositionAndEquationOfEachAlgebraicVariable)
{
  const double a = 2.0, b = -3.0, c = 0.5;
  auto eso = std::make_shared<FakeEso>(
      5, 1,
      std::vector<Triplet>{{0, 0, -a}, {0, 1, 1.0}, {1, 0, -b}, {1, 2, 1.0}, {2, 0, c},
                           {3, 0, -1.0}, {3, 3, 1.0}, {3, 4, 1.0}, {4, 3, 1.0}, {4, 4, -1.0}},
      std::vector<int>{1, 2, 3, 4}, std::vector<int>{0, 1, 3, 4});
  // The weight of each algebraic variable sits at its own equation, not at its model index.
  ASSERT_EQ(getEquationIndexOfVariable(1, eso), 0);
  ASSERT_EQ(getEquationIndexOfVariable(2, eso), 1);
  ASSERT_EQ(getEquationIndexOfVariable(3, eso), -1);

  InitialValueParameter iv;
  iv.setEsoIndex(0);
  iv.setStateIndex(0);
  iv.setEquationIndex(2);
  utils::Array<double> sens(5, 9.0);
  iv.getInitialValuesForIntegration(sens, eso);
  EXPECT_EQ(sens.data[0], 1.0);
  EXPECT_DOUBLE_EQ(sens.data[1], a);
  EXPECT_DOUBLE_EQ(sens.data[2], b);
  EXPECT_EQ(sens.data[3], 0.0); // out of range equation: skipped
  EXPECT_EQ(sens.data[4], 0.0);

  // Without algebraic variables only the unit entry is set.
  auto ode = std::make_shared<FakeEso>(2, 0, std::vector<Triplet>{{0, 0, 1.0}, {1, 1, 1.0}}, std::vector<int>{},
                                       std::vector<int>{});
  InitialValueParameter iv2;
  iv2.setStateIndex(1);
  utils::Array<double> sens2(2, 9.0);
  iv2.getInitialValuesForIntegration(sens2, ode);
  EXPECT_EQ(sens2.data[0], 0.0);
  EXPECT_EQ(sens2.data[1], 1.0);
}
