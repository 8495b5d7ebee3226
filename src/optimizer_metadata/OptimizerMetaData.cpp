#include "optimizer_metadata/OptimizerMetaData.hpp"

OptimizerMetaData::OptimizerMetaData() = default;

OptimizerMetaData::~OptimizerMetaData() = default;

OptimizerProblemDimensions const& OptimizerMetaData::getOptProbDim() const { return m_optProbDim; }

OptimizerMetaData2ndOrder::~OptimizerMetaData2ndOrder() = default;
