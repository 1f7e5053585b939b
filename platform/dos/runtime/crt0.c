// Program start behind the extender: the entry gets EAX = ExtenderInfo*, sets up the C library
// (heap, arguments from the PSP, environment, constructors) and runs main.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "platform/dos/runtime/dos_calls.h"

int main(int argc, char** argv, char** envp);
void __libc_init_array(void);
char** environ;

uint32_t dosStackLimit;
_Static_assert(offsetof(struct ExtenderInfo, exit) == 44 &&
                   offsetof(struct ExtenderInfo, faultHandler) == 48,
               "__fentry__ below reads these fields");

// The entry: a fresh frame on the extender's stack, then dosStart(info).
__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  cld\n"
    "  andl $-16, %esp\n"
    "  subl $12, %esp\n"
    "  pushl %eax\n"
    "  call dosStart\n"
    "1: hlt\n"
    "  jmp 1b\n");

// The stack check at the start of every function (see dos_calls.h). It keeps every register:
// functions of the program may take arguments in registers.
__asm__(
    ".text\n"
    ".globl __fentry__\n"
    "__fentry__:\n"
    "  cmpl dosStackLimit, %esp\n"
    "  jb 1f\n"
    "  ret\n"
    "1:\n"
    "  movl $0, dosStackLimit\n"
    "  movl (%esp), %eax\n"
    "  subl $5, %eax\n"  // the function's first instruction, the call of __fentry__
    "  movl dosExtender, %edx\n"
    "  movl 48(%edx), %ecx\n"  // faultHandler
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  pushl %esp\n"
    "  pushl $0\n"
    "  pushl %eax\n"
    "  pushl $0x124\n"  // DOS_FAULT_STACK
    "  call *%ecx\n"
    "2:\n"
    "  pushl $255\n"
    "  call *44(%edx)\n"  // exit
    "3: hlt\n"
    "  jmp 3b\n");

// The program's arguments: its full path from the end of the environment, then the words of
// the command tail at PSP:81h.
static char** splitArguments(const uint8_t* psp, const char* ownPath, int* argc) {
  unsigned length = psp[0x80];
  if (length > 126) length = 126;
  char* tail = (char*)malloc(length + 1);
  memcpy(tail, psp + 0x81, length);
  tail[length] = 0;
  char** argv = (char**)malloc(sizeof(char*) * (length / 2 + 3));
  int n = 0;
  argv[n++] = (char*)ownPath;
  for (char* p = tail; *p;) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (!*p) break;
    argv[n++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r') ++p;
    if (*p) *p++ = 0;
  }
  argv[n] = 0;
  *argc = n;
  return argv;
}

void dosStart(struct ExtenderInfo* info) __attribute__((used, noreturn));
void dosStart(struct ExtenderInfo* info) {
  dosExtender = info;
  dosStackLimit = (uint32_t)info->stackBottom + STACK_RESERVE;
  const uint8_t* psp = info->lowMemory + info->pspSegment * 16;
  // The environment: NAME=VALUE strings up to an empty one, then a count word and the path.
  // Its segment as DOS gave it: under a DPMI host PSP:2Ch holds a selector by now.
  const char* env = (const char*)info->lowMemory + info->environmentSegment * 16;
  int count = 0;
  const char* p = env;
  while (*p) {
    ++count;
    p += strlen(p) + 1;
  }
  size_t size = (size_t)(p - env) + 1;
  char* copy = (char*)malloc(size);
  memcpy(copy, env, size);
  environ = (char**)malloc(sizeof(char*) * (count + 1));
  char* q = copy;
  for (int i = 0; i < count; ++i) {
    environ[i] = q;
    q += strlen(q) + 1;
  }
  environ[count] = 0;
  const char* ownPath = "TARVINO.EXE";
  if (*(const uint16_t*)(p + 1) >= 1 && p[3]) ownPath = strdup(p + 3);
  int argc;
  char** argv = splitArguments(psp, ownPath, &argc);
  __libc_init_array();
  exit(main(argc, argv, environ));
}

// The init and fini sections are not used (constructors run from .init_array).
void _init(void) {}
void _fini(void) {}
