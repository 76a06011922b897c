"""One installation attempt of a desktop update, from the request to its result.

States written to "result.json" beside the request:
  waiting_for_current_turn     the program is finishing its current task
  failed_before_stop           refused before the program was stopped; nothing changed
  failed_original_retained     the files could not be replaced; the old ones are back
  rolled_back                  the new program did not stay up; the old one is back
  requires_review              the old files could not be restored; nothing is retried
  installed_window_alive       the new program runs
  verified_after_updater_exit  the new program runs and has connected again
"""

import datetime
import json
import os
import time

import update_idle
import update_transaction
from update_transaction import UpdateError

GRACE_SECONDS = 15.0
VERIFY_SECONDS = 60.0
MAIN_PROGRAM = "velmiran_desktop"


class Attempt:
    def __init__(self, request_path, unit):
        self.folder = os.path.dirname(os.path.abspath(request_path))
        self.request_path = request_path
        self.unit = unit
        self.result_path = os.path.join(self.folder, "result.json")
        self.request = None
        self.started_pid = None

    def report(self, state, detail=""):
        record = {
            "state": state,
            "detail": detail,
            "unit": self.unit,
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(),
        }
        if self.started_pid:
            record["started_pid"] = self.started_pid
        if self.request:
            record["old_version"] = self.request.get("old_version")
            release = self.request.get("release") or {}
            record["new_version"] = "%s+%s" % (release.get("version"), release.get("build"))
        temporary = self.result_path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as handle:
            json.dump(record, handle, ensure_ascii=False)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, self.result_path)

    def load(self):
        with open(self.request_path, "rb") as handle:
            request = json.loads(handle.read().decode("utf-8"))
        for key, kind in (("release", dict), ("archive", str), ("target", str), ("profile", str), ("pid", int),
                          ("old_version", str)):
            if not isinstance(request.get(key), kind):
                raise UpdateError("в запросе нет поля %s" % key)
        release = request["release"]
        if not isinstance(release.get("files"), dict) or MAIN_PROGRAM not in release["files"]:
            raise UpdateError("в пакете нет основной программы")
        self.request = request


def _connected_since(profile, moment):
    """True once the restarted program reports a working agent connection."""
    path = os.path.join(profile, "connection-health.json")
    try:
        if os.path.islink(path) or os.path.getmtime(path) < moment:
            return False
        with open(path, "rb") as handle:
            record = json.loads(handle.read(1024 * 1024).decode("utf-8"))
    except (OSError, ValueError, UnicodeDecodeError):
        return False
    return isinstance(record, dict) and record.get("connected") is True


def _survives(process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        time.sleep(0.2)
    return process.poll() is None


def _restart_old(program, arguments, environment, attempt):
    """Starts the previous program again after a refusal; best effort."""
    if program and os.path.isfile(program):
        try:
            process = update_idle.start_program(program, arguments, environment,
                                                os.path.join(attempt.folder, "restart.log"))
            attempt.started_pid = process.pid
        except OSError:
            pass


def _prepare(attempt):
    """Everything that can be checked while the program still runs."""
    attempt.load()
    request = attempt.request
    update_transaction.check_archive(request["archive"], request["release"])
    update_transaction.stage(request["archive"], request["release"], os.path.join(attempt.folder, "staging"))
    if not update_idle.belongs_to(request["pid"], request["target"]) and update_idle.alive(request["pid"]):
        raise UpdateError("процесс %d не является программой из %s" % (request["pid"], request["target"]))


def run(request_path, unit, grace_seconds=GRACE_SECONDS, verify_seconds=VERIFY_SECONDS):
    attempt = Attempt(request_path, unit)
    try:
        _prepare(attempt)
        request = attempt.request
        pid = request["pid"]
        arguments, environment = update_idle.launch_spec(pid)
        previous = update_idle.executable(pid) if update_idle.alive(pid) else None
        if not update_idle.wait_until_idle(request["profile"], pid,
                                           lambda: attempt.report("waiting_for_current_turn")):
            raise UpdateError("программа закрыта с незавершённым заданием")
        if not update_idle.stop_program(pid):
            raise UpdateError("программа не завершилась")
    except (UpdateError, OSError, ValueError, KeyError, TypeError) as error:
        attempt.report("failed_before_stop", str(error))
        return 1

    transaction = update_transaction.Transaction(request["target"], os.path.join(attempt.folder, "staging"),
                                                 os.path.join(attempt.folder, "backup"),
                                                 os.path.join(attempt.folder, "transaction.json"))
    try:
        transaction.apply(request["release"]["files"].keys())
    except (UpdateError, OSError) as error:
        try:
            transaction.rollback()
        except (UpdateError, OSError) as problem:
            attempt.report("requires_review", "%s; %s" % (error, problem))
            return 1
        _restart_old(previous, arguments, environment, attempt)
        attempt.report("failed_original_retained", str(error))
        return 1

    started_at = time.time()
    program = os.path.join(request["target"], MAIN_PROGRAM)
    try:
        process = update_idle.start_program(program, arguments, environment, os.path.join(attempt.folder, "start.log"))
        attempt.started_pid = process.pid
        survived = _survives(process, grace_seconds)
    except OSError:
        survived = False
    if not survived:
        attempt.started_pid = None
        try:
            transaction.rollback()
        except (UpdateError, OSError) as problem:
            attempt.report("requires_review", str(problem))
            return 1
        _restart_old(previous, arguments, environment, attempt)
        attempt.report("rolled_back", "новая программа не запустилась")
        return 1

    attempt.report("installed_window_alive")
    deadline = time.monotonic() + verify_seconds
    while time.monotonic() < deadline and process.poll() is None:
        if _connected_since(request["profile"], started_at):
            attempt.report("verified_after_updater_exit")
            return 0
        time.sleep(1.0)
    return 0
