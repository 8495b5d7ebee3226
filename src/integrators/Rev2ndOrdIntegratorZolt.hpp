#pragma once

#include <memory>

#include "integrators/GenericIntegrator.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"

class IntegratorMetaData2ndOrder;

// Second-order reverse Zolt integration: the reverse Zolt integrator with its second-order flag
// set over second-order stage metadata. The backward sweep integrates, besides the first-order
// adjoints, one second-order adjoint vector per sensitivity parameter along the stored forward
// sensitivities, and accumulates the Lagrange derivatives with their derivatives by the
// sensitivity parameters (np * (np + 1) values; the adjoints are n * (np + 1)).
class Rev2ndOrdIntegratorZolt : public virtual Generic2ndOrderIntegrator, public virtual ReverseIntegratorZolt
{
public:
  // With createDefaultDaeInitialization().
  Rev2ndOrdIntegratorZolt(std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData, Options const& options);
  // An empty metadata pointer is refused with std::invalid_argument.
  Rev2ndOrdIntegratorZolt(std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData, Options const& options,
                          std::shared_ptr<DaeInitialization> daeInitialization);
  ~Rev2ndOrdIntegratorZolt() override;

  // The forward sweep, then the backward sweep when the forward sweep succeeded.
  ResultFlag solve() override;
  // Stage by stage over the directions that can be nonzero in each stage (stage-local sweeps of
  // the metadata): in multiple shooting a stage carries its own parameters only, and the stages
  // the forward sweep integrated side by side are swept back side by side.
  void solveReverse() override;

protected:
  std::shared_ptr<GenericIntegratorForward> makeNodeIntegrator(std::shared_ptr<IntegratorMetaData> metaData) override;
};
