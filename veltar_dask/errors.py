"""The errors a job reports to its caller."""


class JobError(Exception):
    """A job that could not run or could not finish: bad input, an output
    directory in the way, a cluster that cannot run it. The message says
    what and where; whatever the job wrote has been removed."""


class BadRecordError(JobError):
    """The first malformed record in input order, when bad records are not
    skipped. `file` is the input as the caller named it, `line` the line
    the record starts on, `reason` what is wrong with it."""

    def __init__(self, file, line, reason):
        super().__init__(f"{file}:{line}: {reason}")
        self.file = file
        self.line = line
        self.reason = reason
