#include "soc/chip.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "soc/alternate_functions.h"
#include "soc/dma_links.h"

namespace sim {

namespace {

// NVIC lines.
constexpr int kIrqRcc = 4;
constexpr int kIrqDma1Ch1 = 9;
constexpr int kIrqDma1Ch2_3 = 10;
constexpr int kIrqDma1Ch4_5 = 11;
constexpr int kIrqAdc1 = 12;
constexpr int kIrqTim1Update = 13;
constexpr int kIrqTim1Cc = 14;
constexpr int kIrqTim2 = 15;
constexpr int kIrqTim3 = 16;
constexpr int kIrqUsart1 = 27;

// A pad driven by something digital (the chip's output stage, a bench signal source) looks to
// the converter like a low-impedance source.
constexpr double kDigitalSourceOhms = 100.0;

// Register names of the core's blocks, which have no register map, for the coverage listing.
struct NamedRegister {
    std::string_view device;
    std::uint32_t offset;
    std::string_view name;
};
constexpr NamedRegister kOtherRegisterNames[] = {
    {"NVIC", 0x000, "ISER"}, {"NVIC", 0x080, "ICER"}, {"NVIC", 0x100, "ISPR"},
    {"NVIC", 0x180, "ICPR"}, {"NVIC", 0x300, "IPR0"}, {"NVIC", 0x304, "IPR1"},
    {"NVIC", 0x308, "IPR2"}, {"NVIC", 0x30C, "IPR3"}, {"NVIC", 0x310, "IPR4"},
    {"NVIC", 0x314, "IPR5"}, {"NVIC", 0x318, "IPR6"}, {"NVIC", 0x31C, "IPR7"},
    {"SCB", 0x00, "CPUID"},  {"SCB", 0x04, "ICSR"},   {"SCB", 0x08, "VTOR"},
    {"SCB", 0x0C, "AIRCR"},  {"SCB", 0x10, "SCR"},    {"SCB", 0x14, "CCR"},
    {"SCB", 0x1C, "SHPR2"},  {"SCB", 0x20, "SHPR3"},  {"SysTick", 0x0, "CSR"},
    {"SysTick", 0x4, "RVR"}, {"SysTick", 0x8, "CVR"}, {"SysTick", 0xC, "CALIB"},
};

std::string_view other_register_name(std::string_view device, std::uint32_t offset) {
    for (const auto& r : kOtherRegisterNames) {
        if (r.device == device && r.offset == offset) return r.name;
    }
    return {};
}

}  // namespace

Chip::Chip()
    : cpu_(bus_, scheduler_),
      rcc_(scheduler_, diag_),
      flash_(rcc_, diag_),
      syscfg_(diag_),
      tim1_(Timer::kTim1, scheduler_, rcc_, diag_),
      tim2_(Timer::kTim2, scheduler_, rcc_, diag_),
      tim3_(Timer::kTim3, scheduler_, rcc_, diag_),
      usart1_("USART1", scheduler_, rcc_, diag_),
      adc_(scheduler_, rcc_, diag_, [this](int channel) { return analog_input(channel); }),
      dma_port_(bus_),
      dma_(scheduler_, rcc_, diag_, dma_port_),
      dmamux_(diag_),
      mux_(diag_),
      gpioa_(GpioPort::kPortA, mux_, scheduler_, diag_),
      gpiob_(GpioPort::kPortB, mux_, scheduler_, diag_) {
    diag_.set_clock([this] { return scheduler_.now(); });
    bus_.set_diagnostics(&diag_);
    cpu_.set_diagnostics(&diag_);
    cpu_.set_trace(&trace_);
    cpu_.set_symbols(&symbols_);

    // The register windows, where each device's map places it, each gated by its clock enable
    // where the chip has one.
    auto map = [this](MappedDevice& device, Bus::GateBit gate = {}) {
        if (gate.word == nullptr) {
            bus_.map(device.registers().base(), device.registers().window(), device);
        } else {
            bus_.map(device.registers().base(), device.registers().window(), device, gate);
        }
    };
    auto gate = [this](ClockGate g) { return Bus::GateBit{&rcc_.gate_bits(), Rcc::gate_mask(g)}; };
    map(rcc_);
    map(flash_);
    map(syscfg_, gate(ClockGate::Syscfg));
    map(gpioa_, gate(ClockGate::GpioA));
    map(gpiob_, gate(ClockGate::GpioB));
    map(tim1_, gate(ClockGate::Tim1));
    map(tim2_, gate(ClockGate::Tim2));
    map(tim3_, gate(ClockGate::Tim3));
    map(usart1_, gate(ClockGate::Usart1));
    map(adc_, gate(ClockGate::Adc));
    map(dma_, gate(ClockGate::Dma1));
    map(dmamux_, gate(ClockGate::Dma1));  // one enable for both

    wire_peripherals();

    // Pads: every pin of ports A and B; each change goes into the trace.
    for (GpioPort* port : {&gpioa_, &gpiob_}) {
        for (int n = 0; n < 16; ++n) {
            pads_.push_back(std::make_unique<Pad>(std::string(port->pin(n).name()), scheduler_));
            Pad& pad = *pads_.back();
            pad.record_to(&trace_);
            port->connect(n, &pad);
        }
    }
}

Chip::~Chip() = default;

// The peripherals anew, in the place of the old ones, with the constructor's arguments: every
// pointer to them (bus windows, pin signals) stays valid and every register, counter, flag and
// scheduled event starts from reset. Destroyed in the reverse order of construction.
void Chip::rebuild_peripherals() {
    std::destroy_at(&dmamux_);
    std::destroy_at(&dma_);
    std::destroy_at(&adc_);
    std::destroy_at(&usart1_);
    std::destroy_at(&tim3_);
    std::destroy_at(&tim2_);
    std::destroy_at(&tim1_);
    std::destroy_at(&syscfg_);
    std::destroy_at(&flash_);
    std::destroy_at(&rcc_);
    std::construct_at(&rcc_, scheduler_, diag_);
    std::construct_at(&flash_, rcc_, diag_);
    std::construct_at(&syscfg_, diag_);
    std::construct_at(&tim1_, Timer::kTim1, scheduler_, rcc_, diag_);
    std::construct_at(&tim2_, Timer::kTim2, scheduler_, rcc_, diag_);
    std::construct_at(&tim3_, Timer::kTim3, scheduler_, rcc_, diag_);
    std::construct_at(&usart1_, "USART1", scheduler_, rcc_, diag_);
    std::construct_at(&adc_, scheduler_, rcc_, diag_,
                      [this](int channel) { return analog_input(channel); });
    std::construct_at(&dma_, scheduler_, rcc_, diag_, dma_port_);
    std::construct_at(&dmamux_, diag_);
    mux_.rebind(pin_functions());
    wire_peripherals();
}

// The links between the peripherals and to the core: made once at construction and again after
// a system reset, when the peripherals are new objects.
void Chip::wire_peripherals() {
    // Clocks and flash timing.
    cpu_.follow_clock(rcc_);
    flash_.on_latency_change([this](unsigned ws) { cpu_.set_flash_wait_states(ws); });
    cpu_.set_flash_wait_states(flash_.latency());
    auto fetch_controls = [this] {
        cpu_.set_flash_fetch(flash_.prefetch_enabled(), flash_.icache_enabled(),
                             flash_.icache_reset());
    };
    flash_.on_acr_write(fetch_controls);
    fetch_controls();

    // Interrupt lines.
    IrqController* nvic = &cpu_.irq_controller();
    rcc_.irq().connect(nvic, kIrqRcc);
    tim1_.irq().connect(nvic, kIrqTim1Update);
    tim1_.irq_cc().connect(nvic, kIrqTim1Cc);
    tim2_.irq().connect(nvic, kIrqTim2);
    tim3_.irq().connect(nvic, kIrqTim3);
    usart1_.irq().connect(nvic, kIrqUsart1);
    adc_.irq().connect(nvic, kIrqAdc1);
    dma_.irq(1).connect(nvic, kIrqDma1Ch1);
    dma_.irq(2).connect(nvic, kIrqDma1Ch2_3);
    dma_.irq(4).connect(nvic, kIrqDma1Ch4_5);

    // Trigger and request links.
    tim2_.on_trgo([this] { adc_.trigger(2); });
    tim3_.on_trgo([this] { adc_.trigger(3); });
    connect_dma_requests(dmamux_, dma_);
    connect_dma_requests(adc_, dmamux_);

    // The PA11/PA12 remap.
    syscfg_.on_remap_change([this] { apply_remap(); });
}

std::vector<PinFunction*> Chip::pin_functions() {
    std::vector<PinFunction*> out;
    for (int n = 1; n <= 4; ++n) {
        out.push_back(&tim1_.channel(n));
        out.push_back(&tim2_.channel(n));
        out.push_back(&tim3_.channel(n));
    }
    out.push_back(&usart1_.tx_pin());
    out.push_back(&usart1_.rx_pin());
    return out;
}

bool Chip::add_signals() {
    for (PinFunction* fn : pin_functions()) mux_.add(*fn);
    return true;
}

Pad* Chip::find_pad(std::string_view name) {
    for (auto& p : pads_) {
        if (p->name() == name) return p.get();
    }
    return nullptr;
}

Pad& Chip::pad(std::string_view name) {
    Pad* p = find_pad(name);
    if (p == nullptr) throw std::out_of_range("no pad named " + std::string(name));
    return *p;
}

const GpioPin* Chip::carrier(const Pad& pad) const {
    for (const GpioPort* port : {&gpioa_, &gpiob_}) {
        for (int n = 0; n < 16; ++n) {
            if (port->pin(n).pad() == &pad) return &port->pin(n);
        }
    }
    return nullptr;
}

void Chip::apply_remap() {
    // The PA11 pad carries port pin PA9 with PA11_RMP, the PA12 pad PA10 with PA12_RMP. Pins
    // that lose their pad let go of it first, so a pad is never held by two pins.
    Pad* want[4] = {
        syscfg_.pa11_remapped() ? find_pad("PA11") : find_pad("PA9"),
        syscfg_.pa12_remapped() ? find_pad("PA12") : find_pad("PA10"),
        syscfg_.pa11_remapped() ? nullptr : find_pad("PA11"),
        syscfg_.pa12_remapped() ? nullptr : find_pad("PA12"),
    };
    for (int k = 0; k < 4; ++k) {
        if (gpioa_.pin(9 + k).pad() != want[k]) gpioa_.connect(9 + k, nullptr);
    }
    for (int k = 0; k < 4; ++k) gpioa_.connect(9 + k, want[k]);
}

AnalogInput Chip::analog_input(int channel) {
    const std::string_view name = adc_channel_pad(channel);
    Pad* p = name.empty() ? nullptr : find_pad(name);
    if (p == nullptr) return {false, 0.0, -1.0};
    const GpioPin* pin = carrier(*p);
    const bool connected = pin != nullptr && pin->mode() == PinMode::Analog;
    if (p->has_analog_source()) return {connected, p->voltage(), p->source_ohms()};
    if (p->floating()) return {connected, p->voltage(), -1.0};
    return {connected, p->voltage(), kDigitalSourceOhms};
}

bool Chip::load_elf(const std::string& path, std::string* error) {
    auto image = ElfImage::read(path, error);
    return image && load(*image, error);
}

bool Chip::load(const ElfImage& image, std::string* error) {
    if (!image.load_into(bus_, error)) return false;
    symbols_ = image.symbols();
    cpu_.invalidate_decoded();
    // The stack check is on for every image that names its stack's bottom: an overflow stops
    // the run with a report instead of running on into a fault or over data.
    if (const auto bottom = symbols_.find("__stack_bottom")) {
        cpu_.set_stack_limit(bottom->address, "__stack_bottom, the bottom of the image's stack");
    } else {
        cpu_.set_stack_limit(0);
    }
    cpu_.reset();
    return true;
}

StopReason Chip::run_until(Picos t) {
    // The core turns `t` into a stop cycle at the clock rate the run starts with; when HCLK
    // changes on the way (the PLL switch) it can stop short of `t`, so carry on from there.
    for (;;) {
        const Picos before = cpu_.now();
        const StopReason reason = cpu_.run_until(t);
        if (reason == StopReason::ResetRequested) {
            system_reset("SYSRESETREQ");
            continue;
        }
        if (reason != StopReason::TimeReached || cpu_.now() >= t || cpu_.now() == before) {
            return reason;
        }
    }
}

bool Chip::read_memory(std::uint32_t addr, void* out, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t v = 0;
        if (!bus_.read(addr + static_cast<std::uint32_t>(k), 1, v)) return false;
        bytes[k] = static_cast<std::uint8_t>(v);
    }
    return true;
}

std::string Chip::coverage_listing() const {
    std::map<std::string, const Device*, std::less<>> devices;
    for (const Bus::Region& r : bus_.regions()) {
        devices.emplace(std::string(r.device->name()), r.device);
    }
    std::string out;
    char line[160];
    for (const auto& [where, counts] : diag_.coverage()) {
        const auto& [device, offset] = where;
        std::string_view reg;
        if (auto it = devices.find(device); it != devices.end()) {
            reg = it->second->register_name(offset);
        }
        if (reg.empty()) reg = other_register_name(device, offset);
        char fallback[16];
        if (reg.empty()) {
            std::snprintf(fallback, sizeof fallback, "+0x%03X", static_cast<unsigned>(offset));
            reg = fallback;
        }
        std::snprintf(line, sizeof line, "%-8s %-10.*s reads %8" PRIu64 "  writes %8" PRIu64 "\n",
                      device.c_str(), static_cast<int>(reg.size()), reg.data(), counts.first,
                      counts.second);
        out += line;
    }
    return out;
}

std::string Chip::diagnostics_listing() const {
    std::string out;
    char line[64];
    auto add = [&](const char* kind, const Diagnostics::Message& m) {
        std::snprintf(line, sizeof line, "%14.3f us  %-13s ", static_cast<double>(m.time_ps) / 1e6,
                      kind);
        out += line + m.device + ": " + m.text + "\n";
    };
    for (const auto& m : diag_.unimplemented_accesses()) add("unimplemented", m);
    for (const auto& m : diag_.warnings()) add("warning", m);
    return out;
}

}  // namespace sim
