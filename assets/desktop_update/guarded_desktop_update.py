"""One installation attempt of a desktop update, from the request to its result.

States written to "result.json" beside the request:
  waiting_for_current_turn     the program is finishing its current task
  failed_before_stop           refused before the program was stopped; nothing changed
  failed_original_retained     the files could not be replaced; the old ones are back
  rolled_back                  the new program did not stay up; the old one is back
  requires_review              the old files could not be restored; nothing is retried
  installed_window_alive       the new program runs
  verified_after_updater_exit  the new program runs and has connected again

An attempt cut short while it replaced files (the updater killed, the computer down) is
rolled back before anything else is done: by the next updater that starts in the same
cache, or by the program at its next start (`recover_cache`).
"""

import datetime
import json
import os
import time

import update_idle
import update_transaction
from update_transaction import MAIN_PROGRAM, UpdateError

GRACE_SECONDS = 15.0
VERIFY_SECONDS = 60.0
ATTEMPT_PREFIX = "install-"


def _journal_of(folder):
    return os.path.join(folder, "transaction.json")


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
        update_transaction._write_whole(self.result_path, record)

    def load(self):
        with open(self.request_path, "rb") as handle:
            request = json.loads(handle.read(16 * 1024 * 1024).decode("utf-8"))
        if not isinstance(request, dict):
            raise UpdateError("запрос не является объектом")
        for key, kind in (("release", dict), ("archive", str), ("target", str), ("profile", str), ("pid", int),
                          ("old_version", str)):
            if not isinstance(request.get(key), kind):
                raise UpdateError("в запросе нет поля %s" % key)
        release = request["release"]
        if not isinstance(release.get("files"), dict) or MAIN_PROGRAM not in release["files"]:
            raise UpdateError("в пакете нет основной программы")
        self.request = request


def _recover(folder):
    """Rolls back the attempt's transaction when it never finished. True when there was
    one; raises when its files could not all be restored."""
    transaction = update_transaction.Transaction.interrupted(_journal_of(folder))
    if transaction is None:
        return False
    transaction.rollback()
    return True


def _recover_other(folder):
    """Another attempt of the cache: rolled back and its result put right, unless an
    updater still holds it."""
    lock = update_transaction.AttemptLock(folder)
    if not lock.acquire():
        return
    try:
        attempt = Attempt(os.path.join(folder, "request.json"), None)
        try:
            if _recover(folder):
                attempt.report("failed_original_retained", "установка была прервана; прежние файлы восстановлены")
        except (UpdateError, OSError) as error:
            attempt.report("requires_review", "установка была прервана: %s" % error)
            raise
    finally:
        lock.release()


def recover_cache(cache):
    """Puts back the installation of every attempt in the cache that was cut short while
    it replaced files. Raises when one could not be restored."""
    problems = []
    try:
        names = sorted(os.listdir(cache))
    except FileNotFoundError:
        return
    for name in names:
        folder = os.path.join(cache, name)
        if not name.startswith(ATTEMPT_PREFIX) or os.path.islink(folder) or not os.path.isdir(folder):
            continue
        try:
            _recover_other(folder)
        except (UpdateError, OSError) as error:
            problems.append("%s: %s" % (name, error))
    if problems:
        raise UpdateError("; ".join(problems))


def _recover_before(attempt):
    """Every interrupted attempt of the cache, this one included, is rolled back before
    this attempt changes anything."""
    _recover(attempt.folder)
    cache = os.path.dirname(attempt.folder)
    for name in sorted(os.listdir(cache)):
        folder = os.path.join(cache, name)
        if folder == attempt.folder or not name.startswith(ATTEMPT_PREFIX) or os.path.islink(folder) \
                or not os.path.isdir(folder):
            continue
        _recover_other(folder)


def _connected_since(profile, moment):
    """True once the restarted program reports a working agent connection."""
    path = os.path.join(profile, "connection-health.json")
    try:
        if os.path.islink(path) or os.path.getmtime(path) < moment:
            return False
        with open(path, "rb") as handle:
            record = json.loads(handle.read(1024 * 1024).decode("utf-8"))
    except (OSError, ValueError, UnicodeDecodeError, RecursionError):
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
    """Everything that can be checked while the program still runs. Gives the running
    program, or None when it runs no more."""
    attempt.load()
    request = attempt.request
    update_transaction.check_archive(request["archive"], request["release"])
    update_transaction.stage(request["archive"], request["release"], os.path.join(attempt.folder, "staging"))
    try:
        return update_idle.Program.find(request["pid"], os.path.join(request["target"], MAIN_PROGRAM))
    except ValueError as error:
        raise UpdateError(str(error))


def run(request_path, unit, grace_seconds=GRACE_SECONDS, verify_seconds=VERIFY_SECONDS):
    attempt = Attempt(request_path, unit)
    lock = update_transaction.AttemptLock(attempt.folder)
    if not lock.acquire():
        return 1   # another updater runs this attempt; its result stands
    try:
        _recover_before(attempt)
    except (UpdateError, OSError) as error:
        attempt.report("requires_review", "прерванная установка не восстановлена: %s" % error)
        return 1
    try:
        program = _prepare(attempt)
        request = attempt.request
        # The program is started again after a refusal only when it ran before.
        previous = os.path.join(os.path.realpath(request["target"]), MAIN_PROGRAM) if program else None
        arguments, environment = program.launch_spec() if program else ([], dict(os.environ))
        if program and not program.wait_until_idle(request["profile"],
                                                   lambda: attempt.report("waiting_for_current_turn")):
            raise UpdateError("программа закрыта с незавершённым заданием или задание не завершилось")
        if program and not program.stop():
            raise UpdateError("программа не завершилась")
    except (UpdateError, OSError, ValueError, KeyError, TypeError, RecursionError) as error:
        attempt.report("failed_before_stop", str(error))
        return 1

    transaction = update_transaction.Transaction(request["target"], os.path.join(attempt.folder, "staging"),
                                                 os.path.join(attempt.folder, "backup"), _journal_of(attempt.folder))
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
    started = os.path.join(transaction.target, MAIN_PROGRAM)
    try:
        process = update_idle.start_program(started, arguments, environment, os.path.join(attempt.folder, "start.log"))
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

    transaction.commit()
    attempt.report("installed_window_alive")
    deadline = time.monotonic() + verify_seconds
    while time.monotonic() < deadline and process.poll() is None:
        if _connected_since(request["profile"], started_at):
            attempt.report("verified_after_updater_exit")
            return 0
        time.sleep(1.0)
    return 0
