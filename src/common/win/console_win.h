// Console text: UTF-16 through WriteConsoleW on a console (so Chinese texts
// show whatever the code page), raw UTF-8 bytes when redirected.
#pragma once

#include <string_view>

namespace zel {

void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);

// Whether standard output is a console (not a file, pipe or nothing).
bool stdout_is_console();
// Whether standard error is a console.
bool stderr_is_console();

}  // namespace zel
