"""Rules that script the fake server's answers, and the record of the requests it received.

A rule either answers HTTP requests (matched by method and path) or gRPC calls (matched by the
method name); tests/fake_server/README.md gives the format.
"""

import base64
import gzip
import json
import re
import threading
import time

MAX_WAIT_SECONDS = 60.0


class ScriptError(ValueError):
    """A rule that cannot be used; the admin port answers 400 with its text."""


_HTTP_MATCH_KEYS = {"method", "path", "path_prefix", "path_regex"}
_HTTP_ANSWER_KEYS = {"status", "reason", "body", "body_b64", "json", "headers", "delay", "gzip",
                     "drop", "reset", "close", "generate"}
_GRPC_ANSWER_KEYS = {"response", "response_b64", "code", "message", "delay"}
_COMMON_KEYS = {"times", "sequence", "name"}


def _status_code(value):
    import grpc
    if isinstance(value, int):
        for code in grpc.StatusCode:
            if code.value[0] == value:
                return code
        raise ScriptError("unknown gRPC status code %d" % value)
    if isinstance(value, str):
        try:
            return grpc.StatusCode[value.upper()]
        except KeyError:
            raise ScriptError("unknown gRPC status code %r" % value) from None
    raise ScriptError("gRPC code must be a name or a number")


def _generated_body(given):
    """{"bytes": N or null, "fill": "text"}: a body of N bytes (null: one that never ends)
    made of `fill` repeated, written as it is sent and never held whole."""
    if not isinstance(given, dict) or set(given) - {"bytes", "fill"}:
        raise ScriptError("generate takes {\"bytes\": N or null, \"fill\": \"text\"}")
    size = given.get("bytes")
    if size is not None and (not isinstance(size, int) or isinstance(size, bool) or size < 0):
        raise ScriptError("generate.bytes must be a non-negative integer or null")
    fill = given.get("fill", "x")
    if not isinstance(fill, str) or not fill:
        raise ScriptError("generate.fill must be a non-empty string")
    return {"bytes": size, "fill": fill.encode()}


def _header_pairs(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    if isinstance(headers, list) and all(isinstance(p, (list, tuple)) and len(p) == 2 for p in headers):
        return [(str(k), str(v)) for k, v in headers]
    raise ScriptError("headers must be an object or a list of [name, value] pairs")


class Script:
    """Rules, the default HTTP answer, and the record of every request (thread-safe)."""

    DEFAULT_HTTP = {"status": 404, "body": "{}", "headers": [("Content-Type", "application/json")]}

    def __init__(self, response_types=None, default_status=404):
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._rules = []
        self._records = []
        self._seq = 0
        self._next_rule = 0
        self._response_types = response_types or {}
        self._initial_default = dict(self.DEFAULT_HTTP, status=default_status)
        self._default = self._compile_answer(dict(self._initial_default), grpc_method=None)

    # -- scripting ----------------------------------------------------------------------------

    def add(self, given):
        """Adds one rule, a list of rules, or {"rules": [...]}; returns the number of rules.

        Rules are tried in the order they were added; the first one that matches and is not
        used up answers. A rule with "times": N answers N requests, then no more. A rule with
        "sequence": [answer, ...] gives those answers to successive requests, one each; its last
        answer keeps answering ("times" applies to it; default: for ever).
        """
        if isinstance(given, dict) and set(given) == {"rules"}:
            given = given["rules"]
        rules = given if isinstance(given, list) else [given]
        compiled = []
        for rule in rules:
            compiled.extend(self._compile_rule(rule))
        with self._cond:
            for r in compiled:
                r["id"] = self._next_rule
                self._next_rule += 1
                self._rules.append(r)
        return len(compiled)

    def set_default(self, answer):
        """Replaces the answer given to HTTP requests that no rule matches."""
        compiled = self._compile_answer(dict(answer), grpc_method=None)
        with self._cond:
            self._default = compiled

    def hold(self, seconds):
        """The delay of an answer: ends early once the server stops, so that a held request
        never keeps the process from ending."""
        self._stopping.wait(seconds)

    def stop_holding(self):
        self._stopping.set()

    def reset(self):
        """Forgets rules, records and the default answer."""
        with self._cond:
            self._rules.clear()
            self._records.clear()
            self._default = self._compile_answer(dict(self._initial_default), grpc_method=None)

    def clear_records(self):
        with self._cond:
            self._records.clear()

    def _compile_rule(self, rule):
        if not isinstance(rule, dict):
            raise ScriptError("a rule must be a JSON object")
        is_grpc = "grpc" in rule
        match_keys = {"grpc"} if is_grpc else _HTTP_MATCH_KEYS
        answer_keys = _GRPC_ANSWER_KEYS if is_grpc else _HTTP_ANSWER_KEYS
        unknown = set(rule) - match_keys - answer_keys - _COMMON_KEYS
        if unknown:
            raise ScriptError("unknown rule keys: %s" % ", ".join(sorted(unknown)))
        times = rule.get("times")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ScriptError("times must be a positive integer")
        match = {"name": rule.get("name")}
        if is_grpc:
            method = rule["grpc"]
            if method != "*" and method not in self._response_types:
                raise ScriptError("unknown gRPC method %r" % method)
            match["grpc"] = method
        else:
            match["kind"] = "http"
            method = rule.get("method")
            match["method"] = method.upper() if isinstance(method, str) and method != "*" else None
            forms = [k for k in ("path", "path_prefix", "path_regex") if k in rule]
            if len(forms) > 1:
                raise ScriptError("give only one of path, path_prefix, path_regex")
            if forms:
                value = rule[forms[0]]
                if not isinstance(value, str):
                    raise ScriptError("%s must be a string" % forms[0])
                if forms[0] == "path_regex":
                    try:
                        match["regex"] = re.compile(value)
                    except re.error as e:
                        raise ScriptError("bad path_regex: %s" % e) from None
                else:
                    match[forms[0]] = value
        grpc_method = match.get("grpc")
        if "sequence" in rule:
            seq = rule["sequence"]
            if not isinstance(seq, list) or not seq:
                raise ScriptError("sequence must be a non-empty list of answers")
            base = {k: v for k, v in rule.items() if k in answer_keys}
            out = []
            for i, answer in enumerate(seq):
                if not isinstance(answer, dict):
                    raise ScriptError("each sequence entry must be an object")
                bad = set(answer) - answer_keys
                if bad:
                    raise ScriptError("unknown answer keys: %s" % ", ".join(sorted(bad)))
                last = i == len(seq) - 1
                out.append(dict(match, answer=self._compile_answer(dict(base, **answer), grpc_method),
                                remaining=(times if last else 1)))
            return out
        answer = {k: v for k, v in rule.items() if k in answer_keys}
        return [dict(match, answer=self._compile_answer(answer, grpc_method), remaining=times)]

    def _compile_answer(self, a, grpc_method):
        delay = a.get("delay", 0)
        if not isinstance(delay, (int, float)) or delay < 0 or delay > 600:
            raise ScriptError("delay must be a number of seconds between 0 and 600")
        if grpc_method is not None or any(k in a for k in ("response", "response_b64", "code")):
            out = {"delay": float(delay), "code": None, "message": a.get("message", ""), "bytes": None}
            if "code" in a:
                out["code"] = _status_code(a["code"])
            if "response_b64" in a:
                out["bytes"] = base64.b64decode(a["response_b64"], validate=True)
            elif "response" in a:
                if grpc_method in (None, "*"):
                    raise ScriptError("a JSON response needs a specific gRPC method")
                from google.protobuf import json_format
                msg = self._response_types[grpc_method]()
                try:
                    json_format.ParseDict(a["response"], msg)
                except json_format.ParseError as e:
                    raise ScriptError("bad response message: %s" % e) from None
                out["bytes"] = msg.SerializeToString()
            return out
        status = a.get("status", 200)
        if not isinstance(status, int) or not 100 <= status <= 999:
            raise ScriptError("status must be an integer 100..999")
        headers = _header_pairs(a.get("headers"))
        given = [k for k in ("body", "body_b64", "json", "generate") if k in a]
        if len(given) > 1:
            raise ScriptError("give only one of body, body_b64, json, generate")
        generate = None
        if "generate" in a:
            generate = _generated_body(a["generate"])
            if a.get("gzip"):
                raise ScriptError("a generated body cannot be gzipped")
        if "body_b64" in a:
            body = base64.b64decode(a["body_b64"], validate=True)
        elif "json" in a:
            body = json.dumps(a["json"]).encode()
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.append(("Content-Type", "application/json"))
        else:
            text = a.get("body", "")
            if not isinstance(text, str):
                raise ScriptError("body must be a string (use json for a JSON value)")
            body = text.encode()
        if a.get("gzip"):
            body = gzip.compress(body, mtime=0)
        return {"delay": float(delay), "status": status, "reason": a.get("reason"), "headers": headers,
                "body": body, "drop": bool(a.get("drop")), "reset": bool(a.get("reset")),
                "close": bool(a.get("close")), "generate": generate}

    # -- matching -----------------------------------------------------------------------------

    @staticmethod
    def _matches_http(rule, method, path):
        if rule.get("kind") != "http":
            return False
        if rule["method"] is not None and rule["method"] != method.upper():
            return False
        if "path" in rule:
            return path == rule["path"]
        if "path_prefix" in rule:
            return path.startswith(rule["path_prefix"])
        if "regex" in rule:
            return rule["regex"].fullmatch(path) is not None
        return True

    def _take(self, pred):
        with self._cond:
            for rule in self._rules:
                if rule["remaining"] == 0 or not pred(rule):
                    continue
                if rule["remaining"] is not None:
                    rule["remaining"] -= 1
                return rule["id"], rule["answer"]
        return None, None

    def answer_http(self, method, path):
        """Returns (rule id or None, answer) for an HTTP request, using up one use of the rule."""
        rule_id, answer = self._take(lambda r: self._matches_http(r, method, path))
        if answer is None:
            with self._cond:
                answer = self._default
        return rule_id, answer

    def answer_grpc(self, method):
        """Returns (rule id, answer) or (None, None) when no rule matches the gRPC method."""
        return self._take(lambda r: r.get("grpc") in (method, "*"))

    # -- records ------------------------------------------------------------------------------

    def record(self, rec):
        with self._cond:
            self._seq += 1
            rec["seq"] = self._seq
            rec["time"] = time.time()
            self._records.append(rec)
            self._cond.notify_all()
            return rec

    def update(self, rec, **fields):
        with self._cond:
            rec.update(fields)

    def records(self, kind=None):
        with self._cond:
            return [dict(r) for r in self._records if kind is None or r["kind"] == kind]

    def wait(self, count, kind=None, timeout=5.0):
        """Waits (bounded) until at least count records of the kind exist; returns (ok, records)."""
        deadline = time.monotonic() + min(max(timeout, 0.0), MAX_WAIT_SECONDS)
        with self._cond:
            while True:
                found = [dict(r) for r in self._records if kind is None or r["kind"] == kind]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return len(found) >= count, found
                self._cond.wait(left)
