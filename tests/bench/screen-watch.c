/* Watches a rectangle of an X screen and prints, one line each, the wall-clock time
   (milliseconds since the epoch, CLOCK_REALTIME, the clock of performance.timeOrigin)
   at which its pixels changed, until it is stopped or the time given has passed.
   The speed script takes from it when the desktop window really showed a change.
   Build: cc -O2 -o screen-watch screen-watch.c -lX11
   Run:   screen-watch DISPLAY X Y WIDTH HEIGHT SECONDS */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: screen-watch DISPLAY X Y WIDTH HEIGHT SECONDS\n");
    return 2;
  }
  Display* d = XOpenDisplay(argv[1]);
  if (!d) {
    fprintf(stderr, "screen-watch: cannot open display %s\n", argv[1]);
    return 1;
  }
  const int x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
  const double end = now_ms() + atof(argv[6]) * 1000;
  const Window root = DefaultRootWindow(d);
  uint64_t last = 0;
  int first = 1;
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (now_ms() < end) {
    XImage* im = XGetImage(d, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (im) {
      /* FNV-1a of the rectangle's bytes: a change of any pixel changes it. */
      uint64_t hash = 1469598103934665603ULL;
      const size_t n = (size_t)im->bytes_per_line * (size_t)h;
      for (size_t i = 0; i < n; i++) hash = (hash ^ (unsigned char)im->data[i]) * 1099511628211ULL;
      XDestroyImage(im);
      if (first || hash != last) printf("%.1f\n", now_ms());
      last = hash;
      first = 0;
    }
    usleep(1000);
  }
  XCloseDisplay(d);
  return 0;
}
