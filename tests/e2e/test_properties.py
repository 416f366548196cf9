"""The configuration store as a Python host sees it through ctypes."""

import json


def test_load_lines_and_stamp_wins(host):
    proc = host.run(
        """
        lib = veltrine.load()
        print(lib.property_get("oru.rpc_version", "none"))
        print(lib.build_version)
        print(lib.property_get("from.file", ""), lib.property_get("from.env", ""))
        """,
        config=json.dumps({"from": {"env": "E"}, "oru": {"rpc_version": "configured"}}),
        files={"defaults.properties": json.dumps({"from": {"file": "F"}, "oru": {"rpc_version": "file"}})},
    )
    assert proc.returncode == 0, proc.stderr
    version, stamp, values = proc.stdout.splitlines()
    assert version == stamp and "@" in stamp
    assert values == "F E"
    assert proc.stderr.splitlines()[:2] == [
        "[INFO] file:defaults.properties is loaded into properties.",
        "[INFO] env:SERVICE_CONFIG is merged into properties.",
    ]


def test_missing_file_and_invalid_env(host):
    proc = host.run("lib = veltrine.load()\nprint(lib.property_get('a', 'd'))\n", config="{not json")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "d\n"
    assert proc.stderr == "[WARN] env:SERVICE_CONFIG is not valid JSON, ignored.\n"


def test_get_put_listen_semantics(host):
    proc = host.run(
        """
        lib = veltrine.load()
        print(lib.property_get("p.missing", "x"))
        print(lib.property_get("p.missing", "x"))
        print(lib.property_get("_defaults_.p.missing=x", "?"))
        lib.property_put("p.k", "old")
        calls = []
        lib.property_listen("p.k", lambda v: calls.append((v, threading.get_ident())))
        print(len(calls))
        lib.property_put("p.k", "new")
        lib.property_put("p.k", "new")
        t = threading.Thread(target=lambda: lib.property_put("p.k", "from-thread"))
        t.start(); t.join()
        print([c[0] for c in calls])
        print(calls[0][1] == threading.get_ident(), calls[2][1] == t.ident)
        print(lib.property_get("p.k", ""))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "x", "x", "2", "0", "['new', 'new', 'from-thread']", "True True", "from-thread"
    ]


def test_loglevel_from_host(host):
    proc = host.run(
        """
        lib = veltrine.load()
        print(lib.loglevel())
        lib.set_loglevel(0)
        lib.lib.memory_diagnosis()
        lib.set_loglevel(4)
        print(lib.lib.memory_diagnosis(), lib.lib.memory_diagnosis_info())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["4", "1 None"]
    assert proc.stderr.splitlines() == [
        "[INFO] Cannot open library libmemtools.so, skip reading memory diagnosis.",
        "[WARN] Cannot open library libmemtools.so, skip reading memory diagnosis.",
    ]


def test_memory_diagnosis_through_stand_in(host):
    import os

    memtools = os.environ.get("MEMTOOLS_DIR")
    assert memtools and os.path.exists(os.path.join(memtools, "libmemtools.so")), memtools
    proc = host.run(
        """
        lib = veltrine.load()
        print(lib.lib.memory_diagnosis())
        print(lib.lib.memory_diagnosis_info().decode())
        os.environ["MEMTOOLS_RESULT"] = "0"
        """,
        extra_env={"LD_LIBRARY_PATH": memtools, "MEMTOOLS_RESULT": "7"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["3", "memtools: all clear"]
    assert "[ERROR] function call mem_diag failed with code 7\n" in proc.stderr


def test_contexts_from_c(host):
    proc = host.run(
        """
        lib = veltrine.load()
        ctx = lib.context_create(2)
        lib.context_stop(ctx)
        lib.context_delete(ctx)
        lib.context_delete(None)
        print(lib.lib.Veltrine_Context_Create(0))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["None"]
    assert "[ERROR] Veltrine_Context_Create failed: num_threads must be at least 1" in proc.stderr
