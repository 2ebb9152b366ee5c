// Captures what the named log channels write while it lives. Lowers the
// channels to "debug" meanwhile and restores their level afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kelvane::testing {

class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> channels);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line as "<level> <message>" ("warning Provider ..."), oldest first.
  std::vector<std::string> lines() const;
  // How many captured lines contain `text`.
  std::size_t count(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
