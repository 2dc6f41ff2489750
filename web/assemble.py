#!/usr/bin/env python3
"""Writes the self-contained page: page.html with its style, its one script
and a Content-Security-Policy that allows exactly that style and script.

The script is the page's app.js behind two constants: WORKER_SOURCE, the
worker's whole code (the module's loader, the module's bytes in base64,
pool.js and worker.js), and WRITER_SOURCE, writer.js; app.js starts both
from blob: URLs. So the one pinned hash covers every line of code the page
runs."""
import argparse
import base64
import hashlib
import json
import pathlib
import re
import sys


# A padlock, drawn in the page's accent colour.
ICON = ("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E"
        "%3Cpath d='M5 7V5a3 3 0 0 1 6 0v2' stroke='%23174ea6' stroke-width='2' fill='none'/%3E"
        "%3Crect x='3' y='7' width='10' height='8' rx='1.5' fill='%23174ea6'/%3E%3C/svg%3E")


def csp_hash(text: str) -> str:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def js_string(text: str) -> str:
    # "<" escaped, so that no "</script" or "<!--" can end the element early.
    return json.dumps(text, ensure_ascii=False).replace("<", "\\u003c")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sources", required=True, type=pathlib.Path)
    ap.add_argument("--module", required=True, type=pathlib.Path, help="emscripten's loader (.js)")
    ap.add_argument("--wasm", required=True, type=pathlib.Path)
    ap.add_argument("--out", required=True, type=pathlib.Path)
    args = ap.parse_args()

    src = args.sources
    wasm = base64.b64encode(args.wasm.read_bytes()).decode("ascii")
    worker = "\n".join([
        args.module.read_text(encoding="utf-8"),
        f'const ZQV_WASM_BASE64 = "{wasm}";',
        (src / "pool.js").read_text(encoding="utf-8"),
        (src / "worker.js").read_text(encoding="utf-8"),
    ])
    script = ("\nconst WORKER_SOURCE = " + js_string(worker) + ";\n"
              + "const WRITER_SOURCE = " + js_string((src / "writer.js").read_text(encoding="utf-8")) + ";\n"
              + (src / "app.js").read_text(encoding="utf-8"))
    style = "\n" + (src / "page.css").read_text(encoding="utf-8")
    for name, text in (("script", script), ("style", style)):
        if re.search(r"</" + name, text, re.IGNORECASE):
            sys.exit(f"assemble.py: the {name} holds </{name}")

    policy = "; ".join([
        "default-src 'none'",
        # The icon is in the page (a data: URL), so the browser asks for none.
        "img-src data:",
        f"script-src {csp_hash(script)} 'wasm-unsafe-eval'",
        f"style-src {csp_hash(style)}",
        # The worker runs from a blob: URL made by the script itself; blob:
        # keeps it in the page's origin, so it may use the private file system.
        "worker-src blob:",
        "connect-src 'none'",
        "form-action 'none'",
        "base-uri 'none'",
    ])
    page = (src / "page.html").read_text(encoding="utf-8")
    for key, value in (("@POLICY@", policy), ("@ICON@", ICON), ("@STYLE@", style), ("@SCRIPT@", script)):
        if page.count(key) != 1:
            sys.exit(f"assemble.py: page.html must hold {key} once")
        page = page.replace(key, value)
    args.out.write_text(page, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
