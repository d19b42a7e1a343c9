#pragma once
// --record and --plot: the bench's readings (the quantities --status shows) and chosen
// firmware variables sampled once per interval of simulated time, from time 0. A sample is
// stamped with its grid time; its values are those at the first instruction boundary at or
// after it (a few cycles later: the chip does not stop inside an instruction). Every sample
// goes to the listeners (the CSV file, the VCD's real-valued signals) as it is taken, and is
// kept for the plot drawn at the end (thinned to every second sample, then every fourth, ...
// when a long run would keep too many). Lines sent on the serial line and replied are kept
// with their times for the plot's markers.
#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "host/firmware_variable.h"
#include "host/timed_task.h"

namespace sim {
class Bus;
}  // namespace sim

namespace sim::host {

struct RecordedChannel {
    std::string name;  // "speed", "duty.cw", "myMotor.speedControl.filteredRpm"
    std::string unit;  // "rev/min", "%", "" (firmware variables have none)
    bool numeric;      // false for a reading that is a word ("cw", "brake")
    bool firmware;     // a firmware variable (else a bench reading)
};

struct SerialLine {
    Picos at = 0;  // when its last character was on the line
    bool from_firmware = false;
    std::string text;  // without the line end
};

class Recorder : public TimedTask {
public:
    using Readings = std::function<std::vector<bench::Reading>()>;
    // One sample: the time, each channel's value (NaN where it is not a number) and its text.
    using Listener =
        std::function<void(Picos, const std::vector<double>&, const std::vector<std::string>&)>;

    Recorder(Readings readings, const Bus& bus, std::vector<FirmwareVariable> variables,
             Picos interval);

    const std::vector<RecordedChannel>& channels() const { return channels_; }
    // The index of the channel `name`, or -1.
    int channel(std::string_view name) const;
    void add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }

    Picos next_check() const override { return next_; }
    void poll(Picos now) override;

    // A character of the serial line, at simulated time `t`; lines end at '\n' or '\r', and
    // what was sent ends when the firmware ends a line.
    void serial_byte(Picos t, bool from_firmware, char c);
    // Called with each line as it completes.
    void on_line(std::function<void(const SerialLine&)> fn) {
        line_listeners_.push_back(std::move(fn));
    }
    // A bench setting changed at `t` ("motor.load=0.02"), marked on the plot.
    void mark_setting(Picos t, std::string text) {
        if (settings_.size() < kKeptLines) settings_.emplace_back(t, std::move(text));
    }
    const std::vector<std::pair<Picos, std::string>>& settings_marks() const { return settings_; }

    const std::vector<Picos>& times() const { return times_; }
    // The kept values of channel `index`, one per time.
    const std::vector<double>& values(int index) const {
        return values_[static_cast<std::size_t>(index)];
    }
    const std::vector<SerialLine>& lines() const { return lines_; }
    Picos interval() const { return interval_; }

    static constexpr std::size_t kKeptSamples = 100'000;
    static constexpr std::size_t kKeptLines = 2'000;
    static constexpr std::size_t kLineLength = 200;

private:
    void sample(Picos now);
    void thin();

    Readings readings_;
    const Bus& bus_;
    std::vector<FirmwareVariable> variables_;
    Picos interval_;
    std::vector<RecordedChannel> channels_;
    std::size_t bench_channels_ = 0;
    std::vector<Listener> listeners_;
    Picos next_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t keep_every_ = 1;  // keeps the samples whose number is a multiple of this
    std::vector<Picos> times_;
    std::vector<std::vector<double>> values_;
    std::vector<SerialLine> lines_;
    std::vector<std::function<void(const SerialLine&)>> line_listeners_;
    std::vector<std::pair<Picos, std::string>> settings_;
    std::string partial_[2];  // the line under way, from the peer and from the firmware
};

}  // namespace sim::host
