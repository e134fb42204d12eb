// tarn-stubber: runs one operation of the stubber from a shell or a scheduler.

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "core/tarn_debug.h"
#include "core/tarn_utils.h"
#include "host/run_trace.h"
#include "stubber/audit.h"
#include "stubber/stubber.h"

namespace {

const char* const program = "tarn-stubber";
const char* const version = TARN_VERSION;

// The second %s is the default settings file, so the help names the same path that settings_file
// reports.
void print_usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s [OPTION]... OPERATION LIVE_VOLUME BACKUP_VOLUME CONTAINER\n"
               "Run one operation on the collect files listed in CONTAINER, a file on LIVE_VOLUME.\n"
               "\n"
               "Operations (or their codes):\n"
               "  stub      (1)  copy the listed files from the live volume's snapshot to\n"
               "                 BACKUP_VOLUME and mark each live file with where its copy lies\n"
               "  delete    (2)  remove the copies that the listed collect files name, and the\n"
               "                 marks of the live files that name them\n"
               "  truncate  (3)  hand each collect file to the archive tool farstow\n"
               "  verify         check that every listed live file is marked and that the\n"
               "                 copy its mark names is there and complete; writes nothing\n"
               "\n"
               "Options:\n"
               "  -q, --quiet        show no progress line\n"
               "      --progress     show the progress line on standard error even when it\n"
               "                     is no terminal (one line at a time)\n"
               "  -j, --json         print JSON objects on standard output, one per line: for\n"
               "                     verify its problems, otherwise a start event, one event\n"
               "                     per collect file done with, and a summary\n"
               "      --report FILE  write a JSON document to FILE at the end: for each collect\n"
               "                     file, its scan files done, the one that failed and why,\n"
               "                     and those not reached\n"
               "  -c, --checksum     verify: compare the copies' bytes, not only their sizes, and\n"
               "                     their recorded checksums\n"
               "      --sound        verify: also list the sound live files, which may be\n"
               "                     released, one a line (\"sound: LIVE -> COPY\")\n"
               "  -h, --help         show this help and exit\n"
               "  -V, --version      show the version and exit\n"
               "\n"
               "The snapshot is the one that /run/gluster/shared_storage/livefs.json names.\n"
               "Settings are read from %s (or the file that\n"
               "TARNCORE_CONFIG names). On a terminal, progress is shown on standard error.\n"
               "Messages, and a summary record of each run, go to standard error and syslog.\n"
               "\n"
               "Exit status: 0 on success, 1 when the operation failed or could not start\n"
               "(verify: when it found a problem), 2 on a usage error.\n",
               program, tarn::tarn_utils::settings_file());
}

// Returns 2, the exit status the help gives for usage errors, so main can return its result
// directly.
int usage_error(const char* text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, text, program);
  return 2;
}

// The operation code of a name or number; 0 when there is none.
int operation_code(const std::string& name) {
  // "verify" maps to 0 like an unknown name, since it has no code; main tells the two apart by
  // name.
  if (name == "stub" || name == "1") return 1;
  if (name == "delete" || name == "2") return 2;
  if (name == "truncate" || name == "3") return 3;
  return 0;
}

const tarn::tarn_debug host_log;

// Logs through host_log under the program's name and returns 1, the failure exit status.
int failure(const std::string& text) {
  host_log.error(program, "%s", text.c_str());
  return 1;
}

// Exit status 0 when every listed file is sound, 1 otherwise.
int verify(const char* live, const char* backup, const char* container,
           const tarn::stubber::audit::options& checks, bool json) {
  // The stubber is built on the two volumes for their handles; no operation code is given to it.
  // verify_container fails only when the container's own list cannot be read; problems inside its
  // collect files are reported, not treated as failure.
  tarn::stubber::stubber stubber(live, backup);
  tarn::stubber::audit::report report;
  if (!tarn::stubber::audit::verify_container(stubber, container, checks, report))
    return failure(std::string("cannot read the container ") + container);
  if (json) tarn::stubber::audit::print_json(report, stdout);
  else tarn::stubber::audit::print_text(report, stdout);
  // Any problem at all, even a left-over working file, gives exit status 1.
  return report.problems.empty() ? 0 : 1;
}

struct run_options {
  tarn::host::run_trace::outputs shown;
  const char* report_file = nullptr;
};

// What the run is asked to do, read before it: a failed stub run removes its container
// and collect files.
void read_what_is_asked(tarn::stubber::stubber& s, const std::string& container, tarn::host::run_trace& trace) {
  // When the container cannot be read nothing is expected and the run's own events alone fill the
  // trace; a collect file whose scan list cannot be read keeps no expected list and is marked
  // "unread" in the report.
  std::vector<std::string> collect_files;
  if (s.create_set_of_files(s.livefs_volname, s.livefs_volume, s.livefs_api, collect_files, container) != tarn::success)
    return;
  trace.expect(collect_files);
  for (const std::string& collect_file : collect_files) {
    std::vector<std::string> scan_files;
    if (s.create_set_of_files(s.livefs_volname, s.livefs_volume, s.livefs_api, scan_files, collect_file) ==
        tarn::success)
      trace.expect(collect_file, scan_files);
  }
}

int run(const tarn::host::run_request& request, const run_options& o) {
  // Opened before the run, so that a report that cannot be written stops it untouched.
  std::FILE* report = nullptr;
  if (o.report_file && !(report = std::fopen(o.report_file, "w")))
    return failure(std::string("cannot write the report ") + o.report_file + ": " + std::strerror(errno));
  tarn::stubber::stubber s(request.live_volume, request.backup_volume);
  tarn::host::run_trace trace(request, o.shown);
  // The lists are read only when a report is asked for.
  if (report) read_what_is_asked(s, request.container, trace);
  // The observer is attached before started and init, so every callback of the run reaches the
  // trace.
  s.observe(&trace);
  trace.started();
  // init runs the whole operation on the container; 0 is success, anything else maps to exit
  // status 1.
  const int result = s.init(request.container, request.operation);
  // finished stops the progress ticker and prints the summary before report reads the states.
  trace.finished(result);
  if (report) {
    const std::string document = trace.report(result);
    // A failed write or close turns even a successful run into exit status 1.
    const bool written = std::fputs(document.c_str(), report) >= 0;
    if (std::fclose(report) != 0 || !written)
      return failure(std::string("cannot write the report ") + o.report_file);
  }
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false, json = false, force_progress = false;
  run_options o;
  tarn::stubber::audit::options checks;
  // The long-only options take values from 256 up, beyond every char value getopt_long returns for
  // a short option.
  enum { progress_option = 256, report_option, sound_option };
  static const option options[] = {{"quiet", no_argument, nullptr, 'q'},
                                   {"progress", no_argument, nullptr, progress_option},
                                   {"json", no_argument, nullptr, 'j'},
                                   {"report", required_argument, nullptr, report_option},
                                   {"checksum", no_argument, nullptr, 'c'},
                                   {"sound", no_argument, nullptr, sound_option},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
  // getopt_long returns '?' both for an unknown option and for --report without its FILE; both end
  // in the same usage error.
  for (int c; (c = getopt_long(argc, argv, "qcjhV", options, nullptr)) != -1;) {
    switch (c) {
      case 'q': quiet = true; break;
      case progress_option: force_progress = true; break;
      case 'c': checks.checksum = true; break;
      case sound_option: checks.list_sound = true; break;
      case 'j': json = true; break;
      case report_option: o.report_file = optarg; break;
      case 'h': print_usage(stdout); return 0;
      case 'V': std::printf("%s %s\n", program, version); return 0;
      default: return usage_error("unknown option");
    }
  }
  // Exactly four operands must remain after the options.
  if (argc - optind != 4) return usage_error("expected OPERATION LIVE_VOLUME BACKUP_VOLUME CONTAINER");
  const std::string operation = argv[optind];
  // run_request lists the container first, so the operands are taken out of order: argv[optind +
  // 3] is CONTAINER, optind + 1 LIVE_VOLUME and optind + 2 BACKUP_VOLUME.
  const tarn::host::run_request request{operation_code(operation), argv[optind + 3], argv[optind + 1],
                                        argv[optind + 2]};
  if (request.container.empty()) return usage_error("CONTAINER is empty");
  // verify has code 0 too, so only other names with code 0 are unknown.
  if (operation != "verify" && request.operation == 0)
    return usage_error(("unknown operation '" + operation + "'").c_str());
  // For verify only --report is refused; for the other operations only --checksum and --sound are.
  // --json goes with both.
  if (operation == "verify" ? o.report_file != nullptr : checks.checksum || checks.list_sound)
    return usage_error("--checksum and --sound go with verify only, --report with the other operations");

  // An operator's mistake stops the run before it touches anything.
  if (const std::string problem = tarn::tarn_utils::settings_problem(); !problem.empty()) return failure(problem);
  // An exception from the volume check or from the operation becomes a logged failure with exit
  // status 1 instead of ending the program.
  try {
    if (const std::string problem = tarn::stubber::stubber::volume_problem(request.live_volume, request.backup_volume);
        !problem.empty())
      return failure(problem);
    // verify takes no notice of --quiet and --progress; they only set run's outputs below.
    if (operation == "verify")
      return verify(request.live_volume.c_str(), request.backup_volume.c_str(), request.container.c_str(), checks, json);
    o.shown.json = json;
    // The progress line goes to standard error, so that is the descriptor tested.
    o.shown.on_terminal = isatty(STDERR_FILENO);
    // --progress wins over --quiet; --quiet only turns off the default of showing progress on a
    // terminal.
    o.shown.progress = force_progress || (!quiet && o.shown.on_terminal);
    return run(request, o);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}
