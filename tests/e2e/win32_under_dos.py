#!/usr/bin/env python3
"""The Win32 program started in DOSBox: its DOS part only says that it needs Win32.

  win32_under_dos.py --program build-win32/tarvino.exe

Exit code 0 when the message and the exit code are right, 1 when not, 77 when it cannot run.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import dosbox  # noqa: E402

MESSAGE = b"This program cannot be run in DOS mode."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options = parser.parse_args()
    strict = os.environ.get("TARVINO_STRICT") == "1"
    if not os.path.isfile(options.program) or shutil.which("dosbox") is None:
        print("SKIPPED: %s cannot run here" % options.program)
        return 1 if strict else 77
    tree = tempfile.mkdtemp(prefix="tarvino-stub-")
    try:
        shutil.copy(options.program, os.path.join(tree, "TARVINO.EXE"))
        r = dosbox.run(tree, ["TARVINO.EXE PUFFER.ZER"], timeout=60)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    ok = r.output.startswith(MESSAGE) and r.code == 1
    print("%s: exit code %s, output %r" % ("ok" if ok else "FAILED", r.code, r.output))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
