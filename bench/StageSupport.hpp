#pragma once

// Pieces shared by the benchmarks that integrate one stage directly: the stage with one recorded
// end-point value (multiplier 1) wrapped in the multi-stage metadata the integrators take, the
// Zolt options of a tolerance and strategy, and the gradient that forward sensitivities record.

#include <memory>
#include <vector>

#include "integrators/ForwardIntegratorZolt.hpp"
#include "model/GenericEso.hpp"
#include "parameterization/Control.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace bench {

struct EndPointStage {
  std::shared_ptr<IntegratorSingleStageMetaData> stage;
  std::shared_ptr<IntegratorMultiStageMetaData> md;
};

// The stage of the given duration with the value of model variable `esoIndex` at its end as the
// only recorded value, with multiplier 1 for the adjoints.
inline EndPointStage endPointStage(std::shared_ptr<GenericEso> const& eso, std::vector<Control> const& controls,
                                   double duration, unsigned esoIndex)
{
  EndPointStage s;
  s.stage = std::make_shared<IntegratorSingleStageMetaData>(eso, controls, std::vector<InitialValueParameter::Ptr>{},
                                                            std::make_shared<DurationParameter>(duration),
                                                            std::vector<double>{});
  s.stage->addNonlinearConstraint(esoIndex, 0, 1.0, 1.0);
  s.md = std::make_shared<IntegratorMultiStageMetaData>(std::vector<std::shared_ptr<Mapping>>{},
                                                        std::vector<std::shared_ptr<IntegratorSingleStageMetaData>>{s.stage});
  std::vector<double> mu = {1.0};
  s.stage->setLagrangeMultipliers(utils::Array<double>(1u, mu.data()));
  return s;
}

inline ForwardIntegratorZolt::Options zoltOptions(double tolerance, int strategy)
{
  ForwardIntegratorZolt::Options o;
  o.absoluteTolerance = tolerance;
  o.relativeTolerance = tolerance;
  o.sensitivityStrategy = strategy;
  return o;
}

// The gradient of the sum of the recorded values from the records' forward sensitivities.
inline std::vector<double> recordedGradient(IntegratorSingleStageMetaData const& stage)
{
  std::vector<double> gradient(stage.getNumSensitivityParameters(), 0.0);
  const IntegratorMetaData::IntOptData records = stage.getIntOptData();
  for (auto const& [time, r] : records[0]) {
    for (std::size_t i = 0; i < r.constraintPositions.size(); ++i) {
      for (unsigned k = 0; k < r.numSensParams; ++k) {
        gradient[r.sensParamIndices[k]] += r.gradients.data[i * r.numSensParams + k];
      }
    }
  }
  return gradient;
}

}  // namespace bench
