#pragma once
// Interrupt request lines from peripherals to the NVIC. Every peripheral request is a level
// ("flag AND enable"): the model asserts it while the condition holds and deasserts it when
// the flag is cleared. The NVIC latches pending state from the level as the architecture says.
namespace sim {

class IrqController {
public:
    virtual ~IrqController() = default;
    virtual void set_irq_level(int irq, bool asserted) = 0;
};

// One line, remembering its level so models can set it on every change of their flags.
class IrqLine {
public:
    IrqLine() = default;
    IrqLine(IrqController* nvic, int irq) : nvic_(nvic), irq_(irq) {}
    void connect(IrqController* nvic, int irq) {
        nvic_ = nvic;
        irq_ = irq;
    }
    void set(bool asserted) {
        if (asserted == level_) return;
        level_ = asserted;
        if (nvic_ != nullptr) nvic_->set_irq_level(irq_, asserted);
    }
    bool level() const { return level_; }
    int number() const { return irq_; }

private:
    IrqController* nvic_ = nullptr;
    int irq_ = -1;
    bool level_ = false;
};

}  // namespace sim
