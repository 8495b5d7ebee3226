/*
 * Checks options given as text against tables of known Ipopt names and hands them to an Ipopt
 * problem through the loader's typed option setters. Three tables, built on first use and constant
 * afterwards, decide whether a value goes over as text, as an integer or as a floating-point
 * number, and hold the range of the numeric ones. setOptions drives this for each entry: the check
 * functions look up, parse and range-check, and report a bad value by logging it and throwing.
 * setOptions catches that, notes the refusal and goes on, so its caller gets a list of refused
 * options instead of an exception at the first one.
 */
#include "optimizers/IpoptOptions.hpp"

#include "foundation/ClosestNames.hpp"

#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <vector>

namespace
{
// As an upper bound this leaves the range open: the comparison for doubles is strict, and every
// finite number is below infinity.
constexpr double inf = std::numeric_limits<double>::infinity();
// Integer bounds are inclusive, so this value itself is still accepted. A larger one, such as
// "3000000000" for max_iter, does not fit an int and is refused while parsing, as the wrong kind
// and not as out of bounds.
constexpr int intMax = 2147483647;

// Both ends belong to the range. With checked false the bounds are ignored and any int is passed
// on, which leaves the judgement to Ipopt.
struct IntRange
{
  int lower;
  int upper;
  bool checked;
};

// Unlike IntRange, both ends are excluded: {0.0, 0.5} refuses 0 and 0.5 themselves. With checked
// false the bounds are ignored.
struct DoubleRange
{
  double lower;
  double upper;
  bool checked;
};

// Names whose value goes to Ipopt as text. The set is a local static, so it is built at the first
// call and is ready even when that call comes from another file's static initialization.
std::set<std::string> const& stringOptions()
{
  static const std::set<std::string> names = {
      "recalc_y", "mu_oracle", "output_file", "mu_strategy", "alpha_for_y", "info_pr_output", "jac_c_constant",
      "jac_d_constant", "fixed_mu_oracle", "option_file_name", "hessian_constant", "print_info_string",
      "print_user_options", "nlp_scaling_method", "mehrotra_algorithm", "honor_original_bounds",
      "bound_mult_init_method", "print_timing_statistics", "fixed_variable_treatment", "adaptive_mu_globalization",
      "print_options_documentation", "check_derivatives_for_naninf", "accept_every_trial_step", "corrector_type",
      "warm_start_init_point", "expect_infeasible_problem", "start_with_resto", "evaluate_orig_obj_at_resto_trial",
      "linear_solver", "linear_system_scaling", "linear_scaling_on_demand", "hessian_approximation",
      "limited_memory_update_type", "limited_memory_initialization", "limited_memory_special_for_resto",
      "derivative_test", "derivative_test_print_all", "ma57_automatic_scaling", "ma77_order", "ma86_order",
      "ma86_scaling", "ma97_order", "ma97_scaling", "ma97_scaling1", "ma97_scaling2", "ma97_scaling3",
      "ma97_solve_blas3", "ma97_switch1", "ma97_switch2", "ma97_switch3", "pardiso_matching_strategy",
      "pardiso_order"};
  return names;
}

// Gives every listed name the same range. Range is deduced from the table alone, which lets
// callers write the row as a braced {lower, upper, checked}. emplace keeps an existing row, so if
// a name is listed twice the first range holds.
template <typename Range>
void addRows(std::map<std::string, Range>& table, Range range, std::initializer_list<const char*> names)
{
  for (const char* name : names) {
    table.emplace(name, range);
  }
}

std::map<std::string, IntRange> const& intOptions()
{
  // The lambda fills the map once, during the initialization of the static; afterwards the table
  // is only read.
  static const std::map<std::string, IntRange> table = [] {
    std::map<std::string, IntRange> t;
    addRows(t, {0, intMax, true},
            {"max_iter", "max_soc", "acceptable_iter", "watchdog_trial_iter_max", "watchdog_shortened_iter_trigger",
             "max_refinement_steps", "min_refinement_steps", "limited_memory_max_history",
             "quality_function_max_section_steps", "ma77_maxstore", "pardiso_msglvl"});
    addRows(t, {1, intMax, true},
            {"print_frequency_time", "limited_memory_max_skipping", "ma57_block_size", "ma57_node_amalgamation",
             "ma77_nemin", "ma86_nemin", "ma97_nemin", "ma77_file_size", "ma77_buffer_lpage", "ma77_buffer_npage"});
    addRows(t, {-2, intMax, true}, {"derivative_test_first_index"});
    addRows(t, {0, 12, true}, {"print_level", "file_print_level"});
    addRows(t, {0, 5, true}, {"ma57_pivot_order"});
    addRows(t, {0, 1, true}, {"ma57_small_pivot_flag"});
    addRows(t, {0, 3, true}, {"wsmp_scaling"});
    addRows(t, {-2, 3, true}, {"wsmp_ordering_option"});
    // The zeros are placeholders: with checked false nobody compares against them. Setting the
    // flag to true here would refuse every value but 0.
    addRows(t, {0, 0, false},
            {"ma77_print_level", "ma86_print_level", "ma97_print_level", "wsmp_num_threads",
             "pardiso_max_iterative_refinement_steps"});
    return t;
  }();
  return table;
}

std::map<std::string, DoubleRange> const& doubleOptions()
{
  static const std::map<std::string, DoubleRange> table = [] {
    std::map<std::string, DoubleRange> t;
    addRows(t, {0.0, inf, true},
            {"tol", "dual_inf_tol", "constr_viol_tol", "compl_inf_tol", "acceptable_tol", "acceptable_dual_inf_tol",
             "acceptable_compl_inf_tol", "acceptable_obj_change_tol", "diverging_iterates_tol", "max_cpu_time",
             "mu_init", "mu_max_fact", "mu_max", "mu_min", "mu_target", "barrier_tol_factor", "bound_push",
             "slack_bound_push", "bound_mult_init_val", "constr_mult_init_max", "nlp_scaling_max_gradient",
             "recalc_y_feas_tol", "warm_start_bound_push", "warm_start_slack_bound_push",
             "warm_start_mult_bound_push", "expect_infeasible_problem_ytol", "max_hessian_perturbation",
             "first_hessian_perturbation", "limited_memory_init_val", "limited_meory_init_val_min",
             "limited_memory_init_val_min", "derivative_test_perturbation", "derivative_test_tol"});
    // The tiny negative lower bound makes 0 a legal value although the comparison is strict:
    // -1e-20 < 0 holds, so bound_relax_factor accepts 0, while tol in the group above refuses it.
    addRows(t, {-1e-20, inf, true},
            {"acceptable_constr_viol_tol", "bound_relax_factor", "nlp_scaling_min_value", "alpha_for_y_tol",
             "expect_infeasible_problem_ctol", "soft_resto_pderror_reduction_factor", "bound_mult_reset_threshold",
             "constr_mult_reset_threshold", "min_hessian_perturbation", "jacobian_regularization_value",
             "point_perturbation_radius", "ma77_small", "ma77_static", "ma86_small", "ma86_static", "ma97_small"});
    addRows(t, {0.0, 0.5, true}, {"bound_frac", "slack_bound_frac", "warm_start_bound_frac", "warm_start_slack_bound_frac"});
    addRows(t, {0.0, 1.0, true},
            {"mu_linear_decrease_factor", "alpha_red_factor", "perturb_dec_fact", "ma27_pivtol", "ma27_pivtolmax",
             "ma57_pivtol", "ma57_pivtolmax", "wsmp_pivtol", "wsmp_pivtolmax", "wsmp_singularity_threshold"});
    addRows(t, {-1e-20, 0.5, true}, {"ma77_u", "ma77_umax", "ma86_u", "ma86_max", "ma97_u", "ma97_max"});
    addRows(t, {-1e-20, 1.0, true}, {"required_infeasibility_reduction"});
    addRows(t, {1.0, inf, true},
            {"perturb_inc_fact_first", "perturb_inc_fact", "ma27_liw_init_factor", "ma27_la_init_factor",
             "ma27_meminc_factor", "ma57_pre_alloc"});
    addRows(t, {1.0, 2.0, true}, {"mu_superlinear_decrease_power"});
    // A factor of 0 or below would turn the minimization into another problem (at -1 a maximization).
    addRows(t, {0.0, inf, true}, {"obj_scaling_factor"});
    // Unchecked, since any sign can be given here; as a checked range, (0, 0) with both ends
    // excluded would accept no number at all.
    addRows(t, {0.0, 0.0, false}, {"nlp_lower_bound_inf", "nlp_upper_bound_inf", "warm_start_mult_init_max"});
    return t;
  }();
  return table;
}

// Text of a bound or value for the error message, in the stream's default format of six
// significant digits: 0.12345678 appears as 0.123457. It serves the message only; Ipopt gets the
// parsed number.
template <typename T> std::string streamText(T value)
{
  std::ostringstream text;
  text << value;
  return text.str();
}

// The whole text as one number of type T in the classic format (blanks around it allowed); false
// for anything else: trailing characters ("100.5" or "1e2" for an integer, "1e-6x"), a number out
// of T's range, nan and inf.
template <typename T> bool readWholeNumber(std::string const& text, T& number)
{
  // The classic locale keeps the decimal point a "." whatever global locale the process has set;
  // otherwise "0.5" could stop at the point under a locale that uses a comma.
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  T value{};
  if (!(stream >> value)) {
    return false;
  }
  // Skips trailing blanks so that only a real leftover character keeps the stream from its end.
  // The test below asks for eof and not for failure, because skipping blanks on a stream already
  // at its end may set the fail bit, as after reading "100".
  stream >> std::ws;
  if (!stream.eof()) {
    return false;
  }
  // Written only on success, so a failed attempt leaves the caller's number as it was.
  number = value;
  return true;
}
} // namespace

// Looks at the name only. Whether the text is a legal value is left to Ipopt, whose answer
// setOptions evaluates.
bool checkForStringOptions(std::string const& name, std::shared_ptr<Logger> const&)
{
  return stringOptions().count(name) != 0;
}

namespace
{
// The row of `name` in `table`, the number that `value` is and its range check; false when the name
// has no row, WrongOptionKindException when the value is no number of the row's kind.
template <typename T, typename Range, typename Check>
bool checkNumberOption(std::map<std::string, Range> const& table, std::string const& name, std::string const& value,
                       T& number, std::shared_ptr<Logger> const& logger, Check check, const char* kind)
{
  // The name is looked up before the value is parsed: an unknown name returns false so that the
  // next table can be tried, whereas a known name with a bad value throws and ends the search.
  auto row = table.find(name);
  if (row == table.end()) {
    return false;
  }
  if (!readWholeNumber(value, number)) {
    // Does not return: it throws, so the range check below never sees an unparsed number.
    wrongOptionKindError(name, value, logger, kind);
  }
  if (row->second.checked) {
    check(name, number, logger, row->second.lower, row->second.upper);
  }
  return true;
}
} // namespace

bool checkForIntOptions(std::string const& name, std::string const& value, int& number,
                        std::shared_ptr<Logger> const& logger)
{
  return checkNumberOption(intOptions(), name, value, number, logger, checkIntOptionValue, "a whole number");
}

bool checkForDoubleOptions(std::string const& name, std::string const& value, double& number,
                           std::shared_ptr<Logger> const& logger)
{
  return checkNumberOption(doubleOptions(), name, value, number, logger, checkDoubleOptionValue, "a number");
}

// Returns silently when lower <= value <= upper, else logs and throws. For print_level with {0,
// 12}, 12 passes and 13 throws.
void checkIntOptionValue(std::string const& name, int value, std::shared_ptr<Logger> const& logger, int lower,
                         int upper)
{
  if (lower <= value && value <= upper) {
    return;
  }
  wrongOptionError(name, std::to_string(value), logger, std::to_string(lower), std::to_string(upper));
}

void checkDoubleOptionValue(std::string const& name, double value, std::shared_ptr<Logger> const& logger,
                            double lower, double upper)
{
  // Strict on both sides, unlike the integer check; the -1e-20 bounds in the table rely on this to
  // let 0 through and keep negative values of ordinary size out.
  if (lower < value && value < upper) {
    return;
  }
  wrongOptionError(name, streamText(value), logger, streamText(lower), streamText(upper));
}

// Always throws after logging. The exception is built without the details, so the log entry is
// where the bounds can be read. The logger must not be null.
void wrongOptionError(std::string const& name, std::string const& value, std::shared_ptr<Logger> const& logger,
                      std::string const& lower, std::string const& upper)
{
  logger->sendMessage(2, OutputChannel::ERROR,
                      "Value out of bound for option " + name + "\n" + "Value " + value + " did not fit bounds [" +
                          lower + "," + upper + "]" + "\n");
  throw WrongOptionValueException();
}

void wrongOptionKindError(std::string const& name, std::string const& value, std::shared_ptr<Logger> const& logger,
                          std::string const& kind)
{
  logger->sendMessage(2, OutputChannel::ERROR,
                      "Value of the wrong kind for option " + name + "\n" + "Value " + value + " is not " + kind +
                          "\n");
  // The kind travels in the exception because setOptions puts its text into the refusal, for
  // example "(not a whole number)" for max_iter with "1e2".
  throw WrongOptionKindException("not " + kind);
}

// Replaces the name in place on an exact match, upper and lower case included; any other name
// stays unchanged. setOptions does not call it, so names must be rewritten before they go into its
// map.
void rewriteSnoptOption(std::string& name)
{
  static const std::map<std::string, std::string> names = {{"Major optimality tolerance", "tol"},
                                                           {"Major iterations limit", "max_iter"},
                                                           {"Major feasibility limit", "dual_inf_tol"},
                                                           {"violation limit", "constr_viol_tol"}};
  auto entry = names.find(name);
  if (entry != names.end()) {
    name = entry->second;
  }
}

namespace
{
// An option outside the tables: offered as text; when Ipopt refuses that and the value is a
// number, as an integer, then as a floating-point number, so that Ipopt's numeric options that the
// tables do not list are set all the same.
bool setUntabledOption(IpoptLoader& loader, IpoptProblemInfo* problem, std::string const& name,
                       std::string const& value)
{
  // Each later attempt runs only if the one before was refused. "1e-6" is not a whole number and
  // skips the integer step; "5" is tried as text, as the integer 5 and last as 5.0.
  if (loader.addIpoptStrOption(problem, name.c_str(), value.c_str())) {
    return true;
  }
  int integer = 0;
  double number = 0.0;
  if (readWholeNumber(value, integer) && loader.addIpoptIntOption(problem, name.c_str(), integer)) {
    return true;
  }
  return readWholeNumber(value, number) && loader.addIpoptNumOption(problem, name.c_str(), number);
}

// How many of the tables' names a refusal of a name outside them lists.
constexpr std::size_t listedKnownOptions = 3;

// "; known options closest first: 'max_iter', ..." for a name outside the tables.
std::string closestKnownOptions(std::string const& name)
{
  // Collects the names of all three tables, since a mistyped name gives no hint of which kind was
  // meant.
  std::vector<std::string> known(stringOptions().begin(), stringOptions().end());
  for (auto const& row : intOptions()) {
    known.push_back(row.first);
  }
  for (auto const& row : doubleOptions()) {
    known.push_back(row.first);
  }
  const std::vector<std::string> closest = namesClosestFirst(name, known);
  std::string text = "; known options closest first: ";
  // The second condition covers a ranking that returns fewer names than the limit.
  for (std::size_t k = 0; k < listedKnownOptions && k < closest.size(); ++k) {
    text += (k == 0 ? "'" : ", '") + closest[k] + "'";
  }
  return text;
}
} // namespace

// Returns one text per refused option, in the name order of the map; an empty vector means that
// all were accepted. Options accepted before or after a refused one stay set on the problem, so
// the caller decides whether to solve with them.
std::vector<std::string> setOptions(IpoptLoader& loader, IpoptProblemInfo* problem,
                                    std::map<std::string, std::string> const& options,
                                    std::shared_ptr<Logger> const& logger)
{
  std::vector<std::string> refused;
  for (auto const& [name, value] : options) {
    const std::string option = "'" + name + "' with value '" + value + "'";
    try {
      bool accepted;
      // Stays true when a table knows the name. Spelling suggestions are added only for names
      // outside the tables, as a listed name was not mistyped.
      bool tabled = true;
      int integer = 0;
      double number = 0.0;
      // The order matters: a text option is settled by its name before any parsing, and the two
      // numeric checks fill integer or number before the matching setter uses it.
      if (checkForStringOptions(name, logger)) {
        accepted = loader.addIpoptStrOption(problem, name.c_str(), value.c_str());
      } else if (checkForIntOptions(name, value, integer, logger)) {
        accepted = loader.addIpoptIntOption(problem, name.c_str(), integer);
      } else if (checkForDoubleOptions(name, value, number, logger)) {
        accepted = loader.addIpoptNumOption(problem, name.c_str(), number);
      } else {
        logger->sendMessage(2, OutputChannel::STANDARD,
                            "\nunrecognized option or not convertible value, try to set it as string option\n");
        accepted = setUntabledOption(loader, problem, name, value);
        tabled = false;
      }
      if (!accepted) {
        logger->sendMessage(2, OutputChannel::ERROR,
                            "IPOPT rejected option '" + name + "' with value '" + value + "'.\n");
        refused.push_back(option + " (rejected by Ipopt" + (tabled ? "" : closestKnownOptions(name)) + ")");
      }
    } catch (WrongOptionValueException const&) {
      // Reported by wrongOptionError.
      refused.push_back(option + " (out of its bounds)");
    } catch (WrongOptionKindException const& e) {
      // Reported by wrongOptionKindError.
      refused.push_back(option + " (" + e.what() + ")");
    } catch (...) {
      // Keeps a failure of one option from ending the loop, so the remaining options are still set
      // and this one appears in the returned list.
      logger->sendMessage(2, OutputChannel::STANDARD, "unknown exception thrown while setting options for IPOPT\n");
      refused.push_back(option + " (its setting failed)");
    }
  }
  return refused;
}
