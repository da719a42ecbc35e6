#!/usr/bin/env python3
"""A stand-in for the hosted application on 127.0.0.1: one page of 200 cards whose load event,
two frames later, posts a beacon back. Each beacon's arrival (wall clock, seconds) is appended to
the file named by the second argument.

Usage: hosted_page.py PORT BEACON_FILE
"""
import http.server
import sys
import time

CARDS = b"".join(
    b'<div class="card"><b>Item %d</b><p>Lorem ipsum dolor sit amet, consectetur adipiscing '
    b"elit.</p></div>" % i for i in range(200))
PAGE = (b"""<!doctype html><html lang="en"><head><meta charset="utf-8"><title>hosted</title>
<style>body{font:16px system-ui;margin:40px}
.card{border:1px solid #ccc;border-radius:8px;padding:16px;margin:8px 0}</style>
</head><body><h1>Hosted application</h1>""" + CARDS + b"""<script>
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch('/loaded', {method: 'POST', mode: 'no-cors'}))));
</script></body></html>""")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, body=b"", content_type="text/html; charset=utf-8"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        self.send()

    def do_GET(self):
        self.send(PAGE)

    def do_POST(self):
        if self.path.startswith("/loaded"):
            with open(sys.argv[2], "a") as beacons:
                beacons.write("%.6f\n" % time.time())
        self.send(b"ok", "text/plain")


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
