#!/bin/sh
# A sample job command file: one step that says who ran it and where.
# @ job_name = hello
# @ output = hello.$(jobid).out
# @ error = hello.$(jobid).err
# @ notification = never
# The backfill scheduler needs a wall clock limit on every step.
# @ wall_clock_limit = 00:10:00
# @ queue
echo "hello from $(id -un) (uid $(id -u)) on $(hostname) in $(pwd)"
