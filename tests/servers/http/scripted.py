#!/usr/bin/python3
"""A scripted HTTP server for answers a real server will not give on demand.

  scripted.py LOGFILE      # prints its port (127.0.0.1, chosen by the system)

Every request is appended to LOGFILE as one JSON line: the request line, the
header lines in order, and the number of body bytes. Paths:
  /status/N            answer N with a short body
  /body/N              200 with N bytes and a Content-Length
  /nolength/N          200 with N bytes, no Content-Length, then close
  /short/N/M           Content-Length N, only M bytes, then close
  /reset/N/M           Content-Length N, M bytes, then a reset (RST)
  /stall/N/M           Content-Length N, M bytes, then silence until closed
  /silent              read the request, never answer
  /put/A/B             the first PUT to this path is answered A, the next B
  /redirect/N          302 to /body/N on the same server
  /location/HEX        302 to the URL HEX stands for
  /authlocation/S/HEX  401 with a challenge of scheme S (basic, digest) to a
                       request without Authorization, else 302 as /location/
  /challenge/S         401 with a challenge of scheme S (basic, digest), or
                       407 with a Basic proxy challenge for S = proxy
  /raw/HEX             sends the bytes HEX stands for, then closes
  /drop                closes without answering
  /putreset/N          a PUT without body gets 200; a PUT with a body is
                       reset (RST) after N bytes of it arrived
Anything else: 200, empty body.
"""
import json
import socket
import socketserver
import struct
import sys
import threading
import time

LOG = None
LOCK = threading.Lock()
PUT_COUNTS = {}


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for h in lines[1:]:
            if h.lower().startswith("content-length:"):
                length = int(h.split(":", 1)[1].strip())
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
        if target.startswith("/putreset/") and length > 0:
            # Reset in the middle of the body: the request is never answered.
            self.receive(len(rest), int(target.split("/")[2]))
            self.reset()
            return None
        received = self.receive(len(rest), length)
        with LOCK:
            with open(LOG, "a") as f:
                f.write(json.dumps({"line": lines[0], "headers": lines[1:],
                                    "body": received}) + "\n")
        return lines[0], lines[1:]

    CHALLENGES = {
        "basic": (401, 'WWW-Authenticate: Basic realm="scripted"\r\n'),
        "digest": (401, 'WWW-Authenticate: Digest realm="scripted", nonce="5c1e9a", qop="auth"\r\n'),
        "proxy": (407, 'Proxy-Authenticate: Basic realm="scripted"\r\n'),
    }

    def challenge(self, scheme):
        status, header = self.CHALLENGES[scheme]
        self.send(status, b"", extra=header)

    # Reads on until `limit` bytes of the body are in; how many arrived.
    def receive(self, received, limit):
        while received < limit:
            chunk = self.request.recv(min(1 << 20, limit - received))
            if not chunk:
                break
            received += len(chunk)
        return received

    def reset(self):
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    def send(self, status, body=b"", length=True, extra=""):
        head = f"HTTP/1.0 {status} Scripted\r\nConnection: close\r\n{extra}"
        if length is True:
            head += f"Content-Length: {len(body)}\r\n"
        elif length is not None:
            head += f"Content-Length: {length}\r\n"
        self.request.sendall(head.encode() + b"\r\n" + body)

    def handle(self):
        req = self.read_request()
        if not req:
            return
        line, headers = req
        method, target = line.split(" ")[0], line.split(" ")[1]
        parts = target.split("?")[0].split("#")[0].strip("/").split("/")
        kind = parts[0] if parts else ""
        nums = [int(p) for p in parts[1:] if p.isdigit()]
        if kind == "status":
            self.send(nums[0], b"scripted status\n")
        elif kind == "body":
            self.send(200, pattern(nums[0]))
        elif kind == "nolength":
            self.send(200, pattern(nums[0]), length=None)
        elif kind == "short":
            self.send(200, pattern(nums[1]), length=nums[0])
        elif kind == "reset":
            self.send(200, pattern(nums[1]), length=nums[0])
            time.sleep(0.1)
            self.reset()
        elif kind == "stall":
            self.send(200, pattern(nums[1]), length=nums[0])
            self.wait_for_close()
        elif kind == "silent":
            self.wait_for_close()
        elif kind == "put" and method == "PUT":
            with LOCK:
                n = PUT_COUNTS.get(target, 0)
                PUT_COUNTS[target] = n + 1
            self.send(nums[0] if n == 0 else nums[1])
        elif kind == "raw" and len(parts) > 1:
            self.request.sendall(bytes.fromhex(parts[1]))
        elif kind == "putreset":
            self.send(200)
        elif kind == "location" and len(parts) > 1:
            self.send(302, b"", extra=f"Location: {bytes.fromhex(parts[1]).decode()}\r\n")
        elif kind == "authlocation" and len(parts) > 2:
            if any(h.lower().startswith("authorization:") for h in headers):
                self.send(302, b"", extra=f"Location: {bytes.fromhex(parts[2]).decode()}\r\n")
            else:
                self.challenge(parts[1])
        elif kind == "challenge" and len(parts) > 1:
            self.challenge(parts[1])
        elif kind == "drop":
            pass
        elif kind == "redirect":
            host = self.request.getsockname()
            self.send(302, b"", extra=f"Location: http://{host[0]}:{host[1]}/body/{nums[0]}\r\n")
        else:
            self.send(200)

    def wait_for_close(self):
        self.request.settimeout(60)
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global LOG
    LOG = sys.argv[1]
    open(LOG, "w").close()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
