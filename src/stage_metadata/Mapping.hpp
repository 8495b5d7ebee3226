#pragma once

#include <map>
#include <memory>
#include <vector>

#include "foundation/RuvoObject.hpp"

class IntegratorSingleStageMetaData;

// What passes from the end of one stage into the next.
class Mapping : public RuvoObject
{
public:
  using IndexMap = std::map<unsigned, unsigned>;
  using StagePtr = std::shared_ptr<IntegratorSingleStageMetaData>;

  ~Mapping() override = default;

  // Called once per forward stage switch; `carried` is the previous stage's carried block on
  // entry and the next stage's on return.
  virtual void applyStageMapping(StagePtr const& previous, StagePtr const& next, std::vector<double>& carried) = 0;
  virtual void setIndexMaps(IndexMap variableIndexMap, IndexMap equationIndexMap) = 0;
  // Pushes the values of `in` one stage forward.
  virtual IndexMap getEquationsVectorMap(IndexMap const& in) = 0;
  // Pulls the values of `in` one stage back; the result is keyed by the input's values.
  virtual IndexMap getReverseEquationsVectorMap(IndexMap const& in) = 0;
  virtual bool isDecoupled();
  // The rows the sensitivities pass from the end of `previous` into the start of `next`: keys
  // states of previous, values states of next (one key per value). The adjoints of the states
  // pass back by the same pairs.
  virtual IndexMap getStatesVectorMap(StagePtr const& previous, StagePtr const& next);

  // Equation map from stage `from` to stage `to`, starting from the identity on 0..n-1. Keys stay
  // the equation indices of stage `from` in both directions.
  static IndexMap getEquationsVectorMap(std::vector<std::shared_ptr<Mapping>> mappings, unsigned n, unsigned from,
                                        unsigned to);
  // State map from stage `from` to stage `to` through the mappings' state pairs, keyed by the
  // states of stage `from` in both directions; states that reach no state of `to` are left out.
  static IndexMap getStatesVectorMap(std::vector<std::shared_ptr<Mapping>> const& mappings,
                                     std::vector<StagePtr> const& stages, unsigned from, unsigned to);
};

// Mapped values become the next stage's initial values; sensitivities are carried along.
class SingleShootingMapping : public Mapping
{
public:
  void applyStageMapping(StagePtr const& previous, StagePtr const& next, std::vector<double>& carried) override;
  void setIndexMaps(IndexMap variableIndexMap, IndexMap equationIndexMap) override;
  IndexMap getEquationsVectorMap(IndexMap const& in) override;
  IndexMap getReverseEquationsVectorMap(IndexMap const& in) override;
  bool isDecoupled() override;
  IndexMap getStatesVectorMap(StagePtr const& previous, StagePtr const& next) override;

  void fullStateMapping(StagePtr const& previous, StagePtr const& next);
  void mapSensitivities(StagePtr const& previous, StagePtr const& next, std::vector<double>& carried);

  IndexMap const& getVariableIndexMap() const { return variableIndexMap; }
  IndexMap const& getEquationIndexMap() const { return equationIndexMap; }

protected:
  IndexMap variableIndexMap;
  IndexMap equationIndexMap;
};

// Nothing passes between the stages; continuity is a constraint elsewhere.
class MultipleShootingMapping : public Mapping
{
public:
  // The next stage starts from its own initial values, which depend on no earlier parameter: its
  // carried block is empty.
  void applyStageMapping(StagePtr const& previous, StagePtr const& next, std::vector<double>& carried) override;
  void setIndexMaps(IndexMap variableIndexMap, IndexMap equationIndexMap) override;
  IndexMap getEquationsVectorMap(IndexMap const& in) override;
  IndexMap getReverseEquationsVectorMap(IndexMap const& in) override;
};
