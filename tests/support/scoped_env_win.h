// Sets an environment variable of this process for one scope and puts the
// previous value (or its absence) back afterwards.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace zel::testing {

class ScopedEnv {
 public:
  // `value` nullptr removes the variable for the scope.
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring old(size, L'\0');
      old.resize(GetEnvironmentVariableW(name, old.data(), size));
      previous_ = std::move(old);
    }
    SetEnvironmentVariableW(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

}  // namespace zel::testing
