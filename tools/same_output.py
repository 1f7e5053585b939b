#!/usr/bin/env python3
"""Proves that two programs (or one program with different thread counts) give the same output.

  tools/same_output.py capture PROGRAM OUTDIR [--corpus DIR] [--mails N] [--threads N] [--win32]
                               [--shapes] [--tiny N]
  tools/same_output.py compare OUTDIR_A OUTDIR_B

`capture` runs PROGRAM on the benchmark buffer of tools/bench_buffer.py (N mails, default
100000; 0 leaves it out) and on every *.zer buffer of the --corpus directory, each with a rule
set that hits its mails, once plainly and, for the smaller buffers, once more with /TRACE.
With --shapes it also runs the buffer shapes of tools/bench_buffer.py --shape (N tiny mails,
default 3,150,000; one 500 MB mail; one mail with 1,000,000 EMP lines; 4,000 groups and long
header lines with N mails each) with their own rules.
It keeps, per case, the exit code, the console output, the new buffer, the backup, the log and
the files in AUTOEXEC. Time-dependent fields are masked first: the clock time in log lines,
the time in the statistics line, and in the report mails the subject's time, EDA, MID and LEN;
so are the setup's directories in paths, in either case.
Large files are kept as their SHA-256. `compare` lists every difference; exit code 1 if any.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENC = "cp437"
REPORT_SENDER = b"ABS: Tarvino@2:2476/1103.42"

INI = """[USER]
PROZESSOR=Test
TAKTFREQUENZ=unbekannt

[ENVIRONMENT]

[PREFERENCES]
SORT={sort}
REPORT=Tarvino
PUFFERBACKUP=JA
HEADEREINFUEGEN=JA
LOGLEVEL=MAXIMAL
TRACEHEADER=ABS, BET
ZEIGETREFFER=1

[FILES]
SCORE=TARVINO.SC
CFG=TARVINO.CFG
"""

# Rules for real list mail and news: recipients, senders, subjects, counts of the relay and
# reference lines, absolute entries, and groups that select by board.
CORPUS_RULES = """# Regeln fuer echte Mails
[*]
SCORE -60
NAME Werbung
BET=*FREE*
BET=*viagra*
OR SCORE -30
NAME Verdaechtige Absender
ABS=*@yahoo.com*
ABS=*@hotmail.com*
ABS=*@aol.com*
SCORE 5
NAME Antworten
BET=RE:*
SCORE 4
NAME Liste im Betreff
BET=[*]*
SCORE 3
NAME Viele Relays
COUNT U-RECEIVED>=4
SCORE -4
NAME Ohne Bezug
COUNT BEZ=0
SCORE 2
NAME Listenmail
EMP=*@*
AND SCORE 7
NAME Spamassassin-Liste
EMP=*spamassassin*
BET!=*cvs*
SCORE =-150
NAME Unzustellbar
EMP==/UNZUSTELLBAR
SCORE 6
NAME Alte Daten
EDA<20020801
SCORE -8
NAME Lange Mails
U-CONTENT-TYPE=*multipart*
SCORE 9
NAME Mailer
MAILER=*Mozilla*
MAILER=*Outlook*

[/list/*, /de.*, /comp.*]
SCORE 15
NAME Crossposting
COUNT EMP>1
SCORE 11 EXPIRES 31.12.2099
NAME Bretter
ABS=*@*.de*

[!/list/*]
SCORE 1
NAME Keine Liste
SCORE =40
NAME Absolut
BET=*Linux*
ABS=*@*.org*
"""

CORPUS_ACTIONS = """# von bis Kommando Ziel
-9999 -100 KILL
-99 -20 MOVE /Tarvino/Muell
-99 -20 FLAG_READ
-19 -5 FLAG_DEL
10 9999 FLAG_EMPH
20 9999 FLAG_HOLD
"""

STATS = re.compile(rb"( Mail\(s\) \([^)]*\)) in [0-9.]+ s, [0-9.]+ Mails/s \([^)]*\)")
LOG_TIME = re.compile(rb"(?m)^(\d\d\.\d\d\.\d{4}) \d\d:\d\d:\d\d ")
SUBJECT_TIME = re.compile(rb"(BET: Tarvino am \d\d\.\d\d\.\d{4} um )\d\d:\d\d:\d\dh")


def crlf(text):
    return text.replace("\n", "\r\n").encode(ENC)


def mask_text(data):
    data = STATS.sub(rb"\1 in # s, # Mails/s (#)", data)
    return LOG_TIME.sub(rb"\1 ##:##:## ", data)


def mask_buffer(data):
    """The buffer with the time fields of its report mails masked (framed by LEN)."""
    out = []
    pos = 0
    while pos < len(data):
        if data.startswith(b"\r\n", pos):
            header_end = pos + 2
        else:
            e = data.find(b"\r\n\r\n", pos)
            header_end = len(data) if e < 0 else e + 4
        header = data[pos:header_end]
        length = 0
        m = re.search(rb"(?mi)^LEN:[ \t]*(\d+)[ \t]*\r$", header)
        if m:
            length = int(m.group(1))
        body = data[pos + len(header):pos + len(header) + length]
        if REPORT_SENDER + b"\r\n" in header:
            header = SUBJECT_TIME.sub(rb"\1##:##:##h", header)
            header = re.sub(rb"(?m)^(EDA|MID|LEN): .*\r$", rb"\1: #\r", header)
            body = mask_text(body)
        out.append(header)
        out.append(body)
        pos += len(header) + length
    return b"".join(out)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def write_setup(case_dir, rules, actions, ini, win32):
    prog, xp = os.path.join(case_dir, "prog"), os.path.join(case_dir, "xp")
    for d in (prog, xp, os.path.join(xp, "AUTOEXEC"), os.path.join(xp, "LOG")):
        os.makedirs(d, exist_ok=True)
    for name, data in (("TARVINO.SC", rules), ("TARVINO.CFG", actions), ("TARVINO.INI", ini)):
        with open(os.path.join(prog, name), "wb") as f:
            f.write(data)
    log_dir = xp + "/LOG/"
    if win32:
        log_dir = "Z:" + log_dir.replace("/", "\\")
    with open(os.path.join(xp, "XPOINT.CFG"), "wb") as f:
        f.write(crlf(f"Version=3.12\nUsername=Punkt\nLogDir={log_dir}\n"))
    return prog, xp


def run_case(program, case_dir, buffer, args, win32, threads, out_dir, name):
    prog, xp = os.path.join(case_dir, "prog"), os.path.join(case_dir, "xp")
    for leftover in ("PUFFER.ZER", "TARVINO$.BAK", "TARVINO$.TMP"):
        if os.path.exists(os.path.join(xp, leftover)):
            os.remove(os.path.join(xp, leftover))
    for d in ("AUTOEXEC", "LOG"):
        shutil.rmtree(os.path.join(xp, d))
        os.makedirs(os.path.join(xp, d))
    shutil.copyfile(buffer, os.path.join(xp, "PUFFER.ZER"))
    target = os.path.join(prog, os.path.basename(program))
    shutil.copyfile(program, target)
    os.chmod(target, 0o755)
    env = dict(os.environ, LC_ALL="C")
    if threads:
        env["TARVINO_THREADS"] = str(threads)
    xp_env = xp + "/"
    command = [target] + args
    if win32:
        env["WINEDEBUG"] = "-all"
        env.setdefault("WINEPREFIX", os.path.join(ROOT, "build-win32", "wineprefix"))
        xp_env = "Z:" + xp_env.replace("/", "\\")
        command = ["wine", target] + args
    env["XP"] = xp_env
    done = subprocess.run(command, cwd=xp, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    result = os.path.join(out_dir, name)
    os.makedirs(result, exist_ok=True)
    console = done.stdout.replace(b"\r\n", b"\n")
    files = {"exit": str(done.returncode).encode() + b"\n", "console": mask_text(console)}
    for label, path, masker in (
            ("buffer", os.path.join(xp, "PUFFER.ZER"), mask_buffer),
            ("backup", os.path.join(xp, "TARVINO$.BAK"), None),
            ("log", os.path.join(xp, "LOG", "TARVINO.LOG"), mask_text)):
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            files[label] = masker(data) if masker else data
    for entry in sorted(os.listdir(os.path.join(xp, "AUTOEXEC"))):
        with open(os.path.join(xp, "AUTOEXEC", entry), "rb") as f:
            files["autoexec-" + entry] = mask_buffer(f.read())
    # The work directory's name differs from run to run; it shows in paths of the report.
    # Programs that show paths upper-cased and ones that show them as on the disk give the same
    # text: the setup's two directories are masked in either case.
    variants = {}
    for path in (case_dir, "Z:" + case_dir.replace("/", "\\")):
        sep = "\\" if path.startswith("Z:") else "/"
        for sub in ("xp", "prog"):
            for v in (path + sep + sub, (path + sep + sub).upper()):
                variants[v.encode()] = b"<WORK>" + sep.encode() + b"<" + sub.upper().encode() + b">"
        variants[path.encode()] = variants[path.upper().encode()] = b"<WORK>"
    for label, data in files.items():
        for v in sorted(variants, key=len, reverse=True):
            data = data.replace(v, variants[v])
        if len(data) > 200_000:
            label, data = label + ".sha256", (digest(data) + "\n").encode()
        with open(os.path.join(result, label), "wb") as f:
            f.write(data)
    return done.returncode


def capture(args):
    program = os.path.abspath(args.program)
    out_dir = os.path.abspath(args.outdir)
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarvino-same.")
    try:
        cases = []

        def generated(name, mails, shape):
            bench = os.path.join(work, name)
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "bench_buffer.py"), bench,
                            "--mails", str(mails), "--seed", "1", "--shape", shape], check=True,
                           stdout=subprocess.DEVNULL)
            source = os.path.join(work, name + ".zer")
            os.rename(os.path.join(bench, "xp", "PUFFER.ZER"), source)
            with open(os.path.join(bench, "prog", "TARVINO.SC"), "rb") as f:
                rules = f.read()
            with open(os.path.join(bench, "prog", "TARVINO.CFG"), "rb") as f:
                actions = f.read()
            shutil.rmtree(bench)
            cases.append((name, source, rules, actions, "BETREFF", []))

        if args.mails > 0:
            generated("bench", args.mails, "bench")
        if args.shapes:
            generated("shape-tiny", args.tiny, "tiny")
            generated("shape-onebig", 1, "onebig")
            generated("shape-emp", 1, "emp")
            generated("shape-groups", max(args.mails, 1000), "groups")
            generated("shape-long", max(args.mails, 1000), "long")
        corpus = args.corpus
        if corpus and os.path.isdir(corpus):
            for entry in sorted(os.listdir(corpus)):
                if not entry.endswith(".zer"):
                    continue
                source = os.path.join(corpus, entry)
                base = entry[:-4]
                rules, actions = crlf(CORPUS_RULES), crlf(CORPUS_ACTIONS)
                cases.append((base, source, rules, actions, "BETREFF", []))
                cases.append((base + "-zeit", source, rules, actions, "ZEIT", []))
                if os.path.getsize(source) < 300_000:
                    cases.append((base + "-trace", source, rules, actions, "ABSENDER",
                                  ["/TRACE"]))
        for name, source, rules, actions, sort, extra in cases:
            case_dir = os.path.join(work, "case")
            shutil.rmtree(case_dir, ignore_errors=True)
            write_setup(case_dir, rules, actions, crlf(INI.format(sort=sort)), args.win32)
            code = run_case(program, case_dir, source, extra + ["PUFFER.ZER"], args.win32,
                            args.threads, out_dir, name)
            print(f"{name}: exit {code}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compare(args):
    differences = 0
    a, b = args.a, args.b
    names = sorted(set(os.listdir(a)) | set(os.listdir(b)))
    for name in names:
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if not (os.path.isdir(pa) and os.path.isdir(pb)):
            print(f"{name}: only in {'the first' if os.path.isdir(pa) else 'the second'}")
            differences += 1
            continue
        for label in sorted(set(os.listdir(pa)) | set(os.listdir(pb))):
            fa, fb = os.path.join(pa, label), os.path.join(pb, label)
            da = open(fa, "rb").read() if os.path.exists(fa) else None
            db = open(fb, "rb").read() if os.path.exists(fb) else None
            if da != db:
                print(f"{name}/{label}: differs")
                differences += 1
    print(f"{len(names)} cases, {differences} difference(s)")
    return 1 if differences else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    c = sub.add_parser("capture")
    c.add_argument("program")
    c.add_argument("outdir")
    c.add_argument("--corpus", help="directory of *.zer buffers to run as well")
    c.add_argument("--mails", type=int, default=100_000)
    c.add_argument("--threads", type=int, default=0)
    c.add_argument("--win32", action="store_true")
    c.add_argument("--shapes", action="store_true")
    c.add_argument("--tiny", type=int, default=3_150_000)
    d = sub.add_parser("compare")
    d.add_argument("a")
    d.add_argument("b")
    args = ap.parse_args()
    if args.command == "capture":
        capture(args)
        return 0
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
