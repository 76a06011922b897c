"""Waiting for the running program to be idle, and stopping and restarting it."""

import json
import os
import select
import signal
import subprocess
import time

POLL_SECONDS = 2.0
STOP_SECONDS = 30.0
# A task the program runs may take long, but not for ever: past this the update gives up
# and changes nothing.
WAIT_LIMIT_SECONDS = 24 * 3600.0


def turn_pending(profile):
    """True while the profile's unfinished-turn journal shows a started turn.

    A journal that cannot be read counts as pending: the program itself refuses to start
    over it, so replacing the program would not help."""
    path = os.path.join(profile, "node-turn.json")
    if os.path.islink(path):
        return True
    try:
        with open(path, "rb") as handle:
            data = handle.read(1024 * 1024)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    try:
        journal = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return True
    if not isinstance(journal, dict):
        return True
    return journal.get("pending", True) is not False


def executable(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid, strict=True)
    except OSError:
        return None


def _start_time(pid):
    """The process's start time in clock ticks since boot: with the id, it names one process."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[-1].split()
        return int(fields[19]), fields[0]
    except (OSError, IndexError, ValueError):
        return None, None


class Program:
    """The running program, held by a process descriptor where the system has them: once
    opened it names that one process for good, so a signal can never reach another
    program that was given the same id after this one ended."""

    def __init__(self, pid, program):
        self.pid = pid
        self.program = os.path.realpath(program)
        self._fd = None
        self._started = None

    @classmethod
    def find(cls, pid, program):
        """The process `pid` when it runs exactly `program`; None when no process has that
        id. Raises ValueError when one does but runs something else."""
        handle = cls(pid, program)
        started, state = _start_time(pid)
        if started is None or state == b"Z":
            return None
        if hasattr(os, "pidfd_open"):
            try:
                handle._fd = os.pidfd_open(pid)
            except ProcessLookupError:
                return None
            except OSError:
                handle._fd = None
        handle._started = started
        # Checked after the descriptor holds the process: what it names is what runs there.
        if _start_time(pid)[0] != started:
            handle.close()
            return None
        if executable(pid) != handle.program:
            handle.close()
            raise ValueError("процесс %d не является программой %s" % (pid, handle.program))
        return handle

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def alive(self):
        """True while this process runs and still is the program (a process that executed
        another program is no longer the one to stop)."""
        if self._fd is not None:
            ready, _, _ = select.select([self._fd], [], [], 0)
            if ready:
                return False
        started, state = _start_time(self.pid)
        if started is None or started != self._started or state == b"Z":
            return False
        return executable(self.pid) == self.program

    def signal(self, number):
        """Sends the signal to this process only; False when it has ended."""
        if not self.alive():
            return False
        try:
            if self._fd is not None:
                signal.pidfd_send_signal(self._fd, number)
            else:
                os.kill(self.pid, number)
        except ProcessLookupError:
            return False
        return True

    def launch_spec(self):
        """The program's arguments and environment, to start its successor alike."""
        arguments = []
        environment = {}
        try:
            with open("/proc/%d/cmdline" % self.pid, "rb") as handle:
                parts = handle.read().split(b"\0")
            arguments = [os.fsdecode(part) for part in parts[1:] if part]
        except OSError:
            pass
        try:
            with open("/proc/%d/environ" % self.pid, "rb") as handle:
                for entry in handle.read().split(b"\0"):
                    if b"=" in entry:
                        key, value = entry.split(b"=", 1)
                        environment[os.fsdecode(key)] = os.fsdecode(value)
        except OSError:
            environment = dict(os.environ)
        if not self.alive():
            # Read after the process ended: the id may belong to another one by now.
            return [], dict(os.environ)
        return arguments, environment

    def wait_until_idle(self, profile, on_wait, poll=POLL_SECONDS, limit=WAIT_LIMIT_SECONDS):
        """Waits while a turn is pending and the program runs. False when the program ended
        with its turn still pending, or the task outlasted `limit` (nothing to replace
        safely)."""
        reported = False
        deadline = time.monotonic() + limit
        while turn_pending(profile):
            if not self.alive() or time.monotonic() >= deadline:
                return False
            if not reported:
                on_wait()
                reported = True
            time.sleep(poll)
        return True

    def stop(self, timeout=STOP_SECONDS):
        """Asks the program to end, and ends it when it does not; True once it is gone."""
        if not self.signal(signal.SIGTERM):
            return True
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                return True
            time.sleep(0.1)
        if not self.signal(signal.SIGKILL):
            return True
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if not self.alive():
                return True
            time.sleep(0.1)
        return False


def start_program(program, arguments, environment, log_path):
    """Starts the program in a session of its own, detached from this updater."""
    with open(log_path, "ab") as log:
        process = subprocess.Popen([program] + arguments, env=environment, cwd=os.path.dirname(program),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    return process
