#!/usr/bin/python3
"""The lab's plain web servers: files from a folder; POST bodies appended to a log.
While a file FOLDER.hold exists beside the folder, files go out slowly (4 kB a second after the
first 4 kB), so that a download can be held open (the lab holds a firmware upgrade this way)."""
import http.server
import os
import socketserver
import sys
import time

root, port = sys.argv[1], int(sys.argv[2])
postlog = sys.argv[3] if len(sys.argv) > 3 else None
bind = sys.argv[4] if len(sys.argv) > 4 else ""


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def do_POST(self):
        n = min(int(self.headers.get("Content-Length", "0") or 0), 65536)
        body = self.rfile.read(n)
        if postlog:
            with open(postlog, "ab") as f:
                f.write(self.path.encode() + b" " + body + b"\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def copyfile(self, source, outputfile):
        hold = root.rstrip("/") + ".hold"
        sent = 0
        while True:
            slow = sent > 0 and os.path.exists(hold)
            if slow:
                time.sleep(1)
            buf = source.read(4096 if slow or sent == 0 else 65536)
            if not buf:
                break
            outputfile.write(buf)
            sent += len(buf)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server((bind, port), Handler).serve_forever()
