"""Ctrl+C and Ctrl+Break during a run, on every build, as the user meets them: the run's work
files go, the buffer, its backup and the Papierkorb stay as they were, the screen and the log
say in one line (the log's last) that the run was broken off, and the process ends as a
broken-off program (Linux: by SIGINT; Win32: STATUS_CONTROL_C_EXIT, of which a Unix parent
sees 58 under wine; DOS: code 255).

How the break comes, at a moment the case chooses:
- Linux (and the OS/2 program on the host): SIGINT, what Ctrl+C in a terminal sends, which strace
  injects right after the Nth call of a kind on one of the run's files.
- Win32 under wine: ctrl_sender.exe (tests/win32/ctrl_sender.cpp, beside tarvino.exe) starts the
  program in a console of its own and, once a file of the run has reached a size, raises Ctrl+C
  in that console (GenerateConsoleCtrlEvent), or delivers Ctrl+Break or the console window's
  closing as Windows delivers every control event (a thread of the program at kernelbase's
  CtrlRoutine), since wine's console raises neither; and SIGINT, which wine turns into Ctrl+C
  for the program, as in a Unix terminal.
- DOS programs in DOSBox: BRKKEY.COM (break_key.asm) presses Ctrl+Break as the BIOS does, right
  after the Nth DOS call of a kind once the run has created one of its files, or in the timer's
  interrupt. The DOS programs take a break when they next call DOS; tests/e2e/dos_sweep.py
  also breaks a run after every one of its calls that changes a file, the steps of the
  replacements (whose journal the break finishes) among them."""

import os
import shutil
import signal
import threading
import time

from harness import Setup

INI = ("[PREFERENCES]\nREPORT=Tarvino\nPUFFERBACKUP=JA\nLOGLEVEL=MAXIMAL\n"
       "PAPIERKORB={korb}\n")
SCORE = "[*]\nSCORE 10\nBET=*gratis*\n"
ACTIONS = "10 9999 KILL\n"
EARLIER_TRASH = b"EMP: /ALT\r\nBET: frueher entsorgt\r\n\r\n"
EARLIER_BACKUP = b"BET: alte Sicherung\r\n\r\n"
BROKEN_OFF = "Lauf abgebrochen"
STATUS_CONTROL_C_EXIT = 0xC000013A


def big_buffer(count=12000):
    """About 3.8 KB a mail (45 MB for 12,000), every fourth killed: long enough to break into
    either pass."""
    body = b"".join(b"Zeile %05d des Textes, lang genug fuer einen echten Puffer.\r\n" % i
                    for i in range(60))
    mails = []
    for i in range(count):
        subject = b"alles gratis" if i % 4 == 0 else b"Thema %d" % i
        mails.append(b"EMP: /Z/A\r\nABS: a@b\r\nBET: " + subject +
                     b"\r\nLEN: %d\r\n\r\n" % len(body) + body)
    return b"".join(mails)


_buffers = {}


def buffer_for(b):
    """The DOS programs in DOSBox score about 2.5 MB a second: 300 mails for them."""
    count = 300 if b.dos else 12000
    if count not in _buffers:
        _buffers[count] = big_buffer(count)
    return _buffers[count]


# The moments: (file, what comes first) per kind of build. Linux: the Nth call of a kind on the
# file (strace); Win32: the file holds that many bytes; DOS: the Nth DOS call of the kinds
# (break_key.asm: W a write into a file, S onto the screen) after the file's creation.
FIRST_PASS = {"posix": ("TARVIN2$.TMP", "write", 3), "win32": ("TARVIN2$.TMP", 65536),
              "dos": ("TARVIN2$.TMP", "S", 2)}
SECOND_PASS = {"posix": ("TARVINO$.TMP", "writev", 5), "win32": ("TARVINO$.TMP", 1000000),
               "dos": ("TARVINO$.TMP", "W", 20)}


def family(b):
    return "dos" if b.dos else "win32" if b.name == "win32" else "posix"


def sender(b):
    return os.path.join(os.path.dirname(b.program), "ctrl_sender.exe")


def broken_off(b, c, label, moment, way, extra_args=(), unfinished=""):
    """A run on a big buffer broken off at `moment` in `way` (None: the build's usual way: Ctrl+C,
    on DOS Ctrl+Break at a DOS call), then the checks; `unfinished`: a screen text that the run
    did not reach (the break came before the pass ended)."""
    fam = family(b)
    if fam == "posix" and not shutil.which("strace"):
        c.skip("needs strace")
        return
    if fam == "win32" and not os.path.isfile(sender(b)):
        c.true(False, "%s: no %s beside the program" % (label, sender(b)))
        return
    buffer = buffer_for(b)
    s = Setup(b, ini=INI.format(korb="PAPIER.ZER"), score=SCORE, actions=ACTIONS, logdir="LOG",
              buffer=buffer)
    s.write_bytes("xp/PAPIER.ZER", EARLIER_TRASH)
    s.write_bytes("xp/TARVINO$.BAK", EARLIER_BACKUP)
    before = {d: sorted(os.listdir(s.path(d))) for d in ("xp", "xp/AUTOEXEC", "prog")}
    args = ["PUFFER.ZER"] + list(extra_args)
    name = moment[fam][0]
    expected_code = {"posix": -signal.SIGINT, "win32": STATUS_CONTROL_C_EXIT & 0xFF,
                     "dos": 255}[fam]
    result = s.path("sent.txt")
    if fam == "posix":
        # The program names the file relative to xp/; calls on an open file name it whole.
        call, nth = moment[fam][1:]
        tracer = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", name, "-P",
                  s.path("xp/" + name), "-e", "trace=" + call,
                  "-e", "inject=%s:signal=INT:when=%d" % (call, nth)]
        r = s.run(*args, timeout=120, prefix=tracer)
    elif fam == "win32" and way == "sigint":
        sent = threading.Event()
        watching = []

        def watch(proc):
            path = s.path("xp/" + name)
            while proc.poll() is None:
                if os.path.exists(path) and os.path.getsize(path) >= moment[fam][1]:
                    proc.send_signal(signal.SIGINT)
                    sent.set()
                    return
                time.sleep(0.001)

        def started(proc, output):
            if not watching:
                watching.append(threading.Thread(target=watch, args=(proc,)))
                watching[0].start()

        r = s.run(*args, timeout=120, on_output=started)
        for thread in watching:
            thread.join()
        c.true(sent.is_set(), label + ": the signal went out during the run\n" +
               r.console[-300:])
    elif fam == "win32":
        wrap = [sender(b), b.native(result), way or "c", name, str(moment[fam][1])]
        r = s.run(*args, timeout=120, wrap=wrap)
        sent = open(result).read() if os.path.exists(result) else ""
        c.eq(sent, "sent 1\nexit %08X\n" % STATUS_CONTROL_C_EXIT,
             label + ": the event went out, the program's exit code\n" + r.console[-300:])
    else:
        kinds, nth = moment[fam][1:]
        r = s.run(*args, timeout=120, break_key="%s %s%s %d" % (name, kinds, way or "", nth))
    c.eq(r.code, expected_code, label + ": ended as a broken-off program\n" + r.console[-500:])
    c.true(r.console.endswith("\n" + BROKEN_OFF + "\n"), label + ": the screen's last line\n" +
           r.console[-300:])
    if unfinished:
        c.absent(r.console, unfinished, label + ": broken off before the pass ended")
    c.true(s.read_bytes("xp/PUFFER.ZER") == buffer, label + ": the buffer unchanged")
    c.eq(s.read_bytes("xp/PAPIER.ZER"), EARLIER_TRASH, label + ": the Papierkorb as it was")
    c.eq(s.read_bytes("xp/TARVINO$.BAK"), EARLIER_BACKUP, label + ": the backup as it was")
    for d, names in before.items():
        c.eq(sorted(os.listdir(s.path(d))), names, label + ": no work file left in " + d)
    log = s.log()
    lines = log.split("\r\n")
    c.eq(sum(line.endswith(" " + BROKEN_OFF) for line in lines), 1, label + "\n" + log[-400:])
    c.true(lines[-2].endswith(" " + BROKEN_OFF), label + ": the log's last line\n" + log[-400:])
    s.cleanup()


def case_break_in_the_first_pass_with_trace(b, c):
    broken_off(b, c, "first pass", FIRST_PASS, None, ("/TRACE",), "Mail(s) bewertet")


def case_break_in_the_second_pass(b, c):
    """Each way the build's user can break a run off, while the new buffer is being written and
    killed mails go to the Papierkorb."""
    ways = {"posix": [("Ctrl+C", None)],
            "win32": [("Ctrl+C in the console", "c"), ("Ctrl+Break", "break"),
                      ("the console window closing", "close"), ("SIGINT through wine", "sigint")],
            "dos": [("Ctrl+Break at a DOS call", ""), ("Ctrl+C as DOS raises it", "Z"),
                    ("Ctrl+Break in the timer's interrupt", "T")]}[family(b)]
    for label, way in ways:
        moment = SECOND_PASS
        if way == "T":
            # two ticks after the work file's creation
            moment = dict(SECOND_PASS, dos=("TARVINO$.TMP", "", 2))
        broken_off(b, c, label, moment, way, (), "Mail(s) geschrieben")
