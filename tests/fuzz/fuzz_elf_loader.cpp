// The ELF loader under arbitrary files: each input is written to a file and read as an image;
// one the loader accepts is loaded into a real chip and run for a few simulated microseconds.
// The loader must refuse what does not fit without allocating by the file's sizes (libFuzzer's
// -rss_limit_mb and -malloc_limit_mb catch that), and the core must take whatever the image
// holds as faults, never as a crash of its own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/elf_image.h"
#include "soc/chip.h"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/fuzz_elf_loader.XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::string error;
    const auto image = sim::ElfImage::read(path, &error);
    if (!image) return 0;
    sim::Chip chip;
    if (!chip.load(*image, &error)) return 0;
    chip.run_until(20 * sim::kPicosPerMicro);
    return 0;
}
