/*
 * Pins down three small pieces that stage metadata relies on: the time lookup in a record map, the
 * copy behaviour of a record and its arrays, and the text of the evaluation error. Lookup results
 * are map keys, not positions, so the tests use gaps between keys to tell the two apart.
 */
#include <gtest/gtest.h>

#include "stage_metadata/EsoEvaluationErrorException.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

namespace
{
SavedOptDataStruct recordAt(double time)
{
  SavedOptDataStruct r;
  r.time = time;
  return r;
}
} // namespace

TEST(FindTimeIndex, MatchesWithin1e12AndReportsMissingRecords)
{
  std::map<unsigned, SavedOptDataStruct> empty;
  // An empty map gives the largest 32-bit unsigned value, the same "not found" result as a time
  // that matches no record.
  EXPECT_EQ(findTimeIndex(empty, 0.0), 4294967295u);

  std::map<unsigned, SavedOptDataStruct> records;
  records.emplace(3, recordAt(0.5));
  records.emplace(7, recordAt(1.0));
  struct Case
  {
    double t;
    unsigned expected;
  };
  // 5e-13 lies inside the tolerance on either side of 1.0, while 2e-12 lies just outside it.
  for (Case c : {Case{1.0 + 5e-13, 7u}, Case{1.0 - 5e-13, 7u}, Case{1.0 + 2e-12, 4294967295u}, Case{0.5, 3u},
                 Case{0.75, 4294967295u}}) {
    EXPECT_EQ(findTimeIndex(records, c.t), c.expected) << "t = " << c.t;
  }
  // The first record in ascending key order wins when two share a time.
  records.emplace(1, recordAt(1.0));
  EXPECT_EQ(findTimeIndex(records, 1.0), 1u);
}

TEST(SavedOptDataStruct, CopiesAreDeepAndEmptyArraysStillOwnABuffer)
{
  SavedOptDataStruct r;
  r.esoIndices = {4, 2};
  r.values = utils::Array<double>(2u, 1.5);
  r.gradients = utils::Array<double>(0u);
  SavedOptDataStruct copy = r;
  ASSERT_EQ(copy.values.size, 2u);
  EXPECT_NE(copy.values.data, r.values.data);
  copy.values.data[0] = -3.0;
  EXPECT_EQ(r.values.data[0], 1.5);
  EXPECT_EQ(copy.gradients.size, 0u);
  EXPECT_NE(copy.gradients.data, nullptr);
  EXPECT_NE(copy.gradients.data, r.gradients.data);

  std::map<unsigned, SavedOptDataStruct> map;
  map.emplace(0, r);
  auto mapCopy = map;
  // Copying the map copies each record's buffers too, so this write must not reach the source map.
  mapCopy.at(0).values.data[1] = 9.0;
  EXPECT_EQ(map.at(0).values.data[1], 1.5);
}

TEST(EsoEvaluationErrorException, CarriesTheFixedMessage)
{
  EsoEvaluationErrorException e;
  EXPECT_STREQ(e.what(), "MetaDataException: Eso evaluation failed.");
  const MetaDataException& base = e;
  EXPECT_STREQ(base.what(), "MetaDataException: Eso evaluation failed.");
}
