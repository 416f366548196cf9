"""ctypes binding of libveltrine_shared.so for Python hosts."""

import ctypes
import os

__all__ = ["Buffer", "BufferArray", "Library", "load"]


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
PyHandler = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p)


def _default_path():
    return os.environ.get("VELTRINE_LIB", "libveltrine_shared.so")


class Library:
    """The loaded library with typed entry points."""

    def __init__(self, path=None):
        # CDLL (not PyDLL) releases the GIL, so library threads can call back.
        self.lib = ctypes.CDLL(path or _default_path())
        self._callbacks = []  # callbacks must outlive every call into them
        self._libc = ctypes.CDLL(None)
        self._libc.free.argtypes = [ctypes.c_void_p]
        self._declare()

    def _declare(self):
        lib = self.lib
        lib.Veltrine_Context_Create.argtypes = [ctypes.c_int]
        lib.Veltrine_Context_Create.restype = ctypes.c_void_p
        lib.Veltrine_Context_Stop.argtypes = [ctypes.c_void_p]
        lib.Veltrine_Context_Stop.restype = None
        lib.Veltrine_Context_Delete.argtypes = [ctypes.c_void_p]
        lib.Veltrine_Context_Delete.restype = None
        lib.Veltrine_Property_Get.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.Veltrine_Property_Get.restype = ctypes.c_void_p
        lib.Veltrine_Property_Put.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.Veltrine_Property_Put.restype = None
        lib.Veltrine_Property_Listen.argtypes = [ctypes.c_char_p, PyCallback]
        lib.Veltrine_Property_Listen.restype = None
        lib.current_loglevel.restype = ctypes.c_int
        lib.set_current_loglevel.argtypes = [ctypes.c_int]
        lib.memory_diagnosis.restype = ctypes.c_int
        lib.memory_diagnosis_info.restype = ctypes.c_char_p
        lib.get_interface_address.argtypes = [ctypes.c_char_p]
        lib.get_interface_address.restype = ctypes.c_char_p
        lib.stroke_get.restype = ctypes.c_int
        lib.stroke_set.argtypes = [ctypes.c_int]
        lib.stroke_set.restype = ctypes.c_int

    @property
    def build_version(self):
        return ctypes.c_char_p.in_dll(self.lib, "ORURPC_BUILD_VERSION").value.decode()

    # Contexts
    def context_create(self, num_threads):
        handle = self.lib.Veltrine_Context_Create(num_threads)
        if not handle:
            raise RuntimeError("Veltrine_Context_Create(%d) failed" % num_threads)
        return handle

    def context_stop(self, handle):
        self.lib.Veltrine_Context_Stop(handle)

    def context_delete(self, handle):
        self.lib.Veltrine_Context_Delete(handle)

    # Properties
    def property_get(self, name, default=""):
        ptr = self.lib.Veltrine_Property_Get(name.encode(), default.encode())
        if not ptr:
            raise RuntimeError("Veltrine_Property_Get(%r) failed" % name)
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
            except Exception:  # an exception must not cross into C
                import traceback

                traceback.print_exc()

        c_callback = PyCallback(adapter)
        self._callbacks.append(c_callback)
        self.lib.Veltrine_Property_Listen(path.encode(), c_callback)

    # Logging
    def loglevel(self):
        return self.lib.current_loglevel()

    def set_loglevel(self, level):
        self.lib.set_current_loglevel(level)


def load(path=None):
    return Library(path)
