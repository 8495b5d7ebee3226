#pragma once

#include <map>
#include <vector>

#include "foundation/Array.hpp"
#include "foundation/RuvoObject.hpp"

// Receives the state and adjoint vectors of a stage at its grid points, keyed by time index.
class Observer : public RuvoObject
{
public:
  ~Observer() override = default;

  virtual void setStates(unsigned index, utils::Array<double> const& values) = 0;
  virtual utils::Array<double> getStates(unsigned index) = 0;
  virtual void setAdjoints(unsigned index, utils::Array<const double> const& values) = 0;
  virtual utils::Array<double> getAdjoints(unsigned index) = 0;
};

// Keeps a copy of the last vector stored for each time index; entries are never removed.
class IntegrationObserver : public Observer
{
public:
  ~IntegrationObserver() override = default;

  void setStates(unsigned index, utils::Array<double> const& values) override;
  // A copy of the entry, or an array of count 0 when there is none.
  utils::Array<double> getStates(unsigned index) override;
  void setAdjoints(unsigned index, utils::Array<const double> const& values) override;
  utils::Array<double> getAdjoints(unsigned index) override;

protected:
  std::map<unsigned, std::vector<double>> states;
  std::map<unsigned, std::vector<double>> adjoints;
};
