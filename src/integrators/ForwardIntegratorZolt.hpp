#pragma once

#include <memory>

#include "integrators/GenericIntegrator.hpp"
#include "integrators/extrapolation/ZoltPolicies.hpp"

class ZoltDaeInterface;
namespace Zolt {
enum class LinearAlgebra;
struct ForwardPass;
}

// Forward integrator on the linearly implicit extrapolation method Zolt. The stage, interval and
// step loops are the generic ones; each step routine call starts an extrapolation core afresh
// (on the storage of the previous call).
class ForwardIntegratorZolt : public virtual GenericIntegratorForward
{
public:
  using Options = Zolt::ForwardOptions;
  using ZoltOptions = Zolt::ForwardStatesPolicy;
  using ZoltSensitivityOptions = Zolt::ForwardSensitivityPolicy;
  using ZoltErrorControlledSensitivityOptions = Zolt::ForwardErrorControlledSensitivityPolicy;

  ForwardIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options,
                        std::shared_ptr<DaeInitialization> daeInitialization, bool withSensitivities,
                        bool secondOrder);
  // With createDefaultDaeInitialization(), sensitivities when the options' daeInterfaceType is
  // not 0, first order.
  ForwardIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options);
  ~ForwardIntegratorZolt() override;
  bool stepsFillSensitivities() const override;
  ForwardIntegratorZolt(ForwardIntegratorZolt const&) = delete;
  ForwardIntegratorZolt& operator=(ForwardIntegratorZolt const&) = delete;

  // Block initialization with KLU and cminpack: nonlinear tolerance and maximum error tolerance
  // 1e-10.
  static std::shared_ptr<DaeInitialization> createDefaultDaeInitialization();

  ResultFlag solve() override;
  std::shared_ptr<IntegratorMetaData> getIntegratorMDPtr() const override;
  std::shared_ptr<DaeInitialization> getDaeInitializationPtr() const override;
  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& states,
                            utils::Array<double>& sensitivities) override;

protected:
  // Plain forward Zolt here; first-order reverse Zolt keeps its forward sweep for the adjoints, and
  // second-order reverse Zolt makes nodes that sweep back too.
  std::shared_ptr<GenericIntegratorForward> makeNodeIntegrator(std::shared_ptr<IntegratorMetaData> metaData) override;
  void beginNodeSolve(bool firstStage) override;
  // A node takes the linear algebra forced on the sweep's thread (Zolt::LinearAlgebraScope).
  void beginNodeSweep() override;
  ResultFlag solveNode(unsigned stage, unsigned numStages) override;

  std::shared_ptr<IntegratorMetaData> integratorMetaData;
  std::shared_ptr<DaeInitialization> daeInitialization;
  // Held by pointer so that this header stays free of the Eigen-based adapter.
  std::unique_ptr<ZoltDaeInterface> daeInterface;
  // The step drivers of the three policies, each built at its first call and restarted for every
  // further one: the cores' storage serves all grid steps and solves.
  struct StepDrivers;
  std::unique_ptr<StepDrivers> stepDrivers;
  // Where the next step routine call records its accepted steps (none when null).
  Zolt::ForwardPass* stepRecorder = nullptr;
  Options options;
  bool withSensitivities;
  bool firstStepOfSolve = true;
  bool algebraicStatesReady = false;
  bool secondOrder = false;
  // The linear algebra forced on the thread of the sweep this node integrator is part of.
  Zolt::LinearAlgebra sweepLinearAlgebra{};
};
