#include "host/recorder.h"

#include <cmath>
#include <cstdio>

#include "bench/bench_settings.h"

namespace sim::host {

Recorder::Recorder(Readings readings, const Bus& bus, std::vector<FirmwareVariable> variables,
                   Picos interval)
    : readings_(std::move(readings)),
      bus_(bus),
      variables_(std::move(variables)),
      interval_(interval) {
    for (const bench::Reading& r : readings_()) {
        double v = 0;
        channels_.push_back({r.name, r.unit, bench::parse_number(r.value, v), false});
    }
    bench_channels_ = channels_.size();
    for (const FirmwareVariable& v : variables_) channels_.push_back({v.name, "", true, true});
    values_.resize(channels_.size());
}

int Recorder::channel(std::string_view name) const {
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        if (channels_[k].name == name) return static_cast<int>(k);
    }
    return -1;
}

void Recorder::poll(Picos now) {
    if (now < next_) return;
    // The chip stops at the first instruction boundary at or after the time asked for, a few
    // cycles past the grid point: the sample is written at the grid point.
    sample(now / interval_ * interval_);
    // On the grid of intervals from 0, so a late poll does not shift the samples after it.
    next_ = (now / interval_ + 1) * interval_;
}

void Recorder::sample(Picos now) {
    std::vector<double> numbers(channels_.size(), NAN);
    std::vector<std::string> texts(channels_.size());
    const std::vector<bench::Reading> readings = readings_();
    for (std::size_t k = 0; k < bench_channels_ && k < readings.size(); ++k) {
        texts[k] = readings[k].value;
        double v = 0;
        if (bench::parse_number(readings[k].value, v)) numbers[k] = v;
    }
    for (std::size_t k = 0; k < variables_.size(); ++k) {
        double v = 0;
        if (!variables_[k].read(bus_, v)) continue;
        numbers[bench_channels_ + k] = v;
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", v);
        texts[bench_channels_ + k] = text;
    }
    for (const Listener& l : listeners_) l(now, numbers, texts);

    if (taken_++ % keep_every_ != 0) return;
    times_.push_back(now);
    for (std::size_t k = 0; k < channels_.size(); ++k) values_[k].push_back(numbers[k]);
    if (times_.size() >= kKeptSamples) thin();
}

void Recorder::thin() {
    // Keeps every second kept sample, and from now on every second one taken more.
    auto halve = [](auto& v) {
        std::size_t out = 0;
        for (std::size_t k = 0; k < v.size(); k += 2) v[out++] = v[k];
        v.resize(out);
    };
    halve(times_);
    for (auto& v : values_) halve(v);
    keep_every_ *= 2;
}

void Recorder::serial_byte(Picos t, bool from_firmware, char c) {
    std::string& line = partial_[from_firmware ? 1 : 0];
    if (c == '\n' || c == '\r') {
        if (line.empty()) return;
        const SerialLine done{t, from_firmware, line};
        line.clear();
        for (const auto& fn : line_listeners_) fn(done);
        if (lines_.size() < kKeptLines) lines_.push_back(done);
        return;
    }
    // A reply ends what was sent before it, even without a line end (a one-key command).
    if (from_firmware && line.empty() && !partial_[0].empty()) serial_byte(t, false, '\n');
    if (line.size() < kLineLength) line.push_back(c);
}

}  // namespace sim::host
