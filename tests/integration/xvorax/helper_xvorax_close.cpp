// The window manager's close request for the console's display tests: a
// WM_DELETE_WINDOW message (WM_PROTOCOLS) to the top-level window that
// holds the given window on display ":0" (cookie from XAUTHORITY). Exits 0
// once the server has it, 2 without a display, 3 for no such window.
#include <X11/Xlib.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) return 3;
    Display* d = XOpenDisplay(":0");
    if (d == nullptr) return 2;
    Window w = static_cast<Window>(std::strtoul(argv[1], nullptr, 10));
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 3;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        w = parent;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
