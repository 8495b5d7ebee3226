#pragma once

// A logger for runs through runRuvo whose report channels keep what they are sent, and the folder
// of the compiled models those runs load.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/Logger.hpp"
#include "parameterization/ParameterizationFakes.hpp"

namespace dtest
{
inline std::string modelDir() { return kelm_fixtures::modelDirectory().string(); }

inline std::string joined(const ptest::CaptureChannel& channel)
{
  std::string out;
  for (const auto& t : channel.texts) {
    out += t;
  }
  return out;
}

// The given channels (by default 0, 4, 5, 7, 9 and 10) keep what they are sent at STANDARD and
// above.
struct RunLogger
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::map<int, std::shared_ptr<ptest::CaptureChannel>> channels;
  explicit RunLogger(std::initializer_list<int> registered = {0, 4, 5, 7, 9, 10})
  {
    for (int c : registered) {
      channels[c] = std::make_shared<ptest::CaptureChannel>();
      logger->setLoggingChannel(c, channels[c]);
    }
  }
  std::string text(int c) const { return joined(*channels.at(c)); }
  std::size_t count(int c, const std::string& what) const
  {
    std::size_t n = 0;
    for (const auto& t : channels.at(c)->texts) {
      n += t.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};
} // namespace dtest
