#pragma once
// The run description: what `boardsim run` was asked to do, parsed from its arguments before
// anything is built, so every mistake on the command line is reported up front.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/flash_fetch.h"
#include "host/loopback_address.h"
#include "host/send_script.h"
#include "host/timed_settings.h"

namespace sim::host {

enum class SerialMode {
    Terminal,  // standard input and output (the default)
    Pty,       // a pseudo-terminal whose path is printed
    Tcp,       // a loopback socket server, one client at a time
};

struct RunOptions {
    std::string program;     // a program name ("quadrive") or the path of an ELF image
    std::string images_dir;  // --images: where named images are looked up (empty: built-in)
    std::string bench;       // --bench: the bench for an ELF path (empty: from the program)

    std::optional<double> for_seconds;  // --for: stop at this simulated time
    bool fast = false;                  // --fast: no real-time pacing

    SerialMode serial = SerialMode::Terminal;
    LoopbackAddress tcp;       // with SerialMode::Tcp
    bool echo = true;          // local echo of typed characters on a terminal (--no-echo)
    bool map_cr = false;       // --map-cr: a client's CR or CR LF becomes LF
    bool client_echo = false;  // --echo: echo a pty or tcp client's characters back to it
    // The terminal: edit a line here and send it at Enter (--lines), or send each key as typed
    // (--keys); unset: by program (keys for sampletap, whose commands are single keys).
    std::optional<bool> line_edit;

    std::vector<ScriptedText> sends;  // --send and --send-file, in the order given

    bool status = false;                    // --status
    std::optional<double> status_interval;  // --status INTERVAL: once per interval
    std::string status_file;                // --status-file (empty: standard error)

    std::vector<std::pair<std::string, std::string>> settings;  // --set key=value, in order
    std::vector<TimedSetting> timed_settings;  // --set '@T key=value' and send files' set lines

    std::string record_path;         // --record FILE.csv
    double record_interval = 0.001;  // --record-interval SECONDS
    bool record_interval_given = false;
    std::vector<std::string> record_vars;  // --record-var NAME (repeatable, or comma-separated)
    std::string plot_path;                 // --plot FILE.svg or FILE.png

    std::string vcd_path;         // --vcd
    bool vcd_nanoseconds = true;  // --vcd-timescale ns (the default) or ps
    bool vcd_timescale_given = false;
    std::vector<std::string> vcd_pads;  // --vcd-pads PA1,PB5 (empty: every pad)
    bool vcd_serial_text = true;        // --vcd-serial text (the default) or code

    bool strict = false;
    bool coverage = false;
    bool idle_skip = true;                                   // --no-idle-skip
    bool translate = true;                                   // --no-translate
    core::FlashCache flash_cache = core::FlashCache::Model;  // --flash-cache
    bool trace_hash = false;
    bool quiet = false;  // --quiet: no warnings or start and end lines on standard error

    std::optional<LoopbackAddress> gdb;  // --gdb or --gdb-listen
    bool gdb_wait = true;                // --gdb: halted at reset until gdb attaches

    bool scripted() const { return !sends.empty(); }
    // Anything asks for samples of the bench and the firmware over time.
    bool recording() const {
        return !record_path.empty() || !plot_path.empty() || !record_vars.empty();
    }
};

// FileError: a file the options name (--send-file) could not be read; exit code 3, not 2.
enum class ParseResult { Run, Help, Error, FileError };

// Parses the arguments that follow `run`. Options and the program may come in any order;
// options take their value as the next argument or after '='.
ParseResult parse_run_options(const std::vector<std::string>& args, RunOptions& out,
                              std::string& error);

// The option list of `boardsim run --help` (bench settings are appended by the caller).
const char* run_usage();

}  // namespace sim::host
