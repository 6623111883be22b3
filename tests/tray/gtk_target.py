#!/usr/bin/python3
"""A plain GTK window for the selector's tests: placed and coloured as asked, with one large
button at a known place inside (an element the accessibility tree exposes). Prints
"ready" once shown and "press X Y" (screen coordinates) for every button press on it."""
import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def geometry(text):
    size, x, y = text.split("+")
    w, h = size.split("x")
    return int(w), int(h), int(x), int(y)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--geometry", required=True, help="WxH+X+Y of the window")
    p.add_argument("--colour", default="#20C040")
    p.add_argument("--block", help="WxH+X+Y of a button inside the window")
    a = p.parse_args()
    w, h, x, y = geometry(a.geometry)

    css = Gtk.CssProvider()
    css.load_from_data(("window, button { background: %s; background-image: none; border: none;"
                        " box-shadow: none; }" % a.colour).encode())
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_USER)
    win = Gtk.Window(title="selector target")
    win.set_default_size(w, h)
    win.move(x, y)
    fixed = Gtk.Fixed()
    win.add(fixed)
    if a.block:
        bw, bh, bx, by = geometry(a.block)
        button = Gtk.Button(label="block")
        button.set_size_request(bw, bh)
        fixed.put(button, bx, by)
    win.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)

    def pressed(_widget, event):
        print("press %d %d" % (event.x_root, event.y_root), flush=True)
        return False

    win.connect("button-press-event", pressed)
    win.connect("destroy", Gtk.main_quit)
    win.connect("map-event", lambda *_: print("ready", flush=True))
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
