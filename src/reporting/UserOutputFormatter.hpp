#pragma once

#include "records/UserOutput.hpp"
#include "reporting/RuvoFormatter.hpp"

// The human-readable report of a finished run: running mode, total end time constraint,
// integrator and optimizer settings and result, then every stage (StageOutputFormatter).
class UserOutputFormatter : public RecordFormatter<UserOutput::Output>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  virtual void printRunningMode();
};

class IntegratorOutputFormatter : public RecordFormatter<UserOutput::IntegratorOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  virtual void printIntegratorType();
  virtual void printIntegrationOrder();
};

class OptimizerOutputFormatter : public RecordFormatter<UserOutput::OptimizerOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  virtual void printOptimizerType();
  virtual void printResultFlag();
};

class SecondOrderOutputFormatter : public RecordFormatter<UserOutput::SecondOrderOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};
