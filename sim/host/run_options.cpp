#include "host/run_options.h"

#include "host/decimal_number.h"

#include <cmath>
#include <functional>
#include <map>

namespace sim::host {

namespace {

// Simulated time is 64-bit picoseconds (about 213 days); ten million seconds stays well inside.
constexpr double kMaxSeconds = 1e7;

// The shortest --status interval: a line per simulated millisecond is already more than anyone
// reads, and below it the run would do little but print.
constexpr double kMinStatusInterval = 1e-3;

bool parse_seconds(const std::string& text, bool allow_zero, double& out) {
    double v = 0;
    if (!parse_decimal(text, v)) return false;
    if (v < 0 || (!allow_zero && v == 0) || v > kMaxSeconds) return false;
    out = v;
    return true;
}

// Whether the argument after --status is its interval: anything that reads as a number (a
// program name never does), so that "--status 0" is refused rather than taken for a program.
bool is_number(const std::string& text) {
    double v = 0;
    return parse_decimal(text, v);
}

}  // namespace

const char* run_usage() {
    return R"(usage: boardsim run <program> [options]

Runs a firmware image instruction by instruction on the simulated chip and its bench.
<program> is a program name (quadrive, wavelab, ohmtrack, sampletap), looked up as
<name>.elf in the built images, or the path of an ELF image (give --bench for it unless its
file name is a program name). By default the serial line is this terminal and the run is
paced to the wall clock.

Image and bench:
  --images DIR           look named images up in DIR instead of the built-in image directory
  --bench NAME           the bench for an ELF path (quadrive, wavelab, ohmtrack, sampletap)
  --set KEY=VALUE        a bench setting (repeatable); the settings of each bench are below

Time:
  --for SECONDS          stop at this simulated time
  --fast                 run as fast as possible instead of in real time
  --no-idle-skip         execute every instruction of waiting loops (slower; same results)
  --flash-cache model|none|ideal
                         the instruction cache in front of the flash (its size and policy are
                         not published): the assumed 16-line cache (default), none at all, or
                         an ideal one that holds every line (instruction fetch never waits);
                         the two bounds show how far the unknown moves a cycle figure

Serial line (9600 baud, 8N1):
  --serial terminal      standard input and output (the default): a line goes to the firmware
                         at Enter, with a line feed (see --lines, --keys); Ctrl-C ends the run
  --serial pty           a pseudo-terminal for picocom, screen or pyserial; its path is printed
  --serial tcp:HOST:PORT a socket server on a loopback address, one client at a time
                         (PORT 0 picks a free port; the port is printed); any local user
                         may connect
  --serial unix:PATH     the same on a Unix socket only its owner may use
  --no-echo              do not echo typed characters on the terminal
  --lines                the terminal edits a line (Backspace, Ctrl-U) and sends it at Enter
                         (the default, except for sampletap)
  --keys                 the terminal sends each key as typed (Backspace as DEL, 0x7F); the
                         default for sampletap, whose commands are single keys
  --map-cr               a client's CR, or CR LF, reaches the firmware as one LF (for clients
                         whose Enter sends CR: picocom, screen, minicom)
  --echo                 echo a pty or tcp client's characters back to it (Enter as CR LF),
                         for clients without local echo
  --send '@T TEXT'       scripted mode: send TEXT at simulated time T seconds (repeatable);
                         escapes \n \r \t \xNN \\; the firmware's output goes to standard output
  --send-file FILE       scripted mode: lines of '@T TEXT' ('#' starts a comment line)

Observing:
  --status [INTERVAL]    print the bench readings as they change, or once every INTERVAL
                         simulated seconds (at least 0.001), on standard error
  --status-file FILE     print the readings to FILE instead (implies --status)
  --vcd FILE             write every pad's level (and the serial bytes) as a VCD trace
  --vcd-timescale ps|ns  the trace's time unit (default ps; ns for tools that sample by it)
  --coverage             list the registers the firmware touched, at the end
  --trace-hash           print the run's trace hash at the end (equal hashes: equal runs),
                         and the boot's since the start or the last system reset
  --strict               stop at the first access to a register or bit the model lacks
  --quiet                no warnings, start or end lines on standard error

Debugging:
  --gdb HOST:PORT        wait for gdb-multiarch on a loopback address before running; the
                         target (and the bench) runs only while gdb lets it run
  --gdb unix:PATH        the same on a Unix socket only its owner may use
                         (gdb: target remote PATH)
  --gdb-listen HOST:PORT run at once; gdb may attach at any time, which halts the target
                         where it is (as attaching a probe to a running board); unix:PATH too

The run ends at --for, on Ctrl-C, at 'kill' from gdb, when nobody reads standard output any
more, or, without --for, --gdb and --gdb-listen: in scripted mode one simulated second after
the last scripted character, and when standard input is not a terminal one simulated second
after the end of the input has been sent.

Exit codes: 0 the run ended normally, 2 bad command line or setting, 3 the image, a file
or a host resource could not be used or an output could not be written, 4 the firmware
faulted (HardFault, lockup, stack overflow), 5 a strict-mode stop, 7 a model ran away (too
many events at one instant). A system reset the firmware requests is carried out; the run
goes on.
)";
}

ParseResult parse_run_options(const std::vector<std::string>& args, RunOptions& out,
                              std::string& error) {
    std::size_t i = 0;
    bool file_unusable = false;  // a file the options name could not be read
    // Fetches the value of the current option: after '=' or the next argument.
    std::string name;
    std::optional<std::string> inline_value;
    auto value = [&](std::string& v) {
        if (inline_value) {
            v = *inline_value;
            return true;
        }
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        v = args[++i];
        return true;
    };
    auto flag = [&](bool& target, bool v) {
        return [&target, v, &inline_value, &name, &error] {
            if (inline_value) {
                error = name + " takes no value";
                return false;
            }
            target = v;
            return true;
        };
    };

    auto line_edit = [&](bool on) {
        return [&out, on, &inline_value, &name, &error] {
            if (inline_value) {
                error = name + " takes no value";
                return false;
            }
            out.line_edit = on;
            return true;
        };
    };
    auto gdb_address = [&](bool wait) {
        std::string v;
        LoopbackAddress a;
        if (!value(v)) return false;
        if (!parse_loopback_address(v, a, error)) {
            error = name + ": " + error;
            return false;
        }
        out.gdb = a;
        out.gdb_wait = wait;
        return true;
    };

    const std::map<std::string, std::function<bool()>> options = {
        {"--images", [&] { return value(out.images_dir); }},
        {"--bench", [&] { return value(out.bench); }},
        {"--set",
         [&] {
             std::string kv;
             if (!value(kv)) return false;
             const std::size_t eq = kv.find('=');
             if (eq == std::string::npos || eq == 0) {
                 error = "--set expects KEY=VALUE, got '" + kv + "'";
                 return false;
             }
             out.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
             return true;
         }},
        {"--for",
         [&] {
             std::string v;
             double s = 0;
             if (!value(v)) return false;
             if (!parse_seconds(v, false, s)) {
                 error = "--for expects a positive number of seconds (at most 1e7), got '" + v + "'";
                 return false;
             }
             out.for_seconds = s;
             return true;
         }},
        {"--fast", flag(out.fast, true)},
        {"--no-idle-skip", flag(out.idle_skip, false)},
        {"--serial",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (v == "terminal") {
                 out.serial = SerialMode::Terminal;
             } else if (v == "pty") {
                 out.serial = SerialMode::Pty;
             } else if (v.rfind("tcp:", 0) == 0) {
                 if (!parse_loopback_address(std::string_view(v).substr(4), out.tcp, error)) {
                     error = "--serial: " + error;
                     return false;
                 }
                 out.serial = SerialMode::Tcp;
             } else if (v.rfind("unix:", 0) == 0) {
                 if (!parse_loopback_address(v, out.tcp, error)) {
                     error = "--serial: " + error;
                     return false;
                 }
                 out.serial = SerialMode::Tcp;
             } else {
                 error = "--serial expects terminal, pty, tcp:HOST:PORT or unix:PATH, got '" + v + "'";
                 return false;
             }
             return true;
         }},
        {"--no-echo", flag(out.echo, false)},
        {"--map-cr", flag(out.map_cr, true)},
        {"--echo", flag(out.client_echo, true)},
        {"--lines", line_edit(true)},
        {"--keys", line_edit(false)},
        {"--send",
         [&] {
             std::string v;
             ScriptedText t;
             if (!value(v)) return false;
             if (!parse_scripted_text(v, t, error)) {
                 error = "--send '" + v + "': " + error;
                 return false;
             }
             out.sends.push_back(std::move(t));
             return true;
         }},
        {"--send-file",
         [&] {
             std::string v;
             if (!value(v)) return false;
            if (!load_script_file(v, out.sends, error, &file_unusable)) return false;
            return true;
         }},
        {"--status",
         [&] {
             out.status = true;
             // The interval is optional: taken when given after '=' or when the next argument
             // is a number (the program name never is).
             std::string v;
             if (inline_value) {
                 v = *inline_value;
             } else if (i + 1 < args.size() && is_number(args[i + 1])) {
                 v = args[++i];
             } else {
                 return true;
             }
             double s = 0;
             if (!parse_seconds(v, false, s) || s < kMinStatusInterval) {
                 error = "--status expects a positive interval in seconds, at least 0.001, got '" +
                         v + "'";
                 return false;
             }
             out.status_interval = s;
             return true;
         }},
        {"--status-file",
         [&] {
             out.status = true;
             return value(out.status_file);
         }},
        {"--vcd", [&] { return value(out.vcd_path); }},
        {"--vcd-timescale",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (v != "ps" && v != "ns") {
                 error = "--vcd-timescale expects ps or ns, got '" + v + "'";
                 return false;
             }
             out.vcd_nanoseconds = v == "ns";
             return true;
         }},
        {"--flash-cache",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (v == "model") {
                 out.flash_cache = core::FlashCache::Model;
             } else if (v == "none") {
                 out.flash_cache = core::FlashCache::None;
             } else if (v == "ideal") {
                 out.flash_cache = core::FlashCache::Ideal;
             } else {
                 error = "--flash-cache expects model, none or ideal, got '" + v + "'";
                 return false;
             }
             return true;
         }},
        {"--coverage", flag(out.coverage, true)},
        {"--trace-hash", flag(out.trace_hash, true)},
        {"--strict", flag(out.strict, true)},
        {"--quiet", flag(out.quiet, true)},
        {"--gdb", [&] { return gdb_address(true); }},
        {"--gdb-listen", [&] { return gdb_address(false); }},
    };

    bool program_given = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") return ParseResult::Help;
        if (arg.size() > 1 && arg[0] == '-') {
            const std::size_t eq = arg.find('=');
            name = arg.substr(0, eq);
            inline_value.reset();
            if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
            const auto it = options.find(name);
            if (it == options.end()) {
                error = "unknown option " + name + " (boardsim run --help lists them)";
                return ParseResult::Error;
            }
            if (!it->second()) return file_unusable ? ParseResult::FileError : ParseResult::Error;
            continue;
        }
        if (program_given) {
            error = "more than one program given: '" + out.program + "' and '" + arg + "'";
            return ParseResult::Error;
        }
        out.program = arg;
        program_given = true;
    }
    if (!program_given) {
        error = "no program given (boardsim run <program> [options]; --help lists them)";
        return ParseResult::Error;
    }
    if (out.vcd_nanoseconds && out.vcd_path.empty()) {
        error = "--vcd-timescale needs --vcd FILE";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

}  // namespace sim::host
