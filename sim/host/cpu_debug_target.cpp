/*
 * Turns a debugger's requests into calls on the simulated core and its bus. Register numbers
 * select either a core register or a special one; memory requests are checked over their whole
 * range first and then carried out in accesses sized for the address. breakpoints_ repeats the
 * addresses given to the core, so that step() knows when to lift one for a single instruction.
 * Watchpoints are handed on as a whole set and switch idle skipping off while there are some.
 */
#include "host/cpu_debug_target.h"

#include "base/bus.h"
#include "base/memory.h"
#include "core/cpu.h"

namespace sim::host {

namespace {

// SYSm numbers of the special registers (MRS/MSR encoding).
constexpr std::uint32_t kSysmMsp = 8;
constexpr std::uint32_t kSysmPsp = 9;
constexpr std::uint32_t kSysmPrimask = 16;
constexpr std::uint32_t kSysmControl = 20;

// The subtraction is unsigned, so one comparison checks both ends: an address one below the base
// wraps to 0xFFFFFFFF and fails.
bool in_flash(std::uint32_t addr) {
    return addr - kFlashBase < kFlashSize || addr - kBootAliasBase < kFlashSize;
}
bool in_sram(std::uint32_t addr) {
    return addr - kSramBase < kSramSize;
}

}  // namespace

std::uint32_t CpuDebugTarget::read_register(int n) {
    switch (n) {
        case kXpsr: return cpu_.xpsr();
        case kMsp: return cpu_.special(kSysmMsp);
        case kPsp: return cpu_.special(kSysmPsp);
        case kPrimask: return cpu_.special(kSysmPrimask);
        case kControl: return cpu_.special(kSysmControl);
        // Numbers outside r0 to pc and the cases above read as 0; write_register() ignores them.
        default: return n >= 0 && n <= kPc ? cpu_.reg(n) : 0;
    }
}

void CpuDebugTarget::write_register(int n, std::uint32_t value) {
    switch (n) {
        case kXpsr: cpu_.set_apsr(value); break;  // only the flags: IPSR and EPSR are state
        case kMsp: cpu_.set_special(kSysmMsp, value); break;
        case kPsp: cpu_.set_special(kSysmPsp, value); break;
        case kPrimask: cpu_.set_special(kSysmPrimask, value); break;
        case kControl: cpu_.set_special(kSysmControl, value); break;
        default:
            if (n >= 0 && n <= kPc) cpu_.set_reg(n, value);
            break;
    }
}

// Seven bytes from an address ending in 2 go as 2, 4 and 1: half-word aligned, then word aligned,
// then a single byte left.
unsigned CpuDebugTarget::access_size(std::uint32_t addr, std::size_t left) {
    if (addr % 4 == 0 && left >= 4) return 4;
    if (addr % 2 == 0 && left >= 2) return 2;
    return 1;
}

bool CpuDebugTarget::readable(std::uint32_t addr) const {
    return in_flash(addr) || in_sram(addr) || bus_.find(addr) != nullptr;
}

bool CpuDebugTarget::read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t count) {
    // Checking all bytes before the first access matters because a device read can have side
    // effects, which a request refused halfway would already have caused.
    for (std::size_t k = 0; k < count; ++k) {
        if (!readable(addr + static_cast<std::uint32_t>(k))) return false;
    }
    std::size_t done = 0;
    while (done < count) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(done);
        const Bus::Region* region = bus_.find(a);
        // Addresses in no device region, which are flash or SRAM here, go byte by byte.
        const unsigned size = region != nullptr ? access_size(a, count - done) : 1;
        std::uint32_t v = 0;
        // With the device's clock off the bus is not asked at all and v stays 0. A region without
        // a clock_enabled function counts as clocked.
        if (region == nullptr || !region->clock_enabled || region->clock_enabled()) {
            if (!bus_.read(a, size, v)) return false;
        }
        // Lowest byte first, as the core is little-endian: 0x11223344 is stored as 44 33 22 11.
        for (unsigned b = 0; b < size; ++b) out[done + b] = static_cast<std::uint8_t>(v >> (8 * b));
        done += size;
    }
    return true;
}

bool CpuDebugTarget::write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!readable(addr + static_cast<std::uint32_t>(k))) return false;
    }
    bool flash_changed = false;
    std::size_t done = 0;
    while (done < count) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(done);
        if (in_flash(a)) {
            // Flash shows at two addresses, its own base and the boot alias; taking off the
            // matching base gives the same offset into the one array.
            bus_.flash().data()[a - (a >= kFlashBase ? kFlashBase : kBootAliasBase)] = data[done];
            flash_changed = true;
            ++done;
            continue;
        }
        const unsigned size = bus_.find(a) != nullptr ? access_size(a, count - done) : 1;
        std::uint32_t v = 0;
        for (unsigned b = 0; b < size; ++b) v |= std::uint32_t{data[done + b]} << (8 * b);
        if (!bus_.write(a, v, size)) return false;
        done += size;
    }
    if (flash_changed) cpu_.invalidate_decoded();
    return true;
}

void CpuDebugTarget::insert_breakpoint(std::uint32_t addr) {
    // Bit 0 of a code address marks Thumb state and is not part of the location. It is cleared so
    // that the lookup by pc in step() matches.
    breakpoints_.insert(addr & ~1u);
    cpu_.add_breakpoint(addr);
}

void CpuDebugTarget::remove_breakpoint(std::uint32_t addr) {
    breakpoints_.erase(addr & ~1u);
    cpu_.remove_breakpoint(addr);
}

StopReason CpuDebugTarget::step() {
    // Off a breakpoint the way gdb itself steps over one: out, one step, back in. This does
    // not depend on whether the core still holds the breakpoint's decoded stop (a flash write
    // drops it).
    const std::uint32_t pc = cpu_.pc();
    StopReason r;
    if (breakpoints_.count(pc) == 0) {
        r = cpu_.step();
    } else {
        cpu_.remove_breakpoint(pc);
        r = cpu_.step();
        cpu_.add_breakpoint(pc);
    }
    // A reset the firmware requested is carried out; the step ends at the reset vector.
    if (r == StopReason::ResetRequested && system_reset()) r = StopReason::Step;
    return r;
}

void CpuDebugTarget::set_watchpoints(const std::vector<Watch>& watches) {
    std::vector<Cpu::DataWatch> w;
    for (const Watch& x : watches) w.push_back({x.addr, x.len, x.on_read, x.on_write});
    // Idle skipping applies many iterations of a loop at once, past any comparator: off while
    // something is watched (its results are the same either way).
    if (!w.empty() && !watching_) idle_skipping_ = cpu_.idle_skipping();
    // The run's setting is saved above only when going from no watches to some, so this flag must
    // change after that test. Saving again while watching would store the false set below, and
    // skipping would stay off once the watches are gone.
    watching_ = !w.empty();
    cpu_.set_idle_skipping(watching_ ? false : idle_skipping_);
    cpu_.set_data_watches(std::move(w));
}

std::uint32_t CpuDebugTarget::watch_hit() const {
    return cpu_.watch_hit().addr;
}

bool CpuDebugTarget::system_reset() {
    if (!reset_) return false;
    reset_();
    return true;
}

}  // namespace sim::host
