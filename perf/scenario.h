#pragma once
// The standard scenario of each instrument: its image on its chip and bench, driven over the
// serial line the way a bench user drives it, for a fixed stretch of simulated time.
//
//   quadrive   STARTM, then SETSPD 500 at 1 s: the ramp at 50 rev/min per second reaches 500
//              at about 10.4 s, and the speed is held for 10 s after that
//   wavelab    a 10 kHz square wave (25 % high) on PA1, GETF every 100 ms, 10 s
//   ohmtrack   the default 4.7 kohm resistor, reporting for 10 s
//   sampletap  'a' once the prompt is out, reporting for 10 s
//
// Everything a scenario sends is queued on the serial peer before the run starts, so a run is a
// single deterministic function of the image and the idle-skipping setting.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "bench/bench.h"
#include "soc/chip.h"

namespace perf {

// The four programs, in the order the tables list them.
const std::vector<std::string_view>& programs();

// Where the images are: the build's firmware directory, or the one set here.
std::string image_path(std::string_view program);
void set_image_dir(std::string dir);

// The instruction cache model every Instrument's chip gets (core/flash_fetch.h): the default
// assumption, or one of the bounds that show how far the unknown cache moves a figure.
void set_flash_cache(sim::core::FlashCache cache);
sim::core::FlashCache flash_cache();

class Instrument {
public:
    // Loads `image` (an ELF path) on a fresh chip with the bench of `program`.
    Instrument(std::string_view program, const std::string& image);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    sim::Chip& chip() { return *chip_; }
    sim::bench::Bench& bench() { return *bench_; }
    std::string_view program() const { return program_; }

    // Queues `text` on the serial line from `at` (after anything queued before).
    void send(std::string_view text, sim::Picos at);
    // Changes a bench setting now; a bad key or value makes the instrument not ok().
    void set(std::string_view key, std::string_view value);

    // Runs to `t`; false (with error() set) if the run stopped for any other reason.
    bool run_until(sim::Picos t);

private:
    std::string program_;
    std::unique_ptr<sim::Chip> chip_;
    std::unique_ptr<sim::bench::Bench> bench_;
    std::string error_;
};

// Queues the standard scenario's inputs on `instrument`; returns the scenario's end time.
sim::Picos start_standard_scenario(Instrument& instrument);

}  // namespace perf
