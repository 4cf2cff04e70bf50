"""A loopback HTTP server that plays the broker in tests and in the demo.

It records the method, path and raw body of every request and answers with
the JSON set for the path (or with what a handler returns for the request).
"""
import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Request:
    method: str
    path: str
    body: bytes
    headers: dict

    def json(self):
        return json.loads(self.body)


class Broker:
    def __init__(self):
        self.requests = []
        self._answers = {}
        self._lock = threading.Lock()
        broker = self

        class Handler(BaseHTTPRequestHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, body, dict(self.headers))
                with broker._lock:
                    broker.requests.append(req)
                    answer = broker._answers.get(self.path)
                status, payload = 404, {"success": "false", "result": {"msg": "no answer set"}}
                if answer is not None:
                    status, payload = answer(req) if callable(answer) else answer
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = _serve

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = None

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def answer(self, path, payload=None, *, status=200, handler=None):
        """Sets the answer for a path: a JSON-able payload, raw bytes, or a
        handler(request) -> (status, payload)."""
        with self._lock:
            self._answers[path] = handler if handler else (status, payload)

    def last(self, path=None):
        with self._lock:
            reqs = [r for r in self.requests if path is None or r.path == path]
        return reqs[-1] if reqs else None

    def clear(self, *paths):
        """Forgets the requests; each of `paths` answers a null payload again."""
        with self._lock:
            self.requests.clear()
            for path in paths:
                self._answers[path] = (200, None)

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
