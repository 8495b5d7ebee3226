/*
 * Supports numbered output units, text parsing, environment settings and line output. A Units
 * table maps unit numbers to C streams it owns, and libraryUnits() hands out the one table all its
 * callers share. Text goes from fixed-length buffers through lowerCaseWords to matchPhrase, and
 * the remaining words can go to the number parsers, which leave their result untouched on failure.
 */
#include "sqpkernel/StandInSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

namespace sqpkernel
{
// O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode has to
// agree with the access flags, otherwise fdopen may refuse; the descriptor is then closed here
// because no stream owns it.
std::FILE* openWithoutFollowing(std::string const& path, int flags, const char* mode)
{
  if (path.empty()) {
    return nullptr;
  }
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    ::close(fd);
  }
  return stream;
}

Units::~Units()
{
  // Unit 6 has no entry in the table, so stdout stays open.
  for (auto& [unit, u] : m_units) {
    if (u.stream != nullptr) {
      std::fclose(u.stream);
    }
  }
}

std::FILE* Units::stream(int unit) const
{
  if (unit == 6) {
    return stdout;
  }
  const auto it = m_units.find(unit);
  return it == m_units.end() ? nullptr : it->second.stream;
}

std::string Units::path(int unit) const
{
  const auto it = m_units.find(unit);
  return it == m_units.end() ? std::string() : it->second.path;
}

void Units::open(int unit, std::string const& path, int flags, const char* mode)
{
  if (unit == 6 || unit < 1) {
    return;
  }
  // The earlier file is closed before the new one is opened, so its buffered text is written out
  // even if both are the same file. When the new open fails, the entry is still stored: path()
  // then reports the name while stream() gives null.
  close(unit);
  m_units[unit] = Unit{openWithoutFollowing(path, flags, mode), path};
}

void Units::close(int unit)
{
  const auto it = m_units.find(unit);
  if (it != m_units.end()) {
    if (it->second.stream != nullptr) {
      std::fclose(it->second.stream);
    }
    m_units.erase(it);
  }
}

Units& libraryUnits()
{
  // Built at the first call and destroyed at normal program exit, which closes the streams still
  // open.
  static Units table;
  return table;
}

std::string fortranText(const char* text, std::size_t length)
{
  if (text == nullptr) {
    return "";
  }
  // The buffer needs no terminating null, but length characters must be readable. Trailing blanks
  // are dropped, and text of blanks alone becomes empty.
  std::string s(text, length);
  const auto end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::vector<std::string> lowerCaseWords(std::string const& line)
{
  std::vector<std::string> words;
  std::string word;
  // The appended blank ends the last word, so no extra step is needed after the loop.
  for (char ch : line + " ") {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    } else {
      word += static_cast<char>(std::tolower(c));
    }
  }
  return words;
}

int matchPhrase(std::vector<std::string> const& words, std::vector<std::string> const& phrases, std::size_t& used)
{
  int best = -1;
  used = 0;
  for (std::size_t k = 0; k < phrases.size(); ++k) {
    const std::vector<std::string> phrase = lowerCaseWords(phrases[k]);
    // Skipping phrases no longer than the best match makes the longest leading match win, and the
    // first among equals. For words "major print level 5" and phrases "major", "major print
    // level", the result is 1 with used = 3, so words[3] is the value.
    if (phrase.empty() || phrase.size() > words.size() || phrase.size() <= used) {
      continue;
    }
    bool same = true;
    for (std::size_t w = 0; w < phrase.size() && same; ++w) {
      same = phrase[w] == words[w];
    }
    if (same) {
      best = static_cast<int>(k);
      used = phrase.size();
    }
  }
  return best;
}

bool parseReal(std::string const& word, double& value)
{
  if (word.empty()) {
    return false;
  }
  std::string text = word;
  // Fortran exponents: 1.0d-6.
  for (char& c : text) {
    if (c == 'd' || c == 'D') {
      c = 'e';
    }
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole word must be consumed, so "1.5x" is refused, as are infinities, NaN and values
  // reported out of range.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    return false;
  }
  value = v;
  return true;
}

bool parseInteger(std::string const& word, int& value)
{
  double v = 0.0;
  // Going through double accepts "3.0" and "1d3" as 3 and 1000. The range is tested before the
  // cast, since converting an out-of-range double to int is undefined.
  if (!parseReal(word, v) || std::floor(v) != v || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

bool environmentInteger(const char* name, int& value)
{
  const char* text = std::getenv(name);
  return text != nullptr && parseInteger(text, value);
}

double environmentSeconds(const char* name)
{
  const char* text = std::getenv(name);
  double seconds = 0.0;
  // Unset, malformed and negative settings all become 0, for which pauseSeconds does not sleep.
  if (text == nullptr || !parseReal(text, seconds) || seconds < 0.0) {
    return 0.0;
  }
  return seconds;
}

void pauseSeconds(double seconds)
{
  if (seconds > 0.0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void writeLine(std::FILE* stream, const char* format, ...)
{
  if (stream == nullptr) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stream, format, arguments);
  va_end(arguments);
  std::fputc('\n', stream);
  // Flushing each line hands it to the system at once, so it is not lost in the buffer if the
  // process ends abnormally later.
  std::fflush(stream);
}
} // namespace sqpkernel
