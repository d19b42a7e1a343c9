/*
 * Turns assembly text into a linked ELF image by running the cross assembler and linker as child
 * processes, and drives a simulated core with the result. A Board assembles its source, loads the
 * image into its bus and resets the core, after which a test runs to labels and reads back
 * symbols, words and the log. BareCore skips the toolchain: place writes raw halfwords and
 * prepares the core, then step runs one instruction. Failures in the toolchain, loading or symbol
 * lookup surface as std::runtime_error.
 */
#include "core_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace core_test {

namespace {

// .vectors comes first in .text, which puts the vector table at the start of flash. No startup
// code clears .bss, so LOG relies on log_n being zero in the simulated SRAM when the program
// starts.
const char* const kLinkerScript = R"(
MEMORY {
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 8K
}
ENTRY(Reset_Handler)
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss (NOLOAD) : { *(.bss*) } > RAM
}
)";

// Register addresses and a LOG macro that appends a byte to `log` (count in `log_n`), so a
// test can read back the order in which code ran. LOG clobbers r0-r3.
const char* const kPrelude = R"(
.syntax unified
.cpu cortex-m0plus
.thumb
.equ NVIC_ISER, 0xE000E100
.equ NVIC_ICER, 0xE000E180
.equ NVIC_ISPR, 0xE000E200
.equ NVIC_ICPR, 0xE000E280
.equ NVIC_IPR0, 0xE000E400
.equ SCB_ICSR, 0xE000ED04
.equ SCB_VTOR, 0xE000ED08
.equ SCB_SHPR3, 0xE000ED20
.equ SYST_CSR, 0xE000E010
.equ SYST_RVR, 0xE000E014
.equ SYST_CVR, 0xE000E018
.bss
.global log_n, log
.align 2
log_n: .space 4
log: .space 64
.macro LOG id
  ldr r0, =log_n
  ldr r1, [r0]
  ldr r2, =log
  movs r3, #\id
  strb r3, [r2, r1]
  adds r1, #1
  str r1, [r0]
.endm
.text
)";

// Word 0 is the initial stack pointer, 0x20002000, the end of the 8K RAM; word 1 is the reset
// vector.
std::string vectors_source() {
    std::ostringstream s;
    s << ".syntax unified\n.cpu cortex-m0plus\n.thumb\n.section .vectors,\"a\"\n"
      << ".word 0x20002000\n.word Reset_Handler\n";
    // Exceptions 2 to 15 in table order, with "0" for reserved slots: SVC_Handler is at index 9,
    // so it is exception 11.
    const char* system[] = {"NMI_Handler",
                            "HardFault_Handler",
                            "0",
                            "0",
                            "0",
                            "0",
                            "0",
                            "0",
                            "0",
                            "SVC_Handler",
                            "0",
                            "0",
                            "PendSV_Handler",
                            "SysTick_Handler"};
    for (const char* name : system) s << ".word " << name << "\n";
    for (int i = 0; i < 32; ++i) s << ".word IRQ" << i << "_Handler\n";
    s << ".text\n.thumb_func\n.global Default_Handler\nDefault_Handler:\n  b .\n";
    // .thumb_set marks the alias as Thumb code, so its table word has bit 0 set. The alias is weak
    // and in a separate object, so a test's handler replaces it only if declared .global.
    auto weak = [&](const std::string& name) {
        s << ".weak " << name << "\n.thumb_set " << name << ", Default_Handler\n";
    };
    for (const char* name : system) {
        if (std::string(name) != "0") weak(name);
    }
    for (int i = 0; i < 32; ++i) weak("IRQ" + std::to_string(i) + "_Handler");
    return s.str();
}

// Standard error is merged into the captured text so that the exception can carry the tool's
// messages.
std::string run(const std::string& command) {
    const std::string full = command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) throw std::runtime_error(command + " failed:\n" + out);
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

}  // namespace

// One scratch directory per test process, removed when the process ends.
struct ScratchDir {
    // The process id keeps test processes running in parallel out of each other's files.
    std::string path = std::string(P_tmpdir) + "/core-test-" + std::to_string(getpid());
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

sim::ElfImage assemble(const std::string& source) {
    // Numbers each program's files p0, p1 and so on, so one test can build several images.
    static int counter = 0;
    static const ScratchDir scratch;
    const std::string& dir = scratch.path;
    const std::string base = dir + "/p" + std::to_string(counter++);
    write_file(dir + "/link.ld", kLinkerScript);
    write_file(dir + "/vectors.s", vectors_source());
    write_file(base + ".s", std::string(kPrelude) + source + "\n");
    const std::string as = std::string(ARM_AS) + " -mcpu=cortex-m0plus -mthumb ";
    run(as + dir + "/vectors.s -o " + dir + "/vectors.o");
    run(as + base + ".s -o " + base + ".o");
    run(std::string(ARM_LD) + " -T " + dir + "/link.ld " + dir + "/vectors.o " + base + ".o -o " +
        base + ".elf");
    std::string error;
    auto image = sim::ElfImage::read(base + ".elf", &error);
    if (!image) throw std::runtime_error(error);
    return std::move(*image);
}

Board::Board(const std::string& source) : image(assemble(source)) {
    std::string error;
    if (!image.load_into(bus, &error)) throw std::runtime_error(error);
    // Decoded instructions are dropped once the memory has changed, and the reset comes last
    // because it takes SP and PC from the loaded table.
    cpu.invalidate_decoded();
    cpu.set_symbols(&image.symbols());
    cpu.set_trace(&trace);
    cpu.reset();
}

std::uint32_t Board::symbol(const std::string& name) const {
    auto s = image.symbols().find(name);
    if (!s) throw std::runtime_error("no symbol " + name);
    return s->address;
}

std::uint32_t Board::word(std::uint32_t addr) {
    std::uint32_t v = 0;
    if (!bus.read(addr, 4, v)) throw std::runtime_error("unreadable address");
    return v;
}

std::string Board::log() {
    const std::uint32_t n = global("log_n");
    std::string out;
    // The cap matches the 64 bytes reserved for log; LOG itself counts without a limit.
    for (std::uint32_t i = 0; i < n && i < 64; ++i) {
        std::uint32_t b = 0;
        bus.read(symbol("log") + i, 1, b);
        if (!out.empty()) out += ' ';
        out += std::to_string(b);
    }
    return out;
}

sim::StopReason Board::run_to(const std::string& name, sim::Picos limit) {
    const std::uint32_t at = symbol(name);
    cpu.add_breakpoint(at);
    // The limit counts from the current time, so successive calls continue the same run.
    const sim::StopReason why = cpu.run_until(cpu.now() + limit);
    cpu.remove_breakpoint(at);
    return why;
}

void BareCore::place(std::uint32_t addr, std::initializer_list<std::uint16_t> code) {
    // Unsigned subtraction checks both ends at once: with the linker script's addresses,
    // 0x08000000 - 0x20000000 wraps to 0xE8000000, far above the SRAM size, so flash is chosen.
    const bool in_sram = addr - sim::kSramBase < sim::kSramSize;
    sim::Memory& memory = in_sram ? bus.sram() : bus.flash();
    std::uint32_t offset = addr - (in_sram ? sim::kSramBase : sim::kFlashBase);
    for (const std::uint16_t hw : code) {
        if (!memory.load(offset, &hw, 2)) throw std::runtime_error("code outside the memory");
        offset += 2;
    }
    // Tests reuse the same address, so the old decoding must go. The stack pointer and PC are set
    // after the reset, which would overwrite them; flags a test needs are likewise set after
    // place.
    cpu.invalidate_decoded();
    cpu.reset();
    cpu.set_special(8, sim::kSramBase + 0x1000);  // MSP
    cpu.set_pc(addr | 1u);
}

std::uint64_t BareCore::step() {
    const std::uint64_t before = cpu.cycles();
    const sim::StopReason why = cpu.step();
    // Any other stop throws, so a fault or breakpoint can't pass as a cycle count.
    if (why != sim::StopReason::Step) {
        throw std::runtime_error(std::string("the step stopped: ") + sim::to_string(why));
    }
    return cpu.cycles() - before;
}

}  // namespace core_test
