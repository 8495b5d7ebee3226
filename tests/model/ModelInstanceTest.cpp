// Fresh instances of model objects (GenericEso::newInstance): the same model, class and library,
// in the state of a newly made object whatever the source's state, independent of the source; a
// compiled model's instance runs the library its source loaded, an FMU's instance is made from the
// folder its archive was unpacked into.
#include "model/FMIGenericEso.hpp"
#include "model/GenericEsoFactory.hpp"
#include "model/KelmGenericEso.hpp"

#include "FMUTestSupport.hpp"
#include "KelmFixtures.hpp"
#include "foundation/FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace model_instance_test
{
namespace
{
namespace fs = std::filesystem;

// Everything the interface tells of a model object at its current point.
struct Snapshot
{
  // The fields keep what the object reports, grouped by type so that expectSame can compare whole
  // vectors. Several lists share one vector without separators; equal counts guarantee that they
  // split at the same places.
  std::string model;
  int type = -1;
  std::vector<int> counts;
  std::vector<std::string> names;
  std::vector<int> indices;
  // The current conditions followed by the locks, so two entries for each condition.
  std::vector<int> conditions;
  // Time, variable values, derivatives, residuals, Jacobian values and differential Jacobian
  // values, in that order. The time is always there, so the vector is never empty.
  std::vector<double> values;
};

// Calls get(n, buffer) and returns the n entries it wrote. The buffer has at least one element, so
// that get receives a valid pointer even for n = 0: a single zero is allocated, get is called with
// 0, and the resize returns an empty list.
template <class Get>
std::vector<int> intList(int n, Get get)
{
  std::vector<int> v(static_cast<std::size_t>(std::max(n, 1)), 0);
  get(n, v.data());
  v.resize(static_cast<std::size_t>(n));
  return v;
}

template <class Get>
std::vector<double> doubleList(int n, Get get)
{
  std::vector<double> v(static_cast<std::size_t>(std::max(n, 1)), 0.0);
  get(n, v.data());
  v.resize(static_cast<std::size_t>(n));
  return v;
}

void append(std::vector<int>& to, const std::vector<int>& from) { to.insert(to.end(), from.begin(), from.end()); }
void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Reads the object only through the interface and evaluates residuals and Jacobians at its current
// point, without setting anything first. A nonzero status of an evaluation is recorded as a test
// failure, but the snapshot goes on and keeps what the buffer holds.
Snapshot snapshot(GenericEso& eso)
{
  Snapshot s;
  s.model = eso.getModel();
  s.type = eso.getType();
  const int nVariables = eso.getNumVariables(), nStates = eso.getNumStates(), nEquations = eso.getNumEquations();
  const int nDiff = eso.getNumDifferentialVariables(), nAlg = eso.getNumAlgebraicVariables();
  const int nNonZeroes = eso.getNumNonZeroes(), nDiffNonZeroes = eso.getNumDifferentialNonZeroes();
  const int nConditions = eso.getNumConditions();
  s.counts = {nVariables, nStates, nEquations, nDiff, nAlg, eso.getNumParameters(), nNonZeroes, nDiffNonZeroes,
              eso.getNumInitialNonZeroes(), nConditions, eso.getNumDiffEquations(), eso.getNumAlgEquations()};
  eso.getVariableNames(s.names);
  // The order of these appends is part of the comparison: both snapshots must come from this
  // function, as an entry has a meaning only by its position.
  append(s.indices, intList(nDiff, [&](int n, int* v) { eso.getDifferentialIndex(n, v); }));
  append(s.indices, intList(nAlg, [&](int n, int* v) { eso.getAlgebraicIndex(n, v); }));
  append(s.indices, intList(eso.getNumDiffEquations(), [&](int n, int* v) { eso.getDiffEquationIndex(n, v); }));
  append(s.indices, intList(eso.getNumAlgEquations(), [&](int n, int* v) { eso.getAlgEquationIndex(n, v); }));
  // cols takes its length from rows, which is declared before it in the same statement and already
  // has its size.
  std::vector<int> rows(static_cast<std::size_t>(nNonZeroes)), cols(rows.size());
  eso.getJacobianStruct(nNonZeroes, rows.data(), cols.data());
  append(s.indices, rows);
  append(s.indices, cols);
  std::vector<int> diffRows(static_cast<std::size_t>(nDiffNonZeroes)), diffCols(diffRows.size());
  eso.getDiffJacobianStruct(nDiffNonZeroes, diffRows.data(), diffCols.data());
  append(s.indices, diffRows);
  append(s.indices, diffCols);
  append(s.conditions, intList(nConditions, [&](int n, int* v) { eso.getCurrentConditions(n, v); }));
  append(s.conditions, intList(nConditions, [&](int n, int* v) { eso.getLocks(n, v); }));

  s.values.push_back(eso.getIndependentVariable());
  append(s.values, doubleList(nVariables, [&](int n, double* v) { eso.getAllVariableValues(n, v); }));
  append(s.values, doubleList(nDiff, [&](int n, double* v) { eso.getDerivativeValues(n, v); }));
  append(s.values, doubleList(nEquations, [&](int n, double* v) { EXPECT_EQ(eso.getAllResiduals(n, v), 0); }));
  append(s.values, doubleList(nNonZeroes, [&](int n, double* v) { EXPECT_EQ(eso.getJacobianValues(n, v), 0); }));
  append(s.values,
         doubleList(nDiffNonZeroes, [&](int n, double* v) { EXPECT_EQ(eso.getDiffJacobianValues(n, v), 0); }));
  return s;
}

// Compares representations, not numbers: 0.0 and -0.0 count as different, and a NaN equals a NaN
// of the same bits, where == would say the opposite in both cases. The size is checked first, so
// memcmp never reads past the shorter vector.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expectSame(const Snapshot& expected, const Snapshot& actual, const std::string& what)
{
  EXPECT_EQ(actual.model, expected.model) << what;
  EXPECT_EQ(actual.type, expected.type) << what;
  EXPECT_EQ(actual.counts, expected.counts) << what;
  EXPECT_EQ(actual.names, expected.names) << what;
  EXPECT_EQ(actual.indices, expected.indices) << what;
  EXPECT_EQ(actual.conditions, expected.conditions) << what;
  EXPECT_TRUE(sameBits(actual.values, expected.values)) << what << ": values, residuals or Jacobians differ";
}

// Moves the object away from where a new one starts: every value, the derivatives, the time and,
// for a model with conditions, the condition states (which changes its mode and structure).
void disturb(GenericEso& eso)
{
  std::vector<double> values(static_cast<std::size_t>(eso.getNumVariables()));
  eso.getAllVariableValues(static_cast<int>(values.size()), values.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The offset grows with the index (0.25, 0.5, 0.75 for the first three), so variables that
    // start equal end up different, and values stored in the wrong order would show.
    values[i] += 0.25 * static_cast<double>(i + 1);
  }
  eso.setAllVariableValues(static_cast<int>(values.size()), values.data());
  // The buffer has at least one element for a valid pointer, while the call below passes the true
  // count, which may be 0.
  std::vector<double> derivatives(static_cast<std::size_t>(std::max(eso.getNumDifferentialVariables(), 1)), 0.75);
  eso.setDerivativeValues(eso.getNumDifferentialVariables(), derivatives.data());
  eso.setIndependentVariable(0.5);
  const int nConditions = eso.getNumConditions();
  if (nConditions > 0) {
    // Read after the values and the time have been set, so the flip starts from what the object
    // reports at that moment.
    std::vector<int> flipped = intList(nConditions, [&](int n, int* v) { eso.getCurrentConditions(n, v); });
    for (int& c : flipped) {
      // Turns 0 into 1 and 1 into 0, which relies on conditions being reported as 0 or 1.
      c = 1 - c;
    }
    eso.setConditions(nConditions, flipped.data());
    eso.setLocks(nConditions, flipped.data());
  }
}

FactoryInput::EsoInput esoInput(const std::string& model, EsoType type, const std::string& initialModel = "")
{
  FactoryInput::EsoInput eso;
  eso.model = model;
  eso.type = type;
  eso.initialModel = initialModel;
  // Only FMUs get a nonzero tolerance; the other types pass 0.0.
  eso.relativeFmuTolerance = type == FMI ? 1e-6 : 0.0;
  return eso;
}
} // namespace

// For each kind of model, a separate object from the factory supplies the expected start state,
// while the source is moved away before it is asked for an instance. An instance that took over
// the source's current values would therefore differ from the expected snapshot.
TEST(ModelInstance, IsANewObjectOfTheSameModelInItsStartStateAndIndependentOfItsSource)
{
  struct Case
  {
    std::string what;
    FactoryInput::EsoInput eso;
  };
  const Case cases[] = {
      {"compiled model with a condition", esoInput(kelm_fixtures::modelPath("switching"), KELM)},
      {"compiled model with an initialization model",
       esoInput(kelm_fixtures::modelPath("tank"), KELM, kelm_fixtures::modelPath("tank_init"))},
      {"FMU from an archive", esoInput(fmutest::archive("noevents"), FMI)},
      {"FMU from a folder", esoInput(fmutest::unpacked("noevents"), FMI)},
  };
  const GenericEsoFactory factory;
  for (const Case& c : cases) {
    const std::shared_ptr<GenericEso> source = factory.create(c.eso);
    const Snapshot start = snapshot(*factory.create(c.eso));
    disturb(*source);
    const Snapshot disturbed = snapshot(*source);
    // Without this check the comparisons below could pass for a source that never moved. A failure
    // ends the whole test, including the remaining cases.
    ASSERT_FALSE(sameBits(disturbed.values, start.values)) << c.what << ": the source left its start state";

    const std::shared_ptr<GenericEso> instance = source->newInstance();
    ASSERT_TRUE(instance) << c.what;
    EXPECT_NE(instance.get(), source.get()) << c.what;
    // typeid of the dereferenced pointers gives the dynamic class, not GenericEso.
    EXPECT_EQ(typeid(*instance), typeid(*source)) << c.what;
    EXPECT_NE(dynamic_cast<GenericEso2ndOrder*>(instance.get()), nullptr) << c.what;
    expectSame(start, snapshot(*instance), c.what + ": instance of a used object");

    // Either object can be changed without touching the other.
    disturb(*instance);
    expectSame(disturbed, snapshot(*source), c.what + ": source after its instance changed");
    // The source is still disturbed here, and so is its first instance; neither may show in a
    // second one.
    expectSame(start, snapshot(*source->newInstance()), c.what + ": another instance");
  }
}

TEST(ModelInstance, OfACompiledModelRunsTheLibraryItsSourceLoadedWhateverTheWorkingDirectory)
{
  // Two different models under one relative name, in two folders.
  fndtest::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::copy_file(kelm_fixtures::modelPath("decay"), dir.path() / "a" / "libmodel.so");
  fs::copy_file(kelm_fixtures::modelPath("switching"), dir.path() / "b" / "libmodel.so");
  std::unique_ptr<KelmGenericEso> source;
  {
    fndtest::WorkingDirectoryGuard inA(dir.path() / "a");
    source = std::make_unique<KelmGenericEso>("./libmodel.so");
  }
  KelmGenericEso decay(kelm_fixtures::modelPath("decay"));
  // From here on the same relative name leads to the switching model, so opening it again by name
  // would give the wrong library. The guard is declared after dir and is therefore destroyed
  // before it.
  fndtest::WorkingDirectoryGuard inB(dir.path() / "b");
  const std::shared_ptr<GenericEso> instance = source->newInstance();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->getModel(), "./libmodel.so");
  std::vector<std::string> names;
  instance->getVariableNames(names);
  std::vector<std::string> decayNames;
  decay.getVariableNames(decayNames);
  EXPECT_EQ(names, decayNames) << "the instance is the model of folder a";
  // The same loaded code, not a second load of the library.
  const auto& own = dynamic_cast<KelmGenericEso&>(*instance).library();
  // Compares entry points of the two objects' libraries; equal addresses mean that both call the
  // same code in memory.
  EXPECT_EQ(own.res, source->library().res);
  EXPECT_EQ(own.jsp_res, source->library().jsp_res);
}

TEST(ModelInstance, OfAnFmuIsAFreshFmuInstanceFromTheUnpackedFolder)
{
  fndtest::TempDir dir;
  const fs::path archive = dir.path() / "unit.fmu";
  fs::copy_file(fmutest::archive("noevents"), archive);
  // Computed while the archive still exists, since the hash is taken from that file, which is
  // removed further down.
  const fs::path unpackedBinary = dir.path() / ("unit_unzip_" + FMILoader::computeFmuContentHash(archive.string())) /
                                  "binaries" / "linux64" / "ruvo_fmu_noevents.so";
  FMIGenericEso source(archive.string(), 1e-6);
  fmutest::FixtureLibrary unit(unpackedBinary.string());
  ASSERT_TRUE(unit.loaded());
  // The source accounts for this one instance, so the fixture's own handle adds none to the count.
  // It is the baseline for the counts below: 1, then 2 with the new instance, then 1 again.
  ASSERT_EQ(unit.liveInstances(), 1);
  // Nothing is read from the archive any more.
  fs::remove(archive);
  {
    const std::shared_ptr<GenericEso> instance = source.newInstance();
    ASSERT_TRUE(instance);
    // The instance still reports the archive's path as its model, although the file is gone.
    EXPECT_EQ(instance->getModel(), archive.string());
    EXPECT_EQ(unit.liveInstances(), 2) << "an FMU instance of its own";
  }
  // The shared pointer was the only owner, so the end of the block released the new FMU instance
  // and left the source's alive.
  EXPECT_EQ(unit.liveInstances(), 1);
}

} // namespace model_instance_test
