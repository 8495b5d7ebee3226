// The decisions of the Zolt step driver, traced through its model interface and re-computed
// independently: which path an attempt takes (first or last step versus normal), which rows it
// computes, where the convergence monitor and the order thresholds accept or reject, when a step
// is stretched to the end time, and how the step size, the flags and the time move between
// attempts. The trace records the core's public state at every call of the interface.
#include "integrators/extrapolation/ZoltStepDriver.hpp"

#include "integrators/ZoltTestDae.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zolt_step_driver_trace_test {

namespace {

struct TracingDae;
using Driver = Zolt::StepDriver<Zolt::ForwardStatesPolicy, TracingDae>;
using Core = Driver::Core;

// The core's state at one call of the interface.
struct Event
{
  enum Kind { JACOBIAN, RHS, END } kind;
  double time;        // currentTime
  double stepSize;
  int row;
  double error;
  double previousError;
  int targetRow;
  bool lastStep;
  bool firstStep;
  bool rejected;
  int accepted;
  int rejections;
  double proposedStepSize; // optimalStepSizes[targetRow]
};

struct TracingDae : ZoltTestDae
{
  const Core* core = nullptr;
  std::vector<Event> events;

  void record(Event::Kind kind);
  void evalRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::VectorXd& out)
  {
    record(Event::RHS);
    ZoltTestDae::evalRightHandSide(t, y, out);
  }
  void evalJacobianValues(double const& t, Eigen::VectorXd const& y, Sparse& j)
  {
    record(Event::JACOBIAN);
    ZoltTestDae::evalJacobianValues(t, y, j);
  }
};

void TracingDae::record(Event::Kind kind)
{
  const Core& c = *core;
  events.push_back({kind, c.currentTime, c.stepSize, c.row, c.error, c.previousError, c.targetRow, c.lastStep,
                    c.firstStep, c.rejected, c.numAcceptedSteps, c.numRejectedSteps,
                    c.optimalStepSizes[std::clamp(c.targetRow, 0, 11)]});
}

// One row as the trace shows it: its sub-step count, the monitor's previous error before it and
// the error estimate after it.
struct Row
{
  int k;
  int rhsCalls;
  double previousError;
  double error;
};

// One attempt: the state at its first row and the rows in the order computed.
struct Attempt
{
  Event start;
  std::vector<Row> rows;
  Event after; // the next event after the attempt
  bool firstOfStep;
  Event stepStart; // the Jacobian evaluation of its step
};

std::vector<Attempt> attemptsOf(const std::vector<Event>& events)
{
  std::vector<Attempt> out;
  Event stepStart{};
  bool newStep = false;
  for (std::size_t e = 0; e < events.size(); ++e) {
    const Event& ev = events[e];
    if (ev.kind == Event::JACOBIAN) {
      stepStart = ev;
      newStep = true;
      continue;
    }
    if (ev.kind != Event::RHS) {
      continue;
    }
    const bool sameAttempt = !out.empty() && !newStep && out.back().start.accepted == ev.accepted &&
                             out.back().start.rejections == ev.rejections;
    if (!sameAttempt) {
      out.push_back({ev, {}, {}, newStep, stepStart});
      newStep = false;
    }
    Attempt& a = out.back();
    if (a.rows.empty() || a.rows.back().k != ev.row) {
      a.rows.push_back({ev.row, 0, ev.previousError, 0.0});
    }
    a.rows.back().rhsCalls += 1;
  }
  // The error of a row shows at the next event, and so does the outcome of an attempt.
  std::size_t e = 0;
  for (Attempt& a : out) {
    while (!(events[e].kind == Event::RHS && events[e].accepted == a.start.accepted &&
             events[e].rejections == a.start.rejections && events[e].time == a.start.time)) {
      ++e;
    }
    for (std::size_t r = 0; r < a.rows.size(); ++r) {
      e += static_cast<std::size_t>(a.rows[r].rhsCalls);
      a.rows[r].error = events[e].error;
    }
    a.after = events[e];
  }
  return out;
}

enum class Outcome { ACCEPT, REJECT, ROW_FAILED };

// What the driver rules give for an attempt, from the rows' errors alone.
struct Decision
{
  std::size_t rows = 0;
  Outcome outcome = Outcome::REJECT;
  std::string where;
};

int n(int j) { return j + 2; }

// Whether the core failed the row: it stopped inside it (the stability test of rows 0 and 1, after
// two sub-steps: for row 0 that is all of them, and no path ends an attempt after row 0 otherwise),
// or its error is not finite or diverges from the previous row's.
bool rowFails(const Row& r, bool lastStep, bool lastRowOfAttempt)
{
  if (r.rhsCalls < n(r.k) || (r.k == 0 && lastRowOfAttempt)) {
    return true;
  }
  if (r.k == 0) {
    return false;
  }
  if (std::isnan(r.error) || r.error >= 1e15) {
    return true;
  }
  return r.k >= 2 && !lastStep && r.error >= std::max(1.0, 4.0 * r.previousError);
}

Decision decide(const Attempt& a, bool firstOrLast, bool rejected)
{
  const int kopt = a.start.targetRow;
  Decision d;
  // Computes the next row; false when the attempt ends there with a failed row.
  auto compute = [&](const char* where) {
    if (d.rows >= a.rows.size()) {
      d.rows += 1; // the trace lacks a row the rules ask for
      d.where = std::string(where) + " (missing row)";
      return false;
    }
    const Row& r = a.rows[d.rows++];
    if (rowFails(r, a.start.lastStep, d.rows == a.rows.size())) {
      d.outcome = Outcome::ROW_FAILED;
      d.where = "failed row";
      return false;
    }
    return true;
  };
  auto err = [&] { return a.rows[d.rows - 1].error; };
  auto end = [&](Outcome o, std::string where) {
    d.outcome = o;
    d.where = std::move(where);
    return d;
  };
  if (firstOrLast) {
    for (int j = 0; j <= kopt; ++j) {
      if (!compute("first-or-last row")) {
        return d;
      }
      if (j >= 1 && err() <= 1.0) {
        return end(Outcome::ACCEPT, "first-or-last: accept up to the target row");
      }
    }
    if (kopt > 10 || err() > 2.0 * n(kopt + 1)) {
      return end(Outcome::REJECT, "first-or-last: reject at the order threshold");
    }
    if (!compute("first-or-last row above the target")) {
      return d;
    }
    return err() <= 1.0 ? end(Outcome::ACCEPT, "first-or-last: accept above the target")
                        : end(Outcome::REJECT, "first-or-last: reject above the target");
  }
  for (int j = 0; j < kopt; ++j) {
    if (!compute("normal row")) {
      return d;
    }
  }
  if (kopt > 1 && !rejected) {
    if (err() <= 1.0) {
      return end(Outcome::ACCEPT, "normal: monitor accepts");
    }
    if (err() > 4.0 * n(kopt - 1) * n(kopt)) {
      return end(Outcome::REJECT, "normal: monitor rejects");
    }
  }
  if (!compute("normal target row")) {
    return d;
  }
  if (err() <= 1.0) {
    return end(Outcome::ACCEPT, "normal: accept at the target row");
  }
  if (kopt > 10 || err() > 2.0 * n(kopt + 1)) {
    return end(Outcome::REJECT, "normal: reject at the order threshold");
  }
  if (!compute("normal row above the target")) {
    return d;
  }
  return err() <= 1.0 ? end(Outcome::ACCEPT, "normal: accept above the target")
                      : end(Outcome::REJECT, "normal: reject above the target");
}

struct Problem
{
  const char* name;
  ZoltTestDae dae;
  double tolerance;
  double initialStepSize;
  double start, end;
};

// y' = -k (y - g(t)) following a smoothed step g of width w at t = 1.
ZoltTestDae front(double k, double w)
{
  ZoltTestDae dae;
  dae.n = 1;
  dae.mass = Eigen::MatrixXd::Identity(1, 1);
  dae.pattern = Eigen::MatrixXi::Ones(1, 1);
  dae.f = [k, w](double t, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -k * (y[0] - std::tanh((t - 1.0) / w));
  };
  dae.jac = [k](double, Eigen::VectorXd const&, Eigen::MatrixXd& j) { j(0, 0) = -k; };
  dae.y0 = -Eigen::VectorXd::Ones(1);
  return dae;
}

// Van der Pol in Lienard form with stiffness mu.
ZoltTestDae vanDerPol(double mu)
{
  ZoltTestDae dae;
  dae.n = 2;
  dae.mass = Eigen::MatrixXd::Identity(2, 2);
  dae.pattern = Eigen::MatrixXi::Ones(2, 2);
  dae.f = [mu](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = y[1];
    f[1] = mu * ((1.0 - y[0] * y[0]) * y[1] - y[0]);
  };
  dae.jac = [mu](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) {
    j << 0.0, 1.0, mu * (-2.0 * y[0] * y[1] - 1.0), mu * (1.0 - y[0] * y[0]);
  };
  dae.y0 = (Eigen::VectorXd(2) << 2.0, 0.0).finished();
  return dae;
}

// y1' = -y1 + y2, 0 = y1^2 - y2 (index 1).
ZoltTestDae algebraic()
{
  ZoltTestDae dae;
  dae.n = 2;
  dae.mass = Eigen::MatrixXd::Zero(2, 2);
  dae.mass(0, 0) = 1.0;
  dae.pattern = Eigen::MatrixXi::Ones(2, 2);
  dae.f = [](double, Eigen::VectorXd const& y, Eigen::VectorXd& f) {
    f[0] = -y[0] + y[1];
    f[1] = y[0] * y[0] - y[1];
  };
  dae.jac = [](double, Eigen::VectorXd const& y, Eigen::MatrixXd& j) { j << -1.0, 1.0, 2.0 * y[0], -1.0; };
  dae.y0 = (Eigen::VectorXd(2) << 0.5, 0.25).finished();
  return dae;
}

} // namespace

TEST(ZoltStepDriverTrace, DecisionsFollowTheRulesOfThePathsMonitorAndStretch)
{
  std::vector<Problem> problems = {
      {"front", front(20.0, 0.02), 1e-6, 0.3, 0.0, 2.0},
      {"front, tight", front(20.0, 0.01), 1e-10, 0.5, 0.0, 2.0},
      {"front, loose", front(5.0, 0.05), 1e-3, 1.0, 0.0, 2.0},
      {"van der Pol", vanDerPol(30.0), 1e-7, 0.1, 0.0, 3.0},
      {"van der Pol, backwards", vanDerPol(5.0), 1e-6, 0.2, 1.0, -1.0},
      {"algebraic", algebraic(), 1e-9, 0.8, 0.0, 2.0},
  };
  // Fronts of many widths from various step sizes: errors near every threshold.
  for (int k = 0; k < 40; ++k) {
    const double w = 0.005 * std::pow(1.1, k);
    problems.push_back({"front sweep", front(30.0, w), k % 2 ? 1e-8 : 1e-5, 0.05 * (1 + k % 7), 0.0, 2.0});
  }
  for (int k = 0; k < 40; ++k) {
    problems.push_back({"van der Pol sweep", vanDerPol(2.0 * std::pow(1.12, k)), k % 3 ? 1e-6 : 1e-9,
                        0.02 * (1 + k % 5), 0.0, 2.0});
  }
  // The first step of 1.0 ends within 1 % of the end time (stretched) or just beyond 1 % before it.
  for (double end : {1.0098, 1.0102, -1.0098, -1.0102}) {
    problems.push_back({"stretch boundary", front(1.0, 1.0), 1e-4, 1.0, 0.0, end});
  }
  std::map<std::string, int> seen;
  int stretches = 0, attemptsChecked = 0;
  for (const Problem& p : problems) {
    SCOPED_TRACE(p.name);
    TracingDae dae;
    static_cast<ZoltTestDae&>(dae) = p.dae;
    Zolt::ForwardOptions options;
    options.absoluteTolerance = options.relativeTolerance = p.tolerance;
    options.initialStepSize = p.initialStepSize;
    Driver driver(dae, options, p.start, p.end);
    dae.core = &driver.core;
    utils::Array<double> states(static_cast<unsigned>(p.dae.n)), sens(0);
    double t = p.start;
    ASSERT_EQ(driver.run(t, states, sens), 0);
    dae.record(Event::END);
    EXPECT_EQ(t, p.end);

    const double direction = p.end > p.start ? 1.0 : -1.0;
    const double maxStepSize = std::min(std::abs(p.end - p.start), 1e20);
    const std::vector<Attempt> attempts = attemptsOf(dae.events);
    ASSERT_FALSE(attempts.empty());
    // The state the re-computation carries from attempt to attempt.
    bool firstStep = true, lastStep = false, rejected = false;
    double stepSize = p.initialStepSize;
    int jacobians = 0;
    for (const Event& e : dae.events) {
      jacobians += e.kind == Event::JACOBIAN ? 1 : 0;
    }
    EXPECT_EQ(jacobians, driver.core.numAcceptedSteps); // one Jacobian per step, kept across retries
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const Attempt& a = attempts[i];
      const std::string at = "attempt " + std::to_string(i) + " at t = " + std::to_string(a.start.time);
      if (a.firstOfStep) {
        stepSize = a.stepStart.stepSize; // as the previous accepted step left it
        EXPECT_EQ(a.stepStart.time, a.start.time) << at;
      }
      // Step size: clamped to the interval and the rest of it, or stretched to the end.
      const double t0 = a.start.time;
      double H = std::min({maxStepSize, std::abs(p.end - t0), std::abs(stepSize)}) * direction;
      bool firstOrLast = lastStep || firstStep;
      if ((H * 1.01 + t0 - p.end) * direction > 0.0) {
        lastStep = true;
        H = p.end - t0;
        firstOrLast = true;
        ++stretches;
      }
      EXPECT_EQ(a.start.stepSize, H) << at;
      EXPECT_EQ(a.start.lastStep, lastStep) << at;
      EXPECT_EQ(a.start.rejected, rejected) << at;
      EXPECT_FALSE(a.start.firstStep) << at; // cleared as the first-or-last path begins, never set again
      EXPECT_EQ(a.rows.front().k, 0) << at;
      for (std::size_t r = 0; r < a.rows.size(); ++r) {
        EXPECT_EQ(a.rows[r].k, static_cast<int>(r)) << at;
      }

      const Decision d = decide(a, firstOrLast, rejected);
      ++seen[d.where];
      ++attemptsChecked;
      EXPECT_EQ(a.rows.size(), d.rows) << at << ": " << d.where;
      const bool acceptedNow = a.after.accepted == a.start.accepted + 1 && a.after.rejections == a.start.rejections;
      const bool rejectedNow = a.after.accepted == a.start.accepted && a.after.rejections == a.start.rejections + 1;
      EXPECT_EQ(acceptedNow, d.outcome == Outcome::ACCEPT) << at << ": " << d.where;
      EXPECT_EQ(rejectedNow, d.outcome != Outcome::ACCEPT) << at << ": " << d.where;
      firstStep = false;
      switch (d.outcome) {
      case Outcome::ACCEPT:
        EXPECT_EQ(a.after.time, t0 + H) << at;
        rejected = false;
        break;
      case Outcome::ROW_FAILED:
        EXPECT_EQ(a.after.time, t0) << at;
        stepSize = 0.5 * H; // the failed row halves the step
        rejected = true;
        break;
      case Outcome::REJECT:
        EXPECT_EQ(a.after.time, t0) << at;
        stepSize = a.after.proposedStepSize * direction; // the size proposed for the new target row
        rejected = true;
        lastStep = false;
        break;
      }
    }
    EXPECT_TRUE(lastStep); // the last step reached the end by a stretch or exactly
  }
  // Every path and every threshold was met somewhere, so the comparison above is not vacuous.
  std::string summary;
  for (auto const& [where, count] : seen) {
    summary += where + ": " + std::to_string(count) + "\n";
  }
  for (const char* where :
       {"first-or-last: accept up to the target row", "first-or-last: reject at the order threshold",
        "normal: monitor accepts", "normal: monitor rejects", "normal: accept at the target row",
        "normal: reject at the order threshold", "normal: accept above the target", "failed row"}) {
    EXPECT_GT(seen[where], 0) << where << " never happened:\n" << summary;
  }
  EXPECT_GT(stretches, 0);
  EXPECT_GT(attemptsChecked, 100);
}

} // namespace zolt_step_driver_trace_test
