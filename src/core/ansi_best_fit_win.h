// The best-fit judgement of this system's ANSI code page (GetACP), the one
// the core's ANSI command line is converted with.
#pragma once

#include <optional>
#include <string>

namespace zel {

// See BestFit (core/ansi_best_fit.h). Asked of the system at every call, so
// a changed code page counts at the next launch. A UTF-8 code page has no
// best-fit characters. When the exact conversion is refused, the plain form
// is returned, so that it is judged by what a core would see.
std::optional<std::string> system_best_fit(char32_t c);

}  // namespace zel
