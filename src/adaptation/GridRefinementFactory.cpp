/*
 * Maps adaptType to a wavelet or switching-function refinement object and gives it the factory's
 * logger.
 */
#include "adaptation/GridRefinementFactory.hpp"

#include "adaptation/GridRefinementSWBased.hpp"
#include "adaptation/GridRefinementWaveletBased.hpp"

std::shared_ptr<GridRefinementInterface>
GridRefinementFactory::createRefinementInterface(const FactoryInput::AdaptationInput& input) const
{
  std::shared_ptr<GridRefinementInterface> method;
  switch (input.adaptType) {
  case 0:
    method = std::make_shared<GridRefinementWaveletBased>(input.adaptWave);
    break;
  case 1:
    method = std::make_shared<GridRefinementSWBased>(input.swAdapt);
    break;
  default:
    // Returns before setLogger, which would otherwise be called through an empty pointer.
    return nullptr;
  }
  method->setLogger(m_logger);
  return method;
}
