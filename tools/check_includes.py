#!/usr/bin/env python3
"""Checks that includes run one way, from the top layer down.

Layers, top first: driver, modes, report, engine, rules, base, platform. A source file may
include files of its own folder and of folders after it. Inside modes/, the stages of the
buffer run run one way as well: a stage's files may include only the stages after it (the
script first, the records it hands on last). Unit tests beside the code (*_test.cpp) may
also include the shared test support (tests/support/) and any stage. Files under tests/ may
include anything. Exits 1 and names every include that runs up or sideways.
"""
import pathlib
import re
import sys

LAYERS = ["driver", "modes", "report", "engine", "rules", "base", "platform"]
# The buffer run's stages in modes/, top first.
STAGES = ["buffer_run", "buffer_claim", "replacement", "second_pass", "block_ring",
          "mail_writing", "segmented_pass", "first_pass", "mail_table", "run_plan"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(relative):
    top = relative.split("/", 1)[0]
    return top if top in LAYERS else None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith(("build", ".git")):
            continue
        own = layer_of(rel)
        if own is None:
            continue
        rank = LAYERS.index(own)
        is_test = path.stem.endswith("_test")
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                continue  # a file beside this one
            if is_test and target.startswith("tests/support/"):
                continue
            other = layer_of(target)
            if other is None:
                if target.startswith("tests/"):
                    bad.append(f"{rel}:{number}: production code includes test support {target}")
                continue  # e.g. extender_abi.h found through an include path
            if other == own:
                stage = path.stem if own == "modes" and not is_test else None
                target_stage = pathlib.PurePosixPath(target).stem
                if (stage in STAGES and target_stage in STAGES and
                        STAGES.index(target_stage) < STAGES.index(stage)):
                    bad.append(f"{rel}:{number}: stage {stage} includes {target}, "
                               "a stage above it")
                continue
            if LAYERS.index(other) < rank:
                bad.append(f"{rel}:{number}: {own}/ includes {target}, a layer above it")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) run upwards; layers, top first: {', '.join(LAYERS)}")
        return 1
    print("includes run one way: " + " > ".join(LAYERS) + "; in the buffer run: " +
          " > ".join(STAGES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
