/*
 * Derives an image's sizes and stack bounds from the addresses of its linker symbols, leaving the
 * output untouched if one is missing.
 */
#include "image_size.h"

namespace perf {

bool image_size(const sim::SymbolTable& symbols, ImageSize& out, std::string& error) {
    // v[i] belongs to names[i]; the seventh name is the null that ends the loop, so v[6] stays 0.
    std::uint32_t v[7] = {};
    const char* const names[7] = {"__flash_used",   "__ram_used",  "__data_start", "__bss_end",
                                  "__stack_bottom", "__stack_top", nullptr};
    for (int i = 0; names[i] != nullptr; ++i) {
        const auto s = symbols.find(names[i]);
        if (!s) {
            error = std::string("the image has no symbol ") + names[i];
            return false;
        }
        v[i] = s->address;
    }
    out.flash = v[0];
    out.ram = v[1];
    out.data_bss = v[3] - v[2];
    out.stack_bottom = v[4];
    out.stack_top = v[5];
    out.stack = v[5] - v[4];
    return true;
}

}  // namespace perf
