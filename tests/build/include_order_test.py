"""The units of src/ depend on each other one way only: with a unit's .hpp and .cpp taken as
one, their #include "..." lines form no circle, so a reader can take the units in order."""

import re
import sys
from pathlib import Path

source = Path(sys.argv[1])
uses = {}
for path in sorted(source.glob("*.[ch]pp")):
    included = re.findall(r'^#include "([a-z_]+)\.hpp"', path.read_text(), re.M)
    uses.setdefault(path.stem, set()).update(name for name in included if name != path.stem)


def circle_from(unit, path):
    for used in sorted(uses.get(unit, ())):
        if used in path:
            return path[path.index(used):] + [used]
        found = circle_from(used, path + [used])
        if found:
            return found
    return None


for unit in sorted(uses):
    circle = circle_from(unit, [unit])
    if circle:
        sys.exit("units include each other in a circle: " + " -> ".join(circle))
order = []
while len(order) < len(uses):
    order += sorted(u for u in uses if u not in order and uses[u] <= set(order))
print("units in order: " + ", ".join(order))
