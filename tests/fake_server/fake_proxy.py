#!/usr/bin/python3
"""Fake HTTP proxy for tests, on 127.0.0.1 only.

Records every CONNECT request (target, headers) and every plain proxy request (absolute URL,
headers, body). In mode "tunnel" it forwards them when the target host is 127.0.0.1 and answers
403 otherwise; in mode "deny" it answers 403 to everything. An admin port (GET /_requests,
POST /_reset, POST /_mode {"mode": ...}, GET /_wait?count=N&timeout=S) controls it.
Run as a program it prints {"proxy": port, "admin": port} when ready.
"""

import argparse
import base64
import os
import select
import socket
import socketserver
import sys
import threading
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import LOOPBACK, JsonAdmin  # noqa: E402
from fake_script import Script  # noqa: E402
from fake_server import serve_until_signal  # noqa: E402

MAX_HEAD = 64 * 1024
IDLE_SECONDS = 30
CONNECT_SECONDS = 10


def _split_host_port(text, default_port):
    """Splits "host:port" or "[v6]:port"; gives (None, None) for a bad port."""
    if text.startswith("["):
        host, _, tail = text[1:].partition("]")
        port = tail[1:] if tail.startswith(":") else ""
    else:
        host, sep, port = text.rpartition(":")
        if not sep:
            host, port = text, ""
    if not port:
        return host, default_port
    return (host, int(port)) if port.isdigit() and 0 < int(port) < 65536 else (None, None)


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IDLE_SECONDS)
        head, rest = self._read_head(sock)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            self._reply(sock, 400, "Bad Request")
            return
        method, target, version = parts
        headers = [[k.strip(), v.strip()] for k, _, v in (line.partition(":") for line in lines[1:] if line)]
        proxy = self.server.owner
        if method.upper() == "CONNECT":
            host, port = _split_host_port(target, 443)
            rec = proxy.store.record({"kind": "connect", "target": target, "headers": headers,
                                      "version": version, "action": None})
            if not proxy.allowed(host):
                proxy.store.update(rec, action="deny")
                self._reply(sock, 403, "Forbidden")
                return
            try:
                upstream = socket.create_connection((host, port), timeout=CONNECT_SECONDS)
            except OSError as e:
                proxy.store.update(rec, action="error", error=str(e))
                self._reply(sock, 502, "Bad Gateway")
                return
            proxy.store.update(rec, action="tunnel")
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            self._relay(sock, upstream)
            return

        length = 0
        for k, v in headers:
            if k.lower() == "content-length":
                length = int(v or 0)
        body = rest
        while len(body) < length:
            chunk = sock.recv(min(65536, length - len(body)))
            if not chunk:
                break
            body += chunk
        rec = proxy.store.record({"kind": "http", "method": method, "target": target, "headers": headers,
                                  "version": version, "body_b64": base64.b64encode(body).decode(),
                                  "action": None})
        try:
            url = urlsplit(target)
            upstream_port = url.port or 80
        except ValueError:
            url, upstream_port = None, None
        if url is None or url.scheme != "http" or not url.hostname or not proxy.allowed(url.hostname):
            proxy.store.update(rec, action="deny")
            self._reply(sock, 403, "Forbidden")
            return
        try:
            upstream = socket.create_connection((url.hostname, upstream_port), timeout=CONNECT_SECONDS)
        except OSError as e:
            proxy.store.update(rec, action="error", error=str(e))
            self._reply(sock, 502, "Bad Gateway")
            return
        proxy.store.update(rec, action="forward")
        origin = url.path or "/"
        if url.query:
            origin += "?" + url.query
        out = ["%s %s %s" % (method, origin, version)]
        for k, v in headers:
            if k.lower() not in ("proxy-connection", "proxy-authorization", "connection", "keep-alive"):
                out.append("%s: %s" % (k, v))
        out.append("Connection: close")
        upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body[:length])
        self._relay(sock, upstream, until_upstream_closes=True)

    @staticmethod
    def _read_head(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            if len(data) > MAX_HEAD:
                return None, None
            try:
                chunk = sock.recv(4096)
            except OSError:
                return None, None
            if not chunk:
                return None, None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        return head, rest

    @staticmethod
    def _reply(sock, status, reason):
        try:
            sock.sendall(("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                          % (status, reason)).encode())
        except OSError:
            pass

    @staticmethod
    def _relay(client, upstream, until_upstream_closes=False):
        socks = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(socks, [], [], IDLE_SECONDS)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        if s is upstream or not until_upstream_closes:
                            return
                        socks = [upstream]
                        continue
                    (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class FakeProxy:
    """The fake proxy; mode "tunnel" (forward to 127.0.0.1 only) or "deny" (403 for all)."""

    def __init__(self, mode="tunnel", port=0, admin_port=0, admin=True):
        self.set_mode(mode)
        self.store = Script()
        self._port = port
        self._admin_port = admin_port
        self._want_admin = admin
        self.port = self.admin_port = None
        self._server = None
        self._admin = None

    def set_mode(self, mode):
        if mode not in ("tunnel", "deny"):
            raise ValueError("mode must be tunnel or deny")
        self.mode = mode

    def allowed(self, host):
        return self.mode == "tunnel" and host == LOOPBACK

    def start(self):
        self._server = _ProxyServer((LOOPBACK, self._port), _ProxyHandler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, name="fake-proxy",
                         daemon=True).start()
        if self._want_admin:
            self._admin = JsonAdmin(self._admin_port, self._admin_routes())
            self.admin_port = self._admin.port
            self._admin.start()
        return self

    def stop(self):
        if self._admin is not None:
            self._admin.stop()
            self._admin = None
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def requests(self, kind=None):
        """Recorded requests; kind: "connect", "http" or None for all."""
        return self.store.records(kind)

    def wait_for(self, count, kind=None, timeout=5.0):
        ok, found = self.store.wait(count, kind, timeout)
        if not ok:
            raise TimeoutError("%d of %d proxy records after %.1f s" % (len(found), count, timeout))
        return found

    def reset(self):
        self.store.reset()

    def _admin_routes(self):
        def wait(q, _):
            ok, found = self.store.wait(int(q.get("count", "1")), q.get("kind") or None,
                                        float(q.get("timeout", "5")))
            return (200 if ok else 408), found

        def mode(q, body):
            self.set_mode((body or {}).get("mode", ""))
            return 200, {"mode": self.mode}

        return {
            ("GET", "/_requests"): lambda q, b: (200, self.store.records(q.get("kind") or None)),
            ("POST", "/_reset"): lambda q, b: (self.store.reset(), (200, {}))[1],
            ("POST", "/_mode"): mode,
            ("GET", "/_wait"): wait,
            ("GET", "/_ports"): lambda q, b: (200, {"proxy": self.port, "admin": self.admin_port}),
        }


def main(argv=None):
    p = argparse.ArgumentParser(description="Fake HTTP proxy on 127.0.0.1")
    p.add_argument("--mode", choices=("tunnel", "deny"), default="tunnel")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--admin-port", type=int, default=0)
    args = p.parse_args(argv)
    proxy = FakeProxy(mode=args.mode, port=args.port, admin_port=args.admin_port)

    def start():
        proxy.start()
        return {"proxy": proxy.port, "admin": proxy.admin_port}

    serve_until_signal(start)
    return 0


if __name__ == "__main__":
    sys.exit(main())
