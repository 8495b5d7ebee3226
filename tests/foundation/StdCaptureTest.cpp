/*
 * Checks a capture object that diverts std::cout between beginCapture and endCapture and returns
 * the collected text from getCapture. A StreamRecorder stands in for the real console, so a test
 * can see both what was captured and what leaked through. The stream buffer of std::cout is shared
 * state, so the tests also check that it is put back after nesting, repeated use, exceptions and
 * concurrent captures.
 */
#include "foundation/StdCapture.hpp"

#include "FoundationTestHelpers.hpp"
#include "foundation/OutputChannel.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using fndtest::StreamRecorder;

TEST(StdCapture, DivertsStandardOutputOnlyWhileCapturing)
{
  StreamRecorder console(std::cout);
  StdCapture capture;
  std::cout << "before ";
  capture.beginCapture();
  // Text written before the capture was flushed to the real output.
  EXPECT_EQ(console.syncs(), 1);
  EXPECT_EQ(console.text(), "before ");
  std::cout << "inside\nsecond line" << std::flush;
  EXPECT_TRUE(capture.endCapture());
  std::cout << "after";
  EXPECT_EQ(console.text(), "before after");
  EXPECT_EQ(capture.getCapture(), "inside\nsecond line");
  // Comparing buffer addresses proves that the recorder's own buffer is back in place, not merely
  // that output arrives there.
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
}

TEST(StdCapture, TrailingLineEndsAreRemoved)
{
  // Trailing carriage returns and line feeds are removed in any mix, as "x\n\r\n\r" gives "x",
  // while spaces and inner line ends stay. Text made up of line ends alone is kept unchanged:
  // "\r\n\n" comes back whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc\r\n", "abc"},       {"abc", "abc"},         {"", ""},
      {"\r\n\n", "\r\n\n"},     {"\n", "\n"},           {"a\nb\n\n", "a\nb"},
      {"a\r\nb", "a\r\nb"},     {"x\n\r\n\r", "x"},     {"  \n", "  "},
  };
  for (const auto& [written, expected] : cases) {
    StreamRecorder console(std::cout);
    StdCapture capture;
    capture.beginCapture();
    std::cout << written;
    capture.endCapture();
    EXPECT_EQ(capture.getCapture(), expected) << "written: " << testing::PrintToString(written);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(StdCapture, EndCaptureReportsWhetherACaptureWasRunning)
{
  StreamRecorder console(std::cout);
  StdCapture capture;
  // Ending without a running capture is harmless: it returns false and leaves both the stream and
  // the collected text as they were.
  EXPECT_FALSE(capture.endCapture());
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
  EXPECT_EQ(capture.getCapture(), "");

  capture.beginCapture();
  std::cout << "x";
  EXPECT_TRUE(capture.endCapture());
  EXPECT_FALSE(capture.endCapture());
  EXPECT_EQ(capture.getCapture(), "x");
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
}

TEST(StdCapture, NestedCapturesRestoreTheStreamsInForceWhenTheyBegan)
{
  StreamRecorder console(std::cout);
  StdCapture outer;
  StdCapture inner;
  outer.beginCapture();
  // While the outer capture runs, this is the buffer in force, and ending the inner capture must
  // return to it and not to the console's.
  std::streambuf* outerBuffer = std::cout.rdbuf();
  std::cout << "o1 ";
  inner.beginCapture();
  std::cout << "inner";
  EXPECT_TRUE(inner.endCapture());
  EXPECT_EQ(std::cout.rdbuf(), outerBuffer);
  std::cout << "o2";
  EXPECT_TRUE(outer.endCapture());
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
  EXPECT_EQ(inner.getCapture(), "inner");
  EXPECT_EQ(outer.getCapture(), "o1 o2");
  EXPECT_EQ(console.text(), "");
}

TEST(StdCapture, DestructionRestoresTheStreamAlsoOnException)
{
  StreamRecorder console(std::cout);
  try {
    // The capture lives inside the try block, so unwinding destroys it before the handler is
    // entered. Its destructor alone has to restore the stream, since endCapture is never reached.
    StdCapture capture;
    capture.beginCapture();
    std::cout << "lost with the capture";
    throw std::runtime_error("model creation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
  std::cout << "visible";
  EXPECT_EQ(console.text(), "visible");
}

TEST(StdCapture, EachCycleCollectsOnlyItsOwnText)
{
  StreamRecorder console(std::cout);
  StdCapture capture;
  capture.beginCapture();
  std::cout << "one;";
  // Beginning again ends the running capture first.
  capture.beginCapture();
  std::cout << "two;";
  capture.endCapture();
  capture.beginCapture();
  std::cout << "three\n";
  capture.endCapture();
  // The text of successive cycles is joined in order, each part appearing once. Starting the
  // second cycle without ending the first loses nothing, and the final line feed is trimmed.
  EXPECT_EQ(capture.getCapture(), "one;two;three");
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
  EXPECT_EQ(console.text(), "");
}

// Threads that capture (some with a nested capture) while others print through the console
// channel: every capture holds exactly its own thread's text, every console line reaches the
// console, and the stream ends on its own buffer.
TEST(StdCapture, CapturesOnConcurrentThreadsEachHoldTheirOwnText)
{
  StreamRecorder console(std::cout);
  constexpr int capturers = 4, writers = 2, cycles = 300, lines = 500;
  // Each capturing thread writes only to its own element, and the main thread reads them after the
  // joins, so the counters need no lock.
  std::vector<int> wrongCaptures(capturers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < capturers; ++t) {
    threads.emplace_back([t, &wrongCaptures] {
      for (int k = 0; k < cycles; ++k) {
        const std::string own = "t" + std::to_string(t) + "c" + std::to_string(k) + ";";
        StdCapture capture;
        capture.beginCapture();
        std::cout << own;
        // Every tenth cycle nests a second capture between the two writes of the outer one. Its
        // text must not show up outside, so cycle 40 of thread 2 still has to collect exactly
        // "t2c40;t2c40;".
        if (k % 10 == 0) {
          StdCapture inner;
          inner.beginCapture();
          std::cout << "inner";
          inner.endCapture();
          wrongCaptures[t] += inner.getCapture() == "inner" ? 0 : 1;
        }
        std::cout << own;
        capture.endCapture();
        wrongCaptures[t] += capture.getCapture() == own + own ? 0 : 1;
      }
    });
  }
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([] {
      StandardOut channel;
      for (int k = 0; k < lines; ++k) {
        channel.print("w;", OutputChannel::STANDARD);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < capturers; ++t) {
    EXPECT_EQ(wrongCaptures[t], 0) << "thread " << t;
  }
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
  std::string printed;
  // All writers print the same text, so the expected result, 2 * 500 copies of "w;", does not
  // depend on how their lines interleave.
  for (int i = 0; i < writers * lines; ++i) {
    printed += "w;";
  }
  EXPECT_EQ(console.text(), printed);
}

} // namespace
