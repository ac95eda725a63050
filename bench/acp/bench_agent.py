#!/usr/bin/env python3
"""An agent that answers "initialize", then, asked for "session/new", writes
the pre-built frames of FRAMES_FILE to its output before its answer."""
import json
import shutil
import sys

frames_file = sys.argv[1]
out = sys.stdout.buffer
for raw in sys.stdin.buffer:
    msg = json.loads(raw)
    if msg.get("method") == "initialize":
        out.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": 1}}).encode() + b"\n")
        out.flush()
    elif msg.get("method") == "session/new":
        with open(frames_file, "rb") as f:
            shutil.copyfileobj(f, out, 1 << 20)
        out.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"sessionId": "bench"}}).encode() + b"\n")
        out.flush()
