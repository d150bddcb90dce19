# Shared by the tests that run the project's scripts (tests/sim/runscript.py,
# tests/sim/laneconsole.py, tests/qml/screenshotsscript.py): the record of
# failed checks and a started program whose output is read as it comes.
# Every wait is bounded.
#
#     sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
#     from scriptcheck import check, finish

import os
import pty
import select
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def finish(clean):
    """The test's exit status, after one closing line: `clean` or the count."""
    print(clean if not failures else "%d check(s) failed" % len(failures))
    return 1 if failures else 0


def start_under_pty(command, env):
    """(pid, fd): command started under a new pseudo-terminal, as a person
    starts it at a terminal; fd is the terminal's side."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    return pid, fd


class Program:
    """A started program (a child of this process, `pid`) whose output is
    read from `fd`; `wait_for` looks at the output since `mark`."""

    def __init__(self, pid, fd):
        self.pid, self.fd = pid, fd
        self.output = b""
        self.mark = 0
        self.status = None

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    time.sleep(0.1)
                self.output += data
            if self.exited():
                return

    def wait_for(self, text, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.exited():
            if text.encode() in self.output[self.mark:]:
                return True
            self.pump(0.2)
        return text.encode() in self.output[self.mark:]

    def exited(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def wait_exit(self, seconds):
        """Waits for the end, then takes in what it wrote last."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.exited():
            self.pump(0.2)
        if not self.exited():
            return False
        for _ in range(100):
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            try:
                data = os.read(self.fd, 65536) if ready else b""
            except OSError:
                data = b""
            if not data:
                break
            self.output += data
        return True

    def key(self, text):
        self.mark = len(self.output)
        os.write(self.fd, text.encode())
