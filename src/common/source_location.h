// Where in the source a piece of code is: file, line and function.
//
// `SourceLocation::current()` used as a default argument takes the caller's
// location, since the compiler evaluates the builtins of a default argument
// at the call site. The builtins are those of g++ and clang alike, so every
// compiler the project builds with fills the same fields.
#pragma once

#include <cstdint>

namespace veltar {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, std::uint_least32_t line,
                           const char* function) noexcept
      : file_(file), line_(line), function_(function) {}

  const char* file_;
  std::uint_least32_t line_;
  const char* function_;
};

}  // namespace veltar
