// Log text made safe to show on an operator's terminal. The core's output
// is captured into its log, and part of it comes from the network: escape
// sequences in it could move the cursor, rewrite earlier lines or set the
// window's title. Control characters other than tab and line feed become
// visible escapes ("\x1b"; C1 controls "\u009b"), a carriage return only
// where it ends a line (CR LF) passes, and bytes that are not UTF-8 become
// U+FFFD, each maximal invalid sequence one.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Streams a log through the escaping chunk by chunk: a UTF-8 sequence or a
// CR LF split between two chunks is held back until the next one.
class TerminalText {
 public:
  // The shown text of `bytes` and of what was held back before them.
  std::string feed(std::string_view bytes);
  // The shown text of what is still held back (the input ended).
  std::string finish();

 private:
  std::string held_;
};

// The whole of `bytes` at once: feed, then finish.
std::string terminal_text(std::string_view bytes);

}  // namespace zel
