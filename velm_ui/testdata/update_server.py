#!/usr/bin/python3
"""Loopback HTTPS server for the update-check tests.

Serves the routes of a JSON file that the test rewrites between cases:
    {"/path": {"status": 200, "headers": {"Location": "..."}, "body": "...", "delay": 0.0}}
A request whose Accept header is not "application/json" gets 406. Prints the bound port on
stdout once it listens, then serves until it is killed.
"""
import http.server
import json
import ssl
import sys
import time


def main():
    cert, key, routes_path = sys.argv[1:4]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            try:
                with open(routes_path, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path)
            if route is None:
                self.send_error(404)
                return
            if self.headers.get("Accept") != "application/json":
                self.send_error(406)
                return
            time.sleep(route.get("delay", 0))
            body = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
