// Move-only owners for Windows handles and system-allocated buffers.
//
// `UniqueAny<Traits>` closes its value exactly once, on every path; closing
// keeps the thread's last-error value intact so a failure read right after a
// cleanup is still the failure of interest. Handles whose failure value is
// null (CreateJobObjectW, OpenProcess) and those whose failure value is
// INVALID_HANDLE_VALUE (CreateFileW, CreateNamedPipeW) get separate types.
#pragma once

#include <windows.h>

#include <utility>

namespace zel::win {

template <class Traits>
class UniqueAny {
 public:
  using pointer = typename Traits::pointer;

  UniqueAny() = default;
  explicit UniqueAny(pointer value) : value_(value) {}
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  UniqueAny(UniqueAny&& other) noexcept : value_(other.take()) {}
  UniqueAny& operator=(UniqueAny&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }
  ~UniqueAny() { reset(); }

  bool valid() const { return Traits::valid(value_); }
  explicit operator bool() const { return valid(); }
  pointer get() const { return value_; }

  // Gives ownership away.
  [[nodiscard]] pointer take() { return std::exchange(value_, Traits::invalid()); }

  void reset(pointer value = Traits::invalid()) {
    pointer old = std::exchange(value_, value);
    if (Traits::valid(old)) {
      const DWORD saved = GetLastError();
      Traits::close(old);
      SetLastError(saved);
    }
  }

  // Releases the old value, then hands out the slot for an out-parameter.
  pointer* put() {
    reset();
    return &value_;
  }

 private:
  pointer value_ = Traits::invalid();
};

struct NullHandleTraits {
  using pointer = HANDLE;
  static pointer invalid() { return nullptr; }
  static bool valid(pointer h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(pointer h) { CloseHandle(h); }
};

struct FileHandleTraits : NullHandleTraits {
  static pointer invalid() { return INVALID_HANDLE_VALUE; }
};

struct ModuleTraits {
  using pointer = HMODULE;
  static pointer invalid() { return nullptr; }
  static bool valid(pointer m) { return m != nullptr; }
  static void close(pointer m) { FreeLibrary(m); }
};

template <class T>
struct LocalAllocTraits {
  using pointer = T;
  static pointer invalid() { return nullptr; }
  static bool valid(pointer p) { return p != nullptr; }
  static void close(pointer p) { LocalFree(reinterpret_cast<HLOCAL>(p)); }
};

struct ServiceHandleTraits {
  using pointer = SC_HANDLE;
  static pointer invalid() { return nullptr; }
  static bool valid(pointer h) { return h != nullptr; }
  static void close(pointer h) { CloseServiceHandle(h); }
};

struct RegistryKeyTraits {
  using pointer = HKEY;
  static pointer invalid() { return nullptr; }
  static bool valid(pointer k) { return k != nullptr; }
  static void close(pointer k) { RegCloseKey(k); }
};

// Handles whose failure value is null.
using UniqueHandle = UniqueAny<NullHandleTraits>;
// Handles whose failure value is INVALID_HANDLE_VALUE.
using UniqueFile = UniqueAny<FileHandleTraits>;
// Service Control Manager and service handles (advapi32).
using UniqueServiceHandle = UniqueAny<ServiceHandleTraits>;
// Registry keys (RegCreateKeyExW, RegOpenKeyExW).
using UniqueRegistryKey = UniqueAny<RegistryKeyTraits>;
// Libraries loaded with LoadLibraryExW.
using UniqueModule = UniqueAny<ModuleTraits>;
// Buffers the system allocated with LocalAlloc.
template <class T>
using UniqueLocal = UniqueAny<LocalAllocTraits<T>>;

}  // namespace zel::win
