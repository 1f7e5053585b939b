"""Checks of the DOS extender in DOSBox: the test program XTEST.EXE (xtest.c glued to the stub)
runs its cases with EMS off and on, and MSTATE.COM shows that every end leaves the machine as
it was. DOSBox runs DOS in real mode, so the extender takes its raw mode there; XTESTV.EXE has
the stub assembled with FORCE_VCPI and runs the same cases in VCPI mode against VCPIFAKE.COM, a
resident stand-in for an EMS manager's VCPI server, and XTEST.EXE runs as a DPMI client against
DPMIFAKE.COM, the stand-in DPMI host (dpmifake.asm says which rules of the DPMI 0.9 text it
models), alone, over VCPIFAKE.COM, and built as a DPMI 1.0 host that can take the page below the
stack out (0507h). The host runs its client with IOPL 0, so the cases that read the CMOS clock
through ports are the raw and VCPI modes' only; a vector without a gate is a real-mode matter
under a host. Also the glue tool's checks. Needs dosbox, nasm and gcc -m32: without them the
suite is skipped (exit code 77), or fails when TARVINO_STRICT=1."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(HERE))
import dosbox  # noqa: E402
import glue  # noqa: E402

SITE = r"at 00[0-9A-F]{6} \(site\)"

# command, exit code, pattern its output must match (whole output, re.DOTALL)
CASES = [
    ("XTEST HELLO", 0, r"Hello from protected mode\r\n"),
    ("XTEST INFO", 0, r"version 2 mode 1 xfer 32768 heap \d+ KiB fpu 1 guard 1\r\n"),
    ("XTEST ENV", 0, r"path C:\\XTEST.EXE psp segment\r\n"),
    ("XTEST EXIT 0", 0, r""),
    ("XTEST EXIT 3", 3, r""),
    ("XTEST EXIT 255", 255, r""),
    ("XTEST EXIT4C 7", 7, r""),  # AH=4Ch through realInt still restores the machine
    ("XTEST MEM", 0, r"heap \d+ KiB ok\r\n"),
    ("XTEST LOOP 10000", 0, r"round trips 10000\r\n"),
    ("XTEST OWNSTACK", 0, r"own stack used\r\n"),
    ("XTEST FAULT DIVIDE", 42, r"fault 00000000 %s code 00000000\r\n" % SITE),
    ("XTEST FAULT UD2", 42, r"fault 00000006 %s code 00000000\r\n" % SITE),
    ("XTEST FAULT GP", 42, r"fault 0000000D %s code 0000FFF8\r\n" % SITE),
    ("XTEST FAULT INT3", 42, r"fault 00000003 %s code 00000000\r\n" % SITE),
    ("XTEST FAULT INTN", 42, r"fault 0000000D %s code 000004CA\r\n" % SITE),
    # paging: the null page, the end of the heap, and the guard page below the stack
    ("XTEST FAULT NULL", 42, r"fault 0000000E %s code 00000004\r\n" % SITE),
    ("XTEST FAULT NULLW", 42, r"fault 0000000E %s code 00000006\r\n" % SITE),
    ("XTEST FAULT HEAPEND", 42, r"fault 0000000E %s code 00000004\r\n" % SITE),
    ("XTEST FAULT STACK", 42, r"fault 0000000E at 0040[0-9A-F]{4} .* code 00000006\r\n"),
    # inside the extender (ring 0), reading the registers for realInt: its own address, the
    # program's handler still called
    ("XTEST FAULT NULLREGS", 42, r"fault 0000000E at [0-9A-F]{8} \(elsewhere\) code 00000000\r\n"),
    ("XTEST BREAK 1B", 42, r"fault 00000123 at 0040[0-9A-F]{4} .*\r\n"),
    ("XTEST BREAK 23", 42, r"fault 00000123 at 0040[0-9A-F]{4} .*\r\n"),
    # Ctrl+Break in the timer's interrupt two ticks after the program created SPIN.TMP, while it
    # computes for nine: the break waits for its next DOS call
    ("BRKKEY SPIN.TMP T 2", 0, r""),
    ("XTEST SPINBREAK", 42, r"fault 00000123 after the spin\r\n"),
    ("XTEST BARE DIVIDE", 255, r""),  # the extender's own line goes to standard error
    ("XTEST BARE GP", 255, r""),
    ("XTEST BARE STACK", 255, r""),
    ("XTEST BARE BRK1B", 255, r""),
    ("XTEST TWICE UD2", 255, r""),
    ("XTEST LATEBREAK UD2", 43, r"reported 00000006\r\n"),
    ("XTEST VIDEO", 0, r""),
    ("XTEST TICKS", 0, r"ticks \d+ ok\r\n"),
    ("NOELF", 255, r""),  # the stub alone: no program appended
    ("TRUNC", 255, r""),  # the program cut short: a read error after the memory was taken
    ("XTEST HELLO", 0, r"Hello from protected mode\r\n"),
]


# cases that are no DPMI client's under a host with IOPL 0 (port I/O) or that go to real mode
DPMI_HOST_MATTERS = ("TICKS", "INTN")
# the stand-in DPMI host as 0.9 host has no way to take the page below the stack out
DPMI09_NO_GUARD = ("FAULT STACK", "BARE STACK")


def tools_missing():
    missing = [t for t in ("dosbox", "nasm", "gcc") if not shutil.which(t)]
    if not missing:
        probe = subprocess.run(["gcc", "-m32", "-ffreestanding", "-c", "-x", "c", "-o",
                                os.devnull, "-"], input=b"int f(void){return 0;}",
                               capture_output=True)
        if probe.returncode:
            missing.append("gcc -m32")
    return missing


class ExtenderInDosbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="extender-")
        subprocess.run(["sh", os.path.join(HERE, "build.sh"), cls.dir], check=True,
                       stdout=subprocess.DEVNULL)
        stub_v = dosbox.assemble(os.path.join(HERE, "..", "stub.asm"),
                                 os.path.join(cls.dir, "stubv.exe"), {"FORCE_VCPI": None},
                                 [os.path.join(HERE, "..", "..")])
        dosbox.assemble(os.path.join(HERE, "vcpifake.asm"), os.path.join(cls.dir, "VCPIFAKE.COM"))
        dosbox.assemble(os.path.join(HERE, "dpmifake.asm"), os.path.join(cls.dir, "DPMIFAKE.COM"))
        dosbox.assemble(os.path.join(HERE, "dpmifake.asm"), os.path.join(cls.dir, "DPMI10.COM"),
                        {"DPMI10": None})
        with open(stub_v, "rb") as f, open(os.path.join(cls.dir, "xtest.elf"), "rb") as g:
            with open(os.path.join(cls.dir, "XTESTV.EXE"), "wb") as out:
                out.write(glue.glue(f.read(), g.read()))
        dosbox.assemble(os.path.join(HERE, "mstate.asm"), os.path.join(cls.dir, "MSTATE.COM"))
        dosbox.assemble(os.path.join(ROOT, "tests", "e2e", "break_key.asm"),
                        os.path.join(cls.dir, "BRKKEY.COM"))
        shutil.copy(os.path.join(cls.dir, "stub.exe"), os.path.join(cls.dir, "NOELF.EXE"))
        for exe, stub, trunc in (("XTEST.EXE", "stub.exe", "TRUNC.EXE"),
                                 ("XTESTV.EXE", "stubv.exe", "TRUNCV.EXE")):
            with open(os.path.join(cls.dir, exe), "rb") as f:
                whole = f.read()
            with open(os.path.join(cls.dir, trunc), "wb") as f:  # ends inside the code
                f.write(whole[:os.path.getsize(os.path.join(cls.dir, stub)) + 0x1100])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check_cases(self, ems, mode="raw"):
        cases = CASES
        if mode == "vcpi":
            cases = [(c.replace("XTEST", "XTESTV").replace("TRUNC", "TRUNCV"), code,
                      p.replace("mode 1", "mode 2").replace("XTEST.EXE", "XTESTV.EXE"))
                     for c, code, p in CASES]
        if mode.startswith("dpmi"):
            # (the extender runs in ring 3 there too: a fault in it has the user bit set)
            cases = [(c, code, p.replace("mode 1", "mode 3").replace("psp segment",
                                                                      "psp selector")
                      .replace(r"\(elsewhere\) code 00000000", r"\(elsewhere\) code 00000004"))
                     for c, code, p in CASES if not any(k in c for k in DPMI_HOST_MATTERS)]
        if mode in ("dpmi", "dpmi-vcpi"):
            cases = [(c, code, p.replace("guard 1", "guard 0")) for c, code, p in cases
                     if not any(k in c for k in DPMI09_NO_GUARD)]
        # BRKKEY.COM resident before the machine's state is taken, armed on no file
        prelude = {"raw": [], "vcpi": ["VCPIFAKE"], "dpmi": ["DPMIFAKE"],
                   "dpmi-vcpi": ["VCPIFAKE", "DPMIFAKE"], "dpmi10": ["DPMI10"]}[mode]
        prelude = prelude + ["BRKKEY NOSUCH.FIL T 1"]
        first = len(prelude)
        commands = prelude + ["MSTATE"] + [c for c, _, _ in cases] + ["MSTATE"]
        r = dosbox.run(self.dir, commands, ems=ems, timeout=120)
        for i, code in enumerate(r.codes[:first]):
            self.assertEqual(code, 0, "%s: %r" % (prelude[i], r.outputs[i]))
        for i, (command, code, pattern) in enumerate(cases, start=first + 1):
            with self.subTest(command=command, ems=ems, mode=mode):
                out = r.outputs[i].decode("cp437")
                self.assertEqual(r.codes[i], code, out)
                self.assertRegex(out, re.compile("^" + pattern + "$", re.DOTALL))
        # A20 off, the XMS memory free again, vectors, PIC masks and video mode as found
        before, after = r.outputs[first], r.outputs[-1]
        self.assertIn(b"A20 0000", before)
        self.assertEqual(before, after)

    def test_cases_ems_off(self):
        self.check_cases(False)

    def test_cases_ems_on(self):
        self.check_cases(True)

    def test_cases_vcpi(self):
        self.check_cases(False, mode="vcpi")

    def test_cases_dpmi(self):
        self.check_cases(True, mode="dpmi")

    def test_cases_dpmi_over_vcpi(self):
        self.check_cases(False, mode="dpmi-vcpi")

    def test_cases_dpmi10(self):
        self.check_cases(False, mode="dpmi10")


def elf(e_type=2, machine=3, phnum=1, p_type=1, filesz=4, memsz=8):
    import struct
    head = bytearray(52)
    head[:6] = b"\x7fELF\x01\x01"
    struct.pack_into("<HHIIII", head, 16, e_type, machine, 1, 0x400000, 52, 0)
    struct.pack_into("<HH", head, 42, 32, phnum)
    ph = struct.pack("<IIIIIIII", p_type, 0, 0x400000, 0x400000, filesz, memsz, 5, 4096)
    return bytes(head) + ph * phnum


class Glue(unittest.TestCase):
    STUB = b"MZ" + bytes([0x40, 0, 1, 0]) + bytes(58)  # 64 bytes, as its header says

    def test_accepts_a_static_program(self):
        self.assertEqual(glue.glue(self.STUB, elf()), self.STUB + elf())

    def test_rejects(self):
        rows = [
            ("stub size", self.STUB + b"x", elf()),
            ("not MZ", b"ZM" + self.STUB[2:], elf()),
            ("shared object", self.STUB, elf(e_type=3)),
            ("x86-64", self.STUB, elf(machine=62)),
            ("no program headers", self.STUB, elf(phnum=0)),
            ("17 program headers", self.STUB, elf(phnum=17)),
            ("no PT_LOAD", self.STUB, elf(p_type=4)),
            ("interpreter", self.STUB, elf(p_type=3)),
            ("filesz > memsz", self.STUB, elf(filesz=9)),
            ("truncated", self.STUB, elf()[:-1]),
        ]
        for label, stub, program in rows:
            with self.subTest(label):
                with self.assertRaises(ValueError):
                    glue.glue(stub, program)


if __name__ == "__main__":
    missing = tools_missing()
    if missing:
        print("missing: %s" % ", ".join(missing))
        sys.exit(1 if os.environ.get("TARVINO_STRICT") == "1" else 77)
    unittest.main()
