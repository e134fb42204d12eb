#pragma once

// The audit of a stubbed container: whether every live file that its collect files list
// is marked, and whether the copy that its mark names is there, is the copy of that file
// and holds the snapshot's version. It reads through the stubber's connections and
// writes nothing. The host program's "verify" runs it.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "stubber/stubber.h"

namespace tarn::stubber::audit {

// Problem kinds, as they are printed.
namespace kind {
const char* const not_stubbed = "not stubbed";       // no "trusted.farstow.mtime"
const char* const wrong_mark = "wrong mark";         // no uuid mark, or one naming another path
const char* const missing_live = "missing live file";
const char* const missing_copy = "missing copy";
const char* const wrong_source = "wrong source";     // the copy records another file, or none
const char* const no_snapshot = "no snapshot file";  // nothing to compare the copy with
const char* const wrong_size = "wrong size";
const char* const wrong_content = "wrong content";   // found with checksum only
const char* const changed = "changed since stubbed";  // live mtime differs from its mark
const char* const unreadable = "unreadable";          // an error other than absence
const char* const unreadable_list = "unreadable collect file";
const char* const left_over = "partial copy left";   // a working file beside the target
}  // namespace kind

// What a copy was judged against, as printed: the snapshot's file; the live file, while
// its size and mtime to the nanosecond are still those that the copy records; the copy's
// own record alone (the copy is what it was when made); or nothing, for a copy made
// before copies had records, whose snapshot is gone.
namespace reference {
const char* const snapshot = "snapshot";
const char* const live = "live";
const char* const record = "record";
const char* const none = "none";
}  // namespace reference

struct problem {
  std::string kind;
  std::string live_path;    // the scan file, or the collect file that could not be read
  std::string target_path;  // where its copy lies when stubbing formed it; empty for a list
  std::string reference;    // what its copy was judged against, once it came to that
  std::string marked;       // a wrong mark: what the uuid mark names, when there is one
};

struct sound_file {
  std::string live_path;
  std::string target_path;
  std::string reference;
};

struct report {
  std::size_t files = 0;  // scan files checked
  std::size_t sound = 0;  // of them, with no problem
  std::vector<problem> problems;
  std::vector<sound_file> sound_files;  // with options::list_sound, in list order
  std::map<std::string, std::size_t> references;  // copies judged against each reference
  std::size_t unrecorded = 0;  // copies without a record, made before copies had them
  // Problems per kind, in the order printed.
  std::map<std::string, std::size_t> counts() const;
};

struct options {
  // Compare the copy's bytes with its reference's, not only sizes, and with the checksum
  // that it records.
  bool checksum = false;
  bool list_sound = false;  // list the sound live files, which may be released
};

// Checks every scan file of every collect file that `container` lists. False when the
// container cannot be read (the reader logs why).
bool verify_container(stubber& s, const std::string& container, const options& o, report& r);

// One line per problem ("kind: live path -> target path"), then a summary line.
void print_text(const report& r, std::FILE* out);
// One JSON object per problem, then a summary object, one per line.
void print_json(const report& r, std::FILE* out);

}  // namespace tarn::stubber::audit
