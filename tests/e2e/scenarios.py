"""End-to-end scenarios of the desktop application, through WebKitWebDriver.

Usage: scenarios.py --binary PATH [NAME ...]   (run under an X display; see ./run)
Prints one line per scenario and "N passed, M failed"; exits 1 when any failed.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
import traceback

import harness
import wd

APP_ORIGIN = "tarvex://localhost/"
CALL_RESULT_TIMEOUT_S = 10


def call_in_page(session, command, args=None):
    """Calls a command through the page's bridge; returns ("ok", value) or ("error", text)."""
    return session.execute(
        "return tx.invoke(arguments[0], arguments[1]).then("
        "  (value) => ['ok', value], (error) => ['error', error.message]);",
        command, args or {})


def end_quietly(step):
    """Runs a WebDriver step whose answer does not matter (the driver may refuse it)."""
    try:
        step()
    except (wd.WebDriverError, OSError):
        pass


def scenario_page_loads(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        url = session.url()
        assert url.startswith(APP_ORIGIN), url
        assert session.text("#location").startswith(APP_ORIGIN)
        # app_ready showed the hidden main window.
        assert session.execute("return document.visibilityState;") == "visible"
        # The drive list and the home folder answer with entries or an error text.
        session.wait_for(lambda: session.execute(
            "return document.querySelectorAll('#drives li').length > 0"
            " || document.getElementById('drives-error').textContent !== '';"),
            CALL_RESULT_TIMEOUT_S, "the drive list")
        session.wait_for(lambda: session.execute(
            "return document.querySelectorAll('#home-listing li').length > 0"
            " || document.getElementById('home-error').textContent !== '';"),
            CALL_RESULT_TIMEOUT_S, "the home folder")


def scenario_button_calls_command(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        session.clear_and_type("#call-command", "app_close_status")
        session.clear_and_type("#call-args", "{}")
        session.click("#call-button")
        session.wait_for_text("#call-result", "ok: false", CALL_RESULT_TIMEOUT_S)
        # A command's own error text reaches the page unchanged.
        session.clear_and_type("#call-command", "begin_app_close")
        session.click("#call-button")
        session.wait_for_text(
            "#call-result",
            lambda text: text.startswith("error: invalid args `cancel` for command"),
            CALL_RESULT_TIMEOUT_S)


def scenario_refused_calls(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        assert call_in_page(session, "viewer_read_request") == [
            "error", "Command viewer_read_request not allowed by ACL"]
        # A message without the bridge's token (what a frame or a foreign page
        # could send) is refused before any command runs.
        outcome = session.execute(
            "return window.webkit.messageHandlers.tx.postMessage("
            "  JSON.stringify({cmd: 'app_close_status', args: {}}))"
            ".then(() => 'accepted', (error) => String(error.message || error));")
        assert "refused" in outcome, outcome
        # The bridge is not handed to frames.
        frame_has_bridge = session.execute(
            "return new Promise((resolve) => {"
            "  const frame = document.createElement('iframe');"
            "  frame.srcdoc = '<p>frame</p>';"
            "  frame.onload = () => resolve(typeof frame.contentWindow.__TX_IPC__);"
            "  document.body.appendChild(frame);"
            "});")
        assert frame_has_bridge == "undefined", frame_has_bridge


def scenario_close_is_held_then_committed(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        # WebDriver's Close Window reaches the shell as a close of the main
        # window. The driver then counts the window as gone, so the rest runs in
        # a new session on the same, still open, page.
        # Both driver calls wait for a window that stays open: keep them short.
        end_quietly(lambda: session.close_window(timeout=3))
        end_quietly(lambda: session.delete(timeout=3))
        session = run.session()
        session.wait_for(lambda: session.execute(
            "return [...document.querySelectorAll('#events li')]"
            ".some((item) => item.dataset.event === 'app-close-requested');"),
            CALL_RESULT_TIMEOUT_S, "the event app-close-requested")
        # The close has reached the application, which holds it: it still runs.
        run.expect_running()
        assert session.execute("return !document.getElementById('close-prompt').hidden;")
        # The click ends the application; the driver may lose the window
        # before it answers, so only the exit code tells.
        end_quietly(lambda: session.click("#close-commit"))
        assert run.wait_exit(15) == 0, run.log_tail()


def scenario_renderer_crash_is_recorded(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        before = run.web_processes()
        assert before, "no web process found below the application"
        for pid in before:
            os.kill(pid, signal.SIGKILL)
        session.wait_for(
            lambda: [r for r in run.health_records() if r.get("event") == "webview_process_failed"],
            CALL_RESULT_TIMEOUT_S, "the health record webview_process_failed")
        record = next(r for r in run.health_records() if r.get("event") == "webview_process_failed")
        assert record["details"] == {"kind": 0}, record
        run.expect_running()
        # The crash ended the old session's page; a reload in a new session
        # restores it.
        end_quietly(session.delete)
        fresh = run.session()
        fresh.refresh()
        fresh.wait_for_text("#status", "ready", 30)
        after = run.web_processes()
        assert after and not set(after) & set(before), (before, after)


def scenario_second_instance_hands_over(binary):
    settings = {"state": {"allowMultipleInstances": False}}
    with harness.launched(binary, settings=settings) as run:
        run.ready_session()
        second = run.start_app(log_name="second.log")
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            harness.kill_tree(second)
            raise AssertionError("the second instance did not exit") from None
        finally:
            harness.kill_tree(second)
        assert code == 0, code
        run.expect_running()


def read_clipboard(target):
    """What another program pastes from the clipboard in the given form."""
    return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target],
                          capture_output=True, check=True, timeout=10).stdout.decode()


def scenario_files_reach_the_clipboard(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        folder = os.path.join(run.work_dir, "picked")
        os.makedirs(folder)
        paths = [os.path.join(folder, name) for name in ("a b.txt", "c.txt")]
        for path in paths:
            with open(path, "w") as file:
                file.write("x")
        uris = ["file://" + path.replace(" ", "%20") for path in paths]
        assert call_in_page(session, "invoke_shell_item_action",
                            {"paths": paths, "action": "cut"}) == ["ok", None]
        assert read_clipboard("x-special/gnome-copied-files") == "cut\n" + "\n".join(uris)
        assert read_clipboard("text/uri-list") == "".join(uri + "\r\n" for uri in uris)
        assert call_in_page(session, "invoke_shell_item_action",
                            {"paths": paths[:1], "action": "copy"}) == ["ok", None]
        assert read_clipboard("x-special/gnome-copied-files") == "copy\n" + uris[0]
        assert read_clipboard("UTF8_STRING") == paths[0]


# A 1x1 transparent PNG.
TINY_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")


def image_loads(session, url):
    """Whether an <img> of the page loads from url (its policy admits "asset:" as an image source)."""
    return session.execute(
        "return new Promise((resolve) => {"
        "  const image = new Image();"
        "  image.onload = () => resolve(true);"
        "  image.onerror = () => resolve(false);"
        "  image.src = arguments[0];"
        "});", url)


def scenario_main_window_reads_assets(binary):
    import tempfile
    import urllib.parse
    with tempfile.TemporaryDirectory() as folder:
        folder = os.path.realpath(folder)
        picture = os.path.join(folder, "a b.png")
        with open(picture, "wb") as out:
            out.write(TINY_PNG)
        # Above 16 MiB a whole file is streamed from its open descriptor;
        # the decoder ignores what follows the picture's end.
        large = os.path.join(folder, "large.png")
        with open(large, "wb") as out:
            out.write(TINY_PNG)
            out.truncate(17 * 1024 * 1024)

        def asset_url(path):
            return "asset://localhost/" + urllib.parse.quote(path, safe="")

        with harness.launched(binary) as run:
            session = run.ready_session()
            # The main window reads any existing local file, and nothing that does not resolve.
            assert image_loads(session, asset_url(picture)) is True
            assert image_loads(session, asset_url(os.path.join(folder, "missing.png"))) is False
            assert image_loads(session, asset_url(folder)) is False
            assert image_loads(session, asset_url(large)) is True


def http_get(url):
    """(status, body) of a plain GET."""
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen(url, timeout=CALL_RESULT_TIMEOUT_S) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def scenario_viewer_window_reads_its_registration(binary):
    import tempfile
    import urllib.parse
    with tempfile.TemporaryDirectory() as folder:
        folder = os.path.realpath(folder)
        shown = os.path.join(folder, "shown.png")
        beside = os.path.join(folder, "beside.png")
        for path in (shown, beside):
            with open(path, "wb") as out:
                out.write(TINY_PNG)

        def asset_url(path):
            return "asset://localhost/" + urllib.parse.quote(path, safe="")

        with harness.launched(binary) as run:
            session = run.ready_session()
            main_handle = session.window_handle()
            assert call_in_page(session, "register_viewer_resource",
                                {"label": "viewer-e2e", "path": shown, "directory": False}) == ["ok", None]
            assert call_in_page(session, "plugin:webview|create_webview_window",
                                {"options": {"label": "viewer-e2e", "url": "index.html?viewer",
                                             "title": "Viewer", "width": 500, "height": 400}}) == ["ok", None]
            # A second window of the same label, and a window that is no viewer, are refused.
            again = call_in_page(session, "plugin:webview|create_webview_window",
                                 {"options": {"label": "viewer-e2e"}})
            assert again == ["error", "a window labelled viewer-e2e already exists"], again
            assert call_in_page(session, "plugin:webview|create_webview_window",
                                {"options": {"label": "player"}}) == ["error", "Invalid viewer window label"]

            session.wait_for(lambda: len(session.window_handles()) == 2, CALL_RESULT_TIMEOUT_S,
                             "the viewer window")
            viewer = next(h for h in session.window_handles() if h != main_handle)
            session.switch_to_window(viewer)
            session.wait_for(lambda: session.url().startswith(APP_ORIGIN + "index.html?viewer")
                             and session.execute("return document.readyState;") == "complete",
                             CALL_RESULT_TIMEOUT_S, "the viewer's page")
            # The viewer reads its own item and nothing beside it, and opens no windows.
            assert image_loads(session, asset_url(shown)) is True
            assert image_loads(session, asset_url(beside)) is False
            refused = call_in_page(session, "plugin:webview|create_webview_window",
                                   {"options": {"label": "viewer-other"}})
            assert refused == ["error",
                               "Command plugin:webview|create_webview_window not allowed by ACL"], refused
            assert call_in_page(session, "viewer_window_action",
                                {"action": "set_title", "value": "Renamed"}) == ["ok", None]

            # The loopback media origin answers the viewer's secret as the viewer.
            base = session.execute("return window.__TX_MEDIA_BASE__;")
            assert re.fullmatch(r"http://127\.0\.0\.1:\d+/[0-9a-f]{64}/", base), base
            assert http_get(base + urllib.parse.quote(shown, safe="")) == (200, TINY_PNG)
            assert http_get(base + urllib.parse.quote(beside, safe=""))[0] == 403
            no_secret = base[:base.index("/", len("http://"))] + "/" + urllib.parse.quote(shown, safe="")
            assert http_get(no_secret) == (403, b"")

            # Unregistered, the same picture no longer loads.
            session.switch_to_window(main_handle)
            main_base = session.execute("return window.__TX_MEDIA_BASE__;")
            assert main_base != base and main_base.startswith(base[:base.rindex("/", 0, -1)])
            assert http_get(main_base + urllib.parse.quote(beside, safe="")) == (200, TINY_PNG)
            assert call_in_page(session, "unregister_viewer_resource",
                                {"label": "viewer-e2e"}) == ["ok", None]
            assert http_get(base + urllib.parse.quote(shown, safe=""))[0] == 403
            session.switch_to_window(viewer)
            # A query the scheme ignores keeps the page's image cache out of the answer.
            assert image_loads(session, asset_url(shown) + "?after") is False


def load_media(session, element, url):
    """Loads url into a new muted <video> or <audio> of the page; ["ok", duration] once its
    metadata is known, ["error", code] on a media error (bounded in the page)."""
    return session.execute(
        "const [kind, url, ms] = arguments;"
        "return new Promise((resolve) => {"
        "  const media = document.createElement(kind);"
        "  media.muted = true;"
        "  media.onloadedmetadata = () => resolve(['ok', media.duration]);"
        "  media.onerror = () => resolve(['error', media.error ? media.error.code : 0]);"
        "  setTimeout(() => resolve(['timeout', media.readyState]), ms);"
        "  window.__txMedia = media;"
        "  media.src = url;"
        "  document.body.appendChild(media);"
        "});", element, url, CALL_RESULT_TIMEOUT_S * 1000)


def play_media_past(session, seconds):
    """Plays the last loaded media element until its time passes `seconds`."""
    return session.execute(
        "const [seconds, ms] = arguments;"
        "return new Promise((resolve) => {"
        "  const media = window.__txMedia;"
        "  const check = () => { if (media.currentTime > seconds) resolve(['ok', media.currentTime]); };"
        "  media.addEventListener('timeupdate', check);"
        "  media.onerror = () => resolve(['error', media.error ? media.error.code : 0]);"
        "  setTimeout(() => resolve(['timeout', media.readyState, media.currentTime]), ms);"
        "  media.play().catch((error) => resolve(['error', String(error)]));"
        "});", seconds, CALL_RESULT_TIMEOUT_S * 1000)


def seek_media(session, seconds):
    """Seeks the last loaded media element; ["ok", currentTime] once "seeked" fires."""
    return session.execute(
        "return new Promise((resolve) => {"
        "  const media = window.__txMedia;"
        "  media.onseeked = () => resolve(['ok', media.currentTime]);"
        "  media.onerror = () => resolve(['error', media.error ? media.error.code : 0]);"
        "  setTimeout(() => resolve(['timeout', media.readyState, media.currentTime]), arguments[1]);"
        "  media.currentTime = arguments[0];"
        "});", seconds, CALL_RESULT_TIMEOUT_S * 1000)


class WindowManager:
    """A window manager on the scenario's display for its duration: without one nothing
    minimises a window or tells which one is active."""

    def __enter__(self):
        self.process = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + CALL_RESULT_TIMEOUT_S
        while b"window id" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                                 capture_output=True).stdout:
            if time.monotonic() > deadline:
                raise AssertionError("openbox did not take the display (is it installed?)")
            time.sleep(0.1)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=CALL_RESULT_TIMEOUT_S)


def active_window():
    answer = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
    return answer.stdout.strip()


def is_minimised(window):
    state = subprocess.run(["xprop", "-id", window, "WM_STATE"], capture_output=True, text=True).stdout
    return "Iconic" in state


def make_media(folder):
    """A six-second WebM film and Ogg tone made by ffmpeg."""
    film = os.path.join(folder, "film.webm")
    tone = os.path.join(folder, "tone.ogg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=6:size=160x120:rate=10",
                    "-c:v", "libvpx", "-b:v", "200k", film], check=True, timeout=60)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                    "-c:a", "libvorbis", tone], check=True, timeout=60)
    return film, tone


def scenario_viewer_plays_media_and_cycles_to_main(binary):
    import tempfile
    import urllib.parse
    with tempfile.TemporaryDirectory() as folder, WindowManager():
        folder = os.path.realpath(folder)
        media_folder = os.path.join(folder, "media")
        os.mkdir(media_folder)
        film, tone = make_media(media_folder)
        with harness.launched(binary) as run:
            session = run.ready_session()
            main_handle = session.window_handle()
            session.wait_for(lambda: active_window() != "", CALL_RESULT_TIMEOUT_S, "an active main window")
            main_window = active_window()
            assert call_in_page(session, "register_viewer_resource",
                                {"label": "viewer-media", "path": media_folder, "directory": True}) == ["ok", None]
            assert call_in_page(session, "plugin:webview|create_webview_window",
                                {"options": {"label": "viewer-media", "url": "index.html?viewer",
                                             "title": "Player", "width": 400, "height": 300}}) == ["ok", None]
            session.wait_for(lambda: len(session.window_handles()) == 2, CALL_RESULT_TIMEOUT_S,
                             "the viewer window")
            viewer = next(h for h in session.window_handles() if h != main_handle)
            session.switch_to_window(viewer)
            session.wait_for(lambda: session.execute("return document.readyState;") == "complete",
                             CALL_RESULT_TIMEOUT_S, "the viewer's page")
            base = session.execute("return window.__TX_MEDIA_BASE__;")

            def url(path):
                return base + urllib.parse.quote(path, safe="")

            # The film plays from the loopback origin, and a late seek is served by ranges.
            loaded = load_media(session, "video", url(film))
            assert loaded[0] == "ok" and abs(loaded[1] - 6) < 0.5, loaded
            played = play_media_past(session, 0.3)
            assert played[0] == "ok", played
            seeked = seek_media(session, 5.0)
            assert seeked[0] == "ok" and seeked[1] >= 4.9, seeked
            # The tone: its length is known, it plays and takes a late seek as well.
            heard = load_media(session, "audio", url(tone))
            assert heard[0] == "ok" and abs(heard[1] - 6) < 0.5, heard
            played = play_media_past(session, 0.3)
            assert played[0] == "ok", played
            seeked = seek_media(session, 4.0)
            assert seeked[0] == "ok" and seeked[1] >= 3.9, seeked
            # A file beside the registered folder is a media error.
            beside = os.path.join(folder, "beside.webm")
            os.link(film, beside)
            refused = load_media(session, "video", url(beside))
            assert refused[0] == "error", refused

            # "cycle_viewers" restores and focuses a minimised main window.
            subprocess.run(["xdotool", "windowminimize", main_window], check=True, timeout=10)
            session.wait_for(lambda: is_minimised(main_window), CALL_RESULT_TIMEOUT_S, "the main window minimised")
            assert call_in_page(session, "viewer_window_action",
                                {"action": "cycle_viewers",
                                 "value": {"reverse": False, "modifier": "", "timestamp": 0}}) == ["ok", None]
            session.wait_for(lambda: not is_minimised(main_window) and active_window() == main_window,
                             CALL_RESULT_TIMEOUT_S, "the main window restored and active")

            # Unregistered, the film no longer loads.
            session.switch_to_window(main_handle)
            assert call_in_page(session, "unregister_viewer_resource",
                                {"label": "viewer-media"}) == ["ok", None]
            session.switch_to_window(viewer)
            gone = load_media(session, "video", url(film) + "?after")
            assert gone[0] == "error", gone


SCENARIOS = {
    "page_loads": scenario_page_loads,
    "button_calls_command": scenario_button_calls_command,
    "refused_calls": scenario_refused_calls,
    "close_is_held_then_committed": scenario_close_is_held_then_committed,
    "renderer_crash_is_recorded": scenario_renderer_crash_is_recorded,
    "second_instance_hands_over": scenario_second_instance_hands_over,
    "files_reach_the_clipboard": scenario_files_reach_the_clipboard,
    "main_window_reads_assets": scenario_main_window_reads_assets,
    "viewer_window_reads_its_registration": scenario_viewer_window_reads_its_registration,
    "viewer_plays_media_and_cycles_to_main": scenario_viewer_plays_media_and_cycles_to_main,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("names", nargs="*", help="scenarios to run (default: all)")
    options = parser.parse_args()
    names = options.names or list(SCENARIOS)
    unknown = [name for name in names if name not in SCENARIOS]
    if unknown:
        parser.error("unknown scenario: " + ", ".join(unknown))
    passed = failed = 0
    for name in names:
        started = time.monotonic()
        try:
            SCENARIOS[name](os.path.abspath(options.binary))
        except Exception:
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - started:.1f} s)")
            traceback.print_exc(file=sys.stdout)
        else:
            passed += 1
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)")
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
