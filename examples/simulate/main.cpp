// Simulates the batch reactor A -> B -> C over t in [0, 1] with a piecewise-constant temperature
// profile, integrating states and forward sensitivities with Zolt. Prints the concentrations at
// the grid points, cA against its closed form (second-order decay: 1/cA grows by k1(T) t on each
// piece), and the gradient of cB(1) with respect to the four temperatures against central
// differences of re-integrated runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Logger.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace
{
constexpr unsigned cA = 0, cB = 1, cC = 2, temperature = 5;
const std::vector<double> gridPoints = {0.0, 0.25, 0.5, 0.75, 1.0};

struct Result
{
  // values[k][v]: concentration v (cA, cB, cC) at grid point k + 1
  std::vector<std::vector<double>> values;
  std::vector<double> gradient;  // d cB(1) / d T_i
};

Result simulate(std::string const& model, std::vector<double> const& temperatures, double tolerance)
{
  auto grid = std::make_shared<ParameterizationGrid>(static_cast<unsigned>(temperatures.size()), PIECEWISE_CONSTANT);
  grid->setDiscretizationGrid(gridPoints);
  grid->setAllParameterizationValues(temperatures);
  grid->setDurationValue(1.0);
  Control control;
  control.setEsoIndex(temperature);
  control.setLowerBound(298.0);
  control.setUpperBound(398.0);
  control.setControlGrid({grid});

  auto eso = std::make_shared<KelmGenericEso>(model);
  auto stage = std::make_shared<IntegratorSingleStageMetaData>(
      eso, std::vector<Control>{control}, std::vector<InitialValueParameter::Ptr>{},
      std::make_shared<DurationParameter>(1.0), std::vector<double>{});
  unsigned position = 0;
  for (std::size_t k = 1; k < gridPoints.size(); ++k) {
    for (unsigned v : {cA, cB, cC}) {
      stage->addNonlinearConstraint(v, position++, gridPoints[k], 0.0);
    }
  }

  ForwardIntegratorZolt::Options options;
  options.absoluteTolerance = tolerance;
  options.relativeTolerance = tolerance;
  options.initialStepSize = 1e-4;
  options.sensitivityStrategy = 1;
  options.daeInterfaceType = 1;
  ForwardIntegratorZolt zolt(stage, options);
  // A logger without channels: the example prints its own table.
  auto silent = std::make_shared<Logger>();
  stage->setLogger(silent);
  zolt.setLogger(silent);
  if (zolt.solve() != GenericIntegrator::SUCCESS) {
    throw std::runtime_error("integration failed");
  }

  Result result;
  const auto records = stage->getIntOptData().front();
  for (auto const& [timeIndex, record] : records) {
    if (record.esoIndices.empty() || timeIndex == 0) {
      continue;
    }
    std::vector<double> point;
    for (std::size_t j = 0; j < record.esoIndices.size(); ++j) {
      point.push_back(record.values.data[j]);
    }
    result.values.push_back(point);
    if (timeIndex == records.rbegin()->first) {
      // Column k belongs to the sensitivity parameter with index sensParamIndices[k]; the
      // temperatures are the control parameters among them, in grid order.
      std::vector<Parameter::Ptr> parameters;
      stage->getSensitivityParameters(parameters);
      const unsigned n = record.numSensParams;
      for (unsigned k = 0; k < n; ++k) {
        if (std::dynamic_pointer_cast<ControlParameter>(parameters.at(record.sensParamIndices[k]))) {
          result.gradient.push_back(record.gradients.data[cB * n + k]);
        }
      }
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv)
{
  const std::string model = argc > 1 ? argv[1] : std::string(RUVO_MODELS_DIR) + "/libbatch_reactor.so";
  const std::vector<double> temperatures = {380.0, 365.0, 350.0, 340.0};
  try {
    const Result run = simulate(model, temperatures, 1e-9);
    std::printf("batch reactor A -> B -> C, T = 380, 365, 350, 340 K on quarters of t in [0, 1]\n");
    std::printf("   t        cA           cB           cC           cA closed form\n");
    double inverseA = 1.0;
    double worstA = 0.0;
    for (std::size_t k = 0; k < run.values.size(); ++k) {
      inverseA += 4000.0 * std::exp(-2500.0 / temperatures[k]) * (gridPoints[k + 1] - gridPoints[k]);
      worstA = std::max(worstA, std::fabs(run.values[k][0] - 1.0 / inverseA));
      std::printf("  %.2f  %.9f  %.9f  %.9f  %.9f\n", gridPoints[k + 1], run.values[k][0], run.values[k][1],
                  run.values[k][2], 1.0 / inverseA);
    }
    std::printf("largest deviation of cA from the closed form: %.1e\n", worstA);
    std::printf("mass balance cA + cB + cC - 1 at t = 1: % .2e\n",
                run.values.back()[0] + run.values.back()[1] + run.values.back()[2] - 1.0);

    std::printf("gradient of cB(1) with respect to the temperatures (Zolt sensitivities vs central differences):\n");
    const double h = 1e-3;
    double worst = 0.0;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
      std::vector<double> up = temperatures, down = temperatures;
      up[i] += h;
      down[i] -= h;
      const double difference =
          (simulate(model, up, 1e-11).values.back()[1] - simulate(model, down, 1e-11).values.back()[1]) / (2.0 * h);
      const double relative = std::fabs(run.gradient[i] - difference) / std::fabs(difference);
      worst = std::max(worst, relative);
      std::printf("  dcB/dT%zu  % .9e  % .9e  rel. diff %.1e\n", i + 1, run.gradient[i], difference, relative);
    }
    if (worst > 1e-5 || worstA > 1e-7) {
      std::fprintf(stderr, "the integration disagrees with the independent checks\n");
      return 1;
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
