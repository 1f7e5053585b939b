"""The fast paths of the buffer run: the thread count changes no byte, and a buffer that
another program shortens while the run reads it ends the run with an error, the buffer left
in place."""

import os
import re
import signal
import subprocess
import sys
import threading

from harness import Setup

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import bench_buffer  # noqa: E402

INI = ("[PREFERENCES]\nSORT=BETREFF\nREPORT=Tarvino\nPUFFERBACKUP=JA\nHEADEREINFUEGEN=JA\n"
       "LOGLEVEL=MAXIMAL\nZEIGETREFFER=1\n")


def generated(tmp, mails):
    """The benchmark's generated rules and buffer (seed 1) with `mails` mails."""
    out = os.path.join(tmp, "gen")
    subprocess.run([sys.executable, bench_buffer.__file__, out, "--mails", str(mails)],
                   check=True, stdout=subprocess.DEVNULL)
    read = lambda p: open(os.path.join(out, p), "rb").read()  # noqa: E731
    return (read("prog/TARVINO.SC").decode("cp437"), read("prog/TARVINO.CFG").decode("cp437"),
            read("xp/PUFFER.ZER"))


def without_times(data, setup):
    """Run-dependent bytes masked: clock times, timings, report ids, the tree's path."""
    for root in (setup.native(), setup.root):
        data = data.replace(root.encode(), b"<ROOT>").replace(root.upper().encode(), b"<ROOT>")
    data = re.sub(rb"\d\d:\d\d:\d\d", b"<ZEIT>", data)
    data = re.sub(rb" in [0-9.]+ s, [0-9.]+ Mails/s \([^)]*\)", b" in <T>", data)
    report = data.rfind(b"\r\nABS: Tarvino@")
    if report >= 0:  # the report mail's date, id and length (its text holds the timings)
        data = data[:report] + re.sub(rb"(?m)^(EDA|MID|LEN): .*\r$", rb"\1: #\r", data[report:])
    return data


def case_thread_count_changes_no_byte(b, c):
    """3,000 mails with one scoring thread and with eight: the same new buffer, backup, log,
    report mail and screen."""
    outputs = []
    for threads in ("1", "8"):
        s = Setup(b, ini=INI, logdir="LOG")
        score, actions, buffer = generated(s.root, 3000)
        s.write("prog/TARVINO.SC", score)
        s.write("prog/TARVINO.CFG", actions)
        s.write_bytes("xp/PUFFER.ZER", buffer)
        # An old backup: with several threads it is removed while the new buffer is made
        # durable (also under the thread sanitizer), then the old buffer takes its place.
        s.write_bytes("xp/TARVINO$.BAK", b"alte Sicherung\r\n")
        r = s.run("PUFFER.ZER", env_vars={"TARVINO_THREADS": threads})
        c.eq(r.code, 0, r.console)
        outputs.append([without_times(s.read_bytes("xp/PUFFER.ZER"), s),
                        s.read_bytes("xp/TARVINO$.BAK") == buffer,
                        without_times(s.read_bytes("xp/LOG/TARVINO.LOG"), s),
                        without_times(r.raw, s)])
        s.cleanup()
    one, many = outputs
    for what, x, y in zip(["new buffer", "backup", "log", "screen"], one, many):
        c.true(x == y, what + " differs between one and eight threads")
    c.true(one[1], "backup is the old buffer")


def case_buffer_shortened_during_the_run(b, c):
    """Linux: the buffer is cut to half its size while the first pass reads it, or while the
    mails are written from it: run-time error 100, no new buffer, no backup, no work file, the
    buffer as the other program left it."""
    if b.name != "linux":
        return  # Windows refuses to shorten a file while it is mapped
    body = b"".join(b"Zeile %05d des Textes, lang genug fuer einen echten Puffer.\r\n" % i
                    for i in range(60))
    mail = (b"EMP: /Z/A\r\nABS: a@b\r\nBET: Thema\r\nLEN: %d\r\n\r\n" % len(body)) + body
    buffer = mail * 12000  # about 45 MB
    for trigger in (b"Bewerte 16. Mail", b"Schreibe 16. Mail"):
        s = Setup(b, ini=INI, score="[*]\nSCORE 1\nBET=*Thema*\n", logdir="LOG", buffer=buffer)
        stopped = threading.Event()

        def shorten(proc, output):
            if not stopped.is_set() and trigger in output:
                # Hold the program while the other one shortens the buffer.
                proc.send_signal(signal.SIGSTOP)
                os.truncate(s.path("xp/PUFFER.ZER"), len(buffer) // 2)
                stopped.set()
                proc.send_signal(signal.SIGCONT)

        r = s.run("PUFFER.ZER", timeout=120, on_output=shorten)
        code, console = r.code, r.console
        what = trigger.decode() + ": "
        c.true(stopped.is_set(), what + "the buffer was shortened during the run\n" +
               console[-500:])
        c.eq(code, 0, what + console[-500:])
        c.true(re.search(r"Runtime error 100 at [0-9A-F]{8} TID=\d+\.", console) is not None,
               what + console[-500:])
        c.true(s.read_bytes("xp/PUFFER.ZER") == buffer[:len(buffer) // 2],
               what + "the shortened buffer")
        c.true(not s.exists("xp/TARVINO$.TMP"), what + "no work file")
        c.true(not s.exists("xp/TARVINO$.BAK"), what + "no backup")
        c.true("Runtime error 100" in s.log(), what + s.log())
        s.cleanup()
