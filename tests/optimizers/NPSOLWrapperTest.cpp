// The NPSOL wrapper over the NPSOL stand-in: the loader (binding, files), the option table, the
// merged options file, NPSOL's dense layout and workspaces, solves of standard NLPs to their known
// optima with their multipliers, the exit status mapped onto the result flag, log forwarding, the
// process-wide units and the relay of exceptions.
#include <gtest/gtest.h>

#include "FortranSolverTestSupport.hpp"
#include "optimizers/NPSOLWrapper.hpp"
#include "records/UserOutput.hpp"

namespace npsol_wrapper_test {

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;

// A const reference can bind to the empty default map, so callers without options can leave it
// out.
SolverRun solve(FakeProblem& fp, std::map<std::string, std::string> const& options = {})
{
  return runWrapper<NPSOLWrapper>(fp, options);
}

// Every merged options file in these tests starts with this exact text. The option lines follow
// it, and "End\n" closes the file, so with no options at all the whole file is header + "End\n".
const std::string header = "Begin\n"
                           "* This file includes the optimizer options set in the '.config'-file\n"
                           "* and options that might have been added in UserInput.\n"
                           "* If there was no '.config'-file, standard options were added.\n";

// The class-wide state of the routines, set as a solve sets it.
struct NpsolRoutines : NPSOLWrapper
{
  // NPSOL calls confun and objfun as plain functions without an object, so they find the problem
  // and the logger only through these static members. A test that calls the routines directly,
  // without solve, has to call this first. Clearing the exception pointer keeps an exception
  // stored by an earlier run out of the new one.
  static void attach(std::shared_ptr<OptimizationProblem> const& problem, std::shared_ptr<Logger> const& logger)
  {
    m_staticOptProb = problem;
    m_staticLogger = logger;
    m_staticCallbackException = nullptr;
  }
};

// The using-declaration makes the option table public here, so the test can check its size and its
// entries.
struct NpsolTable : NPSOLOptions
{
  using NPSOLOptions::m_optionTypes;
};

// Three variables with two linear rows and three nonlinear constraints, for the array layouts.
Nlp layoutProblem()
{
  // Rows and columns hold different values on purpose, so a transposed or row-major copy gives
  // other arrays than the ones expected. At x0 = (1, 2, 3) the Jacobian rows are (2, 1, 0), (0, 3,
  // 2) and (3, 0, 1).
  Nlp p;
  p.n = 3;
  p.x0 = {1, 2, 3};
  p.xl = {-5, -5, -5};
  p.xu = {5, 5, 5};
  p.f = [](Vector const& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; };
  p.df = [](Vector const& x) { return Vector{2 * x[0], 2 * x[1], 2 * x[2]}; };
  p.m = 3;
  p.gl = {-1, -2, -3};
  p.gu = {1, 2, 3};
  p.g = [](Vector const& x) { return Vector{x[0] * x[1], x[1] * x[2], x[0] * x[2]}; };
  p.dg = [](Vector const& x) { return Matrix{{x[1], x[0], 0}, {0, x[2], x[1]}, {x[2], 0, x[0]}}; };
  p.linA = {{1, 2, 0}, {0, 0, 3}};
  p.ll = {-10, 0};
  // The second linear row has a huge upper bound that must reach NPSOL's bound array unchanged.
  p.lu = {10, 1e300};
  return p;
}

// The tests compare results to within 1e-5 to 1e-7, so the solver has to converge well below that
// for a difference to point to the wrapper.
const std::map<std::string, std::string> tight = {{"optimality tolerance", "1e-10"},
                                                  {"nonlinear feasibility tolerance", "1e-10"}};
} // namespace

TEST(NPSOLLoader, BindingAndFiles)
{
  Workplace here;
  {
    SolverLibrary paths("npsol", RUVO_TEST_NPSOL_WITHOUT_CLOSEFILE);
    const std::string message = what([] { NPSOLLoader loader; });
    // A search with rfind from position 0 can match only at the start, so this is a prefix check.
    // The text after "Errorcode: " is left out of the comparison and appears only in the failure
    // message.
    EXPECT_EQ(message.rfind(std::string("could not load function np_closefile_ from ") +
                                RUVO_TEST_NPSOL_WITHOUT_CLOSEFILE + "\nErrorcode: ",
                            0),
              0u)
        << message;
  }
  // No SolverLibrary object of this test is alive at this point, so this loader is built without
  // the test naming a library path.
  NPSOLLoader byName;
  SolverLibrary paths("npsol", RUVO_TEST_NPSOL_STANDIN);
  // The original lives on the heap so that it can be destroyed before the copy is used. If the
  // copy depended on the original for its library or its function pointers, the calls below would
  // fail.
  auto original = std::make_unique<NPSOLLoader>();
  NPSOLLoader copy(*original);
  original.reset();
  // The name's exact length reaches NPSOL, blanks and all; the copy works alone.
  copy.npsolOpenFile(11, "a name with blanks.txt");
  EXPECT_TRUE(std::filesystem::exists("a name with blanks.txt"));
  EXPECT_EQ(openDescriptors("a name with blanks.txt"), 1);
  copy.npsolCloseFile(11);
  EXPECT_EQ(openDescriptors("a name with blanks.txt"), 0);
  // The unit is closed again also when NPSOL could not read the options.
  writeText("broken.config", "no begin line at all\n");
  copy.npsolReadOptionFile(4, "broken.config");
  EXPECT_EQ(openDescriptors("broken.config"), 0);
}

TEST(NPSOLOptions, TableOfNamesAndKinds)
{
  NpsolTable table;
  EXPECT_EQ(table.m_optionTypes.size(), 32u);
  EXPECT_EQ(table.m_optionTypes.count("start objective check at col 1"), 1u);
  // Of these nine entries five are accepted. The iteration limit of -4, the cold start with a
  // value, the central difference interval of 1 and the print file are missing from the result.
  // checkOptions leaves refused entries out and returns the rest, whereas the wrapper's
  // constructor throws on a refused option.
  const std::map<std::string, std::string> user = {{"hessian", "yes"},           {"iteration limit", "-4"},
                                                   {"warm start", ""},           {"cold start", "1"},
                                                   {"crash tolerance", "0.1"},   {"central difference interval", "1"},
                                                   {"derivative level", "3"},    {"verify level", "-1"},
                                                   {"print file", "npsol.print"}};
  fndtest::StreamRecorder out(std::cout);
  const auto accepted = table.checkOptions(user);
  EXPECT_EQ(accepted, (std::map<std::string, std::string>{{"crash tolerance", "0.1"},
                                                          {"derivative level", "3"},
                                                          {"hessian", "yes"},
                                                          {"verify level", "-1"},
                                                          {"warm start", ""}}));
  // The same option passes above with "yes", so it is the value that is refused here and not the
  // name.
  EXPECT_EQ(table.checkOptions(std::map<std::string, std::string>{{"hessian", "2"}}).size(), 0u);
}

TEST(NPSOLWrapper, MergedOptionsFile)
{
  Workplace here;
  FakeProblem fp(hs71());
  { NPSOLWrapper npsol(fp.problem, {}); }
  // The constructor alone writes the merged file, and no solve is needed. The braces end the
  // wrapper's life before the file is read.
  EXPECT_EQ(readText("input/npsol2.config"), header + "End\n");
  writeText("input/npsol.config", "Begin\n  Major Iterations Limit 20\n  Verify level 0\nEnd\n");
  { NPSOLWrapper npsol(fp.problem, {{"major iterations limit", "30"}}); }
  // The option passed to the constructor (30) wins over the one in npsol.config (20), while the
  // verify level, set only in the file, is kept. Names come out in lower case with a tab before
  // the value.
  EXPECT_EQ(readText("input/npsol2.config"),
            header + "  major iterations limit\t30\n  verify level\t0\nEnd\n");
  { NPSOLWrapper npsol(fp.problem, {}); }
  // Without a user option the limit is 20 again. The merged file is built anew from npsol.config
  // each time, and the 30 of the previous wrapper does not linger in it.
  EXPECT_EQ(readText("input/npsol2.config"), header + "  major iterations limit\t20\n  verify level\t0\nEnd\n");
  std::filesystem::remove("input/npsol.config");

  // Options that NPSOL's table refuses stop the construction before any file is written.
  std::filesystem::remove("input/npsol2.config");
  EXPECT_EQ(what([&] { NPSOLWrapper npsol(fp.problem, {{"major iterations limit", "-30"}}); }),
            "Invalid value '-30' for NPSOL option 'major iterations limit': expected a whole number of 0 or more");
  // The name lacks one letter of "iterations". Near matches are not resolved to a known option but
  // refused.
  EXPECT_EQ(what([&] { NPSOLWrapper npsol(fp.problem, {{"major iteration limit", "30"}}); }),
            "Unknown NPSOL option 'major iteration limit'");
  EXPECT_FALSE(std::filesystem::exists("input/npsol2.config"));

  // Control characters are refused before the file is written.
  std::filesystem::remove("input/npsol2.config");
  // Written as it is, this value would end its own line and put a second option, a verify level,
  // into the file. The message shows the line break as a backslash and an n, so it stays on one
  // line.
  EXPECT_EQ(what([&] { NPSOLWrapper npsol(fp.problem, {{"print level", "1\nverify level 3"}}); }),
            "NPSOL option 'print level' with value '1\\nverify level 3' holds a control character");
  EXPECT_FALSE(std::filesystem::exists("input/npsol2.config"));

  // Links planted under the fixed names are neither followed nor emptied.
  writeText("precious.txt", "keep me\n");
  // A relative link target is resolved from the link's own directory, hence the "../" here and
  // none for npsol.temp below.
  std::filesystem::create_symlink("../precious.txt", "input/npsol2.config");
  EXPECT_EQ(what([&] { NPSOLWrapper npsol(fp.problem, {}); }),
            "Could not write the optimizer options file 'input/npsol2.config'");
  EXPECT_TRUE(std::filesystem::is_symlink("input/npsol2.config"));
  std::filesystem::remove("input/npsol2.config");
  // create_symlink fails if the name already exists, so a file left by the wrappers above has to
  // go first.
  std::filesystem::remove("npsol.temp");
  std::filesystem::create_symlink("precious.txt", "npsol.temp");
  EXPECT_NE(what([&] { NPSOLWrapper npsol(fp.problem, {}); }).find("is a symbolic link"), std::string::npos);
  // Read after both attempts, so it covers the options file as well as npsol.temp.
  EXPECT_EQ(readText("precious.txt"), "keep me\n");
}

TEST(NPSOLWrapper, DenseLayoutsAndWorkspaces)
{
  Workplace here;
  FakeProblem fp(layoutProblem());
  NPSOLWrapper npsol(fp.problem, {});
  struct Size
  {
    int n, nclin, ncnln, leniw, lenw;
  };
  // The sizes depend only on the arguments, not on the wrapper's own problem. leniw is 3n + nclin
  // + 2ncnln in each row, for example 30 + 2 + 6 = 38. With both kinds of constraints lenw is 2n²
  // + n·nclin + 2n·ncnln + 20n + 11nclin + 21ncnln, that is 200 + 20 + 60 + 200 + 22 + 63 = 565.
  for (Size s : {Size{10, 0, 0, 30, 201}, Size{10, 2, 3, 38, 565}, Size{10, 0, 3, 36, 524}, Size{10, 2, 0, 32, 242}}) {
    int leniw = 0, lenw = 0;
    npsol.allocateNPSOLWorkspace(leniw, lenw, s.n, s.nclin, s.ncnln);
    EXPECT_EQ(leniw, s.leniw);
    EXPECT_EQ(lenw, s.lenw);
  }
  // Column-major with leading dimensions nclin and ncnln.
  std::vector<double> A;
  int ldA = 0;
  npsol.assembleLinConstraintsMatrix(A, ldA);
  EXPECT_EQ(ldA, 2);
  // The rows (1, 2, 0) and (0, 0, 3) are stored column by column: 1, 0, then 2, 0, then 0, 3.
  EXPECT_EQ(A, (Vector{1, 0, 2, 0, 0, 3}));
  std::vector<double> cJac;
  int ldJ = 0;
  npsol.assembleJacobian(cJac, ldJ);
  EXPECT_EQ(ldJ, 3);
  // The first column of the Jacobian at x0 is (2, 0, 3), the second (1, 3, 0) and the third (0, 2,
  // 1).
  EXPECT_EQ(cJac, (Vector{2, 0, 3, 1, 3, 0, 0, 2, 1}));
  // The caller sizes both arrays: 3 variables + 2 linear rows + 3 nonlinear constraints = 8. The
  // bounds must follow in exactly this order, since NPSOL tells the groups apart by position
  // alone.
  std::vector<double> bl(8), bu(8);
  npsol.assembleScaledBounds(bl, bu);
  EXPECT_EQ(bl, (Vector{-5, -5, -5, -10, 0, -1, -2, -3}));
  EXPECT_EQ(bu, (Vector{5, 5, 5, 10, 1e300, 1, 2, 3}));

  // Without linear rows NPSOL gets ldA 1 and n zeros; without nonlinear ones ldJ 1 and one entry.
  FakeProblem plain(boundedRosenbrock());
  NPSOLWrapper bare(plain.problem, {});
  std::vector<double> zeroRows, noJacobian;
  bare.assembleLinConstraintsMatrix(zeroRows, ldA);
  bare.assembleJacobian(noJacobian, ldJ);
  EXPECT_EQ(ldA, 1);
  EXPECT_EQ(zeroRows, (Vector{0, 0}));
  EXPECT_EQ(ldJ, 1);
  // Only the size is checked, as the content of the single entry carries no meaning without
  // nonlinear constraints.
  EXPECT_EQ(noJacobian.size(), 1u);
}

TEST(NPSOLWrapper, ResultFlagsOfExitStatus)
{
  // The last two rows, -2 and 10, lie outside 0 to 9 and check that a status without a meaning of
  // its own ends as FAILED and not as a success.
  const std::vector<std::pair<int, int>> table = {{0, Flag::OK},          {1, Flag::NOT_OPTIMAL},
                                                  {6, Flag::NOT_OPTIMAL}, {2, Flag::INFEASIBLE},
                                                  {3, Flag::INFEASIBLE},  {4, Flag::TOO_MANY_ITERATIONS},
                                                  {7, Flag::WRONG_GRADIENTS}, {5, Flag::FAILED},
                                                  {8, Flag::FAILED},      {9, Flag::FAILED},
                                                  {-2, Flag::FAILED},     {10, Flag::FAILED}};
  for (auto const& [inform, flag] : table) {
    EXPECT_EQ(npsolResultFlag(inform), flag) << inform;
  }
}

TEST(NPSOLWrapper, SolvesStandardProblemsToTheirKnownOptima)
{
  Workplace here;
  struct Case
  {
    const char* name;
    Nlp nlp;
  };
  const std::vector<Case> cases = {{"HS71", hs71()},
                                   {"bounded Rosenbrock", boundedRosenbrock()},
                                   {"circle equality", circle()},
                                   {"linear row", linearRow()}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProblem fp(c.nlp);
    const SolverRun run = solve(fp, tight);
    // The multipliers in the convention of kktResiduals (Ipopt's), as every solver hands them over.
    expectKnownOptimum(c.nlp, run.output, run.output.lagrangeMultipliers, fp.md->decVarMultipliers);
    // The start message comes from the constraint routine on its first call. NPSOL does not call
    // that routine for a problem without nonlinear constraints, so none is expected there. The
    // finish message comes from the objective routine and appears in every case.
    EXPECT_EQ(occurrences(run.channel0, "RuVO: Starting optimization with NPSOL\n"), c.nlp.m > 0 ? 1 : 0);
    EXPECT_EQ(occurrences(run.channel0, "RuVO: Finished optimization with NPSOL\n"), 1);
    // Every summary line reaches channel 2 once.
    EXPECT_EQ(occurrences(run.channel2, " Exit NPSOL - Optimal solution found."), 1) << run.channel2;
    EXPECT_EQ(occurrences(run.channel2, " Maj    Step     Objective"), 1);
    // All cases share one directory. npsol.temp has to be empty after each solve, so that no
    // summary line of one case turns up in the next, while npsol.out keeps the detailed printout.
    EXPECT_EQ(readText("npsol.temp"), "");
    EXPECT_NE(readText("npsol.out").find(" Maj  Mnr    Step Merit Function"), std::string::npos);
  }
  FakeProblem hs(hs71());
  const SolverRun run = solve(hs, tight);
  // These values fix the signs. The product constraint of HS71 is active at its lower bound and
  // has a negative multiplier, whereas the variable active at its lower bound has a positive one,
  // 1.0879. The Rosenbrock case below covers a variable multiplier of the other sign.
  EXPECT_NEAR(run.output.lagrangeMultipliers[0], -0.55229366, 1e-6);
  EXPECT_NEAR(run.output.lagrangeMultipliers[1], 0.16146857, 1e-6);
  EXPECT_NEAR(hs.md->decVarMultipliers[0], 1.08787122, 1e-6);
  FakeProblem rosenbrock(boundedRosenbrock());
  solve(rosenbrock, tight);
  EXPECT_NEAR(rosenbrock.md->decVarMultipliers[0], -1.0, 1e-6);
}

TEST(NPSOLWrapper, ScaledProblemsGiveTheSameOptimum)
{
  Workplace here;
  // Bounds, values and Jacobian of the nonlinear constraints are all taken scaled.
  FakeProblem fp(hs71());
  // The second number of an Affine is the divisor. The variables get different scales and the last
  // one keeps the default, so a scale applied to the wrong index changes the result.
  fp.md->varScale = {Affine{1.0, 4.0}, Affine{0.0, 5.0}, Affine{2.0, 0.5}, Affine{}};
  fp.md->conScale = {Affine{0.0, 25.0}, Affine{40.0, 10.0}};
  fp.md->objScale = Affine{10.0, 5.0};
  const SolverRun run = solve(fp, tight);
  EXPECT_EQ(run.output.resultFlag, Flag::OK);
  // Optimum and objective are compared with the unscaled reference, so the wrapper has to undo the
  // scaling before it hands the results over.
  EXPECT_NEAR(run.output.objVal, hs71().fStar, 1e-6);
  EXPECT_LT(maxDistance(run.output.decVarValues, hs71().xStar), 1e-5);
  // A linear row over scaled variables, in NPSOL's scaled coordinates.
  for (Affine scale : {Affine{-2.0, 10.0}, Affine{3.0, 0.01}}) {
    SCOPED_TRACE(scale.scale);
    FakeProblem rows(linearRow());
    rows.md->varScale[1] = scale;
    const SolverRun linear = solve(rows, tight);
    EXPECT_EQ(linear.output.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(linear.output.decVarValues, {0.5, 0.5}), 1e-7);
    EXPECT_NEAR(linear.output.lagrangeMultipliers.at(0), 1.0, 1e-6);
  }
}

TEST(NPSOLWrapper, ExitStatusReachesTheResultFlag)
{
  Workplace here;
  FakeProblem limited(hs71());
  EXPECT_EQ(solve(limited, {{"major iterations limit", "2"}}).output.resultFlag, Flag::TOO_MANY_ITERATIONS);

  Nlp infeasible = circle();
  // With both variables at 2 or more the sum of their squares is at least 8, which the circle
  // constraint cannot meet. The start moves to (3, 3) so that it respects the new lower bounds.
  infeasible.xl = {2, 2};
  infeasible.x0 = {3, 3};
  FakeProblem nowhere(infeasible);
  EXPECT_EQ(solve(nowhere).output.resultFlag, Flag::INFEASIBLE);

  // A wrong objective gradient found by NPSOL's derivative check.
  Nlp wrong = hs71();
  // The capture copies the correct gradient before the assignment replaces it. Capturing the
  // problem by reference instead would make the function call itself without end.
  wrong.df = [df = wrong.df](Vector const& x) {
    Vector g = df(x);
    g[1] *= 1.1;
    return g;
  };
  FakeProblem checked(wrong);
  EXPECT_EQ(solve(checked, {{"verify level", "1"}}).output.resultFlag, Flag::WRONG_GRADIENTS);

  fndtest::EnvironmentGuard forced("RUVO_NPSOL_STANDIN_INFORM");
  for (auto [code, flag] : {std::pair{"1", Flag::NOT_OPTIMAL}, std::pair{"6", Flag::NOT_OPTIMAL},
                            std::pair{"3", Flag::INFEASIBLE}, std::pair{"9", Flag::FAILED}}) {
    // From here on the exit status is imposed through the environment. The solves above ran before
    // any value was set and so show statuses that NPSOL reached by itself.
    forced.set(code);
    FakeProblem fp(hs71());
    EXPECT_EQ(solve(fp).output.resultFlag, flag) << code;
  }
}

TEST(NPSOLWrapper, UnitsAreClosedByTheLastWrapper)
{
  Workplace here;
  FakeProblem fp(hs71());
  // The count covers the whole process, so the test compares with the value found at the start
  // instead of assuming zero.
  const int before = NPSOLWrapper::numberOfWrappers();
  auto first = std::make_unique<NPSOLWrapper>(fp.problem, std::map<std::string, std::string>{});
  auto second = std::make_unique<NPSOLWrapper>(fp.problem, std::map<std::string, std::string>{});
  EXPECT_EQ(NPSOLWrapper::numberOfWrappers(), before + 2);
  first.reset();
  // The second wrapper still reaches both files.
  CapturingLogger log;
  // The logger is attached only after the first wrapper is gone, so the forwarding checked below
  // rests on the second wrapper alone.
  second->setLogger(log.logger);
  EXPECT_EQ(second->solve().resultFlag, Flag::OK);
  EXPECT_NE(log.channel2().find(" Exit NPSOL - Optimal solution found."), std::string::npos);
  EXPECT_EQ(openDescriptors("npsol.temp"), 1);
  EXPECT_EQ(openDescriptors("npsol.out"), 1);
  second.reset();
  EXPECT_EQ(NPSOLWrapper::numberOfWrappers(), before);
  // If another wrapper was alive before this test, it still holds the units, and the files rightly
  // stay open.
  if (before == 0) {
    EXPECT_EQ(openDescriptors("npsol.temp"), 0);
    EXPECT_EQ(openDescriptors("npsol.out"), 0);
  }
}

TEST(NPSOLWrapper, ExceptionInARoutineLeavesSolveWithItsOwnType)
{
  Workplace here;
  // The multipliers of the failed solve were not handed back.
  EXPECT_EQ(expectExceptionRelay<NPSOLWrapper>(false, "getScaledNonLinConstraintValues", "solve")->md->decVarMultipliers,
            (Vector{-9, -9, -9, -9}));
}

TEST(NPSOLWrapper, RoutinesByMode)
{
  Workplace here;
  FakeProblem fp(circle());
  // A scale of 2 makes scaled and unscaled results differ. At x = (0.5, 1.5) the constraint is
  // 0.25 + 2.25 = 2.5, scaled 1.25, and its gradient (1, 3) becomes (0.5, 1.5).
  fp.md->conScale[0] = Affine{0.0, 2.0};
  NPSOLWrapper npsol(fp.problem, {});
  CapturingLogger log;
  NpsolRoutines::attach(fp.problem, log.logger);
  // Fortran passes every argument by address, so each needs a variable of its own. The outputs
  // start at -7, a mark that shows whether a routine has written to them.
  int mode = 0, ncnln = 1, n = 2, ldJ = 1, needc = 1, nstate = 1;
  double x[2] = {0.5, 1.5}, c = -7, cJac[2] = {-7, -7}, objf = -7, objgrd[2] = {-7, -7};
  // Mode 0 asks for values only, so the Jacobian keeps its marks. nstate 1 announces the first
  // call, which triggers the start message.
  NPSOLWrapper::confun_with_scaling(&mode, &ncnln, &n, &ldJ, &needc, x, &c, cJac, &nstate);
  EXPECT_DOUBLE_EQ(c, 2.5 / 2.0);
  EXPECT_EQ(Vector(cJac, cJac + 2), (Vector{-7, -7}));
  EXPECT_EQ(log.channel0(), "RuVO: Starting optimization with NPSOL\n");
  // Mode 1 asks for the Jacobian only.
  mode = 1;
  nstate = 0;
  NPSOLWrapper::confun_with_scaling(&mode, &ncnln, &n, &ldJ, &needc, x, &c, cJac, &nstate);
  EXPECT_EQ(Vector(cJac, cJac + 2), (Vector{0.5, 1.5}));
  // The objective routine: mode 1 the gradient only, mode 0 the value only.
  NPSOLWrapper::objfun_with_scaling(&mode, &n, x, &objf, objgrd, &nstate);
  EXPECT_EQ(objf, -7);
  EXPECT_EQ(Vector(objgrd, objgrd + 2), (Vector{1, 1}));
  mode = 0;
  objgrd[0] = -7;
  NPSOLWrapper::objfun_with_scaling(&mode, &n, x, &objf, objgrd, &nstate);
  EXPECT_EQ(objf, 2.0);
  EXPECT_EQ(objgrd[0], -7);
  EXPECT_EQ(occurrences(log.channel0(), "Finished"), 0);
  // NPSOL announces its last call with nstate 2. Only then may the finish message appear, which is
  // why the log was checked for its absence just before.
  nstate = 2;
  NPSOLWrapper::objfun_with_scaling(&mode, &n, x, &objf, objgrd, &nstate);
  EXPECT_EQ(occurrences(log.channel0(), "RuVO: Finished optimization with NPSOL\n"), 1);
  // A failed value evaluation with mode 2 leaves the Jacobian alone.
  fp.integrator->results = {GenericIntegrator::FAILURE};
  mode = 2;
  nstate = 0;
  cJac[0] = cJac[1] = -7;
  NPSOLWrapper::confun_with_scaling(&mode, &ncnln, &n, &ldJ, &needc, x, &c, cJac, &nstate);
  EXPECT_EQ(mode, -1);
  EXPECT_EQ(Vector(cJac, cJac + 2), (Vector{-7, -7}));
}

} // namespace npsol_wrapper_test
