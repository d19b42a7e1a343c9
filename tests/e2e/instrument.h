#pragma once
// An instrument for the acceptance tests: one unmodified firmware image on its chip and bench,
// driven and observed the way a bench user would: the serial line, the pads, the bench's
// readings, and the firmware's named globals. Simulated time only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "bench/serial_peer.h"
#include "record_fields.h"
#include "soc/chip.h"

namespace e2e {

using sim::Picos;
inline constexpr Picos kUs = sim::kPicosPerMicro;
inline constexpr Picos kMs = sim::kPicosPerMilli;
inline constexpr Picos kS = sim::kPicosPerSecond;

// 9600 baud at 8N1: ten bits of 104.17 us per character.
inline constexpr Picos kCharTime = 10 * 104'166'667;

inline std::string image_path(std::string_view program) {
    return std::string(FIRMWARE_DIR) + "/" + std::string(program) + ".elf";
}

// `text` with its line ends and other control characters written as escapes, for messages.
inline std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

class Instrument {
public:
    explicit Instrument(std::string_view program, bool idle_skipping = true)
        : image_(image_path(program)) {
        chip_.cpu().set_idle_skipping(idle_skipping);
        std::string error;
        const std::string& path = image_;
        if (!std::filesystem::exists(path)) {
            ADD_FAILURE() << "no image " << path << " (build the `firmware` target)";
        } else if (!chip_.load_elf(path, &error)) {
            ADD_FAILURE() << error;
        }
        bench_ = sim::bench::make_bench(program, chip_);
    }

    sim::Chip& chip() { return chip_; }
    sim::bench::Bench& bench() { return *bench_; }
    sim::SerialPeer& peer() { return bench_->serial(); }
    sim::Pad& pad(std::string_view name) { return chip_.pad(name); }
    Picos now() const { return chip_.now(); }

    // Runs to `t`; any other stop (a fault, lockup, strict stop) fails the test.
    bool run_until(Picos t) {
        const sim::StopReason stop = chip_.run_until(t);
        if (stop == sim::StopReason::TimeReached) return true;
        ADD_FAILURE() << "run stopped: " << sim::to_string(stop) << " at " << chip_.now() << " ps\n"
                      << chip_.cpu().fault_report().format() << chip_.diagnostics_listing();
        return false;
    }
    bool run_for(Picos d) { return run_until(now() + d); }

    // Queues `text` from now, after anything queued before; returns when its last frame ends.
    Picos send(std::string_view text) {
        peer().send(text, now());
        return peer().idle_at();
    }
    // Sends `text` and runs until it is on the line.
    void type(std::string_view text) { run_until(send(text)); }

    std::string received() const { return bench_->serial().received_text(); }
    std::size_t received_count() const { return bench_->serial().received().size(); }

    // Runs in slices of `slice` until `done()` holds, for at most `timeout` of simulated time.
    // When it does not come, fails the test naming `what` it waited for, and returns false.
    template <class Done>
    bool wait_for(Done done, Picos timeout, std::string_view what, Picos slice = kMs) {
        const Picos deadline = now() + timeout;
        while (!done()) {
            if (now() >= deadline) {
                const std::string got = received();
                const std::size_t tail = std::min<std::size_t>(got.size(), 80);
                ADD_FAILURE() << "no " << what << " within " << timeout / kMs
                              << " ms of simulated time; the last characters received: \""
                              << escaped(got.substr(got.size() - tail)) << "\"";
                return false;
            }
            if (!run_until(std::min(deadline, now() + slice))) return false;
        }
        return true;
    }

    // Runs until the text received from frame `from` on contains `needle`, at most `timeout`
    // (failing the test when it does not). Returns the text from `from` on.
    std::string run_until_received(std::string_view needle, Picos timeout, std::size_t from = 0) {
        auto got = [&] { return received().substr(std::min(from, received_count())); };
        wait_for([&] { return got().find(needle) != std::string::npos; }, timeout,
                 "\"" + escaped(needle) + "\" on the line");
        return got();
    }

    // A firmware global.
    template <class T>
    T global(std::string_view name) {
        return read<T>(name, 0);
    }
    // A field of a firmware global by its path of member names ("speedControl.filteredRpm"),
    // where the image's debug information places it; T has the field's size.
    template <class T>
    T field(std::string_view name, std::string_view path) {
        const FieldPlace* at = place(name, path);
        if (at == nullptr) return T{};
        if (at->size != sizeof(T)) {
            ADD_FAILURE() << name << "." << path << " has " << at->size << " bytes, not "
                          << sizeof(T);
            return T{};
        }
        return read<T>(name, at->offset);
    }
    // Element `index` of an array field.
    template <class T>
    T element(std::string_view name, std::string_view path, std::uint32_t index) {
        const FieldPlace* at = place(name, path);
        if (at == nullptr) return T{};
        if ((index + 1) * sizeof(T) > at->size) {
            ADD_FAILURE() << name << "." << path << "[" << index << "] is past its end";
            return T{};
        }
        return read<T>(name, at->offset + index * static_cast<std::uint32_t>(sizeof(T)));
    }
    std::uint32_t global_size(std::string_view name) const {
        const auto s = chip_.symbol(name);
        return s ? s->size : 0;
    }

    // A bench reading by name.
    std::string reading(std::string_view name) const {
        for (const auto& r : bench_->status()) {
            if (r.name == name) return r.value;
        }
        ADD_FAILURE() << "no reading " << name;
        return {};
    }
    double reading_number(std::string_view name) const { return std::stod(reading(name)); }

    bool set(std::string_view key, std::string_view value) {
        std::string error;
        const bool ok = bench_->set(key, value, error);
        if (!ok) ADD_FAILURE() << error;
        return ok;
    }

private:
    template <class T>
    T read(std::string_view name, std::uint32_t offset) {
        const auto v = chip_.read_global<T>(name, offset);
        if (!v) ADD_FAILURE() << "no global " << name;
        return v.value_or(T{});
    }
    const FieldPlace* place(std::string_view name, std::string_view path) {
        const std::string key = std::string(name) + "." + std::string(path);
        auto found = places_.find(key);
        if (found == places_.end()) {
            std::string error;
            const auto at = field_place(image_, name, path, error);
            if (!at) {
                ADD_FAILURE() << error;
                return nullptr;
            }
            found = places_.emplace(key, *at).first;
        }
        return &found->second;
    }

    std::string image_;
    sim::Chip chip_;
    std::unique_ptr<sim::bench::Bench> bench_;
    std::map<std::string, FieldPlace> places_;
};

// The lines of `text` that end in "\r\n", without it.
inline std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string_view::npos; at = end + 2) {
        out.emplace_back(text.substr(at, end - at));
    }
    return out;
}

}  // namespace e2e
