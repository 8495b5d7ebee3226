#include "foundation/StdCapture.hpp"

#include "FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>
#include <string>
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
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
}

TEST(StdCapture, TrailingLineEndsAreRemoved)
{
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
  EXPECT_EQ(capture.getCapture(), "one;two;three");
  EXPECT_EQ(std::cout.rdbuf(), &console.buffer);
  EXPECT_EQ(console.text(), "");
}

} // namespace
