#!/usr/bin/env python3
# scripts/screenshots as a newcomer runs it, over the program of this build
# (KVET_PREBUILT): pictures of the screens in both languages, one closing
# line with their count and folder, and a log without the errors of what the
# simulated lane stands in for (the clock's system tools, the cameras'
# settings file), and pages that show the lane's network address (the
# program names each one that does not). Then the folders it may write into:
# a new, an empty or one of its own runs (a second run there works), and no
# other, whose files stay as they were; these runs take a stand-in for the
# picture program.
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


# The stand-in for the picture program: one picture in each language, a
# contact sheet and the closing line, as the program writes them.
STAND_IN = """#!/bin/sh
mkdir -p "$1/el_GR" "$1/en_US" && : >"$1/el_GR/Stub.png" && : >"$1/en_US/Stub.png" && : >"$1/sheet-el_GR-1.png"
echo "3 pictures in $1"
"""


def screenshots(out, build, root=ROOT):
    env = dict(os.environ, KVET_PREBUILT=build)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    run = subprocess.run([os.path.join(root, "scripts", "screenshots")] + ([out] if out else []), env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=500)
    print(run.stdout + run.stderr, flush=True)
    return run


def tree(folder):
    """{relative path: content} of every file below folder."""
    found = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def check_folders():
    # A copy of the script in a scratch tree, whose default folder is then
    # the scratch tree's build/screenshots.
    scratch = tempfile.mkdtemp(prefix="kvet-screenshots-folders-")
    try:
        os.makedirs(os.path.join(scratch, "scripts"))
        shutil.copy2(os.path.join(ROOT, "scripts", "screenshots"), os.path.join(scratch, "scripts"))
        build = os.path.join(scratch, "build")
        os.makedirs(os.path.join(build, "tests", "qml"))
        program = os.path.join(build, "tests", "qml", "kvet-screenshots")
        with open(program, "w") as f:
            f.write(STAND_IN)
        os.chmod(program, 0o755)

        # A new folder, then a second run into it: the pictures of the first
        # run that the second does not write again are gone (a screen that
        # is no more), a file of the user's beside them stays.
        out = os.path.join(scratch, "new", "pictures")
        run = screenshots(out, build, scratch)
        check(run.returncode == 0 and os.path.isfile(os.path.join(out, "el_GR", "Stub.png")),
              "a new folder: made and written (exit status %d)" % run.returncode)
        with open(os.path.join(out, "el_GR", "Gone.png"), "w") as f:
            f.write("an earlier run")
        with open(os.path.join(out, "notes.txt"), "w") as f:
            f.write("the user's")
        run = screenshots(out, build, scratch)
        files = tree(out)
        check(run.returncode == 0 and "el_GR/Stub.png" in files, "a second run into its own folder works (exit status %d)"
              % run.returncode)
        check("el_GR/Gone.png" not in files, "a picture of the earlier run is removed: %s" % sorted(files))
        check(files.get("notes.txt") == b"the user's", "a file of the user's stays: %s" % sorted(files))

        # The default folder, build/screenshots, twice.
        for attempt in (1, 2):
            run = screenshots(None, build, scratch)
            check(run.returncode == 0 and os.path.isfile(os.path.join(build, "screenshots", "en_US", "Stub.png")),
                  "run %d into the default folder (exit status %d)" % (attempt, run.returncode))

        # Folders that are not the script's: refused before anything is
        # written, with a message naming the folder; their files unchanged.
        for name, files in (("user's folder", {"keep.txt": b"kept", "el_GR/Mine.png": b"mine"}),
                            ("marker a link", {"keep.txt": b"kept"})):
            out = os.path.join(scratch, name)
            for path, content in files.items():
                os.makedirs(os.path.dirname(os.path.join(out, path)), exist_ok=True)
                with open(os.path.join(out, path), "wb") as f:
                    f.write(content)
            if name == "marker a link":
                os.symlink(os.path.join(out, "keep.txt"), os.path.join(out, ".kvet-screenshots"))
                files = dict(files, **{".kvet-screenshots": b"kept"})
            run = screenshots(out, build, scratch)
            check(run.returncode != 0 and out in run.stderr and "not empty" in run.stderr,
                  "%s: refused with a message naming it (exit status %d): %r" % (name, run.returncode, run.stderr))
            check(tree(out) == files, "%s: left as it was: %s" % (name, sorted(tree(out))))
        plain = os.path.join(scratch, "a file")
        with open(plain, "w") as f:
            f.write("kept")
        run = screenshots(plain, build, scratch)
        check(run.returncode != 0 and "not a directory" in run.stderr and open(plain).read() == "kept",
              "a file in place of the folder: refused, unchanged (exit status %d)" % run.returncode)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    check_folders()
    out = tempfile.mkdtemp(prefix="kvet-screenshots-")
    try:
        run = screenshots(out, BUILD)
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
        blank = [line for line in log.splitlines() if "does not show the lane's address" in line]
        check(not blank, "the network and Not Registered pages show the lane's address: %s" % blank)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return finish("scripts/screenshots ran clean")


if __name__ == "__main__":
    sys.exit(main())
