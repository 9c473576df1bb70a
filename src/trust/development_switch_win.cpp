/*
 * An absent variable gives false; a present one is converted to UTF-8 because the rule compares
 * narrow text.
 */
#include "trust/development_switch_win.h"

#include "common/win/environment_win.h"
#include "common/win/text_win.h"

namespace zel {

bool helper_development_mode() {
  // The literal is NUL-terminated.
  const auto value = win::unicode_env(trust::DEVELOPMENT_SWITCH_W.data());
  return value && trust::development_switch_opens(win::to_utf8(*value));
}

}  // namespace zel
