#pragma once

// Types of the plain C interface of Ipopt 3.14 (real numbers double, indices int, C bool), as the
// loader binds them at run time. Nothing of Ipopt is included or linked at build time.

struct IpoptProblemInfo;

namespace IpoptC
{
using Number = double;
using Index = int;
using Problem = IpoptProblemInfo*;
using UserData = void*;

using EvalF = bool (*)(Index n, Number* x, bool newX, Number* objValue, UserData userData);
using EvalGradF = bool (*)(Index n, Number* x, bool newX, Number* gradF, UserData userData);
using EvalG = bool (*)(Index n, Number* x, bool newX, Index m, Number* g, UserData userData);
using EvalJacG = bool (*)(Index n, Number* x, bool newX, Index m, Index nonZeroes, Index* rows, Index* cols,
                          Number* values, UserData userData);
using EvalH = bool (*)(Index n, Number* x, bool newX, Number objFactor, Index m, Number* lambda, bool newLambda,
                       Index nonZeroes, Index* rows, Index* cols, Number* values, UserData userData);

// Entry points, called through pointers that dlsym gave (C and C++ functions share one calling
// convention with g++ on Linux).
using CreateIpoptProblem = Problem (*)(Index n, Number* xL, Number* xU, Index m, Number* gL, Number* gU,
                                       Index jacobianNonZeroes, Index hessianNonZeroes, Index indexStyle,
                                       EvalF evalF, EvalG evalG, EvalGradF evalGradF, EvalJacG evalJacG,
                                       EvalH evalH);
using FreeIpoptProblem = void (*)(Problem problem);
using AddIpoptStrOption = bool (*)(Problem problem, const char* keyword, const char* value);
using AddIpoptNumOption = bool (*)(Problem problem, const char* keyword, Number value);
using AddIpoptIntOption = bool (*)(Problem problem, const char* keyword, Index value);
// Returns the application return status.
using IpoptSolve = int (*)(Problem problem, Number* x, Number* g, Number* objValue, Number* multG, Number* multXL,
                           Number* multXU, UserData userData);
using GetIpoptVersion = void (*)(int* major, int* minor, int* release);
// Called once per iteration; returning false ends the solve with the status User_Requested_Stop.
using IntermediateCallback = bool (*)(Index algorithmMode, Index iteration, Number objective, Number primalInfeasibility,
                                      Number dualInfeasibility, Number mu, Number stepNorm, Number regularization,
                                      Number dualStep, Number primalStep, Index lineSearchTrials, UserData userData);
using SetIntermediateCallback = bool (*)(Problem problem, IntermediateCallback callback);

// Application return status codes that the result table distinguishes.
enum ApplicationReturnStatus : int
{
  Solve_Succeeded = 0,
  Solved_To_Acceptable_Level = 1,
  Infeasible_Problem_Detected = 2,
  Feasible_Point_Found = 6,
  Maximum_Iterations_Exceeded = -1,
  Invalid_Option = -12,
  Insufficient_Memory = -102
};
} // namespace IpoptC
