#!/usr/bin/env python3
"""Runs one command and ends only when it and every process it started have ended.

  RUN_AND_REAP='{"command": [...], "folder": DIR}' run_and_reap.py

The command runs in DIR with this process's environment (less RUN_AND_REAP) and
standard streams. This process makes itself the child subreaper of what it starts: a
program that starts another one in a session of its own and exits (the self-updating
updater starts the new updater, which starts the game client and exits) hands its
children to this process rather than to init, so waiting for this process's children
waits for the whole tree, with no race against programs that start and exit while
someone looks for them in /proc. Ends with the command's exit status, or by the signal
that ended the command.

The command comes in the environment, and this process works in "/", so that nothing
about it names the game folder: a caller that finds a run's processes by their command
lines or working folders does not take it for one of them.
Python 3 standard library only.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys

VARIABLE = "RUN_AND_REAP"
PR_SET_CHILD_SUBREAPER = 36


def main():
    order = json.loads(os.environ.pop(VARIABLE))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("run_and_reap: cannot become a child subreaper: %s" % os.strerror(ctypes.get_errno()))
    status = subprocess.Popen(order["command"], cwd=order["folder"]).wait()
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    if status < 0:
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    return status


if __name__ == "__main__":
    sys.exit(main())
