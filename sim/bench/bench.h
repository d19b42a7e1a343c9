#pragma once
// A program's bench: the hardware around the chip that an instrument needs to be used (a motor
// with its encoder, a signal source, a divider, a potentiometer, probes) and the far end of its
// serial line. The command line and the tests know a bench only through this interface; each
// program's bench wires its models to the chip's pads by name (docs/bench.md).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
class Chip;
class SerialPeer;
}  // namespace sim

namespace sim::bench {

// One setting of a bench, for --help: its key ("motor.load", "source.freq", "r"), its default
// value as text and one line of help with its unit.
struct SettingInfo {
    std::string key;
    std::string default_value;
    std::string help;
};

// One bench reading at the current simulated time ("speed" "30.1" "rev/min").
struct Reading {
    std::string name;
    std::string value;
    std::string unit;
};

class Bench {
public:
    virtual ~Bench() = default;

    // The program this bench is wired for: "quadrive", "wavelab", "ohmtrack" or "sampletap".
    virtual std::string_view program() const = 0;

    // Every setting `set` accepts, in a stable order.
    virtual std::vector<SettingInfo> settings() const = 0;

    // Changes a setting, before the run or while it runs (it acts from the current simulated
    // time). Returns false, with `error` saying why, for an unknown key or a bad value; the bench
    // is then unchanged.
    virtual bool set(std::string_view key, std::string_view value, std::string& error) = 0;

    // The bench's readings now, in a stable order (the same names on every call).
    virtual std::vector<Reading> status() const = 0;

    // The far end of the program's serial line.
    virtual SerialPeer& serial() = 0;
};

// The programs that have a bench, in a stable order.
std::vector<std::string_view> bench_programs();

// Builds the bench of `program` around `chip` (whose pads it drives and observes); nullptr for a
// program without a bench. The bench must not outlive the chip.
std::unique_ptr<Bench> make_bench(std::string_view program, Chip& chip);

}  // namespace sim::bench
