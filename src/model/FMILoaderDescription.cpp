#include "model/FMILoader.hpp"

#include "foundation/StdCapture.hpp"

#include "modelbase/jsp.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

// The model description: the variable lists and index spaces built from it, its checks, the
// counts, names and lookups over it, and the residuals' structure from its dependencies.

void FMILoader::checkModelIdentifier() const
{
  // The identifier names the binary below binaries/: a plain C identifier keeps it there.
  const char* id = fmi2_import_get_model_identifier_ME(m_fmu.get());
  const std::string text = id ? id : "";
  const bool plain = !text.empty() && !(text[0] >= '0' && text[0] <= '9') &&
                     std::all_of(text.begin(), text.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                     });
  if (!plain) {
    throw std::runtime_error("RuVO FMI Loader: FMU model identifier '" + text +
                             "' is not a plain identifier (letters, digits and underscores, not starting with a "
                             "digit); its binary is not loaded.");
  }
}

int FMILoader::VarTypeFilterInput(fmi2_import_variable_t* variable, void*)
{
  return fmi2_import_get_causality(variable) == fmi2_causality_enu_input ? 1 : 0;
}

void FMILoader::buildVariableLists()
{
  fmi2_import_t* fmu = m_fmu.get();
  m_allVariables.reset(fmi2_import_get_variable_list(fmu, 0));
  m_numberAllVariables = fmi2_import_get_variable_list_size(m_allVariables.get());

  m_declaredOutputs.reset(fmi2_import_get_outputs_list(fmu));
  const size_t declaredOutputs = fmi2_import_get_variable_list_size(m_declaredOutputs.get());
  if (declaredOutputs == 0) {
    throw std::runtime_error("Ruvo FMI Loader: No output variable was found in model! m_numberOutputVariables=0! "
                             "\n Please define variable with causality=output \n E.g. y=x \n");
  }

  m_inputs.reset(fmi2_import_filter_variables(m_allVariables.get(), &FMILoader::VarTypeFilterInput, nullptr));
  m_numberInputs = fmi2_import_get_variable_list_size(m_inputs.get());
  m_inputVrs = fmi2_import_get_value_referece_list(m_inputs.get());
  m_inputByVr = positionsByVr(m_inputs.get(), m_numberInputs);
  if (m_numberInputs == 0) {
    throw std::runtime_error("No variable has causality=input in the FMU's model description xml!");
  }

  m_derivatives.reset(fmi2_import_get_derivatives_list(fmu));
  m_numberStates = fmi2_import_get_variable_list_size(m_derivatives.get());
  if (m_numberStates > 0) {
    for (size_t k = 0; k < m_numberStates; ++k) {
      fmi2_import_variable_t* der = fmi2_import_get_variable(m_derivatives.get(), k);
      fmi2_import_variable_t* state =
          fmi2_import_get_real_variable_derivative_of(fmi2_import_get_variable_as_real(der));
      if (k == 0) {
        m_states.reset(fmi2_import_create_var_list(fmu, state));
      } else {
        fmi2_import_var_list_push_back(m_states.get(), state);
      }
    }
  } else {
    m_states.reset(fmi2_import_create_var_list(fmu, nullptr));
  }
  m_stateVrs = fmi2_import_get_value_referece_list(m_states.get());
  m_stateByVr = positionsByVr(m_states.get(), m_numberStates);

  // An output that is a state is that state: the model lists it once, among the states.
  m_outputs.reset(fmi2_import_create_var_list(fmu, nullptr));
  m_outputPositions.clear();
  for (size_t j = 0; j < declaredOutputs; ++j) {
    fmi2_import_variable_t* output = fmi2_import_get_variable(m_declaredOutputs.get(), j);
    if (m_stateByVr.count(fmi2_import_get_variable_vr(output)) == 0) {
      fmi2_import_var_list_push_back(m_outputs.get(), output);
      m_outputPositions.push_back(j);
    }
  }
  m_numberOutputVariables = m_outputPositions.size();
  m_outputVrs = fmi2_import_get_value_referece_list(m_outputs.get());
  m_outputBuffer.assign(m_numberOutputVariables, 0.0);

  m_statesAndInputs.reset(fmi2_import_join_var_list(m_states.get(), m_inputs.get()));
  m_statesAndInputsVrs = fmi2_import_get_value_referece_list(m_statesAndInputs.get());
  m_derivativesAndOutputs.reset(fmi2_import_join_var_list(m_derivatives.get(), m_outputs.get()));
  m_derivativesAndOutputsVrs = fmi2_import_get_value_referece_list(m_derivativesAndOutputs.get());
  m_numberModelVariables = m_numberStates + m_numberOutputVariables;
  m_statesAndOutputs.reset(fmi2_import_join_var_list(m_states.get(), m_outputs.get()));
  m_statesAndOutputsVrs = fmi2_import_get_value_referece_list(m_statesAndOutputs.get());

  m_derivativeBuffer.assign(m_numberStates, 0.0);
  m_blockRead.assign(m_numberModelVariables, 0);
  m_inputsSet.assign(std::max<size_t>(m_numberInputs, 1), 0.0);
  m_statesSet.assign(std::max<size_t>(m_numberStates, 1), 0.0);
  m_directionalBuffer.assign(m_numberModelVariables, 0.0);
  m_seedBuffer.assign(m_numberStates + m_numberInputs, 0.0);

  m_numberEventIndicators = fmi2_import_get_number_of_event_indicators(fmu);

  m_initialUnknowns.reset(fmi2_import_get_initial_unknowns_list(fmu));
  m_numberInitialUnknowns = fmi2_import_get_variable_list_size(m_initialUnknowns.get());
  size_t* start = nullptr;
  size_t* deps = nullptr;
  char* kinds = nullptr;
  fmi2_import_get_initial_unknowns_dependencies(fmu, &start, &deps, &kinds);
  m_initialStart.clear();
  m_initialDeps.clear();
  if (start != nullptr) {
    m_initialStart.assign(start, start + m_numberInitialUnknowns + 1);
    if (deps != nullptr) {
      m_initialDeps.assign(deps, deps + start[m_numberInitialUnknowns]);
    }
  }
  fmi2_import_get_outputs_dependencies(fmu, &m_outputStart, &m_outputDeps, &m_outputKinds);
  fmi2_import_get_derivatives_dependencies(fmu, &m_derivativeStart, &m_derivativeDeps, &m_derivativeKinds);
}

void FMILoader::checkOutputStructure()
{
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    fmi2_import_variable_t* v = fmi2_import_get_variable(m_outputs.get(), j);
    const size_t o = m_outputPositions[j];
    const bool hasDeps = m_outputStart != nullptr && m_outputStart[o + 1] > m_outputStart[o];
    const bool isConstant = fmi2_import_get_variability(v) == fmi2_variability_enu_constant;
    if (hasDeps && !isConstant) {
      continue;
    }
    const char* name = fmi2_import_get_variable_name(v);
    throw std::runtime_error(std::string("RuVO FMI Loader: output '") + (name ? name : "<unnamed>") +
                             "' is structurally unsuitable for block initialization. " + "The FMU marks it as " +
                             (isConstant ? "constant" : "an output with no structural dependencies") +
                             ", so RuVO cannot build a non-empty algebraic Jacobian block from it. " +
                             "Either remove the 'output' classification, make the variable structurally dependent, " +
                             "or exclude it from the algebraic initialization set." +
                             (isConstant || m_outputStart != nullptr
                                  ? ""
                                  : "\nThe FMU's model structure gives no dependencies attribute for an output, "
                                    "which FMI 2.0 reads as a dependence on every known (every state and input); "
                                    "block initialization cannot use that."));
  }
}

void FMILoader::checkVariableTypes() const
{
  // Inputs, outputs and states are exchanged with the Real functions in Continuous-Time Mode.
  auto check = [](const char* role, fmi2_import_variable_t* v) {
    const fmi2_base_type_enu_t type = fmi2_import_get_variable_base_type(v);
    const fmi2_variability_enu_t variability = fmi2_import_get_variability(v);
    if (type == fmi2_base_type_real && variability == fmi2_variability_enu_continuous) {
      return;
    }
    static const char* const types[] = {"a Real", "an Integer", "a Boolean", "a String", "an Enumeration"};
    static const char* const variabilities[] = {"constant", "fixed", "tunable", "discrete", "continuous", "unknown"};
    const char* name = fmi2_import_get_variable_name(v);
    throw std::runtime_error(std::string("RuVO FMI Loader: the ") + role + " '" + (name ? name : "<unnamed>") +
                             "' is " + types[type] + " variable of variability " + variabilities[variability] +
                             "; RuVO exchanges inputs, outputs and states as continuous Real variables only.");
  };
  for (size_t j = 0; j < m_numberInputs; ++j) {
    check("input", fmi2_import_get_variable(m_inputs.get(), j));
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    check("output", fmi2_import_get_variable(m_outputs.get(), j));
  }
  for (size_t k = 0; k < m_numberStates; ++k) {
    check("state", fmi2_import_get_variable(m_states.get(), k));
  }
}

void FMILoader::buildNames()
{
  m_variableNames.clear();
  for (size_t k = 0; k < m_numberStates; ++k) {
    m_variableNames.emplace_back(fmi2_import_get_variable_name(fmi2_import_get_variable(m_states.get(), k)));
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    std::string name = fmi2_import_get_variable_name(fmi2_import_get_variable(m_outputs.get(), j));
    if (name == "CPUtime" || name == "EventCounter") {
      throw std::invalid_argument("Please do not use '" + name + "' as variable name. Please change the name. \n");
    }
    m_variableNames.push_back(std::move(name));
  }
  m_parameterNames.clear();
  for (size_t j = 0; j < m_numberInputs; ++j) {
    m_parameterNames.emplace_back(fmi2_import_get_variable_name(fmi2_import_get_variable(m_inputs.get(), j)));
  }
}

// ---- accessors ----

int FMILoader::Get_num_vars() const { return static_cast<int>(m_numberModelVariables); }
int FMILoader::Get_num_eqns() const { return static_cast<int>(m_numberStates + m_numberOutputVariables); }
int FMILoader::Get_num_pars() const { return static_cast<int>(m_numberInputs); }
int FMILoader::Get_num_cond() const { return static_cast<int>(m_numberEventIndicators); }
int FMILoader::getNumberContinousStates() const { return static_cast<int>(m_numberStates); }
int FMILoader::getNumberOutputVariables() const { return static_cast<int>(m_numberOutputVariables); }
int FMILoader::getNumberDifferentialEquations() const { return static_cast<int>(m_numberStates); }
int FMILoader::getNumberAlgebraicEquations() const { return static_cast<int>(m_numberOutputVariables); }
int FMILoader::getNumberDifferentialNonZeros() const { return static_cast<int>(m_numberStates); }
int FMILoader::getNumberInitialNonZeroes() const { return static_cast<int>(m_initialDeps.size()); }
int FMILoader::getNumberNonZeros() const
{
  size_t n = 0;
  if (m_outputStart != nullptr) {
    for (size_t o : m_outputPositions) {
      n += m_outputStart[o + 1] - m_outputStart[o];
    }
  }
  if (m_derivativeStart != nullptr) {
    n += m_derivativeStart[m_numberStates];
  }
  return static_cast<int>(n);
}
size_t FMILoader::getNumberAllVariables(size_t& n) const { return n = m_numberModelVariables; }
size_t FMILoader::getNumberInputs(size_t& n) const { return n = m_numberInputs; }
size_t FMILoader::getNumberInitialUnkowns(size_t& n) const { return n = m_numberInitialUnknowns; }

void FMILoader::GetVarNames(std::vector<std::string>* names) const
{
  names->clear();
  names->insert(names->end(), m_variableNames.begin(), m_variableNames.end());
}
void FMILoader::GetParNames(std::vector<std::string>* names) const
{
  names->clear();
  names->insert(names->end(), m_parameterNames.begin(), m_parameterNames.end());
}
void FMILoader::GetAllVarNames(std::vector<std::string>* names) const
{
  names->clear();
  names->insert(names->end(), m_variableNames.begin(), m_variableNames.end());
  names->insert(names->end(), m_parameterNames.begin(), m_parameterNames.end());
}
void FMILoader::getInitialDependencies(std::vector<size_t>& v) const { v = m_initialDeps; }
void FMILoader::getStartIndexInitial(std::vector<size_t>& v) const { v = m_initialStart; }
fmi2_import_variable_list_t* FMILoader::get_variableList() const { return m_allVariables.get(); }
const fmi2_value_reference_t* FMILoader::getAllVariableReferenceList() const { return m_statesAndOutputsVrs; }

void FMILoader::Init(double* x, double* p, int& n_x, int& n_p, int& n_c)
{
  for (size_t i = 0; i < m_numberModelVariables; ++i) {
    x[i] = m_x0[i];
  }
  for (size_t j = 0; j < m_numberInputs; ++j) {
    p[j] = m_p0[j];
  }
  n_x = Get_num_vars();
  n_p = Get_num_pars();
  n_c = Get_num_cond();
}

// ---- index lookups ----

long FMILoader::findByVr(fmi2_import_variable_list_t* list, size_t size, fmi2_value_reference_t vr) const
{
  for (size_t k = 0; k < size; ++k) {
    if (fmi2_import_get_variable_vr(fmi2_import_get_variable(list, k)) == vr) {
      return static_cast<long>(k);
    }
  }
  return -1;
}

std::unordered_map<fmi2_value_reference_t, size_t> FMILoader::positionsByVr(fmi2_import_variable_list_t* list,
                                                                            size_t size)
{
  std::unordered_map<fmi2_value_reference_t, size_t> positions;
  positions.reserve(size);
  for (size_t k = 0; k < size; ++k) {
    positions.emplace(fmi2_import_get_variable_vr(fmi2_import_get_variable(list, k)), k);
  }
  return positions;
}

// Equations are the derivatives (0 .. n_x-1), then the outputs.
bool FMILoader::findEquationByVr(size_t& pos, fmi2_value_reference_t vr) const
{
  long k = findByVr(m_outputs.get(), m_numberOutputVariables, vr);
  if (k >= 0) {
    pos = m_numberStates + static_cast<size_t>(k);
    return true;
  }
  k = findByVr(m_derivatives.get(), m_numberStates, vr);
  if (k >= 0) {
    pos = static_cast<size_t>(k);
    return true;
  }
  return false;
}

void FMILoader::notFound(const std::string& text) const
{
  writeToStandardOutput(text + "\n");
  throw std::invalid_argument(text + "\n");
}

void FMILoader::getEsoVarIndex(size_t& pos, fmi2_import_variable_t* variable)
{
  pos = static_cast<size_t>(-1);
  const fmi2_value_reference_t vr = fmi2_import_get_variable_vr(variable);
  if (fmi2_import_get_causality(variable) == fmi2_causality_enu_input) {
    const long k = findByVr(m_inputs.get(), m_numberInputs, vr);
    if (k >= 0) {
      pos = m_numberModelVariables + static_cast<size_t>(k);
    }
    return;
  }
  long k = findByVr(m_outputs.get(), m_numberOutputVariables, vr);
  if (k >= 0) {
    pos = m_numberStates + static_cast<size_t>(k);
    return;
  }
  k = findByVr(m_states.get(), m_numberStates, vr);
  if (k >= 0) {
    pos = static_cast<size_t>(k);
    return;
  }
  k = findByVr(m_derivatives.get(), m_numberStates, vr);
  if (k >= 0) {
    pos = m_numberModelVariables + m_numberInputs + static_cast<size_t>(k);
    return;
  }
  notFound("Could not find the variable in the FMU variable lists (getEsoVarIndex).");
}

void FMILoader::getEsoIndexFromFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  getEsoVarIndex(pos, fmi2_import_get_variable(m_allVariables.get(), index - 1));
}

void FMILoader::getEsoIndexFromInitialFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  getEsoVarIndex(pos, fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
}

void FMILoader::getEsoEquationIndexFromFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_allVariables.get(), index - 1));
  if (findEquationByVr(pos, vr)) {
    return;
  }
  notFound("Could not find the variable in the FMU variable lists (getEsoEquationIndexFromFMUIndex).");
}

void FMILoader::getEsoEquationIndexFromInitialFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
  if (findEquationByVr(pos, vr)) {
    return;
  }
  if (findByVr(m_states.get(), m_numberStates, vr) >= 0) {
    writeToStandardOutput("Variable is state variable. Wrong function call. There is no corresponding ESO equation. "
                          "(getEsoEquationIndexFromInitialFMUIndex).\n");
    throw std::invalid_argument("Variable is state variable. Wrong function call. There is no corresponding ESO "
                                "equation.(getEsoEquationIndexFromInitialFMUIndex).\n");
  }
  notFound("Could not find the variable in the FMU variable lists (getEsoEquationIndexFromInitialFMUIndex).");
}

bool FMILoader::IndexVariableIsContinuousState(size_t index)
{
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
  return findByVr(m_states.get(), m_numberStates, vr) >= 0;
}

bool FMILoader::IndexVariableIsDerivative(size_t index)
{
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
  return findByVr(m_derivatives.get(), m_numberStates, vr) >= 0;
}

void FMILoader::Jsp_res(jsp* res, jsp* der_x, jsp* x, jsp* p, int*, int*, int*, int&, int&, int&)
{
  const size_t rows = m_numberStates + m_numberOutputVariables;
  for (size_t i = 0; i < rows; ++i) {
    res[i] = 0.0;
  }
  // res -= the input's p or the state's x that the dependency names
  auto subtractDependency = [&](jsp& r, size_t d) {
    fmi2_import_variable_t* v = fmi2_import_get_variable(m_allVariables.get(), d - 1);
    const bool input = fmi2_import_get_causality(v) == fmi2_causality_enu_input;
    const auto& positions = input ? m_inputByVr : m_stateByVr;
    const auto found = positions.find(fmi2_import_get_variable_vr(v));
    if (found != positions.end()) {
      r -= input ? p[found->second] : x[found->second];
    }
  };
  for (size_t k = 0; k < m_numberStates; ++k) {
    if (m_derivativeStart != nullptr) {
      for (size_t e = m_derivativeStart[k]; e < m_derivativeStart[k + 1]; ++e) {
        subtractDependency(res[k], m_derivativeDeps[e]);
      }
    } else {
      // Without dependency information a derivative depends on every state and input.
      for (size_t j = 0; j < m_numberStates; ++j) {
        res[k] -= x[j];
      }
      for (size_t j = 0; j < m_numberInputs; ++j) {
        res[k] -= p[j];
      }
    }
    res[k] += der_x[k];
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    jsp& r = res[m_numberStates + j];
    if (m_outputStart != nullptr) {
      const size_t o = m_outputPositions[j];
      for (size_t e = m_outputStart[o]; e < m_outputStart[o + 1]; ++e) {
        subtractDependency(r, m_outputDeps[e]);
      }
      r += x[m_numberStates + j]; // every output has dependencies (checkOutputStructure)
    }
  }
}
