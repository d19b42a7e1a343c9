#pragma once
// What the idle skipper sees of the core and may change in it, and nothing more: the registers,
// flags and counters at a loop head, the decoded code, the memories, time and the events. The
// Cpu implements it; the skipper and the symbolic walk know the core only through it.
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
    virtual bool may_skip() const = 0;

    // r0..r14 (the PC is the loop head); writable.
    virtual std::uint32_t* registers() = 0;
    virtual std::uint32_t nzcv() const = 0;  // APSR, flags in bits 31:28
    virtual void set_nzcv(std::uint32_t nzcv) = 0;

    // Time. skip_to moves the counters forward without executing; the cycles count as skipped.
    virtual LoopCounters counters() const = 0;
    virtual void skip_to(std::uint64_t cycles, std::uint64_t instructions) = 0;
    // The first boundary at which an event is due whose effects the loop could notice
    // (Scheduler::next_noticed); quiet events before it run there.
    virtual std::uint64_t event_cycle() = 0;
    virtual std::uint64_t stop_cycle() const = 0;  // where the run ends
    virtual unsigned flash_wait_states() const = 0;
    // Whether fetching any of these instructions now would put a line into the instruction
    // cache: an iteration that does changes what later ones cost.
    virtual bool fetches_fill(const Op* const* ops, int n) const = 0;
    // The distinct flash lines these instructions are fetched from (code in SRAM has none),
    // stored into `lines`: how many, or -1 when there are more than `max`. A slot's line never
    // changes, so a plan looks them up once and asks lines_fill instead of fetches_fill.
    virtual int flash_lines(const Op* const* ops, int n, std::uint32_t* lines, int max) const = 0;
    virtual bool lines_fill(const std::uint32_t* lines, int n) const = 0;
    // Whether entering each of these lines costs nothing, whatever was fetched before it (the
    // cache holds it).
    virtual bool lines_held(const std::uint32_t* lines, int n) const = 0;
    // Fetches the instructions of these slots, in this order, as the core does when it runs
    // them from where it stands (after the line it fetched last): the cache takes in the lines
    // it does not hold, and the return is the cycles the fetches waited. A pass through a loop
    // whose lines a handler took out of the cache costs that much more than one with them held.
    virtual unsigned fetch_along(const Op* const* ops, int n) = 0;

    // Memory. Writes into SRAM through the bus's memory are followed by sram_written.
    virtual Bus& bus() = 0;
    virtual void sram_written(std::uint32_t addr, unsigned size) = 0;

    // Decoded code: the slot the core executes next; the slot of a code address (nullptr: not
    // executable); decode a slot (false: it lies outside the code); a probed slot's own
    // instruction (any other slot is its own).
    virtual Op* next_op() = 0;
    virtual Op* code_at(std::uint32_t addr) = 0;
    virtual bool decode(Op* slot) = 0;
    virtual Op* instruction_at(Op* slot) = 0;

    // Moves the counters to these, as skip_to, and runs the events due there. The first
    // boundary at which an event is due next when none of them asked anything of the core (an
    // interrupt, a clock change, a stop: the execute loop's limit stayed as it was), else
    // kNotQuiet (no event is ever due at cycle 0 after one has run).
    static constexpr std::uint64_t kNotQuiet = 0;
    virtual std::uint64_t run_events_at(std::uint64_t cycles, std::uint64_t instructions) = 0;
    // A device read of the core at its time now, as the load instruction makes it (the
    // events due have run): the value, zero-extended. `addr` is a stable device register below
    // the system region.
    virtual std::uint32_t read_device(std::uint32_t addr, unsigned size) = 0;
    // Plain execution goes on at `op`, after the run loop has looked at what events did.
    virtual void resume_at(const Op* op) = 0;

protected:
    ~LoopHost() = default;
};

}  // namespace sim::core
