// Parameterization grids: time points, per-interval bounds and values, their checks, and the
// adaptation settings.
#include <gtest/gtest.h>

#include <typeinfo>

#include "ConversionTestSupport.hpp"
#include "conversion/InputExceptions.hpp"

using namespace ctest;

namespace
{
using Grid = UserInput::ParameterGridInput;
// Short names keep the grid tables readable; PWC is also the default type of the two grid helpers
// below.
constexpr auto PWC = Grid::PIECEWISE_CONSTANT;
constexpr auto PWL = Grid::PIECEWISE_LINEAR;

// Gives only a number of intervals and leaves the time points to the conversion: intervals(4) must
// come out as 0, 0.25, 0.5, 0.75, 1.
Grid intervals(unsigned n, Grid::ApproximationType type = PWC)
{
  return Grid(n, type);
}

// Gives the time points explicitly, so they may be uneven or deliberately malformed. The vector is
// taken by value and moved into the grid.
Grid points(std::vector<double> t, Grid::ApproximationType type = PWC)
{
  return Grid(std::move(t), type);
}

// Converts one grid with a new converter, so no state passes from one call to the next. The
// arguments lower and upper are the bounds of the whole parameter; the conversion falls back on
// them where the grid has no bounds or values of its own. With the defaults 0 and 10, missing
// values become 5.
FactoryInput::ParameterizationGridInput convertGrid(Grid const& grid, double lower = 0.0, double upper = 10.0)
{
  InputConverter converter(ScriptedCreation().hooks());
  converter.setLogger(std::make_shared<Logger>());
  return converter.convertParamGridInput(grid, lower, upper);
}
} // namespace

// Covers how missing values and bounds are filled in. A piecewise constant grid takes one entry
// per interval and a piecewise linear one takes one per time point, so two intervals need two or
// three entries.
TEST(GridConversion, TimePointsValuesAndBoundsOfValidGrids)
{
  struct Row
  {
    const char* what;
    Grid grid;
    double lower, upper;
    std::vector<double> timePoints, values, lowerBounds, upperBounds;
    int approximation;
  };
  Grid linear = points({0.0, 0.5, 1.0}, PWL);
  linear.values = {1.0, 2.0, 3.0};
  // With both bounds given per interval, the missing values become the interval midpoints: (1 + 3)
  // / 2 = 2 and (2 + 6) / 2 = 4.
  Grid bothBounds = intervals(2);
  bothBounds.lowerBounds = {1.0, 2.0};
  bothBounds.upperBounds = {3.0, 6.0};
  // The missing upper list is filled with the parameter's upper bound 6. The values are then the
  // midpoints (1 + 6) / 2 = 3.5 and (2 + 6) / 2 = 4.
  Grid lowerOnly = intervals(2);
  lowerOnly.lowerBounds = {1.0, 2.0};
  // This case differs from the one before: the lower list is filled with 0, but the values are the
  // midpoint of the parameter bounds, (0 + 6) / 2 = 3 for both intervals, and not the interval
  // midpoints 2 and 4.
  Grid upperOnly = intervals(2);
  upperOnly.upperBounds = {4.0, 8.0};
  // One linear interval has two time points and so takes two bounds. With the parameter's upper
  // bound 4 the values are (-1 + 4) / 2 = 1.5 and (-2 + 4) / 2 = 1.
  Grid linearBounds = intervals(1, PWL);
  linearBounds.lowerBounds = {-1.0, -2.0};
  // An empty bound list in the expected columns means that a grid without bounds of its own stays
  // without them; the parameter bounds then show only in the values.
  const std::vector<Row> rows = {
      {"four intervals", intervals(4), 0.0, 10.0, {0.0, 0.25, 0.5, 0.75, 1.0}, {5.0, 5.0, 5.0, 5.0}, {}, {}, 1},
      {"three intervals", intervals(3), -1.0, 1.0, {0.0, 1.0 / 3.0, 2.0 / 3.0, 1.0}, {0.0, 0.0, 0.0}, {}, {}, 1},
      {"linear with values", linear, 0.0, 10.0, {0.0, 0.5, 1.0}, {1.0, 2.0, 3.0}, {}, {}, 2},
      {"linear without values", intervals(2, PWL), 2.0, 4.0, {0.0, 0.5, 1.0}, {3.0, 3.0, 3.0}, {}, {}, 2},
      {"both bound lists", bothBounds, 0.0, 10.0, {0.0, 0.5, 1.0}, {2.0, 4.0}, {1.0, 2.0}, {3.0, 6.0}, 1},
      {"lower bounds only", lowerOnly, 0.0, 6.0, {0.0, 0.5, 1.0}, {3.5, 4.0}, {1.0, 2.0}, {6.0, 6.0}, 1},
      {"upper bounds only: values from the parameter bounds", upperOnly, 0.0, 6.0, {0.0, 0.5, 1.0}, {3.0, 3.0},
       {0.0, 0.0}, {4.0, 8.0}, 1},
      {"linear bounds", linearBounds, -4.0, 4.0, {0.0, 1.0}, {1.5, 1.0}, {-1.0, -2.0}, {4.0, 4.0}, 2},
  };
  for (Row const& r : rows) {
    const auto g = convertGrid(r.grid, r.lower, r.upper);
    // The vectors are compared exactly, so a computed point such as 1.0 / 3.0 must be the very
    // same double as in the table.
    EXPECT_EQ(g.timePoints, r.timePoints) << r.what;
    EXPECT_EQ(g.values, r.values) << r.what;
    EXPECT_EQ(g.lowerBounds, r.lowerBounds) << r.what;
    EXPECT_EQ(g.upperBounds, r.upperBounds) << r.what;
    EXPECT_EQ(g.approximationType, r.approximation) << r.what;
  }
}

// The uneven point 0.3 shows that given time points are kept and not replaced by equal intervals.
TEST(GridConversion, DurationResolutionAndFreeDurationAreCopied)
{
  Grid grid = points({0.0, 0.3, 1.0});
  grid.duration = 2.5;
  grid.hasFreeDuration = true;
  grid.pcresolution = 4;
  const auto g = convertGrid(grid);
  EXPECT_EQ(g.duration, 2.5);
  EXPECT_TRUE(g.hasFreeDuration);
  EXPECT_EQ(g.pcresolution, 4);
  EXPECT_EQ(g.timePoints, (std::vector<double>{0.0, 0.3, 1.0}));
}

// Some grids break one rule and others break two. The message of a grid with two faults shows
// which check comes first, so reordering the checks in the conversion changes the results here.
TEST(GridConversion, MalformedGridsAreRefusedInTheOrderOfTheChecks)
{
  struct Row
  {
    const char* what;
    Grid grid;
    std::string message;
  };
  // Clearing the points after construction leaves a grid that has neither points nor a number of
  // intervals.
  Grid noGrid = points({0.0, 1.0});
  noGrid.timePoints.clear();
  // Equal neighbours count as disorder, since the points must strictly increase; the message names
  // the indices 1 and 2 of the repeated 0.5.
  Grid unordered = points({0.0, 0.5, 0.5, 1.0});
  // Two faults at once: the first point is not 0, and 0.5 stands before 0.4. The expected message
  // is the one about the first point.
  Grid shifted = points({0.1, 0.5, 0.4, 1.0});
  Grid shortEnd = points({0.0, 0.5, 0.9});
  // A comparison such as 0.5 >= NaN is false, so the order check lets this grid pass. The test for
  // the last point catches it, because NaN != 1.0 is true.
  Grid nan = points({0.0, 0.5, std::nan("")});
  Grid tooManyValues = points({0.0, 0.5, 1.0});
  tooManyValues.values = {1.0, 2.0, 3.0};
  Grid tooFewLinear = points({0.0, 0.5, 1.0}, PWL);
  tooFewLinear.values = {1.0, 2.0};
  // The lists have lengths 2 and 3 where two intervals need 2. The disagreement between the lists
  // is reported before either length is held against the grid.
  Grid boundLengths = intervals(2);
  boundLengths.lowerBounds = {1.0, 2.0};
  boundLengths.upperBounds = {3.0, 4.0, 5.0};
  // Three linear intervals have four time points, so four bounds are needed and two are too few.
  Grid neededLength = intervals(3, PWL);
  neededLength.upperBounds = {1.0, 2.0};
  // Both lists are too short, and the bounds are reported first. The message names upperBounds
  // with size 1 although only lowerBounds was set, because the absent list is filled to the length
  // of the given one before the length check.
  Grid boundsBeforeValues = intervals(2);
  boundsBeforeValues.lowerBounds = {1.0};
  boundsBeforeValues.values = {1.0};
  const std::string sizes = "For ParameterGridInput::ApproximationType: ";
  const std::vector<Row> rows = {
      {"neither points nor intervals", noGrid, "Neither time points or number of grids given in ParameterGridInput."},
      {"repeated point", unordered,
       "Wrong grid structure: parameterGridInput.timePoints[1] >= parameterGridInput.timePoints[2]"},
      {"front before order", shifted, "Wrong grid structure: parameterGridInput.timePoints.front() != 0.0"},
      {"last point not 1", shortEnd, "Wrong grid structure: parameterGridInput.timePoints.back() != 1.0"},
      {"NaN at the end", nan, "Wrong grid structure: parameterGridInput.timePoints.back() != 1.0"},
      {"three values on two intervals", tooManyValues,
       sizes + "PIECEWISE_CONSTANT: values.size() == 3does not match convertedInput.timePoints.size(). The grid has "
               "3 time points, which take 2 values, not 3."},
      {"two values on three linear points", tooFewLinear,
       sizes + "PIECEWISE_LINEAR: values.size() == 2does not match convertedInput.timePoints.size(). The grid has "
               "3 time points, which take 3 values, not 2."},
      {"bound lists of different length", boundLengths,
       sizes + "PIECEWISE_CONSTANT: lowerBounds.size() == 2does not match upperBounds.size() == 3"},
      {"bounds of the wrong length", neededLength,
       sizes + "PIECEWISE_LINEAR: upperBounds.size() == 2does not match neededSize.size() == 4"},
      {"bounds checked before values", boundsBeforeValues,
       sizes + "PIECEWISE_CONSTANT: upperBounds.size() == 1does not match neededSize.size() == 2"},
  };
  for (Row const& r : rows) {
    // The whole message is compared, so a change of wording in the conversion has to be repeated
    // in the table.
    EXPECT_EQ(messageOf<InputException>([&] { convertGrid(r.grid); }), r.message) << r.what;
  }
  // Two of the classes, as thrown by the grid conversion itself.
  EXPECT_THROW(convertGrid(unordered), WrongGridStructureException);
  // The table catches by InputException, which would also accept another class derived from it;
  // these two lines pin the specific types.
  EXPECT_THROW(convertGrid(tooManyValues), WrongNumberOfParameterValuesDefinedException);
}

// Runs three conversions through one converter and one log. The warning needs both conditions,
// individual bounds and at least one adaptation step, so the later conversions remove one
// condition at a time.
TEST(GridConversion, IndividualBoundsOnAnAdaptedGridAreWarnedAboutAndStillConverted)
{
  RecordingLogger log;
  InputConverter converter(ScriptedCreation().hooks());
  converter.setLogger(log.logger);
  Grid grid = intervals(2);
  grid.lowerBounds = {1.0, 2.0};
  grid.adapt.maxAdaptSteps = 1;
  const auto g = converter.convertParamGridInput(grid, 0.0, 6.0);
  // The conversion goes on after the warning: the missing upper list is still filled with the
  // parameter bound 6.
  EXPECT_EQ(g.upperBounds, (std::vector<double>{6.0, 6.0}));
  const std::string warning =
      " Sincere warning: It has been detected that individual bounds have been set on grid level and "
      "adapt.maxAdaptSteps!=0. Individual bounds have not been implemented or tested for use with adaptation on the "
      "same parameter. The individual bounds will be ignored and the bounds on the whole parameter used!  If you "
      "have a need for this feature please contact a developer. ";
  EXPECT_EQ(log.general->count(warning, OutputChannel::ERROR), 1);

  // The log is not cleared between conversions, so a total that stays at 1 proves that this one
  // added nothing.
  grid.adapt.maxAdaptSteps = 0;
  converter.convertParamGridInput(grid, 0.0, 6.0);
  EXPECT_EQ(log.general->messages.size(), 1u) << "no warning without adaptation";
  // Now the adaptation steps are back and the bounds are gone, which is the other half of the
  // condition.
  grid.lowerBounds.clear();
  grid.adapt.maxAdaptSteps = 3;
  converter.convertParamGridInput(grid, 0.0, 6.0);
  EXPECT_EQ(log.general->messages.size(), 1u) << "no warning without individual bounds";
}

// Only the options of the chosen adaptation type are carried over; those of the other type must
// keep the defaults of the factory record.
TEST(GridConversion, AdaptationSettingsFollowTheAdaptationType)
{
  // No adaptation type is set here, so this half also pins wavelet adaptation, factory number 0,
  // as the default. The integer settings all differ, which exposes any mix-up between them.
  Grid wavelet = intervals(2, PWL);
  wavelet.adapt.maxAdaptSteps = 3;
  wavelet.adapt.adaptWave.maxRefinementLevel = 7;
  wavelet.adapt.adaptWave.minRefinementLevel = 2;
  wavelet.adapt.adaptWave.horRefinementDepth = 4;
  wavelet.adapt.adaptWave.verRefinementDepth = 5;
  wavelet.adapt.adaptWave.etres = 1e-5;
  wavelet.adapt.adaptWave.epsilon = 0.7;
  // The parameter bounds 1 and 9 differ from the helper's defaults 0 and 10. They must reappear in
  // the wavelet options, although the user's adaptation settings never mention them.
  auto w = convertGrid(wavelet, 1.0, 9.0).adapt;
  EXPECT_EQ(w.maxAdaptSteps, 3);
  EXPECT_EQ(w.adaptType, 0);
  EXPECT_EQ(w.adaptWave.approximationType, 2);
  EXPECT_EQ(w.adaptWave.lowerBound, 1.0);
  EXPECT_EQ(w.adaptWave.upperBound, 9.0);
  EXPECT_TRUE(w.adaptWave.boundaryIndices.empty());
  EXPECT_EQ(w.adaptWave.maxRefinementLevel, 7);
  EXPECT_EQ(w.adaptWave.minRefinementLevel, 2);
  EXPECT_EQ(w.adaptWave.horRefinementDepth, 4);
  EXPECT_EQ(w.adaptWave.verRefinementDepth, 5);
  EXPECT_EQ(w.adaptWave.etres, 1e-5);
  EXPECT_EQ(w.adaptWave.epsilon, 0.7);
  // Comparing with a default-constructed record keeps the test independent of the default values
  // themselves.
  const FactoryInput::SWAdaptationInput defaultSwitching;
  EXPECT_EQ(w.swAdapt.lowerBound, defaultSwitching.lowerBound);
  EXPECT_EQ(w.swAdapt.approximationType, defaultSwitching.approximationType);

  // The mirror case: the switching function options are filled, from the grid type and the
  // parameter bounds too, and the wavelet options stay untouched.
  Grid switching = intervals(2, PWL);
  switching.adapt.adaptType = UserInput::AdaptationInput::SWITCHING_FUNCTION;
  switching.adapt.swAdapt.maxRefinementLevel = 6;
  switching.adapt.swAdapt.includeTol = 0.05;
  auto s = convertGrid(switching, 0.0, 5.0).adapt;
  EXPECT_EQ(s.adaptType, 1);
  EXPECT_EQ(s.swAdapt.approximationType, 2);
  EXPECT_EQ(s.swAdapt.lowerBound, 0.0);
  EXPECT_EQ(s.swAdapt.upperBound, 5.0);
  EXPECT_EQ(s.swAdapt.maxRefinementLevel, 6);
  EXPECT_EQ(s.swAdapt.includeTol, 0.05);
  const FactoryInput::OptionsWaveletRefinemet defaultWavelet;
  EXPECT_EQ(s.adaptWave.approximationType, defaultWavelet.approximationType);
  EXPECT_EQ(s.adaptWave.upperBound, defaultWavelet.upperBound);
  EXPECT_EQ(s.adaptWave.horRefinementDepth, defaultWavelet.horRefinementDepth);
}
