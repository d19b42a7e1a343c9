/*
 * Carries out a simulator run from its arguments to its exit code, and builds the help text.
 * run_command() resolves the image and bench, loads the chip, applies settings, then attaches
 * recorder, trace, serial bridge, prompt, status and gdb to one RunLoop, whose run() does the
 * simulating. The parts refer to one another by raw pointer or reference, so they are locals that
 * stay alive through the run. Afterwards the files are closed, failures are collected and the
 * terminal is released, before the end report and the plot.
 */
#include "host/run_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/bench.h"
#include "bench/serial_peer.h"
#include "host/bench_prompt.h"
#include "host/csv_file.h"
#include "host/early_input.h"
#include "host/firmware_variable.h"
#include "host/gdb_server.h"
#include "host/line_conventions.h"
#include "host/output_watch.h"
#include "host/plot_writer.h"
#include "host/program_picture.h"
#include "host/pty_bridge.h"
#include "host/recorder.h"
#include "host/run_banner.h"
#include "host/run_loop.h"
#include "host/run_options.h"
#include "host/scope_capture.h"
#include "host/status_csv.h"
#include "host/status_printer.h"
#include "host/stop_signals.h"
#include "host/tcp_bridge.h"
#include "host/terminal_bridge.h"
#include "host/timed_settings.h"
#include "host/vcd_writer.h"
#include "soc/chip.h"

namespace sim::host {

namespace {

// How many system resets are told as they happen.
constexpr std::uint64_t kResetsTold = 10;

// Messages that --quiet may hide go through here. Errors, and addresses a client needs, are
// printed directly instead.
void say(bool quiet, const std::string& text) {
    if (!quiet) std::fprintf(stderr, "boardsim: %s\n", text.c_str());
}

bool known_program(std::string_view name) {
    const auto programs = bench::bench_programs();
    return std::find(programs.begin(), programs.end(), name) != programs.end();
}

// Built from the bench list for the error texts, so a bench added there shows up without a change
// here.
std::string program_list() {
    std::string out;
    for (std::string_view p : bench::bench_programs())
        out += (out.empty() ? "" : ", ") + std::string(p);
    return out;
}

// What resolve_image() settles: the ELF file to load and the bench to build around it. The two
// names can differ, since --bench lets any image run on a known bench.
struct Image {
    std::string path;
    std::string bench;
};

// A program name is looked up as <dir>/<name>.elf; anything with a '/' or ending in .elf is a
// path, whose bench is --bench or the program its file is named after.
int resolve_image(const RunOptions& options, const std::string& default_images, Image& out) {
    const std::string& p = options.program;
    // A bare ".elf" is four characters long and is not taken as a path, because a name must come
    // before the suffix. So "quadrive" is looked up, while "./quadrive" and "quadrive.elf" are
    // used as given.
    const bool is_path = p.find('/') != std::string::npos ||
                         (p.size() > 4 && p.compare(p.size() - 4, 4, ".elf") == 0);
    if (is_path) {
        out.path = p;
        // Without --bench, out/wavelab.elf has the stem wavelab and gets that bench. A stem that
        // is not a program name is refused below.
        out.bench =
            options.bench.empty() ? std::filesystem::path(p).stem().string() : options.bench;
        if (!known_program(out.bench)) {
            std::fprintf(stderr, "boardsim: which bench is %s for? give --bench NAME (%s)\n",
                         p.c_str(), program_list().c_str());
            return kExitUsage;
        }
    } else {
        // The name must be known even when --bench is given, because here it picks the file; the
        // bench is checked on its own further down.
        if (!known_program(p)) {
            std::fprintf(stderr, "boardsim: unknown program '%s' (known: %s, or an ELF path)\n",
                         p.c_str(), program_list().c_str());
            return kExitUsage;
        }
        // --images replaces the default directory; the two are not searched in turn.
        const std::string dir = options.images_dir.empty() ? default_images : options.images_dir;
        out.path = dir + "/" + p + ".elf";
        out.bench = options.bench.empty() ? p : options.bench;
        if (!known_program(out.bench)) {
            std::fprintf(stderr, "boardsim: unknown bench '%s' (known: %s)\n", out.bench.c_str(),
                         program_list().c_str());
            return kExitUsage;
        }
    }
    // Checked for both routes, so a missing file gets a hint on how to obtain it in place of the
    // loader's error.
    if (!std::filesystem::exists(out.path)) {
        std::fprintf(stderr,
                     "boardsim: no image %s (tools/build builds the images, --images DIR points "
                     "elsewhere)\n",
                     out.path.c_str());
        return kExitResource;
    }
    return kExitOk;
}

// Gives one line such as "speed 1200 rev/min, dir cw". A reading without a unit ends at its value,
// and an empty list gives an empty string.
std::string format_readings(const std::vector<bench::Reading>& readings) {
    std::string line;
    for (const bench::Reading& r : readings) {
        if (!line.empty()) line += ", ";
        line += r.name + " " + r.value;
        if (!r.unit.empty()) line += " " + r.unit;
    }
    return line;
}

// Strict stops and runaways have codes of their own; an interrupt, a reached time and a step count
// as success. The default takes the rest as faults, so a new StopReason is reported as a firmware
// fault until it has a case here.
int exit_code_for(StopReason reason) {
    switch (reason) {
        case StopReason::StrictStop: return kExitStrict;
        case StopReason::Runaway: return kExitRunaway;
        case StopReason::Interrupted: return kExitOk;
        case StopReason::TimeReached:
        case StopReason::Step: return kExitOk;
        default: return kExitFault;
    }
}

// Returns an empty string for the pseudo-terminal and TCP bridges, whose address open_bridge() has
// already printed. The banner then leaves the serial part out.
std::string describe_serial(const RunOptions& options, const TerminalBridge* terminal) {
    // Tested before the pointer, because a scripted run also has a terminal bridge and would
    // otherwise be described as an interactive line.
    if (options.scripted() && options.serial == SerialMode::Terminal) {
        return "scripted serial input, the firmware's output on standard output";
    }
    if (terminal != nullptr) {
        return terminal->is_terminal() ? "serial line on this terminal"
                                       : "serial line on standard input and output";
    }
    return "";
}

// The terminal's note on what Enter and Backspace do, one line where the run starts.
std::string terminal_keys_note(const TerminalBridge& terminal) {
    return terminal.line_edit()
               ? "keys: Backspace edits the line here; Enter sends it with LF (--keys sends each "
                 "key as typed)"
               : "keys: each goes as typed, Enter as LF, Backspace as DEL (0x7F), which the "
                 "firmware does not edit with (--lines edits lines here)";
}

std::string pad_list(const Chip& chip) {
    std::string out;
    for (const auto& pad : chip.pads()) out += (out.empty() ? "" : ", ") + pad->name();
    return out;
}

// The pin trace: the chosen pads (every pad by default), the bytes the chip's USART sends and
// receives, and the recorded quantities as real-valued signals.
std::unique_ptr<VcdWriter> open_trace(const RunOptions& options, Chip& chip, Recorder* recorder) {
    // The names are checked before the writer is made, so a mistyped pad is reported before
    // anything is done with the output path.
    for (const std::string& name : options.vcd_pads) {
        if (chip.find_pad(name) == nullptr) {
            std::fprintf(stderr, "boardsim: --vcd-pads: no pad %s (the pads: %s)\n", name.c_str(),
                         pad_list(chip).c_str());
            return nullptr;
        }
    }
    auto vcd = std::make_unique<VcdWriter>(
        options.vcd_path, options.vcd_nanoseconds ? VcdWriter::Timescale::Nanoseconds
                                                  : VcdWriter::Timescale::Picoseconds);
    if (!vcd->ok()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", options.vcd_path.c_str());
        return nullptr;
    }
    for (const auto& pad : chip.pads()) {
        // An empty list chooses each pad; otherwise the name must equal one of the entries
        // exactly.
        const bool chosen =
            options.vcd_pads.empty() || std::find(options.vcd_pads.begin(), options.vcd_pads.end(),
                                                  pad->name()) != options.vcd_pads.end();
        if (chosen) vcd->trace(*pad);
    }
    const int tx = vcd->add_byte("USART1_TX", options.vcd_serial_text);
    const int rx = vcd->add_byte("USART1_RX", options.vcd_serial_text);
    // The callbacks below keep this bare pointer, so the returned writer has to outlive the run.
    // run_command() holds it until it returns.
    VcdWriter* w = vcd.get();
    // A function rather than two plain calls, because the callbacks belong to one USART1 object.
    // The reset handler runs its own copy to hook up the object that takes its place; without that
    // the trace would lose the serial bytes after the first reset.
    auto attach = [w, tx, rx, &chip] {
        chip.usart1().on_transmit([w, tx](const SerialFrame& f) { w->byte(tx, f.value, f.end); });
        chip.usart1().on_receive(
            [w, rx](const SerialFrame& f, bool) { w->byte(rx, f.value, f.end); });
    };
    attach();
    chip.on_system_reset([attach](std::string_view) { attach(); });  // a new USART1
    if (recorder != nullptr) {
        std::vector<int> ids;
        for (const RecordedChannel& c : recorder->channels()) {
            // A word channel gets -1 and not a missing entry, so ids[k] still belongs to
            // values[k]. If the second of three channels is a word, the ids have -1 in the middle
            // and the listener passes over it.
            ids.push_back(c.numeric ? vcd->add_real(c.name) : -1);
        }
        recorder->add_listener(
            [w, ids](Picos t, const std::vector<double>& values, const std::vector<std::string>&) {
                for (std::size_t k = 0; k < ids.size() && k < values.size(); ++k) {
                    if (ids[k] >= 0) w->real(ids[k], values[k], t);
                }
            });
    }
    return vcd;
}

// The firmware variables to record: those asked for, and those the picture shows.
std::vector<std::string> variables_to_record(const RunOptions& options,
                                             const ProgramPicture& picture) {
    // Names asked for come first and a repeat is dropped at its later place: a, b from the options
    // and b, c from the picture give the channels a, b, c.
    std::vector<std::string> names = options.record_vars;
    // The picture's variables serve the plot alone. With --record by itself they would add columns
    // that were not asked for.
    if (!options.plot_path.empty())
        names.insert(names.end(), picture.variables.begin(), picture.variables.end());
    std::vector<std::string> unique;
    for (const std::string& n : names) {
        if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    }
    return unique;
}

// open_record() calls this with exponents from 9 down to 1 to find the decimals an interval needs.
// An interval of 0.0005 s is 500000000 ps, which 10^9 does not divide but 10^8 does, so its times
// are written with four decimals. Whole milliseconds stay at three.
Picos pow10_picos(int exponent) {
    Picos p = 1;
    for (int k = 0; k < exponent; ++k) p *= 10;
    return p;
}

// The recording's CSV file: a header of the channels (with their units), one row per sample.
std::unique_ptr<CsvFile> open_record(const std::string& path, Recorder& recorder) {
    // Times with as many decimals as the interval needs (at least milliseconds), so a long run
    // keeps its resolution.
    int decimals = 3;
    while (decimals < 12 && recorder.interval() % pow10_picos(12 - decimals) != 0) ++decimals;
    auto csv = std::make_unique<CsvFile>(path);
    if (!csv->ok()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", path.c_str());
        return nullptr;
    }
    std::vector<std::string> header{"time (s)"};
    for (const RecordedChannel& c : recorder.channels()) {
        header.push_back(c.unit.empty() ? c.name : c.name + " (" + c.unit + ")");
    }
    csv->row(header);
    CsvFile* f = csv.get();
    // Listeners are called for each sample before the recorder thins what it keeps for the plot,
    // so a long run has all its rows in the file even when the plot has fewer points.
    recorder.add_listener(
        [f, decimals](Picos t, const std::vector<double>&, const std::vector<std::string>& texts) {
            char time[40];
            std::snprintf(time, sizeof time, "%.*f", decimals, to_seconds(t));
            std::vector<std::string> row{time};
            // The texts are written and not the numbers, so word readings such as cw are kept, and
            // a firmware variable that could not be read leaves an empty cell.
            row.insert(row.end(), texts.begin(), texts.end());
            f->row(row);
        });
    return csv;
}

// %g keeps six significant digits: 0.0005 stays as it is, 12.3456789 becomes 12.3457. This is for
// messages; the recording's time column has its own format.
std::string seconds_text(Picos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", to_seconds(t));
    return buf;
}

// The serial line's host end; nullptr (with the reason printed) if it cannot be had.
// `terminal` is set for the terminal bridge.
std::unique_ptr<SerialBridge> open_bridge(const RunOptions& options, std::string_view bench,
                                          TerminalBridge*& terminal) {
    std::string error;
    switch (options.serial) {
        // An explicit choice in line_edit wins over the default, which goes by the bench and not
        // by the image's file name.
        case SerialMode::Terminal: {
            // Line editing for the programs whose commands are lines.
            const bool lines = options.line_edit.value_or(bench != "sampletap");
            auto t = std::make_unique<TerminalBridge>(!options.scripted(), options.echo, lines);
            // Taken before ownership moves to the caller. The pointer is good until the bridge is
            // destroyed, and it is the one way the caller learns that the bridge is a terminal.
            terminal = t.get();
            return t;
        }
        case SerialMode::Pty: {
            auto p = std::make_unique<PtyBridge>();
            // A failed open leaves the switch for the shared error message at the end, and the
            // unique_ptr destroys the half-opened bridge on the way.
            if (!p->open(error)) break;
            // Printed even with --quiet: the client needs it.
            std::fprintf(stderr, "boardsim: serial line on %s\n", p->path().c_str());
            // A script may be waiting for this address before it connects, so the line must not
            // sit in a buffer.
            std::fflush(stderr);
            return p;
        }
        case SerialMode::Tcp: {
            const bool quiet = options.quiet;
            auto t =
                std::make_unique<TcpBridge>([quiet](const std::string& text) { say(quiet, text); });
            if (!t->open(options.tcp, error)) break;
            const LoopbackAddress& a = t->address();
            std::fprintf(stderr, "boardsim: serial line on %s%s\n",
                         a.unix_path.empty() ? "tcp " : "", a.to_string().c_str());
            std::fflush(stderr);
            return t;
        }
    }
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return nullptr;
}

// What the end of the run says on standard error; returns the exit code.
int report_end(const RunLoop::Outcome& outcome, Chip& chip, const RunOptions& options) {
    // Ends other than Stopped keep this code, so an interrupt, gdb's kill and a closed standard
    // output count as success here. run_command() may still replace it when an output failed.
    int code = kExitOk;
    std::string why = "time reached";
    switch (outcome.end) {
        case RunLoop::End::TimeReached: break;
        case RunLoop::End::Interrupted: why = "interrupted"; break;
        case RunLoop::End::Killed: why = "killed by gdb"; break;
        case RunLoop::End::OutputClosed: why = "standard output closed"; break;
        case RunLoop::End::OutputFailed: why = "an output failed"; break;
        case RunLoop::End::Stopped:
            code = exit_code_for(outcome.reason);
            why = to_string(outcome.reason);
            if (code == kExitFault) {
                // The reports in these branches ignore --quiet, because they explain the exit
                // code.
                std::fprintf(stderr, "boardsim: the firmware stopped: %s\n%s", why.c_str(),
                             chip.cpu().fault_report().format().c_str());
            } else if (code == kExitStrict) {
                std::fprintf(stderr, "boardsim: strict mode stop:\n");
                for (const auto& m : chip.diagnostics().unimplemented_accesses()) {
                    std::fprintf(stderr, "  at %.6f s: %s: %s\n", to_seconds(m.time_ps),
                                 m.device.c_str(), m.text.c_str());
                }
            } else if (code == kExitRunaway) {
                // The halt record names the event that was last while time stood still. Twelve
                // decimals show the instant to the picosecond.
                const Scheduler::Halt& h = chip.scheduler().halt();
                std::fprintf(stderr,
                             "boardsim: the simulation ran away: %llu events at %.12f s simulated "
                             "without time moving on, the last '%.*s' (a bench setting beyond "
                             "what a real part has, or a model's fault)\n",
                             static_cast<unsigned long long>(h.count), to_seconds(h.at),
                             static_cast<int>(h.event.size()), h.event.data());
            }
            break;
    }
    // With the limit at 10, ten resets have been told one by one and nothing is added. An eleventh
    // was kept back, so the total of 11 is given here.
    if (chip.system_resets() > kResetsTold) {
        say(options.quiet, std::to_string(chip.system_resets()) + " system resets in all");
    }
    if (options.coverage)
        std::fprintf(stderr, "registers touched:\n%s", chip.coverage_listing().c_str());
    if (options.trace_hash) {
        std::fprintf(stderr, "trace hash: %016llx\n",
                     static_cast<unsigned long long>(chip.trace().hash()));
        // The boot since the start or the last system reset, times counted from it: a boot after
        // a reset gives the hash a fresh run gives over the same span.
        std::fprintf(stderr, "boot trace hash: %016llx\n",
                     static_cast<unsigned long long>(chip.trace().boot_hash()));
    }
    char end_line[96];
    std::snprintf(end_line, sizeof end_line, "ended at %.6f s simulated (%s)",
                  to_seconds(chip.now()), why.c_str());
    say(options.quiet, end_line);
    return code;
}

}  // namespace

// The settings are read from the benches themselves, each built on a chip that is thrown away, so
// keys, defaults and help texts match what --set accepts without a second list to maintain.
std::string run_help() {
    std::string out = run_usage();
    out += "\nBench settings (--set KEY=VALUE), with their defaults and ranges:\n";
    for (std::string_view program : bench::bench_programs()) {
        Chip chip;
        const auto b = bench::make_bench(program, chip);
        if (!b) continue;
        out += "  " + std::string(program) + ":\n";
        for (const bench::SettingInfo& s : b->settings()) {
            std::string left = "    " + s.key + "=" + s.default_value;
            // Lines up the help texts: a left part of 12 characters gains 18 spaces. One of 30 or
            // more is not cut, and the space added below still parts it from its help.
            if (left.size() < 30) left.resize(30, ' ');
            out += left + " " + s.help + "\n";
        }
    }
    return out;
}

int run_command(const std::vector<std::string>& args, const std::string& default_images) {
    RunOptions options;
    std::string error;
    // Help and errors return before a chip exists. A file that could not be used has its own exit
    // code, apart from a mistake in the arguments.
    switch (parse_run_options(args, options, error)) {
        case ParseResult::Help: std::fputs(run_help().c_str(), stdout); return kExitOk;
        case ParseResult::Error:
            std::fprintf(stderr, "boardsim: %s\n", error.c_str());
            return kExitUsage;
        case ParseResult::FileError:
            std::fprintf(stderr, "boardsim: %s\n", error.c_str());
            return kExitResource;
        case ParseResult::Run: break;
    }
    const bool quiet = options.quiet;

    Image image;
    if (const int code = resolve_image(options, default_images, image); code != kExitOk)
        return code;

    Chip chip;
    chip.count_coverage(options.coverage);
    if (!chip.load_elf(image.path, &error)) {
        // The reader's errors start with the path already; say it once.
        if (error.rfind(image.path + ":", 0) == 0) error = error.substr(image.path.size() + 1);
        // Taking off the path and colon can leave the space that followed them, as in " not an ELF
        // file". No second space is then added, so both forms print alike.
        std::fprintf(stderr, "boardsim: cannot load %s:%s%s\n", image.path.c_str(),
                     error.rfind(' ', 0) == 0 ? "" : " ", error.c_str());
        return kExitResource;
    }
    chip.set_strict(options.strict);
    chip.cpu().set_idle_skipping(options.idle_skip);
    chip.cpu().set_translation(options.translate);
    chip.cpu().set_flash_cache(options.flash_cache);
    // With --quiet no handler is set and messages are not shown as they happen; a strict stop
    // still lists the unimplemented accesses in report_end().
    if (!quiet) {
        chip.diagnostics().on_message([](const char* kind, const Diagnostics::Message& m) {
            std::fprintf(stderr, "boardsim: %s at %.6f s: %s: %s\n", kind, to_seconds(m.time_ps),
                         m.device.c_str(), m.text.c_str());
        });
    }

    // resolve_image() has checked the name against the bench list; this covers a listed name for
    // which make_bench() builds nothing.
    std::unique_ptr<bench::Bench> bench = bench::make_bench(image.bench, chip);
    if (!bench) {
        std::fprintf(stderr, "boardsim: no bench for %s\n", image.bench.c_str());
        return kExitUsage;
    }
    SettingsInEffect in_effect(*bench);
    for (const auto& [key, value] : options.settings) {
        if (!bench->set(key, value, error)) {
            std::fprintf(stderr, "boardsim: --set %s=%s: %s\n", key.c_str(), value.c_str(),
                         error.c_str());
            return kExitUsage;
        }
        // Noted after the bench has accepted the value, so the list of settings in effect holds no
        // refused ones.
        in_effect.changed(key, value);
    }
    // Timed settings are checked on a bench of the same kind before the run, so a mistake is
    // reported now and not in the middle of it.
    {
        Chip scratch;
        const auto check = bench::make_bench(image.bench, scratch);
        // Sorted by time so the scratch bench sees the settings in the order of the run. The
        // stable sort keeps settings for the same instant in the order they were given. It is a
        // copy, and the options keep their own order for the banner.
        std::vector<TimedSetting> ordered = options.timed_settings;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const TimedSetting& a, const TimedSetting& b) { return a.at < b.at; });
        for (const TimedSetting& t : ordered) {
            if (!check->set(t.key, t.value, error)) {
                std::fprintf(stderr, "boardsim: --set '@%s %s=%s': %s\n",
                             seconds_text(t.at).c_str(), t.key.c_str(), t.value.c_str(),
                             error.c_str());
                return kExitUsage;
            }
        }
    }
    SerialPeer& peer = bench->serial();
    // The boot begins with the bench wired: the levels its drivers start with are not the
    // firmware's doing, so a boot after a system reset has the same boot hash as this one.
    chip.trace().restart(chip.now());
    chip.on_system_reset([&chip, quiet](std::string_view cause) {
        // A firmware that resets itself over and over would flood the terminal: the first
        // few are told, the count comes at the end.
        const std::uint64_t n = chip.system_resets();
        // The reset that brings the count to 10 is still told, with a note that later ones are
        // counted. From the eleventh on the handler returns here, and report_end() gives the
        // total.
        if (n > kResetsTold) return;
        char text[128];
        std::snprintf(text, sizeof text, "system reset at %.6f s (%.*s)%s", to_seconds(chip.now()),
                      static_cast<int>(cause.size()), cause.data(),
                      n == kResetsTold ? "; further resets are counted at the end" : "");
        say(quiet, text);
    });
    EarlyInput early(chip, peer);  // its warning is printed with the models' warnings

    // The recording: the bench's readings and firmware variables sampled over simulated time.
    const ProgramPicture picture = program_picture(bench->program());
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<ScopeCapture> scope;
    if (options.recording()) {
        std::vector<FirmwareVariable> variables;
        // Variables are looked up in the ELF file before any time is simulated, so a misspelt name
        // ends the command here as a usage error and not as an empty column.
        if (!locate_firmware_variables(image.path, variables_to_record(options, picture), variables,
                                       error)) {
            std::fprintf(stderr, "boardsim: cannot record %s\n", error.c_str());
            return kExitUsage;
        }
        // The recorder calls status() afresh for each sample through this pointer, so the bench
        // must live as long as the recorder is in use.
        bench::Bench* b = bench.get();
        recorder =
            std::make_unique<Recorder>([b] { return b->status(); }, chip.bus(),
                                       std::move(variables), from_seconds(options.record_interval));
        Recorder* r = recorder.get();
        auto attach = [r, &chip] {
            chip.usart1().on_receive([r](const SerialFrame& f, bool) {
                // Directions are seen from the chip: what USART1 receives was sent by the peer, so
                // from_firmware is false here and true for what it transmits.
                r->serial_byte(f.end, false, static_cast<char>(f.value));
            });
            chip.usart1().on_transmit([r](const SerialFrame& f) {
                r->serial_byte(f.end, true, static_cast<char>(f.value));
            });
        };
        attach();
        chip.on_system_reset([attach](std::string_view) { attach(); });  // a new USART1
        // The scope view exists for the plot alone, and just for pictures that name pads;
        // otherwise the pointer stays null and write_plot() is given that.
        if (!options.plot_path.empty() && !picture.scope_pads.empty()) {
            std::vector<Pad*> pads;
            for (const std::string& name : picture.scope_pads) pads.push_back(&chip.pad(name));
            scope = std::make_unique<ScopeCapture>(std::move(pads));
            ScopeCapture* sc = scope.get();
            const std::string command = picture.scope_command;
            recorder->on_line([sc, command](const SerialLine& line) {
                // The recorder closes a sent line that is still open when the firmware starts a
                // line, so command() comes before reply() even if the command had no line end.
                // Replies to other commands are passed on as well.
                if (!line.from_firmware && line.text.rfind(command, 0) == 0) {
                    sc->command(line.at);
                } else if (line.from_firmware) {
                    sc->reply(line.text);
                }
            });
        }
    }
    std::unique_ptr<CsvFile> record_csv;
    if (recorder && !options.record_path.empty()) {
        record_csv = open_record(options.record_path, *recorder);
        if (!record_csv) return kExitResource;
    }

    std::unique_ptr<VcdWriter> vcd;
    if (!options.vcd_path.empty()) {
        // Opened after the recorder so its channels can be added as signals. Without a recording
        // get() gives null, and the trace holds pads and serial bytes only.
        vcd = open_trace(options, chip, recorder.get());
        if (!vcd) return kExitResource;
    }

    // Stays null for the pseudo-terminal and TCP bridges; the tests for null further down tell the
    // kinds of serial line apart.
    TerminalBridge* terminal = nullptr;
    std::unique_ptr<SerialBridge> bridge = open_bridge(options, image.bench, terminal);
    if (!bridge) return kExitResource;
    // Input from the host end: the client's line conventions, then held until the firmware's
    // receiver is on.
    LineConventions conventions(options.map_cr, options.client_echo && terminal == nullptr);
    // Kept as a plain value because it is needed again after the bridge is destroyed, when the
    // pointer may no longer be followed.
    const bool on_terminal = terminal != nullptr && terminal->is_terminal();

    // Scripted text is queued on the peer at its times, in time order.
    std::vector<ScriptedText> sends = options.sends;
    std::stable_sort(sends.begin(), sends.end(),
                     [](const ScriptedText& a, const ScriptedText& b) { return a.at < b.at; });
    for (const ScriptedText& s : sends) peer.send(s.bytes, s.at);

    const StopSignals signals;
    // The scheduler, the run loop and the wait for gdb share one stop flag, so a single signal
    // reaches whichever of them is running.
    chip.scheduler().set_interrupt_flag(&stop_flag());
    RunLoop loop(chip, peer, *bridge, stop_flag());
    if (conventions.active()) {
        SerialBridge* host_end = bridge.get();
        // The echo goes straight back to the client, while the returned bytes go on towards the
        // firmware.
        loop.set_input_filter([&conventions, host_end](const std::string& typed) {
            std::string echo;
            std::string bytes = conventions.from_client(typed, echo);
            if (!echo.empty()) host_end->write(echo);
            return bytes;
        });
    }
    loop.set_input_gate([&early] { return early.receiver_on(); });
    loop.set_fast(options.fast);
    // Under gdb only --for, Ctrl-C and kill end the run: the debugger decides how long it goes.
    const bool debugged = options.gdb.has_value();
    // Picks how the run ends, first match first. --for wins even under gdb. If no case matches, no
    // end is set here and the run goes on until something stops it. The banner's how_to_end text
    // below follows the same cases and has to change with them.
    if (options.for_seconds) {
        loop.set_end(from_seconds(*options.for_seconds));
    } else if (!debugged && options.scripted() && options.serial == SerialMode::Terminal) {
        // The run must outlast both the queued text and the last timed setting. With the peer idle
        // at 2 s and a setting at 3 s, the end is 3 s plus kLinger, which leaves time for a reply.
        // The banner states that margin as 1 s in words.
        Picos last = peer.idle_at();
        for (const TimedSetting& t : options.timed_settings) last = std::max(last, t.at);
        loop.set_end(last + RunLoop::kLinger);
    } else if (!debugged && terminal != nullptr && !terminal->is_terminal()) {
        // Piped input has no length known beforehand, so its end is what finishes the run. The
        // lower bound keeps a timed setting from being lost: with a setting at 5 s, input that
        // closes at 1 s does not end the run before 5 s.
        loop.set_end_after_input(true);
        Picos last = 0;
        for (const TimedSetting& t : options.timed_settings) last = std::max(last, t.at);
        loop.set_end_not_before(last);
    }

    Recorder* rec = recorder.get();
    // Shared by the timed settings and the bench prompt, so a change by either route updates the
    // settings in effect and, when recording, leaves a mark on the plot.
    auto applied = [&in_effect, rec](Picos t, const std::string& key, const std::string& value) {
        in_effect.changed(key, value);
        if (rec != nullptr) rec->mark_setting(t, key + "=" + value);
    };
    TimedSettings timed(*bench, options.timed_settings, applied);
    // Settings before samples at the same instant: the sample shows the bench as set.
    if (!timed.empty()) loop.add_task(&timed);
    if (recorder) loop.add_task(recorder.get());

    std::unique_ptr<BenchPrompt> prompt;
    // The prompt needs someone at the keys, so it is made for a real terminal without scripted
    // input; elsewhere it stays null, and the banner does not mention it.
    if (on_terminal && !options.scripted()) {
        prompt = std::make_unique<BenchPrompt>(*bench, in_effect, stderr, applied, options.echo);
        const TimedSettings* t = &timed;
        // Asked for at the time of use, so the prompt can show the settings still to come and not
        // those pending at the start.
        prompt->set_pending([t] { return t->pending(); });
        loop.set_prompt(prompt.get());
    }

    std::unique_ptr<CsvFile> status_file;
    std::unique_ptr<StatusPrinter> status;
    std::unique_ptr<StatusCsv> status_csv;
    if (options.status) {
        // Left empty when no interval was given, which is passed on as such and is not the same as
        // zero.
        std::optional<Picos> interval;
        if (options.status_interval) interval = from_seconds(*options.status_interval);
        bench::Bench* b = bench.get();
        // With a file the status becomes CSV rows written by a task of the loop; without one it
        // becomes text lines on standard error, which have to share the screen with the serial
        // line.
        if (!options.status_file.empty()) {
            status_file = std::make_unique<CsvFile>(options.status_file);
            if (!status_file->ok()) {
                std::fprintf(stderr, "boardsim: cannot write %s\n", options.status_file.c_str());
                return kExitResource;
            }
            status_csv =
                std::make_unique<StatusCsv>([b] { return b->status(); }, interval, *status_file);
            loop.add_task(status_csv.get());
        } else {
            status = std::make_unique<StatusPrinter>([b] { return format_readings(b->status()); },
                                                     interval, stderr);
            // On the terminal that shows the serial line a status line waits for the end of the
            // firmware's (or the typed) line, and for the bench prompt to close.
            const bool shared = options.serial == SerialMode::Terminal;
            // Null when there is no prompt, so the hold below tests it first. A status sent to a
            // terminal other than the serial line's is not held for open lines.
            BenchPrompt* pr = prompt.get();
            const RunLoop* l = &loop;
            status->set_hold([shared, pr, l] {
                return (shared && l->line_open()) || (pr != nullptr && pr->open());
            });
            loop.set_status(status.get());
        }
    }

    // Each output is listed with a function that asks for its current error. The loop has the list
    // during the run, and it is asked once more after the files are closed.
    OutputWatch outputs;
    if (vcd) {
        const VcdWriter* v = vcd.get();
        outputs.add(options.vcd_path, [v] { return v->error(); });
    }
    if (record_csv) {
        const CsvFile* f = record_csv.get();
        outputs.add(options.record_path, [f] { return f->error(); });
    }
    if (status_file) {
        const CsvFile* f = status_file.get();
        outputs.add(options.status_file, [f] { return f->error(); });
    }
    if (terminal != nullptr) {
        outputs.add("standard output", [terminal] { return terminal->output_error(); });
    }
    loop.set_outputs(&outputs);

    BannerFacts facts;
    facts.program = std::string(bench->program());
    facts.image = image.path;
    facts.serial = describe_serial(options, terminal);
    facts.fast = options.fast;
    // Read after the --set values and before any timed one has been applied, so the banner can
    // list the two groups apart.
    facts.changed_settings = in_effect.changes();
    for (const TimedSetting& t : options.timed_settings) {
        facts.timed_settings.push_back("@" + seconds_text(t.at) + " " + t.key + "=" + t.value);
    }
    if (!options.record_path.empty())
        facts.outputs.push_back("recording to " + options.record_path);
    if (!options.plot_path.empty())
        facts.outputs.push_back("plot to " + options.plot_path + " at the end");
    if (!options.vcd_path.empty()) facts.outputs.push_back("trace to " + options.vcd_path);
    if (recorder) {
        facts.outputs.push_back("sampled every " + seconds_text(recorder->interval()) + " s");
    }
    // The order of these cases mirrors the choice of the end above; --for comes first here too,
    // even under gdb.
    if (options.for_seconds) {
        facts.how_to_end = "the run ends at " + seconds_text(from_seconds(*options.for_seconds)) +
                           " s simulated or on Ctrl-C";
    } else if (debugged) {
        facts.how_to_end = "gdb's kill or Ctrl-C ends the run";
    } else if (options.scripted() && options.serial == SerialMode::Terminal) {
        facts.how_to_end = "the run ends 1 s simulated after the last scripted item, or on Ctrl-C";
    } else if (terminal != nullptr && !terminal->is_terminal()) {
        facts.how_to_end =
            "the run ends 1 s simulated after the end of standard input, or on Ctrl-C";
    } else {
        facts.how_to_end = "Ctrl-C ends the run";
    }
    facts.prompt = prompt != nullptr;
    for (const std::string& line : banner_lines(facts)) say(quiet, line);
    if (on_terminal) say(quiet, terminal_keys_note(*terminal));

    // Opened after the banner, so that the line saying where gdb can attach is the last one before
    // the run and easy to find.
    std::unique_ptr<GdbServer> gdb;
    if (options.gdb) {
        gdb = std::make_unique<GdbServer>(chip.cpu(), chip.bus(),
                                          [quiet](const std::string& text) { say(quiet, text); });
        gdb->on_system_reset([&chip] { chip.system_reset("debugger"); });
        if (!gdb->open(*options.gdb, error)) {
            std::fprintf(stderr, "boardsim: %s\n", error.c_str());
            return kExitResource;
        }
        const LoopbackAddress& a = gdb->address();
        const std::string where = a.to_string();
        // For a Unix socket the bare path is shown after "target remote", in place of the general
        // address text.
        const std::string remote = a.unix_path.empty() ? where : a.unix_path;
        if (options.gdb_wait) {
            std::fprintf(stderr, "boardsim: waiting for gdb on %s (target remote %s)\n",
                         where.c_str(), remote.c_str());
            std::fflush(stderr);
            // A wait that ends without a client, as when the stop flag is set, leaves with
            // success. No simulated time has passed, so there is no end report.
            if (!gdb->wait_for_client(stop_flag())) return kExitOk;
        } else {
            std::fprintf(stderr, "boardsim: gdb may attach on %s (target remote %s); running\n",
                         where.c_str(), remote.c_str());
            std::fflush(stderr);
        }
        loop.set_gdb(gdb.get());
    }

    // Everything has to be attached by now: tasks, prompt, status, outputs and gdb are used from
    // inside this call.
    const RunLoop::Outcome outcome = loop.run();
    early.flush_warning();
    // Every output is closed before the verdict: a file cut short by a full disk shows here.
    if (vcd) vcd->close();
    if (record_csv) record_csv->close();
    if (status_file) status_file->close();
    // Asked after the closes, which can bring out a late write error, and before the bridge goes,
    // since the entry for standard output reads from the terminal bridge.
    std::string failure = outputs.failure();
    bridge.reset();  // the terminal is restored before the reports
    if (on_terminal && outcome.end == RunLoop::End::Interrupted)
        std::fputc('\n', stderr);  // after "^C"

    int code = report_end(outcome, chip, options);
    // The plot is drawn from the finished recording, and skipped if an output has failed already,
    // so the first failure is the one reported.
    if (failure.empty() && recorder && !options.plot_path.empty() &&
        !write_plot(options.plot_path, picture, *recorder, scope.get(), error)) {
        failure = "--plot: " + error;
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", failure.c_str());
        // Replaces even a fault or strict code from report_end(). The reason for that stop has
        // been printed by then, so it is not lost.
        code = kExitResource;
    }
    return code;
}

}  // namespace sim::host
