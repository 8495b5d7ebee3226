#pragma once

// Helpers that the solver stand-ins share: files opened without following symbolic links, Fortran
// character arguments, option lines, and the environment switches that make a stand-in fail on
// purpose.

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sqpkernel
{
// Opens path with open(2) flags plus O_NOFOLLOW and O_CLOEXEC (mode 0644 when created) as a
// stdio stream with the given fopen mode; null when the file cannot be opened or is a link.
std::FILE* openWithoutFollowing(std::string const& path, int flags, const char* mode);

// Fortran units: numbers bound to open files; unit 6 is standard output, units below 1 are none.
class Units
{
public:
  Units() = default;
  ~Units();
  Units(Units const&) = delete;
  Units& operator=(Units const&) = delete;

  // Null when the unit is not open.
  std::FILE* stream(int unit) const;
  // The file a unit was opened on; empty when it is not open.
  std::string path(int unit) const;
  // Closes the unit when it is open, then opens it on the file (openWithoutFollowing); a file
  // that cannot be opened leaves the unit without a stream.
  void open(int unit, std::string const& path, int flags, const char* mode);
  void close(int unit);

private:
  struct Unit
  {
    std::FILE* stream = nullptr;
    std::string path;
  };
  std::map<int, Unit> m_units;
};

// The units of the library that embeds this code (one table per library).
Units& libraryUnits();

// A Fortran character argument of the given hidden length without its trailing blanks.
std::string fortranText(const char* text, std::size_t length);

// The line's words (split at blanks and tabs), in lower case.
std::vector<std::string> lowerCaseWords(std::string const& line);

// Index of the longest phrase of `phrases` whose words start `words`, or -1; `used` receives the
// number of words it takes.
int matchPhrase(std::vector<std::string> const& words, std::vector<std::string> const& phrases, std::size_t& used);

// A whole number, or a whole floating-point number, from one word.
bool parseInteger(std::string const& word, int& value);
bool parseReal(std::string const& word, double& value);

// The integer in the environment variable, when it holds one.
bool environmentInteger(const char* name, int& value);
// The non-negative number of seconds in the environment variable, 0 when unset or unreadable.
double environmentSeconds(const char* name);
void pauseSeconds(double seconds);

// printf-style line (a line end is added) to a stream, flushed at once; nothing for null.
void writeLine(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
} // namespace sqpkernel
