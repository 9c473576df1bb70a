// Reads each line of stdin as a request and prints "ok" or the reader's
// error message, for comparison with serde_json's answers.
#include <iostream>
#include <string>

#include "protocol/request.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = zel::parse_request(line);
    std::cout << (request ? std::string("ok") : request.error().message()) << '\n';
  }
}
