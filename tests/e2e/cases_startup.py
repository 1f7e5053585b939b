"""Start-up: banner, switches, usage text, INI file, XP's directories, log, run-time errors."""

import os
import re
import signal

from harness import Setup, mail, mask, runtime_error_head

PROMPT_LINE = "\rWeiter mit Return ... [00:30] "

USAGE = """Aufruf:    TARVINO puffer [/INI:inifile.ext] [/DEBUG] [/QUIET] [/CHECK]
                          [/EXPIRE] [/TRACE] [/HELP]
                          [/CLS] [/DRYRUN[:datei.txt]] [/COMPARE:neu.sc]
                          [/WORKDIR:verz]

Parameter: puffer     zu durchsuchender ZC-Puffer
           /INI:      INI-Datei inifile.ext benutzen
           /CLS       löscht den Bildschirm beim Programmstart
           /DEBUG     zeigt zusätzliche Debug-Informationen an (Speicher)
           /QUIET     hält sich mit der Bildschirmausgabe etwas zurück :-)
           /CHECK     überprüft das im INI-File angegebene Scorefile und
                      Konfigfile auf syntaktische Korrektheit
           /EXPIRE    entfernt alle abgelaufenen 'expired' Einträge aus
                      dem im INI-File angegebenen Scorefile
           /TRACE     zeichnet alle Treffer auf und erstellt erweiterten
                      Statusbericht
           /HELP      Hilfe anzeigen
           /H, /?     dasselbe; braucht keine INI-Datei
           /DRYRUN    Probelauf: bewertet und sortiert wie sonst, zeigt für
                      jede Mail, was mit ihr geschähe, und ändert nichts
           /DRYRUN:   dasselbe, die Liste kommt in die Datei datei.txt
           /COMPARE:  Probelauf mit Vergleich: zeigt die Mails, die das
                      Scorefile neu.sc anders bewertet als das aus der
                      INI-Datei (/COMPARE:neu.sc)
           /WORKDIR:  wechselt in das Verzeichnis verz, bevor der Puffer
                      gesucht wird (so gibt der OS/2-Starter es mit)

Exit-Codes:
             0  Lauf beendet, Hilfe gezeigt oder Laufzeitfehler gemeldet
             1  eine nötige Datei fehlt (INI, Puffer, XPOINT.CFG, Regeldatei)
             2  kein XP-Verzeichnis angegeben (XP-PATH= oder XP)
             3  XPs AUTOEXEC- oder LOG-Verzeichnis fehlt
             4  EXPIRES-Datum fehlt oder ist ungültig
             6  zu wenig Speicher
             7  Scorefile: Gruppe erwartet
             8  Scorefile: Score erwartet
             9  Scorefile: fehlerhafte Filterzeile
            10  Scorefile: NAME ohne vorheriges SCORE
            11  Konfigfile: fehlerhafte Zeile
            13  kein ZC-Puffer oder Header defekt
            14  ungültiger Schalter
            15  Schalter ohne Wert oder unverträglich, Ausgabedatei verweigert
            16  Platte voll
            17  ein anderer Lauf arbeitet an Puffer, Scorefile oder Papierkorb
            18  Puffer ist Arbeits- oder Sicherungsdatei oder der Papierkorb
           255  Abbruch mit Strg+Untbr (DOS)

"""

SCORE = "[*]\nSCORE 10\nBET=*a*\n"
BUFFER = mail(["EMP: /T", "BET: a"], b"x")


def banner(b):
    return "\nTarvino v1.0 %s - Scoring und Filtern von ZC-Puffern\n-= Orvanta =-\n\n" % b.word


def ini_line(s):
    return "INI-File: %sTARVINO.INI\n\n" % s.prog_dir()


def also(s):
    """The line after a missing INI file's message: the Linux program's other places."""
    if s.build.name != "linux":
        return ""
    return "\nAuch gesucht in: $TARVINO_HOME (nicht gesetzt), %s/.config/tarvino/" % s.path(
        "home")


def run_case(b, c, label, args=(), ini=None, prepare=None, xp_env=True, **setup):
    kwargs = dict(score=SCORE, buffer=BUFFER)
    kwargs.update(setup)
    if ini is not None:
        kwargs["ini"] = ini
    s = Setup(b, **kwargs)
    try:
        if prepare:
            prepare(s)
        return s, s.run(*args, xp_env=xp_env)
    finally:
        pass


def case_fatal_startup_messages(b, c):
    """Each start-up failure: its message after the lines before it, its exit code."""

    def no_autoexec(s):
        os.rmdir(s.path("xp/AUTOEXEC"))

    def no_xpoint(s):
        os.remove(s.path("xp/XPOINT.CFG"))

    def no_ini(s):
        os.remove(s.path("prog/TARVINO.INI"))

    def no_score(s):
        os.remove(s.path("prog/TARVINO.SC"))

    def no_cfg(s):
        os.remove(s.path("prog/TARVINO.CFG"))

    def bad_logdir(s):
        s.write("xp/XPOINT.CFG", "LOGDIR=" + s.native("nowhere") + b.sep + "\r\n")

    rows = [
        # label, args, prepare, xp_env, code, message (s -> text)
        ("no arguments", [], None, True, 1, lambda s: ": Puffer fehlt."),
        ("missing buffer", ["NIX.ZER"], None, True, 1,
         lambda s: ": Puffer NIX.ZER nicht gefunden."),
        ("lone slash", ["/"], None, True, 1, lambda s: ": Puffer / nicht gefunden."),
        # The Linux program keeps the name as typed; the others use it upper-cased.
        ("last plain argument wins", ["PUFFER.ZER", "zwei.zer"], None, True, 1,
         lambda s: ": Puffer %s nicht gefunden." % ("zwei.zer" if b.name == "linux" else
                                                     "ZWEI.ZER")),
        # The Linux program also looks for the host's own directory, and names it.
        ("no XP directory", ["PUFFER.ZER"], None, False, 2,
         lambda s: ": XP-Pfad nicht konfiguriert." + (
             "\nAuch gesucht in: %s/" % s.path("home/.openxp") if b.name == "linux" else "")),
        ("no AUTOEXEC", ["PUFFER.ZER"], no_autoexec, True, 3,
         lambda s: ": XP-Pfad %s falsch oder AUTOEXEC Verzeichnis nicht gefunden." % s.xp_dir()),
        ("no XPOINT.CFG", ["PUFFER.ZER"], no_xpoint, True, 1,
         lambda s: ": Datei %sXPOINT.CFG nicht gefunden." % s.xp_dir()),
        ("log directory missing", ["PUFFER.ZER"], bad_logdir, True, 3,
         lambda s: ": XP-Pfad %s falsch oder LOG-Verzeichnis nicht gefunden." % s.xp_dir()),
        ("missing INI file", ["PUFFER.ZER"], no_ini, True, 1,
         lambda s: ": INI-Datei %sTARVINO.INI nicht gefunden.%s" % (s.prog_dir(), also(s))),
        ("missing score file", ["PUFFER.ZER"], no_score, True, 1,
         lambda s: ": Scorefile %sTARVINO.SC nicht gefunden." % s.prog_dir()),
        ("missing action file", ["/CHECK"], no_cfg, True, 1,
         lambda s: ": Konfigurationsdatei %sTARVINO.CFG nicht gefunden." % s.prog_dir()),
        # On Linux an argument beginning with "/" is a path unless it names a switch.
        ("unknown switch", ["-DEBUGX" if b.name == "linux" else "/DEBUGX"], None, True, 14,
         lambda s: ": ungültiger Schalter: DEBUGX\n\nHilfe zu den Aufrufparametern mit "
                   "TARVINO /HELP\n"),
        ("bad switch before missing INI", ["-nix"], no_ini, True, 14,
         lambda s: ": ungültiger Schalter: NIX\n\nHilfe zu den Aufrufparametern mit "
                   "TARVINO /HELP\n"),
        ("INI without name", ["/INI:"], None, True, 15,
         lambda s: ": /INI: Parameterformat falsch"),
        ("WORKDIR without directory", ["/workdir:"], None, True, 15,
         lambda s: ": /WORKDIR: Parameterformat falsch"),
    ]
    for label, args, prepare, xp_env, code, message in rows:
        s = Setup(b, score=SCORE, buffer=BUFFER)
        try:
            if prepare:
                prepare(s)
            r = s.run(*args, xp_env=xp_env)
            c.eq(r.code, code, label + ": exit code")
            console = mask(r.console)
            c.true(console.startswith(banner(b)), label + ": banner first\n" + console)
            c.true(console.endswith("Fehler bei <ORT>" + message(s) + "\n" + PROMPT_LINE),
                   label + ": message and prompt last\n" + repr(console))
            c.absent(s.log(), "Fehler", label + ": start-up failures are not logged")
        finally:
            s.cleanup()


def case_no_arguments_exact_screen(b, c):
    s = Setup(b, score=SCORE)
    r = s.run()
    c.eq(r.code, 1)
    c.eq(mask(r.console), banner(b) + ini_line(s) + "Fehler bei <ORT>: Puffer fehlt.\n" +
         PROMPT_LINE)
    s.cleanup()


def case_usage_text(b, c):
    for args in (["/HELP"], ["-h"], ["/?"], ["/help", "/QUIET"]):
        s = Setup(b, score=SCORE)
        r = s.run(*args)
        c.eq(r.code, 0, " ".join(args))
        quiet = "/QUIET" in args
        c.eq(r.console, banner(b) + ("" if quiet else ini_line(s)) + USAGE, " ".join(args))
        c.eq(s.log(), "", "usage writes no log")
        s.cleanup()


def case_ini_switch_takes_only_the_file_name(b, c):
    s = Setup(b, score=SCORE, buffer=BUFFER)
    s.write("prog/OTHER.INI", "[PREFERENCES]\r\nREPORT=Anders\r\n")
    r = s.run("/ini:sub" + b.sep + "other.ini", "/CHECK")
    c.eq(r.code, 0)
    c.contains(r.console, "INI-File: %sOTHER.INI\n" % s.prog_dir())
    c.contains(r.console, "Erzeuge Report in /»Anders\n")
    s.cleanup()


def case_buffer_run_banner_lines_and_log(b, c):
    """The normal start-up lines in order, the first log line and the separator."""
    s = Setup(b, score=SCORE, buffer=BUFFER, logdir="LOG",
              ini="[USER]\nPROZESSOR=Pentium\nTAKTFREQUENZ=100 MHz\n")
    r = s.run("puffer.zer")
    c.eq(r.code, 0)
    # XPOINT.CFG's LOGDIR as written; the Linux program shows the names as they are on disk.
    log_dir_shown = s.native("xp/LOG") + b.sep
    if b.name != "linux":
        log_dir_shown = log_dir_shown.upper()
    expected_start = (banner(b) + ini_line(s) + "Bearbeite Puffer PUFFER.ZER\n\n" +
                      "LOG-Verzeichnis: %s\n\n" % log_dir_shown +
                      "Erzeuge keinen Report.\n\n")
    c.true(r.console.startswith(expected_start), "start-up lines\n" + repr(r.console))
    log = s.log().split("\r\n")
    c.eq(mask(log[0]), "<DATUM> Tarvino v1.0 %s, Pentium (100 MHz)" % b.word)
    c.eq(log[-2], " " * 20 + "-----", "separator last")
    c.true(re.match(r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d ", log[0]) is not None, "dated line")
    # A second run appends behind the first run's separator.
    r = s.run("PUFFER.ZER")
    log2 = s.log().split("\r\n")
    c.eq(log2[:len(log) - 1], log[:-1], "second run appends")
    c.eq(mask(log2[len(log) - 1]), "<DATUM> Tarvino v1.0 %s, Pentium (100 MHz)" % b.word)
    s.cleanup()


def case_no_logdir_entry_note(b, c):
    s = Setup(b, score=SCORE, buffer=BUFFER, xpoint="logdir = nicht erkannt\n")
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0)
    c.contains(r.console, "LOG-Verzeichnis: %s\nKein LogDir-Eintrag in %sXPOINT.CFG gefunden,\n"
               "setze LOG-Verzeichnis auf XP-Verzeichnis.\n\n" % (s.xp_dir(), s.xp_dir()))
    c.true(s.exists("xp/TARVINO.LOG"), "log in XP's directory")
    s.cleanup()


def case_log_path_without_blanks(b, c):
    s = Setup(b, score=SCORE, buffer=BUFFER)
    os.makedirs(s.path("xp/MYLOGS"))
    s.write("xp/XPOINT.CFG", "LogDir=%s\r\n" % (s.native("xp/MY LOGS") + b.sep))
    os.makedirs(s.path("xp/MY LOGS"))
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0)
    c.true(s.exists("xp/MYLOGS/TARVINO.LOG"), "blanks removed from the log path")
    s.cleanup()


def case_quiet_and_debug(b, c):
    s = Setup(b, score=SCORE, buffer=BUFFER)
    r = s.run("/QUIET", "/DEBUG", "PUFFER.ZER")
    c.eq(r.code, 0)
    c.true(r.console.startswith(banner(b) + "Heap: "), "quiet: banner, then the memory line\n" +
           r.console)
    c.absent(r.console, "INI-File")
    c.absent(r.console, "Bearbeite Puffer")
    line = r.console.split("\n")[4]
    c.true(re.fullmatch(r"Heap: \d+\.\d KB, belegt: -?\d+\.\d KB, frei: \d+\.\d KB \( *\d+\.\d%\)",
                        line) is not None, "memory line: " + line)
    s.cleanup()


def case_cls_prints_banner_again(b, c):
    s = Setup(b, score=SCORE, buffer=BUFFER)
    r = s.run("PUFFER.ZER", "/cls")
    c.eq(r.code, 0)
    c.true(r.console.startswith(banner(b) + banner(b)[1:] + ini_line(s)),
           "banner once more without the leading empty line\n" + r.console)
    s.cleanup()


def case_workdir_changes_directory_for_relative_buffer(b, c):
    s = Setup(b, score=SCORE)
    s.write_bytes("xp/sub/PUFFER.ZER", BUFFER)
    r = s.run("PUFFER.ZER", "/WORKDIR:" + s.native("xp/sub"), cwd="prog")
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "1 Mail(s) geschrieben")
    s.cleanup()


def case_run_time_error_for_missing_workdir(b, c):
    """A directory that cannot be entered: run-time error 3 on the screen and in the log."""
    s = Setup(b, score=SCORE, buffer=BUFFER)
    r = s.run("/WORKDIR:" + s.native("nowhere"), "PUFFER.ZER")
    c.eq(r.code, 0)
    # The directory that was refused, on a line of its own.
    named = "Verzeichnis: %s\n" % (
        s.native("nowhere") if b.name == "linux" else s.native("nowhere").upper())
    c.true(mask(r.console).endswith(
        banner(b) + runtime_error_head(b, 3) + "Pfad nicht gefunden (Path not found)\n" + named),
        repr(r.console))
    log = mask(s.log())
    c.eq(log, "<DATUM> " + runtime_error_head(b, 3, line_end="\r\n") +
              "<DATUM> Pfad nicht gefunden (Path not found)\r\n" +
              ("<DATUM> " + named.replace("\n", "\r\n") if named else "") +
              " " * 20 + "-----\r\n")
    s.cleanup()


def case_ignored_key_then_return(b, c):
    s = Setup(b, score=SCORE)
    r = s.run(keys=b"x\r")
    c.eq(r.code, 1)
    c.true(r.console.endswith(PROMPT_LINE), "no echo of Return\n" + repr(r.console))
    s.cleanup()


def case_fault_signal_is_a_run_time_error(b, c):
    """Linux: a SIGSEGV is run-time error 216 with the signal as exception code."""
    if b.name != "linux":
        return
    s = Setup(b, score=SCORE, logdir="LOG", buffer=BUFFER)
    os.remove(s.path("prog/TARVINO.SC"))
    r = s.run("PUFFER.ZER", signal_on_prompt=signal.SIGSEGV)
    c.eq(r.code, 0)
    c.true(mask(r.console).endswith(
        PROMPT_LINE + "Runtime error 216 at <ORT> (Exception 0000000B) TID=<T>.\n\n"
        "Zugriffsverletzung (Access violation)\n"), repr(r.console))
    c.contains(mask(s.log()), "<DATUM> Zugriffsverletzung (Access violation)\r\n" + " " * 20 +
               "-----\r\n")
    s.cleanup()
