"""Rule files on a real run: reading, errors, /CHECK with its report mail, /EXPIRE."""

import re

from harness import Setup, crlf, mask

SCORE = """# Beispiel
[de.*, at.*]
SCORE 10
NAME Gut
BET=*gut*
SCORE -5 EXPIRES 01.01.2001
NAME alt
BET=*alt*
OR score 3
ABS=*x*
ABS=*y*

[!de.*]
SCORE =100 EXPIRES 2099-12-31
"""
ACTIONS = "-9999 -100 KILL\n0 10 move /Junk extra\n50 50 flag_emph\n"
REPORT_INI = "[USER]\nPROZESSOR=486\nTAKTFREQUENZ=33\n[PREFERENCES]\nREPORT=Pruefung\n"


def case_reading_lines_marks_and_summary(b, c):
    s = Setup(b, score=SCORE, actions=ACTIONS, logdir="LOG")
    r = s.run("/CHECK")
    c.eq(r.code, 0, r.console)
    p = s.prog_dir()
    c.contains(r.console, "Scorefile %sTARVINO.SC wird eingelesen ...\nGSNFSxNSFFGS\n"
               "3 Gruppe(n), 3 Score(s) (+1 expired), 3 Filterregel(n)\n\n" % p)
    c.contains(r.console, "Konfigfile %sTARVINO.CFG wird eingelesen ...\nkme\n\n" % p)
    c.contains(r.console, "Überprüfe Syntax von Score- und Konfigfile ...\n")
    c.true(r.console.endswith("keine Syntaxfehler im Scorefile %sTARVINO.SC\n"
                              "keine Syntaxfehler im Konfigfile %sTARVINO.CFG\n" % (p, p)),
           r.console)
    log = [l[20:] for l in s.log().split("\r\n")[:-2]]
    c.eq(log, ["Tarvino v1.0 %s, 486DX (66 MHz)" % b.word,
               "Überprüfe Syntax von Score- und Konfigfile ...",
               "lese Scorefile %sTARVINO.SC" % p,
               "3 Gruppe(n), 3 Score(s) (+1 expired), 3 Filterregel(n)",
               "lese Konfigfile %sTARVINO.CFG" % p,
               "keine Syntaxfehler im Scorefile %sTARVINO.SC" % p,
               "keine Syntaxfehler im Konfigfile %sTARVINO.CFG" % p])
    c.true(not s.exists("xp/AUTOEXEC/TARVINO.ZER"), "no report without a recipient")
    c.absent(r.console, "Schreibe Report")
    s.cleanup()


def case_check_quiet(b, c):
    s = Setup(b, score=SCORE, actions=ACTIONS)
    r = s.run("/CHECK", "/QUIET", "IGNORIERT.ZER")
    c.eq(r.code, 0)
    p = s.prog_dir()
    expected = ("\nTarvino v1.0 %s - Scoring und Filtern von ZC-Puffern\n-= Orvanta =-\n\n"
                "Überprüfe Syntax von Score- und Konfigfile ...\n"
                "keine Syntaxfehler im Scorefile %sTARVINO.SC\n"
                "keine Syntaxfehler im Konfigfile %sTARVINO.CFG\n" % (b.word, p, p))
    c.eq(r.console, expected)
    s.cleanup()


def case_check_report_mail(b, c):
    s = Setup(b, ini=REPORT_INI, score=SCORE, actions=ACTIONS)
    r = s.run("/CHECK")
    c.eq(r.code, 0, r.console)
    c.true(r.console.endswith("Schreibe Report ...\n"), r.console)
    p = s.prog_dir()
    body = crlf("""Tarvino v1.0 %s - Scoring und Filtern von ZC-Puffern
-= Orvanta =-

INI-File: %sTARVINO.INI
Prozessor (laut INI-File): 486 (33)
LOG-Verzeichnis: %s
Kein LogDir-Eintrag in %sXPOINT.CFG gefunden, setze LOG-Verzeichnis auf XP-Verzeichnis.

Überprüfe Syntax von Score- und Konfigfile ...
Scorefile: %sTARVINO.SC
3 Gruppe(n), 3 Score(s) (+1 expired), 3 Filterregel(n)

Konfigfile: %sTARVINO.CFG

keine Syntaxfehler im Scorefile %sTARVINO.SC
keine Syntaxfehler im Konfigfile %sTARVINO.CFG
""" % (b.word, p, s.xp_dir(), s.xp_dir(), p, p, p, p))
    mail = s.read("xp/AUTOEXEC/TARVINO.ZER")
    masked = re.sub(r"um \d\d:\d\d:\d\dh", "um <ZEIT>h", mail)
    masked = re.sub(r"am \d\d\.\d\d\.\d{4}", "am <DATUM>", masked)
    masked = re.sub(r"EDA: \d{14}W\+0", "EDA: <STEMPEL>W+0", masked)
    masked = re.sub(r"MID: 2:2476/1103\.42 [0-9A-F]{8}\r", "MID: <ID>\r", masked)
    header = crlf("""EMP: /»Pruefung
ABS: Tarvino@2:2476/1103.42
BET: Tarvino am <DATUM> um <ZEIT>h
EDA: <STEMPEL>W+0
MID: <ID>
ROT: 
MAILER: XP  / Tarvino v1.0@%s
X_C:
LEN: %d
X-XP-NTP: 30
X-XP-FTO: 
X-Charset: IBMPC 2
""" % (b.system, len(body.encode("cp437"))))
    c.eq(masked, header + body)
    # A second check appends a second message.
    s.run("/CHECK")
    c.eq(s.read("xp/AUTOEXEC/TARVINO.ZER").count("EMP: /»Pruefung\r\n"), 2, "appended")
    s.cleanup()


def case_rule_file_errors(b, c):
    """The error display: line number, the line as read, the message with path and location."""
    rows = [
        # label, score file, action file, code, line number, raw line, message piece
        ("no group", "\n  SCORE 10\n", "", 7, 2, "  SCORE 10", ": keine Gruppe, '[' erwartet."),
        ("no closing bracket", "# c\n[de.*\n", "", 7, 2, "[de.*", ": keine Gruppe, ']' erwartet."),
        ("no score", "[a]\nBET=x\n", "", 8, 2, "BET=x", ": kein Score."),
        ("not a number", "[a]\n\n\n   SCORE 10 =\n", "", 8, 4, "   SCORE 10 =",
         ": kein Score, Zahl erwartet"),
        ("no operator", "[a]\nSCORE 1\nBET\n", "", 9, 3, "BET", ": kein Filtereintrag."),
        ("count", "[a]\nSCORE 1\nCOUNT EMP>x\n", "", 9, 3, "COUNT EMP>x",
         ": COUNT: Zahl erwartet."),
        ("name", "[a]\nSCORE 1\nBET=x\nNAME n\n", "", 10, 4, "NAME n",
         ": Name ohne vorheriges SCORE."),
        ("no date", "[a]\nSCORE 1 EXPIRES 1.1\n", "", 4, 2, "SCORE 1 EXPIRES 1.1",
         ": expires: kein Datum."),
        ("bad date", "[a]\nSCORE 1 expires 29.02.1900\n", "", 4, 2, "SCORE 1 expires 29.02.1900",
         ": expires: Datum ungültig."),
        ("action order", "", "; c\n100 10 KILL\n", 11, 2, "100 10 KILL", ": kleinere Zahl zuerst!"),
        ("action word", "", "0 10 delete\n", 11, 1, "0 10 delete", ": falsches Kommando: DELETE"),
        ("action missing", "", "0 10 MOVE\n", 11, 1, "0 10 MOVE", ": fehlerhafter Eintrag."),
    ]
    for label, score, actions, code, number, raw, piece in rows:
        s = Setup(b, score=score, actions=actions)
        r = s.run("/CHECK")
        c.eq(r.code, code, label)
        name = "TARVINO.SC" if score else "TARVINO.CFG"
        tail = "\n\nFehler in Zeile %d:\n%s\n\nFehler in %s%s bei <ORT>%s\n" % (
            number, raw, s.prog_dir(), name, piece)
        c.true(mask(r.console).endswith(tail + "\rWeiter mit Return ... [00:30] "),
               label + "\n" + repr(r.console))
        c.absent(s.log(), "keine Syntaxfehler", label)
        s.cleanup()


CLEAN_IN = """; Kopf
[a]
SCORE 1 EXPIRES 1.1.2001
NAME alt
BET=x
; nach dem Filter

SCORE 2
NAME bleibt
[b]
; nach dem Kopf
  and Score 3 expires 2001-06-30
BET=y
[c]
SCORE 4 EXPIRES 31.12.2099
"""
# The expired entries go with their own comment (the one right above, "nach dem Kopf" here);
# the comment before the next entry stays with it.
CLEAN_OUT = """; Kopf
[a]
; nach dem Filter

SCORE 2
NAME bleibt
[b]
[c]
SCORE 4 EXPIRES 31.12.2099
"""


def case_expire_cleans_and_keeps_backup(b, c):
    s = Setup(b, score=CLEAN_IN, logdir="LOG")
    s.write_bytes("prog/TARVINO.SC", CLEAN_IN.replace("\n", "\r\n").encode("cp437"))
    s.write("prog/TARVINO$.BAK", "altes Backup\r\n")
    r = s.run("/EXPIRE")
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "Scorefile %sTARVINO.SC wird bereinigt ...\n2 Score(s) expired\n\n"
               % s.prog_dir())
    c.eq(s.read("prog/TARVINO.SC"), crlf(CLEAN_OUT)[:-2])
    c.eq(s.read("prog/TARVINO$.BAK"), CLEAN_IN.replace("\n", "\r\n"), "backup is the old text")
    c.true(not s.exists("prog/TARVINO$.TMP"), "no work file left")
    log = s.log()
    c.contains(log, "bereinige Scorefile %sTARVINO.SC\r\n" % s.prog_dir())
    c.contains(log, " 2 Score(s) expired\r\n")
    # Nothing left to expire: no file changes, the backup keeps the removed entries.
    r = s.run("/QUIET", "/EXPIRE")
    c.contains(r.console, "0 Score(s) expired\nScorefile unverändert.\n")
    c.eq(s.read("prog/TARVINO.SC"), crlf(CLEAN_OUT)[:-2])
    c.eq(s.read("prog/TARVINO$.BAK"), CLEAN_IN.replace("\n", "\r\n"), "the backup as it was")
    s.cleanup()


def case_check_and_expire_in_one_run(b, c):
    s = Setup(b, ini=REPORT_INI, score=CLEAN_IN)
    r = s.run("/EXPIRE", "/CHECK")
    c.eq(r.code, 0, r.console)
    check = r.console.index("keine Syntaxfehler im Scorefile")
    clean = r.console.index("wird bereinigt ...")
    c.true(check < clean, "check first, then cleaning")
    mail = s.read("xp/AUTOEXEC/TARVINO.ZER")
    c.absent(mail, "expired\r\n\r\n", "the cleaning adds nothing to the report")
    c.contains(mail, "3 Gruppe(n), 2 Score(s) (+2 expired), 0 Filterregel(n)\r\n")
    s.cleanup()


def case_count_limit_width(b, c):
    """A COUNT number takes 16 bits in the DOS build, 32 bits in the others."""
    dos = b.name == "dos"
    for limit, fits in (("32767", True), ("-32768", True), ("32768", not dos),
                        ("-32769", not dos), ("2147483647", not dos)):
        s = Setup(b, score="[a]\nSCORE 1\nCOUNT EMP>%s\n" % limit)
        r = s.run("/CHECK")
        c.eq(r.code, 0 if fits else 9, limit + "\n" + r.console)
        c.eq(": COUNT: Zahl erwartet." in r.console, not fits, limit)
        s.cleanup()
