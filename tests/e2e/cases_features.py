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


TRIAL_INI = ("[USER]\nPROZESSOR=486\nTAKTFREQUENZ=33\n[PREFERENCES]\nREPORT=Tarvino\n"
             "PUFFERBACKUP=JA\nHEADEREINFUEGEN=JA\nTRACEHEADER=BET\n")
TRIAL_SCORE = """[/Z/*]
SCORE -100
NAME Werbung
BET=*gratis*
SCORE 20
NAME Wichtig
BET=*wichtig*
OR SCORE -30
ABS=*spam*
[!/Z/*]
SCORE 5
"""
TRIAL_ACTIONS = "-9999 -100 KILL\n-50 -1 MOVE /Muell\n-50 -1 FLAG_READ\n1 30 FLAG_EMPH\n"
TRIAL_BUFFER = (mail(["EMP: /Z/A", "ABS: spam@x", "BET: gratis", "MID: m1"], b"eins\r\n") +
                mail(["EMP: /Z/A", "ABS: a@b", "BET: sehr wichtig", "MID: m2"], b"zwei") +
                mail(["EMP: PM", "ABS: c@d", "BET: privat", "MID: m3"], b"drei") +
                mail(["EMP: /Z/B", "ABS: spam@y", "BET: Angebot", "MID: m4"], b"") +
                mail(["EMP: /Z/B", "ABS: e@f", "BET: nichts", "MID: m5"], b"fuenf"))
OLD = 1_000_000_000  # a modification time far in the past, so any rewrite shows


def tree(s):
    """Every file below the setup: relative path -> (bytes, modification time)."""
    files = {}
    for folder, _, names in os.walk(s.root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, s.root)] = (f.read(), os.stat(path).st_mtime_ns)
    return files


def trial_setup(b, **extra):
    s = Setup(b, ini=TRIAL_INI, score=TRIAL_SCORE, actions=TRIAL_ACTIONS, buffer=TRIAL_BUFFER,
              logdir="LOG", **extra)
    s.write_bytes("xp/TARVINO$.BAK", b"alte Sicherung")
    # Work files left by an interrupted run: a real run removes them, a trial run does not.
    s.write_bytes("xp/TARVINO$.TMP", b"Rest")
    s.write_bytes("xp/TARVIN2$.TMP", b"Rest")
    s.write_bytes("xp/AUTOEXEC/TARVINO.ZER", cp("EMP: /»Alt\r\nLEN: 0\r\n\r\n"))
    s.write_bytes("xp/LOG/TARVINO.LOG", cp("01.01.2026 10:00:00 alte Zeile\r\n"))
    for folder, _, names in os.walk(s.root):
        for name in names:
            os.utime(os.path.join(folder, name), ns=(OLD * 10**9, OLD * 10**9))
    return s


MAIL_LINE = re.compile(r"^ {0,4}(\d+) +(-?\d+)  (\S.*?)(?:  +\S.*)?$")


def decisions(console):
    """(position, score, action) of each mail line of the decision list, in list order."""
    lines = console.split("\n")
    start = lines.index("  Nr.  Score  Aktion                  Absender              Betreff")
    out = []
    for line in lines[start + 1:]:
        if line == "":
            break
        m = MAIL_LINE.match(line)
        if m and not line.startswith("       "):
            out.append((int(m.group(1)), int(m.group(2)), m.group(3).strip()))
    return out


def case_dryrun_changes_nothing_and_matches_a_real_run(b, c):
    s = trial_setup(b)
    before = tree(s)
    r = s.run("PUFFER.ZER", "/DRYRUN", "/TRACE")
    c.eq(r.code, 0, r.console)
    after = tree(s)
    log = after.pop("xp/LOG/TARVINO.LOG")
    old_log = before.pop("xp/LOG/TARVINO.LOG")
    c.eq(after, before, "every file but the log unchanged, bytes and modification times")
    c.true(log[0].startswith(old_log[0]), "the log's earlier lines stay")
    added = log[0][len(old_log[0]):].decode("cp437")
    c.true(re.fullmatch(r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Probelauf mit Puffer PUFFER\.ZER: "
                        r"5 Mail\(s\), 1 entsorgt, 1 verschoben, nichts verändert\r\n", added),
           added)
    c.contains(r.console, "Erzeuge keinen Report.\n")
    listed = decisions(r.console)
    c.eq(listed, [(2, 20, "hervorheben"), (3, 5, "hervorheben"), (5, 0, "-"),
                  (4, -30, "verschoben nach /Muell, gelesen"), (1, -130, "entsorgt")],
         r.console)
    # Entries with points and labels; with /TRACE the trace lines of the mail.
    # An action too long for its column: sender and subject on lines of their own.
    c.contains(r.console, "    4    -30  verschoben nach /Muell, gelesen\n"
               "              Absender: spam@y\n"
               "              Betreff:  Angebot\n"
               "         -30  #3\n"
               "              BET: Angebot\n"
               "              [/Z/*]\n"
               "              OR SCORE -30\n"
               "              ABS=*SPAM*\n")
    c.contains(r.console, "\n1 Mail(s) entsorgt\n1 Mail(s) verschoben\n0 Mail(s) auf löschen "
               "gesetzt\n0 Mail(s) auf halten gesetzt\n1 Mail(s) auf gelesen gesetzt\n"
               "2 Mail(s) auf hervorheben gesetzt\n\nScoreverteilung: 5 Mail(s), Score -130 bis "
               "20, je Spalte 3 Punkte\n")
    # The real run of the same setup writes the mails in the listed order with those actions.
    r2 = s.run("PUFFER.ZER")
    c.eq(r2.code, 0, r2.console)
    written = s.read("xp/PUFFER.ZER")
    mids = re.findall(r"MID: (m\d)\r\n", written)
    c.eq(mids, ["m%d" % p for p, _, action in listed if action != "entsorgt"])
    c.contains(written, "EMP: /Muell\r\nDISKUSSION-IN: /Z/B\r\nABS: spam@y\r\nBET: Angebot\r\n"
               "MID: m4\r\nLEN: 0\r\nX-XP_F: 4\r\nX-Tarvino: -30\r\n")
    s.cleanup()


def case_dryrun_list_to_a_file(b, c):
    s = trial_setup(b)
    screen = s.run("PUFFER.ZER", "/DRYRUN", "/QUIET")
    before = tree(s)
    r = s.run("PUFFER.ZER", "/DRYRUN:LISTE.TXT", "/QUIET")
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "Entscheidungsliste in LISTE.TXT geschrieben.\n")
    name = [n for n in os.listdir(s.path("xp")) if n.upper() == "LISTE.TXT"]
    c.eq(len(name), 1, "list file written")
    listing = s.read("xp/" + name[0])
    start = screen.console.index("Entscheidungsliste")
    c.eq(listing, screen.console[start:].replace("\n", "\r\n"), "the same list as on the screen")
    after = tree(s)
    for key in list(after):
        if key.upper().endswith("LISTE.TXT") or key.endswith("TARVINO.LOG"):
            after.pop(key)
            before.pop(key, None)
    c.eq(after, before, "nothing else changed")
    # The list never takes the place of the buffer.
    r3 = s.run("PUFFER.ZER", "/DRYRUN:PUFFER.ZER")
    c.eq(r3.code, 15, r3.console)
    c.contains(r3.console, ": /DRYRUN: Datei PUFFER.ZER gehört zu Tarvino und XP")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), TRIAL_BUFFER)
    s.cleanup()


def case_compare_lists_exactly_the_mails_one_entry_changes(b, c):
    s = trial_setup(b)
    # The only difference: the advertising entry costs 20 points instead of 100.
    s.write("prog/NEU.SC", TRIAL_SCORE.replace("SCORE -100\n", "SCORE -20\n").replace("\n", "\r\n"))
    s.write_bytes("xp/PUFFER.ZER", TRIAL_BUFFER + mail(
        ["EMP: PM", "ABS: x@y", "BET: gratis privat", "MID: m6"], b""))
    before = tree(s)
    r = s.run("PUFFER.ZER", "/COMPARE:NEU.SC")
    c.eq(r.code, 0, r.console)
    p = s.prog_dir()
    c.contains(r.console, "Scorefile %sNEU.SC wird eingelesen ...\n" % p)
    c.contains(r.console, """Vergleich für Puffer PUFFER.ZER (Probelauf, nichts wird verändert)
alt: %sTARVINO.SC
neu: %sNEU.SC

  Nr.    alt    neu  Absender              Betreff
    1   -130    -50  spam@x                gratis
       alt: entsorgt
       neu: verschoben nach /Muell, gelesen
       nur alt  -100  #1: Werbung
       nur neu   -20  #1: Werbung

1 von 6 Mail(s) anders: 0 neu entsorgt, 1 nicht mehr entsorgt, 0 anders verschoben, 0 anders markiert
""" % (p, p))
    after = tree(s)
    after.pop("xp/LOG/TARVINO.LOG")
    before.pop("xp/LOG/TARVINO.LOG")
    c.eq(after, before, "nothing changed")
    c.true(s.log().endswith("Probelauf mit Puffer PUFFER.ZER, Vergleich mit %sNEU.SC: 1 von 6 "
                            "Mail(s) anders, nichts verändert\r\n" % p), s.log())
    # An error in the other file is shown as /CHECK shows it.
    s.write("prog/NEU.SC", "[/Z/*]\r\nBET=x\r\n")
    r2 = s.run("PUFFER.ZER", "/COMPARE:NEU.SC")
    c.eq(r2.code, 8, r2.console)
    c.contains(r2.masked(), "Fehler in Zeile 2:\nBET=x\n\nFehler in %sNEU.SC bei <ORT>: kein "
               "Score.\n" % p)
    s.cleanup()


def case_trial_switch_errors(b, c):
    rows = [
        ("empty list file", ["PUFFER.ZER", "/DRYRUN:"], 15, ": /DRYRUN: Parameterformat falsch"),
        ("empty compare file", ["PUFFER.ZER", "/COMPARE:"], 15,
         ": /COMPARE: Parameterformat falsch"),
        ("with /EXPIRE", ["/DRYRUN", "/EXPIRE"], 15,
         ": /DRYRUN und /COMPARE: gehen nicht zusammen mit /CHECK oder /EXPIRE"),
        ("missing compare file", ["PUFFER.ZER", "/COMPARE:FEHLT.SC"], 1, "FEHLT.SC nicht gefunden."),
    ]
    for label, args, code, text in rows:
        s = trial_setup(b)
        r = s.run(*args)
        c.eq(r.code, code, label + ": " + r.console)
        c.contains(r.console, text, label)
        c.eq(s.read_bytes("xp/PUFFER.ZER"), TRIAL_BUFFER, label)
        s.cleanup()


def case_histogram_in_the_status_report_only_when_asked(b, c):
    for asked in (True, False):
        ini = TRIAL_INI + ("HISTOGRAMM=ja\n" if asked else "")
        s = Setup(b, ini=ini, score=TRIAL_SCORE, actions=TRIAL_ACTIONS, buffer=TRIAL_BUFFER)
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
        written = s.read("xp/PUFFER.ZER")
        report = written[written.index("Filtern des Puffers"):]
        c.eq("1 Mail(s) auf gelesen gesetzt\r\n2 Mail(s) auf hervorheben gesetzt\r\n\r\n"
             "Scoreverteilung: 5 Mail(s), Score -130 bis 20, je Spalte 3 Punkte\r\n" in report,
             asked, "picture in the report: %s" % asked)
        c.eq(report.endswith("2 Mail(s) auf hervorheben gesetzt\r\n\r\n"), not asked)
        c.absent(r.console, "Scoreverteilung")
        s.cleanup()


CHECK_BUFFER = mail(["EMP: /Z/A", "ABS: a@b", "BET: gut"], b"x")


def case_each_meaning_check_triggered_and_not(b, c):
    """One fixture that triggers each check and one that does not (the run then ends with the
    classic confirmation lines)."""
    rows = [
        # label, score file, action file, with buffer, warning (None: no warning)
        ("header typo", "[*]\nSCORE 1\nBETREF=*x*\n", "", False,
         "TARVINO.SC, Zeile 3: unbekannter Headername BETREF"),
        ("known header", "[*]\nSCORE 1\nBET=*x*\nU-Received=*\n", "", False, None),
        ("same entry twice", "[*]\nSCORE 1\nBET=a\nSCORE 1\nBET=a\n", "", False,
         "TARVINO.SC, Zeile 4: gleiche Bedingungen wie der Eintrag in Zeile 2 derselben Gruppe"),
        ("different entries", "[*]\nSCORE 1\nBET=a\nSCORE 1\nBET=b\n", "", False, None),
        ("KILL over MOVE", "", "-100 -1 KILL\n-50 0 MOVE /M\n", False,
         "TARVINO.CFG, Zeile 2: Bereich überschneidet sich bei Score -50 bis -1 mit Zeile 1: "
         "dort gilt KILL, MOVE ist wirkungslos"),
        ("MOVE with a flag", "", "-50 0 MOVE /M\n-50 0 FLAG_READ\n", False, None),
        ("expires soon", "[*]\nSCORE 1 EXPIRES %s\nBET=a\n", "", False,
         "TARVINO.SC, Zeile 2: Eintrag läuft in 14 Tag(en) ab"),
        ("expires later", "[*]\nSCORE 1 EXPIRES %s\nBET=a\n", "", False, None),
        ("UTF-8 umlaut", "[*]\nSCORE 1\nBET=*\u251c\u00f1rger*\n", "", False,
         "TARVINO.SC, Zeile 3: UTF-8-Zeichen statt Codepage 437: ä"),
        ("code page 437 umlaut", "[*]\nSCORE 1\nBET=*ärger*\n", "", False, None),
        ("dead board pattern", "[/Y/*]\nSCORE 1\nBET=*gut*\n", "", True,
         "TARVINO.SC, Zeile 1: Brettmuster /Y/* passt auf kein Brett von PUFFER.ZER"),
        ("entry no mail meets", "[/Z/*]\nSCORE 1\nBET=*schlecht*\n", "", True,
         "TARVINO.SC, Zeile 2: Eintrag #1 trifft auf keine Mail von PUFFER.ZER zu"),
        ("buffer meets every rule", "[/Z/*]\nSCORE 1\nBET=*gut*\n", "", True, None),
    ]
    import datetime
    today = datetime.date.today()
    for label, score, actions, with_buffer, warning in rows:
        if "%s" in score:
            days = 14 if warning else 15
            score = score % (today + datetime.timedelta(days=days)).isoformat()
        s = Setup(b, score=score, actions=actions, buffer=CHECK_BUFFER if with_buffer else None)
        args = ["/CHECK"] + (["PUFFER.ZER"] if with_buffer else [])
        r = s.run(*args)
        c.eq(r.code, 0, label + ": " + r.console)
        p = s.prog_dir()
        confirmed = ("keine Syntaxfehler im Scorefile %sTARVINO.SC\n"
                     "keine Syntaxfehler im Konfigfile %sTARVINO.CFG\n" % (p, p))
        if warning is None:
            c.true(r.console.endswith(confirmed), label + ": " + r.console)
        else:
            c.contains(r.console, confirmed + "\nWarnung in " + p + warning, label)
            c.true(r.console.endswith("\n1 Warnung(en)\n"), label + ": " + r.console)
        s.cleanup()


def case_histogram_of_a_known_distribution(b, c):
    """Scores 0 three times, 1 once, 2 twice; the axis reaches to the MOVE range's bound 5."""
    score = "[*]\nSCORE 1\nBET=*eins*\nSCORE 2\nBET=*zwei*\n"
    actions = "-9999 0 KILL\n2 5 MOVE /Ablage\n"
    buffer = b"".join(mail(["EMP: /Z", "BET: " + subject]) for subject in
                      ["null", "zwei", "null", "eins", "zwei", "null"])
    s = Setup(b, score=score, actions=actions, buffer=buffer)
    r = s.run("PUFFER.ZER", "/DRYRUN")
    c.eq(r.code, 0, r.console)
    full, lower, none = "█" * 9, "▄" * 9, " " * 9

    def row(label, *bars):
        line = "%8s │" % label + " ".join(bars)
        return line.rstrip()

    picture = [
        # The heading gives the mails' scores; the axis reaches the MOVE range's bound 5.
        "Scoreverteilung: 6 Mail(s), Score 0 bis 2",
        row("3", full, none, none), row("", full, none, none), row("", full, none, lower),
        row("", full, none, full), row("", full, none, full), row("", full, full, full),
        row("", full, full, full), row("", full, full, full),
        "         └" + "─" * 60,
        "          0" + " " * 58 + "5",
        "KILL      " + "█" * 10 + " " * 50 + "  -9999 bis 0",
        "MOVE      " + " " * 20 + "█" * 40 + "  2 bis 5 nach /Ablage",
    ]
    c.true(r.console.endswith("\n".join(picture) + "\n"), r.console)
    s.cleanup()
