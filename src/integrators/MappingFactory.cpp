/*
 * Turns mapping records into mapping objects that log through the factory's logger. The vector
 * build hands each record to createMapping, which picks the kind by the record's type. No state is
 * kept between calls.
 */
#include "integrators/MappingFactory.hpp"

std::shared_ptr<Mapping> MappingFactory::createMapping(FactoryInput::MappingInput const& input) const
{
  switch (input.type) {
  case FactoryInput::MappingInput::SINGLE_SHOOTING:
    return createSingleShootingMapping(input);
  case FactoryInput::MappingInput::MULTIPLE_SHOOTING:
    return createMultipleShootingMapping(input);
  default:
    return nullptr;
  }
}

std::shared_ptr<Mapping> MappingFactory::createSingleShootingMapping(FactoryInput::MappingInput const& input) const
{
  auto mapping = std::make_shared<SingleShootingMapping>();
  mapping->setIndexMaps(input.variableIndexMap, input.equationIndexMap);
  mapping->setLogger(m_logger);
  return mapping;
}

std::shared_ptr<Mapping> MappingFactory::createMultipleShootingMapping(FactoryInput::MappingInput const&) const
{
  // Nothing is read from the record here: index maps given with a multiple-shooting record have no
  // effect.
  auto mapping = std::make_shared<MultipleShootingMapping>();
  mapping->setLogger(m_logger);
  return mapping;
}

std::vector<std::shared_ptr<Mapping>>
MappingFactory::createMappingVector(std::vector<FactoryInput::MappingInput> const& inputs) const
{
  std::vector<std::shared_ptr<Mapping>> mappings;
  mappings.reserve(inputs.size());
  for (auto const& input : inputs) {
    // An unknown type still takes its place as an empty pointer, so result i belongs to record i.
    mappings.push_back(createMapping(input));
  }
  return mappings;
}
