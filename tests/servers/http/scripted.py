#!/usr/bin/python3
"""A scripted HTTP server for answers a real server will not give on demand.

  scripted.py LOGFILE [CERT KEY]   # prints its port (127.0.0.1, chosen by the system)

With CERT and KEY (PEM files) it speaks HTTPS instead, with that certificate.

Every request is appended to LOGFILE as one JSON line: the request line, the
header lines in order, and the number of body bytes. A request with a body
whose head asks "Expect: 100-continue" gets "100 Continue" before its body is
read, as real servers do, except on the /quiet/, /refuse/ and /expect417/
paths. Paths:
  /status/N            answer N with a short body
  /body/N              200 with N bytes and a Content-Length
  /nolength/N          200 with N bytes, no Content-Length, then close
  /short/N/M           Content-Length N, only M bytes, then close
  /reset/N/M           Content-Length N, M bytes, then a reset (RST)
  /resetonce/N/M       the first GET of this path as /reset/N/M, later ones
                       N bytes whole
  /stall/N/M           Content-Length N, M bytes, then silence until closed
  /silent              read the request, never answer
  /put/A/B             the first PUT to this path is answered A, the next B
  /redirect/N          302 to /body/N on the same server
  /location/HEX        302 to the URL HEX stands for
  /authlocation/S/HEX  401 with a challenge of scheme S (basic, digest) to a
                       request without Authorization, else 302 as /location/
  /authlong/N          a Basic challenge to a request without Authorization,
                       else 302 to /body/7?p= and N letters x (same origin)
  /challenge/S         401 with a challenge of scheme S (basic, digest), or
                       407 with a proxy challenge for S = proxy (Basic),
                       proxydigest (Digest)
  /raw/HEX             sends the bytes HEX stands for, then closes
  /drop                closes without answering
  /nodav/P/HEX         PROPFIND answered P with an empty body; any other
                       method gets the bytes HEX stands for, then a close
  /davlist/N           207 multistatus: the folder itself, then N files
                       fI.txt of I bytes (WebDAV PROPFIND of depth 1)
  /ranged/N/TAG        N bytes with the entity tag "TAG", honouring Range
                       with If-Range as a server should: 206 from the asked
                       byte while If-Range names "TAG", 416 (bytes */N) from
                       byte N on, else 200 whole
  /norange/N           N bytes with the entity tag "n", whatever Range asks
  /liar/N              206 from the asked byte to N, whatever If-Range says,
                       with the entity tag "changed"
  /fromzero/N          206 of all N bytes (Content-Range from 0) to any Range,
                       with the entity tag "n"
  /putreset/N          a PUT without body gets 200; a PUT with a body is
                       reset (RST) after N bytes of it arrived
Odd answers about the response's own header block and timing:
  /interim/C[/F]       an interim answer C (1xx), then the final answer F with
                       a short body, or without F nothing more (close)
  /interimflood/MS     "100 Continue" every MS ms, never a final answer
  /headtrickle/MS      a whole 200 answer, one byte every MS ms
  /trailertrickle/MS   a chunked 200 whose body "ok" is whole at once, then a
                       40-byte trailer line every MS ms, for a minute
  /trickle/N/MS[/H]    Content-Length N, then one body byte every MS ms (the
                       first H bytes at once)
  /pace/N/C/MS         Content-Length N, then C body bytes every MS ms
  /length/N/V[/V...]   N body bytes, one Content-Length header per V (each
                       percent-decoded, "%20" for an empty one), then close
  /keepopen/N[/S]      HTTP/1.1 S (200) with Content-Length N and N bytes,
                       then the connection stays open until the client
                       closes it; a 3xx points to /body/N
  /bigheader/N         200 whose one header line holds N bytes
  /manyheaders/N       200 with N bytes of 1000-byte header lines
  /putstall            a PUT without body gets 200; a PUT with a body gets
                       its go-ahead, and then is neither read nor answered
  /slowchallenge/MS    without Authorization a Basic challenge with an empty
                       body, the connection closed MS ms later; with it 200
  /putinterim/C/A/B    every PUT is answered with the interim answer C first,
                       then A for the first PUT, B for the next (0: close)
  /keptchallenge/S/F   a request without the answer to it gets the challenge
                       of scheme S (basic, digest, proxy, proxydigest) as HTTP/1.1 with the
                       connection kept open, its body framed by F: empty
                       (Content-Length: 0), length (a body of known length)
                       or chunked; the next request on the connection is
                       served, and one that answers gets 200 "ok"
  /coded/K/N           200 with N pattern bytes in a coding K: te (sent as
                       "Transfer-Encoding: gzip, chunked"), deflate
                       ("Transfer-Encoding: deflate, chunked"), ce
                       ("Content-Encoding: gzip" with a Content-Length: the
                       stored bytes), bad (gzip announced, other bytes sent)
  /te/C/N/M            200 with N bytes in the transfer codings C, applied
                       in the order listed (gzip, deflate, rawdeflate: raw
                       deflate announced as deflate, or any other name,
                       which leaves the bytes as they are) and announced
                       as "Transfer-Encoding: C, chunked" in chunks of
                       1, 3, 1000 and 20000 bytes in turn; M: pattern (the
                       pattern bytes), zero (zero bytes), cut (the coded
                       pattern without its last 5 bytes), junk (with 5
                       bytes more), close (the pattern, unchunked, framed
                       by the connection's end)
Answers to a head that asks to continue:
  /quiet/N             never "100 Continue": the body is read when it comes,
                       then N
  /refuse/N            N at once to a head that asks to continue, its body
                       never read; a request that does not ask gets N after
                       its body
  /expect417/N         417 to a head that asks to continue; a request that
                       does not ask gets N after its body
A request in absolute form (through a proxy) is served by its path.
Anything else: 200, empty body.
"""
import functools
import gzip
import json
import socket
import urllib.parse
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

LOG = None
LOCK = threading.Lock()
PUT_COUNTS = {}


# How many PUTs to `target` came before this one (which it counts).
def earlier_puts(target):
    with LOCK:
        n = PUT_COUNTS.get(target, 0)
        PUT_COUNTS[target] = n + 1
    return n


def authorized(headers, proxy=False):
    name = "proxy-authorization:" if proxy else "authorization:"
    return any(h.lower().startswith(name) for h in headers)


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def encode(name, data):
    if name in ("gzip", "x-gzip"):
        return gzip.compress(data)
    if name == "deflate":
        return zlib.compress(data)
    if name == "rawdeflate":
        c = zlib.compressobj(wbits=-15)
        return c.compress(data) + c.flush()
    return data


@functools.lru_cache(maxsize=8)
def transfer_coded(codings, n, mode):
    data = bytes(n) if mode == "zero" else pattern(n)
    for name in codings:
        data = encode(name, data)
    return {"cut": data[:-5], "junk": data + b"junk!"}.get(mode, data)


def chunked(data):
    out, i, sizes = [], 0, (1, 3, 1000, 20000)
    while i < len(data):
        piece = data[i:i + sizes[len(out) % len(sizes)]]
        out.append(b"%x\r\n%s\r\n" % (len(piece), piece))
        i += len(piece)
    return b"".join(out) + b"0\r\n\r\n"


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
        asks = length > 0 and any(h.lower().replace(" ", "") == "expect:100-continue" for h in lines[1:])
        if asks and target.startswith(("/refuse/", "/expect417/")):
            # Answered before its body, which is never read.
            self.log(lines[0], lines[1:], 0)
            return lines[0], lines[1:], True
        if asks and not target.startswith("/quiet/"):
            self.interim(100)
        if target.startswith("/putstall") and length > 0:
            # Never reads the body nor answers: the sender's writes stall.
            time.sleep(60)
            return None
        parts = target.strip("/").split("/")
        reset_at = parts[1] if parts[0] == "putreset" else None
        if reset_at is not None and length > 0:
            # Reset in the middle of the body: the request is never answered.
            self.receive(len(rest), int(reset_at))
            self.reset()
            return None
        received = self.receive(len(rest), length)
        self.log(lines[0], lines[1:], received)
        return lines[0], lines[1:], False

    def log(self, line, headers, body):
        with LOCK:
            with open(LOG, "a") as f:
                f.write(json.dumps({"line": line, "headers": headers, "body": body}) + "\n")

    CHALLENGES = {
        "basic": (401, 'WWW-Authenticate: Basic realm="scripted"\r\n'),
        "digest": (401, 'WWW-Authenticate: Digest realm="scripted", nonce="5c1e9a", qop="auth"\r\n'),
        "proxy": (407, 'Proxy-Authenticate: Basic realm="scripted"\r\n'),
        "proxydigest": (407, 'Proxy-Authenticate: Digest realm="scripted", nonce="5c1e9a", qop="auth"\r\n'),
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
        line, headers, unread = req
        method, target = line.split(" ")[0], line.split(" ")[1]
        if method == "CONNECT":
            # A proxy that calls every answer to its challenge stale, as a
            # proxy that means never to open the tunnel may.
            self.send(407, b"", extra='Proxy-Authenticate: Digest realm="scripted", '
                                      f'nonce="{time.monotonic_ns():x}", stale=true\r\n')
            return
        if target.startswith("http://"):
            target = "/" + target.split("/", 3)[3] if target.count("/") > 2 else "/"
        parts = target.split("?")[0].split("#")[0].strip("/").split("/")
        kind = parts[0] if parts else ""
        nums = [int(p) for p in parts[1:] if p.isdigit()]
        if kind == "expect417" and unread:
            self.send(417, b"no expectations\n")
        elif kind in ("quiet", "refuse", "expect417"):
            self.send(nums[0], b"scripted status\n")
        elif kind == "status":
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
        elif kind == "resetonce":
            # Counted per path, as the PUTs of /put/ are.
            if earlier_puts(target) == 0:
                self.send(200, pattern(nums[1]), length=nums[0])
                time.sleep(0.1)
                self.reset()
            else:
                self.send(200, pattern(nums[0]))
        elif kind == "stall":
            self.send(200, pattern(nums[1]), length=nums[0])
            self.wait_for_close()
        elif kind == "silent":
            self.wait_for_close()
        elif kind == "put" and method == "PUT":
            n = earlier_puts(target)
            self.send(nums[0] if n == 0 else nums[1])
        elif kind == "davlist" and nums:
            folder = "/" + "/".join(parts) + "/"
            rows = ['<d:response><d:href>%s</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>'
                    '</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>'
                    % folder]
            for i in range(nums[0]):
                rows.append('<d:response><d:href>%sf%d.txt</d:href><d:propstat><d:prop><d:resourcetype/>'
                            '<d:getcontentlength>%d</d:getcontentlength><d:getlastmodified>Mon, 04 Jan 2027 '
                            '10:00:00 GMT</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status>'
                            '</d:propstat></d:response>' % (folder, i, i))
            body = ('<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">%s</d:multistatus>'
                    % "".join(rows)).encode()
            self.send("207", body, extra="Content-Type: application/xml\r\n")
        elif kind in ("ranged", "norange", "liar", "fromzero") and nums:
            self.ranged(kind, headers, nums[0], parts[2] if len(parts) > 2 else "n")
        elif kind == "nodav" and len(parts) > 2:
            if method == "PROPFIND":
                self.send(nums[0])
            else:
                self.request.sendall(bytes.fromhex(parts[2]))
        elif kind == "raw" and len(parts) > 1:
            self.request.sendall(bytes.fromhex(parts[1]))
        elif kind in ("putreset", "putstall"):
            self.send(200)
        elif kind == "location" and len(parts) > 1:
            self.send(302, b"", extra=f"Location: {bytes.fromhex(parts[1]).decode()}\r\n")
        elif kind == "authlocation" and len(parts) > 2:
            if authorized(headers):
                self.send(302, b"", extra=f"Location: {bytes.fromhex(parts[2]).decode()}\r\n")
            else:
                self.challenge(parts[1])
        elif kind == "authlong" and nums:
            if authorized(headers):
                self.send(302, b"", extra=f"Location: /body/7?p={'x' * nums[0]}\r\n")
            else:
                self.challenge("basic")
        elif kind == "challenge" and len(parts) > 1:
            self.challenge(parts[1])
        elif kind == "drop":
            pass
        elif self.odd_answer(method, target, headers, kind, parts, nums):
            pass
        elif kind == "redirect":
            self.send(302, b"", extra=f"Location: {self.body_url(nums[0])}\r\n")
        else:
            self.send(200)

    # A resource of n pattern bytes, its Range answered as `kind` says.
    def ranged(self, kind, headers, n, tag):
        asked = {k.lower(): v.strip() for k, v in (h.split(":", 1) for h in headers if ":" in h)}
        rng, if_range = asked.get("range", ""), asked.get("if-range")
        etag = '"changed"' if kind == "liar" else '"%s"' % tag
        start = int(rng[6:].split("-")[0]) if rng.startswith("bytes=") and rng[6:].split("-")[0].isdigit() else None
        data = pattern(n)
        if start is not None and kind == "fromzero":
            self.send(206, data, extra=f"ETag: {etag}\r\nContent-Range: bytes 0-{n - 1}/{n}\r\n")
        elif start is not None and kind == "liar":
            self.send(206, data[start:], extra=f"ETag: {etag}\r\nContent-Range: bytes {start}-{n - 1}/{n}\r\n")
        elif start is not None and kind == "ranged" and if_range in (None, etag):
            if start >= n:
                self.send(416, b"", extra=f"ETag: {etag}\r\nContent-Range: bytes */{n}\r\n")
            else:
                self.send(206, data[start:], extra=f"ETag: {etag}\r\nContent-Range: bytes {start}-{n - 1}/{n}\r\n")
        else:
            self.send(200, data, extra=f"ETag: {etag}\r\n")

    # This server's URL of /body/N.
    def body_url(self, n):
        host = self.request.getsockname()
        return f"http://{host[0]}:{host[1]}/body/{n}"

    def interim(self, code):
        self.request.sendall(f"HTTP/1.1 {code} Interim\r\n\r\n".encode())

    # The answers of the block above; False for a path that is none of them.
    def odd_answer(self, method, target, headers, kind, parts, nums):
        try:
            if kind == "interim":
                self.interim(nums[0])
                if len(nums) > 1:
                    self.send(nums[1], b"final\n")
            elif kind == "interimflood":
                for _ in range(60000 // max(1, nums[0])):
                    self.interim(100)
                    time.sleep(nums[0] / 1000)
            elif kind == "headtrickle":
                for b in b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok":
                    self.request.sendall(bytes([b]))
                    time.sleep(nums[0] / 1000)
            elif kind == "trailertrickle":
                self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n")
                for _ in range(60000 // max(1, nums[0])):
                    time.sleep(nums[0] / 1000)
                    self.request.sendall(b"X-Trailer: " + b"t" * 27 + b"\r\n")
            elif kind == "trickle":
                head = nums[2] if len(nums) > 2 else 0
                self.send(200, pattern(nums[0])[:head], length=nums[0])
                for b in pattern(nums[0])[head:]:
                    time.sleep(nums[1] / 1000)
                    self.request.sendall(bytes([b]))
            elif kind == "pace":
                self.send(200, b"", length=nums[0])
                body = pattern(nums[0])
                for at in range(0, nums[0], nums[1]):
                    time.sleep(nums[2] / 1000)
                    self.request.sendall(body[at:at + nums[1]])
            elif kind == "length":
                extra = "".join(f"Content-Length: {urllib.parse.unquote(v)}\r\n" for v in parts[2:])
                self.send(200, pattern(nums[0]), length=None, extra=extra)
            elif kind == "keepopen":
                status = nums[1] if len(nums) > 1 else 200
                where = f"Location: {self.body_url(nums[0])}\r\n" if status // 100 == 3 else ""
                self.request.sendall(f"HTTP/1.1 {status} Kept\r\n{where}Content-Length: {nums[0]}\r\n\r\n".encode()
                                     + pattern(nums[0]))
                self.wait_for_close()
            elif kind == "bigheader":
                self.request.sendall(b"HTTP/1.0 200 OK\r\nX-Big: ")
                for _ in range(nums[0] >> 16):
                    self.request.sendall(b"a" * 65536)
                self.request.sendall(b"\r\n\r\nok")
            elif kind == "manyheaders":
                self.request.sendall(b"HTTP/1.0 200 OK\r\n")
                for _ in range(nums[0] // 1000):
                    self.request.sendall(b"X-Filler: " + b"a" * 988 + b"\r\n")
                self.request.sendall(b"\r\nok")
            elif kind == "slowchallenge":
                if authorized(headers):
                    self.send(200, b"ok")
                else:
                    self.challenge("basic")
                    time.sleep(nums[0] / 1000)
            elif kind == "keptchallenge" and len(parts) > 2:
                if authorized(headers, parts[1].startswith("proxy")):
                    self.send(200, b"ok")
                    return True
                status, header = self.CHALLENGES[parts[1]]
                body = {"empty": b"", "length": b"<p>credentials, please</p>\n",
                        "chunked": b"1b\r\n<p>credentials, please</p>\n\r\n0\r\n\r\n"}[parts[2]]
                framing = ("Transfer-Encoding: chunked\r\n" if parts[2] == "chunked"
                           else f"Content-Length: {len(body)}\r\n")
                self.request.sendall(f"HTTP/1.1 {status} Kept\r\n{header}{framing}\r\n".encode() + body)
                self.handle()
            elif kind == "coded" and len(parts) > 2:
                data = pattern(nums[0])
                coded = {"te": gzip.compress(data), "deflate": zlib.compress(data), "ce": gzip.compress(data),
                         "bad": b"this is no gzip stream"}[parts[1]]
                if parts[1] == "ce":
                    self.request.sendall(f"HTTP/1.1 200 Coded\r\nContent-Encoding: gzip\r\n"
                                         f"Content-Length: {len(coded)}\r\nConnection: close\r\n\r\n".encode()
                                         + coded)
                else:
                    te = "deflate" if parts[1] == "deflate" else "gzip"
                    chunks = b"".join(b"%x\r\n%s\r\n" % (len(coded[i:i + 1000]), coded[i:i + 1000])
                                      for i in range(0, len(coded), 1000))
                    self.request.sendall(f"HTTP/1.1 200 Coded\r\nTransfer-Encoding: {te}, chunked\r\n"
                                         f"Connection: close\r\n\r\n".encode() + chunks + b"0\r\n\r\n")
            elif kind == "te" and len(parts) > 3 and parts[2].isdigit():
                codings = tuple(parts[1].split(","))
                body = transfer_coded(codings, int(parts[2]), parts[3])
                announced = ", ".join("deflate" if c == "rawdeflate" else c for c in codings)
                if parts[3] == "close":
                    self.request.sendall(f"HTTP/1.1 200 Coded\r\nTransfer-Encoding: {announced}\r\n"
                                         f"Connection: close\r\n\r\n".encode() + body)
                else:
                    self.request.sendall(f"HTTP/1.1 200 Coded\r\nTransfer-Encoding: {announced}, chunked\r\n"
                                         f"Connection: close\r\n\r\n".encode() + chunked(body))
            elif kind == "putinterim" and method == "PUT":
                n = earlier_puts(target)
                self.interim(nums[0])
                final = nums[1] if n == 0 else nums[2]
                if final:
                    self.send(final)
            else:
                return False
        except OSError:
            pass  # the client gave up first
        return True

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
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
