/*
 * Turns the arguments of `boardsim run` into a RunOptions and holds the usage text. A table maps
 * each option name to a closure, and one loop over the arguments splits an option into its name
 * and inline value, leaves both in locals the closures share by reference, and calls the closure
 * it finds. A closure fetches its value, checks it and stores it in the result, or sets the error
 * text and returns false, which ends the parsing at once. Conditions between options are checked
 * after the loop, so they hold for any order on the command line. Only the script file is read
 * during parsing; the other paths are just stored.
 */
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

// `out` is written only on success, so a refused text leaves the caller's number as it was. The
// upper limit itself passes: 1e7 seconds are 1e19 picoseconds, still below the 1.8e19 that 64
// unsigned bits hold.
bool parse_seconds(const std::string& text, bool allow_zero, double& out) {
    double v = 0;
    if (!parse_decimal(text, v)) return false;
    if (v < 0 || (!allow_zero && v == 0) || v > kMaxSeconds) return false;
    out = v;
    return true;
}

// "a,b,c" appended to `out`; false for an empty item.
bool split_list(const std::string& text, std::vector<std::string>& out) {
    // For "a,b" the first pass finds the comma at 1, stores "a" and moves `start` to 2; the second
    // finds no comma, stores "b" and returns. Items before an empty one are already in `out` when
    // this returns false, so a caller must treat false as the end of the parsing, not as "nothing
    // added".
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // This also catches an empty text and a trailing comma: in "a," the second pass starts at
        // 2, the length of the text, where substr gives an empty string instead of throwing.
        if (item.empty()) return false;
        out.push_back(item);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// The comparison is case-sensitive, and the name must be longer than the extension: "a.svg" passes
// (5 > 4, compared from position 1), while a bare ".svg" does not. The size test also keeps the
// subtraction in compare from wrapping around on short names.
bool plot_extension(const std::string& path) {
    auto ends = [&](const char* ext) {
        const std::string e(ext);
        return path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    return ends(".svg") || ends(".png");
}

// Whether the argument after --status is its interval: anything that reads as a number (a
// program name never does), so that "--status 0" is refused rather than taken for a program.
bool is_number(const std::string& text) {
    // Only the form counts here and the number is thrown away; the range is left to the option
    // itself, which can then name the bad value in its message.
    double v = 0;
    return parse_decimal(text, v);
}

}  // namespace

// The text is a literal with static storage, so the caller never frees it. Nothing ties it to the
// option table in parse_run_options or to the limits checked there: a new option, default or
// minimum has to be entered here by hand as well.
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
  --set '@T KEY=VALUE'   change a bench setting at simulated time T seconds (repeatable;
                         a send file's lines 'set @T KEY=VALUE' do the same)

Time:
  --for SECONDS          stop at this simulated time
  --fast                 run as fast as possible instead of in real time
  --no-idle-skip         execute every instruction of waiting loops (slower; same results)
  --no-translate         interpret every instruction instead of running hot code as host
                         machine code (slower; same results)
  --flash-cache model|none|ideal
                         the instruction cache in front of the flash (its size and policy are
                         not published): the assumed 16-line cache (default), none at all, or
                         an ideal one that holds every line (instruction fetch never waits);
                         the two bounds show how far the unknown moves a cycle figure

Serial line (9600 baud, 8N1):
  --serial terminal      standard input and output (the default): a line goes to the firmware
                         at Enter, with a line feed (see --lines, --keys); Ctrl-C ends the run;
                         Ctrl-] opens the bench prompt (set KEY=VALUE, show, help)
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
                         simulated seconds (at least 0.001), on standard error (a line
                         waits for the end of the firmware's line on the same terminal)
  --status-file FILE     write the readings to FILE as CSV instead (implies --status)
  --record FILE.csv      sample the bench readings (and --record-var variables) once every
                         --record-interval, as CSV; with --vcd they are real-valued signals
  --record-interval S    the sampling interval in simulated seconds (default 0.001)
  --record-var NAME      a firmware variable as named in the source, e.g.
                         myMotor.speedControl.filteredRpm (repeatable, or NAME,NAME)
  --plot FILE.svg|.png   draw the program's picture of the recording against simulated time,
                         with the serial lines marked
  --vcd FILE             write the pads' levels (and the serial bytes) as a VCD trace
  --vcd-timescale ns|ps  the trace's time unit (default ns; ps keeps every time exactly)
  --vcd-pads PAD,...     trace these pads only (e.g. PA1,PB5; default every pad)
  --vcd-serial text|code serial bytes as characters (default) or as their codes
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

// `out` is filled while the arguments are read, so after an error it holds whatever came before
// the bad one. An option given twice overwrites its earlier value, while --set, --send,
// --record-var and --vcd-pads append to their lists.
ParseResult parse_run_options(const std::vector<std::string>& args, RunOptions& out,
                              std::string& error) {
    // The loop and the closures share this index: whoever takes the next argument as a value
    // advances it, so that the loop does not see that argument again as an option or a program.
    std::size_t i = 0;
    bool file_unusable = false;  // a file the options name could not be read
    // Fetches the value of the current option: after '=' or the next argument.
    std::string name;
    // An optional rather than an empty string, because "--bench=" gives an empty value while
    // "--bench" gives none and must look at the next argument.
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
        // The next argument is taken whatever it looks like, so a value may begin with '-'. After
        // "--bench wavelab" the index stands on "wavelab", and the loop's own increment moves past
        // it.
        v = args[++i];
        return true;
    };
    // Builds the closure for a switch. `v` is captured by copy because the parameter is gone when
    // the table calls the closure; `target` refers to a field of `out`, which outlives the table.
    // Passing `v` lets the --no-... switches clear a field with the same code that sets the
    // others.
    auto flag = [&](bool& target, bool v) {
        return [&target, v, &inline_value, &name, &error] {
            // A switch with '=' is refused instead of having its value ignored, so "--fast=0"
            // cannot be mistaken for a way to turn it off. Even "--fast=" is refused, since the
            // inline value is then present though empty.
            if (inline_value) {
                error = name + " takes no value";
                return false;
            }
            target = v;
            return true;
        };
    };

    // --lines and --keys write the same field with opposite values, so the later one on the
    // command line wins.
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
    // --gdb and --gdb-listen share one address and differ only in `wait`; given both, the later
    // one replaces the address and the waiting together. The address is parsed into a local first,
    // so `out.gdb` is set only from one that was accepted.
    auto gdb_address = [&](bool wait) {
        std::string v;
        LoopbackAddress a;
        if (!value(v)) return false;
        if (!parse_loopback_address(v, a, error)) {
            // The address parser leaves its reason in `error`; the option's name is put in front
            // so the message says which option was meant.
            error = name + ": " + error;
            return false;
        }
        out.gdb = a;
        out.gdb_wait = wait;
        return true;
    };

    // The closures hold references to this call's locals, so the table has to stay inside the
    // call. Names must match a key in full: there are no abbreviations.
    const std::map<std::string, std::function<bool()>> options = {
        {"--images", [&] { return value(out.images_dir); }},
        {"--bench", [&] { return value(out.bench); }},
        {"--set",
         [&] {
             std::string kv;
             if (!value(kv)) return false;
             // A leading '@' selects the timed form, so the key of a plain setting cannot begin
             // with that character.
             if (!kv.empty() && kv.front() == '@') {
                 TimedSetting t;
                 if (!parse_timed_setting(kv, t, error)) {
                     error = "--set '" + kv + "': " + error;
                     return false;
                 }
                 out.timed_settings.push_back(std::move(t));
                 return true;
             }
             // The split is at the first '=', so the value may contain more of them: "a=b=c" gives
             // key "a" and value "b=c". An empty key is refused, an empty value is kept. Whether
             // the bench knows the key is not checked here.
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
                 error =
                     "--for expects a positive number of seconds (at most 1e7), got '" + v + "'";
                 return false;
             }
             out.for_seconds = s;
             return true;
         }},
        {"--fast", flag(out.fast, true)},
        {"--no-idle-skip", flag(out.idle_skip, false)},
        {"--no-translate", flag(out.translate, false)},
        {"--serial",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (v == "terminal") {
                 out.serial = SerialMode::Terminal;
             } else if (v == "pty") {
                 out.serial = SerialMode::Pty;
             } else if (v.rfind("tcp:", 0) == 0) {
                 // rfind with position 0 looks only at the start of the text, so it serves as a
                 // "starts with" test. The four characters of "tcp:" are cut off before the
                 // address is parsed, whereas a "unix:" text is passed on whole, as it is for
                 // --gdb.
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
                 // A Unix socket uses the same mode as TCP; the mode alone does not tell them
                 // apart, only the address in `out.tcp` can.
                 out.serial = SerialMode::Tcp;
             } else {
                 error =
                     "--serial expects terminal, pty, tcp:HOST:PORT or unix:PATH, got '" + v + "'";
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
             // The loader gets the same two lists that --send and the timed form of --set fill, so
             // a file and single options can be combined. It also sets `file_unusable`, which
             // decides the kind of error returned by the loop below.
             if (!load_script_file(v, out.sends, error, &file_unusable, &out.timed_settings)) {
                 return false;
             }
             return true;
         }},
        {"--status",
         [&] {
             // Set before the interval is looked at, because the option is complete without one.
             // In "--status 0.5 wavelab" the 0.5 is consumed here; in "--status wavelab" the index
             // stays put and the loop takes "wavelab" as the program.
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
             // Two separate refusals: 0 reads as a number but fails in parse_seconds, while 0.0005
             // passes there and fails against the minimum. 0.001 itself is accepted.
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
             // A file name implies the status output, so --status need not be given too; an
             // interval set by --status is left alone, whichever of the two comes first.
             out.status = true;
             return value(out.status_file);
         }},
        {"--record", [&] { return value(out.record_path); }},
        {"--record-interval",
         [&] {
             std::string v;
             double s = 0;
             if (!value(v)) return false;
             // At least a microsecond: finer than the firmware's own ticks, and a run of
             // seconds stays a file of megabytes.
             if (!parse_seconds(v, false, s) || s < 1e-6) {
                 error = "--record-interval expects seconds from 1e-6 up, got '" + v + "'";
                 return false;
             }
             out.record_interval = s;
             // Remembers that the option was typed, which the interval cannot show when it equals
             // the default. The check after the loop needs this to refuse an interval with nothing
             // to record.
             out.record_interval_given = true;
             return true;
         }},
        {"--record-var",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (!split_list(v, out.record_vars)) {
                 error = "--record-var expects NAME or NAME,NAME, got '" + v + "'";
                 return false;
             }
             return true;
         }},
        {"--plot",
         [&] {
             if (!value(out.plot_path)) return false;
             // Checked while parsing, so a wrong extension is reported before the run and not
             // after it.
             if (!plot_extension(out.plot_path)) {
                 error = "--plot expects a file name ending in .svg or .png, got '" +
                         out.plot_path + "'";
                 return false;
             }
             return true;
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
             // Kept apart from the unit because "ns" is also the default: without it, an explicit
             // "--vcd-timescale ns" with no trace file would go unnoticed.
             out.vcd_timescale_given = true;
             return true;
         }},
        {"--vcd-pads",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (!split_list(v, out.vcd_pads)) {
                 error = "--vcd-pads expects PAD,PAD,..., got '" + v + "'";
                 return false;
             }
             return true;
         }},
        {"--vcd-serial",
         [&] {
             std::string v;
             if (!value(v)) return false;
             if (v != "text" && v != "code") {
                 error = "--vcd-serial expects text or code, got '" + v + "'";
                 return false;
             }
             out.vcd_serial_text = v == "text";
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

    // A flag of its own instead of a test for an empty name: an empty argument also counts as the
    // program, and a second one after it is still refused.
    bool program_given = false;
    for (; i < args.size(); ++i) {
        // The reference stays bound to the option's own argument even when a closure advances the
        // index past a value.
        const std::string& arg = args[i];
        // Help wins over whatever follows it, but an error in an earlier argument has already
        // ended the parsing. A "--help" that stands as the value of the option before it is
        // consumed there and never arrives here.
        if (arg == "--help" || arg == "-h") return ParseResult::Help;
        // A lone "-" is taken as the program name; anything longer that starts with '-' must be a
        // known option.
        if (arg.size() > 1 && arg[0] == '-') {
            const std::size_t eq = arg.find('=');
            // Split at the first '=' only: "--set=rpm=100" gives the name "--set" and the inline
            // value "rpm=100", which the --set closure splits again. Without '=' the position is
            // npos and substr returns the whole argument.
            name = arg.substr(0, eq);
            // Without the reset, the value of an earlier option would stick: after
            // "--bench=wavelab", a plain "--fast" would be refused as having a value.
            inline_value.reset();
            if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
            const auto it = options.find(name);
            if (it == options.end()) {
                error = "unknown option " + name + " (boardsim run --help lists them)";
                return ParseResult::Error;
            }
            // The closures report only success or failure, so this flag is what separates an
            // unreadable file from a malformed option and lets the caller treat the two
            // differently.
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
    // These checks wait for the end of the loop because the option that is needed may come after
    // the one that needs it, as in "--record-interval 0.01 --record a.csv".
    if (out.record_interval_given && !out.recording()) {
        error = "--record-interval needs --record FILE, --plot FILE or --record-var NAME";
        return ParseResult::Error;
    }
    if ((out.vcd_timescale_given || !out.vcd_pads.empty()) && out.vcd_path.empty()) {
        // When both options are given without a trace file, the message names --vcd-timescale
        // only; the pads are named once that one is gone.
        error = std::string(out.vcd_timescale_given ? "--vcd-timescale" : "--vcd-pads") +
                " needs --vcd FILE";
        return ParseResult::Error;
    }
    // Run means that the command line is consistent in itself. The program, the bench and the
    // setting keys are still plain text that nothing here has looked up.
    return ParseResult::Run;
}

}  // namespace sim::host
