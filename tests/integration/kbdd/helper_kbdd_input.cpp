// Fake console input for the keyboard-idle daemon's tests: one pointer
// motion on display ":0" through XTest (the display's cookie comes from
// XAUTHORITY). Exits 0 once the server has the event, 2 without a display,
// 3 without XTest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

int main()
{
    Display* d = XOpenDisplay(":0");
    if (d == nullptr) return 2;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return 3;
    XTestFakeRelativeMotionEvent(d, 3, 3, 0);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
