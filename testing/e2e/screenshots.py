"""Screenshots of the real window for people to look at: one PNG per name in one folder.

The folder is $KESTROVA_SCREENSHOT_DIR (the end-to-end tests under ctest set <build>/screenshots), else
build/screenshots in the repository.
"""
import base64
import os
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def folder():
    path = os.environ.get("KESTROVA_SCREENSHOT_DIR") or os.path.join(REPOSITORY, "build", "screenshots")
    os.makedirs(path, exist_ok=True)
    return path


def settle(program):
    """Waits for two animation frames and a moment for transitions, so the shot shows the finished page."""
    program.async_script(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    time.sleep(0.3)


def save_screenshot(program, name):
    """Writes the window's page as <folder>/<name>.png and returns the path.

    WebDriver answers a screenshot after the page's next drawing pass. The window draws without GPU
    compositing, and then a page with nothing moving does not draw again by itself, so while the request
    waits a transparent 1-pixel mark in a corner moves back and forth; it leaves no trace in the shot."""
    settle(program)
    program.script(
        "const mark = document.body.appendChild(document.createElement('div'));"
        "mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';"
        "let step = 0;"
        "window.__screenshotMark = {mark, timer: setInterval(() => { mark.style.left = (step++ % 2) + 'px'; }, 50)};"
        "return true")
    try:
        data = program.command("GET", "/screenshot", timeout=30)
    finally:
        program.script(
            "const shot = window.__screenshotMark; delete window.__screenshotMark;"
            "if (shot) { clearInterval(shot.timer); shot.mark.remove(); } return true")
    path = os.path.join(folder(), "%s.png" % name)
    with open(path, "wb") as file:
        file.write(base64.b64decode(data))
    return path
