#!/bin/sh
# Builds the extender stub, the test program and the glued XTEST.EXE into $1.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
nasm -f bin -I "$here/../../" -o "$out/stub.exe" "$here/../stub.asm"
gcc -m32 -march=i386 -O2 -ffreestanding -fno-pic -fno-pie -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fno-builtin -Wall -Wextra -I "$here/../.." \
  -nostdlib -static -no-pie -Wl,-Ttext-segment=0x00400000 -Wl,--build-id=none \
  -o "$out/xtest.elf" "$here/xtest.c"
python3 "$here/../glue.py" "$out/stub.exe" "$out/xtest.elf" "$out/XTEST.EXE"
