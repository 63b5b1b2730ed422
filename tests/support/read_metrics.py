#!/usr/bin/python3
"""Reads a Prometheus text-format file with the format's reference parser (Debian's
python3-prometheus-client) and prints it back in a fixed shape that the C++ tests read:

    type <family> <type>
    sample <name>{<label>="<value>",...} <value>

labels sorted by name and escaped as in the format (backslash, double quote, line feed),
values as Python's repr of the float. Exit status 1 (with the reason on
standard error) when the parser rejects the text, a sample repeats, or a family has no type.
Test-only; used by tests/support/metrics_reader.cc.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def escaped(value):
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    seen = set()
    out = []
    try:
        for family in text_string_to_metric_families(text):
            if family.type in ("unknown", "untyped"):
                raise ValueError("family %s has no TYPE line" % family.name)
            out.append("type %s %s" % (family.name, family.type))
            for s in family.samples:
                labels = ",".join('%s="%s"' % (k, escaped(s.labels[k])) for k in sorted(s.labels))
                key = "%s{%s}" % (s.name, labels) if labels else s.name
                if key in seen:
                    raise ValueError("sample %s repeats" % key)
                seen.add(key)
                out.append("sample %s %r" % (key, s.value))
    except ValueError as e:
        print("metrics file rejected: %s" % e, file=sys.stderr)
        return 1
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
