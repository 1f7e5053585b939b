"""The sample setup in examples/: its commented files load, and its buffer shows every action."""

import os
import shutil

from harness import Setup

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def sample(b):
    s = Setup(b, logdir="LOG")
    for name in ("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"):
        shutil.copy(os.path.join(EXAMPLES, "tarvino", name), s.path("prog/" + name))
    shutil.copy(os.path.join(EXAMPLES, "xp", "PUFFER.ZER"), s.path("xp/PUFFER.ZER"))
    return s


def case_sample_setup_checks_clean(b, c):
    s = sample(b)
    r = s.run("PUFFER.ZER", "/CHECK")
    c.eq(r.code, 0, r.console)
    # Every entry meets a mail of the sample buffer.
    c.absent(r.console, "Warnung")
    c.contains(r.console, "keine Syntaxfehler im Scorefile")
    c.contains(r.console, "keine Syntaxfehler im Konfigfile")
    # Every kind of rule line is used: groups, names, filters, an expired entry, all commands.
    c.contains(r.console, "(+1 expired)")
    c.contains(r.console, "\nkmrdhe\n")
    s.cleanup()


def case_sample_buffer_shows_every_action(b, c):
    s = sample(b)
    r = s.run("PUFFER.ZER", "/TRACE")
    c.eq(r.code, 0, r.console)
    for line in ("1 Mail(s) entsorgt", "1 Mail(s) verschoben", "1 Mail(s) auf löschen gesetzt",
                 "1 Mail(s) auf halten gesetzt", "1 Mail(s) auf gelesen gesetzt",
                 "2 Mail(s) auf hervorheben gesetzt"):
        c.contains(r.console, line + "\n")
    buffer = s.read("xp/PUFFER.ZER")
    c.absent(buffer, "MID: 0@example", "the advertisement is killed")
    c.contains(buffer, "X-Tarvino: 75\r\n", "the absolute score of the boss's mail")
    c.contains(buffer, "EMP: /Tarvino/Muell\r\n", "moved")
    c.true(s.exists("xp/TARVINO$.BAK"), "backup kept")
    s.cleanup()
