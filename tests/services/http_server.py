"""An HTTP server on the loopback address for the update tests.

Serves the folder given, prints the port it listens on and ends when its
standard input closes. A file whose name ends in ".500", and every path below
"/fail500/", is answered with HTTP 500; "/slow/N" sends an announced 1000
bytes at 2 bytes a second; "/redirect?to=URL" answers 302 to URL. The request
line of every request is appended to the file "requests.log" beside the
folder. With --cert and --key it speaks HTTPS.
"""
import argparse
import functools
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(os.path.dirname(self.directory.rstrip("/")), "requests.log"), "a") as f:
            f.write(self.requestline + "\n")
        if self.path.endswith(".500") or self.path.startswith("/fail500/"):
            self.send_error(500, "Internal test failure")
            return
        if self.path.startswith("/slow/"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(500):
                    self.wfile.write(b"xx")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if self.path.startswith("/redirect?"):
            to = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)["to"][0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=a.folder))
    server.daemon_threads = True
    if a.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
