#!/usr/bin/env python3
"""A trace endpoint for the egress tests: HTTPS on 127.0.0.1 at a port the kernel picks.

Replies come from a JSON file of routes ({"/path": {"status": 200, "body": "...",
"set_cookie": "...", "seconds_per_byte": 0.05}}), read afresh for every request; a route
with "seconds_per_byte" sends its body one byte at a time at that pace. Every request is
appended to a log as one JSON line with the connection's peer address and port, so a test
can tell which way the request came.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body leave in one write: sent apart, the body would wait for the
        # client's delayed acknowledgement of the headers (Nagle's algorithm).
        disable_nagle_algorithm = True
        wbufsize = 1 << 16

        def do_GET(self):
            record = {
                "peer": self.client_address[0],
                "peer_port": self.client_address[1],
                "path": self.path,
                "host": self.headers.get("Host", ""),
                "user_agent": self.headers.get("User-Agent", ""),
                "cookie": self.headers.get("Cookie", ""),
            }
            with log_lock, open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
            with open(args.routes, encoding="utf-8") as f:
                routes = json.load(f)
            route = routes.get(self.path, {"status": 404, "body": "no such route\n"})
            body = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            if "set_cookie" in route:
                self.send_header("Set-Cookie", route["set_cookie"])
            self.end_headers()
            pace = route.get("seconds_per_byte")
            if not pace:
                self.wfile.write(body)
                self.wfile.flush()
                return
            self.wfile.flush()
            try:
                for i in range(len(body)):
                    time.sleep(pace)
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
            except OSError:
                pass  # the client gave up, as it should

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The handshake happens on the handler's thread, so one slow client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port = server.server_address[1]
    partial = args.port_file + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(str(port))
    os.rename(partial, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
