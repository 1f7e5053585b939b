#!/usr/bin/env python3
"""Times a DOS program of Tarvino on the real-mail corpus in DOSBox.

  tools/dos_bench.py build-dos/dos/TARVINO.EXE --corpus DIR [--cpu 386] [--runs 3] [--host dpmi]

The *.zer buffers of the corpus directory (the real-mail corpus: 2,998 mails, 10.9 MB) become
one buffer, scored with the sample
rules of examples/ (with a backup and the score header, as the sample INI file says). In one
DOSBox session the program runs once to warm up and then --runs times, each on a fresh copy of
the buffer; the BIOS tick count (18.2 per second) is read before and after each run. Prints the
program's size and the median time of a run. --cpu 386 takes DOSBox's normal core with
cputype=386, --cpu auto the normal core with its default CPU (the dynamic core otherwise);
--host loads a stand-in DPMI host first.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import dos_build  # noqa: E402
import dosbox  # noqa: E402


# TICKS.COM: prints the BIOS tick count (dword at 0040:006Ch) in decimal and a line end.
TICKS_ASM = r"""
org 100h
    mov ax, 40h
    mov es, ax
    mov eax, [es:6Ch]
    mov di, buf + 10
    mov ecx, 10
digit: xor edx, edx
    div ecx
    add dl, '0'
    dec di
    mov [di], dl
    test eax, eax
    jnz digit
    mov dx, di
    mov ah, 9
    int 21h
    mov ax, 4C00h
    int 21h
buf: times 10 db 0
    db 13, 10, '$'
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--corpus", required=True, help="directory of *.zer buffers")
    parser.add_argument("--cpu", choices=["386", "auto"])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--host", choices=dos_build.HOSTS)
    options = parser.parse_args()
    if shutil.which("dosbox") is None:
        print("no DOSBox")
        return 77
    tree = tempfile.mkdtemp(prefix="tarvino-dosbench-")
    try:
        os.makedirs(os.path.join(tree, "PROG"))
        os.makedirs(os.path.join(tree, "XP", "AUTOEXEC"))
        shutil.copy(options.program, os.path.join(tree, "PROG", "TARVINO.EXE"))
        for name in ("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"):
            shutil.copy(os.path.join(ROOT, "examples", "tarvino", name),
                        os.path.join(tree, "PROG", name))
        shutil.copy(os.path.join(ROOT, "examples", "xp", "XPOINT.CFG"),
                    os.path.join(tree, "XP", "XPOINT.CFG"))
        with open(os.path.join(tree, "ORIG.ZER"), "wb") as out:
            for name in sorted(os.listdir(options.corpus)):
                if name.lower().endswith(".zer"):
                    with open(os.path.join(options.corpus, name), "rb") as f:
                        out.write(f.read())
        asm = os.path.join(tree, "TICKS.ASM")
        with open(asm, "w") as f:
            f.write(TICKS_ASM)
        subprocess.run(["nasm", "-f", "bin", asm, "-o", os.path.join(tree, "TICKS.COM")],
                       check=True)
        commands = dos_build.host_commands(options.host, "E") + ["SET XP=C:\\XP\\", "CD \\XP"]
        timed = []
        for i in range(options.runs + 1):
            commands += ["COPY C:\\ORIG.ZER C:\\XP\\PUFFER.ZER", "C:\\TICKS.COM",
                         "C:\\PROG\\TARVINO.EXE PUFFER.ZER", "C:\\TICKS.COM"]
            if i:
                timed.append(len(commands) - 3)
        r = dosbox.run(tree, commands, drives={"E": dos_build.stand_ins()}, cpu=options.cpu,
                       timeout=600 * (options.runs + 1))
        times = []
        for at in timed:
            if r.codes[at + 1] != 0 or b"Runtime error" in r.outputs[at + 1]:
                print("run failed: code %s\n%s" % (r.codes[at + 1], r.outputs[at + 1].decode(
                    "cp437", "replace")))
                return 1
            start, end = int(r.outputs[at]), int(r.outputs[at + 2])
            times.append((end - start) / 18.2065)
        core = "normal core, cputype=%s" % options.cpu if options.cpu else "dynamic core"
        print("%s: %d bytes, %s: %s s, median %.2f s" % (
            options.program, os.path.getsize(options.program), core,
            " ".join("%.2f" % t for t in times), statistics.median(times)))
        return 0
    finally:
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
