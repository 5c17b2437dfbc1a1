#!/usr/bin/python3
"""agepty.py PASSPHRASE age-args... : answer age's passphrase prompts on a pseudo-terminal"""
import os, pty, sys, select
pw = sys.argv[1].encode(); args = sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(args[0], args)
buf = b""
while True:
    try:
        r, _, _ = select.select([fd], [], [], 30)
        if not r: break
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk: break
    buf += chunk
    if buf.rstrip().endswith(b":"):
        os.write(fd, pw + b"\n"); buf = b""
_, status = os.waitpid(pid, 0)
sys.stderr.write(buf.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
