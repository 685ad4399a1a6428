#!/usr/bin/env python3
"""Runs a command and writes to OUT its wall seconds, CPU seconds (user +
system, of it and every child it waited for) and peak RSS in KiB, one line.

    measured.py OUT COMMAND [ARG...]

/usr/bin/time counts CPU in hundredths of a second, too coarse for runs of
a few milliseconds; wait4 gives microseconds. The peak RSS still comes from
/usr/bin/time, run as the child: a process's peak counts the image it had
before its exec, and this script's own would hide a small program's. The
command's standard output is thrown away; its standard error is kept in
OUT.err. The exit status is the command's.
"""
import os
import sys
import time


def main():
    out, command = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        err = os.open(out + ".err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(err, 2)
        try:
            os.execv("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", out + ".rss", "--"] + command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    with open(out + ".rss") as f:
        lines = f.read().split()
    rss = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    with open(out, "w") as f:
        f.write("%.4f %.3f %d\n" % (wall, usage.ru_utime + usage.ru_stime, rss))
    sys.exit(os.waitstatus_to_exitcode(status))


main()
