"""What counter-report writes to standard output, byte for byte, as the tests expect it."""

PROMPT = b"afslutter - tast tegn og retur "

LABELS = (
    b"SharedCounter->(",
    b"IncSharedCounter()->(",
    b"IncSharedCounter()->(",
    b"GetSharedCounter()->(",
    b"IncNonSharedCounter->(",
    b"SharedCounter->(",
)


def report(*values, line_end=b"\n"):
    """The whole output of a run that obtained these six values, in the program's order."""
    if len(values) != len(LABELS):
        raise ValueError("a run reports %d values, not %d" % (len(LABELS), len(values)))
    lines = [b"Program start"] + [label + b"%d)" % value for label, value in zip(LABELS, values)]
    return line_end.join(lines) + line_end + PROMPT
