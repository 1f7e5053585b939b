"""What a user meets past the first run: backups that keep what they promise (also with the
buffer beside the rules), a cleaning that keeps the user's comments, files no more open than
the buffer, a trial list that shows every sender and subject, sample rules that leave real
mail alone, the Papierkorb's place, UTF-8 where code page 437 belongs, a tab in the action
file."""

import os
import re
import shutil
import stat
import subprocess

from cases_examples import EXAMPLES
from cases_terminal import terminal_or_skip
from harness import Setup, cp, crlf, mail

# Real mail of 2002 and later as ZConnect buffers: list mail of the SpamAssassin public corpus
# (easy ham), SpamAssassin's sample spam and ham, test mails of mailman3 and python3-dkim.
REAL_MAILS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "REALMAIL.ZER")
TAB_NOTE = " (Tabulator in der Zeile: nur Leerzeichen trennen die Wörter)"


def normalised(b, text):
    """Paths compared as the build spells them: only Linux keeps the case of what is typed."""
    return text if b.name == "linux" else text.upper()


def case_backups_beside_the_rules_never_overwrite_each_other(b, c):
    """Everything in one directory (program, rules and buffer, the DOS layout): the buffer's
    backup is TARVPUF$.BAK and says so, /EXPIRE keeps its own TARVINO$.BAK, a cleaning that
    removes nothing and a buffer run that changes nothing change no file and no backup."""
    score = "[*]\nSCORE -100\nBET=*gratis*\n# alt\nSCORE 1 EXPIRES 1.1.2020\nBET=*x*\n"
    s = Setup(b, ini="[PREFERENCES]\nPUFFERBACKUP=JA\n", score=score,
              actions="-9999 -100 KILL\n")
    try:
        spam = mail(["EMP: /Z/A", "ABS: a@b", "BET: alles gratis"], b"kauf\r\n")
        keep = mail(["EMP: /Z/A", "ABS: c@d", "BET: Hallo"], b"Gruss\r\n")
        s.write_bytes("prog/PUFFER.ZER", spam + keep)
        r = s.run("PUFFER.ZER", cwd="prog")
        c.eq(r.code, 0, r.console)
        notice = ("Puffer im Programmverzeichnis: Sicherung als TARVPUF$.BAK "
                  "(TARVINO$.BAK ist die des Scorefiles)")
        c.contains(r.console, notice + ".\n")
        c.contains(s.log(), notice + "\r\n")
        c.eq(s.read_bytes("prog/PUFFER.ZER"), keep, "the spam killed")
        c.eq(s.read_bytes("prog/TARVPUF$.BAK"), spam + keep, "the buffer's backup")
        c.true(not s.exists("prog/TARVINO$.BAK"), "no TARVINO$.BAK from the buffer run")

        score_before = s.read_bytes("prog/TARVINO.SC")
        r = s.run("/EXPIRE", cwd="prog")
        c.eq(r.code, 0, r.console)
        c.eq(s.read_bytes("prog/TARVINO$.BAK"), score_before, "the score file's backup")
        c.eq(s.read_bytes("prog/TARVPUF$.BAK"), spam + keep, "the buffer's backup stays")
        cleaned = s.read_bytes("prog/TARVINO.SC")
        c.eq(cleaned, cp(crlf("[*]\nSCORE -100\nBET=*gratis*\n"))[:-2] + b"\r\n", "cleaned")

        # Nothing left to remove, nothing left to change: no file changes.
        def files():
            return {n: s.read_bytes("prog/" + n) for n in sorted(os.listdir(s.path("prog")))
                    if n.upper() != "TARVINO.LOG" and not n.upper().endswith(".EXE")
                    and n != os.path.basename(s.exe)}
        before = files()
        r = s.run("/EXPIRE", cwd="prog")
        c.eq(r.code, 0, r.console)
        c.contains(r.console, "0 Score(s) expired\nScorefile unverändert.\n")
        r = s.run("PUFFER.ZER", cwd="prog")
        c.eq(r.code, 0, r.console)
        c.contains(r.console, "Puffer PUFFER.ZER unverändert: nicht ersetzt.\n")
        c.contains(s.log(), "Puffer PUFFER.ZER unverändert: nicht ersetzt\r\n")
        c.eq(files(), before, "every file as it was, each backup with what it promised")
    finally:
        s.cleanup()


ISSUE_SC = "[*]\n# A\nSCORE -5 EXPIRES 2020-01-01\nBET=*alt*\n# B: about entry two\nSCORE 7\nBET=*neu*\n"


def case_cleaning_keeps_the_comments_of_the_entries_that_stay(b, c):
    """An expired entry goes with its own comment only; the comment of the next entry and the
    one before a group line stay, every line with its bytes (LF stays LF). /EXPIRE announces no
    report and writes none."""
    ini = "[PREFERENCES]\nREPORT=Tarvino\n"
    s = Setup(b, ini=ini, score="")
    try:
        s.write_bytes("prog/TARVINO.SC", cp(ISSUE_SC))
        r = s.run("/EXPIRE")
        c.eq(r.code, 0, r.console)
        c.eq(s.read("prog/TARVINO.SC"), "[*]\n# B: about entry two\nSCORE 7\nBET=*neu*\n")
        c.contains(r.console, "Erzeuge keinen Report.\n")
        c.absent(r.console, "Erzeuge Report in")
        c.true(not os.listdir(s.path("xp/AUTOEXEC")), "no report mail")

        # The sample score file: only the expired entry and its own comment go.
        sample = open(os.path.join(EXAMPLES, "tarvino", "TARVINO.SC"), "rb").read()
        s.write_bytes("prog/TARVINO.SC", sample)
        r = s.run("/EXPIRE")
        c.eq(r.code, 0, r.console)
        text = sample.decode("cp437")
        start = text.index("# Abgelaufen")
        end = text.index("# Zwei Brettmuster")
        want = text[:start].rstrip("\r\n") + "\r\n" + text[end - 2:]
        got = s.read("prog/TARVINO.SC")
        c.eq(got, want, "the sample cleaned")
        c.contains(got, "# Zwei Brettmuster; ? steht für genau ein Zeichen.\r\n[/BEISPIEL/ALT/*")
        c.absent(got, "Alte Sperre")
    finally:
        s.cleanup()


def mode_of(s, relative):
    return stat.S_IMODE(os.stat(s.path(relative)).st_mode)


def case_written_files_no_more_open_than_the_buffer(b, c):
    """A private buffer: the /DRYRUN: list (also over an earlier, open one) and the trace work
    file are private too; a rewritten AUTOEXEC report keeps its own mode."""
    if b.dos:
        return  # no permissions
    score = "[*]\nSCORE -50\nBET=*gratis*\n"
    ini = "[PREFERENCES]\nREPORT=Tarvino\n"
    buffer = mail(["EMP: /Z/A", "ABS: geheim@b", "BET: gratis"], b"x\r\n") + \
        mail(["EMP: /Z/A", "ABS: privat@b", "BET: Hallo"], b"y\r\n")
    s = Setup(b, ini=ini, score=score, actions="-99 -1 FLAG_READ\n", buffer=buffer)
    try:
        os.chmod(s.path("xp/PUFFER.ZER"), 0o600)
        r = s.run("PUFFER.ZER", "/DRYRUN:LISTE.TXT")
        c.eq(r.code, 0, r.console)
        # An earlier list, open to everyone, is replaced by a private one.
        os.chmod(s.path("xp/LISTE.TXT"), 0o644)
        r = s.run("PUFFER.ZER", "/DRYRUN:LISTE.TXT")
        c.eq(r.code, 0, r.console)
        c.contains(s.read("xp/LISTE.TXT"), "geheim@b")
        c.true(not s.exists("xp/TARVINO$.LST"), "no work file left")

        def private(relative, what):
            if b.name == "win32":  # wine shows a copied access list in its own mode bits
                c.eq(mode_of(s, relative) & 0o007, 0, what + ": others have no access")
            else:
                c.eq(oct(mode_of(s, relative)), oct(0o600), what)
        private("xp/LISTE.TXT", "the decision list")
        if b.name == "linux" and shutil.which("strace"):
            trace = s.path("trace.txt")
            subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", trace, s.exe,
                            "PUFFER.ZER", "/TRACE"], cwd=s.path("xp"),
                           env=dict(b.env(), XP=s.xp_dir(), HOME=s.path("home")),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
            with open(trace) as f:
                made = [line for line in f if "TARVIN2$.TMP" in line and "O_CREAT" in line]
            c.true(made and "O_EXCL" in made[0] and ", 0600)" in made[0],
                   "the trace work file created private: %r" % made[:1])
        # XP's drop file keeps its mode when a report is added.
        s.write("xp/AUTOEXEC/TARVINO.ZER", "")
        os.chmod(s.path("xp/AUTOEXEC/TARVINO.ZER"), 0o600)
        r = s.run("/CHECK")
        c.eq(r.code, 0, r.console)
        c.contains(s.read("xp/AUTOEXEC/TARVINO.ZER"), "keine Syntaxfehler")
        private("xp/AUTOEXEC/TARVINO.ZER", "the AUTOEXEC report")
    finally:
        s.cleanup()


LONG_SENDER = "bernhard.von.langenhagen-oberschwaben@mailbox.example"
LONG_SUBJECT = ("Re: Einladung zum Stammtisch der Punkte im Januar, mit Anfahrtsbeschreibung, "
                "Speisekarte und der Bitte um Antwort bis Freitag")


def listed(text):
    """The sender and subject lines of a trial list, their continuations joined (without the
    blanks, since a word longer than a line is broken within)."""
    found, current = [], None
    for line in text.split("\n"):
        m = re.match(r" {14}(Absender|Betreff): +(.*)$", line)
        if m:
            current = [m.group(1), m.group(2)]
            found.append(current)
        elif current and re.match(r" {24}\S", line):
            current[1] += line.strip()
        else:
            current = None
    return [(k, "".join(v.split())) for k, v in found]


def case_trial_list_shows_every_sender_and_subject(b, c):
    """A long action, a long sender and a long subject: the list keeps them whole, on lines of
    their own, within 79 columns in the file and on a console that is not a terminal, and
    within the terminal's width in a narrow one."""
    score = "[*]\nSCORE -40\nBET=*Stammtisch*\n"
    actions = "-99 -1 MOVE /Z-NETZ/ALT/ABLAGE/STAMMTISCH\n-99 -30 FLAG_DEL\n-99 -1 FLAG_READ\n"
    buffer = mail(["EMP: /Z/A", "ABS: " + LONG_SENDER, "BET: " + LONG_SUBJECT], b"x\r\n") + \
        mail(["EMP: /Z/A", "ABS: kurz@b", "BET: kurz"], b"y\r\n")
    s = Setup(b, score=score, actions=actions, buffer=buffer)
    try:
        want = [("Absender", LONG_SENDER), ("Betreff", "".join(LONG_SUBJECT.split()))]
        r = s.run("PUFFER.ZER", "/DRYRUN:LISTE.TXT")
        c.eq(r.code, 0, r.console)
        text = s.read("xp/LISTE.TXT").replace("\r\n", "\n")
        c.contains(text, "    1    -40  verschoben nach /Z-NETZ/ALT/ABLAGE/STAMMTISCH, löschen, "
                         "gelesen\n")
        c.eq(listed(text), want, "the file\n" + text)
        c.contains(text, "    2      0  -                       kurz@b                kurz\n",
                   "a short mail on one line")
        mails = text[text.index("  Nr.  Score"):text.index("Mail(s) entsorgt")]
        c.eq([l for l in mails.split("\n") if len(l) > 79], [], "the file within 79 columns")
        r = s.run("PUFFER.ZER", "/DRYRUN")
        c.eq(r.code, 0, r.console)
        c.eq(listed(r.console), want, "the screen\n" + r.console)
        mails = r.console[r.console.index("  Nr.  Score"):r.console.index("Mail(s) entsorgt")]
        c.eq([l for l in mails.split("\n") if len(l) > 79], [], "the screen within 79 columns")
        t = terminal_or_skip(b, c, s)
        if t is not None:
            try:
                t.tmux("resize-window", "-x", "60", "-y", "40")
                t.type("sh run.sh PUFFER.ZER /DRYRUN > narrow.txt; echo ENDE$((6*7))")
                c.true(t.wait_for("ENDE42") is not None, "the redirected run ends")
                narrow = s.read_bytes("xp/narrow.txt")
                # Redirected, the program sees no terminal: 79 columns.
                c.eq(listed(narrow.decode("cp437")), want, "redirected")
                t.type("clear; sh run.sh PUFFER.ZER /DRYRUN /QUIET")
                c.true(t.wait_for("EXIT=") is not None, "the run in the terminal ends")
                with open(t.raw, "rb") as f:
                    raw = f.read().decode("utf-8", "replace")
                raw = raw[raw.rindex("  Nr.  Score"):]
                c.true(raw.startswith("  Nr.  Score  Aktion\r\n"),
                       "a narrow console's heading without the columns it cannot hold")
                raw = raw[:raw.index("Mail(s) entsorgt")]
                lines = raw.replace("\r\n", "\n").split("\n")
                c.eq([l for l in lines if len(l) > 59], [], "within the terminal's 60 columns")
                c.eq(listed(raw.replace("\r\n", "\n"))[2:], want, "in the terminal")
            finally:
                t.close()
    finally:
        s.cleanup()


def real_mails():
    """Real mails of 2002 and mails like the sample's from real-looking senders and boards, of
    the sample's dates and others."""
    with open(REAL_MAILS, "rb") as f:
        out = f.read()
    for i, (day, subject) in enumerate([
            ("20021221", "GRATIS Urlaub!"), ("20261221", "Re: Treffen"),
            ("20261224", "Frage zu Tarvino"), ("20261201", "Angebot"), ("20991231", "Termin")]):
        out += mail(["EMP: /Z-NETZ/ALT/TEST", "EMP: /Z-NETZ/SOFTWARE/XP",
                     "ABS: jemand%d@provider.de" % i, "BET: " + subject,
                     "EDA: %s101500W+1" % day, "MID: echt%d@provider.de" % i], b"Text\r\n")
    return out


def mails_of(buffer):
    """The mails of a buffer, each as its sorted header lines and its body."""
    mails, at = [], 0
    while at < len(buffer):
        end = buffer.index(b"\r\n\r\n", at)
        lines = buffer[at:end].split(b"\r\n")
        length = next((int(l[5:]) for l in lines if l.upper().startswith(b"LEN: ")), 0)
        mails.append((tuple(sorted(lines)), buffer[end + 4:end + 4 + length]))
        at = end + 4 + length
    return mails


def case_sample_rules_leave_real_mail_alone(b, c):
    """The shipped rules, set up as the README says, on real mail of any date: no mail killed,
    moved or marked (they did move and mark every real mail before); on the sample buffer they
    still show every action. The sample XPOINT.CFG names its LOG directory."""
    s = Setup(b)
    try:
        for name in ("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"):
            shutil.copy(os.path.join(EXAMPLES, "tarvino", name), s.path("prog/" + name))
        shutil.copy(os.path.join(EXAMPLES, "xp", "XPOINT.CFG"), s.path("xp/XPOINT.CFG"))
        os.makedirs(s.path("xp/LOG"))
        real = real_mails()
        s.write_bytes("xp/ECHT.ZER", real)
        r = s.run("ECHT.ZER")
        c.eq(r.code, 0, r.console)
        for counter in ("entsorgt", "verschoben", "auf löschen gesetzt", "auf halten gesetzt",
                        "auf gelesen gesetzt", "auf hervorheben gesetzt"):
            c.contains(r.console, "\n0 Mail(s) %s\n" % counter)
        # Every mail as it was, with its score line 0 added and nothing else (the order aside),
        # and the report mail of the sample INI behind them.
        after = [m for m in mails_of(s.read_bytes("xp/ECHT.ZER"))
                 if cp("EMP: /»Tarvino") not in m[0]]
        c.eq(len(after), len(mails_of(real)), "as many mails as before")
        c.eq([sum(l == b"X-Tarvino: 0" for l in lines) for lines, _ in after], [1] * len(after),
             "each with the score 0")
        scored = sorted((tuple(l for l in lines if l != b"X-Tarvino: 0"), body)
                        for lines, body in after)
        changed = [m[0] for m in scored if m not in mails_of(real)]
        c.eq(changed, [], "the real mails unchanged")
        c.true(os.path.exists(s.path("xp/LOG/TARVINO.LOG")), "the log in the sample's LOG")
        shutil.copy(os.path.join(EXAMPLES, "xp", "PUFFER.ZER"), s.path("xp/PUFFER.ZER"))
        r = s.run("PUFFER.ZER", "/DRYRUN")
        c.eq(r.code, 0, r.console)
        for counter in ("1 Mail(s) entsorgt", "1 Mail(s) verschoben", "1 Mail(s) auf halten"):
            c.contains(r.console, "\n" + counter)
    finally:
        s.cleanup()


def case_papierkorb_beside_the_buffer_named_in_full(b, c):
    """PAPIERKORB=MUELL.ZER with the run started elsewhere: the Papierkorb lies beside the
    buffer, and the screen and the log name it with its whole path."""
    ini = "[PREFERENCES]\nPAPIERKORB=MUELL.ZER\n"
    spam = mail(["EMP: /Z/A", "BET: gratis"], b"weg\r\n")
    s = Setup(b, ini=ini, score="[*]\nSCORE -100\nBET=*gratis*\n", actions="-9999 -100 KILL\n",
              buffer=spam + mail(["EMP: /Z/A", "BET: Hallo"], b"da\r\n"))
    try:
        r = s.run("xp" + b.sep + "PUFFER.ZER", cwd="")
        c.eq(r.code, 0, r.console)
        c.eq(s.read_bytes("xp/MUELL.ZER"), spam, "the killed mail beside the buffer")
        c.true(not s.exists("MUELL.ZER"), "nothing in the current directory")
        line = "Entsorgte Mail(s) an Papierkorb %s angehängt" % s.native("xp/MUELL.ZER")
        c.contains(normalised(b, r.console), normalised(b, line + ".\n"))
        c.contains(normalised(b, s.log()), normalised(b, line + "\r\n"))
        # A run that kills nothing names no Papierkorb.
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
        c.absent(r.console, "Papierkorb")
    finally:
        s.cleanup()


def case_utf8_in_ini_and_rules_taken_and_warned_about(b, c):
    """REPORT=Spaß and BET=*Spaß* saved as UTF-8: taken in code page 437 (the report goes to
    /»Spaß, the rule matches), and every run says so on the screen and in the log; a character
    code page 437 lacks is warned about and left alone. /CHECK lists each once."""
    s = Setup(b, score="", actions="1 99 FLAG_EMPH\n",
              buffer=mail(["EMP: /Z/A", "BET: Spaß beim Lernen"], b"x\r\n"))
    try:
        s.write_bytes("prog/TARVINO.INI", "[PREFERENCES]\r\nREPORT=Spaß\r\n".encode("utf-8"))
        s.write_bytes("prog/TARVINO.SC",
                      "[*]\r\nSCORE 10\r\nBET=*Spaß*\r\nSCORE 5\r\nBET=*€*\r\n".encode("utf-8"))
        p = s.prog_dir()
        ini_warning = ("Warnung in %sTARVINO.INI, Zeile 2: UTF-8-Zeichen statt Codepage 437: ß "
                       "(als Codepage 437 gelesen)" % p)
        sc_warning = ("Warnung in %sTARVINO.SC, Zeile 3: UTF-8-Zeichen statt Codepage 437: ß "
                      "(als Codepage 437 gelesen)" % p)
        euro = "Warnung in %sTARVINO.SC, Zeile 5: UTF-8-Zeichen statt Codepage 437: U+20AC" % p
        r = s.run("PUFFER.ZER", "/DRYRUN")
        c.eq(r.code, 0, r.console)
        for warning, line in ((ini_warning, "REPORT=Spaß"), (sc_warning, "BET=*Spaß*")):
            c.contains(r.console, warning + "\n    " + line + "\n")
        c.contains(r.console, euro + "\n")
        c.contains(r.console, "   10  hervorheben")
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
        for warning in (ini_warning, sc_warning, euro):
            c.eq(r.console.count(warning), 1, warning)
            c.contains(s.log(), warning + "\r\n")
        c.contains(r.console, "Erzeuge Report in /»Spaß\n")
        buffer = s.read("xp/PUFFER.ZER")
        c.contains(buffer, "EMP: /»Spaß\r\n", "the report's board in code page 437")
        c.contains(buffer, "X-XP_F: 8\r\n", "the rule matched: emphasised")
        c.contains(buffer, sc_warning + "\r\n", "the report names it")
        r = s.run("/CHECK")
        c.eq(r.code, 0, r.console)
        for warning in (ini_warning, sc_warning, euro):
            c.eq(r.console.count(warning), 1, "/CHECK: " + warning)
    finally:
        s.cleanup()


def case_tab_in_the_action_file_is_named(b, c):
    s = Setup(b, actions="0\t10 KILL\n")
    try:
        r = s.run("/CHECK")
        c.eq(r.code, 11, r.console)
        c.contains(r.console, ": Zahl erwartet." + TAB_NOTE + "\n")
    finally:
        s.cleanup()
