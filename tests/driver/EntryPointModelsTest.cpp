// The entry points that run or convert on their own take the model objects they use: runProblem
// for its run, createProblemInput for its conversion. Over a model object that another run has
// taken they work on an instance of their own, and give the same result as over a free one.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "model/GenericEso.hpp"
#include "model/RunModels.hpp"
#include "problems/ExampleProblems.hpp"

namespace entry_point_models_test
{
namespace
{
const std::string unitDir =
    (kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus" / "noevents").string();

// The number of FMU instances the unit has made so far.
class Instantiations
{
public:
  Instantiations() : m_handle(dlopen((unitDir + "/binaries/linux64/ruvo_fmu_noevents.so").c_str(), RTLD_NOW))
  {
    if (m_handle) {
      m_count = reinterpret_cast<int (*)()>(dlsym(m_handle, "ruvoFixtureInstantiations"));
    }
  }
  ~Instantiations()
  {
    if (m_handle) {
      dlclose(m_handle);
    }
  }
  Instantiations(const Instantiations&) = delete;
  Instantiations& operator=(const Instantiations&) = delete;
  int count() const { return m_count ? m_count() : -1; }

private:
  void* m_handle = nullptr;
  int (*m_count)() = nullptr;
};

// A simulation of the unpacked fixture FMU from s1 = 1, s2 = 2 with u = 0.5 over [0, 2].
UserInput::Input simulation()
{
  UserInput::StageInput stage = examples::stage(unitDir, examples::fixedDuration(2.0),
                                                {examples::profile("u", 0.0, 1.0, 0.5, 2, 2.0)}, "s2");
  stage.eso.type = FMI;
  UserInput::Input input({stage}, UserInput::Input::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  return input;
}

std::vector<double> trajectories(const RuvoOutput::Output& out)
{
  std::vector<double> values;
  for (const auto& stage : out.stages) {
    for (const auto& state : stage.integrator.states) {
      values.insert(values.end(), state.grid.values.begin(), state.grid.values.end());
    }
  }
  return values;
}
} // namespace

TEST(EntryPointModels, RunProblemAndCreateProblemInputWorkOnInstancesOfTakenModels)
{
  Instantiations unit;
  ASSERT_GE(unit.count(), 0);
  const std::shared_ptr<Logger> logger = dtest::RunLogger().logger;
  const UserInput::Input input = simulation();
  const ProblemInput problem = createProblemInput(input, logger);
  const std::shared_ptr<GenericEso> model = problem.integratorInput.metaDataInput.stages.at(0).esoPtr;
  ASSERT_TRUE(model);
  EXPECT_EQ(model, input.stages[0].esoPtr.load());

  int before = unit.count();
  const std::vector<double> free = trajectories(runProblem(problem, logger));
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(unit.count(), before) << "a free model object serves the run itself";
  EXPECT_FALSE(isTakenByRun(*model)) << "given back when the run returned";

  RunModels otherRun;
  otherRun.use(model);
  before = unit.count();
  const std::vector<double> taken = trajectories(runProblem(problem, logger));
  EXPECT_EQ(unit.count(), before + 1) << "one FMU instance of the run's own";
  ASSERT_EQ(taken.size(), free.size());
  EXPECT_EQ(std::memcmp(taken.data(), free.data(), free.size() * sizeof(double)), 0);

  before = unit.count();
  const ProblemInput converted = createProblemInput(input, logger);
  const std::shared_ptr<GenericEso> own = converted.integratorInput.metaDataInput.stages.at(0).esoPtr;
  EXPECT_EQ(unit.count(), before + 1);
  EXPECT_NE(own, model) << "the conversion did not read the object the other run has";
  EXPECT_EQ(input.stages[0].esoPtr.load(), model) << "the stage keeps its object";
  EXPECT_FALSE(isTakenByRun(*own)) << "the conversion gave its instance back";
  EXPECT_TRUE(isTakenByRun(*model));
}

} // namespace entry_point_models_test
