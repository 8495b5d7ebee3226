#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "stage_metadata/StatePointConstraint.hpp"

class CsTripletMatrix;
class IntegratorMultiStageMetaData;
class OptimizerSingleStageMetaData;

// A constraint that couples stages, evaluated from the records of several stages. `stages` is the
// list of the stages' optimizer metadata, in stage order; parameter numbers are global: the
// stages' sensitivity parameters one stage after the other, each stage a block of its decision
// variables plus its constant parameters.
class GlobalConstraint : public StatePointConstraint
{
public:
  using Stages = std::vector<std::shared_ptr<OptimizerSingleStageMetaData>>;

  // The column of each global parameter number in a list of them: its first position there, -1
  // when it is not listed. Made once for all rows of a Jacobian.
  class Columns
  {
  public:
    explicit Columns(std::vector<unsigned> const& columns)
    {
      for (std::size_t c = columns.size(); c-- > 0;) {
        if (columns[c] >= m_column.size()) {
          m_column.resize(static_cast<std::size_t>(columns[c]) + 1, -1);
        }
        m_column[columns[c]] = static_cast<int>(c);
      }
    }
    int operator()(unsigned parameter) const
    {
      return parameter < m_column.size() ? m_column[parameter] : -1;
    }

  private:
    std::vector<int> m_column;
  };

  ~GlobalConstraint() override = default;

  // The integrator metadata of the chain: its mappings and multi-stage records give the
  // derivatives of a stage that a coupled mapping ties to the stages before it. The multi-stage
  // optimizer metadata hands it over before registration; without it those derivatives are
  // missing. Nothing by default.
  virtual void setIntegratorMetaData(std::shared_ptr<IntegratorMultiStageMetaData> const& /*integratorMetaData*/) {}

  virtual double evaluateConstraint(Stages const& stages) = 0;
  // Registers the constraint as a point constraint of its stage under the given position.
  virtual void addConstraint(Stages& stages, unsigned position) = 0;
  // Writes the derivatives into row `row`; a parameter's column is the position of its global
  // number in `columns`, and parameters not listed there are skipped. Writes nothing but the
  // row's own entries, so that rows may be written side by side.
  virtual void evaluateConstraintSens(Stages const& stages, CsTripletMatrix& jacobian, Columns const& columns,
                                      unsigned row) = 0;
  void evaluateConstraintSens(Stages const& stages, std::shared_ptr<CsTripletMatrix> const& jacobian,
                              std::vector<unsigned> const& columns, unsigned row)
  {
    evaluateConstraintSens(stages, *jacobian, Columns(columns), row);
  }
  // Decision-variable and constant-parameter columns (global numbering) the row has entries in.
  virtual std::vector<int> getJacobianDecVarColIndices(Stages const& stages) = 0;
  virtual std::vector<int> getJacobianConstParamColIndices(Stages const& stages) = 0;
};
