// Files under fixed names: never reached through a symbolic link, in any component of the path;
// the line reader's ends and positions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "FortranSolverTestSupport.hpp"
#include "optimizers/FixedFiles.hpp"

using namespace optest;

// Four calls meet the same three link cases: a linked directory in the path, a linked file as its
// last part, and the first case again as an absolute path. The refusals differ in form: write and
// LineReader::open return false, while empty and refuseSymbolicLinks throw std::runtime_error.
TEST(FixedFiles, LinksAreNeverFollowed)
{
  Workplace here;
  std::filesystem::create_directories("real");
  writeText("real/file.txt", "keep me\n");
  std::filesystem::create_symlink("real", "linked");
  std::filesystem::create_symlink("real/file.txt", "file.txt");
  for (std::string const& path : std::vector<std::string>{"linked/file.txt", "file.txt",
                                                        std::filesystem::absolute("linked/file.txt").string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fixedfiles::write(path, "overwritten\n"));
    EXPECT_THROW(fixedfiles::empty(path), std::runtime_error);
    EXPECT_THROW(fixedfiles::refuseSymbolicLinks(path), std::runtime_error);
    fixedfiles::LineReader reader;
    EXPECT_FALSE(reader.open(path));
  }
  // The target keeps its text, so neither write nor empty truncated it before refusing.
  EXPECT_EQ(readText("real/file.txt"), "keep me\n");
  // Real directories and files, relative or absolute, and missing files are fine.
  EXPECT_NO_THROW(fixedfiles::refuseSymbolicLinks("real/file.txt"));
  EXPECT_NO_THROW(fixedfiles::refuseSymbolicLinks("real/missing.txt"));
  EXPECT_TRUE(fixedfiles::write(std::filesystem::absolute("real/new.txt").string(), "new\n"));
  EXPECT_EQ(readText("real/new.txt"), "new\n");
  fixedfiles::empty("real/file.txt");
  EXPECT_EQ(readText("real/file.txt"), "");
  // A missing file is reported in the manner of open(2): -1 with the reason in errno, not an
  // exception. Read errno before another call can change it.
  const int fd = fixedfiles::open("real/missing.txt", O_RDONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FixedFiles, LineReaderEndsAndPositions)
{
  Workplace here;
  writeText("lines.txt", "one\n\ntwo\nthree");
  fixedfiles::LineReader reader;
  ASSERT_TRUE(reader.open("lines.txt"));
  std::string line;
  EXPECT_TRUE(reader.readLine(line));
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(reader.readLine(line));
  EXPECT_EQ(line, "");
  // Taken after "one" and the empty line were consumed, so this marks the start of "two".
  const long two = reader.position();
  EXPECT_TRUE(reader.readLine(line));
  EXPECT_EQ(line, "two");
  // The last piece without a line end, then nothing.
  EXPECT_FALSE(reader.readLine(line));
  EXPECT_EQ(line, "three");
  // Reading past the end clears the line, so the "three" of the previous call is not left behind.
  EXPECT_FALSE(reader.readLine(line));
  EXPECT_EQ(line, "");
  // The reader has already hit the end here; seek has to make it readable again as well as move
  // it.
  reader.seek(two);
  EXPECT_TRUE(reader.readLine(line));
  EXPECT_EQ(line, "two");
  reader.close();
  EXPECT_FALSE(reader.isOpen());
  EXPECT_FALSE(reader.readLine(line));
}
