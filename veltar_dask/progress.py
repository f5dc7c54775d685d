"""A progress bar on a terminal, counting bytes done."""
import sys
import time

_WIDTH = 30


class Progress:
    """Draws `label [####......]  42%  84.0/200.0 MB  3/8 blocks` on `stream`
    when it is a terminal, and nothing otherwise. Redraws at most ten
    times a second, and always at the end."""

    def __init__(self, label, total_bytes, total_blocks, stream=None):
        self.stream = sys.stderr if stream is None else stream
        try:
            self.enabled = self.stream.isatty()
        except (AttributeError, ValueError):
            self.enabled = False
        self.label = label
        self.total_bytes = total_bytes
        self.total_blocks = total_blocks
        self.bytes = 0
        self.blocks = 0
        self._drawn = 0.0

    def advance(self, nbytes):
        self.bytes += nbytes
        self.blocks += 1
        now = time.monotonic()
        if self.blocks == self.total_blocks or now - self._drawn >= 0.1:
            self._drawn = now
            self._draw()

    def _draw(self):
        if not self.enabled:
            return
        share = self.bytes / self.total_bytes if self.total_bytes else 1.0
        filled = int(share * _WIDTH)
        self.stream.write(f"\r{self.label} [{'#' * filled}{'.' * (_WIDTH - filled)}] "
                          f"{share:4.0%}  {self.bytes / 1e6:.1f}/{self.total_bytes / 1e6:.1f} MB  "
                          f"{self.blocks}/{self.total_blocks} blocks")
        self.stream.flush()

    def close(self):
        if self.enabled and self.blocks:
            self.stream.write("\n")
            self.stream.flush()
