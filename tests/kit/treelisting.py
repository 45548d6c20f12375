"""What a row of a data-path test may change: a listing of a folder tree (type, mode, owner,
SHA-1 of a file or target of a link; links never followed) and the changes between two listings
outside the paths a row may touch. Python 3 standard library only."""

import hashlib
import os
import shutil
import stat


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def listing(top, skip=()):
    """{relative path: (type, mode, uid, gid, SHA-1 or link target)} of everything below top,
    links not followed; the folders named in skip (relative to top) are left out with all they
    hold."""
    out = {}
    for folder, dirs, files in os.walk(top):
        relative = os.path.relpath(folder, top)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(relative, d)) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                content = sha1(path)
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            out[os.path.normpath(os.path.join(relative, name))] = (
                stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, content)
    return out


def changes(before, after, allowed=()):
    """{path: (before, after)} of the paths whose entry differs between two listings, but for
    the paths in allowed and what lies below them."""
    changed = sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))
    return {p: (before.get(p), after.get(p)) for p in changed
            if not any(p == a or p.startswith(a + "/") for a in allowed)}



class RowChecks:
    """For a test case of rows (a unittest.TestCase with self.root, a laid-out NasRoot, and
    self.sentinel, a folder outside it): the snapshot before a row, the check after it and the
    clean-up of the row's own files. STATE: the NAS root's state folders, left out."""

    STATE = ()

    def snapshot(self):
        return {"NAS root": listing(self.root.path, self.STATE),
                "sentinel": listing(self.sentinel)}

    def assert_only_own_changed(self, before, own):
        """Nothing changed but the paths own (relative to the NAS root) and what lies below
        them."""
        after = self.snapshot()
        found = {side: changes(before[side], after[side], own if side == "NAS root" else ())
                 for side in before}
        found = {side: changed for side, changed in found.items() if changed}
        self.assertEqual(found, {}, "".join(
            f"\n{side}: {path}: {was} -> {now}" for side, changed in found.items()
            for path, (was, now) in changed.items()))

    def forget(self, *own):
        """Removes a row's own files (paths relative to the NAS root) after its check: a file
        or link, or a folder with all it holds."""
        for path in own:
            full = os.path.join(self.root.path, path)
            if os.path.islink(full) or os.path.isfile(full):
                os.remove(full)
            elif os.path.isdir(full):
                shutil.rmtree(full)
