"""A local HTTPS server for the updater tests: serves a directory on 127.0.0.1.

Path prefixes change the answer for the rest of the path:
  /nocontent/...           204, no body
  /slow/<ms>/<path>        waits <ms> milliseconds, then serves <path>
  /truncate/<path>         announces the whole length, sends half and closes
  /nolength/<path>         announces no length, closes after the body
  /redirect/<scheme>/<path> 302 to <scheme>://127.0.0.1:<port>/<path>
  /stream/<bytes>/<how>    <bytes> zero bytes made as they are sent, <how> "announced" with
                           their length or "unannounced", closing after the body
The chosen port is written to --port-file once the server accepts connections.
"""

import argparse
import ctypes
import http.server
import os
import signal
import ssl
import sys
import time
from pathlib import Path


def main():
    # Ends with the test that started it, also when that one crashed before stopping it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    root = Path(args.root).resolve()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # No session is resumed, so that every request's handshake checks the certificate again: the
    # client caches sessions per host and port, across requests with other trust settings.
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.num_tickets = 0

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0].lstrip("/")
            self.answer(path)

        def answer(self, path):
            head, _, rest = path.partition("/")
            if head == "nocontent":
                self.send_response(204)
                self.end_headers()
            elif head == "slow":
                delay, _, rest = rest.partition("/")
                time.sleep(int(delay) / 1000)
                self.answer(rest)
            elif head == "redirect":
                scheme, _, rest = rest.partition("/")
                port = self.server.server_address[1]
                self.send_response(302)
                self.send_header("Location", f"{scheme}://127.0.0.1:{port}/{rest}")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif head == "stream":
                size, _, how = rest.partition("/")
                self.stream(int(size), how.strip("/") == "announced")
            elif head in ("truncate", "nolength"):
                self.serve_file(rest, mode=head)
            else:
                self.serve_file(path)

        # Never held whole: the client must be able to give up long before the end.
        def stream(self, size, announced):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if announced:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            block = bytes(1 << 20)
            # The first write is of an odd size, as when a server's first body bytes share a
            # record with its headers: the client's buffer then grows from no round number.
            part = min(size, 16000)
            try:
                while size > 0:
                    self.wfile.write(block[:part] if part < len(block) else block)
                    size -= part
                    part = min(size, len(block))
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

        def serve_file(self, path, mode=None):
            file = (root / path).resolve()
            if root not in file.parents or not file.is_file():
                self.send_error(404)
                return
            body = file.read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if mode != "nolength":
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "truncate":
                body = body[: len(body) // 2]
            self.wfile.write(body)
            self.close_connection = True

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # The handshake runs in the request's thread, so a stalled client holds up no other.
        def finish_request(self, request, client_address):
            with context.wrap_socket(request, server_side=True) as tls:
                super().finish_request(tls, client_address)

        def handle_error(self, request, client_address):
            pass  # clients that give up early (time-limit tests) are expected

    server = Server(("127.0.0.1", 0), Handler)
    port_file = Path(args.port_file)
    partial = port_file.with_suffix(".partial")
    partial.write_text(str(server.server_address[1]))
    os.replace(partial, port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
