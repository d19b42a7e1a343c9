#pragma once
// The lines a run starts with on standard error: what runs on which bench, the wiring (which
// pad goes to what), the settings in effect (and the timed ones to come), where the serial
// line is and how to end the run and open the bench prompt.
#include <string>
#include <string_view>
#include <vector>

namespace sim::host {

// The wiring of `program`'s bench, one item per connection ("PA15 <- encoder A").
std::vector<std::string> bench_wiring(std::string_view program);

struct BannerFacts {
    std::string program;
    std::string image;
    std::string serial;  // where the serial line is (empty: nothing to say)
    bool fast = false;
    std::vector<std::string> changed_settings;  // "key=value" differing from the defaults
    std::vector<std::string> timed_settings;    // "@T key=value"
    std::vector<std::string> outputs;           // "recording to run.csv", ...
    std::string how_to_end;                     // "Ctrl-C ends the run", ...
    bool prompt = false;                        // the bench prompt is available
};

// The banner's lines, each without the "boardsim: " prefix and the line end.
std::vector<std::string> banner_lines(const BannerFacts& facts);

}  // namespace sim::host
