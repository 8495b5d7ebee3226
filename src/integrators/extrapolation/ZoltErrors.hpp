/*
 * Provides integrator exceptions that share one base, so a handler for RuntimeError also catches
 * the specific ones. Those format their complete text first and hand it to the base constructor.
 */
#pragma once

#include <exception>
#include <iomanip>
#include <sstream>
#include <string>

namespace Zolt {

// Error of the extrapolation integrator; what() returns the message.
class RuntimeError : public std::exception
{
public:
  explicit RuntimeError(std::string message);
  const char* what() const noexcept override;

private:
  std::string m_message;
};

class StepSizeTooSmallError : public RuntimeError
{
public:
  template <typename Time>
  StepSizeTooSmallError(Time t, double stepSize) : RuntimeError(format(t, stepSize))
  {
  }

private:
  // Static because it runs before the base class is constructed.
  template <typename Time> static std::string format(Time t, double stepSize)
  {
    std::ostringstream out;
    // Seventeen significant digits distinguish neighbouring doubles, which matters when the step
    // no longer changes the time.
    out << std::scientific << std::setprecision(16);
    out << "Error at time = " << t << " : \n"
        << "step size H = " << stepSize << " too small:  time + H == time";
    return out.str();
  }
};

class TooManyStepsError : public RuntimeError
{
public:
  template <typename Time>
  TooManyStepsError(Time t, int maxSteps) : RuntimeError(format(t, maxSteps))
  {
  }

private:
  template <typename Time> static std::string format(Time t, int maxSteps)
  {
    // Default precision applies: a time of 0.123456789 prints as 0.123457.
    std::ostringstream out;
    out << "Error at time = " << t << " : \n"
        << "exceeded maximal number of allowed steps " << maxSteps;
    return out.str();
  }
};

}  // namespace Zolt
