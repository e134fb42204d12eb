#pragma once

// Text as a JSON string for the host program's output: made printable as messages are
// (so that it is valid UTF-8 and holds no control bytes), then quoted.

#include <string>

#include "core/tarn_debug.h"

namespace tarn::stubber {

inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : tarn_debug::printable(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace tarn::stubber
