#pragma once

// The run entry points of the library: one user input in, one user output out.

#include <memory>

#include "foundation/Logger.hpp"
#include "records/ProblemInput.hpp"
#include "records/RuvoOutput.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

// Commit of the sources the library was built from; "unknown" when they were not in a repository.
extern const char* const kGitHash;

// Prints the banner and the input, converts the input, runs a multiple-shooting pre-simulation
// when asked, runs the problem and a final integration with the optimal values, then converts,
// reports and returns the output. A run that fails does not throw: the output of the runs made
// until then is returned, or what the failed run reached (its stage outputs) when it saved any;
// when the failure came before the main run finished, its result flag is FAILED. A failed
// pre-simulation ends the run there; after an optimization that failed without an exception
// there is no final integration (logged at ERROR on channel 0): the output and flag are the main
// run's. A report or the input echo that cannot be rendered is logged on channel 0 and the run
// goes on; so is a file channel that cannot write its file (a WARNING naming the file, once per
// channel). A run that runs out of memory (std::bad_alloc) ends FAILED, logged on channel 0, with
// what it reached: an output conversion short of memory is repeated without the history of an
// adaptive run, then without the stages. An empty logger is refused with std::invalid_argument;
// other failures of the banner and of the output conversion pass to the caller.
UserOutput::Output runRuvo(const UserInput::Input& input, const std::shared_ptr<Logger>& logger);
// runRuvo for callers that want an exception rather than a FAILED output: a failure before the main
// run produced an output (input refused, model not loadable, refused strategy, solver or order,
// memory) is logged on channel 0 and passed on, and nothing is reported on the other channels. A
// run that produced a main-run output returns it whatever its result flag, as runRuvo does.
UserOutput::Output runRuvoPassingEarlyFailures(const UserInput::Input& input, const std::shared_ptr<Logger>& logger);
// runRuvo with a console logger of its own (channels 0 to 2).
UserOutput::Output runRuvo(const UserInput::Input& input);

// A first-order optimization followed by a second-order integration at its optimum. Needs the
// integration order SECOND_REVERSE and an optimization running mode.
UserOutput::Output optimizeFirstForwardWithSecondOrderOutput(const UserInput::Input& input,
                                                             const std::shared_ptr<Logger>& logger);

// The problem input of a user input; failures are logged on channel 0 and passed on.
ProblemInput createProblemInput(const UserInput::Input& input, const std::shared_ptr<Logger>& logger);
void runCreateProblemInputToCheckForExceptions(const UserInput::Input& input, const std::shared_ptr<Logger>& logger);
// One run of one problem input, then the cumulative evaluation counters on channel 0; failures are
// logged on channel 0 and passed on.
RuvoOutput::Output runProblem(const ProblemInput& problemInput, const std::shared_ptr<Logger>& logger);
// The follow-up run's output with the first run's result flag, histories, parameter multipliers
// and summed solution time.
RuvoOutput::Output updateRuvoOutput(RuvoOutput::Output first, RuvoOutput::Output second);
UserOutput::Output convertRuvoOutput(UserInput::Input input, RuvoOutput::Output output,
                                     const std::shared_ptr<Logger>& logger);
// The result report (channel 4), the trajectory legend and table (9, 10), the output JSON (7) and
// the overview table (0).
void printUserOutput(UserOutput::Output output, const std::shared_ptr<Logger>& logger);
