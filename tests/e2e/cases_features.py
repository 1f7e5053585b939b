"""The additions: meaning checks of /CHECK, the trial run /DRYRUN with its decision list,
/COMPARE of two score files, and the picture of the scores."""

import os
import re

from harness import Setup, cp, mail

REPORT_INI = "[USER]\nPROZESSOR=486\nTAKTFREQUENZ=33\n[PREFERENCES]\nREPORT=Pruefung\n"


def case_check_meaning_warnings_with_buffer(b, c):
    """Warnings after the confirmation lines, on the screen, in the log and in the report;
    the exit code stays 0 and the buffer is only read."""
    score = ("[/Z/*, /Y/TIPPFEHLER]\nSCORE 10\nNAME Betreff\nBETREF=*gut*\n"
             "SCORE 5\nNAME nie\nBET=*nie*\n")
    actions = "-100 -1 KILL\n-50 0 MOVE /Muell\n"
    buffer = mail(["EMP: /Z/A", "ABS: a@b", "BET: gut"], b"x")
    s = Setup(b, ini=REPORT_INI, score=score, actions=actions, buffer=buffer, logdir="LOG")
    before = s.read_bytes("xp/PUFFER.ZER")
    r = s.run("/CHECK", "PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    p = s.prog_dir()
    warnings = [
        "Warnung in %sTARVINO.SC, Zeile 1: Brettmuster /Y/TIPPFEHLER passt auf kein Brett von "
        "PUFFER.ZER" % p,
        "    [/Z/*, /Y/TIPPFEHLER]",
        "Warnung in %sTARVINO.SC, Zeile 2: Eintrag #1: Betreff trifft auf keine Mail von "
        "PUFFER.ZER zu" % p,
        "    SCORE 10",
        "Warnung in %sTARVINO.SC, Zeile 4: unbekannter Headername BETREF" % p,
        "    BETREF=*gut*",
        "Warnung in %sTARVINO.SC, Zeile 5: Eintrag #2: nie trifft auf keine Mail von "
        "PUFFER.ZER zu" % p,
        "    SCORE 5",
        "Warnung in %sTARVINO.CFG, Zeile 2: Bereich überschneidet sich bei Score -50 bis -1 mit "
        "Zeile 1: dort gilt KILL, MOVE ist wirkungslos" % p,
        "    -50 0 MOVE /Muell",
        "5 Warnung(en)",
    ]
    expected = ("keine Syntaxfehler im Scorefile %sTARVINO.SC\n"
                "keine Syntaxfehler im Konfigfile %sTARVINO.CFG\n\n" % (p, p) +
                "\n".join(warnings) + "\nSchreibe Report ...\n")
    c.true(r.console.endswith(expected), r.console)
    log = [line[20:] for line in s.log().split("\r\n")[:-2]]
    c.eq(log[-6:], [w for w in warnings if not w.startswith("    ")])
    report = s.read("xp/AUTOEXEC/TARVINO.ZER")
    c.contains(report, "keine Syntaxfehler im Konfigfile %sTARVINO.CFG\r\n\r\n" % p +
               "\r\n".join(warnings) + "\r\n\r\n")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), before, "buffer unchanged")
    # Without warnings nothing is added: the classic output.
    s2 = Setup(b, score="[/Z/*]\nSCORE 1\nBET=*gut*\n", actions="-9 -1 KILL\n", buffer=buffer)
    r2 = s2.run("/CHECK", "PUFFER.ZER")
    c.eq(r2.code, 0)
    c.true(r2.console.endswith("keine Syntaxfehler im Konfigfile %sTARVINO.CFG\n"
                               % s2.prog_dir()), r2.console)
    s.cleanup()
    s2.cleanup()
