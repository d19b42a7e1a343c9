// Differential test of the core against Unicorn, an independent ARMv6-M implementation, opened
// as a Cortex-M0 in plain Thumb mode (the M-class mode selects a Cortex-M33 whatever model is
// asked for).
//
// Random sequences of valid ARMv6-M instructions, covering every encoding, run on both from the
// same registers, flags and memory, one instruction at a time. After each instruction the
// registers, flags, PRIMASK and stack selection must agree; after each sequence, SRAM must.
// Architectural events that Unicorn reports but does not carry out (a fault, SVC, BKPT) end a
// sequence: the core must report the same event. Seeded and bounded, so it runs in seconds.
// Beside it, directed cases for what random operands reach only now and then (shift amounts).
#include <unicorn/unicorn.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/scheduler.h"
#include "core/cpu.h"
#include "core_test_support.h"

namespace {

constexpr std::uint32_t kCodeBase = sim::kFlashBase + 0x400;
constexpr std::uint32_t kCodeBytes = 0x400;  // random instructions fill this window
constexpr std::uint32_t kStart = kCodeBase + 0x200;
constexpr int kSteps = 40;  // per sequence
constexpr int kSequences = 25000;

using Rng = std::mt19937;

std::uint32_t pick(Rng& rng, std::uint32_t n) {
    return static_cast<std::uint32_t>(rng() % n);
}

// ---- the encodings --------------------------------------------------------------------------

struct Encoding {
    const char* name;
    std::function<std::vector<std::uint16_t>(Rng&)> make;
};

std::uint16_t h(std::uint32_t v) {
    return static_cast<std::uint16_t>(v);
}

std::vector<Encoding> encodings() {
    std::vector<Encoding> e;
    auto low = [](Rng& r) { return pick(r, 8); };
    auto one = [](std::uint32_t base, auto fields) {
        return [base, fields](Rng& r) { return std::vector<std::uint16_t>{h(base | fields(r))}; };
    };
    // Shift (immediate) with imm5 = 0 included: LSLS #0 is MOVS Rd, Rm; LSR/ASR #0 mean 32.
    for (auto [name, op] : {std::pair{"LSLS imm", 0u}, {"LSRS imm", 1u}, {"ASRS imm", 2u}}) {
        e.push_back({name, one(op << 11, [low](Rng& r) {
                         const std::uint32_t imm = pick(r, 4) == 0 ? 0 : pick(r, 32);
                         return (imm << 6) | (low(r) << 3) | low(r);
                     })});
    }
    for (auto [name, op] :
         {std::pair{"ADDS reg", 0u}, {"SUBS reg", 1u}, {"ADDS imm3", 2u}, {"SUBS imm3", 3u}}) {
        e.push_back({name, one(0x1800u | (op << 9),
                               [low](Rng& r) { return (low(r) << 6) | (low(r) << 3) | low(r); })});
    }
    for (auto [name, op] :
         {std::pair{"MOVS imm8", 0u}, {"CMP imm8", 1u}, {"ADDS imm8", 2u}, {"SUBS imm8", 3u}}) {
        e.push_back({name, one(0x2000u | (op << 11), [low](Rng& r) {
                         const std::uint32_t imm =
                             pick(r, 3) == 0 ? (pick(r, 2) ? 0xFF : 0) : pick(r, 256);
                         return (low(r) << 8) | imm;
                     })});
    }
    static const char* const dp[16] = {"ANDS", "EORS", "LSLS reg", "LSRS reg", "ASRS reg", "ADCS",
                                       "SBCS", "RORS", "TST",      "RSBS",     "CMP reg",  "CMN",
                                       "ORRS", "MULS", "BICS",     "MVNS"};
    for (std::uint32_t op = 0; op < 16; ++op) {
        e.push_back(
            {dp[op], one(0x4000u | (op << 6), [low](Rng& r) { return (low(r) << 3) | low(r); })});
    }
    e.push_back({"ADD hi", [](Rng& r) {
                     for (;;) {
                         const std::uint32_t d = pick(r, 16), m = pick(r, 16);
                         if (d == 15 || (d == 13 && m == 15)) continue;  // branches: below
                         return std::vector<std::uint16_t>{
                             h(0x4400u | ((d & 8) << 4) | (m << 3) | (d & 7))};
                     }
                 }});
    e.push_back({"ADD PC, Rm", [](Rng& r) {
                     const std::uint32_t m = pick(r, 15);
                     return std::vector<std::uint16_t>{h(0x4487u | (m << 3))};
                 }});
    e.push_back({"CMP hi", [](Rng& r) {
                     for (;;) {
                         const std::uint32_t n = pick(r, 15), m = pick(r, 15);
                         if (n < 8 && m < 8) continue;
                         return std::vector<std::uint16_t>{
                             h(0x4500u | ((n & 8) << 4) | (m << 3) | (n & 7))};
                     }
                 }});
    e.push_back({"MOV hi", [](Rng& r) {
                     for (;;) {
                         const std::uint32_t d = pick(r, 15), m = pick(r, 16);
                         if (d == 13 && m == 15) continue;
                         return std::vector<std::uint16_t>{
                             h(0x4600u | ((d & 8) << 4) | (m << 3) | (d & 7))};
                     }
                 }});
    e.push_back({"MOV PC, Rm", [](Rng& r) {
                     return std::vector<std::uint16_t>{h(0x4687u | (pick(r, 16) << 3))};
                 }});
    e.push_back(
        {"BX", [](Rng& r) { return std::vector<std::uint16_t>{h(0x4700u | (pick(r, 16) << 3))}; }});
    e.push_back({"BLX reg", [](Rng& r) {
                     return std::vector<std::uint16_t>{h(0x4780u | (pick(r, 15) << 3))};
                 }});
    e.push_back(
        {"LDR literal", one(0x4800u, [low](Rng& r) { return (low(r) << 8) | pick(r, 256); })});
    static const char* const ls[8] = {"STR reg", "STRH reg", "STRB reg", "LDRSB reg",
                                      "LDR reg", "LDRH reg", "LDRB reg", "LDRSH reg"};
    for (std::uint32_t op = 0; op < 8; ++op) {
        e.push_back({ls[op], one(0x5000u | (op << 9), [low](Rng& r) {
                         return (low(r) << 6) | (low(r) << 3) | low(r);
                     })});
    }
    static const char* const li[6] = {"STR imm",  "LDR imm",  "STRB imm",
                                      "LDRB imm", "STRH imm", "LDRH imm"};
    for (std::uint32_t op = 0; op < 6; ++op) {
        e.push_back({li[op], one(0x6000u + (op << 11), [low](Rng& r) {
                         return (pick(r, 32) << 6) | (low(r) << 3) | low(r);
                     })});
    }
    e.push_back({"STR sp", one(0x9000u, [low](Rng& r) { return (low(r) << 8) | pick(r, 64); })});
    e.push_back({"LDR sp", one(0x9800u, [low](Rng& r) { return (low(r) << 8) | pick(r, 64); })});
    e.push_back({"ADR", one(0xA000u, [low](Rng& r) { return (low(r) << 8) | pick(r, 256); })});
    e.push_back(
        {"ADD Rd, SP, imm", one(0xA800u, [low](Rng& r) { return (low(r) << 8) | pick(r, 256); })});
    e.push_back({"ADD SP, imm", one(0xB000u, [](Rng& r) { return pick(r, 32); })});
    e.push_back({"SUB SP, imm", one(0xB080u, [](Rng& r) { return pick(r, 32); })});
    static const char* const ext[4] = {"SXTH", "SXTB", "UXTH", "UXTB"};
    for (std::uint32_t op = 0; op < 4; ++op) {
        e.push_back(
            {ext[op], one(0xB200u | (op << 6), [low](Rng& r) { return (low(r) << 3) | low(r); })});
    }
    e.push_back({"PUSH", one(0xB400u, [](Rng& r) { return pick(r, 0x1FF) + 1; })});
    e.push_back({"POP", one(0xBC00u, [](Rng& r) {
                     return (pick(r, 0xFF) + 1) | (pick(r, 4) == 0 ? 0x100u : 0u);
                 })});
    e.push_back({"CPSIE", one(0xB662u, [](Rng&) { return 0u; })});
    e.push_back({"CPSID", one(0xB672u, [](Rng&) { return 0u; })});
    static const char* const rev[3] = {"REV", "REV16", "REVSH"};
    const std::uint32_t rev_op[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        e.push_back({rev[i], one(0xBA00u | (rev_op[i] << 6),
                                 [low](Rng& r) { return (low(r) << 3) | low(r); })});
    }
    e.push_back({"BKPT", one(0xBE00u, [](Rng& r) { return pick(r, 256); })});
    e.push_back({"NOP", one(0xBF00u, [](Rng&) { return 0u; })});
    e.push_back({"SEV", one(0xBF40u, [](Rng&) { return 0u; })});
    e.push_back(
        {"STM", one(0xC000u, [low](Rng& r) { return (low(r) << 8) | (pick(r, 0xFF) + 1); })});
    e.push_back(
        {"LDM", one(0xC800u, [low](Rng& r) { return (low(r) << 8) | (pick(r, 0xFF) + 1); })});
    static const char* const cc[14] = {"BEQ", "BNE", "BCS", "BCC", "BMI", "BPL", "BVS",
                                       "BVC", "BHI", "BLS", "BGE", "BLT", "BGT", "BLE"};
    for (std::uint32_t c = 0; c < 14; ++c) {
        e.push_back({cc[c], one(0xD000u | (c << 8), [](Rng& r) { return pick(r, 256); })});
    }
    e.push_back({"UDF", one(0xDE00u, [](Rng& r) { return pick(r, 256); })});
    e.push_back({"SVC", one(0xDF00u, [](Rng& r) { return pick(r, 256); })});
    e.push_back({"B", one(0xE000u, [](Rng& r) {
                     // Mostly near, so the branch stays among the random instructions.
                     const std::uint32_t off =
                         pick(r, 4) == 0 ? pick(r, 0x800) : (pick(r, 256) - 128) & 0x7FF;
                     return off;
                 })});
    e.push_back({"BL", [](Rng& r) {
                     const auto off = static_cast<std::int32_t>(pick(r, 1024)) - 512;  // halfwords
                     const auto imm = static_cast<std::uint32_t>(off) & 0x3FFFFF;      // 22 bits
                     const std::uint32_t s = off < 0 ? 1 : 0;  // J1 = J2 = 1 for small offsets
                     return std::vector<std::uint16_t>{
                         h(0xF000u | (s << 10) | ((imm >> 11) & 0x3FF)),
                         h(0xF800u | (imm & 0x7FF))};
                 }});
    static const std::uint32_t sysms[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
    e.push_back(
        {"MSR", [](Rng& r) {
             const std::uint32_t n = pick(r, 15);
             if (n == 13) return std::vector<std::uint16_t>{0xBF00};
             return std::vector<std::uint16_t>{h(0xF380u | n), h(0x8800u | sysms[pick(r, 11)])};
         }});
    e.push_back(
        {"MRS", [](Rng& r) {
             const std::uint32_t d = pick(r, 15);
             if (d == 13) return std::vector<std::uint16_t>{0xBF00};
             return std::vector<std::uint16_t>{0xF3EF, h(0x8000u | (d << 8) | sysms[pick(r, 11)])};
         }});
    e.push_back({"DSB", [](Rng&) { return std::vector<std::uint16_t>{0xF3BF, 0x8F4F}; }});
    e.push_back({"DMB", [](Rng&) { return std::vector<std::uint16_t>{0xF3BF, 0x8F5F}; }});
    e.push_back({"ISB", [](Rng&) { return std::vector<std::uint16_t>{0xF3BF, 0x8F6F}; }});
    return e;
}

// ---- operands -------------------------------------------------------------------------------

std::uint32_t operand(Rng& rng) {
    static const std::uint32_t edges[] = {
        0,          1,          2,          31,         32,         33,         0xFF, 0x100,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001, 0x7FFFFFFE, 16};
    switch (pick(rng, 8)) {
        case 0:
        case 1:
        case 2: return edges[pick(rng, sizeof edges / sizeof edges[0])];
        case 3:
        case 4: return sim::kSramBase + (pick(rng, 0x1800) & ~3u);  // a pointer
        case 5: return sim::kSramBase + pick(rng, 0x1800);          // maybe unaligned
        case 6: return (kCodeBase + 2 * pick(rng, kCodeBytes / 2)) | (pick(rng, 4) != 0 ? 1u : 0u);
        default: return static_cast<std::uint32_t>(rng());
    }
}

// ---- the two machines -----------------------------------------------------------------------

struct State {
    std::uint32_t r[16];
    std::uint32_t nzcv;
    std::uint32_t msp, psp, primask, spsel;
};

std::string describe(const State& s) {
    std::string out;
    char buf[64];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "r%d=%08X ", i, s.r[i]);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "nzcv=%X msp=%08X psp=%08X primask=%u spsel=%u", s.nzcv >> 28,
                  s.msp, s.psp, s.primask, s.spsel);
    return out + buf;
}

bool same(const State& a, const State& b) {
    return std::memcmp(a.r, b.r, sizeof a.r) == 0 && a.nzcv == b.nzcv && a.msp == b.msp &&
           a.psp == b.psp && a.primask == b.primask && a.spsel == b.spsel;
}

class Oracle {
public:
    Oracle(std::uint8_t* flash, std::uint8_t* sram) {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
        int model = -1;
        uc_ctl_get_cpu_model(uc_, &model);
        model_ = model;
        // Flash at 0x0800_0000 and its alias at 0 share the image; SRAM is shared too.
        check(uc_mem_map_ptr(uc_, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                             flash),
              "map flash");
        check(uc_mem_map_ptr(uc_, 0, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash),
              "map alias");
        check(uc_mem_map_ptr(uc_, sim::kSramBase, sim::kSramSize, UC_PROT_ALL, sram), "map sram");
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Oracle::on_interrupt),
                          this, 1, 0),
              "intr hook");
        check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void*>(&Oracle::on_invalid), this, 1, 0),
              "mem hook");
        write(UC_ARM_REG_XPSR, 1u << 24);
        check(uc_context_alloc(uc_, &baseline_), "context");
        check(uc_context_save(uc_, baseline_), "context save");
    }
    ~Oracle() {
        uc_context_free(baseline_);
        uc_close(uc_);
    }

    int model() const { return model_; }

    // Every sequence starts from the context saved at construction (Thread mode, MSP, CONTROL
    // = 0); CONTROL is never written directly, only by the instructions under test.
    void set(const State& s) {
        uc_context_restore(uc_, baseline_);
        write(UC_ARM_REG_MSP, s.msp);
        write(UC_ARM_REG_PSP, s.psp);
        for (int i = 0; i <= 12; ++i) write(UC_ARM_REG_R0 + i, s.r[i]);
        write(UC_ARM_REG_LR, s.r[14]);
        write(UC_ARM_REG_XPSR, s.nzcv | (1u << 24));
        write(UC_ARM_REG_APSR_NZCV, s.nzcv);  // rebuilds the cached flags (see the oracle notes)
        write(UC_ARM_REG_PRIMASK, s.primask);
    }

    State get() {
        State s{};
        for (int i = 0; i <= 12; ++i) s.r[i] = read(UC_ARM_REG_R0 + i);
        s.r[13] = read(UC_ARM_REG_SP);
        s.r[14] = read(UC_ARM_REG_LR);
        s.r[15] = read(UC_ARM_REG_PC) & ~1u;
        s.nzcv = read(UC_ARM_REG_XPSR) & 0xF0000000u;
        s.msp = read(UC_ARM_REG_MSP);
        s.psp = read(UC_ARM_REG_PSP);
        s.primask = read(UC_ARM_REG_PRIMASK) & 1u;
        s.spsel = (read(UC_ARM_REG_CONTROL) >> 1) & 1u;
        return s;
    }

    // One instruction. Returns the error (UC_ERR_OK when it ran) and the interrupt number
    // Unicorn raised (-1 for none).
    uc_err step(int& intno, std::uint64_t& bad_address) {
        intno_ = -1;
        bad_address_ = 0;
        const std::uint32_t pc = read(UC_ARM_REG_PC);
        const uc_err err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 1);
        intno = intno_;
        bad_address = bad_address_;
        return err;
    }

    void start_at(std::uint32_t pc) { write(UC_ARM_REG_PC, pc | 1u); }

    // The memories changed behind Unicorn's back: drop what it translated from them.
    void forget_code() {
        uc_ctl_remove_cache(uc_, 0, sim::kFlashSize);
        uc_ctl_remove_cache(uc_, sim::kFlashBase, sim::kFlashBase + sim::kFlashSize);
        uc_ctl_remove_cache(uc_, sim::kSramBase, sim::kSramBase + sim::kSramSize);
    }

    // ARMv6-M has no Q flag; Unicorn's MSR APSR writes one. Clear it so MRS agrees.
    void clear_q() {
        const std::uint32_t x = read(UC_ARM_REG_XPSR);
        write(UC_ARM_REG_XPSR, x & ~(1u << 27));
        write(UC_ARM_REG_APSR_NZCV, x & 0xF0000000u);
    }

    void align_sp() {
        write(UC_ARM_REG_SP, read(UC_ARM_REG_SP) & ~3u);
        write(UC_ARM_REG_MSP, read(UC_ARM_REG_MSP) & ~3u);
        write(UC_ARM_REG_PSP, read(UC_ARM_REG_PSP) & ~3u);
    }

    // CONTROL.nPRIV cannot be set on Unicorn's Cortex-M0; force the same in the core.
    std::uint32_t control() { return read(UC_ARM_REG_CONTROL); }

private:
    static void check(uc_err e, const char* what) {
        if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
    }
    void write(int reg, std::uint32_t v) { uc_reg_write(uc_, reg, &v); }
    std::uint32_t read(int reg) {
        std::uint32_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self) {
        static_cast<Oracle*>(self)->intno_ = static_cast<int>(intno);
        uc_emu_stop(uc);
    }
    static bool on_invalid(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t,
                           void* self) {
        static_cast<Oracle*>(self)->bad_address_ = address;
        return false;
    }

    uc_engine* uc_ = nullptr;
    uc_context* baseline_ = nullptr;
    int model_ = -1;
    int intno_ = -1;
    std::uint64_t bad_address_ = 0;
};

State core_state(const sim::Cpu& cpu) {
    State s{};
    for (int i = 0; i < 16; ++i) s.r[i] = cpu.reg(i);
    s.nzcv = cpu.xpsr() & 0xF0000000u;
    s.msp = cpu.msp();
    s.psp = cpu.psp();
    s.primask = cpu.primask() ? 1 : 0;
    s.spsel = (cpu.control() >> 1) & 1u;
    return s;
}

void set_core_state(sim::Cpu& cpu, const State& s) {
    cpu.set_special(20, 0);
    cpu.set_special(8, s.msp);
    cpu.set_special(9, s.psp);
    cpu.set_special(20, s.spsel << 1);
    for (int i = 0; i <= 12; ++i) cpu.set_reg(i, s.r[i]);
    cpu.set_reg(14, s.r[14]);
    cpu.set_apsr(s.nzcv);
    cpu.set_special(16, s.primask);
    cpu.set_pc(s.r[15] | 1u);
}

// Where an access Unicorn refused is one our chip serves differently: the system control
// space (our NVIC, SCB, SysTick) or a store into flash (ignored here, a protection error there).
bool known_difference(uc_err err, std::uint64_t address) {
    if (address >= 0xE0000000u && address < 0xE0100000u) return true;
    return err == UC_ERR_WRITE_PROT;
}

TEST(CoreOracle, RandomArmV6mSequencesAgreeWithUnicorn) {
    sim::Scheduler scheduler;
    sim::Bus bus;
    sim::Cpu cpu(bus, scheduler);
    cpu.set_idle_skipping(false);
    Oracle uc(bus.flash().data(), bus.sram().data());
    ASSERT_EQ(uc.model(), UC_CPU_ARM_CORTEX_M0) << "Unicorn did not select the Cortex-M0";

    // Both machines share flash and SRAM; Unicorn's copy of SRAM is ours, so SRAM is compared
    // by snapshotting it before each instruction and checking both ran the same stores: the
    // core writes SRAM first, Unicorn second, and the two results must match.
    std::vector<std::uint8_t> sram_before(sim::kSramSize), sram_core(sim::kSramSize);
    const auto all = encodings();
    std::map<std::string, std::uint64_t> executed;
    std::uint64_t compared = 0, events = 0, skipped = 0, sp_quirks = 0;
    Rng rng(20240607);
    int failures = 0;

    for (int seq = 0; seq < kSequences && failures < 5; ++seq) {
        // Fill the code window with random instructions; remember which encoding is where.
        std::map<std::uint32_t, const Encoding*> at;
        std::uint32_t addr = kCodeBase;
        while (addr < kCodeBase + kCodeBytes - 4) {
            const Encoding& enc = all[pick(rng, static_cast<std::uint32_t>(all.size()))];
            const auto halfwords = enc.make(rng);
            at[addr] = &enc;
            for (std::uint16_t hw : halfwords) {
                bus.flash().load(addr - sim::kFlashBase, &hw, 2);
                addr += 2;
            }
        }
        cpu.invalidate_decoded();
        uc.forget_code();
        for (std::uint32_t i = 0; i < sim::kSramSize; i += 4) {
            const std::uint32_t w = static_cast<std::uint32_t>(rng());
            bus.sram().load(i, &w, 4);
        }

        State start{};
        for (int i = 0; i <= 12; ++i) start.r[i] = operand(rng);
        start.r[14] = operand(rng);
        start.r[15] = kStart + 2 * pick(rng, 64);
        start.nzcv = static_cast<std::uint32_t>(rng()) & 0xF0000000u;
        start.msp = sim::kSramBase + 0x1000 + (pick(rng, 0x400) & ~3u);
        start.psp = sim::kSramBase + 0x1800 + (pick(rng, 0x400) & ~3u);
        start.spsel = 0;
        start.primask = pick(rng, 2);
        start.r[13] = start.spsel ? start.psp : start.msp;
        while (at.find(start.r[15]) == at.end()) start.r[15] += 2;  // an instruction start

        cpu.reset();  // nothing pending or active from the last sequence
        set_core_state(cpu, start);
        uc.set(start);
        uc.start_at(start.r[15]);

        for (int step = 0; step < kSteps; ++step) {
            const State before = core_state(cpu);
            // Random SRAM is not a valid instruction stream (Unicorn's Cortex-M0 accepts some
            // 32-bit Thumb-2 encodings); sequences only compare code they generated.
            if (before.r[15] - kCodeBase >= kCodeBytes) {
                ++skipped;
                break;
            }
            auto where = at.find(before.r[15]);
            const char* name = where != at.end() ? where->second->name : "(inside an instruction)";
            std::memcpy(sram_before.data(), bus.sram().data(), sim::kSramSize);

            const sim::StopReason ours = cpu.step();
            const bool ours_faulted = ours == sim::StopReason::HardFault;
            const bool ours_svc = cpu.exceptions().is_pending(11);
            std::memcpy(sram_core.data(), bus.sram().data(), sim::kSramSize);
            std::memcpy(bus.sram().data(), sram_before.data(), sim::kSramSize);

            int intno = -1;
            std::uint64_t bad = 0;
            const uc_err err = uc.step(intno, bad);
            const bool uc_event = err != UC_ERR_OK || intno >= 0;

            // Unicorn reports a bad branch target within the branch's own step; the core
            // faults when it fetches from there, one step later.
            const bool fetch_error = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_INSN_INVALID ||
                                     err == UC_ERR_FETCH_PROT;
            bool ours_late = false;
            if (uc_event && fetch_error && !ours_faulted && !ours_svc) {
                ours_late = cpu.step() == sim::StopReason::HardFault;
            }
            if (uc_event) {
                if (known_difference(err, bad)) {
                    ++skipped;
                    break;
                }
                const bool uc_svc = intno == 2;
                // SVC with PRIMASK set (or in a handler) escalates to HardFault on the core;
                // Unicorn reports the SVC either way.
                const bool agree =
                    uc_svc ? (ours_svc || ours_faulted) : (ours_faulted || ours_late);
                if (!agree) {
                    ADD_FAILURE() << "sequence " << seq << " step " << step << " (" << name
                                  << "): Unicorn " << uc_strerror(err) << " intno " << intno
                                  << " at 0x" << std::hex << bad << ", core "
                                  << sim::to_string(ours) << "\n  before: " << describe(before);
                    ++failures;
                } else {
                    ++events;
                    ++executed[name];
                }
                break;
            }
            if (ours_faulted) {
                ADD_FAILURE() << "sequence " << seq << " step " << step << " (" << name
                              << "): core faulted (" << cpu.fault_report().reason
                              << "), Unicorn did not\n  before: " << describe(before);
                ++failures;
                break;
            }
            if (std::string(name) == "MSR") uc.clear_q();
            if (cpu.control() & 1u) cpu.set_special(20, cpu.control() & ~1u);  // no nPRIV there

            const State a = core_state(cpu);
            State b = uc.get();
            // SP bits [1:0] are zero on ARMv6-M; Unicorn's Cortex-M0 keeps them on ADD SP, Rm,
            // MOV SP, Rm and MSR MSP/PSP. Align its SPs and compare the rest.
            if (((b.r[13] | b.msp | b.psp) & 3u) != 0) {
                uc.align_sp();
                b = uc.get();
                ++sp_quirks;
            }
            const bool mem_same =
                std::memcmp(sram_core.data(), bus.sram().data(), sim::kSramSize) == 0;
            if (!same(a, b) || !mem_same) {
                ADD_FAILURE() << "sequence " << seq << " step " << step << " (" << name << ")"
                              << (mem_same ? "" : " SRAM differs")
                              << "\n  before:  " << describe(before)
                              << "\n  core:    " << describe(a) << "\n  unicorn: " << describe(b);
                ++failures;
                break;
            }
            ++compared;
            ++executed[name];
        }
    }

    std::printf(
        "core vs Unicorn: %llu instructions compared, %llu architectural events matched, "
        "%llu sequences ended on a known difference, %llu unaligned SP writes aligned\n",
        static_cast<unsigned long long>(compared), static_cast<unsigned long long>(events),
        static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(sp_quirks));
    for (const Encoding& enc : all) {
        EXPECT_GT(executed[enc.name], 0u) << enc.name << " was never exercised";
    }
}

}  // namespace

namespace {

// The probes the comparison relies on, so an upgrade of Unicorn that changes them is noticed:
// the Cortex-M0 model is selected, Thumb-2 is refused, an unaligned load traps.
TEST(CoreOracle, UnicornBehavesAsTheCortexM0TheComparisonAssumes) {
    sim::Bus bus;
    Oracle uc(bus.flash().data(), bus.sram().data());
    EXPECT_EQ(uc.model(), UC_CPU_ARM_CORTEX_M0);
    const std::uint16_t code[] = {0xF240, 0x0000,  // movw r0, #0
                                  0x6801};         // ldr r1, [r0]
    bus.flash().load(kCodeBase - sim::kFlashBase, code, sizeof code);
    uc.forget_code();
    State s{};
    s.msp = s.r[13] = sim::kSramBase + 0x1000;
    uc.set(s);
    int intno = -1;
    std::uint64_t bad = 0;
    uc.start_at(kCodeBase);
    EXPECT_EQ(uc.step(intno, bad), UC_ERR_INSN_INVALID);
    s.r[0] = sim::kSramBase + 2;
    uc.set(s);
    uc.start_at(kCodeBase + 4);
    const uc_err err = uc.step(intno, bad);
    EXPECT_TRUE(err != UC_ERR_OK || intno == 4) << uc_strerror(err) << " intno " << intno;
}

}  // namespace

namespace {

// The shifts at the edges of their amounts, beside the random sequences that reach them only
// now and then: by 0 (result and carry unchanged for the register forms; an immediate of 0
// means 32 for LSR and ASR), 31, 32 (carry from the last bit out), above 32 (carry 0 for LSL
// and LSR, the sign for ASR), 255 and 256 (only the bottom byte of the register counts), and
// ROR by a multiple of 32 (carry from bit 31). V is set before and must stay set.
struct ShiftCase {
    const char* name;
    std::uint16_t insn;  // r0 is shifted by the amount in r1 (or by its immediate)
    std::uint32_t value, amount;
    bool carry_in;
    std::uint32_t result;
    unsigned nzcv;
};

constexpr std::uint16_t lsls_imm(unsigned n) {
    return static_cast<std::uint16_t>(n << 6);
}
constexpr std::uint16_t lsrs_imm(unsigned n) {
    return static_cast<std::uint16_t>(0x0800 | n << 6);
}
constexpr std::uint16_t asrs_imm(unsigned n) {
    return static_cast<std::uint16_t>(0x1000 | n << 6);
}
constexpr std::uint16_t kLslsReg = 0x4088, kLsrsReg = 0x40C8, kAsrsReg = 0x4108, kRorsReg = 0x41C8;
constexpr unsigned N = 8, Z = 4, C = 2, V = 1;

TEST(CoreShifts, EdgesOfTheShiftAmountGiveTheArchitecturesResultAndFlags) {
    const ShiftCase cases[] = {
        {"LSLS #0 is MOVS", lsls_imm(0), 0x80000001, 0, false, 0x80000001, N | V},
        {"LSLS #0 keeps C", lsls_imm(0), 0x00000000, 0, true, 0, Z | C | V},
        {"LSLS #1", lsls_imm(1), 0x80000001, 0, false, 0x00000002, C | V},
        {"LSLS #31", lsls_imm(31), 0x00000003, 0, false, 0x80000000, N | C | V},
        {"LSRS #1", lsrs_imm(1), 0x80000001, 0, false, 0x40000000, C | V},
        {"LSRS #31", lsrs_imm(31), 0xC0000000, 0, false, 0x00000001, C | V},
        {"LSRS #32", lsrs_imm(0), 0x80000000, 0, false, 0, Z | C | V},
        {"ASRS #1", asrs_imm(1), 0x80000001, 0, false, 0xC0000000, N | C | V},
        {"ASRS #31", asrs_imm(31), 0x80000000, 0, true, 0xFFFFFFFF, N | V},
        {"ASRS #32 negative", asrs_imm(0), 0x80000000, 0, false, 0xFFFFFFFF, N | C | V},
        {"ASRS #32 positive", asrs_imm(0), 0x7FFFFFFF, 0, true, 0, Z | V},

        {"LSLS by 0", kLslsReg, 0x80000001, 0, false, 0x80000001, N | V},
        {"LSLS by 31", kLslsReg, 0x00000003, 31, false, 0x80000000, N | C | V},
        {"LSLS by 32", kLslsReg, 0x00000001, 32, false, 0, Z | C | V},
        {"LSLS by 33", kLslsReg, 0xFFFFFFFF, 33, true, 0, Z | V},
        {"LSLS by 255", kLslsReg, 0xFFFFFFFF, 255, true, 0, Z | V},
        {"LSRS by 0", kLsrsReg, 0x80000001, 0, false, 0x80000001, N | V},
        {"LSRS by 31", kLsrsReg, 0xC0000000, 31, false, 0x00000001, C | V},
        {"LSRS by 32", kLsrsReg, 0x80000000, 32, false, 0, Z | C | V},
        {"LSRS by 33", kLsrsReg, 0xFFFFFFFF, 33, true, 0, Z | V},
        {"LSRS by 255", kLsrsReg, 0xFFFFFFFF, 255, true, 0, Z | V},
        {"LSRS by 256", kLsrsReg, 0x80000001, 256, false, 0x80000001, N | V},
        {"ASRS by 0", kAsrsReg, 0x80000001, 0, false, 0x80000001, N | V},
        {"ASRS by 31", kAsrsReg, 0xC0000000, 31, false, 0xFFFFFFFF, N | C | V},
        {"ASRS by 32", kAsrsReg, 0x80000000, 32, false, 0xFFFFFFFF, N | C | V},
        {"ASRS by 33", kAsrsReg, 0x80000000, 33, false, 0xFFFFFFFF, N | C | V},
        {"ASRS by 255", kAsrsReg, 0x7FFFFFFF, 255, true, 0, Z | V},
        {"RORS by 0", kRorsReg, 0x80000001, 0, false, 0x80000001, N | V},
        {"RORS by 31", kRorsReg, 0x40000000, 31, false, 0x80000000, N | C | V},
        {"RORS by 32", kRorsReg, 0x80000001, 32, false, 0x80000001, N | C | V},
        {"RORS by 33", kRorsReg, 0x00000003, 33, false, 0x80000001, N | C | V},
        {"RORS by 255", kRorsReg, 0x00000001, 255, true, 0x00000002, V},
        {"RORS by 256", kRorsReg, 0x80000001, 256, false, 0x80000001, N | V},
    };
    core_test::BareCore core;
    for (const ShiftCase& c : cases) {
        core.place(sim::kSramBase, {c.insn});
        core.cpu.set_reg(0, c.value);
        core.cpu.set_reg(1, c.amount);
        core.cpu.set_apsr((Z | V | (c.carry_in ? C : 0u)) << 28);
        core.step();
        EXPECT_EQ(core.cpu.reg(0), c.result) << c.name;
        EXPECT_EQ(core.cpu.xpsr() >> 28, c.nzcv) << c.name;
        EXPECT_EQ(core.cpu.reg(1), c.amount) << c.name;
    }
}

}  // namespace
