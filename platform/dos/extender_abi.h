// The interface between the DOS extender (platform/dos/extender/) and the 32-bit program it runs.
//
// The DOS program file is the extender's MZ stub followed by a static i386 ELF (ET_EXEC, linked
// at 0x00400000; `platform/dos/extender/glue.py --build PROGRAM.ELF OUT.EXE` makes it). The
// extender loads every PT_LOAD into extended memory (bss zero-filled) and runs the program in
// flat 32-bit protected mode: CS, DS, ES and SS cover 4 GiB with a base chosen so that link
// address 0x00400000 is the program's first byte. The entry point is called with EAX = near
// pointer to the ExtenderInfo, ESP = a 16-byte aligned stack of 256 KiB owned by the extender,
// the direction flag clear, interrupts enabled. It never returns; it ends through info->exit.
//
// Privilege: ring 3 in every mode (raw and VCPI: IOPL 3, so port I/O and CLI/STI work; DPMI:
// the host's rules, often IOPL 0, where CLI and STI trap and POPFD/IRETD leave IF alone).
// Interrupts stay enabled in protected mode; in raw mode hardware interrupts are reflected to
// their real-mode handlers. In raw and VCPI mode paging is on: the near addresses below the
// program's image other than the lowMemory window, a guard page between the image and the
// stack, and everything past heapEnd are not mapped, so a null pointer or a stack overflow is a
// page fault (exception 14) for faultHandler; a DPMI 1.0 host gets the guard page taken out
// through 0507h (stackGuard says whether there is one). Use lowMemory for the first MiB, never a
// near address computed otherwise.
//
// CPU: what the extender's check accepts, a 386 (DOSBox with cputype=386 refuses 486
// instructions, and 0.74 has no P6 ones at all: CMOV raises exception 6).
#ifndef TARVINO_PLATFORM_DOS_EXTENDER_ABI_H
#define TARVINO_PLATFORM_DOS_EXTENDER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXTENDER_ABI_VERSION 2u

#define EXTENDER_MODE_RAW 1u   // own mode switch, memory from XMS
#define EXTENDER_MODE_VCPI 2u  // mode switch through an EMS manager's VCPI server
#define EXTENDER_MODE_DPMI 3u  // 32-bit client of a DPMI host

#define EXTENDER_CPU_FPU 0x1u  // cpuFlags: an FPU is present

#define EXTENDER_LINK_BASE 0x00400000u  // the link address of the program's first byte

// faultHandler's exception number for a Ctrl+Break seen at INT 23h/1Bh. It comes as a realInt
// returns (also one raised in a hardware interrupt waits for the next realInt), with the EIP
// that the realInt returns to.
#define EXTENDER_FAULT_BREAK 0x123u

// The DPMI 0300h register block, 50 bytes.
struct RealModeRegs {
  uint32_t edi, esi, ebp, reserved, ebx, edx, ecx, eax;
  uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
} __attribute__((packed));

struct ExtenderInfo {
  uint32_t version;  // EXTENDER_ABI_VERSION
  uint32_t mode;     // EXTENDER_MODE_*
  // Simulates a real-mode software interrupt with the given registers (in/out). Segment
  // registers and flags in and out as in DPMI 0300h; ss:sp zero = the extender's real-mode stack.
  void (*realInt)(uint32_t vector, struct RealModeRegs* regs);  // cdecl
  uint32_t xferSegment;  // real-mode segment of the transfer buffer (offset 0)
  uint32_t xferSize;     // bytes, at least 32 KiB
  uint8_t* xfer;         // near pointer to the same transfer buffer
  uint8_t* lowMemory;    // near pointer at which linear address 0 appears (the first MiB
                         // readable and writable through it: BIOS data area, PSP, environment)
  uint8_t* heapStart;    // memory for sbrk: [heapStart, heapEnd), after the program
  uint8_t* heapEnd;
  uint32_t pspSegment;  // the program's PSP (command tail at PSP:80h, environment segment)
  uint32_t cpuFlags;    // EXTENDER_CPU_*
  // Restores the machine (vectors, A20, XMS, PIC, video state as found) and ends with the code
  // through INT 21h AH=4Ch. Never returns.
  void (*exit)(uint32_t code);  // cdecl
  // Set by the program. A processor exception (0..31) or Ctrl+Break in the program: the
  // extender calls this handler (cdecl) on the top of the program's stack with the exception
  // number (or EXTENDER_FAULT_BREAK), the faulting EIP as a link address, the error code (0
  // where the processor gives none) and the program's ESP at the fault (0 where unknown). The
  // handler does not return (it reports and calls exit). 0 = none: the extender prints a short
  // line and exits with code 255, machine restored.
  void (*faultHandler)(uint32_t exception, uint32_t eip, uint32_t errorCode, uint32_t esp);
  // Elapsed BIOS timer ticks since midnight as DOS keeps them, kept correct also while the
  // program runs in protected mode.
  uint32_t (*biosTicks)(void);  // cdecl
  // The environment's real-mode segment as DOS gave it (PSP:2Ch before the switch: a DPMI
  // host puts a selector there).
  uint32_t environmentSegment;
  // Near address of the stack's lowest byte; the stack grows down from the initial ESP to it.
  uint8_t* stackBottom;
  // 1 when the page below stackBottom is not mapped (an overflow is a page fault); 0 under a
  // DPMI host that cannot take a page out (DPMI 0.9): the program checks its stack itself.
  uint32_t stackGuard;
};

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TARVINO_PLATFORM_DOS_EXTENDER_ABI_H
