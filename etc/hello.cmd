#!/bin/sh
# A sample job command file: one step that says who ran it and where.
# @ job_name = hello
# @ output = hello.$(jobid).out
# @ error = hello.$(jobid).err
# @ notification = never
# @ queue
echo "hello from $(id -un) (uid $(id -u)) on $(hostname) in $(pwd)"
