// Preloaded (LD_PRELOAD) into a GTK 3 window under measurement: after GTK has finished drawing a
// frame of a window, appends "<pid> <wall-clock ms>" to the file named by VARNHOLME_DRAW_LOG. The
// page's own clocks stop when WebKit paints; this one stops when the frame is handed to the X server,
// which is what the user sees. Any other process it is loaded into never calls it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

typedef struct _GdkWindow GdkWindow;
typedef struct _GdkDrawingContext GdkDrawingContext;

void gdk_window_end_draw_frame(GdkWindow* window, GdkDrawingContext* context) {
  static void (*next)(GdkWindow*, GdkDrawingContext*);
  if (!next) next = (void (*)(GdkWindow*, GdkDrawingContext*))dlsym(RTLD_NEXT, "gdk_window_end_draw_frame");
  next(window, context);
  const char* path = getenv("VARNHOLME_DRAW_LOG");
  if (!path) return;
  struct timeval now;
  gettimeofday(&now, NULL);
  FILE* log = fopen(path, "a");
  if (!log) return;
  fprintf(log, "%d %.1f\n", (int)getpid(), now.tv_sec * 1000.0 + now.tv_usec / 1000.0);
  fclose(log);
}
