"""The architectures table (architectures.json): its only reader in Python and the shell's.
STILLCLOCK_ARCHITECTURES names another table (the tests', with fewer rows).

`python3 -m tools architectures FIELD...` prints the named fields of every row, a row a
line, words separated by tabs ("-" for none); --where FIELD=VALUE keeps the rows that match.
"""
import json
import os

from tools import ToolError, settings

FIELDS = ("preset", "debian", "triplet", "processor", "uname", "file", "emulator", "link", "stripped_budget", "alpm")


def rows(path=None):
    path = path or settings.architectures_table()
    try:
        with open(path, encoding="utf-8") as file:
            table = json.load(file)["architectures"]
    except (OSError, ValueError, KeyError) as error:
        raise ToolError(f"cannot read {os.path.basename(path)}: {error}") from error
    for row in table:
        if set(row) != set(FIELDS):
            raise ToolError(f"{os.path.basename(path)}: the row of {row.get('preset')} has not the fields {', '.join(FIELDS)}")
    return table


def main(args):
    where = {}
    while len(args) >= 2 and args[0] == "--where":
        field, _, value = args[1].partition("=")
        where[field] = value
        args = args[2:]
    unknown = [field for field in [*args, *where] if field not in FIELDS]
    if not args or unknown:
        raise ToolError(f"usage: python3 -m tools architectures [--where FIELD=VALUE] FIELD... ({', '.join(FIELDS)})")
    for row in rows():
        if all(str(row[field]) == value for field, value in where.items()):
            print("\t".join("-" if row[field] is None else str(row[field]) for field in args))
    return 0
