#!/usr/bin/python3
"""tarnwick-site through a real accessibility client, AT-SPI, as screen readers use it.

A private X server (Xvfb), a private D-Bus session bus, the AT-SPI bus of at-spi2-core, a simulated
camera on 127.0.0.1 and tarnwick-site with Qt's accessibility bridge on, all with HOME and the XDG
folders in one temporary folder of the test's own. Through pyatspi it finds each control of the
window and of its dialogs by name and role (the tables below), checks that every control a user
can reach has a name and every menu command a key, and drives the window: the Add dialog opened by
its menu command, the camera's address typed into it, Add pressed, the row read from the table,
Read info run and its result read back, the Update dialog opened and cancelled, the window quit.

Usage: site_accessibility.py SITE-PROGRAM CAMERA-PROGRAM
Exit status 0: passed; 1: failed; 77: skipped, with the reason, when a piece is missing or cannot
be set up here. Everything it starts is ended (also on failure, Ctrl-C, SIGTERM or SIGHUP) and its
temporary folder removed; the X server listens on no socket file and takes no lock file in /tmp.
"""

import ctypes
import importlib.util
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TEST_NAME = "SiteAtSpi.EveryControlIsNamedAndTheWindowWorksThroughAtSpi"

# The windows, each by its (accessible name, AT-SPI role).
WINDOW = ("Tarnwick Site", "frame")
ADD_DIALOG = ("Add cameras", "dialog")
UPDATE_DIALOG = ("Update", "dialog")

# The controls each window shows, as (accessible name, AT-SPI role), looked for anywhere in it.
# A new control is one more line.
CONTROLS = {
    WINDOW: [
        ("Filter", "text"),
        ("Discovery target", "text"),
        ("Cameras", "table"),
        ("Status", "status bar"),
        ("Commands", "tool bar"),
        ("Find", "push button"),
        ("Add", "push button"),
        ("Read info", "push button"),
        ("Plan", "push button"),
        ("Update", "push button"),
        ("Factory reset", "push button"),
        ("Stop", "push button"),
        ("Export report", "push button"),
        ("Cameras", "menu item"),
        ("Commands", "menu item"),
        ("Find", "menu item"),
        ("Add...", "menu item"),
        ("Remove...", "menu item"),
        ("Select all", "menu item"),
        ("Filter", "menu item"),
        ("Sort by", "menu item"),
        ("Address", "menu item"),
        ("Version", "menu item"),
        ("Open journal...", "menu item"),
        ("Export report...", "menu item"),
        ("Quit", "menu item"),
        ("Read info", "menu item"),
        ("Plan...", "menu item"),
        ("Update...", "menu item"),
        ("Factory reset...", "menu item"),
        ("Stop", "menu item"),
        ("File", "menu item"),
        ("New site", "menu item"),
        ("Open site...", "menu item"),
        ("Save site", "menu item"),
        ("Save site as...", "menu item"),
        ("View", "menu item"),
        ("Columns", "menu item"),
        ("Shown and selected", "label"),
        ("Camera details", "text"),
    ],
    ADD_DIALOG: [
        ("Camera addresses", "text"),
        ("Import a hosts file", "push button"),
        ("Add the cameras", "push button"),
        ("Cancel", "push button"),
    ],
    UPDATE_DIALOG: [
        ("One package for every camera", "radio button"),
        ("Package", "text"),
        ("Browse for the package", "push button"),
        ("A catalog: each camera's package by its product and version", "radio button"),
        ("Catalog", "text"),
        ("Browse for the catalog", "push button"),
        ("Until current", "check box"),
        ("Any product", "check box"),
        ("Verify", "check box"),
        ("Expected version", "text"),
        ("Skip current", "check box"),
        ("Rollout plan", "panel"),
        ("Canary", "spin button"),
        ("Waves", "text"),
        ("One of each product first", "check box"),
        ("Bake", "text"),
        ("Hours", "text"),
        ("Time zone", "text"),
        ("Pause after the first wave", "check box"),
        ("Maximum failures", "spin button"),
        ("Maximum failures as a share", "check box"),
        ("Retries", "spin button"),
        ("Cameras at once", "spin button"),
        ("Shared rate limit", "text"),
        ("Verify timeout in seconds", "spin button"),
        ("Products", "text"),
        ("Authentication", "combo box"),
        ("CA file", "text"),
        ("Certificate fingerprint", "text"),
        ("Journal", "text"),
        ("Start the update", "push button"),
        ("Cancel", "push button"),
    ],
}

# Roles a user acts on: each of them needs a name, focusable or not (tool bar buttons are not).
CONTROL_ROLES = {
    "push button", "toggle button", "check box", "radio button", "menu item", "check menu item",
    "radio menu item", "text", "password text", "entry", "spin button", "combo box", "table",
    "tree table", "list", "list box", "tree", "slider", "page tab", "link", "progress bar",
}

# How long a condition may take to come true: the window is slow to start under AddressSanitizer
# on a busy machine. Polling ends as soon as it holds.
WAIT_S = 30
# The whole test, set-up and clean-up included, stays below ctest's TIMEOUT.
TOTAL_S = 150

SKIP_STATUS = 77


class Skip(Exception):
    """A piece the test needs is missing or cannot be set up here."""


class Failure(Exception):
    """The window failed a check."""


class Interrupted(BaseException):
    """A signal ended the test."""


class SiteEnded(BaseException):
    """tarnwick-site ended while it was waited for: no use waiting on."""


def on_signal(number, _frame):
    raise Interrupted(signal.Signals(number).name)


def on_alarm(_number, _frame):
    raise Interrupted(f"the test took longer than {TOTAL_S} s")


def wait_for(condition, what, timeout=WAIT_S):
    """Polls condition until it returns a true value, which is returned; fails naming what."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the tree changes while it is read: try again
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Failure(f"{what} within {timeout} s{detail}")
        time.sleep(0.05)


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as log:
            text = log.read().splitlines()[-lines:]
    except OSError:
        return ""
    return "\n".join("    " + line for line in text)


class Processes:
    """The programs the test starts, each in a process group of its own, ended in reverse order
    of start with SIGTERM (Xvfb removes what it made only then), SIGKILL after a wait. The test
    is the subreaper of everything below it, so that what a bus daemon started is reaped too.
    Should the test itself be killed outright, each program gets SIGTERM from the kernel
    (setpriv --pdeathsig, where util-linux has it)."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []  # (name, Popen, log path)
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        setpriv = shutil.which("setpriv")
        self.wrapper = [setpriv, "--pdeathsig", "TERM"] if setpriv else []

    def start(self, name, args, env, pass_fds=(), stdout=None):
        log_path = os.path.join(self.folder, name + ".log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                self.wrapper + args, env=env, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
                stdout=stdout if stdout is not None else log, stderr=log, process_group=0)
        self.started.append((name, process, log_path))
        return process

    def log(self, name):
        for started, _process, log_path in self.started:
            if started == name:
                return tail(log_path)
        return ""

    @staticmethod
    def group_alive(pgid):
        try:
            os.killpg(pgid, 0)
            return True
        except ProcessLookupError:
            return False
        except PermissionError:
            return True

    @staticmethod
    def reap():
        while True:
            try:
                pid, _status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return

    def stop_all(self):
        for name, process, _log in reversed(self.started):
            pgid = process.pid
            for sig, patience in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
                try:
                    os.killpg(pgid, sig)
                except ProcessLookupError:
                    break
                deadline = time.monotonic() + patience
                while time.monotonic() < deadline:
                    process.poll()
                    self.reap()
                    if not self.group_alive(pgid):
                        break
                    time.sleep(0.02)
                else:
                    print(f"{name} did not end on {sig.name}", file=sys.stderr)
                    continue
                break
        for _name, process, _log in self.started:
            if process.stdout is not None:
                process.stdout.close()
        self.started.clear()
        self.reap()


def read_line(fd, what, timeout=WAIT_S, close=True):
    """A line a starting program writes on fd (Xvfb's display, dbus-daemon's address)."""
    data = b""
    deadline = time.monotonic() + timeout
    try:
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise Skip(f"{what}: nothing within {timeout} s")
            chunk = os.read(fd, 256)
            if not chunk:
                raise Skip(f"{what}: it ended")
            data += chunk
    finally:
        if close:
            os.close(fd)
    return data.decode().strip()


def find_bus_launcher():
    """at-spi-bus-launcher, as the session bus would start it for org.a11y.Bus."""
    dirs = os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(":")
    for folder in dirs + ["/usr/share"]:
        try:
            with open(os.path.join(folder, "dbus-1/services/org.a11y.Bus.service")) as service:
                for line in service:
                    if line.startswith("Exec="):
                        program = line[len("Exec="):].split()[0]
                        if os.access(program, os.X_OK):
                            return program
        except OSError:
            pass
    for program in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"):
        if os.access(program, os.X_OK):
            return program
    return None


def check_pieces():
    """The programs and modules the test needs; Skip names the first that is missing."""
    for program, package in (("Xvfb", "xvfb"), ("xauth", "xauth"), ("dbus-daemon", "dbus-daemon")):
        if shutil.which(program) is None:
            raise Skip(f"{program} (package {package}) is not installed")
    launcher = find_bus_launcher()
    if launcher is None:
        raise Skip("the AT-SPI bus launcher at-spi-bus-launcher (package at-spi2-core) is not "
                   "installed")
    if importlib.util.find_spec("pyatspi") is None:
        raise Skip(f"pyatspi (package python3-pyatspi) is not installed for {sys.executable}")
    return launcher


class Session:
    """The private X server, session bus and AT-SPI bus, and the client's view of them."""

    def __init__(self, folder, processes, launcher):
        self.folder = folder
        self.processes = processes
        self.env = self.private_environment()
        self.start_x()
        self.start_session_bus()
        self.start_atspi_bus(launcher)

    def private_environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TARNWICK_", "DBUS_", "AT_SPI_", "QT_", "XDG_"))
               and k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER",
                             "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY")}
        for name in ("home", "config", "data", "cache", "state", "runtime"):
            os.mkdir(os.path.join(self.folder, name), 0o700)
        env.update(
            HOME=os.path.join(self.folder, "home"),
            XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
            XDG_DATA_HOME=os.path.join(self.folder, "data"),
            XDG_CACHE_HOME=os.path.join(self.folder, "cache"),
            XDG_STATE_HOME=os.path.join(self.folder, "state"),
            XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"),
            # No dconf service, no settings written anywhere.
            GSETTINGS_BACKEND="memory",
        )
        return env

    def xauth(self, commands):
        # The cookie goes on standard input: never on a command line, where ps would show it.
        result = subprocess.run(["xauth", "-q", "-f", self.env["XAUTHORITY"], "source", "-"],
                                input=commands, text=True, capture_output=True, env=self.env,
                                timeout=WAIT_S)
        if result.returncode != 0:
            raise Skip(f"xauth failed: {result.stderr.strip()}")

    def start_x(self):
        self.env["XAUTHORITY"] = os.path.join(self.folder, "Xauthority")
        cookie = secrets.token_hex(16)
        # The server takes every cookie of its file, whatever display it names.
        self.xauth(f"add :0 MIT-MAGIC-COOKIE-1 {cookie}\n")
        read_fd, write_fd = os.pipe()
        # No socket file in /tmp/.X11-unix (only the abstract one clients try first), no TCP,
        # and as root no lock file either; a free display number comes back on -displayfd.
        args = ["Xvfb", "-displayfd", str(write_fd), "-auth", self.env["XAUTHORITY"],
                "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0", "1280x800x24"]
        if os.geteuid() == 0:
            args.append("-nolock")
        try:
            self.processes.start("Xvfb", args, self.env, pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        try:
            self.display = read_line(read_fd, "Xvfb did not start")
        except Skip as skip:
            raise Skip(f"{skip}\n{self.processes.log('Xvfb')}") from None
        if not self.display.isdigit():
            raise Skip(f"Xvfb named no display: {self.display!r}")
        self.xauth(f"add :{self.display} MIT-MAGIC-COOKIE-1 {cookie}\n")
        self.env["DISPLAY"] = ":" + self.display

    def start_session_bus(self):
        read_fd, write_fd = os.pipe()
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        try:
            self.processes.start(
                "dbus-daemon",
                ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                 f"--print-address={write_fd}", f"--address=unix:path={socket}"],
                self.env, pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        try:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(read_fd, "dbus-daemon did not start")
        except Skip as skip:
            raise Skip(f"{skip}\n{self.processes.log('dbus-daemon')}") from None

    def start_atspi_bus(self, launcher):
        from gi.repository import Gio, GLib  # pylint: disable=import-outside-toplevel

        self.processes.start("at-spi-bus-launcher",
                             [launcher, "--launch-immediately", "--a11y=1"], self.env)
        self.session_bus = connect(self.env["DBUS_SESSION_BUS_ADDRESS"], "the session bus")

        def address():
            # Asked only once the launcher owns the name: asking earlier would start another.
            owned = self.session_bus.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
            if not owned:
                return None
            return self.session_bus.call_sync(
                "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
                Gio.DBusCallFlags.NO_AUTO_START, -1, None).unpack()[0]

        try:
            self.atspi_address = wait_for(address, "the AT-SPI bus launcher owned org.a11y.Bus")
        except Failure as failure:
            raise Skip(f"no AT-SPI bus: {failure}\n"
                       f"{self.processes.log('at-spi-bus-launcher')}") from None
        self.atspi_bus = connect(self.atspi_address, "the AT-SPI bus")

        # The client's own connection: to these buses, not the ones the test was started with.
        for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                     "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                     "GSETTINGS_BACKEND"):
            os.environ[name] = self.env[name]
        os.environ["AT_SPI_BUS_ADDRESS"] = self.atspi_address
        try:
            import pyatspi  # pylint: disable=import-outside-toplevel
        except (ImportError, ValueError) as error:
            raise Skip(f"pyatspi cannot be loaded: {error}") from None
        self.pyatspi = pyatspi
        # Calls of a slow (sanitized) program on a busy machine may take long; nothing cached,
        # so that every read sees the window as it is now.
        from gi.repository import Atspi  # pylint: disable=import-outside-toplevel

        Atspi.set_timeout(WAIT_S * 1000, WAIT_S * 1000)
        self.desktop = pyatspi.Registry.getDesktop(0)
        self.desktop.set_cache_mask(Atspi.Cache.NONE)
        try:
            # The registry is started on the AT-SPI bus by this first question.
            wait_for(lambda: self.desktop.childCount >= 0, "the AT-SPI registry answered")
        except Failure as failure:
            raise Skip(f"no AT-SPI registry: {failure}") from None

    def press(self, accessible, names=("Press", "click", "Toggle")):
        """Does the control's action through AT-SPI without waiting for the answer: a modal
        dialog the action opens holds the answer back until it closes."""
        from gi.repository import Gio, GLib  # pylint: disable=import-outside-toplevel

        action = accessible.queryAction()
        available = [action.getName(i) for i in range(action.nActions)]
        index = next((i for i, n in enumerate(available) if n in names), None)
        if index is None:
            raise Failure(f"{describe(accessible)} has no action {names[0]} (it has {available})")
        message = Gio.DBusMessage.new_method_call(
            accessible.app.bus_name, accessible.path, "org.a11y.atspi.Action", "DoAction")
        message.set_body(GLib.Variant("(i)", (index,)))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        self.atspi_bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
        self.atspi_bus.flush_sync(None)


def connect(address, what):
    from gi.repository import Gio, GLib  # pylint: disable=import-outside-toplevel

    try:
        return Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    except GLib.Error as error:
        raise Skip(f"cannot connect to {what} ({address}): {error.message}") from None


def describe(accessible):
    try:
        return f"{accessible.getRoleName()} {accessible.name!r}"
    except Exception:  # pylint: disable=broad-except
        return "a control that went away"


def walk(root, path=()):
    """(accessible, path of role 'name' from root) for root and everything below it. Not walked:
    the cells of a table (a site may list a thousand cameras) and a combo box's list of choices,
    a part of the combo box."""
    here = path + (describe(root),)
    yield root, here
    if root.getRoleName() in ("table", "tree table", "combo box"):
        return
    for index in range(root.childCount):
        child = root.getChildAtIndex(index)
        if child is not None:
            yield from walk(child, here)


def names(accessible):
    """What a screen reader names the control by: its name, and the label that labels it (a
    combo box's name is its current choice; its label tells what it chooses)."""
    import pyatspi  # pylint: disable=import-outside-toplevel  # loaded by the session by now

    found = [accessible.name]
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for index in range(relation.getNTargets()):
                found.append(relation.getTarget(index).name.strip().rstrip(":"))
    return found


def find(root, name, role):
    for accessible, _path in walk(root):
        if accessible.getRoleName() == role and name in names(accessible):
            return accessible
    return None


def check_controls(root, expected, problems):
    """Each (name, role) present; a name found with another role is named as such."""
    found = {}
    for accessible, _path in walk(root):
        for name in names(accessible):
            found.setdefault(name, set()).add(accessible.getRoleName())
    for name, role in expected:
        roles = found.get(name, set())
        if role in roles:
            continue
        if roles:
            problems.append(f"{name!r} is a {' / '.join(sorted(roles))}, not a {role}")
        else:
            problems.append(f"no {role} named {name!r}")


def check_named(session, root, problems):
    """Every control a user can reach or act on has a name: each focusable one, and each
    visible one (or menu item) of a role users act on."""
    pyatspi = session.pyatspi
    for accessible, path in walk(root):
        role = accessible.getRoleName()
        states = accessible.getState()
        reachable = states.contains(pyatspi.STATE_FOCUSABLE) or (
            role in CONTROL_ROLES
            and (states.contains(pyatspi.STATE_VISIBLE) or role.endswith("menu item")))
        if reachable and not any(name.strip() for name in names(accessible)):
            problems.append("unnamed " + role + " at " + " > ".join(path))


def check_menu_keys(root, problems):
    """Every menu command has a key: its shortcut or its mnemonic."""
    for accessible, path in walk(root):
        if accessible.getRoleName() != "menu item":
            continue
        action = accessible.queryAction()
        keys = [action.getKeyBinding(i) for i in range(action.nActions)]
        if not any(keys):
            problems.append("no shortcut or mnemonic for " + " > ".join(path))


def top_level(app, name, role):
    def window():
        for index in range(app.childCount):
            child = app.getChildAtIndex(index)
            if child is not None and child.name == name and child.getRoleName() == role:
                return child
        return None
    return window


def read_text(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def messages(bar):
    """What the status bar's labels say: their names."""
    return [bar.getChildAtIndex(i).name for i in range(bar.childCount)
            if bar.getChildAtIndex(i).getRoleName() == "label"]


def column(table, title):
    for index in range(table.nColumns):
        if table.getColumnDescription(index) == title:
            return index
    raise Failure(f"the table has no column {title!r}")


def start_camera(processes, program, password):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env["TARNWICK_CAM_ADMIN_PASSWORD"] = password
    camera = processes.start(
        "tarnwick-cam", [program, "--bind", "127.0.0.1", "--http-port", "0", "--no-discovery"],
        env, stdout=subprocess.PIPE)
    try:
        line = read_line(camera.stdout.fileno(), "tarnwick-cam did not start", close=False)
    except Skip as skip:
        raise Failure(f"{skip}\n{processes.log('tarnwick-cam')}") from None
    match = re.match(r"tarnwick-cam listening http=(\d+)", line)
    if not match:
        raise Failure(f"tarnwick-cam printed {line!r}")
    return int(match.group(1))


def run(site_program, camera_program, folder):
    launcher = check_pieces()
    processes = Processes(folder)
    session = None
    try:
        session = Session(folder, processes, launcher)
        # Set up: from here on every fault is the window's (or the camera's).
        password = secrets.token_hex(8)
        port = start_camera(processes, camera_program, password)
        address = f"127.0.0.1:{port}"
        env = dict(session.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   TARNWICK_DEFAULT_PASSWORD=password)
        site = processes.start("tarnwick-site", [site_program], env)
        drive(session, site, address, processes)
    finally:
        processes.stop_all()
        left = leftovers(session.display if session else None)
        for path in left:
            os.remove(path)
    if left:
        raise Failure("the X server left " + ", ".join(left))


def drive(session, site, address, processes):
    """The checks and the walk through the window. A step that cannot go on fails at once,
    with every problem found before it; the others are all named at the end."""
    problems = []
    try:
        walk_through(session, site, address, problems)
    except SiteEnded as ended:
        problems.append(str(ended))
    except Failure as failure:
        problems.append(str(failure))
    except Exception as error:  # pylint: disable=broad-except  # e.g. an AT-SPI call refused
        problems.append(f"{type(error).__name__}: {error}")
    if problems:
        raise Failure("\n".join(problems) + "\n  tarnwick-site's output:\n" +
                      processes.log("tarnwick-site"))


def walk_through(session, site, address, problems):
    def until(condition, what):
        def checked():
            if site.poll() is not None:
                raise SiteEnded(f"tarnwick-site ended with status {site.returncode}")
            return condition()
        return wait_for(checked, what)

    def control(root, name, role):
        found = find(root, name, role)
        if found is None:
            raise Failure(f"cannot go on without the {role} {name!r}")
        return found

    def the_app():
        for index in range(session.desktop.childCount):
            app = session.desktop.getChildAtIndex(index)
            if app is not None and app.get_process_id() == site.pid:
                return app
        return None

    app = until(the_app, "tarnwick-site appeared on the AT-SPI bus")
    frame = until(top_level(app, *WINDOW), "the window was shown")
    until(lambda: frame.childCount > 0, "the window was filled")
    check_controls(frame, CONTROLS[WINDOW], problems)
    check_named(session, frame, problems)
    check_menu_keys(frame, problems)

    # Add: the dialog opened by its menu command, the address typed, Add pressed.
    session.press(control(frame, "Add...", "menu item"))
    dialog = until(top_level(app, *ADD_DIALOG), "the Add dialog opened")
    check_controls(dialog, CONTROLS[ADD_DIALOG], problems)
    check_named(session, dialog, problems)
    lines = control(dialog, "Camera addresses", "text")
    until(lambda: lines.getState().contains(session.pyatspi.STATE_FOCUSED),
          "the Add dialog opened with the focus in 'Camera addresses'")
    lines.queryEditableText().setTextContents(address + "\n")
    until(lambda: read_text(lines) == address + "\n", "the typed address showed")
    session.press(control(dialog, "Add the cameras", "push button"))
    until(lambda: not top_level(app, *ADD_DIALOG)(), "the Add dialog closed")

    table = control(frame, "Cameras", "table").queryTable()
    until(lambda: table.nRows == 1, "the camera's row showed in the table")
    shown = table.getAccessibleAt(0, column(table, "Address")).name
    if shown != address:
        problems.append(f"the row shows {shown!r}, not {address!r}")
    status = control(frame, "Status", "status bar")
    until(lambda: "Added 1 camera" in messages(status), "the status said 'Added 1 camera'")

    # The filter: typed, it hides the row; its clear button (shown only now) brings it back.
    filter_box = control(frame, "Filter", "text")
    filter_box.queryEditableText().setTextContents("version = 9.9.9")
    until(lambda: table.nRows == 0, "the filter hid the row")
    check_named(session, filter_box, problems)
    session.press(control(filter_box, "Clear the filter", "push button"))
    until(lambda: table.nRows == 1 and read_text(filter_box) == "", "the filter was cleared")
    # A filter that does not read says why at the box.
    filter_box.queryEditableText().setTextContents("versoin = 1.0.7")
    until(lambda: find(frame, "Filter error", "label") is not None, "the filter's error showed")
    filter_box.queryEditableText().setTextContents("")
    until(lambda: table.nRows == 1, "the row came back")

    # Read info: the camera's model, read from the table.
    session.press(control(frame, "Read info", "menu item"))
    outcome = column(table, "Outcome")
    until(lambda: table.getAccessibleAt(0, outcome).name == "success", "Read info succeeded")
    model = table.getAccessibleAt(0, column(table, "Model")).name
    if model != "SimCam":
        problems.append(f"the model read is {model!r}, not 'SimCam'")
    until(lambda: "1 succeeded" in messages(status), "the status said '1 succeeded'")
    # The run's count of failures stays in the status bar once it ended.
    until(lambda: find(frame, "Failures", "label") is not None, "the count of failures showed")

    # Update: every control of the dialog, then Cancel.
    session.press(control(frame, "Update...", "menu item"))
    dialog = until(top_level(app, *UPDATE_DIALOG), "the Update dialog opened")
    check_controls(dialog, CONTROLS[UPDATE_DIALOG], problems)
    check_named(session, dialog, problems)
    session.press(control(dialog, "Cancel", "push button"))
    until(lambda: not top_level(app, *UPDATE_DIALOG)(), "the Update dialog closed")

    # Quit: the program ends by itself, with status 0.
    session.press(control(frame, "Quit", "menu item"))
    try:
        status_code = site.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        status_code = None
    if status_code != 0:
        problems.append(f"Quit ended tarnwick-site with status {status_code}")


def leftovers(display):
    """What an X server of this display would leave in /tmp."""
    if not display:
        return []
    paths = [f"/tmp/.X11-unix/X{display}", f"/tmp/.X{display}-lock"]
    return [path for path in paths if os.path.lexists(path)]


FOLDER_PREFIX = "tw-site-atspi-"


def remove_stale_folders():
    """The folders of runs that were killed outright (SIGKILL): their process is gone."""
    temp = tempfile.gettempdir()
    for entry in os.listdir(temp):
        match = re.fullmatch(re.escape(FOLDER_PREFIX) + r"(\d+)-\w+", entry)
        if not match:
            continue
        try:
            os.kill(int(match.group(1)), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(temp, entry), ignore_errors=True)
        except PermissionError:
            pass


def main():
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[2], file=sys.stderr)
        return 2
    site_program, camera_program = sys.argv[1], sys.argv[2]
    # As the C++ tests' kit does: only a signal whose action is still the default one.
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_DFL:
            signal.signal(number, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(TOTAL_S)
    start = time.monotonic()
    status = 0
    remove_stale_folders()
    folder = tempfile.mkdtemp(prefix=f"{FOLDER_PREFIX}{os.getpid()}-")
    try:
        run(site_program, camera_program, folder)
    except Skip as skip:
        milliseconds = int((time.monotonic() - start) * 1000)
        # As GoogleTest words a skip, so that scripts/skipped-tests lists the reason.
        print(f"{os.path.basename(__file__)}: Skipped\n{skip}\n"
              f"[  SKIPPED ] {TEST_NAME} ({milliseconds} ms)")
        status = SKIP_STATUS
    except Failure as failure:
        print(f"FAILED: {failure}")
        status = 1
    except Interrupted as interrupted:
        print(f"Interrupted: {interrupted}")
        status = 1
    except KeyboardInterrupt:
        print("Interrupted: SIGINT")
        status = 1
    finally:
        # A second signal does not cut the clean-up short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
            signal.signal(number, signal.SIG_IGN)
        shutil.rmtree(folder, ignore_errors=True)
    if status == 0:
        print(f"passed in {time.monotonic() - start:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
