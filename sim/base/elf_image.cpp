/*
 * Reads a 32-bit little-endian ARM ELF file through libelf into segments, an entry address and
 * symbols, and later copies the segments into the chip's memories. Reading gathers the loadable
 * program headers, has check_load_segments judge them together against the file's size, and only
 * then copies bytes. The later copy needs no open file, since each segment owns its data, and it
 * picks flash or SRAM from the load address alone.
 */
#include "base/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/bus.h"
#include "base/elf_segment_check.h"

namespace sim {

namespace {

// Returns false so that a caller returning bool can report and leave in one statement; `error` may
// be null when the caller wants no text.
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

// Closes what it opened on every path out of read().
struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    // The Elf handle reads through the descriptor, so it ends first. The initial -1 and null mark
    // what was never opened.
    ~ElfFile() {
        if (elf != nullptr) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

bool read_symbols(Elf* elf, SymbolTable& table) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr shdr;
        if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // A zero entry size would make the count below divide by zero.
        if (data == nullptr || shdr.sh_entsize == 0) return false;
        const std::size_t count = shdr.sh_size / shdr.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            // Undefined symbols are only references, with no address in this image.
            if (sym.st_shndx == SHN_UNDEF) continue;
            const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
            // Skip unnamed symbols and the ARM mapping symbols ($t, $d, $a).
            if (name == nullptr || name[0] == '\0' || name[0] == '$') continue;
            Symbol s;
            s.name = name;
            s.function = type == STT_FUNC;
            // Bit 0 of an ARM function symbol marks Thumb code and is not part of the address:
            // 0x08000101 is stored as 0x08000100. Data symbols keep bit 0, since a byte may sit at
            // an odd address.
            s.address = static_cast<std::uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<std::uint32_t>(sym.st_size);
            table.add(std::move(s));
        }
    }
    // A file with no symbol table also ends here, so a stripped image is accepted with an empty
    // table.
    return true;
}

}  // namespace

std::optional<ElfImage> ElfImage::read(const std::string& path, std::string* error) {
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        fail(error, "libelf is too old");
        return std::nullopt;
    }
    ElfFile file;
    file.fd = open(path.c_str(), O_RDONLY);
    if (file.fd < 0) {
        fail(error, path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    if (file.elf == nullptr || elf_kind(file.elf) != ELF_K_ELF) {
        fail(error, path + ": not an ELF file");
        return std::nullopt;
    }
    GElf_Ehdr ehdr;
    if (gelf_getehdr(file.elf, &ehdr) == nullptr || gelf_getclass(file.elf) != ELFCLASS32 ||
        ehdr.e_ident[EI_DATA] != ELFDATA2LSB || ehdr.e_machine != EM_ARM) {
        fail(error, path + ": not a 32-bit little-endian ARM ELF file");
        return std::nullopt;
    }
    ElfImage image;
    image.entry_ = static_cast<std::uint32_t>(ehdr.e_entry);

    // Every header is read and checked before any segment is copied: sizes come from the
    // file, and a buffer is never sized by them until they are known to fit the chip.
    std::size_t phnum = 0;
    if (elf_getphdrnum(file.elf, &phnum) != 0 || phnum == 0) {
        fail(error, path + ": no program headers");
        return std::nullopt;
    }
    std::size_t size = 0;
    const char* raw = elf_rawfile(file.elf, &size);
    std::vector<LoadSegmentHeader> loads;
    std::vector<GElf_Phdr> headers;
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(file.elf, static_cast<int>(i), &ph) == nullptr) {
            fail(error, path + ": unreadable program header " + std::to_string(i));
            return std::nullopt;
        }
        if (ph.p_type != PT_LOAD) continue;
        // Only PT_LOAD entries are added, so the segment number in a check's error counts loadable
        // segments, not program headers. `headers` keeps the same order.
        loads.push_back({ph.p_offset, ph.p_filesz, ph.p_memsz, ph.p_paddr});
        headers.push_back(ph);
    }
    std::string why;
    if (raw == nullptr || !check_load_segments(loads, size, why)) {
        fail(error, path + ": " + (raw == nullptr ? std::string("unreadable") : why));
        return std::nullopt;
    }
    for (const GElf_Phdr& ph : headers) {
        if (ph.p_memsz == 0) continue;
        Segment seg;
        seg.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        seg.run_address = static_cast<std::uint32_t>(ph.p_vaddr);
        seg.memory_size = static_cast<std::uint32_t>(ph.p_memsz);
        // Stays inside the raw file because the check above refused any segment reaching past
        // `size`.
        seg.data.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        image.segments_.push_back(std::move(seg));
    }
    if (!read_symbols(file.elf, image.symbols_)) {
        fail(error, path + ": unreadable symbol table");
        return std::nullopt;
    }
    return image;
}

// Segments are written in order, so a failure leaves the earlier ones already in memory.
bool ElfImage::load_into(Bus& bus, std::string* error) const {
    for (const Segment& seg : segments_) {
        const std::uint32_t a = seg.load_address;
        Memory* mem = nullptr;
        std::uint32_t offset = 0;
        // Unsigned subtraction wraps, so one comparison tests both ends of the range: 0x07FFFFFF
        // gives 0xFFFFFFFF and is rejected, while 0x08000100 gives offset 0x100.
        if (a - kFlashBase < kFlashSize) {
            mem = &bus.flash();
            offset = a - kFlashBase;
        } else if (a - kBootAliasBase < kFlashSize) {
            mem = &bus.flash();
            offset = a;
        } else if (a - kSramBase < kSramSize) {
            mem = &bus.sram();
            offset = a - kSramBase;
        }
        char where[96];
        std::snprintf(where, sizeof where, "segment at 0x%08X (%u bytes) ",
                      static_cast<unsigned>(a), static_cast<unsigned>(seg.memory_size));
        // An empty segment in SRAM is not skipped, because its tail still has to be zeroed below.
        if (seg.data.empty() && mem != &bus.sram())
            continue;  // writes nothing (.bss's load address)
        if (mem == nullptr) return fail(error, std::string(where) + "is outside flash and SRAM");
        if (!mem->load(offset, seg.data.data(), static_cast<std::uint32_t>(seg.data.size()))) {
            return fail(error, std::string(where) + "does not fit");
        }
        // Zero-filled tail (.bss-like) only where it is RAM; flash keeps its erased value.
        if (mem == &bus.sram() && seg.memory_size > seg.data.size()) {
            // With 32 data bytes and a memory size of 288, this writes 256 zeros starting 32 bytes
            // past `offset`.
            const std::vector<std::uint8_t> zeros(seg.memory_size - seg.data.size(), 0);
            if (!mem->load(offset + static_cast<std::uint32_t>(seg.data.size()), zeros.data(),
                           static_cast<std::uint32_t>(zeros.size()))) {
                return fail(error, std::string(where) + "does not fit");
            }
        }
    }
    return true;
}

}  // namespace sim
