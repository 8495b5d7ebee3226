#pragma once

#include <Eigen/Core>

namespace Zolt {

// Sub-step numbers of the extrapolation rows: row j runs j + 1 + Shift sub-steps.
template <int Shift, int Rows> struct ShiftedHarmonicSequence {
  int values[Rows];

  ShiftedHarmonicSequence()
  {
    for (int j = 0; j < Rows; ++j) {
      values[j] = j + 1 + Shift;
    }
  }
  int operator[](int j) const { return values[j]; }
  static constexpr int size() { return Rows; }
};

// Extrapolation table: Columns entries of one row, each a column of R values (R set by the
// owner), stored column-major in one block. extrapolate works in place.
template <typename Scalar, typename Time, int RowsAtCompileTime, int Columns> class ExtrapolationTable
{
public:
  using Storage = Eigen::Matrix<Scalar, RowsAtCompileTime, Columns>;

  void resize(Eigen::Index rows) { m_entries.resize(rows, Columns); }
  Eigen::Index rows() const { return m_entries.rows(); }

  template <typename Derived> void setEntry(int column, Eigen::DenseBase<Derived> const& value)
  {
    m_entries.col(column) = value.derived().reshaped();
  }

  auto entry(int column) { return m_entries.col(column); }
  auto entry(int column) const { return m_entries.col(column); }

  // Aitken-Neville recursion from column k down to 0: afterwards column 0 holds the value of
  // highest order and column 1 the one below it. Nothing for k < 1.
  template <int Shift>
  void extrapolate(int k, ShiftedHarmonicSequence<Shift, Columns> const& sequence)
  {
    for (int j = k; j >= 1; --j) {
      const Time d = Time(1) / (static_cast<Time>(sequence[k]) /
                                    static_cast<Time>(sequence[j - 1]) -
                                Time(1));
      m_entries.col(j - 1) = m_entries.col(j) + (m_entries.col(j) - m_entries.col(j - 1)) * d;
    }
  }

private:
  Storage m_entries;
};

}  // namespace Zolt
