// The core as the idle skipper sees it (core/loop_host.h).
#include <algorithm>

#include "base/bus.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "core/cpu.h"

namespace sim {

bool Cpu::may_skip() const {
    // A data watch must see every access of every iteration: none is skipped while one is set.
    return !stepping_ && breakpoints_.empty() && !watching_;
}

core::LoopCounters Cpu::counters() const {
    return {cycles_, instret_, exceptions_taken_, scheduler_.events_run(), fetch_.fills()};
}

template <typename Visit>
bool Cpu::for_each_flash_line(const Op* const* ops, int n, Visit visit) const {
    // The slots of one line share a block: one look per run of slots in a line. Stops when
    // `visit` returns false.
    std::uintptr_t block = 0;
    for (int i = 0; i < n; ++i) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(ops[i]) & kLineBlockMask;
        if (at == block) continue;
        block = at;
        const std::uint32_t line = flash_line_of(ops[i]);
        if (line != core::FlashFetch::kNoLine && !visit(line)) return false;
    }
    return true;
}

bool Cpu::fetches_fill(const Op* const* ops, int n) const {
    return !for_each_flash_line(ops, n,
                                [&](std::uint32_t line) { return !fetch_.would_fill(line); });
}

int Cpu::flash_lines(const Op* const* ops, int n, std::uint32_t* lines, int max) const {
    int count = 0;
    const bool fit = for_each_flash_line(ops, n, [&](std::uint32_t line) {
        if (std::find(lines, lines + count, line) != lines + count) return true;
        if (count == max) return false;
        lines[count++] = line;
        return true;
    });
    return fit ? count : -1;
}

bool Cpu::lines_fill(const std::uint32_t* lines, int n) const {
    for (int i = 0; i < n; ++i) {
        if (fetch_.would_fill(lines[i])) return true;
    }
    return false;
}

bool Cpu::lines_held(const std::uint32_t* lines, int n) const {
    // The mark the execute loop reads as it enters a line, kept in the line's first slot.
    for (int i = 0; i < n; ++i) {
        if (flash_code_.ops[std::size_t{lines[i]} * 4].line_cached == 0) return false;
    }
    return true;
}

unsigned Cpu::fetch_along(const Op* const* ops, int n) {
    // What the execute loop does before each instruction: a slot in another line's block than
    // the last fetch's is fetched (for nothing when the cache holds it), and a 32-bit
    // instruction in a line's last slot fetches its second half from the next line.
    unsigned waited = 0;
    for (int i = 0; i < n; ++i) {
        const Op* ip = ops[i];
        const auto at = reinterpret_cast<std::uintptr_t>(ip);
        if ((at & kLineBlockMask) != fetch_block_) {
            if (reinterpret_cast<const Op*>(at & kLineBlockMask)->line_cached != 0) {
                fetch_block_ = at & kLineBlockMask;
            } else {
                waited += fetch_wait(ip);
            }
        }
        if ((at & 0x30u) == 0x30u) {
            const Op* op = ip->kind == core::OpKind::Probe ? probed_original(ip) : ip;
            switch (op->kind) {
                case core::OpKind::Msr:
                case core::OpKind::Mrs:
                case core::OpKind::Barrier:
                case core::OpKind::Bl:
                case core::OpKind::BlAbs: waited += fetch_wait(ip + 1); break;
                default: break;
            }
        }
    }
    return waited;
}

void Cpu::skip_to(std::uint64_t cycles, std::uint64_t instructions) {
    cycles_skipped_ += cycles - cycles_;
    cycles_ = cycles;
    instret_ = instructions;
}

namespace {

// Where the first event anyone could notice is due, a quiet one coming first: apart, so that
// the common case inlines where it is asked.
[[gnu::noinline]] std::uint64_t noticed_cycle(const Cpu& cpu, const Scheduler& scheduler) {
    return cpu.cycle_at_or_after(scheduler.next_noticed());
}

}  // namespace

std::uint64_t Cpu::event_cycle() {
    // A waiting loop meets events where their effects could first be noticed: quiet ones
    // before that run at that boundary, in order, as the core would run them at theirs.
    if (scheduler_.quiet_first()) return noticed_cycle(*this, scheduler_);
    refresh_event_cycle();
    return event_cycle_;
}

bool Cpu::decode(Op* slot) {
    if (region_of(slot) == nullptr) return false;
    decode_at(slot);
    return true;
}

Cpu::Op* Cpu::instruction_at(Op* slot) {
    return slot->kind == core::OpKind::Probe ? probed_original(slot) : slot;
}

std::uint64_t Cpu::run_events_at(std::uint64_t cycles, std::uint64_t instructions) {
    skip_to(cycles, instructions);
    // An event that raises an interrupt, changes the clock or asks for a stop sets the limit.
    constexpr std::uint64_t kUntouched = ~std::uint64_t{0};
    limit_ = kUntouched;
    fire_due_events();
    const bool quiet = limit_ == kUntouched && !stop_pending_ && !scheduler_.halted() &&
                       !(diagnostics_ != nullptr && diagnostics_->stop_requested());
    if (!quiet) return kNotQuiet;
    // As event_cycle(), the next event's cycle just worked out: a quiet event next (a source's
    // edge) is met with what it brings on (the capture at its filter's end), in one stop.
    return scheduler_.quiet_first() ? noticed_cycle(*this, scheduler_) : event_cycle_;
}

// Out of line: rare, and the bus read it makes stays inlined where the core reads.
[[gnu::noinline]] std::uint32_t Cpu::read_device(std::uint32_t addr, unsigned size) {
    const std::uint32_t value = bus_.device_read(*bus_.find(addr), addr, size);
    after_device_access();
    return value;
}

void Cpu::resume_at(const Op* op) {
    ip_ = op;
    limit_ = 0;
}

// The interface the skipper sees, each call the Cpu's own.
bool core::LoopHost::may_skip() const {
    return static_cast<const Cpu&>(*this).may_skip();
}

std::uint32_t* core::LoopHost::registers() {
    return static_cast<Cpu&>(*this).registers();
}

std::uint32_t core::LoopHost::nzcv() const {
    return static_cast<const Cpu&>(*this).nzcv();
}

void core::LoopHost::set_nzcv(std::uint32_t nzcv) {
    static_cast<Cpu&>(*this).set_nzcv(nzcv);
}

core::LoopCounters core::LoopHost::counters() const {
    return static_cast<const Cpu&>(*this).counters();
}

void core::LoopHost::skip_to(std::uint64_t cycles, std::uint64_t instructions) {
    static_cast<Cpu&>(*this).skip_to(cycles, instructions);
}

std::uint64_t core::LoopHost::event_cycle() {
    return static_cast<Cpu&>(*this).event_cycle();
}

std::uint64_t core::LoopHost::stop_cycle() const {
    return static_cast<const Cpu&>(*this).stop_cycle();
}

unsigned core::LoopHost::flash_wait_states() const {
    return static_cast<const Cpu&>(*this).flash_wait_states();
}

bool core::LoopHost::fetches_fill(const core::Op* const* ops, int n) const {
    return static_cast<const Cpu&>(*this).fetches_fill(ops, n);
}

int core::LoopHost::flash_lines(const core::Op* const* ops, int n, std::uint32_t* lines,
                                int max) const {
    return static_cast<const Cpu&>(*this).flash_lines(ops, n, lines, max);
}

bool core::LoopHost::lines_fill(const std::uint32_t* lines, int n) const {
    return static_cast<const Cpu&>(*this).lines_fill(lines, n);
}

bool core::LoopHost::lines_held(const std::uint32_t* lines, int n) const {
    return static_cast<const Cpu&>(*this).lines_held(lines, n);
}

unsigned core::LoopHost::fetch_along(const core::Op* const* ops, int n) {
    return static_cast<Cpu&>(*this).fetch_along(ops, n);
}

Bus& core::LoopHost::bus() {
    return static_cast<Cpu&>(*this).bus();
}

void core::LoopHost::sram_written(std::uint32_t addr, unsigned size) {
    static_cast<Cpu&>(*this).sram_written(addr, size);
}

core::Op* core::LoopHost::next_op() {
    return static_cast<Cpu&>(*this).next_op();
}

core::Op* core::LoopHost::code_at(std::uint32_t addr) {
    return static_cast<Cpu&>(*this).code_at(addr);
}

bool core::LoopHost::decode(core::Op* slot) {
    return static_cast<Cpu&>(*this).decode(slot);
}

core::Op* core::LoopHost::instruction_at(core::Op* slot) {
    return static_cast<Cpu&>(*this).instruction_at(slot);
}

std::uint64_t core::LoopHost::run_events_at(std::uint64_t cycles, std::uint64_t instructions) {
    return static_cast<Cpu&>(*this).run_events_at(cycles, instructions);
}

std::uint32_t core::LoopHost::read_device(std::uint32_t addr, unsigned size) {
    return static_cast<Cpu&>(*this).read_device(addr, size);
}

void core::LoopHost::resume_at(const core::Op* op) {
    static_cast<Cpu&>(*this).resume_at(op);
}

}  // namespace sim
