#!/usr/bin/env python3
"""Processor exceptions in the DOS programs are run-time errors with the build's texts.

  dos_faults.py --dir build-dos

Runs the test program FAULTS.EXE of both DOS builds (it installs the real run-time error report
and then divides by zero, loads a bad segment, runs an invalid instruction or overflows its
stack) in DOSBox, with EMS off and on, and as a client of the extender's stand-in DPMI host
(as 0.9 host, where only the program's own stack check can catch the overflow, alone and over
the stand-in VCPI server, and as 1.0 host that takes the page below the stack out). Exit code 0 when every case is right, 1 when not, 77 when it cannot run.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dos_build  # noqa: E402
import dosbox  # noqa: E402

SEP = " " * 20 + "-----"
# kind -> (argument, screen and log lines); <L> is the code location.
CASES = {
    "dos": [
        ("DIV", ["Runtime error 200 at <L>.", "Division durch Null (Division by zero)"]),
        ("GP", ["Runtime error 216 at <L>.", "Schutzfehler (General Protection Fault)"]),
        ("UD", ["Runtime error 216 at <L>.", "Schutzfehler (General Protection Fault)"]),
        ("STACK", ["Runtime error 202 at <L>.", "Stack-Überlauf (Stack overflow error)"]),
    ],
    "dpmi32": [
        ("DIV", ["Runtime error 200 at <L> (Exception 00000000) TID=1.", "",
                 "Division durch Null (Division by zero)"]),
        ("GP", ["Runtime error 216 at <L> (Exception 0000000D) TID=1.", "",
                "Zugriffsverletzung (Access violation)"]),
        ("UD", ["Runtime error 217 at <L> (Exception 00000006) TID=1.", "",
                "Unhandled exception"]),
        # the program's own stack check, no processor exception
        ("STACK", ["Runtime error 202 at <L> TID=1.", "", "Stack-Überlauf (Stack overflow error)"]),
    ],
}
LOCATION = {"dos": r"[0-9A-F]{4}:[0-9A-F]{4}", "dpmi32": r"004[0-9A-F]{5}"}



def check(kind, program, ems, host):
    failures = []
    tree = tempfile.mkdtemp(prefix="tarvino-faults-")
    try:
        shutil.copy(program, os.path.join(tree, "FAULTS.EXE"))
        cases = CASES[kind]
        prelude = dos_build.host_commands(host, "E")
        commands = prelude + ["FAULTS.EXE " + arg for arg, _ in cases] + ["FAULTS.EXE"]
        r = dosbox.run(tree, commands, ems=ems, timeout=60 * (3 if dos_build.cpu() else 1),
                       drives={"E": dos_build.stand_ins()}, cpu=dos_build.cpu())
        del r.codes[:len(prelude)], r.outputs[:len(prelude)]
        with open(os.path.join(tree, "TARVINO.LOG"), "rb") as f:
            log = f.read().decode("cp437")
    except OSError as error:
        return ["%s ems=%s host=%s: %s" % (kind, ems, host, error)]
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    expected_log = []
    for i, (arg, lines) in enumerate(cases):
        pattern = "".join(re.escape(line).replace("<L>", LOCATION[kind]) + "\r\n"
                          for line in lines)
        if r.codes[i] != 0 or not re.fullmatch(pattern, r.outputs[i].decode("cp437")):
            failures.append("%s %s ems=%s host=%s: code %s, output %r" % (
                kind, arg, ems, host, r.codes[i], r.outputs[i]))
        # The log: the same lines after date and time (the 32-bit first line brings its own
        # line break, the empty line after it), then the separator.
        expected_log += ["<D> " + line if line else "" for line in lines] + [SEP]
    if r.codes[-1] != 3 or r.outputs[-1]:
        failures.append("%s ems=%s host=%s: a run without a fault: code %s, output %r" % (
            kind, ems, host, r.codes[-1], r.outputs[-1]))
    masked = re.sub(r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d ", "<D> ", log, flags=re.M)
    masked = re.sub(LOCATION[kind], "<L>", masked)
    if masked.split("\r\n")[:-1] != expected_log:
        failures.append("%s ems=%s host=%s: log %r" % (kind, ems, host, log))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="the DOS cross build (dos/, dpmi32/)")
    options = parser.parse_args()
    strict = os.environ.get("TARVINO_STRICT") == "1"
    programs = {k: os.path.join(options.dir, k, "FAULTS.EXE") for k in CASES}
    if shutil.which("dosbox") is None or not all(map(os.path.isfile, programs.values())):
        print("SKIPPED: no DOSBox or no FAULTS.EXE in %s" % options.dir)
        return 1 if strict else 77
    runs = [(k, programs[k], ems, host) for k in CASES
            for ems, host in ((False, None), (True, None), (False, "dpmi"), (False, "dpmi-vcpi"),
                              (False, "dpmi10"))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
        failures = sum(pool.map(lambda run: check(*run), runs), [])
    for f in failures:
        print("FAILED " + f)
    print("%d runs, %d failures" % (len(runs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
