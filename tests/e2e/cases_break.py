"""Ctrl+C during a run: the run's work files go, the buffer and the Papierkorb stay as they
were, the log says in one line that the run was broken off, and the process ends as a
broken-off program (Linux: by SIGINT). The break comes at a moment the harness chooses: after
a progress line of the first or the second pass has appeared."""

import os
import signal
import threading

from harness import Setup

INI = ("[PREFERENCES]\nREPORT=Tarvino\nPUFFERBACKUP=JA\nLOGLEVEL=MAXIMAL\n"
       "PAPIERKORB={korb}\n")
SCORE = "[*]\nSCORE 10\nBET=*gratis*\n"
ACTIONS = "10 9999 KILL\n"
EARLIER_TRASH = b"EMP: /ALT\r\nBET: frueher entsorgt\r\n\r\n"


def big_buffer():
    """About 45 MB, every fourth mail killed: long enough to break into either pass."""
    body = b"".join(b"Zeile %05d des Textes, lang genug fuer einen echten Puffer.\r\n" % i
                    for i in range(60))
    mails = []
    for i in range(12000):
        subject = b"alles gratis" if i % 4 == 0 else b"Thema %d" % i
        mails.append(b"EMP: /Z/A\r\nABS: a@b\r\nBET: " + subject +
                     b"\r\nLEN: %d\r\n\r\n" % len(body) + body)
    return b"".join(mails)


def broken_off(b, c, progress, extra_args=()):
    if b.name != "linux":
        # Win32: wine hands a console control event only to a program with a console, and the
        # harness runs it on pipes; DOS: DOSBox has no way to press Ctrl+Break from outside.
        return
    buffer = big_buffer()
    s = Setup(b, ini=INI.format(korb="PAPIER.ZER"), score=SCORE, actions=ACTIONS, logdir="LOG",
              buffer=buffer)
    s.write_bytes("xp/PAPIER.ZER", EARLIER_TRASH)
    s.write_bytes("xp/TARVINO$.BAK", b"BET: alte Sicherung\r\n\r\n")
    before = sorted(os.listdir(s.path("xp")))
    sent = threading.Event()

    def interrupt(proc, output):
        if not sent.is_set() and progress in output:
            sent.set()
            proc.send_signal(signal.SIGINT)

    r = s.run("PUFFER.ZER", *extra_args, timeout=120, on_output=interrupt)
    c.true(sent.is_set(), "the break came during the run\n" + r.console[-500:])
    c.eq(r.code, -signal.SIGINT, "ended by the signal\n" + r.console[-500:])
    c.true(r.console.rstrip("\n").endswith("Lauf abgebrochen"), r.console[-300:])
    c.true(s.read_bytes("xp/PUFFER.ZER") == buffer, "the buffer unchanged")
    c.eq(s.read_bytes("xp/PAPIER.ZER"), EARLIER_TRASH, "the Papierkorb as it was")
    c.eq(s.read_bytes("xp/TARVINO$.BAK"), b"BET: alte Sicherung\r\n\r\n", "the backup as it was")
    c.eq(sorted(os.listdir(s.path("xp"))), before, "no work file left")
    lines = s.log().split("\r\n")
    c.eq(sum(line.endswith(" Lauf abgebrochen") for line in lines), 1, s.log()[-400:])
    c.true(lines[-2].endswith(" Lauf abgebrochen"), "the last log line\n" + s.log()[-400:])
    s.cleanup()


def case_ctrl_c_in_the_first_pass_with_trace(b, c):
    broken_off(b, c, b"Bewerte 32. Mail", ("/TRACE",))


def case_ctrl_c_in_the_second_pass(b, c):
    broken_off(b, c, b"Schreibe 32. Mail")
