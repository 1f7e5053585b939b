"""Misuse: two runs at once, output files that name the run's own files, a buffer named like
the work or backup file, names that differ only in case, private and read-only buffers, and
the Papierkorb that keeps killed mails."""

import os
import random
import shutil
import signal
import stat
import subprocess
import threading
import time

from harness import PROMPT, Setup, cp, crlf, mail, mask, spawn

SCORE = "[*]\nSCORE -200\nNAME Werbung\nBET=*gratis*\nSCORE 10\nBET=*wichtig*\n"
ACTIONS = "-9999 -100 KILL\n1 99 FLAG_EMPH\n"
INI = "[PREFERENCES]\nHEADEREINFUEGEN=JA\nPUFFERBACKUP=JA\n"
M1 = mail(["EMP: /Z/A", "ABS: a@b", "BET: sehr wichtig", "MID: m1"], b"eins\r\n")
M2 = mail(["EMP: /Z/A", "ABS: spam@x", "BET: alles gratis", "MID: m2"], b"zwei\r\n")
M3 = mail(["EMP: /Z/B", "ABS: c@d", "BET: privat", "MID: m3"], b"drei")
BUFFER = M1 + M2 + M3
BROKEN = M1 + cp("EMP /ohne Doppelpunkt\r\n\r\n")
BUSY = " wird gerade von einem anderen Tarvino-Lauf bearbeitet.\n"


def big_buffer(mails, subjects=("sehr wichtig", "alles gratis", "privat", "Re: Frage")):
    """A buffer of many mails (about 2 KB each) that keeps a run busy for a while."""
    body = b"".join(b"Zeile %d einer laengeren Mail mit etwas Text darin.\r\n" % i
                    for i in range(36))
    return b"".join(mail(["EMP: /Z/%d" % (i % 7), "ABS: a%d@b" % i,
                          "BET: " + subjects[i % 4], "MID: m%d" % i], body)
                    for i in range(mails))


def listing(s, relative="xp"):
    return sorted(os.listdir(s.path(relative)))


def result_of(b, data, runs=1, ini=INI):
    """The buffer after `runs` runs one after the other on `data`."""
    s = Setup(b, ini=ini, score=SCORE, actions=ACTIONS, buffer=data)
    for _ in range(runs):
        r = s.run("PUFFER.ZER", "/QUIET")
        assert r.code == 0, r.console
    out = s.read_bytes("xp/PUFFER.ZER")
    s.cleanup()
    return out


def start(s, args, stopped=False, prefix=()):
    """Starts the program in xp/ as Setup.run does, but returns at once; with `stopped` the
    process waits for SIGCONT before the program itself begins; `prefix` comes before the
    command (a tracer)."""
    b = s.build
    env = b.env()
    env["XP"] = s.xp_dir()
    env["HOME"] = s.path("home")
    if b.name == "os2":
        env["TARVINO_OS2_SYSTEM"] = s.os2_system()
    command = b.command(s.exe, list(args))
    if stopped:
        command = ["sh", "-c", 'kill -STOP $$; exec "$@"', "sh"] + command
    command = list(prefix) + command
    proc = spawn(command, cwd=s.path("xp"), env=env, stdin=subprocess.PIPE,
                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.output = bytearray()

    def pump():
        answered = False
        while True:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                return
            proc.output.extend(chunk)
            if PROMPT in proc.output and not answered:
                answered = True
                try:
                    proc.stdin.write(b"\r")
                    proc.stdin.flush()
                except OSError:
                    pass

    proc.pump = threading.Thread(target=pump)
    proc.pump.start()
    return proc


def finish(proc, timeout=120):
    try:
        code = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    proc.pump.join()
    return code, bytes(proc.output).decode("cp437").replace("\r\n", "\n")


def case_second_run_refused_by_every_name_of_the_buffer(b, c):
    """While one run works on the buffer (here: it waits at its error prompt), a second run on
    the same file under any of its names, or on another buffer of the directory, ends at once
    with code 17 and changes nothing; the next run after it works."""
    if b.dos:
        return  # DOSBox runs one program at a time and has no SHARE
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=BROKEN)
    s.write_bytes("xp/ANDERER.ZER", BUFFER)
    os.makedirs(s.path("elsewhere"))
    os.link(s.path("xp/PUFFER.ZER"), s.path("elsewhere/HART.ZER"))
    os.symlink(s.path("xp/PUFFER.ZER"), s.path("elsewhere/LINK.ZER"))
    names = [
        ("the same name", "PUFFER.ZER", BUSY),
        ("with the directory", "." + b.sep + "PUFFER.ZER", BUSY),
        ("absolute", s.native("xp/PUFFER.ZER"), BUSY),
        ("other case", "puffer.zer", BUSY),
        ("hard link elsewhere", s.native("elsewhere/HART.ZER"), BUSY),
        ("symbolic link elsewhere", s.native("elsewhere/LINK.ZER"), BUSY),
        ("another buffer of the directory", "ANDERER.ZER",
         " arbeitet gerade ein anderer Tarvino-Lauf.\n"),
    ]
    seen = []

    def second_runs(proc, output):
        if PROMPT not in output or seen:
            return
        seen.append(True)
        before = listing(s)
        for label, name, text in names:
            r = s.run(name)
            c.eq(r.code, 17, label + "\n" + r.console)
            c.true(mask(r.console).endswith(text + "\rWeiter mit Return ... [00:30] "),
                   label + "\n" + r.console)
            c.contains(mask(r.console), "\nFehler bei <ORT>: ", label)
            c.eq(s.read_bytes("xp/PUFFER.ZER"), BROKEN, label + ": buffer unchanged")
            c.eq(s.read_bytes("xp/ANDERER.ZER"), BUFFER, label + ": other buffer unchanged")
            c.eq(listing(s), before, label + ": no file added or removed")
        log = s.log()
        c.contains(log, "wird gerade von einem anderen Tarvino-Lauf bearbeitet.\r\n" + " " * 20 +
                   "-----\r\n", "the refusal in the log")
        proc.stdin.write(b"\r")
        proc.stdin.flush()

    first = s.run("PUFFER.ZER", keys=b"", on_output=second_runs)
    c.eq(first.code, 13, first.console)
    c.true(bool(seen), "the first run reached its prompt")
    # No lock outlives the run: the next one works.
    s.write_bytes("xp/PUFFER.ZER", BUFFER)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    c.eq(s.read_bytes("xp/PUFFER.ZER"), result_of(b, BUFFER), "scored once")
    s.cleanup()


def case_twenty_runs_started_together(b, c):
    """20 runs let go at the same moment on one buffer: one scores it, the others are refused,
    and the buffer and its backup are those of one run."""
    if b.dos:
        return
    # Long enough that the one run that goes on is still at work when the last of the others
    # (wine starts slowly) comes to the buffer.
    data = big_buffer(60000 if b.name == "win32" else 15000)
    expected = result_of(b, data)
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=data)
    procs = [start(s, ["PUFFER.ZER", "/QUIET"], stopped=True) for _ in range(20)]
    # Every wrapper has stopped itself before the program starts; then all go at once.
    let_go_together(procs)
    results = [finish(p) for p in procs]
    codes = sorted(code for code, _ in results)
    c.eq(codes, [0] + [17] * 19, "one run, 19 refused")
    if codes != [0] + [17] * 19:
        return
    for code, console in results:
        if code == 17:
            c.contains(console, BUSY)
    c.eq(s.read_bytes("xp/PUFFER.ZER") == expected, True, "the buffer of one run")
    c.eq(s.read_bytes("xp/TARVINO$.BAK") == data, True, "the backup is the original")
    c.eq(listing(s), ["AUTOEXEC", "PUFFER.ZER", "TARVINO$.BAK", "TARVINO.LOG", "XPOINT.CFG"])
    s.cleanup()


def killed_then_whole_runs(s, data, duration, seed, rounds=10):
    """Ten rounds on a fresh copy of `data`: a run killed at a random moment within `duration`,
    then a whole run; yields each round's label and the whole run's result."""
    rng = random.Random(seed)
    for round in range(rounds):
        s.write_bytes("xp/PUFFER.ZER", data)
        proc = start(s, ["PUFFER.ZER", "/QUIET"])
        time.sleep(rng.uniform(0, duration))
        proc.kill()
        finish(proc)
        yield "round %d" % round, s.run("PUFFER.ZER", "/QUIET")

def case_killed_runs_never_leave_a_lock(b, c):
    """A run killed at a random moment leaves neither a lock nor a damaged buffer: the next run
    works, and the buffer is the result of one or two runs."""
    if b.dos:
        return
    data = big_buffer(8000)
    once = result_of(b, data)
    twice = result_of(b, once)
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=data)
    began = time.monotonic()
    s.run("PUFFER.ZER", "/QUIET")
    duration = time.monotonic() - began
    for label, r in killed_then_whole_runs(s, data, duration, 18):
        c.eq(r.code, 0, label + "\n" + r.console)
        c.absent(r.console, "Tarvino-Lauf", label)
        out = s.read_bytes("xp/PUFFER.ZER")
        c.true(out in (once, twice), label + ": the buffer of one or two runs")
        c.true(not s.exists("xp/TARVINO$.TMP"), label + ": no work file left")
    s.cleanup()


def case_dryrun_list_never_replaces_a_file_of_the_run(b, c):
    """/DRYRUN: refuses every name of a file the run reads or keeps, and of XP's, and any other
    existing file that is not an earlier list (code 15, nothing changed); an earlier list is
    replaced."""
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    s.run("PUFFER.ZER", "/DRYRUN:LISTE.TXT")
    s.write_bytes("xp/PUFFER.ZER", BUFFER)
    s.write("xp/NOTIZ.TXT", "meine Notizen\r\n")
    os.symlink(s.path("xp/PUFFER.ZER"), s.path("xp/LINK.ZER"))
    sep = b.sep
    own = " gehört zu Tarvino und XP"
    other = " gibt es schon und sie ist keine Entscheidungsliste"
    rows = [
        ("with the directory", "." + sep + "PUFFER.ZER", own),
        ("absolute", s.native("xp/PUFFER.ZER"), own),
        ("symbolic link", "LINK.ZER", own if not b.dos else other),
        ("score file, other case", ".." + sep + "prog" + sep + "tarvino.sc", own),
        ("action file", s.native("prog/TARVINO.CFG"), own),
        ("INI file", s.native("prog/TARVINO.INI"), own),
        ("XP's configuration", "XPOINT.CFG", own),
        ("XP's report file (not there yet)", "AUTOEXEC" + sep + "TARVINO.ZER", own),
        ("the log", "TARVINO.LOG", own),
        ("the backup (not there yet)", "TARVINO$.BAK", own),
        ("another file", "NOTIZ.TXT", other),
    ]
    for label, name, text in rows:
        before = {n: s.read_bytes("xp/" + n) for n in listing(s) if os.path.isfile(s.path("xp/" + n))}
        before_prog = {n: s.read_bytes("prog/" + n) for n in listing(s, "prog")}
        r = s.run("PUFFER.ZER", "/DRYRUN:" + name)
        c.eq(r.code, 15, label + "\n" + r.console)
        c.contains(mask(r.console).upper(), ("Fehler bei <ORT>: /DRYRUN: Datei %s%s" %
                                             (name, text)).upper(), label)
        after = {n: s.read_bytes("xp/" + n) for n in listing(s) if os.path.isfile(s.path("xp/" + n))}
        after.pop("TARVINO.LOG", None)
        before.pop("TARVINO.LOG", None)
        c.eq(after, before, label + ": nothing in xp/ changed")
        c.eq({n: s.read_bytes("prog/" + n) for n in listing(s, "prog")}, before_prog,
             label + ": nothing in prog/ changed")
        c.true(not s.exists("xp/AUTOEXEC/TARVINO.ZER"), label + ": no report file")
    # An earlier list is replaced by the new one.
    s.write_bytes("xp/PUFFER.ZER", M1)
    r = s.run("PUFFER.ZER", "/DRYRUN:LISTE.TXT")
    c.eq(r.code, 0, r.console)
    name = [n for n in listing(s) if n.upper() == "LISTE.TXT"][0]
    c.contains(s.read("xp/" + name), "sehr wichtig")
    c.absent(s.read("xp/" + name), "alles gratis", "the old list is gone")
    s.cleanup()


def case_buffer_named_like_the_work_or_backup_file(b, c):
    """A buffer that is the run's backup or work file (by name or through a link) is refused
    before anything changes (code 18)."""
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    s.write_bytes("xp/TARVINO$.TMP", M3)
    if not b.dos:
        os.symlink(s.path("xp/TARVINO$.BAK"), s.path("xp/ALT.ZER"))
    rows = [("the backup", "TARVINO$.BAK", "die Sicherungsdatei", "TARVINO$.BAK"),
            ("the backup, other case", "tarvino$.bak", "die Sicherungsdatei", "TARVINO$.BAK"),
            ("a work file left over", "TARVINO$.TMP", "die Arbeitsdatei", "TARVINO$.TMP")]
    if not b.dos:
        rows.append(("a link to the backup", "ALT.ZER", "die Sicherungsdatei", "TARVINO$.BAK"))
    for label, name, role, own in rows:
        before = {n: s.read_bytes("xp/" + n) for n in listing(s) if os.path.isfile(s.path("xp/" + n))}
        r = s.run(name)
        c.eq(r.code, 18, label + "\n" + r.console)
        shown = name if b.name == "linux" else name.upper()
        if b.name == "linux" and name == "tarvino$.bak":
            shown = "TARVINO$.BAK"  # as the file system spells it
        c.true(mask(r.console).endswith(
            "Fehler bei <ORT>: Puffer %s ist %s %s von Tarvino und wird nicht bearbeitet.\n"
            "\rWeiter mit Return ... [00:30] " % (shown, role, own)), label + "\n" + r.console)
        after = {n: s.read_bytes("xp/" + n) for n in listing(s) if os.path.isfile(s.path("xp/" + n))}
        after.pop("TARVINO.LOG", None)
        before.pop("TARVINO.LOG", None)
        c.eq(after, before, label + ": nothing changed")
    if not b.dos:
        # A hard link is a name of its own: removing the backup's name loses nothing, so the
        # run goes on (a run stopped between making the backup and replacing the buffer
        # leaves the buffer and the backup so).
        os.remove(s.path("xp/TARVINO$.TMP"))
        os.link(s.path("xp/TARVINO$.BAK"), s.path("xp/HART.ZER"))
        old = s.read_bytes("xp/TARVINO$.BAK")
        r = s.run("HART.ZER")
        c.eq(r.code, 0, "a hard link to the backup\n" + r.console)
        c.eq(s.read_bytes("xp/HART.ZER"), result_of(b, old), "the hard link scored")
        c.eq(s.read_bytes("xp/TARVINO$.BAK"), old, "its backup")
        c.eq(s.read_bytes("xp/PUFFER.ZER"), result_of(b, BUFFER), "the buffer untouched")
    s.cleanup()


def case_exact_name_wins_over_other_case(b, c):
    """puffer.zer and PUFFER.ZER side by side (Linux): the name as typed is the buffer."""
    if b.name != "linux":
        return  # the other builds' names do not keep case apart
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    s.write_bytes("xp/puffer.zer", M1 + M2)
    r = s.run("puffer.zer")
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "Bearbeite Puffer puffer.zer\n")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), BUFFER, "the other spelling untouched")
    c.eq(s.read_bytes("xp/puffer.zer"), result_of(b, M1 + M2), "the typed name scored")
    c.eq(s.read_bytes("xp/TARVINO$.BAK"), M1 + M2, "its backup")
    r = s.run("PUFFER.ZER")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), result_of(b, BUFFER), "and the other one by its name")
    # Without an exact match the name is looked up without regard to case.
    r = s.run("Puffer.Zer", "/DRYRUN")
    c.eq(r.code, 0, r.console)
    s.cleanup()


def mode_of(s, relative):
    return stat.S_IMODE(os.stat(s.path(relative)).st_mode)


def case_private_buffer_stays_private(b, c):
    """A buffer of mode 0600 (owner and group of someone else, where the run may set them)
    gives a new buffer, backup and work file of the same; the cleaned score file keeps its
    mode too."""
    if b.dos:
        return  # no permissions
    s = Setup(b, ini=INI + "PAPIERKORB=MUELL.ZER\n", score=SCORE, actions=ACTIONS,
              buffer=BUFFER)
    os.chmod(s.path("xp/PUFFER.ZER"), 0o600)
    owner = os.geteuid() == 0 and b.name != "win32"
    if owner:
        os.chown(s.path("xp/PUFFER.ZER"), 4242, 4343)
    seen = {}
    if b.name == "linux" and os.path.exists("/usr/bin/strace"):
        trace = s.path("trace.txt")
        subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", trace, s.exe, "PUFFER.ZER"],
                       cwd=s.path("xp"), env=dict(b.env(), XP=s.xp_dir(), HOME=s.path("home")),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        with open(trace) as f:
            for line in f:  # the first open that may create each file
                if '"' in line and "O_CREAT" in line:
                    seen.setdefault(line.split('"')[1].rsplit("/", 1)[-1], line)
        for name in ("TARVINO$.TMP", "MUELL.ZER"):
            c.true(name in seen and "O_EXCL" in seen[name] and seen[name].rstrip().endswith(
                "0600) = " + seen[name].rsplit("= ", 1)[1].strip()), name + " created private: " +
                str(seen.get(name)))
    else:
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
    # Wine turns the access list that the Win32 program copies into its own mode bits: the
    # owner keeps access, nobody else gets any (where no copy is made it is 0644).
    exact = b.name != "win32"

    def check_mode(relative, want, what):
        if exact or relative.endswith(".BAK"):
            c.eq(oct(mode_of(s, relative)), oct(want), what)
        else:
            c.eq(mode_of(s, relative) & 0o007, 0, what + ": others have no access")

    for name in ("PUFFER.ZER", "TARVINO$.BAK", "MUELL.ZER"):
        check_mode("xp/" + name, 0o600, name)
        if owner:
            st = os.stat(s.path("xp/" + name))
            c.eq((st.st_uid, st.st_gid), (4242, 4343), name + ": owner and group")
    c.contains(s.read("xp/MUELL.ZER"), "alles gratis", "the killed mail kept")
    # An entry to remove: a cleaning that removes nothing changes no file.
    s.write("prog/TARVINO.SC", crlf(SCORE + "SCORE 1 EXPIRES 1.1.2001\n"))
    os.chmod(s.path("prog/TARVINO.SC"), 0o640)
    r = s.run("/EXPIRE")
    c.eq(r.code, 0, r.console)
    check_mode("prog/TARVINO.SC", 0o640, "cleaned score file")
    check_mode("prog/TARVINO$.BAK", 0o640, "its backup")
    s.cleanup()


def case_read_only_buffer_is_not_replaced(b, c):
    """A buffer without write permission: a run-time error 5 before anything is written, the
    buffer unchanged (the DOS build takes such a file for missing)."""
    if b.dos and os.geteuid() == 0:
        return  # DOSBox asks the host whether it may write: as root every file is writable
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    os.chmod(s.path("xp/PUFFER.ZER"), 0o444)
    r = s.run("PUFFER.ZER")
    if b.name == "dos":
        c.eq(r.code, 1, r.console)
        c.contains(mask(r.console), "Fehler bei <ORT>: Puffer PUFFER.ZER nicht gefunden.")
    else:
        c.eq(r.code, 0, r.console)
        c.contains(mask(r.console), "Runtime error 5 at <ORT>")
        # The refused file on a line of its own, as for every other refused write.
        c.contains(r.console, "Zugriff auf Datei verweigert (File access denied)\n"
                   "Datei: PUFFER.ZER\n")
        c.contains(mask(s.log()), "<DATUM> Datei: PUFFER.ZER\r\n")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), BUFFER, "buffer unchanged")
    c.eq(oct(mode_of(s, "xp/PUFFER.ZER")), oct(0o444), "and its mode")
    c.eq(listing(s), ["AUTOEXEC", "PUFFER.ZER", "TARVINO.LOG", "XPOINT.CFG"], "no file added")
    s.cleanup()


def case_papierkorb_keeps_every_killed_mail(b, c):
    """PAPIERKORB=: the killed mails appended unchanged, run after run; the rest of the run as
    without it."""
    ini = INI + "PAPIERKORB=MUELL.ZER\n"
    s = Setup(b, ini=ini, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    c.eq(s.read_bytes("xp/MUELL.ZER"), M2, "the killed mail, byte for byte")
    c.eq(s.read_bytes("xp/PUFFER.ZER"), result_of(b, BUFFER), "the buffer as without it")
    c.eq(s.read_bytes("xp/TARVINO$.BAK"), BUFFER)
    more = mail(["EMP: /Z/C", "ABS: x@y", "BET: gratis!", "MID: m4"], b"vier\r\n")
    s.write_bytes("xp/PUFFER.ZER", more + M1)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    c.eq(s.read_bytes("xp/MUELL.ZER"), M2 + more, "appended behind the earlier one")
    # A cut last mail keeps the buffer readable: its LEN says what is there.
    s.write_bytes("xp/PUFFER.ZER", M1 + cp("EMP: /Z/A\r\nBET: gratis\r\nLEN: 50\r\n\r\n") + b"kurz")
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    c.true(s.read_bytes("xp/MUELL.ZER").endswith(
        cp("EMP: /Z/A\r\nBET: gratis\r\nLEN: 4\r\n\r\n") + b"kurz"), "cut mail with its LEN")
    s.cleanup()


def case_papierkorb_never_a_file_of_the_run(b, c):
    rows = [
        ("the buffer itself", "PUFFER.ZER", 18, "Puffer PUFFER.ZER ist der Papierkorb und wird "
         "nicht bearbeitet."),
        # A relative name is the buffer's neighbour, named with its whole path.
        ("the log", "TARVINO.LOG", 15, ": PAPIERKORB: Datei {xp}TARVINO.LOG gehört zu Tarvino und "
         "XP (Logdatei)"),
        ("XP's report file", "AUTOEXEC" + b.sep + "TARVINO.ZER", 15, "gehört zu Tarvino und XP "
         "(Reportdatei für XP)"),
        ("a text file", "NOTIZ.TXT", 15, ": PAPIERKORB: Datei {xp}NOTIZ.TXT ist kein ZC-Puffer"),
    ]
    for label, name, code, text in rows:
        s = Setup(b, ini=INI + "PAPIERKORB=%s\n" % name, score=SCORE, actions=ACTIONS,
                  buffer=BUFFER)
        s.write("xp/TARVINO.LOG", "")
        s.write("xp/NOTIZ.TXT", "meine Notizen\r\n")
        r = s.run("PUFFER.ZER")
        c.eq(r.code, code, label + "\n" + r.console)
        text = text.replace("{xp}", s.xp_dir())
        c.contains(r.console, text, label)
        c.eq(s.read_bytes("xp/PUFFER.ZER"), BUFFER, label + ": buffer unchanged")
        c.eq(s.read("xp/NOTIZ.TXT"), "meine Notizen\r\n", label)
        c.eq(listing(s), ["AUTOEXEC", "NOTIZ.TXT", "PUFFER.ZER", "TARVINO.LOG", "XPOINT.CFG"],
             label + ": no file added")
        s.cleanup()


def case_papierkorb_on_a_full_disk(b, c):
    """A Papierkorb that does not fit: code 16, the buffer and the Papierkorb as before."""
    if os.geteuid() != 0:
        c.skip("needs root to mount a small tmpfs")
        return
    big = mail(["EMP: /Z/A", "BET: gratis", "MID: m9"], b"y" * 300000)
    s = Setup(b, score=SCORE, actions=ACTIONS, buffer=BUFFER + big)
    disk = s.path("disk")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", disk], check=True)
    try:
        s.write("prog/TARVINO.INI", (INI + "PAPIERKORB=%s\n" % s.native("disk/MUELL.ZER"))
                .replace("\n", "\r\n"))
        s.write_bytes("disk/MUELL.ZER", M2)
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 16, r.console)
        c.true(mask(r.console).endswith("\nPlatte voll bei <ORT>.\n\rWeiter mit Return ... "
                                        "[00:30] "), r.console[-300:])
        c.eq(s.read_bytes("xp/PUFFER.ZER"), BUFFER + big, "buffer unchanged")
        c.eq(s.read_bytes("disk/MUELL.ZER"), M2, "Papierkorb as before")
        c.eq(listing(s), ["AUTOEXEC", "PUFFER.ZER", "TARVINO.LOG", "XPOINT.CFG"],
             "no work file left")
    finally:
        subprocess.run(["umount", disk])
        s.cleanup()


def expiring_score_file(groups):
    """A score file of `groups` groups, each with an expired and a lasting entry."""
    return "".join("[de.%d.*]\nSCORE 10 EXPIRES 2000-01-01\nBET=*alt %d*\nSCORE 5\nABS=*x%d@y*\n"
                   % (g, g, g) for g in range(groups))


def let_go_together(procs, timeout=60):
    """Waits until every wrapper started with `stopped` has stopped itself, then lets all go.
    A wrapper that went on or ended before (a stray SIGCONT under load) is not waited for;
    one that neither stops nor ends in `timeout` seconds fails the case instead of hanging."""
    deadline = time.monotonic() + timeout
    for p in procs:
        while p.poll() is None:
            with open("/proc/%d/stat" % p.pid) as f:
                if f.read().split(") ")[1][:1] in "TZ":
                    break
            if time.monotonic() > deadline:
                raise AssertionError("a wrapper did not stop itself: %s" % p.args)
            time.sleep(0.005)
    for p in procs:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGCONT)


def start_together(s, args, count):
    """`count` runs of the program with `args`, let go at the same moment; their codes and
    consoles."""
    procs = [start(s, args, stopped=True) for _ in range(count)]
    let_go_together(procs)
    return [finish(p) for p in procs]


def case_one_cleaning_at_a_time(b, c):
    """Cleanings started together on one score file: each cleans it whole or is refused with
    code 17, and the score file is the cleaned one, no work file left (without a claim they
    shared TARVINO$.TMP and the score file came out torn). A cleaning beside a buffer run in
    the program's directory is refused as well, and the next one works."""
    if b.dos:
        return  # DOSBox runs one program at a time and has no SHARE
    score = expiring_score_file(40000 if b.name == "win32" else 20000)
    once = Setup(b, ini=INI, score=score, actions=ACTIONS)
    r = once.run("/EXPIRE", "/QUIET")
    c.eq(r.code, 0, r.console)
    cleaned = once.read_bytes("prog/TARVINO.SC")
    once.cleanup()
    original = cp(crlf(score))
    s = Setup(b, ini=INI, score=score, actions=ACTIONS)
    before = listing(s, "prog")
    results = start_together(s, ["/EXPIRE", "/QUIET"], 20)
    codes = sorted(code for code, _ in results)
    c.true(set(codes) <= {0, 17} and 0 in codes, "cleaned or refused: %s" % codes)
    c.true(17 in codes, "the cleanings overlapped: %s" % codes)
    for code, console in results:
        if code == 17:
            c.true(" wird gerade von einem anderen Tarvino-Lauf bereinigt.\n" in console or
                   "arbeitet gerade ein anderer Tarvino-Lauf.\n" in console, console)
    c.true(s.read_bytes("prog/TARVINO.SC") == cleaned, "the score file cleaned once")
    c.true(s.read_bytes("prog/TARVINO$.BAK") in (original, cleaned), "a whole backup")
    c.eq(listing(s, "prog"), sorted(before + ["TARVINO$.BAK"]), "no work file left")

    # A buffer run on a buffer in the program's directory, held at its prompt.
    s.write_bytes("prog/TARVINO.SC", original)
    s.write_bytes("prog/PUFFER.ZER", BROKEN)
    seen = []

    def cleaning_beside(proc, output):
        if PROMPT not in output or seen:
            return
        seen.append(True)
        r = s.run("/EXPIRE")
        c.eq(r.code, 17, r.console)
        c.true(mask(r.console).endswith(
            "Fehler bei <ORT>: im Verzeichnis von Scorefile %s arbeitet gerade ein anderer "
            "Tarvino-Lauf.\n\rWeiter mit Return ... [00:30] " % (s.prog_dir() + "TARVINO.SC")),
            r.console)
        c.eq(s.read_bytes("prog/TARVINO.SC"), original, "the score file unchanged")
        c.true(not s.exists("prog/TARVINO$.TMP"), "no work file")
        proc.stdin.write(b"\r")
        proc.stdin.flush()

    first = s.run(".." + b.sep + "prog" + b.sep + "PUFFER.ZER", keys=b"", on_output=cleaning_beside)
    c.eq(first.code, 13, first.console)
    c.true(bool(seen), "the buffer run reached its prompt")
    r = s.run("/EXPIRE", "/QUIET")
    c.eq(r.code, 0, r.console)
    c.true(s.read_bytes("prog/TARVINO.SC") == cleaned, "then cleaned")
    s.cleanup()


def framed_mails(data):
    """The mails of a ZConnect buffer by their LEN lines, or None when the last one is cut."""
    mails, pos = [], 0
    while pos < len(data):
        end = data.find(b"\r\n\r\n", pos)
        if end < 0:
            return None
        length = 0
        for line in data[pos:end].split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().upper() == b"LEN":
                length = int(value)
        if end + 4 + length > len(data):
            return None
        mails.append(data[pos:end + 4 + length])
        pos = end + 4 + length
    return mails


# Killed mails with LF line ends in the header (the Papierkorb gets them with CR LF, line by
# line) and bodies larger than a write block: header and body go out in writes of their own,
# so a run stopped between two writes leaves a cut mail.
KILLED = b"".join(
    cp("EMP: /Z/A\nABS: s%d@x\nBET: alles gratis %d\nMID: k%d\nLEN: 70000\n\n" % (i, i, i)) +
    (b"%d" % i) * 70000 for i in range(1, 5))
TRASH_BUFFER = M1 + KILLED[:len(KILLED) // 2] + M3 + KILLED[len(KILLED) // 2:]


def case_papierkorb_stays_well_framed_whenever_a_run_is_killed(b, c):
    """A run killed at a chosen moment (strace stops it at the Nth call of a kind on one file):
    the next run takes the Papierkorb back to where the killed run began ("Papierkorb ...: Rest
    eines abgebrochenen Laufs entfernt (...)." on the screen and in the log) and appends the
    killed mails once, well framed. Only a run killed between the end of its journal and the
    replacement of its buffer leaves them twice (nothing is lost)."""
    if b.name not in ("linux", "os2"):
        return  # strace stops a Linux process; the other builds have the random kills below
    if not shutil.which("strace"):
        c.skip("needs strace")
        return
    ini = INI + "PAPIERKORB=MUELL.ZER\n"
    reference = Setup(b, ini=ini, score=SCORE, actions=ACTIONS, buffer=TRASH_BUFFER)
    reference.write_bytes("xp/MUELL.ZER", M2)
    r = reference.run("PUFFER.ZER", "/QUIET")
    c.eq(r.code, 0, r.console)
    appended = reference.read_bytes("xp/MUELL.ZER")[len(M2):]
    scored = reference.read_bytes("xp/PUFFER.ZER")
    reference.cleanup()
    c.eq(len(framed_mails(appended) or []), 4, "the reference run keeps four killed mails")
    once, twice = M2 + appended, M2 + appended + appended
    rows = [
        # label, file, call, N; the killed run left a cut mail; the next run takes the
        # Papierkorb back; the killed mails afterwards; the killed run replaced the buffer
        ("in a mail's body", "MUELL.ZER", "write", 2, True, True, once, False),
        ("after two whole mails", "MUELL.ZER", "write", 5, False, True, once, False),
        ("before the Papierkorb is durable", "MUELL.ZER", "fsync", 1, False, True, once, False),
        ("while the journal is written", "TARVINO$.PKN", "write", 1, False, False, once, False),
        ("before the journal is in place", "TARVINO$.PKN", "rename", 1, False, False, once,
         False),
        ("before the journal is emptied", "TARVINO$.PK", "ftruncate", 1, False, True, once,
         False),
        ("before the buffer is replaced", "TARVINO$.TMP", "rename", 1, False, False, twice, False),
        ("before the journal is removed", "TARVINO$.PK", "unlink", 1, False, False, once, True),
    ]
    for label, target, call, nth, cut, repaired, after, rescored in rows:
        s = Setup(b, ini=ini, score=SCORE, actions=ACTIONS, buffer=TRASH_BUFFER)
        s.write_bytes("xp/MUELL.ZER", M2)
        # The program names its files relative to xp/; calls on an open file name it whole.
        tracer = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", target, "-P",
                  s.path("xp/" + target), "-e", "trace=%s" % call,
                  "-e", "inject=%s:signal=KILL:when=%d" % (call, nth)]
        code, _ = finish(start(s, ["PUFFER.ZER", "/QUIET"], prefix=tracer))
        c.true(code != 0, label + ": killed (%d)" % code)
        killed = s.read_bytes("xp/MUELL.ZER")
        c.eq(framed_mails(killed) is None, cut, label + ": the killed run left a cut mail")
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, label + "\n" + r.console)
        line = "Papierkorb %s: Rest eines abgebrochenen Laufs entfernt (%d Byte(s) ab " \
               "Byte %d)" % (s.native("xp/MUELL.ZER"), len(killed) - len(M2), len(M2))
        if repaired:
            c.contains(r.console, line + ".\n", label)
            c.contains(s.log(), line + "\r\n", label + ": in the log")
        else:
            c.absent(r.console, "Rest eines abgebrochenen Laufs", label)
        c.eq(s.read_bytes("xp/MUELL.ZER") == after, True,
             label + ": the Papierkorb holds the killed mails %s" %
             ("twice" if after == twice else "once"))
        c.true(framed_mails(s.read_bytes("xp/MUELL.ZER")) is not None, label + ": well framed")
        if not rescored:
            c.eq(s.read_bytes("xp/PUFFER.ZER") == scored, True, label + ": the buffer scored")
        c.eq(listing(s), ["AUTOEXEC", "MUELL.ZER", "PUFFER.ZER", "TARVINO$.BAK", "TARVINO.LOG",
                          "XPOINT.CFG"], label + ": no journal or work file left")
        s.cleanup()


def case_papierkorb_after_runs_killed_at_random_moments(b, c):
    """Runs with a Papierkorb killed at random moments, each followed by a whole run: the
    Papierkorb stays well framed and gains the killed mails of the buffer once per round
    (twice only when the kill came between the journal's end and the replacement)."""
    if b.dos:
        return
    ini = INI + "PAPIERKORB=MUELL.ZER\n"
    # Three of four mails killed: the Papierkorb is written through much of the run.
    data = big_buffer(8000, ("alles gratis", "gratis!", "sehr wichtig", "auch gratis"))
    reference = Setup(b, ini=ini, score=SCORE, actions=ACTIONS, buffer=data)
    began = time.monotonic()
    r = reference.run("PUFFER.ZER", "/QUIET")
    duration = time.monotonic() - began
    c.eq(r.code, 0, r.console)
    killed = reference.read_bytes("xp/MUELL.ZER")
    reference.cleanup()
    c.eq(len(framed_mails(killed) or []), 6000, "three quarters of the mails are killed")
    s = Setup(b, ini=ini, score=SCORE, actions=ACTIONS, buffer=data)
    trash = b""
    for label, r in killed_then_whole_runs(s, data, duration, 1818):
        c.eq(r.code, 0, label + "\n" + r.console)
        now = s.read_bytes("xp/MUELL.ZER")
        c.true(framed_mails(now) is not None, label + ": well framed")
        c.true(now in (trash + killed, trash + killed + killed),
               label + ": the killed mails kept once (or twice)")
        trash = now
        c.eq(listing(s), ["AUTOEXEC", "MUELL.ZER", "PUFFER.ZER", "TARVINO$.BAK", "TARVINO.LOG",
                          "XPOINT.CFG"], label + ": no journal or work file left")
    s.cleanup()


def case_flags_reach_xp_whichever_x_xp_f_line_it_reads(b, c):
    """XP's importer takes every X-XP_F line of a mail in turn, so the last one wins: the run
    ORs the flags into each (two lines 0 with FLAG_READ once arrived unread; 8 then 2 arrived
    marked for deletion only). /CHECK warns where FLAG_DEL and FLAG_HOLD ranges overlap: XP
    keeps one field for both and only holds such a mail."""
    mails = (mail(["EMP: /Z/A", "BET: wichtig eins", "X-XP_F: 0", "X-XP_F: 0"], b"eins") +
             mail(["EMP: /Z/A", "BET: wichtig zwei", "X-XP_F: 8", "x-xp_f:2"], b"zwei") +
             mail(["EMP: /Z/A", "BET: wichtig drei"], b"drei"))
    s = Setup(b, score="[*]\nSCORE 10\nBET=*wichtig*\n", actions="1 99 FLAG_READ\n",
              buffer=mails)
    r = s.run("PUFFER.ZER", "/QUIET")
    c.eq(r.code, 0, r.console)
    # Equal scores: the last mail first, as without the flags.
    c.eq(s.read_bytes("xp/PUFFER.ZER"),
         mail(["EMP: /Z/A", "BET: wichtig drei", "LEN: 4", "X-XP_F: 4"], b"drei",
              len_header=False) +
         mail(["EMP: /Z/A", "BET: wichtig zwei", "X-XP_F: 12", "X-XP_F: 6"], b"zwei") +
         mail(["EMP: /Z/A", "BET: wichtig eins", "X-XP_F: 4", "X-XP_F: 4"], b"eins"),
         "every X-XP_F line with the flag, one added where none was")
    s.write("prog/TARVINO.CFG", "0 10 FLAG_DEL\r\n5 20 FLAG_HOLD\r\n")
    r = s.run("/CHECK")
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "TARVINO.CFG, Zeile 2: Bereich überschneidet sich bei Score 5 bis 10 "
               "mit Zeile 1: dort gilt FLAG_HOLD, FLAG_DEL ist wirkungslos (XP hält eine Mail "
               "mit beiden nur)\n")
    s.cleanup()
