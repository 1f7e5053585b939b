// DOS services for the 32-bit program behind the extender: every call goes through the
// extender's realInt with the transfer buffer in conventional memory. Used by the C library's
// system calls and by the DOS platform layer. Functions return 0 or the DOS error code.
#ifndef TARVINO_PLATFORM_DOS_RUNTIME_DOS_CALLS_H
#define TARVINO_PLATFORM_DOS_RUNTIME_DOS_CALLS_H

#include <stdint.h>

#include "platform/dos/extender_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern struct ExtenderInfo* dosExtender;

// The stack check: every function of the program (compiled with -pg -mfentry) starts with a
// call of __fentry__, which compares ESP with dosStackLimit, STACK_RESERVE above the stack's
// bottom; below it, faultHandler gets DOS_FAULT_STACK with the function's address. No function
// of the program has a frame above half the reserve (-Wframe-larger-than), so an overflow is
// caught before it leaves the stack, under every host. 0 turns the check off (the fault report
// runs on a stack of its own, below the program's).
#define DOS_FAULT_STACK 0x124u
#define STACK_RESERVE (32u * 1024u)
extern uint32_t dosStackLimit;

// A real-mode software interrupt; returns the carry flag.
int dosInt(uint32_t vector, struct RealModeRegs* regs);

int dosOpen(const char* path, unsigned mode, int* handle);  // 3Dh, mode 0 read, 1 write, 2 both
int dosCreate(const char* path, int* handle);               // 3Ch, empties an existing file
int dosRead(int handle, void* buffer, uint32_t count, uint32_t* got);
int dosWrite(int handle, const void* data, uint32_t count, uint32_t* written);
int dosSeek(int handle, unsigned whence, int32_t offset, uint32_t* position);
int dosClose(int handle);
int dosCommit(int handle);  // 68h; quietly nothing before DOS 3.3
int dosIsDevice(int handle);
int dosDelete(const char* path);
int dosRename(const char* from, const char* to);
int dosAttributes(const char* path, unsigned* attributes);  // 4300h
int dosChangeDir(const char* path);
int dosSetDrive(unsigned drive);    // 0 = A:
int dosDriveValid(unsigned drive);  // 1 when the drive exists (0 = A:)
void dosDiskReset(void);
void dosVersion(uint8_t* major, uint8_t* minor, uint8_t* maker);
void dosDate(unsigned* year, unsigned* month, unsigned* day);
void dosTime(unsigned* hour, unsigned* minute, unsigned* second, unsigned* hundredths);
// Ends the program through the extender (in the test build TARVCUT.EXE first the count of
// file-changing calls when asked for, see dos_calls.c).
void dosExit(uint32_t code) __attribute__((noreturn));
// Bytes of the extender's memory above the heap's break (syscalls.c).
uint32_t dosHeapLeft(void);
// Timer ticks since the start of the program (18.2 per second), across midnight.
uint32_t dosTicks(void);

#ifdef __cplusplus
}
#endif

#endif
