"""Checking a release archive and replacing the installation's files with a way back."""

import fcntl
import hashlib
import json
import os
import shutil
import stat
import zipfile

# The program people start, and the one an update must replace and restart.
MAIN_PROGRAM = "tessary"
NAMED = {
    MAIN_PROGRAM,
    "tessary_network.exe",
    "data/icudtl.dat",
    "data/app.so",
    "data/windows-device-runtime.json",
    "data/pult-client.flag",
}
TOOLKIT_ASSETS = "data/assets/"
CHUNK = 1 << 20


class UpdateError(Exception):
    """A refusal of the update with the reason to report."""


def safe_path(path):
    """The same rule the program applies to every file path of a release."""
    if not isinstance(path, str) or not 1 <= len(path) <= 240:
        return False
    if "\\" in path or ":" in path or any(ord(character) < 32 for character in path):
        return False
    parts = path.split("/")
    if any(part in ("", ".", "..") for part in parts):
        return False
    if path in NAMED or path.startswith("lib/") or path.startswith(TOOLKIT_ASSETS):
        return True
    return len(parts) == 1 and path.endswith(".dll")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while True:
            chunk = handle.read(CHUNK)
            if not chunk:
                break
            digest.update(chunk)
    return digest.hexdigest()


def check_archive(archive, release):
    """The archive is the one the signed release describes."""
    info = os.lstat(archive)
    if not stat.S_ISREG(info.st_mode) or info.st_size != release["size"]:
        raise UpdateError("размер пакета не совпадает")
    if sha256_of(archive) != release["sha256"]:
        raise UpdateError("контрольная сумма пакета не совпадает")


def stage(archive, release, staging):
    """Unpacks exactly the files the release lists into `staging`, each checked by its
    size and SHA-256; anything else in the archive refuses the update."""
    files = release["files"]
    if not isinstance(files, dict) or not files:
        raise UpdateError("пустой состав обновления")
    for path in files:
        if not safe_path(path):
            raise UpdateError("небезопасный путь %r" % path)
    # What an earlier run of this attempt left is unpacked anew, never trusted.
    if os.path.lexists(staging):
        if os.path.islink(staging) or not os.path.isdir(staging):
            os.unlink(staging)
        else:
            shutil.rmtree(staging)
    os.makedirs(staging, exist_ok=False)
    seen = set()
    with zipfile.ZipFile(archive) as bundle:
        for member in bundle.infolist():
            if member.is_dir():
                continue
            name = member.filename
            if name not in files or name in seen:
                raise UpdateError("лишний или повторный файл %r" % name)
            mode = (member.external_attr >> 16) & 0o177777
            if mode and not stat.S_ISREG(mode):
                raise UpdateError("не обычный файл %r" % name)
            expected = files[name]
            if member.file_size != expected["size"]:
                raise UpdateError("размер файла %r не совпадает" % name)
            destination = os.path.join(staging, name)
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            digest = hashlib.sha256()
            written = 0
            with bundle.open(member) as source, open(destination, "xb") as target:
                while True:
                    chunk = source.read(CHUNK)
                    if not chunk:
                        break
                    written += len(chunk)
                    if written > expected["size"]:
                        raise UpdateError("размер файла %r не совпадает" % name)
                    digest.update(chunk)
                    target.write(chunk)
            if written != expected["size"] or digest.hexdigest() != expected["sha256"]:
                raise UpdateError("файл %r повреждён" % name)
            executable = name == MAIN_PROGRAM or bool(mode & 0o111)
            os.chmod(destination, 0o755 if executable else 0o644)
            seen.add(name)
    missing = set(files) - seen
    if missing:
        raise UpdateError("в пакете нет файлов: %s" % ", ".join(sorted(missing)))


def _place(source, destination):
    """Puts a copy of `source` at `destination` in one rename, so a crash leaves the old
    file or the new one."""
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    temporary = destination + ".tessary-new"
    if os.path.lexists(temporary):
        os.unlink(temporary)
    shutil.copy2(source, temporary, follow_symlinks=False)
    os.replace(temporary, destination)


def _write_whole(path, record):
    """Writes the JSON record through a flushed sibling and a rename, so a crash leaves the
    old record or the new one, never a torn one."""
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(record, handle, ensure_ascii=False)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)
    folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


class Transaction:
    """Replaces the installation's files one by one. Every step is journaled before it is
    taken, with all a later run needs to undo it, so `rollback` can restore the previous
    installation after any failure, also in another process after this one was killed.

    Journal states: "applying" while files are replaced, "applied" once all are, then
    "committed" when the new program has stayed up, or "rolled_back"."""

    UNFINISHED = ("applying", "applied")

    def __init__(self, target, staging, backup, journal):
        self.target = os.path.realpath(target)
        self.staging = staging
        self.backup = os.path.abspath(backup)
        self.journal = journal
        self.steps = []
        self.state = "applying"

    @classmethod
    def interrupted(cls, journal):
        """The transaction the journal describes when it never finished, else None."""
        try:
            with open(journal, "rb") as handle:
                record = json.loads(handle.read(4 * 1024 * 1024).decode("utf-8"))
        except FileNotFoundError:
            return None
        except (OSError, ValueError, UnicodeDecodeError, RecursionError) as error:
            raise UpdateError("журнал замены файлов не читается: %s" % error)
        if not isinstance(record, dict) or record.get("state") not in cls.UNFINISHED:
            return None
        steps = record.get("steps")
        target = record.get("target")
        backup = record.get("backup")
        if not isinstance(steps, list) or not isinstance(target, str) or not isinstance(backup, str):
            raise UpdateError("журнал замены файлов повреждён")
        transaction = cls(target, "", backup, journal)
        for step in steps:
            if not isinstance(step, dict) or not safe_path(step.get("path")) or not isinstance(step.get("existed"), bool):
                raise UpdateError("журнал замены файлов повреждён")
            transaction.steps.append({"path": step["path"], "existed": step["existed"]})
        transaction.state = record["state"]
        return transaction

    def _record(self):
        _write_whole(self.journal, {"schema": 1, "state": self.state, "target": self.target,
                                    "backup": self.backup, "steps": self.steps})

    def _inside(self, path):
        resolved = os.path.realpath(os.path.dirname(path))
        return resolved == self.target or resolved.startswith(self.target + os.sep)

    def apply(self, paths):
        self.state = "applying"
        self._record()
        for path in sorted(paths):
            destination = os.path.join(self.target, path)
            if not self._inside(destination):
                raise UpdateError("путь выходит за папку программы: %r" % path)
            existed = os.path.lexists(destination)
            if existed:
                if os.path.islink(destination) or not os.path.isfile(destination):
                    raise UpdateError("в папке программы не файл: %r" % path)
                saved = os.path.join(self.backup, path)
                os.makedirs(os.path.dirname(saved), exist_ok=True)
                _place(destination, saved)
            self.steps.append({"path": path, "existed": existed})
            self._record()
            _place(os.path.join(self.staging, path), destination)
        self.state = "applied"
        self._record()

    def commit(self):
        self.state = "committed"
        self._record()

    def rollback(self):
        """Restores every replaced file and removes every added one; raises when one
        could not be restored. A step journaled but never taken restores the same file."""
        problems = []
        for step in reversed(self.steps):
            destination = os.path.join(self.target, step["path"])
            try:
                if not self._inside(destination):
                    raise UpdateError("путь выходит за папку программы")
                # A copy cut short on its way in.
                if os.path.lexists(destination + ".tessary-new"):
                    os.unlink(destination + ".tessary-new")
                if step["existed"]:
                    _place(os.path.join(self.backup, step["path"]), destination)
                elif os.path.lexists(destination):
                    os.unlink(destination)
            except (OSError, UpdateError) as error:
                problems.append("%s: %s" % (step["path"], error))
        if problems:
            raise UpdateError("не восстановлены: " + "; ".join(problems))
        self.steps = []
        self.state = "rolled_back"
        self._record()


class AttemptLock:
    """The lock an updater holds on its attempt folder for as long as it runs: a second
    updater, or the program recovering an interrupted attempt, leaves a held one alone."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "updater.lock")
        self._fd = None

    def acquire(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        self._fd = fd
        return True

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
