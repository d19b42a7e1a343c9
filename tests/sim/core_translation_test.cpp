// Translated code against the execute loop: the same random programs run on two cores, one
// translating hot flash code and one interpreting everything, and must agree on every register,
// flag, counter, stop and SRAM byte at every point the run is stopped.
//
// The programs are made of what the translator handles and what makes it leave: arithmetic and
// shifts with every operand form, loads and stores to SRAM and flash (aligned and not),
// multiple transfers, counted loops (short backward branches the idle skipper watches), forward
// branches, calls through BL and BLX with returns by BX and POP {pc}, device reads and writes
// (SysTick, and one that changes the flash fetch settings from inside a block), system
// instructions, and a SysTick interrupt whose handler returns by BX LR. Each
// program runs with random flash wait states and fetch settings, with idle skipping, and with
// a scheduler event every few hundred cycles, and is stopped at random times.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/device.h"
#include "base/scheduler.h"
#include "core/cpu.h"
#include "core/translator.h"

namespace {

using Rng = std::mt19937;

constexpr std::uint32_t kCode = sim::kFlashBase + 0x100;
constexpr std::uint32_t kTable = sim::kFlashBase + 0x3000;  // flash data the programs read
constexpr std::uint32_t kData = sim::kSramBase + 0x100;     // SRAM the programs read and write
constexpr std::uint32_t kSysTick = 0xE000E010;
constexpr std::uint32_t kFetchKnob = 0x40022000;  // a device that changes the fetch settings
constexpr std::uint32_t kDoorbell = 0x50000000;   // in the single-cycle I/O port
constexpr std::uint32_t kCounter = 0x40003000;

std::uint32_t pick(Rng& rng, std::uint32_t n) {
    return static_cast<std::uint32_t>(rng() % n);
}

// Thumb encodings, by field.
std::uint16_t h(std::uint32_t v) {
    return static_cast<std::uint16_t>(v);
}

class Program {
public:
    // A busy handler runs loops, branches, memory and device accesses, and returns by POP {pc}.
    explicit Program(Rng& rng, bool busy_handler = false)
        : rng_(rng), busy_handler_(busy_handler) {}

    std::uint32_t here() const { return kCode + 2 * static_cast<std::uint32_t>(code_.size()); }
    void emit(std::uint16_t hw) { code_.push_back(hw); }
    std::size_t mark() const { return code_.size(); }
    // A conditional branch at `at` to the current position (forward) or to `to` (backward).
    void patch_branch(std::size_t at, unsigned cond) {
        const auto offset = static_cast<std::int32_t>(code_.size() - at) - 2;
        code_[at] = h(0xD000u | (cond << 8) | (static_cast<std::uint32_t>(offset) & 0xFFu));
    }
    void branch_back(unsigned cond, std::size_t to) {
        const auto offset = static_cast<std::int32_t>(to) - static_cast<std::int32_t>(mark()) - 2;
        emit(h(0xD000u | (cond << 8) | (static_cast<std::uint32_t>(offset) & 0xFFu)));
    }
    void bl(std::uint32_t target) {
        const auto offset = static_cast<std::int32_t>(target - (here() + 4));
        const auto u = static_cast<std::uint32_t>(offset);
        const std::uint32_t s = offset < 0 ? 1u : 0u;
        emit(h(0xF000u | (s << 10) | ((u >> 12) & 0x3FFu)));
        emit(h(0xF800u | ((u >> 1) & 0x7FFu)));
    }

    // r0-r5 are free; r4 counts loops; r6 points at the flash table, r7 at SRAM data; r8 holds
    // the SysTick base, r9 the fetch knob's.
    unsigned low() {
        static const unsigned free[] = {0, 1, 2, 3, 5};
        return free[pick(rng_, 5)];
    }
    unsigned any_low() { return pick(rng_, 8); }

    void alu() {
        switch (pick(rng_, 12)) {
            case 0:
                emit(h((pick(rng_, 3) << 11) | (pick(rng_, 32) << 6) | (any_low() << 3) | low()));
                break;
            case 1:
                emit(h(0x1800u | (pick(rng_, 4) << 9) | (any_low() << 6) | (any_low() << 3) |
                       low()));
                break;
            case 2: emit(h(0x2000u | (low() << 8) | pick(rng_, 256))); break;      // MOVS
            case 3: emit(h(0x2800u | (any_low() << 8) | pick(rng_, 256))); break;  // CMP
            case 4:
                emit(h(0x3000u | (pick(rng_, 2) << 11) | (low() << 8) | pick(rng_, 256)));
                break;
            case 5:
            case 6:
            case 7: {
                // Data processing on registers (never MULS into r6/r7; all write r0-r5 or
                // only flags).
                emit(h(0x4000u | (pick(rng_, 16) << 6) | (any_low() << 3) | low()));
                break;
            }
            case 8: emit(h(0xB200u | (pick(rng_, 4) << 6) | (any_low() << 3) | low())); break;
            case 9: {
                static const std::uint32_t rev[] = {0xBA00u, 0xBA40u, 0xBAC0u};
                emit(h(rev[pick(rng_, 3)] | (any_low() << 3) | low()));
                break;
            }
            case 10: {
                // ADD/MOV/CMP with a high register (r8-r12 as scratch or source).
                const unsigned m = 8 + pick(rng_, 5);
                switch (pick(rng_, 4)) {
                    case 0: emit(h(0x4400u | (m << 3) | low())); break;      // ADD Rd, Rm
                    case 1: emit(h(0x4600u | (m << 3) | low())); break;      // MOV Rd, Rm
                    case 2: emit(h(0x4500u | (m << 3) | any_low())); break;  // CMP Rn, Rm
                    default: {
                        const unsigned d = 10 + pick(rng_, 3);  // MOV r10-r12, Rm
                        emit(h(0x4600u | ((d & 8) << 4) | (any_low() << 3) | (d & 7)));
                        break;
                    }
                }
                break;
            }
            default: emit(h(0x4800u | (low() << 8) | pick(rng_, 64))); break;  // LDR literal
        }
    }

    void memory() {
        const unsigned rt = low();
        switch (pick(rng_, 8)) {
            case 0:
                emit(h(0x6000u | (pick(rng_, 2) << 11) | (pick(rng_, 32) << 6) | (7u << 3) | rt));
                break;
            case 1:
                emit(h(0x7000u | (pick(rng_, 2) << 11) | (pick(rng_, 32) << 6) | (7u << 3) | rt));
                break;
            case 2:
                emit(h(0x8000u | (pick(rng_, 2) << 11) | (pick(rng_, 32) << 6) | (7u << 3) | rt));
                break;
            case 3:
                // Flash: word, byte and halfword loads from the table.
                emit(h((0x6800u + 0x1000u * pick(rng_, 2)) | (pick(rng_, 32) << 6) | (6u << 3) |
                       rt));
                break;
            case 4: {
                // Register offsets, sometimes unaligned (the execute loop faults on those).
                const std::uint32_t offset =
                    pick(rng_, 8) == 0 ? pick(rng_, 64) : 4 * pick(rng_, 16);
                emit(h(0x2000u | (5u << 8) | offset));  // MOVS r5, #offset
                emit(h(0x5000u | (pick(rng_, 8) << 9) | (5u << 6) |
                       ((pick(rng_, 2) ? 7u : 6u) << 3) | rt));
                break;
            }
            case 5: {
                // STM/LDM through a copy of the data pointer.
                emit(h(0x1C00u | (7u << 3) | 3u));              // ADDS r3, r7, #0
                const std::uint32_t list = 1u + pick(rng_, 7);  // some of r0-r2
                emit(h((pick(rng_, 2) ? 0xC000u : 0xC800u) | (3u << 8) | list));
                break;
            }
            case 6: {
                if (pick(rng_, 6) == 0) {
                    // The fetch settings changed from inside a block.
                    emit(h(0x4600u | (9u << 3) | 3u));  // MOV r3, r9
                    emit(h(0x2000u | (5u << 8) | pick(rng_, 32)));
                    emit(h(0x6000u | (3u << 3) | 5u));  // STR r5, [r3]
                    break;
                }
                // A device: SysTick's current value or reload.
                emit(h(0x4600u | (8u << 3) | 3u));  // MOV r3, r8
                if (pick(rng_, 2)) {
                    emit(h(0x6800u | (2u << 6) | (3u << 3) | rt));  // LDR rt, [r3, #8]
                } else {
                    emit(h(0x2000u | (5u << 8) | (64 + pick(rng_, 128))));
                    emit(h(0x6000u | (1u << 6) | (3u << 3) | 5u));  // STR r5, [r3, #4]
                }
                break;
            }
            default: emit(h(0x9800u | (rt << 8) | pick(rng_, 8))); break;  // LDR rt, [sp, #]
        }
    }

    void statement(int depth) {
        switch (pick(rng_, 16)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: alu(); break;
            case 5:
            case 6:
            case 7: memory(); break;
            case 8: {
                // A forward conditional branch over a few statements: within a block, or
                // over a call, a loop or a memory access that may end the block first.
                const std::size_t at = mark();
                emit(0);
                const int n = 1 + static_cast<int>(pick(rng_, 4));
                for (int i = 0; i < n; ++i) {
                    if (depth == 0 && pick(rng_, 3) == 0) {
                        statement(depth + 1);
                    } else {
                        alu();
                    }
                }
                patch_branch(at, pick(rng_, 14));
                break;
            }
            case 9:
                if (depth < 2) {
                    // A counted loop: a short backward branch.
                    emit(h(0x2000u | (4u << 8) | (1 + pick(rng_, 12))));  // MOVS r4, #n
                    const std::size_t top = mark();
                    const int n = 1 + static_cast<int>(pick(rng_, 5));
                    for (int i = 0; i < n; ++i) {
                        if (pick(rng_, 3) == 0) {
                            memory();
                        } else {
                            alu();
                        }
                    }
                    emit(h(0x3800u | (4u << 8) | 1u));  // SUBS r4, #1
                    branch_back(1, top);                // BNE
                }
                break;
            case 10:
                if (depth == 0) bl(subroutines_[pick(rng_, subroutines_.size())]);
                break;
            case 11:
                if (depth == 0) {
                    // BLX through a register loaded from the table's first words.
                    emit(h(0x6800u | (pick(rng_, 4) << 6) | (6u << 3) | 3u));  // LDR r3, [r6, #4k]
                    emit(h(0x4780u | (3u << 3)));                              // BLX r3
                }
                break;
            case 12: {
                // PUSH and POP around a few statements.
                const std::uint32_t list = 1u + pick(rng_, 15);
                emit(h(0xB400u | list));
                alu();
                alu();
                emit(h(0xBC00u | list));
                break;
            }
            case 13: {
                static const std::uint16_t system[] = {0xB672u, 0xB662u, 0xBF00u, 0xF3EFu};
                const std::uint16_t s = system[pick(rng_, 4)];
                emit(s);
                if (s == 0xF3EFu) emit(h(0x8000u | (low() << 8) | 0x10u));  // MRS Rd, PRIMASK
                break;
            }
            case 14: {
                const std::uint32_t words = 1 + pick(rng_, 4);
                emit(h(0xB080u | words));  // SUB SP, #4n
                memory();
                emit(h(0xB000u | words));  // ADD SP, #4n
                break;
            }
            default: emit(h(0xB000u | 0u)); break;
        }
    }

    void subroutine() {
        const std::uint32_t at = here();
        const bool leaf = pick(rng_, 2) == 0;
        if (!leaf) emit(h(0xB500u | (1u << 4)));  // PUSH {r4, lr}
        const int n = 1 + static_cast<int>(pick(rng_, 6));
        for (int i = 0; i < n; ++i) statement(2);
        emit(leaf ? 0x4770u : h(0xBD00u | (1u << 4)));  // BX LR or POP {r4, pc}
        subroutines_.push_back(at);
    }

    // The image: the vector table, subroutines, the SysTick handler, the main loop, literals.
    std::vector<std::uint8_t> build() {
        emit(h(0xE000u));                          // B main, patched below
        for (int i = 0; i < 4; ++i) subroutine();  // calls nothing: they may be leaves
        handler_ = here();
        if (busy_handler_) {
            // Its blocks leave to the core inside it (at loop heads, device accesses, system
            // instructions) as well as at its return.
            emit(h(0xB500u | (1u << 4)));  // PUSH {r4, lr}
            const int n = 2 + static_cast<int>(pick(rng_, 4));
            for (int i = 0; i < n; ++i) statement(1);
            emit(h(0xBD00u | (1u << 4)));  // POP {r4, pc}: an exception return
        } else {
            for (int i = 0; i < 3; ++i) alu();
            emit(0x4770u);  // BX LR: an exception return
        }
        main_ = here();
        code_[0] = h(0xE000u | (((main_ - (kCode + 4)) >> 1) & 0x7FFu));
        const std::size_t top = mark();
        const int n = 20 + static_cast<int>(pick(rng_, 30));
        for (int i = 0; i < n; ++i) statement(0);
        const auto back = static_cast<std::int32_t>(top) - static_cast<std::int32_t>(mark()) - 2;
        emit(h(0xE000u | (static_cast<std::uint32_t>(back) & 0x7FFu)));  // B top

        std::vector<std::uint8_t> flash(0x4000, 0);
        auto put32 = [&](std::uint32_t offset, std::uint32_t v) {
            std::memcpy(&flash[offset], &v, 4);
        };
        put32(0, sim::kSramBase + sim::kSramSize - 256);  // room above for SP-relative loads
        put32(4, kCode | 1u);                             // starts at the B main
        for (std::uint32_t v = 2; v < 16; ++v) put32(4 * v, (kCode | 1u));
        put32(4 * 15, handler_ | 1u);  // SysTick
        std::memcpy(&flash[kCode - sim::kFlashBase], code_.data(), 2 * code_.size());
        for (std::uint32_t i = 0; i < 0x200; ++i)
            flash[kTable - sim::kFlashBase + i] = static_cast<std::uint8_t>(rng_());
        for (std::uint32_t k = 0; k < 4; ++k)
            put32(kTable - sim::kFlashBase + 4 * k, subroutines_[k] | 1u);
        return flash;
    }

private:
    Rng& rng_;
    std::vector<std::uint16_t> code_;
    std::vector<std::uint32_t> subroutines_;
    bool busy_handler_;
    std::uint32_t handler_ = 0;
    std::uint32_t main_ = 0;
};

struct Settings {
    unsigned wait_states;
    bool prefetch;
    bool icache;
    sim::core::FlashCache cache;
    bool idle;
    bool systick;
    sim::Picos tick;  // the period of the scheduler's event
    // The event adds one to the first data word, which the programs read: an instruction run
    // on the wrong side of an event reads another value.
    bool tick_counts = false;
};

// Written by the programs: wait states, prefetch and cache on or off, as FLASH_ACR would.
class FetchKnob final : public sim::Device {
public:
    explicit FetchKnob(sim::Cpu& cpu) : cpu_(cpu) {}
    std::string_view name() const override { return "fetch knob"; }
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, std::uint32_t value, unsigned) override {
        cpu_.set_flash_wait_states(value % 3);
        cpu_.set_flash_fetch((value & 4u) != 0, (value & 8u) != 0, (value & 16u) != 0);
    }

private:
    sim::Cpu& cpu_;
};

// In the I/O port's window: every second read rings, three cycles later, an event that adds
// one to the SRAM word at kData (a read whose effect the core must follow at once). Its direct
// way makes every read through read(), as a device does the reads it cannot make directly.
class Doorbell final : public sim::Device {
public:
    Doorbell(sim::Scheduler& scheduler, sim::Bus& bus)
        : scheduler_(scheduler), ring_("doorbell", [&bus] {
              std::uint32_t v = 0;
              bus.read(kData, 4, v);
              bus.write(kData, v + 1, 4);
          }) {}
    std::string_view name() const override { return "doorbell"; }
    std::uint32_t read(std::uint32_t, unsigned) override {
        if ((++reads_ & 1u) == 0) scheduler_.schedule_in(ring_, 3 * 62'500);
        return reads_;
    }
    void write(std::uint32_t, std::uint32_t, unsigned) override {}
    DirectRead direct_read() const override {
        return [](sim::Device& d, std::uint32_t offset) {
            return d.read(offset, 4) | sim::Device::kFullRead;
        };
    }

private:
    sim::Scheduler& scheduler_;
    sim::Event ring_;
    std::uint32_t reads_ = 0;
};

// A count that goes up at every read, by read() or by its direct way alike.
class Counter final : public sim::Device {
public:
    std::string_view name() const override { return "counter"; }
    std::uint32_t read(std::uint32_t, unsigned) override { return ++count_; }
    void write(std::uint32_t, std::uint32_t, unsigned) override {}
    DirectRead direct_read() const override {
        return [](sim::Device& d, std::uint32_t) -> std::uint64_t {
            return ++static_cast<Counter&>(d).count_;
        };
    }

private:
    std::uint32_t count_ = 0;
};

struct Machine {
    sim::Scheduler scheduler;
    sim::Bus bus;
    sim::Cpu cpu{bus, scheduler};
    FetchKnob knob{cpu};
    Doorbell doorbell{scheduler, bus};
    Counter counter;
    sim::Event tick{"tick", [this] {
                        scheduler.schedule_in(tick, period);
                        if (counts) {
                            std::uint32_t v = 0;
                            bus.read(kData, 4, v);
                            bus.write(kData, v + 1, 4);
                        }
                    }};
    sim::Picos period = 0;
    bool counts = false;

    Machine(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& sram,
            const Settings& s, bool translate, Rng& registers) {
        cpu.set_translation(translate);
        bus.map(kFetchKnob, 0x400, knob);
        bus.map(kDoorbell, 0x400, doorbell);
        bus.map(kCounter, 0x400, counter);
        std::memcpy(bus.flash().data(), flash.data(), flash.size());
        std::memcpy(bus.sram().data(), sram.data(), sram.size());
        cpu.invalidate_decoded();
        cpu.set_flash_wait_states(s.wait_states);
        cpu.set_flash_fetch(s.prefetch, s.icache, false);
        cpu.set_flash_cache(s.cache);
        cpu.set_idle_skipping(s.idle);
        cpu.reset();
        for (int r = 0; r < 6; ++r) cpu.set_reg(r, registers());
        cpu.set_reg(6, kTable);
        cpu.set_reg(7, kData);
        cpu.set_reg(8, kSysTick);
        cpu.set_reg(9, kFetchKnob);
        for (int r = 10; r < 13; ++r) cpu.set_reg(r, registers());
        if (s.systick) {
            bus.write(kSysTick + 4, 300 + registers() % 700, 4);
            bus.write(kSysTick + 8, 0, 4);
            bus.write(kSysTick, 7, 4);
        }
        period = s.tick;
        counts = s.tick_counts;
        scheduler.schedule_in(tick, period);
    }
};

std::string state(Machine& m) {
    std::string out;
    char line[64];
    for (int r = 0; r < 16; ++r) {
        std::snprintf(line, sizeof line, "r%d=%08x ", r, m.cpu.reg(r));
        out += line;
    }
    std::snprintf(line, sizeof line, "xpsr=%08x primask=%d cycles=%llu instr=%llu", m.cpu.xpsr(),
                  m.cpu.primask() ? 1 : 0, static_cast<unsigned long long>(m.cpu.cycles()),
                  static_cast<unsigned long long>(m.cpu.instructions()));
    return out + line;
}

// Runs `programs` random programs on both cores; gives the instructions translated in all.
std::uint64_t run_random_programs(std::uint32_t seed, int programs, bool busy_handler) {
    Rng rng(seed);
    std::uint64_t translated = 0;
    for (int program = 0; program < programs; ++program) {
        Program p(rng, busy_handler);
        const std::vector<std::uint8_t> flash = p.build();
        std::vector<std::uint8_t> sram(sim::kSramSize);
        for (auto& b : sram) b = static_cast<std::uint8_t>(rng());
        static const sim::core::FlashCache caches[] = {sim::core::FlashCache::Model,
                                                       sim::core::FlashCache::None,
                                                       sim::core::FlashCache::Ideal};
        const Settings s{pick(rng, 3),
                         pick(rng, 2) == 1,
                         pick(rng, 3) != 0,
                         caches[pick(rng, 3)],
                         pick(rng, 2) == 1,
                         pick(rng, 2) == 1,
                         static_cast<sim::Picos>(20 + pick(rng, 900)) * 62'500,
                         busy_handler};
        const std::uint32_t seed = rng();
        Rng ra(seed), rb(seed);
        Machine a(flash, sram, s, true, ra);
        Machine b(flash, sram, s, false, rb);
        sim::Picos t = 0;
        for (int chunk = 0; chunk < 60; ++chunk) {
            t += static_cast<sim::Picos>(1 + pick(rng, 4000)) * 62'500;
            const sim::StopReason ya = a.cpu.run_until(t);
            const sim::StopReason yb = b.cpu.run_until(t);
            EXPECT_EQ(ya, yb) << "program " << program << " chunk " << chunk;
            EXPECT_EQ(state(a), state(b)) << "program " << program << " chunk " << chunk;
            EXPECT_EQ(0, std::memcmp(a.bus.sram().data(), b.bus.sram().data(), sim::kSramSize))
                << "program " << program << " chunk " << chunk;
            if (ya != yb || state(a) != state(b) ||
                std::memcmp(a.bus.sram().data(), b.bus.sram().data(), sim::kSramSize) != 0) {
                return translated;
            }
            if (ya != sim::StopReason::TimeReached) break;
        }
        translated += a.cpu.translator()->translated_instructions();
    }
    return translated;
}

TEST(CoreTranslation, RandomProgramsRunAsTheExecuteLoopRunsThem) {
    if (!sim::core::Translator::supported()) GTEST_SKIP() << "no translation on this host";
    // The programs must have exercised translated code at all.
    EXPECT_GT(run_random_programs(20261221, 400, false), 10'000u);
}

// The same with handlers whose blocks leave to the core before their exception return (the
// run loop hands what is left of a handler to the execute loop at each of those exits), and
// with an event whose effect the programs read.
TEST(CoreTranslation, HandlersLeavingTheirBlocksRunAsTheExecuteLoopRunsThem) {
    if (!sim::core::Translator::supported()) GTEST_SKIP() << "no translation on this host";
    EXPECT_GT(run_random_programs(20261222, 200, true), 10'000u);
}

// The edges of what blocks reach, each made hot before it is met: a function in the last
// halfwords of flash, code running off the end of flash, calls into SRAM and back, SRAM code
// rewritten between calls (by translated stores), branches to an even or unmapped address, a
// function run through the boot alias as well as through flash, and loads and stores whose
// addresses are known when the block is translated (SRAM, flash, a device, unaligned), and a
// device read in a loop whose registers the block keeps in host registers.
std::uint16_t bl_first(std::uint32_t from, std::uint32_t to) {
    const std::uint32_t u = to - (from + 4);
    return h(0xF000u | ((static_cast<std::int32_t>(u) < 0 ? 1u : 0u) << 10) | ((u >> 12) & 0x3FFu));
}
std::uint16_t bl_second(std::uint32_t from, std::uint32_t to) {
    return h(0xF800u | (((to - (from + 4)) >> 1) & 0x7FFu));
}

struct EdgeCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>> code;  // address, halfwords
    std::vector<std::uint32_t> table;                                        // words at kTable (r6)
    sim::StopReason stop;
};

std::vector<EdgeCase> edge_cases() {
    constexpr std::uint32_t kEnd = sim::kFlashBase + sim::kFlashSize;
    constexpr std::uint32_t kSramCode = sim::kSramBase + 0x800;
    const std::uint16_t movs_r4_40 = 0x2428, subs_r4_1 = 0x3C01, bne_back4 = 0xD1FB, spin = 0xE7FE;
    std::vector<EdgeCase> cases;
    // main: MOVS r4, #40; L: BL f; SUBS r4, #1; BNE L; B .
    auto calling = [&](std::uint32_t f) {
        return std::vector<std::uint16_t>{
            movs_r4_40, bl_first(kCode + 2, f), bl_second(kCode + 2, f), subs_r4_1, 0xD1FB, spin};
    };
    cases.push_back({"a function in the last halfwords of flash",
                     {{kCode, calling(kEnd - 4)}, {kEnd - 4, {0x3001, 0x4770}}},
                     {},
                     sim::StopReason::TimeReached});
    // f: CMP r4, #3; BEQ off; BX LR; off: ADDS r0, #1, the last halfword, then the end.
    cases.push_back({"code that runs off the end of flash",
                     {{kCode, calling(kEnd - 8)}, {kEnd - 8, {0x2C03, 0xD000, 0x4770, 0x3001}}},
                     {},
                     sim::StopReason::HardFault});
    // main: MOVS r4, #40; L: LDR r3, [r6]; BLX r3; SUBS r4, #1; BNE L; B . with SRAM code
    // ADDS r0, #2; BX LR.
    const std::vector<std::uint16_t> through_r3 = {movs_r4_40, 0x6833,    0x4798,
                                                   subs_r4_1,  bne_back4, spin};
    cases.push_back({"calls into SRAM and back",
                     {{kCode, through_r3}, {kSramCode, {0x3002, 0x4770}}},
                     {kSramCode | 1u},
                     sim::StopReason::TimeReached});
    // main: MOVS r4, #40; L: LDR r3, [r6]; MOVS r5, #0x30; LSLS r5, #8; ADDS r5, r4;
    // STRH r5, [r3]; ADDS r3, #1; BLX r3; SUBS r4, #1; BNE L; B .: the first SRAM instruction
    // is rewritten to ADDS r0, #r4 before every call.
    cases.push_back({"SRAM code rewritten between calls",
                     {{kCode,
                       {movs_r4_40, 0x6833, 0x2530, 0x022D, 0x192D, 0x801D, 0x3301, 0x4798,
                        subs_r4_1, 0xD1F6, spin}},
                      {kSramCode, {0x0000, 0x4770}}},
                     {kSramCode},
                     sim::StopReason::TimeReached});
    // main: LDR r5, [r6, #4]; MOVS r4, #40; L: CMP r4, #5; BNE skip; BX r5; skip: SUBS r4, #1;
    // BNE L; B .
    const std::vector<std::uint16_t> late_bx = {0x6875, movs_r4_40, 0x2C05, 0xD100,
                                                0x4728, subs_r4_1,  0xD1FA, spin};
    cases.push_back({"a branch to an even address once hot",
                     {{kCode, late_bx}},
                     {0, kCode + 0x40},
                     sim::StopReason::HardFault});
    cases.push_back({"a branch to an unmapped address once hot",
                     {{kCode, late_bx}},
                     {0, 0x30000001u},
                     sim::StopReason::HardFault});
    // main: MOVS r4, #40; L: ADDS r0, r1; ADDS r1, r2; ADDS r2, r5; LDR r3, [r6];
    // LDR r5, [r3]; ADDS r0, r5; ADDS r1, r0; ADDS r2, r1; EORS r5, r0; SUBS r4, #1; BNE L;
    // B .: a loop that keeps more guest registers in host registers than the callee-saved
    // ones hold, across a device read (SysTick's current value) in its middle.
    cases.push_back({"a device read in a loop that keeps many registers",
                     {{kCode,
                       {movs_r4_40, 0x1840, 0x1889, 0x1952, 0x6833, 0x681D, 0x1940, 0x1809, 0x1852,
                        0x4045, subs_r4_1, 0xD1F4, spin}}},
                     {kSysTick + 8},
                     sim::StopReason::TimeReached});
    // main: MOVS r4, #40; LDR r3, [r6]; LDR r5, [r6, #4]; L: LDR r1, [r5]; LDR r1, [r5];
    // LDR r0, [r3]; LDR r0, [r3]; ADDS r0, r1; ADDS r0, r0; ADDS r0, r1; LDR r2, [r7];
    // ADD r10, r2; ADD r10, r0; SUBS r4, #1; BNE L; B .: each device read twice, the second
    // time from the window read last (the counter's direct way, the doorbell in the I/O
    // port), and the SRAM word the doorbell's event changes read after that event's time.
    cases.push_back({"device reads from the window read last, one with an effect",
                     {{kCode,
                       {movs_r4_40, 0x6833, 0x6875, 0x6829, 0x6829, 0x6818, 0x6818, 0x1840, 0x1800,
                        0x1840, 0x683A, 0x4492, 0x4482, subs_r4_1, 0xD1F3, spin}}},
                     {kDoorbell, kCounter},
                     sim::StopReason::TimeReached});
    // main: MOVS r4, #40; L: LDR r3, [r6]; LSLS r0, r4, #4; LDR r0, [r3, r0]; SUBS r4, #1;
    // BNE L; B .: a device read from translated code that leaves the device's window on the
    // last pass (the fetch knob's 1 KB from 32 bytes below it, in steps of 16).
    cases.push_back({"a device read outside every window once hot",
                     {{kCode, {movs_r4_40, 0x6833, 0x0120, 0x5818, subs_r4_1, 0xD1FA, spin}}},
                     {kFetchKnob - 32},
                     sim::StopReason::HardFault});
    // main: MOVS r4, #40; L: LDR r3, [r6]; ADDS r1, r4, r4; MOVS r0, #8; LSRS r0, r1;
    // LDR r0, [r3, r0]; SUBS r4, #1; BNE L; B .: the same device register read, misaligned
    // on the last pass (8 >> 2 * r4 is 2 there, 0 before).
    cases.push_back(
        {"a misaligned device read once hot",
         {{kCode, {movs_r4_40, 0x6833, 0x1921, 0x2008, 0x40C8, 0x5818, subs_r4_1, 0xD1F8, spin}}},
         {kFetchKnob},
         sim::StopReason::HardFault});
    // main: MOVS r4, #40; L: BL f; LDR r3, [r6]; BLX r3; BL g0; ... BL g3; BLX r3; SUBS r4, #1;
    // BNE L; B . with f (four lines of ADDS r0, #1, then BX LR) called through flash and through
    // the boot alias, and g0 to g3 (four lines each: the whole cache) in between: translated
    // fills in flash must mark f's lines in the alias too, and g's must unmark them again.
    // (Short functions: a block must fit in the 50 cycles between stops to run.)
    {
        const std::uint32_t f = kCode + 0x100, g = kCode + 0x200;
        std::vector<std::uint16_t> f_code(15, 0x3001), g_code(15, 0x3101);
        f_code.push_back(0x4770);
        g_code.push_back(0x4770);
        std::vector<std::uint16_t> main_code = {movs_r4_40, bl_first(kCode + 2, f),
                                                bl_second(kCode + 2, f), 0x6833, 0x4798};
        for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t at = kCode + 10 + 4 * k;
            main_code.push_back(bl_first(at, g + 0x20 * k));
            main_code.push_back(bl_second(at, g + 0x20 * k));
        }
        main_code.insert(main_code.end(), {0x4798, subs_r4_1, 0xD1F0, spin});
        cases.push_back({"a function run through flash and through the boot alias",
                         {{kCode, main_code},
                          {f, f_code},
                          {g, g_code},
                          {g + 0x20, g_code},
                          {g + 0x40, g_code},
                          {g + 0x60, g_code}},
                         {(f - sim::kFlashBase) | 1u},
                         sim::StopReason::TimeReached});
    }
    // Loads and stores through a base the block set from a constant, so that their addresses
    // are known when it is translated. main: MOVS r4, #40; L: LDR r3, =data; STR r4, [r3, #4];
    // LDRB r0, [r3, #4]; STRH r4, [r3, #6]; LDRH r1, [r3, #6]; ADR r5, word; LDR r2, [r5];
    // LDRH r2, [r5, #2]; LDR r3, =SysTick's value; LDR r0, [r3]; SUBS r4, #1; BNE L; B .
    // with the literals at kCode + 0x40 (data, word, SysTick's value).
    auto literals = [](std::uint32_t first) {
        return std::pair<std::uint32_t, std::vector<std::uint16_t>>{
            kCode + 0x40,
            {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first >> 16), 0x5678,
             0x1234, static_cast<std::uint16_t>(kSysTick + 8), (kSysTick + 8) >> 16}};
    };
    cases.push_back({"loads and stores at addresses known in the block",
                     {{kCode,
                       {movs_r4_40, 0x4B0F, 0x605C, 0x7918, 0x80DC, 0x88D9, 0xA50D, 0x682A, 0x886A,
                        0x4B0D, 0x6818, subs_r4_1, 0xD1F3, spin}},
                      literals(kData)},
                     {},
                     sim::StopReason::TimeReached});
    // main: MOVS r4, #40; L: LDR r3, =data + 2; CMP r4, #5; BNE skip; LDR r2, [r3]; skip:
    // SUBS r4, #1; BNE L; B .: an unaligned word once the block is hot.
    cases.push_back(
        {"an unaligned load at an address known in the block",
         {{kCode, {movs_r4_40, 0x4B0F, 0x2C05, 0xD100, 0x681A, subs_r4_1, 0xD1F9, spin}},
          literals(kData + 2)},
         {},
         sim::StopReason::HardFault});
    return cases;
}

TEST(CoreTranslation, EdgesOfTranslatedCodeRunAsTheExecuteLoopRunsThem) {
    if (!sim::core::Translator::supported()) GTEST_SKIP() << "no translation on this host";
    for (const EdgeCase& c : edge_cases()) {
        std::vector<std::uint8_t> flash(sim::kFlashSize, 0);
        std::vector<std::uint8_t> sram(sim::kSramSize, 0);
        auto put = [](std::vector<std::uint8_t>& mem, std::uint32_t offset, std::uint32_t v,
                      unsigned size) { std::memcpy(&mem[offset], &v, size); };
        put(flash, 0, sim::kSramBase + sim::kSramSize - 256, 4);
        for (std::uint32_t v = 1; v < 16; ++v) put(flash, 4 * v, kCode | 1u, 4);
        for (const auto& [at, halfwords] : c.code) {
            auto& mem = at >= sim::kSramBase ? sram : flash;
            const std::uint32_t base = at >= sim::kSramBase ? sim::kSramBase : sim::kFlashBase;
            for (std::size_t k = 0; k < halfwords.size(); ++k) {
                put(mem, at - base + 2 * static_cast<std::uint32_t>(k), halfwords[k], 2);
            }
        }
        for (std::size_t k = 0; k < c.table.size(); ++k) {
            put(flash, kTable - sim::kFlashBase + 4 * static_cast<std::uint32_t>(k), c.table[k], 4);
        }
        const Settings s{2, false, true, sim::core::FlashCache::Model, true, false, 700 * 62'500};
        Rng ra(1), rb(1);
        Machine a(flash, sram, s, true, ra);
        Machine b(flash, sram, s, false, rb);
        sim::StopReason ya = sim::StopReason::TimeReached, yb = ya;
        for (sim::Picos t = 50 * 62'500; t <= 20'000 * 62'500; t += 50 * 62'500) {
            ya = a.cpu.run_until(t);
            yb = b.cpu.run_until(t);
            ASSERT_EQ(ya, yb) << c.name << " at " << t;
            ASSERT_EQ(state(a), state(b)) << c.name << " at " << t;
            ASSERT_EQ(0, std::memcmp(a.bus.sram().data(), b.bus.sram().data(), sim::kSramSize))
                << c.name;
            if (ya != sim::StopReason::TimeReached) break;
        }
        EXPECT_EQ(ya, c.stop) << c.name << "\n" << a.cpu.fault_report().format();
        if (ya == sim::StopReason::HardFault) {
            EXPECT_EQ(a.cpu.fault_report().format(), b.cpu.fault_report().format()) << c.name;
        }
        EXPECT_GT(a.cpu.translator()->translated_instructions(), 0u) << c.name;
    }
}

}  // namespace
