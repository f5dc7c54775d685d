"""Redaction of PII in a text that arrives in chunks, such as a streamed answer.

`PiiRedactionStream` returns, chunk by chunk, the redacted text that can no
longer change; joined, the pieces equal `TamoPiiScanner().redact(text)` of the
whole text. `redact_stream` and `aredact_stream` wrap an iterable or an async
iterable of chunks. If the source fails or is cancelled they re-raise and
yield nothing more: text held back is never let out unredacted.
"""
from __future__ import annotations

from typing import AsyncIterable, AsyncIterator, Iterable, Iterator, Optional

from veltar_stream._native import PiiRedactionStream, hold_back_limits

__all__ = ["PiiRedactionStream", "redact_stream", "aredact_stream", "hold_back_limits"]


def redact_stream(chunks: Iterable[str], stream: Optional[PiiRedactionStream] = None) -> Iterator[str]:
    """Yield the redacted text of `chunks` piece by piece, as it becomes final.

    Pass `stream` to read its `details` and `count` after the end.
    """
    if stream is None:
        stream = PiiRedactionStream()
    for chunk in chunks:
        piece = stream.feed(chunk)
        if piece:
            yield piece
    rest = stream.finish()
    if rest:
        yield rest


async def aredact_stream(
    chunks: AsyncIterable[str], stream: Optional[PiiRedactionStream] = None
) -> AsyncIterator[str]:
    """The same as `redact_stream` for an async iterable of chunks."""
    if stream is None:
        stream = PiiRedactionStream()
    async for chunk in chunks:
        piece = stream.feed(chunk)
        if piece:
            yield piece
    rest = stream.finish()
    if rest:
        yield rest
