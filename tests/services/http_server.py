"""An HTTP server on the loopback address for the update tests.

Serves the folder given, prints the port it listens on and ends when its
standard input closes. A file whose name ends in ".500", and every path below
"/fail500/", is answered with HTTP 500; the request line of every request is appended to the file
"requests.log" beside the folder.
"""
import functools
import http.server
import os
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(os.path.dirname(self.directory.rstrip("/")), "requests.log"), "a") as f:
            f.write(self.requestline + "\n")
        if self.path.endswith(".500") or self.path.startswith("/fail500/"):
            self.send_error(500, "Internal test failure")
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    folder = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
