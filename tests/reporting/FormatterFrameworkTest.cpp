/*
 * Pins the exact text of the reporting formatters and the moment at which a Logger renders one.
 * The value formatters are built from their data and compared through toString(), which adds to
 * the formatter's own stream and returns what has gathered there. The Logger test pairs a
 * formatter that counts its renderings with a recording channel, so that rendering and delivery
 * can be checked apart.
 */
#include "foundation/Logger.hpp"
#include "reporting/DoubleVectorMatrixFormatter.hpp"
#include "reporting/FieldFormatter.hpp"
#include "reporting/MapFormatter.hpp"

#include "ReportingTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{

TEST(FieldFormatter, WritesValuesInScientificFormatWithFifteenDigits)
{
  const double inf = std::numeric_limits<double>::infinity();
  const struct
  {
    std::vector<double> values;
    std::string text;
  } cases[] = {
      {{}, "()"},
      {{0.0}, "(0.000000000000000e+00)"},
      {{1.5, -2.0}, "(1.500000000000000e+00,-2.000000000000000e+00)"},
      {{1e-7, 123456789.0, 1e300}, "(1.000000000000000e-07,1.234567890000000e+08,1.000000000000000e+300)"},
      {{inf, -inf}, "(inf,-inf)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldFormatter<double>(c.values).toString(), c.text);
  }
}

TEST(DoubleVectorMatrixFormatter, WritesOneIndentedLinePerRow)
{
  EXPECT_EQ(DoubleVectorMatrixFormatter().toString(), "");
  EXPECT_EQ(DoubleVectorMatrixFormatter({}, 3).toString(), "");
  // A row without values still gets its own line, "   ()", so the text has as many lines as the
  // matrix has rows.
  EXPECT_EQ(DoubleVectorMatrixFormatter({{1.0, 2.0}, {}, {-0.5}}, 3).toString(),
            "   (1.000000000000000e+00,2.000000000000000e+00)\n"
            "   ()\n"
            "   (-5.000000000000000e-01)\n");
}

TEST(DoubleVectorMatrixFormatter, KeepsItsOwnCopyOfTheMatrix)
{
  std::vector<std::vector<double>> matrix{{1.0}};
  DoubleVectorMatrixFormatter formatter(matrix, 0);
  // A formatter that merely referred to the matrix would now print 2.0, or nothing after the
  // clear, instead of the 1.0 it was given.
  matrix[0][0] = 2.0;
  matrix.clear();
  EXPECT_EQ(formatter.toString(), "(1.000000000000000e+00)\n");
}

TEST(MapFormatter, WritesEntriesInKeyOrder)
{
  EXPECT_EQ((MapFormatter<int, int>(4, {{1, 2}, {-3, 5}}).toString()), "    -3->5\n    1->2\n");
  EXPECT_EQ((MapFormatter<int, int>(4, {}).toString()), "");
  // Byte order: upper case before lower case, "a10" before "a9".
  EXPECT_EQ((MapFormatter<std::string, int>(1, {{"b", -1}, {"a9", 0}, {"a10", 7}, {"Z", 3}})
                 .toString()),
            " Z->3\n a10->7\n a9->0\n b->-1\n");
  EXPECT_EQ((MapFormatter<std::string, std::string>(0, {{"x", "y"}, {"", "e"}}).toString()),
            "->e\nx->y\n");
}

TEST(OutputFormatter, RenderingTwiceAppendsTheTextAgain)
{
  MapFormatter<int, int> formatter(0, {{1, 2}});
  EXPECT_EQ(formatter.toString(), "1->2\n");
  // Nothing empties the stream between the calls, so the second result holds both renderings.
  EXPECT_EQ(formatter.toString(), "1->2\n1->2\n");
}

TEST(OutputFormatter, IsRenderedOnlyForARegisteredChannel)
{
  // Counts its renderings.
  class CountingFormatter : public OutputFormatter
  {
  public:
    void putDataIntoStream() override
    {
      ++renders;
      m_stream << "text";
    }
    int renders = 0;
  };
  Logger logger;
  auto channel = std::make_shared<reptest::RecordingChannel>();
  logger.setLoggingChannel(4, channel);

  CountingFormatter unsent;
  // Only 4 was given a channel, so a message for 5 must not cost a rendering.
  logger.sendMessage(5, OutputChannel::STANDARD, unsent);
  EXPECT_EQ(unsent.renders, 0);

  // Rendered even when the threshold suppresses the text.
  CountingFormatter suppressed;
  channel->setVerbosity(OutputChannel::ERROR);
  logger.sendMessage(4, OutputChannel::STANDARD, suppressed);
  EXPECT_EQ(suppressed.renders, 1);
  EXPECT_EQ(channel->received, "");

  // ERROR still passes the threshold set above, so this is the first text to arrive at the
  // channel.
  CountingFormatter sent;
  logger.sendMessage(4, OutputChannel::ERROR, sent);
  EXPECT_EQ(sent.renders, 1);
  EXPECT_EQ(channel->received, "text");
}

} // namespace
