#include "models.h"

#include "nor_pair.h"
#include "pxa27x_clock.h"
#include "pxa27x_gpio.h"
#include "pxa3xx_clock.h"
#include "pxa3xx_dfc.h"
#include "pxa3xx_gpio.h"
#include "pxa3xx_mfp.h"
#include "pxa_i2c.h"
#include "rtc_ds1307.h"

namespace sim::devices {

// Every model a profile can name in a [[device]] table's "model".
const std::vector<Model>& models() {
    static const std::vector<Model> all = {
        {"nor-pair", make_nor_pair},       {"pxa27x-clock", make_pxa27x_clock},
        {"pxa27x-gpio", make_pxa27x_gpio}, {"pxa3xx-clock", make_pxa3xx_clock},
        {"pxa3xx-dfc", make_pxa3xx_dfc},   {"pxa3xx-gpio", make_pxa3xx_gpio},
        {"pxa3xx-mfp", make_pxa3xx_mfp},   {"pxa-i2c", make_pxa_i2c},
    };
    return all;
}

// Every chip a profile can name in a [[device.target]] table's "model".
const std::vector<I2cTargetModel>& i2c_target_models() {
    static const std::vector<I2cTargetModel> all = {
        {"ds1307", make_ds1307},
    };
    return all;
}

}  // namespace sim::devices
