/*
 * Attaches one in-memory sink to each named channel and takes it off again at destruction.
 * Messages pass from the logger to the sink, which stores them as text; lines() and count() work
 * on copies. The loggers' sink lists change without a lock here, so create and destroy a capture
 * while no other thread logs to those channels.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "common/logging.h"

namespace kelvane::testing {

namespace {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // The base class holds this same mutex while it calls sink_it_, so the copy never sees a
    // half-added line.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    lines_.push_back(std::string(level.data(), level.size()) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers;
};

LogCapture::LogCapture(std::vector<std::string> channels) : impl_(std::make_unique<Impl>()) {
  for (const auto& name : channels) {
    auto logger = logging::channel(name);
    // The level must be saved before it is lowered, or the destructor would restore debug.
    impl_->loggers.emplace_back(logger, logger->level());
    logger->sinks().push_back(impl_->sink);
    logger->set_level(spdlog::level::debug);
  }
}

LogCapture::~LogCapture() {
  for (auto& [logger, level] : impl_->loggers) {
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
    logger->set_level(level);
  }
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

std::size_t LogCapture::count(const std::string& text) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

}  // namespace kelvane::testing
