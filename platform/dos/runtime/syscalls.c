// The system calls of the C library on DOS. File descriptors are DOS handles.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include "platform/dos/runtime/dos_calls.h"

#undef errno
// With the header's macro undefined, errno is a plain global variable here, and the functions
// below set that one.
extern int errno;

// Sets errno from a DOS error code and returns -1, so that callers can write "return fail(err)". A
// missing file, path or drive all become ENOENT; codes without a case become EIO.
static int fail(int dosError) {
  switch (dosError) {
    case 2:
    case 3:
    case 15:
      errno = ENOENT;
      break;
    case 4:
      errno = EMFILE;
      break;
    case 5:
      errno = EACCES;
      break;
    case 6:
      errno = EBADF;
      break;
    case 0x50:
      errno = EEXIST;
      break;
    default:
      errno = EIO;
      break;
  }
  return -1;
}

int open(const char* path, int flags, ...) {
  int handle;
  int err;
  unsigned access = (flags & O_ACCMODE) == O_RDONLY ? 0 : (flags & O_ACCMODE) == O_WRONLY ? 1 : 2;
  unsigned attributes;
  // A failed attribute lookup counts as "does not exist", whatever the reason; the create or open
  // that follows then reports the actual error.
  int exists = dosAttributes(path, &attributes) == 0;
  // 0x50 is the DOS code for "file exists". It is passed here without a DOS call, to get EEXIST.
  if (exists && (flags & O_CREAT) && (flags & O_EXCL)) return fail(0x50);
  if (!exists && (flags & O_CREAT)) {
    err = dosCreate(path, &handle);
  } else if (exists && (flags & O_TRUNC) && access != 0) {
    // The DOS create call empties an existing file, which is what O_TRUNC asks for. A read-only
    // open never gets here, so it leaves the contents alone.
    err = dosCreate(path, &handle);
  } else {
    err = dosOpen(path, access, &handle);
  }
  if (err) return fail(err);
  if (flags & O_APPEND) dosSeek(handle, 2, 0, 0);
  return handle;
}

int close(int fd) {
  int err = dosClose(fd);
  return err ? fail(err) : 0;
}

int read(int fd, void* buffer, size_t count) {
  uint32_t got;
  int err = dosRead(fd, buffer, (uint32_t)count, &got);
  return err ? fail(err) : (int)got;
}

int write(int fd, const void* data, size_t count) {
  uint32_t written;
  if (count == 0) return 0;
  int err = dosWrite(fd, data, (uint32_t)count, &written);
  if (err) return fail(err);
  // dosWrite reports a full disk as success with a short count. If 600 of 1000 bytes fit, 600 is
  // returned; a further call for the other 400 that writes nothing then gives ENOSPC.
  if (written == 0) {
    errno = ENOSPC;
    return -1;
  }
  return (int)written;
}

off_t lseek(int fd, off_t offset, int whence) {
  uint32_t position;
  // SEEK_SET, SEEK_CUR and SEEK_END are 0, 1 and 2, the same as the DOS origins, so whence needs
  // no translation.
  int err = dosSeek(fd, (unsigned)whence, (int32_t)offset, &position);
  return err ? fail(err) : (off_t)position;
}

int isatty(int fd) {
  if (dosIsDevice(fd)) return 1;
  errno = ENOTTY;
  return 0;
}

int fstat(int fd, struct stat* st) {
  memset(st, 0, sizeof *st);
  if (dosIsDevice(fd)) {
    st->st_mode = S_IFCHR | 0666;
    return 0;
  }
  uint32_t here, end;
  // The size is found by seeking: note the position, go to the end, then go back. Without the last
  // step the caller's next read or write would happen at the end of the file.
  int err = dosSeek(fd, 1, 0, &here);
  if (!err) err = dosSeek(fd, 2, 0, &end);
  if (!err) err = dosSeek(fd, 0, (int32_t)here, 0);
  if (err) return fail(err);
  st->st_mode = S_IFREG | 0666;
  st->st_size = (off_t)end;
  st->st_blksize = 512;
  return 0;
}

int stat(const char* path, struct stat* st) {
  unsigned attributes;
  int err = dosAttributes(path, &attributes);
  if (err) return fail(err);
  memset(st, 0, sizeof *st);
  // A directory is answered from its attributes alone, because DOS does not open one as a file.
  if (attributes & 0x10) {
    st->st_mode = S_IFDIR | 0777;
    return 0;
  }
  int handle;
  err = dosOpen(path, 0, &handle);
  if (err) return fail(err);
  int result = fstat(handle, st);
  dosClose(handle);
  // This must follow fstat, which clears the whole structure. For a read-only file it turns 0666
  // into 0444.
  if (attributes & 1) st->st_mode &= ~0222;
  return result;
}

int unlink(const char* path) {
  int err = dosDelete(path);
  return err ? fail(err) : 0;
}

// POSIX rename replaces an existing target; DOS refuses, so the target goes first.
int rename(const char* from, const char* to) {
  int err = dosRename(from, to);
  // Error 5 has other causes than an existing target, so the target is deleted only if it is found
  // and is no directory. Otherwise the first error stands and becomes EACCES.
  if (err == 5) {
    unsigned attributes;
    if (dosAttributes(to, &attributes) == 0 && !(attributes & 0x10) && dosDelete(to) == 0)
      err = dosRename(from, to);
  }
  return err ? fail(err) : 0;
}

int link(const char* from, const char* to) {
  (void)from;
  (void)to;
  errno = EMLINK;
  return -1;
}

// The heap's current end; null until the first sbrk, which dosHeapLeft reads as an empty heap.
static uint8_t* brk;

uint32_t dosHeapLeft(void) {
  return (uint32_t)(dosExtender->heapEnd - (brk ? brk : dosExtender->heapStart));
}

void* sbrk(ptrdiff_t increment) {
  if (!brk) brk = dosExtender->heapStart;
  // Compares distances instead of adding first, so a huge increment cannot wrap the pointer. With
  // 600K of a 1024K heap in use, a request for 500K exceeds the 424K left and the break stays put.
  // A negative increment may go down to heapStart and no further.
  if (increment > dosExtender->heapEnd - brk || increment < dosExtender->heapStart - brk) {
    errno = ENOMEM;
    return (void*)-1;
  }
  uint8_t* old = brk;
  brk += increment;
  return old;
}

void _exit(int code) {
  // A DOS exit code is one byte: 256 would arrive as 0.
  dosExtender->exit((uint32_t)code & 0xFF);
  for (;;) {
  }
}

int kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}

int getpid(void) { return 1; }

clock_t times(struct tms* buffer) {
  uint32_t ticks = dosTicks();
  // Milliseconds from 18.2 ticks a second: 182 ticks give 10000. The product needs 64 bits, as 32
  // would overflow after about six and a half hours of ticks.
  clock_t now = (clock_t)((uint64_t)ticks * 10000 / 182);
  if (buffer) {
    buffer->tms_utime = now;
    buffer->tms_stime = 0;
    buffer->tms_cutime = 0;
    buffer->tms_cstime = 0;
  }
  return now;
}

// DOS keeps local time only; it is taken as the time of the epoch's zone.
static int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before. For 2000-03-01 era is 5 and doe 0, which gives 5 * 146097
  // - 719468 = 11017 days after 1970-01-01.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (int64_t)era * 146097 + (int64_t)doe - 719468;
}

int gettimeofday(struct timeval* tv, void* zone) {
  (void)zone;
  unsigned year, month, day, hour, minute, second, hundredths, year2, month2, day2;
  // Date and time come from separate calls. If midnight falls between them, the old date with the
  // new time would be a day off, so both are read again until the date is the same before and
  // after.
  do {
    dosDate(&year, &month, &day);
    dosTime(&hour, &minute, &second, &hundredths);
    dosDate(&year2, &month2, &day2);
  } while (day != day2);
  if (tv) {
    tv->tv_sec =
        (time_t)(daysFromCivil((int)year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
    tv->tv_usec = (suseconds_t)hundredths * 10000;
  }
  return 0;
}

// No entropy source: the timer and the clock seed a mixer (for hashing seeds only).
int getentropy(void* buffer, size_t length) {
  static uint32_t state;
  struct timeval tv;
  gettimeofday(&tv, 0);
  // state carries over between calls, so two calls within one clock step normally start the mixer
  // from different values.
  state ^= dosTicks() * 2654435761u ^ (uint32_t)tv.tv_sec ^ (uint32_t)tv.tv_usec;
  uint8_t* out = (uint8_t*)buffer;
  for (size_t i = 0; i < length; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Shifts and XORs alone would keep a zero state at zero for good; the added constant moves it
    // on.
    state += 0x9E3779B9u;
    out[i] = (uint8_t)(state >> 24);
  }
  return 0;
}

// The atomic operations that a 386 cannot do in one instruction (it has no XADD or CMPXCHG)
// are library calls. The program is single-threaded and no interrupt handler of it touches
// its memory, so plain operations are atomic enough. cdecl: (pointer, value, order ...).
__asm__(
    ".text\n"
    ".globl __atomic_fetch_add_4, __atomic_add_fetch_4, __atomic_fetch_sub_4\n"
    ".globl __atomic_sub_fetch_4, __atomic_fetch_or_4, __atomic_fetch_and_4\n"
    ".globl __atomic_exchange_4, __atomic_compare_exchange_4\n"
    "__atomic_fetch_add_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl (%edx), %eax\n"
    "  movl 8(%esp), %ecx\n"
    "  addl %eax, %ecx\n"
    "  movl %ecx, (%edx)\n"
    "  ret\n"
    "__atomic_add_fetch_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl 8(%esp), %eax\n"
    "  addl (%edx), %eax\n"
    "  movl %eax, (%edx)\n"
    "  ret\n"
    "__atomic_fetch_sub_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl (%edx), %eax\n"
    "  movl %eax, %ecx\n"
    "  subl 8(%esp), %ecx\n"
    "  movl %ecx, (%edx)\n"
    "  ret\n"
    "__atomic_sub_fetch_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl (%edx), %eax\n"
    "  subl 8(%esp), %eax\n"
    "  movl %eax, (%edx)\n"
    "  ret\n"
    "__atomic_fetch_or_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl (%edx), %eax\n"
    "  movl 8(%esp), %ecx\n"
    "  orl %eax, %ecx\n"
    "  movl %ecx, (%edx)\n"
    "  ret\n"
    "__atomic_fetch_and_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl (%edx), %eax\n"
    "  movl 8(%esp), %ecx\n"
    "  andl %eax, %ecx\n"
    "  movl %ecx, (%edx)\n"
    "  ret\n"
    "__atomic_exchange_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl 8(%esp), %eax\n"
    "  xchgl %eax, (%edx)\n"
    "  ret\n"
    // bool (pointer, expected pointer, desired, weak, success order, failure order)
    "__atomic_compare_exchange_4:\n"
    "  movl 4(%esp), %edx\n"
    "  movl 8(%esp), %ecx\n"
    "  movl (%edx), %eax\n"
    "  cmpl (%ecx), %eax\n"
    "  jne 1f\n"
    "  movl 12(%esp), %eax\n"
    "  movl %eax, (%edx)\n"
    "  movl $1, %eax\n"
    "  ret\n"
    "1:\n"
    "  movl %eax, (%ecx)\n"
    "  xorl %eax, %eax\n"
    "  ret\n");
