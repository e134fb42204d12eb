#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/tarn_visibility.h"

namespace tarn {

// The core library's logger. Messages go where the library's settings send them
// (standard error and syslog by default); on standard error each line begins with the
// UTC time and the process id. Every string argument is passed through printable().
// Safe under concurrent calls.
class TARNCORE_API tarn_debug {
 public:
  tarn_debug();
  ~tarn_debug();

  // One message at error level: `function` names the caller, the rest is printf-style.
  void error(const char* function, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));
  // The same at informational level: records of what a run did.
  void info(const char* function, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  // `text` as one safe line: backslashes doubled, control bytes (line feeds, carriage
  // returns, terminal escapes) and bytes that are no valid UTF-8 written as \n, \r, \t or
  // \xNN, and what goes beyond `limit` bytes cut, with a mark that says how much.
  static std::string printable(std::string_view text, std::size_t limit = 4096);
};

}  // namespace tarn
