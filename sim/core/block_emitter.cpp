#include "core/block_emitter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <optional>

#include "base/memory.h"
#include "core/decoder.h"

namespace sim::core::block {

namespace x86 = asmjit::x86;

namespace {

// A fetched line's first slot, where the fetch stubs take it (and keep it, with eax).
const x86::Gp kLine = x86::r8;

constexpr std::uint32_t kSramSpan = kSramSize;
constexpr std::uint32_t kFlashSpan = kFlashSize;

// Host instructions of fixed shape written as bytes (x86-64 encodings with the pinned
// registers: the base rbx, the cycles r12, the limit at [rsp] and the instruction count at
// [rsp + 8]), appended to the assembler's buffer in one piece.
struct Bytes {
    enum Reg : unsigned { kRax = 0, kRcx = 1, kRdx = 2, kRsi = 6, kRdi = 7, kR8 = 8 };
    // Jumps by the last byte of their 32-bit-displacement opcode (0x0F first, but JMP's); a jump
    // back takes the 8-bit form where its target is near enough.
    enum Jump : unsigned {
        kJb = 0x82,
        kJae = 0x83,
        kJe = 0x84,
        kJne = 0x85,
        kJbe = 0x86,
        kJmp = 0xE9
    };
    // A jump to `target`, an offset in the code already written; `written` is the offset these
    // bytes start at.
    void jump_back(Jump j, std::size_t target, std::size_t written) {
        const auto short_rel =
            static_cast<std::int64_t>(target) - static_cast<std::int64_t>(written + n + 2);
        if (short_rel >= -128) {  // the short form, as the assembler would choose
            u8(j == kJmp ? 0xEBu : 0x70u | (j & 0x0Fu));
            u8(static_cast<std::uint8_t>(short_rel));
            return;
        }
        if (j != kJmp) u8(0x0F);
        u8(j);
        const auto end = static_cast<std::int64_t>(written + n + 4);
        u32(static_cast<std::uint32_t>(static_cast<std::int64_t>(target) - end));
    }
    // A jump whose target is not written yet: its displacement is filled in later (by the
    // emitter's land()); gives the offset its displacement ends at.
    std::size_t jump_ahead(Jump j, std::size_t written) {
        if (j != kJmp) u8(0x0F);
        u8(j);
        u32(0);
        return written + n;
    }
    void move(unsigned to, unsigned from) {  // mov r32, r32
        if (to >= 8 || from >= 8) u8(0x40 | ((from >> 3) << 2) | (to >> 3));
        u8(0x89), u8(0xC0 | ((from & 7u) << 3) | (to & 7u));
    }
    // Room for the longest piece written at once (about 90 bytes: the first half of a slow
    // access, or a branch to a register's address with every address apart from the base).
    std::array<std::uint8_t, 128> code;  // written before it is read
    std::size_t n = 0;
    void u8(unsigned b) { code[n++] = static_cast<std::uint8_t>(b); }
    void u32(std::uint32_t w) {
        for (int k = 0; k < 4; ++k) u8((w >> (8 * k)) & 0xFFu);
    }
    void u64(std::uint64_t w) {
        u32(static_cast<std::uint32_t>(w));
        u32(static_cast<std::uint32_t>(w >> 32));
    }
    static bool imm32(std::uint64_t v) { return v <= 0x7FFFFFFFu; }
    static bool imm8(std::uint32_t v) {
        const auto s = static_cast<std::int32_t>(v);
        return s >= -128 && s <= 127;
    }
    // ModRM and displacement for [rbx + d] with `reg` in the reg field: 8 bits where they do.
    void at_rbx(unsigned reg, std::int32_t d) {
        if (imm8(static_cast<std::uint32_t>(d))) {
            u8(0x43 | ((reg & 7u) << 3)), u8(static_cast<std::uint32_t>(d) & 0xFFu);
        } else {
            u8(0x83 | ((reg & 7u) << 3)), u32(static_cast<std::uint32_t>(d));
        }
    }
    // An immediate for the 0x81 / 0x83 group: `modrm` (and the bytes before it) written by
    // `head`, then 8 bits where they do.
    template <typename Head>
    void group1(unsigned modrm, std::uint32_t value, Head head) {
        const bool small = imm8(value);
        head(small ? 0x83u : 0x81u);
        u8(modrm);
        if (small) {
            u8(value & 0xFFu);
        } else {
            u32(value);
        }
    }
    // REX.W with the high bit of a register in ModRM's rm (B) or reg (R) field.
    static unsigned rex_w_b(unsigned r) { return 0x48u | (r >> 3); }
    static unsigned rex_w_r(unsigned r) { return 0x48u | ((r >> 3) << 2); }
    // mov r64, value (sign-extended 32 bits where it fits)
    void mov_imm(Reg r, std::uint64_t value) {
        if (imm32(value)) {
            u8(rex_w_b(r)), u8(0xC7), u8(0xC0 | (r & 7u)), u32(static_cast<std::uint32_t>(value));
        } else {
            u8(rex_w_b(r)), u8(0xB8 | (r & 7u)), u64(value);
        }
    }
    // A guest register's field in the core (at [rbx + 4n]) and a host register's low half.
    void store_guest(unsigned n, unsigned host) {  // mov [rbx + 4n], r32
        if (host >= 8) u8(0x44);
        u8(0x89), u8(0x43 | ((host & 7u) << 3)), u8(4 * n);
    }
    void store32(std::int32_t d, unsigned host) {  // mov [rbx + d], r32
        if (host >= 8) u8(0x44);
        u8(0x89), at_rbx(host, d);
    }
    // The cycle counter (r12) and the instruction count ([rsp + 8]) on by these.
    void add_counters(std::uint32_t cycles, std::uint32_t instructions) {
        if (cycles != 0) group1(0xC4, cycles, [&](unsigned op) { u8(0x49), u8(op); });
        if (instructions != 0) {
            const bool small = imm8(instructions);
            u8(0x48), u8(small ? 0x83 : 0x81), u8(0x44), u8(0x24), u8(0x08);
            if (small) {
                u8(instructions & 0xFFu);
            } else {
                u32(instructions);
            }
        }
    }
    void sub_cycles(std::uint32_t cycles) {  // sub r12, cycles
        group1(0xEC, cycles, [&](unsigned op) { u8(0x49), u8(op); });
    }
    // lea r, [r12 + d] (rax or rcx)
    void lea_cycles(Reg r, std::uint32_t d) {
        u8(0x49), u8(0x8D);
        if (imm8(d)) {
            u8(0x44 | (r << 3)), u8(0x24), u8(d & 0xFFu);
        } else {
            u8(0x84 | (r << 3)), u8(0x24), u32(d);
        }
    }
    void load_guest(unsigned host, unsigned n) {  // mov r32, [rbx + 4n]
        if (host >= 8) u8(0x44);
        u8(0x8B), u8(0x43 | ((host & 7u) << 3)), u8(4 * n);
    }
    void lea_rcx_cycles(std::uint32_t d) { lea_cycles(kRcx, d); }
    void store_rcx(std::int32_t d, Reg r = kRcx) {  // mov [rbx + d], r
        u8(rex_w_r(r)), u8(0x89), at_rbx(r, d);
    }
    void load_rcx_instructions(std::uint32_t plus) {  // rcx = [rsp + 8] + plus
        u8(0x48), u8(0x8B), u8(0x4C), u8(0x24), u8(0x08);
        if (plus != 0) group1(0xC1, plus, [&](unsigned op) { u8(0x48), u8(op); });
    }
    // mov qword [rbx + d], value (through `scratch` where it needs 64 bits)
    void store_pointer(std::int32_t d, std::uint64_t value, Reg scratch = kRcx) {
        if (imm32(value)) {
            u8(0x48), u8(0xC7), u8(0x83), u32(static_cast<std::uint32_t>(d));
            u32(static_cast<std::uint32_t>(value));
        } else {
            mov_imm(scratch, value);
            store_rcx(d, scratch);
        }
    }
    void emit(asmjit::x86::Assembler& a) {
        if (n != 0) a.embed(code.data(), n);
        n = 0;
    }
};

class BlockEmitter {
public:
    BlockEmitter(x86::Assembler& a, const Translator::Machine& m, unsigned wait_states,
                 const void* const* entries, const void* const* fetched, const void* exit,
                 const Stubs& stubs, const bool* stale)
        : a_(a),
          m_(m),
          ws_(wait_states),
          entries_(entries),
          fetched_(fetched),
          exit_(exit),
          stubs_(stubs),
          stale_(stale) {}

    asmjit::Label emit(const std::vector<Planned>& plan, std::uint64_t bound);
    // The stub of Stubs: the fetch model's step for a line not marked as held, and return.
    void fill_stub() {
        line_miss_anywhere();
        a_.ret();
    }
    // The stub for a branch to a register's address: the fetch model's step for the line in
    // kLine (its number in edi where the prefetch buffer's test needs it) not marked as held,
    // as fill_anywhere, keeping rsi and rcx (the target's slot and index) but not r9 to r11
    // (the branch has stored the guest registers).
    void fill_indirect_stub(asmjit::Label fill_anywhere) {
        fill_anywhere_ = fill_anywhere;
        const core::FlashFetch::Fields& f = m_.fetch;
        asmjit::Label done = a_.newLabel();
        asmjit::Label rare = a_.newLabel();
        const auto ops = reinterpret_cast<std::uintptr_t>(m_.flash_ops);
        if (f.mirror[0] != &m_.flash_ops[0].line_cached || !fits_imm32(ops)) {
            a_.jmp(rare);
        } else {
            a_.mov(x86::rdx, x86::qword_ptr(pinned::base, disp(m_.fetch_block)));
            a_.sub(x86::rdx, static_cast<std::int32_t>(ops));
            a_.cmp(x86::rdx, static_cast<std::int32_t>(kFlashSpan / 8 * kLineBytes));
            a_.jae(rare);
            if (*f.cache_model == core::FlashCache::Ideal) {
                a_.jmp(done);  // every line held
            } else {
                if (*f.prefetch) {
                    // edi is 0 if the prefetch buffer holds the line.
                    a_.shr(x86::rdx, std::countr_zero(kLineBytes));
                    a_.inc(x86::edx);
                    a_.xor_(x86::edi, x86::edx);
                }
                if (*f.cache_on) take_cache_place(x86::r9, x86::r10, x86::r11);
                if (*f.prefetch) {
                    a_.test(x86::edi, x86::edi);
                    a_.jz(done);
                }
                if (ws_ != 0) a_.add(pinned::cycles, ws_);
                a_.jmp(done);
            }
        }
        a_.bind(rare);
        a_.push(x86::rsi);
        a_.push(x86::rcx);
        a_.sub(x86::rsp, 8);  // aligned for the call
        a_.call(fill_anywhere_);
        a_.add(x86::rsp, 8);
        a_.pop(x86::rcx);
        a_.pop(x86::rsi);
        a_.bind(done);
        a_.ret();
    }

private:
    asmjit::Label fill_anywhere_;  // in the stubs' code
    // What the block keeps in host registers and has not stored yet, as a point of the code
    // starts: the slot block of the line fetched last (always that of the current
    // instruction; `fetch_stale`: not yet stored) and guest registers.
    struct Lazy {
        bool fetch_stale = false;
        Op* line = nullptr;
        std::uint32_t dirty = 0;  // guest registers written in host registers, not stored
    };
    struct Bail {
        asmjit::Label label;
        std::uint32_t cycles;
        std::uint32_t instructions;
        Op* slot;
        Lazy lazy;
    };

    std::int32_t disp(const void* p) const {
        return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p) -
                                         reinterpret_cast<std::intptr_t>(m_.regs));
    }
    x86::Mem in_core(unsigned n) const {
        return x86::dword_ptr(pinned::base, 4 * static_cast<int>(n));
    }
    // A guest register where the block keeps it: its host register, or the core's field.
    asmjit::Operand reg(unsigned n) const {
        if (held(n)) return host_[n].r32();
        return in_core(n);
    }
    asmjit::Operand reg16(unsigned n) const {
        if (held(n)) return host_[n].r16();
        return x86::word_ptr(pinned::base, 4 * static_cast<int>(n));
    }
    asmjit::Operand reg8(unsigned n) const {
        if (held(n)) return host_[n].r8();
        return x86::byte_ptr(pinned::base, 4 * static_cast<int>(n));
    }
    // SRAM and flash: from the base when they lie near it (their own pinned registers then
    // hold guest registers), otherwise from those.
    struct Memory {
        x86::Gp base;
        std::int32_t offset;
    };
    Memory memory(const std::uint8_t* first, const x86::Gp& own) const {
        if (near_base(first) && near_base(first + (first == m_.sram ? kSramSpan : kFlashSpan))) {
            return {pinned::base, disp(first)};
        }
        return {own, 0};
    }
    Memory sram() const { return memory(m_.sram, pinned::sram); }
    Memory flash() const { return memory(m_.flash, pinned::flash); }
    x86::Mem at(const Memory& m, std::uint32_t offset, unsigned size) const {
        return x86::ptr(m.base, m.offset + static_cast<std::int32_t>(offset), size);
    }
    x86::Mem at_rcx(const Memory& m, std::int32_t offset, unsigned size) const {
        return x86::ptr(m.base, x86::rcx, 0, m.offset + offset, size);
    }
    bool held(unsigned n) const { return ((allocated_ >> n) & 1u) != 0; }
    void wrote(unsigned n) { lazy_.dirty |= allocated_ & (1u << n); }
    void set(unsigned n, const asmjit::Operand& value) {
        if (value.isReg()) {
            move_to_guest(n, value.as<x86::Gp>());
        } else {
            a_.emit(x86::Inst::kIdMov, reg(n), value);
        }
        wrote(n);
    }
    // A host register to or from a guest register where the block keeps it, as bytes.
    void move_to_guest(unsigned n, const x86::Gp& from) {
        Bytes b;
        if (held(n)) {
            b.move(host_[n].id(), from.id());
        } else {
            b.store_guest(n, from.id());
        }
        b.emit(a_);
    }
    void move_from_guest(const x86::Gp& to, unsigned n) {
        Bytes b;
        if (held(n)) {
            b.move(to.id(), host_[n].id());
        } else {
            b.load_guest(to.id(), n);
        }
        b.emit(a_);
    }
    void set(unsigned n, std::uint32_t value) { set(n, asmjit::Imm(value)); }
    // The guest registers a block keeps in host registers: those it uses most (at least
    // twice), loaded as its body starts, stored where it leaves or calls out.
    void allocate(const std::vector<Planned>& plan);
    void load_held() {
        Bytes b;
        for (unsigned n = 0; n < 16; ++n) {
            if (held(n) && ((unloaded_ >> n) & 1u) == 0) b.load_guest(host_[n].id(), n);
        }
        b.emit(a_);
    }
    // Held registers the block writes before it reads them on every way (so neither their
    // load nor their store is needed until then): worked out over its first instructions.
    std::uint32_t unloaded_ = 0;
    void find_unloaded(const std::vector<Planned>& plan);
    // After a call into the core: the guest registers in caller-saved host registers again
    // (a device access does not change the core's registers; one that drops the blocks makes
    // the block leave without storing them).
    void reload_held_after_call() {
        Bytes b;
        for (unsigned n = 0; n < 16; ++n) {
            if (held(n) && !callee_saved(host_[n])) b.load_guest(host_[n].id(), n);
        }
        b.emit(a_);
    }
    static bool callee_saved(const x86::Gp& r) {
        return r.id() == x86::Gp::kIdBx || r.id() == x86::Gp::kIdBp || r.id() >= 12;
    }
    std::uint32_t allocated_ = 0;
    std::array<x86::Gp, 16> host_{};
    x86::Mem field(const void* p) const { return x86::dword_ptr(pinned::base, disp(p)); }

    asmjit::Label bail_here(Op* slot) {
        Bail b{a_.newLabel(), cycles_, instructions_, slot, lazy_};
        bails_.push_back(b);
        return b.label;
    }
    void flush(std::uint32_t cycles, std::uint32_t instructions) {
        Bytes b;
        b.add_counters(cycles, instructions);
        b.emit(a_);
    }
    // The core's counters as the execute loop has them `cycles` and `instructions` on.
    void store_counters(std::uint32_t cycles, std::uint32_t instructions) {
        Bytes b;
        b.lea_rcx_cycles(cycles);
        b.store_rcx(disp(m_.cycles));
        b.load_rcx_instructions(instructions);
        b.store_rcx(disp(m_.instructions));
        b.emit(a_);
    }
    // To the exit code, with the reason in eax and its value in rsi.
    void leave(Translator::Exit exit) {
        Bytes b;
        b.u8(0xB8), b.u32(static_cast<std::uint32_t>(exit));  // mov eax, exit
        if (exit_jump_ != kNoExitJump) {
            b.jump_back(Bytes::kJmp, exit_jump_, a_.offset());
            b.emit(a_);
            return;
        }
        b.emit(a_);
        a_.jmp(asmjit::imm(exit_));
    }
    // Past the body, the block's own jump to the exit code, where the out-of-line paths leave
    // through (a jump within the code needs no relocation).
    static constexpr std::size_t kNoExitJump = ~std::size_t{0};
    std::size_t exit_jump_ = kNoExitJump;
    // rsi, where the exit code and the table's entries take a slot.
    void set_rsi(const void* p) {
        Bytes b;
        b.mov_imm(Bytes::kRsi, reinterpret_cast<std::uintptr_t>(p));
        b.emit(a_);
    }
    // To the block of a flash slot, or back to the execute loop if it has none yet; the
    // counters are brought up to date first. A branch fetches its target here, before the
    // next block's check of the limit, as the execute loop does; going on sequentially, the
    // next instruction's line is fetched after that check (by the next block, or the loop).
    // A branch enters past the fetch, where the line fetched last is the target's whether or
    // not it has been stored; going on sequentially, the next block compares it, so it is.
    void jump_to(Op* target, bool branch) {
        flush(cycles_, instructions_);
        if (branch && target == head_) {
            // Back to this block's own head: its registers kept (the head takes every one as
            // written), the limit checked as on entering it.
            fetch_line(line_of(target));
            asmjit::Label refuse = a_.newLabel();
            a_.lea(x86::rax, x86::ptr(pinned::cycles, static_cast<std::int32_t>(bound_)));
            a_.cmp(x86::rax, pinned::limit);
            a_.ja(refuse);
            a_.jmp(loaded_);
            colds_.push_back([this, refuse, lazy = lazy_] {
                a_.bind(refuse);
                lazy_ = lazy;
                sync();
                set_rsi(head_);
                leave(Translator::Exit::Refused);
            });
            return;
        }
        if (branch) {
            fetch_line(line_of(target));
            lazy_.fetch_stale = false;  // the entry past the fetch stores it when it must
        }
        sync();
        const auto index = static_cast<std::size_t>(target - m_.flash_ops);
        // A block already there: straight to it (blocks are dropped all at once).
        const void* const there = (branch ? fetched_ : entries_)[index];
        if (there != (branch ? stubs_.fetched_miss : stubs_.miss)) {
            a_.jmp(asmjit::imm(there));
            return;
        }
        set_rsi(target);
        Bytes b;
        b.mov_imm(Bytes::kRax,
                  reinterpret_cast<std::uintptr_t>((branch ? fetched_ : entries_) + index));
        b.u8(0xFF), b.u8(0x20);  // jmp [rax]
        b.emit(a_);
    }
    // A branch to the address in eax (bit 0 the Thumb bit): to its block when it lies in
    // flash with the Thumb bit set, otherwise the execute loop resolves it.
    void jump_indirect() {
        flush(cycles_, instructions_);
        sync();
        // As bytes; the forward jumps are filled in once their targets are written.
        Bytes b;
        std::array<std::size_t, 2> outside{}, fetched{};
        b.u8(0x89), b.u8(0xC6);  // mov esi, eax
        b.u8(0xA8), b.u8(0x01);  // test al, 1
        outside[0] = b.jump_ahead(Bytes::kJe, a_.offset());
        b.u8(0x8D), b.u8(0x88), b.u32(-(kFlashBase + 1));  // lea ecx, [rax - flash - 1]
        b.u8(0x81), b.u8(0xF9), b.u32(kFlashSpan);         // cmp ecx, span
        outside[1] = b.jump_ahead(Bytes::kJae, a_.offset());
        b.u8(0xD1), b.u8(0xE9);  // shr ecx, 1: the slot's index
        const auto ops = reinterpret_cast<std::uintptr_t>(m_.flash_ops);
        static_assert(sizeof(Op) == 16 && kLineBytes == 64 && kSlotsPerLine == 4);
        if (fits_imm32(ops + kFlashSpan * 8)) {
            b.u8(0x48), b.u8(0x8D), b.u8(0x34), b.u8(0x09);  // lea rsi, [rcx + rcx]
            b.u8(0x48), b.u8(0x8D), b.u8(0x34), b.u8(0xF5);  // lea rsi, [ops + rsi * 8]
            b.u32(static_cast<std::uint32_t>(ops));
        } else {
            b.u8(0x48), b.u8(0x89), b.u8(0xCE);              // mov rsi, rcx
            b.u8(0x48), b.u8(0xC1), b.u8(0xE6), b.u8(0x04);  // shl rsi, 4
            b.u8(0x48), b.u8(0xBA), b.u64(ops);              // mov rdx, ops
            b.u8(0x48), b.u8(0x01), b.u8(0xD6);              // add rsi, rdx
        }
        // The target's fetch (the line of the slot in rsi).
        b.u8(0x49), b.u8(0x89), b.u8(0xF0);              // mov r8, rsi
        b.u8(0x49), b.u8(0x83), b.u8(0xE0), b.u8(0xC0);  // and r8, -64
        b.u8(0x4C), b.u8(0x3B), b.u8(0x83);              // cmp r8, [rbx + the line fetched last]
        b.u32(static_cast<std::uint32_t>(disp(m_.fetch_block)));
        fetched[0] = b.jump_ahead(Bytes::kJe, a_.offset());
        b.u8(0x41), b.u8(0xF6), b.u8(0x40), b.u8(offsetof(Op, line_cached)), b.u8(0xFF);
        fetched[1] = b.jump_ahead(Bytes::kJne, a_.offset());  // held
        if (*m_.fetch.prefetch) {
            b.u8(0x48), b.u8(0x89), b.u8(0xCF);              // mov rdi, rcx
            b.u8(0x48), b.u8(0xC1), b.u8(0xEF), b.u8(0x02);  // shr rdi, 2: the line of the slot
        }
        b.emit(a_);
        a_.call(asmjit::imm(stubs_.fill_indirect));
        // Past the fetch the target's block (or the table's miss entry) stores the line.
        for (std::size_t at : fetched) land(at);
        const auto table = reinterpret_cast<std::uintptr_t>(fetched_);
        if (fits_imm32(table + kFlashSpan * 4)) {
            b.u8(0xFF), b.u8(0x24), b.u8(0xCD), b.u32(static_cast<std::uint32_t>(table));
        } else {
            b.u8(0x48), b.u8(0xBA), b.u64(table);  // mov rdx, table
            b.u8(0xFF), b.u8(0x24), b.u8(0xCA);    // jmp [rdx + rcx * 8]
        }
        b.emit(a_);
        for (std::size_t at : outside) land(at);
        leave(Translator::Exit::Indirect);
    }
    // A jump written by Bytes::jump_ahead (its displacement ending at `at`) lands here.
    void land(std::size_t at) {
        const auto rel = static_cast<std::uint32_t>(static_cast<std::int64_t>(a_.offset()) -
                                                    static_cast<std::int64_t>(at));
        std::uint8_t* const to = a_.bufferData() + at - 4;
        for (int k = 0; k < 4; ++k) to[k] = static_cast<std::uint8_t>(rel >> (8 * k));
    }
    // A branch to a fixed address: a flash slot's block, or the execute loop resolves it.
    void jump_absolute(std::uint32_t addr) {
        if (addr - kFlashBase < kFlashSpan) {
            jump_to(m_.flash_ops + ((addr - kFlashBase) >> 1), true);
        } else {
            a_.mov(x86::eax, addr | 1u);
            jump_indirect();
        }
    }

    Lazy lazy_;
    // Stores what the core's fields do not hold yet: before the block leaves and before a call
    // that may read them.
    void sync() {
        Bytes b;
        if (lazy_.fetch_stale) {
            b.store_pointer(disp(m_.fetch_block), reinterpret_cast<std::uintptr_t>(lazy_.line),
                            Bytes::kR8);
        }
        lazy_.fetch_stale = false;
        for (unsigned n = 0; n < 16; ++n) {
            if (((lazy_.dirty >> n) & 1u) != 0) b.store_guest(n, host_[n].id());
        }
        lazy_.dirty = 0;
        b.emit(a_);
    }
    static bool fits_imm32(std::uintptr_t value) { return value <= 0x7FFFFFFFu; }
    bool near_base(const void* p) const {
        const std::intptr_t d =
            reinterpret_cast<std::intptr_t>(p) - reinterpret_cast<std::intptr_t>(m_.regs);
        return d == static_cast<std::int32_t>(d);
    }
    // The core's slot pointer, for a call that carries out the instruction at `slot`.
    void store_ip(const Op* slot) {
        const auto value = reinterpret_cast<std::uintptr_t>(slot);
        const x86::Mem to = x86::qword_ptr(pinned::base, disp(m_.ip));
        if (fits_imm32(value)) {
            a_.mov(to, static_cast<std::int32_t>(value));
        } else {
            a_.mov(x86::rcx, static_cast<std::uint64_t>(value));
            a_.mov(to, x86::rcx);
        }
    }
    void store_fetch_block(Op* line) {
        const auto value = reinterpret_cast<std::uintptr_t>(line);
        const x86::Mem to = x86::qword_ptr(pinned::base, disp(m_.fetch_block));
        if (fits_imm32(value)) {
            a_.mov(to, static_cast<std::int32_t>(value));
        } else {
            a_.mov(kLine, static_cast<std::uint64_t>(value));
            a_.mov(to, kLine);
        }
    }
    // A byte at a fixed address (a line's mark): from the base when it lies near it.
    x86::Mem byte_at(const std::uint8_t* p, const x86::Gp& scratch) {
        if (near_base(p)) return x86::byte_ptr(pinned::base, disp(p));
        a_.mov(scratch, reinterpret_cast<std::uint64_t>(p));
        return x86::byte_ptr(scratch);
    }

    // A fetch from the flash line whose first slot is `first`, from the line of the current
    // instruction (known here). A line the cache holds costs a test; any other carries out
    // the fetch model's step inline (for the settings the block is built with). Keeps eax
    // (not the host's flags).
    void fetch_line(Op* first) {
        if (first == lazy_.line) return;
        const bool next = first == lazy_.line + kSlotsPerLine;
        if (fetch_line_as_bytes(first, next)) {
            lazy_.line = first;
            lazy_.fetch_stale = true;
            return;
        }
        asmjit::Label held = a_.newLabel();
        a_.test(byte_at(&first->line_cached, kLine), 0xFF);
        a_.jnz(held);
        if (m_.fetch.mirror[0] == &m_.flash_ops[0].line_cached) {
            line_miss_at(first, next);
        } else {
            // The cache's tags are not flash's own marks: the model does it all, from the line
            // fetched last as stored.
            store_fetch_block(lazy_.line);
            a_.mov(kLine, reinterpret_cast<std::uint64_t>(first));
            a_.call(asmjit::imm(stubs_.fill_anywhere));
        }
        a_.bind(held);
        lazy_.line = first;
        lazy_.fetch_stale = true;
    }
    // The same fetch in the usual settings (the cache on and flash's marks its only ones, the
    // cache's fields near the base), written as bytes: a block enters a line every few
    // instructions, and the assembler's general encoder would cost several times as much for
    // these ten instructions of fixed shape. False: the settings need the general form.
    bool fetch_line_as_bytes(Op* first, bool next) {
        const core::FlashFetch::Fields& f = m_.fetch;
        if (*f.cache_model == core::FlashCache::Ideal || !*f.cache_on) return false;
        if (f.mirror[0] != &m_.flash_ops[0].line_cached) return false;
        for (int k = 1; k < core::FlashFetch::kMirrors; ++k) {
            if (f.mirror[k] != nullptr) return false;
        }
        if (!near_base(f.tags) || !near_base(f.taken) || ws_ > 127) return false;
        static_assert(core::FlashFetch::kCacheLines == 16);
        const std::uint8_t* const mark = &first->line_cached;
        const auto address = reinterpret_cast<std::uintptr_t>(mark);
        // The mark from the base, or (apart from it, in a native run) through kLine.
        const bool near = near_base(mark) && fits_imm32(address);
        const bool waits = ws_ != 0 && !(*f.prefetch && next);
        std::array<std::uint8_t, 80> code{};
        std::size_t n = 0;
        auto byte = [&](unsigned b) { code[n++] = static_cast<std::uint8_t>(b); };
        auto word = [&](std::uint32_t w) {
            for (int k = 0; k < 4; ++k) byte((w >> (8 * k)) & 0xFFu);
        };
        const auto mark_at = static_cast<std::uint32_t>(disp(mark));
        const auto taken_at = static_cast<std::uint32_t>(disp(f.taken));
        const auto tags_at = static_cast<std::uint32_t>(disp(f.tags));
        if (near) {
            byte(0xF6), byte(0x83), word(mark_at), byte(0xFF);  // test byte [rbx + mark], 0xFF
        } else {
            byte(0x49), byte(0xB8);  // mov r8, mark
            word(static_cast<std::uint32_t>(address)),
                word(static_cast<std::uint32_t>(address >> 32));
            byte(0x41), byte(0xF6), byte(0x00), byte(0xFF);  // test byte [r8], 0xFF
        }
        byte(0x75), byte(0);  // jnz past the fill
        const std::size_t fill = n;
        byte(0x48), byte(0x8B), byte(0x8B), word(taken_at);             // mov rcx, [rbx + taken]
        byte(0x48), byte(0xFF), byte(0x83), word(taken_at);             // inc qword [rbx + taken]
        byte(0x83), byte(0xE1), byte(0x0F);                             // and ecx, 15
        byte(0x48), byte(0x8B), byte(0xB4), byte(0xCB), word(tags_at);  // mov rsi, tag
        if (near) {
            byte(0x48), byte(0xC7), byte(0x84), byte(0xCB), word(tags_at);  // mov tag, mark
            word(static_cast<std::uint32_t>(address));
        } else {
            byte(0x4C), byte(0x89), byte(0x84), byte(0xCB), word(tags_at);  // mov tag, r8
        }
        byte(0xC6), byte(0x06), byte(0x00);  // mov byte [rsi], 0
        if (near) {
            byte(0xC6), byte(0x83), word(mark_at), byte(0x01);  // mov byte [rbx + mark], 1
        } else {
            byte(0x41), byte(0xC6), byte(0x00), byte(0x01);  // mov byte [r8], 1
        }
        if (waits) byte(0x49), byte(0x83), byte(0xC4), byte(ws_);  // add r12, ws
        code[fill - 1] = static_cast<std::uint8_t>(n - fill);
        a_.embed(code.data(), n);
        return true;
    }
    // The fetch model's enter() for a line not marked as held, from a line in flash known
    // here: held by the prefetch buffer if prefetch is on and it follows that line (`next`),
    // else a wait; the cache, if on, takes it in place of its oldest line. Uses rcx, rdx, rsi.
    void line_miss_at(Op* first, bool next) {
        const core::FlashFetch::Fields& f = m_.fetch;
        if (*f.cache_model == core::FlashCache::Ideal) return;  // every line held
        if (*f.cache_on) {
            const x86::Mem tag = x86::qword_ptr(pinned::base, x86::rcx, 3, disp(f.tags));
            static_assert(std::has_single_bit(core::FlashFetch::kCacheLines));
            std::uint8_t* const mark = &first->line_cached;
            a_.mov(x86::rcx, x86::qword_ptr(pinned::base, disp(f.taken)));
            a_.inc(x86::qword_ptr(pinned::base, disp(f.taken)));
            a_.and_(x86::ecx, core::FlashFetch::kCacheLines - 1);
            a_.mov(x86::rsi, tag);  // the line given up
            if (fits_imm32(reinterpret_cast<std::uintptr_t>(mark))) {
                a_.mov(tag, static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(mark)));
            } else {
                a_.mov(x86::rdx, reinterpret_cast<std::uint64_t>(mark));
                a_.mov(tag, x86::rdx);
            }
            a_.mov(x86::byte_ptr(x86::rsi), 0);
            for (int k = 1; k < core::FlashFetch::kMirrors; ++k) {
                if (f.mirror[k] == nullptr) continue;
                const std::ptrdiff_t delta = f.mirror[k] - f.mirror[0];
                a_.mov(byte_at(mark + delta, x86::rdx), 1);
                if (delta == static_cast<std::int32_t>(delta)) {
                    a_.mov(x86::byte_ptr(x86::rsi, static_cast<std::int32_t>(delta)), 0);
                } else {
                    a_.mov(x86::rcx, static_cast<std::uint64_t>(delta));
                    a_.mov(x86::byte_ptr(x86::rsi, x86::rcx), 0);
                }
            }
            a_.mov(byte_at(mark, x86::rdx), 1);
        }
        if (*f.prefetch && next) return;  // the prefetch buffer holds the next line
        if (ws_ != 0) a_.add(pinned::cycles, ws_);
    }
    // A fetch from the flash line whose first slot is in kLine, from wherever the line fetched
    // last (as stored) is: a block's entry, a branch to an address worked out at run time.
    // Keeps eax (not the host's flags).
    void fetch_line_anywhere() {
        asmjit::Label done = a_.newLabel();
        a_.cmp(kLine, x86::qword_ptr(pinned::base, disp(m_.fetch_block)));
        a_.je(done);
        a_.test(x86::byte_ptr(kLine, offsetof(Op, line_cached)), 0xFF);
        a_.jnz(done);
        a_.call(asmjit::imm(stubs_.fill_anywhere));
        a_.bind(done);
    }
    // The fetch model's enter() for the line whose first slot is in kLine and whose number is in
    // edi (where the prefetch buffer's test needs it), not marked as held, from the line fetched
    // last as stored: held by the prefetch buffer if prefetch is on and it follows that line,
    // else a wait; the cache, if on, takes it in place of its oldest line (unless it holds it
    // unmarked). A line fetched last outside flash's slots (the boot alias, SRAM), or tags that
    // are not flash's own marks, ask the model itself. The model's settings and mirrors are
    // those of the translation (a change drops every block). Runs as a stub (called from a
    // block whose stack is aligned for calls); keeps every register but rcx, rdx, rsi, rdi
    // and kLine.
    void call_fetch_wait() {
        // Kept (an odd count: the stack aligned for the call), and the line fetched stored.
        a_.push(x86::rax);
        a_.push(x86::r9);
        a_.push(x86::r10);
        a_.push(x86::r11);
        a_.push(kLine);
        a_.mov(x86::rdi, reinterpret_cast<std::uint64_t>(m_.core));
        a_.mov(x86::rsi, kLine);
        a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(m_.fetch_wait));
        a_.call(x86::rax);
        a_.add(pinned::cycles, x86::rax);
        a_.pop(kLine);
        a_.pop(x86::r11);
        a_.pop(x86::r10);
        a_.pop(x86::r9);
        a_.pop(x86::rax);
    }
    void line_miss_anywhere() {
        const core::FlashFetch::Fields& f = m_.fetch;
        asmjit::Label done = a_.newLabel();
        if (f.mirror[0] != &m_.flash_ops[0].line_cached) {
            call_fetch_wait();
            return;
        }
        asmjit::Label in_flash = a_.newLabel();
        a_.mov(x86::rdx, x86::qword_ptr(pinned::base, disp(m_.fetch_block)));
        a_.mov(x86::rcx, reinterpret_cast<std::uint64_t>(m_.flash_ops));
        a_.sub(x86::rdx, x86::rcx);
        a_.cmp(x86::rdx, static_cast<std::int32_t>(kFlashSpan / 8 * kLineBytes));
        a_.jb(in_flash);
        call_fetch_wait();
        a_.jmp(done);
        a_.bind(in_flash);
        if (*f.cache_model == core::FlashCache::Ideal) {
            a_.bind(done);  // every line held
            return;
        }
        if (*f.prefetch) {
            // edi is 0 if the prefetch buffer holds the line (it follows the one fetched last).
            a_.shr(x86::rdx, std::countr_zero(kLineBytes));
            a_.inc(x86::edx);
            a_.xor_(x86::edi, x86::edx);
        }
        if (*f.cache_on) {
            // Not marked means not held: the marks follow the cache's lines while it is on
            // (a slot decoded again keeps its line's mark). The tags are marks of flash's own
            // slots (checked by the translator), kLine's among them; another range's mark of a
            // line lies a fixed distance from flash's.
            take_cache_place(x86::rcx, x86::rsi, x86::rdx);
        }
        if (*f.prefetch) {
            a_.test(x86::edi, x86::edi);
            a_.jz(done);
        }
        if (ws_ != 0) a_.add(pinned::cycles, ws_);
        a_.bind(done);
    }

    // Takes the cache's next place (round robin) for the line in kLine: the line given up
    // loses its held marks and this one gains them, in every range that mirrors flash.
    // `place` is free again once the tag is stored, so it holds a far mirror's distance.
    void take_cache_place(const x86::Gp& place, const x86::Gp& given_up, const x86::Gp& line) {
        const core::FlashFetch::Fields& f = m_.fetch;
        const x86::Mem tag = x86::qword_ptr(pinned::base, place, 3, disp(f.tags));
        static_assert(std::has_single_bit(core::FlashFetch::kCacheLines));
        a_.mov(place, x86::qword_ptr(pinned::base, disp(f.taken)));
        a_.inc(x86::qword_ptr(pinned::base, disp(f.taken)));
        a_.and_(place.r32(), core::FlashFetch::kCacheLines - 1);
        a_.mov(given_up, tag);
        a_.lea(line, x86::ptr(kLine, offsetof(Op, line_cached)));
        a_.mov(tag, line);
        // An empty place names the mark of a line past the last, which every range has and
        // none holds: clearing it is harmless.
        a_.mov(x86::byte_ptr(given_up), 0);
        for (int k = 1; k < core::FlashFetch::kMirrors; ++k) {
            if (f.mirror[k] == nullptr) continue;
            const std::ptrdiff_t delta = f.mirror[k] - f.mirror[0];
            if (delta == static_cast<std::int32_t>(delta)) {
                const auto d = static_cast<std::int32_t>(delta);
                a_.mov(x86::byte_ptr(line, d), 1);
                a_.mov(x86::byte_ptr(given_up, d), 0);
            } else {
                a_.mov(place, static_cast<std::uint64_t>(delta));
                a_.mov(x86::byte_ptr(line, place), 1);
                a_.mov(x86::byte_ptr(given_up, place), 0);
            }
        }
        a_.mov(x86::byte_ptr(line), 1);
    }

    // C and V are 0 or 1 wherever the core keeps them, so translated code writes and reads
    // their low bytes alone (a byte read after a byte write forwards from the store).
    x86::Mem c_byte() const { return x86::byte_ptr(pinned::base, disp(m_.c)); }
    x86::Mem v_byte() const { return x86::byte_ptr(pinned::base, disp(m_.v)); }
    // Flags from the host's after an add or subtract (`borrow`: the host's carry is a borrow,
    // the core's carry its inverse), stored at once.
    void capture_cv(unsigned live, bool borrow) {
        Bytes b;
        auto set_byte = [&](unsigned cc, const void* to) {  // setcc byte [rbx + to]
            b.u8(0x0F), b.u8(cc), b.at_rbx(0, disp(to));
        };
        if (live & kC) set_byte(borrow ? 0x93 : 0x92, m_.c);  // setae / setc
        if (live & kV) set_byte(0x90, m_.v);                  // seto
        b.emit(a_);
    }
    void store_nz(unsigned live, const x86::Gp& value) {
        Bytes b;
        if (live & kN) b.store32(disp(m_.n), value.id());
        if (live & kZ) b.store32(disp(m_.z), value.id());
        b.emit(a_);
    }
    void store_c_from(const x86::Gp& bit) { a_.mov(field(m_.c), bit); }

    void instruction(const Planned& p);
    void register_shift(const Op& op, unsigned live);
    void load_store(const Planned& p);
    // Registers whose value is known here (set from a constant earlier in the block, on every
    // way here): a load or store through one has its address worked out now.
    std::array<std::optional<std::uint32_t>, 16> known_{};
    void track_known(const Op& op);
    void load_store_at(const Planned& p, std::uint32_t addr);
    // A load of `kind` from `from` into guest register `d`; a store of `d`'s low bytes.
    void load_into(unsigned d, OpKind kind, const x86::Mem& from) {
        const x86::Gp w = held(d) ? host_[d].r32() : x86::edx;
        switch (kind) {
            case OpKind::LdrsbR:
            case OpKind::LdrshR: a_.movsx(w, from); break;
            case OpKind::LdrbR:
            case OpKind::LdrbI:
            case OpKind::LdrhR:
            case OpKind::LdrhI: a_.movzx(w, from); break;
            default: a_.mov(w, from); break;
        }
        if (held(d)) {
            wrote(d);
        } else {
            set(d, x86::edx);
        }
    }
    void store_from(unsigned r, const x86::Mem& to) {
        x86::Gp v = x86::edx;
        if (held(r)) {
            v = host_[r].r32();
        } else {
            a_.emit(x86::Inst::kIdMov, x86::edx, reg(r));
        }
        const unsigned size = to.size();
        if (size == 1) {
            a_.mov(to, v.r8());
        } else if (size == 2) {
            a_.mov(to, v.r16());
        } else {
            a_.mov(to, v);
        }
    }
    void multiple(const Planned& p);
    // What the host's flags hold as the next instruction starts: those of the last guest
    // instruction's arithmetic (a subtraction, whose carry is the guest's borrow; an addition;
    // a logical operation, of which only N and Z), or nothing known.
    enum class HostFlags : std::uint8_t { None, Sub, Add, Logic };
    HostFlags host_flags_ = HostFlags::None;
    // The guest register whose value eax holds as the next instruction starts (the one the
    // instruction before stored from it), or -1: its load is left out.
    int eax_holds_ = -1;
    int held_ = -1;  // eax_holds_ as the current instruction started
    void load_eax(unsigned r) {
        if (held_ != static_cast<int>(r)) move_from_guest(x86::eax, r);
    }
    // Where an instruction writing guest register `d` works: in d's host register if it has
    // one (unless `keep`, an operand read after the first, is d itself), otherwise in eax.
    x86::Gp work_for(unsigned d, int keep = -1) const {
        if (held(d) && keep != static_cast<int>(d)) return host_[d].r32();
        return x86::eax;
    }
    // The work register set to guest register `x`.
    void into(const x86::Gp& w, unsigned x) {
        if (w == x86::eax) {
            load_eax(x);
        } else if (!(held(x) && host_[x].r32() == w)) {
            move_from_guest(w, x);
        }
    }
    // The work register's value is guest register `d`'s.
    void written(const x86::Gp& w, unsigned d) {
        if (w == x86::eax) {
            set(d, x86::eax);
            eax_holds_ = static_cast<int>(d);
        } else {
            wrote(d);
        }
    }
    bool branch_on_host_flags(unsigned cond, HostFlags flags, asmjit::Label take);
    void conditional(const Planned& p, unsigned cond, Op* taken, Op* fallthrough, HostFlags flags);
    void taken_relative(const Op& op, Op* slot, Op* target);

    x86::Assembler& a_;
    const Translator::Machine& m_;
    unsigned ws_;
    const void* const* entries_;
    const void* const* fetched_;  // the entries past the head's fetch, for a branch that did it
    const void* exit_;
    const Stubs& stubs_;
    std::vector<Bail> bails_;
    // A load or store the fast paths do not take, carried out by the core's slow path.
    struct Slow {
        asmjit::Label label;  // jumped to with the address in eax
        asmjit::Label join;   // back in the block after the instruction
        std::uint32_t cycles;
        std::uint32_t instructions;
        const Planned* p;
        Lazy lazy;
    };
    std::vector<Slow> slows_;
    // Rare paths emitted after the block, in the order asked for.
    std::vector<std::function<void()>> colds_;
    asmjit::Label slow_here(const Planned& p, asmjit::Label join) {
        Slow sl{a_.newLabel(), join, cycles_, instructions_, &p, lazy_};
        slows_.push_back(sl);
        return sl.label;
    }
    void slow_access(const Slow& sl);
    // In handler mode, a branch to an EXC_RETURN value (in eax) is an exception return: the
    // counters and the returning instruction's slot stored, the core carries it out and the
    // block leaves (Exit::Returned). Otherwise eax is left for the branch.
    void exception_return_if_any(Op* slot) {
        asmjit::Label plain = a_.newLabel();
        // The value first: a return address is below 0xF0000000 in handler mode as well.
        a_.cmp(x86::eax, 0xF0000000u);
        a_.jb(plain);
        a_.cmp(x86::dword_ptr(pinned::base, disp(m_.ipsr)), 0);
        a_.je(plain);
        const Lazy here = lazy_;
        sync();
        store_counters(cycles_, instructions_);
        store_ip(slot);
        a_.mov(x86::rdi, reinterpret_cast<std::uint64_t>(m_.core));
        a_.mov(x86::esi, x86::eax);
        a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(m_.exception_return));
        a_.call(x86::rax);
        leave(Translator::Exit::Returned);
        a_.bind(plain);
        lazy_ = here;
    }
    const bool* stale_;
    // A conditional branch taken from the middle of the block: to a later instruction of it
    // (`target`), or out.
    struct Taken {
        asmjit::Label label;
        std::uint32_t cycles;  // the fixed cycles with the branch's, taken
        std::uint32_t instructions;
        const Planned* p;
        Lazy lazy;
    };
    std::vector<Taken> takens_;
    void taken_from_middle(const Taken& t);
    const std::vector<Planned>* plan_ = nullptr;
    // Per instruction: where a branch lands on it (after its line's fetch), and the fixed
    // counts as it starts. A branch landing there adds the difference between its own
    // counts and these, so the counts of every later exit stay fixed.
    std::vector<asmjit::Label> joins_;
    std::vector<std::uint32_t> cycles_at_, instructions_at_;
    // The block's head, its slowest path, where it refuses past its head's fetch and where its
    // body starts with its registers loaded.
    Op* head_ = nullptr;
    std::uint64_t bound_ = 0;
    asmjit::Label full_fetched_, loaded_;
    bool loops_ = false;              // a branch of the block goes back to its head
    std::uint32_t cycles_ = 0;        // fixed cycles of the block so far
    std::uint32_t instructions_ = 0;  // instructions of the block so far
};

namespace {

// How often an instruction names each guest register (as the emitter below reads and writes
// them), for the choice of those kept in host registers.
void count_uses(const Op& op, std::array<unsigned, 16>& uses) {
    const OpKind k = op.kind;
    auto use = [&](unsigned r) { ++uses[r & 15u]; };
    if (is_load(k) || is_store(k)) {
        use(op.a);
        use(op.b);
        if (register_offset(k)) use(op.c);
        return;
    }
    switch (k) {
        case OpKind::Push:
        case OpKind::Pop:
        case OpKind::Stm:
        case OpKind::Ldm:
            use(k == OpKind::Push || k == OpKind::Pop ? 13 : op.b);
            for (std::uint32_t bits = op.imm & 0x7FFFu; bits != 0; bits &= bits - 1) {
                use(static_cast<unsigned>(std::countr_zero(bits)));
            }
            return;
        case OpKind::MovsI:
        case OpKind::AddConst:
        case OpKind::SetConst:
        case OpKind::LdrConst:
        case OpKind::LdrAbs: use(op.a); return;
        case OpKind::CmpI: use(op.b); return;
        case OpKind::AddsI:
        case OpKind::SubsI:
            use(op.a);
            use(op.b);
            return;
        case OpKind::AddsR:
        case OpKind::SubsR:
        case OpKind::CmpHi:
            use(op.a);
            use(op.b);
            use(op.c);
            return;
        case OpKind::AddSpI:
            use(op.a);
            use(13);
            return;
        case OpKind::SpAdd:
        case OpKind::SpSub: use(13); return;
        case OpKind::AddSpR:
        case OpKind::MovSp:
            use(13);
            use(op.c);
            return;
        case OpKind::Bl:
        case OpKind::BlAbs: use(14); return;
        case OpKind::Blx:
            use(14);
            use(op.c);
            return;
        case OpKind::Bx:
        case OpKind::MovPc:
        case OpKind::AddPcR: use(op.c); return;
        case OpKind::B:
        case OpKind::BAbs:
        case OpKind::BcondAbs:
        case OpKind::Nop: return;
        default: break;
    }
    if (is_conditional_branch(k)) return;
    use(op.a);  // the rest name Rd (or Rn) and Rm
    use(op.c);
}

}  // namespace

// A guest register named fewer times in a block stays in the core: its load on entry and
// store on leaving would cost what keeping it saves.
constexpr unsigned kMinUses = 5;

namespace {

// The registers an instruction reads and writes, for those kinds where both are plain (false:
// any other kind, which may read every register).
bool reads_and_writes(const Op& op, std::uint32_t& reads, std::uint32_t& writes) {
    const OpKind k = op.kind;
    auto bit = [](unsigned r) { return 1u << (r & 15u); };
    reads = writes = 0;
    if (is_load(k) || is_store(k)) {
        reads = bit(op.b) | (register_offset(k) ? bit(op.c) : 0u);
        if (is_store(k)) {
            reads |= bit(op.a);
        } else {
            writes = bit(op.a);
        }
        return true;
    }
    switch (k) {
        case OpKind::MovsI:
        case OpKind::SetConst:
        case OpKind::LdrConst:
        case OpKind::LdrAbs: writes = bit(op.a); return true;
        case OpKind::MovsR:
        case OpKind::MovHi:
        case OpKind::LslsI:
        case OpKind::LsrsI:
        case OpKind::AsrsI:
        case OpKind::Mvns:
            reads = bit(op.c);
            writes = bit(op.a);
            return true;
        case OpKind::AddsI:
        case OpKind::SubsI:
            reads = bit(op.b);
            writes = bit(op.a);
            return true;
        case OpKind::AddsR:
        case OpKind::SubsR:
            reads = bit(op.b) | bit(op.c);
            writes = bit(op.a);
            return true;
        case OpKind::CmpI: reads = bit(op.b); return true;
        case OpKind::CmpR:
        case OpKind::Cmn: reads = bit(op.a) | bit(op.c); return true;
        default: return false;
    }
}

}  // namespace

void BlockEmitter::find_unloaded(const std::vector<Planned>& plan) {
    // Up to the first branch every instruction runs, in order; a register the block takes for
    // written everywhere (a loop's) is loaded.
    if (loops_) return;
    std::uint32_t open = allocated_;
    for (const Planned& p : plan) {
        std::uint32_t reads = 0, writes = 0;
        if (p.joins || !reads_and_writes(p.op, reads, writes)) break;
        open &= ~reads;
        unloaded_ |= open & writes;
        open &= ~writes;
        if (open == 0) break;
    }
}

void BlockEmitter::allocate(const std::vector<Planned>& plan) {
    std::array<unsigned, 16> uses{};
    Op* const head = plan.front().slot;
    for (const Planned& p : plan) {
        count_uses(p.op, uses);
        const OpKind k = p.op.kind;
        if ((k == OpKind::B || is_conditional_branch(k)) &&
            p.slot + static_cast<std::int32_t>(p.op.imm) == head) {
            loops_ = true;
        }
    }
    // A loop within the block loads and stores its registers once for all its passes.
    const unsigned least = loops_ ? 2 : kMinUses;
    uses[15] = 0;  // the PC is never one
    // Callee-saved first: they stay across calls into the core.
    std::vector<x86::Gp> free = {x86::r13, x86::r14};
    if (flash().base == pinned::base) free.push_back(x86::rbp);
    if (sram().base == pinned::base) free.push_back(x86::r15);
    free.insert(free.end(), {x86::r9, x86::r10, x86::r11});
    for (const x86::Gp& r : free) {
        const auto most = std::max_element(uses.begin(), uses.end());
        if (*most < least) break;
        const auto n = static_cast<unsigned>(most - uses.begin());
        host_[n] = r;
        allocated_ |= 1u << n;
        *most = 0;
    }
}

asmjit::Label BlockEmitter::emit(const std::vector<Planned>& plan, std::uint64_t bound) {
    Op* const head = plan.front().slot;
    allocate(plan);
    find_unloaded(plan);
    // Enter only if the slowest path through the block ends at or before the limit; the
    // execute loop goes on otherwise, and checks the limit first. Two entries: one that
    // fetches the head's line (it may not be the line fetched last), and one for a branch
    // that has fetched it.
    asmjit::Label full = a_.newLabel();
    asmjit::Label full_fetched = full_fetched_ = a_.newLabel();
    head_ = head;
    bound_ = bound;
    asmjit::Label body = a_.newLabel();
    asmjit::Label fetched = a_.newLabel();
    // (The fixed parts as bytes, the jumps and the call through the assembler.)
    auto fits = [&](asmjit::Label refuse) {
        Bytes b;
        b.lea_cycles(Bytes::kRax, static_cast<std::uint32_t>(bound));
        b.u8(0x48), b.u8(0x3B), b.u8(0x04), b.u8(0x24);  // cmp rax, [rsp]: the limit
        b.emit(a_);
        a_.ja(refuse);
    };
    fits(full);
    {
        asmjit::Label done = a_.newLabel();
        Op* const line = line_of(head);
        Bytes b;
        b.mov_imm(Bytes::kR8, reinterpret_cast<std::uintptr_t>(line));
        b.u8(0x4C), b.u8(0x3B), b.u8(0x83);  // cmp r8, [rbx + the line fetched last]
        b.u32(static_cast<std::uint32_t>(disp(m_.fetch_block)));
        b.emit(a_);
        a_.je(done);
        b.u8(0x41), b.u8(0xF6), b.u8(0x40), b.u8(offsetof(Op, line_cached)), b.u8(0xFF);
        b.emit(a_);  // test byte [r8 + mark], 0xFF
        a_.jnz(done);
        if (*m_.fetch.prefetch) {  // only the prefetch buffer's test needs it
            b.u8(0xBF), b.u32(static_cast<std::uint32_t>((line - m_.flash_ops) / kSlotsPerLine));
            b.emit(a_);  // mov edi, the line's number
        }
        a_.call(asmjit::imm(stubs_.fill_anywhere));
        a_.bind(done);
    }
    a_.jmp(body);
    a_.bind(fetched);
    fits(full_fetched);
    a_.bind(body);
    // Either way the head's line is the one fetched last, stored or not.
    lazy_.line = line_of(head);
    lazy_.fetch_stale = true;
    load_held();
    loaded_ = a_.newLabel();
    a_.bind(loaded_);
    if (loops_) lazy_.dirty = allocated_;  // as the branch back here has them
    plan_ = &plan;
    joins_.resize(plan.size());
    cycles_at_.resize(plan.size());
    instructions_at_.resize(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Planned& p = plan[i];
        if (p.enters_line) {
            fetch_line(p.slot);  // keeps eax
            host_flags_ = HostFlags::None;
        }
        if (p.joins) {
            joins_[i] = a_.newLabel();
            a_.bind(joins_[i]);
            lazy_.fetch_stale = true;  // a branch here may not have stored its line
            host_flags_ = HostFlags::None;
            eax_holds_ = -1;
            known_ = {};
        }
        cycles_at_[i] = cycles_;
        instructions_at_[i] = instructions_;
        instruction(p);
        track_known(p.op);
    }
    // A block that ends on an instruction it does not take (or its length) goes on at the
    // next slot.
    const Planned& last = plan.back();
    if (!ends_block(last.op)) {
        jump_to(last.slot + 1, false);
    }
    exit_jump_ = a_.offset();
    a_.jmp(asmjit::imm(exit_));
    for (const Bail& b : bails_) {
        a_.bind(b.label);
        lazy_ = b.lazy;
        sync();
        flush(b.cycles, b.instructions);
        set_rsi(b.slot);
        leave(Translator::Exit::Interpret);
    }
    for (const Slow& sl : slows_) slow_access(sl);
    for (const auto& cold : colds_) cold();
    for (const Taken& t : takens_) taken_from_middle(t);
    a_.bind(full_fetched);
    store_fetch_block(line_of(head));
    a_.bind(full);
    set_rsi(head);
    leave(Translator::Exit::Refused);
    return fetched;
}

void BlockEmitter::taken_from_middle(const Taken& t) {
    a_.bind(t.label);
    const Planned& p = *t.p;
    Op* const to = p.slot + static_cast<std::int32_t>(p.op.imm);
    lazy_ = t.lazy;
    if (p.target < 0) {
        cycles_ = t.cycles;
        instructions_ = t.instructions;
        taken_relative(p.op, p.slot, to);
        return;
    }
    const auto at = static_cast<std::size_t>(p.target);
    const auto cycles = static_cast<std::int32_t>(t.cycles - cycles_at_[at]);
    const auto instructions = static_cast<std::int32_t>(t.instructions - instructions_at_[at]);
    flush(static_cast<std::uint32_t>(cycles), static_cast<std::uint32_t>(instructions));
    fetch_line(line_of(to));
    Bytes b;
    b.jump_back(Bytes::kJmp, a_.code()->labelOffset(joins_[at]), a_.offset());
    b.emit(a_);
}

void BlockEmitter::slow_access(const Slow& sl) {
    // As the execute loop: the counters stored (the cycles with the instruction's own), the
    // access, the counters and the limit reloaded. A fault leaves the block at the instruction;
    // afterwards the block goes on only if its rest still fits before the limit (the access may
    // have raised an interrupt or brought an event forward) and nothing dropped the blocks.
    // Written as bytes (the assembler's general encoder would cost several times as much),
    // its two exits first, so that every jump is backwards to a known place.
    const Op& op = sl.p->op;
    const std::uint32_t before = sl.cycles + op_cycles(op.kind);
    const bool store = is_store(op.kind);
    lazy_ = sl.lazy;
    const std::size_t refused = a_.offset();
    flush(before, sl.instructions + 1);
    set_rsi(sl.p->slot + 1);
    leave(Translator::Exit::Refused);
    const std::size_t fault = a_.offset();
    flush(before, sl.instructions);
    set_rsi(sl.p->slot);
    leave(Translator::Exit::Fault);
    a_.bind(sl.label);
    sync();
    Bytes b;
    b.lea_rcx_cycles(before);
    b.store_rcx(disp(m_.cycles));
    b.load_rcx_instructions(sl.instructions);
    b.store_rcx(disp(m_.instructions));
    b.store_pointer(disp(m_.ip), reinterpret_cast<std::uintptr_t>(sl.p->slot));
    b.mov_imm(Bytes::kRdi, reinterpret_cast<std::uintptr_t>(m_.core));
    b.u8(0x89), b.u8(0xC6);  // mov esi, eax
    const unsigned size = op.kind == OpKind::LdrAbs ? 4 : access_size(op.kind);
    if (store) {
        if (held(op.a)) {
            b.move(Bytes::kRdx, host_[op.a].id());
        } else {
            b.load_guest(Bytes::kRdx, op.a);
        }
        b.u8(0xB9), b.u32(size);  // mov ecx, size
        b.mov_imm(Bytes::kRax, reinterpret_cast<std::uintptr_t>(m_.write));
        b.u8(0xFF), b.u8(0xD0);  // call rax
        b.u8(0x85), b.u8(0xC0);  // test eax, eax
        b.jump_back(Bytes::kJne, fault, a_.offset());
    } else {
        b.u8(0xBA), b.u32(size);  // mov edx, size
        b.mov_imm(Bytes::kRax, reinterpret_cast<std::uintptr_t>(m_.read));
        b.u8(0xFF), b.u8(0xD0);                                      // call rax
        b.u8(0x48), b.u8(0x0F), b.u8(0xBA), b.u8(0xE0), b.u8(0x20);  // bt rax, 32
        b.jump_back(Bytes::kJb, fault, a_.offset());
    }
    b.emit(a_);
    reload_held_after_call();
    b.u8(0x4C), b.u8(0x8B), b.u8(0xA3), b.u32(static_cast<std::uint32_t>(disp(m_.cycles)));
    b.u8(0x48), b.u8(0x8B), b.u8(0x8B), b.u32(static_cast<std::uint32_t>(disp(m_.limit)));
    b.u8(0x48), b.u8(0x89), b.u8(0x0C), b.u8(0x24);  // mov [rsp], rcx: the limit
    b.sub_cycles(before);
    if (!store) {
        switch (op.kind) {
            case OpKind::LdrsbR: b.u8(0x0F), b.u8(0xBE), b.u8(0xD0); break;  // movsx edx, al
            case OpKind::LdrshR: b.u8(0x0F), b.u8(0xBF), b.u8(0xD0); break;  // movsx edx, ax
            default: b.move(Bytes::kRdx, Bytes::kRax); break;
        }
        // In the core's field as well: the block may leave from here without storing.
        b.store_guest(op.a, Bytes::kRdx);
        if (held(op.a)) b.move(host_[op.a].id(), Bytes::kRdx);
    }
    const auto* stale = reinterpret_cast<const std::uint8_t*>(stale_);
    if (near_base(stale)) {
        b.u8(0x80), b.u8(0xBB), b.u32(static_cast<std::uint32_t>(disp(stale))), b.u8(0);
    } else {
        b.mov_imm(Bytes::kRcx, reinterpret_cast<std::uintptr_t>(stale));
        b.u8(0x80), b.u8(0x39), b.u8(0);  // cmp byte [rcx], 0
    }
    b.jump_back(Bytes::kJne, refused, a_.offset());
    b.lea_rcx_cycles(before + static_cast<std::uint32_t>(sl.p->rest));
    b.u8(0x48), b.u8(0x3B), b.u8(0x0C), b.u8(0x24);  // cmp rcx, [rsp]: the limit
    b.jump_back(Bytes::kJbe, a_.code()->labelOffset(sl.join), a_.offset());
    b.jump_back(Bytes::kJmp, refused, a_.offset());
    b.emit(a_);
}

void BlockEmitter::taken_relative(const Op& op, Op* slot, Op* target) {
    if (op.a != 0) {
        // The idle skipper's countdown on a short backward branch, as the execute loop runs it.
        asmjit::Label go = a_.newLabel();
        a_.cmp(x86::byte_ptr(pinned::base, disp(m_.idle_skipping)), 0);
        a_.je(go);
        const std::uint8_t* countdown = reinterpret_cast<std::uint8_t*>(&slot->countdown);
        if (near_base(countdown)) {
            a_.dec(x86::word_ptr(pinned::base, disp(countdown)));
        } else {
            a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(slot));
            a_.dec(x86::word_ptr(x86::rax, offsetof(Op, countdown)));
        }
        a_.jnz(go);
        const Lazy here = lazy_;
        sync();
        flush(cycles_, instructions_);
        set_rsi(slot);
        leave(Translator::Exit::LoopHead);
        a_.bind(go);
        lazy_ = here;
    }
    jump_to(target, true);
}

bool BlockEmitter::branch_on_host_flags(unsigned cond, HostFlags flags, asmjit::Label take) {
    // Straight from the flags the previous instruction left in the host's: the guest's are
    // stored as well, but reading them back would wait for the stores.
    if (flags == HostFlags::None) return false;
    if (flags == HostFlags::Logic && cond != kEq && cond != kNe && cond != kMi && cond != kPl) {
        return false;
    }
    if (flags == HostFlags::Add && (cond == kHi || cond == kLs)) return false;
    const bool add = flags == HostFlags::Add;
    switch (cond) {
        case kEq: a_.je(take); break;
        case kNe: a_.jne(take); break;
        case kCs: add ? a_.jc(take) : a_.jnc(take); break;
        case kCc: add ? a_.jnc(take) : a_.jc(take); break;
        case kMi: a_.js(take); break;
        case kPl: a_.jns(take); break;
        case kVs: a_.jo(take); break;
        case kVc: a_.jno(take); break;
        case kHi: a_.ja(take); break;
        case kLs: a_.jbe(take); break;
        case kGe: a_.jge(take); break;
        case kLt: a_.jl(take); break;
        case kGt: a_.jg(take); break;
        default: a_.jle(take); break;  // LE
    }
    return true;
}

void BlockEmitter::conditional(const Planned& p, unsigned cond, Op* taken, Op* fallthrough,
                               HostFlags flags) {
    asmjit::Label take = a_.newLabel();
    asmjit::Label stay = a_.newLabel();
    const x86::Mem n = field(m_.n), z = field(m_.z), c = c_byte(), v = v_byte();
    if (branch_on_host_flags(cond, flags, take)) cond = kAl;
    auto n_equals_v = [&] {
        a_.mov(x86::eax, n);
        a_.shr(x86::eax, 31);
        a_.cmp(x86::al, v);
    };
    switch (cond) {
        case kEq: a_.cmp(z, 0), a_.je(take); break;
        case kNe: a_.cmp(z, 0), a_.jne(take); break;
        case kCs: a_.cmp(c, 0), a_.jne(take); break;
        case kCc: a_.cmp(c, 0), a_.je(take); break;
        case kMi: a_.cmp(n, 0), a_.js(take); break;
        case kPl: a_.cmp(n, 0), a_.jns(take); break;
        case kVs: a_.cmp(v, 0), a_.jne(take); break;
        case kVc: a_.cmp(v, 0), a_.je(take); break;
        case kHi: a_.cmp(c, 0), a_.je(stay), a_.cmp(z, 0), a_.jne(take); break;
        case kLs: a_.cmp(c, 0), a_.je(take), a_.cmp(z, 0), a_.je(take); break;
        case kGe: n_equals_v(), a_.je(take); break;
        case kLt: n_equals_v(), a_.jne(take); break;
        case kGt: a_.cmp(z, 0), a_.je(stay), n_equals_v(), a_.je(take); break;
        case kAl: break;                                                        // decided above
        default: a_.cmp(z, 0), a_.je(take), n_equals_v(), a_.jne(take); break;  // LE
    }
    a_.bind(stay);
    const std::uint32_t cost = op_cycles(p.op.kind);
    const std::uint32_t before = cycles_;
    if (&p != &plan_->back()) {
        // From the middle of the block: not taken, it goes on here; taken, out of line.
        takens_.push_back(
            Taken{take, before + cost + kTakenBranchExtra, instructions_ + 1, &p, lazy_});
        cycles_ += cost;
        ++instructions_;
        return;
    }
    cycles_ += cost;
    ++instructions_;
    const Lazy at_branch = lazy_;
    jump_to(fallthrough, false);
    a_.bind(take);
    lazy_ = at_branch;
    cycles_ = before + cost + kTakenBranchExtra;
    if (taken != nullptr) {
        taken_relative(p.op, p.slot, taken);
    } else {
        jump_absolute(p.op.imm);
    }
}

void BlockEmitter::register_shift(const Op& op, unsigned live) {
    // The amount is the bottom byte of Rm; 0 leaves the value and C alone.
    asmjit::Label done = a_.newLabel();
    asmjit::Label big = a_.newLabel();
    a_.emit(x86::Inst::kIdMovzx, x86::ecx, reg8(op.c));
    a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.a));
    a_.test(x86::ecx, x86::ecx);
    a_.jz(done);
    if (op.kind == OpKind::Rors) {
        a_.ror(x86::eax, x86::cl);  // the host takes the amount modulo 32, as the rotation does
        if (live & kC) {
            a_.mov(x86::edx, x86::eax);
            a_.shr(x86::edx, 31);
            store_c_from(x86::edx);
        }
        a_.bind(big);
        a_.bind(done);
        set(op.a, x86::eax);
        store_nz(live, x86::eax);
        return;
    }
    a_.cmp(x86::ecx, 32);
    a_.jae(big);
    switch (op.kind) {
        case OpKind::LslsR: a_.shl(x86::eax, x86::cl); break;
        case OpKind::LsrsR: a_.shr(x86::eax, x86::cl); break;
        default: a_.sar(x86::eax, x86::cl); break;
    }
    if (live & kC) a_.setc(c_byte());
    a_.jmp(done);
    a_.bind(big);
    switch (op.kind) {
        case OpKind::LslsR:
        case OpKind::LsrsR:
            // By 32: C is the last bit out (bit 0 to the left, bit 31 to the right); by more:
            // C is 0. The value is 0 either way.
            if (live & kC) {
                a_.mov(x86::edx, x86::eax);
                if (op.kind == OpKind::LslsR) {
                    a_.and_(x86::edx, 1);
                } else {
                    a_.shr(x86::edx, 31);
                }
                a_.xor_(x86::esi, x86::esi);
                a_.cmp(x86::ecx, 32);
                a_.cmovne(x86::edx, x86::esi);
                store_c_from(x86::edx);
            }
            a_.xor_(x86::eax, x86::eax);
            break;
        default:
            // ASR by 32 or more: the sign everywhere, and in C.
            if (live & kC) {
                a_.mov(x86::edx, x86::eax);
                a_.shr(x86::edx, 31);
                store_c_from(x86::edx);
            }
            a_.sar(x86::eax, 31);
            break;
    }
    a_.bind(done);
    set(op.a, x86::eax);
    store_nz(live, x86::eax);
}

void BlockEmitter::track_known(const Op& op) {
    const OpKind k = op.kind;
    switch (k) {
        case OpKind::LdrConst:
        case OpKind::SetConst:
        case OpKind::MovsI: known_[op.a] = op.imm; return;
        case OpKind::CmpI:
        case OpKind::CmpR:
        case OpKind::Cmn:
        case OpKind::CmpHi:
        case OpKind::Tst:
        case OpKind::Nop: return;  // no register written
        case OpKind::MovsR:
        case OpKind::LslsI:
        case OpKind::LsrsI:
        case OpKind::AsrsI:
        case OpKind::AddsR:
        case OpKind::SubsR:
        case OpKind::AddsI:
        case OpKind::SubsI:
        case OpKind::Ands:
        case OpKind::Eors:
        case OpKind::LslsR:
        case OpKind::LsrsR:
        case OpKind::AsrsR:
        case OpKind::Adcs:
        case OpKind::Sbcs:
        case OpKind::Rors:
        case OpKind::Rsbs:
        case OpKind::Orrs:
        case OpKind::Muls:
        case OpKind::Bics:
        case OpKind::Mvns:
        case OpKind::AddHi:
        case OpKind::AddConst:
        case OpKind::MovHi:
        case OpKind::LdrAbs:
        case OpKind::AddSpI:
        case OpKind::Sxth:
        case OpKind::Sxtb:
        case OpKind::Uxth:
        case OpKind::Uxtb:
        case OpKind::Rev:
        case OpKind::Rev16:
        case OpKind::Revsh: known_[op.a].reset(); return;  // Rd alone
        case OpKind::SpAdd:
        case OpKind::SpSub:
        case OpKind::AddSpR:
        case OpKind::MovSp:
        case OpKind::Push: known_[13].reset(); return;  // the SP alone
        default: break;
    }
    if (is_store(k) || is_conditional_branch(k)) return;
    if (is_load(k)) {
        known_[op.a].reset();
        return;
    }
    known_ = {};  // anything else: nothing is known after it
}

void BlockEmitter::load_store_at(const Planned& p, std::uint32_t addr) {
    // The same cases as below, decided now: SRAM, a read of flash, or the core's slow path.
    const Op& op = p.op;
    const unsigned size = access_size(op.kind);
    const bool store = is_store(op.kind);
    const bool aligned = addr % size == 0;
    auto load = [&](const Memory& memory, std::uint32_t offset) {
        load_into(op.a, op.kind, at(memory, offset, size));
    };
    if (aligned && addr - kSramBase < kSramSpan) {
        const std::uint32_t at = addr - kSramBase;
        if (!store) {
            load(sram(), at);
            return;
        }
        a_.cmp(x86::byte_ptr(pinned::base, disp(m_.sram_executed)), 0);
        a_.jne(bail_here(p.slot));
        store_from(op.a, this->at(sram(), at, size));
        return;
    }
    if (!store && aligned && addr - kFlashBase < kFlashSpan) {
        load(flash(), addr - kFlashBase);
        cycles_ += ws_;  // a data read from flash waits
        return;
    }
    asmjit::Label join = a_.newLabel();
    a_.mov(x86::eax, addr);
    a_.jmp(slow_here(p, join));
    a_.bind(join);
    if (!store) wrote(op.a);  // by the slow path
}

void BlockEmitter::load_store(const Planned& p) {
    const Op& op = p.op;
    const unsigned size = access_size(op.kind);
    if (!register_offset(op.kind) && known_[op.b].has_value()) {
        load_store_at(p, *known_[op.b] + op.imm);
        return;
    }
    a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.b));
    if (register_offset(op.kind)) {
        a_.emit(x86::Inst::kIdAdd, x86::eax, reg(op.c));
    } else if (op.imm != 0) {
        a_.add(x86::eax, op.imm);
    }
    asmjit::Label join = a_.newLabel();
    asmjit::Label out = slow_here(p, join);
    // Within SRAM and aligned in one test: SRAM's size is a power of two.
    static_assert(std::has_single_bit(kSramSpan));
    const auto sram_or_aligned = static_cast<std::int32_t>(~(kSramSpan - 1) | (size - 1));
    a_.lea(x86::ecx, x86::ptr(x86::rax, -static_cast<std::int32_t>(kSramBase)));
    const bool store = is_store(op.kind);
    if (store) {
        // Stores go to SRAM only; anything else is a device, flash programming or a fault. Once
        // code has run from SRAM, the execute loop's store drops what it decoded there.
        a_.test(x86::ecx, sram_or_aligned);
        a_.jnz(out);
        a_.cmp(x86::byte_ptr(pinned::base, disp(m_.sram_executed)), 0);
        a_.jne(bail_here(p.slot));
        store_from(op.a, at_rcx(sram(), 0, size));
        a_.bind(join);
        return;
    }
    auto load = [this, kind = op.kind, size, d = op.a](const Memory& memory) {
        load_into(d, kind, at_rcx(memory, 0, size));
    };
    // SRAM inline; flash (a table, a literal reached through a register) after the block.
    asmjit::Label flash = a_.newLabel();
    asmjit::Label done = a_.newLabel();
    a_.test(x86::ecx, sram_or_aligned);
    a_.jnz(flash);
    load(sram());
    a_.bind(done);
    a_.bind(join);
    colds_.push_back([this, flash, done, out, size, load] {
        // The slow path and the join are in place by now: every jump goes back.
        a_.bind(flash);
        const std::size_t slow = a_.code()->labelOffset(out);
        Bytes b;
        b.u8(0x8D), b.u8(0x88), b.u32(-kFlashBase);  // lea ecx, [rax - flash]
        b.u8(0x81), b.u8(0xF9), b.u32(kFlashSpan);   // cmp ecx, span
        b.jump_back(Bytes::kJae, slow, a_.offset());
        if (size > 1) {
            b.u8(0xF6), b.u8(0xC1), b.u8(size - 1);  // test cl, size - 1
            b.jump_back(Bytes::kJne, slow, a_.offset());
        }
        b.emit(a_);
        load(this->flash());
        b.add_counters(ws_, 0);  // a data read from flash waits
        b.jump_back(Bytes::kJmp, a_.code()->labelOffset(done), a_.offset());
        b.emit(a_);
    });
}

void BlockEmitter::multiple(const Planned& p) {
    const Op& op = p.op;
    const std::uint32_t list = op.imm;
    const std::uint32_t count = op.aux;
    asmjit::Label out = bail_here(p.slot);
    const bool push = op.kind == OpKind::Push;
    const bool store = push || op.kind == OpKind::Stm;
    const unsigned base_reg = (op.kind == OpKind::Push || op.kind == OpKind::Pop) ? 13 : op.b;
    a_.emit(x86::Inst::kIdMov, x86::eax, reg(base_reg));
    if (push) {
        a_.sub(x86::eax, 4 * count);
        // The stack check before the stores, in the execute loop.
        a_.cmp(x86::eax, field(m_.sp_watch));
        a_.jb(out);
    }
    // The whole transfer within SRAM and aligned, or the execute loop does it.
    a_.lea(x86::ecx, x86::ptr(x86::rax, -static_cast<std::int32_t>(kSramBase)));
    a_.cmp(x86::ecx, kSramSpan - 4 * count);
    a_.ja(out);
    a_.test(x86::cl, 3);
    a_.jnz(out);
    if (store) {
        a_.cmp(x86::byte_ptr(pinned::base, disp(m_.sram_executed)), 0);
        a_.jne(out);
    }
    const bool loads_pc = op.kind == OpKind::Pop && (list & 0x8000u) != 0;
    if (loads_pc) a_.mov(x86::edx, at_rcx(sram(), 4 * static_cast<std::int32_t>(count - 1), 4));
    int k = 0;
    for (std::uint32_t bits = list & 0x7FFFu; bits != 0; bits &= bits - 1, ++k) {
        const unsigned r = static_cast<unsigned>(std::countr_zero(bits));
        const x86::Mem at = at_rcx(sram(), 4 * k, 4);
        if (store) {
            store_from(r, at);
        } else if (held(r)) {
            a_.mov(host_[r].r32(), at);
            wrote(r);
        } else {
            a_.mov(x86::esi, at);
            set(r, x86::esi);
        }
    }
    switch (op.kind) {
        case OpKind::Push: set(13, x86::eax); break;
        case OpKind::Pop:
            a_.add(x86::eax, 4 * count);
            set(13, x86::eax);
            break;
        default:
            // LDM keeps a loaded base; STM and LDM without it write the base back.
            if (op.kind == OpKind::Stm || ((list >> op.b) & 1u) == 0) {
                a_.add(x86::eax, 4 * count);
                set(op.b, x86::eax);
            }
            break;
    }
    cycles_ += op_cycles(op.kind) + kCyclesPerRegister * count;
    if (loads_pc) {
        cycles_ += kPopPcExtra;
        ++instructions_;
        a_.mov(x86::eax, x86::edx);
        exception_return_if_any(p.slot);
        jump_indirect();
        return;
    }
    ++instructions_;
}

void BlockEmitter::instruction(const Planned& p) {
    const Op& op = p.op;
    const unsigned live = p.live;
    const OpKind k = op.kind;
    const HostFlags flags = host_flags_;
    host_flags_ = HostFlags::None;
    held_ = eax_holds_;
    eax_holds_ = -1;
    if (is_load(k) || is_store(k)) {
        load_store(p);
        cycles_ += op_cycles(k);
        ++instructions_;
        return;
    }
    switch (k) {
        case OpKind::Push:
        case OpKind::Pop:
        case OpKind::Stm:
        case OpKind::Ldm: multiple(p); return;
        default: break;
    }
    if (is_conditional_branch(k) || k == OpKind::BcondAbs) {
        const unsigned cond = k == OpKind::BcondAbs ? op.a : branch_condition(k);
        Op* taken = k == OpKind::BcondAbs ? nullptr : p.slot + static_cast<std::int32_t>(op.imm);
        conditional(p, cond, taken, p.slot + 1, flags);
        return;
    }
    const std::uint32_t cost = op_cycles(k);
    switch (k) {
        case OpKind::MovsR: {
            if (!held(op.a) && held(op.c)) {  // from a held register straight to the core
                set(op.a, host_[op.c].r32());
                store_nz(live, host_[op.c].r32());
                break;
            }
            const x86::Gp w = work_for(op.a);
            into(w, op.c);
            written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::MovsI: {
            const x86::Gp w = work_for(op.a);
            a_.mov(w, op.imm);
            written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::LslsI:
        case OpKind::LsrsI:
        case OpKind::AsrsI: {
            const unsigned s = op.imm;
            const x86::Gp w = work_for(op.a);
            into(w, op.c);
            if (s == 32) {
                // LSR and ASR by 32: C is bit 31; the value 0 or the sign.
                if (live & kC) {
                    a_.mov(x86::edx, w);
                    a_.shr(x86::edx, 31);
                    store_c_from(x86::edx);
                }
                if (k == OpKind::LsrsI) {
                    a_.xor_(w, w);
                } else {
                    a_.sar(w, 31);
                }
            } else {
                if (k == OpKind::LslsI) {
                    a_.shl(w, s);
                } else if (k == OpKind::LsrsI) {
                    a_.shr(w, s);
                } else {
                    a_.sar(w, s);
                }
                if (live & kC) a_.setc(c_byte());
            }
            written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::AddsR:
        case OpKind::SubsR:
        case OpKind::AddsI:
        case OpKind::SubsI:
        case OpKind::CmpI:
        case OpKind::CmpR:
        case OpKind::Cmn:
        case OpKind::CmpHi:
        case OpKind::Rsbs: {
            const bool sub = k == OpKind::SubsR || k == OpKind::SubsI || k == OpKind::CmpI ||
                             k == OpKind::CmpR || k == OpKind::CmpHi || k == OpKind::Rsbs;
            // The operands as the execute loop takes them.
            const unsigned x = (k == OpKind::CmpR || k == OpKind::Cmn) ? op.a : op.b;
            const bool immediate = k == OpKind::AddsI || k == OpKind::SubsI || k == OpKind::CmpI;
            const bool writes = k == OpKind::AddsR || k == OpKind::SubsR || k == OpKind::AddsI ||
                                k == OpKind::SubsI || k == OpKind::Rsbs;
            const asmjit::Operand y = immediate ? asmjit::Operand(asmjit::Imm(op.imm)) : reg(op.c);
            host_flags_ = sub ? HostFlags::Sub : HostFlags::Add;  // moves leave them alone
            if (k == OpKind::CmpI && op.imm == 0 && (held(x) || held_ == static_cast<int>(x))) {
                // Against 0 the difference is the register itself: N and Z from it.
                const x86::Gp value = held(x) ? host_[x].r32() : x86::Gp(x86::eax);
                a_.cmp(value, 0);
                capture_cv(live, sub);
                store_nz(live, value);
                break;
            }
            if (!writes && sub && (live & kNZ) == 0 && (held(x) || immediate || held(op.c)) &&
                held_ != static_cast<int>(x)) {
                // A compare whose N and Z nobody reads: on the registers where they are.
                a_.emit(x86::Inst::kIdCmp, reg(x), y);
                capture_cv(live, sub);
                break;
            }
            // Rd may be Rm, read after Rn has been moved into Rd's register.
            const bool clobbers = !immediate && (k == OpKind::Rsbs || x != op.a);
            const x86::Gp w = writes ? work_for(op.a, clobbers ? op.c : -1) : x86::Gp(x86::eax);
            if (k == OpKind::Rsbs) {
                a_.xor_(w, w);
            } else {
                into(w, x);
            }
            a_.emit(sub ? x86::Inst::kIdSub : x86::Inst::kIdAdd, w, y);
            capture_cv(live, sub);
            if (writes) written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::Adcs:
        case OpKind::Sbcs: {
            const x86::Gp w = work_for(op.a);
            into(w, op.a);
            a_.bt(field(m_.c), 0);            // the carry in the host's carry flag
            if (k == OpKind::Sbcs) a_.cmc();  // the host subtracts a borrow
            a_.emit(k == OpKind::Adcs ? x86::Inst::kIdAdc : x86::Inst::kIdSbb, w, reg(op.c));
            capture_cv(live, k == OpKind::Sbcs);
            written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::Ands:
        case OpKind::Eors:
        case OpKind::Orrs:
        case OpKind::Muls:
        case OpKind::Tst: {
            const x86::Gp w = k == OpKind::Tst ? x86::Gp(x86::eax) : work_for(op.a);
            into(w, op.a);
            switch (k) {
                case OpKind::Eors: a_.emit(x86::Inst::kIdXor, w, reg(op.c)); break;
                case OpKind::Orrs: a_.emit(x86::Inst::kIdOr, w, reg(op.c)); break;
                case OpKind::Muls: a_.emit(x86::Inst::kIdImul, w, reg(op.c)); break;
                default: a_.emit(x86::Inst::kIdAnd, w, reg(op.c)); break;
            }
            if (k != OpKind::Tst) written(w, op.a);
            store_nz(live, w);
            if (k != OpKind::Muls) host_flags_ = HostFlags::Logic;  // the product's are not
            break;
        }
        case OpKind::Bics: {
            a_.emit(x86::Inst::kIdMov, x86::ecx, reg(op.c));
            a_.not_(x86::ecx);
            const x86::Gp w = work_for(op.a);
            into(w, op.a);
            a_.and_(w, x86::ecx);
            written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::Mvns: {
            const x86::Gp w = work_for(op.a);
            into(w, op.c);
            a_.not_(w);
            written(w, op.a);
            store_nz(live, w);
            break;
        }
        case OpKind::LslsR:
        case OpKind::LsrsR:
        case OpKind::AsrsR:
        case OpKind::Rors: register_shift(op, live); break;
        case OpKind::AddHi:
            if (held(op.a) || held(op.c)) {
                a_.emit(x86::Inst::kIdAdd, reg(op.a), reg(op.c));
            } else {
                a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.c));
                a_.emit(x86::Inst::kIdAdd, reg(op.a), x86::eax);
            }
            wrote(op.a);
            break;
        case OpKind::AddConst:
            a_.emit(x86::Inst::kIdAdd, reg(op.a), asmjit::Imm(op.imm));
            wrote(op.a);
            break;
        case OpKind::MovHi: {
            if (!held(op.a) && held(op.c)) {
                set(op.a, host_[op.c].r32());
                break;
            }
            const x86::Gp w = work_for(op.a);
            into(w, op.c);
            written(w, op.a);
            break;
        }
        case OpKind::SetConst:
        case OpKind::LdrConst: set(op.a, op.imm); break;
        case OpKind::LdrAbs: {
            const bool fast = (op.imm & 3u) == 0 &&
                              (op.imm - kSramBase < kSramSpan || op.imm - kFlashBase < kFlashSpan);
            if (!fast) {
                // A device register (or a fault): the core's slow path.
                asmjit::Label join = a_.newLabel();
                a_.mov(x86::eax, op.imm);
                a_.jmp(slow_here(p, join));
                a_.bind(join);
                wrote(op.a);  // by the slow path
                break;
            }
            const bool in_sram = op.imm - kSramBase < kSramSpan;
            const Memory memory = in_sram ? sram() : flash();
            const std::uint32_t offset = op.imm - (in_sram ? kSramBase : kFlashBase);
            const x86::Gp w = work_for(op.a);
            a_.mov(w, at(memory, offset, 4));
            written(w, op.a);
            if (!in_sram) cycles_ += ws_;
            break;
        }
        case OpKind::AddSpI: {
            const x86::Gp w = work_for(op.a);
            into(w, 13);
            a_.add(w, op.imm);
            written(w, op.a);
            break;
        }
        case OpKind::SpAdd:
            a_.emit(x86::Inst::kIdAdd, reg(13), asmjit::Imm(op.imm));
            wrote(13);
            break;
        case OpKind::SpSub:
        case OpKind::AddSpR:
        case OpKind::MovSp: {
            asmjit::Label out = bail_here(p.slot);
            if (k == OpKind::SpSub) {
                a_.emit(x86::Inst::kIdMov, x86::eax, reg(13));
                a_.sub(x86::eax, op.imm);
            } else if (k == OpKind::AddSpR) {
                a_.emit(x86::Inst::kIdMov, x86::eax, reg(13));
                a_.emit(x86::Inst::kIdAdd, x86::eax, reg(op.c));
                a_.and_(x86::eax, ~3u);
            } else {
                a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.c));
                a_.and_(x86::eax, ~3u);
            }
            // Below the watched level the execute loop checks the stack.
            a_.cmp(x86::eax, field(m_.sp_watch));
            a_.jb(out);
            set(13, x86::eax);
            break;
        }
        case OpKind::Sxth: a_.emit(x86::Inst::kIdMovsx, x86::eax, reg16(op.c)); break;
        case OpKind::Sxtb: a_.emit(x86::Inst::kIdMovsx, x86::eax, reg8(op.c)); break;
        case OpKind::Uxth: a_.emit(x86::Inst::kIdMovzx, x86::eax, reg16(op.c)); break;
        case OpKind::Uxtb: a_.emit(x86::Inst::kIdMovzx, x86::eax, reg8(op.c)); break;
        case OpKind::Rev:
            a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.c));
            a_.bswap(x86::eax);
            break;
        case OpKind::Rev16:
            a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.c));
            a_.mov(x86::ecx, x86::eax);
            a_.and_(x86::eax, 0x00FF00FFu);
            a_.shl(x86::eax, 8);
            a_.shr(x86::ecx, 8);
            a_.and_(x86::ecx, 0x00FF00FFu);
            a_.or_(x86::eax, x86::ecx);
            break;
        case OpKind::Revsh:
            a_.emit(x86::Inst::kIdMovzx, x86::eax, reg16(op.c));
            a_.rol(x86::ax, 8);
            a_.movsx(x86::eax, x86::ax);
            break;
        case OpKind::Nop: break;
        case OpKind::B:
            cycles_ += cost;
            ++instructions_;
            taken_relative(op, p.slot, p.slot + static_cast<std::int32_t>(op.imm));
            return;
        case OpKind::BAbs:
            cycles_ += cost;
            ++instructions_;
            jump_absolute(op.imm);
            return;
        case OpKind::Bl:
        case OpKind::BlAbs:
            // The second halfword in the next line is a fetch of its own.
            if (last_of_line(p.slot)) {
                fetch_line(p.slot + 1);
            }
            set(14, op.aux);
            cycles_ += cost;
            ++instructions_;
            if (k == OpKind::Bl) {
                jump_to(p.slot + static_cast<std::int32_t>(op.imm), true);
            } else {
                jump_absolute(op.imm);
            }
            return;
        case OpKind::Bx:
        case OpKind::Blx:
        case OpKind::MovPc:
        case OpKind::AddPcR: {
            a_.emit(x86::Inst::kIdMov, x86::eax, reg(op.c));
            if (k == OpKind::Blx) {
                set(14, op.imm);
            } else {
                // MOV PC and ADD PC branch without interworking: always Thumb.
                if (k == OpKind::AddPcR) a_.add(x86::eax, op.imm);
                a_.or_(x86::eax, 1);
            }
            cycles_ += cost;
            ++instructions_;
            if (k == OpKind::Bx) exception_return_if_any(p.slot);
            jump_indirect();
            return;
        }
        default: break;
    }
    // Extends and reverses computed into eax write Rd here.
    switch (k) {
        case OpKind::Sxth:
        case OpKind::Sxtb:
        case OpKind::Uxth:
        case OpKind::Uxtb:
        case OpKind::Rev:
        case OpKind::Rev16:
        case OpKind::Revsh: set(op.a, x86::eax); break;
        default: break;
    }
    if (k != OpKind::LdrConst) cycles_ += cost;
    if (k == OpKind::LdrConst) cycles_ += cost + ws_;
    ++instructions_;
}

}  // namespace

StubLabels emit_stubs(x86::Assembler& a, const Translator::Machine& machine, unsigned wait_states) {
    const Stubs none;
    BlockEmitter emitter(a, machine, wait_states, nullptr, nullptr, nullptr, none, nullptr);
    StubLabels labels{a.newLabel(), a.newLabel()};
    a.bind(labels.fill_anywhere);
    emitter.fill_stub();
    a.bind(labels.fill_indirect);
    emitter.fill_indirect_stub(labels.fill_anywhere);
    return labels;
}

asmjit::Label emit(x86::Assembler& a, const Translator::Machine& machine, unsigned wait_states,
                   const void* const* entries, const void* const* fetched, const void* exit,
                   const Stubs& stubs, const bool* stale, const std::vector<Planned>& plan,
                   std::uint64_t bound) {
    BlockEmitter emitter(a, machine, wait_states, entries, fetched, exit, stubs, stale);
    return emitter.emit(plan, bound);
}

}  // namespace sim::core::block
