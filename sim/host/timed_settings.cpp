/*
 * Parses settings that carry a time, applies them to the bench as simulated time passes, and keeps
 * a text record of the values. TimedSettings sorts its list once and moves an index through it:
 * next_check() gives the time of the next entry, poll() applies what is due, and pending() lists
 * the rest. SettingsInEffect does not watch the bench; it learns of a change only through
 * changed().
 */
#include "host/timed_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench/bench.h"

namespace sim::host {

// `out` is written only after every check has passed, so a failed parse leaves it as it was.
bool parse_timed_setting(std::string_view text, TimedSetting& out, std::string& error) {
    if (text.empty() || text.front() != '@') {
        error = "expected @<seconds> KEY=VALUE, e.g. '@1.5 motor.load=0.02'";
        return false;
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        error = "expected @<seconds> KEY=VALUE, e.g. '@1.5 motor.load=0.02'";
        return false;
    }
    const std::string seconds(text.substr(1, space - 1));
    char* end = nullptr;
    const double s = std::strtod(seconds.c_str(), &end);
    // The end pointer must reach the end of the text, so "1.5x" is refused; isfinite() keeps out
    // "nan", which both range comparisons would let through.
    if (seconds.empty() || end != seconds.c_str() + seconds.size() || !std::isfinite(s) || s < 0 ||
        s > 1e7) {
        error = "bad time '" + seconds + "': expected a number of seconds from 0 to 1e7";
        return false;
    }
    std::string_view kv = text.substr(space + 1);
    while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
    while (!kv.empty() && (kv.back() == ' ' || kv.back() == '\r')) kv.remove_suffix(1);
    // The first '=' splits, so "a=b=c" gives key "a" and value "b=c"; an empty value is accepted,
    // an empty key is not.
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        error = "expected KEY=VALUE after the time, got '" + std::string(kv) + "'";
        return false;
    }
    out.at = from_seconds(s);
    out.key = std::string(kv.substr(0, eq));
    out.value = std::string(kv.substr(eq + 1));
    return true;
}

SettingsInEffect::SettingsInEffect(const bench::Bench& bench) {
    for (const bench::SettingInfo& s : bench.settings()) {
        entries_.push_back({s.key, s.default_value, s.default_value});
    }
}

// A key the bench did not list at construction is ignored.
void SettingsInEffect::changed(const std::string& key, const std::string& value) {
    for (Entry& e : entries_) {
        if (e.key == key) e.value = value;
    }
}

std::vector<std::string> SettingsInEffect::changes() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
        // Compared as text: "0.50" counts as a change from a default of "0.5".
        if (e.value != e.default_value) out.push_back(e.key + "=" + e.value);
    }
    return out;
}

std::vector<std::string> SettingsInEffect::all() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(e.key + "=" + e.value);
    return out;
}

TimedSettings::TimedSettings(bench::Bench& bench, std::vector<TimedSetting> settings,
                             Applied applied)
    : bench_(bench), settings_(std::move(settings)), applied_(std::move(applied)) {
    // next_check() and poll() look only at the entry at next_, so they need time order.
    std::stable_sort(settings_.begin(), settings_.end(),
                     [](const TimedSetting& a, const TimedSetting& b) { return a.at < b.at; });
}

Picos TimedSettings::next_check() const {
    return next_ < settings_.size() ? settings_[next_].at : kNever;
}

std::vector<std::string> TimedSettings::pending() const {
    std::vector<std::string> out;
    for (std::size_t k = next_; k < settings_.size(); ++k) {
        char at[32];
        // %g keeps six significant digits: 1234.5678 s is listed as @1234.57.
        std::snprintf(at, sizeof at, "@%g ", to_seconds(settings_[k].at));
        out.push_back(at + settings_[k].key + "=" + settings_[k].value);
    }
    return out;
}

void TimedSettings::poll(Picos now) {
    while (next_ < settings_.size() && settings_[next_].at <= now) {
        // next_ moves on before the setting is tried, so a refused one is not tried again at the
        // next poll.
        const TimedSetting& s = settings_[next_++];
        std::string error;
        // Checked against a bench of the same kind before the run: a failure here is a value
        // the model refuses in its present state, which is reported and skipped.
        if (bench_.set(s.key, s.value, error)) {
            // The callback gets the time of the poll, which is later than s.at if the poll came
            // late.
            if (applied_) applied_(now, s.key, s.value);
        } else {
            std::fprintf(stderr, "boardsim: at %.6f s: %s\n", to_seconds(now), error.c_str());
        }
    }
}

}  // namespace sim::host
