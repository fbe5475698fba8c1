"""A small WebDriver client (W3C protocol over urllib) for the end-to-end tests."""

import base64
import json
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
REQUEST_TIMEOUT_S = 30


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def request(method, url, body=None, timeout=REQUEST_TIMEOUT_S):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            payload = json.loads(response.read() or b"{}")
    except urllib.error.HTTPError as failure:
        try:
            value = json.loads(failure.read() or b"{}").get("value", {})
        except ValueError:
            value = {}
        raise WebDriverError(failure.code, value.get("error", "unknown error"),
                             value.get("message", "")) from None
    return payload.get("value")


class Session:
    """One WebDriver session; every call has a timeout."""

    def __init__(self, base_url, capabilities=None, timeout=REQUEST_TIMEOUT_S):
        self.base = base_url.rstrip("/")
        value = request("POST", f"{self.base}/session",
                        {"capabilities": {"alwaysMatch": capabilities or {}}}, timeout)
        self.id = value["sessionId"]
        self.capabilities = value.get("capabilities", {})

    def _call(self, method, path, body=None, timeout=REQUEST_TIMEOUT_S):
        return request(method, f"{self.base}/session/{self.id}{path}", body, timeout)

    def url(self):
        return self._call("GET", "/url")

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def window_handle(self):
        return self._call("GET", "/window")

    def switch_to_window(self, handle):
        return self._call("POST", "/window", {"handle": handle})

    def refresh(self):
        return self._call("POST", "/refresh", {})

    def execute(self, script, *args, timeout=REQUEST_TIMEOUT_S):
        """Runs a function body; a returned Promise is awaited."""
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)},
                          timeout)

    def find(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def click(self, css):
        return self._call("POST", f"/element/{self.find(css)}/click", {})

    def clear_and_type(self, css, text):
        element = self.find(css)
        self._call("POST", f"/element/{element}/clear", {})
        return self._call("POST", f"/element/{element}/value", {"text": text})

    def text(self, css):
        return self._call("GET", f"/element/{self.find(css)}/text")

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self._call("GET", "/screenshot", timeout=20)))

    def close_window(self, timeout=10):
        return self._call("DELETE", "/window", timeout=timeout)

    def delete(self, timeout=10):
        return request("DELETE", f"{self.base}/session/{self.id}", timeout=timeout)

    def wait_for(self, predicate, timeout, what, interval=0.1):
        """Polls predicate() until it returns a true value; WebDriver errors count as not yet."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = predicate()
                if last:
                    return last
            except WebDriverError as failure:
                last = failure
            time.sleep(interval)
        raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")

    def wait_for_text(self, css, expected, timeout=10):
        def matches():
            text = self.text(css)
            return text if (expected(text) if callable(expected) else text == expected) else None
        return self.wait_for(matches, timeout, f"{css} to show {expected!r}")
