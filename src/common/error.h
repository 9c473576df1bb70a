// Error values shared by the whole program.
//
// An `Error` is a one-line message plus the chain of causes beneath it,
// outermost first, and, for an operating-system error, the name of the call
// that failed. Operations return `Result<T>`: the value, or the error.
// Nothing here throws; a broken invariant ends the process instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system failure: "{text} (os error {code})". `code` is kept
  // so callers can branch on expected codes; `call` names the failing
  // function (e.g. "CreateFileW") beside the message, never inside it, since
  // answers and log lines carry the message as the system wrote it.
  static Error os(std::string system_text, std::uint32_t code, std::string call = {});
  // A failure whose text is fixed elsewhere (it already holds the code as
  // that text wants it), keeping the code and the call for callers.
  static Error coded(std::string message, std::uint32_t code, std::string call = {});

  // Wraps this error under a new top-level message; the old message and its
  // causes move beneath it.
  [[nodiscard]] Error context(std::string message) &&;

  // The same error (code, causes) with `prefix` put before its message: the
  // one way to say where an error happened, e.g. "spawn route print: ".
  [[nodiscard]] Error prefixed(std::string_view prefix) && {
    message_.insert(0, prefix);
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The platform code of the innermost operating-system error, if any.
  std::optional<std::uint32_t> os_code() const { return os_code_; }
  // The call that failed with that code; empty when none was recorded.
  const std::string& call() const { return call_; }

  // The message, then a blank line, "Caused by:" and the causes: one cause is
  // indented four spaces, several are numbered from 0 in five columns. This
  // is the form "Error: " and the helper's fixed log lines carry, so it never
  // shows the call.
  std::string long_form() const;

  // The long form, then "failed call: {call}" on a line of its own when a
  // call is recorded: for the client's own reports and log lines whose text
  // nothing else fixes.
  std::string long_form_with_call() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::uint32_t> os_code_;
  std::string call_;
};

// The value of an operation, or the error that stopped it.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace zel
