"""XP runs Tarvino as the input filter of a netcall ("Eingangsfilter") and then imports what
Tarvino left for it: the buffer, the report mails in AUTOEXEC, the log where XP keeps logs.

HostOnLinux stands in for the host program on Linux around the filter call. It models what the
host was measured to do:
- its directory ($HOME/.openxp/ here) holds its files in lower case: autoexec/, xpoint.cfg
  (without a LogDir line), openxp.cfg (LogDir=log/ in its section [Linux]), log/;
- it calls the filter only for a buffer that is not empty: the command line with $PUFFER
  replaced by the buffer's name, run through /bin/sh with its own directory as the current one
  and without a terminal (standard input closed, so the countdown of a fatal end ends at once);
- it ignores the filter's exit code and imports the buffer whatever happened, then every file
  that matches autoexec/*.zer as written, letter case included (an upper-case TARVINO.ZER is
  never imported); an imported file is gone afterwards. Its start imports autoexec/*.zer too;
- its log directory is the LogDir= of openxp.cfg [Linux], relative to its directory.
Not modelled: the host's screen (the filter's output is only collected), the conversion of the
client's mails into the buffer (the buffer is given), where the host keeps the buffer and how it
names it (puffer.zer in its directory here, passed relative to it), its message base (an import
is the list of mails in the order read), which board a mail lands in, and a terminal on which
the countdown would wait 30 seconds.

For XP's DOS version (case_filter_xp_under_dos_batch, in DOSBox) the filter is a batch taking
the buffer's name as %1, run from XP's directory through COMMAND /C (how XP itself starts it is
assumed, not measured); afterwards the buffer and AUTOEXEC\\*.ZER are read, letter case ignored
as on DOS. DOSBox's COMMAND /C does not hand the batch's exit code back, so that case checks the
output instead (the other cases check the codes of the DOS programs).
"""

import fnmatch
import os
import re
import subprocess
import time

import dos_build
from harness import Setup, cp, crlf, mail, mask, spawn

SCORE = "[*]\nSCORE -50\nNAME gratis\nBET=*gratis*\n\nSCORE 20\nNAME wichtig\nBET=*wichtig*\n"
BROKEN = "[*]\nSCORE x50\nBET=*gratis*\n"
ACTIONS = "-9999 -1 KILL\n10 9999 FLAG_EMPH\n"
INI = "[USER]\nPROZESSOR=486DX\nTAKTFREQUENZ=66 MHz\n[PREFERENCES]\nREPORT=Tarvino\n"
TRACE_ON = "FEHLERREPORT=JA\n"
M1 = mail(["EMP: /T/A", "ABS: a@b.de", "BET: wichtig", "MID: m1"], b"eins\r\n")
M2 = mail(["EMP: /T/A", "ABS: a@b.de", "BET: gratis!", "MID: m2"], b"zwei\r\n")
M3 = mail(["EMP: /T/A", "ABS: a@b.de", "BET: Hallo", "MID: m3"], b"drei\r\n")
OLD_REPORT = mail(["EMP: /»Tarvino", "BET: alter Report", "MID: alt"], b"alt\r\n")
NO_SCORE = ": kein Score, Zahl erwartet"


def read_mails(data):
    """The mails of a ZConnect buffer in order, each as (header lines, body)."""
    mails, pos = [], 0
    while pos < len(data):
        headers = []
        while True:
            end = data.index(b"\n", pos)
            line = data[pos:end].rstrip(b"\r").decode("cp437")
            pos = end + 1
            if not line:
                break
            headers.append(line)
        length = int([h for h in headers if h.upper().startswith("LEN:")][0][4:])
        mails.append((headers, data[pos:pos + length]))
        pos += length
    return mails


def header(mail_, name):
    for line in mail_[0]:
        if line.upper().startswith(name.upper() + ":"):
            return line[len(name) + 1:].strip()
    return None


def mids(mails):
    """The MID of each test mail; "Report" for a report mail of the program."""
    return ["Report" if header(m, "ABS") == "Tarvino@2:2476/1103.42" else header(m, "MID")
            for m in mails]


def body_lines(mail_):
    return mail_[1].decode("cp437").split("\r\n")[:-1]


class Netcall:
    """What one netcall did: the filter's exit code and output, and what XP imported."""
    code = None
    console = ""
    buffer = b""
    imported = []
    reports = []


class HostOnLinux:
    """The host's directory in a tree of its own, the program installed as a package would be
    (in a directory on PATH, its INI and rule files in ~/.config/tarvino/). See the top."""

    def __init__(self, b, ini=INI, score=SCORE, actions=ACTIONS, place=".openxp",
                 openxp="[Linux]\nLogDir=log/\n"):
        self.b = b
        self.s = Setup(b, ini=ini, score=score, actions=actions)
        self.home = self.s.path("home")
        self.config = os.path.join(self.home, ".config", "tarvino")
        os.makedirs(self.config)
        for name in ("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"):
            os.rename(self.s.path("prog/" + name), os.path.join(self.config, name))
        self.dir = os.path.join(self.home, place)
        for sub in ("autoexec", "log"):
            os.makedirs(os.path.join(self.dir, sub))
        self.write("xpoint.cfg", "Version=3.70\nUsername=Punkt\n")
        self.write("openxp.cfg", openxp)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(cp(crlf(text)))

    def env(self, env_vars=None):
        env = self.b.env()
        env["HOME"] = self.home
        env["PATH"] = self.s.prog + os.pathsep + env.get("PATH", "")
        env.update(env_vars or {})
        return env

    def run(self, command, cwd, env_vars=None):
        """The command line through /bin/sh without a terminal: (exit code, output)."""
        proc = spawn(["/bin/sh", "-c", command], cwd=cwd, env=self.env(env_vars),
                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = proc.communicate(timeout=60)
        return proc.returncode, out.decode("cp437").replace("\r\n", "\n")

    def netcall(self, buffer, filter_line="tarvino $PUFFER", env_vars=None):
        n = Netcall()
        path = os.path.join(self.dir, "puffer.zer")
        with open(path, "wb") as f:
            f.write(buffer)
        if buffer:
            n.code, n.console = self.run(filter_line.replace("$PUFFER", "puffer.zer"), self.dir,
                                         env_vars)
        # The import, whatever the filter did.
        with open(path, "rb") as f:
            n.buffer = f.read()
        os.remove(path)
        n.imported = read_mails(n.buffer)
        n.reports = self.start()
        return n

    def start(self):
        """The host's import of autoexec/*.zer, names matched as written."""
        reports = []
        autoexec = os.path.join(self.dir, "autoexec")
        for name in sorted(os.listdir(autoexec)):
            if fnmatch.fnmatchcase(name, "*.zer"):
                with open(os.path.join(autoexec, name), "rb") as f:
                    reports += read_mails(f.read())
                os.remove(os.path.join(autoexec, name))
        return reports

    def autoexec(self):
        return sorted(os.listdir(os.path.join(self.dir, "autoexec")))

    def log(self):
        """TARVINO.LOG in the host's log directory (openxp.cfg [Linux] LogDir)."""
        section, logdir = None, None
        with open(os.path.join(self.dir, "openxp.cfg"), "rb") as f:
            for line in f.read().decode("cp437").splitlines():
                line = line.strip()
                if line.startswith("[") and line.endswith("]"):
                    section = line.upper()
                elif section == "[LINUX]" and line.upper().startswith("LOGDIR="):
                    logdir = line[7:].strip()
        path = os.path.join(self.dir, logdir, "TARVINO.LOG")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("cp437").replace("\r\n", "\n")

    def cleanup(self):
        self.s.cleanup()


def linux_only(b):
    return b.name == "linux"


def case_filter_host_on_linux_scores_the_netcall(b, c):
    """The filter line "tarvino $PUFFER" without any setup of XP's directory: the host's own
    directory is found, the scored buffer is imported with its report mail, and the log is in
    the host's log directory."""
    if not linux_only(b):
        return
    h = HostOnLinux(b)
    try:
        n = h.netcall(M1 + M2 + M3)
        c.eq(n.code, 0, n.console)
        xp = h.dir + "/"
        c.contains(n.console, "Weder XP-PATH noch XP gesetzt,\nsetze XP-Verzeichnis auf %s.\n"
                   % xp)
        c.contains(n.console, "LOG-Verzeichnis: %slog/\nLogDir-Eintrag aus %sopenxp.cfg, "
                   "Abschnitt [Linux].\n\n" % (xp, xp))
        c.absent(n.console, "Kein LogDir-Eintrag")
        # m2 killed, m1 first (score 20, emphasised), the report mail last.
        c.eq(mids(n.imported), ["m1", "m3", "Report"], "the mails XP imports")
        c.eq(header(n.imported[-1], "EMP"), "/»Tarvino", "the report's board")
        c.eq(header(n.imported[0], "X-XP_F"), "8", "m1 emphasised")
        c.eq(n.reports, [], "nothing in autoexec/")
        log = h.log()
        c.contains(log, "Tarvino v1.0 Linux, 486DX (66 MHz)")
        c.contains(log, "Puffer puffer.zer bearbeitet")
        c.true(not os.path.exists(os.path.join(h.dir, "TARVINO.LOG")), "no log in XP's directory")
        c.eq(sorted(os.listdir(h.dir)), ["autoexec", "log", "openxp.cfg", "xpoint.cfg"],
             "nothing else left in the host's directory")
    finally:
        h.cleanup()


def case_filter_host_on_linux_imports_every_report(b, c):
    """The reports that go to autoexec/ reach the host: of a netcall whose mails were all
    killed, of a /CHECK the user runs, and one that an earlier version left as TARVINO.ZER."""
    if not linux_only(b):
        return
    h = HostOnLinux(b)
    try:
        with open(os.path.join(h.dir, "autoexec", "TARVINO.ZER"), "wb") as f:
            f.write(OLD_REPORT)
        n = h.netcall(M2)
        c.eq(n.code, 0, n.console)
        c.eq(n.imported, [], "the killed mail is gone")
        c.eq(len(n.reports), 2, "the earlier report and this one, imported")
        c.eq(mids(n.reports)[0], "alt", "the earlier report first")
        c.contains("\n".join(body_lines(n.reports[1])), "1 Mail(s) entsorgt")
        c.eq(h.autoexec(), [], "nothing left that the host would not import")
        # The user checks the rules from wherever; the host imports the report at its start.
        code, console = h.run("tarvino /CHECK", h.home)
        c.eq(code, 0, console)
        c.eq(h.autoexec(), ["tarvino.zer"], "the check's report named as the host looks for it")
        reports = h.start()
        c.eq(len(reports), 1)
        c.contains("\n".join(body_lines(reports[0])), "keine Syntaxfehler im Scorefile %s/"
                   "TARVINO.SC" % h.config)
    finally:
        h.cleanup()


def case_filter_host_on_linux_failed_filter_leaves_a_trace(b, c):
    """A typing error in the score file: the host imports the buffer unscored either way; with
    FEHLERREPORT=JA the message also reaches the log and, as a report mail, XP's board."""
    if not linux_only(b):
        return
    for trace in (True, False):
        h = HostOnLinux(b, ini=INI + (TRACE_ON if trace else ""), score=BROKEN)
        label = "FEHLERREPORT=JA" if trace else "without FEHLERREPORT"
        try:
            started = time.monotonic()
            n = h.netcall(M1 + M2 + M3)
            c.true(time.monotonic() - started < 20, "%s: no terminal, no countdown" % label)
            c.eq(n.code, 8, label + "\n" + n.console)
            c.eq(n.buffer, M1 + M2 + M3, label + ": imported unscored")
            score = h.config + "/TARVINO.SC"
            message = "Fehler in %s bei <ORT>%s" % (score, NO_SCORE)
            untouched = "Puffer unbearbeitet: puffer.zer, Exit-Code 8"
            log = mask(h.log())
            if not trace:
                c.eq(n.reports, [], label + ": no report mail")
                c.absent(log, "Puffer unbearbeitet", label)
                c.absent(n.console, "Fehlerreport", label)
                continue
            c.contains(n.console, "Fehlerreport in %s/autoexec/tarvino.zer abgelegt.\n" % h.dir)
            c.contains(log, "<DATUM> lese Scorefile %s\n<DATUM> %s\n<DATUM> Fehler in Zeile 2 "
                       "von %s:\n<DATUM> SCORE x50\n<DATUM> %s\n%s-----\n"
                       % (score, message, score, untouched, " " * 20), label)
            c.eq(len(n.reports), 1, label + ": one report mail imported")
            if n.reports:
                report = n.reports[0]
                c.eq(header(report, "EMP"), "/»Tarvino")
                c.true(re.match(r"Tarvino-Fehler am \d\d\.\d\d\.\d{4} um \d\d:\d\d:\d\dh$",
                                header(report, "BET") or ""), header(report, "BET"))
                c.eq([mask(line) for line in body_lines(report)],
                     [message, "", "Fehler in Zeile 2 von %s:" % score, "SCORE x50", "",
                      untouched])
        finally:
            h.cleanup()


def case_filter_host_directory_from_xphome_or_tilde(b, c):
    """Where the host is not in ~/.openxp/: $XPHOME/.openxp/ as the host takes it, or
    XP-PATH=~/... in the INI file; with neither, code 2 names the place looked at."""
    if not linux_only(b):
        return
    rows = [
        # (label, where the host is below home/, INI addition, variables, found)
        ("XPHOME", "xphome/.openxp", "", lambda h: {"XPHOME": h.home + "/xphome"}, True),
        ("XP-PATH=~/", "anderswo", "[ENVIRONMENT]\nXP-PATH=~/anderswo\n", lambda h: {}, True),
        ("neither", "anderswo", "", lambda h: {}, False),
    ]
    for label, place, more, variables, found in rows:
        h = HostOnLinux(b, ini=INI + more, place=place)
        try:
            n = h.netcall(M1 + M2, env_vars=variables(h))
            if not found:
                c.eq(n.code, 2, label + "\n" + n.console)
                c.contains(mask(n.console), "Fehler bei <ORT>: XP-Pfad nicht konfiguriert.\n"
                           "Auch gesucht in: %s/.openxp/\n" % h.home, label)
                c.eq(n.buffer, M1 + M2, label + ": unscored")
                continue
            c.eq(n.code, 0, label + "\n" + n.console)
            c.eq(mids(n.imported), ["m1", "Report"], label)
            c.contains(h.log(), "Puffer puffer.zer bearbeitet", label)
            if label == "XPHOME":
                c.contains(n.console, "setze XP-Verzeichnis auf %s/." % h.dir, label)
            else:
                c.absent(n.console, "Weder XP-PATH", label)
        finally:
            h.cleanup()


# The cases below run against every build; the host's lower-case layout only counts on Linux.

def lower_case_layout(s):
    """XP's directory as the host on Linux lays it out."""
    os.rename(s.path("xp/AUTOEXEC"), s.path("xp/autoexec"))
    os.rename(s.path("xp/XPOINT.CFG"), s.path("xp/xpoint.cfg"))


def case_report_named_as_xp_looks_for_it(b, c):
    """/CHECK and a run whose mails were all killed drop their reports where XP imports them:
    autoexec/tarvino.zer in the host's lower-case layout on Linux, AUTOEXEC/TARVINO.ZER in any
    other layout and on the other builds (whose XP ignores letter case)."""
    for layout in ("AUTOEXEC", "autoexec"):
        s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=M2)
        try:
            if layout == "autoexec":
                lower_case_layout(s)
            expected = "tarvino.zer" if layout == "autoexec" and b.name == "linux" else \
                "TARVINO.ZER"
            r = s.run("/CHECK")
            c.eq(r.code, 0, layout + "\n" + r.console)
            r = s.run("PUFFER.ZER")
            c.eq(r.code, 0, layout + "\n" + r.console)
            c.eq(sorted(os.listdir(s.path("xp/" + layout))), [expected], layout)
            reports = read_mails(s.read_bytes("xp/%s/%s" % (layout, expected)))
            c.eq(len(reports), 2, layout + ": the check's report and the run's")
            c.contains("\n".join(body_lines(reports[0])), "keine Syntaxfehler", layout)
            c.contains("\n".join(body_lines(reports[1])), "1 Mail(s) entsorgt", layout)
            if b.name == "linux":
                c.contains(r.console, "Kein LogDir-Eintrag in %s%s gefunden," % (
                    s.xp_dir(), "xpoint.cfg" if layout == "autoexec" else "XPOINT.CFG"),
                    layout + ": the file named as on disk")
        finally:
            s.cleanup()


def case_relative_logdir_is_below_xps_directory(b, c):
    """LogDir=LOG in XPOINT.CFG: the log goes to XP's LOG directory also when the program is
    started from elsewhere (it ended with code 3 there)."""
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=M1)
    try:
        os.makedirs(s.path("xp/LOG"))
        s.write("xp/XPOINT.CFG", crlf("Version=3.12\nLogDir=LOG\n"))
        r = s.run(s.native("xp/PUFFER.ZER"), cwd="prog")
        c.eq(r.code, 0, r.console)
        shown = s.xp_dir() + ("LOG" + b.sep)
        c.contains(r.console, "LOG-Verzeichnis: %s\n" % shown)
        c.true(s.exists("xp/LOG/TARVINO.LOG"), "the log below XP's directory")
        c.true(not s.exists("prog/LOG"), "nothing below the current directory")
    finally:
        s.cleanup()


def case_failure_report_for_xp(b, c):
    """FEHLERREPORT=JA: a fatal end of a buffer run leaves its message in the log and a report
    mail in AUTOEXEC, the buffer unchanged and the exit code the error's; /CHECK ends as before."""
    rows = [
        # (label, score file, buffer, arguments, exit code, message, rule line, mail)
        ("score file", BROKEN, M1, ["PUFFER.ZER"], 8, NO_SCORE, "SCORE x50", True),
        ("damaged buffer", SCORE, b"kein Puffer\r\n", ["PUFFER.ZER"], 13,
         ": kein Puffer oder Header defekt", None, True),
        ("/CHECK", BROKEN, M1, ["/CHECK"], 8, NO_SCORE, "SCORE x50", False),
    ]
    for label, score, buffer, args, code, piece, rule, mailed in rows:
        s = Setup(b, ini=INI + TRACE_ON, score=score, actions=ACTIONS, buffer=buffer)
        try:
            r = s.run(*args)
            c.eq(r.code, code, label + "\n" + r.console)
            c.eq(s.read_bytes("xp/PUFFER.ZER"), buffer, label + ": buffer unchanged")
            drop = "xp/AUTOEXEC/TARVINO.ZER"
            log = mask(s.log()).replace("\r\n", "\n")
            if not mailed:
                c.true(not s.exists(drop), label + ": no report mail")
                c.absent(log, "Puffer unbearbeitet", label)
                continue
            score_file = s.prog_dir() + "TARVINO.SC"
            first = ("Fehler in %s bei <ORT>" % score_file if rule else "Fehler bei <ORT>") + piece
            untouched = "Puffer unbearbeitet: PUFFER.ZER, Exit-Code %d" % code
            expected = [first]
            if rule:
                expected += ["", "Fehler in Zeile 2 von %s:" % score_file, rule]
            expected += ["", untouched]
            c.contains(r.console, "Fehlerreport in %sAUTOEXEC%sTARVINO.ZER abgelegt.\n"
                       % (s.xp_dir(), b.sep), label)
            c.true(s.exists(drop), label + ": the report mail for XP")
            reports = read_mails(s.read_bytes(drop)) if s.exists(drop) else []
            c.eq([[mask(line) for line in body_lines(m)] for m in reports], [expected], label)
            c.contains(log, "<DATUM> %s\n" % first, label)
            c.contains(log, "<DATUM> %s\n%s-----\n" % (untouched, " " * 20), label)
        finally:
            s.cleanup()


# XP under DOS calls a batch as its input filter.

FILTER_BAT = "@echo off\nSET XP=C:\\XP\\\nC:\\PROG\\TARVINO.EXE %1\n"


def case_filter_xp_under_dos_batch(b, c):
    """The DOS programs behind a batch that XP calls with the buffer's name: the scored buffer
    and the reports in AUTOEXEC, or after a typing error the unscored buffer and the failure
    report."""
    if not b.dos:
        return
    rows = [
        ("all killed", SCORE, M2, "1 Mail(s) entsorgt", []),
        ("scored", SCORE, M1 + M2 + M3, "1 Mail(s) entsorgt", ["m1", "m3", "Report"]),
        ("typing error", BROKEN, M1 + M2, "Fehlerreport in C:\\XP\\AUTOEXEC\\TARVINO.ZER abgelegt.",
         ["m1", "m2"]),
    ]
    for label, score, buffer, said, expected in rows:
        s = Setup(b, ini=INI + TRACE_ON, score=score, actions=ACTIONS, buffer=buffer)
        try:
            s.write("prog/FILTER.BAT", crlf(FILTER_BAT))
            commands = ["D:\\FEED.COM", "CD \\XP", "COMMAND /C C:\\PROG\\FILTER.BAT PUFFER.ZER"]
            r = dos_build.dosbox.run(s.root, commands, ems=b.ems,
                                     drives={"D": dos_build._feeder(b"\r")})
            console = r.outputs[-1].decode("cp437").replace("\r\n", "\n")
            c.contains(console, said, label)
            c.eq(mids(read_mails(s.read_bytes("xp/PUFFER.ZER"))), expected, label)
            reports = read_mails(s.read_bytes("xp/AUTOEXEC/TARVINO.ZER")) \
                if s.exists("xp/AUTOEXEC/TARVINO.ZER") else []
            if label == "scored":
                c.eq(reports, [], label + ": the report went into the buffer")
            elif label == "all killed":
                c.eq(len(reports), 1, label)
                c.contains("\n".join(body_lines(reports[0]) if reports else []),
                           "1 Mail(s) entsorgt", label)
            else:
                c.eq([mask(body_lines(m)[-1]) for m in reports],
                     ["Puffer unbearbeitet: PUFFER.ZER, Exit-Code 8"], label)
                c.contains(mask(s.log()), "<DATUM> Fehler in Zeile 2 von C:\\PROG\\TARVINO.SC:\r\n",
                           label)
        finally:
            s.cleanup()
