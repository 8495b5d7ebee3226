#include "integrators/Rev2ndOrdIntegratorZolt.hpp"

#include <typeinfo>
#include <utility>

#include "integrators/DaeInitialization.hpp"
#include "integrators/ShootingNodes.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

Rev2ndOrdIntegratorZolt::Rev2ndOrdIntegratorZolt(std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData,
                                                 Options const& options)
    : Rev2ndOrdIntegratorZolt(metaData, options, ForwardIntegratorZolt::createDefaultDaeInitialization())
{
}

// The virtual bases are built here: the forward part holds the metadata (seen as its
// IntegratorMetaData base), the DAE initialization and the options, with sensitivities and
// second order on; the reverse part only sets its second-order flag (its forward-base arguments
// are not used when it is not the most-derived class).
Rev2ndOrdIntegratorZolt::Rev2ndOrdIntegratorZolt(std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData,
                                                 Options const& options,
                                                 std::shared_ptr<DaeInitialization> daeInitialization)
    : ForwardIntegratorZolt(std::shared_ptr<IntegratorMetaData>(metaData), options, std::move(daeInitialization), true,
                            true),
      ReverseIntegratorZolt(nullptr, options, nullptr, true)
{
}

Rev2ndOrdIntegratorZolt::~Rev2ndOrdIntegratorZolt() = default;

GenericIntegrator::ResultFlag Rev2ndOrdIntegratorZolt::solve() { return ReverseIntegratorZolt::solve(); }

std::shared_ptr<GenericIntegratorForward> Rev2ndOrdIntegratorZolt::makeNodeIntegrator(
    std::shared_ptr<IntegratorMetaData> metaData)
{
  auto md = std::dynamic_pointer_cast<IntegratorMetaData2ndOrder>(metaData);
  if (typeid(*this) != typeid(Rev2ndOrdIntegratorZolt) || !md) {
    return nullptr;
  }
  return std::make_shared<Rev2ndOrdIntegratorZolt>(md, options, daeInitialization);
}

void Rev2ndOrdIntegratorZolt::solveReverse()
{
  if (ShootingNodes* nodes = sideBySideNodes()) {
    nodes->solveReverse();
    return;
  }
  auto md = std::dynamic_pointer_cast<IntegratorMetaData2ndOrder>(getIntegratorMDPtr());
  if (!md) {
    ReverseIntegratorZolt::solveReverse();
    return;
  }
  StageLocalSweepScope local(*md);
  ReverseIntegratorZolt::solveReverse();
}
