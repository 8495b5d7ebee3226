/*
 * Runs a FilterSQP solve from option text to optimizer output. The constructor parses and checks
 * the options and prepares the scaled linear rows; solve then checks the workspaces against the
 * Hessian, lays bounds, Jacobian pattern and start point out in flat arrays, and calls the
 * library. Throughout these arrays the linear rows come before the nonlinear ones, and a mismatch
 * in one of them would attach bounds or derivatives to the wrong constraint. The library calls
 * back through static functions, so solve fills the static members before the call. The final
 * point and multipliers go into the problem first, because the output record is read back from
 * there.
 */
#include "optimizers/FilterSQPWrapper.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "records/UserOutput.hpp"

namespace
{
// Accepts the text only when the number fills it completely: "12x" stops at the x and is refused,
// as are a leading blank or plus sign and a value outside the range of int.
int parseInteger(std::string const& key, std::string const& text)
{
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || last != end) {
    throw std::invalid_argument("Invalid integer value '" + text + "' for FilterSQP option '" + key + "'");
  }
  return value;
}

// The text must be used up to its end, as for integers. The parser also accepts "nan" and "inf",
// so range checks on the result have to cope with both.
double parseReal(std::string const& key, std::string const& text)
{
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || last != end) {
    throw std::invalid_argument("Invalid floating-point value '" + text + "' for FilterSQP option '" + key + "'");
  }
  return value;
}

void requirePositive(const char* key, int value)
{
  if (value <= 0) {
    throw std::invalid_argument(std::string("FilterSQP option '") + key + "' must be positive");
  }
}
} // namespace

// For n = 2, m = 1, row indices {1, 2} and column starts {1, 3}, maxa is 4 and the result is {5,
// 1, 2, 1, 2, 1, 3, 5}: the header entry, two gradient variables, two Jacobian variables, then the
// starts 1 and 3 and the end 5.
std::vector<int> filterSqpSparsity(int n, int m, std::vector<int> const& rowIndices,
                                   std::vector<int> const& columnStarts)
{
  const int nnz = static_cast<int>(rowIndices.size());
  const int maxa = nnz + n;
  std::vector<int> la(static_cast<std::size_t>(maxa + m + 3), 0);
  la[0] = maxa + 1;
  // The objective gradient is stored densely: it lists all n variables, whether or not the
  // objective depends on them.
  for (int i = 1; i <= n; ++i) {
    la[static_cast<std::size_t>(i)] = i;
  }
  for (int k = 0; k < nnz; ++k) {
    la[static_cast<std::size_t>(n + 1 + k)] = rowIndices[static_cast<std::size_t>(k)];
  }
  la[static_cast<std::size_t>(maxa + 1)] = 1;
  for (int j = 0; j < m; ++j) {
    // Column starts count from the first Jacobian entry, but the gradient takes the first n places
    // of a, hence the shift by n.
    la[static_cast<std::size_t>(maxa + 2 + j)] = n + columnStarts[static_cast<std::size_t>(j)];
  }
  la[static_cast<std::size_t>(maxa + 2 + m)] = maxa + 1;
  return la;
}

// Status 5 and any value not listed end in the default branch, so an unknown status is never
// reported as a success.
int filterSqpResultFlag(int ifail)
{
  switch (ifail) {
  case 0:
  case 1:
    return UserOutput::OptimizerOutput::OK;
  case 2:
  case 3:
  case 4:
  case 9:
  case 10:
    return UserOutput::OptimizerOutput::INFEASIBLE;
  case 6:
    return UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;
  case 7:
  case 8:
    return UserOutput::OptimizerOutput::FAILED;
  default:
    return UserOutput::OptimizerOutput::NOT_OPTIMAL;
  }
}

FilterSQPWrapper::FilterSQPWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                                   std::map<std::string, std::string> const& options)
    : GenericOptimizerWithOptimizationProblem(problem)
{
  // The tables map each key to the member it sets, so the loop writes straight into the settings,
  // and a key the user leaves out keeps its member default. A new option needs an entry here and,
  // where its range is limited, a check below.
  const std::map<std::string, int*> integers = {{"kmax", &m_kmax},     {"maxf", &m_maxf},   {"mlp", &m_mlp},
                                                {"mxwk", &m_mxwk},     {"mxiwk", &m_mxiwk}, {"iprint", &m_iprint},
                                                {"nout", &m_nout},     {"max_iter", &m_maxIter}};
  const std::map<std::string, double*> reals = {{"rho", &m_rho}, {"fmin", &m_fmin}};
  for (auto const& [key, text] : options) {
    if (const auto integer = integers.find(key); integer != integers.end()) {
      *integer->second = parseInteger(key, text);
    } else if (const auto real = reals.find(key); real != reals.end()) {
      *real->second = parseReal(key, text);
    } else {
      throw std::invalid_argument("Unknown FilterSQP option '" + key + "'");
    }
  }
  // Zero is allowed because solve replaces it by the number of variables. The upper limit is
  // checked there too.
  if (m_kmax < 0) {
    throw std::invalid_argument("FilterSQP option 'kmax' must not be negative");
  }
  requirePositive("maxf", m_maxf);
  requirePositive("mlp", m_mlp);
  requirePositive("mxwk", m_mxwk);
  requirePositive("mxiwk", m_mxiwk);
  if (m_iprint < 0) {
    throw std::invalid_argument("FilterSQP option 'iprint' must not be negative");
  }
  if (m_maxIter < 0) {
    throw std::invalid_argument("FilterSQP option 'max_iter' must not be negative");
  }
  // Not positive, NaN included.
  if (!(m_rho > 0.0)) {
    throw std::invalid_argument("FilterSQP option 'rho' must be positive");
  }
  // FilterSQP stops once the objective it minimizes falls below fmin: for a maximization that is
  // the negated objective, and no value the user could write for fmin would mean that.
  if (options.count("fmin") != 0 && !m_optProb->minimizes()) {
    // Only an fmin given by the user is refused; the default of -1e20 stays in place for a
    // maximization.
    throw std::invalid_argument("FilterSQP option 'fmin' (" + options.at("fmin") +
                                ") is a lower bound of a minimized objective and has no meaning for a maximization");
  }
  m_linearRows = std::make_unique<ScaledLinearRows>(*m_optProb);
}

FilterSQPWrapper::~FilterSQPWrapper() = default;

// For the arguments 1, 1, 1, 1, 3 the sum is 41 + 8 + 1 + 8 + 18 = 76, where 18 is 3 * 12 / 2.
int FilterSQPWrapper::maxRealWS(int p1, int p2, int p3, int p4, int p5) const
{
  // 32-bit arithmetic that wraps instead of overflowing.
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  // One of p5 and p5 + 9 is even, so halving loses nothing. The division is done on the signed
  // value, so a product that wrapped into the sign bit gives a negative half.
  const std::uint32_t half = static_cast<std::uint32_t>(static_cast<int>(u(p5) * (u(p5) + 9u)) / 2);
  return static_cast<int>(41u * u(p1) + 8u * u(p2) + u(p3) + 8u * u(p4) + half);
}

int FilterSQPWrapper::maxIntWS(int q1, int q2, int q3, int q4) const
{
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  return static_cast<int>(13u * u(q1) + 4u * u(q2) + u(q3) + u(q4) + 100u);
}

// Both arrays must already hold n + nclin + ncnln entries, since nothing is resized here. With 3
// variables, 2 linear rows and 1 nonlinear row, the variables take indices 0 to 2, the linear rows
// 3 and 4, and the nonlinear row 5.
void FilterSQPWrapper::assembleScaledBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  const unsigned nclin = dim.numLinConstraints;
  const unsigned ncnln = dim.numNonLinConstraints;
  utils::Array<double> variableLower(n, 0.0), variableUpper(n, 0.0);
  utils::Array<double> linLower(nclin, 0.0), linUpper(nclin, 0.0);
  utils::Array<double> nonLinLower(ncnln, 0.0), nonLinUpper(ncnln, 0.0);
  m_optProb->getScaledDecVarBounds(variableLower, variableUpper);
  m_optProb->getLinConstraintBounds(linLower, linUpper);
  m_optProb->getScaledNonLinConstraintBounds(nonLinLower, nonLinUpper);
  std::copy(variableLower.data, variableLower.data + n, lower.data);
  std::copy(variableUpper.data, variableUpper.data + n, upper.data);
  std::copy(linLower.data, linLower.data + nclin, lower.data + n);
  std::copy(linUpper.data, linUpper.data + nclin, upper.data + n);
  std::copy(nonLinLower.data, nonLinLower.data + ncnln, lower.data + n + nclin);
  std::copy(nonLinUpper.data, nonLinUpper.data + ncnln, upper.data + n + nclin);
}

void FilterSQPWrapper::assembleJacobian(std::vector<double>& values, std::vector<int>& rowIndices,
                                        std::vector<int>& columnStarts, int& nnzLin, int& nnzNonLin) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const std::shared_ptr<CsTripletMatrix> linear = m_linearRows->coefficients();
  // The two entry counts are taken before stacking, because the combined matrix no longer tells
  // which block an entry came from.
  nnzLin = linear->get_matrix_ptr()->nz;
  nnzNonLin = dim.nonLinJacDecVarStructure->get_matrix_ptr()->nz;
  const std::shared_ptr<CsTripletMatrix> stacked = linear->vertcat(dim.nonLinJacDecVarStructure);
  // Compression groups entries by column. Transposing first turns each constraint into a column,
  // so the entries of one constraint end up next to each other, as the sparsity indices need them.
  stacked->transpose_in_place();
  const std::shared_ptr<CsCscMatrix> compressed = stacked->compress();
  const cs_sparse* A = compressed->get_matrix_ptr();
  const int entries = A->p[A->n];
  values.assign(A->x, A->x + entries);
  rowIndices.resize(static_cast<std::size_t>(entries));
  for (int k = 0; k < entries; ++k) {
    rowIndices[static_cast<std::size_t>(k)] = A->i[k] + 1;
  }
  columnStarts.resize(static_cast<std::size_t>(A->n) + 1);
  // There is one start more than there are columns, the last one marking the end: zero-based
  // starts 0, 2, 3 become 1, 3, 4.
  for (int j = 0; j <= A->n; ++j) {
    columnStarts[static_cast<std::size_t>(j)] = A->p[j] + 1;
  }
}

// Bad sizes throw before the library is called. After the call the order matters: log, rethrow,
// hand the results to the problem, then read the output from it.
RuvoOutput::OptimizerOutput FilterSQPWrapper::solve()
{
  RuvoOutput::OptimizerOutput output;
  output.resultFlag = UserOutput::OptimizerOutput::NOT_OPTIMAL;
  // The static callbacks have no object to work on and find the problem and logger here. These are
  // weak references, so they do not keep either alive after the solve.
  m_staticOptProb = m_optProb;
  m_staticLogger = m_logger;
  // Clears an exception an earlier solve may have left, which would otherwise be rethrown after
  // this one.
  m_staticCallbackException = nullptr;

  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const int n = static_cast<int>(dim.numDecVars);
  const int nclin = static_cast<int>(dim.numLinConstraints);
  const int ncnln = static_cast<int>(dim.numNonLinConstraints);
  const int m = nclin + ncnln;
  if (m_kmax > n) {
    throw std::invalid_argument("FilterSQP option 'kmax' must not exceed the number of optimization variables");
  }
  std::vector<unsigned> hessianRows, hessianColumns;
  if (m_optProb->getOptimizationOrder() != 0 && m_optProb->getHessianDecVarStructure(hessianRows, hessianColumns)) {
    // 64-bit counts keep the size checks from overflowing: n = 50000 gives 2500000000 dense
    // values, more than an int holds.
    const long long entries = static_cast<long long>(hessianRows.size());
    if (entries > m_mxwk) {
      throw std::invalid_argument("FilterSQP option 'mxwk' must hold the " + std::to_string(entries) +
                                  " values of the sparse Hessian");
    }
    if (2 + 2 * entries > m_mxiwk) {
      throw std::invalid_argument("FilterSQP option 'mxiwk' must hold the " + std::to_string(2 + 2 * entries) +
                                  " indices of the sparse Hessian");
    }
  } else if (static_cast<long long>(n) * n > m_mxwk) {
    // With the default mxwk of 100000 the dense form fits up to n = 316 (99856 values); n = 317
    // needs 100489 and ends here.
    throw std::invalid_argument("FilterSQP option 'mxwk' must hold the n*n values of the Hessian, " +
                                std::to_string(static_cast<long long>(n) * n) + " here");
  }
  const int kmax = m_kmax == 0 ? n : m_kmax;
  m_staticRealWorkspaceSize = m_mxwk;
  m_staticIntWorkspaceSize = m_mxiwk;
  m_staticLinearCoefficients = m_linearRows->coefficients();

  const unsigned un = static_cast<unsigned>(n);
  const unsigned um = static_cast<unsigned>(m);
  utils::Array<double> x(un, 0.0);
  m_optProb->getScaledDecVarValues(x);
  // The problem holds the start point: the routines hand over only points that differ from it.
  m_staticLastSetDecVars.assign(x.data, x.data + un);
  utils::Array<double> c(um, 0.0);
  utils::Array<double> blo(un + um, 0.0), bup(un + um, 0.0);
  assembleScaledBounds(blo, bup);
  utils::Array<double> s(un + um, 1.0);
  std::vector<double> values;
  std::vector<int> rowIndices, columnStarts;
  int nnzLin = 0, nnzNonLin = 0;
  assembleJacobian(values, rowIndices, columnStarts, nnzLin, nnzNonLin);
  const int nnz = static_cast<int>(values.size());
  // The array a holds the n gradient entries followed by the Jacobian entries, so its length must
  // agree with the maxa that filterSqpSparsity derives from the same counts.
  const int maxa = nnz + n;
  utils::Array<double> a(static_cast<unsigned>(maxa), 0.0);
  const std::vector<int> sparsity = filterSqpSparsity(n, m, rowIndices, columnStarts);
  utils::Array<int> la(static_cast<unsigned>(sparsity.size()), sparsity.data());
  utils::Array<double> ws(static_cast<unsigned>(m_mxwk), 0.0);
  utils::Array<int> lws(static_cast<unsigned>(m_mxiwk), 0);
  utils::Array<double> lam(un + um, 0.0);
  utils::Array<char> cstype(um, 'N');
  // Marks the leading nclin rows as linear, which is right only because assembleJacobian and
  // assembleScaledBounds put those rows first.
  for (int i = 0; i < nclin; ++i) {
    cstype.data[i] = 'L';
  }
  utils::Array<double> user(1, 0.0);
  utils::Array<int> iuser(4, 0);
  // The evaluation callbacks receive iuser as an argument; these four slots tell them how rows and
  // Jacobian entries divide into linear and nonlinear ones, so their order is fixed.
  iuser.data[0] = nclin;
  iuser.data[1] = ncnln;
  iuser.data[2] = nnzLin;
  iuser.data[3] = nnzNonLin;
  utils::Array<int> istat(14, 1);
  utils::Array<double> rstat(7, 0.0);

  openLogFile();
  int ifail = 0;
  m_loader.filterSQP(n, m, kmax, maxa, m_maxf, m_mlp, m_mxwk, m_mxiwk, m_iprint, m_nout, ifail, m_rho, x, c, 0.0,
                     m_fmin, blo, bup, s, a, la, ws, lws, lam, cstype, m, user, iuser, m_maxIter, istat, rstat,
                     &FilterSQPWrapper::objfun_with_scaling, &FilterSQPWrapper::confun_with_scaling,
                     &FilterSQPWrapper::gradient_with_scaling, &FilterSQPWrapper::hessian, &FilterSQPWrapper::Wdotd);
  // Forwarding the rest of the summary and closing it come before the rethrow, so a failed
  // callback still leaves its log output and no open file.
  logFilterSQPOutput(m_logger);
  closeLogFile();
  if (m_staticCallbackException) {
    // The static pointer is cleared before rethrowing, so it does not hold on to the exception.
    // Leaving here skips the hand-over: the problem gets neither the final x nor the multipliers.
    std::exception_ptr caught = m_staticCallbackException;
    m_staticCallbackException = nullptr;
    std::rethrow_exception(caught);
  }

  m_optProb->setUnscaledDecVarValues(x);
  // Keeps the record of the last handed point in step with the problem, as was done for the start
  // point.
  m_staticLastSetDecVars.assign(x.data, x.data + un);
  // The objective multiplier of the last Hessian request may be that of a restoration phase: the
  // second-order output is the Hessian of f + y'c.
  m_optProb->setObjectiveLagrangeMultiplier(1.0);
  handOverMultipliers(*m_optProb, lam.data, n, nclin, ncnln);

  output.resultFlag = filterSqpResultFlag(ifail);
  logFailedSolve(output.resultFlag, "FilterSQP", "ifail " + std::to_string(ifail));
  // Runs for every ifail, so an infeasible or failed solve also reports its last point and
  // multipliers; callers must look at the flag.
  getOptimizerOutput(output);
  return output;
}
