"""What a power cut may leave of a file system, replayed from an strace log.

Conservative rules, those of a file system that honours fsync and nothing more:
- a file's data survives only as of its last fsync or fdatasync, or a sync of its file
  system; its attributes only as of its last fsync or sync of the file system;
- a directory's entries (a new, renamed or removed name) survive only as of its last
  fsync or a sync of the file system; each directory on its own, so that a rename between
  two directories may survive in one and not the other;
- a sync makes durable what was there when it began, not what came while it ran.
Files are told apart by the path that strace shows for a descriptor, looked up in the
model's own name space when the call begins.
"""
import hashlib
import os
import re

CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+|\?)(.*)$", re.S)
FD = re.compile(r"(?:-?\d+|AT_FDCWD)<(.*?)>")


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class Node:
    """A file or directory: the versions of its content and attributes, and how far each
    is durable. A file's content is (source path, bytes copied) or a digest."""

    def __init__(self, volume, directory, content=None, attributes=None, durable=False):
        self.volume = volume
        self.directory = directory
        self.content = [{} if directory else content]
        self.attributes = [dict(attributes or {})]
        self.durable_content = 0 if durable else -1
        self.durable_attributes = 0 if durable else -1

    def change(self, what, value):
        getattr(self, what).append(value)
        self.volume.generation += 1

    def now(self):
        return len(self.content) - 1, len(self.attributes) - 1

    def make_durable(self, versions, attributes_too=True):
        content, attributes = versions
        self.durable_content = max(self.durable_content, content)
        if attributes_too:
            self.durable_attributes = max(self.durable_attributes, attributes)
        self.volume.generation += 1


class Volume:
    """The name space under `root` as it is now, and what of it a power cut may keep. A
    brick's .glusterfs/ is left out: a file found only through its handle there counts as
    lost, whatever the brick's self-heal might make of it."""

    def __init__(self, root, snapshot_bytes):
        self.root = root.rstrip("/")
        self.snapshot_bytes = snapshot_bytes  # path -> bytes, to name a complete copy's content
        self.nodes = []
        self.created = []  # the files the calls made, in order
        self.final = {}  # index in `created` -> the bytes it held when the run had ended
        self.generation = 0  # moves on with every change, for `kept`'s answers
        self.answers = {}
        self.top = self.scan(self.root)

    def scan(self, path):
        if os.path.isdir(path) and not os.path.islink(path):
            node = Node(self, True, durable=True)
            for name in sorted(os.listdir(path)):
                if path != self.root or not name.startswith(".glusterfs"):
                    node.content[0][name] = self.scan(os.path.join(path, name))
        else:
            attributes = {name: os.getxattr(path, name, follow_symlinks=False).decode("latin-1")
                          for name in os.listxattr(path, follow_symlinks=False)}
            data = os.readlink(path).encode() if os.path.islink(path) else open(path, "rb").read()
            node = Node(self, False, content=digest(data), attributes=attributes, durable=True)
        self.nodes.append(node)
        return node

    def inside(self, path):
        return path == self.root or path.startswith(self.root + "/")

    def lookup(self, path):
        if not self.inside(path):
            return None
        node = self.top
        for name in filter(None, path[len(self.root):].split("/")):
            if not node.directory or name not in node.content[-1]:
                return None
            node = node.content[-1][name]
        return node

    def parent_and_name(self, path):
        head, name = os.path.split(path)
        parent = self.lookup(head)
        return (parent, name) if parent is not None and parent.directory else (None, None)

    def set_entry(self, path, node):
        parent, name = self.parent_and_name(path)
        if parent is None:
            return
        entries = dict(parent.content[-1])
        if node is None:
            entries.pop(name, None)
        else:
            entries[name] = node
        parent.change("content", entries)

    def create(self, path, directory):
        """The new file or directory at `path`; None where its directory is not modelled."""
        if self.parent_and_name(path)[0] is None:
            return None
        node = Node(self, directory, content=("", 0))
        node.serial = len(self.created)
        self.created.append(node)
        self.nodes.append(node)
        self.set_entry(path, node)
        return node

    def keep_final_contents(self):
        """What each file that the calls made holds now that they are done, where it still
        has a name: for copies whose writes do not show where their bytes came from."""
        def walk(node, path):
            for name, child in node.content[-1].items():
                if child.directory:
                    walk(child, os.path.join(path, name))
                elif hasattr(child, "serial"):
                    self.final[child.serial] = open(os.path.join(path, name), "rb").read()
        walk(self.top, self.root)

    def sync_all(self, versions):
        for node, v in versions:
            node.make_durable(v)

    def versions_now(self):
        return [(node, node.now()) for node in self.nodes]

    def kept(self, path, cut=True):
        """The content and attributes of what `path` names after a power cut now (or, with
        `cut` false, as things are): None when no file is there."""
        generation, answer = self.answers.get((path, cut), (-1, None))
        if generation != self.generation:
            answer = self.look_up_kept(path, cut)
            self.answers[(path, cut)] = (self.generation, answer)
        return answer

    def look_up_kept(self, path, cut):
        def state(node, what):
            versions = getattr(node, what)
            i = getattr(node, "durable_" + what) if cut else len(versions) - 1
            return versions[i] if i >= 0 else None
        node = self.top
        for name in filter(None, path.split("/")):
            entries = state(node, "content") if node.directory else None
            if entries is None or name not in entries:
                return None
            node = entries[name]
        if node.directory:
            return None
        content, attributes = state(node, "content"), state(node, "attributes") or {}
        return ("no data" if content is None else self.named_content(node, content)), attributes

    def named_content(self, node, content):
        if isinstance(content, str):
            return content
        source, copied = content
        if not source and copied == 0:
            return digest(b"")
        data = self.snapshot_bytes(source) if source not in ("", "?") else self.final.get(getattr(node, "serial", -1))
        if data is not None and copied == len(data):
            return digest(data)
        return f"part of {source or 'nothing'}: {copied} bytes"


def split_arguments(text):
    """Top-level comma-separated arguments, strings and brackets kept whole."""
    parts, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
        i += 1
    parts.append(text[start:].strip())
    return parts


def fd_path(argument):
    m = FD.match(argument)
    return m.group(1) if m else None


def string(argument):
    return argument[1:argument.rfind('"')].encode().decode("unicode_escape") if argument.startswith('"') else None


def joined(directory_argument, name_argument):
    name = string(name_argument)
    if name is None:
        return None
    if name.startswith("/"):
        return os.path.normpath(name)
    base = fd_path(directory_argument)
    return os.path.normpath(os.path.join(base, name)) if base else None


def calls(lines):
    """(pid, 'begin'|'end', name, arguments, result) for each call of an strace -f -y log,
    an interrupted call's two halves joined; a call seen whole begins and ends at once."""
    pending = {}
    for line in lines:
        pid, _, rest = line.rstrip("\n").partition(" ")
        rest = rest.strip()
        if rest.endswith("<unfinished ...>"):
            text = rest[: -len("<unfinished ...>")].rstrip()
            pending[pid] = text
            name, _, arguments = text.partition("(")
            yield pid, "begin", name, split_arguments(arguments.rstrip(", ")), None
            continue
        m = re.match(r"<\.\.\. (\w+) resumed>(.*)$", rest, re.S)
        if m:
            rest = pending.pop(pid, m.group(1) + "(") + m.group(2)
            whole = CALL.match(rest)
            if whole:
                yield pid, "end", whole.group(1), split_arguments(whole.group(2)), whole.group(3)
            continue
        whole = CALL.match(rest)
        if whole:
            arguments = split_arguments(whole.group(2))
            yield pid, "begin", whole.group(1), arguments, None
            yield pid, "end", whole.group(1), arguments, whole.group(3)


MARKS = ("trusted.riridized.uuid", "trusted.farstow.mtime")


def path_of(argument):
    """The path that an argument names: a descriptor's, or a string's when absolute."""
    name = fd_path(argument)
    if name is None:
        name = string(argument)
    return os.path.normpath(name) if name and name.startswith("/") else None


class Replay:
    """Applies a run's calls to the models of the backup volume (one per brick on
    GlusterFS) and to the live files' marks, and calls `check` after each call that
    changed either or made something durable.

    `live` maps a live file's path as the calls name it (on a brick also its handle under
    .glusterfs/) to (where it is, its path in the volume); `marks` holds, by that pair, the
    marks that each has."""

    def __init__(self, volumes, live, marks, check):
        self.volumes, self.live, self.marks, self.check = volumes, live, marks, check
        self.begun = {}  # pid -> what a sync that is under way will make durable
        self.points = 0
        self.last = ""

    def run(self, lines):
        for pid, phase, name, arguments, result in calls(lines):
            handler = getattr(self, f"{phase}_{name}", None)
            if handler is None or (phase == "end" and (result == "?" or int(result) < 0)):
                if phase == "end":
                    self.begun.pop(pid, None)
                continue
            if handler(pid, arguments, result) is not False:
                self.points += 1
                self.last = f"{pid} {name}({', '.join(arguments)})"
                self.check(self)

    # Live files' marks: durable the moment they are set, so set when the call begins;
    # a mark removed is gone only once the call has returned.
    def begin_fsetxattr(self, pid, arguments, result):
        live, name = self.live.get(path_of(arguments[0])), string(arguments[1])
        if live is None or name not in MARKS:
            return False
        self.marks.setdefault(live, {})[name] = string(arguments[2])

    begin_lsetxattr = begin_setxattr = begin_fsetxattr

    def end_fremovexattr(self, pid, arguments, result):
        live, name = self.live.get(path_of(arguments[0])), string(arguments[1])
        if live is None or name not in MARKS:
            return self.end_attribute(arguments, None)
        self.marks.get(live, {}).pop(name, None)

    end_lremovexattr = end_removexattr = end_fremovexattr

    # The backup volume.
    def volume(self, path):
        for volume in self.volumes:
            if path and volume.inside(path):
                return volume
        return None

    def node(self, argument):
        path = path_of(argument)
        volume = self.volume(path)
        return volume.lookup(path) if volume else None

    def set_entry(self, path, node):
        volume = self.volume(path)
        if volume is None:
            return False
        volume.set_entry(path, node)

    def end_fsetxattr(self, pid, arguments, result):
        return self.end_attribute(arguments, string(arguments[2]))

    end_lsetxattr = end_setxattr = end_fsetxattr

    def end_attribute(self, arguments, value):
        node = self.node(arguments[0])
        if node is None:
            return False
        attributes = dict(node.attributes[-1])
        attributes[string(arguments[1])] = value
        node.change("attributes", attributes)

    def created(self, path, flags):
        volume = self.volume(path)
        if volume is None or ("O_CREAT" not in flags and "O_TRUNC" not in flags):
            return False
        node = volume.lookup(path)
        if node is None:
            return False if volume.create(path, False) is None else None
        if "O_TRUNC" in flags and not node.directory:
            node.change("content", ("", 0))
            return None
        return False

    def end_openat(self, pid, arguments, result):
        return self.created(joined(arguments[0], arguments[1]), arguments[2])

    end_openat2 = end_openat

    def end_open(self, pid, arguments, result):
        return self.created(path_of(arguments[0]), arguments[1])

    def end_mkdirat(self, pid, arguments, result):
        return self.made_directory(joined(arguments[0], arguments[1]))

    def end_mkdir(self, pid, arguments, result):
        return self.made_directory(path_of(arguments[0]))

    def made_directory(self, path):
        volume = self.volume(path)
        if volume is None or volume.create(path, True) is None:
            return False

    def end_copy_file_range(self, pid, arguments, result):
        return self.wrote(arguments[2], fd_path(arguments[0]), int(result))

    def end_pwrite64(self, pid, arguments, result):
        return self.wrote(arguments[0], None, int(result))

    end_write = end_pwritev = end_pwritev2 = end_pwrite64

    def wrote(self, target, source, count):
        node = self.node(target)
        if node is None or node.directory:
            return False
        was_source, copied = node.content[-1] if isinstance(node.content[-1], tuple) else ("?", 0)
        node.change("content", (source if source and was_source in ("", source) else "?", copied + count))

    def end_ftruncate(self, pid, arguments, result):
        node = self.node(arguments[0])
        if node is None or node.directory:
            return False
        node.change("content", ("", 0) if arguments[1] == "0" else ("?", int(arguments[1])))

    def end_renameat2(self, pid, arguments, result):
        source, target = joined(arguments[0], arguments[1]), joined(arguments[2], arguments[3])
        if len(arguments) > 4 and "RENAME_EXCHANGE" in arguments[4]:
            return self.exchanged(source, target)
        return self.renamed(source, target, True)

    end_renameat = end_renameat2

    def end_rename(self, pid, arguments, result):
        return self.renamed(path_of(arguments[0]), path_of(arguments[1]), True)

    def end_linkat(self, pid, arguments, result):
        return self.renamed(joined(arguments[0], arguments[1]), joined(arguments[2], arguments[3]), False)

    def end_link(self, pid, arguments, result):
        return self.renamed(path_of(arguments[0]), path_of(arguments[1]), False)

    def renamed(self, source, target, moved):
        volume = self.volume(source)
        node = volume.lookup(source) if volume else None
        if node is None or self.volume(target) is not volume or volume.parent_and_name(target)[0] is None:
            return False
        if moved:
            volume.set_entry(source, None)
        volume.set_entry(target, node)

    def exchanged(self, a, b):
        """Each name takes the other's file, in one step."""
        volume = self.volume(a)
        nodes = (volume.lookup(a), volume.lookup(b)) if volume and self.volume(b) is volume else (None, None)
        if None in nodes:
            return False
        volume.set_entry(a, nodes[1])
        volume.set_entry(b, nodes[0])

    def end_unlinkat(self, pid, arguments, result):
        return self.removed(joined(arguments[0], arguments[1]))

    def end_unlink(self, pid, arguments, result):
        return self.removed(path_of(arguments[0]))

    end_rmdir = end_unlink

    def removed(self, path):
        volume = self.volume(path)
        if volume is None or volume.lookup(path) is None:
            return False
        volume.set_entry(path, None)

    # Syncs make durable what was there when they began.
    def begin_fsync(self, pid, arguments, result):
        node = self.node(arguments[0])
        if node is not None:
            self.begun[pid] = (node, node.now())
        return False

    begin_fdatasync = begin_fsync

    def end_fsync(self, pid, arguments, result, attributes_too=True):
        begun = self.begun.pop(pid, None)
        if begun is None:
            return False
        node, versions = begun
        node.make_durable(versions, attributes_too)

    def end_fdatasync(self, pid, arguments, result):
        return self.end_fsync(pid, arguments, result, attributes_too=False)

    def begin_syncfs(self, pid, arguments, result):
        path = path_of(arguments[0]) if arguments and arguments[0] else None
        volumes = [self.volume(path)] if path else self.volumes
        if None in volumes:
            return False
        self.begun[pid] = [(v, v.versions_now()) for v in volumes]
        return False

    begin_sync = begin_syncfs

    def end_syncfs(self, pid, arguments, result):
        begun = self.begun.pop(pid, None)
        if begun is None:
            return False
        for volume, versions in begun:
            volume.sync_all(versions)

    end_sync = end_syncfs
