/*
 * Checks Logger, StandardLogger and RuvoObject by what can be observed from outside: text caught
 * on the console streams, text and flush counts kept by RecordingChannel, rendering counts of a
 * formatter, and weak pointers that show whether a channel or logger is still owned. A message
 * enters through sendMessage with a channel number and a level, is looked up by number, passes the
 * channel's threshold and ends in a recorder. Recorders are set up before the messages they judge
 * are sent. The later tests follow ownership: a logger shares its channels, and an object shares
 * its logger with its copies.
 */
#include "foundation/FileChannel.hpp"
#include "foundation/Logger.hpp"
#include "foundation/RuvoObject.hpp"
#include "foundation/OutputFormatter.hpp"

#include "FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fndtest::readFile;
using fndtest::RecordingChannel;
using fndtest::StreamRecorder;
using V = OutputChannel::VerbosityLevel;

// Counts its renderings; writes a fixed text.
class CountingFormatter : public OutputFormatter
{
public:
  explicit CountingFormatter(std::string text) : m_text(std::move(text)) {}
  void putDataIntoStream() override
  {
    // Counts the call itself, so a test can tell a formatter that was rendered from one that was
    // passed over even when the channel then drops the text.
    ++renders;
    // Appends to the inherited stream and never empties it; a second rendering of the same
    // instance would give the text twice.
    m_stream << m_text;
  }
  int renders = 0;

private:
  std::string m_text;
};

// Shows whether the logger rendered it at all: an exception means it did, a quiet return means it
// did not.
class ThrowingFormatter : public OutputFormatter
{
public:
  void putDataIntoStream() override { throw std::runtime_error("render failed"); }
};

// Gives tests access to the logger a RuvoObject holds.
class LoggingObject : public RuvoObject
{
public:
  // Returns a reference rather than a copy, so looking at the logger adds no owner and the weak
  // pointer checks below stay exact.
  const std::shared_ptr<Logger>& logger() const { return m_logger; }
  // Counts on whichever logger the object holds at the time of the call, which makes a swapped or
  // shared logger visible through its counter.
  void evaluate() { m_logger->incrementRhsCalls(); }
};

// std::cerr and std::clog normally both end at standard error, so each needs its own recorder to
// be told apart. Tests create a new instance where text and sync counts must start from nothing.
struct ConsoleRecorders
{
  StreamRecorder out{std::cout};
  StreamRecorder err{std::cerr};
  StreamRecorder log{std::clog};
};

// Each row sends one "m" and states what must show up on the three streams, so a message that
// reaches the wrong stream fails as surely as one that is lost.
TEST(StandardLogger, RoutesByChannelAndLevelToTheConsoleStreams)
{
  struct Case
  {
    int channel;
    V level;
    std::string out, err, log;
  };
  // The rows pin the defaults of a new StandardLogger: 0 goes to std::cout and 2 to std::clog,
  // both from STANDARD up, while 1 goes to std::cerr from ERROR up. The other numbers tried, -1
  // among them, have no channel, and their messages vanish without an error.
  const std::vector<Case> cases = {
      {0, OutputChannel::DEBUG, "", "", ""},
      {0, OutputChannel::WARNING, "", "", ""},
      {0, OutputChannel::STANDARD, "m", "", ""},
      {0, OutputChannel::ERROR, "m", "", ""},
      {1, OutputChannel::STANDARD, "", "", ""},
      {1, OutputChannel::ERROR, "", "m", ""},
      {2, OutputChannel::WARNING, "", "", ""},
      {2, OutputChannel::STANDARD, "", "", "m"},
      {3, OutputChannel::ERROR, "", "", ""},
      {4, OutputChannel::STANDARD, "", "", ""},
      {7, OutputChannel::ERROR, "", "", ""},
      {-1, OutputChannel::ERROR, "", "", ""},
  };
  for (const auto& c : cases) {
    // All rows share the same expectation lines, so the trace is what identifies the failing one.
    SCOPED_TRACE("channel " + std::to_string(c.channel) + " level " + std::to_string(c.level));
    auto logger = std::make_shared<StandardLogger>();
    ConsoleRecorders console;
    logger->sendMessage(c.channel, c.level, std::string("m"));
    EXPECT_EQ(console.out.text(), c.out);
    EXPECT_EQ(console.err.text(), c.err);
    EXPECT_EQ(console.log.text(), c.log);
  }
}

// Fixes the order of the steps in sendMessage: the channel is looked up first, then the formatter
// is rendered, and the threshold is applied to the finished text. A formatter with side effects or
// high cost therefore runs even if its level is suppressed.
TEST(StandardLogger, FormatterIsRenderedOnlyForARegisteredChannel)
{
  auto logger = std::make_shared<StandardLogger>();
  ConsoleRecorders console;

  // One instance serves both calls, so a rendering by either of them would show in the counter.
  CountingFormatter unregistered("report");
  logger->sendMessage(4, OutputChannel::STANDARD, unregistered);
  logger->sendMessage(3, OutputChannel::ERROR, unregistered);
  EXPECT_EQ(unregistered.renders, 0);

  // Registered, but the threshold (ERROR on channel 1) suppresses the text.
  CountingFormatter suppressed("report");
  logger->sendMessage(1, OutputChannel::STANDARD, suppressed);
  EXPECT_EQ(suppressed.renders, 1);
  EXPECT_EQ(console.err.text(), "");

  CountingFormatter printed("report");
  logger->sendMessage(0, OutputChannel::STANDARD, printed);
  EXPECT_EQ(printed.renders, 1);
  EXPECT_EQ(console.out.text(), "report");
  EXPECT_EQ(console.log.text(), "");
}

// The logger neither swallows nor translates an exception from a formatter; the caller gets the
// original type.
TEST(StandardLogger, FormatterExceptionsPassThroughAndNothingIsPrinted)
{
  auto logger = std::make_shared<StandardLogger>();
  ConsoleRecorders console;
  ThrowingFormatter formatter;
  EXPECT_THROW(logger->sendMessage(0, OutputChannel::ERROR, formatter), std::runtime_error);
  // Unregistered: never rendered, so nothing is thrown.
  EXPECT_NO_THROW(logger->sendMessage(5, OutputChannel::ERROR, formatter));
  EXPECT_EQ(console.out.text(), "");
}

// The threshold governs the line end but not the flush; the flush depends on whether a channel is
// registered under the number.
TEST(StandardLogger, NewlineAndFlush)
{
  auto logger = std::make_shared<StandardLogger>();
  {
    ConsoleRecorders console;
    logger->newline(0, OutputChannel::STANDARD);
    // DEBUG is below the STANDARD threshold of channel 0, so the two calls together leave a single
    // line end.
    logger->newline(0, OutputChannel::DEBUG);
    EXPECT_EQ(console.out.text(), "\n");
    EXPECT_EQ(console.out.syncs(), 0);
  }
  {
    // Below the threshold: no line end, but standard output is flushed.
    ConsoleRecorders console;
    logger->newlineAndFlush(0, OutputChannel::DEBUG);
    EXPECT_EQ(console.out.text(), "");
    EXPECT_EQ(console.out.syncs(), 1);
  }
  {
    ConsoleRecorders console;
    logger->newlineAndFlush(0, OutputChannel::STANDARD);
    EXPECT_EQ(console.out.text(), "\n");
    EXPECT_EQ(console.out.syncs(), 1);
  }
  {
    // Unregistered channel: nothing at all.
    ConsoleRecorders console;
    logger->newlineAndFlush(3, OutputChannel::STANDARD);
    // Joining the texts and adding the counts covers all three streams at once: one character or
    // one sync on any of them breaks the check.
    EXPECT_EQ(console.out.text() + console.err.text() + console.log.text(), "");
    EXPECT_EQ(console.out.syncs() + console.err.syncs() + console.log.syncs(), 0);
  }
  // The same call that did nothing a moment ago now writes and flushes, because number 3 has a
  // channel.
  auto channel = std::make_shared<RecordingChannel>();
  logger->setLoggingChannel(3, channel);
  logger->newlineAndFlush(3, OutputChannel::STANDARD);
  EXPECT_EQ(channel->received, "\n");
  EXPECT_EQ(channel->flushes, 1);
}

// setVerbosity changes the channels it finds and is not remembered for those added later.
TEST(StandardLogger, VerbosityReachesOnlyChannelsPresentAtThatMoment)
{
  fndtest::TempDir dir;
  const auto path = dir.path() / "out.txt";
  auto logger = std::make_shared<StandardLogger>();
  // Must come before the file channel is registered: the file then keeps its own STANDARD
  // threshold and drops "debug", while the console channels have already been lowered.
  logger->setVerbosity(OutputChannel::DEBUG);
  auto file = std::make_shared<FileChannel>(path.string());
  logger->setLoggingChannel(7, file);

  ConsoleRecorders console;
  logger->sendMessage(7, OutputChannel::DEBUG, std::string("debug\n"));
  logger->sendMessage(7, OutputChannel::STANDARD, std::string("standard\n"));
  logger->sendMessage(0, OutputChannel::DEBUG, std::string("to console\n"));
  // Channel 1 (standard error, ERROR by default) was lowered too.
  logger->sendMessage(1, OutputChannel::WARNING, std::string("warned\n"));
  // The file is read while its channel is still open, so its text has to be flushed out first.
  logger->flushAll();
  EXPECT_EQ(readFile(path), "standard\n");
  EXPECT_EQ(console.out.text(), "to console\n");
  EXPECT_EQ(console.err.text(), "warned\n");
}

TEST(Logger, ReplacingAChannelReleasesThePreviousOne)
{
  auto logger = std::make_shared<Logger>();
  auto first = std::make_shared<RecordingChannel>();
  auto second = std::make_shared<RecordingChannel>();
  // Watches the channel without owning it, so that its end can be observed.
  std::weak_ptr<RecordingChannel> firstWatch = first;
  logger->setLoggingChannel(5, first);
  logger->sendMessage(5, OutputChannel::STANDARD, std::string("a"));
  logger->setLoggingChannel(5, second);
  logger->sendMessage(5, OutputChannel::STANDARD, std::string("b"));
  EXPECT_EQ(first->received, "a");
  EXPECT_EQ(second->received, "b");
  // With the test's own pointer gone, the channel can expire only if the logger let go of it when
  // the second one took its number.
  first.reset();
  EXPECT_TRUE(firstWatch.expired());

  // An empty channel is refused; the registered one stays in service.
  logger->setLoggingChannel(5, nullptr);
  logger->sendMessage(5, OutputChannel::STANDARD, std::string("c"));
  // Visits the stored entries, so an empty pointer kept by mistake would be met here too.
  logger->flushAll();
  EXPECT_EQ(second->received, "bc");

  // Destroying the logger releases its channels.
  std::weak_ptr<RecordingChannel> secondWatch = second;
  second.reset();
  // The logger is now the one remaining owner, which gives the check after its destruction its
  // meaning.
  EXPECT_FALSE(secondWatch.expired());
  logger.reset();
  EXPECT_TRUE(secondWatch.expired());
}

// Neither separators nor line ends are added between messages, control characters survive, and
// sending does not flush. "dropped" is missing because WARNING is below the recorder's default
// threshold.
TEST(Logger, TextIsPassedUnchangedAndMessagesRunTogether)
{
  Logger logger;
  auto channel = std::make_shared<RecordingChannel>();
  logger.setLoggingChannel(0, channel);
  logger.sendMessage(0, OutputChannel::STANDARD, std::string("ab"));
  logger.sendMessage(0, OutputChannel::ERROR, std::string("cd"));
  logger.sendMessage(0, OutputChannel::WARNING, std::string("dropped"));
  logger.sendMessage(0, OutputChannel::STANDARD, std::string("\r\n\tx\n"));
  EXPECT_EQ(channel->received, "abcd\r\n\tx\n");
  EXPECT_EQ(channel->flushes, 0);
}

// Entries are visited by ascending number, not in order of registration: 9, -2 and 4 are
// registered, and -2, 4 and 9 are visited, which gives b, a, a.
TEST(Logger, FlushAllAndSetVerbosityVisitEveryEntryInChannelOrder)
{
  std::vector<std::string> events;
  // Both recorders write to the same list, which makes the order between channels visible.
  auto a = std::make_shared<RecordingChannel>("a", &events);
  auto b = std::make_shared<RecordingChannel>("b", &events);
  Logger logger;
  logger.setLoggingChannel(9, a);
  logger.setLoggingChannel(-2, b);
  // One channel under two numbers makes two entries, so a is flushed twice and receives
  // setVerbosity twice.
  logger.setLoggingChannel(4, a);
  logger.flushAll();
  EXPECT_EQ(events, (std::vector<std::string>{"flush b", "flush a", "flush a"}));

  logger.setVerbosity(OutputChannel::ERROR);
  EXPECT_EQ(a->verbosityCalls, 2);
  EXPECT_EQ(b->verbosityCalls, 1);
  logger.sendMessage(9, OutputChannel::STANDARD, std::string("x"));
  logger.sendMessage(-2, OutputChannel::ERROR, std::string("y"));
  EXPECT_EQ(a->received, "");
  EXPECT_EQ(b->received, "y");
}

// Compares prints with real deliveries instead of a table of answers, so the two cannot drift
// apart unnoticed.
TEST(Logger, PrintsAnswersWhetherAMessageOfTheLevelWouldArrive)
{
  const std::vector<V> levels = {OutputChannel::DEBUG, OutputChannel::WARNING, OutputChannel::STANDARD,
                                 OutputChannel::ERROR, OutputChannel::SILENT};
  // The channel under 2: a plain one, or a MultiChannel with members of the given thresholds.
  struct Case
  {
    V threshold;
    bool multi;
    std::vector<V> members;
  };
  std::vector<Case> cases;
  for (V threshold : levels) {
    cases.push_back({threshold, false, {}});
  }
  // With SILENT and ERROR members a WARNING passes the MultiChannel but no member, so prints must
  // be false; an ERROR arrives through the second member. In the next case the MultiChannel's own
  // ERROR threshold stops a STANDARD message that its DEBUG member would take. The last has no
  // members, so nothing can arrive.
  cases.push_back({OutputChannel::DEBUG, true, {OutputChannel::SILENT, OutputChannel::ERROR}});
  cases.push_back({OutputChannel::ERROR, true, {OutputChannel::DEBUG}});
  cases.push_back({OutputChannel::DEBUG, true, {}});
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Case const& c = cases[k];
    SCOPED_TRACE(k);
    Logger logger;
    std::vector<std::shared_ptr<RecordingChannel>> sinks;
    if (!c.multi) {
      sinks.push_back(std::make_shared<RecordingChannel>());
      sinks[0]->setVerbosity(c.threshold);
      logger.setLoggingChannel(2, sinks[0]);
    } else {
      auto multi = std::make_shared<MultiChannel>();
      multi->setVerbosity(c.threshold);
      for (V member : c.members) {
        sinks.push_back(std::make_shared<RecordingChannel>());
        sinks.back()->setVerbosity(member);
        multi->addChannel(sinks.back());
      }
      logger.setLoggingChannel(2, multi);
    }
    for (V level : levels) {
      SCOPED_TRACE(level);
      for (auto const& sink : sinks) {
        // Without this, text from the previous level would count as an arrival for the current
        // one.
        sink->received.clear();
      }
      logger.sendMessage(2, level, std::string("x"));
      bool arrived = false;
      for (auto const& sink : sinks) {
        // Delivery to a single member is enough for the message to count as printed.
        arrived = arrived || !sink->received.empty();
      }
      EXPECT_EQ(logger.prints(2, level), arrived);
      EXPECT_FALSE(logger.prints(3, level)); // no channel under 3
    }
  }
  // The console of a standard logger at WARNING prints STANDARD messages, at ERROR only failures.
  StandardLogger console;
  console.setVerbosity(OutputChannel::WARNING);
  EXPECT_TRUE(console.prints(2, OutputChannel::STANDARD));
  console.setVerbosity(OutputChannel::ERROR);
  EXPECT_FALSE(console.prints(2, OutputChannel::STANDARD));
  EXPECT_TRUE(console.prints(2, OutputChannel::ERROR));
}

TEST(Logger, CountersStartAtZeroAndCountSeparately)
{
  Logger logger;
  EXPECT_EQ(logger.getRhsCalls(), 0);
  EXPECT_EQ(logger.getJacCalls(), 0);
  EXPECT_EQ(logger.getJacFupCalls(), 0);
  EXPECT_EQ(logger.getJacFupReducedCalls(), 0);
  // The four counts differ from one another, so a method that touched the wrong counter could not
  // go unnoticed.
  for (int i = 0; i < 3; ++i) logger.incrementRhsCalls();
  for (int i = 0; i < 5; ++i) logger.incrementJacCalls();
  for (int i = 0; i < 7; ++i) logger.incrementJacFupCalls();
  for (int i = 0; i < 11; ++i) logger.incrementJacFupReducedCalls();
  EXPECT_EQ(logger.getRhsCalls(), 3);
  EXPECT_EQ(logger.getJacCalls(), 5);
  EXPECT_EQ(logger.getJacFupCalls(), 7);
  EXPECT_EQ(logger.getJacFupReducedCalls(), 11);
}

// Separately built objects do not share a logger, but a copy takes over the pointer and not a
// duplicate of the logger.
TEST(RuvoObject, StartsWithItsOwnConsoleLoggerAndSharesItOnCopy)
{
  LoggingObject first;
  LoggingObject second;
  // Stops the test here on an empty pointer, since the lines below dereference it.
  ASSERT_NE(first.logger(), nullptr);
  EXPECT_NE(first.logger(), second.logger());
  {
    ConsoleRecorders console;
    first.logger()->sendMessage(0, OutputChannel::STANDARD, std::string("hello"));
    first.logger()->sendMessage(1, OutputChannel::ERROR, std::string("oops"));
    first.logger()->sendMessage(2, OutputChannel::STANDARD, std::string("log"));
    EXPECT_EQ(console.out.text(), "hello");
    EXPECT_EQ(console.err.text(), "oops");
    EXPECT_EQ(console.log.text(), "log");
  }
  LoggingObject copy(first);
  EXPECT_EQ(copy.logger(), first.logger());
  // The count is made through the copy and read through the original, which proves that both use
  // one logger.
  copy.evaluate();
  EXPECT_EQ(first.logger()->getRhsCalls(), 1);
}

TEST(RuvoObject, SetLoggerRedirectsCountingAndReleasesTheOldLogger)
{
  LoggingObject object;
  // The object is the sole owner of its initial logger, so this pointer expires as soon as
  // setLogger replaces it.
  std::weak_ptr<Logger> own = object.logger();
  object.evaluate();

  std::shared_ptr<Logger> run = std::make_shared<StandardLogger>();
  object.setLogger(run);
  EXPECT_TRUE(own.expired());
  object.evaluate();
  object.evaluate();
  // Two and not three: the first evaluate was counted on the old logger and is not carried over.
  EXPECT_EQ(run->getRhsCalls(), 2);

  // An empty logger is refused: the object keeps logging through the run's logger.
  object.setLogger(nullptr);
  ASSERT_EQ(object.logger(), run);
  object.evaluate();
  EXPECT_EQ(run->getRhsCalls(), 3);

  // The object keeps the logger alive after the caller lets go.
  std::weak_ptr<Logger> runWatch = run;
  run.reset();
  EXPECT_FALSE(runWatch.expired());
}

} // namespace
