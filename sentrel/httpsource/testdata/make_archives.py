"""Writes the crafted archives the extraction tests read into the directory given."""
import gzip
import io
import os
import stat
import sys
import tarfile
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def tar(name, entries, compress=False):
    """entries: (name, kind, data or link target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for ename, kind, payload in entries:
            info = tarfile.TarInfo(ename)
            info.mtime = 0
            if kind == "file":
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                         "chardev": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[kind]
            if kind in ("symlink", "hardlink"):
                info.linkname = payload
            if kind == "chardev":
                info.devmajor, info.devminor = 1, 3
            t.addfile(info)
    data = buf.getvalue()
    if compress:
        data = gzip.compress(data, mtime=0)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def zipf(name, entries):
    with zipfile.ZipFile(os.path.join(out, name), "w") as z:
        for ename, kind, payload in entries:
            if kind == "symlink":
                info = zipfile.ZipInfo(ename)
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, payload)
            elif kind == "dir":
                z.writestr(zipfile.ZipInfo(ename), b"")
            else:
                z.writestr(ename, payload)


Y = b"id: x\nrules: []\n"
tar("ok.tar.gz", [("rules/", "dir", None), ("rules/a.yaml", "file", Y), ("rules/sub/b.yml", "file", Y),
                  ("rules/./c.yaml", "file", Y), ("rules/.hidden.yaml", "file", Y), ("README.md", "file", b"hi"),
                  ("other/d.yaml", "file", Y)], compress=True)
tar("ok.tar", [("rules/a.yaml", "file", Y)])
zipf("ok.zip", [("rules/", "dir", None), ("rules/a.yaml", "file", Y), ("notes.txt", "file", b"x")])
tar("dotdot.tar", [("rules/a.yaml", "file", Y), ("../evil.yaml", "file", Y)])
tar("abs.tar", [("rules/a.yaml", "file", Y), ("/etc/evil.yaml", "file", Y)])
zipf("dotdot-dir.zip", [("rules/a.yaml", "file", Y), ("x/../../d/", "dir", None)])
tar("symlink.tar", [("rules/a.yaml", "symlink", "/etc/passwd")])
tar("hardlink.tar", [("rules/a.yaml", "hardlink", "../../etc/passwd")])
tar("device.tar", [("rules/a.yaml", "chardev", None), ("rules/b.yaml", "fifo", None)])
zipf("symlink.zip", [("rules/a.yaml", "symlink", b"/etc/passwd")])
# A link to a directory outside, then a file written through it.
tar("link-then-file.tar", [("rules", "symlink", "../escape"), ("rules/a.yaml", "file", Y)])
tar("hardlink-then-file.tar", [("rules", "hardlink", "../escape"), ("rules/a.yaml", "file", Y)])
zipf("link-then-file.zip", [("rules", "symlink", b"../escape"), ("rules/a.yaml", "file", Y)])
tar("dup.tar", [("rules/a.yaml", "file", Y), ("rules//a.yaml", "file", Y)])
tar("dup-unselected.tar", [("x/a.txt", "file", b"1"), ("x/a.txt", "file", b"2"), ("rules/a.yaml", "file", Y)])
tar("sized.tar", [("rules/a.yaml", "file", b"a" * 600), ("rules/b.yaml", "file", b"b" * 400),
                  ("big.bin", "file", b"z" * 5000)])
with open(os.path.join(out, "single.gz"), "wb") as f:
    f.write(gzip.compress(Y, mtime=0))
with open(os.path.join(out, "plain.txt"), "wb") as f:
    f.write(b"just text\n" * 100)
with open(os.path.join(out, "empty.zip"), "wb") as f:
    f.write(b"PK\x05\x06" + b"\x00" * 18)
# A tar.gz whose tar part is whole but whose gzip trailer is damaged.
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
    info = tarfile.TarInfo("rules/a.yaml")
    info.size = len(Y)
    t.addfile(info, io.BytesIO(Y))
data = bytearray(gzip.compress(buf.getvalue(), mtime=0))
data[-6] ^= 0xFF  # inside the CRC-32
with open(os.path.join(out, "bad-crc.tar.gz"), "wb") as f:
    f.write(bytes(data))
# An unselected entry that unpacks far beyond the limit.
tar("bomb.tar.gz", [("rules/a.yaml", "file", Y), ("zeros.bin", "file", b"\0" * (8 << 20))], compress=True)
