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
All cut points of a scenario run in one DOSBox session. Exit code 0 when every cut point is
right, 1 when not, 77 when it cannot run.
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
    def __init__(self, name, backup, expire, newcomer=False):
        self.name, self.backup, self.expire = name, backup, expire
        # XP writes a new buffer of the same name where the stop left none
        self.newcomer = newcomer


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
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(SCENARIOS)) as pool:
        results = list(pool.map(lambda s: sweep(kind_dir, s), SCENARIOS))
    failures = sum((f for f, _ in results), [])
    for f in failures:
        print("FAILED " + f)
    for scenario, (_, cuts) in zip(SCENARIOS, results):
        print("%s: %d cut points" % (scenario.name, cuts))
    total = sum(cuts for _, cuts in results)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
