#!/usr/bin/env python3
"""Checks HAR files against the HAR 1.2 schema beside this script.

Usage: validate_har.py FILE...   Exit code 0 when every file is valid, 1 when one is
not (each fault is printed), 2 when a file cannot be read as JSON.
"""
import json
import pathlib
import sys

import jsonschema

SCHEMA = json.loads((pathlib.Path(__file__).parent / "har-1.2.schema.json").read_text())


def main(paths):
    validator = jsonschema.Draft7Validator(SCHEMA)
    code = 0
    for path in paths:
        try:
            document = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            print(f"{path}: not readable as JSON: {error}")
            return 2
        for error in validator.iter_errors(document):
            print(f"{path}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
            code = 1
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) if len(sys.argv) > 1 else 2)
