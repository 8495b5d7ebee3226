/*
 * Declares the formatters that write the stage part of a run report, each bound to one record type
 * of UserOutput through the RecordFormatter template. UserOutputFormatter starts the chain by
 * applying StageOutputFormatter to the stages through writeNumberedItems. The classes add no data
 * of their own and take over the base constructors, so they differ only in the record they accept
 * and in how putDataIntoStream writes it. Where a class also declares a virtual print method, that
 * one part can be replaced in a subclass.
 */
#pragma once

#include "records/UserOutput.hpp"
#include "reporting/RuvoFormatter.hpp"

// Report of one stage of a run's output and of the records nested in it.
class StageOutputFormatter : public RecordFormatter<UserOutput::StageOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};

// Leaves its last line open: the stage formatter ends it.
class EsoOutputFormatter : public RecordFormatter<UserOutput::EsoOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  // Takes no argument, as the value to print comes from the record the formatter was built with; a
  // subclass can replace the wording here alone.
  virtual void printEsoType();
};

class MappingOutputFormatter : public RecordFormatter<UserOutput::MappingOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  virtual void printStateNameMapping();
};

class IntegratorStageOutputFormatter : public RecordFormatter<UserOutput::IntegratorStageOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};

class ParameterOutputFormatter : public RecordFormatter<UserOutput::ParameterOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  // The type and the sensitivity type have separate methods, so overriding one leaves the text of
  // the other as it is.
  virtual void printParameterType();
  virtual void printParameterSensitivityType();
};

class ParameterGridOutputFormatter : public RecordFormatter<UserOutput::ParameterGridOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  virtual void printApproximationType();
};

class FirstSensitivityOutputFormatter : public RecordFormatter<UserOutput::FirstSensitivityOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};

class StateOutputFormatter : public RecordFormatter<UserOutput::StateOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};

class StateGridOutputFormatter : public RecordFormatter<UserOutput::StateGridOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};

class OptimizerStageOutputFormatter : public RecordFormatter<UserOutput::OptimizerStageOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};

class ConstraintOutputFormatter : public RecordFormatter<UserOutput::ConstraintOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
  virtual void printConstraintType();
};

class ConstraintGridOutputFormatter : public RecordFormatter<UserOutput::ConstraintGridOutput>
{
public:
  using RecordFormatter::RecordFormatter;

  void putDataIntoStream() override;
};
