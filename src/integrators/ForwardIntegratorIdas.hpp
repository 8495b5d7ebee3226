#pragma once

#include <memory>

#include <nvector/nvector_serial.h>
#include <sundials/sundials_matrix.h>

#include "foundation/ForcedChoice.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "integrators/SundialsCompat.hpp"

// Forward integrator on SUNDIALS IDAS (variable-order BDF, direct linear solver), with or without
// forward sensitivities. IDAS sees the stage on the normalized time of the current integration
// interval: F(t, y, y') = r(y) + M y', r the metadata's right-hand side (scaled by the interval
// duration) and M its mass matrix; the model's differential variables are the differential
// components. Every step call builds a complete IDAS instance, computes consistent initial values,
// integrates to the end of the grid step (or to the first root of the model's switching
// functions) and frees everything again.
//
// The Newton systems cj M + d J (J the state Jacobian, d the interval duration) are solved by
// dense LU up to denseSizeLimit states and by KLU on their sparse pattern above, whatever the
// kind of model (compiled or FMU): the pattern is that of the model's Jacobian structure.
//
// An exception thrown inside a callback (a failing model evaluation) ends the step: IDAS is told
// of an unrecoverable failure, and the exception reaches the caller of solveStep after the
// step's IDAS objects are released.
class ForwardIntegratorIdas : public GenericIntegratorForward
{
public:
  struct IdasOptions
  {
    double relativeTolerance = 1e-6;
    double absoluteTolerance = 1e-6;
    long maxNumSteps = 100000;
    int maxNumStepsIC = 100;
    int sensMaxNonlinIters = 30;
    bool sensErrorControl = false;
    // 1 simultaneous, 2 staggered corrector (the codes of IDA_SIMULTANEOUS and IDA_STAGGERED).
    int sensitivityMethod = 2;
  };

  enum class LinearSolver { Automatic, Dense, Klu };
  // Largest number of states whose Newton systems the automatic choice solves densely.
  static constexpr int denseSizeLimit = 16;
  // Forces the linear solver of the steps started on this thread while it lives; Automatic
  // restores the choice by size.
  using LinearSolverScope = utils::ForcedChoiceScope<LinearSolver>;
  // The solver a step of n states uses on this thread.
  static LinearSolver linearSolverFor(int n);

  // Throws std::runtime_error "Failed to create SUNDIALS context" when SUNDIALS cannot create
  // its context.
  ForwardIntegratorIdas(std::shared_ptr<IntegratorMetaData> metaData, bool sensitivities,
                        std::shared_ptr<DaeInitialization> daeInitialization, IdasOptions options);
  // Default options, no sensitivities.
  ForwardIntegratorIdas(std::shared_ptr<IntegratorMetaData> metaData,
                        std::shared_ptr<DaeInitialization> daeInitialization);
  ~ForwardIntegratorIdas() override;
  ForwardIntegratorIdas(ForwardIntegratorIdas const&) = delete;
  ForwardIntegratorIdas& operator=(ForwardIntegratorIdas const&) = delete;

  ResultFlag solveInterval() override;
  std::shared_ptr<IntegratorMetaData> getIntegratorMDPtr() const override;
  std::shared_ptr<DaeInitialization> getDaeInitializationPtr() const override;
  // 0: endTime reached, 1: failed (t and the buffers unchanged when the initial values could not
  // be made consistent), 2: a root was found at t.
  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& states,
                            utils::Array<double>& sensitivities) override;
  bool stepsFillSensitivities() const override;

  // Creates y and yp (zero) and, with sensitivities, yS and ypS (np vectors each, ypS zero) in
  // the integrator's context, filled with the metadata's initial states and sensitivities. Each
  // vector is handed out as soon as it exists: the caller destroys what it received, also when
  // the call throws.
  void initialize(N_Vector& y, N_Vector& yp, N_Vector*& yS, N_Vector*& ypS);

protected:
  std::shared_ptr<GenericIntegratorForward> makeNodeIntegrator(std::shared_ptr<IntegratorMetaData> metaData) override;
  // A node takes the linear solver forced on the sweep's thread (LinearSolverScope).
  void beginNodeSweep() override;
  ResultFlag solveNode(unsigned stage, unsigned numStages) override;

  // Start values for the initial-condition computation at t that already satisfy the linear
  // parts of the DAE: y' of the differential states from M y' = -r(y) and, when yS and ypS are
  // given, algebraic sensitivities consistent with the linearized algebraic equations and the
  // sensitivity derivatives. The initial-condition computation of IDAS approximates the Newton
  // matrix of y' by dF/dy + c_j M, which for stiff models is too far off to converge from y' = 0.
  // Parts that cannot be solved keep the values they had.
  void startConsistently(double t, N_Vector y, N_Vector yp, N_Vector* yS, N_Vector* ypS);

  // Whether a step integrates sensitivities: requested and the interval has parameters.
  bool integratesSensitivities() const;

  std::shared_ptr<IntegratorMetaData> integratorMetaData;
  std::shared_ptr<DaeInitialization> daeInitialization;
  IdasOptions options;
  bool computeSensitivities;
  void* idaMemory = nullptr;
  SUNContext sunContext = nullptr;
  // The linear solver forced on the thread of the sweep this node integrator is part of.
  LinearSolver sweepLinearSolver = LinearSolver::Automatic;
};

template <>
ForwardIntegratorIdas::LinearSolver& utils::ForcedChoiceScope<ForwardIntegratorIdas::LinearSolver>::slot();

// IDAS callbacks over the stage metadata. The user data is always a pointer to a
// std::shared_ptr<IntegratorMetaData>. All return 0 on success; ida_root returns 1 when the model
// cannot evaluate its switching functions. An exception of the metadata or the model is kept
// for the running solveStep, which raises it again once IDAS has returned, and the callback
// returns -1 (an unrecoverable failure).

// F = r(yy) + M yp.
int idas_res(sunrealtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user_data);
// rrS[j] = dr/dy yyS[j] + dr/dp_j + M ypS[j] for every current sensitivity parameter j.
int idas_resS(int Ns, sunrealtype t, N_Vector yy, N_Vector yp, N_Vector rr, N_Vector* yyS, N_Vector* ypS,
              N_Vector* rrS, void* user_data, N_Vector tmp1, N_Vector tmp2, N_Vector tmp3);
// The model's switching functions at (yy, yp); yp is read at the model's differential indices.
int ida_root(sunrealtype t, N_Vector yy, N_Vector yp, sunrealtype* gout, void* user_data);
// Jac = cj M + d J for a dense matrix, J the state Jacobian at the model's current point and d
// the interval duration.
int ida_dense_jac(sunrealtype t, sunrealtype cj, N_Vector yy, N_Vector yp, N_Vector rr, SUNMatrix Jac,
                  void* user_data, N_Vector tmp1, N_Vector tmp2, N_Vector tmp3);
// The residual of idas_res, from copies of the mass matrix.
int res(sunrealtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user_data);
// Jac = cj M + d J for a compressed-sparse-column matrix; fails (-1) when Jac is not one or has
// no room for every entry. Within a step the pattern (rows ascending in every column) is built at
// the step's first call and the values are scattered into it without allocation.
int ida_sparse_jac(sunrealtype t, sunrealtype cj, N_Vector yy, N_Vector yp, N_Vector rr, SUNMatrix Jac,
                   void* user_data, N_Vector tmp1, N_Vector tmp2, N_Vector tmp3);
