/*
 * Maps a program name to its bench: bench_programs() lists the names and make_bench() compares
 * against the same four, so a new bench needs an entry in both.
 */
#include "bench/bench.h"

#include "bench/ohmtrack_bench.h"
#include "bench/quadrive_bench.h"
#include "bench/sampletap_bench.h"
#include "bench/wavelab_bench.h"

namespace sim::bench {

std::vector<std::string_view> bench_programs() {
    return {"quadrive", "wavelab", "ohmtrack", "sampletap"};
}

std::unique_ptr<Bench> make_bench(std::string_view program, Chip& chip) {
    if (program == "quadrive") return std::make_unique<QuadriveBench>(chip);
    if (program == "wavelab") return std::make_unique<WavelabBench>(chip);
    if (program == "ohmtrack") return std::make_unique<OhmtrackBench>(chip);
    if (program == "sampletap") return std::make_unique<SampletapBench>(chip);
    // A name that differs even in case ends here.
    return nullptr;
}

}  // namespace sim::bench
