#!/usr/bin/env python3
"""Reports the tests a ctest run skipped, so that coverage never vanishes silently.

Usage: skipped-tests.py BUILD_DIR JUNIT_FILE [ALLOWED]

Reads the run's JUnit file, runs each skipped test once more on its own (a test that
skipped on a loaded machine may run on a quieter one), lists what still skipped with
its reason and exits 1 when more than ALLOWED (default 3) did."""

import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def skipped(junit):
    """(name, reason) of each skipped test case in a ctest JUnit file."""
    found = []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        mark = case.find("skipped")
        if case.get("status") in ("skipped", "notrun", "disabled") or mark is not None:
            reason = mark.get("message", "") if mark is not None else ""
            output = case.findtext("system-out") or ""
            for line in output.splitlines():
                if "Skipped" in line or "skip" in line.lower():
                    reason = (reason + " " + line.strip()).strip()
                    break
            found.append((case.get("name"), reason))
    return found


def main():
    build, junit = sys.argv[1], sys.argv[2]
    allowed = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    first = skipped(junit)
    if not first:
        print("skipped tests: none")
        return 0
    names = [name for name, _ in first]
    print(f"skipped tests: {len(names)}, each run once more on its own: " + ", ".join(names))
    again = junit + ".again.xml"
    pattern = "^(" + "|".join(re.escape(name) for name in names) + ")$"
    retry = subprocess.run(["ctest", "--test-dir", build, "--output-on-failure",
                            "-R", pattern, "--output-junit", again])
    if retry.returncode != 0:
        print("a skipped test failed when run again")
        return 1
    left = skipped(again)
    for name, reason in left:
        print(f"skipped: {name}: {reason or 'no reason given'}")
    if len(left) > allowed:
        print(f"{len(left)} tests skipped, more than {allowed}: the run does not count")
        return 1
    print(f"skipped tests after the second run: {len(left)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
