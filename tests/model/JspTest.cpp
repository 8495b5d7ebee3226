/*
 * Checks jsp, a number that carries the set of indices it depends on, so that evaluating a formula
 * on seeded operands yields its value together with its dependency pattern. The tests cover how
 * assignment treats the set, how operators and functions merge the sets of their operands, and
 * that comparisons ignore them.
 */
#include "modelbase/jsp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Assigning a double leaves deps as it is, so the set has to be put in separately.
jsp seeded(double value, std::set<int> deps)
{
  jsp s;
  s = value;
  s.deps = std::move(deps);
  return s;
}

TEST(JspTest, ConstructionAndAssignmentKeepTheSetAsTheCallerRelies)
{
  jsp empty;
  EXPECT_EQ(empty.value, 0.0);
  EXPECT_TRUE(empty.deps.empty());

  jsp seed;
  seed = 1.0;
  seed.deps.insert(4);
  seed = 2.5;  // assigning a value adds no index and drops none
  EXPECT_EQ(seed.value, 2.5);
  EXPECT_EQ(seed.deps, (std::set<int>{4}));

  jsp copy;
  copy = seed;
  copy.deps.insert(7);
  EXPECT_EQ(copy.value, 2.5);
  EXPECT_EQ(copy.deps, (std::set<int>{4, 7}));
  EXPECT_EQ(seed.deps, (std::set<int>{4}));  // the copy owns its set

  std::vector<jsp> array(3);
  // Elements made by the vector must start with empty sets, or stale indices would enter a pattern
  // built from them.
  for (const jsp& element : array) EXPECT_TRUE(element.deps.empty());
}

TEST(JspTest, EveryOperationGivesTheValueAndTheUnionOfTheOperandsSets)
{
  const jsp a = seeded(0.6, {1, 5});
  const jsp b = seeded(1.7, {2, 5, 9});
  // Index 5 is in both operands and appears once in the union. min and max are held to this set
  // too, although their value comes from one operand: at another point the other one may win.
  const std::set<int> both = {1, 2, 5, 9};
  const struct {
    std::string name;
    std::function<jsp()> op;
    double value;
    std::set<int> deps;
  } cases[] = {
      {"a+b", [&] { return a + b; }, 0.6 + 1.7, both},
      {"a-b", [&] { return a - b; }, 0.6 - 1.7, both},
      {"a*b", [&] { return a * b; }, 0.6 * 1.7, both},
      {"a/b", [&] { return a / b; }, 0.6 / 1.7, both},
      {"pow(a,b)", [&] { return pow(a, b); }, std::pow(0.6, 1.7), both},
      {"atan2(a,b)", [&] { return atan2(a, b); }, std::atan2(0.6, 1.7), both},
      {"min(a,b)", [&] { return min(a, b); }, 0.6, both},
      {"max(a,b)", [&] { return max(a, b); }, 1.7, both},
      {"fmin(a,b)", [&] { return fmin(a, b); }, 0.6, both},
      {"fmax(a,b)", [&] { return fmax(a, b); }, 1.7, both},
      {"a+2", [&] { return a + 2.0; }, 2.6, a.deps},
      {"2-b", [&] { return 2.0 - b; }, 0.3, b.deps},
      {"3*a", [&] { return 3.0 * a; }, 1.8, a.deps},
      {"a/4", [&] { return a / 4.0; }, 0.15, a.deps},
      {"1/b", [&] { return 1.0 / b; }, 1.0 / 1.7, b.deps},
      {"-a", [&] { return -a; }, -0.6, a.deps},
      {"pow(a,2)", [&] { return pow(a, 2.0); }, 0.36, a.deps},
      {"pow(2,b)", [&] { return pow(2.0, b); }, std::pow(2.0, 1.7), b.deps},
      {"exp", [&] { return exp(a); }, std::exp(0.6), a.deps},
      {"log", [&] { return log(b); }, std::log(1.7), b.deps},
      {"log10", [&] { return log10(b); }, std::log10(1.7), b.deps},
      {"sqrt", [&] { return sqrt(b); }, std::sqrt(1.7), b.deps},
      {"sin", [&] { return sin(a); }, std::sin(0.6), a.deps},
      {"cos", [&] { return cos(a); }, std::cos(0.6), a.deps},
      {"tan", [&] { return tan(a); }, std::tan(0.6), a.deps},
      {"asin", [&] { return asin(a); }, std::asin(0.6), a.deps},
      {"acos", [&] { return acos(a); }, std::acos(0.6), a.deps},
      {"atan", [&] { return atan(b); }, std::atan(1.7), b.deps},
      {"sinh", [&] { return sinh(a); }, std::sinh(0.6), a.deps},
      {"cosh", [&] { return cosh(a); }, std::cosh(0.6), a.deps},
      {"tanh", [&] { return tanh(a); }, std::tanh(0.6), a.deps},
      {"abs", [&] { return abs(-a); }, 0.6, a.deps},
      {"fabs", [&] { return fabs(-b); }, 1.7, b.deps},
      {"compound", [&] { jsp r = a; r += b; r *= 2.0; r -= a; r /= b; return r; },
       ((0.6 + 1.7) * 2.0 - 0.6) / 1.7, both},
  };
  // In the compound case r starts with {1, 5}, gains b's indices at the first step and keeps them
  // when a is subtracted again; its value is (2.3 * 2 - 0.6) / 1.7, about 2.353.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const jsp r = c.op();
    // This comparison allows four units in the last place, since a literal such as 2.6 need not
    // have the same bits as the computed 0.6 + 2.0.
    EXPECT_DOUBLE_EQ(r.value, c.value);
    EXPECT_EQ(r.deps, c.deps);
  }
  // Operands are unchanged.
  EXPECT_EQ(a.deps, (std::set<int>{1, 5}));
  EXPECT_EQ(b.deps, (std::set<int>{2, 5, 9}));
}

TEST(JspTest, ComparisonsLookAtValues)
{
  const jsp a = seeded(1.0, {0});
  const jsp b = seeded(2.0, {1});
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);
  // Plain numbers are accepted on the right here and on the left two lines below.
  EXPECT_TRUE(a <= 1.0);
  EXPECT_FALSE(a > 1.0);
  EXPECT_TRUE(2.0 == b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(seeded(1.0, {3}) == a);  // equal values, other sets
}

}  // namespace
