// Puts a stand-in into a process-wide seam (a table of calls) for one scope
// and the saved value back on every way out, a failed ASSERT included.
#pragma once

#include <utility>

namespace zel::testing {

template <class T>
class ScopedSeam {
 public:
  ScopedSeam(T& seam, T stand_in) : seam_(seam), saved_(std::exchange(seam, std::move(stand_in))) {}
  // Keeps the seam as it is; the test changes single entries.
  explicit ScopedSeam(T& seam) : seam_(seam), saved_(seam) {}
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
  ~ScopedSeam() { seam_ = std::move(saved_); }

  const T& saved() const { return saved_; }

 private:
  T& seam_;
  T saved_;
};

}  // namespace zel::testing
