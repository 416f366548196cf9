"""A scripted HTTP/1.1 peer in the test process, for the library's clients.

Each accepted connection is served on a thread of its own: requests (a head and a Content-Length
body) are read, kept raw with the index of their connection, and answered with what the script
returns for them. The peer counts its connections and the requests outstanding at once.
"""
import socket
import threading
import time


class Request:
    def __init__(self, raw, conn):
        self.raw = raw
        self.conn = conn  # index of the connection, in accept order
        self.at = time.monotonic()  # when it was read whole (CLOCK_MONOTONIC, as the hosts' steady clock)
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.line = lines[0]
        self.fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]

    def field_lines(self, name):
        return [value for key, value in self.fields if key.lower() == name.lower()]


class Reply:
    """Bytes to send after `delay` seconds. With close the peer closes after them; with idle_close it
    closes when no further request arrives within that many seconds."""

    def __init__(self, data, delay=0.0, close=False, idle_close=None):
        self.data, self.delay, self.close, self.idle_close = data, delay, close, idle_close


SILENCE = "silence"  # answer nothing; keep the connection until the client closes it
HANGUP = "hangup"    # close at once without an answer


def response(status=200, body=b"", headers=(), reason="OK"):
    """A response with a Content-Length."""
    lines = ["HTTP/1.1 %03d %s" % (status, reason), "Content-Length: %d" % len(body)]
    lines += ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunked(chunks, status=200):
    out = b"HTTP/1.1 %d OK\r\nTransfer-Encoding: chunked\r\n\r\n" % status
    for c in chunks:
        out += b"%x\r\n%s\r\n" % (len(c), c)
    return out + b"0\r\n\r\n"


def _content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


class ScriptedPeer:
    def __init__(self, script, host="127.0.0.1"):
        """Listens on host (a loopback address) at a free port."""
        self.script = script
        self.host = host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []
        self.connections = 0
        self.outstanding = 0
        self.max_outstanding = 0
        self.open = 0
        self.max_open = 0
        self._conns = []
        self._threads = []
        self._closing = False
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self._closing:
                    conn.close()
                    return
                index = self.connections
                self.connections += 1
                self.open += 1
                self.max_open = max(self.max_open, self.open)
                self._conns.append(conn)
                t = threading.Thread(target=self._serve, args=(conn, index), daemon=True)
                self._threads.append(t)
            t.start()

    def _read_request(self, conn, buf, idle=None):
        """(raw request, rest); raw is None once the client closed or nothing came within idle."""
        conn.settimeout(idle)
        try:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return None, buf
                buf += data
            conn.settimeout(None)
            head, _, rest = buf.partition(b"\r\n\r\n")
            want = _content_length(head)
            while len(rest) < want:
                data = conn.recv(65536)
                if not data:
                    return None, buf
                rest += data
        except (socket.timeout, OSError):
            return None, buf
        return head + b"\r\n\r\n" + rest[:want], rest[want:]

    def _serve(self, conn, index):
        buf = b""
        idle = None
        try:
            while True:
                raw, buf = self._read_request(conn, buf, idle)
                if raw is None:
                    return
                request = Request(raw, index)
                with self.lock:
                    self.requests.append(request)
                    self.outstanding += 1
                    self.max_outstanding = max(self.max_outstanding, self.outstanding)
                action = self.script(request)
                if action == SILENCE:
                    while conn.recv(65536):
                        pass
                if action in (SILENCE, HANGUP):
                    with self.lock:
                        self.outstanding -= 1
                    return
                if not isinstance(action, Reply):
                    action = Reply(action)
                if action.delay:
                    time.sleep(action.delay)
                with self.lock:
                    self.outstanding -= 1
                conn.sendall(action.data)
                if action.close:
                    return
                idle = action.idle_close
        except OSError:
            pass
        finally:
            with self.lock:
                self.open -= 1
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def on(self, conn):
        """The requests that arrived on connection `conn`."""
        with self.lock:
            return [r for r in self.requests if r.conn == conn]

    def close(self):
        with self.lock:
            self._closing = True
            conns = list(self._conns)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._acceptor.join(5)
        for t in self._threads:
            t.join(5)
