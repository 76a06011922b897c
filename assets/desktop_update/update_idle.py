"""Waiting for the running program to be idle, and stopping and restarting it."""

import json
import os
import signal
import subprocess
import time

POLL_SECONDS = 2.0
STOP_SECONDS = 30.0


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
    except (UnicodeDecodeError, ValueError):
        return True
    if not isinstance(journal, dict):
        return True
    return journal.get("pending", True) is not False


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A finished child that nobody reaped yet is no running program.
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[-1].split()
        return not fields or fields[0] != b"Z"
    except OSError:
        return False


def executable(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid)
    except OSError:
        return None


def belongs_to(pid, target):
    """True when the process runs a program from the installation folder `target`."""
    program = executable(pid)
    if not program:
        return False
    folder = os.path.realpath(target)
    return program.startswith(folder + os.sep)


def launch_spec(pid):
    """The running program's arguments and environment, to start its successor alike."""
    arguments = []
    environment = {}
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            parts = handle.read().split(b"\0")
        arguments = [os.fsdecode(part) for part in parts[1:] if part]
    except OSError:
        pass
    try:
        with open("/proc/%d/environ" % pid, "rb") as handle:
            for entry in handle.read().split(b"\0"):
                if b"=" in entry:
                    key, value = entry.split(b"=", 1)
                    environment[os.fsdecode(key)] = os.fsdecode(value)
    except OSError:
        environment = dict(os.environ)
    return arguments, environment


def wait_until_idle(profile, pid, on_wait, poll=POLL_SECONDS):
    """Waits while a turn is pending and the program runs; False when the program ended
    with its turn still pending (nothing to replace safely)."""
    reported = False
    while turn_pending(profile):
        if not alive(pid):
            return False
        if not reported:
            on_wait()
            reported = True
        time.sleep(poll)
    return True


def stop_program(pid, timeout=STOP_SECONDS):
    """Asks the program to end, and ends it when it does not; True once it is gone."""
    if not alive(pid):
        return True
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return True
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return True
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.1)
    return False


def start_program(program, arguments, environment, log_path):
    """Starts the program in a session of its own, detached from this updater."""
    with open(log_path, "ab") as log:
        process = subprocess.Popen([program] + arguments, env=environment, cwd=os.path.dirname(program),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    return process
