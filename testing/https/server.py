# A loopback HTTPS server for tests. Each GET is answered from the route file that the test
# wrote for its path (status, body, whether a Content-Length is sent); every request path is
# appended to requests.log. Prints its port, then serves until it is terminated.
#   server.py <folder> <certificate> <key>
import binascii
import http.server
import json
import os
import ssl
import sys

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    # Answers end with the connection, so a body without a length is still whole.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = binascii.hexlify(path.encode()).decode()
        try:
            with open(os.path.join(root, "routes", name + ".json")) as f:
                route = json.load(f)
        except FileNotFoundError:
            route = {"status": 404}
        body = b""
        if "body" in route:
            with open(os.path.join(root, "routes", name + ".body"), "rb") as f:
                body = f.read()
        self.send_response(route.get("status", 200))
        if route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
