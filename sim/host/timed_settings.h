#pragma once
// Bench settings changed while the run goes on: `--set '@T KEY=VALUE'` on the command line,
// `set @T KEY=VALUE` lines in a send file, and `set KEY=VALUE` at the bench prompt. Each
// timed setting acts at its simulated time exactly (the run loop ends a chunk there), in the
// order given for equal times.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/timed_task.h"

namespace sim::bench {
class Bench;
}  // namespace sim::bench

namespace sim::host {

struct TimedSetting {
    Picos at = 0;
    std::string key;
    std::string value;
};

// Parses "@T KEY=VALUE" (T in seconds). false with `error` set if it is malformed.
bool parse_timed_setting(std::string_view text, TimedSetting& out, std::string& error);

// The value of every setting of a bench now: the defaults, then each change made.
class SettingsInEffect {
public:
    explicit SettingsInEffect(const bench::Bench& bench);
    void changed(const std::string& key, const std::string& value);
    // "key=value" of the settings that differ from their defaults, in the bench's order.
    std::vector<std::string> changes() const;
    // "key=value" of every setting, in the bench's order.
    std::vector<std::string> all() const;

private:
    struct Entry {
        std::string key;
        std::string default_value;
        std::string value;
    };
    std::vector<Entry> entries_;
};

class TimedSettings : public TimedTask {
public:
    // Called after a setting has been applied, with its time and its "key=value".
    using Applied = std::function<void(Picos, const std::string& key, const std::string& value)>;

    TimedSettings(bench::Bench& bench, std::vector<TimedSetting> settings, Applied applied);

    Picos next_check() const override;
    void poll(Picos now) override;
    bool empty() const { return next_ >= settings_.size(); }
    // "@T key=value" of the settings still to come.
    std::vector<std::string> pending() const;

    static constexpr Picos kNever = ~Picos{0};

private:
    bench::Bench& bench_;
    std::vector<TimedSetting> settings_;  // in time order
    std::size_t next_ = 0;
    Applied applied_;
};

}  // namespace sim::host
