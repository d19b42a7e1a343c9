#pragma once
// What the idle skipper sees of the core and may change in it, and nothing more: the registers,
// flags and counters at a loop head, the decoded code, the memories, time and the events. The
// Cpu implements it (cpu_loop_host.cpp); the skipper and the symbolic walk know the core only
// through it. Not virtual: the skipper asks a dozen of these at every return into a waiting
// loop, and a call the compiler cannot see through costs a check of the target at each.
#include <cstdint>

namespace sim {
class Bus;
}

namespace sim::core {

struct Op;

struct LoopCounters {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t exceptions = 0;   // exceptions taken
    std::uint64_t events = 0;       // events the scheduler has run
    std::uint64_t fetch_fills = 0;  // lines the instruction cache has taken in
};

class LoopHost {
public:
    // False while single-stepping or with debugger breakpoints or data watches set: nothing is
    // skipped then.
    bool may_skip() const;

    // r0..r14 (the PC is the loop head); writable.
    std::uint32_t* registers();
    std::uint32_t nzcv() const;  // APSR, flags in bits 31:28
    void set_nzcv(std::uint32_t nzcv);

    // Time. skip_to moves the counters forward without executing; the cycles count as skipped.
    LoopCounters counters() const;
    void skip_to(std::uint64_t cycles, std::uint64_t instructions);
    // The first boundary at which an event is due whose effects the loop could notice
    // (Scheduler::next_noticed); quiet events before it run there.
    std::uint64_t event_cycle();
    std::uint64_t stop_cycle() const;  // where the run ends
    unsigned flash_wait_states() const;
    // Whether fetching any of these instructions now would put a line into the instruction
    // cache: an iteration that does changes what later ones cost.
    bool fetches_fill(const Op* const* ops, int n) const;
    // The distinct flash lines these instructions are fetched from (code in SRAM has none),
    // stored into `lines`: how many, or -1 when there are more than `max`. A slot's line never
    // changes, so a plan looks them up once and asks lines_fill instead of fetches_fill.
    int flash_lines(const Op* const* ops, int n, std::uint32_t* lines, int max) const;
    bool lines_fill(const std::uint32_t* lines, int n) const;
    // Whether entering each of these lines costs nothing, whatever was fetched before it (the
    // cache holds it).
    bool lines_held(const std::uint32_t* lines, int n) const;
    // Fetches the instructions of these slots, in this order, as the core does when it runs
    // them from where it stands (after the line it fetched last): the cache takes in the lines
    // it does not hold, and the return is the cycles the fetches waited. A pass through a loop
    // whose lines a handler took out of the cache costs that much more than one with them held.
    unsigned fetch_along(const Op* const* ops, int n);

    // Memory. Writes into SRAM through the bus's memory are followed by sram_written.
    Bus& bus();
    void sram_written(std::uint32_t addr, unsigned size);

    // Decoded code: the slot the core executes next; the slot of a code address (nullptr: not
    // executable); decode a slot (false: it lies outside the code); a probed slot's own
    // instruction (any other slot is its own).
    Op* next_op();
    Op* code_at(std::uint32_t addr);
    bool decode(Op* slot);
    Op* instruction_at(Op* slot);

    // Moves the counters to these, as skip_to, and runs the events due there. When none of
    // them asked anything of the core (an interrupt, a clock change, a stop: the execute
    // loop's limit stayed as it was), event_cycle() after them, else kNotQuiet (no event is
    // ever due at cycle 0 after one has run).
    static constexpr std::uint64_t kNotQuiet = 0;
    std::uint64_t run_events_at(std::uint64_t cycles, std::uint64_t instructions);
    // A device read of the core at its time now, as the load instruction makes it (the
    // events due have run): the value, zero-extended. `addr` is a stable device register below
    // the system region.
    std::uint32_t read_device(std::uint32_t addr, unsigned size);
    // Plain execution goes on at `op`, after the run loop has looked at what events did.
    void resume_at(const Op* op);

protected:
    ~LoopHost() = default;
};

}  // namespace sim::core
