/*
 * Sorts typed bytes into those for the firmware and those for a one-line command prompt, and
 * carries the commands out on the bench. filter() is a two-state machine on open_: closed, it
 * passes bytes through to its result; open, it edits them into line_ until Enter hands the line to
 * execute(). Both members outlive the call, so a command may arrive in several pieces. A setting
 * goes to the bench first, and only if accepted on to the settings and the callback.
 */
#include "host/bench_prompt.h"

#include "bench/bench.h"
#include "host/timed_settings.h"

namespace sim::host {

namespace {

// The result is a view into the caller's characters and must not outlive them; text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

BenchPrompt::BenchPrompt(bench::Bench& bench, SettingsInEffect& settings, std::FILE* out,
                         Applied applied, bool terminal_echoes)
    : bench_(bench),
      settings_(settings),
      out_(out),
      applied_(std::move(applied)),
      echoes_(terminal_echoes) {}

// Typed as "ab", Ctrl-], "show", Enter, "c", the input runs show and returns "abc".
std::string BenchPrompt::filter(std::string_view typed, Picos now) {
    std::string firmware;
    for (char c : typed) {
        if (!open_) {
            if (c == kEscape) {
                open_ = true;
                line_.clear();
                std::fputs("\r\nbench> ", out_);
                std::fflush(out_);
            } else {
                firmware.push_back(c);
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            // A terminal that echoes has already moved to a new line on Enter; otherwise the
            // prompt has to.
            if (!echoes_) std::fputs("\r\n", out_);
            open_ = false;
            execute(line_, now);
            // execute() gets line_ by reference, so it is cleared only after the command has run.
            line_.clear();
        } else if (c == kEscape) {  // a second escape leaves the prompt without a command
            std::fputs(" (back to the serial line)\r\n", out_);
            open_ = false;
            line_.clear();
        } else if (c == 0x7F || c == '\b') {
            if (!line_.empty()) {
                line_.pop_back();
                // Steps back, overwrites the character with a blank and steps back again, since a
                // backspace alone only moves the cursor.
                std::fputs("\b \b", out_);
            }
        } else if (static_cast<unsigned char>(c) >= 0x20 && line_.size() < kMaxLine) {
            // The cast in the condition keeps bytes from 0x80 up out of the control range where
            // char is signed. Other control characters, and whatever exceeds kMaxLine, are dropped
            // without an echo.
            line_.push_back(c);
            if (!echoes_) std::fputc(c, out_);
        }
        std::fflush(out_);
    }
    return firmware;
}

void BenchPrompt::execute(const std::string& text, Picos now) {
    const std::string_view line = trim(text);
    if (line.empty()) return;
    if (line == "help" || line == "?") {
        std::fputs(
            "bench prompt: set KEY=VALUE   change a bench setting now (run --help lists them)\n"
            "              show            the settings in effect and to come, and the readings\n"
            "              help            this list\n"
            "              Enter on an empty line, or Ctrl-] again, goes back to the serial line\n",
            out_);
    } else if (line == "show") {
        show(now);
    } else if (line.rfind("set ", 0) == 0 || line == "set") {
        // Skipping three characters suits both forms: a bare "set" leaves an empty text, which has
        // no '=' and gets the usage message.
        const std::string_view kv = trim(line.substr(3));
        const std::size_t eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            std::fputs("bench: set expects KEY=VALUE, e.g. set motor.load=0.02\n", out_);
        } else {
            // The split is at the first '=', so "a=b=c" sets "a" to "b=c"; an empty value is left
            // for the bench to judge.
            const std::string key(trim(kv.substr(0, eq)));
            const std::string value(trim(kv.substr(eq + 1)));
            std::string error;
            if (bench_.set(key, value, error)) {
                settings_.changed(key, value);
                if (applied_) applied_(now, key, value);
                std::fprintf(out_, "bench: %s=%s from %.6f s\n", key.c_str(), value.c_str(),
                             to_seconds(now));
            } else {
                std::fprintf(out_, "bench: %s\n", error.c_str());
            }
        }
    } else {
        // A string_view need not end in a null, so its length goes along as the precision.
        std::fprintf(out_, "bench: unknown command '%.*s' (help lists the commands)\n",
                     static_cast<int>(line.size()), line.data());
    }
    std::fflush(out_);
}

void BenchPrompt::show(Picos now) {
    std::fprintf(out_, "bench: %s at %.6f s\n  settings:", std::string(bench_.program()).c_str(),
                 to_seconds(now));
    for (const std::string& s : settings_.all()) std::fprintf(out_, " %s", s.c_str());
    if (pending_) {
        const std::vector<std::string> to_come = pending_();
        if (!to_come.empty()) {
            std::fputs("\n  to come:", out_);
            for (const std::string& s : to_come) std::fprintf(out_, " %s", s.c_str());
        }
    }
    std::fputs("\n  readings:", out_);
    for (const bench::Reading& r : bench_.status()) {
        std::fprintf(out_, " %s %s%s%s", r.name.c_str(), r.value.c_str(), r.unit.empty() ? "" : " ",
                     r.unit.c_str());
    }
    std::fputs("\n", out_);
}

}  // namespace sim::host
