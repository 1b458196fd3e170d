#include "i2c.h"

#include "hw/clock.h"
#include "hw/cpu.h"
#include "hw/gpio.h"
#include "hw/regmap.h"
#include "mmio.h"

/* Pins that carry SCL and SDA (alternate function 1). */
#define I2C_PXA27X_SCL 117u
#define I2C_PXA27X_SDA 118u
#define I2C_PXA3XX_SCL 32u
#define I2C_PXA3XX_SDA 33u
#define I2C_PIN_FUNCTION 1u

/* ICR with ALDIE and STOP cleared: the form a new START is written from. */
#define I2C_ICR_START_MASK 0xFFFFEFFDu

/* IBMR as mapped; NULL until I2cInit has mapped the unit, and for good when
   the mapping failed: every transfer then fails without a register access. */
static volatile DWORD *I2cBase;

static volatile DWORD *I2cRegister(DWORD offset) { return I2cBase + offset / 4; }

static DWORD I2cReadIcr(void) { return MmioRead32(I2cRegister(I2C_ICR_OFFSET)); }
static void I2cWriteIcr(DWORD value) { MmioWrite32(I2cRegister(I2C_ICR_OFFSET), value); }

void I2cInit(void) {
    if (I2cBase == NULL) I2cBase = MapRegisterPage(I2C_IBMR_PHYSICAL);
    if (I2cBase == NULL) return;

    /* Hold the unit in reset while its clock and pins are set up. */
    I2cWriteIcr(I2C_ICR_UR);
    ClockInit();
    ClockEnable(CLOCK_UNIT_I2C, 1);
    GpioInit();
    if (GetCpuProduct() == CPU_PRODUCT_PXA27X) {
        GpioSetFunction(I2C_PXA27X_SCL, I2C_PIN_FUNCTION, 1);
        GpioSetFunction(I2C_PXA27X_SDA, I2C_PIN_FUNCTION, 1);
    } else {
        GpioSetFunction(I2C_PXA3XX_SCL, I2C_PIN_FUNCTION, 1);
        GpioSetFunction(I2C_PXA3XX_SDA, I2C_PIN_FUNCTION, 1);
    }
    MmioWrite32(I2cRegister(I2C_ISAR_OFFSET), I2C_OWN_ADDRESS);
    /* Enable the unit and drive SCL, which releases UR; standard speed
       (FM clear), no interrupt enables. */
    I2cWriteIcr(I2C_ICR_IUE | I2C_ICR_SCLE);
}

/* Polls ISR for `bit`, up to `polls` times 1 ms apart. When it comes, the
   value read is written back with the bit set: that clears it and every other
   write-one-to-clear status bit that was set. An arbitration loss seen with
   ITE is acknowledged as well. `status` receives the value read. */
static BOOL I2cWaitStatus(DWORD bit, unsigned polls, DWORD *status) {
    volatile DWORD *isr;
    unsigned i;
    if (I2cBase == NULL) return FALSE;
    isr = I2cRegister(I2C_ISR_OFFSET);
    for (i = 0; i < polls; ++i) {
        DWORD value = MmioRead32(isr);
        if (value & bit) {
            MmioWrite32(isr, value | bit);
            if (bit == I2C_ISR_ITE && (value & I2C_ISR_ALD))
                MmioWrite32(isr, MmioRead32(isr) | I2C_ISR_ALD);
            if (status != NULL) *status = value;
            return TRUE;
        }
        Sleep(1);
    }
    return FALSE;
}

BOOL I2cWaitTransmitEmpty(unsigned polls) { return I2cWaitStatus(I2C_ISR_ITE, polls, NULL); }

BOOL I2cWaitReceiveFull(unsigned polls) { return I2cWaitStatus(I2C_ISR_IRF, polls, NULL); }

/* After a byte sent: ITE must come, and the device must have acknowledged
   the byte. The unit reports a missing acknowledge with ACKNAK and, as bus
   master, BED in the same status; a byte nobody took is a failed transfer,
   not a success that wrote nowhere. */
static BOOL I2cWaitSent(unsigned polls) {
    DWORD status = 0;
    if (!I2cWaitStatus(I2C_ISR_ITE, polls, &status)) return FALSE;
    return (status & (I2C_ISR_ACKNAK | I2C_ISR_BED)) == 0;
}

/* START and the address byte (a repeated START inside a transfer). */
static BOOL I2cSendAddress(unsigned address, DWORD direction) {
    MmioWrite32(I2cRegister(I2C_IDBR_OFFSET), (((address & 0xFFu) << 1) | direction) & 0xFFu);
    I2cWriteIcr((I2cReadIcr() & I2C_ICR_START_MASK) | I2C_ICR_START | I2C_ICR_TB);
    return I2cWaitSent(I2C_POLLS_ADDRESS);
}

BOOL I2cWrite(unsigned address, const BYTE *bytes, unsigned count, BOOL stop) {
    unsigned i;
    if (I2cBase == NULL || (bytes == NULL && count != 0)) return FALSE;
    if ((address & 0xFFu) != I2C_NONE && !I2cSendAddress(address, 0)) return FALSE;
    for (i = 0; i < count; ++i) {
        DWORD icr;
        MmioWrite32(I2cRegister(I2C_IDBR_OFFSET), bytes[i]);
        icr = (I2cReadIcr() & ~(DWORD)I2C_ICR_START) | I2C_ICR_TB | I2C_ICR_ALDIE;
        if (stop && i + 1 == count)
            icr |= I2C_ICR_STOP;
        else
            icr &= ~(DWORD)I2C_ICR_STOP;
        I2cWriteIcr(icr);
        if (!I2cWaitSent(I2C_POLLS_SEND)) return FALSE;
    }
    I2cWriteIcr(I2cReadIcr() & ~(DWORD)I2C_ICR_STOP);
    return TRUE;
}

BOOL I2cRead(unsigned address, BYTE *buffer, unsigned count, BOOL stop) {
    unsigned i;
    /* A read of no byte would leave the device driving the bus with nothing
       to end it: refused before the bus is touched. */
    if (I2cBase == NULL || buffer == NULL || count == 0) return FALSE;
    if (!I2cSendAddress(address, 1)) return FALSE;
    for (i = 0; i < count; ++i) {
        DWORD icr = (I2cReadIcr() & ~(DWORD)I2C_ICR_START) | I2C_ICR_TB | I2C_ICR_ALDIE;
        if (i + 1 == count) {
            /* The last byte is not acknowledged: that tells the device to
               let go of SDA, so that the STOP (or a repeated START) can come. */
            icr |= I2C_ICR_ACKNAK;
            if (stop)
                icr |= I2C_ICR_STOP;
            else
                icr &= ~(DWORD)I2C_ICR_STOP;
        } else {
            icr &= ~(DWORD)(I2C_ICR_ACKNAK | I2C_ICR_STOP);
        }
        I2cWriteIcr(icr);
        if (!I2cWaitStatus(I2C_ISR_IRF, I2C_POLLS_RECEIVE, NULL)) return FALSE;
        buffer[i] = (BYTE)(MmioRead32(I2cRegister(I2C_IDBR_OFFSET)) & 0xFFu);
    }
    I2cWriteIcr(I2cReadIcr() & ~(DWORD)(I2C_ICR_STOP | I2C_ICR_ACKNAK));
    return TRUE;
}

BOOL I2cReadRegisters(unsigned address, BYTE *buffer, unsigned reg, unsigned count) {
    if (buffer == NULL || count == 0) return FALSE;
    if ((reg & 0xFFu) != I2C_NONE) {
        BYTE number = (BYTE)(reg & 0xFFu);
        if (!I2cWrite(address, &number, 1, FALSE)) return FALSE;
    }
    return I2cRead(address, buffer, count, TRUE);
}

BOOL I2cWriteRegisters(unsigned address, const BYTE *bytes, unsigned reg, unsigned count) {
    if (bytes == NULL && count != 0) return FALSE;
    if ((reg & 0xFFu) != I2C_NONE) {
        BYTE number = (BYTE)(reg & 0xFFu);
        if (!I2cWrite(address, &number, 1, FALSE)) return FALSE;
        return I2cWrite(I2C_NONE, bytes, count, TRUE);
    }
    return I2cWrite(address, bytes, count, TRUE);
}

#if !defined(TESSARO_TARGET)
void I2cTestReset(void) { I2cBase = NULL; }
#endif
