#pragma once

// Builders of user input records, a small in-memory model with names, kind and bounds, model
// creation hooks that count their calls, and a logger that keeps every message with its level.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "conversion/InputConverter.hpp"
#include "model/InputException.hpp"
#include "foundation/Logger.hpp"
#include "parameterization/ParameterizationFakes.hpp"
#include "records/UserInput.hpp"

namespace ctest
{
using UserInput::ConstraintInput;
using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

// A linear model F = J [x; p] whose variables, model name, kind and bounds the test chooses.
// States come first (differential unless listed as algebraic), parameters after them.
class NamedEso : public ptest::FakeEso
{
public:
  NamedEso(std::string model, std::vector<std::string> states, std::vector<std::string> parameters,
           std::vector<ptest::Triplet> jacobian = {}, std::vector<int> algebraic = {},
           std::vector<int> algebraicEquations = {}, EsoType type = KELM)
      : FakeEso(static_cast<int>(states.size()), static_cast<int>(parameters.size()), std::move(jacobian),
                std::move(algebraic), std::move(algebraicEquations)),
        model(std::move(model)), type(type)
  {
    m_variableNames = states;
    m_variableNames.insert(m_variableNames.end(), parameters.begin(), parameters.end());
    lower.assign(m_variableNames.size(), -1e300);
    upper.assign(m_variableNames.size(), 1e300);
  }

  std::string getModel() const override { return model; }
  EsoType getType() const override { return type; }
  void getAllBounds(int n, double* l, double* u) override
  {
    std::copy(lower.begin(), lower.begin() + n, l);
    std::copy(upper.begin(), upper.begin() + n, u);
  }

  std::string model;
  EsoType type;
  std::vector<double> lower;
  std::vector<double> upper;
};

// The model of most tests: x' = -k x + u, y = 2 x (algebraic), parameters k, u and w.
//   eso indices: x 0, y 1, k 2, u 3, w 4; equation 0 differential, equation 1 algebraic.
inline std::shared_ptr<NamedEso> plantModel(std::string const& name = "plant")
{
  return std::make_shared<NamedEso>(
      name, std::vector<std::string>{"x", "y"}, std::vector<std::string>{"k", "u", "w"},
      std::vector<ptest::Triplet>{{0, 0, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {1, 0, -2.0}, {1, 1, 1.0}},
      std::vector<int>{1}, std::vector<int>{1});
}

// Logger whose channels 0 and 3 keep every message with its level.
class LevelChannel : public OutputChannel
{
public:
  using OutputChannel::print;
  void print(const std::string& text) override { messages.push_back({text, SILENT}); }
  void print(const std::string& text, VerbosityLevel level) override { messages.push_back({text, level}); }
  void flush() override { ++flushes; }

  struct Message
  {
    std::string text;
    VerbosityLevel level;
  };
  std::vector<Message> messages;
  int flushes = 0;

  // Messages with the text, at the level.
  int count(std::string const& text, VerbosityLevel level) const
  {
    int n = 0;
    for (auto const& m : messages) {
      n += m.text == text && m.level == level;
    }
    return n;
  }
};

struct RecordingLogger
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<LevelChannel> general = std::make_shared<LevelChannel>();
  std::shared_ptr<LevelChannel> modelOutput = std::make_shared<LevelChannel>();
  RecordingLogger()
  {
    logger->setLoggingChannel(0, general);
    logger->setLoggingChannel(3, modelOutput);
  }
};

// Model creation that hands out prepared models (or throws) and records what it was asked.
struct ScriptedCreation
{
  std::vector<FactoryInput::EsoInput> requests;
  std::vector<FactoryInput::EsoInput> requests2ndOrder;
  std::vector<long> waits;
  // Called on each request; the default makes a fresh plant model of the requested name.
  std::function<std::shared_ptr<GenericEso>(FactoryInput::EsoInput const&, int attempt)> make =
      [](FactoryInput::EsoInput const& eso, int) { return plantModel(eso.model); };
  std::function<std::shared_ptr<GenericEso2ndOrder>(FactoryInput::EsoInput const&, int attempt)> make2ndOrder;

  ModelCreation::Hooks hooks()
  {
    ModelCreation::Hooks h;
    h.create = [this](FactoryInput::EsoInput const& eso) {
      requests.push_back(eso);
      return make(eso, static_cast<int>(requests.size()));
    };
    h.create2ndOrder = [this](FactoryInput::EsoInput const& eso) {
      requests2ndOrder.push_back(eso);
      if (!make2ndOrder) {
        throw std::logic_error("no second-order model scripted");
      }
      return make2ndOrder(eso, static_cast<int>(requests2ndOrder.size()));
    };
    h.sleep = [this](long ms) { waits.push_back(ms); };
    return h;
  }
};

inline ParameterInput duration(double value, ParameterInput::ParameterSensitivityType sens = ParameterInput::NO)
{
  ParameterInput d("", ParameterInput::DURATION, sens);
  d.value = value;
  d.lowerBound = 0.1;
  d.upperBound = 100.0;
  return d;
}

inline ParameterGridInput gridOf(std::vector<double> points, std::vector<double> values,
                                 ParameterGridInput::ApproximationType type = ParameterGridInput::PIECEWISE_CONSTANT)
{
  ParameterGridInput g(std::move(points), type);
  g.values = std::move(values);
  return g;
}

inline ParameterInput profile(std::string name, std::vector<ParameterGridInput> grids,
                              ParameterInput::ParameterSensitivityType sens = ParameterInput::FULL)
{
  ParameterInput p(std::move(name), ParameterInput::PROFILE, sens);
  p.lowerBound = -10.0;
  p.upperBound = 10.0;
  p.grids = std::move(grids);
  return p;
}

inline ParameterInput invariant(std::string name, double value,
                                ParameterInput::ParameterSensitivityType sens = ParameterInput::FULL)
{
  ParameterInput p(std::move(name), ParameterInput::TIME_INVARIANT, sens);
  p.lowerBound = 0.0;
  p.upperBound = 10.0;
  p.value = value;
  return p;
}

inline ParameterInput initial(std::string name, double value,
                              ParameterInput::ParameterSensitivityType sens = ParameterInput::FULL)
{
  ParameterInput p(std::move(name), ParameterInput::INITIAL, sens);
  p.lowerBound = 0.0;
  p.upperBound = 10.0;
  p.value = value;
  return p;
}

inline ConstraintInput constraint(std::string name, ConstraintInput::ConstraintType type, double time = 0.0,
                                  double lower = -1e300, double upper = 1e300)
{
  ConstraintInput c(std::move(name), type);
  c.timePoint = time;
  c.lowerBound = lower;
  c.upperBound = upper;
  return c;
}

// A stage over the named model (eso.model) whose model object is already in esoPtr when given.
inline UserInput::StageInput stage(std::string const& model, std::vector<ParameterInput> parameters,
                                   std::vector<ConstraintInput> constraints = {constraint("x", ConstraintInput::ENDPOINT)},
                                   ConstraintInput objective = constraint("y", ConstraintInput::ENDPOINT),
                                   std::shared_ptr<GenericEso> eso = nullptr, double stageDuration = 1.0)
{
  UserInput::StageInput s(UserInput::EsoInput(model, KELM),
                          UserInput::IntegratorStageInput(duration(stageDuration), std::move(parameters)),
                          UserInput::OptimizerStageInput(std::move(objective), std::move(constraints)), true);
  s.esoPtr = std::move(eso);
  return s;
}

// One stage over an in-memory plant model with u a profile on two intervals and k invariant.
inline UserInput::Input plantInput(UserInput::Input::RunningMode mode = UserInput::Input::SINGLE_SHOOTING)
{
  return UserInput::Input({stage("plant", {profile("u", {gridOf({0.0, 0.5, 1.0}, {1.0, 2.0})}), invariant("k", 0.5)},
                                 {constraint("x", ConstraintInput::ENDPOINT)}, constraint("y", ConstraintInput::ENDPOINT),
                                 plantModel())},
                          mode);
}

// The message of the exception that f throws as E; fails the test when it throws nothing or
// something else.
template <class E, class F> std::string messageOf(F&& f)
{
  try {
    f();
  } catch (E const& e) {
    return e.what();
  } catch (std::exception const& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}
} // namespace ctest
