#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/RuvoObject.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "records/FactoryInput.hpp"

class DaeInitialization;
class IntegratorMetaData;
class IntegratorMetaData2ndOrder;
class IntegratorMetaDataFactory;

// The integration order a Zolt integrator is built for, by its code: 0 zeroth, 1 first order
// forward, 2 first order reverse, 3 second order reverse.
enum class TypeDaeInterface : int
{
  ZEROTH = 0,
  FIRST_FORWARD = 1,
  FIRST_REVERSE = 2,
  SECOND_REVERSE = 3
};

// Builds the integrator of an integrator input over given stage metadata, or over the metadata it
// has built from the input's metaDataInput: the class by integrator type and integration order,
// the DAE initialization from the input (an initialization type outside 0 to 3 or a solver type
// other than 0 is refused), the options from the input's option map. Every integrator it builds logs through the factory's logger.
// Wrong input raises IntegratorInputException (FalseOptionInputException for an unreadable IDAS
// option, InputException for an unreadable Zolt option); nothing is logged.
class IntegratorFactory : public RuvoObject
{
public:
  using IntegratorInput = FactoryInput::IntegratorInput;
  using OptionMap = std::map<std::string, std::string>;

  // The stage metadata of the input's metaDataInput first (second-order metadata for
  // SECOND_REVERSE), built by a metadata factory that gets this factory's logger, then the
  // integrator over it.
  std::shared_ptr<GenericIntegrator> createGenericIntegrator(IntegratorInput const& input);
  std::shared_ptr<GenericIntegrator> createGenericIntegrator(IntegratorInput const& input,
                                                             IntegratorMetaDataFactory& metaDataFactory);
  // ZOLT with ZEROTH or FIRST_FORWARD: the forward Zolt integrator; IDAS: the IDAS integrator,
  // with sensitivities for every order but ZEROTH; LIMEX (or another type code): no integrator
  // (an empty pointer). ZOLT with FIRST_REVERSE asks for the reverse Zolt integrator.
  std::shared_ptr<GenericIntegrator> createGenericIntegrator(IntegratorInput const& input,
                                                             std::shared_ptr<IntegratorMetaData> const& metaData);
  // SECOND_REVERSE: ZOLT only.
  std::shared_ptr<Generic2ndOrderIntegrator>
  createGeneric2ndOrderIntegrator(IntegratorInput const& input,
                                  std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData);

  std::shared_ptr<GenericIntegrator> createZoltForward(std::shared_ptr<IntegratorMetaData> const& metaData,
                                                       TypeDaeInterface type,
                                                       std::shared_ptr<DaeInitialization> const& daeInitialization,
                                                       OptionMap const& options,
                                                       FactoryInput::ZoltStepControlInput const& stepControl,
                                                       IntegratorInput::ZoltSensitivityStrategy strategy);
  // FIRST_REVERSE (SECOND_REVERSE) order with a sensitivity strategy: the reverse (second-order
  // reverse) Zolt integrator; IntegratorInputException otherwise.
  std::shared_ptr<GenericIntegratorReverse>
  createZoltReverse(std::shared_ptr<IntegratorMetaData> const& metaData, TypeDaeInterface type,
                    std::shared_ptr<DaeInitialization> const& daeInitialization, OptionMap const& options,
                    FactoryInput::ZoltStepControlInput const& stepControl,
                    IntegratorInput::ZoltSensitivityStrategy strategy);
  std::shared_ptr<Generic2ndOrderIntegrator>
  createZolt2ndOrder(std::shared_ptr<IntegratorMetaData2ndOrder> const& metaData, TypeDaeInterface type,
                     std::shared_ptr<DaeInitialization> const& daeInitialization, OptionMap const& options,
                     FactoryInput::ZoltStepControlInput const& stepControl,
                     IntegratorInput::ZoltSensitivityStrategy strategy);
  std::shared_ptr<GenericIntegrator> createIdas(std::shared_ptr<IntegratorMetaData> const& metaData,
                                                IntegratorInput::IntegrationOrder order,
                                                std::shared_ptr<DaeInitialization> const& daeInitialization,
                                                OptionMap const& options);
};

// "initial stepsize", "absolute tolerance", "relative tolerance" and "timeout" of the map, the
// step-control values as given and the strategy; daeInterfaceType 0. IntegratorInputException for
// a key that neither Zolt nor IDAS reads, and for a value outside its range: a relative tolerance
// in (0, 1), an absolute one in (0, 1e100], an initial step size above 0, a timeout of 0 or more.
ForwardIntegratorZolt::Options createZoltOptions(std::map<std::string, std::string> const& options,
                                                 FactoryInput::ZoltStepControlInput const& stepControl,
                                                 FactoryInput::IntegratorInput::ZoltSensitivityStrategy strategy);
// The number under key (the whole text, blanks around it aside), or the default when the key is
// absent; InputException "Invalid numeric Zolt option '<key>': <value>" otherwise.
double getZoltDoubleOption(std::map<std::string, std::string> const& options, std::string const& key,
                           double defaultValue);
// "absolute tolerance", "relative tolerance" and "forward sensitivity method" ("simultaneous" or
// "staggered") of the map over the defaults. Unknown keys and tolerances out of range are refused
// as by createZoltOptions.
ForwardIntegratorIdas::IdasOptions createIdasOptions(std::map<std::string, std::string> const& options);
// The number the text under key starts with; FalseOptionInputException when it starts with none.
double getDoubleEntry(std::map<std::string, std::string> const& options, std::string const& key);
