// The optimizer side of the output: run constraint records grouped under the declared
// constraints by name and type, in time order, with the multiplier rule; result flag and type
// conversions; the builders from the optimizer metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OutputConversionTestSupport.hpp"
#include "conversion/IOConversions.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"

using namespace otest;

namespace
{
// Builds a declared constraint on the user input side. The name and type go through the
// constructor, the rest is set afterwards. The defaults 0 and 10 are the bounds the multiplier
// cases rely on, so changing them changes what those cases mean.
UC declared(const char* name, UC::ConstraintType type, double time = 0.0, double lower = 0.0, double upper = 10.0)
{
  UC c(name, type);
  c.timePoint = time;
  c.lowerBound = lower;
  c.upperBound = upper;
  // A fixed scaling that the grouping test looks for in each converted constraint, which shows
  // that the value comes from the declaration.
  c.upperScaling = 2.0;
  return c;
}

// Metadata that only knows its linear constraint bounds (lower j, upper 10 + j).
class LinearBoundsMetaData : public OptimizerMetaData
{
public:
  // The count goes into the inherited problem dimensions, and the builder test expects as many
  // linear constraints as are set here.
  explicit LinearBoundsMetaData(unsigned n) { m_optProbDim.numLinConstraints = n; }
  void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override
  {
    // The caller sizes both arrays. The loop runs over the size of lower alone, so upper must be
    // at least as long. Index 3 gives the bounds 3 and 13.
    for (unsigned j = 0; j < lower.size; ++j) {
      lower.data[j] = j;
      upper.data[j] = 10.0 + j;
    }
  }
  // The empty overrides leave the caller's arrays as they were, so a conversion that starts
  // reading one of them would see its own initial values, not test data.
  void getDecVarBounds(utils::Array<double>&, utils::Array<double>&) const override {}
  void getScaledDecVarBounds(utils::Array<double>&, utils::Array<double>&) const override {}
  void getDecVarValues(utils::Array<double>&) const override {}
  void getScaledDecVarValues(utils::Array<double>&) const override {}
  void setDecVarValues(utils::Array<const double> const&) override {}
  void setUnscaledDecVarValues(utils::Array<const double> const&) override {}
  void getNonLinConstraintBounds(utils::Array<double>&, utils::Array<double>&) const override {}
  void getScaledNonLinConstraintBounds(utils::Array<double>&, utils::Array<double>&) const override {}
  void getNonLinConstraintValues(utils::Array<double>&) const override {}
  void getScaledNonLinConstraintValues(utils::Array<double>&) const override {}
  void getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>&) const override {}
  void getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>&) const override {}
  void getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix>&) const override {}
  double getNonLinObjValue() const override { return 0.0; }
  double getScaledNonLinObjValue() const override { return 0.0; }
  void getNonLinObjDerivative(utils::Array<double>&) const override {}
  void getScaledNonLinObjDerivative(utils::Array<double>&) const override {}
  void setLagrangeMultipliers(utils::Array<double> const&, utils::Array<double> const&) override {}
  void getLagrangeMultipliers(utils::Array<double>&, utils::Array<double>&) const override {}
  void setDecVarLagrangeMultipliers(utils::Array<double> const&) override {}
  void setObjectiveLagrangeMultiplier(double) override {}
  void setScaledLagrangeMultipliers(utils::Array<double> const&, utils::Array<double> const&) override {}
  void setScaledObjectiveLagrangeMultiplier(double) override {}
  void getDecVarScaleFactors(utils::Array<double>&) const override {}
  void getLinConstraintValues(utils::Array<double>&) const override {}
  // Reports no stages, so the two stages expected from createOptimizationOutput have to come from
  // the user input.
  std::vector<RuvoOutput::StageOutput> getOutput() override { return {}; }
};
} // namespace

TEST(OptimizerConversion, GroupsRecordsUnderTheDeclaredConstraints)
{
  RuvoOutput::OptimizerStageOutput run;
  run.objective = runConstraint("obj", 5, 1.0, 3.5, 1.0);
  // The records of T arrive at times 0.5, 0.0 and 1.0, so the sorted result has to come from the
  // conversion. The records of c and e differ only slightly in time, to pin down how closely a
  // time must match.
  run.nonlinearConstraints = {
      runConstraint("T", 1, 0.5, 5.0, 0.5),  runConstraint("T", 1, 0.0, 4.0, 0.1),
      runConstraint("T", 1, 1.0, 6.0, 0.9),  runConstraint("c", 2, 0.30000000000001, 1.0, 0.3),
      runConstraint("c", 2, 0.3001, 2.0, 0.4), runConstraint("e", 3, 0.9999999999, 1.0, 0.6),
      runConstraint("e", 3, 1.0, 2.0, 0.7),  runConstraint("s", 4, 0.0, 3.0, 0.8),
      runConstraint("s", 4, 0.5, 4.0, 0.85),
  };
  RuvoOutput::CustomObjectiveOutput custom;
  custom.name = "penalty";
  custom.value = 0.125;
  custom.firstSensitivity.values = {{1.0, 2.0}};
  run.customObjectives = {custom};

  // T is declared twice, as a path and as an endpoint constraint, and both declarations draw on
  // the same three records. The last entry has no record at all.
  UserInput::OptimizerStageInput stage(declared("obj", UC::ENDPOINT, 1.0, -1e300, 1e300),
                                       {declared("T", UC::PATH), declared("c", UC::POINT, 0.3),
                                        declared("e", UC::ENDPOINT), declared("s", UC::MULTIPLE_SHOOTING),
                                        declared("T", UC::ENDPOINT), declared("missing", UC::PATH)});
  const auto out = IOConversions().i2oConvertOptimizerStage(stage, run);

  struct Expected
  {
    std::vector<double> times, values, multipliers;
  };
  // One row per declared constraint, in declaration order. The path takes all of T's records
  // sorted by time. The point at 0.3 accepts 0.30000000000001 but not 0.3001. The endpoint of e
  // takes 1.0 and leaves out 0.9999999999, multiple shooting keeps the record at 0.0 and drops
  // 0.5, and the endpoint of T picks the record at 1.0 with value 6.
  const std::vector<Expected> expected = {
      {{0.0, 0.5, 1.0}, {4.0, 5.0, 6.0}, {0.1, 0.5, 0.9}},
      {{0.30000000000001}, {1.0}, {0.3}},
      {{1.0}, {2.0}, {0.7}},
      {{0.0}, {3.0}, {0.8}},
      {{1.0}, {6.0}, {0.9}},
      {{}, {}, {}},
  };
  // Asserted, not just expected, because the loop indexes the output by the size of the expected
  // table.
  ASSERT_EQ(out.nonlinearConstraints.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = out.nonlinearConstraints[i];
    EXPECT_EQ(c.name, stage.constraints[i].name);
    // The cast compares the numeric values of two separate enums, so both have to number their
    // constraint types alike.
    EXPECT_EQ(c.type, static_cast<UserOutput::ConstraintOutput::ConstraintType>(stage.constraints[i].type));
    EXPECT_EQ(c.upperScaling, 2.0);
    EXPECT_EQ(c.lowerBound, 0.0);
    // A constraint without records still gets one grid, with empty vectors inside, so readers may
    // index grid 0 in either case.
    ASSERT_EQ(c.grids.size(), 1u) << i;
    EXPECT_EQ(c.grids[0].timePoints, expected[i].times) << i;
    EXPECT_EQ(c.grids[0].values, expected[i].values) << i;
    EXPECT_EQ(c.grids[0].lagrangeMultiplier, expected[i].multipliers) << i;
  }
  EXPECT_TRUE(out.linearConstraints.empty());
  EXPECT_EQ(out.objective.name, "obj");
  EXPECT_EQ(out.objective.type, UserOutput::ConstraintOutput::ENDPOINT);
  EXPECT_EQ(out.objective.grids.at(0).values, std::vector<double>{3.5});
  ASSERT_EQ(out.customObjectives.size(), 1u);
  EXPECT_EQ(out.customObjectives[0].name, "penalty");
  EXPECT_EQ(out.customObjectives[0].value, 0.125);
  EXPECT_EQ(out.customObjectives[0].firstSensitivity.values, custom.firstSensitivity.values);
}

TEST(OptimizerConversion, MultiplierRule)
{
  struct Case
  {
    const char* what;
    double recordLower, recordUpper, value, expected;
  };
  // Declared bounds 0 and 10; the record's multiplier is 2.
  const std::vector<Case> cases = {
      {"record carries the declared bounds, inactive value", 0.0, 10.0, 5.0, 2.0},
      {"record without bounds, inactive value", -1e300, 1e300, 5.0, 0.0},
      {"record without bounds at the upper bound", -1e300, 1e300, 10.0, 0.0},
      {"record without bounds at the lower bound", -1e300, 1e300, 0.0, 0.0},
      {"record with the declared lower bound at the lower bound", 0.0, 1e300, 0.0, 2.0},
      {"record with the declared upper bound at the upper bound", -1e300, 10.0, 10.0, 2.0},
  };
  for (const auto& c : cases) {
    std::vector<RuvoOutput::ConstraintOutput> records = {runConstraint("x", 1, 0.5, c.value, 2.0, c.recordLower,
                                                                       c.recordUpper)};
    const auto out = IOConversions().i2oConvertConstraint(declared("x", UC::PATH), records);
    EXPECT_EQ(out.grids.at(0).lagrangeMultiplier.at(0), c.expected) << c.what;
  }
}

TEST(OptimizerConversion, UnknownConstraintTypesAreRefused)
{
  RuvoOutput::OptimizerStageOutput run;
  run.objective = runConstraint("obj", 5, 1.0, 3.5, 1.0);
  run.nonlinearConstraints = {runConstraint("x", 1, 0.5, 1.0, 0.0)};
  IOConversions io;
  // The value 4 is no known declared type, while the name x does match a record, so the refusal
  // comes while that record is being handled.
  UserInput::OptimizerStageInput stage(declared("obj", UC::ENDPOINT), {declared("x", static_cast<UC::ConstraintType>(4))});
  try {
    io.i2oConvertOptimizerStage(stage, run);
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown constraint type");
  }
  // Without a matching record the type is refused at another place. The two messages differ in
  // capital letter and full stop, and the exact string comparison tells them apart.
  stage.constraints[0].name = "y"; // no record with its name
  try {
    io.i2oConvertOptimizerStage(stage, run);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown constraint type.");
  }
}

TEST(OptimizerConversion, OptimizerSummaryAndFlags)
{
  IOConversions io;
  RuvoOutput::Output run;
  run.optimizerOutput.objVal = 2.5;
  run.optimizerOutput.intermConstrVio = 1e-3;
  run.optimizerOutput.secondOrder.indicesHessian = {{"p", 0}};
  run.optimizerOutput.secondOrder.values = {{4.0}};
  UserInput::OptimizerInput in;
  in.type = UserInput::OptimizerInput::SLSQP;
  in.globalConstraints = {declared("g", UC::ENDPOINT)};
  // Flags 0 to 5 keep their number in the output enum.
  for (int flag = 0; flag <= 5; ++flag) {
    run.optimizerOutput.resultFlag = flag;
    EXPECT_EQ(io.i2oConvertOptimizer(in, run).resultFlag, flag);
  }
  // A number outside that range is reported as FAILED.
  run.optimizerOutput.resultFlag = 9;
  const auto out = io.i2oConvertOptimizer(in, run);
  EXPECT_EQ(out.resultFlag, UserOutput::OptimizerOutput::FAILED);
  EXPECT_EQ(out.type, UserOutput::OptimizerOutput::SLSQP);
  EXPECT_EQ(out.objVal, 2.5);
  EXPECT_EQ(out.intermConstrVio, 1e-3);
  EXPECT_EQ(out.secondOrder.indicesHessian, run.optimizerOutput.secondOrder.indicesHessian);
  EXPECT_EQ(out.secondOrder.values, run.optimizerOutput.secondOrder.values);
  // This conversion leaves the global constraints empty although one is declared. Filling them is
  // left to createOptimizerOutput, tested below.
  EXPECT_TRUE(out.globalConstraints.empty());
  EXPECT_TRUE(out.linearConstraints.empty());

  in.type = static_cast<UserInput::OptimizerInput::OptimizerType>(12);
  // The target is preset to NPSOL so that the unknown type 12 can be seen to leave it untouched.
  UserOutput::OptimizerOutput kept;
  kept.type = UserOutput::OptimizerOutput::NPSOL;
  io.i2oConvertOptimizationType(in, kept);
  EXPECT_EQ(kept.type, UserOutput::OptimizerOutput::NPSOL);
}

TEST(OptimizerConversion, BuildersFromTheMetaData)
{
  IOConversions io;
  // Twelve constraints take the generated names into two digits: the suffix is the plain index
  // from zero, without padding.
  LinearBoundsMetaData metaData(12);
  RuvoOutput::OptimizerOutput run;
  run.resultFlag = 0;
  run.objVal = 3.0;
  const auto linear = io.createLinearConstraintVector(metaData, run);
  ASSERT_EQ(linear.size(), 12u);
  EXPECT_EQ(linear.front().name, "Linear0");
  EXPECT_EQ(linear.back().name, "Linear11");
  EXPECT_EQ(linear[3].lowerBound, 3.0);
  EXPECT_EQ(linear[3].upperBound, 13.0);
  EXPECT_EQ(linear[3].type, UserOutput::ConstraintOutput::POINT);
  // Only name, type and bounds are filled in; no values over time are attached.
  EXPECT_TRUE(linear[3].grids.empty());

  UserInput::OptimizerInput in;
  in.type = UserInput::OptimizerInput::IPOPT;
  in.globalConstraints = {declared("g", UC::ENDPOINT, 1.0, 1.0, 2.0)};
  const auto out = io.createOptimizerOutput(in, run, metaData);
  EXPECT_EQ(out.type, UserOutput::OptimizerOutput::IPOPT);
  EXPECT_EQ(out.resultFlag, UserOutput::OptimizerOutput::OK);
  // The objective value 3.0 of the run is not taken over. The metadata's own objective also
  // returns 0.0, so this check cannot tell a default from a value read there.
  EXPECT_EQ(out.objVal, 0.0);
  ASSERT_EQ(out.globalConstraints.size(), 1u);
  EXPECT_EQ(out.globalConstraints[0].name, "g");
  EXPECT_EQ(out.globalConstraints[0].lowerBound, 1.0);
  // The declared global constraint gets its bounds and a single grid, which stays empty.
  ASSERT_EQ(out.globalConstraints[0].grids.size(), 1u);
  EXPECT_TRUE(out.globalConstraints[0].grids[0].timePoints.empty());
  EXPECT_EQ(out.linearConstraints.size(), 12u);

  auto input = userInput({userStage("a", {}), userStage("b", {})});
  input.optimizerInput = in;
  input.totalEndTimeUpperBound = 4.0;
  const auto whole = io.createOptimizationOutput(input, metaData, run);
  EXPECT_EQ(whole.stages.size(), 2u);
  // The 4.0 set on the input is not carried over; the output holds 1e300 instead.
  EXPECT_EQ(whole.totalEndTimeUpperBound, 1e300);
  EXPECT_EQ(whole.optimizerOutput.linearConstraints.size(), 12u);
}
