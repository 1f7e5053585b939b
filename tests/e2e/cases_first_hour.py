"""What a new user meets first: help without any setup, rule and INI files as editors save
them (byte order mark, CR-only line ends), XPOINT.CFG as people write it, paths as they are on
disk, a run-time error that names its file, a countdown nobody can answer, switches and paths
on Linux."""

import os
import time

from cases_startup import PROMPT_LINE, USAGE, banner
from harness import Setup, cp, mail, mask, runtime_error_head

SCORE = "[*]\nSCORE 10\nNAME zehn\nBET=*a*\n"
BUFFER = mail(["EMP: /T", "BET: a"], b"x")
BOM = b"\xef\xbb\xbf"


def case_help_without_any_ini_file(b, c):
    """/HELP, /? and -h need no INI file, no XP directory and no buffer: usage text, code 0,
    no countdown."""
    for args in (["/HELP"], ["/?"], ["-h"], ["/help", "-quiet"]):
        s = Setup(b, score=SCORE)
        try:
            os.remove(s.path("prog/TARVINO.INI"))
            r = s.run(*args, xp_env=False)
            label = " ".join(args)
            c.eq(r.code, 0, label)
            c.eq(r.console, banner(b) + USAGE, label)
            c.absent(r.console, "Weiter mit Return", label)
        finally:
            s.cleanup()


def case_byte_order_mark_in_rule_files_and_ini(b, c):
    """Files saved as UTF-8 with a byte order mark: the mark is skipped (the INI file keeps its
    first section, the score file its first group) and /CHECK says which files carry one."""
    s = Setup(b, score=SCORE, actions="50 99 FLAG_EMPH\n", buffer=BUFFER)
    try:
        s.write_bytes("prog/TARVINO.INI", BOM + cp("[ENVIRONMENT]\r\nXP-PATH=%s\r\n[USER]\r\n"
                                                   % s.xp_dir()))
        s.write_bytes("prog/TARVINO.SC", BOM + s.read_bytes("prog/TARVINO.SC"))
        s.write_bytes("prog/TARVINO.CFG", BOM + s.read_bytes("prog/TARVINO.CFG"))
        r = s.run("/CHECK", xp_env=False)
        c.eq(r.code, 0, r.console)
        p = s.prog_dir()
        c.contains(r.console, "1 Gruppe(n), 1 Score(s) (+0 expired), 1 Filterregel(n)")
        mark = "UTF-8-Datei: Byte Order Mark am Anfang übersprungen"
        c.true(r.console.endswith(
            "keine Syntaxfehler im Konfigfile %sTARVINO.CFG\n\n" % p +
            "Warnung in %sTARVINO.INI, Zeile 1: %s\n    [ENVIRONMENT]\n" % (p, mark) +
            "Warnung in %sTARVINO.SC, Zeile 1: %s\n    [*]\n" % (p, mark) +
            "Warnung in %sTARVINO.CFG, Zeile 1: %s\n    50 99 FLAG_EMPH\n" % (p, mark) +
            "3 Warnung(en)\n"), r.console)
        # A buffer run reads the same files without a word about the mark.
        r = s.run("PUFFER.ZER", xp_env=False)
        c.eq(r.code, 0, r.console)
        c.absent(r.console, "Byte Order Mark")
        c.contains(s.read("xp/PUFFER.ZER"), "BET: a")
    finally:
        s.cleanup()


def case_cr_only_line_ends_are_line_ends(b, c):
    """Rule files, the INI file and XPOINT.CFG with CR-only line ends read line by line."""
    s = Setup(b, score="", buffer=BUFFER)
    try:
        os.makedirs(s.path("xp/LOG"))
        s.write("prog/TARVINO.SC", SCORE.replace("\n", "\r"))
        s.write("prog/TARVINO.CFG", "# hervorheben\r10 99 FLAG_EMPH\r")
        s.write("prog/TARVINO.INI", "[USER]\rPROZESSOR=386\r[PREFERENCES]\rHEADEREINFUEGEN=JA\r")
        s.write("xp/XPOINT.CFG", "Version=3.12\rLogDir=%s%s\r" % (s.native("xp/LOG"), b.sep))
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
        c.contains(r.console, "\nGSNF\n1 Gruppe(n), 1 Score(s) (+0 expired), 1 Filterregel(n)\n")
        c.contains(r.console, "1 Mail(s) auf hervorheben gesetzt")
        c.contains(s.read("xp/PUFFER.ZER"), "X-Tarvino: 10\r\n")
        c.true(s.exists("xp/LOG/TARVINO.LOG"), "the log in LogDir")
        c.contains(s.read("xp/LOG/TARVINO.LOG"), ", 386 (")
    finally:
        s.cleanup()


def case_logdir_without_trailing_separator(b, c):
    s = Setup(b, score=SCORE, buffer=BUFFER)
    try:
        os.makedirs(s.path("xp/LOG"))
        s.write("xp/XPOINT.CFG", "LogDir=%s\r\n" % s.native("xp/LOG"))
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
        shown = s.native("xp/LOG") + b.sep
        c.contains(r.console, "LOG-Verzeichnis: %s\n" % (shown if b.name == "linux" else
                                                         shown.upper()))
        c.true(s.exists("xp/LOG/TARVINO.LOG"), "the log in the directory")
        c.true(not s.exists("xp/LOGTARVINO.LOG"), "no file beside it")
    finally:
        s.cleanup()


def case_linux_paths_as_on_disk_and_new_files_as_typed(b, c):
    """Linux: names typed in another case, and a UTF-8 directory name, are shown as they are on
    disk (on a UTF-8 terminal and in the code page 437 log); a new file gets the typed name."""
    if b.name != "linux":
        return
    s = Setup(b, score=SCORE, logdir="LOG")
    try:
        s.write_bytes("Ablage/Größe/Puffer.zer", BUFFER)
        typed = s.path("ablage/größe/PUFFER.ZER")
        env = {"LC_ALL": "C.UTF-8"}
        r = s.run(typed, xp_env=False, env_vars=dict(env, XP=s.path("XP").upper() + "/"))
        console = r.raw.decode("utf-8")
        c.eq(r.code, 0, console)
        on_disk = s.path("Ablage/Größe/Puffer.zer")
        c.contains(console, "Bearbeite Puffer %s\n" % on_disk)
        c.contains(console, "LOG-Verzeichnis: %s/\n" % s.path("xp/LOG"))
        c.contains(s.log(), "Puffer %s bearbeitet" % on_disk)
        r = s.run(on_disk, "/dryrun:liste.txt", env_vars=env)
        c.eq(r.code, 0, r.raw.decode("utf-8"))
        c.eq(sorted(n for n in os.listdir(s.path("xp")) if n.lower() == "liste.txt"),
             ["liste.txt"], "the list file named as typed")
    finally:
        s.cleanup()


def case_run_time_error_names_the_refused_file(b, c):
    """The classic two lines unchanged, then the file that was refused; the same in the log."""
    s = Setup(b, score=SCORE, buffer=BUFFER)
    try:
        os.makedirs(s.path("xp/TARVINO$.TMP"))  # the work file cannot be created
        buffer = s.native("xp/PUFFER.ZER")
        before = s.read_bytes("xp/PUFFER.ZER")
        r = s.run(buffer)
        c.eq(r.code, 0)
        work = buffer[:-len("PUFFER.ZER")] + "TARVINO$.TMP"
        if b.name != "linux":
            work = work.upper()  # the buffer name from the command line in upper case
        named = "Verzeichnis: %s\n" % work
        # DOS answers the creation of a file named like a directory with "file not found".
        code, text = (2, "Datei nicht gefunden (File not found)") if b.dos else (
            5, "Zugriff auf Datei verweigert (File access denied)")
        classic = runtime_error_head(b, code) + text + "\n"
        c.true(mask(r.console).endswith(classic + named), repr(r.console))
        log = mask(s.log())
        c.true(log.endswith("<DATUM> " + text + "\r\n" +
                            "<DATUM> " + named.replace("\n", "\r\n") + " " * 20 + "-----\r\n"),
               log)
        c.eq(s.read_bytes("xp/PUFFER.ZER"), before, "buffer unchanged")
    finally:
        s.cleanup()


def case_countdown_ends_when_input_has_ended(b, c):
    """With standard input at its end no Return can come: the prompt is shown once and the run
    ends at once with its code (the DOS programs keep their countdown)."""
    if b.dos:
        return
    s = Setup(b, score=SCORE)
    try:
        started = time.monotonic()
        r = s.run("NIX.ZER", stdin_eof=True, timeout=60)
        took = time.monotonic() - started
        c.eq(r.code, 1)
        c.true(mask(r.console).endswith("nicht gefunden.\n" + PROMPT_LINE), repr(r.console))
        c.true(took < 15, "ended after %.1f s, not after the 30 s countdown" % took)
    finally:
        s.cleanup()


def case_mistyped_switch_is_no_path(b, c):
    """A mistyped switch is refused on every build, also with "/" on Linux, before anything
    changes; a word with a further "/" is still a path there."""
    s = Setup(b, score=SCORE, actions="0 99 FLAG_EMPH\n", buffer=BUFFER)
    try:
        before = s.read_bytes("xp/PUFFER.ZER")
        r = s.run("/DRYRUM", "PUFFER.ZER")
        c.eq(r.code, 14, r.console)
        c.true(mask(r.console).endswith(
            "Fehler bei <ORT>: ungültiger Schalter: DRYRUM\n\nHilfe zu den Aufrufparametern mit "
            "TARVINO /HELP\n\n" + PROMPT_LINE), repr(r.console))
        c.eq(s.read_bytes("xp/PUFFER.ZER"), before, "buffer unchanged")
        if b.name == "linux":
            r = s.run(s.path("xp/PUFFER.ZER"))
            c.eq(r.code, 0, r.console)
            c.contains(r.console, "1 Mail(s) auf hervorheben gesetzt")
    finally:
        s.cleanup()
