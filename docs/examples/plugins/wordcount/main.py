# The "wordcount" example plugin: one tool, "count", that counts the words
# (or, with the setting "unit" set to "characters", the characters) of a
# text. It speaks the plugin protocol on its standard input and output:
# JSON-RPC 2.0 messages, each framed by a Content-Length header.
import json
import sys

settings = {}


def read_message(stream):
    """The next message, or None at the end of the input."""
    length = None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break  # the empty line ends the header
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return json.loads(stream.read(length))


def write_message(message):
    data = json.dumps(message).encode("utf-8")
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(data) + data)
    sys.stdout.buffer.flush()


def log(level, text):
    # Standard error goes nowhere; a log notification reaches the server's log.
    write_message({"jsonrpc": "2.0", "method": "log." + level, "params": {"message": text}})


def count(arguments):
    text = arguments.get("text", "")
    if settings.get("unit") == "characters":
        return "%d characters" % len(text)
    return "%d words" % len(text.split())


def answer(message):
    method = message["method"]
    params = message.get("params") or {}
    if method == "initialize":
        settings.update(params.get("config") or {})
        # The tools come from plugin.json; the answer may list them again.
        return {"protocolVersion": "1.0", "capabilities": {"supportsConfigReload": True}}
    if method == "tools/call":
        if params.get("name") != "count":
            return {"isError": True, "content": [{"type": "text", "text": "unknown tool"}]}
        return {"content": [{"type": "text", "text": count(params.get("arguments") or {})}]}
    raise KeyError(method)


def main():
    stdin = sys.stdin.buffer
    while True:
        message = read_message(stdin)
        if message is None or message.get("method") == "shutdown":
            return
        if "id" not in message:  # a notification: nothing is answered
            if message.get("method") == "config/changed":
                settings.update((message.get("params") or {}).get("config") or {})
                log("info", "settings changed")
            continue
        try:
            write_message({"jsonrpc": "2.0", "id": message["id"], "result": answer(message)})
        except KeyError:
            write_message({"jsonrpc": "2.0", "id": message["id"],
                           "error": {"code": -32601, "message": "method not found"}})


main()
