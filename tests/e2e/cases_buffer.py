"""The buffer run on real files: order, actions, written layout, reports, backups, failures."""

import os
import re
import subprocess

from harness import Setup, cp, mail, mask

SCORE = """[*]
SCORE 20
NAME wichtig
BET=*wichtig*
[/Z/*]
OR SCORE -30
ABS=*spam*
BET==GRATIS
[!/Z/*]
SCORE 5
"""
ACTIONS = """-9999 -100 KILL
-50 -1 MOVE /Muell
-50 -1 FLAG_READ
20 25 FLAG_EMPH
"""
INI = "[PREFERENCES]\nHEADEREINFUEGEN=ja\nPUFFERBACKUP=1\n"

M1 = mail(["EMP: /Z/A", "ABS: spam@x", "BET: Angebot", "X-XP_F: 1"], b"eins\r\n")
M2 = mail(["EMP: /Z/A", "ABS: a@b", "BET: sehr wichtig"], b"zwei\r\n")
M3 = mail(["EMP: PM", "ABS: c@d", "BET: privat"], b"drei")
M4 = mail(["EMP: /Z/A", "EMP:   /Z/B", "ABS: e@f", "BET: GRATIS"], b"")


def case_full_run_written_buffer(b, c):
    """Order by score, MOVE with DISKUSSION-IN, X-XP_F merged and added, X-Tarvino."""
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=M1 + M2 + M3 + M4)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    expected = (
        cp("EMP: /Z/A\r\nABS: a@b\r\nBET: sehr wichtig\r\nLEN: 6\r\nX-XP_F: 8\r\n"
           "X-Tarvino: 20\r\n\r\n") + b"zwei\r\n" +
        cp("EMP: PM\r\nABS: c@d\r\nBET: privat\r\nLEN: 4\r\nX-Tarvino: 5\r\n\r\n") + b"drei" +
        cp("EMP: /Muell\r\nDISKUSSION-IN: /Z/A\r\nDISKUSSION-IN:   /Z/B\r\nABS: e@f\r\n"
           "BET: GRATIS\r\nLEN: 0\r\nX-XP_F: 4\r\nX-Tarvino: -30\r\n\r\n") +
        cp("EMP: /Muell\r\nDISKUSSION-IN: /Z/A\r\nABS: spam@x\r\nBET: Angebot\r\n"
           "X-XP_F: 5\r\nLEN: 6\r\nX-Tarvino: -30\r\n\r\n") + b"eins\r\n")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), expected, "new buffer")
    c.eq(s.read_bytes("xp/TARVINO$.BAK"), M1 + M2 + M3 + M4, "backup")
    c.true(not s.exists("xp/TARVINO$.TMP"), "no work file")
    console = r.console
    for line in ["Score Puffer ...\n", "\r4 Mail(s) bewertet ... \n", "Sortiere Puffer ...\n",
                 "\r4 Mail(s) geschrieben ... \n", "\n0 Mail(s) entsorgt\n2 Mail(s) verschoben\n"
                 "0 Mail(s) auf löschen gesetzt\n0 Mail(s) auf halten gesetzt\n"
                 "2 Mail(s) auf gelesen gesetzt\n1 Mail(s) auf hervorheben gesetzt\n\n"]:
        c.contains(console, line)
    stats = console.split("\n")[-10]
    c.true(stats.startswith("4 Mail(s) (0.2 KB) in "), console)
    # The rate follows from the shown time: a run is never taken as shorter than 0.01 s.
    m = re.match(r"4 Mail\(s\) \(0\.2 KB\) in ([\d.]+) s, ([\d.]+) Mails/s", stats)
    c.true(m is not None and float(m.group(2)) <= 400.0, stats)
    s.cleanup()


def case_sort_none_reverses_buffer(b, c):
    s = Setup(b, ini="[PREFERENCES]\nSORT=none\n", buffer=M1 + M2 + M3)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0)
    c.eq(s.read_bytes("xp/PUFFER.ZER"), M3 + M2 + M1)
    s.cleanup()


def case_kill_everything_reports_to_autoexec(b, c):
    s = Setup(b, ini="[PREFERENCES]\nREPORT=/Tarvino\n", score="[*]\nSCORE -500\n",
              actions="-9999 -100 KILL\n", buffer=M1 + M2)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    c.eq(s.read_bytes("xp/PUFFER.ZER"), b"", "empty new buffer")
    report = s.read("xp/AUTOEXEC/TARVINO.ZER")
    c.contains(report, "EMP: /»Tarvino\r\n")
    c.contains(report, "Filtern des Puffers PUFFER.ZER beendet.\r\n2 Mail(s) (")
    c.contains(report, "Folgende Muster kamen zur Ausführung:\r\n    2 mal \r\n\r\n"
               "2 Mail(s) entsorgt\r\n")
    c.true(r.console.endswith("Schreibe Report ...\n"), r.console)
    s.cleanup()


def case_trace_report_is_first_mail(b, c):
    s = Setup(b, ini="[PREFERENCES]\nTRACEHEADER=bet\n",
              score="[!DE.*, AT.*]\nSCORE 50\nBET=*GRATIS*\n",
              buffer=mail(["EMP: DE.X", "BET: alles gratis", "ABS: q"], b"body"))
    r = s.run("PUFFER.ZER", "/TRACE")
    c.eq(r.code, 0, r.console)
    data = s.read("xp/PUFFER.ZER")
    body = ("Tarvino v1.0 %s - Scoring und Filtern von ZC-Puffern\r\n-= Orvanta =-\r\n\r\n"
            "Erweiterter Statusbericht\r\n\r\n" % b.word + "-" * 70 + "\r\n"
            "Übereinstimmung gefunden bei 1. Mail:\r\nHeader:\r\n\r\nBET: alles gratis\r\n\r\n"
            "Filtereintrag:\r\n\r\n[!DE.*, AT.*]\r\nAND SCORE 50\r\nBET=*GRATIS*\r\n\r\n"
            "Gesamtscore: 50\r\n" + "-" * 70 + "\r\n")
    c.true(data.startswith("EMP: /»Tarvino\r\n"), "trace report first")
    c.contains(data, "LEN: %d\r\nX-XP-NTP: 30\r\nX-XP-FTO: \r\nX-Charset: IBMPC 2\r\n\r\n" %
               len(body.encode("cp437")) + body + "EMP: DE.X\r\nBET: alles gratis\r\n")
    c.eq(data.count("EMP: /»Tarvino\r\n"), 2, "trace report and status report")
    c.true(data.rstrip("\r\n").endswith("0 Mail(s) auf hervorheben gesetzt"), "status report last")
    c.true(not s.exists("xp/TARVIN2$.TMP"), "trace work file removed")
    s.cleanup()


def case_backups_over_two_runs(b, c):
    s = Setup(b, ini="[PREFERENCES]\nPUFFERBACKUP=JA\nHEADEREINFUEGEN=1\n", buffer=M2)
    s.run("PUFFER.ZER")
    first = s.read_bytes("xp/PUFFER.ZER")
    s.run("PUFFER.ZER")
    # Scored again before XP imported it: each mail keeps one score line, the buffer comes out
    # as it was, so nothing is replaced and the backup still holds the buffer before any run.
    c.eq(s.read_bytes("xp/PUFFER.ZER"), first, "the buffer as the first run left it")
    c.eq(s.read_bytes("xp/TARVINO$.BAK"), M2, "the backup of the run that changed the buffer")
    s.cleanup()


def case_leftover_work_file_is_removed(b, c):
    s = Setup(b, buffer=M3)
    s.write("xp/TARVINO$.TMP", "EMP: alt\r\n\r\n")
    s.write("xp/TARVIN2$.TMP", "alt")
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0)
    c.eq(s.read_bytes("xp/PUFFER.ZER"), M3)
    c.true(not s.exists("xp/TARVIN2$.TMP"), "old trace work file removed")
    s.cleanup()


def case_reader_edge_cases(b, c):
    rows = [
        ("mixed line ends", cp("EMP: a\rBET: b\nABS: c\r\nLEN: 2\r\n\r\n") + b"xy",
         cp("EMP: a\r\nBET: b\r\nABS: c\r\nLEN: 2\r\n\r\n") + b"xy"),
        ("no LEN", cp("EMP: a\r\n\r\n"), cp("EMP: a\r\n\r\n")),
        ("LEN not a number", cp("LEN: 5x\r\n\r\nEMP: b\r\n\r\n"),
         cp("EMP: b\r\n\r\nLEN: 5x\r\n\r\n")),
        ("empty line as a mail", cp("EMP: a\r\n\r\n\r\n"), cp("\r\nEMP: a\r\n\r\n")),
        ("ends inside a header", cp("EMP: a\r\nBET: b"), cp("EMP: a\r\nBET: b\r\n\r\n")),
    ]
    for label, data, expected in rows:
        s = Setup(b, buffer=data)
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, label)
        c.eq(s.read_bytes("xp/PUFFER.ZER"), expected, label)
        s.cleanup()


def case_broken_header_changes_nothing(b, c):
    for label, data in [("no colon", M1 + cp("EMP /x\r\n\r\n")),
                        ("negative LEN", M1 + cp("LEN: -4\r\n\r\n"))]:
        s = Setup(b, buffer=data)
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 13, label)
        c.true(mask(r.console).endswith("\n\nFehler bei <ORT>: kein Puffer oder Header defekt\n"
                                        "\rWeiter mit Return ... [00:30] "), label + r.console)
        c.eq(s.read_bytes("xp/PUFFER.ZER"), data, label + ": buffer unchanged")
        c.true(not s.exists("xp/TARVINO$.TMP"), label + ": nothing written")
        s.cleanup()


def case_long_header_line_and_short_body(b, c):
    long_value = "x" * 1500
    data = mail(["EMP: a", "X-LANG: " + long_value], b"ok") + cp("EMP: b\r\nLEN: 10\r\n\r\n") + b"abc"
    s = Setup(b, buffer=data, logdir="LOG")
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    out = s.read_bytes("xp/PUFFER.ZER")
    c.contains(out, cp("X-LANG: " + long_value + "\r\n"), "long line written whole")
    c.contains(out, cp("EMP: b\r\nLEN: 3\r\n\r\n") + b"abc", "LEN corrected")
    c.eq(r.console.count("Uuups, Headerzeile abgebissen: X-LANG: \n"), 1, "warning once")
    c.contains(s.log(), "Header abgebissen: X-LANG: \r\n")
    c.contains(s.log(), "LEN korrigiert")
    s.cleanup()


def case_statistics_in_log_by_level(b, c):
    rows = [
        ("MINIMAL", "1", False, False, False),
        ("NORMAL", "1", True, False, False),
        ("MAXIMAL", "-1", True, False, True),
        ("MAXIMAL", "0", True, True, True),
    ]
    for level, shown, finished, patterns, counters in rows:
        label = level + " " + shown
        s = Setup(b, ini="[PREFERENCES]\nLOGLEVEL=%s\nZEIGETREFFER=%s\n" % (level, shown),
                  score="[x]\nSCORE 1\nNAME nie\n", buffer=M3, logdir="LOG")
        s.run("PUFFER.ZER")
        log = s.log()
        c.eq("Puffer PUFFER.ZER bearbeitet" in log, finished, label + ": finished line")
        c.contains(log, " 1 Mail(s) (0.0 KB) in ", label)
        c.eq("    0 mal #1: nie" in log, patterns, label + ": pattern lines")
        c.eq("Folgende Muster" in log, shown != "-1" and level == "MAXIMAL", label + ": heading")
        c.eq("0 Mail(s) entsorgt" in log, counters, label + ": counter lines")
        c.eq("lese Scorefile" in log, level != "MINIMAL", label)
        s.cleanup()


def case_full_disk_leaves_old_buffer(b, c):
    """A small file system: the new buffer does not fit; code 16, old buffer unchanged."""
    if os.geteuid() != 0:
        c.skip("needs root to mount a small tmpfs")
        return
    s = Setup(b, buffer=b"")
    disk = s.path("xp/disk")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk], check=True)
    try:
        data = b"".join(mail(["EMP: a", "BET: m%d" % i], b"y" * 3000) for i in range(50))
        with open(os.path.join(disk, "PUFFER.ZER"), "wb") as f:
            f.write(data)
        r = s.run("PUFFER.ZER", cwd="xp/disk")
        c.eq(r.code, 16, r.console)
        c.true(mask(r.console).endswith("\nPlatte voll bei <ORT>.\n\rWeiter mit Return ... [00:30] "),
               repr(r.console[-200:]))
        with open(os.path.join(disk, "PUFFER.ZER"), "rb") as f:
            c.eq(f.read() == data, True, "old buffer unchanged")
        c.eq(sorted(os.listdir(disk)), ["PUFFER.ZER"], "no work file left")
    finally:
        subprocess.run(["umount", disk])
        s.cleanup()
