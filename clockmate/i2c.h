/*
 * I2C master over the processor's I2C unit (PXA27x and PXA3xx), by polling.
 *
 * The unit's registers are reached from IBMR (0x40301680) through one
 * register mapping made by I2cInit and kept for the life of the process.
 * The caller holds the system-wide mutex "I2C" from before I2cInit until
 * after its last transfer; nothing here takes a lock.
 *
 * Every transfer returns 1 on success and 0 on failure. A transfer fails when
 * an awaited status bit does not come within its number of polls (1 ms apart),
 * when a byte the unit sends (address or data) is not acknowledged by the
 * device, or when I2cInit could not map the unit.
 */
#ifndef TESSARO_CLOCKMATE_I2C_H
#define TESSARO_CLOCKMATE_I2C_H

#include "ce.h"

/* As the address of I2cWrite: the current transfer goes on, no START and no
   address byte. As the register number of I2cReadRegisters and
   I2cWriteRegisters: no register number is sent. */
#define I2C_NONE 0xFF

/* The unit's registers: physical address of IBMR and word offsets from it. */
#define I2C_IBMR_PHYSICAL 0x40301680u
#define I2C_IDBR_OFFSET 0x08u /* byte to send / byte received */
#define I2C_ICR_OFFSET 0x10u  /* control */
#define I2C_ISR_OFFSET 0x18u  /* status, cleared by writing ones */
#define I2C_ISAR_OFFSET 0x20u /* the unit's own slave address */

/* ICR bits. */
#define I2C_ICR_START 0x0001u
#define I2C_ICR_STOP 0x0002u
#define I2C_ICR_ACKNAK 0x0004u /* 1: do not acknowledge the byte received */
#define I2C_ICR_TB 0x0008u     /* transfer byte */
#define I2C_ICR_SCLE 0x0020u
#define I2C_ICR_IUE 0x0040u
#define I2C_ICR_ALDIE 0x1000u
#define I2C_ICR_UR 0x4000u /* unit reset */

/* ISR bits. */
#define I2C_ISR_ACKNAK 0x0002u /* the last byte sent was not acknowledged */
#define I2C_ISR_ALD 0x0020u    /* arbitration lost */
#define I2C_ISR_ITE 0x0040u    /* transmit buffer empty */
#define I2C_ISR_IRF 0x0080u    /* receive buffer full */
#define I2C_ISR_BED 0x0400u    /* bus error: no acknowledge as master */

/* Slave address the unit answers to; nothing on the module's bus uses it. */
#define I2C_OWN_ADDRESS 0x12u

/* Polls of each wait: ITE after START and address, ITE after a data byte,
   IRF after a received byte. */
#define I2C_POLLS_ADDRESS 20u
#define I2C_POLLS_SEND 250u
#define I2C_POLLS_RECEIVE 60u

void I2cInit(void);
BOOL I2cWaitTransmitEmpty(unsigned polls);
BOOL I2cWaitReceiveFull(unsigned polls);
BOOL I2cWrite(unsigned address, const BYTE *bytes, unsigned count, BOOL stop);
BOOL I2cRead(unsigned address, BYTE *buffer, unsigned count, BOOL stop);
BOOL I2cReadRegisters(unsigned address, BYTE *buffer, unsigned reg, unsigned count);
BOOL I2cWriteRegisters(unsigned address, const BYTE *bytes, unsigned reg, unsigned count);

#if !defined(TESSARO_TARGET)
/* Simulated module only: forget the mapping, as the end of the process would
   (tests attach many modules in one process). */
void I2cTestReset(void);
#endif

#endif /* TESSARO_CLOCKMATE_I2C_H */
