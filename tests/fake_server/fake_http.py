"""HTTP/1.1 and HTTPS ports answering from a Script, and the plain JSON admin port."""

import base64
import http
import json
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_script import ScriptError

LOOPBACK = "127.0.0.1"
MAX_BODY = 64 * 1024 * 1024


def _cert_subject(cert):
    if not cert:
        return None
    parts = []
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            parts.append("%s=%s" % (key, value))
    return ",".join(parts)


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, port, handler, script, tls_context=None, scheme="http"):
        self.script = script
        self.tls_context = tls_context
        self.scheme = scheme
        super().__init__((LOOPBACK, port), handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            # The handshake runs in the handler thread, so a stuck client cannot block accept().
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (ssl.SSLError, ConnectionError, socket.timeout, OSError)):
            return
        super().handle_error(request, client_address)


class ScriptedHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeServer"
    sys_version = ""
    timeout = 30

    def log_message(self, format, *args):  # noqa: A002 - silence the per-request log
        pass

    def setup(self):
        super().setup()
        self.client_cert = None
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError) as e:
                self.server.script.record({"kind": "tls_error", "port": self.server.server_address[1],
                                           "error": str(e)})
                raise
            self.client_cert = _cert_subject(self.connection.getpeercert())

    def __getattr__(self, name):
        # Every method (GET, POST, PROPFIND, ...) goes to the same handler.
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks, total = [], 0
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_BODY:
                    raise ValueError("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        body = self._read_body()
        target = self.path
        path, _, query = target.partition("?")
        rec = {
            "kind": "http",
            "scheme": self.server.scheme,
            "port": self.server.server_address[1],
            "method": self.command,
            "target": target,
            "path": path,
            "query": query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "body_text": body.decode("utf-8", errors="replace"),
            "client_cert": self.client_cert,
        }
        if body:
            try:
                rec["json"] = json.loads(body)
            except ValueError:
                pass
        rule_id, answer = self.server.script.answer_http(self.command, path)
        rec["rule"] = rule_id
        self.server.script.record(rec)
        self._record = rec
        if answer["delay"]:
            self.server.script.hold(answer["delay"])
        if answer["reset"]:
            # Closing with a zero linger time sends a TCP reset instead of an orderly end.
            self.close_connection = True
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            except OSError:
                pass
            return
        if answer["drop"]:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._send(answer)

    def _send(self, answer):
        status = answer["status"]
        reason = answer["reason"]
        if reason is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = "Unknown"
        self.send_response_only(status, reason)
        has = {k.lower() for k, _ in answer["headers"]}
        if "date" not in has:
            self.send_header("Date", self.date_time_string())
        for k, v in answer["headers"]:
            self.send_header(k, v)
        body = answer["body"]
        generate = answer.get("generate")
        no_body = self.command == "HEAD" or status in (204, 304) or 100 <= status < 200
        length = len(body) if generate is None else generate["bytes"]
        if "content-length" not in has and not (status == 204 or 100 <= status < 200) and length is not None:
            self.send_header("Content-Length", str(length))
        if answer["close"] or (generate is not None and length is None):
            # A body without a length ends when the connection does.
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if no_body:
            pass
        elif generate is None:
            self.wfile.write(body)
        else:
            self._write_generated(generate)
        self.wfile.flush()

    def _write_generated(self, generate):
        """Writes the generated body piece by piece; stops when the client goes away. How
        much went out is added to the request's record as "body_sent"."""
        left = generate["bytes"]
        piece = generate["fill"] * max(1, 65536 // len(generate["fill"]))
        sent = 0
        try:
            while left is None or left > 0:
                chunk = piece if left is None or left >= len(piece) else piece[:left]
                self.wfile.write(chunk)
                sent += len(chunk)
                if left is not None:
                    left -= len(chunk)
        except (OSError, ValueError):
            self.close_connection = True
        finally:
            if self._record is not None:
                self.server.script.update(self._record, body_sent=sent)


def make_server_tls_context(cert, key, client_ca=None, client_cert="none", alpn=("http/1.1",)):
    """TLS settings of a server port. client_cert: "none", "optional" or "required"."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_cert != "none":
        if not client_ca:
            raise ValueError("client certificates need a client CA")
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED if client_cert == "required" else ssl.CERT_OPTIONAL
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx


class JsonAdmin:
    """Plain HTTP control port on 127.0.0.1; routes map (method, path) to fn(query, body) -> (status, obj)."""

    def __init__(self, port, routes):
        routes_ = routes

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 60

            def log_message(self, format, *args):  # noqa: A002
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length > 0 else b""
                path, _, query = self.path.partition("?")
                params = dict(p.split("=", 1) if "=" in p else (p, "") for p in query.split("&") if p)
                fn = routes_.get((self.command, path))
                if fn is None:
                    status, obj = 404, {"error": "no such admin route %s %s" % (self.command, path)}
                else:
                    try:
                        body = json.loads(raw) if raw.strip() else None
                        status, obj = fn(params, body)
                    except (ScriptError, ValueError, TypeError, KeyError) as e:
                        status, obj = 400, {"error": str(e)}
                data = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self.server = QuietServer(port, Handler, script=None)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="fake-admin", daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
