// Solver options files ("Begin" ... "End") of GenericOptimizerWithOptimizationProblem.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "optimizers/FixedFiles.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/OptionText.hpp"

namespace
{
// Includes '\r', so lines with Windows line ends are stripped fully as well.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// For a line of blanks only, begin runs up to end and the result is empty, which the reader uses
// to skip the line.
std::string stripped(std::string const& line)
{
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && isBlank(line[begin])) {
    ++begin;
  }
  while (end > begin && isBlank(line[end - 1])) {
    --end;
  }
  return line.substr(begin, end - begin);
}
} // namespace

// Treats the first and last non-blank lines as the frame without checking their text. "Begin",
// "Tol   1e-6 * note", "End" gives the single option "tol 1e-6".
std::vector<std::string> GenericOptimizerWithOptimizationProblem::getOptimizerOptions(const char* fileName) const
{
  std::ifstream file(fileName);
  if (!file) {
    throw std::runtime_error(std::string("Could not read the optimizer options file '") + fileName + "'");
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    line = stripped(line);
    if (line.empty()) {
      continue;
    }
    for (char& c : line) {
      // The cast is needed because std::tolower is undefined for negative char values. Option
      // values are lowered along with the names.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    lines.push_back(line);
  }
  // The loop above ends at the end of the file and on a read error alike; bad() tells the error
  // apart.
  if (file.bad()) {
    throw std::runtime_error(std::string("Could not read the optimizer options file '") + fileName + "'");
  }

  std::vector<std::string> options;
  if (lines.size() <= 2) {
    return options;
  }
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    std::istringstream words(lines[k]);
    std::string word;
    std::string joined;
    // A word with a star anywhere in it starts a comment. A line that begins with one leaves
    // joined empty and adds no option.
    while (words >> word && word.find('*') == std::string::npos) {
      joined += joined.empty() ? word : " " + word;
    }
    if (!joined.empty()) {
      options.push_back(joined);
    }
  }
  return options;
}

// User options replace file options of the same name. If both directions end up in the map,
// "maximize" wins, whichever source it came from.
void GenericOptimizerWithOptimizationProblem::matchOptimizerOptions(
    std::map<std::string, std::string>& fileOptions, std::map<std::string, std::string> const& userOptions) const
{
  for (auto const& [name, value] : userOptions) {
    fileOptions[name] = value;
  }
  if (fileOptions.count("maximize") != 0) {
    fileOptions.erase("minimize");
  }
}

void GenericOptimizerWithOptimizationProblem::writeOptimizerOptions(
    const char* fileName, std::map<std::string, std::string> const& options) const
{
  std::ostringstream text;
  text << "Begin\n"
       << "* This file includes the optimizer options set in the '.config'-file\n"
       << "* and options that might have been added in UserInput.\n"
       << "* If there was no '.config'-file, standard options were added.\n";
  for (auto const& [name, value] : options) {
    // A line break inside a name or value would start a new line in the file and be read as
    // another option.
    if (optiontext::hasControlCharacter(name) || optiontext::hasControlCharacter(value)) {
      m_logger->sendMessage(0, OutputChannel::WARNING,
                            "warning: option '" + optiontext::printable(name) + "' with value '" +
                                optiontext::printable(value) +
                                "' holds a control character and is not written to " + fileName + "\n");
      continue;
    }
    // The tab reads back as a single space, because the reader splits on whitespace.
    text << "  " << name << "\t" << value << "\n";
  }
  text << "End\n";

  // Never through a symbolic link planted under the name.
  if (!fixedfiles::write(fileName, text.str())) {
    // Only a file of ours is removed, never a directory or a link of that name.
    std::error_code ignored;
    // symlink_status looks at the link itself, not its target. The error code keeps both calls
    // from throwing, so the caller gets the exception below.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(fileName, ignored))) {
      std::filesystem::remove(fileName, ignored);
    }
    throw std::runtime_error(std::string("Could not write the optimizer options file '") + fileName + "'");
  }
}
