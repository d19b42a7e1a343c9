#pragma once
// The bench prompt of a terminal run: the escape key (Ctrl-], as in the usual terminal
// programs) opens a one-line prompt on standard error where the bench is seen and changed
// while the run goes on; Enter carries the line out and goes back to the serial line. What is
// typed at the prompt never reaches the firmware, and simulated time keeps its pacing.
//
//   bench> set motor.load=0.02
//   bench> show
//   bench> help
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace sim::bench {
class Bench;
}  // namespace sim::bench

namespace sim::host {

class SettingsInEffect;

class BenchPrompt {
public:
    static constexpr char kEscape = 0x1d;  // Ctrl-]
    static constexpr std::size_t kMaxLine = 256;

    // Called after a setting has been changed at the prompt.
    using Applied = std::function<void(Picos, const std::string& key, const std::string& value)>;

    // `terminal_echoes`: the terminal shows typed characters itself (else the prompt does).
    BenchPrompt(bench::Bench& bench, SettingsInEffect& settings, std::FILE* out, Applied applied,
                bool terminal_echoes = true);

    // Takes the prompt's bytes out of `typed` (from the escape key to the end of its line)
    // and returns the rest, for the firmware.
    std::string filter(std::string_view typed, Picos now);
    bool open() const { return open_; }
    // What `show` lists as still to come (the timed settings).
    void set_pending(std::function<std::vector<std::string>()> pending) {
        pending_ = std::move(pending);
    }

    // Carries out one prompt line; what it prints goes to the prompt's stream.
    void execute(const std::string& line, Picos now);

private:
    void show(Picos now);

    bench::Bench& bench_;
    SettingsInEffect& settings_;
    std::FILE* out_;
    Applied applied_;
    bool echoes_;
    std::function<std::vector<std::string>()> pending_;
    bool open_ = false;
    std::string line_;
};

}  // namespace sim::host
