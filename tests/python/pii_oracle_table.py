"""The six PII detectors as Python `re` patterns: (category, pattern, token).

Written out here rather than read from the module, so that the tests that
compare the scanner with Python's `re` and the benchmark's plain-Python
baseline judge it by an independent copy of the catalogue.
"""

PII_PATTERNS = [
    ("email", r"[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}", "[EMAIL_REDACTED]"),
    ("credit_card", r"\b(?:\d{4}[\s\-]?){3}\d{4}\b", "[CC_REDACTED]"),
    ("ssn", r"\b\d{3}-\d{2}-\d{4}\b", "[SSN_REDACTED]"),
    ("phone", r"(?:\+?\d{1,3}[\s\-.]?)?\(?\d{2,4}\)?[\s\-.]?\d{3,4}[\s\-.]?\d{3,4}\b", "[PHONE_REDACTED]"),
    ("iban", r"\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}([A-Z0-9]?){0,16}\b", "[IBAN_REDACTED]"),
    ("ip_address", r"\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b", "[IP_REDACTED]"),
]
