/*
 * Checks the output channels directly, and through Logger where failed files are reported. Text
 * given to print with a level passes the channel's threshold and then reaches a recorder, a
 * console stream, a file or the members of a MultiChannel. For files, the tests follow the life of
 * the file from truncation at construction through print and flush to finish, abandon or
 * destruction, and the reason kept when opening or writing fails. Formatters are checked for what
 * repeated renderings give.
 */
#include "foundation/FileChannel.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Newline.hpp"
#include "foundation/OutputChannel.hpp"
#include "foundation/OutputFormatter.hpp"

#include "FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using fndtest::readFile;
using fndtest::RecordingChannel;
using fndtest::StreamRecorder;
using V = OutputChannel::VerbosityLevel;

// SILENT is included both as a threshold and as a message level, so the test below covers its edge
// as well.
const std::vector<V> kAllLevels = {OutputChannel::DEBUG, OutputChannel::WARNING, OutputChannel::STANDARD,
                                   OutputChannel::ERROR, OutputChannel::SILENT};

TEST(OutputChannel, PrintsExactlyWhenTheLevelReachesTheThreshold)
{
  // Left as constructed, to show that the starting threshold is STANDARD.
  RecordingChannel fresh;
  fresh.print("s", OutputChannel::STANDARD);
  fresh.print("w", OutputChannel::WARNING);
  EXPECT_EQ(fresh.received, "s");

  for (const V threshold : kAllLevels) {
    RecordingChannel channel;
    channel.setVerbosity(threshold);
    std::string expected;
    for (const V level : kAllLevels) {
      // The text carries the number of its level, so a mismatch shows which levels were wrongly
      // let through or dropped.
      const std::string text = "<" + std::to_string(level) + ">";
      channel.print(text, level);
      // Equality passes: a message sent at SILENT itself gets through a SILENT threshold, whereas
      // the four lower levels do not.
      if (static_cast<unsigned>(level) >= static_cast<unsigned>(threshold)) {
        expected += text;
      }
    }
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    EXPECT_EQ(channel.received, expected);
    // The one-argument form writes regardless of the threshold.
    channel.print("!");
    EXPECT_EQ(channel.received, expected + "!");
  }

  // SILENT suppresses every level the framework sends.
  RecordingChannel silent;
  silent.setVerbosity(OutputChannel::SILENT);
  for (const V level : {OutputChannel::DEBUG, OutputChannel::WARNING, OutputChannel::STANDARD, OutputChannel::ERROR}) {
    silent.print("x", level);
  }
  EXPECT_EQ(silent.received, "");
}

TEST(ConsoleChannels, WriteTheirOwnStreamUnchangedAndFlushIt)
{
  // The recorders come before the channels and their output, so that everything printed below is
  // caught.
  StreamRecorder out(std::cout);
  StreamRecorder err(std::cerr);
  StreamRecorder log(std::clog);

  StandardOut stdOut;
  StandardLog stdLog;
  StandardErr stdErr;

  stdOut.print("out text", OutputChannel::STANDARD);
  stdOut.print("dropped", OutputChannel::WARNING);
  stdLog.print("log text", OutputChannel::STANDARD);
  stdLog.print("dropped", OutputChannel::DEBUG);
  // StandardErr starts at ERROR, so it drops the STANDARD text that the other two accept.
  stdErr.print("err dropped", OutputChannel::STANDARD);
  stdErr.print("err text", OutputChannel::ERROR);
  EXPECT_EQ(out.text(), "out text");
  EXPECT_EQ(log.text(), "log text");
  EXPECT_EQ(err.text(), "err text");

  stdErr.setVerbosity(OutputChannel::DEBUG);
  stdErr.print("+std", OutputChannel::STANDARD);
  stdErr.print("+dbg", OutputChannel::DEBUG);
  EXPECT_EQ(err.text(), "err text+std+dbg");

  // Syncs are compared as differences, so those caused by the printing above do not matter.
  // Flushing one channel must leave the stream of the other alone.
  const int outSyncs = out.syncs();
  const int logSyncs = log.syncs();
  stdOut.flush();
  EXPECT_EQ(out.syncs(), outSyncs + 1);
  EXPECT_EQ(log.syncs(), logSyncs);
  stdLog.flush();
  EXPECT_EQ(log.syncs(), logSyncs + 1);
}

TEST(FileChannel, TruncatesAtConstructionAndHoldsTheTextAfterFlushOrDestruction)
{
  fndtest::TempDir dir;
  const auto path = dir.path() / "channel.txt";
  {
    // The inner block closes this stream, so the old content is in the file before the channel
    // opens it.
    std::ofstream old(path);
    old << "old content that must disappear";
  }
  {
    FileChannel channel(path.string());
    // The file is emptied by the constructor already, not by the first print.
    EXPECT_EQ(readFile(path), "");
    channel.print("first line\n", OutputChannel::STANDARD);
    channel.print("no line end", OutputChannel::ERROR);
    channel.print("dropped", OutputChannel::WARNING);
    channel.flush();
    EXPECT_EQ(readFile(path), "first line\nno line end");
    // Deliberately not flushed: the check after the block shows that destruction writes out the
    // rest.
    channel.print(" and more", OutputChannel::STANDARD);
  }
  EXPECT_EQ(readFile(path), "first line\nno line end and more");
}

// In WHOLE_ON_FINISH mode a reader finds either an empty file or the complete text; printing and
// flushing alone show nothing.
TEST(FileChannel, WholeOnFinishLeavesTheFileEmptyUntilTheWholeTextIsInPlace)
{
  fndtest::TempDir dir;
  const auto path = dir.path() / "run.json";
  // Compares the whole directory listing with the one expected name, so a leftover temporary file
  // makes it false.
  const auto onlyTheFile = [&] {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename());
    }
    return names == std::vector<std::filesystem::path>{"run.json"};
  };
  // The unnamed stream is destroyed at the end of the statement, so the file is closed before the
  // channel truncates it.
  std::ofstream(path) << "the document of an earlier run";
  {
    FileChannel channel(path.string(), FileChannel::WHOLE_ON_FINISH);
    EXPECT_EQ(readFile(path), "") << "truncated at construction";
    channel.print("{\"whole\": ", OutputChannel::STANDARD);
    // The text so far is an incomplete document, so even an explicit flush must not make it
    // visible under the final name.
    channel.flush();
    EXPECT_EQ(readFile(path), "");
    channel.print("true}", OutputChannel::STANDARD);
    channel.finish();
    EXPECT_EQ(readFile(path), "{\"whole\": true}");
    EXPECT_TRUE(onlyTheFile());
    // After finish the channel takes no more text; the print is ignored and does not count as a
    // failure.
    channel.print("after the finish", OutputChannel::STANDARD);
    channel.flush();
    EXPECT_EQ(channel.failure(), "");
  }
  EXPECT_EQ(readFile(path), "{\"whole\": true}");

  // Unfinished, abandoned, or short of room (a file size limit fails the writes as a full disk
  // does): the file is empty and no temporary file stays.
  for (const char* how : {"destroyed unfinished", "abandoned", "short of room"}) {
    SCOPED_TRACE(how);
    std::ofstream(path) << "old";
    {
      FileChannel channel(path.string(), FileChannel::WHOLE_ON_FINISH);
      // Far more than the 4096 bytes allowed below, so the write cannot fit.
      const std::string text(100000, 'x');
      if (std::string(how) == "short of room") {
        {
          // The limit ends with the inner block, before finish is called. The failure therefore
          // has to be remembered from the print or flush, and finish must not put a partial text
          // in place.
          const fndtest::FileSizeLimit limit(4096);
          channel.print(text, OutputChannel::STANDARD);
          channel.flush();
        }
        channel.finish();
        EXPECT_EQ(channel.failure(), "cannot be written: File too large");
      } else {
        channel.print(text, OutputChannel::STANDARD);
        channel.flush();
        if (std::string(how) == "abandoned") {
          channel.abandon();
          EXPECT_TRUE(onlyTheFile());
          // A finish after abandon must not bring the text back; the check after the block expects
          // an empty file.
          channel.finish();
        }
      }
    }
    EXPECT_EQ(readFile(path), "");
    EXPECT_TRUE(onlyTheFile());
  }
}

TEST(FileChannel, UnopenableFileDiscardsEverythingWithoutError)
{
  fndtest::TempDir dir;
  // The parent folder does not exist, and the channel must not create it.
  const auto path = dir.path() / "missing" / "channel.txt";
  auto channel = std::make_shared<FileChannel>(path.string());
  channel->print("lost", OutputChannel::ERROR);
  channel->print("lost too");
  channel->flush();
  // Destruction of a channel that never opened its file has to be quiet too.
  channel.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// A message must pass two gates, the MultiChannel's own threshold and then that of the member.
TEST(MultiChannel, GatesByItsOwnThresholdThenByEachMember)
{
  auto lowA = std::make_shared<RecordingChannel>();
  auto lowB = std::make_shared<RecordingChannel>();
  auto high = std::make_shared<RecordingChannel>();
  lowA->setVerbosity(OutputChannel::DEBUG);
  lowB->setVerbosity(OutputChannel::DEBUG);
  high->setVerbosity(OutputChannel::ERROR);

  MultiChannel multi;
  multi.addChannel(lowA);
  multi.addChannel(lowB);
  multi.addChannel(high);
  multi.addChannel(lowA); // served twice
  // An empty member is tolerated; the prints and the flush below run without trouble.
  multi.addChannel(nullptr);
  // Stops the STANDARD text for everyone, although two of the members would accept even DEBUG.
  multi.setVerbosity(OutputChannel::ERROR);

  multi.print("standard", OutputChannel::STANDARD);
  EXPECT_EQ(lowA->received + lowB->received + high->received, "");

  multi.setVerbosity(OutputChannel::DEBUG);
  // lowA was added twice and gets the text twice, lowB once.
  multi.print("s", OutputChannel::STANDARD);
  EXPECT_EQ(lowA->received, "ss");
  EXPECT_EQ(lowB->received, "s");
  // setVerbosity is not passed on: the ERROR member still drops STANDARD.
  EXPECT_EQ(high->received, "");

  multi.print("e", OutputChannel::ERROR);
  EXPECT_EQ(high->received, "e");

  // The one-argument form prints nothing.
  multi.print("direct");
  // Still "ss" from the first text and "ee" from the second, so "direct" reached nobody.
  EXPECT_EQ(lowA->received, "ssee");

  // Follows the same list as printing, so lowA is flushed once for each of its two entries.
  multi.flush();
  EXPECT_EQ(lowA->flushes, 2);
  EXPECT_EQ(lowB->flushes, 1);
  EXPECT_EQ(high->flushes, 1);
}

TEST(MultiChannel, FreshOneStartsAtStandardAndPrintsNothingWithoutMembers)
{
  MultiChannel multi;
  auto member = std::make_shared<RecordingChannel>();
  member->setVerbosity(OutputChannel::DEBUG);
  // Without members both calls do nothing, and the text is not kept for the member that joins
  // later.
  multi.print("nobody", OutputChannel::ERROR);
  multi.flush();
  multi.addChannel(member);
  // The member itself would take WARNING, so it is the MultiChannel's starting threshold that
  // drops this text.
  multi.print("w", OutputChannel::WARNING);
  multi.print("s", OutputChannel::STANDARD);
  EXPECT_EQ(member->received, "s");
}

// Writes its text; the first rendering leaves the stream failed.
class FailingFormatter : public OutputFormatter
{
public:
  void putDataIntoStream() override
  {
    m_stream << "x";
    // An insertion into a failed stream writes nothing, so the second rendering can give "xx" only
    // if toString clears the error state before it renders.
    m_stream.setstate(std::ios::failbit);
  }
};

// A formatter object is in effect meant for one rendering: toString returns everything rendered so
// far, so Newline(2) gives two line ends at first and four the second time.
TEST(Formatters, NewlineRendersItsCountAndToStringAccumulates)
{
  const std::vector<std::pair<unsigned, std::string>> cases = {{0, ""}, {1, "\n"}, {3, "\n\n\n"}};
  for (const auto& [count, expected] : cases) {
    Newline newline(count);
    EXPECT_EQ(newline.toString(), expected) << "count " << count;
  }

  // The stream is not emptied between renderings, and its error state is reset each time.
  Newline two(2);
  EXPECT_EQ(two.toString(), "\n\n");
  EXPECT_EQ(two.toString(), "\n\n\n\n");
  FailingFormatter failing;
  EXPECT_EQ(failing.toString(), "x");
  EXPECT_EQ(failing.toString(), "xx");
}

} // namespace

namespace file_channel_failures {
namespace {

// A channel that keeps each message with its level.
class LevelRecorder : public OutputChannel
{
public:
  // Messages without a level are stored as SILENT, so they would not match an expected WARNING.
  void print(const std::string& text) override { messages.push_back({text, SILENT}); }
  // Applies no threshold, so the warnings are kept although a channel at STANDARD would drop them.
  void print(const std::string& text, VerbosityLevel level) override { messages.push_back({text, level}); }
  void flush() override {}
  std::vector<std::pair<std::string, VerbosityLevel>> messages;
};

} // namespace

TEST(FileChannel, AFileThatCannotBeOpenedOrWrittenKeepsTheReason)
{
  fndtest::TempDir dir;
  std::filesystem::create_directory(dir.path() / "read_only");
  // Reading and entering the folder stay allowed but creating a file in it does not, which
  // provokes "Permission denied".
  std::filesystem::permissions(dir.path() / "read_only", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
  // Permissions do not hold the superuser back.
  const bool permissionsHold = geteuid() != 0;
  struct Case
  {
    const char* what;
    std::string path;
    std::string failure; // after a print and a flush
  };
  // The reason tells the stage that failed. /dev/full is a Linux device that opens normally and
  // refuses the data, so its row reports writing, while the missing folder, the directory and the
  // empty name already fail on opening.
  std::vector<Case> cases = {
      {"a file in a missing folder", (dir.path() / "missing" / "out.json").string(),
       "cannot be opened: No such file or directory"},
      {"a folder", dir.path().string(), "cannot be opened: Is a directory"},
      {"an empty name", "", "cannot be opened: No such file or directory"},
      {"a full disk", "/dev/full", "cannot be written: No space left on device"},
      {"a file that can be written", (dir.path() / "fine.txt").string(), ""},
  };
  if (permissionsHold) {
    cases.push_back({"a read-only folder", (dir.path() / "read_only" / "out.json").string(),
                     "cannot be opened: Permission denied"});
  }
  // Both modes have to give the same reasons, although they put the text in place at different
  // moments.
  for (const FileChannel::Completion completion : {FileChannel::AS_WRITTEN, FileChannel::WHOLE_ON_FINISH}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(completion);
      FileChannel channel(c.path, completion);
      EXPECT_EQ(channel.path(), c.path) << c.what;
      channel.print("text", OutputChannel::STANDARD);
      channel.flush();
      channel.finish();
      EXPECT_EQ(channel.failure(), c.failure) << c.what;
      // Told once.
      EXPECT_EQ(channel.takeUnreportedFailure(), c.failure) << c.what;
      // Taking the failure marks it as reported but does not erase it, so failure still returns
      // the reason afterwards.
      EXPECT_EQ(channel.takeUnreportedFailure(), "") << c.what;
      EXPECT_EQ(channel.failure(), c.failure) << c.what;
    }
  }
  // Both modes wrote to this file; it holds "text" once because the second channel truncated what
  // the first had left.
  EXPECT_EQ(readFile(dir.path() / "fine.txt"), "text");
  std::filesystem::permissions(dir.path() / "read_only", std::filesystem::perms::owner_all);
}

// A failure is reported once per file channel, as a WARNING on channel 0, with the path, the
// channel number and the reason.
TEST(FileChannel, TheLoggerWarnsOnChannelZeroOnceForEachFailedFileChannel)
{
  fndtest::TempDir dir;
  const std::string missing = (dir.path() / "missing" / "a.json").string();
  const std::string alsoMissing = (dir.path() / "missing" / "b.json").string();
  auto log = std::make_shared<LevelRecorder>();
  auto unopened = std::make_shared<FileChannel>(missing);
  auto full = std::make_shared<FileChannel>("/dev/full");
  auto fine = std::make_shared<FileChannel>((dir.path() / "fine.json").string());
  auto fanOut = std::make_shared<MultiChannel>();
  // This file has no number of its own, so the warning names 9, the number of the MultiChannel
  // that contains it.
  fanOut->addChannel(std::make_shared<FileChannel>(alsoMissing));
  Logger logger;
  logger.setLoggingChannel(0, log);
  logger.setLoggingChannel(6, fine);
  logger.setLoggingChannel(7, unopened);
  logger.setLoggingChannel(8, full);
  logger.setLoggingChannel(9, fanOut);
  // The same channel under a second number is still one channel.
  logger.setLoggingChannel(12, unopened);

  // Just the two files that could not be opened are known to have failed by now; the one on
  // /dev/full has not been written to yet. The channel registered under both 7 and 12 is named
  // once, under 7.
  logger.reportFailedFileChannels();
  const std::vector<std::pair<std::string, OutputChannel::VerbosityLevel>> opened = {
      {"Warning: the file \"" + missing +
           "\" of channel 7 cannot be opened: No such file or directory; what is sent to that channel is lost.\n",
       OutputChannel::WARNING},
      {"Warning: the file \"" + alsoMissing +
           "\" of channel 9 cannot be opened: No such file or directory; what is sent to that channel is lost.\n",
       OutputChannel::WARNING},
  };
  EXPECT_EQ(log->messages, opened);

  // /dev/full fails when its text is written out.
  for (int channel : {6, 7, 8}) {
    // Channel 7 is written to again on purpose: its failure has been reported, so it must not
    // appear in the second report.
    logger.sendMessage(channel, OutputChannel::STANDARD, "document");
  }
  // Buffered text goes out to the device here at the latest, so the write error is known before
  // the next report.
  logger.flushAll();
  log->messages.clear();
  logger.reportFailedFileChannels();
  const std::vector<std::pair<std::string, OutputChannel::VerbosityLevel>> written = {
      {"Warning: the file \"/dev/full\" of channel 8 cannot be written: No space left on device; what is sent to "
       "that channel is lost.\n",
       OutputChannel::WARNING},
  };
  EXPECT_EQ(log->messages, written);

  log->messages.clear();
  // Nothing new has failed since the last report, so a further call stays silent.
  logger.reportFailedFileChannels();
  EXPECT_TRUE(log->messages.empty());
  EXPECT_EQ(readFile(dir.path() / "fine.json"), "document");
}
} // namespace file_channel_failures
