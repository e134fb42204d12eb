// Volume file operations of the stubbing worker: directories on the backup volume, the
// copy between connections, appending text to a file, and failed collect files.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "stubber/copy_checksum.h"
#include "stubber/naming.h"
#include "stubber/stubber.h"
#include "stubber/volume_reads.h"

namespace tarn::stubber {

namespace {

constexpr unsigned long copy_chunk = 32768;
constexpr int append_flags = 65;  // O_WRONLY | O_CREAT

// Writes exactly `size` bytes from the start of `buffer` at `offset`, going on after a
// short write. Returns 0 or an errno.
int write_fully(tarn_api* api, const file_handle& file, const tarn_mem::buffer_handle& buffer,
                unsigned long size, unsigned long offset, int flags) {
  const long first = api->write(file, buffer, size, offset, flags);
  if (first < 0) return errno;
  if (first == 0 && size > 0) return EIO;
  unsigned long done = static_cast<unsigned long>(first);
  if (done >= size) return 0;
  const tarn_mem::buffer_handle rest = api->alloc_io_buffer(size - done);
  if (!rest) return ENOMEM;
  while (done < size) {
    std::memcpy(rest->get_base(), buffer->get_base() + done, size - done);
    const long n = api->write(file, rest, size - done, offset + done, flags);
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<unsigned long>(n);
  }
  return 0;
}

// Reads through `read` (an attribute's value or a list of names) into a buffer that grows
// to the 64 KiB that any of them fits in; nothing, with errno set, on failure.
template <class Read>
std::optional<std::string> read_growing(const Read& read) {
  for (std::size_t size = 4096;; size = 65536) {
    std::string bytes(size, '\0');
    iovec vector{bytes.data(), size};
    const long length = read(&vector);
    if (length >= 0) return bytes.substr(0, std::size_t(length));
    if (errno != ERANGE || size == 65536) return std::nullopt;
  }
}

// Adds `size` bytes of `file` from `offset` on to `checksum`: 0 or an errno.
int add_to_checksum(tarn_api* api, const file_handle& file, unsigned long offset, unsigned long size,
                    copy_checksum& checksum) {
  constexpr unsigned long block = 256 * 1024;
  const tarn_mem::buffer_handle buffer = api->alloc_io_buffer(size < block ? size : block);
  if (!buffer) return ENOMEM;
  for (unsigned long done = 0; done < size;) {
    const unsigned long part = size - done < block ? size - done : block;
    if (const int error = read_fully(api, file, buffer, part, offset + done)) return error;
    checksum.add(buffer->get_base(), part);
    done += part;
  }
  return 0;
}

// A user's attributes and the access ACL go with a copy. The system's own ("trusted.")
// never do: a snapshot taken after a stub run holds the live files' marks.
bool carried_attribute(const std::string& name) {
  return name.rfind("user.", 0) == 0 || name == "system.posix_acl_access";
}

}  // namespace

std::error_code stubber::create_directory(volume_handle volume, std::string path,
                                          std::string volume_name) {
  directory_made* directory;
  {
    std::lock_guard<std::mutex> lock(directories_mutex);
    directory = &made_directories[path];
  }
  std::lock_guard<std::mutex> lock(directory->mutex);
  if (directory->made) return success;
  const std::error_code result = backup_api->mkdir(volume, path, 0777);
  directory->made = result == success || result.value() == EEXIST;
  if (directory->made) return success;
  logger.error("stubber::create_directory", "Unable to create directory path %s in volume %s",
               path.c_str(), volume_name.c_str());
  return result;
}

std::error_code stubber::file_copy(tarn_api* source_api, tarn_api* target_api, file_handle source,
                                   unsigned long source_offset, file_handle target,
                                   unsigned long target_offset, unsigned long length,
                                   copy_checksum* checksum) {
  const char* const label = "stubber::file_copy";
  // Inside the storage where it can (local volumes on one file system). What it does not
  // copy, the chunks below do: where it cannot, or from where it stopped, so that a failed
  // read or write is reported as the chunks report it.
  const unsigned long start = source_offset;
  for (long copied; length != 0; length -= static_cast<unsigned long>(copied)) {
    copied = source_api->copy_range(source, source_offset, target, target_offset, length);
    if (copied <= 0) break;
    source_offset += static_cast<unsigned long>(copied);
    target_offset += static_cast<unsigned long>(copied);
  }
  // What the storage copied is read once more for the checksum, from its cache: in large
  // blocks that cost less than the chunks' reads and writes would.
  if (checksum && source_offset != start) {
    if (const int error = add_to_checksum(source_api, source, start, source_offset - start, *checksum)) {
      report(label, "Failed to read data from offset [%llu] error [%d]", static_cast<unsigned long long>(start),
             error);
      return std::error_code(error, std::generic_category());
    }
  }
  const tarn_mem::buffer_handle buffer = length ? source_api->alloc_io_buffer(copy_chunk) : nullptr;
  if (length && !buffer) {
    report(label, "Failed to read data from offset [%llu] error [%d]",
                 static_cast<unsigned long long>(source_offset), ENOMEM);
    return std::error_code(ENOMEM, std::generic_category());
  }
  for (unsigned long remaining = length; remaining != 0;) {
    const unsigned long chunk = remaining < copy_chunk ? remaining : copy_chunk;
    if (const int error = read_fully(source_api, source, buffer, chunk, source_offset)) {
      report(label, "Failed to read data from offset [%llu] error [%d]",
                   static_cast<unsigned long long>(source_offset), error);
      return std::error_code(error, std::generic_category());
    }
    source_offset += chunk;
    if (checksum) checksum->add(buffer->get_base(), chunk);
    if (const int error = write_fully(target_api, target, buffer, chunk, target_offset, 0)) {
      report(label, "Failed to write data to offset [%llu] error [%d]",
                   static_cast<unsigned long long>(target_offset), error);
      return std::error_code(error, std::generic_category());
    }
    target_offset += chunk;
    remaining -= chunk;
  }
  return success;
}

// Storage that keeps no attributes has none to copy; storage that does must take them.
bool stubber::copy_user_attributes(const file_handle& source, const file_handle& target) {
  const auto names = read_growing([&](iovec* vector) { return snap_api->flistxattr(source, vector); });
  if (!names) return errno == ENOTSUP;
  for (std::size_t at = 0, end; at < names->size(); at = end + 1) {
    end = std::min(names->find('\0', at), names->size());
    const std::string name = names->substr(at, end - at);
    if (!carried_attribute(name)) continue;
    auto value = read_growing([&](iovec* vector) { return snap_api->fgetxattr(source, name, vector); });
    if (!value) return false;
    iovec vector{value->data(), value->size()};
    if (backup_api->fsetxattr(target, name, &vector, 0) != success) return false;
  }
  return true;
}

// Appends at the size that the fresh handle reports: the caller is the file's only writer.
void stubber::write_to_file(tarn_api* api, volume_handle volume, std::string path,
                            std::string text) {
  const file_handle file = api->open(volume, path, append_flags);
  if (!file) return;
  const tarn_mem::buffer_handle buffer = api->alloc_io_buffer(text.size() + 1);
  if (buffer) {
    std::memcpy(buffer->get_base(), text.data(), text.size());
    write_fully(api, file, buffer, text.size(), file->get_file_size(), append_flags);
  }
  api->close(file);
}

file_handle stubber::open_lock_file(const std::string& backup_directory) {
  return backup_api->open(backup_volume, naming::lock_file_path(backup_directory), O_RDWR | O_CREAT);
}

// Whether `path` names the file that `file` has open: a lock taken on a file that another
// has since replaced or removed excludes nobody.
bool stubber::still_named(const file_handle& file, const std::string& path) {
  const file_handle named = backup_api->open(backup_volume, path, O_RDONLY);
  struct stat held{}, found{};
  const bool same = named && backup_api->fstat(file, &held) == success &&
                    backup_api->fstat(named, &found) == success && held.st_dev == found.st_dev &&
                    held.st_ino == found.st_ino;
  if (named) backup_api->close(named);
  return same;
}

int stubber::read_copy_source(const std::string& target_path, std::string& source) {
  return read_attribute(backup_api, backup_volume, target_path, source_attribute, source);
}

// Under the target's lock, a partial copy can only be a dead run's, and so can a copy that
// one replaced and kept aside. Each is looked for first: most targets have neither, and
// looking costs less than an unlink.
void stubber::remove_dead_runs_copies(const std::string& target_path) {
  for (const std::string& working : {naming::partial_copy_path(target_path), naming::replaced_copy_path(target_path)}) {
    std::string ignored;
    if (read_copy_source(working, ignored) != ENOENT) backup_api->unlink(backup_volume, working);
  }
}

// write_to_file appends at the size it has just read: a container that names a collect
// file twice has two workers append to one failed collect file, one after the other.
void stubber::create_failed_collectfile(std::string failed_list, std::string failed_path) {
  if (failed_list.empty()) return;
  {
    std::lock_guard<std::mutex> lock(failed_file_mutex);
    write_to_file(livefs_api, livefs_volume, failed_path, failed_list);
  }
  std::lock_guard<std::mutex> lock(list_mutex);
  delete_collect_files.push_back(failed_path);
}

void stubber::record_failure(const std::string& failed_path, failed_scan_file failure) {
  std::lock_guard<std::mutex> lock(failures_mutex);
  run_failures[failed_path].push_back(std::move(failure));
}

bool stubber::take_failures(const std::string& failed_path, std::vector<failed_scan_file>& failures) {
  std::lock_guard<std::mutex> lock(failures_mutex);
  const auto found = run_failures.find(failed_path);
  if (found == run_failures.end()) return false;
  failures.swap(found->second);  // a second entry of the same path finds nothing left
  return true;
}

}  // namespace tarn::stubber
