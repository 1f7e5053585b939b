// A test program for the extender: freestanding, one case per run, chosen by the command tail.
//   HELLO          prints through INT 21h AH=40h
//   EXIT n         ends with exit(n); EXIT4C n through INT 21h AH=4Ch by realInt
//   MEM            a large bss (zero at start) and the whole heap written and read back
//   LOOP n         n realInt round trips, checking the registers come back
//   OWNSTACK       realInt with the caller's real-mode stack
//   FAULT kind     DIVIDE, UD2, GP, INT3, INTN, NULL, NULLW, HEAPEND, STACK, NULLREGS, BRK1B; with a handler that prints what it got
//   BARE kind      the same without a handler (the extender reports, exit 255)
//   TWICE kind     the same with a handler that faults itself
//   LATEBREAK kind the same with a handler that sees Ctrl+Break while it reports
//   TICKS          biosTicks advance with the timer's reloads during a protected-mode loop
//   BREAK n        Ctrl+Break raised through INT 1Bh or 23h in real mode
//   SPINBREAK      Ctrl+Break raised in a hardware interrupt (BRKKEY.COM, armed on the create
//                  of SPIN.TMP, in the timer's interrupt) while the program computes: it
//                  comes when the program next calls DOS
//   VIDEO          switches to mode 13h and exits (the extender restores the mode)
//   INFO           prints the ExtenderInfo fields
//   ENV            the program's path from the environment segment the extender kept, and
//                  whether PSP:2Ch still holds that segment (a DPMI host puts a selector there)
#include "extender_abi.h"

typedef unsigned int u32;

static struct ExtenderInfo* X;

void* memset(void* d, int c, unsigned n) {
  unsigned char* p = d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, unsigned n) {
  unsigned char* p = d;
  const unsigned char* q = s;
  while (n--) *p++ = *q++;
  return d;
}

static void dosInt(u32 vector, struct RealModeRegs* r) { X->realInt(vector, r); }

static void write(const char* s, u32 n) {
  struct RealModeRegs r;
  memset(&r, 0, sizeof r);
  memcpy(X->xfer, s, n);
  r.eax = 0x4000;
  r.ebx = 1;
  r.ecx = n;
  r.edx = 0;
  r.ds = (unsigned short)X->xferSegment;
  dosInt(0x21, &r);
}

static u32 len(const char* s) {
  u32 n = 0;
  while (s[n]) n++;
  return n;
}
static void puts_(const char* s) { write(s, len(s)); }
static void hex(u32 v) {
  char b[9];
  for (int i = 7; i >= 0; i--, v >>= 4) b[i] = "0123456789ABCDEF"[v & 15];
  b[8] = 0;
  puts_(b);
}
static void dec(u32 v) {
  char b[11];
  int i = 10;
  b[i] = 0;
  do b[--i] = (char)('0' + v % 10); while (v /= 10);
  puts_(b + i);
}

static char tail[128];
static const char* args;

static int word(const char* w) {
  u32 n = len(w);
  for (u32 i = 0; i < n; i++)
    if (args[i] != w[i]) return 0;
  if (args[n] != ' ' && args[n] != 0) return 0;
  args += n;
  while (*args == ' ') args++;
  return 1;
}
static u32 number(void) {
  u32 v = 0;
  while (*args >= '0' && *args <= '9') v = v * 10 + (u32)(*args++ - '0');
  while (*args == ' ') args++;
  return v;
}

static unsigned char big[4u << 20];  // bss
static volatile u32 sink;

extern char site_divide[], site_ud2[], site_gp[], site_int3[], site_intn[], site_null[],
    site_nullw[], site_heapend[];
static u32 expected;

static void onFault(u32 exception, u32 eip, u32 errorCode, u32 esp) {
  (void)esp;
  puts_("fault ");
  hex(exception);
  puts_(" at ");
  hex(eip);
  puts_(eip == expected ? " (site)" : " (elsewhere)");
  puts_(" code ");
  hex(errorCode);
  puts_("\r\n");
  X->exit(42);
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
static u32 deep(u32 n) {
  volatile char frame[4000];
  frame[n % 4000] = (char)n;
  return deep(n + 1) + frame[0];
}

static void onFaultAgain(u32 exception, u32 eip, u32 errorCode, u32 esp) {
  (void)exception, (void)eip, (void)errorCode, (void)esp;
  __asm__ volatile("ud2");
}

static void onFaultBreak(u32 exception, u32 eip, u32 errorCode, u32 esp) {
  (void)eip, (void)errorCode, (void)esp;
  struct RealModeRegs r;
  memset(&r, 0, sizeof r);
  dosInt(0x1B, &r);
  puts_("reported ");
  hex(exception);
  puts_("\r\n");
  X->exit(43);
}

static volatile u32 spun;

static void onFaultSpin(u32 exception, u32 eip, u32 errorCode, u32 esp) {
  (void)eip, (void)errorCode, (void)esp;
  puts_("fault ");
  hex(exception);
  puts_(spun ? " after the spin\r\n" : " during the spin\r\n");
  X->exit(42);
}

// The EIP a handler gets: the faulting instruction, or the next one for a trap (int3).
static void fault(void) {
  const char* kind = args;
  if (word("DIVIDE")) {
    expected = (u32)site_divide;
    __asm__ volatile("xor %%edx, %%edx\n xor %%ecx, %%ecx\n mov $1, %%eax\n"
                     "site_divide: divl %%ecx" ::: "eax", "ecx", "edx");
  } else if (word("UD2")) {
    expected = (u32)site_ud2;
    __asm__ volatile("site_ud2: ud2");
  } else if (word("GP")) {
    // a selector beyond the descriptor table
    expected = (u32)site_gp;
    __asm__ volatile("mov $0xFFF8, %%eax\n site_gp: mov %%eax, %%fs" ::: "eax");
  } else if (word("INT3")) {
    expected = (u32)site_int3 + 1;
    __asm__ volatile("site_int3: int3");
  } else if (word("NULL")) {
    expected = (u32)site_null;
    __asm__ volatile("xor %%eax, %%eax\n site_null: mov (%%eax), %%eax" ::: "eax");
  } else if (word("NULLW")) {
    expected = (u32)site_nullw;
    __asm__ volatile("mov $0x10, %%eax\n site_nullw: movl $1, (%%eax)" ::: "eax", "memory");
  } else if (word("HEAPEND")) {
    expected = (u32)site_heapend;
    __asm__ volatile("site_heapend: mov (%0), %0" ::"r"(X->heapEnd));
  } else if (word("NULLREGS")) {
    // a fault inside the extender (realInt reading the registers)
    X->realInt(0x21, (struct RealModeRegs*)0);
  } else if (word("BRK1B")) {
    // Ctrl+Break as the BIOS raises it, seen when realInt returns
    struct RealModeRegs r;
    memset(&r, 0, sizeof r);
    dosInt(0x1B, &r);
  } else if (word("STACK")) {
    deep(0);
  } else if (word("INTN")) {
    // a vector without a gate
    expected = (u32)site_intn;
    __asm__ volatile("site_intn: int $0x99");
  }
  puts_("no fault: ");
  puts_(kind);
  puts_("\r\n");
  X->exit(1);
}

// Channel 0 of the timer: its counter, latched (it counts down and reloads at each period).
static unsigned pitCounter(void) {
  unsigned char lo, hi;
  __asm__ volatile("xor %%al, %%al\n outb %%al, $0x43\n inb $0x40, %%al" : "=a"(lo));
  __asm__ volatile("inb $0x40, %%al" : "=a"(hi));
  return (unsigned)hi << 8 | lo;
}

void xmain(struct ExtenderInfo* info);
void xmain(struct ExtenderInfo* info) {
  X = info;
  unsigned char* psp = X->lowMemory + X->pspSegment * 16;
  u32 n = psp[0x80];
  if (n > 126) n = 126;
  u32 j = 0;
  for (u32 i = 0; i < n; i++) {
    char c = (char)psp[0x81 + i];
    if (c == '\r') break;
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    if (j || c != ' ') tail[j++] = c;
  }
  tail[j] = 0;
  args = tail;

  if (word("HELLO")) {
    puts_("Hello from protected mode\r\n");
    X->exit(0);
  }
  if (word("EXIT")) X->exit(number());
  if (word("EXIT4C")) {
    struct RealModeRegs r;
    memset(&r, 0, sizeof r);
    r.eax = 0x4C00 | (number() & 0xFF);
    dosInt(0x21, &r);
    puts_("returned from AH=4Ch\r\n");
    X->exit(1);
  }
  if (word("INFO")) {
    puts_("version ");
    dec(X->version);
    puts_(" mode ");
    dec(X->mode);
    puts_(" xfer ");
    dec(X->xferSize);
    puts_(" heap ");
    dec((u32)(X->heapEnd - X->heapStart) >> 10);
    puts_(" KiB fpu ");
    dec(X->cpuFlags & 1);
    puts_(" guard ");
    dec(X->stackGuard);
    puts_("\r\n");
    X->exit(0);
  }
  if (word("ENV")) {
    const char* env = (const char*)X->lowMemory + X->environmentSegment * 16;
    while (*env) env += len(env) + 1;
    puts_("path ");
    puts_(env + 3);
    unsigned short inPsp = *(unsigned short*)(psp + 0x2C);
    puts_(inPsp == X->environmentSegment ? " psp segment\r\n" : " psp selector\r\n");
    X->exit(0);
  }
  if (word("MEM")) {
    for (u32 i = 0; i < sizeof big; i++)
      if (big[i]) {
        puts_("bss not zero\r\n");
        X->exit(1);
      }
    for (u32 i = 0; i < sizeof big; i += 4096) big[i] = (unsigned char)(i >> 12);
    u32* h = (u32*)X->heapStart;
    u32 words = (u32)(X->heapEnd - X->heapStart) / 4;
    for (u32 i = 0; i < words; i++) h[i] = i * 2654435761u;
    for (u32 i = 0; i < words; i++)
      if (h[i] != i * 2654435761u) {
        puts_("heap word differs at ");
        hex(i * 4);
        puts_("\r\n");
        X->exit(1);
      }
    for (u32 i = 0; i < sizeof big; i += 4096)
      if (big[i] != (unsigned char)(i >> 12)) {
        puts_("bss overwritten\r\n");
        X->exit(1);
      }
    puts_("heap ");
    dec(words >> 8);
    puts_(" KiB ok\r\n");
    X->exit(0);
  }
  if (word("LOOP")) {
    u32 count = number();
    for (u32 i = 0; i < count; i++) {
      struct RealModeRegs r;
      memset(&r, 0, sizeof r);
      r.eax = 0x3300;  // get the break state: DL out, the rest kept
      r.ebx = i;
      r.esi = ~i;
      r.edi = i ^ 0x5A5A5A5A;
      r.ebp = i * 3;
      r.es = (unsigned short)i;
      dosInt(0x21, &r);
      if ((r.eax & 0xFFFF) != 0x3300 || r.ebx != i || r.esi != ~i ||
          r.edi != (i ^ 0x5A5A5A5A) || r.ebp != i * 3 || r.es != (unsigned short)i ||
          (r.edx & 0xFF) > 1) {
        puts_("registers differ in round trip ");
        dec(i);
        puts_("\r\n");
        X->exit(1);
      }
    }
    puts_("round trips ");
    dec(count);
    puts_("\r\n");
    X->exit(0);
  }
  if (word("OWNSTACK")) {
    // realInt on a real-mode stack of the caller's: the top of the transfer buffer
    memset(X->xfer, 0, X->xferSize);
    struct RealModeRegs r;
    memset(&r, 0, sizeof r);
    r.eax = 0x3300;
    r.ss = (unsigned short)X->xferSegment;
    r.sp = (unsigned short)X->xferSize;
    dosInt(0x21, &r);
    u32 used = 0;
    for (u32 i = X->xferSize - 16; i < X->xferSize; i++) used |= X->xfer[i];
    puts_(used && (r.eax & 0xFFFF) == 0x3300 ? "own stack used\r\n" : "own stack not used\r\n");
    X->exit(used ? 0 : 1);
  }
  if (word("FAULT")) {
    X->faultHandler = onFault;
    fault();
  }
  if (word("BARE")) fault();
  if (word("LATEBREAK")) {
    // Ctrl+Break while the handler reports: the report is finished
    X->faultHandler = onFaultBreak;
    fault();
  }
  if (word("TWICE")) {
    // the handler faults too: the extender reports and ends with 255
    X->faultHandler = onFaultAgain;
    fault();
  }
  if (word("TICKS")) {
    // The timer's reloads seen by polling its counter against the BIOS tick count: both run
    // on DOSBox's emulated time, so a busy host slows them alike. The BIOS programs channel 0
    // in mode 3 (two reloads per IRQ 0) or mode 2 (one); ticks lost while protected mode runs
    // would leave the count at next to nothing.
    u32 t1 = X->biosTicks();
    u32 reloads = 0;
    unsigned last = pitCounter();
    while (reloads < 72) {
      unsigned now = pitCounter();
      if (now > last) reloads++;
      last = now;
      sink++;
    }
    u32 t2 = X->biosTicks();
    int ok = t2 - t1 >= reloads / 2 - 4 && t2 - t1 <= reloads + 4;
    puts_("ticks ");
    dec(t2 - t1);
    puts_(ok ? " ok\r\n" : " wrong\r\n");
    X->exit(ok ? 0 : 1);
  }
  if (word("BREAK")) {
    // the real-mode break interrupt as the BIOS (1B) or DOS (23) raises it
    X->faultHandler = onFault;
    struct RealModeRegs r;
    memset(&r, 0, sizeof r);
    dosInt(number() == 23 ? 0x23 : 0x1B, &r);
    puts_("no break seen\r\n");
    X->exit(1);
  }
  if (word("SPINBREAK")) {
    X->faultHandler = onFaultSpin;
    struct RealModeRegs r;
    memset(&r, 0, sizeof r);
    memcpy(X->xfer, "SPIN.TMP", 9);
    r.eax = 0x3C00;
    r.ds = (unsigned short)X->xferSegment;
    dosInt(0x21, &r);
    r.ebx = r.eax & 0xFFFF;
    r.eax = 0x3E00;
    dosInt(0x21, &r);
    r.eax = 0x4100;
    r.edx = 0;
    dosInt(0x21, &r);
    u32 t = X->biosTicks();
    while (X->biosTicks() - t < 9) sink++;
    spun = 1;
    memset(&r, 0, sizeof r);
    r.eax = 0x3000;
    dosInt(0x21, &r);
    puts_("no break seen\r\n");
    X->exit(1);
  }
  if (word("VIDEO")) {
    struct RealModeRegs r;
    memset(&r, 0, sizeof r);
    r.eax = 0x0013;
    dosInt(0x10, &r);
    X->exit(0);
  }
  puts_("unknown case: ");
  puts_(tail);
  puts_("\r\n");
  X->exit(2);
}

__asm__(".text\n.globl _start\n_start:\n push %eax\n call xmain\n ud2\n");
