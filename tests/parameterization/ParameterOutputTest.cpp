/*
 * Checks how recorded constraint gradients become output records for single parameters and for
 * whole grids. A record holds one gradient row per constraint and one column per sensitivity
 * parameter; the output picks the requested parameters by index and renumbers their columns from
 * 0. Parameter and grid outputs contain the same selection next to values, durations and flags.
 * Records without gradients are left out, and a gradient count that does not fit raises
 * MissingOutputException.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "parameterization/MetaDataException.hpp"
#include "parameterization/ParameterizationGrid.hpp"
#include "ParameterizationFakes.hpp"

namespace
{
SavedOptDataStruct makeRecord(std::vector<int> esoIndices, std::vector<unsigned> sensParams, std::vector<double> gradients)
{
  SavedOptDataStruct r;
  r.esoIndices = std::move(esoIndices);
  r.sensParamIndices = std::move(sensParams);
  // Reads the size from the record, because sensParams has been moved from by now.
  r.numSensParams = static_cast<unsigned>(r.sensParamIndices.size());
  r.gradients = utils::Array<double>(static_cast<unsigned>(gradients.size()), gradients.data());
  return r;
}

std::shared_ptr<GenericEso> makeEso()
{
  // The expected results below rely on the names v0, v1 and v2 for the variable indices 0 to 2.
  return std::make_shared<ptest::FakeEso>(3, 1, std::vector<ptest::Triplet>{}, std::vector<int>{}, std::vector<int>{});
}
} // namespace

TEST(ParameterOutput, SensitivityRecordsPerTimeIndex)
{
  auto eso = makeEso();
  EXPECT_TRUE(Parameter::createSensitivityOutputVector({}, eso, {0, 1}).empty());

  std::map<unsigned, SavedOptDataStruct> data;
  // Time index 7: constraints on v0 and v2, sensitivity parameters {3, 9}; requested {5, 9}.
  data.emplace(7u, makeRecord({0, 2}, {3, 9}, {1.0, 2.0, 3.0, 4.0}));
  // Time index 2: two constraints on the same variable; parameters {9, 5}.
  data.emplace(2u, makeRecord({1, 1}, {9, 5}, {10.0, 20.0, 30.0, 40.0}));
  // Time index 4: constraints recorded, gradients not yet stored.
  data.emplace(4u, makeRecord({0}, {5}, {}));
  // Time index 5: no constraint, no gradients.
  data.emplace(5u, makeRecord({}, {5}, {}));

  // Two of the four records remain: those at 4 and 5 carry no gradients and are skipped, not
  // treated as an error. The map's key order decides the order of the results, not the order of
  // insertion.
  auto out = Parameter::createSensitivityOutputVector(data, eso, {5, 9});
  ASSERT_EQ(out.size(), 2u);
  // Ascending time index: 2 first.
  EXPECT_EQ(out[0].mapParamsCols, (std::map<int, int>{{0, 5}, {1, 9}}));
  EXPECT_EQ(out[0].mapConstrRows, (std::map<std::string, int>{{"v1", 0}}));
  // The record lists its parameters as 9, 5, so the stored row 10, 20 turns into 20, 10 for the
  // request 5, 9. Both constraints are on v1, whose name keeps the first row 0, while both rows of
  // values are delivered.
  EXPECT_EQ(out[0].values, (std::vector<std::vector<double>>{{20.0, 10.0}, {40.0, 30.0}}));
  // Parameter 5 is missing in this record, so 9 moves up to column 0 and no gap is left. Its
  // stored second column gives 2 and 4.
  EXPECT_EQ(out[1].mapParamsCols, (std::map<int, int>{{0, 9}}));
  EXPECT_EQ(out[1].mapConstrRows, (std::map<std::string, int>{{"v0", 0}, {"v2", 1}}));
  EXPECT_EQ(out[1].values, (std::vector<std::vector<double>>{{2.0}, {4.0}}));

  // Gradients that do not fit the constraints and parameters.
  struct Bad
  {
    std::vector<int> eso;
    std::vector<double> gradients;
  };
  // One gradient without a constraint, and three gradients where one constraint and two parameters
  // call for two. Each is added to data that gave results above, so a single bad record makes the
  // whole call throw.
  for (auto const& bad : {Bad{{}, {1.0}}, Bad{{0}, {1.0, 2.0, 3.0}}}) {
    std::map<unsigned, SavedOptDataStruct> broken = data;
    broken.emplace(9u, makeRecord(bad.eso, {5, 9}, bad.gradients));
    try {
      Parameter::createSensitivityOutputVector(broken, eso, {5});
      FAIL() << "expected MissingOutputException";
    } catch (MissingOutputException const& e) {
      EXPECT_STREQ(e.what(), "MetaDataException: output fields had fewer entries than expected.");
    }
  }
}

// Several sets of parameters from one pass over the records: each set gets what a call of its
// own gives, also for an empty set, indices a record lacks, a set naming an index twice and a
// record whose parameters repeat one (its first column counts).
TEST(ParameterOutput, SeveralSetsOfParametersInOnePass)
{
  auto eso = makeEso();
  std::map<unsigned, SavedOptDataStruct> data;
  data.emplace(7u, makeRecord({0, 2}, {3, 9}, {1.0, 2.0, 3.0, 4.0}));
  data.emplace(2u, makeRecord({1, 1}, {9, 5}, {10.0, 20.0, 30.0, 40.0}));
  data.emplace(4u, makeRecord({0}, {5}, {}));
  data.emplace(8u, makeRecord({2}, {5, 5}, {7.0, 8.0}));
  using Rows = std::vector<std::vector<double>>;
  using Columns = std::map<int, int>;
  struct Expected
  {
    std::vector<Columns> columns;  // per kept record: time index 2, 7, 8
    std::vector<Rows> values;
  };
  const std::vector<std::vector<unsigned>> sets = {{5, 9}, {}, {9, 9, 3}, {42}};
  // For the set {9, 9, 3}, time index 2 stores 10, 20 for 9, 5 and yields 10, 10, as 3 is absent;
  // index 7 stores 1, 2 for 3, 9 and yields 2, 2, 1. Where nothing matches, the record still stays
  // with one empty row per constraint, so the records line up across the sets.
  const std::vector<Expected> expected = {
      {{{{0, 5}, {1, 9}}, {{0, 9}}, {{0, 5}}}, {{{20.0, 10.0}, {40.0, 30.0}}, {{2.0}, {4.0}}, {{7.0}}}},
      {{{}, {}, {}}, {{{}, {}}, {{}, {}}, {{}}}},
      {{{{0, 9}, {1, 9}}, {{0, 9}, {1, 9}, {2, 3}}, {}},
       {{{10.0, 10.0}, {30.0, 30.0}}, {{2.0, 2.0, 1.0}, {4.0, 4.0, 3.0}}, {{}}}},
      {{{}, {}, {}}, {{{}, {}}, {{}, {}}, {{}}}},
  };
  const std::vector<std::map<std::string, int>> rowNames = {{{"v1", 0}}, {{"v0", 0}, {"v2", 1}}, {{"v2", 0}}};

  const auto all = Parameter::createSensitivityOutputVectors(data, eso, sets);
  ASSERT_EQ(all.size(), sets.size());
  for (std::size_t q = 0; q < sets.size(); ++q) {
    SCOPED_TRACE("set " + std::to_string(q));
    // Running each set alone as well holds the combined pass to the single call, not just to the
    // written values.
    const auto alone = Parameter::createSensitivityOutputVector(data, eso, sets[q]);
    // Time index 4 has no gradients and drops out, leaving 2, 7 and 8.
    ASSERT_EQ(all[q].size(), 3u);
    ASSERT_EQ(alone.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(all[q][r].mapConstrRows, rowNames[r]);
      EXPECT_EQ(all[q][r].mapParamsCols, expected[q].columns[r]);
      EXPECT_EQ(all[q][r].values, expected[q].values[r]);
      EXPECT_EQ(alone[r].mapConstrRows, all[q][r].mapConstrRows);
      EXPECT_EQ(alone[r].mapParamsCols, all[q][r].mapParamsCols);
      EXPECT_EQ(alone[r].values, all[q][r].values);
    }
  }
  EXPECT_TRUE(Parameter::createSensitivityOutputVectors(data, eso, {}).empty());

  std::map<unsigned, SavedOptDataStruct> broken = data;
  // One constraint and two parameters need two gradients, not one. The call throws as a whole,
  // although the sets {} and {42} ask for neither parameter of this record.
  broken.emplace(9u, makeRecord({0}, {5, 9}, {1.0}));
  EXPECT_THROW(Parameter::createSensitivityOutputVectors(broken, eso, sets), MissingOutputException);
}

TEST(ParameterOutput, ParameterRecords)
{
  auto eso = makeEso();
  std::map<unsigned, SavedOptDataStruct> data;
  data.emplace(1u, makeRecord({2}, {0, 4}, {0.5, 0.75}));

  // A parameter without an index cannot be matched to a column, so its sensitivities stay empty
  // although data is present. With index 4 below it finds the second column, 0.75.
  DurationParameter d(3.5);
  auto unnumbered = d.getOutput(eso, data);
  EXPECT_EQ(unnumbered.value, 3.5);
  EXPECT_EQ(unnumbered.name, "");
  EXPECT_EQ(unnumbered.esoIndex, 0);
  ASSERT_EQ(unnumbered.grids.size(), 1u);
  EXPECT_EQ(unnumbered.grids[0].approximationType, 1);
  EXPECT_TRUE(unnumbered.grids[0].hasFreeDuration);
  EXPECT_FALSE(unnumbered.grids[0].isFixed);
  EXPECT_TRUE(unnumbered.grids[0].firstSensitivities.empty());

  d.setParameterIndex(4);
  auto numbered = d.getOutput(eso, data);
  ASSERT_EQ(numbered.grids[0].firstSensitivities.size(), 1u);
  EXPECT_EQ(numbered.grids[0].firstSensitivities[0].values, (std::vector<std::vector<double>>{{0.75}}));
  EXPECT_EQ(numbered.lowerBound, 0.0); // bounds are not reported here

  // The variable index 2 supplies the name, while the parameter index 0 separately selects the
  // column with 0.5.
  InitialValueParameter iv;
  iv.setEsoIndex(2);
  iv.setParameterValue(1.25);
  iv.setParameterIndex(0);
  auto ivOut = iv.getOutput(eso, data);
  EXPECT_EQ(ivOut.name, "v2");
  EXPECT_EQ(ivOut.esoIndex, 2);
  EXPECT_EQ(ivOut.value, 1.25);
  EXPECT_EQ(ivOut.grids[0].firstSensitivities[0].values, (std::vector<std::vector<double>>{{0.5}}));

  // A substitute reports its wrapped parameter.
  auto wrapped = std::make_shared<ControlParameter>();
  wrapped->setParameterValue(2.0);
  wrapped->setParameterIndex(4);
  auto partner = std::make_shared<ControlParameter>();
  // The partner and the factor 0.5 leave no mark on the output: the value is the plain 2, and the
  // column belongs to index 4.
  SubstituteParameter s(wrapped, partner, 0.5);
  auto sOut = s.getOutput(eso, data);
  EXPECT_EQ(sOut.value, 2.0);
  EXPECT_EQ(sOut.grids[0].firstSensitivities[0].mapParamsCols, (std::map<int, int>{{0, 4}}));
}

TEST(ParameterOutput, GridRecords)
{
  auto eso = makeEso();
  ParameterizationGrid grid(2, PIECEWISE_LINEAR);
  grid.setAllParameterizationValues({1.0, 2.0, 3.0});
  grid.setDurationValue(4.0);
  auto p = grid.getAllControlParameter();
  for (int i = 0; i < 3; ++i) {
    p[static_cast<std::size_t>(i)]->setParameterIndex(i);
    p[static_cast<std::size_t>(i)]->setLagrangeMultiplier(0.1 * (i + 1));
  }
  // Takes the middle parameter and the duration out of the sensitivities. The grid still reports
  // all three values, but the multiplier 0.2 of p[1] comes out as 0 and its column is dropped; the
  // grid counts as fixed, without a free duration.
  p[1]->setWithSensitivity(false);
  grid.getDurationPointer()->setWithSensitivity(false);

  std::map<unsigned, SavedOptDataStruct> data;
  // The columns are stored as 2, 1, 0, so 9 belongs to parameter 0 and 7 to parameter 2. The
  // output row follows the grid instead and reads 9, 7.
  data.emplace(3u, makeRecord({0}, {2, 1, 0}, {7.0, 8.0, 9.0}));
  auto out = grid.createParameterGridOutput(data, eso);
  EXPECT_EQ(out.approximationType, 2);
  EXPECT_TRUE(out.isFixed);
  EXPECT_FALSE(out.hasFreeDuration);
  EXPECT_EQ(out.duration, 4.0);
  EXPECT_EQ(out.timePoints, std::vector<double>({0.0, 0.5, 1.0}));
  EXPECT_EQ(out.values, std::vector<double>({1.0, 2.0, 3.0}));
  ASSERT_EQ(out.lagrangeMultipliers.size(), 3u);
  EXPECT_DOUBLE_EQ(out.lagrangeMultipliers[0], 0.1);
  EXPECT_EQ(out.lagrangeMultipliers[1], 0.0);
  EXPECT_DOUBLE_EQ(out.lagrangeMultipliers[2], 0.3);
  ASSERT_EQ(out.firstSensitivities.size(), 1u);
  // Columns in grid order of the parameters with sensitivities: 0, then 2.
  EXPECT_EQ(out.firstSensitivities[0].mapParamsCols, (std::map<int, int>{{0, 0}, {1, 2}}));
  EXPECT_EQ(out.firstSensitivities[0].values, (std::vector<std::vector<double>>{{9.0, 7.0}}));

  // The counterpart with untouched flags: its duration counts as free. Without records the
  // sensitivities are simply empty.
  ParameterizationGrid free(1, PIECEWISE_CONSTANT);
  free.setDurationValue(1.0);
  auto freeOut = free.createParameterGridOutput({}, eso);
  EXPECT_EQ(freeOut.approximationType, 1);
  EXPECT_FALSE(freeOut.isFixed);
  EXPECT_TRUE(freeOut.hasFreeDuration);
  EXPECT_TRUE(freeOut.firstSensitivities.empty());
}
