#!/usr/bin/python3
"""Measures the wrong-password hint (zqv_looks_random) on this Debian system.

  tools/hint_corpus.py build CORPUS      gathers the corpus into the folder CORPUS
  tools/hint_corpus.py measure CORPUS LIB [--trials N] [--random M] [--seed S]
                                         false alarms on it, detection over N
                                         wrong-password decryptions of its files,
                                         and over M random strings of each of the
                                         lengths 16 to 64
  tools/hint_corpus.py scan LIB          every readable file of 16 bytes or more
                                         under /usr, /etc and /var/lib: how many
                                         are called random, and which

The corpus is real files of common types, chosen by `file --mime-type` and a
fixed rule (per category, its mime types in turn, each giving its next file
in the order of the SHA-1 of the path), never by how they score; plus files
made from real ones where the system has too few: the translations of gettext
catalogues written out as UTF-8 text, converted by iconv to UTF-16 and to
legacy encodings; manual pages set as PDF, a page of them as JPEG; texts
compressed by xz, bzip2, zstd and lz4; office documents holding real text
(python3-docx, python3-odf). Nothing of it is kept in the tree.

Detection: a file's first L bytes (L log-uniform from 16 bytes to 4 MiB, from
a file at least that long) are encrypted under one password with the
library's coder and decrypted under another, and the hint is asked of the
result. LIB is the shared library (build/src/zqv/libzqv.so.0).
"""
import argparse
import ctypes
import gettext
import hashlib
import math
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOTS = ["/usr", "/etc", "/var/lib"]
SKIP = ("/usr/lib/python3/dist-packages/", "/__pycache__/", "/usr/src/")

# Category: (quota, test on the mime type). A file goes to the first that takes it.
CATEGORIES = [
    ("gettext", 60, lambda m: m == "application/x-gettext-translation"),
    ("image", 70, lambda m: m.startswith("image/")),
    ("pdf", 50, lambda m: m == "application/pdf"),
    ("audio", 60, lambda m: m.startswith("audio/")),
    ("font", 60, lambda m: m.startswith("font/") or m in (
        "application/vnd.ms-opentype", "application/x-font-type1", "application/x-font-ttf",
        "application/vnd.font-fontforge-sfd")),
    ("office", 40, lambda m: m.startswith(("application/vnd.oasis.opendocument",
                                           "application/vnd.openxmlformats-officedocument"))
        or m in ("application/msword", "application/vnd.ms-excel", "application/x-ole-storage")),
    ("archive", 80, lambda m: m in (
        "application/gzip", "application/x-xz", "application/x-bzip2", "application/zstd",
        "application/zip", "application/java-archive", "application/x-tar", "application/x-lz4",
        "application/vnd.debian.binary-package", "application/x-java-jmod",
        "application/x-7z-compressed", "application/x-lzma", "application/x-compress")),
    ("executable", 80, lambda m: m in (
        "application/x-sharedlib", "application/x-pie-executable", "application/x-executable",
        "application/x-object", "application/x-archive", "application/wasm",
        "application/vnd.microsoft.portable-executable", "application/x-java-applet")),
    ("text", 80, lambda m: m.startswith("text/") or m in (
        "application/json", "application/javascript", "application/postscript",
        "application/x-subrip", "message/news")),
    ("other", 60, lambda m: True),  # octet-stream, terminfo, keys, ...: reported apart
]
SMALL_QUOTA = 60  # files of 16 to 63 bytes, any type

# Languages whose catalogues become texts, with legacy encodings for them.
LANGUAGES = {
    "ru": ["KOI8-R", "CP1251"], "uk": ["KOI8-U"], "bg": ["CP1251"], "el": ["ISO-8859-7"],
    "de": ["ISO-8859-1"], "fr": ["ISO-8859-1"], "es": ["ISO-8859-1"], "pt_BR": ["ISO-8859-1"],
    "pl": ["ISO-8859-2"], "cs": ["ISO-8859-2"], "tr": ["ISO-8859-9"], "he": ["ISO-8859-8"],
    "ar": ["CP1256"], "ja": ["SHIFT_JIS", "EUC-JP"], "zh_CN": ["GB2312"], "zh_TW": ["BIG5"],
    "ko": ["EUC-KR"], "vi": [], "th": ["TIS-620"], "hi": [], "fa": [], "ka": [], "sv": ["ISO-8859-1"],
    "fi": ["ISO-8859-15"], "hu": ["ISO-8859-2"], "ro": ["ISO-8859-2"], "lt": ["ISO-8859-13"],
    "nl": ["ISO-8859-1"], "it": ["ISO-8859-1"], "ca": ["ISO-8859-1"],
}
UTF16 = ["UTF-16", "UTF-16LE", "UTF-16BE"]


def order(path):
    return hashlib.sha1(path.encode("utf-8", "surrogateescape")).hexdigest()


def mime_types(paths):
    """`file --mime-type` of each path, in batches on several processes."""
    def batch(chunk):
        out = subprocess.run(["file", "--mime-type", "-N", "-F", "\t", "--"] + chunk,
                             capture_output=True, text=True, errors="surrogateescape").stdout
        return [line.rsplit("\t", 1) for line in out.splitlines() if "\t" in line]
    chunks = [paths[i:i + 400] for i in range(0, len(paths), 400)]
    result = {}
    with ThreadPoolExecutor(max_workers=8) as pool:
        for pairs in pool.map(batch, chunks):
            for path, mime in pairs:
                result[path] = mime.strip()
    return result


def system_files():
    found = []
    for root in ROOTS:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in files:
                path = os.path.join(folder, name)
                if any(s in path for s in SKIP) or os.path.islink(path):
                    continue
                try:
                    size = os.stat(path).st_size
                except OSError:
                    continue
                if size >= 16 and os.access(path, os.R_OK):
                    found.append((path, size))
    return found


def catalogue_text(mo_path):
    with open(mo_path, "rb") as f:
        catalogue = gettext.GNUTranslations(f)._catalog
    texts = [v for k, v in sorted(catalogue.items(), key=lambda kv: str(kv[0])) if k and v]
    return "\n".join(t if isinstance(t, str) else "" for t in texts) + "\n"


def made_files(work, mimes):
    """Texts in several languages and encodings, PDF, JPEG and office files
    made from real texts. Returns paths in work."""
    made = []
    # One catalogue per language: the first in hash order with 2 KB of text.
    by_lang = {}
    for path in sorted(mimes, key=order):
        parts = path.split("/")
        if len(parts) > 5 and parts[1:4] == ["usr", "share", "locale"] and path.endswith(".mo"):
            lang = parts[4]
            if lang in LANGUAGES and lang not in by_lang:
                try:
                    text = catalogue_text(path)
                except Exception:
                    continue
                if len(text.encode()) >= 2048:
                    by_lang[lang] = text
    for lang, text in sorted(by_lang.items()):
        utf8 = os.path.join(work, f"text-{lang}.UTF-8.txt")
        with open(utf8, "w", encoding="utf-8") as f:
            f.write(text)
        made.append(("text-language", utf8))
        for enc in UTF16 + LANGUAGES[lang]:
            out = os.path.join(work, f"text-{lang}.{enc}.txt")
            with open(out, "wb") as f:
                subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", enc, utf8], stdout=f,
                               stderr=subprocess.DEVNULL)
            made.append(("utf16" if enc in UTF16 else "text-legacy", out))
    # English texts of the system in UTF-16 too: the first READMEs in hash order.
    readmes = [p for p in sorted(mimes, key=order)
               if mimes[p] == "text/plain" and "/usr/share/doc/" in p and not p.endswith(".gz")]
    for i, path in enumerate(readmes[:15]):
        out = os.path.join(work, f"doc-{i}.{UTF16[i % 3]}.txt")
        with open(out, "wb") as f:
            subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", UTF16[i % 3], path], stdout=f,
                           stderr=subprocess.DEVNULL)
        made.append(("utf16", out))
    # Manual pages set as PDF (groff, then ghostscript), and pages of some as JPEG.
    pages = sorted((p for p in mimes if p.startswith("/usr/share/man/man1/") and p.endswith(".gz")),
                   key=order)
    pdfs = []
    for path in pages:
        if len(pdfs) >= 45 or not shutil.which("ps2pdf"):
            break
        name = os.path.basename(path)[:-3]
        ps = subprocess.run(["man", "-Tps", "-l", path], capture_output=True).stdout
        if len(ps) < 1000:
            continue
        out = os.path.join(work, f"man-{name}.pdf")
        subprocess.run(["ps2pdf", "-", out], input=ps, stderr=subprocess.DEVNULL)
        if os.path.exists(out) and os.path.getsize(out) > 0:
            pdfs.append(out)
            made.append(("pdf", out))
    for i, pdf in enumerate(pdfs[:25]):
        out = pdf[:-4] + ".jpg"
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=jpeg", f"-r{30 + 4 * i}",
                        "-dFirstPage=1", "-dLastPage=1", f"-sOutputFile={out}", pdf],
                       stderr=subprocess.DEVNULL)
        if os.path.exists(out):
            made.append(("image", out))
    # Compressed texts, in the formats the system has few files of.
    for i, path in enumerate(readmes[15:35]):
        tool, ext = [("xz", "xz"), ("bzip2", "bz2"), ("zstd", "zst"), ("lz4", "lz4")][i % 4]
        if not shutil.which(tool):
            continue
        out = os.path.join(work, f"doc-{i}.{ext}")
        with open(path, "rb") as src, open(out, "wb") as f:
            subprocess.run([tool, "-c"], stdin=src, stdout=f, stderr=subprocess.DEVNULL)
        made.append(("archive", out))
    # Office documents holding the language texts.
    try:
        import docx
        import odf.opendocument
        import odf.text
    except ImportError:
        print("python3-docx or python3-odf missing: no office documents made", file=sys.stderr)
        return made
    for i, (lang, text) in enumerate(sorted(by_lang.items())):
        lines = [l for l in text.splitlines() if l.strip()][: 20 + 7 * i]
        d = docx.Document()
        for line in lines:
            d.add_paragraph(line)
        out = os.path.join(work, f"office-{lang}.docx")
        d.save(out)
        made.append(("office", out))
        o = odf.opendocument.OpenDocumentText()
        for line in lines:
            o.text.addElement(odf.text.P(text=line))
        out = os.path.join(work, f"office-{lang}.odt")
        o.save(out)
        made.append(("office", out))
    return made


def build(corpus):
    work = os.path.join(corpus, "made")
    os.makedirs(work, exist_ok=True)
    files = system_files()
    print(f"{len(files)} readable files of 16 bytes or more under {' '.join(ROOTS)}")
    mimes = mime_types([p for p, _ in files])
    sizes = dict(files)
    made = made_files(work, mimes)
    made_mimes = mime_types([p for _, p in made])
    chosen = []  # (category, mime, path)
    # Made files keep the category they were made for, checked by their type.
    for category, path in made:
        mime = made_mimes.get(path, "?")
        if os.path.getsize(path) >= 16:
            chosen.append((category, mime, path))
    # Each category's candidates by mime type, each type in hash order.
    candidates = {}
    for path in sorted(mimes, key=order):
        mime = mimes[path]
        if sizes.get(path, 0) < 64:
            category = "small"
        else:
            category = next(c for c, _, test in CATEGORIES if test(mime))
        candidates.setdefault(category, {}).setdefault(mime, []).append(path)
    quotas = {c: q for c, q, _ in CATEGORIES}
    quotas["small"] = SMALL_QUOTA
    for category, by_mime in sorted(candidates.items()):
        room = quotas[category] - sum(1 for k, _, _ in chosen if k == category)
        queues = [(mime, list(paths)) for mime, paths in sorted(by_mime.items())]
        while room > 0 and any(paths for _, paths in queues):
            for mime, paths in queues:
                if paths and room > 0:
                    chosen.append((category, mime, paths.pop(0)))
                    room -= 1
    with open(os.path.join(corpus, "manifest.tsv"), "w") as f:
        for category, mime, path in chosen:
            f.write(f"{category}\t{mime}\t{path}\n")
    counts = {}
    for category, _, _ in chosen:
        counts[category] = counts.get(category, 0) + 1
    print(f"{len(chosen)} files: " + ", ".join(f"{c} {n}" for c, n in sorted(counts.items())))


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.lib = lib
        lib.zqv_looks_random.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        lib.zqv_key_from_password.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.zqv_coder_size.restype = ctypes.c_size_t
        lib.zqv_coder_room.restype = ctypes.c_size_t
        lib.zqv_coder_room.argtypes = [ctypes.c_size_t]
        lib.zqv_encrypt_init.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]
        lib.zqv_decrypt_init.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64]
        lib.zqv_coder_update.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                         ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
        lib.zqv_coder_final_random.restype = ctypes.c_size_t
        lib.zqv_coder_final_random.argtypes = [ctypes.c_void_p]
        lib.zqv_coder_final.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                        ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
        self.coder = ctypes.create_string_buffer(lib.zqv_coder_size())
        self.key = ctypes.create_string_buffer(4 * (18 + 1024))

    def looks_random(self, data):
        return self.lib.zqv_looks_random(data, len(data)) == 1

    def _run(self, start, data, random_bytes):
        lib = self.lib
        assert start() == 0
        out = ctypes.create_string_buffer(lib.zqv_coder_room(len(data)) + lib.zqv_coder_room(0))
        n = ctypes.c_size_t()
        assert lib.zqv_coder_update(self.coder, data, len(data), out, ctypes.byref(n)) == 0
        done = n.value
        extra = random_bytes(lib.zqv_coder_final_random(self.coder))
        tail = ctypes.addressof(out) + done
        assert lib.zqv_coder_final(self.coder, extra, len(extra), tail, ctypes.byref(n)) in (0,)
        return out.raw[: done + n.value]

    def encrypt(self, password, data, random_bytes):
        self.lib.zqv_key_from_password(self.key, password, len(password))
        iv = random_bytes(8)
        return self._run(lambda: self.lib.zqv_encrypt_init(self.coder, self.key, iv), data,
                         random_bytes)

    def decrypt(self, password, data):
        self.lib.zqv_key_from_password(self.key, password, len(password))
        return self._run(lambda: self.lib.zqv_decrypt_init(self.coder, self.key, len(data)), data,
                         lambda n: b"")


def read_head(path, n=4096):
    with open(path, "rb") as f:
        return f.read(n)


def measure(corpus, lib_path, trials, random_strings, seed):
    lib = Library(lib_path)
    with open(os.path.join(corpus, "manifest.tsv")) as f:
        chosen = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    # False alarms.
    per = {}
    alarms = []
    for category, mime, path in chosen:
        flagged = lib.looks_random(read_head(path))
        total, hits = per.get(category, (0, 0))
        per[category] = (total + 1, hits + flagged)
        if flagged:
            alarms.append((category, mime, path))
    print("False alarms (real files called random), by category:")
    for category, (total, hits) in sorted(per.items()):
        print(f"  {category:14} {hits:3} of {total}")
    listed = [c for c in chosen if c[0] != "other"]
    listed_hits = sum(1 for a in alarms if a[0] != "other")
    print(f"  all but other  {listed_hits} of {len(listed)} ({100 * listed_hits / len(listed):.2f} %)")
    print(f"  all            {len(alarms)} of {len(chosen)} ({100 * len(alarms) / len(chosen):.2f} %)")
    for category, mime, path in alarms:
        print(f"    flagged: {category} {mime} {path}")
    # Detection.
    rng = random.Random(seed)
    sizes = sorted((os.path.getsize(p), p) for _, _, p in chosen)
    largest = sizes[-1][0]
    missed, by_decade = [], {}
    for t in range(trials):
        length = int(16 * 2 ** (rng.random() * 18))  # 16 B .. 4 MiB
        length = min(length, largest)
        pool = [p for s, p in sizes if s >= length]
        path = rng.choice(pool)
        with open(path, "rb") as f:
            plain = f.read(length)
        good = ("pw-%d-" % t + "".join(rng.choice("abcdefghjkmnpqrstuvwxyz23456789")
                                      for _ in range(10))).encode()
        wrong = good[:-1] + (b"x" if good[-1:] != b"x" else b"y")
        coded = lib.encrypt(good, plain, lambda n: rng.randbytes(n))
        out = lib.decrypt(wrong, coded)
        assert len(out) == len(plain)
        decade = 10 ** int(math.log10(len(out)))
        total, hits = by_decade.get(decade, (0, 0))
        flagged = lib.looks_random(out[:4096])
        by_decade[decade] = (total + 1, hits + flagged)
        if not flagged:
            missed.append((len(out), path))
    print(f"Detection (wrong-password outputs called random), {trials} trials, seed {seed}:")
    for decade, (total, hits) in sorted(by_decade.items()):
        print(f"  {max(decade, 16):>8} B to {10 * decade - 1:>8} B: {hits} of {total}")
    print(f"  all: {trials - len(missed)} of {trials} ({100 * (trials - len(missed)) / trials:.3f} %)")
    for length, path in missed:
        print(f"    missed: {length} bytes of {path}")
    if random_strings:
        print(f"Random strings called random, {random_strings} of each length:")
        for length in (16, 17, 24, 32, 48, 64):
            hits = sum(lib.looks_random(rng.randbytes(length)) for _ in range(random_strings))
            print(f"  {length:3} B: {hits} of {random_strings} ({100 * hits / random_strings:.4f} %)")


def scan(lib_path):
    lib = Library(lib_path)
    files = system_files()
    flagged = []
    for path, _ in files:
        try:
            if lib.looks_random(read_head(path)):
                flagged.append(path)
        except OSError:
            pass
    mimes = mime_types(flagged)
    print(f"{len(flagged)} of {len(files)} files called random:")
    for path in flagged:
        print(f"  {mimes.get(path, '?')} {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build")
    b.add_argument("corpus")
    m = sub.add_parser("measure")
    m.add_argument("corpus")
    m.add_argument("lib")
    m.add_argument("--trials", type=int, default=20000)
    m.add_argument("--random", type=int, default=200000)
    m.add_argument("--seed", type=int, default=1)
    c = sub.add_parser("scan")
    c.add_argument("lib")
    args = parser.parse_args()
    if args.command == "build":
        build(args.corpus)
    elif args.command == "scan":
        scan(args.lib)
    else:
        measure(args.corpus, args.lib, args.trials, args.random, args.seed)


if __name__ == "__main__":
    main()
