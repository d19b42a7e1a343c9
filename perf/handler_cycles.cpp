/*
 * Runs a program image through a timed scenario on a simulated chip and reports the cycles of each
 * invocation of one interrupt handler, along with the peak stack use. measure_handler drives it:
 * it resolves the call or loops to leave out, attaches a profile to the CPU, runs the scenario and
 * summarises the result. The exclusions are set before the run starts, and out is filled only once
 * every step has succeeded.
 */
#include "handler_cycles.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "core/handler_profile.h"
#include "function_loops.h"
#include "image_size.h"

namespace perf {

using sim::kPicosPerMilli;
using sim::kPicosPerSecond;

namespace {

constexpr int kIrq0 = 16;  // exception number of IRQ 0

// The exception number is 16 plus the IRQ number: IRQ 15 gives 31 for wavelab.
const HandlerTarget kHandlerTargets[] = {
    {"quadrive", "TIM3_IRQHandler", kIrq0 + 16, "stop_step's busy-wait", "", "stop_step"},
    {"wavelab", "TIM2_IRQHandler", kIrq0 + 15, "", "", ""},
    {"ohmtrack", "ADC1_IRQHandler", kIrq0 + 12, "usart1_send", "usart1_send", ""},
    {"sampletap", "", 0, "", "", ""},  // no interrupt: the scenario's stack only
};

}  // namespace

std::optional<sim::Symbol> find_function(const sim::SymbolTable& symbols, std::string_view name) {
    for (const sim::Symbol& s : symbols.all()) {
        if (!s.function) continue;
        if (s.name == name) return s;
        int status = 0;
        char* plain = abi::__cxa_demangle(s.name.c_str(), nullptr, nullptr, &status);
        // plain is read only when demangling succeeded. A matching prefix proves it has at least
        // name.size() characters, so the index reaches the terminating zero at worst. The
        // parenthesis makes "stop_step" match "stop_step(int)" but not "stop_step_x()".
        const bool match = status == 0 && std::string_view(plain).substr(0, name.size()) == name &&
                           plain[name.size()] == '(';
        std::free(plain);
        if (match) return s;
    }
    return std::nullopt;
}

const HandlerTarget* handler_target(std::string_view program) {
    for (const HandlerTarget& s : kHandlerTargets) {
        if (s.program == program) return &s;
    }
    return nullptr;
}

Distribution distribution(std::vector<std::uint64_t> values) {
    Distribution d;
    d.count = values.size();
    // Returning here keeps front() and back() off an empty vector.
    if (values.empty()) return d;
    std::sort(values.begin(), values.end());
    d.min = values.front();
    d.max = values.back();
    // For an even count this is the lower middle value: of 4 values, index 1, the second smallest.
    d.median = values[(values.size() - 1) / 2];
    return d;
}

sim::Picos start_profile_scenario(Instrument& instrument) {
    const sim::Picos end = start_standard_scenario(instrument);
    if (instrument.program() != "quadrive") return end;
    // Two replies during the run, then a quick stop: the ramp down at 1000 rev/min per second
    // takes half a second, and the stop step's busy-wait follows once the speed reads 0.
    instrument.send("GETSPD\n", 3 * kPicosPerSecond);
    instrument.send("GETSPD\n", 12 * kPicosPerSecond);
    instrument.send("ACCELE 1000\n", end);
    instrument.send("STOPMT\n", end + 50 * kPicosPerMilli);
    // This leaves 1450 ms after STOPMT for the ramp and the busy-wait.
    return end + 1500 * kPicosPerMilli;
}

bool measure_handler(const HandlerTarget& target, const std::string& image, HandlerRun& out,
                     std::string& error) {
    Instrument instrument(target.program, image);
    if (!instrument.ok()) {
        error = instrument.error();
        return false;
    }
    sim::Chip& chip = instrument.chip();
    sim::core::HandlerProfile profile;
    if (!target.without_call.empty()) {
        const auto fn = find_function(chip.symbols(), target.without_call);
        if (!fn) {
            error = "no function " + std::string(target.without_call) + " in " + image;
            return false;
        }
        profile.exclude_function(fn->address);
    }
    if (!target.without_loops_of.empty()) {
        const auto ranges = function_ranges(image, target.without_loops_of, error);
        // function_ranges has already set error.
        if (ranges.empty()) return false;
        const auto loops =
            loops_in(ranges, chip.bus().flash().data(), sim::kFlashBase, sim::kFlashSize);
        if (loops.empty()) {
            error = "no loop in " + std::string(target.without_loops_of);
            return false;
        }
        for (const Loop& loop : loops) profile.exclude_loop(loop.instructions, loop.exits);
    }
    chip.cpu().set_handler_profile(&profile);
    const sim::Picos end = start_profile_scenario(instrument);
    const bool ran = instrument.run_until(end);
    // The profile is a local object, so it is detached before any return below can destroy it.
    chip.cpu().set_handler_profile(nullptr);
    if (!ran) {
        error = instrument.error();
        return false;
    }
    ImageSize size;
    if (!image_size(chip.symbols(), size, error)) return false;
    out.invocations = profile.invocations(target.exception);
    // distribution sorts its own copy, so out.invocations keeps its order.
    out.cycles = distribution(out.invocations);
    // The stack grows downwards: a top of 0x20002000 and a low mark of 0x20001F80 give 128 bytes.
    out.stack_peak = size.stack_top - chip.cpu().stack_low_water();
    out.simulated = chip.now();
    return true;
}

}  // namespace perf
