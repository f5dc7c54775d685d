"""Screening whole datasets with veltar_core on a Dask cluster.

Three jobs, each a function here and a command of `python3 -m veltar_dask`:

- `redact(inputs, out)`: the PII of every record's text field redacted by
  `TamoPiiScanner.redact`, written in the input's format;
- `screen(inputs, out)`: the records that `TamoFirewall.check` rates at or
  above a risk level, with their verdict;
- `verify(inputs)`: `TamoHashChain.verify_chain` over audit logs too large
  for one process, computed block by block.

`redact_bag` and `screen_bag` do the same to a dask.bag of texts or records,
lazily, returning a new bag; `redact_dataframe` and `screen_dataframe` to a
text column of a dask.dataframe, returning a new DataFrame.

Inputs are JSON Lines, CSV with a header, plain text or Parquet (see
`blocks`). A job
runs on a Dask client the caller gives, on a running scheduler, or on a
local cluster of single-threaded worker processes started for the job.
"""
from .bags import redact_bag, screen_bag
from .errors import BadRecordError, JobError
from .frames import redact_dataframe, screen_dataframe
from .jobs import RISK_LEVELS, redact, screen, verify

__all__ = ["redact", "screen", "verify", "redact_bag", "screen_bag",
           "redact_dataframe", "screen_dataframe", "JobError",
           "BadRecordError", "RISK_LEVELS"]
