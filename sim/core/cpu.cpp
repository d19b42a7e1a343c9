/*
 * Runs the simulated core. run_loop alternates between execute(), which runs instructions up to
 * the cycle in limit_, and the work between runs: due events, exceptions, sleep and stops. cycles_
 * is the core's clock, tied to scheduler time by time_base_ and cycle_base_. Code that needs the
 * loop's attention sets limit_ to 0, which ends the run early. slow_read and slow_write record
 * failures in fault_, which the loop raises afterwards. Instructions are kept decoded, one slot
 * per halfword, so a change to code or fetch timing must also drop the slots or translated blocks
 * that depend on it.
 */
#include "core/cpu.h"

#include <algorithm>
#include <cstdio>

#include "base/bus.h"
#include "base/clock_tree.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "core/decoder.h"
#include "core/handler_profile.h"
#include "core/idle_skipper.h"
#include "core/nvic.h"
#include "core/scb.h"
#include "core/systick.h"
#include "core/translator.h"

namespace sim {

namespace {

// The peripherals' windows (APB, AHB, the I/O port): no memory, no privileged registers.
constexpr std::uint32_t kPeripheralBase = 0x4000'0000u;
// Tested as `addr - base < span` in unsigned arithmetic, so one comparison covers both ends:
// 0x50000000 gives 0x10000000 and is inside, while an address below the base wraps to a huge
// number and is not.
constexpr std::uint32_t kPeripheralSpan = 0x2000'0000u;

}  // namespace

const char* to_string(StopReason reason) {
    switch (reason) {
        case StopReason::TimeReached: return "time reached";
        case StopReason::Step: return "step";
        case StopReason::HardFault: return "HardFault";
        case StopReason::Lockup: return "lockup";
        case StopReason::Breakpoint: return "breakpoint";
        case StopReason::StrictStop: return "strict-mode stop";
        case StopReason::StackOverflow: return "stack overflow";
        case StopReason::ResetRequested: return "system reset requested";
        case StopReason::Watchpoint: return "watchpoint";
        case StopReason::Runaway: return "runaway events";
        case StopReason::Interrupted: return "interrupted";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new reason is not handled above.
    return "?";
}

// The bus callback, the helper objects and the translator all hold pointers to this object, so it
// must stay at one address for as long as they are used.
Cpu::Cpu(Bus& bus, Scheduler& scheduler)
    : bus_(bus),
      scheduler_(scheduler),
      nvic_(std::make_unique<core::Nvic>(*this)),
      scb_(std::make_unique<core::Scb>(*this)),
      systick_(std::make_unique<core::SysTick>(*this)),
      idle_(std::make_unique<core::IdleSkipper>(static_cast<core::LoopHost&>(*this))) {
    auto init = [](CodeRegion& region, std::uint32_t base, std::uint32_t size) {
        region.base = base;
        region.size = size;
        // One slot for each halfword and one more, marked RegionEnd, so that running off the end
        // of a region meets a slot that says so and not memory past the array.
        region.ops.assign(size / 2 + 1, Op{});
        region.ops.back().kind = core::OpKind::RegionEnd;
    };
    init(flash_code_, kFlashBase, kFlashSize);
    init(alias_code_, kBootAliasBase, kFlashSize);
    // The step of four slots is one 64-bit flash line, so the fetch model marks a line through the
    // first of its slots.
    fetch_.set_mirror(0, &flash_code_.ops[0].line_cached, 4 * sizeof(Op));
    init(sram_code_, kSramBase, kSramSize);
    bus_.map(core::SysTick::kBase, core::SysTick::kSize, *systick_);
    bus_.map(core::Nvic::kBase, core::Nvic::kSize, *nvic_);
    bus_.map(core::Scb::kBase, core::Scb::kSize, *scb_);
    bus_.on_sram_write([this](std::uint32_t addr, unsigned size) { sram_written(addr, size); });
    time_base_ = scheduler_.now();
    set_translation(core::Translator::supported());
    reset();
}

// Turning translation on twice keeps the existing translator and its blocks. On a host without
// support the request leaves translation off.
void Cpu::set_translation(bool on) {
    translation_ = on && core::Translator::supported();
    if (!translation_) {
        translator_.reset();
        return;
    }
    if (translator_ != nullptr) return;
    core::Translator::Machine m;
    m.regs = r_;
    m.n = &n_;
    m.z = &z_;
    m.c = &c_;
    m.v = &v_;
    m.ipsr = &ipsr_;
    m.sp_watch = &sp_watch_;
    m.sram_executed = &sram_executed_;
    m.idle_skipping = &idle_skipping_;
    m.fetch_block = &fetch_block_;
    // Points into the vector's storage, so `ops` must not be resized from here on. Code that
    // clears slots assigns them in place for this reason.
    m.flash_ops = flash_code_.ops.data();
    m.sram = bus_.sram().data();
    m.flash = bus_.flash().data();
    m.cycles = &cycles_;
    m.instructions = &instret_;
    m.limit = &limit_;
    m.ip = &ip_;
    m.read = &Cpu::translated_read;
    m.write = &Cpu::translated_write;
    m.fetch = fetch_.fields();
    m.fetch_wait = &Cpu::translated_fetch_wait;
    m.decode = &Cpu::translated_decode;
    m.exception_return = &Cpu::translated_exception_return;
    m.core = this;
    translator_ = std::make_unique<core::Translator>(m);
    translator_->set_flash_wait_states(flash_ws_);
    // Ends the current run of execute(), if there is one, so that the change takes effect at its
    // next entry.
    limit_ = 0;
}

std::uint64_t Cpu::translated_fetch_wait(void* cpu, const Op* slot) {
    return static_cast<Cpu*>(cpu)->fetch_wait(slot);
}

std::uint64_t Cpu::translated_read(void* cpu, std::uint32_t addr, std::uint32_t size) {
    Cpu& core = *static_cast<Cpu*>(cpu);
    // Translated code reads SRAM and flash itself (and never runs with data watchpoints set):
    // what comes here is nearly always an aligned register of the peripheral window read last
    // (which the bus keeps, and forgets when a window is mapped), with no event due. A word is
    // read through the device's direct way (Device::direct_read), with only the core kept
    // across the device's call and the limit left alone unless the read may have had effects;
    // everything else goes the long way.
    const Bus::Region& window = core.bus_.kept_window();
    // `size` is a power of two, so size - 1 masks the address bits that must be zero: for a word,
    // 3.
    if (window.contains(addr) && (addr & (size - 1)) == 0) {
        // The saving is taken off before the time is worked out, so the device sees the read at
        // the cycle it happens. It is 0 for windows outside the I/O port.
        const std::uint64_t at = core.cycles_ - core.read_saving_;
        const Picos t = core.time_at(at);
        Scheduler& scheduler = core.scheduler_;
        // Strictly later: an event due exactly at the time of the read has to run first, as it may
        // change the register, so that case takes the long way.
        if (scheduler.next_due() > t) {
            core.cycles_ = at;
            scheduler.set_now(t);
            if (size != 4 || scheduler.now() != t) return core.read_window(window, addr, size);
            const std::uint64_t value = core.bus_.direct_read(window, addr);
            // The marker lies above the 32 bits of the value and tells that the read may have had
            // effects, which after_device_access must then follow up.
            if ((value & Device::kFullRead) != 0) return core.after_full_read(value);
            return value;
        }
    }
    return core.translated_read_other(addr, size);
}

std::uint64_t Cpu::after_full_read(std::uint64_t value) {
    after_device_access();
    // The cast drops the marker bits. Left in, they could look like the failure bit that
    // translated_read_other returns.
    return static_cast<std::uint32_t>(value);
}

std::uint64_t Cpu::read_window(const Bus::Region& region, std::uint32_t addr, std::uint32_t size) {
    const std::uint32_t value = bus_.device_read(region, addr, size);
    after_device_access();
    return value;
}

std::uint64_t Cpu::translated_read_other(std::uint32_t addr, std::uint32_t size) {
    // Keeping only peripheral windows means the short path needs no privilege check: addresses
    // from 0xE0000000 up go through slow_read, which makes it.
    if ((addr & (size - 1)) == 0 && addr - kPeripheralBase < kPeripheralSpan) {
        if (const Bus::Region* region = bus_.find(addr)) {
            bus_.keep_window(*region);
            // No window straddles the I/O port's edge.
            read_saving_ = (region->base >> 28) == 0x5 ? core::kIoPortSaving : 0;
            // device_read takes off the I/O port's saving itself. read_saving_ serves the later
            // reads that find this window kept.
            return device_read(*region, addr, size);
        }
    }
    std::uint32_t value = 0;
    // Bit 32 cannot be part of a 32-bit value, so it tells the translated code that the read
    // failed and fault_ is set.
    if (!slow_read(addr, size, value)) return std::uint64_t{1} << 32;
    return value;
}

std::uint32_t Cpu::translated_write(void* cpu, std::uint32_t addr, std::uint32_t value,
                                    std::uint32_t size) {
    // The sense is turned round for the translated code: 0 means the write went through, 1 that it
    // faulted.
    return static_cast<Cpu*>(cpu)->slow_write(addr, value, size) ? 0 : 1;
}

void Cpu::translated_decode(void* cpu, Op* slot) {
    static_cast<Cpu*>(cpu)->decode_at(slot);
}

void Cpu::translated_exception_return(void* cpu, std::uint32_t exc_return) {
    static_cast<Cpu*>(cpu)->exception_return(exc_return);
}

bool Cpu::translating() const {
    // Watchpoints, the handler profile's probes, single steps and the step off a breakpoint
    // need the execute loop's view of every instruction. Breakpoints do not: their slots are
    // never translated, and setting or clearing one drops every block.
    return translator_ != nullptr && !watching_ && !stepping_ && !leaving_breakpoint_ &&
           profile_ == nullptr;
}

Cpu::~Cpu() = default;

IrqController& Cpu::irq_controller() {
    return *nvic_;
}

// Puts the core's registers and exception state back to their reset values and then loads SP and
// PC from the first two words at address 0. cycles_ and the clock's base are left alone, so
// simulated time runs on across a reset.
void Cpu::reset() {
    std::fill(std::begin(r_), std::end(r_), 0u);
    r_[14] = 0xFFFFFFFFu;
    other_sp_ = 0;
    n_ = 0;
    // z_ is kept inverted: zero means the Z flag is set, so 1 here is Z clear.
    z_ = 1;
    c_ = v_ = 0;
    ipsr_ = 0;
    primask_ = false;
    control_ = 0;
    vtor_ = 0;
    handler_slots_.fill(nullptr);
    const std::uint32_t levels = exc_.irq_level;
    exc_.reset();
    exc_.irq_level = levels;  // the peripherals still drive their lines
    // A line that is still high pends its interrupt again at once, since exc_.reset() has just
    // cleared what was pending.
    exc_.pending = std::uint64_t{levels} << core::kExcIrq0;
    event_register_ = false;
    sleeping_ = sleeping_wfe_ = false;
    sleep_on_exit_ = sev_on_pend_ = false;
    scb_->reset();
    systick_->reset();
    fault_ = Fault::None;
    stop_pending_ = false;
    sp_low_water_ = 0xFFFFFFFFu;
    // With the low-water mark at its highest value, the first SP write through write_sp reaches
    // sp_check and sets a real mark.
    sp_watch_ = std::max(sp_low_water_, stack_limit_);

    std::uint32_t sp = 0;
    std::uint32_t entry = 0;
    bus_.read(0, 4, sp);
    bus_.read(4, 4, entry);
    // Stack pointers are word-aligned, so the low two bits of the vector are dropped.
    r_[13] = sp & ~3u;
    set_pc(entry);
}

// ---- clock and time ----------------------------------------------------------------------

void Cpu::set_core_clock_hz(std::uint64_t hz) {
    // Zero has no period to compute with, and an unchanged frequency needs no new base.
    if (hz == 0 || hz == clock_hz_) return;
    // Must come before the period changes: time_at still uses the old clock here, so the cycles
    // already run keep the time they took.
    time_base_ = time_at(cycles_);
    cycle_base_ = cycles_;
    clock_hz_ = hz;
    period_ps_ = period_ps(hz);
    event_cycle_ = cycle_at_or_after(event_due_);  // the same event, on the new clock
    systick_->clock_changed();
    limit_ = 0;
}

void Cpu::follow_clock(ClockTree& clocks) {
    set_core_clock_hz(clocks.hz(ClockId::Hclk));
    // The callback holds this object and the clock tree by address, so both must outlive any
    // further clock change.
    clocks.on_change([this, &clocks] { set_core_clock_hz(clocks.hz(ClockId::Hclk)); });
}

// Translated blocks have the wait states built in, so the translator is told along with the fetch
// model. With only one of them told, translated and interpreted code would take different times.
void Cpu::set_flash_wait_states(unsigned n) {
    flash_ws_ = n;
    fetch_.set_wait_states(n);
    if (translator_ != nullptr) translator_->set_flash_wait_states(n);
}

void Cpu::set_flash_fetch(bool prefetch, bool icache, bool icache_reset) {
    fetch_.configure(prefetch, icache, icache_reset);
    // The shared fetch stubs and the blocks are built for one set of fetch settings, so a change
    // has to reach the translator.
    if (translator_ != nullptr) translator_->fetch_settings_changed();
}

void Cpu::set_flash_cache(core::FlashCache cache) {
    fetch_.set_cache_model(cache);
    if (translator_ != nullptr) translator_->fetch_settings_changed();
}

// Rounds up, so the cycle returned is never before `t`. With both bases 0 and a period of 62500
// ps, t = 100000 gives (100000 + 62499) / 62500 = 2, where plain division would give cycle 1, too
// early. kNever becomes the largest cycle number, and a time before the base gives the base cycle.
std::uint64_t Cpu::cycle_at_or_after(Picos t) const {
    if (t == kNever) return ~std::uint64_t{0};
    if (t <= time_base_) return cycle_base_;
    return cycle_base_ + (t - time_base_ + period_ps_ - 1) / period_ps_;
}

inline void Cpu::sync_scheduler() {
    sync_scheduler_at(time_at(cycles_));
}

void Cpu::fire_due_events() {
    sync_scheduler();
    // The events just run may have scheduled others, so the cached next event has to be read
    // again.
    refresh_event_cycle();
}

inline std::uint32_t Cpu::device_read(const Bus::Region& region, std::uint32_t addr,
                                      unsigned size) {
    if ((addr >> 28) == 0x5) cycles_ -= core::kIoPortSaving;  // the single-cycle I/O port (GPIO)
    // Brings the scheduler to the core's time first, so the device acts on its state as of this
    // cycle. The cycle saving above must come before it.
    sync_scheduler();
    const std::uint32_t value = bus_.device_read(region, addr, size);
    after_device_access();
    return value;
}

inline void Cpu::device_write(const Bus::Region& region, std::uint32_t addr, std::uint32_t value,
                              unsigned size) {
    if ((addr >> 28) == 0x5) cycles_ -= core::kIoPortSaving;
    sync_scheduler();
    bus_.device_write(region, addr, value, size);
    after_device_access();
}

// ---- the run loop ------------------------------------------------------------------------

StopReason Cpu::run_until(Picos t) {
    // Stops at the first cycle boundary at or after `t`, which can be up to one period later.
    return run_loop(cycle_at_or_after(t), false);
}

StopReason Cpu::step() {
    // No stop cycle: only the single-step flag and the stops inside the loop end it.
    return run_loop(~std::uint64_t{0}, true);
}

StopReason Cpu::run_loop(std::uint64_t stop_cycle, bool single) {
    stop_cycle_ = stop_cycle;
    stop_pending_ = false;
    stepping_ = single;
    // Resuming from a debugger breakpoint: run the instruction under it once.
    if (ip_->kind == core::OpKind::DebugBreak) {
        Op* slot = const_cast<Op*>(ip_);
        // With the breakpoint list empty, decode_at puts the real instruction in the slot and not
        // DebugBreak. The list is put back straight after.
        const std::vector<std::uint32_t> saved = std::move(breakpoints_);
        breakpoints_.clear();
        decode_at(slot);
        breakpoints_ = std::move(saved);
        fire_due_events();
        // One cycle ahead is enough for one instruction and no more.
        limit_ = cycles_ + 1;
        leaving_breakpoint_ = true;  // no block may be built while the slot holds its instruction
        execute();
        leaving_breakpoint_ = false;
        rearm_probe();
        slot->kind = core::OpKind::Undecoded;  // re-decodes as the breakpoint again
        if (fault_ != Fault::None) {
            const Fault f = fault_;
            fault_ = Fault::None;
            raise_fault(f, pc_of(ip_), fault_address_, fault_detail_);
        }
        if (single || stop_pending_) return stop_pending_ ? stop_reason_ : StopReason::Step;
    }
    // A halted bench, a strict-mode stop or the run's end, asked once nothing is due.
    const auto stop_asked = [this](StopReason& why) {
        // The order decides which reason is reported when several hold: a halted scheduler first,
        // then a strict stop, and the end of the run last.
        if (scheduler_.halted()) {
            why = scheduler_halt_reason();
        } else if (diagnostics_ != nullptr && diagnostics_->stop_requested()) {
            why = StopReason::StrictStop;
        } else if (cycles_ >= stop_cycle_) {
            // Leaves the scheduler at the core's own time, so whoever looks at it after the run
            // sees both agree.
            scheduler_.set_now(time_at(cycles_));
            why = StopReason::TimeReached;
        } else {
            return false;
        }
        return true;
    };
    for (;;) {
        // Every pass starts with events, because they can pend an interrupt, ask for a stop or
        // wake the core, all of which are tested below.
        refresh_event_cycle();
        if (cycles_ >= event_cycle_) fire_due_events();
        if (stop_pending_) return stop_reason_;
        if (StopReason why; stop_asked(why)) return why;
        if (exc_.takeable() != 0 && check_exceptions()) {
            // Taking an exception pushes a frame and can itself cause a stop, so the flag is asked
            // again before anything runs.
            if (stop_pending_) return stop_reason_;
            if (single) return StopReason::Step;
            // The handler starts at once. The entry ran the events due by its end (and took
            // the one that arrived late, if any), so none is due now and nothing pending can
            // preempt the handler, and the core is awake: of the checks at the top only the
            // stops are left to ask.
            if (StopReason why; stop_asked(why)) return why;
            if (returned_) goto awake;
            // Whichever comes first ends the run: an event at cycle 500 and a stop at 800 give a
            // limit of 500, and the loop then goes on from there.
            limit_ = std::min(event_cycle_, stop_cycle_);
            if (run_handler_block()) continue;
            goto run;
        }
        if (sleeping_) {
            if (wake_condition()) {
                sleeping_ = sleeping_wfe_ = false;
                continue;
            }
            // Asleep, nothing executes, so the clock jumps straight to the next event or the stop.
            // From cycle 1000, with an event at 5000 and the stop at 8000, it moves to 5000 and
            // the loop fires that event.
            const std::uint64_t wake = std::min(event_cycle_, stop_cycle_);
            if (wake == ~std::uint64_t{0}) return StopReason::TimeReached;  // step while asleep
            if (wake > cycles_) cycles_ = wake;
            if (single) return StopReason::Step;
            continue;
        }
    awake:
        if (returned_) {
            // Back from a handler into a waiting loop whose plan holds where it returned:
            // skipped from there, not run up to its head first.
            returned_ = false;
            if (idle_->resumed_after_return()) continue;
        }
        limit_ = single ? cycles_ + 1 : std::min(event_cycle_, stop_cycle_);
    run:
        execute();
        rearm_probe();
        if (fault_ != Fault::None) {
            // Copied and cleared first, so the same fault is not raised again on the next pass.
            // The address and detail stay in their own fields for the call.
            const Fault f = fault_;
            fault_ = Fault::None;
            raise_fault(f, pc_of(ip_), fault_address_, fault_detail_);
        }
        if (single) {
            // Events that fell due during the stepped instruction run before returning, so the
            // caller sees their effects, and a stop they ask for replaces the plain step result.
            refresh_event_cycle();
            if (cycles_ >= event_cycle_) fire_due_events();
            return stop_pending_ ? stop_reason_ : StopReason::Step;
        }
    }
}

unsigned Cpu::fetch_wait(const Op* ip) {
    std::uint32_t previous = flash_line_of(reinterpret_cast<const Op*>(fetch_block_));
    if (previous == core::FlashFetch::kNoLine) previous = last_flash_line_;
    fetch_block_ = reinterpret_cast<std::uintptr_t>(ip) & kLineBlockMask;
    const std::uint32_t line = flash_line_of(ip);
    if (line == core::FlashFetch::kNoLine) {
        last_flash_line_ = previous;  // SRAM: the flash interface keeps what it held
        return 0;
    }
    return fetch_.enter(line, previous);
}

bool Cpu::abandoned_for_interrupt(std::uint64_t end) {
    // LDM, STM, PUSH and POP are abandoned when an interrupt arrives while they run, and
    // restarted after it: events due strictly inside the instruction run before its transfers
    // (which happen at its end), and one that lets an interrupt preempt leaves the core at its
    // time, the instruction without effect (registers and SP as before it; the restart does
    // all of it again).
    const std::uint64_t start = cycles_;
    for (;;) {
        refresh_event_cycle();
        // With start 100 and end 105, events at 101 to 104 count. One at 105 is left for the run
        // loop, after the instruction has finished.
        if (event_cycle_ <= start || event_cycle_ >= end) return false;
        const std::uint64_t at = event_cycle_;
        // Running an event does not always pend an interrupt that can preempt, so the loop goes on
        // to the next one before `end`.
        scheduler_.run_until(time_at(at));
        if (scheduler_.halted()) return false;  // the run loop stops after the instruction
        if (interrupt_can_preempt()) {
            // Going only to the event's cycle drops the rest of the instruction's time, and the
            // zero limit sends control back to the loop, which takes the interrupt.
            cycles_ = at;
            limit_ = 0;
            return true;
        }
    }
}

StopReason Cpu::scheduler_halt_reason() const {
    return scheduler_.halt().kind == Scheduler::Halt::Kind::Interrupted ? StopReason::Interrupted
                                                                        : StopReason::Runaway;
}

bool Cpu::wake_condition() const {
    // The event register ends only a WFE sleep; after WFI an interrupt has to do it.
    if (sleeping_wfe_ && event_register_) return true;
    const int n = exc_.best_pending();
    // Lower numbers are more urgent, and 0 from best_pending means nothing is pending. An
    // interrupt of equal priority does not wake the core.
    return n != 0 && exc_.priority[n] < exc_.execution_priority(false);
}

// With a reset handler installed, that handler decides what happens; otherwise the run stops with
// ResetRequested. Both ways end the current run.
void Cpu::request_system_reset() {
    if (reset_request_) {
        reset_request_();
    } else {
        stop_pending_ = true;
        stop_reason_ = StopReason::ResetRequested;
    }
    limit_ = 0;
}

// ---- decoded code ------------------------------------------------------------------------

Cpu::Op* Cpu::slot_for(std::uint32_t addr) {
    // Unsigned subtraction makes this a test of both ends, and the shift turns a byte offset into
    // a slot index: offset 0x10 is slot 8.
    if (addr - kFlashBase < kFlashSize) return &flash_code_.ops[(addr - kFlashBase) >> 1];
    if (addr - kBootAliasBase < kFlashSize) {
        // The boot alias mirrors the cache only once code runs from it: otherwise every line
        // the cache fills or gives up would cost a second write, to memory nobody reads.
        if (!alias_executed_) {
            alias_executed_ = true;
            fetch_.set_mirror(1, &alias_code_.ops[0].line_cached, 4 * sizeof(Op));
            if (translator_ != nullptr) translator_->fetch_settings_changed();
        }
        return &alias_code_.ops[addr >> 1];
    }
    if (addr - kSramBase < kSramSize) {
        // From now on SRAM writes have to drop decoded slots; until some slot there is asked for,
        // sram_written returns at once.
        sram_executed_ = true;
        return &sram_code_.ops[(addr - kSramBase) >> 1];
    }
    return nullptr;
}

// A branch to an address without code does not fail here. It gets a special slot that faults when
// executed, with the address kept in special_pc_ so that the PC still reads as the bad target.
const Cpu::Op* Cpu::other_branch_target(std::uint32_t addr) {
    Op* slot = slot_for(addr);
    if (slot != nullptr) return slot;
    special_op_.kind = core::OpKind::FetchFault;
    special_pc_ = addr;
    return &special_op_;
}

const Cpu::CodeRegion* Cpu::region_of(const Op* ip) const {
    for (const CodeRegion* r : {&flash_code_, &alias_code_, &sram_code_}) {
        // The range includes the RegionEnd slot, so an instruction pointer that ran off the end
        // still has a region and an address.
        if (ip >= r->ops.data() && ip < r->ops.data() + r->ops.size()) return r;
    }
    return nullptr;
}

std::uint32_t Cpu::other_pc_of(const Op* ip) const {
    if (ip == &special_op_) return special_pc_;
    const CodeRegion* r = region_of(ip);
    if (r == nullptr) return 0;
    // Slots are halfwords, so slot 8 of flash is kFlashBase + 0x10.
    return r->base + static_cast<std::uint32_t>(ip - r->ops.data()) * 2;
}

void Cpu::decode_at(Op* slot) {
    const CodeRegion* region = region_of(slot);
    const auto index = static_cast<std::uint32_t>(slot - region->ops.data());
    const std::uint32_t offset = index * 2;
    // Only the extra last slot gets here. It must stay RegionEnd, as there is no memory behind it
    // to decode.
    if (offset >= region->size) {
        slot->kind = core::OpKind::RegionEnd;
        return;
    }
    const bool is_sram = region == &sram_code_;
    const std::uint8_t* mem = is_sram ? bus_.sram().data() : bus_.flash().data();
    const auto hw1 = static_cast<std::uint16_t>(load_le(mem + offset, 2));
    // The last halfword of a region has none after it, so a 32-bit instruction starting there has
    // no second half to read.
    const bool has_hw2 = offset + 2 < region->size;
    const auto hw2 = has_hw2 ? static_cast<std::uint16_t>(load_le(mem + offset + 2, 2)) : 0;
    core::DecodeContext ctx;
    ctx.addr = region->base + offset;
    ctx.region_base = region->base;
    ctx.region_size = region->size;
    // Constants may be taken at decode time only from flash, where the program's own stores are
    // ignored. A literal in SRAM could change later without its instruction's slot being dropped.
    if (!is_sram) {
        ctx.constants = mem;
        ctx.constants_base = region->base;
        ctx.constants_size = region->size;
    }
    const std::uint8_t cached = slot->line_cached;
    *slot = core::decode(hw1, hw2, has_hw2, ctx);
    slot->line_cached = cached;
    if (slot->a == core::kLoopCandidate) slot->countdown = 4;
    // Breakpoints are looked up before probes, so an address that is both stops the run. The probe
    // comes back when the breakpoint is removed and the slot decoded again.
    if (!breakpoints_.empty() &&
        std::find(breakpoints_.begin(), breakpoints_.end(), ctx.addr) != breakpoints_.end()) {
        slot->kind = core::OpKind::DebugBreak;
    } else if (!probe_addresses_.empty() &&
               std::find(probe_addresses_.begin(), probe_addresses_.end(), ctx.addr) !=
                   probe_addresses_.end()) {
        make_probe(slot);
    }
}

void Cpu::redecode(Op* slot) {
    // The mark of the flash line's cache residency stays: it belongs to the line, not to the
    // instruction.
    const std::uint8_t cached = slot->line_cached;
    *slot = Op{};
    slot->line_cached = cached;
}

void Cpu::make_probe(Op* slot) {
    std::size_t i = 0;
    while (i < probes_.size() && probes_[i].slot != slot) ++i;
    // An entry is reused when the slot had a probe before, so decoding it again does not make the
    // list grow and indices already stored in `imm` stay valid.
    if (i == probes_.size()) probes_.push_back({slot, *slot});
    // Has to be saved before `kind` and `imm` are overwritten, as this copy is what remains of the
    // real instruction.
    probes_[i].original = *slot;
    slot->kind = core::OpKind::Probe;
    slot->imm = static_cast<std::uint32_t>(i);
}

void Cpu::add_probe(std::uint32_t addr) {
    addr &= ~1u;
    if (std::find(probe_addresses_.begin(), probe_addresses_.end(), addr) !=
        probe_addresses_.end()) {
        return;
    }
    probe_addresses_.push_back(addr);
    if (Op* slot = slot_for(addr)) redecode(slot);  // decoded again, as a probe
    // A block built earlier could run past the address without ever meeting the probe.
    if (translator_ != nullptr) translator_->invalidate();
}

// Puts a probe back after the instruction under it has run. Does nothing when none was lifted.
void Cpu::rearm_probe() {
    if (reprobe_ == nullptr) return;
    // The slot may have been dropped meanwhile (SRAM written, breakpoint): it is then decoded,
    // and probed, afresh.
    if (reprobe_->kind != core::OpKind::Undecoded) make_probe(reprobe_);
    reprobe_ = nullptr;
}

// Called only while a profile is set. It may answer with one more address to watch, 0 meaning
// none.
void Cpu::on_probe(const Op* slot) {
    const std::uint32_t more = profile_->probe(pc_of(slot), r_[14], cycles_);
    if (more != 0) add_probe(more);
}

void Cpu::set_handler_profile(core::HandlerProfile* profile) {
    for (std::uint32_t addr : probe_addresses_) {
        // The slots go back to undecoded so that the old probes vanish. The address list is
        // cleared afterwards, and the next decode gives plain instructions.
        if (Op* slot = slot_for(addr)) redecode(slot);
    }
    probe_addresses_.clear();
    probes_.clear();
    reprobe_ = nullptr;
    profile_ = profile;
    if (profile_ == nullptr) return;
    for (std::uint32_t addr : profile_->probe_addresses()) add_probe(addr);
}

// Forgets everything derived from memory: slots, cache contents, translated blocks and the last
// line fetched. Dropping just some of these would let old code or old timing live on.
void Cpu::invalidate_decoded() {
    for (CodeRegion* r : {&flash_code_, &alias_code_, &sram_code_}) {
        // Stops one short of the end so that the RegionEnd slot survives.
        for (std::size_t i = 0; i + 1 < r->ops.size(); ++i) r->ops[i] = Op{};
    }
    fetch_.invalidate();
    if (translator_ != nullptr) translator_->invalidate();
    handler_slots_.fill(nullptr);
    fetch_block_ = 0;
    last_flash_line_ = core::FlashFetch::kNoLine;
    limit_ = 0;
}

void Cpu::sram_written(std::uint32_t addr, unsigned size) {
    if (!sram_executed_) return;
    // The written halfwords, and the one before them (a 32-bit instruction may start there).
    const std::uint32_t first = (addr - kSramBase) >> 1;
    // A word written at offset 6 covers bytes 6 to 9, so first is 3 and last is 4, and slots 2 to
    // 4 are dropped.
    const std::uint32_t last = (addr - kSramBase + size - 1) >> 1;
    for (std::uint32_t i = (first == 0 ? 0 : first - 1); i <= last && i < kSramSize / 2; ++i) {
        // The whole slot can be reset, cache mark included, because only the flash and alias slots
        // mirror the cache.
        sram_code_.ops[i] = Op{};
    }
}

void Cpu::add_breakpoint(std::uint32_t addr) {
    // Bit 0 of a code address is the Thumb bit, not part of the location, so 0x08000101 and
    // 0x08000100 name the same breakpoint.
    addr &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) == breakpoints_.end()) {
        breakpoints_.push_back(addr);
    }
    if (Op* slot = slot_for(addr)) redecode(slot);
    if (translator_ != nullptr) translator_->invalidate();
}

void Cpu::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    breakpoints_.erase(std::remove(breakpoints_.begin(), breakpoints_.end(), addr),
                       breakpoints_.end());
    // Without this the slot would keep its DebugBreak and go on stopping there.
    if (Op* slot = slot_for(addr)) redecode(slot);
    if (translator_ != nullptr) translator_->invalidate();
}

void Cpu::set_data_watches(std::vector<DataWatch> watches) {
    watches_ = std::move(watches);
    watching_ = !watches_.empty();
    limit_ = 0;  // the execute loop picks its fast-path bounds at entry
}

void Cpu::check_watches(std::uint32_t addr, unsigned size, bool write) {
    for (const DataWatch& w : watches_) {
        if (!(write ? w.on_write : w.on_read)) continue;
        // Tests for overlap. With four bytes watched at 0x20000010, a byte at 0x20000013 hits,
        // while a halfword at 0x2000000E ends exactly at 0x20000010 and does not.
        if (addr + size <= w.addr || addr >= w.addr + w.len) continue;
        watch_hit_ = {w.addr, write};
        // Only asks for a stop: the access itself still completes, and the loop returns
        // afterwards. The first matching watch is the one reported.
        stop_pending_ = true;
        stop_reason_ = StopReason::Watchpoint;
        limit_ = 0;
        return;
    }
}

// ---- memory accesses off the fast paths --------------------------------------------------

bool Cpu::slow_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
    // Alignment is tested before anything else, so a misaligned access has no side effect and
    // triggers no watch. On failure `value` is left as it was.
    if ((addr & (size - 1)) != 0) {
        fault_ = Fault::Unaligned;
        fault_address_ = addr;
        fault_detail_ = "read";
        return false;
    }
    if (watching_) check_watches(addr, size, false);
    if (addr - kFlashBase < kFlashSize) {
        value = load_le(bus_.flash().data() + (addr - kFlashBase), size);
        // Data reads from flash wait like fetches do, while SRAM adds nothing.
        cycles_ += flash_ws_;
        return true;
    }
    if (addr - kBootAliasBase < kFlashSize) {
        value = load_le(bus_.flash().data() + addr, size);
        cycles_ += flash_ws_;
        return true;
    }
    if (addr - kSramBase < kSramSize) {
        value = load_le(bus_.sram().data() + (addr - kSramBase), size);
        return true;
    }
    // Unprivileged code gets no region for the system addresses, so it ends in the same bus fault
    // as an unmapped address.
    const Bus::Region* region = (addr >= 0xE000'0000u && !privileged()) ? nullptr : bus_.find(addr);
    if (region == nullptr) {
        fault_ = Fault::BusFault;
        fault_address_ = addr;
        fault_detail_ = "read";
        return false;
    }
    value = device_read(*region, addr, size);
    return true;
}

// Returns false only with fault_ set and nothing written.
bool Cpu::slow_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    if ((addr & (size - 1)) != 0) {
        fault_ = Fault::Unaligned;
        fault_address_ = addr;
        fault_detail_ = "write";
        return false;
    }
    if (watching_) check_watches(addr, size, true);
    if (addr - kFlashBase < kFlashSize || addr - kBootAliasBase < kFlashSize) {
        bus_.flash_write_ignored(addr, size);
        // Reporting the ignored write may have asked for a strict-mode stop. The zero limit makes
        // the loop see it right after this instruction.
        if (diagnostics_ != nullptr && diagnostics_->stop_requested()) limit_ = 0;
        return true;
    }
    if (addr - kSramBase < kSramSize) {
        store_le(bus_.sram().data() + (addr - kSramBase), value, size);
        // Must follow every store to SRAM, or code that has been overwritten would go on running
        // from its old decoded slots.
        sram_written(addr, size);
        return true;
    }
    const Bus::Region* region = (addr >= 0xE000'0000u && !privileged()) ? nullptr : bus_.find(addr);
    if (region == nullptr) {
        fault_ = Fault::BusFault;
        fault_address_ = addr;
        fault_detail_ = "write";
        return false;
    }
    device_write(*region, addr, value, size);
    return true;
}

// ---- registers ---------------------------------------------------------------------------

std::uint32_t Cpu::reg(int n) const {
    if (n == 15) return pc();
    return r_[n & 15];
}

void Cpu::set_reg(int n, std::uint32_t value) {
    if (n == 15) {
        // Callers pass a plain address. Bit 0 is set for them so that it counts as a Thumb target.
        set_pc(value | 1u);
    } else if (n == 13) {
        r_[13] = value & ~3u;
    } else {
        r_[n & 15] = value;
    }
}

std::uint32_t Cpu::pc() const {
    return pc_of(ip_);
}

// n_ counts as set when non-zero, z_ when zero, and c_ and v_ are 0 or 1. The value 0x60000000, Z
// and C, gives n_ = 0, z_ = 0, c_ = 1 and v_ = 0.
void Cpu::write_apsr(std::uint32_t value) {
    n_ = value & 0x80000000u;
    z_ = (value & 0x40000000u) ? 0 : 1;
    c_ = (value >> 29) & 1;
    v_ = (value >> 28) & 1;
}

void Cpu::set_apsr(std::uint32_t nzcv) {
    write_apsr(nzcv);
}

std::uint32_t Cpu::xpsr() const {
    // The T bit reads as set except when the core sits on the slot for an invalid state.
    const bool thumb = !(ip_ == &special_op_ && special_op_.kind == core::OpKind::InvState);
    return apsr() | static_cast<std::uint32_t>(ipsr_) | (thumb ? (1u << 24) : 0u);
}

std::uint32_t Cpu::msp() const {
    // r_[13] is always the stack pointer in use and other_sp_ the one that is not. Handler mode,
    // where ipsr_ is not 0, uses MSP whatever CONTROL says.
    const bool psp_active = ipsr_ == 0 && (control_ & 2u);
    return psp_active ? other_sp_ : r_[13];
}

std::uint32_t Cpu::psp() const {
    const bool psp_active = ipsr_ == 0 && (control_ & 2u);
    return psp_active ? r_[13] : other_sp_;
}

void Cpu::set_control(std::uint32_t value) {
    const bool was_psp = ipsr_ == 0 && (control_ & 2u);
    control_ = value & 3u;
    const bool is_psp = ipsr_ == 0 && (control_ & 2u);
    // Swapped only when the active stack really changes. Writing the same selection again must
    // leave both values where they are.
    if (was_psp != is_psp) std::swap(r_[13], other_sp_);
}

std::uint32_t Cpu::read_special(std::uint32_t sysm) const {
    switch (sysm) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 7: {
            std::uint32_t v = 0;
            // Bit 0 of the number asks for IPSR and a clear bit 2 for APSR: 3 gives both, 5 only
            // IPSR, and 6 neither, so it reads as 0.
            if (sysm & 1u) v |= static_cast<std::uint32_t>(ipsr_);
            if ((sysm & 4u) == 0) v |= apsr();
            return v;  // EPSR reads as zero
        }
        case 8: return msp();
        case 9: return psp();
        case 16: return primask_ ? 1u : 0u;
        case 20: return control_;
        default: return 0;
    }
}

void Cpu::write_special(std::uint32_t sysm, std::uint32_t value) {
    switch (sysm) {
        case 0:
        case 1:
        case 2:
        case 3: write_apsr(value); return;
        case 8:
            // Unprivileged writes to these registers are ignored without a fault; the flags above
            // can be written at any level.
            if (!privileged()) return;
            if (ipsr_ == 0 && (control_ & 2u)) {
                other_sp_ = value & ~3u;
            } else {
                // MSP is the active stack here, so the write goes through write_sp and its stack
                // check. A write to the inactive pointer is stored without one.
                write_sp(value & ~3u);
            }
            return;
        case 9:
            if (!privileged()) return;
            if (ipsr_ == 0 && (control_ & 2u)) {
                write_sp(value & ~3u);
            } else {
                other_sp_ = value & ~3u;
            }
            return;
        case 16:
            if (!privileged()) return;
            primask_ = (value & 1u) != 0;
            // Clearing PRIMASK can make an interrupt that was already pending takeable.
            exception_state_changed();
            return;
        case 20:
            if (!privileged()) return;
            if (ipsr_ == 0) {
                set_control(value);
            } else {
                set_control((control_ & 2u) | (value & 1u));  // SPSEL is ignored in Handler mode
            }
            return;
        default: return;
    }
}

void Cpu::set_special(std::uint32_t sysm, std::uint32_t value) {
    const std::uint32_t saved = control_;
    if (control_ & 1u) control_ &= ~1u;  // act privileged, keep SPSEL
    write_special(sysm, value);
    // Gives back the privilege bit cleared above. CONTROL itself, number 20, is left out because
    // its own write has just set that bit as asked.
    if (sysm != 20) control_ = (control_ & ~1u) | (saved & 1u);
}

void Cpu::write_sp(std::uint32_t value) {
    r_[13] = value & ~3u;
    // One comparison covers both the low-water mark and the limit, so ordinary pushes and pops
    // cost no more than this.
    if (r_[13] < sp_watch_) sp_check(r_[13]);
}

void Cpu::set_stack_limit(std::uint32_t lowest, std::string what) {
    stack_limit_ = lowest;
    stack_limit_what_ = std::move(what);
    // The low-water mark is kept, so a limit set above the current SP is reported at the next SP
    // write below it.
    sp_watch_ = std::max(sp_low_water_, stack_limit_);
}

bool Cpu::sp_check(std::uint32_t sp) {
    if (sp < sp_low_water_) sp_low_water_ = sp;
    // With a mark of 0x20001000 and a limit of 0x20000400 the watch is 0x20001000, and only a new
    // low comes here. Once SP has gone under the limit the watch stays at the limit, so every
    // later write below it is caught again.
    sp_watch_ = std::max(sp_low_water_, stack_limit_);
    // A limit of 0 means none is set; only the low-water mark is then kept.
    if (stack_limit_ != 0 && sp < stack_limit_) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "SP 0x%08X is below the stack limit 0x%08X",
                      static_cast<unsigned>(sp), static_cast<unsigned>(stack_limit_));
        fill_report("stack overflow", pc_of(ip_));
        report_.detail = detail;
        if (!stack_limit_what_.empty()) report_.detail += " (" + stack_limit_what_ + ")";
        stop_pending_ = true;
        stop_reason_ = StopReason::StackOverflow;
        limit_ = 0;
        return false;
    }
    return true;
}

}  // namespace sim
