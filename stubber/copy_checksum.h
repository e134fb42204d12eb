#pragma once

// The checksum that a copy records of its bytes, taken as they pass on their way from the
// snapshot to the backup volume: XXH3 with 128 bits (xxHash 0.8). On x86 the library's
// dispatcher hashes with the widest vector unit that the machine has.

#include <string>

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

namespace tarn::stubber {

class copy_checksum {
 public:
  copy_checksum() { XXH3_128bits_reset(&state); }
  void add(const char* bytes, std::size_t size) { XXH3_128bits_update(&state, bytes, size); }
  // 32 lower-case hex digits, most significant first (xxHash's canonical form).
  std::string hex() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : canonical.digest) {
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
    return text;
  }

 private:
  XXH3_state_t state;
};

}  // namespace tarn::stubber
