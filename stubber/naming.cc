#include "stubber/naming.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <boost/filesystem/path.hpp>
#include <boost/tokenizer.hpp>

namespace tarn::stubber::naming {

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string collect_prefix(const std::string& collect_file) {
  const std::string name = base_name(collect_file);
  const boost::char_separator<char> dash("-");
  const boost::tokenizer<boost::char_separator<char>> tokens(name, dash);
  return tokens.begin() == tokens.end() ? std::string() : *tokens.begin();
}

std::string backup_directory(const std::string& collect_prefix, const std::string& snap_time) {
  return collect_prefix + "/" + snap_time;
}

std::string target_path(const std::string& backup_directory, const std::string& scan_file) {
  return backup_directory + "/" + boost::filesystem::path(scan_file).filename().string();
}

namespace {

constexpr std::size_t name_max = 255;
constexpr std::size_t long_name_kept = 200;
const char* const partial_suffix = "tarn-partial";
const char* const replaced_suffix = "tarn-replaced";
const char* const lock_file_name = ".tarn-locks";

// FNV-1a: the same name gives the same value in every build and on every node, so that a
// later run finds what a killed one left and all runs lock the same byte for a target.
std::uint64_t fnv1a(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string name_hash(const std::string& name) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
  return text;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ".<name>.tarn-partial", ".<name>.tarn-replaced", or for a long name ".<its first 200
// bytes>.<16 hex digits>".
bool working_copy_form(const std::string& name) {
  if (name.empty() || name[0] != '.') return false;
  if (ends_with(name, std::string(".") + partial_suffix) || ends_with(name, std::string(".") + replaced_suffix))
    return true;
  const std::size_t dot = 1 + long_name_kept;
  return name.size() == dot + 17 && name[dot] == '.' &&
         name.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos;
}

// ".<name>.<suffix>" beside the target, or for a long name ".<its first 200 bytes>.<a
// hash of the name and `salt`>".
std::string working_copy_path(const std::string& target_path, const char* suffix, const std::string& salt) {
  const auto slash = target_path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : target_path.substr(0, slash + 1);
  const std::string name = base_name(target_path);
  std::string working = "." + name + "." + suffix;
  if (working.size() > name_max) working = "." + name.substr(0, long_name_kept) + "." + name_hash(name + salt);
  return directory + working;
}

}  // namespace

std::error_code read_snap_time(tarn_api* live_api, const volume_handle& live_volume,
                               const std::string& collect_prefix, std::string& snap_time) {
  const char* const attribute = "user.snap_time";
  snap_time = default_snap_time;
  iovec probe{nullptr, 0};
  const long length = live_api->getxattr(live_volume, collect_prefix, attribute, &probe);
  if (length == -1) return success;
  const tarn_mem::buffer_handle buffer = live_api->alloc_io_buffer(length + 1);
  if (!buffer) return std::error_code(ENOMEM, std::generic_category());
  std::memset(buffer->get_base(), 0, std::size_t(length) + 1);
  iovec value{buffer->get_base(), std::size_t(length) + 1};
  if (live_api->getxattr(live_volume, collect_prefix, attribute, &value) == -1) return success;
  snap_time.assign(buffer->get_base(), strnlen(buffer->get_base(), std::size_t(length) + 1));
  return success;
}

std::string partial_copy_path(const std::string& target_path) {
  return working_copy_path(target_path, partial_suffix, "");
}

// A name holds no "/": the salt gives a hash that no partial copy's name has.
std::string replaced_copy_path(const std::string& target_path) {
  return working_copy_path(target_path, replaced_suffix, "/");
}

bool copyable_name(const std::string& name) {
  return plain_directory_name(name) && name != lock_file_name && !working_copy_form(name);
}

bool plain_directory_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string lock_file_path(const std::string& backup_directory) {
  return backup_directory + "/" + lock_file_name;
}

// Any byte of the file will do; the top bits are left clear so that the offset is a
// positive off_t on every backend.
std::uint64_t target_lock(const std::string& target_path) {
  return fnv1a(base_name(target_path)) >> 2;
}

std::string copy_record(const std::string& checksum, const struct stat& source) {
  return checksum.empty() ? "none - " + source_version(source)
                          : std::string(checksum_algorithm) + " " + checksum + " " + source_version(source);
}

std::string recorded_version(const std::string& record) {
  const auto first = record.find(' ');
  const auto second = first == std::string::npos ? first : record.find(' ', first + 1);
  return second == std::string::npos ? "" : record.substr(second + 1);
}

std::string source_version(const struct stat& record) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld %lld.%09ld", static_cast<long long>(record.st_size),
                static_cast<long long>(record.st_mtim.tv_sec), static_cast<long>(record.st_mtim.tv_nsec));
  return text;
}

}  // namespace tarn::stubber::naming
