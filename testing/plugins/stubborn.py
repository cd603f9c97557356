# A python3 test plugin that answers "initialize" with no tools and then
# ignores "shutdown" and the end of its input, so the server has to wait out
# its shutdown time and kill it. It reads and writes frames as echo.py does,
# which sits beside it.
import sys
import time

from echo import read_frame, write_frame


def main():
    while True:
        msg = read_frame(sys.stdin.buffer)
        if msg is None or msg.get("method") == "shutdown":
            time.sleep(120)
            continue
        if "id" in msg:
            write_frame({"jsonrpc": "2.0", "id": msg["id"],
                         "result": {"protocolVersion": "1.0", "capabilities": {"tools": []}}})


main()
