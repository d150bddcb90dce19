#!/usr/bin/env python3
# scripts/screenshots as a newcomer runs it, over the program of this build
# (KVET_PREBUILT): pictures of the screens in both languages, one closing
# line with their count and folder, and a log without the errors of what the
# simulated lane stands in for (the clock's system tools, the cameras'
# settings file).
#
#   screenshotsscript.py <source dir> <build dir>

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scriptcheck import check, finish  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]

# What a stand-in missing from the run leaves in the program's log.
STAND_IN_ERRORS = [
    "[Clock] ERROR",
    "ERROR downloading camera configuration",
    "file does not exist",
]


def main():
    out = tempfile.mkdtemp(prefix="kvet-screenshots-")
    try:
        env = dict(os.environ, KVET_PREBUILT=BUILD)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        run = subprocess.run([os.path.join(ROOT, "scripts", "screenshots"), out], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=500)
        print(run.stdout + run.stderr, flush=True)
        check(run.returncode == 0, "exit status %d" % run.returncode)
        for lang in ("el_GR", "en_US"):
            folder = os.path.join(out, lang)
            pictures = [f for f in os.listdir(folder) if f.endswith(".png")] if os.path.isdir(folder) else []
            check("DispenseScreen.png" in pictures and "Settings.png" in pictures,
                  "%s: pictures of the screens and the settings: %s" % (lang, sorted(pictures)))
        closing = [line for line in run.stdout.splitlines() if "pictures in" in line]
        check(len(closing) == 1 and closing[0].split()[0].isdigit() and closing[0].endswith(" pictures in " + out),
              "one closing line with the count and the folder: %s" % closing)
        log = open(os.path.join(out, "screenshots.log"), encoding="utf-8", errors="replace").read()
        for error in STAND_IN_ERRORS:
            lines = [line for line in log.splitlines() if error in line]
            check(not lines, "no %r in the log: %s" % (error, lines[:3]))
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return finish("scripts/screenshots ran clean")


if __name__ == "__main__":
    sys.exit(main())
