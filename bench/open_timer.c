/* Times a program as the user meets it on an X display (DISPLAY), with X's own events: the program
 * is started here, its windows are watched from their creation (DAMAGE on every top-level window),
 * and keys are pressed through XTEST. Prints one figure, in milliseconds, and ends the program.
 *
 *   open_timer run PROGRAM [ARG...]          start to exit of the program (djpeg, say)
 *   open_timer launch PROGRAM [ARG...]       start to the first drawing of its first window
 *   open_timer open PATH PROGRAM [ARG...]    the first window (the open dialog) shows, PATH is typed
 *                                            into it and left to settle; then Return is pressed:
 *                                            Return to the first drawing of the next window that
 *                                            maps (the main window)
 *
 * Exit status 0 with the figure on stdout; 1 with a reason on stderr when a window did not come
 * within 20 seconds or the program ended early. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

static xcb_connection_t* conn;
static xcb_window_t root;
static uint8_t damageEventBase;
static pid_t child = -1;

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void Fail(const char* what) {
  fprintf(stderr, "open_timer: %s\n", what);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
  }
  exit(1);
}

static pid_t Start(char** argv) {
  pid_t pid = fork();
  if (pid < 0) Fail("cannot fork");
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

/* Windows mapped (by MapNotify on the root) and their first drawing. */
enum { kMaxWindows = 256 };
static struct {
  xcb_window_t window;
  int mapped;
  int overrideRedirect;
  double mappedAt;
} windows[kMaxWindows];
static int windowCount;

static int FindWindow(xcb_window_t w) {
  for (int i = 0; i < windowCount; ++i)
    if (windows[i].window == w) return i;
  return -1;
}

static void Watch(xcb_window_t w, int overrideRedirect) {
  if (FindWindow(w) >= 0 || windowCount == kMaxWindows) return;
  windows[windowCount].window = w;
  windows[windowCount].overrideRedirect = overrideRedirect;
  ++windowCount;
  xcb_damage_create(conn, xcb_generate_id(conn), w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_flush(conn);
}

/* Waits for the next drawing of a mapped, not override-redirect window mapped at or after since
 * and other than skip; its window, and its time in *at. */
static xcb_window_t WaitForDrawing(double since, xcb_window_t skip, double* at) {
  const double deadline = NowMs() + 20000.0;
  for (;;) {
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(conn)) != NULL) {
      const double now = NowMs();
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_CREATE_NOTIFY) {
        const xcb_create_notify_event_t* c = (const xcb_create_notify_event_t*)e;
        if (c->parent == root) Watch(c->window, c->override_redirect);
      } else if (type == XCB_MAP_NOTIFY) {
        const xcb_map_notify_event_t* m = (const xcb_map_notify_event_t*)e;
        const int i = FindWindow(m->window);
        if (i >= 0) {
          windows[i].mapped = 1;
          windows[i].mappedAt = now;
        }
      } else if (type == XCB_UNMAP_NOTIFY) {
        const int i = FindWindow(((const xcb_unmap_notify_event_t*)e)->window);
        if (i >= 0) windows[i].mapped = 0;
      } else if (type == damageEventBase + XCB_DAMAGE_NOTIFY) {
        const xcb_damage_notify_event_t* d = (const xcb_damage_notify_event_t*)e;
        xcb_damage_subtract(conn, d->damage, XCB_NONE, XCB_NONE);
        xcb_flush(conn);
        const int i = FindWindow(d->drawable);
        if (i >= 0 && windows[i].mapped && !windows[i].overrideRedirect && windows[i].mappedAt >= since &&
            d->drawable != skip) {
          const xcb_window_t drawn = d->drawable;
          *at = now;
          free(e);
          return drawn;
        }
      }
      free(e);
    }
    if (xcb_connection_has_error(conn)) Fail("the X connection broke");
    if (child > 0 && waitpid(child, NULL, WNOHANG) == child) {
      child = -1;
      Fail("the program ended before its window drew");
    }
    const double left = deadline - NowMs();
    if (left <= 0) Fail("no window drew within 20 seconds");
    struct pollfd p = {xcb_get_file_descriptor(conn), POLLIN, 0};
    poll(&p, 1, left < 5 ? (int)left + 1 : 5);
  }
}

/* Keyboard: the key code (and whether Shift is needed) of a keysym. */
static xcb_keycode_t minKey, maxKey;
static xcb_keysym_t* keysyms;
static int perCode;

static void LoadKeyboard(void) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  minKey = setup->min_keycode;
  maxKey = setup->max_keycode;
  xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, minKey, (uint8_t)(maxKey - minKey + 1)), NULL);
  if (!r) Fail("no keyboard mapping");
  perCode = r->keysyms_per_keycode;
  const int n = xcb_get_keyboard_mapping_keysyms_length(r);
  keysyms = malloc(sizeof(xcb_keysym_t) * (size_t)n);
  memcpy(keysyms, xcb_get_keyboard_mapping_keysyms(r), sizeof(xcb_keysym_t) * (size_t)n);
  free(r);
}

static int KeyFor(xcb_keysym_t sym, xcb_keycode_t* code, int* shift) {
  for (int col = 0; col < 2 && col < perCode; ++col)
    for (int k = minKey; k <= maxKey; ++k)
      if (keysyms[(k - minKey) * perCode + col] == sym) {
        *code = (xcb_keycode_t)k;
        *shift = col;
        return 1;
      }
  return 0;
}

static void Press(xcb_keysym_t sym) {
  xcb_keycode_t code, shiftCode;
  int shift, unused;
  if (!KeyFor(sym, &code, &shift)) Fail("a character without a key");
  if (shift && !KeyFor(0xffe1 /* Shift_L */, &shiftCode, &unused)) Fail("no Shift key");
  if (shift) xcb_test_fake_input(conn, XCB_KEY_PRESS, shiftCode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(conn, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (shift) xcb_test_fake_input(conn, XCB_KEY_RELEASE, shiftCode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(conn);
}

/* Lets the events that come within ms be taken (the windows stay watched). */
static void Settle(double ms) {
  const double until = NowMs() + ms;
  while (NowMs() < until) {
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(conn)) != NULL) {
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_CREATE_NOTIFY) {
        const xcb_create_notify_event_t* c = (const xcb_create_notify_event_t*)e;
        if (c->parent == root) Watch(c->window, c->override_redirect);
      } else if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY) {
        const xcb_window_t w = type == XCB_MAP_NOTIFY ? ((const xcb_map_notify_event_t*)e)->window
                                                      : ((const xcb_unmap_notify_event_t*)e)->window;
        const int i = FindWindow(w);
        if (i >= 0) {
          windows[i].mapped = type == XCB_MAP_NOTIFY;
          windows[i].mappedAt = NowMs();
        }
      } else if (type == damageEventBase + XCB_DAMAGE_NOTIFY) {
        xcb_damage_subtract(conn, ((const xcb_damage_notify_event_t*)e)->damage, XCB_NONE, XCB_NONE);
        xcb_flush(conn);
      }
      free(e);
    }
    usleep(2000);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: open_timer run|launch PROGRAM [ARG...] | open PATH PROGRAM [ARG...]\n");
    return 2;
  }
  const char* mode = argv[1];
  if (strcmp(mode, "run") == 0) {
    const double start = NowMs();
    child = Start(argv + 2);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    printf("%.3f\n", NowMs() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  const int open = strcmp(mode, "open") == 0;
  if (!open && strcmp(mode, "launch") != 0) Fail("unknown mode");
  if (open && argc < 4) Fail("open needs a path and a program");

  int screenNumber = 0;
  conn = xcb_connect(NULL, &screenNumber);
  if (xcb_connection_has_error(conn)) Fail("cannot open the display");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  root = it.data->root;
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn, &xcb_damage_id);
  if (!damage || !damage->present) Fail("no DAMAGE extension");
  damageEventBase = damage->first_event;
  free(xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), NULL));
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(conn);
  if (open) LoadKeyboard();
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), NULL));  // all set before the start

  const double start = NowMs();
  child = Start(argv + (open ? 3 : 2));
  double drawn = 0;
  const xcb_window_t first = WaitForDrawing(start, XCB_NONE, &drawn);
  if (!open) {
    printf("%.3f\n", drawn - start);
  } else {
    Settle(800);  /* the dialog ready for keys, also on a loaded machine */
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, first, XCB_CURRENT_TIME);
    xcb_flush(conn);
    Settle(50);
    for (const char* c = argv[2]; *c; ++c) {
      Press((xcb_keysym_t)(unsigned char)*c);
      Settle(4);
    }
    Settle(400);
    const double pressed = NowMs();
    Press(0xff0d /* Return */);
    WaitForDrawing(pressed, first, &drawn);
    printf("%.3f\n", drawn - pressed);
  }
  fflush(stdout);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  xcb_disconnect(conn);
  return 0;
}
