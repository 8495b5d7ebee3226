#include "stage_metadata/IntegratorMetaData.hpp"

IntegratorMetaData::IntOptData IntegratorMetaData::getIntOptData() const { return intOptData; }
void IntegratorMetaData::reset() {}
void IntegratorMetaData::foundRoot() {}
void IntegratorMetaData::setIntOptData() {}

// Not yet provided by the multi-stage metadata; become pure once it implements them.
#include <stdexcept>
void IntegratorMetaData::calculateAdjointsReverse1stOrder(A const&, A const&, A&, A&)
{
  throw std::logic_error("calculateAdjointsReverse1stOrder not provided");
}
void IntegratorMetaData::setAdjointsAndLagrangeDerivatives(A const&, A const&)
{
  throw std::logic_error("setAdjointsAndLagrangeDerivatives not provided");
}
void IntegratorMetaData::initializeAtStageDuration() { throw std::logic_error("initializeAtStageDuration not provided"); }
void IntegratorMetaData::getLagrangeDers(std::vector<double>&) const
{
  throw std::logic_error("getLagrangeDers not provided");
}
