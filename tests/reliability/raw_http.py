#!/usr/bin/python3
"""A loopback server for answers no HTTP server gives: raw bytes and resets.

  raw_http.py          # prints its port (127.0.0.1, chosen by the system)

Paths:
  /raw/HEX             sends the bytes HEX stands for, then closes
  /putreset/N          a PUT without body gets 200; a PUT with a body is
                       reset (RST) after N bytes of it arrived
  /drop                closes without answering
"""
import socket
import socketserver
import struct


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
        length = 0
        for h in lines[1:]:
            if h.lower().startswith("content-length:"):
                length = int(h.split(":", 1)[1].strip())
        parts = target.strip("/").split("/")
        if parts[0] == "raw" and len(parts) > 1:
            self.request.sendall(bytes.fromhex(parts[1]))
        elif parts[0] == "putreset":
            if length == 0:
                self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
                return
            limit = int(parts[1])
            received = len(rest)
            while received < limit:
                chunk = self.request.recv(min(65536, limit - received))
                if not chunk:
                    break
                received += len(chunk)
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # /drop and anything else: close at once.


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
