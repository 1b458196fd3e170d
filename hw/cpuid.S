/*
 * Coprocessor accessors of the XScale core (ARMv5TE, ARM state).
 *
 * GetCpuProduct:   product number, bits 9..4 of the main ID register
 *                  (coprocessor 15, register 0: mrc p15, 0, rd, c0, c0, 0)
 * CpuReadMainId:   the whole main ID register
 * CpuReadCclkcfg / CpuWriteCclkcfg: core clock configuration (CP14 register 6)
 * CpuReadPwrmode / CpuWritePwrmode: power mode (CP14 register 7)
 * CpuReadControlBit26: bit 26 (0x04000000) of the CP15 control register
 */
        .text
        .arm
        .align  2

        .global GetCpuProduct
        .type   GetCpuProduct, %function
GetCpuProduct:
        mrc     p15, 0, r0, c0, c0, 0
        mov     r0, r0, lsr #4
        and     r0, r0, #0x3F
        bx      lr
        .size   GetCpuProduct, . - GetCpuProduct

        .global CpuReadMainId
        .type   CpuReadMainId, %function
CpuReadMainId:
        mrc     p15, 0, r0, c0, c0, 0
        bx      lr
        .size   CpuReadMainId, . - CpuReadMainId

        .global CpuReadCclkcfg
        .type   CpuReadCclkcfg, %function
CpuReadCclkcfg:
        mrc     p14, 0, r0, c6, c0, 0
        bx      lr
        .size   CpuReadCclkcfg, . - CpuReadCclkcfg

        .global CpuWriteCclkcfg
        .type   CpuWriteCclkcfg, %function
CpuWriteCclkcfg:
        mcr     p14, 0, r0, c6, c0, 0
        bx      lr
        .size   CpuWriteCclkcfg, . - CpuWriteCclkcfg

        .global CpuReadPwrmode
        .type   CpuReadPwrmode, %function
CpuReadPwrmode:
        mrc     p14, 0, r0, c7, c0, 0
        bx      lr
        .size   CpuReadPwrmode, . - CpuReadPwrmode

        .global CpuWritePwrmode
        .type   CpuWritePwrmode, %function
CpuWritePwrmode:
        mcr     p14, 0, r0, c7, c0, 0
        bx      lr
        .size   CpuWritePwrmode, . - CpuWritePwrmode

        .global CpuReadControlBit26
        .type   CpuReadControlBit26, %function
CpuReadControlBit26:
        mrc     p15, 0, r0, c1, c0, 0
        and     r0, r0, #0x04000000
        bx      lr
        .size   CpuReadControlBit26, . - CpuReadControlBit26
