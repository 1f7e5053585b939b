"""Runs DOS programs in a headless DOSBox and captures their output and exit codes.

    from dosbox import run            # tests/support on sys.path
    r = run("/tmp/case", ["PROG.EXE ARG1 ARG2"])
    r.code      # exit code of the last command (0..255), None after a time-out
    r.codes     # exit code after each command, in order
    r.outputs   # standard output of each command, bytes as written (code page 437, CR LF)
    r.output    # all of it, in order
    r.text      # the same decoded from code page 437, line ends as LF
    r.workdir   # the run's own directory (config, batch, output); removed after a good run

mount_dir becomes drive C:, the current drive when the commands start. Each command is one line
of a batch file, run by DOSBox's shell with its standard output redirected into a file of its
own (the shell cannot redirect standard error), and followed by an `if errorlevel` ladder that
records its exit code; so `D:`, `CD \\XP` or `SET NAME=VALUE` are commands too (their code is the
one of the last program run before them). After the last command DOSBox ends. The shell takes a
program whose name is one of its own commands (EXIT.COM, ECHO.EXE) for that command.

Options:
- drives: more mounts, {"D": "/host/dir", ...}; Y: is the runner's own.
- ems / memsize: the [dos] ems and [dosbox] memsize settings (MB).
- keys: up to 15 keys pushed into the BIOS keyboard buffer (INT 16h AH=05h) before the first
  command, for a program that waits for a key: a str ("\\r" is Return, "\\x1b" Escape) or a
  list of characters and (scan code, character code) pairs. Assembled with nasm.
- stdin: bytes or str given as standard input to every command (from a file).
- cpu: None (the dynamic core, as fast as the host allows), or a cputype for the normal core:
  "386" refuses what only a 486 or later has, "auto" is DOSBox's default CPU.
- timeout: seconds of host time before DOSBox is killed; the result then has code None and the
  output captured so far.
- keep: keep workdir even after a good run. It is always kept when a run times out or a command
  gives no exit code; the path is printed to standard error.

DOSBox reports DOS 5.00, knows only 8.3 file names and starts programs in real mode. Starting and
ending DOSBox costs about a second of host time; group the commands of a case into one run.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

RUNNER_DRIVE = "Y"

# Scan codes of the keys a test types; others are pushed with scan code 0.
_SCAN = {"\r": 0x1C, "\x1b": 0x01, " ": 0x39, "\b": 0x0E, "\t": 0x0F}
for _row, _first in (("1234567890", 0x02), ("qwertyuiop", 0x10), ("asdfghjkl", 0x1E),
                     ("zxcvbnm", 0x2C)):
    for _i, _c in enumerate(_row):
        _SCAN[_c] = _first + _i
        _SCAN[_c.upper()] = _first + _i


@dataclass
class Result:
    code: object  # int, or None when DOSBox was killed or the last command left no code
    codes: list = field(default_factory=list)
    outputs: list = field(default_factory=list)
    workdir: str = ""

    @property
    def output(self):
        return b"".join(self.outputs)

    @property
    def text(self):
        return self.output.decode("cp437").replace("\r\n", "\n")


def _key_pairs(keys):
    pairs = []
    for k in keys:
        if isinstance(k, tuple):
            pairs.append((k[0] & 0xFF, k[1] & 0xFF))
        else:
            b = k.encode("cp437")
            if len(b) != 1:
                raise ValueError("one key is one character: %r" % k)
            pairs.append((_SCAN.get(k, 0), b[0]))
    if len(pairs) > 15:
        raise ValueError("the BIOS keyboard buffer holds at most 15 keys")
    return pairs


def _key_program(pairs, workdir):
    """Assembles a .COM that pushes the keys with INT 16h AH=05h."""
    lines = ["org 100h", "mov si, keys", "mov cx, %d" % len(pairs), "next:",
             "push cx", "lodsw", "mov cx, ax", "mov ah, 05h", "int 16h", "pop cx",
             "loop next", "mov ax, 4C00h", "int 21h", "keys:"]
    lines += ["dw 0%04Xh" % (scan << 8 | char) for scan, char in pairs]
    src = os.path.join(workdir, "KEYS.ASM")
    with open(src, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["nasm", "-f", "bin", src, "-o", os.path.join(workdir, "KEYS.COM")],
                   check=True)


def _config(mounts, ems, memsize, cpu=None):
    autoexec = ["mount %s \"%s\"" % (d, p) for d, p in mounts]
    autoexec += ["C:", "call %s:\\RUN.BAT" % RUNNER_DRIVE, "exit"]
    return "\n".join([
        "[sdl]", "usescancodes=false",
        "[dosbox]", "memsize=%d" % memsize,
        "[cpu]"] + (["core=dynamic", "cycles=max"] if cpu is None else
                   ["core=normal", "cputype=%s" % cpu, "cycles=max"]) + [
        "[mixer]", "nosound=true",
        "[sblaster]", "sbtype=none",
        "[gus]", "gus=false",
        "[speaker]", "pcspeaker=false", "tandy=off",
        "[midi]", "mpu401=none",
        "[dos]", "ems=%s" % ("true" if ems else "false"), "xms=true",
        "[autoexec]"] + autoexec) + "\n"


def _ladder(i):
    """Batch lines that write the exit code of the last program into RC<i>.TXT.

    The shell opens a line's redirection before it tests the line's condition, so the ladder
    sets a variable and only its last line writes."""
    lines = ["set TRC=0"] + ["if errorlevel %d set TRC=%d" % (n, n) for n in range(1, 256)]
    return lines + ["echo %%TRC%%>%s:\\RC%d.TXT" % (RUNNER_DRIVE, i), "set TRC="]


def _read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def run(mount_dir, commands, ems=False, memsize=32, keys=None, timeout=60, drives=None,
        stdin=None, keep=False, cpu=None):
    if isinstance(commands, str):
        commands = [commands]
    workdir = tempfile.mkdtemp(prefix="dosbox-")
    y = RUNNER_DRIVE
    mounts = [("C", os.path.abspath(mount_dir))]
    for d, p in sorted((drives or {}).items()):
        if d.upper() in ("C", y):
            raise ValueError("drive %s is taken" % d)
        mounts.append((d.upper(), os.path.abspath(p)))
    mounts.append((y, workdir))

    batch = ["@echo off"]
    if keys:
        _key_program(_key_pairs(keys), workdir)
        batch.append("%s:\\KEYS.COM" % y)
    redirect_in = ""
    if stdin is not None:
        with open(os.path.join(workdir, "IN.TXT"), "wb") as f:
            f.write(stdin.encode("cp437") if isinstance(stdin, str) else stdin)
        redirect_in = " < %s:\\IN.TXT" % y
    for i, cmd in enumerate(commands):
        batch.append("%s%s > %s:\\OUT%d.TXT" % (cmd, redirect_in, y, i))
        batch += _ladder(i)
    with open(os.path.join(workdir, "RUN.BAT"), "wb") as f:
        f.write(("\r\n".join(batch) + "\r\n").encode("cp437"))
    conf = os.path.join(workdir, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(_config(mounts, ems, memsize, cpu))

    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=workdir)
    timed_out = False
    with open(os.path.join(workdir, "dosbox.log"), "wb") as log:
        proc = subprocess.Popen(["dosbox", "-conf", conf, "-noconsole"], stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                cwd=workdir)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            proc.kill()
            proc.wait()

    codes, outputs = [], []
    for i in range(len(commands)):
        outputs.append(_read(os.path.join(workdir, "OUT%d.TXT" % i)) or b"")
        text = _read(os.path.join(workdir, "RC%d.TXT" % i))
        codes.append(int(text) if text and text.strip().isdigit() else None)
    code = None if timed_out else codes[-1]
    if keep or timed_out or None in codes:
        print("dosbox run kept in %s" % workdir, file=sys.stderr)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return Result(code, codes, outputs, workdir)


def assemble(source, output, defines=None, include_dirs=()):
    """nasm -f bin SOURCE -o OUTPUT with -DNAME=VALUE defines; raises on an error."""
    cmd = ["nasm", "-f", "bin", "-o", output]
    cmd += ["-D%s=%s" % (k, v) if v is not None else "-D%s" % k
            for k, v in (defines or {}).items()]
    cmd += ["-I" + d.rstrip("/") + "/" for d in include_dirs]
    subprocess.run(cmd + [source], check=True)
    return output
