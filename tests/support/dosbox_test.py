"""Checks of the DOSBox runner: exit codes across the whole range, captured output, pushed keys,
standard input and extra drives. Needs dosbox and nasm: without them the suite is skipped
(exit code 77), or fails when TARVINO_STRICT=1."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox  # noqa: E402

# CODE.COM: exits (the shell takes EXIT.COM for its EXIT command) with the number (0..255) given as its parameter, after printing it.
CODE_COM = r"""
org 100h
    mov si, 81h
    xor bx, bx
skip: lodsb
    cmp al, ' '
    je skip
digit: cmp al, '0'
    jb done
    cmp al, '9'
    ja done
    sub al, '0'
    xor ah, ah
    xchg ax, bx
    mov cl, 10
    mul cl
    add bx, ax
    lodsb
    jmp digit
done: mov ah, 9
    mov dx, msg
    int 21h
    mov ah, 4Ch
    mov al, bl
    int 21h
msg db 'exit', 13, 10, '$'
"""

# KEY.COM: waits for two keys, prints their character codes as characters, exits with the
# scan code of the second one.
KEY_COM = r"""
org 100h
    mov ah, 0
    int 16h
    mov dl, al
    mov ah, 2
    int 21h
    mov ah, 0
    int 16h
    push ax
    mov dl, al
    mov ah, 2
    int 21h
    pop ax
    mov al, ah
    mov ah, 4Ch
    int 21h
"""

# CAT.COM: copies standard input to standard output.
CAT_COM = r"""
org 100h
again: mov ah, 3Fh
    xor bx, bx
    mov cx, 1
    mov dx, buf
    int 21h
    jc out
    or ax, ax
    jz out
    mov ah, 40h
    mov bx, 1
    mov cx, 1
    mov dx, buf
    int 21h
    jmp again
out: mov ax, 4C00h
    int 21h
buf db 0
"""


class DosboxRunner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dosbox-test-")
        for name, src in (("CODE", CODE_COM), ("KEY", KEY_COM), ("CAT", CAT_COM)):
            path = os.path.join(cls.dir, name + ".ASM")
            with open(path, "w") as f:
                f.write(src)
            dosbox.assemble(path, os.path.join(cls.dir, name + ".COM"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_exit_codes_and_output(self):
        values = [0, 1, 2, 9, 10, 99, 100, 127, 128, 199, 200, 254, 255]
        r = dosbox.run(self.dir, ["CODE.COM %d" % v for v in values])
        self.assertEqual(r.codes, values)
        self.assertEqual(r.code, 255)
        self.assertEqual(r.output, b"exit\r\n" * len(values))
        self.assertFalse(os.path.exists(r.workdir))

    def test_keys_stdin_and_drives(self):
        other = tempfile.mkdtemp(prefix="dosbox-test-d-")
        try:
            with open(os.path.join(other, "HERE.TXT"), "wb") as f:
                f.write(b"on D\r\n")
            r = dosbox.run(self.dir, ["KEY.COM", "D:", "TYPE HERE.TXT", "C:", "CAT.COM"],
                           keys=["j", "\r"], drives={"D": other}, stdin=b"input\r\n")
        finally:
            shutil.rmtree(other, ignore_errors=True)
        self.assertEqual(r.codes[0], 0x1C)
        self.assertEqual(r.text, "j\ron D\ninput\n")
        self.assertEqual(r.outputs, [b"j\r", b"", b"on D\r\n", b"", b"input\r\n"])

    def test_timeout_keeps_the_files(self):
        r = dosbox.run(self.dir, ["KEY.COM"], timeout=3)  # no key ever comes
        self.assertIsNone(r.code)
        self.assertTrue(os.path.exists(os.path.join(r.workdir, "RUN.BAT")))
        shutil.rmtree(r.workdir)

    def test_too_many_keys(self):
        with self.assertRaises(ValueError):
            dosbox.run(self.dir, ["KEY.COM"], keys="x" * 16)


if __name__ == "__main__":
    if not shutil.which("dosbox") or not shutil.which("nasm"):
        print("dosbox or nasm missing")
        sys.exit(1 if os.environ.get("TARVINO_STRICT") == "1" else 77)
    unittest.main()
