// What other device models ask of the processor's clock manager: whether a
// peripheral's clock runs. A unit whose clock is gated does nothing.
#pragma once

namespace sim::devices {

class ClockManager {
public:
    virtual ~ClockManager() = default;
    // Bit `bit` of the clock-enable registers as the processor numbers them:
    // CKEN bit on a PXA27x; on a PXA3xx 0..31 D0CKEN_A, 32..63 D0CKEN_B.
    virtual bool clock_enabled(unsigned bit) const = 0;
};

}  // namespace sim::devices
