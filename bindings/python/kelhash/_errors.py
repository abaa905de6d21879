"""The one exception of the package, and the texts of every failure.

A failed read is KelhashError(1, "read error") raised ``from`` its cause:
the reader's own exception, or an OSError whose text says what was wrong
with what came back. The cause texts are the same in every host that
reads remote sources (the command, Python, JavaScript, C#)."""

import re


class KelhashError(Exception):
    """A call into the library failed with a nonzero status.

    ``status`` is the library's status code (1 to 6) and ``message`` its
    message text, e.g. ``KelhashError(1, "cannot open file")``.
    """

    def __init__(self, status, message):
        super().__init__(status, message)
        self.status = status
        self.message = message

    def __str__(self):
        text = f"{self.message} (status {self.status})"
        # A read error says what went wrong underneath, even where only the
        # text of the exception is shown (a log line, a message box).
        cause = self.__cause__
        if cause is not None:
            detail = str(cause)
            text += f": {type(cause).__name__}" + (f": {detail}" if detail else "")
        return text

    def __reduce__(self):
        # Sent to another process (a process pool, a Dask worker's result),
        # a read error keeps its cause, which holds what went wrong; plain
        # exception pickling drops __cause__.
        return _rebuild, (self.status, self.message, _picklable(self.__cause__))


def _picklable(cause):
    """The cause itself when it pickles, else an OSError of its type's
    name and its text (a reader's own exception class may not)."""
    if cause is None:
        return None
    import pickle  # only when an error is sent to another process
    try:
        pickle.dumps(cause)
    except Exception:
        detail = str(cause)
        return OSError(type(cause).__name__ + (f": {detail}" if detail else ""))
    return cause


def _rebuild(status, message, cause):
    error = KelhashError(status, message)
    error.__cause__ = cause
    return error


def read_error():
    """The error of every failed read, to be raised ``from`` its cause."""
    return KelhashError(1, "read error")


def short_read(asked, offset, got):
    return OSError(f"short read: {asked} bytes asked at offset {offset}, {got} returned")


def mismatch(asked, offset, got):
    """The cause for a read that returned got of the asked bytes: fewer
    (the end of the source came early) or more."""
    if got < asked:
        return short_read(asked, offset, got)
    return OSError(f"long read: {asked} bytes asked at offset {offset}, {got} returned")


def short_body(asked, offset, got, how="received"):
    """An HTTP body that ended early ("received") or that its own
    Content-Length says is shorter than the range ("announced")."""
    return OSError(f"short body: {asked} bytes asked at offset {offset}, {got} {how}")


def long_body(asked, offset, announced=None):
    """A body longer than the range: by its Content-Length, or by a byte
    past the range's end when it has none."""
    more = "more received" if announced is None else f"{announced} announced"
    return OSError(f"long body: {asked} bytes asked at offset {offset}, {more}")


def seconds(value):
    """A number of seconds as the messages show it: 30, 0.5."""
    return f"{value:g}"


class TimedOut(TimeoutError):
    """No byte came for the timeout, or the call outlasted its deadline."""


def timed_out(timeout):
    return TimedOut(f"timed out: no byte for {seconds(timeout)} s")


def deadline_passed(deadline):
    return TimedOut(f"deadline: {seconds(deadline)} s passed")


# C0 controls, DEL and C1 controls: what a terminal may take as a command.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def shown(text):
    """Text from a server or an operand, safe to print: every control
    character and every byte that is not UTF-8 written as \\xHH. text is
    a str, or bytes as they came."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "backslashreplace")
    else:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return _CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()), text)


def shown_header(value):
    """A header value as http.client gives it, one Latin-1 character per
    byte received, shown as the bytes it was."""
    return shown(value.encode("latin-1", "replace"))


def unexpected_status(status):
    return KelhashError(1, f"server answered HTTP {status}")


def range_ignored():
    return KelhashError(1, "server ignored the Range request")


def bad_content_range(values):
    shown_values = ", ".join(shown_header(v) for v in values) if values else "(none)"
    return KelhashError(1, f"bad Content-Range: {shown_values}")
