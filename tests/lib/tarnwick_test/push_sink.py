#!/usr/bin/python3
"""The push services of the delivery test, on the guest's loopback: an ntfy
server's publishing end (a POST of JSON with "topic", "title" and "message"
to "/", answered with the message as ntfy does) and a webhook for apprise's
json:// (a POST of JSON with "title" and "message" to any other path).

    push_sink.py PORT LOG MODE_FILE

Each request is one JSON line appended to LOG: when it came, the path, the
Authorization header, the JSON it carried and the status it got. MODE_FILE,
read at each request, says how to answer: "ok" (or no file), "500" (ntfy's
error, as when the service fails) or "hang" (no answer at all, the
connection left open, as a service that takes the connection and stalls).
Standard library only: the guest runs it with its own Python."""

import http.server
import json
import sys
import threading
import time


def main(port, log, mode_file):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            came = time.time()
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            try:
                with open(mode_file) as f:
                    mode = f.read().strip()
            except FileNotFoundError:
                mode = "ok"
            try:
                sent = json.loads(data)
            except ValueError:
                sent = {"unreadable": data.decode("utf-8", "replace")}
            status = {"ok": 200, "500": 500}.get(mode, 0)
            with lock, open(log, "a") as f:
                f.write(json.dumps({"time": came, "path": self.path, "status": status,
                                    "auth": self.headers.get("Authorization"),
                                    "json": sent}) + "\n")
            if mode == "hang":
                time.sleep(600)
                return
            if status == 200 and "topic" in sent:
                answer = {"id": f"m{int(came * 1e6)}", "time": int(came), "event": "message",
                          "topic": sent["topic"], "title": sent.get("title", ""),
                          "message": sent.get("message", "")}
            elif status == 200:
                answer = {}
            else:
                answer = {"code": 50001, "http": 500, "error": "internal server error"}
            body = json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main(*sys.argv[1:4])
