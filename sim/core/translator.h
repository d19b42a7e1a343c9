#pragma once
// Translation of hot flash code into host machine code (x86-64, emitted with asmjit), beside
// the execute loop's pre-decoded slots.
//
// A block starts at a branch target and runs straight on to its first branch, or to the first
// instruction it does not translate (system instructions, anything that needs the exception
// model). Its code does what the execute loop would do for the same slots, cycle for cycle:
// flags live where the execute loop keeps them, and so do registers wherever the block leaves
// or calls into the core (in between, those it uses most are in host registers), cycle costs
// are summed at translation time, instruction fetch checks the same line marks and carries out
// the same fetch model (a line fill inline, for the fetch settings the block was built with),
// and the idle skipper's countdown on short backward branches runs as it does there.
//
// A block only runs where the execute loop would not stop inside it: it enters only when even
// its slowest path ends at or before the cycle limit, so events, interrupts and the end of a
// run still fall on the same instruction boundaries. A load or store the fast paths do not
// take (a device, unaligned or unmapped data) calls the core's own slow path with the counters
// stored as the execute loop stores them; afterwards the block goes on only if its rest still
// fits before the limit, which the access may have brought forward, and leaves if the access
// dropped the blocks (which then go once it has left). Whatever else needs the execute loop
// (the stack limit, a store once code has run from SRAM, a multiple transfer outside SRAM, an
// exception return) leaves the block before that instruction, with every register, flag and
// counter as the execute loop would have them there, and the execute loop carries it out.
//
// Blocks jump to one another directly through a table with an entry per flash halfword; an
// entry nobody translated yet leaves to the execute loop, which counts how often each target
// is reached and translates it when it becomes hot.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/flash_fetch.h"
#include "core/op.h"

namespace sim::core {

class Translator {
public:
    // Where the core keeps what translated code reads and writes. Every field but the
    // memories and slots lies in the core's own object, within 2 GB of `regs`.
    struct Machine {
        std::uint32_t* regs = nullptr;  // r0..r15; r13 is the SP in use
        std::uint32_t* n = nullptr;     // bit 31 is N
        std::uint32_t* z = nullptr;     // Z is (z == 0)
        std::uint32_t* c = nullptr;     // 0 or 1
        std::uint32_t* v = nullptr;     // 0 or 1
        const int* ipsr = nullptr;
        const std::uint32_t* sp_watch = nullptr;  // SP below this takes the execute loop's check
        const bool* sram_executed = nullptr;      // SRAM writes must drop decoded SRAM code
        const bool* idle_skipping = nullptr;
        std::uintptr_t* fetch_block = nullptr;  // the slot block of the flash line fetched last
        Op* flash_ops = nullptr;                // one slot per flash halfword
        std::uint8_t* sram = nullptr;
        const std::uint8_t* flash = nullptr;
        // The fetch model's state, carried out inline for a line entered from the one before.
        core::FlashFetch::Fields fetch{};
        // The fetch model, for any other line the cache does not hold: the wait, in cycles.
        std::uint64_t (*fetch_wait)(void* core, const Op* slot) = nullptr;
        // The core's counters and limit, and its slot pointer, for the slow paths.
        std::uint64_t* cycles = nullptr;
        std::uint64_t* instructions = nullptr;
        std::uint64_t* limit = nullptr;
        const Op** ip = nullptr;
        // The core's slow paths for data (devices, unaligned or unmapped addresses): a read
        // gives the value, or bit 32 set for a fault; a write gives 0, or 1 for a fault.
        std::uint64_t (*read)(void* core, std::uint32_t addr, std::uint32_t size) = nullptr;
        std::uint32_t (*write)(void* core, std::uint32_t addr, std::uint32_t value,
                               std::uint32_t size) = nullptr;
        // Decodes an undecoded slot (as the execute loop would on reaching it).
        void (*decode)(void* core, Op* slot) = nullptr;
        // Carries out an exception return (EXC_RETURN in the value) with the counters and the
        // slot of the returning instruction stored, as the execute loop would.
        void (*exception_return)(void* core, std::uint32_t exc_return) = nullptr;
        void* core = nullptr;
    };

    enum class Exit : std::uint32_t {
        Interpret,  // the execute loop carries out `slot`, the next instruction of a block
        Refused,    // the execute loop goes on at `slot`, checking the limit first: the block
                    // there would pass it, or the rest of one after a device access might
        Jumped,     // on to `slot` (a branch target, fetched; or the next slot), which has no block
        LoopHead,   // a taken short backward branch whose countdown ran out: `loop`
        Indirect,   // a branch to `target` outside translated flash (Thumb bit in bit 0)
        Fault,      // the data access of `slot` faulted (recorded by the core)
        Returned,   // an exception return the core has carried out: its state is the core's
    };
    struct Result {
        Exit exit = Exit::Interpret;
        Op* slot = nullptr;
        Op* loop = nullptr;
        std::uint32_t target = 0;
    };

    explicit Translator(const Machine& machine);
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    // Whether this host can run translated code (x86-64 only; elsewhere everything interprets).
    static bool supported();

    // The block at `slot` (a branch target the execute loop reached), translated now if it
    // has become hot, if its slowest path takes at most `room` cycles (so that it would not
    // refuse to run); nullptr: interpret.
    const void* block_at(Op* slot, std::uint64_t room) {
        const std::size_t index = (reinterpret_cast<std::uintptr_t>(slot) -
                                   reinterpret_cast<std::uintptr_t>(machine_.flash_ops)) /
                                  sizeof(Op);
        if (index >= entries_.size()) return nullptr;
        const void* code = entries_[index];
        if (code == miss_) {
            if (heat_[index] == kNever) return nullptr;
            if (++heat_[index] < kHot) return nullptr;
            code = translate(index);
        }
        if (code == nullptr || bounds_[index] > room) return nullptr;
        // A loop the idle skipper looks at on every pass (one it measures or skips) runs in
        // the execute loop: the block would leave at its branch every time.
        const std::uint16_t* countdown = loop_countdowns_[index];
        if (countdown != nullptr && *countdown <= 1 && *machine_.idle_skipping) return nullptr;
        return code;
    }

    // Runs from `code` until a block leaves; `cycles` and `instructions` are the core's
    // counters, `limit` the cycle no block may run past.
    Result run(const void* code, std::uint64_t& cycles, std::uint64_t limit,
               std::uint64_t& instructions);

    // Drops every block (decoded code, flash, breakpoints, probes or the wait states changed).
    void invalidate();
    void set_flash_wait_states(unsigned n);
    // The fetch model's settings (cache model, ICEN, PRFTEN) or mirrors changed: blocks built
    // with the old ones are dropped, unless nothing they have built in changed.
    void fetch_settings_changed();

    std::size_t blocks() const { return blocks_; }
    std::uint64_t runs() const { return runs_; }
    static constexpr unsigned kExitKinds = static_cast<unsigned>(Exit::Returned) + 1;
    std::uint64_t exits(Exit exit) const { return exits_[static_cast<unsigned>(exit)]; }
    std::uint64_t translated_instructions() const { return translated_; }

private:
    static constexpr std::uint8_t kHot = 8;  // reached this often before it is translated
    static constexpr std::uint8_t kNever = 0xFF;
    static constexpr int kMaxBlock = 96;  // instructions

    // What the entry and exit code hand over (its address is built into the code).
    struct State {
        std::uint64_t cycles = 0;
        std::uint64_t limit = 0;
        std::uint64_t instructions = 0;
        std::uint64_t value = 0;
    };

    const void* translate(std::size_t index);
    void build_runtime();

    Machine machine_;
    unsigned wait_states_ = 0;
    // The fetch settings the blocks were built with.
    struct FetchSettings {
        FlashCache cache_model;
        bool prefetch, cache_on;
        std::uint8_t* mirror[FlashFetch::kMirrors];
        bool operator==(const FetchSettings&) const = default;
    };
    FetchSettings fetch_settings() const;
    FetchSettings built_with_{};
    struct Runtime;
    std::unique_ptr<Runtime> runtime_;
    const void* miss_ = nullptr;
    std::vector<const void*> entries_;          // per flash slot: its block, or miss_
    std::vector<const void*> fetched_entries_;  // the same past the fetch of the block's line
    std::vector<std::uint8_t> heat_;
    std::vector<std::uint32_t> bounds_;  // per flash slot: its block's slowest path, in cycles
    // Per flash slot: the idle skipper's countdown on the short backward branch its block ends
    // with, if it does.
    std::vector<const std::uint16_t*> loop_countdowns_;
    State state_;
    std::size_t blocks_ = 0;
    std::uint64_t runs_ = 0;
    std::uint64_t exits_[kExitKinds] = {};
    bool running_ = false;
    bool stale_ = false;  // dropped while a block ran: rebuilt when it has left
    std::uint64_t translated_ = 0;
};

}  // namespace sim::core
