#pragma once
// The Cortex-M0+ core: ARMv6-M Thumb execution on pre-decoded instructions, the exception model
// (with the NVIC, SCB and SysTick as bus devices beside it), time in core cycles, idle skipping
// and a small debug interface.
//
// Time: the core counts cycles; the cycle period follows HCLK (set_core_clock_hz or
// follow_clock). Before every device access the scheduler's now() is brought to the core's time,
// and events run at their own times at the first instruction boundary at or after them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/irq.h"
#include "base/memory.h"
#include "base/scheduler.h"
#include "base/time.h"
#include "core/exception_state.h"
#include "core/fault_report.h"
#include "core/flash_fetch.h"
#include "core/loop_host.h"
#include "core/op.h"
#include "core/translator.h"

namespace sim {

class ClockTree;
class Diagnostics;
class Scheduler;
class SymbolTable;
class Trace;

namespace core {
class HandlerProfile;
class IdleSkipper;
class Translator;
class Nvic;
class Scb;
class SysTick;
}  // namespace core

enum class StopReason {
    TimeReached,     // run_until reached its time
    Step,            // step() executed one instruction (or took one exception)
    HardFault,       // a fault was raised and the firmware's HardFault handler is not run
    Lockup,          // a fault while HardFault or NMI was active (only when handlers run)
    Breakpoint,      // a debugger breakpoint or BKPT with a debugger attached
    StrictStop,      // Diagnostics requested a stop (strict mode)
    StackOverflow,   // SP went below the configured stack limit
    ResetRequested,  // AIRCR.SYSRESETREQ with no reset handler installed by the chip
    Watchpoint,      // a data watchpoint matched a load or store (watch_hit())
    Runaway,         // the scheduler halted: too many events at one instant (Scheduler::halt)
    Interrupted,     // the scheduler halted on its interrupt flag (a signal)
};
const char* to_string(StopReason reason);

class Cpu final : private core::LoopHost {
public:
    static constexpr std::uint64_t kResetClockHz = 16'000'000;  // HSI16

    Cpu(Bus& bus, Scheduler& scheduler);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Core reset: VTOR = 0, MSP from the word at 0 and PC from the word at 4 (both read through
    // the boot alias of flash), Thread mode, privileged, MSP in use, every exception inactive.
    // Time and the cycle counter keep running.
    void reset();

    // The NVIC, on which peripherals assert their interrupt lines (IrqLine).
    IrqController& irq_controller();
    core::Nvic& nvic() { return *nvic_; }

    // Clock and flash timing.
    void set_core_clock_hz(std::uint64_t hz);
    void follow_clock(ClockTree& clocks);  // listens for changes of ClockId::Hclk
    std::uint64_t core_clock_hz() const { return clock_hz_; }
    void set_flash_wait_states(unsigned n);
    unsigned flash_wait_states() const { return flash_ws_; }
    // FLASH_ACR's fetch controls (core/flash_fetch.h), and which cache model stands in for the
    // unpublished one: the default assumption or one of the two bounds.
    // Translated code has the fetch settings built in: a change drops its blocks.
    void set_flash_fetch(bool prefetch, bool icache, bool icache_reset);
    void set_flash_cache(core::FlashCache cache);
    core::FlashCache flash_cache() const { return fetch_.cache_model(); }

    // Execution. run_until stops at the first instruction boundary at or after `t` (or earlier
    // with another reason); events due up to then have run.
    StopReason run_until(Picos t);
    StopReason run_for(Picos duration) { return run_until(now() + duration); }
    StopReason step();  // one instruction, or one exception entry, then stop

    // Options.
    // Hot flash code runs as host machine code (core/translator.h) where the host supports it;
    // off: every instruction is interpreted. Either way the same cycles, state and events.
    void set_translation(bool on);
    bool translation() const { return translation_; }
    const core::Translator* translator() const { return translator_.get(); }
    void set_idle_skipping(bool on) { idle_skipping_ = on; }
    bool idle_skipping() const { return idle_skipping_; }
    // Let the firmware's HardFault handler run on a fault instead of stopping with a report.
    void set_run_fault_handler(bool on) { run_fault_handler_ = on; }
    void set_trace(Trace* trace) { trace_ = trace; }
    void set_diagnostics(Diagnostics* diagnostics) { diagnostics_ = diagnostics; }
    Diagnostics* diagnostics() const { return diagnostics_; }
    void set_symbols(const SymbolTable* symbols) { symbols_ = symbols; }
    // Stop with StackOverflow when SP goes below `lowest` (0 = no check); the report names the
    // limit with `what` (where it comes from, e.g. the image's __stack_bottom) when given.
    void set_stack_limit(std::uint32_t lowest, std::string what = {});
    std::uint32_t stack_limit() const { return stack_limit_; }
    // The lowest SP seen since reset (PUSH, SUB SP, exception entry, writes to SP).
    std::uint32_t stack_low_water() const { return sp_low_water_; }
    // With a debugger attached BKPT stops the run (Breakpoint) instead of faulting.
    void set_debugger_attached(bool on) { debugger_attached_ = on; }
    // Called on AIRCR.SYSRESETREQ; without one the core stops with ResetRequested.
    void on_system_reset_request(std::function<void()> fn) { reset_request_ = std::move(fn); }

    // Registers. r13 is the SP in use; 15 is the PC of the next instruction.
    std::uint32_t reg(int n) const;
    void set_reg(int n, std::uint32_t value);
    std::uint32_t pc() const;
    void set_pc(std::uint32_t addr) {  // interworking: bit 0 is the Thumb bit
        set_pc_keeping_limit(addr);
        limit_ = 0;
    }
    std::uint32_t xpsr() const;         // APSR | IPSR | EPSR (T)
    void set_apsr(std::uint32_t nzcv);  // bits 31:28
    // MSR/MRS by SYSm number (0-3, 5-9 xPSR forms, 8 MSP, 9 PSP, 16 PRIMASK, 20 CONTROL), as
    // the debugger sees them: writes act as privileged MSR in the current mode.
    std::uint32_t special(std::uint32_t sysm) const { return read_special(sysm); }
    void set_special(std::uint32_t sysm, std::uint32_t value);
    std::uint32_t msp() const;
    std::uint32_t psp() const;
    bool primask() const { return primask_; }
    std::uint32_t control() const { return control_; }
    int ipsr() const { return ipsr_; }
    std::uint32_t vtor() const { return vtor_; }
    bool sleeping() const { return sleeping_; }

    // Counters and time.
    std::uint64_t cycles() const { return cycles_; }
    std::uint64_t instructions() const { return instret_; }
    Picos now() const { return time_at(cycles_); }
    std::uint64_t exceptions_taken() const { return exceptions_taken_; }
    std::uint64_t cycles_skipped() const { return cycles_skipped_; }
    std::uint64_t flash_line_fills() const { return fetch_.fills(); }  // the cache took a line

    // The report of the last HardFault, lockup or stack overflow stop.
    const FaultReport& fault_report() const { return report_; }

    // Debugger breakpoints on instruction addresses.
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);

    // Debugger data watchpoints, as the DWT comparators: a load or store by an instruction that
    // touches [addr, addr + len) stops the run after that instruction (Watchpoint). Exception
    // stacking and other bus masters (DMA, the debugger) do not match. While any is set, the
    // core's SRAM and flash accesses take the slow path, where they are compared.
    struct DataWatch {
        std::uint32_t addr = 0;
        std::uint32_t len = 0;
        bool on_read = false;
        bool on_write = false;
    };
    struct WatchHit {
        std::uint32_t addr = 0;  // the matched watchpoint's address
        bool write = false;
    };
    void set_data_watches(std::vector<DataWatch> watches);
    const WatchHit& watch_hit() const { return watch_hit_; }

    // Cycles per handler invocation (core/handler_profile.h): the core reports exception
    // entries and returns to `profile` and probes the addresses it names. nullptr detaches.
    void set_handler_profile(core::HandlerProfile* profile);

    // Drops every decoded instruction (after the flash image changed).
    void invalidate_decoded();

    Bus& bus() { return bus_; }
    Scheduler& scheduler() { return scheduler_; }
    core::ExceptionState& exceptions() { return exc_; }

    // Used by the NVIC, SCB and SysTick models.
    void exception_state_changed() {  // re-evaluate preemption at the next instruction boundary
        // Only an exception that can now preempt stops the instructions between events; a line
        // going low or a masked one pending changes nothing the next boundary would act on.
        if (interrupt_can_preempt()) limit_ = 0;
    }
    // The same, from a caller that has found one exception that can preempt now.
    void exception_can_preempt() { limit_ = 0; }
    void set_vtor(std::uint32_t value) {
        vtor_ = value & 0xFFFFFF80u;
        handler_slots_.fill(nullptr);
    }
    void set_sleep_on_exit(bool on) { sleep_on_exit_ = on; }
    void set_sev_on_pend(bool on) { sev_on_pend_ = on; }
    bool sev_on_pend() const { return sev_on_pend_; }
    void signal_event() { event_register_ = true; }
    void request_system_reset();
    Picos time_at(std::uint64_t cycle) const {
        return time_base_ + (cycle - cycle_base_) * period_ps_;
    }
    std::uint64_t cycle_at_or_after(Picos t) const;

private:
    using Op = core::Op;

    // The idle skipper's view of the core (core/loop_host.h; cpu_loop_host.cpp).
    friend class core::LoopHost;
    bool may_skip() const;
    std::uint32_t* registers() { return r_; }
    std::uint32_t nzcv() const { return apsr(); }
    void set_nzcv(std::uint32_t nzcv) { write_apsr(nzcv); }
    core::LoopCounters counters() const;
    void skip_to(std::uint64_t cycles, std::uint64_t instructions);
    std::uint64_t event_cycle();
    std::uint64_t stop_cycle() const { return stop_cycle_; }
    bool fetches_fill(const Op* const* ops, int n) const;
    // Calls visit(line) for each flash line the slots lie in (a line more than once when the
    // slots leave it and come back); false when visit stopped the walk by returning false.
    template <typename Visit>
    bool for_each_flash_line(const Op* const* ops, int n, Visit visit) const;
    int flash_lines(const Op* const* ops, int n, std::uint32_t* lines, int max) const;
    bool lines_fill(const std::uint32_t* lines, int n) const;
    bool lines_held(const std::uint32_t* lines, int n) const;
    unsigned fetch_along(const Op* const* ops, int n);
    void sram_written(std::uint32_t addr, unsigned size);
    Op* next_op() { return const_cast<Op*>(ip_); }
    Op* code_at(std::uint32_t addr) { return slot_for(addr); }
    bool decode(Op* slot);
    Op* instruction_at(Op* slot);
    std::uint64_t run_events_at(std::uint64_t cycles, std::uint64_t instructions);
    std::uint32_t read_device(std::uint32_t addr, unsigned size);
    void resume_at(const Op* op);

    // Slots are kept aligned to the flash line: the four slots of a 64-bit line share one
    // 64-byte block, so the execute loop sees a new line by the address of the slot alone.
    template <class T>
    struct LineAligned {
        using value_type = T;
        LineAligned() = default;
        template <class U>
        LineAligned(const LineAligned<U>&) {}
        T* allocate(std::size_t n) {
            return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64}));
        }
        void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
        bool operator==(const LineAligned&) const { return true; }
    };
    static constexpr std::uintptr_t kLineBlockMask = ~std::uintptr_t{63};  // a line's block

    struct CodeRegion {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        std::vector<Op, LineAligned<Op>> ops;  // one slot per halfword, plus one RegionEnd slot
        bool contains(std::uint32_t addr) const { return addr - base < size; }
    };

    enum class Fault : std::uint8_t {
        None,
        BusFault,
        Unaligned,
        Undefined,
        Unpredictable,
        InvState,
        Bkpt,
        SvcEscalation,
        InvalidExcReturn,
        StackingFault,
        VectorFault,
    };

    // Execution.
    void execute();
    void set_pc_keeping_limit(std::uint32_t addr) {  // as an interworking branch sets it
        if (addr & 1u) {
            ip_ = branch_target(addr & ~1u);
        } else {
            special_op_.kind = core::OpKind::InvState;
            special_pc_ = addr;
            ip_ = &special_op_;
        }
    }
    // Where translated blocks left to (run_blocks), and so where the execute loop goes on: the
    // instruction at ip_ at once, ip_ after checking the limit, the fault recorded, out (the
    // limit reached) or nowhere (an exception return has set the core's state).
    enum class BlocksLeft : std::uint8_t {
        None,
        AtInstruction,
        AtLimitCheck,
        Faulted,
        LimitReached,
        Returned
    };
    BlocksLeft run_blocks(const void* code, std::uint64_t limit);
    // After an exception entry: the handler's translated block run straight from the run loop,
    // without the execute loop's set-up. true: it ran up to its exception return, which the
    // core has carried out; false: execute() goes on from where the blocks left.
    bool run_handler_block();
    BlocksLeft left_blocks_ = BlocksLeft::None;
    // The fetch of the instruction at `ip` as the execute loop makes it before running it.
    void fetch(const Op* ip) {
        const auto at = reinterpret_cast<std::uintptr_t>(ip);
        if ((at & kLineBlockMask) == fetch_block_) return;
        if (reinterpret_cast<const Op*>(at & kLineBlockMask)->line_cached != 0) {
            fetch_block_ = at & kLineBlockMask;
        } else {
            cycles_ += fetch_wait(ip);
        }
    }
    // Translated code's calls back into the core.
    static std::uint64_t translated_fetch_wait(void* cpu, const Op* slot);
    static void translated_decode(void* cpu, Op* slot);
    static void translated_exception_return(void* cpu, std::uint32_t exc_return);
    static std::uint64_t translated_read(void* cpu, std::uint32_t addr, std::uint32_t size);
    [[gnu::noinline]] std::uint64_t translated_read_other(std::uint32_t addr, std::uint32_t size);
    // A direct read's value (Device::kFullRead set), its effects followed.
    [[gnu::noinline]] std::uint64_t after_full_read(std::uint64_t value);
    // A device read at the core's time, the scheduler already there.
    [[gnu::noinline]] std::uint64_t read_window(const Bus::Region& region, std::uint32_t addr,
                                                std::uint32_t size);
    static std::uint32_t translated_write(void* cpu, std::uint32_t addr, std::uint32_t value,
                                          std::uint32_t size);
    bool translating() const;  // translated code may run in this execute call
    // The wait for fetching the instruction in `ip`, in another line than the last fetch and
    // not marked as held by the cache (the execute loop checks both by the slot).
    unsigned fetch_wait(const Op* ip);
    // The flash line an instruction slot is fetched from; kNoLine for SRAM (or no memory),
    // which is not read through the flash interface.
    std::uint32_t flash_line_of(const Op* ip) const {
        // Byte offsets of slots: 16 bytes a halfword, 64 a line.
        const auto at = reinterpret_cast<std::uintptr_t>(ip);
        for (const CodeRegion* r : {&flash_code_, &alias_code_}) {
            const std::uintptr_t in = at - reinterpret_cast<std::uintptr_t>(r->ops.data());
            if (in < std::uintptr_t{kFlashSize} * 8) return static_cast<std::uint32_t>(in >> 6);
        }
        return core::FlashFetch::kNoLine;
    }
    bool abandoned_for_interrupt(std::uint64_t end);
    bool interrupt_can_preempt() const {
        const int n = exc_.best_pending();
        return n != 0 && exc_.priority[n] < exc_.execution_priority(primask_);
    }
    unsigned vector_wait() const;
    StopReason run_loop(std::uint64_t stop_cycle, bool single);
    StopReason scheduler_halt_reason() const;
    void fire_due_events();
    void refresh_event_cycle() {
        // The division is only needed when the next event changed (a clock change works the
        // cycle out again itself).
        const Picos due = scheduler_.next_due();
        if (due == event_due_) return;
        event_due_ = due;
        event_cycle_ = cycle_at_or_after(due);
    }
    void decode_at(Op* slot);
    void redecode(Op* slot);  // to be decoded again when next executed
    void add_probe(std::uint32_t addr);
    void make_probe(Op* slot);
    void on_probe(const Op* slot);
    void rearm_probe();
    Op* probed_original(const Op* slot) { return &probes_[slot->imm].original; }
    Op* slot_for(std::uint32_t addr);  // nullptr: not executable memory
    // The slot to go on at; flash, where nearly every branch and return goes, inline.
    const Op* branch_target(std::uint32_t addr) {
        if (addr - kFlashBase < kFlashSize) return &flash_code_.ops[(addr - kFlashBase) >> 1];
        return other_branch_target(addr);
    }
    const Op* other_branch_target(std::uint32_t addr);
    std::uint32_t pc_of(const Op* ip) const {
        const std::uintptr_t in = reinterpret_cast<std::uintptr_t>(ip) -
                                  reinterpret_cast<std::uintptr_t>(flash_code_.ops.data());
        if (in < std::uintptr_t{kFlashSize} / 2 * sizeof(Op)) {
            return kFlashBase + static_cast<std::uint32_t>(in / sizeof(Op)) * 2;
        }
        return other_pc_of(ip);
    }
    std::uint32_t other_pc_of(const Op* ip) const;
    const CodeRegion* region_of(const Op* ip) const;

    // Memory accesses that miss the inline fast paths. false: fault recorded.
    bool slow_read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool slow_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    void sync_scheduler();
    void sync_scheduler_at(Picos t) {  // t: the core's time now
        if (scheduler_.next_due() <= t) {
            scheduler_.run_until(t);
        } else {
            scheduler_.set_now(t);
        }
    }
    void after_device_access() {
        // The access may have scheduled an earlier event or asked for a strict-mode stop; an
        // interrupt it raised, a clock change or a stop has already set the limit to 0.
        // Otherwise the execute loop goes on: nothing the run loop would look at has changed.
        if (limit_ == 0) return;
        if (diagnostics_ != nullptr && diagnostics_->stop_requested()) {
            limit_ = 0;
            return;
        }
        refresh_event_cycle();
        if (event_cycle_ < limit_) limit_ = event_cycle_;
    }
    // The cycle saving of the window translated code read last (the bus keeps the window):
    // the single-cycle I/O port's.
    std::uint64_t read_saving_ = 0;
    // An access to a device register in `region` (found for `addr`) at the core's time.
    std::uint32_t device_read(const Bus::Region& region, std::uint32_t addr, unsigned size);
    void device_write(const Bus::Region& region, std::uint32_t addr, std::uint32_t value,
                      unsigned size);

    // Special registers and flags.
    std::uint32_t apsr() const {
        return ((n_ >> 31) << 31) | (std::uint32_t{z_ == 0} << 30) | (c_ << 29) | (v_ << 28);
    }
    void write_apsr(std::uint32_t value);
    void set_control(std::uint32_t value);
    bool privileged() const { return ipsr_ != 0 || (control_ & 1u) == 0; }
    std::uint32_t read_special(std::uint32_t sysm) const;
    void write_special(std::uint32_t sysm, std::uint32_t value);
    void write_sp(std::uint32_t value);
    bool sp_check(std::uint32_t sp);  // false: stop for stack overflow

    // Exceptions.
    bool check_exceptions();  // true if an exception was entered
    // `best`: `number` won the arbitration just now (no other pending one is more urgent).
    bool enter_exception(int number, std::uint32_t return_address, bool best);
    bool exception_return(std::uint32_t exc_return);
    // The same for every case (the usual one takes a straight path).
    [[gnu::noinline]] bool exception_return_other(std::uint32_t exc_return);
    // A return's tail-chain into `next` on the same frame, out of the usual return's way.
    [[gnu::noinline]] bool tail_chain(int next, std::uint32_t exc_return);
    void deactivate(int number);
    bool read_vector(int number, std::uint32_t& handler);
    // Sets the PC to exception `number`'s handler: the slot remembered for it, or the vector
    // read (false: a bus error reading it).
    bool go_to_handler(int number);
    bool read_handler(int number);  // the same, the vector read (and its slot remembered)
    // The rare paths of an entry, out of its way: a frame outside SRAM (false: the run stops
    // with a lockup), a vector that cannot be read.
    [[gnu::noinline]] bool stack_through_bus(int number, std::uint32_t return_address,
                                             std::uint32_t frame, const std::uint32_t* words);
    [[gnu::cold]] void vector_lock_up(int number, std::uint32_t return_address);
    // The same for a return's frame outside SRAM.
    [[gnu::noinline]] bool unstack_through_bus(std::uint32_t frame, std::uint32_t* words);
    bool stack_write(std::uint32_t addr, std::uint32_t value);
    bool stack_read(std::uint32_t addr, std::uint32_t& value);
    bool raise_fault(Fault fault, std::uint32_t pc, std::uint32_t address, const char* detail);
    void fill_report(const char* reason, std::uint32_t pc);
    // A bus error on a vector or a frame while taking or leaving an exception: the run stops
    // with a lockup report (naming the address, if given).
    void lock_up(const char* reason, std::uint32_t pc, const char* detail,
                 std::optional<std::uint32_t> address = {});
    bool wake_condition() const;

    Bus& bus_;
    Scheduler& scheduler_;
    std::unique_ptr<core::Nvic> nvic_;
    std::unique_ptr<core::Scb> scb_;
    std::unique_ptr<core::SysTick> systick_;
    std::unique_ptr<core::IdleSkipper> idle_;
    std::unique_ptr<core::Translator> translator_;
    bool translation_ = false;

    // Architectural state.
    std::uint32_t r_[16] = {};    // r_[13] is the SP in use; r_[15] is not used while running
    std::uint32_t other_sp_ = 0;  // the banked SP that is not in use
    std::uint32_t n_ = 0;         // bit 31 is N
    std::uint32_t z_ = 1;         // Z is (z_ == 0)
    std::uint32_t c_ = 0;         // 0 or 1
    std::uint32_t v_ = 0;         // 0 or 1
    int ipsr_ = 0;
    bool primask_ = false;
    std::uint32_t control_ = 0;  // bit 0 nPRIV, bit 1 SPSEL
    std::uint32_t vtor_ = 0;
    // The slot each handler starts at, remembered from the vector while the table lies in flash
    // or its boot alias (nullptr: not read yet). Dropped with the decoded code and on a VTOR
    // write.
    std::array<const Op*, core::kExcCount> handler_slots_{};
    core::ExceptionState exc_;
    bool event_register_ = false;
    bool sleeping_ = false;
    bool sleeping_wfe_ = false;
    bool sleep_on_exit_ = false;
    bool sev_on_pend_ = false;

    // Decoded code.
    CodeRegion flash_code_;
    CodeRegion alias_code_;
    CodeRegion sram_code_;
    bool sram_executed_ = false;
    bool alias_executed_ = false;  // the boot alias's slots carry the cache's marks from then on
    core::FlashFetch fetch_;
    std::uintptr_t fetch_block_ = 0;  // the slot block of the line fetched last
    std::uint32_t last_flash_line_ = core::FlashFetch::kNoLine;  // while running from SRAM
    Op special_op_;  // InvState / FetchFault, with special_pc_
    std::uint32_t special_pc_ = 0;
    const Op* ip_ = nullptr;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<DataWatch> watches_;
    bool watching_ = false;
    WatchHit watch_hit_;
    void check_watches(std::uint32_t addr, unsigned size, bool write);
    // Profiling probes: a probed slot holds OpKind::Probe with `imm` indexing its decoded
    // instruction here; to run it, the slot gets the instruction back for one execution.
    struct ProbedOp {
        Op* slot;
        Op original;
    };
    core::HandlerProfile* profile_ = nullptr;
    std::vector<std::uint32_t> probe_addresses_;
    std::vector<ProbedOp> probes_;
    Op* reprobe_ = nullptr;  // a probed slot running its own instruction once

    // Time.
    std::uint64_t cycles_ = 0;
    std::uint64_t instret_ = 0;
    std::uint64_t limit_ = 0;  // the execute loop leaves when cycles_ reaches it
    std::uint64_t stop_cycle_ = 0;
    // The first boundary at which an event is due, worked out for the event time event_due_
    // (again at a clock change); at first both 0, which agree.
    std::uint64_t event_cycle_ = 0;
    Picos event_due_ = 0;
    std::uint64_t clock_hz_ = kResetClockHz;
    Picos period_ps_ = period_ps(kResetClockHz);
    Picos time_base_ = 0;
    std::uint64_t cycle_base_ = 0;
    unsigned flash_ws_ = 0;
    std::uint64_t exceptions_taken_ = 0;
    std::uint64_t cycles_skipped_ = 0;

    // Stop state.
    Fault fault_ = Fault::None;
    std::uint32_t fault_address_ = 0;
    bool fault_has_address_ = false;
    const char* fault_detail_ = "";
    bool stop_pending_ = false;
    StopReason stop_reason_ = StopReason::TimeReached;
    FaultReport report_;

    // Options and hooks.
    bool idle_skipping_ = true;
    bool returned_ = false;            // an exception return since the last execute call
    bool stepping_ = false;            // step(): one instruction, never a skip
    bool leaving_breakpoint_ = false;  // running the instruction under a breakpoint once
    bool run_fault_handler_ = false;
    bool debugger_attached_ = false;
    std::uint32_t stack_limit_ = 0;
    std::string stack_limit_what_;
    std::uint32_t sp_low_water_ = 0xFFFFFFFFu;
    std::uint32_t sp_watch_ = 0xFFFFFFFFu;  // SP below this takes the slow check
    Trace* trace_ = nullptr;
    Diagnostics* diagnostics_ = nullptr;
    const SymbolTable* symbols_ = nullptr;
    std::function<void()> reset_request_;
};

}  // namespace sim
