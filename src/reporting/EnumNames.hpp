/*
 * Turns enumerator numbers into text by plain array access, without a search or a bounds check.
 * The order of each table must follow the numbers of its enumeration, and the input and output
 * versions of an enumeration share one table because their numbers agree. For example,
 * UNO_FILTERSQP is 3 and optimizerType[3] is its name.
 */
#pragma once

#include <array>

// Names of the enumerators in the JSON documents and reports, indexed by the enumeration's value.
namespace EnumNames
{

inline constexpr std::array<const char*, 4> runningMode{"SIMULATION", "SINGLE_SHOOTING",
                                                        "MULTIPLE_SHOOTING",
                                                        "SENSITIVITY_INTEGRATION"};
inline constexpr std::array<const char*, 3> esoType{"KELM", "KELM2", "FMI"};
inline constexpr std::array<const char*, 3> integratorType{"ZOLT", "LIMEX", "IDAS"};
inline constexpr std::array<const char*, 4> integrationOrder{"ZEROTH", "FIRST_FORWARD",
                                                             "FIRST_REVERSE", "SECOND_REVERSE"};
inline constexpr std::array<const char*, 3> zoltSensitivityStrategy{
    "NO_SENSITIVITIES", "FAST_SENSITIVITIES", "ERROR_CONTROLLED_SENSITIVITIES"};
inline constexpr std::array<const char*, 4> daeInitializationType{"NO", "FULL", "BLOCK", "FMI"};
inline constexpr std::array<const char*, 2> linearSolverType{"MA28", "KLU"};
inline constexpr std::array<const char*, 2> nonLinearSolverType{"NLEQ1S", "CMINPACK"};
// When an enumerator is added, raise the size together with the list: too many names fail to
// compile, but too few leave null pointers at the end.
inline constexpr std::array<const char*, 9> optimizerType{
    "SNOPT",      "IPOPT",                   "UNO_IPOPT", "UNO_FILTERSQP", "NPSOL",
    "FILTER_SQP", "SENSITIVITY_INTEGRATION", "KNITRO",    "SLSQP"};
// Spelled in mixed case, unlike the enumerators MINIMIZE and MAXIMIZE, so the text cannot be
// derived from the enumerator's name.
inline constexpr std::array<const char*, 2> optimizationMode{"Minimize", "Maximize"};
inline constexpr std::array<const char*, 4> adaptiveStrategy{"NOADAPTATION", "ADAPTATION",
                                                             "STRUCTURE_DETECTION",
                                                             "ADAPT_STRUCTURE"};
inline constexpr std::array<const char*, 4> parameterType{"INITIAL", "TIME_INVARIANT", "PROFILE",
                                                          "DURATION"};
// "FULL" and "NO" sit at other positions than in daeInitializationType, so the two tables cannot
// be exchanged.
inline constexpr std::array<const char*, 3> parameterSensitivityType{"FULL", "FRACTIONAL", "NO"};
inline constexpr std::array<const char*, 2> approximationType{"PIECEWISE_CONSTANT",
                                                              "PIECEWISE_LINEAR"};
inline constexpr std::array<const char*, 2> adaptationType{"WAVELET", "SWITCHING_FUNCTION"};
inline constexpr std::array<const char*, 4> constraintType{"PATH", "POINT", "ENDPOINT",
                                                           "MULTIPLE_SHOOTING"};
inline constexpr std::array<const char*, 6> resultFlag{"OK",          "TOO_MANY_ITERATIONS",
                                                       "INFEASIBLE",  "WRONG_GRADIENTS",
                                                       "NOT_OPTIMAL", "FAILED"};

} // namespace EnumNames
