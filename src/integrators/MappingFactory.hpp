#pragma once

#include <memory>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "records/FactoryInput.hpp"
#include "stage_metadata/Mapping.hpp"

// Builds the stage-to-stage mappings of a multi-stage problem. Every mapping it makes gets the
// factory's logger.
class MappingFactory : public RuvoObject
{
public:
  // Type 0 single shooting, 1 multiple shooting; any other type gives an empty pointer.
  std::shared_ptr<Mapping> createMapping(FactoryInput::MappingInput const& input) const;
  std::shared_ptr<Mapping> createSingleShootingMapping(FactoryInput::MappingInput const& input) const;
  std::shared_ptr<Mapping> createMultipleShootingMapping(FactoryInput::MappingInput const& input) const;
  // One mapping per record, in record order.
  std::vector<std::shared_ptr<Mapping>> createMappingVector(std::vector<FactoryInput::MappingInput> const& inputs) const;
};
