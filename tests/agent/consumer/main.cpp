/*
 * Asks one question through the library and prints the answer; the exit code is 2 for a wrong
 * argument count, 1 for a library error, otherwise 0.
 */
#include <kelvane/kelvane.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const std::string answer = kelvane::ask(argv[1]);
    std::cout << "KELVANE " << kelvane::kVersion << ": " << answer << '\n';
  } catch (const kelvane::Error& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
