#pragma once

#include <memory>
#include <string>

#include "parameterization/Parameter.hpp"
#include "stage_metadata/GlobalConstraint.hpp"

struct SavedOptDataStruct;

// Continuity of multiple shooting: (initial value of the state in stage k+1) - (the state at the
// end of stage k), with both bounds 0. Recorded at the end of stage k.
class MultipleShootingConstraint : public GlobalConstraint
{
public:
  MultipleShootingConstraint();
  ~MultipleShootingConstraint() override;

  void setStageIndex(unsigned stageIndex);
  unsigned getStageIndex() const;
  void setInitialValueParameterNextStage(InitialValueParameter::Ptr parameter);
  InitialValueParameter::Ptr getInitialValueParameterNextStage() const;
  // Sum over the stages 0 .. k of their decision variables plus constant parameters.
  unsigned getParameterOffset() const;
  // With it, a stage k that a coupled mapping ties to the stages before it adds the derivatives
  // of its end state with respect to their parameters (from its multi-stage record at the same
  // time index), and the row's structure holds every column of those stages.
  void setIntegratorMetaData(std::shared_ptr<IntegratorMultiStageMetaData> const& integratorMetaData) override;

  // MetaDataException when the end record of stage k is missing or holds no entry for the state.
  double evaluateConstraint(Stages const& stages) override;
  void addConstraint(Stages& stages, unsigned position) override;
  // The row's entry in the end record of stage k is found at constraint position row + number of
  // stages; MetaDataException when the record or that entry is missing.
  using GlobalConstraint::evaluateConstraintSens;
  void evaluateConstraintSens(Stages const& stages, CsTripletMatrix& jacobian, Columns const& columns,
                              unsigned row) override;
  std::vector<int> getJacobianDecVarColIndices(Stages const& stages) override;
  std::vector<int> getJacobianConstParamColIndices(Stages const& stages) override;

protected:
  InitialValueParameter::Ptr initialValueParameterNextStage;
  unsigned parameterOffset = 0;
  unsigned stageIndex = 0;
  std::shared_ptr<IntegratorMultiStageMetaData> integratorMetaData;

private:
  // Stage k depends on the parameters of the stages before it through a coupled mapping.
  bool coupled() const;
  // The first count numbers, 0 .. count-1, followed by own.
  static std::vector<int> withLeadingColumns(unsigned count, std::vector<int> own);
  OptimizerSingleStageMetaData& stage(Stages const& stages, std::size_t k) const;
  InitialValueParameter& nextInitialValue() const;
  // The end record of stage k.
  SavedOptDataStruct const& endRecord(Stages const& stages) const;
  std::string describe() const;
};
