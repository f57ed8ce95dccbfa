#!/usr/bin/python3
"""Fake management server for tests.

Serves, on 127.0.0.1 only:
  * gRPC AgentService (plaintext, TLS, or mutual TLS),
  * HTTP/1.1 and (given a certificate) HTTPS for any method and path,
  * an admin HTTP port that scripts the answers and hands out the recorded requests.

Answers come from a script of rules (see Script.add for the rule format); every request is
recorded with its headers/metadata and body. Run it as a program (it prints one JSON line with
its ports when ready) or use the FakeServer class in-process.

The Python message classes are generated from proto/agent.proto with protoc at start.
"""

import argparse
import atexit
import json
import os
import signal
import sys
import threading
from concurrent import futures

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_grpc import GrpcHandler, load_stubs, read_file  # noqa: E402
from fake_http import LOOPBACK, JsonAdmin, QuietServer, ScriptedHandler, make_server_tls_context  # noqa: E402
from fake_script import Script, ScriptError  # noqa: E402

__all__ = ["FakeServer", "ScriptError", "load_stubs", "serve_until_signal", "main"]


class FakeServer:
    """The fake management server; start() binds every port on 127.0.0.1 (0 = chosen by the OS).

    cert/key enable HTTPS and are the gRPC server identity in "tls"/"mtls" mode.
    grpc_mode: "plaintext", "tls" or "mtls" (mtls requires client certificates signed by client_ca).
    https_client_cert: "none", "optional" or "required" (verified against client_ca).
    """

    def __init__(self, cert=None, key=None, client_ca=None, grpc_mode="plaintext", https_client_cert="none",
                 grpc_port=0, http_port=0, https_port=0, admin_port=0, default_status=404, gen_dir=None,
                 admin=True):
        if grpc_mode not in ("plaintext", "tls", "mtls"):
            raise ValueError("grpc_mode must be plaintext, tls or mtls")
        if grpc_mode != "plaintext" and not (cert and key):
            raise ValueError("gRPC TLS needs cert and key")
        if grpc_mode == "mtls" and not client_ca:
            raise ValueError("gRPC mutual TLS needs client_ca")
        self._opts = dict(cert=cert, key=key, client_ca=client_ca, grpc_mode=grpc_mode,
                          https_client_cert=https_client_cert, grpc_port=grpc_port, http_port=http_port,
                          https_port=https_port, admin_port=admin_port, gen_dir=gen_dir, admin=admin)
        self._default_status = default_status
        self.script_store = None
        self.grpc_port = self.http_port = self.https_port = self.admin_port = None
        self._servers = []
        self._grpc_server = None
        self._admin = None

    # -- lifecycle ----------------------------------------------------------------------------

    def start(self):
        import grpc
        o = self._opts
        pb2, _ = load_stubs(o["gen_dir"])
        self.pb2 = pb2
        self.script_store = Script({"Heartbeat": pb2.HeartbeatResponse, "SubmitDetection": pb2.DetectionAck},
                                   default_status=self._default_status)

        self._grpc_server = grpc.server(futures.ThreadPoolExecutor(max_workers=16, thread_name_prefix="fake-grpc"),
                                        handlers=[GrpcHandler(self.script_store, pb2)],
                                        options=[("grpc.so_reuseport", 0)])
        address = "%s:%d" % (LOOPBACK, o["grpc_port"])
        if o["grpc_mode"] == "plaintext":
            self.grpc_port = self._grpc_server.add_insecure_port(address)
        else:
            creds = grpc.ssl_server_credentials(
                [(read_file(o["key"]), read_file(o["cert"]))],
                root_certificates=read_file(o["client_ca"]) if o["grpc_mode"] == "mtls" else None,
                require_client_auth=o["grpc_mode"] == "mtls")
            self.grpc_port = self._grpc_server.add_secure_port(address, creds)
        if not self.grpc_port:
            raise OSError("cannot bind the gRPC port %s" % address)
        self._grpc_server.start()

        self._start_http(QuietServer(o["http_port"], ScriptedHandler, self.script_store), "http")
        if o["cert"] and o["key"]:
            ctx = make_server_tls_context(o["cert"], o["key"], o["client_ca"], o["https_client_cert"])
            self._start_http(QuietServer(o["https_port"], ScriptedHandler, self.script_store, ctx, "https"),
                             "https")
        if o["admin"]:
            self._admin = JsonAdmin(o["admin_port"], self._admin_routes())
            self.admin_port = self._admin.port
            self._admin.start()
        return self

    def _start_http(self, server, name):
        self._servers.append(server)
        setattr(self, name + "_port", server.server_address[1])
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, name="fake-" + name,
                         daemon=True).start()

    def stop(self):
        if self.script_store is not None:
            self.script_store.stop_holding()
        if self._admin is not None:
            self._admin.stop()
            self._admin = None
        for s in self._servers:
            s.shutdown()
            s.server_close()
        self._servers = []
        if self._grpc_server is not None:
            self._grpc_server.stop(grace=None).wait(5)
            self._grpc_server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def ports(self):
        return {"grpc": self.grpc_port, "http": self.http_port, "https": self.https_port, "admin": self.admin_port}

    # -- scripting and records ----------------------------------------------------------------

    def script(self, rule):
        """Adds a rule or a list of rules (format: see Script.add and the README of this directory)."""
        return self.script_store.add(rule)

    def set_default(self, answer):
        self.script_store.set_default(answer)

    def reset(self):
        self.script_store.reset()

    def requests(self, kind=None):
        """Recorded requests in arrival order; kind: "http", "grpc", "tls_error" or None for all."""
        return self.script_store.records(kind)

    def wait_for(self, count, kind=None, timeout=5.0):
        """Waits at most timeout seconds for count records of the kind; returns them (raises on timeout)."""
        ok, found = self.script_store.wait(count, kind, timeout)
        if not ok:
            raise TimeoutError("%d of %d %s records after %.1f s" % (len(found), count, kind or "", timeout))
        return found

    def _admin_routes(self):
        s = self.script_store

        def wait(q, _):
            ok, found = s.wait(int(q.get("count", "1")), q.get("kind") or None, float(q.get("timeout", "5")))
            return (200 if ok else 408), found

        return {
            ("POST", "/_script"): lambda q, b: (200, {"added": s.add(b)}),
            ("POST", "/_default"): lambda q, b: (s.set_default(b or {}), (200, {}))[1],
            ("POST", "/_reset"): lambda q, b: (s.reset(), (200, {}))[1],
            ("POST", "/_clear_requests"): lambda q, b: (s.clear_records(), (200, {}))[1],
            ("GET", "/_requests"): lambda q, b: (200, s.records(q.get("kind") or None)),
            ("GET", "/_http"): lambda q, b: (200, s.records("http")),
            ("GET", "/_grpc"): lambda q, b: (200, s.records("grpc")),
            ("GET", "/_wait"): wait,
            ("GET", "/_ports"): lambda q, b: (200, self.ports()),
        }


def serve_until_signal(start):
    """Runs a server as a program: start() gives the ready line's dict; ends on SIGTERM/SIGINT."""
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    ready = start()
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    while not done.wait(0.5):
        pass
    # A test fake needs no graceful shutdown: run the exit handlers (temporary files) and leave.
    atexit._run_exitfuncs()
    os._exit(0)


def main(argv=None):
    p = argparse.ArgumentParser(description="Fake management server (gRPC, HTTP, HTTPS) on 127.0.0.1")
    p.add_argument("--cert", help="server certificate (PEM); enables HTTPS")
    p.add_argument("--key", help="server private key (PEM)")
    p.add_argument("--client-ca", help="CA that client certificates must be signed by")
    p.add_argument("--grpc-mode", choices=("plaintext", "tls", "mtls"), default="plaintext")
    p.add_argument("--https-client-cert", choices=("none", "optional", "required"), default="none")
    p.add_argument("--grpc-port", type=int, default=0)
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--https-port", type=int, default=0)
    p.add_argument("--admin-port", type=int, default=0)
    p.add_argument("--default-status", type=int, default=404, help="status of unscripted HTTP answers")
    p.add_argument("--gen-dir", help="directory for the generated Python modules (default: a temp dir)")
    p.add_argument("--script", help="JSON file with rules to load at start")
    args = p.parse_args(argv)
    server = FakeServer(cert=args.cert, key=args.key, client_ca=args.client_ca, grpc_mode=args.grpc_mode,
                        https_client_cert=args.https_client_cert, grpc_port=args.grpc_port,
                        http_port=args.http_port, https_port=args.https_port, admin_port=args.admin_port,
                        default_status=args.default_status, gen_dir=args.gen_dir)

    def start():
        server.start()
        if args.script:
            with open(args.script) as f:
                server.script(json.load(f))
        return server.ports()

    serve_until_signal(start)
    return 0


if __name__ == "__main__":
    sys.exit(main())
