/*
 * Checks who owns the elements behind an Array and a WrappingArray: an Array holds storage of its
 * own, which a copy duplicates and a move hands over, while a WrappingArray points into memory
 * that belongs to someone else. Pointer comparisons stand beside the value checks because equal
 * elements alone cannot tell a copy from shared storage. The helpers take Array references, so
 * handing them views also tests the conversions between the types.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/Array.hpp"

using utils::Array;
using utils::WrappingArray;

namespace {

std::vector<double> elements(const Array<double>& a)
{
  return std::vector<double>(a.data, a.data + a.size);
}

double sumOf(const Array<const double>& a)
{
  double s = 0.0;
  for (unsigned k = 0; k < a.size; ++k) {
    s += a.data[k];
  }
  return s;
}

// A conversion that built a temporary copy would show here as an address other than the caller's
// data.
const double* addressOf(const Array<const double>& a)
{
  return a.data;
}

// A non-const reference binds to no temporary, so a view must itself be an Array<double> to get
// in, and the writes land in its buffer.
void fill(Array<double>& out, double value)
{
  for (unsigned k = 0; k < out.size; ++k) {
    out.data[k] = value;
  }
}

} // namespace

TEST(Array, ConstructorsAllocateAtLeastOneElement)
{
  Array<double> empty(0, 1.0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_NE(empty.data, nullptr);
  Array<double> three(3, 2.5);
  EXPECT_EQ(elements(three), (std::vector<double>{2.5, 2.5, 2.5}));
  // Without a fill value only the pointer is checked; there is no element to read.
  Array<int> uninitialised(0);
  EXPECT_NE(uninitialised.data, nullptr);
  // The literal 0 is also a null pointer constant, so this call shows too that the fill
  // constructor is chosen over the one that copies from a pointer.
  Array<unsigned> counts(4, 0);
  EXPECT_EQ(counts.data[3], 0u);

  double source[] = {1.0, 2.0, 3.0};
  Array<double> copied(3, source);
  source[0] = 100.0;
  EXPECT_EQ(elements(copied), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_NE(copied.data, source);
  Array<double> none(0, source);
  EXPECT_NE(none.data, nullptr);
  EXPECT_NE(none.data, source);

  Array<const double> constant(2, 1.5);
  EXPECT_EQ(constant.data[1], 1.5);
  Array<const double> constantCopy(3, static_cast<const double*>(source));
  EXPECT_EQ(constantCopy.data[0], 100.0);
  Array<const double> constantCopy2(constantCopy);
  EXPECT_NE(constantCopy2.data, constantCopy.data);
  EXPECT_EQ(constantCopy2.data[2], 3.0);
}

TEST(Array, CopiesCopyAndMovesMove)
{
  Array<double> a(3, 1.0);
  a.data[1] = 2.0;
  Array<double> b(a);
  EXPECT_NE(b.data, a.data);
  b.data[0] = 7.0;
  EXPECT_EQ(elements(a), (std::vector<double>{1.0, 2.0, 1.0}));

  Array<double> c(1, 0.0);
  c = a;  // other size: new storage
  EXPECT_EQ(elements(c), elements(a));
  EXPECT_NE(c.data, a.data);
  const double* cStorage = c.data;
  c = b;  // same size: same storage
  EXPECT_EQ(c.data, cStorage);
  EXPECT_EQ(elements(c), (std::vector<double>{7.0, 2.0, 1.0}));
  // Self-assignment must leave the elements as they were.
  c = c;
  EXPECT_EQ(elements(c), (std::vector<double>{7.0, 2.0, 1.0}));

  // This address is followed through two moves, from a to moved and then to target.
  const double* storage = a.data;
  Array<double> moved(std::move(a));
  EXPECT_EQ(moved.data, storage);
  EXPECT_EQ(moved.size, 3u);
  EXPECT_EQ(a.size, 0u);
  EXPECT_NE(a.data, nullptr);
  a = moved;  // a moved-from Array is assignable
  EXPECT_EQ(elements(a), (std::vector<double>{1.0, 2.0, 1.0}));

  Array<double> target(5, 0.0);
  // The assignment to a above only copied, so moved still owns the first block and hands it to
  // target in place of five elements.
  target = std::move(moved);
  EXPECT_EQ(target.data, storage);
  EXPECT_EQ(target.size, 3u);

  Array<const double> k1(2, 3.0);
  Array<const double> k2(4, 1.0);
  k2 = k1;
  EXPECT_EQ(k2.size, 2u);
  EXPECT_EQ(k2.data[1], 3.0);

  // Storage survives the reallocations of a vector of Arrays.
  std::vector<Array<int>> many;
  // Array k holds k elements of value k: many[0] is empty, many[5] holds five fives.
  for (int k = 0; k < 40; ++k) {
    many.emplace_back(static_cast<unsigned>(k), k);
  }
  for (int k = 0; k < 40; ++k) {
    ASSERT_EQ(many[k].size, static_cast<unsigned>(k));
    for (int e = 0; e < k; ++e) {
      ASSERT_EQ(many[k].data[e], k);
    }
  }
  std::vector<Array<int>> copies = many;
  EXPECT_NE(copies[5].data, many[5].data);
}

TEST(WrappingArray, ViewsForeignMemoryAndFreesNothing)
{
  WrappingArray<double> empty;
  EXPECT_EQ(empty.size, 0u);
  EXPECT_NE(empty.data, nullptr);
  WrappingArray<const int> emptyConst;
  EXPECT_NE(emptyConst.data, nullptr);

  double buffer[4] = {1.0, 2.0, 3.0, 4.0};  // on the stack: freeing it would be caught
  {
    WrappingArray<double> view(4, buffer);
    EXPECT_EQ(view.data, buffer);
    fill(view, 5.0);  // accepted as Array<double>&
    EXPECT_EQ(sumOf(view), 20.0);
    WrappingArray<double> window(2, buffer + 1);
    // The window covers buffer[1] and buffer[2], so the buffer ends as 5, 0, 0, 5.
    fill(window, 0.0);
    WrappingArray<double> second(view);
    EXPECT_EQ(second.data, buffer);
    // Assigning one view to another points it at other memory and copies no element.
    second = window;
    EXPECT_EQ(second.data, buffer + 1);
    EXPECT_EQ(second.size, 2u);
    // Copying a view into an Array copies the elements into owned storage.
    Array<double> owned(view);
    EXPECT_NE(owned.data, buffer);
    owned.data[0] = -1.0;
  }
  EXPECT_EQ(buffer[0], 5.0);
  EXPECT_EQ(buffer[1], 0.0);
  EXPECT_EQ(buffer[3], 5.0);

  Array<int> indices(3, 7);
  WrappingArray<const int> constView(indices);
  WrappingArray<int> mutableView(indices);
  mutableView.data[2] = 9;
  EXPECT_EQ(constView.data[2], 9);
  EXPECT_EQ(constView.data, indices.data);
  const Array<int>& constRef = indices;
  WrappingArray<const int> fromConst(constRef);
  EXPECT_EQ(fromConst.size, 3u);

  // An Array of double passes as const Array<const double>& without a copy.
  Array<double> values(3, 2.0);
  EXPECT_EQ(addressOf(values), values.data);
  EXPECT_EQ(sumOf(values), 6.0);
  WrappingArray<double> valuesView(values);
  EXPECT_EQ(addressOf(valuesView), values.data);
}

TEST(WrappingArray, AssignmentThroughAnArrayReferenceWritesIntoTheView)
{
  double buffer[3] = {0.0, 0.0, 0.0};
  WrappingArray<double> view(3, buffer);
  Array<double>& asArray = view;
  Array<double> source(3, 4.0);
  // Through an Array reference, assignment copies elements into the viewed buffer instead, which
  // needs equal sizes.
  asArray = source;
  EXPECT_EQ(view.data, buffer);
  EXPECT_EQ(buffer[2], 4.0);
  asArray = Array<double>(3, 6.0);
  EXPECT_EQ(view.data, buffer);
  EXPECT_EQ(buffer[0], 6.0);
  // Two elements do not fit a view of three; the throw comes before any write, so buffer[0] keeps
  // 6.0.
  EXPECT_THROW(asArray = Array<double>(2, 1.0), std::length_error);
  EXPECT_EQ(buffer[0], 6.0);

  // An owning Array assigned from a view copies the elements.
  Array<double> owner(1, 0.0);
  owner = view;
  EXPECT_NE(owner.data, buffer);
  EXPECT_EQ(elements(owner), (std::vector<double>{6.0, 6.0, 6.0}));
  // Even a move from a view has to copy, or owner would end up owning the stack buffer.
  owner = std::move(view);
  EXPECT_NE(owner.data, buffer);

  const double constBuffer[2] = {1.0, 2.0};
  WrappingArray<const double> readOnly(2, constBuffer);
  Array<const double>& readOnlyRef = readOnly;
  // The sizes agree here, so it is the const elements that rule out the assignment.
  EXPECT_THROW(readOnlyRef = Array<const double>(2, 0.0), std::logic_error);
  EXPECT_EQ(constBuffer[0], 1.0);
}
