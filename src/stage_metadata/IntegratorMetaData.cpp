#include "stage_metadata/IntegratorMetaData.hpp"

IntegratorMetaData::IntOptData IntegratorMetaData::getIntOptData() const { return intOptData; }
void IntegratorMetaData::reset() {}
void IntegratorMetaData::foundRoot() {}
void IntegratorMetaData::completedIntegratorStep(double, A const&) {}
void IntegratorMetaData::setIntOptData() {}
