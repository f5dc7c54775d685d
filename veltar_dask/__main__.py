"""python3 -m veltar_dask JOB INPUT... [options]

Exit status: 0 on success (for verify: an intact chain), 1 for a broken
chain, 2 for an error.
"""
import argparse
import json
import sys
import warnings

from . import jobs
from .errors import JobError


def _bytes(text):
    try:
        from dask.utils import parse_bytes
    except ImportError:
        parse_bytes = int
    try:
        value = parse_bytes(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1 byte")
    return value


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m veltar_dask",
        description="Run veltar_core over whole datasets on a Dask cluster.")
    commands = parser.add_subparsers(dest="job", required=True, metavar="JOB")

    def job(name, text, writes):
        command = commands.add_parser(name, help=text, description=text)
        command.add_argument("inputs", nargs="+", metavar="INPUT",
                             help="input files: .jsonl, .csv (with a header), .txt or .parquet"
                             if writes else "audit logs, JSON Lines of hash-chain records")
        if writes:
            command.add_argument("--out", required=True, metavar="DIR",
                                 help="output directory (must be empty or not exist)")
            command.add_argument("--field", default="text",
                                 help="JSON field, CSV or Parquet column holding the text "
                                 "(default: text)")
            command.add_argument("--skip-bad", action="store_true",
                                 help="put malformed records in DIR/_rejected.jsonl "
                                 "instead of stopping at the first")
            command.add_argument("--overwrite", action="store_true",
                                 help="replace a previous job's output in DIR")
        command.add_argument("--blocksize", type=_bytes, metavar="SIZE",
                             help="bytes per block, such as 64MB (default: from the input size, "
                             f"{jobs.BLOCKS_PER_WORKER} blocks per worker)")
        where = command.add_mutually_exclusive_group()
        where.add_argument("--workers", type=int, metavar="N",
                           help="worker processes of the local cluster (default: one per core)")
        where.add_argument("--scheduler", metavar="ADDRESS",
                           help="join the running Dask cluster at ADDRESS instead (default: "
                           "Dask's scheduler-address setting, as DASK_SCHEDULER_ADDRESS sets it)")
        return command

    job("redact", "Redact the PII out of every record.", True)
    screen = job("screen", "Find the records that look like prompt injection.", True)
    screen.add_argument("--min-risk", default="medium", choices=jobs.RISK_LEVELS,
                        help="lowest risk level written (default: medium)")
    job("verify", "Verify audit logs as one hash chain.", False)
    return parser


def _counts(counts):
    return ", ".join(f"{name} {count:,}" for name, count in counts.items()) or "none"


def _report(summary, out):
    lines = [f"{summary['job']}: {summary['records']:,} records ({summary['bytes'] / 1e6:.1f} MB) "
             f"in {summary['seconds']:.1f} s on {summary['workers']} workers"
             + (f" (cluster start-up {summary['startup_seconds']:.1f} s)"
                if summary["startup_seconds"] else "")]
    if summary["job"] == "redact":
        lines.append(f"  records with PII: {summary['records_with_pii']:,}")
        lines.append(f"  redacted: {_counts(summary['categories'])}")
        written = f"{summary['records_out']:,} records"
    else:
        lines.append(f"  risk levels: {_counts(summary['risk_levels'])}")
        lines.append(f"  patterns: {_counts(summary['patterns'])}")
        written = f"{summary['records_out']:,} records at {summary['min_risk']} or above"
    lines.append(f"  written: {written} to {out} in {summary['parts']} parts")
    if summary["rejected"]:
        lines.append(f"  rejected: {summary['rejected']:,} malformed records "
                     f"(see {out}/{jobs.REJECTED})")
    return "\n".join(lines)


def main(argv=None):
    options = _parser().parse_args(argv)
    # Ctrl-C can stop Dask's client between making a coroutine and awaiting
    # it; the warning Python then prints would stand beside the job's own
    # one-line message.
    warnings.filterwarnings("ignore", message="coroutine '.*' was never awaited",
                            category=RuntimeWarning)
    where = {"blocksize": options.blocksize, "workers": options.workers,
             "scheduler": options.scheduler}
    try:
        if options.job == "verify":
            verdict = jobs.verify(options.inputs, **where)
            print(json.dumps(verdict))
            return 0 if verdict["valid"] else 1
        common = dict(field=options.field, skip_bad=options.skip_bad,
                      overwrite=options.overwrite, **where)
        if options.job == "redact":
            summary = jobs.redact(options.inputs, options.out, **common)
        else:
            summary = jobs.screen(options.inputs, options.out, min_risk=options.min_risk,
                                  **common)
        print(_report(summary, options.out))
        return 0
    except KeyboardInterrupt:
        # The job has removed what it wrote on its way out.
        print(f"veltar_dask {options.job}: interrupted", file=sys.stderr)
        return 130
    except (JobError, OSError) as error:
        print(f"veltar_dask {options.job}: error: {error}", file=sys.stderr)
        return 2
    except Exception as error:
        # Anything else (a cluster that went away, say) is an error too,
        # never the status 1 of a broken chain.
        print(f"veltar_dask {options.job}: error: {type(error).__name__}: {error}",
              file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
