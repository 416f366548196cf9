"""ctypes binding of libveltrine_shared.so for Python hosts.

    lib = veltrine.load()                  # VELTRINE_LIB or the loader's search path
    ctx = lib.context_create(4)            # the first one also starts the signal
                                           # handler, metrics timer and Lua plug-in
    lib.install_crash_handler()            # optional: stack trace on a fatal signal
    q = lib.queued_service(ctx, "127.0.0.1:8000")
    while True:
        bodies = q.read_upto(16, 5)        # list of bytes, pending on this thread
        q.write_many([(200, b) for b in bodies])

    ch = lib.channel(ctx, "http://token@127.0.0.1:9000/api;pool_size=4")
    answer = ch.request(b"body")           # bytes, or VeltrineError with the text
    ch.async_request(b"body", on_success, on_failure)   # one of them, later

Bodies are bytes (str is sent as UTF-8), batches are lists, errors raise
VeltrineError (or TypeError/ValueError for arguments the library would
refuse). The library is loaded with ctypes.CDLL, which releases the GIL while
a call blocks, so several host threads can wait in reads at once and library
threads can call back into Python.
"""

import ctypes
import ctypes.util
import itertools
import os
import struct
import threading
import traceback

__all__ = ["Buffer", "BufferArray", "Channel", "Library", "QueuedService", "VeltrineError", "load"]


class VeltrineError(RuntimeError):
    """An error the library reported (its ERROR log line has the details)."""


class Buffer(ctypes.Structure):
    # data is a void pointer so ctypes never stops at the first NUL byte.
    _fields_ = [("data", ctypes.c_void_p), ("code", ctypes.c_int), ("size", ctypes.c_int)]

    def bytes(self):
        if not self.data or self.size <= 0:
            return b""
        return ctypes.string_at(self.data, self.size)


class BufferArray(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(Buffer)), ("size", ctypes.c_int)]


PyCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
PyCallback2 = ctypes.CFUNCTYPE(None, Buffer)
# The reply is returned as an address: a c_char_p result of a callback would
# point into a Python object that is gone before the library reads it.
PyHandler = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p)

_INIT_FAILURE_SIGNAL_HANDLER = "_ZN3oru8veltrine24InitFailureSignalHandlerEv"

_INT_MAX = 2**31 - 1
_INT_MIN = -(2**31)


_LIB_FILE = "libveltrine_shared.so"


def _open_library(path=None):
    """The library at `path`, else at VELTRINE_LIB, else the one the dynamic
    loader finds (LD_LIBRARY_PATH, the ld.so cache, the default directories)."""
    path = path or os.environ.get("VELTRINE_LIB")
    if path:
        return ctypes.CDLL(path)
    try:
        return ctypes.CDLL(_LIB_FILE)
    except OSError as error:
        # A library installed under its versioned name only (the ld.so cache
        # knows libveltrine_shared.so.N) is found by its link name here.
        found = ctypes.util.find_library("veltrine_shared")
        if found:
            return ctypes.CDLL(found)
        raise OSError("%s not found: set VELTRINE_LIB to its path or install it where the dynamic "
                      "loader looks (%s)" % (_LIB_FILE, error)) from None


def _as_bytes(body, what="body"):
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    if isinstance(body, (bytearray, memoryview)):
        return bytes(body)
    raise TypeError("%s must be bytes or str, not %s" % (what, type(body).__name__))


def _as_int(value, what, low=_INT_MIN, high=_INT_MAX):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s %d is out of range [%d, %d]" % (what, value, low, high))
    return value


def _address_of(data):
    """Where the bytes of `data` (bytes) are, valid while `data` lives: the
    pointer a c_char_p holds, read through a c_void_p on the same memory
    (cheaper than ctypes.cast)."""
    return _void_p_on(ctypes.c_char_p(data)).value


_void_p_on = ctypes.c_void_p.from_buffer
_string_at = ctypes.string_at
_chain = itertools.chain.from_iterable
_accumulate = itertools.accumulate
_pairwise = itertools.pairwise


def _buffer_of(body, code=0):
    """A Buffer pointing into `body` (bytes), valid while `body` lives."""
    if len(body) > _INT_MAX:
        raise ValueError("body of %d bytes is too large" % len(body))
    return Buffer(_address_of(body), code, len(body))


def _reply_of(i, reply):
    """(code, bytes) of reply i of a batch answer, or the TypeError or
    ValueError that makes the answer unusable."""
    if isinstance(reply, tuple):
        if len(reply) != 2:
            raise ValueError("reply %d: expected (status, body), got %d items" % (i, len(reply)))
        return _as_int(reply[0], "status"), _as_bytes(reply[1])
    return 0, _as_bytes(reply)


class _Layouts:
    """struct.Struct and ctypes types whose size depends on the batch, made
    once per batch size (dict updates are atomic under the GIL)."""

    def __init__(self):
        self._offsets = {}  # k -> the k + 1 ints of a packed read
        self._buffers = {}  # k -> (k Buffers as bytes, Buffer * k)

    def offsets(self, count):
        layout = self._offsets.get(count)
        if layout is None:
            layout = self._offsets[count] = struct.Struct("%di" % (count + 1))
        return layout

    def buffers(self, count):
        layout = self._buffers.get(count)
        if layout is None:
            # Native alignment: "Pii" has Buffer's layout, also repeated.
            layout = self._buffers[count] = (struct.Struct("Pii" * count), Buffer * count)
        return layout


_layouts = _Layouts()


class QueuedService:
    """A queued service: host threads read requests and answer them.

    read() and read_upto() make the requests pending on the calling thread,
    which answers them with write(), error() or write_many() before its next
    read. read_with_id() parks the request under an id that any thread
    answers with write_with_id(). The service lives until the process ends.
    """

    def __init__(self, library, handle):
        self._library = library
        self._c = library.lib
        self.handle = handle
        # The batch calls, looked up once.
        self._read_packed = self._c.Veltrine_QueuedService_ReadUptoPacked
        self._write_many = self._c.Veltrine_QueuedService_WriteMany
        self._free = self._c.Veltrine_QueuedService_Free

    def _take(self, buf):
        try:
            data = buf.bytes()
            code = buf.code
        finally:
            self._c.Veltrine_QueuedService_Free(self.handle, buf)
        if code == -1:
            raise VeltrineError(data.decode("utf-8", "replace"))
        return data

    def read(self):
        """Blocks until a request is there; returns its body (bytes)."""
        return self._take(self._c.Veltrine_QueuedService_Read(self.handle))

    def read_with_id(self):
        """Blocks until a request is there; returns (id, body)."""
        ident = ctypes.c_int64(0)
        body = self._take(self._c.Veltrine_QueuedService_ReadWithID(self.handle, ctypes.byref(ident)))
        return ident.value, body

    def read_upto(self, n, timeout_ms):
        """Blocks for a first request, then gathers up to n of them until
        timeout_ms have passed since the first; returns a list of bodies
        (possibly empty when their connections closed meanwhile)."""
        if type(n) is not int or not 1 <= n <= _INT_MAX:
            n = _as_int(n, "n", 1)
        if type(timeout_ms) is not int or not _INT_MIN <= timeout_ms <= _INT_MAX:
            timeout_ms = _as_int(timeout_ms, "timeout_ms")
        # One block for the batch: one copy into Python, then a slice per body.
        block = self._read_packed(self.handle, n, timeout_ms)
        try:
            count = block.code
            raw = _string_at(block.data, block.size) if block.data and block.size > 0 else b""
        finally:
            self._free(self.handle, block)
        if count < 0:
            raise VeltrineError(raw.decode("utf-8", "replace"))
        ends = _layouts.offsets(count).unpack_from(raw)
        return [raw[start:end] for start, end in _pairwise(ends)]

    def write(self, body):
        """Answers this thread's single pending request with success."""
        body = _as_bytes(body)
        self._c.Veltrine_QueuedService_Write(self.handle, _buffer_of(body))

    def write_with_id(self, ident, body):
        """Answers the request parked under `ident` (from any thread)."""
        ident = ctypes.c_int64(_as_int(ident, "id", -(2**63), 2**63 - 1))
        body = _as_bytes(body)
        self._c.Veltrine_QueuedService_WriteWithID(self.handle, _buffer_of(body), ctypes.byref(ident))

    def error(self, code, text):
        """Answers every pending request of this thread with the status and text."""
        code = _as_int(code, "code")
        text = _as_bytes(text, "text")
        self._c.Veltrine_QueuedService_Error(self.handle, code, _buffer_of(text))

    def write_many(self, replies):
        """Answers the pending batch one to one. Each reply is a body
        (success) or a (status, body) pair; status 0 also means success."""
        codes = []
        bodies = []
        for reply in replies:
            # The usual shapes are checked inline; _reply_of does the rest.
            if type(reply) is bytes:
                code, body = 0, reply
            elif (type(reply) is tuple and len(reply) == 2 and type(reply[1]) is bytes and type(reply[0]) is int
                  and _INT_MIN <= reply[0] <= _INT_MAX):
                code, body = reply
            else:
                code, body = _reply_of(len(bodies), reply)
            codes.append(code)
            bodies.append(body)
        count = len(bodies)
        if not count:
            self._write_many(self.handle, BufferArray(None, 0))
            return
        # The bodies back to back in one bytes object (alive until the call
        # returns), the Buffers pointing into it packed in one go.
        joined = b"".join(bodies)
        sizes = list(map(len, bodies))
        if len(joined) > _INT_MAX and max(sizes) > _INT_MAX:
            raise ValueError("body of %d bytes is too large" % max(sizes))
        starts = _accumulate(sizes, initial=_address_of(joined))
        table, array = _layouts.buffers(count)
        buffers = array.from_buffer_copy(table.pack(*_chain(zip(starts, codes, sizes))))
        self._write_many(self.handle, BufferArray(buffers, count))

    def inject(self, path, handler, token=""):
        """Routes requests for exactly `path` to handler(body) -> reply, run on
        a network thread. A non-empty token guards the path. The request body
        reaches the handler up to its first NUL byte; a reply may hold none.
        An exception in the handler answers the client with 500."""
        replies = {}  # per OS thread: the last reply stays valid until copied

        def adapter(raw):
            try:
                reply = _as_bytes(handler(raw if raw is not None else b""), "handler reply")
                if b"\0" in reply:
                    raise ValueError("handler reply holds a NUL byte")
                buf = ctypes.create_string_buffer(reply)
                replies[threading.get_native_id()] = buf
                return ctypes.addressof(buf)
            except BaseException:  # nothing may cross into C
                traceback.print_exc()
                return None

        c_handler = PyHandler(adapter)
        self._library._keep(c_handler)
        self._c.Veltrine_QueuedService_Inject(self.handle, path.encode(), (token or "").encode(), c_handler)


class _CallbackPairs:
    """C callback pairs for asynchronous channel requests. A ctypes callback
    must stay alive while the library may still call it, and one must not be
    freed while it runs, so each pair is made once and handed out again once
    one of its callbacks has run: at most as many pairs exist as requests
    were outstanding at once."""

    def __init__(self, free_buffer):
        self._free_buffer = free_buffer
        self._lock = threading.Lock()
        self._waiting = []  # per pair: (on_success, on_failure) of its request, or None
        self._pairs = []    # per pair: (success, failure) C callbacks
        self._idle = []

    def take(self, on_success, on_failure):
        with self._lock:
            if self._idle:
                index = self._idle.pop()
            else:
                index = len(self._pairs)
                self._pairs.append(self._make(index))
                self._waiting.append(None)
            self._waiting[index] = (on_success, on_failure)
            return self._pairs[index]

    def _make(self, index):
        return (PyCallback2(lambda buf: self._fire(index, 0, buf)),
                PyCallback2(lambda buf: self._fire(index, 1, buf)))

    def _fire(self, index, which, buf):
        try:
            data = buf.bytes()
        finally:
            self._free_buffer(buf)
        with self._lock:
            waiting = self._waiting[index]
            self._waiting[index] = None
            if waiting is not None:
                self._idle.append(index)
        if waiting is None:
            return
        try:
            waiting[which](data)
        except BaseException:  # an exception must not cross into C
            traceback.print_exc()


class Channel:
    """A channel to another HTTP service over pooled keep-alive connections
    (see Library.channel). An empty body goes out as a GET, any other as a
    POST. The channel lives until the process ends."""

    def __init__(self, library, handle):
        self._library = library
        self._c = library.lib
        self.handle = handle

    def request(self, body):
        """Blocks until the answer: the body (bytes) of a 200 response;
        VeltrineError with the library's text otherwise (the response body
        for another status)."""
        body = _as_bytes(body)
        buf = self._c.Veltrine_Channel_Request(self.handle, _buffer_of(body))
        try:
            data, code = buf.bytes(), buf.code
        finally:
            self._c.Veltrine_QueuedService_Free(None, buf)
        if code == -1:
            raise VeltrineError(data.decode("utf-8", "replace"))
        return data

    def async_request(self, body, on_success, on_failure):
        """Returns once the body is handed to a connection; later exactly one
        of on_success(body) and on_failure(text) runs, with bytes, on a
        library thread. Their exceptions are printed."""
        body = _as_bytes(body)
        request = _buffer_of(body)  # points into body, which stays referenced until the call returns
        if not callable(on_success) or not callable(on_failure):
            raise TypeError("on_success and on_failure must be callable")
        success, failure = self._library._pairs.take(on_success, on_failure)
        self._c.Veltrine_Channel_AsyncRequest(self.handle, request, success, failure)


class Library:
    """The loaded library with typed entry points."""

    def __init__(self, path=None):
        # CDLL (not PyDLL) releases the GIL, so library threads can call back.
        self.lib = _open_library(path)
        self._callbacks = []  # callbacks must outlive every call into them
        self._lock = threading.Lock()
        self._libc = ctypes.CDLL(None)
        self._libc.free.argtypes = [ctypes.c_void_p]
        self._libc.free.restype = None
        self._declare()
        self._pairs = _CallbackPairs(lambda buf: self.lib.Veltrine_QueuedService_Free(None, buf))

    def _keep(self, callback):
        with self._lock:
            self._callbacks.append(callback)

    def _declare(self):
        lib = self.lib
        vp, cp, i = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        pid = ctypes.POINTER(ctypes.c_int64)
        table = {
            "Veltrine_Context_Create": ([i], vp),
            "Veltrine_Context_Stop": ([vp], None),
            "Veltrine_Context_Delete": ([vp], None),
            "Veltrine_Property_Get": ([cp, cp], vp),
            "Veltrine_Property_Put": ([cp, cp], None),
            "Veltrine_Property_Listen": ([cp, PyCallback], None),
            "Veltrine_Context_QueuedService": ([vp, cp], vp),
            "Veltrine_QueuedService_Read": ([vp], Buffer),
            "Veltrine_QueuedService_ReadWithID": ([vp, pid], Buffer),
            "Veltrine_QueuedService_ReadUpto": ([vp, i, i], BufferArray),
            "Veltrine_QueuedService_ReadUptoPacked": ([vp, i, i], Buffer),
            "Veltrine_QueuedService_Write": ([vp, Buffer], None),
            "Veltrine_QueuedService_WriteWithID": ([vp, Buffer, pid], None),
            "Veltrine_QueuedService_Error": ([vp, i, Buffer], None),
            "Veltrine_QueuedService_WriteMany": ([vp, BufferArray], None),
            "Veltrine_QueuedService_Free": ([vp, Buffer], None),
            "Veltrine_QueuedService_FreeArray": ([vp, BufferArray], None),
            "Veltrine_QueuedService_Inject": ([vp, cp, cp, PyHandler], None),
            "Veltrine_Context_Channel": ([vp, cp], vp),
            "Veltrine_Channel_Request": ([vp, Buffer], Buffer),
            "Veltrine_Channel_AsyncRequest": ([vp, Buffer, PyCallback2, PyCallback2], None),
            "current_loglevel": ([], i),
            "set_current_loglevel": ([i], None),
            "memory_diagnosis": ([], i),
            "memory_diagnosis_info": ([], cp),
            "get_interface_address": ([cp], cp),
            "stroke_get": ([], i),
            "stroke_set": ([i], i),
        }
        for name, (args, result) in table.items():
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = result
        # oru::veltrine::InitFailureSignalHandler() has C++ linkage.
        self._init_failure_signal_handler = getattr(lib, _INIT_FAILURE_SIGNAL_HANDLER)
        self._init_failure_signal_handler.argtypes = []
        self._init_failure_signal_handler.restype = None

    @property
    def build_version(self):
        return ctypes.c_char_p.in_dll(self.lib, "ORURPC_BUILD_VERSION").value.decode()

    # Contexts
    def context_create(self, num_threads):
        handle = self.lib.Veltrine_Context_Create(_as_int(num_threads, "num_threads"))
        if not handle:
            raise VeltrineError("Veltrine_Context_Create(%d) failed" % num_threads)
        return handle

    def context_stop(self, handle):
        self.lib.Veltrine_Context_Stop(handle)

    def context_delete(self, handle):
        self.lib.Veltrine_Context_Delete(handle)

    # Queued services
    def queued_service(self, ctx, endpoint=None):
        """A queued service on `endpoint` ("host:port", port "0" for a random
        one, or a socket path); None takes rpc.endpoint. rpc.token guards it
        when set. The bound TCP port is in the property rpc.port."""
        if not ctx:
            raise ValueError("no context")
        raw = None if endpoint is None else endpoint.encode()
        handle = self.lib.Veltrine_Context_QueuedService(ctx, raw)
        if not handle:
            raise VeltrineError("Veltrine_Context_QueuedService(%r) failed" % (endpoint,))
        return QueuedService(self, handle)

    # Channels
    def channel(self, ctx, url):
        """A channel on the context to url, "http://[token@]host[:port][/path]"
        with optional ";pool_size=N" (default 32) and ";timeout=MS" parameters;
        the user name is sent as the Authorization value."""
        if not ctx:
            raise ValueError("no context")
        handle = self.lib.Veltrine_Context_Channel(ctx, url.encode())
        if not handle:
            # The URL may carry a token: it is not repeated here.
            raise VeltrineError("Veltrine_Context_Channel failed (see its ERROR line)")
        return Channel(self, handle)

    # Properties
    def property_get(self, name, default=""):
        ptr = self.lib.Veltrine_Property_Get(name.encode(), str(default).encode())
        if not ptr:
            raise VeltrineError("Veltrine_Property_Get(%r) failed" % name)
        try:
            return ctypes.string_at(ptr).decode()
        finally:
            self._libc.free(ptr)

    def property_put(self, name, value):
        self.lib.Veltrine_Property_Put(name.encode(), str(value).encode())

    def property_listen(self, path, callback):
        """callback(text) runs on the writing thread; it must not raise."""

        def adapter(raw):
            try:
                callback(raw.decode() if raw is not None else "")
            except BaseException:  # an exception must not cross into C
                traceback.print_exc()

        c_callback = PyCallback(adapter)
        self._keep(c_callback)
        self.lib.Veltrine_Property_Listen(path.encode(), c_callback)

    # Crash handler
    def install_crash_handler(self):
        """Installs the crash handler: a fatal signal (SIGSEGV, SIGILL, SIGFPE,
        SIGABRT, SIGBUS, SIGTERM) prints a banner and the stack on standard
        error, then ends the process with that signal. Installing it again is
        cheap; note that it takes SIGTERM from the shutdown-signal handler."""
        self._init_failure_signal_handler()

    # Logging
    def loglevel(self):
        return self.lib.current_loglevel()

    def set_loglevel(self, level):
        self.lib.set_current_loglevel(level)


def load(path=None):
    return Library(path)
