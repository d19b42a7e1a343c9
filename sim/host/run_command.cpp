#include "host/run_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/bench.h"
#include "bench/serial_peer.h"
#include "host/early_input.h"
#include "host/gdb_server.h"
#include "host/line_conventions.h"
#include "host/output_watch.h"
#include "host/pty_bridge.h"
#include "host/run_loop.h"
#include "host/run_options.h"
#include "host/status_printer.h"
#include "host/stop_signals.h"
#include "host/tcp_bridge.h"
#include "host/terminal_bridge.h"
#include "host/vcd_writer.h"
#include "soc/chip.h"

namespace sim::host {

namespace {

// How many system resets are told as they happen.
constexpr std::uint64_t kResetsTold = 10;

void say(bool quiet, const std::string& text) {
    if (!quiet) std::fprintf(stderr, "boardsim: %s\n", text.c_str());
}

bool known_program(std::string_view name) {
    const auto programs = bench::bench_programs();
    return std::find(programs.begin(), programs.end(), name) != programs.end();
}

std::string program_list() {
    std::string out;
    for (std::string_view p : bench::bench_programs()) out += (out.empty() ? "" : ", ") + std::string(p);
    return out;
}

struct Image {
    std::string path;
    std::string bench;
};

// A program name is looked up as <dir>/<name>.elf; anything with a '/' or ending in .elf is a
// path, whose bench is --bench or the program its file is named after.
int resolve_image(const RunOptions& options, const std::string& default_images, Image& out) {
    const std::string& p = options.program;
    const bool is_path = p.find('/') != std::string::npos ||
                         (p.size() > 4 && p.compare(p.size() - 4, 4, ".elf") == 0);
    if (is_path) {
        out.path = p;
        out.bench = options.bench.empty() ? std::filesystem::path(p).stem().string() : options.bench;
        if (!known_program(out.bench)) {
            std::fprintf(stderr, "boardsim: which bench is %s for? give --bench NAME (%s)\n",
                         p.c_str(), program_list().c_str());
            return kExitUsage;
        }
    } else {
        if (!known_program(p)) {
            std::fprintf(stderr, "boardsim: unknown program '%s' (known: %s, or an ELF path)\n",
                         p.c_str(), program_list().c_str());
            return kExitUsage;
        }
        const std::string dir = options.images_dir.empty() ? default_images : options.images_dir;
        out.path = dir + "/" + p + ".elf";
        out.bench = options.bench.empty() ? p : options.bench;
        if (!known_program(out.bench)) {
            std::fprintf(stderr, "boardsim: unknown bench '%s' (known: %s)\n", out.bench.c_str(),
                         program_list().c_str());
            return kExitUsage;
        }
    }
    if (!std::filesystem::exists(out.path)) {
        std::fprintf(stderr, "boardsim: no image %s (tools/build builds the images, --images DIR points elsewhere)\n",
                     out.path.c_str());
        return kExitResource;
    }
    return kExitOk;
}

std::string format_readings(const std::vector<bench::Reading>& readings) {
    std::string line;
    for (const bench::Reading& r : readings) {
        if (!line.empty()) line += ", ";
        line += r.name + " " + r.value;
        if (!r.unit.empty()) line += " " + r.unit;
    }
    return line;
}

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

std::string describe_serial(const RunOptions& options, const TerminalBridge* terminal) {
    if (options.scripted() && options.serial == SerialMode::Terminal) {
        return "scripted serial input, the firmware's output on standard output";
    }
    if (terminal != nullptr) {
        return terminal->is_terminal() ? "serial line on this terminal (Ctrl-C ends the run)"
                                       : "serial line on standard input and output";
    }
    return "";
}

// The terminal's note on what Enter and Backspace do, one line where the run starts.
std::string terminal_keys_note(const TerminalBridge& terminal) {
    return terminal.line_edit()
               ? "keys: Backspace edits the line here; Enter sends it with LF (--keys sends each key as typed)"
               : "keys: each goes as typed, Enter as LF, Backspace as DEL (0x7F), which the firmware does not edit with (--lines edits lines here)";
}

// The pin trace: every pad, and the bytes the chip's USART sends and receives.
std::unique_ptr<VcdWriter> open_trace(const RunOptions& options, Chip& chip) {
    auto vcd = std::make_unique<VcdWriter>(options.vcd_path, options.vcd_nanoseconds
                                                                 ? VcdWriter::Timescale::Nanoseconds
                                                                 : VcdWriter::Timescale::Picoseconds);
    if (!vcd->ok()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", options.vcd_path.c_str());
        return nullptr;
    }
    for (const auto& pad : chip.pads()) vcd->trace(*pad);
    const int tx = vcd->add_byte("USART1_TX");
    const int rx = vcd->add_byte("USART1_RX");
    VcdWriter* w = vcd.get();
    auto attach = [w, tx, rx, &chip] {
        chip.usart1().on_transmit([w, tx](const SerialFrame& f) { w->byte(tx, f.value, f.end); });
        chip.usart1().on_receive([w, rx](const SerialFrame& f, bool) { w->byte(rx, f.value, f.end); });
    };
    attach();
    chip.on_system_reset([attach](std::string_view) { attach(); });  // a new USART1
    return vcd;
}

// The serial line's host end; nullptr (with the reason printed) if it cannot be had.
// `terminal` is set for the terminal bridge.
std::unique_ptr<SerialBridge> open_bridge(const RunOptions& options, std::string_view bench,
                                          TerminalBridge*& terminal) {
    std::string error;
    switch (options.serial) {
        case SerialMode::Terminal: {
            // Line editing for the programs whose commands are lines.
            const bool lines = options.line_edit.value_or(bench != "sampletap");
            auto t = std::make_unique<TerminalBridge>(!options.scripted(), options.echo, lines);
            terminal = t.get();
            return t;
        }
        case SerialMode::Pty: {
            auto p = std::make_unique<PtyBridge>();
            if (!p->open(error)) break;
            // Printed even with --quiet: the client needs it.
            std::fprintf(stderr, "boardsim: serial line on %s\n", p->path().c_str());
            std::fflush(stderr);
            return p;
        }
        case SerialMode::Tcp: {
            const bool quiet = options.quiet;
            auto t = std::make_unique<TcpBridge>([quiet](const std::string& text) { say(quiet, text); });
            if (!t->open(options.tcp, error)) break;
            const LoopbackAddress& a = t->address();
            std::fprintf(stderr, "boardsim: serial line on %s%s\n", a.unix_path.empty() ? "tcp " : "",
                         a.to_string().c_str());
            std::fflush(stderr);
            return t;
        }
    }
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return nullptr;
}

// What the end of the run says on standard error; returns the exit code.
int report_end(const RunLoop::Outcome& outcome, Chip& chip, const RunOptions& options) {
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
                std::fprintf(stderr, "boardsim: the firmware stopped: %s\n%s", why.c_str(),
                             chip.cpu().fault_report().format().c_str());
            } else if (code == kExitStrict) {
                std::fprintf(stderr, "boardsim: strict mode stop:\n");
                for (const auto& m : chip.diagnostics().unimplemented_accesses()) {
                    std::fprintf(stderr, "  at %.6f s: %s: %s\n", to_seconds(m.time_ps), m.device.c_str(), m.text.c_str());
                }
            } else if (code == kExitRunaway) {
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
    if (chip.system_resets() > kResetsTold) {
        say(options.quiet, std::to_string(chip.system_resets()) + " system resets in all");
    }
    if (options.coverage) std::fprintf(stderr, "registers touched:\n%s", chip.coverage_listing().c_str());
    if (options.trace_hash) {
        std::fprintf(stderr, "trace hash: %016llx\n", static_cast<unsigned long long>(chip.trace().hash()));
        // The boot since the start or the last system reset, times counted from it: a boot after
        // a reset gives the hash a fresh run gives over the same span.
        std::fprintf(stderr, "boot trace hash: %016llx\n",
                     static_cast<unsigned long long>(chip.trace().boot_hash()));
    }
    char end_line[96];
    std::snprintf(end_line, sizeof end_line, "ended at %.6f s simulated (%s)", to_seconds(chip.now()), why.c_str());
    say(options.quiet, end_line);
    return code;
}

}  // namespace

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
            if (left.size() < 30) left.resize(30, ' ');
            out += left + " " + s.help + "\n";
        }
    }
    return out;
}

int run_command(const std::vector<std::string>& args, const std::string& default_images) {
    RunOptions options;
    std::string error;
    switch (parse_run_options(args, options, error)) {
        case ParseResult::Help: std::fputs(run_help().c_str(), stdout); return kExitOk;
        case ParseResult::Error: std::fprintf(stderr, "boardsim: %s\n", error.c_str()); return kExitUsage;
        case ParseResult::FileError: std::fprintf(stderr, "boardsim: %s\n", error.c_str()); return kExitResource;
        case ParseResult::Run: break;
    }
    const bool quiet = options.quiet;

    Image image;
    if (const int code = resolve_image(options, default_images, image); code != kExitOk) return code;

    Chip chip;
    if (!chip.load_elf(image.path, &error)) {
        // The reader's errors start with the path already; say it once.
        if (error.rfind(image.path + ":", 0) == 0) error = error.substr(image.path.size() + 1);
        std::fprintf(stderr, "boardsim: cannot load %s:%s%s\n", image.path.c_str(),
                     error.rfind(' ', 0) == 0 ? "" : " ", error.c_str());
        return kExitResource;
    }
    chip.set_strict(options.strict);
    chip.cpu().set_idle_skipping(options.idle_skip);
    chip.cpu().set_flash_cache(options.flash_cache);
    if (!quiet) {
        chip.diagnostics().on_message([](const char* kind, const Diagnostics::Message& m) {
            std::fprintf(stderr, "boardsim: %s at %.6f s: %s: %s\n", kind,
                         to_seconds(m.time_ps), m.device.c_str(), m.text.c_str());
        });
    }

    std::unique_ptr<bench::Bench> bench = bench::make_bench(image.bench, chip);
    if (!bench) {
        std::fprintf(stderr, "boardsim: no bench for %s\n", image.bench.c_str());
        return kExitUsage;
    }
    for (const auto& [key, value] : options.settings) {
        if (!bench->set(key, value, error)) {
            std::fprintf(stderr, "boardsim: --set %s=%s: %s\n", key.c_str(), value.c_str(), error.c_str());
            return kExitUsage;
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
        if (n > kResetsTold) return;
        char text[128];
        std::snprintf(text, sizeof text, "system reset at %.6f s (%.*s)%s", to_seconds(chip.now()),
                      static_cast<int>(cause.size()), cause.data(),
                      n == kResetsTold ? "; further resets are counted at the end" : "");
        say(quiet, text);
    });
    EarlyInput early(chip, peer);  // its warning is printed with the models' warnings

    std::unique_ptr<VcdWriter> vcd;
    if (!options.vcd_path.empty()) {
        vcd = open_trace(options, chip);
        if (!vcd) return kExitResource;
    }

    TerminalBridge* terminal = nullptr;
    std::unique_ptr<SerialBridge> bridge = open_bridge(options, image.bench, terminal);
    if (!bridge) return kExitResource;
    // Input from the host end: the client's line conventions, then held until the firmware's
    // receiver is on.
    LineConventions conventions(options.map_cr, options.client_echo && terminal == nullptr);

    // Scripted text is queued on the peer at its times, in time order.
    std::vector<ScriptedText> sends = options.sends;
    std::stable_sort(sends.begin(), sends.end(),
                     [](const ScriptedText& a, const ScriptedText& b) { return a.at < b.at; });
    for (const ScriptedText& s : sends) peer.send(s.bytes, s.at);

    const StopSignals signals;
    chip.scheduler().set_interrupt_flag(&stop_flag());
    RunLoop loop(chip, peer, *bridge, stop_flag());
    if (conventions.active()) {
        SerialBridge* host_end = bridge.get();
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
    if (options.for_seconds) {
        loop.set_end(from_seconds(*options.for_seconds));
    } else if (!debugged && options.scripted() && options.serial == SerialMode::Terminal) {
        loop.set_end(peer.idle_at() + RunLoop::kLinger);
    } else if (!debugged && terminal != nullptr && !terminal->is_terminal()) {
        loop.set_end_after_input(true);
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> status_file(nullptr, std::fclose);
    int status_error = 0;
    std::unique_ptr<StatusPrinter> status;
    if (options.status) {
        std::FILE* out = stderr;
        if (!options.status_file.empty()) {
            status_file.reset(std::fopen(options.status_file.c_str(), "w"));
            if (!status_file) {
                std::fprintf(stderr, "boardsim: cannot write %s\n", options.status_file.c_str());
                return kExitResource;
            }
            out = status_file.get();
        }
        std::optional<Picos> interval;
        if (options.status_interval) interval = from_seconds(*options.status_interval);
        bench::Bench* b = bench.get();
        status = std::make_unique<StatusPrinter>([b] { return format_readings(b->status()); }, interval, out);
        loop.set_status(status.get());
    }

    OutputWatch outputs;
    if (vcd) {
        const VcdWriter* v = vcd.get();
        outputs.add(options.vcd_path, [v] { return v->error(); });
    }
    if (status_file) {
        std::FILE* f = status_file.get();
        outputs.add(options.status_file, [f, &status_error] {
            // The status printer flushes every line; the errno is that flush's.
            if (status_error == 0 && std::ferror(f) != 0) status_error = errno != 0 ? errno : EIO;
            return status_error;
        });
    }
    if (terminal != nullptr) {
        outputs.add("standard output", [terminal] { return terminal->output_error(); });
    }
    loop.set_outputs(&outputs);

    const std::string serial = describe_serial(options, terminal);
    say(quiet, std::string(bench->program()) + " on its bench from " + image.path +
                   (serial.empty() ? "" : "; " + serial) +
                   (options.fast ? "; as fast as possible" : "; in real time"));
    if (terminal != nullptr && terminal->is_terminal()) say(quiet, terminal_keys_note(*terminal));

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
        const std::string remote = a.unix_path.empty() ? where : a.unix_path;
        if (options.gdb_wait) {
            std::fprintf(stderr, "boardsim: waiting for gdb on %s (target remote %s)\n", where.c_str(),
                         remote.c_str());
            std::fflush(stderr);
            if (!gdb->wait_for_client(stop_flag())) return kExitOk;
        } else {
            std::fprintf(stderr, "boardsim: gdb may attach on %s (target remote %s); running\n",
                         where.c_str(), remote.c_str());
            std::fflush(stderr);
        }
        loop.set_gdb(gdb.get());
    }

    const RunLoop::Outcome outcome = loop.run();
    early.flush_warning();
    // Every output is closed before the verdict: a trace cut short by a full disk shows here.
    if (vcd) vcd->close();
    if (status_file && std::fflush(status_file.get()) != 0 && status_error == 0) status_error = errno;
    const std::string failure = outputs.failure();
    const bool on_terminal = terminal != nullptr && terminal->is_terminal();
    bridge.reset();  // the terminal is restored before the reports
    if (on_terminal && outcome.end == RunLoop::End::Interrupted) std::fputc('\n', stderr);  // after "^C"

    int code = report_end(outcome, chip, options);
    if (!failure.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", failure.c_str());
        code = kExitResource;
    }
    return code;
}

}  // namespace sim::host
