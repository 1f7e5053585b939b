/*
 * Turns DOS and BIOS services into C functions for the 32-bit program. Most wrappers zero a
 * RealModeRegs, fill in the function number and arguments and hand it to dosInt, which runs the
 * interrupt through the extender and reports the carry flag. Paths and file data share the one
 * transfer buffer, which real-mode code sees at xferSegment:0, so data read must be copied out
 * before the next call that uses it. dosExtender must be set before any of these calls; dosStart
 * does that first. In the cut build the file-changing calls also pass through cutPoint.
 */
#include "platform/dos/runtime/dos_calls.h"

#include <stdlib.h>
#include <string.h>

struct ExtenderInfo* dosExtender;

#ifdef TARVINO_DOS_CUT
// The test build's cut (TARVCUT.EXE; the release programs have none): with TARVINO_CUT=N the
// program ends at once, before the Nth call that changes a file (create, write, commit, close,
// rename, delete; the standard handles 0 to 4 do not count), as if the machine had stopped
// there: no destructor, exit handler or clean-up of the program runs. TARVINO_CUT=0 counts
// only, and the count is written to standard output at the end of the run.
static uint32_t cutCalls, cutAt;
// Stays 0 until the first counted call, so a run that changes no file gets no count line from
// dosExit.
static int cutRead;

static void cutPoint(void) {
  if (!cutRead) {
    const char* value = getenv("TARVINO_CUT");
    cutAt = value ? (uint32_t)strtoul(value, 0, 10) : 0;
    cutRead = 1;
  }
  // The count goes up before the comparison: with TARVINO_CUT=3 two calls go through and the third
  // is never issued.
  if (++cutCalls == cutAt) dosExtender->exit(99);
}

void dosExit(uint32_t code) {
  if (cutRead && cutAt == 0) {
    char line[32];
    int n;
    char digits[12];
    int d = 0;
    uint32_t v = cutCalls;
    // Digits come out lowest first (305 gives 5, 0, 3) and the loop below turns them round. The
    // do-while makes a count of 0 print one digit.
    do digits[d++] = (char)('0' + v % 10); while (v /= 10);
    memcpy(line, "\r\nDOS-CUTS ", 11);
    n = 11;
    while (d) line[n++] = digits[--d];
    line[n++] = '\r';
    line[n++] = '\n';
    uint32_t written;
    dosWrite(1, line, (uint32_t)n, &written);
  }
  dosExtender->exit(code);
  for (;;) {
  }
}
#define CUT(handle) ((handle) > 4 ? cutPoint() : (void)0)
#else
void dosExit(uint32_t code) {
  dosExtender->exit(code);
  for (;;) {
  }
}
#define CUT(handle) ((void)0)
#endif

// The registers come back in regs, which the wrappers read their results from. Bit 0 of the flags
// is carry.
int dosInt(uint32_t vector, struct RealModeRegs* regs) {
  regs->ss = 0;
  regs->sp = 0;
  dosExtender->realInt(vector, regs);
  return regs->flags & 1;
}

static void clear(struct RealModeRegs* r) { memset(r, 0, sizeof *r); }

// Copies a path into the transfer buffer at the given offset; 0 when it does not fit.
static int putPath(const char* path, uint32_t at) {
  size_t n = strlen(path);
  // The limit counts the final zero too, so a path at offset 0 ends before offset 260 and cannot
  // run into the second path that dosRename puts at 512.
  if (n >= 260) return 0;
  memcpy(dosExtender->xfer + at, path, n + 1);
  return 1;
}

static int call21(struct RealModeRegs* r) { return dosInt(0x21, r) ? (int)(r->eax & 0xFFFF) : 0; }

// Puts the path at DS:DX and issues the call, so any other register must be set by the caller
// beforehand. A path that is too long gets 3, path not found, without asking DOS.
static int pathCall(uint16_t ax, const char* path, struct RealModeRegs* r) {
  if (!putPath(path, 0)) return 3;
  r->eax = ax;
  r->ds = (uint16_t)dosExtender->xferSegment;
  r->edx = 0;
  return call21(r);
}

int dosOpen(const char* path, unsigned mode, int* handle) {
  struct RealModeRegs r;
  clear(&r);
  int err = pathCall((uint16_t)(0x3D00 | (mode & 3)), path, &r);
  if (!err) *handle = (int)(r.eax & 0xFFFF);
  return err;
}

int dosCreate(const char* path, int* handle) {
  // There is no handle yet; 5 stands for a handle above the standard ones, so that the call
  // counts.
  CUT(5);
  struct RealModeRegs r;
  clear(&r);
  r.ecx = 0;
  int err = pathCall(0x3C00, path, &r);
  if (!err) *handle = (int)(r.eax & 0xFFFF);
  return err;
}

int dosRead(int handle, void* buffer, uint32_t count, uint32_t* got) {
  uint8_t* to = (uint8_t*)buffer;
  uint32_t done = 0;
  while (done < count) {
    uint32_t chunk = count - done;
    if (chunk > dosExtender->xferSize) chunk = dosExtender->xferSize;
    // DOS takes the count in the 16-bit CX. With a 32768-byte buffer, 100000 bytes go as three
    // full chunks and one of 1696.
    if (chunk > 0xFFF0) chunk = 0xFFF0;
    struct RealModeRegs r;
    clear(&r);
    r.eax = 0x3F00;
    r.ebx = (uint32_t)handle;
    r.ecx = chunk;
    r.ds = (uint16_t)dosExtender->xferSegment;
    int err = call21(&r);
    if (err) {
      *got = done;
      return err;
    }
    uint32_t n = r.eax & 0xFFFF;
    memcpy(to + done, dosExtender->xfer, n);
    done += n;
    // A short chunk means the end of the file, or a line from the console, where another read
    // would wait for more input.
    if (n < chunk) break;
  }
  *got = done;
  return 0;
}

// Returns 0 on a full disk as well, so the caller must compare *written with count. In the cut
// build each chunk counts as a call of its own.
int dosWrite(int handle, const void* data, uint32_t count, uint32_t* written) {
  const uint8_t* from = (const uint8_t*)data;
  uint32_t done = 0;
  // A write of zero bytes would cut the file at its position: never issue one.
  while (done < count) {
    uint32_t chunk = count - done;
    if (chunk > dosExtender->xferSize) chunk = dosExtender->xferSize;
    if (chunk > 0xFFF0) chunk = 0xFFF0;
    CUT(handle);
    memcpy(dosExtender->xfer, from + done, chunk);
    struct RealModeRegs r;
    clear(&r);
    r.eax = 0x4000;
    r.ebx = (uint32_t)handle;
    r.ecx = chunk;
    r.ds = (uint16_t)dosExtender->xferSegment;
    int err = call21(&r);
    if (err) {
      *written = done;
      return err;
    }
    uint32_t n = r.eax & 0xFFFF;
    done += n;
    if (n < chunk) break;  // disk full
  }
  *written = done;
  return 0;
}

int dosSeek(int handle, unsigned whence, int32_t offset, uint32_t* position) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x4200 | (whence & 3);
  r.ebx = (uint32_t)handle;
  // DOS wants the offset split over CX:DX, high half first: -1 becomes FFFFh in both. The new
  // position comes back the same way in DX:AX.
  r.ecx = ((uint32_t)offset >> 16) & 0xFFFF;
  r.edx = (uint32_t)offset & 0xFFFF;
  int err = call21(&r);
  if (!err && position) *position = ((r.edx & 0xFFFF) << 16) | (r.eax & 0xFFFF);
  return err;
}

int dosClose(int handle) {
  CUT(handle);
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x3E00;
  r.ebx = (uint32_t)handle;
  return call21(&r);
}

int dosCommit(int handle) {
  CUT(handle);
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x6800;
  r.ebx = (uint32_t)handle;
  int err = call21(&r);
  // Error 1, invalid function, is the answer of a DOS without this call and counts as success.
  return err == 1 ? 0 : err;
}

int dosIsDevice(int handle) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x4400;
  r.ebx = (uint32_t)handle;
  if (dosInt(0x21, &r)) return 0;
  return (r.edx & 0x80) != 0;
}

int dosDelete(const char* path) {
  CUT(5);
  struct RealModeRegs r;
  clear(&r);
  return pathCall(0x4100, path, &r);
}

int dosRename(const char* from, const char* to) {
  CUT(5);
  struct RealModeRegs r;
  clear(&r);
  // The new name must be in place before pathCall, which puts the old name at offset 0 and issues
  // the interrupt at once.
  if (!putPath(to, 512)) return 3;
  r.es = (uint16_t)dosExtender->xferSegment;
  r.edi = 512;
  return pathCall(0x5600, from, &r);
}

int dosAttributes(const char* path, unsigned* attributes) {
  struct RealModeRegs r;
  clear(&r);
  int err = pathCall(0x4300, path, &r);
  if (!err) *attributes = r.ecx & 0xFFFF;
  return err;
}

int dosChangeDir(const char* path) {
  struct RealModeRegs r;
  clear(&r);
  return pathCall(0x3B00, path, &r);
}

int dosSetDrive(unsigned drive) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x0E00;
  r.edx = drive;
  dosInt(0x21, &r);
  // The drive counts only if it became the current one.
  clear(&r);
  r.eax = 0x1900;
  dosInt(0x21, &r);
  return (r.eax & 0xFF) == drive ? 0 : 15;
}

int dosDriveValid(unsigned drive) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x3600;
  // This call numbers drives from 1 and takes 0 as the current drive, so A: is passed as 1.
  r.edx = drive + 1;
  dosInt(0x21, &r);
  return (r.eax & 0xFFFF) != 0xFFFF;
}

void dosDiskReset(void) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x0D00;
  dosInt(0x21, &r);
}

void dosVersion(uint8_t* major, uint8_t* minor, uint8_t* maker) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x3000;
  dosInt(0x21, &r);
  *major = (uint8_t)(r.eax & 0xFF);
  *minor = (uint8_t)((r.eax >> 8) & 0xFF);
  *maker = (uint8_t)((r.ebx >> 8) & 0xFF);
}

void dosDate(unsigned* year, unsigned* month, unsigned* day) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x2A00;
  dosInt(0x21, &r);
  *year = r.ecx & 0xFFFF;
  *month = (r.edx >> 8) & 0xFF;
  *day = r.edx & 0xFF;
}

void dosTime(unsigned* hour, unsigned* minute, unsigned* second, unsigned* hundredths) {
  struct RealModeRegs r;
  clear(&r);
  r.eax = 0x2C00;
  dosInt(0x21, &r);
  *hour = (r.ecx >> 8) & 0xFF;
  *minute = r.ecx & 0xFF;
  *second = (r.edx >> 8) & 0xFF;
  *hundredths = r.edx & 0xFF;
}

uint32_t dosTicks(void) {
  // The BIOS count restarts at midnight after 0x1800B0 ticks.
  static uint32_t last, days, started;
  uint32_t now = dosExtender->biosTicks();
  if (!started) {
    started = 1;
    last = now;
  }
  // A count lower than the last one means midnight has passed. From 0x1800A0 to 0x10 the result
  // goes to 0x1800C0, 32 ticks on. Two midnights between calls would count as one, so it must be
  // called at least daily.
  if (now < last) ++days;
  last = now;
  return days * 0x1800B0u + now;
}
