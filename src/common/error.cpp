/*
 * Builds errors and renders them as text. The factories record the code and the call beside the
 * message; context() changes only the message and the causes, so both survive any wrapping.
 * long_form() prints the causes in stored order, outermost first.
 */
#include "common/error.h"

#include <cstdio>

namespace zel {

Error Error::os(std::string system_text, std::uint32_t code, std::string call) {
  Error error(std::move(system_text) + " (os error " + std::to_string(code) + ")");
  error.os_code_ = code;
  error.call_ = std::move(call);
  return error;
}

Error Error::coded(std::string message, std::uint32_t code, std::string call) {
  Error error(std::move(message));
  error.os_code_ = code;
  error.call_ = std::move(call);
  return error;
}

Error Error::context(std::string message) && {
  // Moves the old message out before it is replaced. Wrapping "a" in "b" and then in "c" leaves
  // the message "c" with the causes "b", "a".
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

namespace {

// Appends `text`, indenting every line after the first like the first.
void append_indented(std::string& out, const std::string& text, const std::string& first_prefix) {
  const std::string continuation(first_prefix.size(), ' ');
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += continuation;
  }
}

}  // namespace

std::string Error::long_form() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes_.size() > 1;
  for (std::size_t n = 0; n < causes_.size(); ++n) {
    out += '\n';
    std::string prefix = "    ";
    if (numbered) {
      char buffer[32];
      // Seven characters while n is below 100000, so further lines of a cause are indented by
      // seven spaces.
      std::snprintf(buffer, sizeof buffer, "%5zu: ", n);
      prefix = buffer;
    }
    append_indented(out, causes_[n], prefix);
  }
  return out;
}

std::string Error::long_form_with_call() const {
  std::string out = long_form();
  if (!call_.empty()) out += "\nfailed call: " + call_;
  return out;
}

}  // namespace zel
