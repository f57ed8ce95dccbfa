"""The gRPC AgentService of the fake server: message modules generated at start, and a generic
handler that records every call and answers from a Script."""

import base64
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "proto"))
PROTOC = "/usr/bin/protoc"
GRPC_PYTHON_PLUGIN = "/usr/bin/grpc_python_plugin"
SERVICE = "zelto.agent.AgentService"

_stubs_lock = threading.Lock()
_stubs = None


def load_stubs(gen_dir=None):
    """Generates (once per process) and imports the message and service modules.

    Returns (agent_pb2, agent_pb2_grpc). gen_dir: where the modules go and stay; when None a
    temporary directory is used and removed as soon as the modules are loaded.
    """
    global _stubs
    with _stubs_lock:
        if _stubs is not None:
            return _stubs
        temporary = gen_dir is None
        if temporary:
            gen_dir = tempfile.mkdtemp(prefix="zelto-fake-proto-")
        os.makedirs(gen_dir, exist_ok=True)
        cmd = [PROTOC, "-I", PROTO_DIR]
        if os.path.isdir("/usr/include/google/protobuf"):
            cmd += ["-I", "/usr/include"]
        cmd += [
            "--python_out=" + gen_dir,
            "--grpc_python_out=" + gen_dir,
            "--plugin=protoc-gen-grpc_python=" + GRPC_PYTHON_PLUGIN,
            os.path.join(PROTO_DIR, "agent.proto"),
        ]
        try:
            subprocess.run(cmd, check=True, timeout=60)
            sys.path.insert(0, gen_dir)
            try:
                pb2 = importlib.import_module("agent_pb2")
                pb2_grpc = importlib.import_module("agent_pb2_grpc")
            finally:
                sys.path.remove(gen_dir)
        finally:
            if temporary:
                shutil.rmtree(gen_dir, ignore_errors=True)
        _stubs = (pb2, pb2_grpc)
        return _stubs


def _default_grpc_answer(pb2, method, request):
    if method == "Heartbeat":
        resp = pb2.HeartbeatResponse(success=True)
        resp.timestamp.GetCurrentTime()
    else:
        resp = pb2.DetectionAck(detection_id=getattr(request, "detection_id", ""), acknowledged=True,
                                action_required="none")
    return resp.SerializeToString()


class GrpcHandler:
    """Generic handler: known methods answer from the script, anything else is UNIMPLEMENTED."""

    def __init__(self, script, pb2):
        import grpc
        self._grpc = grpc
        self._script = script
        self._pb2 = pb2
        self._request_types = {"Heartbeat": pb2.HeartbeatRequest, "SubmitDetection": pb2.DetectionResult}

    def service(self, handler_call_details):
        path = handler_call_details.method
        return self._grpc.unary_unary_rpc_method_handler(
            lambda raw, context: self._call(path, raw, context))

    def _call(self, path, raw, context):
        from google.protobuf import json_format
        grpc = self._grpc
        prefix = "/" + SERVICE + "/"
        method = path[len(prefix):] if path.startswith(prefix) else None
        metadata = []
        for key, value in context.invocation_metadata():
            if isinstance(value, bytes):
                value = base64.b64encode(value).decode()
            metadata.append([key, value])
        try:
            authority = context._rpc_event.call_details.host  # not offered by the public API
            authority = authority.decode("latin-1") if isinstance(authority, bytes) else authority
        except AttributeError:
            authority = None
        remaining = context.time_remaining()
        auth = {k: [v.decode("latin-1") if isinstance(v, bytes) else v for v in vals]
                for k, vals in context.auth_context().items() if not k.startswith("x509_pem")}
        rec = {
            "kind": "grpc",
            "path": path,
            "method": method if method in self._request_types else None,
            "metadata": metadata,
            "authority": authority,
            "peer": context.peer(),
            "auth_context": auth,
            "deadline_seconds": remaining if remaining is not None and remaining < 1e8 else None,
            "raw_b64": base64.b64encode(raw).decode(),
            "request": None,
            "decode_error": None,
        }
        request = None
        if rec["method"] is not None:
            try:
                request = self._request_types[method].FromString(raw)
                rec["request"] = json_format.MessageToDict(request, preserving_proto_field_name=True)
            except Exception as e:  # noqa: BLE001 - any decode failure is part of the record
                rec["decode_error"] = str(e)
        rule_id, answer = (None, None) if rec["method"] is None else self._script.answer_grpc(method)
        rec["rule"] = rule_id
        self._script.record(rec)
        if rec["method"] is None:
            self._script.update(rec, answered="UNIMPLEMENTED")
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "unknown method " + path)
        if answer is not None and answer["delay"]:
            self._script.hold(answer["delay"])
        if answer is not None and answer["code"] is not None and answer["code"] != grpc.StatusCode.OK:
            self._script.update(rec, answered=answer["code"].name)
            context.abort(answer["code"], answer["message"])
        self._script.update(rec, answered="OK")
        if answer is not None and answer["bytes"] is not None:
            return answer["bytes"]
        return _default_grpc_answer(self._pb2, method, request)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()
