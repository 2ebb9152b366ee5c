// consumer PROMPT [TASK_TYPE]: asks the default session and prints the
// answer; log lines arrive through the library's log sink.
#include <kelvane/kelvane.h>

#include <iostream>

#include "common/errors.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  kelvane::set_log_sink([](const kelvane::LogRecord& record) {
    if (record.level >= kelvane::LogLevel::WARN)
      std::cout << "log " << record.channel << ": " << record.message << '\n';
  });
  try {
    const std::string answer = argc == 3 ? kelvane::ask(argv[1], std::string(argv[2])) : kelvane::ask(argv[1]);
    std::cout << "KELVANE " << kelvane::kVersion << ": " << answer << '\n';
  } catch (const kelvane::Error& e) {
    std::cerr << consumer::describe(e.what()) << '\n';
    return 1;
  }
}
