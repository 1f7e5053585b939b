#!/usr/bin/env python3
"""Makes a DOS program: the extender's MZ stub followed by a static 32-bit i386 ELF.

    glue.py STUB.EXE PROGRAM.ELF OUT.EXE
    glue.py --build PROGRAM.ELF OUT.EXE     assembles stub.asm (nasm) first

The stub finds the ELF at its own file size (as its MZ header gives it), so the two are joined
without padding. The ELF is checked for what the stub can load: ET_EXEC for i386, 32-bit little
endian, at most 16 program headers, at least one PT_LOAD, no interpreter or dynamic section.
"""

import os
import struct
import subprocess
import sys
import tempfile

MAX_PHDRS = 16
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3


def stub_size(stub):
    if len(stub) < 32 or stub[:2] != b"MZ":
        raise ValueError("the stub is not an MZ program")
    last, pages = struct.unpack_from("<HH", stub, 2)
    size = pages * 512 - (512 - last if last else 0)
    if size != len(stub):
        raise ValueError("the stub's header gives %d bytes, the file has %d" % (size, len(stub)))
    return size


def check_elf(elf):
    if len(elf) < 52 or elf[:4] != b"\x7fELF":
        raise ValueError("not an ELF file")
    if elf[4] != 1 or elf[5] != 1:
        raise ValueError("not a 32-bit little-endian ELF")
    e_type, e_machine = struct.unpack_from("<HH", elf, 16)
    if e_type != 2 or e_machine != 3:
        raise ValueError("not an i386 executable (ET_EXEC)")
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    if phentsize != 32 or not 0 < phnum <= MAX_PHDRS or phoff + 32 * phnum > len(elf):
        raise ValueError("program headers missing or more than %d" % MAX_PHDRS)
    loads = 0
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz = struct.unpack_from(
            "<IIIIII", elf, phoff + 32 * i)
        if p_type in (PT_DYNAMIC, PT_INTERP):
            raise ValueError("a dynamically linked program")
        if p_type == PT_LOAD:
            loads += 1
            if p_filesz > p_memsz or p_offset + p_filesz > len(elf):
                raise ValueError("a PT_LOAD beyond the file")
    if not loads:
        raise ValueError("no PT_LOAD")


def glue(stub, elf):
    stub_size(stub)
    check_elf(elf)
    return stub + elf


def assemble_stub():
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stub.exe")
        subprocess.run(["nasm", "-f", "bin", "-I", os.path.dirname(here) + "/", "-o", out,
                        os.path.join(here, "stub.asm")], check=True)
        with open(out, "rb") as f:
            return f.read()


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "--build":
        stub = assemble_stub()
    else:
        with open(argv[1], "rb") as f:
            stub = f.read()
    with open(argv[2], "rb") as f:
        elf = f.read()
    try:
        out = glue(stub, elf)
    except ValueError as e:
        sys.stderr.write("glue: %s\n" % e)
        return 1
    with open(argv[3], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
