/*
 * Builds an Instrument from a chip, a loaded image and the matching bench, queues a program's
 * fixed inputs on it, and runs it to a given simulated time. The first failure is kept as text in
 * error_, and a non-empty error_ is what makes ok() false and stops further runs. The image
 * directory and cache model are process-wide settings.
 */
#include "scenario.h"

#include "bench/serial_peer.h"

namespace perf {

using sim::kPicosPerMilli;
using sim::kPicosPerSecond;
using sim::Picos;

const std::vector<std::string_view>& programs() {
    static const std::vector<std::string_view> names = {"quadrive", "wavelab", "ohmtrack",
                                                        "sampletap"};
    return names;
}

namespace {
std::string& image_dir() {
    static std::string dir = FIRMWARE_DIR;
    return dir;
}
}  // namespace

namespace {
sim::core::FlashCache& cache_model() {
    static sim::core::FlashCache cache = sim::core::FlashCache::Model;
    return cache;
}
}  // namespace

// Call this before constructing the Instruments it should apply to, since the constructor is where
// the model is handed to the chip.
void set_flash_cache(sim::core::FlashCache cache) {
    cache_model() = cache;
}

sim::core::FlashCache flash_cache() {
    return cache_model();
}

void set_image_dir(std::string dir) {
    image_dir() = std::move(dir);
}

std::string image_path(std::string_view program) {
    return image_dir() + "/" + std::string(program) + ".elf";
}

Instrument::Instrument(std::string_view program, const std::string& image)
    : program_(program), chip_(std::make_unique<sim::Chip>()) {
    chip_->cpu().set_flash_cache(cache_model());
    if (!chip_->load_elf(image, &error_)) {
        // Some text is needed even when the loader gives none, or ok() would be true with no
        // bench.
        if (error_.empty()) error_ = "cannot load " + image;
        return;
    }
    bench_ = sim::bench::make_bench(program, *chip_);
    if (!bench_) error_ = "no bench for " + std::string(program);
}

// Needs a bench, which exists only if the constructor succeeded.
void Instrument::send(std::string_view text, Picos at) {
    bench_->serial().send(text, at);
}

void Instrument::set(std::string_view key, std::string_view value) {
    std::string why;
    if (!bench_->set(key, value, why) && error_.empty()) error_ = why;
}

bool Instrument::run_until(Picos t) {
    if (!ok()) return false;
    const sim::StopReason stop = chip_->run_until(t);
    if (stop == sim::StopReason::TimeReached) return true;
    error_ = std::string(program_) + " stopped: " + sim::to_string(stop) + "\n" +
             chip_->cpu().fault_report().format();
    return false;
}

Picos start_standard_scenario(Instrument& instrument) {
    const std::string_view p = instrument.program();
    if (p == "quadrive") {
        instrument.send("STARTM\n", 50 * kPicosPerMilli);
        instrument.send("SETSPD 500\n", 1 * kPicosPerSecond);
        return 21 * kPicosPerSecond;
    }
    if (p == "wavelab") {
        instrument.set("source", "square");
        instrument.set("source.freq", "10000");
        instrument.set("source.duty", "25");
        // The sends fall at 0.1 s, 0.2 s and so on to 10 s; the end at 10.05 s leaves 50 ms for
        // the last reply.
        for (int k = 1; k <= 100; ++k) instrument.send("GETF\n", k * 100 * kPicosPerMilli);
        return 10 * kPicosPerSecond + 50 * kPicosPerMilli;
    }
    if (p == "sampletap") {
        // The prompt takes about 140 ms; 'a' then stays in RDR and every pass reports.
        instrument.send("a", 200 * kPicosPerMilli);
        // The 10 s are counted from the 'a' at 200 ms.
        return 10 * kPicosPerSecond + 200 * kPicosPerMilli;
    }
    return 10 * kPicosPerSecond;  // ohmtrack reports on its own
}

}  // namespace perf
