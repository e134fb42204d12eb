// The core library's logger: standard error and syslog, as the settings say. Messages
// carry names from volumes that any user can write, so each string that a message
// carries is made printable before it goes out.

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "core/tarn_debug.h"
#include "tarncore/hooks.h"
#include "tarncore/settings.h"

namespace tarn {
namespace {

struct log_targets {
  bool to_stderr;
  bool to_syslog;
};

const log_targets& targets() {
  static const log_targets t = [] {
    const settings::core_settings s = settings::read();
    if (s.log_to_syslog) openlog("tarn", LOG_PID, LOG_DAEMON);
    return log_targets{s.log_to_stderr, s.log_to_syslog};
  }();
  return t;
}

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  const unsigned lead = byte(0);
  std::size_t length;
  unsigned low = 0x80, high = 0xbf;  // what the second byte may be
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
  else return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

void append_escaped_byte(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  switch (byte) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += "\\x"; out += digits[byte >> 4]; out += digits[byte & 15];
  }
}

// One printf conversion of `directive` (with the `stars` values its "*" took) for `value`.
template <typename T>
std::string convert(const std::string& directive, const int* stars, int star_count, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const auto print = [&](char* buffer, std::size_t size) {
    if (star_count == 0) return std::snprintf(buffer, size, directive.c_str(), value);
    if (star_count == 1) return std::snprintf(buffer, size, directive.c_str(), stars[0], value);
    return std::snprintf(buffer, size, directive.c_str(), stars[0], stars[1], value);
  };
#pragma GCC diagnostic pop
  char small[128];
  const int length = print(small, sizeof small);
  if (length < 0) return directive;
  if (std::size_t(length) < sizeof small) return std::string(small, std::size_t(length));
  std::string text(std::size_t(length) + 1, '\0');
  print(&text[0], text.size());
  text.resize(std::size_t(length));
  return text;
}

// printf's formatting, each "%s" argument made printable first. Takes the conversions
// that the library's messages use; the rest of a format with any other is kept as text.
std::string format_message(const char* format, va_list arguments) {
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* const start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    int stars[2];
    int star_count = 0;
    while (*p && std::string_view("-+ #0").find(*p) != std::string_view::npos) ++p;
    const auto width = [&] {
      if (*p == '*') {
        stars[star_count++] = va_arg(arguments, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    };
    width();
    if (*p == '.') {
      ++p;
      width();
    }
    std::string length;
    while (*p && std::string_view("hljztL").find(*p) != std::string_view::npos) length += *p++;
    if (!*p) return out + start;
    const char conversion = *p++;
    const std::string directive(start, p);
    const bool wide = length == "l" || length == "ll" || length == "z" || length == "j" || length == "t";
    switch (conversion) {
      case 's': {
        const char* text = va_arg(arguments, const char*);
        out += convert(std::string(start, p), stars, star_count,
                       tarn_debug::printable(text ? text : "(null)").c_str());
        break;
      }
      case 'd': case 'i': case 'c':
        out += wide ? convert(directive, stars, star_count, va_arg(arguments, long long))
                    : convert(directive, stars, star_count, va_arg(arguments, int));
        break;
      case 'u': case 'x': case 'X': case 'o':
        out += wide ? convert(directive, stars, star_count, va_arg(arguments, unsigned long long))
                    : convert(directive, stars, star_count, va_arg(arguments, unsigned));
        break;
      case 'f': case 'e': case 'g': case 'F': case 'E': case 'G':
        out += length == "L" ? convert(directive, stars, star_count, va_arg(arguments, long double))
                             : convert(directive, stars, star_count, va_arg(arguments, double));
        break;
      case 'p':
        out += convert(directive, stars, star_count, va_arg(arguments, void*));
        break;
      default:
        return out + start;
    }
  }
  return out;
}

// "2026-12-13T14:05:09Z tarn[4711]: ": when and which process, for lines of runs that
// share one terminal or file.
std::string stderr_prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char when[32] = "";
  if (gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  return std::string(when) + "tarn[" + std::to_string(::getpid()) + "]: ";
}

void write_out(int priority, const char* function, const std::string& text) {
  // Tests capture what went wrong; records of what went right are logged as ever.
  if (priority == LOG_ERR && hooks::capture_message(function, text)) return;
  const log_targets& t = targets();
  if (t.to_syslog) syslog(priority, "%s: %s", function, text.c_str());
  if (t.to_stderr) {
    // One write per message, so that lines of concurrent workers never interleave.
    const std::string line = stderr_prefix() + function + ": " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

tarn_debug::tarn_debug() = default;
tarn_debug::~tarn_debug() = default;

std::string tarn_debug::printable(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size() && at < limit) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : utf8_length(text, at);
    // Control bytes, and the C1 controls U+0080 to U+009F, which some terminals obey.
    const bool control = byte < 0x20 || byte == 0x7f || (byte == 0xc2 && length == 2 &&
                                                         static_cast<unsigned char>(text[at + 1]) < 0xa0);
    if (byte == '\\') {
      out += "\\\\";
    } else if (length == 0 || control) {
      length = length ? length : 1;
      for (std::size_t i = 0; i < length; ++i) append_escaped_byte(out, static_cast<unsigned char>(text[at + i]));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  if (at < text.size()) out += "...[" + std::to_string(text.size() - at) + " more bytes cut]";
  return out;
}

void tarn_debug::error(const char* function, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  write_out(LOG_ERR, function, format_message(format, arguments));
  va_end(arguments);
}

void tarn_debug::info(const char* function, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  write_out(LOG_INFO, function, format_message(format, arguments));
  va_end(arguments);
}

}  // namespace tarn
