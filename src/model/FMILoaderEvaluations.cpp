#include "model/FMILoader.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The evaluations: residuals of all or of listed equations, their tangents by directional
// derivatives, each at the knowns it first hands to the FMU.

void FMILoader::Res(double* res, double* der_x, double* x, double* p, int*, int*, int*, int&, int&, int&)
{
  setKnowns(x, p);
  readDerivatives();
  readOutputs();
  for (size_t k = 0; k < m_numberStates; ++k) {
    res[k] = der_x[k] - m_derivativeBuffer[k];
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    res[m_numberStates + j] = x[m_numberStates + j] - m_outputBuffer[j];
  }
}

void FMILoader::ResDifferential(double* res, double* der_x, double* x, double* p, int*, int*, int*, int&, int&,
                                int&)
{
  setKnowns(x, p);
  readDerivatives();
  for (size_t k = 0; k < m_numberStates; ++k) {
    res[k] = der_x[k] - m_derivativeBuffer[k];
  }
}

void FMILoader::ResAlgebraic(double* res, double*, double* x, double* p, int*, int*, int*, int&, int&, int&)
{
  setKnowns(x, p);
  readOutputs();
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    res[j] = x[m_numberStates + j] - m_outputBuffer[j];
  }
}

void FMILoader::getDerivativeVariables(double* f, double* x, double* p, int*, int*, int*, int& n_d, int&, int&)
{
  setKnowns(x, p);
  readDerivatives();
  for (int k = 0; k < n_d && static_cast<size_t>(k) < m_numberStates; ++k) {
    f[k] = m_derivativeBuffer[static_cast<size_t>(k)];
  }
}

void FMILoader::getAlgebraicVariables(double* y, double* x, double* p, int*, int*, int*, int&, int&, int& n_y,
                                      int&)
{
  setKnowns(x, p);
  readOutputs();
  for (int j = 0; j < n_y && static_cast<size_t>(j) < m_numberOutputVariables; ++j) {
    y[j] = m_outputBuffer[static_cast<size_t>(j)];
  }
}

void FMILoader::Res_block(double* res, double* der_x, double* x, double* p, int*, int*, int*, int&, int&, int&,
                          int& n, int* eq)
{
  setKnowns(x, p);
  for (int k = 0; k < n; ++k) {
    const size_t e = static_cast<size_t>(eq[k]);
    const double reference = e < m_numberStates ? der_x[e] : x[e];
    ListPtr one(fmi2_import_get_sublist(m_derivativesAndOutputs.get(), e, e));
    double& value = e < m_numberStates ? m_derivativeBuffer[e] : m_outputBuffer[e - m_numberStates];
    m_blockRead[e] = 0;
    checked(fmi2_import_get_real(m_fmu.get(), fmi2_import_get_value_referece_list(one.get()), 1, &value),
                  "fmi2_import_get_real");
    m_blockRead[e] = m_evaluation;
    res[k] = reference - value;
  }
}

void FMILoader::readDerivatives()
{
  m_derivativesRead = 0;
  checked(fmi2_import_get_derivatives(m_fmu.get(), m_derivativeBuffer.data(), m_numberStates),
          "fmi2_import_get_derivatives");
  m_derivativesRead = m_evaluation;
}

void FMILoader::readOutputs()
{
  m_outputsRead = 0;
  checked(fmi2_import_get_real(m_fmu.get(), m_outputVrs, m_numberOutputVariables, m_outputBuffer.data()),
          "fmi2_import_get_real");
  m_outputsRead = m_evaluation;
}

std::string FMILoader::notFiniteValues() const
{
  std::ostringstream text;
  text.precision(17);
  const char* separator = "";
  for (size_t e = 0; e < m_numberModelVariables; ++e) {
    const bool derivative = e < m_numberStates;
    const bool read = m_blockRead[e] == m_evaluation || (derivative ? m_derivativesRead : m_outputsRead) == m_evaluation;
    const double value = derivative ? m_derivativeBuffer[e] : m_outputBuffer[e - m_numberStates];
    if (!read || std::isfinite(value)) {
      continue;
    }
    const char* name = fmi2_import_get_variable_name(fmi2_import_get_variable(m_derivativesAndOutputs.get(), e));
    text << separator << (name ? name : "<unnamed>") << " = " << value << " ("
         << (derivative && m_blockRead[e] != m_evaluation ? "fmi2GetDerivatives" : "fmi2GetReal") << ")";
    separator = ", ";
  }
  return text.str();
}

void FMILoader::Res_cond(double* res, double*, double*, double*, int&, int&, int& n_c)
{
  for (int i = 0; i < n_c; ++i) {
    res[i] = 0.0;
  }
}

void FMILoader::Eval_cond(int*, double*, double*, double*, int&, int&, int&) {}

void FMILoader::getCombinedDirectionalDerivative(const fmi2_value_reference_t* unknowns, size_t n_z,
                                                 const double* dx, const double* dp, double* dz)
{
  for (size_t k = 0; k < m_numberStates; ++k) {
    m_seedBuffer[k] = dx[k];
  }
  for (size_t j = 0; j < m_numberInputs; ++j) {
    m_seedBuffer[m_numberStates + j] = dp[j];
  }
  checked(fmi2_import_get_directional_derivative(m_fmu.get(), m_statesAndInputsVrs,
                                                       m_numberStates + m_numberInputs, unknowns, n_z,
                                                       m_seedBuffer.data(), dz),
                "fmi2_import_get_directional_derivative");
}

void FMILoader::T1_res(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x,
                       double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p, int& n_c)
{
  Res(res, der_x, x, p, condit, lock, prev, n_x, n_p, n_c);
  tangentAtKnowns(t1_res, t1_der_x, t1_x, t1_p);
}

void FMILoader::T1_res_without_res(double* t1_res, double*, double* t1_der_x, double* x, double* t1_x, double* p,
                                   double* t1_p, int*, int*, int*, int&, int&, int&)
{
  setKnowns(x, p);
  tangentAtKnowns(t1_res, t1_der_x, t1_x, t1_p);
}

void FMILoader::tangentAtKnowns(double* t1_res, const double* t1_der_x, const double* t1_x, const double* t1_p)
{
  getCombinedDirectionalDerivative(m_derivativesAndOutputsVrs, m_numberModelVariables, t1_x, t1_p,
                                   m_directionalBuffer.data());
  for (size_t k = 0; k < m_numberStates; ++k) {
    t1_res[k] = -m_directionalBuffer[k] + t1_der_x[k];
  }
  for (size_t i = m_numberStates; i < m_numberModelVariables; ++i) {
    t1_res[i] = -m_directionalBuffer[i] + t1_x[i];
  }
}

void FMILoader::T1_res_block(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x,
                             double* t1_x, double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x,
                             int& n_p, int& n_c, int& n, int* eq)
{
  Res_block(res, der_x, x, p, condit, lock, prev, n_x, n_p, n_c, n, eq);
  T1_res_block_without_res(t1_res, der_x, t1_der_x, x, t1_x, p, t1_p, condit, lock, prev, n_x, n_p, n_c, n, eq);
}

void FMILoader::T1_res_block_without_res(double* t1_res, double*, double* t1_der_x, double*, double* t1_x,
                                         double*, double* t1_p, int*, int*, int*, int&, int&, int&, int& n,
                                         int* eq)
{
  if (n <= 0) {
    return;
  }
  ListPtr block(fmi2_import_create_var_list(
      m_fmu.get(), fmi2_import_get_variable(m_derivativesAndOutputs.get(), static_cast<size_t>(eq[0]))));
  for (int k = 1; k < n; ++k) {
    fmi2_import_var_list_push_back(block.get(),
                                   fmi2_import_get_variable(m_derivativesAndOutputs.get(), static_cast<size_t>(eq[k])));
  }
  std::vector<double> r(static_cast<size_t>(n), 0.0);
  getCombinedDirectionalDerivative(fmi2_import_get_value_referece_list(block.get()), static_cast<size_t>(n), t1_x,
                                   t1_p, r.data());
  for (int k = 0; k < n; ++k) {
    const size_t e = static_cast<size_t>(eq[k]);
    t1_res[k] = -r[static_cast<size_t>(k)] + (e < m_numberStates ? t1_der_x[e] : t1_x[e]);
  }
}

void FMILoader::T1_res_initial(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x,
                               double* t1_x, double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x,
                               int& n_p, int& n_c)
{
  // Initialization mode is entered only from a reset instance.
  resetAndEnterInitializationMode(m_startTime);
  checked(fmi2_import_set_real(m_fmu.get(), m_inputVrs, m_numberInputs, p), "fmi2_import_set_real");
  checked(fmi2_import_get_real(m_fmu.get(), m_statesAndOutputsVrs, m_numberModelVariables, x),
                "fmi2_import_get_real");
  exitInitializationMode();
  T1_res(res, t1_res, der_x, t1_der_x, x, t1_x, p, t1_p, condit, lock, prev, n_x, n_p, n_c);
}

void FMILoader::getDerivativeValues(size_t n, double* values)
{
  checked(fmi2_import_get_derivatives(m_fmu.get(), values, n), "fmi2_import_get_derivatives");
}

void FMILoader::T2_a1_res(int, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                          double*, double*, double*, double*, double*, double*, double*, int*, int*, int*, int&,
                          int&, int&)
{
  throw std::runtime_error("Hessian is not implemented yet for fmu.");
}
