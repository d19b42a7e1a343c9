// Exception entry, return, tail-chaining and faults of the core.
//
// Cycle costs (see docs/simulator.md, "Exception timing"): entry 15 cycles (stacking, vector
// fetch, first fetch) at zero wait states; return 10 cycles beyond the returning instruction (8
// words unstacked and the refill); tail-chain 6 cycles beyond the returning instruction instead
// of return + entry. A vector read from flash adds its wait states to the entry and the
// tail-chain; the first fetches of the handler, and of the code returned to, pay what the flash
// interface asks for them (core/flash_fetch.h) as any other fetch. Stacking goes to SRAM, which
// has no wait states.
#include <cstdio>

#include "base/bus.h"
#include "base/scheduler.h"
#include "base/symbol_table.h"
#include "base/trace.h"
#include "core/cpu.h"
#include "core/handler_profile.h"

namespace sim {

namespace {

constexpr std::uint64_t kEntryCycles = 15;
constexpr std::uint64_t kReturnCycles = 10;
constexpr std::uint64_t kTailChainCycles = 6;

// The trace's texts, hashed at compile time.
constexpr Trace::Text kEntryText{"exception entry"};
constexpr Trace::Text kReturnText{"exception return"};

// Whether the eight words of a frame at `frame` all lie in SRAM, aligned.
bool frame_in_sram(std::uint32_t frame) {
    return (frame & 3u) == 0 && frame - kSramBase <= kSramSize - 32u;
}

}  // namespace

// Stacking and unstacking: SRAM directly (where every frame normally is), anything else
// through the bus with its decoding and errors.
bool Cpu::stack_write(std::uint32_t addr, std::uint32_t value) {
    if (addr - kSramBase < kSramSize && (addr & 3u) == 0) {
        store_le(bus_.sram().data() + (addr - kSramBase), value, 4);
        if (sram_executed_) sram_written(addr, 4);
        return true;
    }
    return bus_.write(addr, value, 4);
}

bool Cpu::stack_read(std::uint32_t addr, std::uint32_t& value) {
    if (addr - kSramBase < kSramSize && (addr & 3u) == 0) {
        value = load_le(bus_.sram().data() + (addr - kSramBase), 4);
        return true;
    }
    return bus_.read(addr, 4, value);
}

bool Cpu::check_exceptions() {
    const int n = exc_.best_pending();
    if (n == 0 || exc_.priority[n] >= exc_.execution_priority(primask_)) return false;
    return enter_exception(n, pc(), true);
}

unsigned Cpu::vector_wait() const {
    const bool in_flash = vtor_ - kFlashBase < kFlashSize || vtor_ - kBootAliasBase < kFlashSize;
    return in_flash ? flash_ws_ : 0;
}

inline bool Cpu::read_vector(int number, std::uint32_t& handler) {
    const std::uint32_t at = vtor_ + 4u * static_cast<std::uint32_t>(number);
    // An aligned table in memory (flash, its boot alias, SRAM) read in place; anything else
    // through the bus's checks and devices. Flash and its alias, where tables nearly always
    // are, first.
    if ((at & 3u) == 0) {
        static_assert(kBootAliasBase == 0);
        const std::uint32_t in_flash = at - kFlashBase < kFlashSize ? at - kFlashBase : at;
        if (in_flash < kFlashSize) {
            handler = load_le(bus_.flash().data() + in_flash, 4);
            return true;
        }
        if (const std::uint8_t* memory = bus_.memory_at(at)) {
            handler = load_le(memory, 4);
            return true;
        }
    }
    return bus_.read(at, 4, handler);
}

inline bool Cpu::go_to_handler(int number) {
    if (const Op* slot = handler_slots_[number]) {
        ip_ = slot;
        return true;
    }
    return read_handler(number);
}

bool Cpu::read_handler(int number) {
    std::uint32_t handler = 0;
    if (!read_vector(number, handler)) return false;
    set_pc(handler);
    // A table in flash (or its alias) changes only with the image, which drops the slots.
    const bool table_in_flash =
        vtor_ - kFlashBase < kFlashSize || vtor_ - kBootAliasBase < kFlashSize;
    if (table_in_flash && ip_ != &special_op_) handler_slots_[number] = ip_;
    return true;
}

bool Cpu::enter_exception(int number, std::uint32_t return_address, bool best) {
    const std::uint64_t start = cycles_;
    const bool was_psp = ipsr_ == 0 && (control_ & 2u);
    const std::uint32_t sp = r_[13];
    const std::uint32_t align = (sp >> 2) & 1u;
    const std::uint32_t frame = (sp - 0x20u) & ~4u;
    const std::uint32_t psr =
        apsr() | static_cast<std::uint32_t>(ipsr_) |
        (ip_ == &special_op_ && special_op_.kind == core::OpKind::InvState ? 0u : (1u << 24)) |
        (align << 9);
    const std::uint32_t words[8] = {
        r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_address & ~1u, psr};
    // The stack check comes first: a frame below the limit stops the run with the overflow
    // report rather than with the bus error of stacking outside SRAM.
    if (frame < sp_watch_ && !sp_check(frame)) {
        r_[13] = frame;
        return true;
    }
    if (frame_in_sram(frame)) {
        // The usual case: the whole frame in SRAM, stored at once.
        std::uint8_t* at = bus_.sram().data() + (frame - kSramBase);
        for (unsigned i = 0; i < 8; ++i) store_le(at + 4 * i, words[i], 4);
        if (sram_executed_) sram_written(frame, 32);
    } else {
        best = false;  // a store through the bus may reach the NVIC
        if (!stack_through_bus(number, return_address, frame, words)) return true;
    }
    r_[13] = frame;
    r_[14] = ipsr_ != 0 ? 0xFFFFFFF1u : (was_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
    if (was_psp) std::swap(r_[13], other_sp_);  // Handler mode runs on MSP
    control_ &= ~2u;
    const std::uint64_t entry_cycles = kEntryCycles + vector_wait();
    cycles_ += entry_cycles;

    // Late arrival: an exception that became pending during the entry and is more urgent is
    // taken instead; the first one stays pending. Only an event can make one pending then.
    const std::uint64_t events_before = scheduler_.events_run();
    // The events keep the core's time: the trace record below has it too.
    const Picos at = time_at(cycles_);
    sync_scheduler_at(at);
    refresh_event_cycle();
    int taken = number;
    if (!best || scheduler_.events_run() != events_before) {
        const int late = exc_.best_pending();
        if (late != 0 && exc_.priority[late] < exc_.priority[number]) taken = late;
    }

    ipsr_ = taken;
    exc_.active |= core::ExceptionState::bit(taken);
    exc_.clear_pending(taken);
    event_register_ = true;
    sleeping_ = sleeping_wfe_ = false;
    ++exceptions_taken_;
    if (trace_ != nullptr) trace_->record(at, kEntryText, taken, return_address);
    if (profile_ != nullptr) profile_->entered(taken, start, entry_cycles);

    if (!go_to_handler(taken)) {
        vector_lock_up(taken, return_address);
        return true;
    }
    limit_ = 0;
    return true;
}

bool Cpu::stack_through_bus(int number, std::uint32_t return_address, std::uint32_t frame,
                            const std::uint32_t* words) {
    for (unsigned i = 0; i < 8; ++i) {
        if (!stack_write(frame + 4 * i, words[i])) {
            char detail[80];
            std::snprintf(detail, sizeof detail, "stacking exception %d: bus error writing 0x%08X",
                          number, static_cast<unsigned>(frame + 4 * i));
            lock_up("lockup: fault while stacking", return_address, detail, frame + 4 * i);
            return false;
        }
    }
    return true;
}

void Cpu::vector_lock_up(int number, std::uint32_t return_address) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "vector %d at 0x%08X", number,
                  static_cast<unsigned>(vtor_ + 4u * number));
    lock_up("lockup: bus error reading a vector", return_address, detail);
}

void Cpu::deactivate(int number) {
    exc_.active &= ~core::ExceptionState::bit(number);
    // A level interrupt still asserted at return is pending again.
    if (exc_.line_asserted(number)) exc_.set_pending(number);
}

bool Cpu::exception_return(std::uint32_t exc_return) {
    // The usual return as one straight path: to Thread mode (either stack) from the only active
    // handler, or to the handler it preempted, its frame wholly in SRAM and going back to Thumb
    // code in flash, nothing left that could be taken at once (so no tail-chain), no profile.
    const int returning = ipsr_;
    const std::uint64_t bit = core::ExceptionState::bit(returning);
    const std::uint64_t others = exc_.active & ~bit;
    const bool to_psp = exc_return == 0xFFFFFFFDu;
    const bool to_thread = exc_return == 0xFFFFFFF9u || to_psp;
    const std::uint32_t frame = to_psp ? other_sp_ : r_[13];
    if ((to_thread ? others == 0 : exc_return == 0xFFFFFFF1u && others != 0) &&
        frame_in_sram(frame) && profile_ == nullptr) {
        const std::uint8_t* const from = bus_.sram().data() + (frame - kSramBase);
        const std::uint32_t psr = load_le(from + 28, 4);
        const std::uint32_t target = load_le(from + 24, 4);
        // A level interrupt still asserted at return is pending again.
        const std::uint64_t pending =
            exc_.line_asserted(returning) ? exc_.pending | bit : exc_.pending;
        if ((psr >> 24) & 1u && (target & ~1u) - kFlashBase < kFlashSize &&
            exc_.takeable_of(pending) == 0) {
            exc_.active = others;
            exc_.pending = pending;
            if (trace_ != nullptr) trace_->record(now(), kReturnText, returning, exc_return);
            r_[0] = load_le(from, 4);
            r_[1] = load_le(from + 4, 4);
            r_[2] = load_le(from + 8, 4);
            r_[3] = load_le(from + 12, 4);
            r_[12] = load_le(from + 16, 4);
            r_[14] = load_le(from + 20, 4);
            if (to_psp) {  // Thread mode on PSP, MSP kept aside
                other_sp_ = r_[13];
                control_ |= 2u;
            }
            r_[13] = frame + 0x20u + ((psr >> 9) & 1u ? 4u : 0u);
            write_apsr(psr);
            ipsr_ = to_thread ? 0 : static_cast<int>(psr & 0x3Fu);
            cycles_ += kReturnCycles;
            event_register_ = true;
            ip_ = &flash_code_.ops[((target & ~1u) - kFlashBase) >> 1];
            if (to_thread && sleep_on_exit_) sleeping_ = true;
            returned_ = idle_skipping_;  // the idle skipper may take a waiting loop up here
            limit_ = 0;
            return true;
        }
    }
    return exception_return_other(exc_return);
}

bool Cpu::exception_return_other(std::uint32_t exc_return) {
    const std::uint32_t kind = exc_return & 0xFu;
    const bool valid_kind = kind == 0x1u || kind == 0x9u || kind == 0xDu;
    const int returning = ipsr_;
    const std::uint64_t others = exc_.active & ~core::ExceptionState::bit(returning);
    const bool to_thread = kind != 0x1u;
    if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || !valid_kind || (to_thread && others != 0) ||
        (!to_thread && others == 0)) {
        fault_address_ = exc_return;
        return raise_fault(Fault::InvalidExcReturn, pc_of(ip_), exc_return, "");
    }
    deactivate(returning);
    if (trace_ != nullptr) trace_->record(now(), kReturnText, returning, exc_return);

    // Tail-chaining: a pending exception that would preempt the context being returned to is
    // entered directly, on the same frame.
    const int next = exc_.best_pending();
    if (next != 0 && exc_.priority[next] < exc_.execution_priority(primask_)) {
        return tail_chain(next, exc_return);
    }

    // Unstack from the stack the EXC_RETURN names. Handler mode is on MSP now.
    const bool to_psp = kind == 0xDu;
    const std::uint32_t frame = to_psp ? other_sp_ : r_[13];
    std::uint32_t w[8];
    if (frame_in_sram(frame)) {
        const std::uint8_t* at = bus_.sram().data() + (frame - kSramBase);
        for (unsigned i = 0; i < 8; ++i) w[i] = load_le(at + 4 * i, 4);
    } else if (!unstack_through_bus(frame, w)) {
        return true;
    }
    const std::uint32_t psr = w[7];
    const std::uint32_t new_sp = frame + 0x20u + ((psr >> 9) & 1u ? 4u : 0u);
    if (to_psp) {
        other_sp_ = new_sp;
    } else {
        r_[13] = new_sp;
    }
    r_[0] = w[0];
    r_[1] = w[1];
    r_[2] = w[2];
    r_[3] = w[3];
    r_[12] = w[4];
    r_[14] = w[5];
    write_apsr(psr);
    ipsr_ = static_cast<int>(psr & 0x3Fu);
    if (to_thread && ipsr_ != 0) ipsr_ = 0;
    if (to_psp) {
        control_ |= 2u;
        std::swap(r_[13], other_sp_);  // Thread mode on PSP
    }
    cycles_ += kReturnCycles;
    if (profile_ != nullptr) profile_->returned(cycles_, kReturnCycles);
    event_register_ = true;
    if ((psr >> 24) & 1u) {
        set_pc(w[6] | 1u);
    } else {
        set_pc(w[6] & ~1u);
    }
    if (to_thread && sleep_on_exit_) sleeping_ = true;
    returned_ = idle_skipping_;  // the idle skipper may take a waiting loop up from here
    limit_ = 0;
    return true;
}

bool Cpu::tail_chain(int next, std::uint32_t exc_return) {
    const std::uint64_t chain_cycles = kTailChainCycles + vector_wait();
    if (profile_ != nullptr) {
        profile_->returned(cycles_, 0);
        profile_->entered(next, cycles_, chain_cycles);
    }
    cycles_ += chain_cycles;
    ipsr_ = next;
    exc_.active |= core::ExceptionState::bit(next);
    exc_.clear_pending(next);
    event_register_ = true;
    ++exceptions_taken_;
    if (trace_ != nullptr) trace_->record(now(), kEntryText, next, exc_return);
    if (!go_to_handler(next)) {
        lock_up("lockup: bus error reading a vector", pc_of(ip_), "");
        return true;
    }
    r_[14] = exc_return;
    limit_ = 0;
    return true;
}

bool Cpu::unstack_through_bus(std::uint32_t frame, std::uint32_t* words) {
    for (unsigned i = 0; i < 8; ++i) {
        if (!stack_read(frame + 4 * i, words[i])) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "bus error reading 0x%08X",
                          static_cast<unsigned>(frame + 4 * i));
            lock_up("lockup: fault while unstacking", pc_of(ip_), detail, frame + 4 * i);
            return false;
        }
    }
    return true;
}

void Cpu::lock_up(const char* reason, std::uint32_t pc, const char* detail,
                  std::optional<std::uint32_t> address) {
    fill_report(reason, pc);
    report_.detail = detail;
    report_.has_address = address.has_value();
    report_.address = address.value_or(0);
    stop_pending_ = true;
    stop_reason_ = StopReason::Lockup;
}

void Cpu::fill_report(const char* reason, std::uint32_t pc) {
    report_ = FaultReport{};
    report_.reason = reason;
    report_.pc = pc;
    if (symbols_ != nullptr) report_.symbol = symbols_->describe(pc);
    for (int i = 0; i < 15; ++i) report_.regs[i] = r_[i];
    report_.regs[15] = pc;
    report_.xpsr = apsr() | static_cast<std::uint32_t>(ipsr_) | (1u << 24);
    report_.msp = msp();
    report_.psp = psp();
    report_.primask = primask_;
    report_.control = control_;
    report_.time = now();
    report_.cycles = cycles_;
}

bool Cpu::raise_fault(Fault fault, std::uint32_t pc, std::uint32_t address, const char* detail) {
    const char* reason = "fault";
    bool has_address = false;
    switch (fault) {
        case Fault::None: return false;
        case Fault::BusFault:
            reason = "bus fault";
            has_address = true;
            break;
        case Fault::Unaligned:
            reason = "unaligned access";
            has_address = true;
            break;
        case Fault::Undefined: reason = "undefined instruction"; break;
        case Fault::Unpredictable: reason = "unpredictable instruction"; break;
        case Fault::InvState: reason = "execution with EPSR.T = 0 (not Thumb state)"; break;
        case Fault::Bkpt: reason = "BKPT without a debugger"; break;
        case Fault::SvcEscalation: reason = "SVC at a priority that cannot take SVCall"; break;
        case Fault::InvalidExcReturn:
            reason = "invalid exception return";
            has_address = true;
            break;
        case Fault::StackingFault: reason = "fault while stacking"; break;
        case Fault::VectorFault: reason = "bus error reading a vector"; break;
    }
    const bool lockup = run_fault_handler_ && exc_.execution_priority(false) < 0;
    if (!run_fault_handler_ || lockup) {
        fill_report(reason, pc);
        if (lockup) report_.reason = std::string("lockup: ") + reason;
        report_.detail = detail;
        report_.has_address = has_address;
        report_.address = address;
        stop_pending_ = true;
        stop_reason_ = lockup ? StopReason::Lockup : StopReason::HardFault;
        limit_ = 0;
        return true;
    }
    if (trace_ != nullptr) trace_->record(now(), "fault", static_cast<std::uint64_t>(fault), pc);
    // The faulting instruction is the return address; HardFault preempts everything else.
    exc_.set_pending(core::kExcHardFault);
    return enter_exception(core::kExcHardFault, pc, false);
}

std::string FaultReport::format() const {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "%s at pc=0x%08X", reason.c_str(), static_cast<unsigned>(pc));
    out += line;
    if (!symbol.empty()) out += " (" + symbol + ")";
    if (has_address) {
        std::snprintf(line, sizeof line, ", address 0x%08X", static_cast<unsigned>(address));
        out += line;
    }
    if (!detail.empty()) out += ": " + detail;
    out += "\n";
    std::snprintf(line, sizeof line, "  time %.9f s, cycle %llu\n", to_seconds(time),
                  static_cast<unsigned long long>(cycles));
    out += line;
    static const char* const names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (int i = 0; i < 16; i += 4) {
        std::snprintf(line, sizeof line, "  %-3s %08X  %-3s %08X  %-3s %08X  %-3s %08X\n", names[i],
                      static_cast<unsigned>(regs[i]), names[i + 1],
                      static_cast<unsigned>(regs[i + 1]), names[i + 2],
                      static_cast<unsigned>(regs[i + 2]), names[i + 3],
                      static_cast<unsigned>(regs[i + 3]));
        out += line;
    }
    std::snprintf(line, sizeof line, "  xpsr %08X  msp %08X  psp %08X  primask %d  control %X\n",
                  static_cast<unsigned>(xpsr), static_cast<unsigned>(msp),
                  static_cast<unsigned>(psp), primask ? 1 : 0, static_cast<unsigned>(control));
    out += line;
    return out;
}

}  // namespace sim
