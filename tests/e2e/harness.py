"""End-to-end harness: runs the real program in a real directory tree.

A Setup lays out a program directory (the program itself, TARVINO.INI and the rule files), an
XP directory (XPOINT.CFG, AUTOEXEC, optionally a log directory) and a buffer, runs the program
with arguments, answers the "Weiter mit Return ..." prompt with Return when it appears, and
returns the exit code, the console output and access to every file afterwards.

Texts are code page 437 on disk and on the console; the helpers take and give str and
convert. Console line ends are normalised to LF (Win32 writes CR LF).
"""

import errno
import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import dos_build

PROMPT = "Weiter mit Return ...".encode("cp437")

# A process forked by one case while another case copies its program holds the copy's write
# handle for a moment, and the exec of that copy fails with "Text file busy"; copies and starts
# take turns.
_exec_lock = threading.Lock()


def spawn(command, **options):
    """subprocess.Popen, taking turns with the copies; a child that another thread forked
    without the lock (a mount, tmux, a helper program) can still hold a copy's handle for a
    moment, so "Text file busy" is retried for a while."""
    for attempt in range(100):
        try:
            with _exec_lock:
                return subprocess.Popen(command, **options)
        except OSError as error:
            if error.errno != errno.ETXTBSY or attempt == 99:
                raise
            time.sleep(0.02)


class Build:
    def __init__(self, name, program, wineprefix=None, ems=False, host=None):
        # "linux", "win32", "os2" (the OS/2 program on the host), or a DOS program: "dos",
        # "dpmi32" (in DOSBox, dos_build.py)
        self.name = name
        self.program = program
        self.wineprefix = wineprefix
        self.dos = name in dos_build.KINDS
        self.ems = ems
        self.host = host  # DOS programs: one of dos_build.HOSTS, or None
        self.word = {"linux": "Linux", "win32": "Win32", "os2": "OS/2"}.get(name) or \
            dos_build.WORDS[name]
        self.system = dos_build.SYSTEMS.get(name, self.word)  # in the report's MAILER line
        self.sep = "/" if name == "linux" else "\\"

    def native(self, path):
        """A host path as the program sees it."""
        if self.name == "linux":
            return path
        if self.dos:
            return dos_build.native(path)
        return "Z:" + path.replace("/", "\\")

    def command(self, program, args, wrap=None):
        """wrap: a Win32 program (and its arguments) that starts the program, with its path
        as the program sees it, and the arguments."""
        if self.name != "win32":
            return [program] + args
        if wrap:
            return ["wine"] + list(wrap) + [self.native(program)] + args
        return ["wine", program] + args

    def env(self):
        env = dict(os.environ)
        env["LC_ALL"] = "C"
        env.pop("XP", None)
        # Where the Linux program looks for its files when none lie beside it.
        env.pop("TARVINO_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        if self.name == "win32":
            env["WINEPREFIX"] = self.wineprefix
            env["WINEDEBUG"] = "-all"
        return env


def cp(text):
    return text.encode("cp437")


def crlf(text):
    """Lines joined with CR LF, each line ended."""
    return "".join(line + "\r\n" for line in text.split("\n"))


DEFAULT_INI = """[USER]
PROZESSOR=486DX
TAKTFREQUENZ=66 MHz
[PREFERENCES]
[FILES]
"""


class Result:
    def __init__(self, code, console, setup):
        self.code = code
        self.raw = console
        self.console = console.decode("cp437").replace("\r\n", "\n")
        self.setup = setup

    def masked(self):
        return mask(self.console)


def runtime_error_head(build, code, exception=None, line_end="\n"):
    """The masked first line of a run-time error report with what follows it: the 32-bit form
    carries a line break of its own (an empty line after it), the DOS form does not."""
    if build.name == "dos":
        return "Runtime error %d at <ORT>.%s" % (code, line_end)
    text = "Runtime error %d at <ORT>" % code
    if exception is not None:
        text += " (Exception %08X)" % exception
    return text + " TID=<T>." + line_end * 2


def mask(text):
    text = re.sub(r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d", "<DATUM>", text)
    text = re.sub(r"bei [0-9A-F]{8}", "bei <ORT>", text)
    text = re.sub(r"at [0-9A-F]{8}", "at <ORT>", text)
    text = re.sub(r"(bei|at) [0-9A-F]{4}:[0-9A-F]{4}", r"\1 <ORT>", text)
    text = re.sub(r"TID=\d+", "TID=<T>", text)
    return text


class Setup:
    """A fresh tree under a temporary directory."""

    def __init__(self, build, ini=DEFAULT_INI, score="", actions="", xpoint="Version=3.12\n",
                 logdir=None, buffer=None, buffer_name="PUFFER.ZER"):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="tarvino-e2e-")
        self.prog = os.path.join(self.root, "prog")
        self.xp = os.path.join(self.root, "xp")
        os.makedirs(self.prog)
        os.makedirs(os.path.join(self.xp, "AUTOEXEC"))
        self.exe = os.path.join(self.prog, os.path.basename(build.program))
        with _exec_lock:
            shutil.copy(build.program, self.exe)
        if logdir is not None:
            os.makedirs(os.path.join(self.xp, logdir), exist_ok=True)
            xpoint += "LOGDIR=" + build.native(os.path.join(self.xp, logdir)) + build.sep + "\n"
        self.write("prog/TARVINO.INI", crlf(ini))
        self.write("prog/TARVINO.SC", crlf(score))
        self.write("prog/TARVINO.CFG", crlf(actions))
        self.write("xp/XPOINT.CFG", crlf(xpoint))
        if buffer is not None:
            self.write_bytes("xp/" + buffer_name, buffer)
        self.logdir = logdir

    # Paths as the program shows them.
    def native(self, relative=""):
        path = os.path.join(self.root, relative) if relative else self.root
        return self.build.native(path)

    def prog_dir(self):
        return self.native("prog") + self.build.sep

    def xp_dir(self):
        return self.native("xp") + self.build.sep

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, text):
        self.write_bytes(relative, cp(text))

    def write_bytes(self, relative, data):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read_bytes(self, relative):
        with open(self.path(relative), "rb") as f:
            return f.read()

    def read(self, relative):
        return self.read_bytes(relative).decode("cp437")

    def exists(self, relative):
        return os.path.exists(self.path(relative))

    def log(self):
        name = os.path.join("xp", self.logdir or "", "TARVINO.LOG")
        return self.read(name) if self.exists(name) else ""

    def os2_system(self):
        return os.path.basename(self.root)

    def run(self, *args, xp_env=True, cwd="xp", keys=None, timeout=60, signal_on_prompt=None,
            env_vars=None, on_output=None, stdin_eof=False, wrap=None, break_key=None,
            prefix=()):
        """Runs the program; Return answers the countdown prompt unless keys say otherwise
        (or a signal is sent to the process instead). env_vars are added to the environment;
        the Linux program gets HOME in the tree (home/, not created). on_output(proc, output)
        is called with the console output so far whenever more of it came (not for DOS).
        stdin_eof: standard input is /dev/null, nothing answers the prompt (not for DOS).
        wrap: the Win32 program is started by this Win32 program (Build.command). break_key:
        DOS programs, the arguments of BRKKEY.COM (break_key.asm), which presses Ctrl+Break
        at the moment they name. prefix: comes before the command (a tracer)."""
        if self.build.dos:
            code, console = dos_build.run(self, args, xp_env, cwd, keys, timeout, env_vars,
                                          break_key)
            return Result(code, console, self)
        env = self.build.env()
        if xp_env:
            env["XP"] = self.xp_dir()
        if self.build.name == "linux":
            env["HOME"] = self.path("home")
        if self.build.name == "os2":
            # Each tree is an OS/2 system of its own: the completion semaphores of cases
            # running side by side stay apart.
            env["TARVINO_OS2_SYSTEM"] = self.os2_system()
        env.update(env_vars or {})
        stdout = subprocess.PIPE
        if on_output is not None and hasattr(fcntl, "F_SETPIPE_SZ"):
            # The pipe holds one page: the program cannot run more than that ahead of what
            # on_output has seen, so that a case acting on a progress line acts near it even on
            # a loaded machine (the program waits on its console write meanwhile).
            read_end, stdout = os.pipe()
            fcntl.fcntl(stdout, fcntl.F_SETPIPE_SZ, 4096)
        proc = spawn(list(prefix) + self.build.command(self.exe, list(args), wrap),
                     cwd=self.path(cwd), env=env,
                     stdin=subprocess.DEVNULL if stdin_eof else subprocess.PIPE,
                     stdout=stdout, stderr=subprocess.DEVNULL)
        if stdout != subprocess.PIPE:
            os.close(stdout)
            proc.stdout = os.fdopen(read_end, "rb")
        if stdin_eof:
            answered_by = None
        else:
            answered_by = proc.stdin
        output = bytearray()
        answered = threading.Event()

        def pump():
            while True:
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    return
                output.extend(chunk)
                if on_output is not None:
                    on_output(proc, output)
                if PROMPT in output and not answered.is_set() and answered_by is not None:
                    answered.set()
                    if signal_on_prompt is not None:
                        proc.send_signal(signal_on_prompt)
                        continue
                    try:
                        proc.stdin.write(keys if keys is not None else b"\r")
                        proc.stdin.flush()
                    except OSError:
                        pass

        reader = threading.Thread(target=pump)
        reader.start()
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        reader.join()
        try:
            if answered_by is not None:
                answered_by.close()
        except OSError:
            pass
        return Result(code, bytes(output), self)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def mail(headers, body=b"", len_header=True):
    """A ZConnect mail: header lines (str), LEN from the body unless given."""
    head = "".join(h + "\r\n" for h in headers)
    if len_header:
        head += "LEN: %d\r\n" % len(body)
    return cp(head) + b"\r\n" + body


class Check:
    """Collects failed expectations of one case."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.skipped = None

    def skip(self, reason):
        self.skipped = reason

    def eq(self, actual, expected, what=""):
        if actual != expected:
            self.failures.append("%s\n  expected: %r\n  actual:   %r" % (what, expected, actual))

    def true(self, condition, what):
        if not condition:
            self.failures.append(what)

    def contains(self, text, part, what=""):
        if part not in text:
            self.failures.append("%s\n  missing: %r\n  in: %r" % (what, part, text))

    def absent(self, text, part, what=""):
        if part in text:
            self.failures.append("%s\n  unexpected: %r\n  in: %r" % (what, part, text))
