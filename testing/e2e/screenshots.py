"""Screenshots of the real window for people to look at: one PNG per name in one folder.

The folder is $KESTROVA_SCREENSHOT_DIR (the end-to-end tests under ctest set <build>/screenshots), else
build/screenshots in the repository.
"""
import base64
import os
import struct
import time
import zlib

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
    """Writes the window's page as <folder>/<name>.png and returns the path."""
    path = os.path.join(folder(), "%s.png" % name)
    with open(path, "wb") as file:
        file.write(take_screenshot(program))
    return path


def take_screenshot(program):
    """The window's page as PNG bytes.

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
    return base64.b64decode(data)


def _paeth(left, up, up_left):
    estimate = left + up - up_left
    near_left, near_up, near_up_left = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
    if near_left <= near_up and near_left <= near_up_left:
        return left
    return up if near_up <= near_up_left else up_left


def pixel_rows(png):
    """The rows of an 8-bit RGB or RGBA PNG without interlacing (what WebDriver answers), as
    (width, bytes per pixel, [row bytes])."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    offset, header, data = 8, None, b""
    while offset < len(png):
        length, kind = struct.unpack(">I4s", png[offset:offset + 8])
        body = png[offset + 8:offset + 8 + length]
        offset += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data += body
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG layout %r" % (header,))
    step = 3 if colour == 2 else 4
    stride = width * step
    raw = zlib.decompress(data)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = row[i - step] if i >= step else 0
            up_left = previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + previous[i]) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + previous[i]) // 2) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + _paeth(left, previous[i], up_left)) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, step, rows
