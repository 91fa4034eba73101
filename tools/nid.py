"""Import identifiers: the NID of a readable name and the import-name table."""

import base64
import hashlib
import os
import re

_SUFFIX = bytes.fromhex("518D64A635DED8C1E6B039B1C3E55230")
_HEX_NAME = re.compile(r"^.+_([0-9A-F]{16})$")

TABLE_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "import_names.txt")


def nid_from_bytes(raw: bytes) -> str:
    return base64.b64encode(raw).decode("ascii").rstrip("=").replace("/", "-")


def nid(name: str) -> str:
    """The 11-character NID of a readable name."""
    match = _HEX_NAME.match(name)
    if match:
        # Entry points known only by their identifier carry its bytes in their name.
        return nid_from_bytes(bytes.fromhex(match.group(1)))
    digest = hashlib.sha1(name.encode("utf-8") + _SUFFIX).digest()
    return nid_from_bytes(digest[:8][::-1])


def load_table(path: str = TABLE_PATH):
    """Rows (library, name, is_data) in table order."""
    rows = []
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) not in (2, 3) or (len(fields) == 3 and fields[2] != "data"):
                raise ValueError(f"{path}:{number}: expected 'library name [data]'")
            rows.append((fields[0], fields[1], len(fields) == 3))
    return rows
