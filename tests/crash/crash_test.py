#!/usr/bin/env python3
"""How a crash ends each build's process (crash_probe.cpp).

  crash_test.py --program build/tests/crash_probe
  crash_test.py --after-contract build/tests/crash_after_contract
  crash_test.py --program build-win32/crash_probe.exe --wineprefix DIR

While the platform lives, a write through a null pointer is run-time error 216 for the exit
handler, and the process ends with code 0 (the program's run-time error report). Once the
platform has gone, and where none was ever made, the same write must end the process as the
system ends a crashed program: on Linux by SIGSEGV (under the address sanitizer by its report
and code 1), on Win32 with the exception's code. A crash that ended with code 0 would let a
crashing test pass. --after-contract runs the contract tests and then the same write: they must
all pass, and the process must still end by SIGSEGV.

Exit code 0 when every case holds, 1 when one fails, 77 when the program cannot run here.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys


def crashed(code, err):
    """The process ended as a crash: by SIGSEGV, or by the address sanitizer's report."""
    return code == -signal.SIGSEGV or (code == 1 and "AddressSanitizer" in err)


def after_contract(program):
    run = subprocess.run([program], capture_output=True, timeout=300)
    out = run.stdout.decode("latin-1")
    err = run.stderr.decode("latin-1")
    ok = "[  PASSED  ]" in out and "[  FAILED  ]" not in out and crashed(run.returncode, err)
    print("crash after the contract tests: %s, code %s" % ("ok" if ok else "FAILED",
                                                           run.returncode))
    if not ok:
        print(out[-4000:])
        print(err[-2000:])
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--after-contract")
    parser.add_argument("--wineprefix")
    options = parser.parse_args()
    if options.after_contract:
        return after_contract(options.after_contract)
    win32 = options.program.lower().endswith(".exe")
    strict = os.environ.get("TARVINO_STRICT") == "1"
    if not os.path.isfile(options.program) or (win32 and shutil.which("wine") is None):
        print("SKIPPED: %s cannot run here" % options.program)
        return 1 if strict else 77
    env = dict(os.environ)
    command = [os.path.abspath(options.program)]
    if win32:
        command = ["wine"] + command
        env["WINEDEBUG"] = "-all"
        if options.wineprefix:
            env["WINEPREFIX"] = options.wineprefix
    failures = []
    for mode in ("alive", "gone", "none"):
        run = subprocess.run(command + [mode], env=env, capture_output=True, timeout=120)
        out = run.stdout.decode("latin-1").replace("\r\n", "\n")
        err = run.stderr.decode("latin-1")
        code = run.returncode
        if mode == "alive":
            ok = code == 0 and out == "exit handler: 216\n"
            want = "code 0 after the exit handler saw run-time error 216"
        elif win32:
            # STATUS_ACCESS_VIOLATION 0xC0000005; wine passes its low byte on. Under load wine's
            # debugger, which takes over an unhandled fault, now and then ends the process with
            # code 0 (seen in parallel test runs); its report shows that the system took it.
            taken = code != 0 or "Unhandled exception: page fault" in out + err
            ok = taken and "no crash" not in out and "exit handler" not in out
            want = "a non-zero code or the system's report of the fault"
        else:
            ok = crashed(code, err)
            want = "the end by SIGSEGV"
        print("%-5s %s: code %s%s" % (mode, "ok" if ok else "FAILED", code,
                                       "" if ok else ", wanted " + want))
        if not ok:
            failures.append(mode)
            if out:
                print("  stdout: " + out.strip())
            if err:
                print("  stderr: " + err.strip()[:2000])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
