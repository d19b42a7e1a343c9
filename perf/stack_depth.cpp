#include "stack_depth.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "bench/serial_peer.h"
#include "image_size.h"
#include "scenario.h"

namespace perf {

using sim::kPicosPerMicro;
using sim::kPicosPerMilli;
using sim::Picos;

namespace {

constexpr int kIrq0 = 16;
constexpr int kUsart1 = kIrq0 + 27;
constexpr int kTim2 = kIrq0 + 15;
constexpr int kTim3 = kIrq0 + 16;
constexpr Picos kCycle = 15'625;  // at 64 MHz
// The preemption is moved over this many cycles before the deepest point and a few after: it
// is taken at an instruction boundary some cycles after its cause (the input filter, the
// instruction under way), and the deepest point lasts until the next pop.
constexpr int kEarliest = -48;
constexpr int kLatest = 8;

const WorstCaseRecipe kWorstCaseRecipes[] = {
    {"wavelab", "GETF\n", "GETF reply under a capture"},
    {"quadrive", "GETSPD\n", "GETSPD reply under the tick"},
};

std::uint32_t stack_peak(Instrument& in) {
    ImageSize size;
    std::string error;
    if (!image_size(in.chip().symbols(), size, error)) return 0;
    return size.stack_top - in.chip().cpu().stack_low_water();
}

struct Deepest {
    std::uint32_t sp = 0xFFFFFFFFu;
    Picos at = 0;            // when the deepest SP was first reached
    Picos next_preempt = 0;  // the first entry of the preempting handler after that (0: none)
    bool disturbed = false;  // the preempting handler ran between the entry and the deepest point
};

// From `from` (before the command's line feed arrives), steps the core until the receive
// handler that runs the command returns, and records where its own stack is deepest.
bool step_reply(Instrument& in, Picos from, int preempting, Deepest& out, std::string& error) {
    if (!in.run_until(from)) {
        error = in.error();
        return false;
    }
    sim::Cpu& cpu = in.chip().cpu();
    const Picos deadline = from + 500 * kPicosPerMilli;
    bool entered = false;
    int last_ipsr = cpu.ipsr();
    while (cpu.now() < deadline) {
        const sim::StopReason why = cpu.step();
        if (why != sim::StopReason::Step && why != sim::StopReason::TimeReached) {
            error = std::string("stopped: ") + sim::to_string(why);
            return false;
        }
        const int ipsr = cpu.ipsr();
        if (ipsr == kUsart1) {
            if (!entered) entered = true;
            if (cpu.reg(13) < out.sp) {
                out.sp = cpu.reg(13);
                out.at = cpu.now();
            }
        } else if (ipsr == preempting && last_ipsr != preempting && entered) {
            if (out.next_preempt == 0 && out.sp != 0xFFFFFFFFu) {
                // Entered after the deepest point so far: the candidate, unless the handler
                // goes deeper later (then this entry disturbed the path to it).
                out.next_preempt = cpu.now();
            }
        } else if (ipsr == 0 && entered) {
            return true;
        }
        if (ipsr == kUsart1 && out.next_preempt != 0 && out.at > out.next_preempt) {
            out.disturbed = true;  // a deeper point came after a preemption
            out.next_preempt = 0;
        }
        last_ipsr = ipsr;
    }
    error = "the receive handler did not return";
    return false;
}

// Runs a fresh instrument through `setup` (which may schedule the preemption) to `end` and
// returns its stack peak (0 on a failed run).
std::uint32_t run_once(const std::string& image, std::string_view program,
                       const std::function<void(Instrument&)>& setup, Picos end,
                       std::string& error) {
    Instrument in(program, image);
    if (!in.ok()) {
        error = in.error();
        return 0;
    }
    setup(in);
    if (!in.run_until(end)) {
        error = in.error();
        return 0;
    }
    return stack_peak(in);
}

// wavelab: the bench's source gives PA1 a wave (25 % high) so the meter holds real values when
// GETF formats them; shortly before the command a driver of our own takes PA1 over at the
// level it has then (the source released), and gives it one edge at a chosen time.
struct Pa1Control {
    Pa1Control(Instrument& in, double hz, Picos takeover_at)
        : pad(in.chip().pad("PA1")),
          driver(pad.add_driver(sim::Strength::Strong)),
          takeover("worst-case input takeover",
                   [this, &in] {
                       driver.drive(pad.level());  // same level as the source: no contention
                       in.set("source", "off");
                   }),
          edge("worst-case input edge", [this] { driver.drive(!pad.level()); }) {
        in.set("source.freq", std::to_string(hz));
        in.chip().scheduler().schedule(takeover, takeover_at);
    }
    sim::Pad& pad;
    sim::Pad::Driver& driver;
    sim::Event takeover;
    sim::Event edge;
};

bool wavelab_case(const WorstCaseRecipe& recipe, const std::string& image, WorstCase& out,
                  std::string& error) {
    const Picos command_at = 300 * kPicosPerMilli;
    // The reply's digits, and so its formatting, follow what the meter measured: waves from
    // 10 Hz to 100 kHz. The source starts low: 75 % of each period low, then 25 % high; taken
    // over in its low phase the edge rises (a period edge, with the division for these long
    // periods), in its high phase it falls (a pulse end).
    for (double hz : {10.0, 1e3, 1e4, 1e5}) {
        const auto period = static_cast<Picos>(1e12 / hz);
        const Picos cycle_start = (command_at - kPicosPerMilli) / period * period - period;
        for (double phase : {0.375, 0.875}) {
            const Picos takeover_at =
                cycle_start + static_cast<Picos>(phase * static_cast<double>(period));
            Instrument ref(recipe.program, image);
            if (!ref.ok()) {
                error = ref.error();
                return false;
            }
            Pa1Control held(ref, hz, takeover_at);
            ref.send(recipe.command, command_at);
            const Picos line_feed =
                ref.bench().serial().idle_at() - 10 * ref.bench().serial().bit_time();
            Deepest d;
            if (!step_reply(ref, line_feed, kTim2, d, error)) return false;
            out.reference_peak = std::max(out.reference_peak, stack_peak(ref));
            // Each run ends once the capture handler is long done: the peak has been reached.
            const Picos end = d.at + kPicosPerMilli;
            for (int k = kEarliest; k <= kLatest; ++k) {
                const Picos edge_at = d.at + static_cast<Picos>(k) * kCycle;
                std::unique_ptr<Pa1Control> pa1;
                const std::uint32_t peak = run_once(
                    image, recipe.program,
                    [&](Instrument& in) {
                        pa1 = std::make_unique<Pa1Control>(in, hz, takeover_at);
                        in.chip().scheduler().schedule(pa1->edge, edge_at);
                        in.send(recipe.command, command_at);
                    },
                    end, error);
                if (peak == 0) return false;
                out.peak = std::max(out.peak, peak);
                ++out.runs;
            }
        }
    }
    return true;
}

bool quadrive_case(const WorstCaseRecipe& recipe, const std::string& image, WorstCase& out,
                   std::string& error) {
    // The motor running (ticks with the ramp and the PI), the command a few ticks later; moved
    // by a third of a tick until its reply is formatted between two ticks.
    Picos command_at = 200 * kPicosPerMilli;
    Deepest d;
    for (int attempt = 0;; ++attempt) {
        Instrument ref(recipe.program, image);
        if (!ref.ok()) {
            error = ref.error();
            return false;
        }
        ref.send("STARTM\n", 50 * kPicosPerMilli);
        ref.send(recipe.command, command_at);
        const Picos line_feed =
            ref.bench().serial().idle_at() - 10 * ref.bench().serial().bit_time();
        d = Deepest{};
        if (!step_reply(ref, line_feed, kTim3, d, error)) return false;
        out.reference_peak = std::max(out.reference_peak, stack_peak(ref));
        if (!d.disturbed && d.next_preempt != 0) break;
        if (attempt == 5) {
            error = "no tick after the reply's deepest point";
            return false;
        }
        command_at += 333 * kPicosPerMicro;
    }
    const Picos shift = d.next_preempt - d.at;
    const Picos end = d.next_preempt + 40 * kPicosPerMilli;
    for (int k = kEarliest; k <= kLatest; ++k) {
        // The deepest point moves with the command and the tick keeps its time: the deepest
        // point from 48 cycles before the tick's entry to 8 after it.
        const Picos at = command_at + shift + static_cast<Picos>(k) * kCycle;
        const std::uint32_t peak = run_once(
            image, recipe.program,
            [&](Instrument& in) {
                in.send("STARTM\n", 50 * kPicosPerMilli);
                in.send(recipe.command, at);
            },
            end, error);
        if (peak == 0) return false;
        out.peak = std::max(out.peak, peak);
        ++out.runs;
    }
    return true;
}

}  // namespace

const WorstCaseRecipe* worst_case_recipe(std::string_view program) {
    for (const WorstCaseRecipe& s : kWorstCaseRecipes) {
        if (s.program == program) return &s;
    }
    return nullptr;
}

bool measure_worst_case(const WorstCaseRecipe& recipe, const std::string& image, WorstCase& out,
                        std::string& error) {
    out = WorstCase{};
    if (recipe.program == "wavelab") return wavelab_case(recipe, image, out, error);
    if (recipe.program == "quadrive") return quadrive_case(recipe, image, out, error);
    error = "no worst case for " + std::string(recipe.program);
    return false;
}

}  // namespace perf
