/*
 * Turns runs of decoded flash slots into host code and runs them. build_runtime() emits the shared
 * entry, exit and miss code and points each table entry at a miss stub; translate() then plans a
 * block, emits it and puts its address in the tables. run() copies the counters into state_,
 * enters the code and turns the exit reason into a Result. Blocks depend on the runtime's code and
 * on the settings they were built with, so a change to those settings rebuilds everything, but
 * only once no block is running.
 */
#include "core/translator.h"

#include <asmjit/x86.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/memory.h"
#include "core/block_emitter.h"
#include "core/block_plan.h"

namespace sim::core {

namespace x86 = asmjit::x86;

namespace pinned = block::pinned;
using block::Planned;

struct Translator::Runtime {
    asmjit::JitRuntime jit;
    using Enter = std::uint32_t (*)(const void* code);
    Enter enter = nullptr;
    const void* exit = nullptr;
    block::Stubs stubs;
};

namespace {

// Errors of the assembler (an operand it cannot encode) make the block untranslatable instead
// of leaving half-written code.
class RecordingErrors : public asmjit::ErrorHandler {
public:
    void handleError(asmjit::Error, const char*, asmjit::BaseEmitter*) override { failed = true; }
    bool failed = false;
};

// With BOARDSIM_PERF_MAP set, every block is listed in the host profiler's map of generated
// code (/tmp/perf-PID.map: start, size, name), so a profile names blocks by guest address.
void list_for_profiler(const void* code, std::size_t size, std::uint32_t guest) {
    // The initializer runs once, on the first block listed, so setting the variable later has no
    // effect. A failed open leaves map null and turns the listing off as well.
    static std::FILE* map = [] {
        if (std::getenv("BOARDSIM_PERF_MAP") == nullptr) return static_cast<std::FILE*>(nullptr);
        char path[64];
        std::snprintf(path, sizeof path, "/tmp/perf-%d.map", static_cast<int>(getpid()));
        return std::fopen(path, "w");
    }();
    if (map == nullptr) return;
    std::fprintf(map, "%lx %zx guest_%08x\n",
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(code)), size,
                 static_cast<unsigned>(guest));
    std::fflush(map);
}

}  // namespace

bool Translator::supported() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

Translator::Translator(const Machine& machine)
    : machine_(machine),
      entries_(kFlashSize / 2 + 1, nullptr),
      fetched_entries_(kFlashSize / 2 + 1, nullptr),
      heat_(kFlashSize / 2 + 1, 0),
      bounds_(kFlashSize / 2 + 1, 0),
      loop_countdowns_(kFlashSize / 2 + 1, nullptr) {
    build_runtime();
}

// Defined here because unique_ptr needs the complete Runtime type to destroy it.
Translator::~Translator() = default;

void Translator::build_runtime() {
    // Replacing the runtime frees the code of all blocks along with the old entry and exit code,
    // so none of it may be executing at this point.
    runtime_ = std::make_unique<Runtime>();
    asmjit::CodeHolder code;
    code.init(runtime_->jit.environment());
    RecordingErrors errors;
    code.setErrorHandler(&errors);
    x86::Assembler a(&code);
    asmjit::Label exit = a.newLabel();
    asmjit::Label miss = a.newLabel();
    const auto state = reinterpret_cast<std::uint64_t>(&state_);

    // enter(code): the callee-saved registers kept, the pinned ones loaded, on to the block
    // (with the stack aligned for the fetch model's call).
    a.push(x86::rbp);
    a.push(x86::rbx);
    a.push(x86::r12);
    a.push(x86::r13);
    a.push(x86::r14);
    a.push(x86::r15);
    // The return address and six pushes take 56 bytes, so a kFrame of 8 modulo 16 leaves rsp
    // aligned to 16.
    a.sub(x86::rsp, pinned::kFrame);
    a.mov(x86::rax, state);
    a.mov(pinned::cycles, x86::qword_ptr(x86::rax, offsetof(State, cycles)));
    a.mov(x86::rcx, x86::qword_ptr(x86::rax, offsetof(State, limit)));
    a.mov(pinned::limit, x86::rcx);
    a.mov(x86::rcx, x86::qword_ptr(x86::rax, offsetof(State, instructions)));
    a.mov(pinned::instructions, x86::rcx);
    a.mov(pinned::base, reinterpret_cast<std::uint64_t>(machine_.regs));
    a.mov(pinned::sram, reinterpret_cast<std::uint64_t>(machine_.sram));
    a.mov(pinned::flash, reinterpret_cast<std::uint64_t>(machine_.flash));
    // A jump, not a call: blocks chain by jumping too, and the ret at the exit goes straight back
    // to the caller of enter.
    a.jmp(x86::rdi);

    // The exit: the reason in eax, its value in rsi.
    a.bind(exit);
    a.mov(x86::rcx, state);
    a.mov(x86::qword_ptr(x86::rcx, offsetof(State, cycles)), pinned::cycles);
    a.mov(x86::rdx, pinned::instructions);
    a.mov(x86::qword_ptr(x86::rcx, offsetof(State, instructions)), x86::rdx);
    a.mov(x86::qword_ptr(x86::rcx, offsetof(State, value)), x86::rsi);
    a.add(x86::rsp, pinned::kFrame);
    a.pop(x86::r15);
    a.pop(x86::r14);
    a.pop(x86::r13);
    a.pop(x86::r12);
    a.pop(x86::rbx);
    a.pop(x86::rbp);
    a.ret();

    // A table entry with no block: back to the execute loop at the slot in rsi. Past the
    // fetch, the branch has not stored the line it fetched (the target's).
    asmjit::Label fetched_miss = a.newLabel();
    a.bind(fetched_miss);
    // The slot is masked in a copy, since rsi still has to reach the exit as the value. The
    // negated size works as a mask only while kLineBytes is a power of two. Control then falls
    // through into miss.
    a.mov(x86::rcx, x86::rsi);
    a.and_(x86::rcx, -static_cast<std::int32_t>(block::kLineBytes));
    a.mov(x86::qword_ptr(pinned::base, static_cast<std::int32_t>(
                                           reinterpret_cast<std::intptr_t>(machine_.fetch_block) -
                                           reinterpret_cast<std::intptr_t>(machine_.regs))),
          x86::rcx);
    a.bind(miss);
    a.mov(x86::eax, static_cast<std::uint32_t>(Exit::Jumped));
    a.jmp(exit);

    const block::StubLabels stubs = block::emit_stubs(a, machine_, wait_states_);

    void* base = nullptr;
    if (errors.failed || runtime_->jit.add(&base, &code) != asmjit::kErrorOk) {
        runtime_.reset();
        return;
    }
    auto at = [&](const asmjit::Label& label) {
        return static_cast<const std::uint8_t*>(base) + code.labelOffsetFromBase(label);
    };
    // The entry code was emitted first, so it lies at the base address itself.
    runtime_->enter = reinterpret_cast<Runtime::Enter>(base);
    runtime_->exit = at(exit);
    runtime_->stubs.fill_anywhere = at(stubs.fill_anywhere);
    runtime_->stubs.fill_indirect = at(stubs.fill_indirect);
    miss_ = at(miss);
    runtime_->stubs.miss = miss_;
    runtime_->stubs.fetched_miss = at(fetched_miss);
    // Blocks jump through these tables without coming back here, so an untranslated slot needs a
    // real code address. bounds_ is left as it is, because it is read only for a slot whose block
    // has been translated, which sets it.
    std::fill(entries_.begin(), entries_.end(), miss_);
    std::fill(fetched_entries_.begin(), fetched_entries_.end(), at(fetched_miss));
    std::fill(heat_.begin(), heat_.end(), std::uint8_t{0});
    std::fill(loop_countdowns_.begin(), loop_countdowns_.end(), nullptr);
    blocks_ = 0;
    stale_ = false;
    built_with_ = fetch_settings();
}

void Translator::invalidate() {
    // A device access from a block can drop the blocks (new wait states, a reset): the running
    // one leaves after it, and they go when it has.
    if (running_) {
        stale_ = true;
        return;
    }
    build_runtime();
}

Translator::FetchSettings Translator::fetch_settings() const {
    const FlashFetch::Fields& f = machine_.fetch;
    // The settings are copied out through the pointers, so that a later comparison sees a change
    // in the live fields.
    FetchSettings s{*f.cache_model, *f.prefetch, *f.cache_on, {}};
    for (int k = 0; k < FlashFetch::kMirrors; ++k) s.mirror[k] = f.mirror[k];
    return s;
}

void Translator::fetch_settings_changed() {
    if (fetch_settings() == built_with_) return;
    invalidate();
}

void Translator::set_flash_wait_states(unsigned n) {
    if (n == wait_states_) return;
    wait_states_ = n;
    invalidate();
}

const void* Translator::translate(std::size_t index) {
    std::vector<Planned> plan;
    Op* slot = machine_.flash_ops + index;
    // The tables have one entry more than flash has halfwords. Translating that last index yields
    // an empty plan and marks it kNever, so no slot past flash is decoded.
    Op* const end = machine_.flash_ops + (entries_.size() - 1);
    for (int n = 0; n < kMaxBlock && slot < end; ++n) {
        // Decoding has to come before the copy into the plan, which would otherwise hold an
        // undecoded op.
        if (slot->kind == OpKind::Undecoded) machine_.decode(machine_.core, slot);
        if (!block::translatable(*slot)) break;
        Planned p;
        p.slot = slot;
        p.op = *slot;
        p.enters_line = n > 0 && block::first_of_line(slot);
        plan.push_back(p);
        if (block::ends_block(*slot) && !block::goes_on_after(*slot)) break;
        ++slot;
    }
    if (plan.empty() || runtime_ == nullptr) {
        // block_at() stops trying a slot marked kNever until build_runtime() clears the heat
        // table.
        heat_[index] = kNever;
        return nullptr;
    }
    block::link_branches(plan);
    block::work_out_flag_liveness(plan);

    asmjit::CodeHolder code;
    code.init(runtime_->jit.environment());
    RecordingErrors errors;
    code.setErrorHandler(&errors);
    x86::Assembler a(&code);
    const std::uint64_t bound = block::slowest(plan, wait_states_);
    const asmjit::Label fetched =
        block::emit(a, machine_, wait_states_, entries_.data(), fetched_entries_.data(),
                    runtime_->exit, runtime_->stubs, &stale_, plan, bound);
    void* fn = nullptr;
    // The tables are written only after this check, so a failed translation leaves the miss stubs
    // in place and other blocks still leave through them.
    if (errors.failed || runtime_->jit.add(&fn, &code) != asmjit::kErrorOk) {
        heat_[index] = kNever;
        return nullptr;
    }
    list_for_profiler(fn, code.codeSize(), kFlashBase + 2u * static_cast<std::uint32_t>(index));
    entries_[index] = fn;
    fetched_entries_[index] =
        static_cast<const std::uint8_t*>(fn) + code.labelOffsetFromBase(fetched);
    bounds_[index] = static_cast<std::uint32_t>(bound);
    const Planned& last = plan.back();
    const bool loop =
        (last.op.kind == OpKind::B || is_conditional_branch(last.op.kind)) && last.op.a != 0;
    // The pointer goes to the live slot, not to the plan's copy, which is gone when this method
    // returns.
    loop_countdowns_[index] = loop ? &last.slot->countdown : nullptr;
    ++blocks_;
    translated_ += plan.size();
    return fn;
}

Translator::Result Translator::run(const void* code, std::uint64_t& cycles, std::uint64_t limit,
                                   std::uint64_t& instructions) {
    state_.cycles = cycles;
    state_.limit = limit;
    state_.instructions = instructions;
    Result result;
    running_ = true;
    // While running_ is set, invalidate() only marks the blocks stale, because the code being
    // executed belongs to the runtime it would free.
    result.exit = static_cast<Exit>(runtime_->enter(code));
    running_ = false;
    // Rebuilding waits until enter has returned, as its exit code is part of the old runtime. The
    // results read below are in state_, which the rebuild does not touch.
    if (stale_) build_runtime();  // dropped by a device access while a block ran
    ++runs_;
    ++exits_[static_cast<unsigned>(result.exit)];
    cycles = state_.cycles;
    instructions = state_.instructions;
    // The exit code leaves one untyped value, and the reason decides which field it fills; the
    // others keep their defaults.
    switch (result.exit) {
        case Exit::Interpret:
        case Exit::Refused:
        case Exit::Fault:
        case Exit::Jumped: result.slot = reinterpret_cast<Op*>(state_.value); break;
        case Exit::LoopHead: result.loop = reinterpret_cast<Op*>(state_.value); break;
        case Exit::Indirect: result.target = static_cast<std::uint32_t>(state_.value); break;
        case Exit::Returned: break;
    }
    return result;
}

}  // namespace sim::core
