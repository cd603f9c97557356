# A python3 test plugin: answers "initialize" with one tool, "where", whose
# result is the working directory and the script's arguments, and exits on
# "shutdown".
import json
import os
import sys


def read_frame(stream):
    length = None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return json.loads(stream.read(length))


def write_frame(msg):
    data = json.dumps(msg).encode()
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(data) + data)
    sys.stdout.buffer.flush()


def main():
    stdin = sys.stdin.buffer
    while True:
        msg = read_frame(stdin)
        if msg is None or msg.get("method") == "shutdown":
            return
        if "id" not in msg:
            continue
        if msg["method"] == "initialize":
            result = {"protocolVersion": "1.0",
                      "capabilities": {"tools": [{"name": "where", "description": "cwd and argv",
                                                   "risk_level": "low"}]}}
        else:
            text = os.getcwd() + "\n" + json.dumps(sys.argv)
            result = {"content": [{"type": "text", "text": text}]}
        write_frame({"jsonrpc": "2.0", "id": msg["id"], "result": result})


if __name__ == "__main__":
    main()
