// The SNOPT wrapper over the SNOPT stand-in: the loader (binding, messages, option lines), the set-up
// (options from defaults, file and user, print and summary files, workspaces, timeout), SNOPT's
// sparse layout, solves of standard NLPs to their known optima with their multipliers, result
// flags, timeout, log forwarding and the relay of exceptions.
#include <gtest/gtest.h>

#include <cctype>

#include "FortranSolverTestSupport.hpp"
#include "optimizers/OptimizerException.hpp"
#include "optimizers/SNOPTOptions.hpp"
#include "optimizers/SNOPTWrapper.hpp"
#include "records/UserOutput.hpp"

namespace snopt_wrapper_test {

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;

SolverRun solve(FakeProblem& fp, std::map<std::string, std::string> const& options = {})
{
  return runWrapper<SNOPTWrapper>(fp, options);
}

// The option lines the stand-in echoed to its print file, in order.
std::vector<std::string> echoedOptions(std::string const& printFile)
{
  std::vector<std::string> lines;
  std::istringstream in(readText(printFile));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("      ", 0) == 0 && line.find('\t') != std::string::npos) {
      lines.push_back(line.substr(6));
    }
  }
  return lines;
}

const std::map<std::string, std::string> tight = {{"major optimality tolerance", "1e-10"},
                                                  {"major feasibility tolerance", "1e-10"}};

// Two variables, one nonlinear constraint on both, one linear row on x2.
Nlp twoRows()
{
  Nlp p = circle();
  p.linA = {{0, 1}};
  p.ll = {-1e300};
  p.lu = {1e300};
  return p;
}

// The class-wide state of the routines, set as a solve sets it.
struct SnoptRoutines : SNOPTWrapper
{
  static void attach(std::shared_ptr<OptimizationProblem> const& problem, std::shared_ptr<Logger> const& logger)
  {
    m_staticOptProb = problem;
    m_staticLogger = logger;
    m_staticOptimizationTimeout = 0.0;
    m_staticCallbackException = nullptr;
  }
};

// Access to the option table of the SNOPT wrapper.
struct SnoptTable : SNOPTOptions
{
  using SNOPTOptions::m_optionTypes;
};
} // namespace

TEST(SNOPTLoader, MessagesOfExitCodes)
{
  const std::vector<std::pair<int, std::string>> table = {
      {0, "finished successfully\n"},
      {1, "optimality conditions satisfied\n"},
      {13, "nonlinear infeasibilities minimized\n"},
      {51, "incorrect objective  derivatives\n"},
      {142, "error in basis package\n"},
      {5, "INFORM = 5 (for further information read the SNOPT Manual)\n"},
      {-1, "INFORM = -1 (for further information read the SNOPT Manual)\n"},
      {143, "INFORM = 143 (for further information read the SNOPT Manual)\n"}};
  for (auto const& [info, text] : table) {
    EXPECT_EQ(SNOPTLoader::getSNOPTMsg(info), text) << info;
  }
}

TEST(SNOPTLoader, BindingOptionLinesAndWorkspaceCounts)
{
  Workplace here;
  {
    SolverLibrary paths("snopt", RUVO_TEST_SNOPT_WITHOUT_SNGETR);
    const std::string message = what([] { SNOPTLoader loader; });
    EXPECT_EQ(message.rfind(std::string("could not load function sngetr_ from ") + RUVO_TEST_SNOPT_WITHOUT_SNGETR +
                                "\nErrorcode: ",
                            0),
              0u)
        << message;
  }
  {
    SolverLibrary paths("snopt", "no/such/libsnopt.so");
    EXPECT_EQ(what([] { SNOPTLoader loader; }).rfind("Unable to load no/such/libsnopt.so. Errorcode: ", 0), 0u);
  }
  // Found by its default name beside libRuvo, and by a configured path.
  SNOPTLoader byName;
  SolverLibrary paths("snopt", RUVO_TEST_SNOPT_STANDIN);
  SNOPTLoader loader;
  SNOPTLoader copy(loader);
  EXPECT_TRUE(copy.isLoaded());

  std::vector<char> cw(40000);
  std::vector<int> iw(600);
  std::vector<double> rw(600);
  loader.snOpenFile(9, "print.txt");
  loader.snInit(9, 0, cw, iw, rw);
  loader.snSet(std::string(71, 'x') + "1", 9, 0, 0, cw, iw, rw);
  EXPECT_EQ(what([&] { loader.snSet(std::string(73, 'x'), 9, 0, 0, cw, iw, rw); }),
            "Length of option string is too large.");
  loader.snCloseFile(9);
  const std::string print = readText("print.txt");
  // 40000 characters are 5000 elements of eight; the 72-character line reaches SNOPT whole.
  EXPECT_NE(print.find("Workspaces: 5000 characters (of 8), 600 integers, 600 reals"), std::string::npos) << print;
  EXPECT_NE(print.find("      " + std::string(71, 'x') + "1\n"), std::string::npos);
  EXPECT_EQ(occurrences(print, "Keyword not recognized"), 1);

  // An options file read through an open unit; SNOPT's count of bad lines reaches the caller.
  writeText("good.spc", "Begin\n  Major iterations limit 3\nEnd\n");
  writeText("bad.spc", "Begin\n  No such keyword 3\n  Major iterations limit x\nEnd\n");
  int result = -9;
  loader.snOpenFile(11, "good.spc");
  loader.snSpec(result, 11, cw, iw, rw);
  EXPECT_EQ(result, 0);
  loader.snOpenFile(11, "bad.spc");
  loader.snSpec(result, 11, cw, iw, rw);
  EXPECT_EQ(result, 2);
  loader.snCloseFile(11);
}

TEST(SNOPTOptions, TableOfNamesAndKinds)
{
  SnoptTable table;
  EXPECT_EQ(table.m_optionTypes.size(), 88u);
  using T = OptimizerOptions::NumberType;
  EXPECT_EQ(table.m_optionTypes.at("print file"),
            (std::vector<T>{T::NOT_A_NUMBER, T::NEGATIVE_INTEGER, T::NON_NEGATIVE_INTEGER, T::NEGATIVE_REAL,
                            T::NON_NEGATIVE_REAL}));
  EXPECT_EQ(table.m_optionTypes.at("verify level"), (std::vector<T>{T::NEGATIVE_INTEGER, T::NON_NEGATIVE_INTEGER}));
  EXPECT_EQ(table.m_optionTypes.at("major step limit"), (std::vector<T>{T::NON_NEGATIVE_REAL, T::NON_NEGATIVE_INTEGER}));
  EXPECT_EQ(table.m_optionTypes.at("summary file"), (std::vector<T>{T::NEGATIVE_INTEGER}));
  EXPECT_EQ(table.m_optionTypes.at("unbounded step size"), (std::vector<T>{T::NEGATIVE_REAL}));
  EXPECT_EQ(table.m_optionTypes.at("minimize"), (std::vector<T>{T::EMPTY}));
  EXPECT_EQ(table.m_optionTypes.count("timeout"), 0u);
}

TEST(SNOPTWrapper, OptionsFromDefaultsFileAndUser)
{
  Workplace here;
  FakeProblem fp(hs71());
  {
    SNOPTWrapper snopt(fp.problem, {{"print file", "defaults.print"}});
    EXPECT_TRUE(std::filesystem::is_directory("input"));
    EXPECT_EQ(snopt.printFileUnit(), 9);
    EXPECT_EQ(snopt.optimizationTimeout(), 0.0);
  }
  EXPECT_EQ(echoedOptions("defaults.print"),
            (std::vector<std::string>{"derivative level\t3", "function precision\t1.E-8", "iterations limit\t10000",
                                      "jacobian\tsparse", "linesearch tolerance\t0.5",
                                      "major feasibility tolerance\t1.E-6", "major iterations limit\t50",
                                      "major optimality tolerance\t1.0E-6", "major step limit\t2.0", "minimize\t",
                                      "minor iterations limit\t50", "solution\tYes", "system information\tYes",
                                      "verify level\t-1"}));
  {
    SNOPTWrapper snopt(fp.problem, {{"Major  Iterations Limit", "200"}, {"print file", "user.print"}});
  }
  EXPECT_EQ(echoedOptions("user.print")[6], "major iterations limit\t200");

  writeText("input/snopt.config", "Begin\n  Major iterations limit 75 * more\n  Maximize\nEnd\n");
  {
    CapturingLogger log;
    SNOPTWrapper snopt(fp.problem, {{"print file", "file.print"}, {"summary file", "5"}});
    EXPECT_EQ(snopt.printFileUnit(), 9);
  }
  // Only the file's options and the user's: no defaults; the summary file option is dropped.
  EXPECT_EQ(echoedOptions("file.print"), (std::vector<std::string>{"major iterations limit\t75", "maximize\t"}));
  std::filesystem::remove("input/snopt.config");

  // Without a print file none is opened.
  SNOPTWrapper quiet(fp.problem, {});
  EXPECT_EQ(quiet.printFileUnit(), 0);

  // Options that SNOPT's table refuses stop the construction; "timeout" is the wrapper's own.
  const int wrappers = SNOPTWrapper::numberOfWrappers();
  EXPECT_EQ(what([&] { SNOPTWrapper snopt(fp.problem, {{"major iterations limit", "abc"}, {"timeout", "5"}}); }),
            "Invalid value 'abc' for SNOPT option 'major iterations limit': expected a whole number of 0 or more");
  EXPECT_EQ(what([&] { SNOPTWrapper snopt(fp.problem, {{"major iteration limit", "30"}}); }),
            "Unknown SNOPT option 'major iteration limit'");
  EXPECT_EQ(SNOPTWrapper::numberOfWrappers(), wrappers);
}

TEST(SNOPTWrapper, NoticesTimeoutAndWorkspaces)
{
  Workplace here;
  FakeProblem fp(hs71());
  // The notices go to the wrapper's own logger of construction time; capture standard output.
  {
    fndtest::StreamRecorder out(std::cout);
    SNOPTWrapper snopt(fp.problem, {{"summary file", "7"}, {"print file", "p.out"}, {"timeout", "30"}});
    EXPECT_EQ(snopt.optimizationTimeout(), 30.0);
    EXPECT_NE(out.text().find("SNOPTWrapper: Value for summary file given. This is not supported as summary file is "
                              "needed to log output to console. Ignoring.\n"),
              std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("SNOPTWrapper: Value for print file given. Option is not passed to SNOPT, but "
                              "interpreted as string for output file name. \nOutput file is now p.out.\n"),
              std::string::npos);
  }
  // The timeout is read from the user's options also when an options file exists.
  writeText("input/snopt.config", "Begin\n  major iterations limit 5\nEnd\n");
  EXPECT_EQ(SNOPTWrapper(fp.problem, {{"timeout", "2.5"}}).optimizationTimeout(), 2.5);
  std::filesystem::remove("input/snopt.config");
  for (const char* value : {"soon", "5 s", "-1", "nan", "inf", ""}) {
    EXPECT_EQ(what([&] { SNOPTWrapper snopt(fp.problem, {{"timeout", value}}); }),
              std::string("Invalid timeout value: ") + value);
  }
  EXPECT_EQ(SNOPTWrapper(fp.problem, {{"timeout", " 0 "}}).optimizationTimeout(), 0.0);

  SNOPTWrapper snopt(fp.problem, {});
  std::vector<char> cw;
  std::vector<int> iw;
  std::vector<double> rw;
  snopt.allocateSNOPTWorkspace(cw, iw, rw, 10, 5);
  EXPECT_EQ(cw.size(), 40000u);
  EXPECT_EQ(iw.size(), 16500u);
  EXPECT_EQ(rw.size(), 33000u);
  snopt.allocateSNOPTWorkspace(cw, iw, rw, 0, 0);
  EXPECT_EQ(iw.size(), 550u);
  EXPECT_EQ(rw.size(), 500u);
}

TEST(SNOPTWrapper, OneStampedSummaryFileDeletedWithTheLastWrapper)
{
  Workplace here;
  FakeProblem fp(hs71());
  const int before = SNOPTWrapper::numberOfWrappers();
  auto first = std::make_unique<SNOPTWrapper>(fp.problem, std::map<std::string, std::string>{});
  const std::string name = SNOPTWrapper::summaryFileName();
  // "snopt.log" + hhmmss.uuuuuu + ".log".
  const std::string stamp = name.size() == 26 ? name.substr(9, 13) : "";
  EXPECT_EQ(name.substr(0, 9), "snopt.log") << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".log") << name;
  ASSERT_EQ(stamp.size(), 13u) << name;
  for (std::size_t k = 0; k < stamp.size(); ++k) {
    EXPECT_TRUE(k == 6 ? stamp[k] == '.' : std::isdigit(static_cast<unsigned char>(stamp[k])) != 0) << name;
  }
  auto second = std::make_unique<SNOPTWrapper>(fp.problem, std::map<std::string, std::string>{});
  EXPECT_EQ(SNOPTWrapper::summaryFileName(), name);
  EXPECT_EQ(SNOPTWrapper::numberOfWrappers(), before + 2);
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(name));
  second.reset();
  EXPECT_EQ(SNOPTWrapper::numberOfWrappers(), before);
  EXPECT_FALSE(std::filesystem::exists(name));
  // A later wrapper takes the same name again.
  SNOPTWrapper third(fp.problem, {});
  EXPECT_EQ(SNOPTWrapper::summaryFileName(), name);
  EXPECT_TRUE(std::filesystem::exists(name));
}

TEST(SNOPTWrapper, UnsafeOptionsAndLinkedFilesAreRefused)
{
  Workplace here;
  FakeProblem fp(hs71());
  const int before = SNOPTWrapper::numberOfWrappers();
  for (auto const& options : std::vector<std::map<std::string, std::string>>{
           {{"major iterations limit", "5\nmaximize"}}, {{"print\rfile", "x"}}, {{"timeout", "1\t"}}}) {
    EXPECT_NE(what([&] { SNOPTWrapper snopt(fp.problem, options); }).find("holds a control character"),
              std::string::npos)
        << options.begin()->first;
  }
  EXPECT_EQ(what([&] { SNOPTWrapper snopt(fp.problem, {{"major iterations limit", "5\nmaximize"}}); }),
            "SNOPT option 'major iterations limit' with value '5\\nmaximize' holds a control character");
  EXPECT_FALSE(std::filesystem::exists("input"));
  // A control character inside a line of the options file.
  std::filesystem::create_directories("input");
  writeText("input/snopt.config", "Begin\n  major iterations limit 5\x01\nEnd\n");
  EXPECT_EQ(what([&] { SNOPTWrapper snopt(fp.problem, {}); }),
            "SNOPT option 'major iterations limit' with value '5\\x01' holds a control character");
  std::filesystem::remove("input/snopt.config");
  EXPECT_EQ(SNOPTWrapper::numberOfWrappers(), before);
  // Nothing was written: no summary or print file, only the (now empty) directory of the test.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator{}), 1);
  EXPECT_TRUE(std::filesystem::is_empty("input"));

  // A link planted under the summary file's name is neither followed nor emptied.
  { SNOPTWrapper stamp(fp.problem, {}); }
  writeText("precious.txt", "keep me\n");
  std::filesystem::create_symlink("precious.txt", SNOPTWrapper::summaryFileName());
  EXPECT_NE(what([&] { SNOPTWrapper snopt(fp.problem, {}); }).find("is a symbolic link"), std::string::npos);
  EXPECT_EQ(readText("precious.txt"), "keep me\n");
  EXPECT_EQ(SNOPTWrapper::numberOfWrappers(), before);
}

TEST(SNOPTWrapper, SparseLayoutOfJacobianAndBounds)
{
  Workplace here;
  FakeProblem fp(twoRows());
  fp.md->conScale[0] = Affine{0.0, 4.0};
  SNOPTWrapper snopt(fp.problem, {});
  std::vector<double> values;
  std::vector<int> rows, starts;
  snopt.assembleJacobian(values, rows, starts);
  // Row 1 the nonlinear constraint (both columns), row 2 the linear one (column 2).
  EXPECT_EQ(starts, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(rows, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(values[2], 1.0);
  std::vector<double> lower(4), upper(4);
  snopt.assembleScaledBounds(lower, upper);
  EXPECT_EQ(lower, (Vector{-10, -10, 0.5, -1e300}));
  EXPECT_EQ(upper, (Vector{10, 10, 0.5, 1e300}));
}

TEST(SNOPTWrapper, ResultFlagsOfExitCodes)
{
  const std::vector<std::pair<int, int>> table = {
      {0, Flag::OK},          {1, Flag::OK},          {2, Flag::OK},          {3, Flag::NOT_OPTIMAL},
      {41, Flag::NOT_OPTIMAL}, {10, Flag::INFEASIBLE}, {13, Flag::INFEASIBLE}, {14, Flag::INFEASIBLE},
      {43, Flag::INFEASIBLE}, {30, Flag::TOO_MANY_ITERATIONS}, {32, Flag::TOO_MANY_ITERATIONS},
      {33, Flag::TOO_MANY_ITERATIONS}, {51, Flag::WRONG_GRADIENTS}, {52, Flag::WRONG_GRADIENTS},
      {-1, Flag::FAILED},     {4, Flag::FAILED},      {9, Flag::FAILED},      {15, Flag::FAILED},
      {29, Flag::FAILED},     {34, Flag::FAILED},     {40, Flag::FAILED},     {42, Flag::FAILED},
      {44, Flag::FAILED},     {50, Flag::FAILED},     {53, Flag::FAILED},     {60, Flag::FAILED}};
  for (auto const& [info, flag] : table) {
    EXPECT_EQ(snoptResultFlag(info), flag) << info;
  }
}

TEST(SNOPTWrapper, SolvesStandardProblemsToTheirKnownOptima)
{
  Workplace here;
  struct Case
  {
    const char* name;
    Nlp nlp;
  };
  const std::vector<Case> cases = {{"HS71", hs71()}, {"circle equality", circle()}, {"linear row", linearRow()}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProblem fp(c.nlp);
    const SolverRun run = solve(fp, tight);
    // The multipliers in the convention of kktResiduals (Ipopt's), as every solver hands them over.
    expectKnownOptimum(c.nlp, run.output, run.output.lagrangeMultipliers, fp.md->decVarMultipliers);
    // SNOPT calls the constraint routine only for nonlinear rows.
    EXPECT_EQ(occurrences(run.channel0, "RuVO: Starting optimization with SNOPT\n"), c.nlp.m > 0 ? 1 : 0);
    EXPECT_NE(run.channel0.find("RuVO: Finished optimization with SNOPT\n\n"), std::string::npos);
    // The summary reached channel 2 and the file is empty again.
    EXPECT_NE(run.channel2.find(" Major      Objective"), std::string::npos) << run.channel2;
    EXPECT_NE(run.channel2.find("SNOPT EXIT   1 -- optimality conditions satisfied"), std::string::npos);
    EXPECT_EQ(readText(SNOPTWrapper::summaryFileName()), "");
  }
  // Closed forms of HS71: y = -0.55229366, 0.16146857; x1 at its lower bound with multiplier
  // 1.08787122, SNOPT's reduced cost; the others are free (state 2).
  FakeProblem hs(hs71());
  const SolverRun run = solve(hs, tight);
  EXPECT_NEAR(run.output.lagrangeMultipliers[0], -0.55229366, 1e-6);
  EXPECT_NEAR(run.output.lagrangeMultipliers[1], 0.16146857, 1e-6);
  EXPECT_NEAR(hs.md->decVarMultipliers[0], 1.08787122, 1e-6);
  EXPECT_EQ(hs.md->decVarMultipliers[1], 0.0);
  EXPECT_EQ(hs.md->decVarMultipliers[2], 0.0);
  // The problem holds SNOPT's final point.
  EXPECT_LT(maxDistance(hs.md->x, hs71().xStar), 1e-6);
}

TEST(SNOPTWrapper, OnlyLinearRowsAndScaledProblems)
{
  Workplace here;
  // With only linear rows the objective routine sets every point itself.
  FakeProblem rows(linearRow());
  const SolverRun linear = solve(rows, tight);
  EXPECT_GT(occurrences(linear.channel0,
                        "RuVO: Setting unscaled decision variable values in objfun (no nonlinear constraints)\n"),
            1);
  EXPECT_EQ(linear.output.lagrangeMultipliers, (Vector{linear.output.lagrangeMultipliers[0]}));
  EXPECT_NEAR(linear.output.lagrangeMultipliers[0], 1.0, 1e-7);

  // Scaled variables under a linear row: the row is given to SNOPT in the scaled coordinates.
  for (Affine scale : {Affine{-2.0, 10.0}, Affine{3.0, 0.01}}) {
    SCOPED_TRACE(scale.scale);
    FakeProblem fp(linearRow());
    fp.md->varScale[0] = scale;
    const SolverRun run = solve(fp, tight);
    EXPECT_EQ(run.output.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(run.output.decVarValues, {0.5, 0.5}), 1e-7);
    EXPECT_NEAR(run.output.lagrangeMultipliers.at(0), 1.0, 1e-6);
  }
  // Scaled variables, constraints and objective.
  FakeProblem fp(hs71());
  fp.md->varScale = {Affine{1.0, 4.0}, Affine{0.0, 5.0}, Affine{2.0, 0.5}, Affine{}};
  fp.md->conScale = {Affine{0.0, 25.0}, Affine{40.0, 10.0}};
  fp.md->objScale = Affine{10.0, 5.0};
  const SolverRun run = solve(fp, tight);
  EXPECT_EQ(run.output.resultFlag, Flag::OK);
  EXPECT_NEAR(run.output.objVal, hs71().fStar, 1e-6);
  EXPECT_LT(maxDistance(run.output.decVarValues, hs71().xStar), 1e-5);
}

TEST(SNOPTWrapper, FailuresLimitsAndTimeout)
{
  Workplace here;
  // No constraint at all: SNOPT is never called.
  FakeProblem bare(boundedRosenbrock());
  SNOPTWrapper none(bare.problem, {});
  EXPECT_EQ(what([&] { none.solve(); }),
            "OptimizerException: Defined constraints do not have parameters with sensitivity information on that "
            "timepoint. To fix this, set senstype of parameters from NO to FRACTIONAL");
  EXPECT_EQ(bare.integrator->log.size(), 0u);
  EXPECT_EQ(NonExistingFileException("lost.log").what(),
            std::string("OptimizerException: A file named lost.log does not exist."));

  FakeProblem limited(hs71());
  EXPECT_EQ(solve(limited, {{"major iterations limit", "2"}}).output.resultFlag, Flag::TOO_MANY_ITERATIONS);

  Nlp infeasible = circle();
  infeasible.xl = {2, 2};
  infeasible.x0 = {3, 3};
  FakeProblem nowhere(infeasible);
  EXPECT_EQ(solve(nowhere).output.resultFlag, Flag::INFEASIBLE);

  // A failed integration: SNOPT steps back and still reaches the optimum.
  FakeProblem once(hs71());
  once.integrator->results = {GenericIntegrator::SUCCESS, GenericIntegrator::FAILURE};
  const SolverRun recovered = solve(once, tight);
  EXPECT_EQ(recovered.output.resultFlag, Flag::OK);
  EXPECT_NE(recovered.channel0.find("SNOPTWrapper: integration failed, return mode -1\n"), std::string::npos);
  EXPECT_LT(maxDistance(recovered.output.decVarValues, hs71().xStar), 1e-6);

  // SNOPT's exit code reaches the loader's log and the result flag; an exit code of 0 is not logged.
  fndtest::EnvironmentGuard forced("RUVO_SNOPT_STANDIN_INFO");
  forced.set("0");
  {
    fndtest::StreamRecorder console(std::cout);
    FakeProblem fp(hs71());
    EXPECT_EQ(solve(fp).output.resultFlag, Flag::OK);
    EXPECT_EQ(console.text().find("finished successfully"), std::string::npos) << console.text();
  }
  for (auto [code, flag] : {std::pair{"3", Flag::NOT_OPTIMAL}, std::pair{"13", Flag::INFEASIBLE},
                            std::pair{"32", Flag::TOO_MANY_ITERATIONS}, std::pair{"52", Flag::WRONG_GRADIENTS},
                            std::pair{"42", Flag::FAILED}, std::pair{"60", Flag::FAILED}}) {
    forced.set(code);
    FakeProblem fp(hs71());
    EXPECT_EQ(solve(fp).output.resultFlag, flag) << code;
  }
  forced.unset();

  // A timeout stops SNOPT at the first constraint evaluation after it passed, without integrating.
  fndtest::EnvironmentGuard delay("RUVO_SNOPT_STANDIN_DELAY");
  delay.set("0.15");
  FakeProblem slow(hs71());
  // The loader reports SNOPT's exit code on the run's logger, not on the console of the logger
  // the wrapper had before it was given the run's.
  fndtest::StreamRecorder console(std::cout);
  const SolverRun timedOut = solve(slow, {{"timeout", "0.2"}});
  delay.unset();
  EXPECT_EQ(timedOut.output.resultFlag, Flag::FAILED);
  EXPECT_NE(timedOut.channel0.find("SNOPTWrapper: optimization timeout exceeded\n"), std::string::npos);
  EXPECT_NE(timedOut.channel0.find("terminated during constraint evaluation"), std::string::npos)
      << timedOut.channel0;
  EXPECT_EQ(console.text().find("terminated during constraint evaluation"), std::string::npos) << console.text();
  EXPECT_LE(slow.integrator->count("solve"), slow.md->sets);
  // Without nonlinear rows SNOPT never calls the constraint routine: the objective routine stops
  // the run at its first call after the timeout.
  delay.set("0.3");
  FakeProblem linearOnly(linearRow());
  const SolverRun linearTimedOut = solve(linearOnly, {{"timeout", "0.2"}});
  delay.unset();
  EXPECT_EQ(linearTimedOut.output.resultFlag, Flag::FAILED);
  EXPECT_NE(linearTimedOut.channel0.find("SNOPTWrapper: optimization timeout exceeded\n"), std::string::npos)
      << linearTimedOut.channel0;
  EXPECT_EQ(linearOnly.integrator->count("solve"), 1) << "the point after the timeout was integrated";
  // A wrapper without timeout has none, though the class-wide value was set before.
  FakeProblem fast(hs71());
  EXPECT_EQ(solve(fast).output.resultFlag, Flag::OK);
  FakeProblem fastLinear(linearRow());
  EXPECT_EQ(solve(fastLinear).output.resultFlag, Flag::OK);
}

TEST(SNOPTWrapper, ExceptionInARoutineLeavesSolveWithItsOwnType)
{
  Workplace here;
  // The multipliers of the failed solve were not handed back.
  EXPECT_EQ(expectExceptionRelay<SNOPTWrapper>(false, "getScaledNonLinObjValue", "solve")->md->decVarMultipliers,
            (Vector{-9, -9, -9, -9}));
}

TEST(SNOPTWrapper, RoutinesByMode)
{
  Workplace here;
  FakeProblem fp(twoRows());
  fp.md->conScale[0] = Affine{0.0, 2.0};
  SNOPTWrapper snopt(fp.problem, {});
  CapturingLogger log;
  SnoptRoutines::attach(fp.problem, log.logger);
  int mode = 0, rows = 1, variables = 2, entries = 2, state = 1, count = 2;
  double x[2] = {0.5, 1.5}, value = -1.0, jacobian[2] = {-7, -7}, gradient[2] = {-7, -7}, objective = -7;
  SNOPTWrapper::confun_with_scaling(&mode, &rows, &variables, &entries, x, &value, jacobian, &state, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(mode, 0);
  EXPECT_DOUBLE_EQ(value, (0.25 + 2.25) / 2.0);
  EXPECT_EQ(Vector(jacobian, jacobian + 2), (Vector{-7, -7}));
  EXPECT_EQ(log.channel0(), "RuVO: Starting optimization with SNOPT\n");
  mode = 2;
  state = 0;
  SNOPTWrapper::confun_with_scaling(&mode, &rows, &variables, &entries, x, &value, jacobian, &state, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(Vector(jacobian, jacobian + 2), (Vector{0.5, 1.5}));
  // With nonlinear rows the objective routine takes the point the constraint routine set.
  const int sets = fp.md->sets;
  mode = 1;
  SNOPTWrapper::objfun_with_scaling(&mode, &count, x, &objective, gradient, &state, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(objective, -7);
  EXPECT_EQ(Vector(gradient, gradient + 2), (Vector{1, 1}));
  mode = 0;
  SNOPTWrapper::objfun_with_scaling(&mode, &count, x, &objective, gradient, &state, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(objective, 2.0);
  EXPECT_EQ(fp.md->sets, sets);
  // The closing call (state 2) hands no point over.
  double other[2] = {1.0, 1.0};
  state = 2;
  mode = 0;
  SNOPTWrapper::confun_with_scaling(&mode, &rows, &variables, &entries, other, &value, jacobian, &state, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(fp.md->sets, sets);
  // A failed integration: mode -1 with a notice.
  state = 0;
  mode = 2;
  fp.integrator->results = {GenericIntegrator::FAILURE};
  SNOPTWrapper::confun_with_scaling(&mode, &rows, &variables, &entries, other, &value, jacobian, &state, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(mode, -1);
  EXPECT_NE(log.channel0().find("SNOPTWrapper: integration failed, return mode -1\n"), std::string::npos);
}

TEST(SNOPTWrapper, AVanishedSummaryFileEndsTheSolve)
{
  Workplace here;
  FakeProblem fp(hs71());
  fp.md->onGet = [&](std::string const&) {
    if (fp.integrator->count("solve") == 2) {
      std::filesystem::remove(SNOPTWrapper::summaryFileName());
    }
  };
  SNOPTWrapper snopt(fp.problem, {});
  snopt.setLogger(std::make_shared<Logger>());
  EXPECT_EQ(what([&] { snopt.solve(); }),
            "OptimizerException: A file named " + SNOPTWrapper::summaryFileName() + " does not exist.");
  EXPECT_EQ(fp.integrator->count("solve"), 2);
}

} // namespace snopt_wrapper_test
