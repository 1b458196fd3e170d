/*
 * Start-up of the bare-metal test programs (ARM state, ARMv5TE and later).
 *
 * The loader enters at _start in a privileged mode with the MMU and caches
 * off. We take supervisor mode with interrupts masked, set the stack from the
 * linker script, clear .bss, run the static constructors and call
 * BareMetalMain; its result becomes the semihosting exit status.
 */
        .section .text.start, "ax"
        .arm
        .align  2
        .global _start
        .type   _start, %function
_start:
        msr     cpsr_c, #0xD3           /* SVC mode, IRQ and FIQ masked */
        ldr     sp, =__stack_top
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        ldr     r4, =__init_array_start
        ldr     r5, =__init_array_end
2:      cmp     r4, r5
        bhs     3f
        ldr     r3, [r4], #4
        mov     lr, pc
        bx      r3
        b       2b
3:      bl      BareMetalMain
        bl      BareMetalExit
4:      b       4b
        .size   _start, . - _start

/* One semihosting call: r0 the operation, r1 its argument block. QEMU
   answers the ARM-state SVC 0x123456 when started with -semihosting. */
        .text
        .global SemihostCall
        .type   SemihostCall, %function
SemihostCall:
        svc     0x123456
        bx      lr
        .size   SemihostCall, . - SemihostCall

/* Page tables: domain 0 as manager (no permission checks, so the same
   descriptors serve the ARMv5 and the ARMv6/v7 table formats), the table
   base, then the MMU on. */
        .global MmuEnable
        .type   MmuEnable, %function
MmuEnable:
        mov     r1, #3
        mcr     p15, 0, r1, c3, c0, 0   /* DACR: domain 0 manager */
        mcr     p15, 0, r0, c2, c0, 0   /* TTBR0 */
        mov     r1, #0
        mcr     p15, 0, r1, c8, c7, 0   /* invalidate the TLBs */
        mrc     p15, 0, r1, c1, c0, 0
        orr     r1, r1, #1              /* M */
        orr     r1, r1, #0x2000         /* V: vectors at 0xFFFF0000 */
        mcr     p15, 0, r1, c1, c0, 0
        mrc     p15, 0, r1, c2, c0, 0   /* XScale: wait for the CP15 write */
        mov     r1, r1
        sub     pc, pc, #4
        bx      lr
        .size   MmuEnable, . - MmuEnable

        .global TlbFlush
        .type   TlbFlush, %function
TlbFlush:
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0
        mrc     p15, 0, r0, c2, c0, 0
        mov     r0, r0
        sub     pc, pc, #4
        bx      lr
        .size   TlbFlush, . - TlbFlush

/* Exception vectors, mapped at 0xFFFF0000 (high vectors) by the page tables:
   physical 0 is flash on both machines. Every exception but the reset ends
   the run through BareMetalFault with its kind and the fault address. */
        .section .text.vectors, "ax"
        .align  12
        .global __vectors
__vectors:
        /* Run at 0xFFFF0000: only loads of absolute addresses, which reach
           the handlers at their own (flat-mapped) addresses. */
        b       .                       /* reset: not taken */
        ldr     pc, vector_undefined
        ldr     pc, vector_swi
        ldr     pc, vector_prefetch
        ldr     pc, vector_data
        b       .
        ldr     pc, vector_irq
        ldr     pc, vector_irq
vector_undefined:       .word   fault_undefined
vector_swi:             .word   fault_swi
vector_prefetch:        .word   fault_prefetch
vector_data:            .word   fault_data
vector_irq:             .word   fault_irq
fault_undefined:
        mov     r0, #1
        sub     r1, lr, #4
        b       fault_common
fault_swi:
        mov     r0, #2
        sub     r1, lr, #4
        b       fault_common
fault_prefetch:
        mov     r0, #3
        sub     r1, lr, #4
        b       fault_common
fault_data:
        mov     r0, #4
        mrc     p15, 0, r1, c6, c0, 0   /* FAR: the address accessed */
        sub     r2, lr, #8              /* the instruction */
        b       fault_common
fault_irq:
        mov     r0, #5
        sub     r1, lr, #4
fault_common:
        msr     cpsr_c, #0xD3           /* back to SVC mode with its stack */
        ldr     sp, =__stack_top
        bl      BareMetalFault
        b       .
