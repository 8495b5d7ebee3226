// Stage models: reuse of the model in a stage's slot, creation through the hooks, the retry of FMU
// loads that fail with a transient loader error, and the one-model cache of getGenericEsoPtr.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "ConversionTestSupport.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "model/GenericEsoFactory.hpp"
#include "model/KelmGenericEso.hpp"
#include "model/RunModels.hpp"

using namespace ctest;

namespace
{
// The text of a transient loader error, used here both as a complete message and as the start of
// longer ones such as "... #3".
const std::string parsingError = "Ruvo FMI Loader: Error parsing XML, exiting!";

// A plant stage over a model of the given kind, without a model object yet.
UserInput::StageInput plantStageInput(std::string const& model, EsoType type)
{
  UserInput::StageInput s = stage(model, {invariant("k", 0.5)});
  s.eso.type = type;
  return s;
}

UserInput::IntegratorInput::IntegrationOrder firstOrder = UserInput::IntegratorInput::FIRST_FORWARD;
UserInput::IntegratorInput::IntegrationOrder secondOrder = UserInput::IntegratorInput::SECOND_REVERSE;
} // namespace

TEST(ModelCreation, RetryableTextsAreRecognisedAtTheStartOnly)
{
  struct Row
  {
    std::string text;
    bool retryable;
  };
  // The rows probe the edges of the match: extra text after a known start is accepted, a start
  // that is one letter short is not, and a known text further inside the message does not count. A
  // loader message about a missing path is permanent, so it must not match either.
  const Row rows[] = {
      {"Ruvo FMI Loader: Could not create the DLL loading mechanism(C-API test).", true},
      {parsingError, true},
      {"RuVO FMI Loader : Only fmi version 2.0 is supported.", true},
      {"Ruvo FMI Loader: Error parsing XM", false},
      {"Loading failed: Ruvo FMI Loader: Error parsing XML", false},
      {"RuVO FMI Loader: FMU path does not exist: 'a.fmu'.", false},
      {"", false},
  };
  for (Row const& r : rows) {
    EXPECT_EQ(ModelCreation::isRetryableFmuLoadError(std::runtime_error(r.text)), r.retryable) << r.text;
  }
  // A text shorter than the prefix can never start with it; the lengths are passed separately, so
  // the comparison must stop at three bytes instead of reading on.
  EXPECT_FALSE(ModelCreation::startsWith("abc", 3, "abcd", 4));
  EXPECT_TRUE(ModelCreation::startsWith("abcd", 4, "abc", 3));
  EXPECT_TRUE(ModelCreation::startsWith("ab\0x", 4, "ab\0x", 4)) << "the prefix is compared byte by byte";
}

TEST(ModelCreation, RetryLoopCountsAttemptsAndWaitsOnlyForRetryableErrors)
{
  // A fixed seed makes the drawn waits the same on every run.
  std::mt19937 engine(7);
  struct Script
  {
    const char* what;
    // Six calls are the maximum. Five failures leave the sixth call to succeed, six use up all of
    // them, and a permanent error ends the loop after the first call although the script would go
    // on failing.
    int failures;           // attempts that throw before one succeeds
    std::string failure;    // the runtime_error text
    int expectedCalls;
    bool expectedSuccess;
  };
  const Script scripts[] = {
      {"five transient failures, then success", 5, parsingError, 6, true},
      {"six transient failures", 6, parsingError, 6, false},
      {"a permanent failure", 3, "RuVO FMI Loader: FMU path does not exist: 'x'.", 1, false},
      {"success at once", 0, parsingError, 1, true},
  };
  for (Script const& s : scripts) {
    int calls = 0;
    std::vector<long> waits;
    bool succeeded = false;
    std::string error;
    try {
      // The wait is passed in as a function, so the test records the milliseconds instead of
      // sleeping; five real waits of up to 2000 ms could take ten seconds.
      const int value = ModelCreation::withFmuRetries(
          [&] {
            ++calls;
            if (calls <= s.failures) {
              // The number of the call is added to the text, which shows afterwards which of the
              // errors came out: after six failures it must be "#6".
              throw std::runtime_error(s.failure + " #" + std::to_string(calls));
            }
            return 42;
          },
          engine, [&](long ms) { waits.push_back(ms); });
      succeeded = value == 42;
    } catch (std::runtime_error const& e) {
      error = e.what();
    }
    EXPECT_EQ(calls, s.expectedCalls) << s.what;
    EXPECT_EQ(succeeded, s.expectedSuccess) << s.what;
    // There is one wait between two calls and none after the last, whether that one succeeded or
    // failed: six calls give five waits, a single call gives none.
    EXPECT_EQ(waits.size(), static_cast<std::size_t>(s.expectedCalls - 1)) << s.what;
    for (long ms : waits) {
      EXPECT_GE(ms, 1) << s.what;
      EXPECT_LE(ms, 2000) << s.what;
    }
    if (!s.expectedSuccess) {
      EXPECT_EQ(error, s.failure + " #" + std::to_string(calls)) << s.what << ": the last error leaves unchanged";
    }
  }
}

TEST(ModelCreation, RefusedFmusAreNotRetriedButFailedLoadsAre)
{
  // Real loads of fixture FMUs through the factory: what the loader refuses as hostile or
  // malformed has a text of its own and fails at once; a binary that cannot be loaded is retried.
  namespace fs = std::filesystem;
  const fs::path fmus = kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus";
  // The process id keeps test processes that run at the same time out of each other's directory;
  // the removal that follows clears what an earlier process with the same id may have left.
  const fs::path tmp = fs::temp_directory_path() / ("ruvo_retry_" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string so = "binaries/linux64/ruvo_fmu_tank_dir.so";
  // Each case changes its own copy of the tank FMU, so the shared fixture stays intact and every
  // case differs from a working FMU in one point.
  auto copyOfTank = [&](const std::string& name) {
    fs::copy(fmus / "tank_dir", tmp / name, fs::copy_options::recursive);
    return tmp / name;
  };
  const fs::path linked = copyOfTank("linked");
  // The library itself is unchanged and loadable; only its place differs, since the link leads out
  // of the FMU directory. The refusal must therefore come from where the binary lies.
  fs::copy_file(linked / so, tmp / "elsewhere.so");
  fs::remove(linked / so);
  fs::create_symlink(tmp / "elsewhere.so", linked / so);
  const fs::path indicators = copyOfTank("indicators");
  {
    std::ifstream in(indicators / "modelDescription.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const std::string two = "numberOfEventIndicators=\"2\"";
    // Guards the replacement below: if the fixture no longer had this attribute, find would return
    // npos and replace would throw out_of_range.
    ASSERT_NE(xml.find(two), std::string::npos);
    xml.replace(xml.find(two), two.size(), "numberOfEventIndicators=\"3000000000\"");
    std::ofstream(indicators / "modelDescription.xml", std::ios::trunc) << xml;
  }
  const fs::path noBinary = copyOfTank("nobinary");
  // The description stays and only the library is gone, so the failure occurs when the binary is
  // loaded. That text counts as transient, hence the six attempts expected below.
  fs::remove(noBinary / so);
  // A file that is no zip archive at all, one (sparse) above the limit of an archive, and an empty
  // one, which may be an archive whose copy has only begun.
  const fs::path text = tmp / "text.fmu";
  std::ofstream(text) << std::string(4096, 'x');
  const fs::path huge = tmp / "huge.fmu";
  std::ofstream(huge) << "PK";
  // Extends the file without writing data: 4 * 2^30 + 1 = 4294967297 bytes, the number the
  // expected message prints. The two letters written before are those a zip archive begins with.
  fs::resize_file(huge, (4ULL << 30) + 1);
  const fs::path empty = tmp / "empty.fmu";
  std::ofstream(empty.string()).close();

  struct Case
  {
    const char* what;
    fs::path fmu;
    // Only the beginning is compared, since some messages go on with paths or details that are not
    // fixed here.
    std::string start; // of the message
    // One attempt for an FMU the loader refuses, six for an error that may pass; this column is
    // what the test is about.
    std::size_t attempts;
  };
  const Case cases[] = {
      {"binary linked outside", linked, "RuVO FMI Loader: FMU refused: the binary '", 1},
      {"over the limit", indicators, "RuVO FMI Loader: FMU refused: numberOfEventIndicators '3000000000'", 1},
      {"missing FMI function", fmus / "nostepfunction",
       "RuVO FMI Loader: FMU refused: the binary '" + (fmus / "nostepfunction").string() +
           "/binaries/linux64/ruvo_fmu_nostepfunction.so' lacks the FMI function 'fmi2CompletedIntegratorStep'.",
       1},
      {"binary missing", noBinary, "Ruvo FMI Loader: Could not create the DLL loading mechanism (C-API test)!", 6},
      {"no zip archive", text, "RuVO FMI Loader: FMU refused: the file '" + text.string() + "' is not a zip archive.",
       1},
      {"above the limit", huge,
       "RuVO FMI Loader: FMU refused: the archive '" + huge.string() + "' has 4294967297 bytes", 1},
      {"empty", empty, "RuVO FMI Loader : Only fmi version 2.0 is supported by this code.", 6},
  };
  std::mt19937 engine(3);
  for (Case const& c : cases) {
    FactoryInput::EsoInput input;
    input.model = c.fmu.string();
    input.type = FMI;
    input.relativeFmuTolerance = 1e-6;
    std::size_t attempts = 0;
    std::vector<long> waits;
    std::string error;
    // Keeps what the loader prints on stderr out of the test log. GoogleTest allows one such
    // capture at a time, so it has to be ended before the next case starts.
    testing::internal::CaptureStderr();
    try {
      ModelCreation::withFmuRetries(
          [&] {
            ++attempts;
            // A real load through the factory; the model is thrown away because only the number of
            // attempts and the error matter.
            return GenericEsoFactory().create(input);
          },
          engine, [&](long ms) { waits.push_back(ms); });
    } catch (std::runtime_error const& e) {
      error = e.what();
    }
    testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. Should a load succeed against expectation, error
    // stays empty, rfind returns npos and the case fails.
    EXPECT_EQ(error.rfind(c.start, 0), 0u) << c.what << ": " << error;
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_EQ(waits.size(), c.attempts - 1) << c.what;
  }
  fs::remove_all(tmp);
}

TEST(ModelCreation, ExceptionsThatAreNoRuntimeErrorsLeaveAtOnce)
{
  std::mt19937 engine(1);
  int calls = 0;
  EXPECT_THROW(ModelCreation::withFmuRetries(
                   [&]() -> int {
                     ++calls;
                     // The text alone would be retryable, so this shows that the exception type
                     // decides first: anything but a runtime_error passes through after one call
                     // and without a wait.
                     throw std::logic_error(parsingError);
                   },
                   engine, [](long) { ADD_FAILURE() << "no wait expected"; }),
               std::logic_error);
  EXPECT_EQ(calls, 1);
}

TEST(ModelCreation, WaitsAreDrawnOverTheWholeRange)
{
  std::mt19937 engine(3);
  std::vector<long> waits;
  // Every run fails five times and succeeds at the sixth call, so 200 runs give 200 * 5 = 1000
  // waits.
  for (int run = 0; run < 200; ++run) {
    int calls = 0;
    ModelCreation::withFmuRetries(
        [&] {
          if (++calls < 6) {
            throw std::runtime_error(parsingError);
          }
          return 0;
        },
        engine, [&](long ms) { waits.push_back(ms); });
  }
  ASSERT_EQ(waits.size(), 1000u);
  // If the draws are spread evenly over 1 to 2000, about one in twenty lies below 100 and as many
  // above 1900. Among 1000 waits it is practically impossible to miss either end, and the fixed
  // seed makes the outcome repeatable.
  const auto [low, high] = std::minmax_element(waits.begin(), waits.end());
  EXPECT_GE(*low, 1);
  EXPECT_LT(*low, 100) << "short waits occur";
  EXPECT_LE(*high, 2000);
  EXPECT_GT(*high, 1900) << "long waits occur";
}

namespace
{
// Written by the signal handler and read by the test, hence atomic.
std::atomic<int> signalsSeen{0};
void countSignal(int) { ++signalsSeen; }
} // namespace

TEST(ModelCreation, SleepResumesAfterASignalUntilTheWholeTimeHasPassed)
{
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no restart: the signal interrupts nanosleep
  // The former handler is kept and put back at the end, so that later tests in this process do not
  // run with the counting one.
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Taken in the test's own thread, because the signal has to reach exactly the thread that
  // sleeps; a signal sent to the process could be delivered to another one.
  const pthread_t sleeper = pthread_self();
  const auto start = std::chrono::steady_clock::now();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(sleeper, SIGUSR1);
  });
  // The signal arrives after about 20 ms of the 120. Without continuing for the remaining time,
  // the call would return some 100 ms too early.
  ModelCreation::sleepMilliseconds(120);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the former handler is restored: a signal arriving after that could meet the
  // default action of SIGUSR1, which ends the process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(signalsSeen.load(), 1);
  // Only a lower bound is checked, since a busy machine may stretch the sleep by any amount.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 120);
}

TEST(ModelCreation, EsoInputCarriesTheFmuToleranceOnlyForFmus)
{
  InputConverter converter(ScriptedCreation().hooks());
  UserInput::EsoInput eso("tank", KELM);
  eso.initialModel = "tank_init";
  eso.relativeFmuTolerance = 1e-6;
  FactoryInput::EsoInput converted = converter.convertEsoInput(eso);
  EXPECT_EQ(converted.model, "tank");
  EXPECT_EQ(converted.initialModel, "tank_init");
  EXPECT_EQ(converted.type, KELM);
  // The tolerance was set to 1e-6 but the model is a compiled one, so the converted input carries
  // 0. Changing nothing but the type to FMI below brings the value through.
  EXPECT_EQ(converted.relativeFmuTolerance, 0.0);
  eso.type = FMI;
  EXPECT_EQ(converter.convertEsoInput(eso).relativeFmuTolerance, 1e-6);
  // An empty name is refused during the conversion, before a model is requested.
  eso.model.clear();
  EXPECT_THROW(converter.convertEsoInput(eso), MissingModelNameException);
}

TEST(ModelCreation, AModelInTheStageSlotIsReusedWhileItFits)
{
  ScriptedCreation creation;
  InputConverter converter(creation.hooks());
  auto held = plantModel("plant");
  std::vector<UserInput::StageInput> stages = {plantStageInput("plant", KELM)};
  // The held model has the requested name and kind and first order is enough, so the converter
  // must hand out this very object without calling a creation hook.
  stages[0].esoPtr = held;
  auto metaData = converter.createIntegratorMetaDataInput(UserInput::Input::SINGLE_SHOOTING, firstOrder, stages);
  EXPECT_TRUE(creation.requests.empty());
  EXPECT_EQ(metaData.stages.at(0).esoPtr, held);

  // The same records converted again create nothing either.
  converter.createIntegratorMetaDataInput(UserInput::Input::SINGLE_SHOOTING, firstOrder, stages);
  EXPECT_TRUE(creation.requests.empty());
}

TEST(ModelCreation, AModelIsCreatedAnewWhenNameKindOrOrderDoesNotFit)
{
  struct Row
  {
    const char* what;
    std::string heldName;
    EsoType heldType;
    EsoType requestedType;
    UserInput::IntegratorInput::IntegrationOrder order;
  };
  // Each row departs from a fitting model in one respect only, so a failing row points to the
  // comparison that is missing.
  const Row rows[] = {
      {"other name", "plant_old", KELM, KELM, firstOrder},
      {"compiled model held, FMU requested", "plant", KELM, FMI, firstOrder},
      {"FMU held, compiled model requested", "plant", FMI, KELM, firstOrder},
      {"first-order model held, second order requested", "plant", KELM, KELM, secondOrder},
  };
  // Serves as the result of the second-order hook, which needs a real second-order model; only the
  // last row gets it.
  auto tank = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank"));
  for (Row const& r : rows) {
    ScriptedCreation creation;
    creation.make = [&](FactoryInput::EsoInput const& eso, int) {
      auto m = plantModel(eso.model);
      // The new model takes the requested kind, so that the check of getType() below can tell it
      // from the one held before.
      m->type = eso.type;
      return m;
    };
    creation.make2ndOrder = [&](FactoryInput::EsoInput const&, int) { return tank; };
    InputConverter converter(creation.hooks());
    std::vector<UserInput::StageInput> stages = {plantStageInput("plant", r.requestedType)};
    auto held = plantModel(r.heldName);
    held->type = r.heldType;
    stages[0].esoPtr = held;
    auto metaData = converter.createIntegratorMetaDataInput(UserInput::Input::SIMULATION, r.order, stages);
    // The sum covers both hooks: exactly one model is created, and the last row checks further
    // down that it came from the second-order hook.
    const std::size_t created = creation.requests.size() + creation.requests2ndOrder.size();
    EXPECT_EQ(created, 1u) << r.what;
    EXPECT_NE(stages[0].esoPtr, held) << r.what << ": the stage slot holds the new model";
    EXPECT_EQ(metaData.stages.at(0).esoPtr, stages[0].esoPtr) << r.what;
    if (r.order == secondOrder) {
      EXPECT_EQ(creation.requests2ndOrder.size(), 1u) << r.what;
      EXPECT_EQ(stages[0].esoPtr, tank) << r.what;
    } else {
      EXPECT_EQ(stages[0].esoPtr->getType(), r.requestedType) << r.what;
    }
  }
}

namespace
{
// The plant model, making copies of itself as its instances.
class InstancingPlant : public NamedEso
{
public:
  // Copies the NamedEso part of a freshly made plant model, so this class behaves like it except
  // for newInstance.
  InstancingPlant() : NamedEso(*plantModel("plant")) {}
  std::shared_ptr<GenericEso> newInstance() const override
  {
    // Mutable because newInstance is const; the count tells the test how many instances were made
    // from this object.
    ++instances;
    // The instance is a plain NamedEso, not another InstancingPlant, so it differs from the held
    // object and adds nothing to the count.
    return std::make_shared<NamedEso>(*this);
  }
  mutable int instances = 0;
};
} // namespace

TEST(ModelCreation, ARunConvertsWithItsOwnInstanceOfAStageModelAnotherRunHasTaken)
{
  ScriptedCreation creation;
  InputConverter converter(creation.hooks());
  auto held = std::make_shared<InstancingPlant>();
  std::vector<UserInput::StageInput> stages = {plantStageInput("plant", KELM), plantStageInput("fresh", KELM)};
  stages[0].esoPtr = held;
  RunModels otherRun;
  // The other run has to take the model first. The second run then cannot use the object itself
  // and needs an instance of its own.
  otherRun.use(held);
  RunModels run;
  converter.setRunModels(&run);
  // The second pass must find what the first one made: the same instance for stage 0 and the
  // stored model for stage 1.
  for (int conversion = 0; conversion < 2; ++conversion) {
    auto metaData = converter.createIntegratorMetaDataInput(UserInput::Input::SINGLE_SHOOTING, firstOrder, stages);
    const auto own = metaData.stages.at(0).esoPtr;
    EXPECT_NE(own, held) << conversion;
    // Asking the run again for the held model returns the instance it already has, so this
    // compares identity without making another one.
    EXPECT_EQ(own, run.use(held)) << conversion << ": the run's instance of the held model";
    EXPECT_EQ(held->instances, 1) << conversion << ": made once for the run";
    EXPECT_EQ(stages[0].esoPtr, held) << conversion << ": the stage keeps the object it holds";
    // A model the conversion creates is stored in its stage, and the run has it.
    ASSERT_TRUE(stages[1].esoPtr) << conversion;
    EXPECT_EQ(metaData.stages.at(1).esoPtr, stages[1].esoPtr) << conversion;
    EXPECT_TRUE(isTakenByRun(*stages[1].esoPtr.load())) << conversion;
  }
  EXPECT_EQ(creation.requests.size(), 1u) << "only the stage without a model made one";
  // The instance of the held model is the only one counted; the model created for stage 1 belongs
  // to this run from the start and needs no copy.
  EXPECT_EQ(run.ownInstances(), 1u);
}

TEST(ModelCreation, StageFmuCreationIsRetriedButCompiledModelsAreNot)
{
  for (EsoType type : {FMI, KELM}) {
    ScriptedCreation creation;
    creation.make = [](FactoryInput::EsoInput const& eso, int attempt) -> std::shared_ptr<GenericEso> {
      // Attempts count from 1, so five fail and the sixth succeeds, just within the limit of the
      // retry loop.
      if (attempt <= 5) {
        throw std::runtime_error(parsingError);
      }
      auto m = plantModel(eso.model);
      m->type = eso.type;
      return m;
    };
    InputConverter converter(creation.hooks());
    std::vector<UserInput::StageInput> stages = {plantStageInput("plant", type)};
    if (type == FMI) {
      converter.createIntegratorMetaDataInput(UserInput::Input::SIMULATION, firstOrder, stages);
      // Six requests and five waits: the loop goes through to the success, and only then is the
      // model put into the stage's slot.
      EXPECT_EQ(creation.requests.size(), 6u);
      EXPECT_EQ(creation.waits.size(), 5u);
      ASSERT_TRUE(stages[0].esoPtr);
    } else {
      const std::string message = messageOf<std::runtime_error>(
          [&] { converter.createIntegratorMetaDataInput(UserInput::Input::SIMULATION, firstOrder, stages); });
      // The same text that is retried for an FMU leaves at once and unchanged for a compiled
      // model, after one request, without a wait, and with the slot still empty.
      EXPECT_EQ(message, parsingError);
      EXPECT_EQ(creation.requests.size(), 1u);
      EXPECT_TRUE(creation.waits.empty());
      EXPECT_FALSE(stages[0].esoPtr);
    }
  }
}

TEST(ModelCreation, SecondOrderFmuCreationIsRetriedToo)
{
  ScriptedCreation creation;
  auto tank = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank"));
  creation.make2ndOrder = [&](FactoryInput::EsoInput const&, int attempt) -> std::shared_ptr<GenericEso2ndOrder> {
    // Two failures lead to three requests and two waits. The first-order hook must stay unused,
    // which shows that the retry wraps the second-order creation itself.
    if (attempt <= 2) {
      throw std::runtime_error("RuVO FMI Loader : Only fmi version 2.0 is supported.");
    }
    return tank;
  };
  InputConverter converter(creation.hooks());
  std::vector<UserInput::StageInput> stages = {plantStageInput("plant", FMI)};
  stages[0].integrator.parameters = {};
  converter.createIntegratorMetaDataInput(UserInput::Input::SIMULATION, secondOrder, stages);
  EXPECT_EQ(creation.requests2ndOrder.size(), 3u);
  EXPECT_EQ(creation.waits.size(), 2u);
  EXPECT_TRUE(creation.requests.empty());
}

TEST(ModelCreation, AModelTypeTheFactoryDoesNotBuildIsRefused)
{
  // The real factory yields no object for KELM2.
  InputConverter converter;
  std::vector<UserInput::StageInput> stages = {plantStageInput("plant", KELM2)};
  EXPECT_EQ(messageOf<InputException>(
                [&] { converter.createIntegratorMetaDataInput(UserInput::Input::SIMULATION, firstOrder, stages); }),
            "The model 'plant' of type KELM2 cannot be created.");
  EXPECT_FALSE(stages[0].esoPtr);
}

TEST(ModelCreation, SingleModelCacheCreatesOnceAndLogsWhatTheLoaderPrints)
{
  ScriptedCreation creation;
  creation.make = [](FactoryInput::EsoInput const& eso, int) {
    // Stands for a loader that prints to standard output. The converter is expected to catch this
    // text and pass it to the model output channel of the logger.
    std::cout << "loading " << eso.model << "\n";
    return plantModel(eso.model);
  };
  InputConverter converter(creation.hooks());
  RecordingLogger log;
  converter.setLogger(log.logger);
  FactoryInput::EsoInput eso;
  eso.model = "plant";
  auto first = converter.getGenericEsoPtr(eso);
  auto second = converter.getGenericEsoPtr(eso);
  EXPECT_EQ(first, second);
  EXPECT_EQ(creation.requests.size(), 1u);
  // One message for two calls: the second call returns the kept model and therefore prints
  // nothing.
  EXPECT_EQ(log.modelOutput->count("loading plant", OutputChannel::STANDARD), 1);
  EXPECT_GE(log.modelOutput->flushes, 1);

  // Another kind under the same name is another model.
  eso.type = FMI;
  auto fmu = converter.getGenericEsoPtr(eso);
  EXPECT_NE(fmu, first);
  EXPECT_EQ(creation.requests.size(), 2u);
}

TEST(ModelCreation, SingleModelCacheKeepsItsModelWhenACreationFails)
{
  ScriptedCreation creation;
  creation.make = [](FactoryInput::EsoInput const& eso, int attempt) -> std::shared_ptr<GenericEso> {
    // The attempt number runs on over separate requests: the first is for "plant" and succeeds,
    // the second is for "other", which prints something and then throws.
    if (attempt == 2) {
      std::cout << "half loaded\n";
      throw std::runtime_error("no such model");
    }
    return plantModel(eso.model);
  };
  InputConverter converter(creation.hooks());
  RecordingLogger log;
  converter.setLogger(log.logger);
  FactoryInput::EsoInput eso;
  eso.model = "plant";
  auto first = converter.getGenericEsoPtr(eso);
  FactoryInput::EsoInput other = eso;
  other.model = "other";
  EXPECT_THROW(converter.getGenericEsoPtr(other), std::runtime_error);
  // A failed creation must leave the cache as it was. Had it been cleared or overwritten
  // beforehand, this call would cause a third request.
  EXPECT_EQ(converter.getGenericEsoPtr(eso), first);
  EXPECT_EQ(creation.requests.size(), 2u);
  // Text caught during a creation that throws is dropped, so the log does not show output of a
  // model that never came into being.
  for (auto const& m : log.modelOutput->messages) {
    EXPECT_EQ(m.text.find("half loaded"), std::string::npos) << "a failed creation logs nothing";
  }
}
