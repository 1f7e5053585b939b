#!/usr/bin/env python3
"""The DOS programs never leave the only copy of a buffer or of the score file at risk.

  dos_sweep.py --dir build-dos [--kind dos]

TARVCUT.EXE (the program with the test-only cut in its run time) stops as the machine would
before the Nth call that changes a file (create, write, commit, close, rename, delete), for every
N that a run makes: a buffer run with backup, one without, and a cleaning of the score file
(/EXPIRE). After each stop the release program runs on a new buffer of the same directory, as
the next call before XP's import would, and then:
- the stopped run's buffer holds every one of its mails, whole (the old or the new version, or
  put back by the next run's first step, which then says so on the screen and in the log);
  where XP has written a new buffer under its name meanwhile, the old one is kept as
  TARVINO$.Rnn;
- the new buffer holds every one of its mails, and its backup is its old version;
- the score file is the old or the cleaned one, byte for byte, and the next run reads it;
- no journal or hold file is left.
All cut points of a scenario run in one DOSBox session.

The same sweep with Ctrl+Break: the release program, broken off right after each of its calls
that changes a file (BRKKEY.COM, tests/e2e/break_key.asm, presses the keys as the call
returns), from the opening of its INI file on: a buffer run with backup, the trace report and a
Papierkorb, one without backup (also as a client of the stand-in DPMI host, where the break
takes another way into the program), and a cleaning. After each break:
- the run ended with code 255, "Lauf abgebrochen" as the screen's last line and as the log's
  last line, once;
- the buffer is the old one or the new one, byte for byte (a break inside the replacement
  finishes it as its journal says); the backup is the old buffer where the buffer is the new
  one, else the earlier backup (or none: the run removes it right before the replacement);
- the Papierkorb holds its earlier mails, or those and the run's killed mails; with the new
  buffer always the latter;
- the score file is the old or the cleaned one, byte for byte;
- no work file, journal or hold file is left, so the next run has nothing to put back.

Exit code 0 when every cut and break point is right, 1 when not, 77 when it cannot run.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import dosbox  # noqa: E402
import dos_build  # noqa: E402

RESTORED = "Nach abgebrochenem Lauf wiederhergestellt: "
KEEP = os.environ.get("TARVINO_SWEEP_KEEP") == "1"  # the trees stay for a look

SCORE = ("[*]\r\nSCORE 10\r\nNAME Antworten\r\nBET=RE:*\r\n"
         "SCORE -5 EXPIRES 01.01.2020\r\nNAME Abgelaufen\r\nABS=*@*\r\n"
         "SCORE 3 EXPIRES 31.12.2099\r\nNAME Gilt noch\r\nABS=*.net*\r\n")
ACTIONS = "10 9999 FLAG_EMPH\r\n"
INI = ("[PREFERENCES]\r\nSORT=BETREFF\r\nPUFFERBACKUP=%s\r\nHEADEREINFUEGEN=JA\r\n"
       "LOGLEVEL=MAXIMAL\r\n")


def mails(data):
    """The mails of a ZConnect buffer as (MID, bytes); raises on a buffer that is not whole."""
    out, at = [], 0
    while at < len(data):
        end = data.index(b"\r\n\r\n", at) + 4
        header = data[at:end]
        length = int(re.search(rb"(?mi)^LEN: *(\d+)\r$", header).group(1))
        mid = re.search(rb"(?m)^MID: *(.*)\r$", header).group(1)
        if end + length > len(data):
            raise ValueError("cut short")
        out.append((mid, data[at:end + length]))
        at = end + length
    return out


def made_mails(count):
    """Mails as XP writes them: header lines, an empty line, a body of LEN bytes."""
    out = []
    for i in range(count):
        body = ("Zeile %d der Mail %d\r\n" % (i, i) * (3 + i % 5)).encode("cp437")
        subject = ("RE: " if i % 3 == 0 else "") + "Frage %d" % i
        header = ("EMP: /list/test\r\nABS: absender%d@example.net (Absender %d)\r\n"
                  "BET: %s\r\nMID: mail-%d@example.net\r\nEDA: 2002090%d221047W-07\r\n"
                  "LEN: %d\r\n\r\n" % (i, i, subject, i, 1 + i % 9, len(body)))
        out.append(header.encode("cp437") + body)
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mids(path):
    return {mid for mid, _ in mails(read(path))}


def files(directory):
    return {name.upper(): os.path.join(directory, name) for name in os.listdir(directory)}


class Scenario:
    def __init__(self, name, backup, expire, newcomer=False, host=None):
        self.name, self.backup, self.expire = name, backup, expire
        # XP writes a new buffer of the same name where the stop left none
        self.newcomer = newcomer
        self.host = host  # the program as a client of this stand-in DPMI host (dos_build.py)


SCENARIOS = [Scenario("buffer run with backup", True, False),
             Scenario("buffer run without backup", False, False),
             Scenario("cleaning", True, True),
             Scenario("buffer run with backup, then a new PUFFER.ZER", True, False, True),
             Scenario("buffer run without backup, then a new PUFFER.ZER", False, False, True)]


def sweep(kind_dir, scenario):
    failures = []
    tree = tempfile.mkdtemp(prefix="tarvino-sweep-")
    try:
        pool = made_mails(27)
        a, b, c = b"".join(pool[:12]), b"".join(pool[12:20]), b"".join(pool[20:23])
        d = b"".join(pool[23:])
        with open(os.path.join(tree, "D.ZER"), "wb") as f:
            f.write(d)
        prog = os.path.join(tree, "PROG")
        os.makedirs(prog)
        for exe in ("TARVINO.EXE", "TARVCUT.EXE"):
            shutil.copy(os.path.join(kind_dir, exe), os.path.join(prog, exe))
        for name, text in (("TARVINO.INI", INI % ("JA" if scenario.backup else "NEIN")),
                           ("TARVINO.CFG", ACTIONS), ("ORIG.SC", SCORE)):
            with open(os.path.join(tree if name == "ORIG.SC" else prog, name), "wb") as f:
                f.write(text.encode("cp437"))

        def setup(i):
            xp = os.path.join(tree, "S%03d" % i, "XP")
            os.makedirs(os.path.join(xp, "AUTOEXEC"))
            for d in ("CRASH", "CRASHP", "P"):
                os.makedirs(os.path.join(tree, "S%03d" % i, d))
            for name, data in (("PUFFER.ZER", a), ("NEU.ZER", b), ("TARVINO$.BAK", c),
                               ("XPOINT.CFG", b"Version=3.12\r\n")):
                with open(os.path.join(xp, name), "wb") as f:
                    f.write(data)
            return ["DEL C:\\PROG\\TARVINO$.*", "COPY C:\\ORIG.SC C:\\PROG\\TARVINO.SC",
                    "SET XP=C:\\S%03d\\XP\\" % i, "CD \\S%03d\\XP" % i]

        crashed_args = "PUFFER.ZER" + (" /EXPIRE" if scenario.expire else "")
        # The count of cut points: one run that only counts.
        commands = setup(0) + ["SET TARVINO_CUT=0", "C:\\PROG\\TARVCUT.EXE " + crashed_args,
                               "SET TARVINO_CUT=", "COPY C:\\PROG\\TARVINO.SC C:\\S000\\P"]
        r = dosbox.run(tree, commands, timeout=120)
        found = re.search(rb"DOS-CUTS (\d+)", r.outputs[5])
        if r.codes[5] != 0 or not found:
            return ["%s: the counting run: code %s, %r" % (scenario.name, r.codes[5],
                                                           r.outputs[5][-300:])], 0
        cuts = int(found.group(1))
        cleaned = read(os.path.join(tree, "S000", "P", "TARVINO.SC"))
        if scenario.expire and cleaned == SCORE.encode():
            return ["%s: the counting run cleaned nothing" % scenario.name], cuts

        commands, runs = [], []
        for n in range(1, cuts + 1):
            commands += setup(n)
            commands += ["SET TARVINO_CUT=%d" % n, "C:\\PROG\\TARVCUT.EXE " + crashed_args]
            crashed = len(commands) - 1
            commands += ["SET TARVINO_CUT=", "COPY *.* C:\\S%03d\\CRASH" % n,
                         "COPY C:\\PROG\\TARVINO*.* C:\\S%03d\\CRASHP" % n]
            if scenario.newcomer:
                commands.append("IF NOT EXIST PUFFER.ZER COPY C:\\D.ZER PUFFER.ZER")
            commands.append("C:\\PROG\\TARVINO.EXE NEU.ZER")
            following = len(commands) - 1
            commands.append("COPY C:\\PROG\\TARVINO*.* C:\\S%03d\\P" % n)
            runs.append((n, crashed, following))
        r = dosbox.run(tree, commands, timeout=60 + 6 * cuts)
        for n, crashed, following in runs:
            where = "%s, cut at call %d of %d" % (scenario.name, n, cuts)
            base = os.path.join(tree, "S%03d" % n)
            try:
                check_cut(where, scenario, base, r.codes[crashed], r.codes[following],
                          r.outputs[following].decode("cp437"), a, b, d, cleaned, failures)
            except (OSError, ValueError, AttributeError) as error:
                failures.append("%s: %s" % (where, error))
        return failures, cuts
    finally:
        if KEEP:
            print("kept: %s" % tree)
        else:
            shutil.rmtree(tree, ignore_errors=True)


def check_cut(where, scenario, base, crashed_code, next_code, next_screen, a, b, d, cleaned,
              failures):
    def fail(text):
        failures.append("%s: %s" % (where, text))

    if crashed_code != 99:
        fail("the stopped run ended with %s, not at the cut" % crashed_code)
    if next_code != 0:
        fail("the next run ended with %s: %r" % (next_code, next_screen[-400:]))
    crash, crashp, xp, prog = (files(os.path.join(base, d))
                               for d in ("CRASH", "CRASHP", "XP", "P"))
    # What the stop left without its name comes back first, and the run says so.
    for lost, name in (("PUFFER.ZER" not in crash and not scenario.newcomer, "PUFFER.ZER"),
                       ("TARVINO.SC" not in crashp, "TARVINO.SC")):
        if lost and not re.search(re.escape(RESTORED) + r".*" + re.escape(name), next_screen):
            fail("%s was missing after the stop, and the next run did not say it put it back"
                 % name)
    log = read(xp["TARVINO.LOG"]).decode("cp437") if "TARVINO.LOG" in xp else ""
    if RESTORED in next_screen and RESTORED not in log:
        fail("the restoration is on the screen but not in the log")
    # Every mail of both buffers, whole.
    if "PUFFER.ZER" not in xp:
        fail("PUFFER.ZER is gone")
    elif scenario.newcomer and "PUFFER.ZER" not in crash:
        # The newcomer keeps the name; the stopped run's buffer is in a file of its own.
        if mids(xp["PUFFER.ZER"]) != mids_of(d):
            fail("the new PUFFER.ZER is not the one XP wrote")
        kept = set()
        for name, path in xp.items():
            if name.endswith(".ZER") or name.startswith("TARVINO$."):
                kept |= mids(path)
        if mids_of(a) - kept:
            fail("%d mails of the stopped run's buffer are nowhere" % len(mids_of(a) - kept))
        if not re.search(re.escape(RESTORED) + r".*TARVINO\$\.R\d\d", next_screen):
            fail("the next run did not say where it put the stopped run's buffer")
    else:
        missing = mids_of(a) - mids(xp["PUFFER.ZER"])
        if missing:
            fail("PUFFER.ZER lacks %d of its mails" % len(missing))
    if mids(xp["NEU.ZER"]) != mids_of(b):
        fail("the new buffer lacks mails")
    if scenario.backup and read(xp["TARVINO$.BAK"]) != b:
        fail("the new buffer's backup is not its old version")
    for stray in ("TARVINO$.JRN", "TARVINO$.OLD", "TARVINO$.TMP"):
        if stray in xp:
            fail("%s left in the buffer's directory" % stray)
    # The score file: the old one or the cleaned one, byte for byte.
    score = read(prog["TARVINO.SC"]) if "TARVINO.SC" in prog else None
    if score not in (SCORE.encode(), cleaned):
        fail("the score file is neither the old nor the cleaned one")
    for stray in ("TARVINO$.JRN", "TARVINO$.OLD"):
        if stray in prog:
            fail("%s left in the program's directory" % stray)


def mids_of(data):
    return {mid for mid, _ in mails(data)}


BROKEN_OFF = "Lauf abgebrochen"
# Killed mails for the Papierkorb: the replies score 10.
BREAK_ACTIONS = "10 9999 KILL\r\n"
EARLIER_TRASH = b"EMP: /alt\r\nBET: frueher entsorgt\r\nLEN: 0\r\n\r\n"
# The files that a run broken off must not leave, in the buffer's and in the program's
# directory.
BUFFER_WORK = ("TARVINO$.TMP", "TARVIN2$.TMP", "TARVINO$.JRN", "TARVINO$.OLD", "TARVINO$.PK",
               "TARVINO$.PKN")
PROGRAM_WORK = ("TARVINO$.TMP", "TARVINO$.JRN", "TARVINO$.OLD")

BREAK_SCENARIOS = [Scenario("buffer run with backup, trace and Papierkorb, broken off", True,
                            False),
                   Scenario("buffer run without backup, broken off", False, False),
                   Scenario("buffer run without backup under the DPMI host, broken off", False,
                            False, host="dpmi"),
                   Scenario("cleaning, broken off", True, True)]


def report_masked(data):
    """The mails of a buffer, the trace report (whose header and body give the time of its run)
    masked."""
    return [b"<report>" if b"\r\nMAILER: XP  / Tarvino" in mail else mail
            for _, mail in mails(data)] if data is not None else None


def break_sweep(kind_dir, scenario):
    failures = []
    tree = tempfile.mkdtemp(prefix="tarvino-breaks-")
    try:
        pool = made_mails(20)
        a, c = b"".join(pool[:12]), b"".join(pool[12:15])
        prog = os.path.join(tree, "PROG")
        os.makedirs(prog)
        shutil.copy(os.path.join(kind_dir, "TARVINO.EXE"), os.path.join(prog, "TARVINO.EXE"))
        dosbox.assemble(os.path.join(HERE, "break_key.asm"), os.path.join(tree, "BRKKEY.COM"))
        trash = scenario.backup and not scenario.expire
        ini = INI % ("JA" if scenario.backup else "NEIN")
        if trash:
            ini += "PAPIERKORB=MUELL.ZER\r\n"
        for name, text in (("TARVINO.INI", ini), ("TARVINO.CFG", BREAK_ACTIONS),
                           ("ORIG.SC", SCORE)):
            with open(os.path.join(tree if name == "ORIG.SC" else prog, name), "wb") as f:
                f.write(text.encode("cp437"))

        def setup(i):
            base = os.path.join(tree, "S%03d" % i)
            xp = os.path.join(base, "XP")
            os.makedirs(os.path.join(xp, "AUTOEXEC"))
            for d in ("BRK", "BRKP"):
                os.makedirs(os.path.join(base, d))
            for name, data in (("PUFFER.ZER", a), ("TARVINO$.BAK", c),
                               ("MUELL.ZER", EARLIER_TRASH), ("XPOINT.CFG", b"Version=3.12\r\n")):
                if name != "MUELL.ZER" or trash:
                    with open(os.path.join(xp, name), "wb") as f:
                        f.write(data)
            return ["DEL C:\\PROG\\TARVINO$.*", "COPY C:\\ORIG.SC C:\\PROG\\TARVINO.SC",
                    "SET XP=C:\\S%03d\\XP\\" % i, "CD \\S%03d\\XP" % i]

        def keep(i):
            return ["COPY *.* C:\\S%03d\\BRK" % i, "COPY C:\\PROG\\TARVINO.SC C:\\S%03d\\BRKP" % i,
                    "COPY C:\\PROG\\TARVINO$.* C:\\S%03d\\BRKP" % i]

        args = "PUFFER.ZER" + (" /EXPIRE" if scenario.expire else
                               " /TRACE" if scenario.backup else "")
        # Armed on the INI file, counting the calls that change a file: first a run that
        # only counts (and gives the new files).
        arm = "C:\\BRKKEY.COM TARVINO.INI CWDNFX "
        commands = setup(0) + [arm + "65535", "C:\\PROG\\TARVINO.EXE " + args]
        counted = len(commands)
        commands += ["C:\\BRKKEY.COM ?"] + keep(0)
        hosts = dos_build.host_commands(scenario.host, "E")
        drives = {"E": dos_build.stand_ins()} if scenario.host else {}
        commands = hosts + commands
        counted += len(hosts)
        r = dosbox.run(tree, commands, timeout=120, drives=drives)
        found = re.search(rb"counted (\d+) fired 0", r.outputs[counted])
        if r.codes[counted - 1] != 0 or not found:
            return ["%s: the counting run: code %s, %r %r" % (
                scenario.name, r.codes[counted - 1], r.outputs[counted - 1][-300:],
                r.outputs[counted])], 0
        points = int(found.group(1))
        whole = files(os.path.join(tree, "S000", "BRK"))
        new_buffer = read(whole["PUFFER.ZER"])
        new_trash = read(whole["MUELL.ZER"]) if trash else None
        new_backup = read(whole["TARVINO$.BAK"]) if "TARVINO$.BAK" in whole else None
        cleaned = read(os.path.join(tree, "S000", "BRKP", "TARVINO.SC"))
        if (new_buffer == a) != scenario.expire or (trash and new_trash == EARLIER_TRASH) or (
                scenario.expire and cleaned == SCORE.encode()) or (
                new_backup != (c if scenario.expire else a if scenario.backup else None)):
            return ["%s: the counting run changed too little" % scenario.name], points

        commands, runs = list(hosts), []
        for n in range(1, points + 1):
            commands += setup(n) + [arm + str(n), "C:\\PROG\\TARVINO.EXE " + args]
            broken = len(commands) - 1
            commands += ["C:\\BRKKEY.COM ?"] + keep(n)
            runs.append((n, broken))
        r = dosbox.run(tree, commands, timeout=60 + 3 * points, drives=drives)
        logged = False  # a break before has found the log
        finished = 0  # breaks after which the buffer (or the score file) is the new one
        for n, broken in runs:
            where = "%s, break after call %d of %d" % (scenario.name, n, points)
            base = os.path.join(tree, "S%03d" % n)
            if os.path.exists(os.path.join(base, "BRK", "TARVINO.LOG")):
                logged = True
            elif logged:
                failures.append("%s: no log, though an earlier break found one" % where)
            try:
                finished += check_break(where, scenario, trash, base,
                            r.codes[broken], r.outputs[broken].decode("cp437"),
                            r.outputs[broken + 1], a, c, (new_buffer, new_backup, new_trash),
                            cleaned, failures)
            except (OSError, ValueError, AttributeError, KeyError) as error:
                failures.append("%s: %r" % (where, error))
        # The last breaks come after the replacement, and those inside it finish it.
        if not 0 < finished < points:
            failures.append("%s: %d of %d breaks found the new version" % (
                scenario.name, finished, points))
        return failures, points
    finally:
        if KEEP:
            print("kept: %s" % tree)
        else:
            shutil.rmtree(tree, ignore_errors=True)


def check_break(where, scenario, trash, base, code, screen, key, a, c, finished, cleaned,
                failures):
    """finished: the buffer, backup and Papierkorb that the whole run leaves. True when the
    break found the buffer (the score file for a cleaning) the new one."""
    new_buffer, new_backup, new_trash = finished

    def fail(text):
        failures.append("%s: %s" % (where, text))

    if b"fired 1" not in key:
        fail("the break was not pressed: %r" % key)
    if code != 255:
        fail("the run ended with %s, not as broken off: %r" % (code, screen[-300:]))
    if not screen.endswith("\r\n" + BROKEN_OFF + "\r\n"):
        fail("the screen's last line: %r" % screen[-300:])
    xp, prog = files(os.path.join(base, "BRK")), files(os.path.join(base, "BRKP"))
    buffer = read(xp["PUFFER.ZER"]) if "PUFFER.ZER" in xp else None
    if buffer != a and report_masked(buffer) == report_masked(new_buffer):
        buffer = new_buffer
    if buffer not in (a, new_buffer):
        fail("PUFFER.ZER is neither the old nor the new buffer")
    backup = read(xp["TARVINO$.BAK"]) if "TARVINO$.BAK" in xp else None
    if buffer == new_buffer and not scenario.expire:
        if backup != new_backup:
            fail("with the new buffer the backup is not the one of the whole run")
    elif backup not in (c, None):
        fail("with the old buffer the backup is neither the earlier one nor gone")
    if trash:
        kept = read(xp["MUELL.ZER"]) if "MUELL.ZER" in xp else None
        if kept not in ((new_trash,) if buffer == new_buffer else (EARLIER_TRASH, new_trash)):
            fail("the Papierkorb is %r" % (kept[-200:] if kept else kept))
    score = read(prog["TARVINO.SC"]) if "TARVINO.SC" in prog else None
    if score not in ((SCORE.encode(), cleaned) if scenario.expire else (SCORE.encode(),)):
        fail("the score file is neither the old nor the cleaned one")
    if scenario.expire and score == cleaned and read(prog["TARVINO$.BAK"]) != SCORE.encode():
        fail("the cleaned score file's backup is not the old one")
    for stray in BUFFER_WORK:
        if stray in xp:
            fail("%s left in the buffer's directory" % stray)
    for stray in PROGRAM_WORK:
        if stray in prog:
            fail("%s left in the program's directory" % stray)
    # No log where the break came before the run knew the log's directory (XPOINT.CFG read;
    # the sweep checks that no log comes only at the first points).
    if "TARVINO.LOG" in xp:
        log = read(xp["TARVINO.LOG"]).decode("cp437").split("\r\n")
        if len(log) < 2 or not log[-2].endswith(" " + BROKEN_OFF) or \
                sum(line.endswith(" " + BROKEN_OFF) for line in log) != 1:
            fail("the log's last line: %r" % log[-3:])
    return score == cleaned if scenario.expire else buffer == new_buffer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="the DOS cross build (dos/, dpmi32/)")
    parser.add_argument("--kind", default="dos", choices=["dos", "dpmi32"])
    options = parser.parse_args()
    strict = os.environ.get("TARVINO_STRICT") == "1"
    kind_dir = os.path.join(options.dir, options.kind)
    if shutil.which("dosbox") is None or not os.path.isfile(
            os.path.join(kind_dir, "TARVCUT.EXE")):
        print("SKIPPED: no DOSBox or no TARVCUT.EXE in %s" % kind_dir)
        return 1 if strict else 77
    jobs = [(s, sweep) for s in SCENARIOS] + [(s, break_sweep) for s in BREAK_SCENARIOS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        results = list(pool.map(lambda job: job[1](kind_dir, job[0]), jobs))
    failures = sum((f for f, _ in results), [])
    for f in failures:
        print("FAILED " + f)
    for (scenario, how), (_, cuts) in zip(jobs, results):
        print("%s: %d %s points" % (scenario.name, cuts, "cut" if how is sweep else "break"))
    total = sum(cuts for _, cuts in results)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
