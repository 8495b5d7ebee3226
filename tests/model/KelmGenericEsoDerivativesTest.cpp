// Derivatives of the compiled model object, checked against finite differences of the residuals
// and against column-by-column tangents.
#include "model/KelmGenericEso.hpp"
#include "model/SparseJacobian.hpp"
#include "modelbase/jsp.hpp"

#include "KelmFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kelm_generic_eso_derivatives_test {

using kelm_fixtures::modelPath;

namespace {

// Counts the forward evaluations that the Jacobian operations make through the interface, of the
// whole model or of a block of its equations.
class CountingEso : public KelmGenericEso
{
public:
  using KelmGenericEso::KelmGenericEso;

  // The call is counted before it is passed on, so an evaluation that ends in NaN counts as well.
  // The base class must be named in the call, or the override would call itself.
  void eval_t1_block_residuals(int n, int* equations, double* t1_x, double* t1_der_x, double* t1_p, double* res,
                               double* t1_res) override
  {
    ++forwardCalls;
    KelmGenericEso::eval_t1_block_residuals(n, equations, t1_x, t1_der_x, t1_p, res, t1_res);
  }

  // Tests that need reference tangents call the KelmGenericEso version by its qualified name,
  // which skips this count.
  void evaluate1stOrdForwDerivatives(unsigned a, double* t1_x, unsigned b, double* t1_der_x,
                                     unsigned c, double* t1_p, unsigned d, double* t1_res) override
  {
    ++forwardCalls;
    KelmGenericEso::evaluate1stOrdForwDerivatives(a, t1_x, b, t1_der_x, c, t1_p, d, t1_res);
  }

  int fullColours() const { return m_fullSparseJacobian->m_numColors; }
  // The colour of a column of the full Jacobian, read from the seed directions.
  int seedColourOf(int column) const
  {
    for (int k = 0; k < fullColours(); ++k) {
      if (m_fullSparseJacobian->m_seedDirections[k][column] == 1.0) return k;
    }
    // No seed direction holds a 1.0 for this column, so it has no colour.
    return -1;
  }
  int diffColours() const { return m_diffSparseJacobian->m_numColors; }
  const std::vector<int>& denseRows() const { return m_fullSparseJacobian->getDenseRows(); }
  bool isDenseRow(int row) const { return m_fullSparseJacobian->isDenseRow(row); }
  // Numbers of entries in state columns and in parameter columns. getJacobianValues compares the
  // length of an entry list with them to choose its path, so tests use them to aim at one path or
  // the other.
  int variableColumnEntries() const { return m_numVariableColumnEntries; }
  int parameterColumnEntries() const { return m_numParameterColumnEntries; }
  // True when the model's own tangent arrays are back at zero. A seed left there by one evaluation
  // could leak into a later one, so tests ask this after their Jacobian and product calls.
  bool directionsAreZero() const
  {
    for (int i = 0; i < m_numStates; ++i) {
      if (m_t1DerX.data[i] != 0.0 || m_t1X.data[i] != 0.0) return false;
    }
    for (int j = 0; j < m_numPars; ++j) {
      if (m_t1P.data[j] != 0.0) return false;
    }
    return true;
  }

  // Grows until a test resets it, so it is set to zero right before the call whose cost is
  // measured.
  int forwardCalls = 0;
};

using Dense = std::vector<std::vector<double>>;

// The vector v holds the states followed by the parameters. The vector der is packed: der[k]
// belongs to the state differentialIndex()[k], not to state k.
struct Point {
  std::vector<double> v;    // x and p
  std::vector<double> der;  // derivatives of the differential states
};

std::vector<int> differentialIndex(GenericEso& eso)
{
  std::vector<int> d(eso.getNumDifferentialVariables());
  eso.getDifferentialIndex(static_cast<int>(d.size()), d.data());
  return d;
}

// Sets states, parameters and derivatives together, because the residuals depend on all three;
// conditions and locks stay as they are.
void setPoint(GenericEso& eso, const Point& pt)
{
  eso.setAllVariableValues(static_cast<int>(pt.v.size()), pt.v.data());
  eso.setDerivativeValues(static_cast<int>(pt.der.size()), pt.der.data());
}

std::vector<double> residuals(GenericEso& eso)
{
  std::vector<double> r(eso.getNumEquations());
  eso.getAllResiduals(static_cast<int>(r.size()), r.data());
  return r;
}

// Central differences of the residuals: column j of [x; p], or of der_x when derivative is set.
Dense finiteDifferences(GenericEso& eso, const Point& pt, bool derivative)
{
  const int neq = eso.getNumEquations();
  const std::vector<int> d = differentialIndex(eso);
  const int columns = derivative ? eso.getNumStates() : eso.getNumVariables();
  Dense jac(neq, std::vector<double>(columns, 0.0));
  const double h = 1e-6;
  // Two residual evaluations per column. For a residual x * x at x = 1, the two sides differ by
  // 4e-6, and dividing by 2h = 2e-6 gives the slope 2.
  for (int j = 0; j < columns; ++j) {
    int pos = -1;
    if (derivative) {
      // Translates the state index j into its position in the packed derivative vector.
      for (std::size_t k = 0; k < d.size(); ++k) {
        if (d[k] == j) pos = static_cast<int>(k);
      }
      if (pos < 0) continue;  // der_x of an algebraic state is never set
    }
    std::vector<double> r[2];
    for (int side = 0; side < 2; ++side) {
      // Starting from pt again for both sides keeps a step in one column out of the next.
      Point moved = pt;
      (derivative ? moved.der[pos] : moved.v[j]) += side == 0 ? h : -h;
      setPoint(eso, moved);
      r[side] = residuals(eso);
    }
    for (int i = 0; i < neq; ++i) {
      jac[i][j] = (r[0][i] - r[1][i]) / (2.0 * h);
    }
  }
  // Puts the model back at pt, because callers go on evaluating there and the loop leaves it at a
  // shifted point.
  setPoint(eso, pt);
  return jac;
}

// Expands a list of entries into a dense matrix, with zeros where no entry is listed. An entry
// that occurs twice would overwrite, not add, so the structure must name a position once.
Dense scatter(int rows, int cols, const std::vector<int>& ri, const std::vector<int>& ci,
              const std::vector<double>& values)
{
  Dense m(rows, std::vector<double>(cols, 0.0));
  for (std::size_t e = 0; e < values.size(); ++e) {
    m[ri[e]][ci[e]] = values[e];
  }
  return m;
}

void expectClose(const Dense& a, const Dense& b, double tol, const std::string& what)
{
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      // The margin is absolute for small numbers and relative for large ones: with tol = 1e-6 it
      // is 1e-6 at b = 0 and about 1e-4 at b = 100. A NaN on either side fails the check.
      EXPECT_NEAR(a[i][j], b[i][j], tol * (1.0 + std::fabs(b[i][j])))
          << what << " (" << i << ", " << j << ")";
    }
  }
}

struct FixtureCase {
  std::string model;
  int condition;  // -1: the model has no conditions
  double tolerance = 1e-6;
};

std::vector<FixtureCase> fixtureCases()
{
  // The switching model comes twice, once with its condition set to 0 and once to 1, so the
  // derivatives of both modes are checked.
  return {{"dae", -1},           {"kelmeso_chain", -1}, {"switching", 0},
          {"switching", 1},      {"mass_matrix", -1},   {"algebraic_loop", -1},
          {"tank", -1},          {"nan_residual", -1},  {"tank_init_nopar", -1},
          {"kelmeso_dense_rows", -1}};
}

// A random point; parameters of nan_residual stay positive.
Point randomPoint(GenericEso& eso, std::mt19937& gen)
{
  std::uniform_real_distribution<double> value(0.2, 1.5);
  Point pt;
  pt.v.resize(eso.getNumVariables());
  for (double& x : pt.v) x = value(gen);
  pt.der.resize(eso.getNumDifferentialVariables());
  // Shifts the range to -0.5 up to 0.8, so that derivatives of both signs occur.
  for (double& x : pt.der) x = value(gen) - 0.7;
  return pt;
}

// A random tangent direction in states, parameters and the differential states' derivatives
// (zero for algebraic states), and the point moved along it.
struct Direction {
  // Here der has one element for a state, algebraic ones included, as the tangent interface
  // expects, while Point::der is packed.
  std::vector<double> x, p, der;

  Direction(GenericEso& eso, std::vector<int> const& d, std::mt19937& gen)
      : x(eso.getNumStates()), p(eso.getNumParameters()), der(eso.getNumStates(), 0.0)
  {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (double& v : x) v = value(gen);
    for (double& v : p) v = value(gen);
    for (int k : d) der[k] = value(gen);
  }

  Point moved(Point pt, std::vector<int> const& d, double s) const
  {
    const std::size_t nx = x.size();
    for (std::size_t j = 0; j < nx; ++j) pt.v[j] += s * x[j];
    for (std::size_t j = 0; j < p.size(); ++j) pt.v[nx + j] += s * p[j];
    // With d = {1, 3}, der[1] moves pt.der[0] and der[3] moves pt.der[1]. A negative s gives the
    // opposite side of a central difference; pt is a copy, so the caller's point stays where it
    // is.
    for (std::size_t k = 0; k < d.size(); ++k) pt.der[k] += s * der[d[k]];
    return pt;
  }
};

// A model at a random point, together with the row and column lists of its two Jacobians. The
// lists are read once and reused to place the values of later evaluations.
struct Prepared {
  CountingEso eso;
  Point pt;
  std::vector<int> rows, cols, diffRows, diffCols;

  Prepared(const FixtureCase& c, std::mt19937& gen) : eso(modelPath(c.model))
  {
    // A condition of -1 leaves the model alone. Otherwise the mode is fixed before the point is
    // set, and later point changes in the tests keep that mode.
    if (c.condition >= 0) eso.setConditions(1, &c.condition);
    pt = randomPoint(eso, gen);
    setPoint(eso, pt);
    rows.resize(eso.getNumNonZeroes());
    cols.resize(rows.size());
    eso.getJacobianStruct(static_cast<int>(rows.size()), rows.data(), cols.data());
    diffRows.resize(eso.getNumDifferentialNonZeroes());
    diffCols.resize(diffRows.size());
    eso.getDiffJacobianStruct(static_cast<int>(diffRows.size()), diffRows.data(),
                              diffCols.data());
  }

  // Runs through the counted methods, so a test that checks costs resets forwardCalls first.
  Dense jacobian()
  {
    std::vector<double> values(rows.size());
    EXPECT_EQ(eso.getJacobianValues(static_cast<int>(values.size()), values.data()), 0);
    return scatter(eso.getNumEquations(), eso.getNumVariables(), rows, cols, values);
  }

  // The matrix has a column for each state, not just for the differential ones; columns of
  // algebraic states without entries stay zero.
  Dense massMatrix()
  {
    std::vector<double> values(diffRows.size());
    EXPECT_EQ(eso.getDiffJacobianValues(static_cast<int>(values.size()), values.data()), 0);
    return scatter(eso.getNumEquations(), eso.getNumStates(), diffRows, diffCols, values);
  }
};

// For m = [[1, 2], [0, 3]] and v = [1, 1] the plain product is [3, 3] and the transposed one [1,
// 5]. The transposed form needs v as long as m has rows, and gives an empty result when m has no
// rows, because the width is then unknown.
std::vector<double> multiply(const Dense& m, const std::vector<double>& v, bool transpose)
{
  const std::size_t n = transpose ? (m.empty() ? 0 : m[0].size()) : m.size();
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (std::size_t j = 0; j < m[i].size(); ++j) {
      if (transpose) {
        out[j] += m[i][j] * v[i];
      } else {
        out[i] += m[i][j] * v[j];
      }
    }
  }
  return out;
}

}  // namespace

TEST(KelmGenericEsoDerivativesTest, JacobiansEqualFiniteDifferencesAndColumnTangents)
{
  // A fixed seed makes the random points the same in each run, so a failure can be reproduced.
  std::mt19937 gen(11);
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.model + " mode " + std::to_string(c.condition));
    Prepared f(c, gen);
    const int neq = f.eso.getNumEquations();
    const int nv = f.eso.getNumVariables();
    const int nx = f.eso.getNumStates();
    const int np = f.eso.getNumParameters();

    // Whatever the constructor or the setup evaluated must not enter the count.
    f.eso.forwardCalls = 0;
    const Dense jac = f.jacobian();
    // One tangent evaluation per colour, not per column.
    EXPECT_EQ(f.eso.forwardCalls, f.eso.fullColours());
    EXPECT_LE(f.eso.fullColours(), std::max(nv, 1));
    expectClose(jac, finiteDifferences(f.eso, f.pt, false), c.tolerance, "dF/d[x;p] vs FD");

    // Column by column with unit tangents.
    std::vector<double> tx(nx, 0.0), td(nx, 0.0), tp(np, 0.0), tr(neq);
    // A seed of 1 in column j and 0 elsewhere makes the tangent equal to column j itself. Columns
    // from nx on are parameters and are seeded in tp. The seed is cleared after the call, or the
    // next column would come out as a sum.
    for (int j = 0; j < nv; ++j) {
      (j < nx ? tx[j] : tp[j - nx]) = 1.0;
      f.eso.KelmGenericEso::evaluate1stOrdForwDerivatives(nx, tx.data(), nx, td.data(), np,
                                                          tp.data(), neq, tr.data());
      (j < nx ? tx[j] : tp[j - nx]) = 0.0;
      for (int i = 0; i < neq; ++i) {
        // Both sides are analytic derivatives and differ by rounding alone, hence a margin far
        // below that of the finite differences.
        EXPECT_NEAR(jac[i][j], tr[i], 1e-12) << "column " << j << " row " << i;
      }
    }

    f.eso.forwardCalls = 0;
    const Dense mass = f.massMatrix();
    EXPECT_EQ(f.eso.forwardCalls, f.eso.diffColours());
    expectClose(mass, finiteDifferences(f.eso, f.pt, true), c.tolerance, "dF/d der_x vs FD");
    EXPECT_TRUE(f.eso.directionsAreZero());
  }
}

TEST(KelmGenericEsoDerivativesTest, ColourCountsOfTheChain)
{
  // A middle row has five entries (three states and both parameters), so five colours are the
  // least possible for ten columns; the mass matrix is diagonal.
  CountingEso eso(modelPath("kelmeso_chain"));
  EXPECT_EQ(eso.getNumVariables(), 10);
  EXPECT_EQ(eso.fullColours(), 5);
  EXPECT_EQ(eso.diffColours(), 1);
  std::vector<double> values(eso.getNumNonZeroes());
  eso.forwardCalls = 0;
  ASSERT_EQ(eso.getJacobianValues(static_cast<int>(values.size()), values.data()), 0);
  EXPECT_EQ(eso.forwardCalls, 5);
  std::vector<double> b(eso.getNumDifferentialNonZeroes());
  eso.forwardCalls = 0;
  ASSERT_EQ(eso.getDiffJacobianValues(static_cast<int>(b.size()), b.data()), 0);
  EXPECT_EQ(eso.forwardCalls, 1);
  // One evaluation yields eight entries: in a diagonal matrix no two columns share a row, so they
  // can share one seed.
  EXPECT_EQ(b, std::vector<double>(8, 1.0));
}

// The colouring of all rows of the model's Jacobian, as the structure alone gives it, and the
// values it recovers from one tangent evaluation per colour.
struct PlainColouring {
  std::unique_ptr<SparseJacobian> jac;
  std::vector<double> values;

  explicit PlainColouring(Prepared& f)
  {
    const int neq = f.eso.getNumEquations();
    const int nx = f.eso.getNumStates();
    const int np = f.eso.getNumParameters();
    std::vector<jsp> res(std::max(neq, 1));
    // Rebuilds the dependency sets from the entry lists, which is the form SparseJacobian takes
    // its pattern in.
    for (std::size_t e = 0; e < f.rows.size(); ++e) res[f.rows[e]].deps.insert(f.cols[e]);
    // The column range includes both ends, so it covers the nx states and np parameters as 0 to nx
    // + np - 1.
    jac = std::make_unique<SparseJacobian>(0, nx + np - 1, res.data(), neq);
    std::vector<double> storage(std::max<std::size_t>(static_cast<std::size_t>(neq) * jac->m_numColors, 1));
    std::vector<double*> compressed(neq);
    // The compressed matrix has a row per equation and a column per colour, in one block: row r
    // starts at r * m_numColors.
    for (int r = 0; r < neq; ++r) compressed[r] = storage.data() + static_cast<std::size_t>(r) * jac->m_numColors;
    std::vector<double> td(nx, 0.0), tr(neq);
    for (int c = 0; c < jac->m_numColors; ++c) {
      double* seed = jac->m_seedDirections[c];
      // A seed direction holds the states first, so seed + nx points at its parameter part. The
      // derivative seeds stay zero, which keeps dF/d der_x out of the result.
      f.eso.KelmGenericEso::evaluate1stOrdForwDerivatives(nx, seed, nx, td.data(), np, seed + nx, neq, tr.data());
      for (int r = 0; r < neq; ++r) compressed[r][c] = tr[r];
    }
    // At least one element gives data() something to point at when the Jacobian is empty; the
    // resize below restores the true count.
    values.assign(std::max<std::size_t>(f.rows.size(), 1), 0.0);
    jac->getValuesFromBuffer(compressed.data(), values.data(), jac->getNumEntries());
    values.resize(f.rows.size());
  }
};

TEST(KelmGenericEsoDerivativesTest, RowsOnEveryStateLeaveTheColouring)
{
  // Rows 40 and 41 depend on every state of the chain: coloured with the rest they need 42
  // colours; without them the chain needs four, and each of them one adjoint.
  std::mt19937 gen(41);
  Prepared f({"kelmeso_dense_rows", -1}, gen);
  EXPECT_EQ(f.eso.denseRows(), (std::vector<int>{40, 41}));
  EXPECT_EQ(f.eso.fullColours(), 4);
  const PlainColouring plain(f);
  EXPECT_EQ(plain.jac->m_numColors, 42);

  std::vector<double> values(f.rows.size());
  f.eso.forwardCalls = 0;
  ASSERT_EQ(f.eso.getJacobianValues(static_cast<int>(values.size()), values.data()), 0);
  // Four tangents for the chain rows are the whole forward cost. The adjoints of rows 40 and 41 do
  // not pass through the counted methods.
  EXPECT_EQ(f.eso.forwardCalls, 4);
  for (std::size_t e = 0; e < values.size(); ++e) {
    // Adjoints and tangents add up the same terms in a different order, so the values are compared
    // with a small margin and not bit for bit.
    EXPECT_NEAR(values[e], plain.values[e], 1e-13 * (1.0 + std::fabs(plain.values[e])))
        << "(" << f.rows[e] << ", " << f.cols[e] << ")";
  }
  EXPECT_TRUE(f.eso.directionsAreZero());
}

TEST(KelmGenericEsoDerivativesTest, ModelsWithoutDenseRowsKeepTheColouringOfAllRows)
{
  std::mt19937 gen(43);
  for (const FixtureCase& c : fixtureCases()) {
    if (c.model == "kelmeso_dense_rows") continue;
    SCOPED_TRACE(c.model + " mode " + std::to_string(c.condition));
    Prepared f(c, gen);
    EXPECT_TRUE(f.eso.denseRows().empty());
    const PlainColouring plain(f);
    ASSERT_EQ(f.eso.fullColours(), plain.jac->m_numColors);
    for (int k = 0; k < f.eso.fullColours(); ++k) {
      for (int j = 0; j < f.eso.getNumVariables(); ++j) {
        // Compares colour numbers, not merely the grouping: column j has to be seeded in the same
        // direction k in both colourings.
        EXPECT_EQ(f.eso.seedColourOf(j) == k, plain.jac->m_seedDirections[k][j] == 1.0) << "colour " << k;
      }
    }
  }
}

TEST(KelmGenericEsoDerivativesTest, NaNInADenseRow)
{
  // sqrt(p1) with p1 = -1 makes row 41, a dense row, NaN; the chain's rows stay finite.
  CountingEso eso(modelPath("kelmeso_dense_rows"));
  const int nv = eso.getNumVariables();
  std::vector<double> v(nv);
  eso.getAllVariableValues(nv, v.data());
  // Parameters follow the states, so the last variable is the last parameter, p1.
  v[nv - 1] = -1.0;
  eso.setAllVariableValues(nv, v.data());
  const int nnz = eso.getNumNonZeroes();
  std::vector<int> rows(nnz), cols(nnz);
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  std::vector<double> values(nnz, 42.0);
  EXPECT_EQ(eso.getJacobianValues(nnz, values.data()), 1);
  EXPECT_EQ(values, std::vector<double>(nnz, 42.0));  // untouched

  // Selected entries: a chain entry alone is finite, an entry of row 41 after it is NaN.
  int chainEntry = -1, denseEntry = -1;
  for (int e = 0; e < nnz; ++e) {
    // Any entry of row 3 will do as the finite one, so the first is taken.
    if (rows[e] == 3 && chainEntry < 0) chainEntry = e;
    if (rows[e] == 41 && cols[e] == 5) denseEntry = e;
  }
  ASSERT_GE(chainEntry, 0);
  ASSERT_GE(denseEntry, 0);
  double one = 0.0;
  EXPECT_EQ(eso.getJacobianValues(1, &one, &chainEntry), 0);
  const int both[] = {chainEntry, denseEntry};
  double two[2] = {7.0, 7.0};
  EXPECT_EQ(eso.getJacobianValues(2, two, both), 1);
  // With an entry list the values are written even though the call reports failure: the finite
  // entry arrives and the NaN is visible. The evaluation without a list, above, leaves the output
  // untouched instead.
  EXPECT_EQ(two[0], one);
  EXPECT_TRUE(std::isnan(two[1]));
}

TEST(KelmGenericEsoDerivativesTest, SelectedEntries)
{
  std::mt19937 gen(5);
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.model);
    Prepared f(c, gen);
    const int nnz = static_cast<int>(f.rows.size());
    std::vector<double> all(nnz);
    ASSERT_EQ(f.eso.getJacobianValues(nnz, all.data()), 0);

    // Lists as long as the variable-column or the parameter-column part take the whole-Jacobian
    // path whichever entries they name; other lengths cost one tangent evaluation per colour
    // among the listed entries' columns, never one per entry.
    std::vector<int> lengths = {f.eso.variableColumnEntries(), f.eso.parameterColumnEntries(), 1,
                                nnz - 1, nnz};
    for (int n : lengths) {
      // The length nnz - 1 is -1 for an empty Jacobian. Skipping it also keeps the remainder by
      // nnz below from dividing by zero, since a list of length 0 does not enter that loop.
      if (n < 0 || n > nnz) continue;
      std::vector<int> entries(n);
      // Steps backwards by two and wraps around, so the lists are out of order. With nnz = 5 the
      // entries are 4, 2, 0, 3, 1; with nnz = 4 they are 3, 1, 3, 1, so repeated entries are
      // covered as well.
      for (int k = 0; k < n; ++k) entries[k] = (nnz - 1 - 2 * k % std::max(nnz, 1) + nnz) % nnz;
      std::vector<double> values(std::max(n, 1), -99.0);
      f.eso.forwardCalls = 0;
      ASSERT_EQ(f.eso.getJacobianValues(n, values.data(), entries.data()), 0) << "n " << n;
      const bool whole = n == f.eso.variableColumnEntries() || n == f.eso.parameterColumnEntries();
      std::vector<char> listedColours(std::max(f.eso.fullColours(), 1), 0);
      std::vector<char> denseColumns(f.eso.getNumVariables(), 0);
      for (int k = 0; k < n; ++k) {
        // Dense rows are outside the colouring, so their entries add no colour; their columns are
        // noted for the tangent variant of the count.
        if (f.eso.isDenseRow(f.rows[entries[k]])) {
          denseColumns[f.cols[entries[k]]] = 1;
          continue;
        }
        const int colour = f.eso.seedColourOf(f.cols[entries[k]]);
        ASSERT_GE(colour, 0);
        listedColours[colour] = 1;
      }
      const int distinct = static_cast<int>(std::count(listedColours.begin(), listedColours.end(), 1));
      if (whole) {
        EXPECT_EQ(f.eso.forwardCalls, f.eso.fullColours()) << "n " << n;
      } else {
        // Entries of dense rows take an adjoint per row, or a tangent per column listed in them.
        const int columns = static_cast<int>(std::count(denseColumns.begin(), denseColumns.end(), 1));
        // Both ways of treating the dense rows are accepted. If their listed entries lie in
        // columns 5 and 9, the count exceeds the number of colours by 0 with adjoints or by 2 with
        // tangents.
        EXPECT_TRUE(f.eso.forwardCalls == distinct || f.eso.forwardCalls == distinct + columns) << "n " << n;
      }
      for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(values[k], all[entries[k]], 1e-13) << "n " << n << " k " << k;
      }
    }
    EXPECT_TRUE(f.eso.directionsAreZero());
  }
}

TEST(KelmGenericEsoDerivativesTest, TheWholeJacobianIsEvaluatedOnceForTheSameInputs)
{
  std::mt19937 gen(23);
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.model + " mode " + std::to_string(c.condition));
    Prepared f(c, gen);
    // Drawing from the same generator puts this object at a different random point, which does not
    // matter: it is set to the point under test before each comparison.
    Prepared reference(c, gen);  // another object, at each point after f
    {
      // A model keeps the inputs of its Jacobians once it has made a second-order evaluation.
      const std::size_t nx = static_cast<std::size_t>(f.eso.getNumStates());
      const std::size_t np = static_cast<std::size_t>(f.eso.getNumParameters());
      const std::size_t ne = static_cast<std::size_t>(f.eso.getNumEquations());
      // These are blocks cut into slices: in x the tangent starts at 0, the first-order adjoint at
      // nx and the second-order one at 2 * nx. The extra element keeps the pointers usable when a
      // size is zero. The results are not looked at; the call is made for what it changes in the
      // model.
      std::vector<double> x(4 * nx + 1, 0.0), p(3 * np + 1, 0.0), r(2 * ne + 1, 0.0), dx(3 * nx + 1, 0.0);
      f.eso.evaluate2ndOrderDerivatives(nx, x.data(), nx, dx.data(), np, p.data(), nx, x.data() + nx, nx,
                                        dx.data() + nx, np, p.data() + np, nx, x.data() + 2 * nx, nx,
                                        dx.data() + 2 * nx, np, p.data() + 2 * np, ne, r.data(), ne, r.data() + ne);
    }
    const int nnz = static_cast<int>(f.rows.size());
    auto evaluate = [nnz](CountingEso& eso, int& status) {
      std::vector<double> values(static_cast<std::size_t>(std::max(nnz, 1)), -99.0);
      eso.forwardCalls = 0;
      status = eso.getJacobianValues(nnz, values.data());
      return values;
    };
    // Comparing bytes tells 0.0 from -0.0, which == does not, and accepts a NaN with identical
    // bits, which == would reject.
    auto sameBits = [](const std::vector<double>& a, const std::vector<double>& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    int status = 0;
    const std::vector<double> first = evaluate(f.eso, status);
    const int calls = f.eso.forwardCalls;
    ASSERT_GT(calls, 0);
    int again = 0;
    const std::vector<double> second = evaluate(f.eso, again);
    EXPECT_EQ(again, status);
    if (status != 0) {
      // A failed evaluation leaves nothing to take: the next one evaluates again.
      EXPECT_EQ(f.eso.forwardCalls, calls);
      continue;
    }
    // No forward evaluation at all: the second result was taken from what the first one left.
    EXPECT_EQ(f.eso.forwardCalls, 0);
    EXPECT_TRUE(sameBits(second, first));

    // Every input moved by one bit: evaluated anew, with the values of an object that evaluates
    // there without a history. A zero's sign is a bit as well.
    std::vector<Point> moved;
    for (std::size_t j = 0; j < f.pt.v.size(); ++j) {
      Point m = f.pt;
      // The target 2 * v lies beyond v on the side away from zero for either sign, so the
      // magnitude grows by the smallest possible step.
      m.v[j] = std::nextafter(m.v[j], 2.0 * m.v[j]);
      moved.push_back(m);
      m.v[j] = 0.0;
      moved.push_back(m);
      // This point follows the one with +0.0 and differs from it in the sign bit alone. A check of
      // the inputs with == would take the two for the same and skip the evaluation.
      m.v[j] = -0.0;
      moved.push_back(m);
    }
    for (std::size_t k = 0; k < f.pt.der.size(); ++k) {
      Point m = f.pt;
      // Derivatives are inputs of the Jacobian just like states and parameters, so a step in one
      // of them must also cause a new evaluation.
      m.der[k] = std::nextafter(m.der[k], 2.0 * m.der[k]);
      moved.push_back(m);
    }
    moved.push_back(f.pt);  // back at the first point, after others
    for (std::size_t k = 0; k < moved.size(); ++k) {
      setPoint(f.eso, moved[k]);
      setPoint(reference.eso, moved[k]);
      int movedStatus = 0;
      int referenceStatus = 0;
      const std::vector<double> values = evaluate(f.eso, movedStatus);
      const int movedCalls = f.eso.forwardCalls;
      const std::vector<double> expected = evaluate(reference.eso, referenceStatus);
      EXPECT_EQ(movedStatus, referenceStatus) << "point " << k;
      if (movedStatus == 0) {
        EXPECT_EQ(movedCalls, calls) << "point " << k;
        EXPECT_TRUE(sameBits(values, expected)) << "point " << k;
      } else {
        EXPECT_GT(movedCalls, 0) << "point " << k;  // up to the first colour that fails
      }
    }
    EXPECT_TRUE(sameBits(evaluate(f.eso, status), first));

    // A shorter list at another point overwrites part of what the whole evaluation left.
    int n = 1;
    while (n < nnz && (n == f.eso.variableColumnEntries() || n == f.eso.parameterColumnEntries())) ++n;
    if (n < nnz) {
      std::vector<int> entries(static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) entries[static_cast<std::size_t>(k)] = k;
      std::vector<double> some(static_cast<std::size_t>(n));
      Point other = f.pt;
      for (double& v : other.v) v *= 1.25;
      setPoint(f.eso, other);
      f.eso.getJacobianValues(n, some.data(), entries.data());
      setPoint(f.eso, f.pt);
      EXPECT_TRUE(sameBits(evaluate(f.eso, status), first));
      // Back at f.pt the full number of evaluations is needed again. Reusing the stored results
      // here would mix values of two points, because the short list was evaluated at 1.25 times
      // the states and parameters.
      EXPECT_EQ(f.eso.forwardCalls, calls);
    }

    // Locks and condition states are inputs too.
    const int nc = f.eso.getNumConditions();
    if (nc > 0) {
      std::vector<int> locks(static_cast<std::size_t>(nc), 1);
      f.eso.setLocks(nc, locks.data());
      const std::vector<double> locked = evaluate(f.eso, status);
      EXPECT_EQ(f.eso.forwardCalls, calls);
      EXPECT_TRUE(sameBits(locked, first));  // the fixtures' residuals ignore the locks
      // Once evaluated with the new locks, a repeat costs nothing again.
      evaluate(f.eso, status);
      EXPECT_EQ(f.eso.forwardCalls, 0);
      std::vector<int> conditions(static_cast<std::size_t>(nc));
      f.eso.getCurrentConditions(nc, conditions.data());
      std::vector<int> other = conditions;
      // Turns 0 into 1 and 1 into 0, which puts the first condition in its other mode.
      other[0] = 1 - other[0];
      f.eso.setConditions(nc, other.data());
      evaluate(f.eso, status);
      // Asks just for some evaluation, as the call in the other mode could stop at a failing
      // colour; its values and status are not checked.
      EXPECT_GT(f.eso.forwardCalls, 0);
      f.eso.setConditions(nc, conditions.data());
      const std::vector<double> back = evaluate(f.eso, status);
      EXPECT_EQ(f.eso.forwardCalls, calls);
      EXPECT_TRUE(sameBits(back, first));
    }
  }
}

TEST(KelmGenericEsoDerivativesTest, NaNInJacobianEvaluations)
{
  // Residual 3 depends on sqrt(s) with s = -1: every tangent touching it is NaN.
  CountingEso eso(modelPath("nan_residual"));
  const int nnz = eso.getNumNonZeroes();
  std::vector<double> values(nnz, 42.0);
  EXPECT_EQ(eso.getJacobianValues(nnz, values.data()), 1);
  EXPECT_EQ(values, std::vector<double>(nnz, 42.0));  // untouched

  std::vector<int> rows(nnz), cols(nnz);
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  // Entry by entry: a list of two with an entry of row 3 second.
  int finite = -1, nan = -1;
  for (int e = 0; e < nnz; ++e) {
    if (rows[e] == 3 && nan < 0) nan = e;
    if (rows[e] == 0 && finite < 0) finite = e;
  }
  ASSERT_GE(finite, 0);
  ASSERT_GE(nan, 0);
  // A list as long as one of the two parts would take the whole-Jacobian path. Two entries must
  // match neither length, or the checks below would not test the evaluation of listed entries.
  ASSERT_NE(eso.variableColumnEntries(), 2);
  ASSERT_NE(eso.parameterColumnEntries(), 2);
  const int entries[] = {finite, nan};
  double two[2] = {7.0, 7.0};
  EXPECT_EQ(eso.getJacobianValues(2, two, entries), 1);
  EXPECT_EQ(two[0], 1.0);  // dF0/dx0
  EXPECT_TRUE(std::isnan(two[1]));

  // The parameter part is a single entry (row 3): a list of one takes the whole-Jacobian path,
  // which meets the NaN; the listed entry is then evaluated by its colour, so a NaN elsewhere
  // does not fail it.
  ASSERT_EQ(eso.parameterColumnEntries(), 1);
  double one = 0.0;
  EXPECT_EQ(eso.getJacobianValues(1, &one, &finite), 0);
  EXPECT_EQ(one, 1.0);  // dF0/dx0
  // The same length as the call before, but now the NaN lies in the requested entry itself, so the
  // failure is reported.
  EXPECT_EQ(eso.getJacobianValues(1, &one, &nan), 1);
  EXPECT_TRUE(std::isnan(one));
}

TEST(KelmGenericEsoDerivativesTest, ANaNOfTheParameterPartFailsThatPartAlone)
{
  // dF0/du is NaN past tc = 0.5, dF0/dx = 1 throughout (x = [x, tc], p = [u]).
  CountingEso eso(modelPath("nan_slope"));
  const int nnz = eso.getNumNonZeroes();
  std::vector<int> rows(nnz), cols(nnz);
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  std::vector<int> stateEntries, parameterEntries;
  for (int e = 0; e < nnz; ++e) {
    (cols[e] < 2 ? stateEntries : parameterEntries).push_back(e);
  }
  ASSERT_EQ(static_cast<int>(stateEntries.size()), eso.variableColumnEntries());
  ASSERT_EQ(static_cast<int>(parameterEntries.size()), eso.parameterColumnEntries());
  ASSERT_EQ(stateEntries.size(), 1u);
  ASSERT_EQ(parameterEntries.size(), 1u);
  // One value on either side of 0.5: at 0.25 everything is finite, at 0.75 dF0/du is NaN.
  for (const double tc : {0.25, 0.75}) {
    SCOPED_TRACE(tc);
    const double states[] = {0.3, tc};
    eso.setStateValues(2, states);
    std::vector<double> all(nnz, 7.0);
    EXPECT_EQ(eso.getJacobianValues(nnz, all.data()), tc > 0.5 ? 1 : 0);
    double dx = 7.0;
    // Both parts consist of one entry, so a list of length 1 fits either. The outcome has to
    // follow the entry that is listed: the state entry succeeds even at tc = 0.75, where the whole
    // Jacobian fails.
    EXPECT_EQ(eso.getJacobianValues(1, &dx, stateEntries.data()), 0);
    EXPECT_EQ(dx, 1.0);
    double du = 7.0;
    EXPECT_EQ(eso.getJacobianValues(1, &du, parameterEntries.data()), tc > 0.5 ? 1 : 0);
    if (tc > 0.5) {
      EXPECT_TRUE(std::isnan(du));
    } else {
      EXPECT_EQ(du, -1.0);
    }
  }
}

TEST(KelmGenericEsoDerivativesTest, ModelWithoutParametersTakesTheWholePathForAnEmptyList)
{
  CountingEso eso(modelPath("tank_init_nopar"));
  ASSERT_EQ(eso.getNumParameters(), 0);
  EXPECT_EQ(eso.parameterColumnEntries(), 0);
  double unused = 5.0;
  eso.forwardCalls = 0;
  // The list length 0 equals the number of parameter entries, also 0, so the call costs a full
  // evaluation although it writes nothing. The null entry list must not be read on this path.
  EXPECT_EQ(eso.getJacobianValues(0, &unused, nullptr), 0);
  EXPECT_EQ(eso.forwardCalls, eso.fullColours());
  EXPECT_EQ(unused, 5.0);
}

TEST(KelmGenericEsoDerivativesTest, ProductsEqualDenseProducts)
{
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.model);
    Prepared f(c, gen);
    const int neq = f.eso.getNumEquations();
    const int nx = f.eso.getNumStates();
    const int np = f.eso.getNumParameters();
    const Dense jac = f.jacobian();

    std::vector<double> xv(nx), pv(np), res(neq);
    for (double& v : xv) v = value(gen);
    for (double& v : pv) v = value(gen);
    // The dense Jacobian has the parameter columns behind the state columns, so the reference
    // product needs both vectors joined in that order.
    std::vector<double> xp(xv);
    xp.insert(xp.end(), pv.begin(), pv.end());
    EXPECT_EQ(f.eso.getJacobianMultVector(false, nx, xv.data(), np, pv.data(), neq, res.data()), 0);
    const std::vector<double> expected = multiply(jac, xp, false);
    for (int i = 0; i < neq; ++i) {
      EXPECT_NEAR(res[i], expected[i], 1e-12);
    }

    // Transposed: xVector and pVector are overwritten with J^T r.
    for (double& v : res) v = value(gen);
    // If the transposed product were added to the old contents instead of replacing them, the 123
    // would show up in the result.
    std::fill(xv.begin(), xv.end(), 123.0);
    std::fill(pv.begin(), pv.end(), 123.0);
    EXPECT_EQ(f.eso.getJacobianMultVector(true, nx, xv.data(), np, pv.data(), neq, res.data()), 0);
    const std::vector<double> jtr = multiply(jac, res, true);
    for (int j = 0; j < nx; ++j) {
      EXPECT_NEAR(xv[j], jtr[j], 1e-12);
    }
    for (int j = 0; j < np; ++j) {
      EXPECT_NEAR(pv[j], jtr[nx + j], 1e-12);
    }
    EXPECT_TRUE(f.eso.directionsAreZero());
  }
}

TEST(KelmGenericEsoDerivativesTest, ForwardAndBlockTangentsAlongADirection)
{
  std::mt19937 gen(23);
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.model);
    Prepared f(c, gen);
    const int neq = f.eso.getNumEquations();
    const int nx = f.eso.getNumStates();
    const int np = f.eso.getNumParameters();
    const std::vector<int> d = differentialIndex(f.eso);
    const Direction t(f.eso, d, gen);
    // The direction is const while the interface takes plain pointers, so the calls work on
    // copies.
    std::vector<double> tx = t.x, tp = t.p, td = t.der, tr(neq);
    f.eso.evaluate1stOrdForwDerivatives(nx, tx.data(), nx, td.data(), np, tp.data(), neq,
                                        tr.data());

    // Central difference along the same direction.
    const double h = 1e-6;
    std::vector<double> r[2];
    for (int side = 0; side < 2; ++side) {
      // States, parameters and derivatives move together, so a single difference quotient checks
      // the sum of the three tangent contributions.
      setPoint(f.eso, t.moved(f.pt, d, side == 0 ? h : -h));
      r[side] = residuals(f.eso);
    }
    setPoint(f.eso, f.pt);
    for (int i = 0; i < neq; ++i) {
      EXPECT_NEAR(tr[i], (r[0][i] - r[1][i]) / (2 * h), 1e-6 * (1 + std::fabs(tr[i])));
    }

    // The block form gives the same values for a listed subset, in list order.
    std::vector<int> equations;
    // Takes every second equation from the last one down: with neq = 5 the list is 4, 2, 0. The
    // reversed order exposes a result stored by equation number instead of list position.
    for (int i = neq - 1; i >= 0; i -= 2) equations.push_back(i);
    std::vector<double> blockRes(equations.size()), blockT(equations.size());
    f.eso.eval_t1_block_residuals(static_cast<int>(equations.size()), equations.data(), tx.data(),
                                  td.data(), tp.data(), blockRes.data(), blockT.data());
    const std::vector<double> full = residuals(f.eso);
    for (std::size_t k = 0; k < equations.size(); ++k) {
      EXPECT_NEAR(blockT[k], tr[equations[k]], 1e-13);
      EXPECT_NEAR(blockRes[k], full[equations[k]], 1e-13);
    }
  }
}

TEST(KelmGenericEsoDerivativesTest, SecondOrderAgreesWithFiniteDifferencesOfAdjoints)
{
  std::mt19937 gen(29);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.model);
    Prepared f(c, gen);
    const int neq = f.eso.getNumEquations();
    const int nx = f.eso.getNumStates();
    const int np = f.eso.getNumParameters();
    const std::vector<int> d = differentialIndex(f.eso);
    const Direction t2(f.eso, d, gen);
    // Here a1res holds the weights of the residuals, and t2a1res is the direction in which those
    // weights change.
    std::vector<double> t2x = t2.x, t2p = t2.p, t2d = t2.der, a1res(neq), t2a1res(neq);
    for (double& v : a1res) v = value(gen);
    for (double& v : t2a1res) v = value(gen);

    // Outputs are overwritten, whatever the caller left in them.
    std::vector<double> a1x(nx, 9.0), a1d(nx, 9.0), a1p(np, 9.0), t2a1x(nx, 9.0),
        t2a1d(nx, 9.0), t2a1p(np, 9.0);
    f.eso.evaluate2ndOrderDerivatives(nx, t2x.data(), nx, t2d.data(), np, t2p.data(), nx,
                                      a1x.data(), nx, a1d.data(), np, a1p.data(), nx,
                                      t2a1x.data(), nx, t2a1d.data(), np, t2a1p.data(), neq,
                                      a1res.data(), neq, t2a1res.data());

    // First order: a1_res^T times the dense Jacobians.
    const Dense jac = f.jacobian();
    const Dense mass = f.massMatrix();
    const std::vector<double> jtr = multiply(jac, a1res, true);
    // The adjoint of the derivatives has an element per state, matching the columns of the mass
    // matrix, so algebraic states are compared as well.
    const std::vector<double> btr = multiply(mass, a1res, true);
    for (int j = 0; j < nx; ++j) {
      EXPECT_NEAR(a1x[j], jtr[j], 1e-12);
      EXPECT_NEAR(a1d[j], btr[j], 1e-12);
    }
    for (int j = 0; j < np; ++j) {
      EXPECT_NEAR(a1p[j], jtr[nx + j], 1e-12);
    }

    // Second order: central differences of the first-order adjoints along the direction.
    const double h = 1e-5;
    std::vector<double> ax[2], ad[2], ap[2];
    for (int side = 0; side < 2; ++side) {
      const double s = side == 0 ? h : -h;
      setPoint(f.eso, t2.moved(f.pt, d, s));
      std::vector<double> w(neq);
      // The weights move along with the point. The derivative of J(s)^T w(s) has two parts, the
      // change of J times a1res and J^T times t2a1res, and the second-order result contains both;
      // with fixed weights the second part would be absent.
      for (int i = 0; i < neq; ++i) w[i] = a1res[i] + s * t2a1res[i];
      // The filler shows that eval_a1_residuals replaces its outputs too: added to them, it would
      // cancel in the difference below only if both sides kept it, so the two sides start alike.
      ax[side].assign(nx, 5.0);
      ad[side].assign(nx, 5.0);
      ap[side].assign(np, 5.0);
      f.eso.eval_a1_residuals(w.data(), ax[side].data(), ad[side].data(), ap[side].data());
    }
    setPoint(f.eso, f.pt);
    auto fd = [&](const std::vector<double>* a, int j) { return (a[0][j] - a[1][j]) / (2 * h); };
    for (int j = 0; j < nx; ++j) {
      EXPECT_NEAR(t2a1x[j], fd(ax, j), 1e-6 * (1 + std::fabs(t2a1x[j]))) << "x " << j;
      EXPECT_NEAR(t2a1d[j], fd(ad, j), 1e-6 * (1 + std::fabs(t2a1d[j]))) << "der_x " << j;
    }
    for (int j = 0; j < np; ++j) {
      EXPECT_NEAR(t2a1p[j], fd(ap, j), 1e-6 * (1 + std::fabs(t2a1p[j]))) << "p " << j;
    }
  }
}

} // namespace kelm_generic_eso_derivatives_test
