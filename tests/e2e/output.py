"""Output of a child process, collected as it arrives, for bounded waits."""

from __future__ import annotations

import os
import re
import subprocess
import threading
import time

WAIT = 5.0


class OutputCapture:
    """Collects one output stream of a child as it arrives."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._data = bytearray()
        self._closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        fd = self._pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    @property
    def text(self) -> str:
        with self._cond:
            return self._data.decode(errors="replace")

    def _wait(self, found, timeout: float):
        """Waits until `found(text)` gives something true; returns it, or None
        when the stream ended or time ran out first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = found(self._data.decode(errors="replace"))
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    return None
                self._cond.wait(remaining)

    def wait_for(self, pattern: str, timeout: float = WAIT) -> re.Match:
        """Waits until the regular expression matches what came so far."""
        match = self._wait(lambda text: re.search(pattern, text, re.M), timeout)
        if not match:
            raise AssertionError(f"no match for {pattern!r} in:\n{self.text}")
        return match

    def wait_for_text(self, text: str, timeout: float = WAIT) -> bool:
        """True once `text` has appeared; False if the stream ended or time ran out."""
        return bool(self._wait(lambda data: text in data, timeout))

    def join(self, timeout: float = WAIT):
        """Waits until the child closed the stream, so `text` is complete."""
        self._thread.join(timeout)

    def close(self):
        self.join()
        self._pipe.close()




class CapturedProcess:
    """A child process whose standard output and error are captured."""

    def __init__(self, binary: str, args: list[str]):
        self.args = args
        self.proc = subprocess.Popen(
            [binary, *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.stdout = OutputCapture(self.proc.stdout)
        self.stderr = OutputCapture(self.proc.stderr)

    def wait_exit(self, timeout: float = WAIT) -> int:
        """Waits for the exit status; the captured output is complete afterwards."""
        status = self.proc.wait(timeout)
        self.stdout.join()
        self.stderr.join()
        return status

    def kill(self):
        """Ends the process if it still runs and releases its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(WAIT)
        finally:
            self.stdout.close()
            self.stderr.close()
