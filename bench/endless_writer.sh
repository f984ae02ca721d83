#!/bin/sh
# A kiv tool that writes to standard output and standard error without end, whatever it is asked:
# the suite's output limit must end each of its runs, helper included, with memory to spare.
yes "endless standard output" &
exec yes "endless standard error" >&2
