"""The Python surface of veltar_core: names, text signatures and docstrings,
written out once here and independently of the code. The tests compare the
running module with this table, and the stubs with the running module, so a
typo on either side fails."""

ALL_NAMES = [
    "version",
    "engine_info",
    "TamoFirewall",
    "FirewallResult",
    "TamoPiiScanner",
    "PiiResult",
    "TamoLoopBreaker",
    "TamoHashChain",
]

# (name, docstring) of the module functions, whose text signature is "()".
MODULE_FUNCTIONS = [
    ("version", "Returns the version of the Tamo core engine."),
    ("engine_info", "Returns engine info for diagnostics."),
]

# (owner, member or None, text signature or None, docstring body or None for no __doc__)
SURFACE = [
    ("TamoFirewall", None, "(fast_path=True, deep_path=True)", "Fast regex + heuristic injection firewall."),
    ("TamoFirewall", "check", "($self, text)", "Check text for injection patterns. Returns FirewallResult."),
    ("TamoFirewall", "get_stats", "($self)", None),
    ("FirewallResult", None, None, "Result of a firewall check."),
    ("FirewallResult", "to_dict", "($self)", None),
    ("TamoPiiScanner", None, "()", "High-performance PII scanner using compiled Tamo regex."),
    ("TamoPiiScanner", "redact", "($self, text)", "Scan text and redact all PII. Returns PiiResult."),
    ("TamoPiiScanner", "scan", "($self, text)", "Scan only \u2014 detect PII without redacting."),
    ("TamoPiiScanner", "get_stats", "($self)", None),
    ("PiiResult", None, None, "Result of PII scanning."),
    ("PiiResult", "to_dict", "($self)", None),
    (
        "TamoLoopBreaker",
        None,
        "(window_size=10, similarity_threshold=0.85, max_consecutive=3)",
        "Loop detection via TF-IDF cosine similarity on sliding window.",
    ),
    (
        "TamoLoopBreaker",
        "check",
        "($self, session_id, content)",
        "Check if a request is part of a reasoning loop.\nReturns dict with is_loop, similarity, consecutive_count.",
    ),
    ("TamoLoopBreaker", "reset_session", "($self, session_id)", "Reset a session's window."),
    ("TamoLoopBreaker", "get_stats", "($self)", None),
    ("TamoHashChain", None, "()", "SHA-256 hash chain for forensic black box integrity."),
    (
        "TamoHashChain",
        "record",
        "($self, event_id, data)",
        "Create a new hash-chained record.\nReturns dict with hash, previous_hash, sequence, timestamp.",
    ),
    (
        "TamoHashChain",
        "verify_chain",
        "($self, chain)",
        "Verify a chain of records.\nTakes a list of (hash, previous_hash) tuples, returns (valid, broken_at).",
    ),
    ("TamoHashChain", "sha256", "(data)", "Compute SHA-256 hash of arbitrary data."),
    ("TamoHashChain", "get_stats", "($self)", None),
]

METHOD_ORDER = {
    "TamoFirewall": ["check", "get_stats"],
    "FirewallResult": ["to_dict"],
    "TamoPiiScanner": ["redact", "scan", "get_stats"],
    "PiiResult": ["to_dict"],
    "TamoLoopBreaker": ["check", "reset_session", "get_stats"],
    "TamoHashChain": ["record", "verify_chain", "sha256", "get_stats"],
}
