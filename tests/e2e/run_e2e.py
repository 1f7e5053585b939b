#!/usr/bin/env python3
"""Runs every end-to-end case (functions case_* of the modules cases_*.py) against one build.

  run_e2e.py --build linux --program build/tarvino [-k substring]
  run_e2e.py --build win32 --program build-win32/tarvino.exe --wineprefix DIR
  run_e2e.py --build os2 --program build-os2/tarvino
  run_e2e.py --build dos --program build-dos/dos/TARVINO.EXE [--ems] [--host dpmi|dpmi-vcpi]
                                      (also dpmi32; in DOSBox)

Exit code 0 when all cases pass, 1 when one fails, 77 when the build cannot run here.
"""

import argparse
import concurrent.futures
import importlib
import os
import shutil
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True,
                        choices=["linux", "win32", "os2", "dos", "dpmi32"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--wineprefix")
    parser.add_argument("--ems", action="store_true", help="DOS programs: DOSBox with EMS")
    parser.add_argument("--host", choices=harness.dos_build.HOSTS,
                        help="DOS programs: under a DPMI host (alone or over a VCPI server)")
    parser.add_argument("-k", default="")
    options = parser.parse_args()
    strict = os.environ.get("TARVINO_STRICT") == "1"
    if not os.path.isfile(options.program) or (
            options.build == "win32" and shutil.which("wine") is None) or (
            options.build in ("dos", "dpmi32") and shutil.which("dosbox") is None):
        print("SKIPPED: %s program %s cannot run here" % (options.build, options.program))
        return 1 if strict else 77
    build = harness.Build(options.build, os.path.abspath(options.program), options.wineprefix,
                          options.ems, options.host)

    here = os.path.dirname(os.path.abspath(__file__))
    cases = []
    for name in sorted(os.listdir(here)):
        if name.startswith("cases_") and name.endswith(".py"):
            module = importlib.import_module(name[:-3])
            for attr in sorted(dir(module)):
                if attr.startswith("case_") and options.k in attr:
                    cases.append((name[:-3] + "." + attr, getattr(module, attr)))

    def run(entry):
        label, function = entry
        check = harness.Check(label)
        try:
            function(build, check)
        except Exception:  # a broken case is a failed case
            check.failures.append(traceback.format_exc())
        return check

    workers = 4 if build.name == "win32" else 8
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(run, cases))
    failed = [r for r in results if r.failures]
    skipped = [r for r in results if r.skipped and not r.failures]
    for r in failed:
        print("FAILED %s [%s%s%s]" % (r.name, build.name, " ems" if build.ems else "",
                                       " " + build.host if build.host else ""))
        for f in r.failures:
            print("  " + f.replace("\n", "\n  "))
    for r in skipped:
        print("SKIPPED %s [%s]: %s" % (r.name, build.name, r.skipped))
    passed = len(results) - len(failed) - len(skipped)
    print("%d passed, %d failed, %d skipped" % (passed, len(failed), len(skipped)))
    # A skipped case fails a strict run (CI), where everything must be able to run.
    return 1 if failed or (strict and skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
