// The browser's debugging pipe is a POSIX socket pair; on Windows the
// browser tool reports that it is not available. Built on Windows only.
#include <string>

#include "common/errors.h"
#include "tools/devtools_pipe.h"

namespace kelvane::tools {

DevToolsPipe::DevToolsPipe() {
  throw BrowserActionError("The browser's debugging pipe is available on Linux and macOS only.");
}
DevToolsPipe::~DevToolsPipe() = default;
void DevToolsPipe::release_child_end() {}
void DevToolsPipe::close() {}
void DevToolsPipe::lost(const std::string& reason) { throw BrowserActionError(reason); }
bool DevToolsPipe::wait_for(short, Clock::time_point) { return false; }
void DevToolsPipe::write(std::string_view, Clock::time_point, const std::string&) { lost("not available"); }
bool DevToolsPipe::readable_now() { return false; }
std::optional<std::string_view> DevToolsPipe::read(Clock::time_point) { lost("not available"); }

}  // namespace kelvane::tools
